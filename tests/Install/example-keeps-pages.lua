-- examples/defringe.lua keeps every page and what each carries:
--   kelhost example-keeps-pages.lua EXAMPLE IN OUT
local kelbitmap = require "kelbitmap"
local example, input, output = arg[1], arg[2], arg[3]
arg = {[0] = example, input, output}
dofile(example)

local count = assert(kelbitmap.pages(input))
local written = assert(kelbitmap.pages(output))
assert(written == count, output .. ": " .. written .. " of " .. count .. " pages")
for k = 1, count do
  local a = assert(kelbitmap.load(input, {page = k, keepdepth = true})):metadata()
  local b = assert(kelbitmap.load(output, {page = k, keepdepth = true})):metadata()
  for _, field in ipairs{"type", "compression", "predictor", "orientation", "unit", "xres", "yres",
                         "icc", "exif", "xmp", "iptc"} do
    assert(a[field] == b[field], "page " .. k .. ": " .. field .. " not kept")
  end
  for _, records in ipairs{"texts", "tags"} do
    for key, value in pairs(a[records]) do
      assert(b[records][key] == value, "page " .. k .. ": " .. records .. " " .. key .. " not kept")
    end
  end
end
print(output .. ": " .. count .. " pages and their records kept")
