-- The same with the stock interpreter, no project host involved:
--   lua5.1 examples/stock-lua.lua build IN OUT        (the build tree; or luajit)
--   lua5.1 examples/stock-lua.lua /usr/local IN OUT   (an installed prefix)
--   lua5.1 examples/stock-lua.lua IN OUT              (installed where Lua looks)
-- package.loadlib finds register_in_engine; called as a Lua function it
-- receives the interpreter's own state and registers FringeRemoval.
local root, input, output
if #arg >= 3 then root, input, output = arg[1], arg[2], arg[3] else input, output = arg[1], arg[2] end
if not input or not output then
  io.stderr:write("usage: lua5.1 stock-lua.lua [BUILD-OR-PREFIX] IN OUT\n")
  os.exit(2)
end

-- Where the module may be, and the plug-in folder that goes with each place:
-- the build tree keeps the module in lua/ and the plug-ins in lib/; an
-- install keeps both under its library folder, <libdir>/lua/5.1 and
-- <libdir>/kel/plugins. Without a folder given, the interpreter's own search
-- path (Debian: /usr/local/lib/lua/5.1, /usr/lib/<multiarch>/lua/5.1).
local candidates = {}
if root then
  local libdirs = {"lib", "lib64"}
  -- Debian's multiarch folder (lib/x86_64-linux-gnu), as the interpreter's
  -- own path names it.
  for template in package.cpath:gmatch("[^;]+") do
    local triplet = template:match("^/usr/lib/([^/]+)/lua/5%.1/%?%.so$")
    if triplet then libdirs[#libdirs + 1] = "lib/" .. triplet break end
  end
  candidates[1] = {root .. "/lua/kelbitmap.so", root .. "/lib"}
  for _, libdir in ipairs(libdirs) do
    local dir = root .. "/" .. libdir
    candidates[#candidates + 1] = {dir .. "/lua/5.1/kelbitmap.so", dir .. "/kel/plugins"}
  end
else
  for template in package.cpath:gmatch("[^;]+") do
    local path = template:gsub("%?", "kelbitmap")
    local libdir = path:match("^(.*)/lua/5%.1/kelbitmap%.so$")
    if libdir then candidates[#candidates + 1] = {path, libdir .. "/kel/plugins"} end
  end
end

local plugin
for _, c in ipairs(candidates) do
  local f = io.open(c[1], "rb")
  if f then
    f:close()
    -- Only this module: no other copy on the path may answer the require.
    package.cpath = c[1]:gsub("kelbitmap%.so$", "?.so")
    plugin = c[2] .. "/libFringeRemoval.so"
    break
  end
end
if not plugin then
  io.stderr:write("stock-lua.lua: kelbitmap.so not found", root and (" under " .. root) or "", "\n")
  os.exit(1)
end

local kelbitmap = require "kelbitmap"
local register = assert(package.loadlib(plugin, "register_in_engine"))
register()

function CallBack(text) io.stderr:write(text, "\n") end

-- Page by page, keeping every page, its kind and its records (see
-- examples/defringe.lua).
local count = assert(kelbitmap.pages(input))
local writer = assert(kelbitmap.writer(output, {pages = count}))
local changed = 0
for k = 1, count do
  local page = assert(kelbitmap.load(input, {page = k, keepdepth = true}))
  local view = page:rgb()  -- nil for grey and bilevel pages
  if view then
    local result = FringeRemoval(view)
    if not result then os.exit(1) end
    changed = changed + view:diff(result)
    page:merge(view, result)
    if not rawequal(view, page) then view:free() end
    result:free()
  end
  assert(writer:add(page))
  page:free()
end
assert(writer:commit())
print(string.format("%s: %d pixels corrected", output, changed))
