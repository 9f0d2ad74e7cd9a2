#!/bin/bash
# Every symbol the library's archive defines for its other files is named zk_... (a command body
# zk_impl_...), and only the exported functions zelk_core_...; the standard library's own
# instantiations and the compiler's helpers are not ours. The check itself still sees bare names.
# usage: names_test.sh ARCHIVE C++COMPILER
set -euo pipefail
archive=$1 cxx=$2

strangers() {  # the archive's external definitions that carry neither prefix
  nm --defined-only -g "$1" | awk 'NF >= 3 { print $3 }' | perl -ne '
    chomp;
    # C linkage and variables: as written (the compiler and the sanitizers name theirs __...)
    if (!/^_Z/) { print "$_\n" unless /^(zk_|zelk_core_|__|DW\.ref\.)/; next }
    (my $m = $_) =~ s/^_ZZ/_Z/;                  # a local of a function: the function names it
    next if $m =~ /^_ZN?[rVKO]*(S[tabsiod]|9__gnu_cxx)/;  # std:: and its abbreviations
    next if $m =~ /^_Z[GTa-z]/;                  # special names (typeinfo, guards) and operators
    my $name = $m =~ /^_ZN?[rVKO]*(\d+)/ ? substr($m, $+[0], $1) : "";
    print "$_\n" unless $name =~ /^zk_/;' | { c++filt 2>/dev/null || cat; } | sort -u
}

found=$(strangers "$archive")
if [ -n "$found" ]; then
  echo "symbols of the library without the zk_ prefix:"; echo "$found"; exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat > "$tmp/t.cpp" <<'CPP'
#include <string>
int bare_helper(int x) { return x; }
extern "C" void bare_handler(int) {}
int bare_count = 1;
struct bare_type { int get() const; };
int bare_type::get() const { return bare_count; }
int zk_fine(int x) { static int calls; return x + ++calls; }
extern "C" { int zk_fine_too = 2; }
std::string zk_text_of(int x) { return std::to_string(x); }
CPP
"$cxx" -std=c++20 -c "$tmp/t.cpp" -o "$tmp/t.o"
ar rc "$tmp/t.a" "$tmp/t.o"
caught=$(strangers "$tmp/t.a" | tr '\n' ' ')
expected="bare_count bare_handler bare_helper(int) bare_type::get() const "
[ "$caught" = "$expected" ] || { echo "the check saw '$caught', not '$expected'"; exit 1; }
echo "names: ok"
