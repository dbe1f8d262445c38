-- Both plug-ins loaded by a stock interpreter (lua5.1, luajit):
--   LUA_CPATH=<build>/lua/?.so lua5.1 channel_registration_plugin_test.lua \
--       <libChannelRegistration.so> <libFringeRemoval.so>
-- Prints "<n> passed, <m> failed"; the registration lines must come first.
local registration = assert(arg[1], "usage: channel_registration_plugin_test.lua <registration> <fringe>")
local fringe = assert(arg[2], "usage: channel_registration_plugin_test.lua <registration> <fringe>")
local kelbitmap = require "kelbitmap"
local harness = dofile((arg[0]:match("^(.*/)") or "./") .. "../../../Host/Lua/check.lua")

local texts = {}
function CallBack(text) texts[#texts + 1] = text end

assert(package.loadlib(registration, "register_in_engine"))()
io.stdout:flush()
assert(package.loadlib(fringe, "register_in_engine"))()
io.stdout:flush()

-- Each test starts with no texts.
local function check(name, fn)
  texts = {}
  harness.test(name, fn)
end

-- Dark bars of a few pixels on paper: red one row lower than green, blue one
-- row higher, as a scanner whose sensors read apart leaves them.
local function page(width, height, shift)
  local image = kelbitmap.new(width, height, {resolution = 300})
  local function ink(x, y)
    local cx, cy = x % 13, y % 17
    return ((cx >= 3 and cx <= 5) or (cy >= 4 and cy <= 6 and cx <= 10)) and 1 or 0
  end
  for y = 0, height - 1 do
    for x = 0, width - 1 do
      local function v(dy) return 240 - 210 * ink(x, y - dy) end
      image:set(x, y, v(shift), v(0), v(-shift))
    end
  end
  return image
end

check("the commands are globals", function()
  assert(type(ChannelRegistration) == "function" and type(FringeRemoval) == "function")
end)

check("a misregistered page is registered, then filtered", function()
  local input = page(160, 200, 1)
  local original = input:copy()
  local registered, found = ChannelRegistration(input)
  assert(registered and found, "no results")
  assert(texts[#texts] == "ChannelRegistration:OK", tostring(texts[#texts]))
  assert(input:diff(original) == 0, "the input changed")
  assert(registered:width() == 160 and registered:height() == 200 and registered:resolution() == 300)
  assert(#found.bands == 1 and found.applied == 1, "bands " .. #found.bands)
  local red, blue = found.bands[1].red, found.bands[1].blue
  assert(math.abs(red.y - 1) < 0.1 and math.abs(blue.y + 1) < 0.1, red.y .. " " .. blue.y)
  assert(red.confident and red.applied and math.abs(red.applied.y - 1) < 0.1)
  -- Moved back by a whole row, the planes agree again away from the edges.
  local clean = page(160, 200, 0)
  local differing = registered:diff(clean)
  assert(differing <= 160 * 2, "pixels still differing: " .. differing)
  local filtered = FringeRemoval(registered)
  assert(filtered and texts[#texts] == "FringeRemoval:OK")
end)

-- Two tables hold the same values, key for key, at every depth.
local function same(a, b, where)
  if type(a) ~= "table" or type(b) ~= "table" then
    assert(a == b, where .. ": " .. tostring(a) .. " ~= " .. tostring(b))
    return
  end
  for k, v in pairs(a) do same(v, b[k], where .. "." .. tostring(k)) end
  for k in pairs(b) do assert(a[k] ~= nil, where .. "." .. tostring(k) .. " only in one") end
end

check("measure = true gives the table alone, as the copy's, in one pass", function()
  for _, mode in ipairs({ "auto", "on" }) do
    local input = page(120, 400, 1)
    local original = input:copy()
    local _, found = ChannelRegistration({ mode = mode }, input)
    texts = {}
    local results = { ChannelRegistration({ mode = mode, measure = true }, input) }
    assert(#results == 1 and type(results[1]) == "table", "results: " .. #results)
    same(found, results[1], mode)
    assert(input:diff(original) == 0, "the input changed")
    assert(texts[#texts] == "ChannelRegistration:OK", tostring(texts[#texts]))
    -- The measuring is the whole run: its progress goes from 0 past 50.
    assert(texts[1] == "ChannelRegistration:%0", tostring(texts[1]))
    assert(texts[#texts - 1]:match("^ChannelRegistration:%%(%d+)$") + 0 > 50, texts[#texts - 1])
  end
  local ok, message = pcall(ChannelRegistration, { measure = "yes" }, page(8, 8, 0))
  assert(not ok and message:find("bad argument #1", 1, true) and message:find("measure", 1, true), message)
end)

check("format 4 is refused with the reason", function()
  local n = select("#", ChannelRegistration(kelbitmap.new(4, 4, {format = 4})))
  assert(n == 0, "results: " .. n)
  assert(texts[1] == "ChannelRegistration:FAIL - Only RGB images supported.", texts[1])
end)

check("a freed image is refused with the reason", function()
  local image = page(8, 8, 1)
  image:free()
  assert(select("#", ChannelRegistration(image)) == 0)
  assert(#texts == 1 and texts[1] == "ChannelRegistration:FAIL - image was freed", tostring(texts[1]))
end)

check("a CallBack calling the command again gets FAIL, the outer call goes on", function()
  local input = page(8, 400, 1)
  local nested = {}
  local function recorder(text) texts[#texts + 1] = text end
  function CallBack(text)
    recorder(text)
    if text:find(":%", 1, true) then
      nested[#nested + 1] = select("#", ChannelRegistration(input))
    end
  end
  local ok, result = pcall(ChannelRegistration, input)
  CallBack = recorder
  assert(ok, result)
  assert(result and result:width() == 8, "the outer call gave no image")
  assert(#nested > 0, "no progress text")
  for _, n in ipairs(nested) do assert(n == 0, "a nested call gave results") end
  assert(texts[#texts] == "ChannelRegistration:OK", "last text " .. tostring(texts[#texts]))
  local refused = 0
  for _, text in ipairs(texts) do
    if text == "ChannelRegistration:FAIL - already running" then refused = refused + 1 end
  end
  assert(refused == #nested, "refusals: " .. refused .. " of " .. #nested)
  texts = {}
  assert(ChannelRegistration(input))
  assert(texts[#texts] == "ChannelRegistration:OK")
end)

check("a number raises the argument error and sends nothing", function()
  local ok, message = pcall(ChannelRegistration, 7)
  assert(not ok and message:find("bad argument #1", 1, true), message)
  assert(#texts == 0)
end)

check("many results are collected", function()
  local input = page(64, 64, 1)
  for _ = 1, 30 do ChannelRegistration(input) end
  collectgarbage()
end)

harness.close()
