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
[ "$steps" -eq 18 ] || fail "expected 18 steps, saw $steps"
[ "$lines" -eq 18 ] || fail "expected 18 command lines, saw $lines"
grep -q '^ 1 typed in the first batch$' <<<"$out" || fail "the query window lost #work between batches"
grep -q '^End of the tour\.$' <<<"$out" || fail "the tour did not end"
grep -q '^(test server stopped)$' <<<"$out" || fail "the server was not stopped"
grep -q 'S4les!app' <<<"$out" && fail "the password appears in the output"
pid=$(sed -n 's/.*zelk-testserver (pid \([0-9]*\)).*/\1/p' <<<"$out")
[ -n "$pid" ] || fail "no server pid printed"
! kill -0 "$pid" 2>/dev/null || fail "the test server (pid $pid) is still running"
grep -q -- '--format table' <<<"$out" && fail "a step needs --format table"

# --keep: the server stays, with the settings to copy; the test stops it by its pid.
kept=$(ZELK_DEMO_PREBUILT="$build" bash "$root/scripts/demo.sh" --keep 2>&1)
kpid=$(sed -n 's/^Stop it with: kill \([0-9]*\)$/\1/p' <<<"$kept")
kdir=$(sed -n 's/^  cd \(.*\)$/\1/p' <<<"$kept")
[ -n "$kpid" ] || fail "--keep printed no pid to stop"
kill -0 "$kpid" 2>/dev/null || fail "--keep did not leave the server running"
kill "$kpid"
for _ in $(seq 1 50); do kill -0 "$kpid" 2>/dev/null || break; sleep 0.1; done
[ -f "$kdir/orders.sql" ] || fail "--keep did not keep the tour's files in $kdir"
rm -rf "$kdir"
grep -q '^  export ZELK_PASSWORD=' <<<"$kept" || fail "--keep printed no settings"
echo "demo test passed"
