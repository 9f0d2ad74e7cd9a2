#!/usr/bin/env bash
# Runs parse_scripts.js over DIR with the parser that scripts/install-deps.sh installed here.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
command -v node >/dev/null || { echo "sqlparse: node is missing: run scripts/install-deps.sh" >&2; exit 1; }
[ -d "$here/node_modules/node-sql-parser" ] ||
  { echo "sqlparse: node-sql-parser is missing under $here: run scripts/install-deps.sh" >&2; exit 1; }
exec node "$here/parse_scripts.js" "$@"
