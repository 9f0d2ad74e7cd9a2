#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds the tiny host against the installed
# files twice, with pkg-config and with find_package, then runs both and the installed zelk.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
lib=$(dirname "$(find "$prefix" -name 'libzelk_core.so.1' | head -1)")
[ -n "$lib" ] || { echo "no libzelk_core.so.1 installed"; exit 1; }
for f in "$prefix/include/zelk_core.h" "$prefix/bin/zelk" "$lib/libzelk_core.so" \
         "$lib/pkgconfig/zelk_core.pc" "$lib/cmake/zelk_core/zelk_core-config.cmake"; do
  [ -e "$f" ] || { echo "missing after install: $f"; exit 1; }
done
soname=$(readelf -d "$lib/libzelk_core.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libzelk_core.so.1" ] || { echo "soname is '$soname'"; exit 1; }

# An unreachable server: the answer must be the library's error envelope.
conn='{"host":"127.0.0.1","port":1,"user":"sa","timeout_s":2}'
check() {
  out=$(LD_LIBRARY_PATH="$lib" "$1" "$conn")
  echo "$2: $out"
  case "$out" in "zelk core 1.0.0: {\"ok\":false,\"error\":"*) ;; *) echo "unexpected answer"; exit 1;; esac
}

# 1. pkg-config
export PKG_CONFIG_PATH="$lib/pkgconfig"
# pkg-config's flags are words of their own.
# shellcheck disable=SC2046
cc -Wall -Werror -o "$work/host_pc" "$here/host.c" $(pkg-config --cflags --libs zelk_core)
check "$work/host_pc" pkg-config

# 2. find_package
cmake -S "$here/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
check "$work/consumer/host" find_package

# 3. the installed zelk finds the installed library by itself
[ "$(env -u LD_LIBRARY_PATH "$prefix/bin/zelk" version)" = "1.0.0" ] || { echo "installed zelk does not run"; exit 1; }
echo "install test passed"
