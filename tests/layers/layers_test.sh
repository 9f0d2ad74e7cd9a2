#!/bin/bash
# The library's folders include one another only downward; and the check itself still sees an
# arrow that points up or sideways, a header named without its folder, and a folder on no layer.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
check="$here/../../scripts/layers.py"
/usr/bin/python3 "$check" --graph

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
expect_fault() {  # folder, file, include line, the words the fault must hold
  rm -rf "$tmp/src"
  mkdir -p "$tmp/src/common" "$tmp/src/exec" "$tmp/src/$1"
  echo '#pragma once' > "$tmp/src/common/common.h"
  echo '#include "common/common.h"' > "$tmp/src/exec/exec.h"
  printf '%s\n' "$3" > "$tmp/src/$1/$2"
  if out="$(/usr/bin/python3 "$check" "$tmp/src" 2>&1)"; then
    echo "not caught: $1/$2 with $3"; exit 1
  fi
  grep -qF "$4" <<<"$out" || { echo "wrong reason for $1/$2: $out"; exit 1; }
}
expect_fault common capture.cpp '#include "exec/exec.h"' 'does not point down'
expect_fault query query.cpp '#include "tree/tree.h"' 'does not point down'
expect_fault query query.cpp '#include "gizmo/gizmo.h"' 'no such folder'
expect_fault exec cell.cpp '#include "commands.h"' 'command bodies are above'
expect_fault exec cell.cpp '#include "exec.h"' 'by its path from src/'
expect_fault gadgets gadget.cpp '#include "exec/exec.h"' 'on no layer'
echo "layers: ok"
