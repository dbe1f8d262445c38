#!/bin/sh
# Builds and runs the minimal host with nothing but pkg-config and the
# compiler, as the README shows:
#   pkgconfig-host.sh STAGE OUTDIR PKG_CONFIG CXX [CXXFLAGS...]
set -eu
stage=$1 out=$2 pkgconfig=$3 cxx=$4
shift 4
here=$(cd "$(dirname "$0")" && pwd)
pc=$(find "$stage" -name kel.pc -path '*/pkgconfig/*' | head -n 1)
[ -n "$pc" ] || { echo "no kel.pc in $stage" >&2; exit 1; }
PKG_CONFIG_PATH=$(dirname "$pc")
export PKG_CONFIG_PATH
mkdir -p "$out"
libdir=$("$pkgconfig" --variable=libdir kel)
# shellcheck disable=SC2046
"$cxx" "$@" -std=c++17 -o "$out/minimal-host" "$here/minimal-host.cpp" \
  $("$pkgconfig" --cflags --libs kel) -ldl -Wl,-rpath,"$libdir"
"$out/minimal-host" "$("$pkgconfig" --variable=plugindir kel)/libFringeRemoval.so"
