-- The FringeRemoval command from a script, as any host runs it:
--   kelhost examples/defringe.lua IN OUT
-- kelhost registers the installed plug-ins first (the build tree's when it
-- runs from there); --plugin PATH names another one.
local kelbitmap = require "kelbitmap"

local input, output = arg[1], arg[2]
if not input or not output then
  io.stderr:write("usage: kelhost defringe.lua IN OUT\n")
  os.exit(2)
end

-- Every status and progress text of the command arrives here.
function CallBack(text)
  io.stderr:write(text, "\n")
end

local image, message = kelbitmap.load(input)
if not image then
  io.stderr:write(message, "\n")
  os.exit(1)
end
if not FringeRemoval then
  io.stderr:write("FringeRemoval is not registered: no plug-in loaded (kelhost --plugin PATH)\n")
  os.exit(1)
end
local result = FringeRemoval(image)  -- nil after FAIL or FALSE
if not result then os.exit(1) end
local ok, why = result:save(output)
if not ok then
  io.stderr:write(why, "\n")
  os.exit(1)
end
print(string.format("%s: %d pixels corrected", output, (image:diff(result))))
