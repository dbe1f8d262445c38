-- What a page carries comes out of defringe as it went in: pages, metadata,
-- depth, channels, resolution and encoding. Files are made at test time by
-- ImageMagick's convert and by exiftool (as users' files are), checked
-- with exiftool and identify, and compared with the plug-in's own result.
--   lua5.1 preserve_test.lua <sample page> <scratch> <plug-in> <defringe>
local here = arg[0]:match("^(.*/)") or "./"
local check = dofile(here .. "check.lua")
local sample = assert(arg[1], "sample page expected")
local scratch = assert(arg[2], "scratch folder expected")
local plugin = assert(arg[3], "plug-in expected")
local defringe = assert(arg[4], "defringe expected")

os.execute("rm -rf '" .. scratch .. "' && mkdir -p '" .. scratch .. "'")
local kelbitmap = require "kelbitmap"
assert(package.loadlib(plugin, "register_in_engine"))()
function CallBack() end

local function quote(s) return "'" .. s:gsub("'", "'\\''") .. "'" end
local function path(name) return scratch .. "/" .. name end

-- Runs a command in the scratch folder; returns its standard output.
local function run(command)
    local pipe = assert(io.popen("cd " .. quote(scratch) .. " && { " .. command .. "; } 2>&1"))
    local output = pipe:read("*a")
    local ok = pipe:close()
    return output, ok
end

local function have(program)
    return os.execute("command -v " .. program .. " >/dev/null 2>&1") == 0
end
local tools = have("convert") and have("exiftool") and have("identify")
if not tools then
    io.stderr:write("convert, identify or exiftool missing: the file tests are skipped\n")
end

local function sh(command)
    local output = run(command .. "; echo \"status=$?\"")
    local status = output:match("status=(%d+)%s*$")
    if status ~= "0" then error(command .. " failed: " .. output, 2) end
    return (output:gsub("status=%d+%s*$", ""))
end

-- One tag as exiftool prints its value (-n: numbers as stored).
local function tag(file, name, numeric)
    return (sh("exiftool -s3 " .. (numeric and "-n " or "") .. "-" .. name .. " " .. quote(file)):gsub("%s+$", ""))
end
local function block(file, name)
    return sh("exiftool -b -" .. name .. " " .. quote(file))
end

-- defringe in the scratch folder: its output (both streams) and success.
-- The filter alone (--register off), so that pages compare with FringeRemoval.
local function tool(arguments)
    local output = run(quote(defringe) .. " --no-progress --register off " .. arguments .. "; echo \"status=$?\"")
    return output, output:match("status=(%d+)%s*$") == "0"
end

local function filetest(name, fn)
    if tools then check.test(name, fn) end
end

-- A small RGB display profile (header and a copyright tag), with a byte
-- pattern of its own so that a copy is recognised.
local function iccprofile()
    local function be32(n)
        return string.char(math.floor(n / 16777216) % 256, math.floor(n / 65536) % 256,
                           math.floor(n / 256) % 256, n % 256)
    end
    local header = be32(132) .. "kel " .. be32(0x02100000) .. "mntrRGB XYZ " .. string.rep("\0", 12) ..
                   "acsp" .. "APPL" .. be32(0) .. "kel " .. "page" .. string.rep("\0", 8) .. be32(0) ..
                   be32(0xF6D6) .. be32(0x10000) .. be32(0xD32D) .. "kel " .. string.rep("\0", 16) ..
                   "preserve-test-profile-bytes!"
    assert(#header == 128, #header)
    local size = 128 + 4 + 12 + 16
    header = be32(size) .. header:sub(5)
    return header .. be32(1) .. "cprt" .. be32(144) .. be32(16) .. "text" .. be32(0) .. "kel page"
end
do
    local file = assert(io.open(path("test.icc"), "wb"))
    file:write(iccprofile())
    file:close()
end

-- The sample page's text, small: fringes the filter corrects.
if tools then sh("convert " .. quote(sample) .. " -crop 160x120+40+40 +repage -type TrueColor page.png") end

local function load(name, options)
    local image, message = kelbitmap.load(path(name), options)
    check.ok(image, "load " .. name .. ": " .. tostring(message))
    return image
end

-- Metadata and resolution ------------------------------------------------------------------

for _, ext in ipairs({"png", "jpg", "tif"}) do
    filetest("ICC, XMP, Artist, orientation 6 and 300 x 150 dpi stay in " .. ext, function()
        local input, output = "meta." .. ext, "meta-out." .. ext
        sh("convert page.png -units PixelsPerInch -density 300x150 -quality 95 " .. input)
        sh("exiftool -q -overwrite_original '-ICC_Profile<=test.icc' -XMP-dc:Title='A page' " ..
           "-EXIF:Artist='Ann Author' -EXIF:Copyright='(c) Kel' -EXIF:Orientation#=6 " .. input)
        local summary, ok = tool(input .. " " .. output)
        check.ok(ok, summary)
        check.ok(summary:match("[1-9]%d* pixels corrected"), "the filter corrected nothing: " .. summary)
        check.eq(block(output, "ICC_Profile"), iccprofile(), "ICC profile")
        check.eq(block(output, "XMP"), block(input, "XMP"), "XMP packet")
        check.eq(tag(output, "EXIF:Artist"), "Ann Author", "Artist")
        check.eq(tag(output, "EXIF:Copyright"), "(c) Kel", "Copyright")
        check.eq(tag(output, "EXIF:Orientation", true), "6", "orientation")
        local image = load(output)
        check.eq(image:resolution(), 300, "horizontal dpi")
        check.eq(image:yresolution(), 150, "vertical dpi")
        if ext == "png" then
            check.eq(tag(output, "PNG:PixelsPerUnitX", true), tag(input, "PNG:PixelsPerUnitX", true), "pHYs x")
            check.eq(tag(output, "PNG:PixelsPerUnitY", true), tag(input, "PNG:PixelsPerUnitY", true), "pHYs y")
        elseif ext == "jpg" then
            check.eq(tag(output, "JFIF:XResolution", true), "300", "JFIF x density")
            check.eq(tag(output, "JFIF:YResolution", true), "150", "JFIF y density")
        else
            check.eq(tag(output, "IFD0:XResolution", true), "300", "TIFF x resolution")
            check.eq(tag(output, "IFD0:YResolution", true), "150", "TIFF y resolution")
        end

        local stripped = "meta-strip." .. ext
        summary, ok = tool("--strip " .. input .. " " .. stripped)
        check.ok(ok, summary)
        check.eq(tag(stripped, "ICC_Profile"), "", "ICC profile after --strip")
        check.eq(tag(stripped, "XMP-dc:Title"), "", "XMP after --strip")
        check.eq(tag(stripped, "EXIF:Artist"), "", "Artist after --strip")
        check.eq(tag(stripped, "EXIF:Orientation", true), "6", "orientation after --strip")
    end)
end

filetest("JPEG comments and PNG background chunks stay", function()
    sh("convert page.png -quality 90 comment.jpg")
    sh("exiftool -q -overwrite_original -Comment='scanned by Kel' comment.jpg")
    sh("convert page.png -background '#123456' background.png")
    local summary, ok = tool("comment.jpg comment-out.jpg")
    check.ok(ok, summary)
    check.eq(tag("comment-out.jpg", "File:Comment"), "scanned by Kel", "JPEG comment")
    summary, ok = tool("background.png background-out.png")
    check.ok(ok, summary)
    check.eq(tag("background-out.png", "PNG:BackgroundColor"), tag("background.png", "PNG:BackgroundColor"), "bKGD")
end)

filetest("Exif and GPS directories go between TIFF, JPEG and PNG", function()
    local tags = "-EXIF:DateTimeOriginal='2020:01:02 03:04:05' -EXIF:ExposureTime=0.01 " ..
                 "-GPS:GPSLatitude=48.5 -GPS:GPSLatitudeRef=N -EXIF:UserComment='scanner Z'"
    sh("convert page.png -compress lzw exif.tif && exiftool -q -overwrite_original " .. tags .. " exif.tif")
    sh("convert page.png -quality 90 exif.jpg && exiftool -q -overwrite_original " .. tags .. " exif.jpg")
    -- Big-endian, so that every value is turned round on the way.
    sh("convert page.png -define tiff:endian=msb -compress lzw exif-mm.tif && exiftool -q -overwrite_original " .. tags ..
       " exif-mm.tif")
    check.eq(sh("head -c 2 exif-mm.tif"), "MM", "byte order of the input")
    for _, case in ipairs({{"exif.tif", "exif-out.tif"}, {"exif-mm.tif", "exif-mm-out.tif"},
                           {"exif-mm.tif", "exif-mm.jpg"}, {"exif.tif", "exif-tif.jpg"}, {"exif.jpg", "exif-jpg.tif"},
                           {"exif.jpg", "exif-jpg.png"}}) do
        local summary, ok = tool(case[1] .. " " .. case[2])
        check.ok(ok, summary)
        for _, name in ipairs({"EXIF:DateTimeOriginal", "EXIF:ExposureTime", "GPS:GPSLatitude", "EXIF:UserComment"}) do
            check.eq(tag(case[2], name), tag(case[1], name), case[2] .. " " .. name)
        end
    end
end)

filetest("tags libtiff does not know (GeoTIFF) stay in TIFF, in either byte order", function()
    for _, order in ipairs({"lsb", "msb"}) do
        local input, output = "geo-" .. order .. ".tif", "geo-" .. order .. "-out.tif"
        sh("convert page.png -define tiff:endian=" .. order .. " -compress lzw " .. input)
        sh("exiftool -q -overwrite_original -PixelScale='0.5 0.5 0' -ModelTiePoint='0 0 0 10.25 50.5 0' " ..
           "-GeoTiffAsciiParams='WGS 84|' " .. input)
        local summary, ok = tool(input .. " " .. output)
        check.ok(ok, summary)
        check.ok(not summary:find("not carried", 1, true), summary)
        for _, name in ipairs({"PixelScale", "ModelTiePoint", "GeoTiffAsciiParams"}) do
            check.eq(block(output, name), block(input, name), output .. " " .. name)
        end
    end
end)

filetest("stored resolutions are written back as stored", function()
    sh("convert page.png -units PixelsPerCentimeter -density 118.11 -compress none cm.png")
    sh("convert page.png -compress lzw rational.tif")
    sh("exiftool -q -overwrite_original -XResolution=299.9 -YResolution=150 -ResolutionUnit=inches rational.tif")
    check.eq(tag("cm.png", "PNG:PixelsPerUnitX", true), "11811", "the input's pHYs")
    local summary, ok = tool("cm.png cm-out.png")
    check.ok(ok, summary)
    check.eq(tag("cm-out.png", "PNG:PixelsPerUnitX", true), "11811", "pHYs x")
    check.eq(tag("cm-out.png", "PNG:PixelsPerUnitY", true), "11811", "pHYs y")
    summary, ok = tool("rational.tif rational-out.tif")
    check.ok(ok, summary)
    local dump = sh("exiftool -v3 rational-out.tif")
    check.ok(dump:match("XResolution = 299%.9 %(2999/10%)"), "XResolution 2999/10 in\n" .. dump)
    check.ok(dump:match("YResolution = 150 %(150/1%)"), "YResolution 150/1")
end)

-- Pages ----------------------------------------------------------------------------------

filetest("three pages at two resolutions come out as three pages, each filtered at its own", function()
    sh("convert \\( page.png -set units PixelsPerInch -set density 300 \\) " ..
       "\\( page.png -set units PixelsPerInch -set density 150 \\) " ..
       "\\( page.png -flop -set units PixelsPerInch -set density 300 \\) " ..
       "-units PixelsPerInch -type TrueColor -compress lzw pages.tif")
    local summary, ok = tool("pages.tif pages-out.tif")
    check.ok(ok, summary)
    check.eq(kelbitmap.pages(path("pages-out.tif")), 3, "pages")
    local results = {}
    for k = 1, 3 do
        local source = load("pages.tif", {page = k})
        local expected = assert(FringeRemoval(source))
        local got = load("pages-out.tif", {page = k})
        check.eq(got:resolution(), k == 2 and 150 or 300, "page " .. k .. " resolution")
        check.eq(got:format(), 3, "page " .. k .. " format")
        check.eq((expected:diff(got)), 0, "page " .. k .. " against the filter at its own resolution")
        check.ok(source:diff(got) > 0, "page " .. k .. " was filtered")
        results[k] = got
    end
    -- The same pixels at 150 dpi get another window, so another result.
    check.ok(results[1]:diff(results[2]) > 0, "pages 1 and 2 filtered alike")
    check.eq(tag("pages-out.tif", "IFD2:PageNumber"), "2 3", "page number of the last page")
    -- A TIFF mask holds every page's mask; a PNG one the first page's, said.
    summary, ok = tool("--mask pages-mask.tif pages.tif pages-out2.tif")
    check.ok(ok, summary)
    check.eq(kelbitmap.pages(path("pages-mask.tif")), 3, "mask pages")
    summary, ok = tool("--mask pages-mask.png pages.tif pages-out3.tif")
    check.ok(ok, summary)
    check.ok(summary:find("the mask shows page 1 only", 1, true), summary)
    check.eq(kelbitmap.pages(path("pages-out3.tif")), 3, "pages beside a PNG mask")
    check.eq(load("pages-mask.png"):width(), load("pages-mask.tif", {page = 1}):width(), "PNG mask of page 1")
end)

-- Depth and channels -----------------------------------------------------------------------

filetest("16-bit pages stay 16-bit: corrected pixels get 8-bit x 257, every other sample stays", function()
    -- Every sample gets low bits of its own.
    sh("convert page.png -depth 16 -evaluate add 0.37% -define png:bit-depth=16 deep.png")
    check.eq(tag("deep.png", "PNG:BitDepth", true), "16", "input depth")
    local summary, ok = tool("deep.png deep-out.png")
    check.ok(ok, summary)
    check.eq(tag("deep-out.png", "PNG:BitDepth", true), "16", "output depth")
    local page = load("deep.png", {keepdepth = true})
    local got = load("deep-out.png", {keepdepth = true})
    check.eq(page:format(), 11, "input format")
    check.eq(got:format(), 11, "output format")
    local view = page:rgb()
    local result = assert(FringeRemoval(view))
    local corrected, lowbits = 0, 0
    for y = 0, page:height() - 1 do
        for x = 0, page:width() - 1 do
            local r, g, b = page:get(x, y)
            local vr, vg, vb = view:get(x, y)
            local fr, fg, fb = result:get(x, y)
            local gr, gg, gb = got:get(x, y)
            if r % 257 ~= 0 then lowbits = lowbits + 1 end
            check.eq(vr, math.floor((255 * r + 32767) / 65535), "reduction")
            if vr ~= fr or vg ~= fg or vb ~= fb then
                corrected = corrected + 1
                if gr ~= fr * 257 or gg ~= fg * 257 or gb ~= fb * 257 then
                    error(string.format("corrected pixel %d,%d: %d %d %d", x, y, gr, gg, gb))
                end
            elseif gr ~= r or gg ~= g or gb ~= b then
                error(string.format("pixel %d,%d changed: %d %d %d -> %d %d %d", x, y, r, g, b, gr, gg, gb))
            end
        end
    end
    check.ok(corrected > 100, "corrected pixels: " .. corrected)
    check.ok(lowbits > page:width() * page:height() / 2, "samples with low bits: " .. lowbits)
end)

filetest("grey PNG and G4 TIFF pages leave byte-identical in pixels, type and compression", function()
    sh("convert page.png -colorspace Gray -depth 8 grey.png")
    sh("convert page.png -threshold 60% -monochrome -compress Group4 fax.tif")
    for _, case in ipairs({{"grey.png", "grey-out.png", 5, {"PNG:ColorType", "PNG:BitDepth"}},
                           {"fax.tif", "fax-out.tif", 6,
                            {"IFD0:Compression", "IFD0:BitsPerSample", "IFD0:PhotometricInterpretation"}}}) do
        local input, output, format, tags = case[1], case[2], case[3], case[4]
        local summary, ok = tool(input .. " " .. output)
        check.ok(ok, summary)
        check.ok(summary:match(" 0 pixels corrected"), summary)
        local before, after = load(input, {keepdepth = true}), load(output, {keepdepth = true})
        check.eq(before:format(), format, input .. " format")
        check.eq(after:format(), format, output .. " format")
        check.eq((before:diff(after)), 0, output .. " pixels")
        for _, name in ipairs(tags) do check.eq(tag(output, name), tag(input, name), output .. " " .. name) end
    end
    check.eq(tag("fax-out.tif", "IFD0:Compression"), "T6/Group 4 Fax", "G4 stays G4")
end)

filetest("grey with alpha stays grey with alpha, in PNG and TIFF", function()
    sh("convert page.png -colorspace Gray \\( -size 160x120 gradient: \\) -alpha off -compose CopyOpacity " ..
       "-composite greyalpha.png")
    sh("convert greyalpha.png -compress lzw greyalpha.tif")
    for _, case in ipairs({{"greyalpha.png", {"PNG:ColorType", "PNG:BitDepth"}},
                           {"greyalpha.tif", {"IFD0:BitsPerSample", "IFD0:SamplesPerPixel", "IFD0:ExtraSamples"}}}) do
        local input = case[1]
        local output = input:gsub("%.", "-out.")
        local summary, ok = tool(input .. " " .. output)
        check.ok(ok, summary)
        for _, name in ipairs(case[2]) do check.eq(tag(output, name), tag(input, name), output .. " " .. name) end
        check.eq((load(input, {keepkind = true}):diff(load(output, {keepkind = true}))), 0, output .. " pixels")
    end
end)

filetest("RGBA keeps its alpha exactly", function()
    sh("convert page.png \\( -size 160x120 gradient: \\) -alpha off -compose CopyOpacity -composite PNG32:rgba.png")
    local summary, ok = tool("rgba.png rgba-out.png")
    check.ok(ok, summary)
    check.ok(summary:match("[1-9]%d* pixels corrected"), summary)
    local before, after = load("rgba.png", {keepkind = true}), load("rgba-out.png", {keepkind = true})
    check.eq(after:format(), 0, "format")
    for y = 0, before:height() - 1 do
        for x = 0, before:width() - 1 do
            local _, _, _, a = before:get(x, y)
            local _, _, _, b = after:get(x, y)
            if a ~= b then error(string.format("alpha at %d,%d: %d -> %d", x, y, a, b)) end
        end
    end
end)

-- Encoding ---------------------------------------------------------------------------------

filetest("TIFF None, LZW, Deflate and JPEG stay what they were; --compression overrides", function()
    for _, case in ipairs({{"None", "Uncompressed"}, {"LZW", "LZW"}, {"Zip", "Adobe Deflate"}, {"JPEG", "JPEG"}}) do
        local input, output = "c-" .. case[1] .. ".tif", "c-" .. case[1] .. "-out.tif"
        sh("convert page.png -compress " .. case[1] .. " " .. input)
        check.eq(tag(input, "IFD0:Compression"), case[2], input)
        local summary, ok = tool(input .. " " .. output)
        check.ok(ok, summary)
        check.eq(tag(output, "IFD0:Compression"), case[2], output)
    end
    local summary, ok = tool("--compression deflate c-LZW.tif c-asked.tif")
    check.ok(ok, summary)
    check.eq(tag("c-asked.tif", "IFD0:Compression"), "Adobe Deflate", "asked for")
end)

filetest("an unchanged subsampled YCbCr JPEG page in TIFF leaves with its strips as stored", function()
    if not have("tiffcp") then return end
    -- A colour gradient: nothing for the filter to change.
    sh("convert -size 96x64 gradient:red-blue -depth 8 -type TrueColor -compress none ycc-in.tif")
    sh("tiffcp -c jpeg:75 -r 16 ycc-in.tif ycc.tif")
    check.eq(tag("ycc.tif", "IFD0:PhotometricInterpretation"), "YCbCr", "photometric")
    local summary, ok = tool("ycc.tif ycc-out.tif")
    check.ok(ok, summary)
    check.ok(not summary:find("coded anew", 1, true), summary)
    local function counts(file) return sh("tiffdump " .. file .. " | grep StripByteCounts") end
    check.eq(counts("ycc-out.tif"), counts("ycc.tif"), "strips")
    check.eq((load("ycc.tif"):diff(load("ycc-out.tif"))), 0, "pixels")
end)

filetest("a JPEG coded anew is no larger than ImageMagick's at the same quality", function()
    sh("convert page.png -quality 30 im30.jpg")
    local summary, ok = tool("--quality 30 page.png own30.jpg")
    check.ok(ok, summary)
    local function size(name)
        local f = assert(io.open(path(name), "rb"))
        local n = f:seek("end")
        f:close()
        return n
    end
    check.ok(size("own30.jpg") <= size("im30.jpg"), size("own30.jpg") .. " bytes against " .. size("im30.jpg"))
end)

filetest("JPEG quality follows the input within 3, --quality overrides, progression, sampling and PNG interlace stay", function()
    sh("convert page.png -quality 60 q60.jpg")
    sh("convert page.png -quality 85 -interlace JPEG progressive.jpg")
    check.eq(load("q60.jpg"):metadata().quality, 60, "estimated quality")
    local summary, ok = tool("q60.jpg q60-out.jpg")
    check.ok(ok, summary)
    local quality = tonumber(sh("identify -format %Q q60-out.jpg"))
    check.ok(quality and math.abs(quality - 60) <= 3, "quality " .. tostring(quality))
    summary, ok = tool("--quality 90 q60.jpg q90-out.jpg")
    check.ok(ok, summary)
    check.eq(tonumber(sh("identify -format %Q q90-out.jpg")), 90, "asked-for quality")
    summary, ok = tool("progressive.jpg progressive-out.jpg")
    check.ok(ok, summary)
    check.ok(tag("progressive-out.jpg", "File:EncodingProcess"):match("Progressive"), "progressive")
    for _, sampling in ipairs({"2x1", "1x1", "2x2"}) do
        local input, output = "sampling-" .. sampling .. ".jpg", "sampling-" .. sampling .. "-out.jpg"
        sh("convert page.png -quality 85 -sampling-factor " .. sampling .. " " .. input)
        summary, ok = tool(input .. " " .. output)
        check.ok(ok, summary)
        check.eq(tag(output, "File:YCbCrSubSampling"), tag(input, "File:YCbCrSubSampling"), output)
    end
    sh("convert page.png -interlace PNG interlaced.png")
    summary, ok = tool("interlaced.png interlaced-out.png")
    check.ok(ok, summary)
    check.eq(tag("interlaced-out.png", "PNG:Interlace"), "Adam7 Interlace", "PNG interlace")
end)

-- Warnings ---------------------------------------------------------------------------------

filetest("conversions are one warning line naming the file", function()
    sh("convert page.png -colorspace CMYK cmyk.jpg")
    local summary, ok = tool("cmyk.jpg cmyk-out.jpg")
    check.ok(ok, summary)
    check.ok(summary:find("defringe: cmyk.jpg: CMYK converted to RGB", 1, true), summary)
    sh("convert page.png -colors 16 -type Palette palette.png")
    summary, ok = tool("palette.png palette-out.png")
    check.ok(ok, summary)
    check.ok(summary:find("defringe: palette.png: palette image converted to RGB", 1, true), summary)
    summary, ok = tool("--quality 80 page.png page-out.png")
    check.ok(ok, summary)
    check.ok(summary:find("defringe: page.png: --quality applies to JPEG and TIFF outputs", 1, true), summary)
    summary, ok = tool("pages.tif pages.png")
    check.ok(not ok, "three pages into one PNG must fail: " .. summary)
    check.ok(summary:find("PNG file holds one", 1, true), summary)
end)

check.finish()
