#!/bin/sh
# Builds and runs the minimal host as a CMake project with find_package(kel):
#   find-package-host.sh STAGE OUTDIR CMAKE GENERATOR CXX [CXXFLAGS]
set -eu
stage=$1 out=$2 cmake=$3 generator=$4 cxx=$5 flags=${6:-}
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$out"
"$cmake" -S "$here/find-package" -B "$out" -G "$generator" -DCMAKE_PREFIX_PATH="$stage" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" >"$out.log" 2>&1 ||
  { cat "$out.log" >&2; exit 1; }
"$cmake" --build "$out" >>"$out.log" 2>&1 || { cat "$out.log" >&2; exit 1; }
"$out/minimal-host" "$(cat "$out/plugin-dir.txt")/libFringeRemoval.so"
