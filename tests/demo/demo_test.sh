#!/usr/bin/env bash
# The demo tour on the binaries of this build: it must finish, print every step with its
# command line, and leave no test server behind.
set -uo pipefail
build=$1
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$(ZELK_DEMO_PREBUILT="$build" bash "$root/scripts/demo.sh" 2>&1)
status=$?
echo "$out"
fail() { echo "demo test: $1"; exit 1; }
[ $status -eq 0 ] || fail "the demo exited with status $status"
steps=$(grep -c '^== ' <<<"$out")
lines=$(grep -c '^\$ zelk ' <<<"$out")
[ "$steps" -eq 13 ] || fail "expected 13 steps, saw $steps"
[ "$lines" -eq 13 ] || fail "expected 13 command lines, saw $lines"
grep -q '^End of the tour\.$' <<<"$out" || fail "the tour did not end"
grep -q '^(test server stopped)$' <<<"$out" || fail "the server was not stopped"
grep -q 'S4les!app' <<<"$out" && fail "the password appears in the output"
pid=$(sed -n 's/.*zelk-testserver (pid \([0-9]*\)).*/\1/p' <<<"$out")
[ -n "$pid" ] || fail "no server pid printed"
! kill -0 "$pid" 2>/dev/null || fail "the test server (pid $pid) is still running"
echo "demo test passed"
