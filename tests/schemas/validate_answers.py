#!/usr/bin/python3
"""Validates every answer the tests kept (one JSON file each) against its schema in
docs/schemas, and checks the schemas themselves: valid draft 2020-12, a description on
every member. Validated answers are removed, so each run sees only its own."""
import json
import os
import sys

from jsonschema import Draft202012Validator, RefResolver


def load_schemas(folder):
    schemas = {}
    for name in sorted(os.listdir(folder)):
        if name.endswith(".json"):
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                schemas[name[:-5]] = json.load(f)
    return schemas


def undescribed(node, path):
    """Paths of members (properties, $defs, items) that lack a description."""
    out = []
    if isinstance(node, dict):
        for key in ("properties", "$defs"):
            for name, sub in node.get(key, {}).items():
                if isinstance(sub, dict) and "description" not in sub:
                    out.append("%s/%s/%s" % (path, key, name))
        for key, sub in node.items():
            out += undescribed(sub, path + "/" + key)
    elif isinstance(node, list):
        for i, sub in enumerate(node):
            out += undescribed(sub, "%s/%d" % (path, i))
    return out


def kind_of(answer):
    """The answer's format, told by the member only it has (an envelope has ok and error)."""
    if not isinstance(answer, dict):
        return "envelope"
    if "event" in answer:
        return "stream_event"
    if isinstance(answer.get("batches"), int):
        return "stream"
    for key, kind in (("batches", "query"), ("sessions", "sessions"), ("rolled_back", "session_close"),
                      ("session", "session_open"), ("nodes", "tree"), ("server_version", "connect_test"),
                      ("title", "script"), ("pk_columns", "grid"), ("statements", "apply"),
                      ("row_count", "rowset"), ("found", "cancel")):
        if key in answer:
            return kind
    if "sql" in answer:
        return "backup" if "columns" in answer else "job_control"
    return "kill" if "spid" in answer else "envelope"


def main():
    schema_dir, answer_dir = sys.argv[1], sys.argv[2]
    schemas = load_schemas(schema_dir)
    store = {s["$id"]: s for s in schemas.values()}
    problems = []
    for name, s in schemas.items():
        Draft202012Validator.check_schema(s)
        problems += ["%s.json: no description at %s" % (name, p) for p in undescribed(s, "#")]
    validators = {name: Draft202012Validator(s, resolver=RefResolver(s["$id"], s, store=store))
                  for name, s in schemas.items() if name != "common"}

    counts = {}
    files = sorted(os.listdir(answer_dir)) if os.path.isdir(answer_dir) else []
    for name in files:
        path = os.path.join(answer_dir, name)
        with open(path, "rb") as f:
            raw = f.read()
        try:
            answer = json.loads(raw.decode("utf-8"))
        except ValueError as e:
            problems.append("%s: not JSON (%s): %r" % (name, e, raw[:200]))
            continue
        kind = kind_of(answer)
        counts[kind] = counts.get(kind, 0) + 1
        for e in validators[kind].iter_errors(answer):
            where = "/".join(str(p) for p in e.absolute_path)
            problems.append("%s (%s) at /%s: %s\n    %s" % (name, kind, where, e.message, raw[:300]))
        os.remove(path)
    print("validated %d answers: %s" % (sum(counts.values()),
                                        ", ".join("%s %d" % kv for kv in sorted(counts.items()))))
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
