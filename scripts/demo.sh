#!/usr/bin/env bash
# The demo: starts the loopback test server with the demo catalogue (a small Sales database)
# and drives the library through the command-line host, the way the console would.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
server="$root/$build/testserver/zelk-testserver"
zelk="$root/$build/cli/zelk"
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT

"$server" --scenario "$root/testserver/scenarios/demo.json" --port 0 --port-file "$work/port" \
  --journal "$work/journal.jsonl" &
pid=$!
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { echo "demo: the test server did not start" >&2; exit 1; }
port=$(cat "$work/port")
# The demo login of testserver/scenarios/demo.json; override both to try another one.
user=${ZELK_DEMO_USER:-sales_app}
password=${ZELK_DEMO_PASSWORD:-S4les!app}
conn="{\"host\":\"127.0.0.1\",\"port\":$port,\"user\":\"$user\",\"password\":\"$password\",\"database\":\"Sales\"}"

show() { echo; echo "\$ zelk $1"; shift; "$zelk" "$@" || true; }

show "connect-test 127.0.0.1 $port $user *** Sales" connect-test 127.0.0.1 "$port" "$user" "$password" Sales
show "query (two batches: a PRINT, then the first customers)" query "$conn" \
  $'PRINT \'Top customers\'\nGO\nSELECT TOP (10) * FROM dbo.Customers' "" 5
show "query (a failing batch and a good one)" query "$conn" \
  $'SELECT * FROM dbo.Missing\nGO\nSELECT * FROM dbo.Orders' "" 3
show "kill 51 (the first session, closed by now)" kill "$conn" 51
show "query with a wrong password" query "${conn/$password/wrong}" "SELECT 1"
echo
echo "Statements the server received, session by session:"
/usr/bin/python3 -c '
import json, sys
for line in open(sys.argv[1]):
    e = json.loads(line)
    if e["event"] == "login":
        print("  session %d: login %s as %s, app %s" % (e["spid"], "accepted" if e["accepted"] else "refused", e["user"], e["app_name"]))
    elif e["event"] == "batch":
        print("    " + e["text"].replace("\n", "\n    "))
' "$work/journal.jsonl"
