#!/usr/bin/env python3
"""Checks that the library's folders include one another only downward.

Each folder under src/ stands on a layer; a file may include its own folder's headers and the
headers of folders on lower layers, always by their path from src/ ("exec/exec.h"). The command
folders stand side by side and do not include one another; commands.h (the command bodies) is for
the command folders and core only. With --graph the arrows are printed, one folder a line.
Exits 1 and names every include that breaks the rule."""
import os
import re
import sys

LAYERS = [
    ["common"],
    ["exec"],
    ["query", "tree", "scripting", "editgrid", "admin", "session"],
    ["window"],  # query windows run scripts the way the query command does
    ["stream"],  # streaming runs a script on a call's own session or on a query window's
    ["core"],
]
LEVEL = {folder: n for n, folders in enumerate(LAYERS) for folder in folders}
COMMANDS_HEADER = "commands.h"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def check(src):
    faults, arrows = [], {}
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder)
        if not os.path.isdir(path):
            continue
        if folder not in LEVEL:
            faults.append(f"src/{folder}: a folder on no layer (add it to scripts/layers.py)")
            continue
        for name in sorted(os.listdir(path)):
            if not re.search(r"\.(c|cpp|h)$", name):
                continue
            text = open(os.path.join(path, name), encoding="utf-8").read()
            for target in INCLUDE.findall(text):
                where = f"src/{folder}/{name}: includes \"{target}\""
                if target == COMMANDS_HEADER:
                    if LEVEL[folder] < LEVEL["query"]:
                        faults.append(where + ": the command bodies are above this layer")
                    continue
                if "/" not in target:
                    if os.path.exists(os.path.join(src, target)) or os.path.exists(os.path.join(path, target)):
                        faults.append(where + ": name a library header by its path from src/")
                    continue  # the public header and system headers
                to = target.split("/")[0]
                if to not in LEVEL:
                    faults.append(where + ": no such folder")
                    continue
                arrows.setdefault(folder, set()).add(to)
                if to != folder and LEVEL[to] >= LEVEL[folder]:
                    faults.append(where + ": an arrow that does not point down")
    return faults, arrows


def main():
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    args = sys.argv[1:]
    if args and args[0] != "--graph":
        src = args.pop(0)
    faults, arrows = check(src)
    if "--graph" in args:
        for folder in sorted(arrows, key=lambda f: (LEVEL[f], f)):
            down = sorted(t for t in arrows[folder] if t != folder)
            print(f"{folder} (layer {LEVEL[folder]}) -> {', '.join(down) or '-'}")
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
