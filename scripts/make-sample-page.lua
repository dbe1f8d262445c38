-- Makes examples/sample-page.png: a small scanned-looking page at 300 dpi.
-- Dark text whose red and blue channels sit half a pixel either side of the
-- green one, as a scanner with misregistered sensors leaves it, so every
-- stroke carries red and blue fringes; a coloured logo and a photo patch that
-- must stay as they are; light paper noise.
-- Run: kelhost scripts/make-sample-page.lua [OUT]
local kelbitmap = require "kelbitmap"

local output = arg[1] or "examples/sample-page.png"
local W, H, DPI = 600, 400, 300

-- Reproducible noise: the same page on every machine.
local seed = 12345
local function noise()
  seed = (seed * 1103515245 + 12345) % 2147483648
  return seed / 2147483648
end

-- 5 x 7 capitals, one string of five bits per row.
local font = {
  A = {"01110","10001","10001","11111","10001","10001","10001"},
  B = {"11110","10001","10001","11110","10001","10001","11110"},
  C = {"01111","10000","10000","10000","10000","10000","01111"},
  D = {"11110","10001","10001","10001","10001","10001","11110"},
  E = {"11111","10000","10000","11110","10000","10000","11111"},
  F = {"11111","10000","10000","11110","10000","10000","10000"},
  G = {"01111","10000","10000","10011","10001","10001","01111"},
  H = {"10001","10001","10001","11111","10001","10001","10001"},
  I = {"01110","00100","00100","00100","00100","00100","01110"},
  K = {"10001","10010","10100","11000","10100","10010","10001"},
  L = {"10000","10000","10000","10000","10000","10000","11111"},
  M = {"10001","11011","10101","10101","10001","10001","10001"},
  N = {"10001","11001","10101","10011","10001","10001","10001"},
  O = {"01110","10001","10001","10001","10001","10001","01110"},
  P = {"11110","10001","10001","11110","10000","10000","10000"},
  R = {"11110","10001","10001","11110","10100","10010","10001"},
  S = {"01111","10000","10000","01110","00001","00001","11110"},
  T = {"11111","00100","00100","00100","00100","00100","00100"},
  U = {"10001","10001","10001","10001","10001","10001","01110"},
  V = {"10001","10001","10001","10001","10001","01010","00100"},
  W = {"10001","10001","10001","10101","10101","10101","01010"},
  X = {"10001","10001","01010","00100","01010","10001","10001"},
  Y = {"10001","10001","01010","00100","00100","00100","00100"},
}

-- Ink coverage 0..1 per pixel, drawn at full strength, softened below.
local ink = {}
for i = 0, W * H - 1 do ink[i] = 0 end

local function text(s, x0, y0, scale)
  local x = x0
  for c in s:gmatch(".") do
    local glyph = font[c]
    if glyph then
      for row = 1, 7 do
        for col = 1, 5 do
          if glyph[row]:sub(col, col) == "1" then
            for dy = 0, scale - 1 do
              for dx = 0, scale - 1 do
                local px, py = x + (col - 1) * scale + dx, y0 + (row - 1) * scale + dy
                if px >= 0 and px < W and py >= 0 and py < H then ink[py * W + px] = 1 end
              end
            end
          end
        end
      end
    end
    x = x + 6 * scale
  end
end

text("FRINGE REMOVAL", 30, 20, 5)
local body = {
  "SCANNED TEXT WITH", "COLOUR FRINGES ON", "EVERY STROKE", "LOGO AND PHOTO", "STAY AS THEY ARE",
}
for i, line in ipairs(body) do text(line, 30, 80 + (i - 1) * 38, 4) end
-- A rule under the title and a table frame, as wide as the strokes.
local function box(x0, y0, x1, y1)
  for y = y0, y1 do for x = x0, x1 do ink[y * W + x] = 1 end end
end
box(30, 62, 570, 65)
box(30, 290, 300, 293); box(30, 367, 300, 370)
box(30, 290, 33, 370); box(163, 290, 166, 370); box(297, 290, 300, 370)

-- Scanners blur a little: part of a 3 x 3 box softens the strokes' edges.
local soft = {}
for y = 0, H - 1 do
  for x = 0, W - 1 do
    local sum, n = 0, 0
    for dy = -1, 1 do
      for dx = -1, 1 do
        local px, py = x + dx, y + dy
        if px >= 0 and px < W and py >= 0 and py < H then
          sum = sum + ink[py * W + px]; n = n + 1
        end
      end
    end
    soft[y * W + x] = 0.8 * ink[y * W + x] + 0.2 * sum / n
  end
end
local function coverage(x, y)
  if x < 0 or x >= W or y < 0 or y >= H then return 0 end
  return soft[y * W + x]
end

local function clamp(v)
  v = math.floor(v + 0.5)
  if v < 0 then return 0 elseif v > 255 then return 255 end
  return v
end

-- The colour patches: a logo (a disc in three colours) and a "photo" (a
-- smooth sky-to-meadow gradient with a sun).
local function logo(x, y)
  local cx, cy, r = 520, 160, 50
  local dx, dy = x - cx, y - cy
  if dx * dx + dy * dy > r * r then return nil end
  local a = math.atan2(dy, dx)
  if a < -1.0 then return 220, 40, 40 elseif a < 1.1 then return 250, 190, 30 end
  return 40, 90, 200
end
local function photo(x, y)
  local x0, y0, w, h = 330, 270, 240, 110
  if x < x0 or x >= x0 + w or y < y0 or y >= y0 + h then return nil end
  local u, v = (x - x0) / w, (y - y0) / h
  local sx, sy = x - (x0 + 190), y - (y0 + 30)
  if sx * sx + sy * sy < 400 then return 250, 220, 90 end
  if v < 0.6 then return 90 + 80 * u, 150 + 60 * v, 230 end
  return 60 + 40 * u, 150 - 50 * (v - 0.6), 60
end

local page = kelbitmap.new(W, H, { resolution = DPI })
local inkR, inkG, inkB = 28, 28, 28
for y = 0, H - 1 do
  for x = 0, W - 1 do
    local r, g, b = logo(x, y)
    if not r then r, g, b = photo(x, y) end
    local n = (noise() - 0.5) * 6
    if r then
      page:set(x, y, clamp(r + n), clamp(g + n), clamp(b + n))
    else
      local paper = 246 + n
      -- Misregistration: red is read half a pixel to the right, blue half a
      -- pixel to the left.
      local cg = coverage(x, y)
      local cr, cb = (cg + coverage(x + 1, y)) / 2, (cg + coverage(x - 1, y)) / 2
      page:set(x, y, clamp(paper - (paper - inkR) * cr), clamp(paper - (paper - inkG) * cg),
               clamp(paper - 2 - (paper - 2 - inkB) * cb))
    end
  end
end
assert(page:save(output))
print(string.format("%s: %d x %d pixels at %d dpi", output, W, H, DPI))
