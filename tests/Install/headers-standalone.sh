#!/bin/sh
# Every installed header compiles on its own with nothing but the flags of
# the installed kel.pc: none needs a header that is not installed, or one
# that its user has to include first.
#   headers-standalone.sh STAGE OUTDIR PKG_CONFIG CXX [CXXFLAGS...]
set -eu
stage=$1 out=$2 pkgconfig=$3 cxx=$4
shift 4
pc=$(find "$stage" -name kel.pc -path '*/pkgconfig/*' | head -n 1)
[ -n "$pc" ] || { echo "no kel.pc in $stage" >&2; exit 1; }
PKG_CONFIG_PATH=$(dirname "$pc")
export PKG_CONFIG_PATH
includedir=$("$pkgconfig" --variable=includedir kel)
rm -rf "$out"
mkdir -p "$out"
status=0
count=0
for header in "$includedir"/*.h; do
  name=$(basename "$header")
  printf '#include <%s>\n#include <%s>\n' "$name" "$name" >"$out/$name.cpp"
  # shellcheck disable=SC2046
  if ! "$cxx" "$@" -std=c++17 -fsyntax-only $("$pkgconfig" --cflags kel) "$out/$name.cpp"; then
    echo "$name does not compile on its own" >&2
    status=1
  fi
  count=$((count + 1))
done
[ "$count" -gt 0 ] || { echo "no headers in $includedir" >&2; exit 1; }
[ "$status" -eq 0 ] && echo "$count installed headers compile on their own (twice included)"
exit "$status"
