-- The same with the stock interpreter, no project host involved:
--   lua5.1 examples/stock-lua.lua build IN OUT       (or luajit)
-- package.loadlib finds register_in_engine; called as a Lua function it
-- receives the interpreter's own state and registers FringeRemoval.
local build, input, output = arg[1], arg[2], arg[3]
package.cpath = build .. "/lua/?.so;" .. package.cpath
local kelbitmap = require "kelbitmap"
local register = assert(package.loadlib(build .. "/lib/libFringeRemoval.so", "register_in_engine"))
register()

function CallBack(text) io.stderr:write(text, "\n") end

local image = assert(kelbitmap.load(input))
local result = FringeRemoval(image)
if not result then os.exit(1) end
assert(result:save(output))
