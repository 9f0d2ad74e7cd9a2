# shellcheck shell=bash
# Sourced by ./test and ./demo: runs one stage of the set-up, says how long it took, and stops
# the whole run (with the stage's name) when it fails.
stage() {
  local name=$1 start rc
  shift
  start=$(date +%s)
  echo "== $name"
  set +e
  "$@"
  rc=$?
  set -e
  echo "== $name: $(( $(date +%s) - start )) s$([ "$rc" -eq 0 ] || echo ", failed with status $rc")"
  [ "$rc" -eq 0 ] || exit "$rc"
}
