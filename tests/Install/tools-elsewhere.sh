#!/bin/sh
# The installed tools and examples, run from a folder of their own, far from
# the source and build trees, on the installed sample page:
#   tools-elsewhere.sh STAGE WORKDIR [LUA-INTERPRETER...]
set -eu
stage=$1 work=$2
shift 2
rm -rf "$work"
mkdir -p "$work"
cd "$work"
examples=$(find "$stage" -type d -path '*/doc/defringe/examples' | head -n 1)
[ -n "$examples" ] || { echo "no examples installed under $stage" >&2; exit 1; }
cp "$examples/sample-page.png" page.png
# Debian's machine-readable copyright file beside them.
head -n 1 "$examples/../copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' ||
  { echo "no copyright file in the documentation folder" >&2; exit 1; }

"$stage/bin/defringe" --version
"$stage/bin/kelhost" --version
"$stage/bin/defringe" -q --mask mask.png page.png defringed.png
[ -s defringed.png ] && [ -s mask.png ] || { echo "defringe wrote no output" >&2; exit 1; }

# kelhost with no --plugin: the installed plug-in folder.
"$stage/bin/kelhost" "$examples/defringe.lua" page.png kelhost.png 2>kelhost.err >kelhost.out ||
  { cat kelhost.out kelhost.err >&2; exit 1; }
grep -q '^registered - FringeRemoval plug-in$' kelhost.out
grep -q 'FringeRemoval:OK' kelhost.err
corrected=$(sed -n 's/^kelhost.png: \([0-9]*\) pixels corrected$/\1/p' kelhost.out)
[ "${corrected:-0}" -gt 0 ] || { cat kelhost.out >&2; exit 1; }
echo "kelhost: $corrected pixels corrected"

# The stock interpreters, given the prefix (the example takes the module
# from there and nowhere else).
for interpreter in "$@"; do
  "$interpreter" "$examples/stock-lua.lua" "$stage" page.png \
    stock.png >stock.out 2>stock.err || { cat stock.out stock.err >&2; exit 1; }
  grep -q "^stock.png: $corrected pixels corrected$" stock.out ||
    { echo "$interpreter:"; cat stock.out; } >&2
  grep -q "^stock.png: $corrected pixels corrected$" stock.out
  echo "$interpreter: $corrected pixels corrected"
done
