-- The kelbitmap module as scripts see it, run by stock lua5.1 and luajit:
--   <interpreter> kelbitmap_test.lua <fixtures folder> <scratch folder>
-- with LUA_CPATH pointing at the kelbitmap.so under test.
local here = arg[0]:match("^(.*/)") or "./"
local check = dofile(here .. "check.lua")
local fixtures = assert(arg[1], "fixtures folder expected")
local scratch = assert(arg[2], "scratch folder expected")

os.execute("rm -rf '" .. scratch .. "' && mkdir -p '" .. scratch .. "'")

local kelbitmap = require "kelbitmap"

local function fixture(name) return fixtures .. "/" .. name end
local function scratchfile(name) return scratch .. "/" .. name end

local function exists(path)
    local file = io.open(path, "rb")
    if file then file:close() end
    return file ~= nil
end

local function readfile(path)
    local file = assert(io.open(path, "rb"))
    local content = file:read("*a")
    file:close()
    return content
end

local function writefile(path, content)
    local file = assert(io.open(path, "wb"))
    file:write(content)
    file:close()
end

local function listing(folder)
    local pipe = assert(io.popen("ls -A '" .. folder .. "'"))
    local names = pipe:read("*a")
    pipe:close()
    return names
end

-- A new 13x7 image (odd width: rows need padding) with colour(x, y) in
-- every pixel.
local function paint(options, colour)
    local image = kelbitmap.new(13, 7, options)
    for y = 0, 6 do
        for x = 0, 12 do
            image:set(x, y, colour(x, y))
        end
    end
    return image
end

-- Sharp steps and saturated corners.
local function testcard(options)
    return paint(options, function(x, y)
        if x == 0 and y == 0 then return 255, 0, 0 end
        if x == 12 and y == 6 then return 0, 0, 255 end
        return (x * 19) % 256, (y * 37) % 256, (x * y * 7) % 256
    end)
end

-- Smooth, for JPEG, which blurs sharp colour edges.
local function gradient(options)
    return paint(options, function(x, y) return x * 16, y * 30, 128 + x * 4 - y * 6 end)
end

local function loadok(path, options)
    local image, message = kelbitmap.load(path, options)
    check.ok(image, "load " .. path .. ": " .. tostring(message))
    return image
end

-- The pixels of every fixture: 16x12, binary PPM.
local source = kelbitmap.load(fixture("source.ppm"))
check.test("source fixture loads", function() check.ok(source, "source.ppm") end)

-- Module and new images ------------------------------------------------------------

check.test("require gives the module table and its global", function()
    check.eq(type(kelbitmap), "table")
    check.eq(rawget(_G, "kelbitmap"), kelbitmap, "global kelbitmap")
    check.eq(type(kelbitmap.load), "function")
    check.eq(type(kelbitmap.new), "function")
end)

check.test("new image: geometry, usual stride, zero pixels", function()
    local image = kelbitmap.new(5, 2)
    check.eq(image:width(), 5, "width")
    check.eq(image:height(), 2, "height")
    check.eq(image:format(), 3, "format")
    check.eq(image:bpp(), 24, "bpp")
    check.eq(image:stride(), 16, "stride (15 bytes aligned to 4)")
    check.eq(image:resolution(), 0, "resolution")
    local r, g, b = image:get(4, 1)
    check.eq(r + g + b, 0, "zero-filled")
    check.eq(tostring(image), "kelbitmap image 5x2 format 3 (resolution unknown)")
    local page = kelbitmap.new(640, 480, {resolution = 300, stride = 2000})
    check.eq(page:stride(), 2000, "given stride")
    check.eq(tostring(page), "kelbitmap image 640x480 format 3 300 dpi")
    page:setresolution(600)
    check.eq(page:resolution(), 600, "relabelled")
    check.eq(page:stride(), 2000, "relabelling keeps the pixels")
end)

check.test("get and set per format", function()
    local cases = {
        -- format, bpp, samples set, samples read back
        {3, 24, {10, 20, 30}, {10, 20, 30}},
        {4, 24, {10, 20, 30}, {10, 20, 30}},
        {0, 32, {10, 20, 30, 40}, {10, 20, 30, 40}},
        {1, 32, {10, 20, 30, 40}, {10, 20, 30, 40}},
        {2, 32, {10, 20, 30, 40}, {10, 20, 30, 40}},
        {9, 32, {10, 20, 30}, {10, 20, 30}},
        {5, 8, {77}, {77, 77, 77}},
        {5, 8, {77, 77, 77}, {77, 77, 77}},
        {10, 16, {65535}, {65535, 65535, 65535}},
        {6, 1, {255}, {255, 255, 255}},
    }
    for _, case in ipairs(cases) do
        local format, bpp, given, expected = case[1], case[2], case[3], case[4]
        local image = kelbitmap.new(11, 3, {format = format})
        check.eq(image:bpp(), bpp, "bpp of format " .. format)
        image:set(9, 2, unpack(given))
        local got = {image:get(9, 2)}
        check.eq(#got, #expected, "samples of format " .. format)
        for i = 1, #expected do
            check.eq(got[i], expected[i], "sample " .. i .. " of format " .. format)
        end
        check.eq(image:diff(kelbitmap.new(11, 3, {format = format})), 1, "one pixel set, format " .. format)
    end
end)

check.test("pixel byte order follows the format", function()
    -- RGB and BGR images with the same colours hold mirrored bytes: saved
    -- and loaded back, both read as the same colour.
    local rgb, bgr = kelbitmap.new(2, 1), kelbitmap.new(2, 1, {format = 4})
    rgb:set(1, 0, 200, 100, 50)
    bgr:set(1, 0, 200, 100, 50)
    local path = scratchfile("order.ppm")
    local saved, message = bgr:save(path)
    if saved then
        local back = loadok(path)
        check.eq(back:diff(rgb), 0, "BGR image saved as RGB")
    else
        check.contains(message, path, "refusal names the file")
    end
end)

check.test("diff counts differing pixels and reports the largest difference", function()
    local a, b = testcard(), testcard()
    check.eq(a:diff(b), 0, "equal cards")
    b:set(1, 1, 0, 0, 0)       -- was 19, 37, 7
    b:set(2, 2, 0, 0, 0)       -- was 38, 74, 28
    b:set(3, 3, 62, 111, 63)   -- was 57, 111, 63
    local count, largest = a:diff(b)
    check.eq(count, 3, "differing pixels")
    check.eq(largest, 74, "largest difference")
    check.eq(a:diff(b, 4), 3, "within a tolerance of 4")
    check.eq(a:diff(b, 5), 2, "within a tolerance of 5")
    check.eq(a:diff(b, 74), 0, "within a tolerance of 74")
    local grey, other = kelbitmap.new(3, 1, {format = 10}), kelbitmap.new(3, 1, {format = 10})
    grey:set(2, 0, 1000)
    check.eq(select(2, grey:diff(other)), 1000, "16-bit samples")
end)

check.test("diff finds every changed pixel of a wide row, wherever it lies", function()
    -- 37 pixels: two whole blocks of 16 and a short tail, in each byte layout.
    for _, format in ipairs({3, 4, 5, 0, 9}) do
        local a, b = kelbitmap.new(37, 2, {format = format}), kelbitmap.new(37, 2, {format = format})
        for _, x in ipairs({0, 15, 16, 31, 32, 36}) do b:set(x, 1, 9, 9, 9) end
        check.eq(a:diff(b), 6, "changed pixels, format " .. format)
        check.eq(b:diff(a), 6, "either way round, format " .. format)
    end
end)

check.test("copy is independent, == compares content", function()
    local card = testcard({resolution = 300})
    local copy = card:copy()
    check.ok(copy == card, "copy equals original")
    check.eq(copy:resolution(), 300, "copy keeps resolution")
    copy:set(0, 0, 1, 2, 3)
    check.ok(copy ~= card, "changed copy differs")
    check.eq(select(1, card:get(0, 0)), 255, "original unchanged")
    check.ok(testcard() ~= testcard({resolution = 300}), "resolution counts for ==")
end)

check.test("free releases early; a second free and __gc do nothing", function()
    local image = testcard()
    image:free()
    check.eq(tostring(image), "kelbitmap image (freed)")
    check.raises("image is freed", image.width, image)
    check.raises("image is freed", function() return image:get(0, 0) end)
    image:free()
    getmetatable(image).__gc(image)
    getmetatable(image).__gc(image)
end)

-- Misuse ---------------------------------------------------------------------------------

check.test("misuse raises bad argument errors", function()
    local image = testcard()
    local path = fixture("source.ppm")
    local grey, bilevel, indexed = kelbitmap.new(2, 2, {format = 5}), kelbitmap.new(2, 2, {format = 6}),
        kelbitmap.new(2, 2, {format = 8})
    -- Called the ordinary way, so that the messages name the function.
    local cases = {
        {"bad argument #1 to 'new'", function() kelbitmap.new() end},
        {"bad argument #1 to 'new' (width must be an integer from 1", function() kelbitmap.new(0, 5) end},
        {"bad argument #2 to 'new' (height", function() kelbitmap.new(5, 1.5) end},
        {"bad argument #1 to 'new' (image too large)", function() kelbitmap.new(2 ^ 20, 2 ^ 30) end},
        {"bad argument #3 to 'new' (format 7 has no pixels)", function() kelbitmap.new(4, 4, {format = 7}) end},
        {"bad argument #3 to 'new' (option 'format'", function() kelbitmap.new(4, 4, {format = 13}) end},
        {"bad argument #3 to 'new' (option 'stride' must be an integer from 12",
         function() kelbitmap.new(4, 4, {stride = 11}) end},
        {"bad argument #3 to 'new' (unknown option 'colour')", function() kelbitmap.new(4, 4, {colour = 1}) end},
        {"bad argument #3 to 'new' (table expected", function() kelbitmap.new(4, 4, "rgb") end},
        {"bad argument #1 to 'load'", function() kelbitmap.load() end},
        {"bad argument #1 to 'load' (path contains a zero byte)", function() kelbitmap.load("a\0b") end},
        {"bad argument #2 to 'load' (option 'page'", function() kelbitmap.load(path, {page = 0}) end},
        {"bad argument #2 to 'load' (option 'keepkind' must be a boolean)",
         function() kelbitmap.load(path, {keepkind = "yes"}) end},
        {"bad argument #2 to 'load' (option 'maxpixels'", function() kelbitmap.load(path, {maxpixels = -1}) end},
        {"bad argument #2 to 'load' (unknown option 'maxpixel')", function() kelbitmap.load(path, {maxpixel = 5}) end},
        {"bad argument #1 to 'get' (x must be an integer from 0 to 12)", function() image:get(13, 0) end},
        {"bad argument #2 to 'get' (y must be an integer from 0 to 6)", function() image:get(0, -1) end},
        {"bad argument #2 to 'get'", function() image:get(0, 0.5) end},
        {"bad argument #3 to 'set' (sample must be an integer from 0 to 255)",
         function() image:set(0, 0, 256, 0, 0) end},
        {"bad argument #5 to 'set'", function() image:set(0, 0, 1, 2) end},
        {"bad argument #6 to 'set' (the image has no alpha)", function() image:set(0, 0, 1, 2, 3, 4) end},
        {"bad argument #4 to 'set' (a grey pixel needs r == g == b)", function() grey:set(0, 0, 1, 2, 3) end},
        {"bad argument #3 to 'set' (a bilevel pixel is 0 or 255)", function() bilevel:set(0, 0, 7) end},
        {"calling 'set' on bad self (pixels of format 8 cannot be set)", function() indexed:set(0, 0, 1) end},
        {"bad argument #1 to 'width' (LBitmap expected, got number)", function() image.width(42) end},
        {"calling 'height' on bad self (LBitmap expected, got table)", function() local t = {height = image.height}; t:height() end},
        {"bad argument #1 to 'setresolution' (resolution must be an integer from 0",
         function() image:setresolution(-1) end},
        {"bad argument #1 to 'diff' (image of 13x7 format 3 expected, got 13x6 format 3)",
         function() image:diff(kelbitmap.new(13, 6)) end},
        {"bad argument #2 to 'diff' (tolerance", function() image:diff(image, -1) end},
        {"bad argument #1 to 'save'", function() image:save() end},
        {"bad argument #2 to 'save' (option 'quality' must be an integer from 1 to 100)",
         function() image:save("x.jpg", {quality = 0}) end},
        {"bad argument #2 to 'save' (option 'quality' applies to JPEG and TIFF files only)",
         function() image:save("x.png", {quality = 90}) end},
        {"option 'compression level' applies to PNG files only", function() image:save("x.tif", {compression = 5}) end},
        {"option 'compression' applies to TIFF files only", function() image:save("x.png", {compression = "lzw"}) end},
        {"option 'compression' must be", function() image:save("x.tif", {compression = "zip"}) end},
        {"option 'type' must be", function() image:save("x.png", {type = "gif"}) end},
    }
    for _, case in ipairs(cases) do
        check.raises(case[1], case[2])
    end
end)

-- Files ----------------------------------------------------------------------------------

check.test("round trips through every file type", function()
    local card, smooth = testcard({resolution = 300}), gradient({resolution = 300})
    local cases = {
        -- file name, save options, tolerance (lossless: 0), resolution kept, image
        {"card.png", nil, 0, true},
        {"card-level0.png", {compression = 0}, 0, true},
        {"card-level9.png", {compression = 9}, 0, true},
        {"card.tif", nil, 0, true},
        {"card-none.tif", {compression = "none"}, 0, true},
        {"card-lzw.tiff", {compression = "lzw"}, 0, true},
        {"card-deflate.tif", {compression = "deflate"}, 0, true},
        {"card-packbits.tif", {compression = "packbits"}, 0, true},
        {"card.ppm", nil, 0, false},
        {"card.pnm", nil, 0, false},
        {"card.png.data", {type = "png"}, 0, true},
        {"smooth.jpg", {quality = 100}, 32, true, smooth},
        {"smooth.jpeg", nil, 32, true, smooth},
    }
    for _, case in ipairs(cases) do
        local name, options, tolerance, keepsresolution = unpack(case)
        local image = case[5] or card
        local path = scratchfile(name)
        local saved, message = image:save(path, options)
        check.eq(saved, true, "save " .. name .. " (" .. tostring(message) .. ")")
        local back = loadok(path)
        check.eq(back:width(), 13, name .. " width")
        check.eq(back:height(), 7, name .. " height")
        check.eq(back:format(), 3, name .. " format")
        if keepsresolution then check.eq(back:resolution(), 300, name .. " resolution") end
        check.eq(back:diff(image, tolerance), 0, name .. " pixels within " .. tolerance)
        if tolerance == 0 then check.ok(back == image or not keepsresolution, name .. " ==") end
    end
end)

check.test("JPEG quality changes the file", function()
    local card = testcard()
    assert(card:save(scratchfile("q20.jpg"), {quality = 20}))
    assert(card:save(scratchfile("q100.jpg"), {quality = 100}))
    check.ok(#readfile(scratchfile("q20.jpg")) < #readfile(scratchfile("q100.jpg")), "smaller at quality 20")
end)

check.test("modify a loaded image, save over it, reload", function()
    local path = scratchfile("modified.png")
    assert(source:save(path))
    local image = loadok(path)
    image:set(3, 4, 1, 2, 3)
    assert(image:save(path))
    local back = loadok(path)
    check.eq(back:diff(source), 1, "one pixel changed")
    check.eq(select(3, back:get(3, 4)), 3, "the changed pixel")
end)

check.test("grey images keep their kind on request", function()
    local grey = kelbitmap.new(9, 5, {format = 5, resolution = 600})
    for x = 0, 8 do grey:set(x, 2, x * 30) end
    local path = scratchfile("grey.png")
    assert(grey:save(path))
    local kept = loadok(path, {keepkind = true})
    check.eq(kept:format(), 5, "format kept")
    check.eq(kept:diff(grey), 0, "grey pixels")
    check.eq(kept:resolution(), 600, "resolution")
    local rgb = loadok(path)
    check.eq(rgb:format(), 3, "converted to RGB")
    local r, g, b = rgb:get(4, 2)
    check.ok(r == 120 and g == 120 and b == 120, "grey as RGB")
end)

check.test("files written by ImageMagick and libvips", function()
    local cases = {
        -- file, resolution, tolerance against source.ppm
        {"im-300dpi.png", 300, 0},
        {"im-300dpi.tif", 300, 0},
        {"im-300dpi-cm.tif", 300, 0},
        {"im-150dpi.jpg", 150, 24},
        {"im-2pages.tif", 300, 0},
        {"vips-300dpi.png", 300, 0},
        {"vips-300dpi.tif", 300, 0},
        {"vips-300dpi.jpg", 300, 24},
        {"source.ppm", 0, 0},
    }
    for _, case in ipairs(cases) do
        local name, resolution, tolerance = unpack(case)
        local image = loadok(fixture(name))
        check.eq(image:resolution(), resolution, name .. " resolution")
        check.eq(image:format(), 3, name .. " format")
        check.eq(image:diff(source, tolerance), 0, name .. " pixels within " .. tolerance)
    end
end)

check.test("ImageMagick grey and RGBA files, with and without their kind", function()
    local grey = loadok(fixture("im-grey-200dpi.png"), {keepkind = true})
    check.eq(grey:format(), 5, "grey kept")
    check.eq(grey:resolution(), 200, "grey resolution")
    check.eq(loadok(fixture("im-grey-200dpi.png")):format(), 3, "grey as RGB")

    local rgba = loadok(fixture("im-rgba.png"), {keepkind = true})
    check.eq(rgba:format(), 0, "RGBA kept")
    check.eq(select(4, rgba:get(0, 5)), 255, "left half opaque")
    check.eq(select(4, rgba:get(15, 5)), 0, "right half transparent")
    local flat = loadok(fixture("im-rgba.png"))
    check.eq(flat:format(), 3, "RGBA as RGB")
    local r, g, b = flat:get(15, 5)
    check.ok(r == 255 and g == 255 and b == 255, "transparent on white")
    check.eq(select(2, flat:get(2, 5)), select(2, source:get(2, 5)), "opaque pixel unchanged")
end)

check.test("pages of a TIFF count from 1", function()
    local first = loadok(fixture("im-2pages.tif"), {page = 1})
    check.eq(first:width(), 16, "page 1")
    local second = loadok(fixture("im-2pages.tif"), {page = 2})
    check.eq(second:width() .. "x" .. second:height(), "8x6", "page 2")
    for y = 0, 5 do
        for x = 0, 7 do
            local r1, g1, b1 = second:get(x, y)
            local r2, g2, b2 = source:get(x, y)
            check.ok(r1 == r2 and g1 == g2 and b1 == b2, "page 2 pixel " .. x .. "," .. y)
        end
    end
    local none, message = kelbitmap.load(fixture("im-2pages.tif"), {page = 3})
    check.eq(none, nil, "page 3")
    check.contains(message, fixture("im-2pages.tif"), "message names the file")
end)

check.test("unreadable files give nil and a message naming the file", function()
    local png = readfile(fixture("im-300dpi.png"))
    local jpeg = readfile(fixture("im-150dpi.jpg"))
    writefile(scratchfile("empty.png"), "")
    writefile(scratchfile("text.png"), "this is not an image\n")
    writefile(scratchfile("truncated.png"), png:sub(1, math.floor(#png / 2)))
    writefile(scratchfile("corrupt.jpg"), jpeg:sub(1, 200) .. string.rep("\255\1", 200))
    local cases = {
        {scratchfile("missing.png")},
        {scratch},
        {scratchfile("empty.png")},
        {scratchfile("text.png")},
        {scratchfile("truncated.png")},
        {scratchfile("corrupt.jpg")},
        {fixture("source.ppm"), {maxpixels = 191}},
        {fixture("source.ppm"), {maxwidth = 15}},
        {fixture("source.ppm"), {maxheight = 11}},
    }
    for _, case in ipairs(cases) do
        local image, message = kelbitmap.load(case[1], case[2])
        check.eq(image, nil, "load " .. case[1])
        check.contains(message, case[1], "message")
    end
    check.ok(loadok(fixture("source.ppm"), {maxpixels = 192, maxwidth = 16, maxheight = 12}), "at the limits")
end)

check.test("a failed save leaves no file behind", function()
    local card = testcard()
    local folder = scratchfile("saves")
    os.execute("mkdir -p '" .. folder .. "/target.png'")
    writefile(folder .. "/keep.png", "keep")
    local before = listing(folder)
    local cases = {
        folder .. "/missing/card.png",
        folder .. "/card.unknown",
        folder .. "/target.png",
    }
    for _, path in ipairs(cases) do
        local saved, message = card:save(path)
        check.eq(saved, nil, "save " .. path)
        check.contains(message, path, "message")
    end
    check.eq(exists(folder .. "/card.unknown"), false, "no file of unknown type")
    check.eq(listing(folder), before, "nothing new in the folder")
    check.eq(readfile(folder .. "/keep.png"), "keep", "other file untouched")
end)

-- Memory ---------------------------------------------------------------------------------

local function residentbytes()
    local statm = readfile("/proc/self/statm")
    local pipe = io.popen("getconf PAGESIZE")
    local page = tonumber(pipe:read("*a")) or 4096
    pipe:close()
    return tonumber(statm:match("^%d+ (%d+)")) * page
end

-- Pages, metadata and the road through the plug-ins ---------------------------------------

check.test("16-bit pages read and write 16-bit samples; rgb() reduces them, merge() takes a result back", function()
    local page = kelbitmap.new(3, 2, {format = 11, resolution = 300})
    page:set(0, 0, 65535, 257, 1000)
    page:set(1, 0, 0, 32896, 65534)
    check.eq(select(3, page:get(0, 0)), 1000, "16-bit sample")
    local view = page:rgb()
    check.eq(view:format(), 3, "view format")
    check.eq(table.concat({view:get(0, 0)}, " "), "255 1 4", "reduced")
    local result = view:copy()
    result:set(1, 0, 10, 20, 30)
    check.eq(page:merge(view, result), nil, "no warning")
    check.eq(table.concat({page:get(1, 0)}, " "), "2570 5140 7710", "corrected pixel x 257")
    check.eq(table.concat({page:get(0, 0)}, " "), "65535 257 1000", "other pixel kept")
    local rgb = kelbitmap.new(2, 2)
    check.ok(rawequal(rgb:rgb(), rgb), "an RGB page is its own view")
    check.eq(kelbitmap.new(2, 2, {format = 5}):rgb(), nil, "grey pages have no view")
end)

check.test("several pages into one TIFF, and their count", function()
    local a = testcard({resolution = 300})
    local b = kelbitmap.new(5, 4, {format = 5, resolution = 150})
    local ok, warnings = kelbitmap.save(scratchfile("two.tif"), {a, b})
    check.ok(ok, tostring(warnings))
    check.eq(type(warnings), "table", "warnings")
    check.eq(#warnings, 0, "no warnings")
    check.eq(kelbitmap.pages(scratchfile("two.tif")), 2, "pages")
    local second = loadok(scratchfile("two.tif"), {page = 2, keepkind = true})
    check.eq(second:format(), 5, "second page kind")
    check.eq(second:resolution(), 150, "second page resolution")
    local m = second:metadata()
    check.eq(m.page, 2, "metadata page")
    check.eq(m.pages, 2, "metadata pages")
    check.eq(m.type, "tiff", "metadata type")
    check.eq(m.compression, "lzw", "metadata compression")
    local none, message = kelbitmap.save(scratchfile("two.png"), {a, b})
    check.eq(none, nil, "two pages into PNG")
    check.ok(message:find("PNG file holds one", 1, true), message)
    check.ok(not exists(scratchfile("two.png")), "no PNG left")
    check.eq(select(2, kelbitmap.pages(scratchfile("none.tif"))):match("none.tif"), "none.tif", "message names the file")
end)

check.test("a writer takes pages one at a time and puts the file in place on commit", function()
    local path = scratchfile("streamed.tif")
    local writer = assert(kelbitmap.writer(path, {pages = 2}))
    check.ok(writer:add(testcard({resolution = 300})), "first page")
    local ok, warnings = writer:add(kelbitmap.new(4, 3, {format = 6, resolution = 200}))
    check.ok(ok, tostring(warnings))
    check.eq(writer:pages(), 2, "pages added")
    check.ok(not exists(path), "nothing in place before commit")
    check.ok(writer:commit(), "commit")
    check.eq(kelbitmap.pages(path), 2, "pages written")
    check.eq(loadok(path, {page = 2, keepdepth = true}):format(), 6, "bilevel page")
    check.raises("writer is committed", function() writer:add(testcard()) end)

    local short = assert(kelbitmap.writer(scratchfile("short.tif"), {pages = 2}))
    check.ok(short:add(testcard()), "one of two pages")
    local none, why = short:commit()
    check.eq(none, nil, "a commit short of the announced pages")
    check.ok(why:find("short.tif: ", 1, true) and why:find("2 pages announced, 1 added", 1, true), why)
    check.ok(not exists(scratchfile("short.tif")), "a short file is not put in place")

    local dropped = assert(kelbitmap.writer(scratchfile("dropped.tif")))
    check.ok(dropped:add(testcard()), "page")
    dropped:discard()
    dropped = nil
    collectgarbage()
    check.ok(not exists(scratchfile("dropped.tif")), "a discarded writer leaves nothing")
    local single = assert(kelbitmap.writer(scratchfile("single.png")))
    check.ok(single:add(testcard()), "one page")
    local none, message = single:add(testcard())
    check.eq(none, nil, "a second PNG page")
    check.ok(message:find("PNG file holds one", 1, true), message)
end)

check.test("misuse of pages, save, rgb and merge raises bad argument errors", function()
    local image = testcard()
    local grey = kelbitmap.new(13, 7, {format = 5})
    local cases = {
        {"bad argument #2 to 'save' (table expected", function() kelbitmap.save("x.tif", image) end},
        {"bad argument #2 to 'save' (at least one page expected)", function() kelbitmap.save("x.tif", {}) end},
        {"bad argument #2 to 'save' (page 2 is not an image)", function() kelbitmap.save("x.tif", {image, 5}) end},
        {"bad argument #3 to 'save' (option 'strip' must be a boolean)",
         function() kelbitmap.save("x.tif", {image}, {strip = 1}) end},
        {"calling 'merge' on bad self (the image has no colour to merge)", function() grey:merge(image, image) end},
        {"bad argument #2 to 'merge' (view and result must be 24-bit RGB images of the page's size)", function() image:merge(image, kelbitmap.new(2, 2)) end},
        {"bad argument #1 to 'pages'", function() kelbitmap.pages() end},
    }
    for _, case in ipairs(cases) do
        check.raises(case[1], case[2])
    end
end)

check.test("collected images give their memory back", function()
    collectgarbage()
    local before = residentbytes()
    for i = 1, 5000 do
        local image = kelbitmap.new(200, 200)  -- 120 000 bytes of pixels
        image:set(i % 200, 0, 1, 2, 3)
        if i % 3 == 0 then image:copy():set(0, 0, 9, 9, 9) end
    end
    for _ = 1, 500 do
        loadok(fixture("source.ppm"))
    end
    local grown = residentbytes() - before
    -- Kept, 5000 images would be 600 MB and their copies 200 MB more.
    check.ok(grown < 40 * 1024 * 1024, string.format("resident memory grew by %.1f MB", grown / 1048576))
end)

check.finish()
