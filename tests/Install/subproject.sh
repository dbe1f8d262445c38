#!/bin/sh
# Configures a parent project that takes this one in with add_subdirectory,
# and builds the parent's own library against kel::kellog:
#   subproject.sh SOURCE_DIR OUTDIR CMAKE GENERATOR CXX
set -eu
source=$1 out=$2 cmake=$3 generator=$4 cxx=$5
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$out"
"$cmake" -S "$here/subproject" -B "$out" -G "$generator" -DKEL_SOURCE_DIR="$source" \
  -DCMAKE_CXX_COMPILER="$cxx" >"$out.log" 2>&1 || { cat "$out.log" >&2; exit 1; }
"$cmake" --build "$out" --target parent_uses_kel >>"$out.log" 2>&1 || { cat "$out.log" >&2; exit 1; }
echo "subproject: configured and built parent_uses_kel against kel::kellog"
