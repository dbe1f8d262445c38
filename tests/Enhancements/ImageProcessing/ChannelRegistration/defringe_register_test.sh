#!/bin/sh
# defringe --register: off is FringeRemoval alone, pixel for pixel; auto (the
# default) and on register first and say what they applied; the registration
# plug-in is needed only when registering.
#   defringe_register_test.sh DEFRINGE KELHOST FRINGE_PLUGIN SAMPLE_SCRIPT
set -eu
defringe=$1 kelhost=$2 plugin=$3 sample=$4
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

# The sample page: red and blue half a pixel either side of green, across.
"$kelhost" "$sample" "$dir/in.png" >/dev/null

cat > "$dir/same.lua" <<'LUA'
-- same.lua IN OUT: OUT holds FringeRemoval's result for IN, pixel for pixel.
local kelbitmap = require "kelbitmap"
function CallBack() end
local input = assert(kelbitmap.load(arg[1]))
local expected = assert(FringeRemoval(input))
local got = assert(kelbitmap.load(arg[2]))
local differing, largest = expected:diff(got)
print(differing == 0 and "identical" or ("differing " .. differing .. " by up to " .. largest))
LUA

"$defringe" --register off "$dir/in.png" "$dir/off.png" > "$dir/off.txt"
grep -q "registered" "$dir/off.txt" && fail "off registered: $(cat "$dir/off.txt")"
same=$("$kelhost" --plugin "$plugin" "$dir/same.lua" "$dir/in.png" "$dir/off.png" | tail -n 1)
[ "$same" = "identical" ] || fail "--register off is not FringeRemoval alone: $same"

"$defringe" --report "$dir/report.json" "$dir/in.png" "$dir/auto.png" > "$dir/auto.txt"
grep -q "registered red -0.5[0-9]/+0.00, blue +0.4[0-9]/+0.00 px in 3 of 3 bands" "$dir/auto.txt" ||
  fail "auto summary: $(cat "$dir/auto.txt")"
grep -q '"register":{"applied":3,' "$dir/report.json" || fail "no register step: $(cat "$dir/report.json")"
grep -q '"mode":"auto"' "$dir/report.json" || fail "report mode: $(cat "$dir/report.json")"
same=$("$kelhost" --plugin "$plugin" "$dir/same.lua" "$dir/in.png" "$dir/auto.png" | tail -n 1)
[ "$same" != "identical" ] || fail "auto changed nothing"

"$defringe" --register on "$dir/in.png" "$dir/on.png" | grep -q "registered red" || fail "on did not register"
"$defringe" --protect-colour "$dir/in.png" "$dir/protect.png" | grep -q "registered red" ||
  fail "--protect-colour did not register"
[ -s "$dir/protect.png" ] || fail "--protect-colour wrote nothing"

# The registration plug-in is looked for beside the fringe plug-in.
mkdir "$dir/alone"
cp "$plugin" "$dir/alone/"
alone="$dir/alone/$(basename "$plugin")"
status=0
"$defringe" --plugin "$alone" "$dir/in.png" "$dir/x.png" 2> "$dir/err.txt" || status=$?
[ "$status" -eq 3 ] || fail "missing registration plug-in: exit $status"
grep -q "libChannelRegistration.so" "$dir/err.txt" || fail "message: $(cat "$dir/err.txt")"
[ ! -e "$dir/x.png" ] || fail "an output was written"
"$defringe" --register off --plugin "$alone" "$dir/in.png" "$dir/x.png" > /dev/null ||
  fail "off needs the registration plug-in"
echo "defringe --register: all passed"
