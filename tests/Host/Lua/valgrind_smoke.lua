-- A short run of every road an image takes, for valgrind's leak check:
--   lua5.1 valgrind_smoke.lua <fixtures folder> <scratch folder>
local fixtures, scratch = assert(arg[1]), assert(arg[2])
os.execute("mkdir -p '" .. scratch .. "'")
local kelbitmap = require "kelbitmap"

local image = kelbitmap.new(37, 11, {resolution = 300})
for y = 0, 10 do
    for x = 0, 36 do image:set(x, y, x * 7, 255 - y * 20, 128) end
end
for _, name in ipairs({"smoke.png", "smoke.tif", "smoke.jpg", "smoke.ppm"}) do
    assert(image:save(scratch .. "/" .. name))
    local back = assert(kelbitmap.load(scratch .. "/" .. name))
    assert(back:diff(image, 48) == 0, name)
end
assert(not kelbitmap.load(scratch .. "/missing.png"))
assert(not image:save(scratch .. "/missing/smoke.png"))
assert(not pcall(kelbitmap.new, 0, 1))
assert(kelbitmap.load(fixtures .. "/im-2pages.tif", {page = 2, keepkind = true}))
local copy = image:copy()
copy:free()
for _ = 1, 20 do kelbitmap.new(64, 64):copy() end
print(tostring(image))
