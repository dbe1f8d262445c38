-- The FringeRemoval plug-in loaded by a stock interpreter (lua5.1, luajit):
--   LUA_CPATH=<build>/lua/?.so lua5.1 fringe_removal_plugin_test.lua <libFringeRemoval.so>
-- Prints "<n> passed, <m> failed"; the registration line must come first.
local plugin = assert(arg[1], "usage: fringe_removal_plugin_test.lua <libFringeRemoval.so>")
local kelbitmap = require "kelbitmap"
local harness = dofile((arg[0]:match("^(.*/)") or "./") .. "../../../Host/Lua/check.lua")

local texts = {}
function CallBack(text) texts[#texts + 1] = text end

local register = assert(package.loadlib(plugin, "register_in_engine"))
register()
io.stdout:flush()

-- Each test starts with no texts.
local function check(name, fn)
  texts = {}
  harness.test(name, fn)
end

local function expect_texts(expected)
  local got = table.concat(texts, "|")
  assert(got == table.concat(expected, "|"), "texts were " .. got)
end

-- A page with dark strokes whose red and blue sides are shifted: fringes.
local function page(width, height, resolution, stride)
  local image = kelbitmap.new(width, height, {resolution = resolution, stride = stride})
  for y = 0, height - 1 do
    for x = 0, width - 1 do
      local ink = (x % 9 == 4 or y % 11 == 5) and 30 or 245
      local red = ((x + 1) % 9 == 4) and 40 or ink
      local blue = ((x - 1) % 9 == 4) and 60 or ink
      image:set(x, y, red, ink, blue)
    end
  end
  return image
end

check("the command is a global", function()
  assert(type(FringeRemoval) == "function")
end)

check("a small image comes back filtered, with OK", function()
  local input = page(40, 30, 200)
  local original = input:copy()
  local result = FringeRemoval(input)
  assert(result ~= nil and not rawequal(result, input), "no new image")
  assert(result:width() == 40 and result:height() == 30 and result:format() == 3
         and result:resolution() == 200)
  assert(texts[#texts] == "FringeRemoval:OK", "last text " .. tostring(texts[#texts]))
  assert(input:diff(original) == 0, "the input changed")
  assert(result:diff(input) > 0, "nothing was corrected")
end)

check("progress in bands, then OK", function()
  local input = page(8, 400, 600)
  assert(FringeRemoval(input))
  -- The first 0 may be held back: the throttle remembers the last run's 0.
  assert(#texts >= 49, "texts: " .. #texts)
  assert(texts[#texts - 1] == "FringeRemoval:%96" and texts[#texts] == "FringeRemoval:OK")
end)

check("an odd stride gives the pixels of the usual one", function()
  local usual = FringeRemoval(page(37, 60, 600))
  local odd = FringeRemoval(page(37, 60, 600, 3 * 37 + 5))
  assert(odd:stride() == 3 * 37 + 5)
  assert(odd:diff(usual) == 0, "pixels differ")
  assert(usual:diff(page(37, 60, 600)) > 0, "nothing was corrected")
end)

check("format 4 is refused with the reason", function()
  local n = select("#", FringeRemoval(kelbitmap.new(4, 4, {format = 4})))
  assert(n == 0, "results: " .. n)
  expect_texts({"FringeRemoval:FAIL - Only RGB images supported."})
end)

check("a freed image is refused as freed", function()
  local image = kelbitmap.new(4, 4)
  image:free()
  assert(select("#", FringeRemoval(image)) == 0)
  expect_texts({"FringeRemoval:FAIL - image was freed"})
end)

check("a CallBack calling the command again gets FAIL, the outer call goes on", function()
  -- Unchecked, every progress text would start a nested run: under luajit
  -- that overflowed the C stack.
  local input = page(8, 400, 300)
  local nested = {}
  local function recorder(text) texts[#texts + 1] = text end
  function CallBack(text)
    recorder(text)
    if text:find(":%", 1, true) then
      nested[#nested + 1] = select("#", FringeRemoval(input))
    end
  end
  local ok, result = pcall(FringeRemoval, input)
  CallBack = recorder
  assert(ok, result)
  assert(result and result:width() == 8, "the outer call gave no image")
  assert(#nested > 0, "no progress text")
  for _, n in ipairs(nested) do assert(n == 0, "a nested call gave results") end
  assert(texts[#texts] == "FringeRemoval:OK", "last text " .. tostring(texts[#texts]))
  local refused = 0
  for _, text in ipairs(texts) do
    if text == "FringeRemoval:FAIL - already running" then refused = refused + 1 end
  end
  assert(refused == #nested, "refusals: " .. refused .. " of " .. #nested)
  -- Once the run is over the command is free again.
  texts = {}
  assert(FringeRemoval(input))
  assert(texts[#texts] == "FringeRemoval:OK")
end)

check("a number raises the argument error and sends nothing", function()
  local ok, message = pcall(FringeRemoval, 7)
  assert(not ok and message:find("bad argument #1", 1, true), message)
  expect_texts({})
end)

check("leading arguments are ignored", function()
  assert(FringeRemoval(1, "two", page(10, 10, 300)):width() == 10)
end)

check("many results are collected", function()
  local input = page(64, 64, 300)
  for _ = 1, 30 do FringeRemoval(input) end
  collectgarbage()
end)

harness.close()
