#!/usr/bin/env bash
# Installs everything the build, the tests and the demo need, from Debian's archive, and the
# tests' T-SQL parser from npm. Idempotent: when everything is present it only checks and returns.
set -euo pipefail

bookworm_pkgs=(
  g++ cmake make pkg-config
  clang libclang-rt-14-dev         # ThreadSanitizer builds: the compiler and its sanitizer runtimes
  llvm-14                          # llvm-symbolizer: sanitizer reports name functions, not addresses
  freetds-dev freetds-bin          # db-lib (libsybdb) and its headers; tsql for fidelity checks
  googletest libgtest-dev libgmock-dev
  libbenchmark-dev
  python3-tds python3-pymssql      # independent TDS clients that check the test server
  python3-pkg-resources            # pytds imports pkg_resources; --no-install-recommends leaves it out
  python3-openssl                  # pytds speaks TLS through pyOpenSSL (the fidelity checks over TLS)
  binutils                         # readelf, nm, ar, c++filt: the exported-symbol and prefix tests
  python3-jsonschema               # validates every answer the tests see against docs/schemas
  libre2-dev                       # the test server's patterns: linear-time matching of long batches
  libgnutls28-dev                  # the test server's TLS (handshake inside PRELOGIN, as SQL Server)
  libedit-dev                      # zelk's interactive mode: line editing and history (BSD licence)
)
# The tests' independent T-SQL parser runs on node (tests/sqlparse). A node that came with npm
# from elsewhere (its own nodejs package holds npm) serves as well: apt would refuse Debian's
# npm beside it.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  bookworm_pkgs+=(nodejs npm)
fi
trixie_pkgs=(libyyjson-dev)

# The tests' T-SQL parser from npm, into the project's own folder, as the committed
# package-lock.json pins it (npm ci). Nothing else comes from npm; the library needs none of it.
install_sqlparse() {
  local dir want have
  dir="$(cd "$(dirname "$0")/.." && pwd)/tests/sqlparse"
  want=$(cd "$dir" && node -p "require('./package-lock.json').packages['node_modules/node-sql-parser'].version")
  have=$(cd "$dir" && { node -p "require('./node_modules/node-sql-parser/package.json').version" 2>/dev/null || true; })
  [ "$want" = "$have" ] && return 0
  # Without the registry only the test that parses the scripts fails (it says why), not the rest.
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error) ||
    echo "install-deps: npm ci in tests/sqlparse failed: the T-SQL parser test will fail" >&2
}

missing=()
for p in "${bookworm_pkgs[@]}" "${trixie_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  install_sqlparse
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: run as root, or install sudo" >&2; exit 1; }
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive

# yyjson is packaged only from trixie on. Add that suite with pin priority 1 so that nothing
# is ever installed or upgraded from it unless asked for by name with -t trixie.
# The mirror is whatever this system already uses: no host name lives in this repository.
if [ ! -f /etc/apt/sources.list.d/zelk-trixie.sources ]; then
  uri=$(bash "$(dirname "$0")/debian-mirror.sh")
  $sudo tee /etc/apt/sources.list.d/zelk-trixie.sources >/dev/null <<SRC
Types: deb
URIs: $uri
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  $sudo tee /etc/apt/preferences.d/zelk-trixie >/dev/null <<PIN
Package: *
Pin: release n=trixie
Pin-Priority: 1
PIN
fi

$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${bookworm_pkgs[@]}"
$sudo apt-get install -y -qq --no-install-recommends -t trixie "${trixie_pkgs[@]}"
install_sqlparse
