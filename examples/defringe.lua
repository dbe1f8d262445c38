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

local function fail(message)
  io.stderr:write(message, "\n")
  os.exit(1)
end
if not FringeRemoval then
  fail("FringeRemoval is not registered: no plug-in loaded (kelhost --plugin PATH)")
end

-- Page by page, as defringe goes: each page loaded with everything it
-- carries, its colour handed to the command as 24-bit RGB and merged back;
-- the writer keeps the pages, their kind and their records.
local count, message = kelbitmap.pages(input)
if not count then fail(message) end
local writer, why = kelbitmap.writer(output, {pages = count})
if not writer then fail(why) end
local changed = 0
for k = 1, count do
  local page, message = kelbitmap.load(input, {page = k, keepdepth = true})
  if not page then fail(message) end
  local view = page:rgb()  -- nil for grey and bilevel pages: nothing to do
  if view then
    local result = FringeRemoval(view)  -- nil after FAIL or FALSE
    if not result then os.exit(1) end
    changed = changed + view:diff(result)
    local change = page:merge(view, result)  -- e.g. a palette page that became RGB
    if change then io.stderr:write(output, ": ", change, "\n") end
    if not rawequal(view, page) then view:free() end
    result:free()
  end
  local ok, warnings = writer:add(page)
  if not ok then fail(warnings) end
  for _, warning in ipairs(warnings) do io.stderr:write(output, ": ", warning, "\n") end
  page:free()
end
local ok, why = writer:commit()
if not ok then fail(why) end
print(string.format("%s: %d pixels corrected", output, changed))
