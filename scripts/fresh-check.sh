#!/usr/bin/env bash
# Runs a README command the way a new user would: in a freshly bootstrapped minimal Debian 12 root
# (debootstrap --variant=minbase bookworm, from the mirror this machine's APT already uses), on a
# copy of this checkout, with /proc, /sys and /dev mounted for the run and unmounted afterwards
# whatever happens. Needs root (or sudo).
#
#   scripts/fresh-check.sh [--full] [--keep] [--lines N] [COMMAND...]     (default: ./test)
#
# Without --full it prints the last N lines (40) and keeps the whole log in a file it names;
# with --full (what CI uses) everything goes to standard output. The exit status is COMMAND's.
# --keep leaves the root in place for a look afterwards.
set -euo pipefail

full=0 keep=0 lines=40
while [ $# -gt 0 ]; do
  case "$1" in
    --full) full=1 ;;
    --keep) keep=1 ;;
    --lines) lines=$2; shift ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    --) shift; break ;;
    -*) echo "fresh-check: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
[ $# -gt 0 ] || set -- ./test
command_line="$*"

checkout=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  again=()
  [ "$full" -eq 1 ] && again+=(--full)
  [ "$keep" -eq 1 ] && again+=(--keep)
  exec sudo --preserve-env=CI "$0" "${again[@]}" --lines "$lines" -- "$@"
fi

die() { echo "fresh-check: $*" >&2; exit 1; }
now() { date +%s; }

if ! command -v debootstrap >/dev/null; then
  echo "== installing debootstrap on this machine"
  DEBIAN_FRONTEND=noninteractive apt-get update -qq || die "apt-get update failed: cannot install debootstrap"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null ||
    die "cannot install debootstrap"
fi
mirror=$(bash "$checkout/scripts/debian-mirror.sh") || die "no Debian mirror to bootstrap from"

root=$(mktemp -d /var/tmp/zelk-fresh.XXXXXX)
chmod 755 "$root"   # apt downloads as the _apt user
log="$root.log"
mounted=()

# The clean-up runs from the EXIT trap, which shellcheck does not follow.
# shellcheck disable=SC2317
# Processes still running inside the root would keep its mounts busy.
stop_root_processes() {
  local p link
  for p in /proc/[0-9]*; do
    link=$(readlink "$p/root" 2>/dev/null) || continue
    case "$link" in "$root"|"$root"/*) kill -9 "${p#/proc/}" 2>/dev/null || true ;; esac
  done
}

# shellcheck disable=SC2317
cleanup() {
  local i still
  stop_root_processes
  for (( i=${#mounted[@]}-1; i>=0; i-- )); do
    umount -R "${mounted[$i]}" 2>/dev/null || umount -R -l "${mounted[$i]}" 2>/dev/null || true
  done
  # Never delete a tree that still has something mounted inside it: /dev is the host's own.
  still=$(awk -v r="$root/" 'index($2, r) == 1 {print $2}' /proc/self/mounts)
  if [ -n "$still" ]; then
    echo "fresh-check: left $root in place, still mounted: $still" >&2
  elif [ "$keep" -eq 0 ]; then
    rm -rf "$root"
  else
    echo "fresh-check: the root is kept at $root"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start=$(now)
echo "== bootstrap: debootstrap --variant=minbase bookworm from $mirror"
if ! debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.bootstrap.log" 2>&1; then
  tail -n 20 "$root.bootstrap.log" >&2
  die "debootstrap failed (whole log: $root.bootstrap.log); nothing was run on this machine instead"
fi
rm -f "$root.bootstrap.log"
echo "== bootstrap: $(( $(now) - start )) s"

# A copy of the checkout as git sees it (tracked and new files, nothing ignored such as builds).
mkdir -p "$root/src"
if git -C "$checkout" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$checkout" && git ls-files -z -co --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf -) | tar -xf - -C "$root/src"
else
  (cd "$checkout" && tar --exclude='./build*' -cf - .) | tar -xf - -C "$root/src"
fi
cp /etc/resolv.conf "$root/etc/resolv.conf"
# debootstrap writes no /etc/hosts; every installed Debian machine has one naming localhost
# (the encryption tests check a certificate issued to that name).
if [ ! -s "$root/etc/hosts" ]; then
  printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
fi
# The root trusts the certificate authorities this machine trusts, as its name service is this
# machine's: npm (the tests' T-SQL parser) reaches its registry through whatever proxy signs here.
host_cas=""
if [ -f /etc/ssl/certs/ca-certificates.crt ]; then
  mkdir -p "$root/etc/ssl/certs"
  cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/zelk-host-cas.crt"
  host_cas=/etc/ssl/certs/zelk-host-cas.crt
fi

mount -t proc proc "$root/proc" && mounted+=("$root/proc")
mount -t sysfs sysfs "$root/sys" && mounted+=("$root/sys")
mount --rbind /dev "$root/dev" && mounted+=("$root/dev")
mount --make-rslave "$root/dev"

echo "== running in the fresh root: $command_line"
run() {
  chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb CI="${CI:-}" \
    ${host_cas:+NODE_EXTRA_CA_CERTS=$host_cas} \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c 'cd /src && exec "$@"' fresh-check "$@"
}
set +e
if [ $full -eq 1 ]; then
  run "$@" </dev/null 2>&1
  rc=$?
else
  run "$@" </dev/null >"$log" 2>&1
  rc=$?
  tail -n "$lines" "$log"
  echo "== whole output: $log"
fi
set -e
echo "== $command_line in the fresh root: status $rc after $(( $(now) - start )) s in all"
exit $rc
