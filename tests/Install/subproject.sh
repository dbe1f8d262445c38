#!/bin/sh
# Configures a parent project that takes this one in with add_subdirectory,
# builds the parent's own library against kel::kellog, and the plug-ins:
#   subproject.sh SOURCE_DIR OUTDIR CMAKE GENERATOR CXX
set -eu
source=$1 out=$2 cmake=$3 generator=$4 cxx=$5
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$out"
"$cmake" -S "$here/subproject" -B "$out" -G "$generator" -DKEL_SOURCE_DIR="$source" \
  -DCMAKE_CXX_COMPILER="$cxx" >"$out.log" 2>&1 || { cat "$out.log" >&2; exit 1; }
# The parent's own code, and the plug-ins: their sources reach into other
# folders of the project, which must be found from the project's own root.
"$cmake" --build "$out" --parallel 4 --target parent_uses_kel kel_build_plugin_dir \
  >>"$out.log" 2>&1 || { cat "$out.log" >&2; exit 1; }
ls "$out/kel/lib/kel/plugins"
echo "subproject: built parent_uses_kel against kel::kellog, and the plug-ins"
