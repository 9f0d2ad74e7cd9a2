#!/usr/bin/env bash
# The demo: installs what is needed, builds only zelk and the test server (quietly, the log kept
# in a file), starts the test server with the demo catalogue (a small Sales database) on a free
# loopback port, and tours the library through zelk. The server is stopped whatever happens,
# unless --keep asks to leave it running for trying the commands by hand.
#   scripts/demo.sh [--keep] [BUILD_DIR]        (default build-demo)
#   ZELK_DEMO_PREBUILT=DIR: use the zelk and test server already built in DIR (no set-up)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
keep=0
if [ "${1:-}" = "--keep" ]; then
  keep=1
  shift
fi
build=${1:-build-demo}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
work=$(mktemp -d)
pid=""
finished=0
stop_server() {
  if [ $keep -eq 1 ] && [ $finished -eq 1 ]; then
    return  # the tour ended well: the server and the tour's files stay for the user
  fi
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    echo "(test server stopped)"
  fi
  rm -rf "$work"
}
trap stop_server EXIT
trap 'exit 130' INT TERM

log="$build/demo-build.log"
stage() {  # stage N TEXT COMMAND...: one line per stage, the output in the log
  local n=$1 text=$2
  shift 2
  printf '[%s/4] %s ... ' "$n" "$text"
  if "$@" >>"$log" 2>&1; then
    echo "done"
  else
    echo failed
    echo "demo: '$text' failed; the log is $log:" >&2
    tail -n 15 "$log" >&2
    exit 1
  fi
}

if [ -n "${ZELK_DEMO_PREBUILT:-}" ]; then
  build=$ZELK_DEMO_PREBUILT
  log="$work/demo.log"
else
  mkdir -p "$build"
  : >"$log"
  stage 1 "installing the packages it needs" bash "$root/scripts/install-deps.sh"
  stage 2 "configuring" cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZELK_BUILD_BENCH=OFF
  stage 3 "building zelk and the test server" cmake --build "$build" -j"$(nproc)" \
    --target zelk zelk-testserver
fi
zelk="$build/cli/zelk"
server="$build/testserver/zelk-testserver"

start_server() {
  "$server" --scenario "$root/testserver/scenarios/demo.json" --port 0 --port-file "$work/port" \
    --instance SALES --browser-port-file "$work/browser-port" 2>>"$work/server.log" &
  pid=$!
  for _ in $(seq 1 100); do [ -s "$work/port" ] && [ -s "$work/browser-port" ] && return 0; sleep 0.1; done
  cat "$work/server.log"
  return 1
}
stage 4 "starting the test server" start_server
port=$(cat "$work/port")
# The test server's stand-in for the SQL Server Browser, which names instance SALES's port.
ZELK_BROWSER_PORT=$(cat "$work/browser-port")
export ZELK_BROWSER_PORT
echo "    zelk-testserver (pid $pid) answers on 127.0.0.1,$port (instance SALES, browser on UDP $ZELK_BROWSER_PORT)"

# The demo login of testserver/scenarios/demo.json. The password reaches zelk through the
# environment only: it never appears on a command line.
export ZELK_PASSWORD=${ZELK_DEMO_PASSWORD:-S4les!app}
user=${ZELK_DEMO_USER:-sales_app}

quote() {  # a word as one would type it: bare, in '...', or in $'...' when it spans lines
  if [[ $1 =~ ^[A-Za-z0-9_.,:/=@%+-]+$ ]]; then
    printf '%s' "$1"
  elif [[ $1 != *"'"* && $1 != *$'\n'* ]]; then
    printf "'%s'" "$1"
  else
    printf '%q' "$1"
  fi
}

step() {  # step TITLE ARGS...: prints the exact command line, then what zelk printed
  local title=$1
  shift
  echo
  echo "== $title"
  local line="\$ zelk" a
  for a in "$@"; do line+=" $(quote "$a")"; done
  echo "$line"
  (cd "$work" && "$zelk" "$@") >"$work/out" 2>&1
  cat "$work/out"
}

# typed_step TITLE INPUT ARGS...: zelk at a terminal of its own (util-linux's script gives it
# one), with INPUT typed at its prompt; prints the command line, then the session as it showed.
typed_step() {
  local title=$1 input=$2
  shift 2
  echo
  echo "== $title"
  local line="\$ zelk" a
  for a in "$@"; do line+=" $(quote "$a")"; done
  echo "$line"
  # Typed once the prompt is up, as a person would (a terminal echoes what arrives before).
  (cd "$work" && { sleep 1; printf '%s' "$input"; } |
    timeout 30 script -qec "$(printf '%q ' "$zelk" "$@")" /dev/null) >"$work/out" 2>&1
  tr -d '\r' <"$work/out"
}

S=(-S "127.0.0.1,$port" -U "$user")
echo
echo "ZELK_PASSWORD holds the password of $user; every step below can be copied as it stands."
step "Connection test" connect-test "${S[@]}" -d Sales
step "The server node" tree server "${S[@]}" --max-width 100
step "Databases" tree databases "${S[@]}"
step "Tables of Sales" tree tables "${S[@]}" -d Sales
step "Columns of dbo.Customers" tree columns dbo.Customers "${S[@]}" -d Sales
step "Columns of the table named Q1.2024 (a dot inside the name), named as its node's meta gives it" \
  tree columns --schema dbo --name Q1.2024 "${S[@]}" -d Sales
step "Two batches: a PRINT and an UPDATE, then a result set" query "${S[@]}" -d Sales -Q \
  $'PRINT \'Raising the credit limits of German customers by 10%\';\nUPDATE dbo.Customers SET CreditLimit = CreditLimit * 1.1 WHERE Country = N\'Germany\';\nGO\nSELECT CustomerID, Name, City, CreditLimit FROM dbo.Customers WHERE Country = N\'Germany\''
step "A failing batch, then one that works" query "${S[@]}" -d Sales -Q \
  $'SELECT * FROM dbo.Missing\nGO\nSELECT COUNT(*) FROM dbo.Customers'
step "The CREATE script of a table" script create table dbo.Customers "${S[@]}" -d Sales
step "A table loaded for editing" grid-load dbo.Customers "${S[@]}" -d Sales --max-rows 5 --max-width 24
step "An edit, built but not run (dry run)" grid-apply dbo.Customers "${S[@]}" -d Sales --dry-run \
  --ops-json '[{"op":"update","pk":{"CustomerID":1},"values":{"City":"Hamburg"}}]'
step "Sessions on the server" activity sessions "${S[@]}" --max-width 24
step "A refused login (ZELK_PASSWORD is not maria's password)" connect-test -S "127.0.0.1,$port" -U maria
step "One answer as the library writes it (JSON, indented)" query "${S[@]}" -d Sales --pretty \
  -Q 'SELECT COUNT(*) FROM dbo.Customers'
cat >"$work/orders.sql" <<'SQL'
:setvar Customer 1
PRINT 'Orders of customer $(Customer)';
GO
EXEC dbo.usp_GetCustomerOrders @CustomerID = $(Customer)
SQL
echo
echo "(orders.sql, a script with a scripting variable:)"
cat "$work/orders.sql"
step "The script run with -v (which :setvar does not override), each batch echoed (-e)" \
  query "${S[@]}" -d Sales -i orders.sql -v Customer=1 -e --max-width 24
step "An export to a file, comma-separated, trimmed, without headings" query "${S[@]}" -d Sales \
  -Q 'SELECT * FROM dbo.Customers' -s , -W -h -1 -o customers.csv
echo "(customers.csv, the first lines:)"
head -n 3 "$work/customers.csv"
step "The instance named, its port asked of the SQL Server Browser" connect-test \
  -S '127.0.0.1\SALES' -U "$user"
typed_step "A query window: zelk at a terminal keeps one session, so #work outlives its batch" \
  $'CREATE TABLE #work (id int NOT NULL, note nvarchar(40) NULL)\nINSERT INTO #work VALUES (1, N\'typed in the first batch\'), (2, NULL)\nGO\nSELECT * FROM #work\nGO\n:quit\n' \
  "${S[@]}" -d Sales
echo
echo "End of the tour."
finished=1
if [ $keep -eq 1 ]; then
  echo
  echo "The test server keeps running (pid $pid). To try the commands above by hand:"
  echo "  cd $work"
  echo "  export ZELK_PASSWORD=$(quote "$ZELK_PASSWORD") ZELK_BROWSER_PORT=$ZELK_BROWSER_PORT"
  echo "  alias zelk=$(quote "$zelk")"
  echo "Stop it with: kill $pid"
fi
