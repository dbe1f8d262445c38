-- One file of a defringe run, in a worker process. The road is the one any
-- host script takes: FringeRemoval is called on a kelbitmap image, and its
-- texts arrive through CallBack. The defringe table is the worker's own (see
-- DefringeJob.cpp); job holds the settings (see DefringeProtocol.h).
local job = ...

-- Shares of the whole file's progress: loading, the filter, saving.
local c_filterFrom, c_filterTo = 10, 90

local name = job.input == "-" and "standard input" or job.input

local function fail(message)
  error(message, 0)
end

local status
function CallBack(text)
  local percent = text:match("^FringeRemoval:%%(%-?%d+)$")
  if percent then
    defringe.progress(c_filterFrom + tonumber(percent) * (c_filterTo - c_filterFrom) / 100)
  else
    status = text
  end
end

defringe.progress(0)
local input = job.input
if input == "-" then
  local path, why = defringe.stdin()
  if not path then fail("standard input: " .. why) end
  input = path
end

-- Every page goes the same road: loaded with everything it carries, its
-- colour handed to FringeRemoval as 24-bit RGB, the result merged back into
-- the page's own kind. Pages without colour (grey, bilevel) cannot hold a
-- fringe and go through untouched.
local pagecount, message = kelbitmap.pages(input)
if not pagecount then
  if input ~= job.input then message = defringe.rename(message, input, name) end
  fail(message)
end
local function warn(text)
  defringe.warning(name .. ": " .. text)
end

-- The outputs go to temporary files first, page by page, and are put in
-- place together, unless the run was cancelled meanwhile. The encoding
-- follows the input's unless --quality or --compression say otherwise.
local savetype = job.type
if savetype == "" then savetype = defringe.filetype(input) or "png" end
local masktype = job.masktype ~= "" and job.masktype or savetype
if pagecount > 1 and savetype ~= "tiff" then
  fail(name .. ": " .. pagecount .. " pages, a " .. savetype:upper() .. " file holds one; write TIFF or split the pages")
end
local function options(type)
  local o = { type = type, strip = job.strip ~= 0, pages = pagecount }
  if job.quality > 0 then
    if type == "jpeg" or type == "tiff" then
      o.quality = job.quality
    else
      warn("--quality applies to JPEG and TIFF outputs; ignored for " .. type)
    end
  end
  if job.compression ~= "" then
    if type == "tiff" then
      o.compression = job.compression
    else
      warn("--compression applies to TIFF outputs; ignored for " .. type)
    end
  end
  return o
end
local function failsave(why, temporary, target)
  why = defringe.rename(why, temporary, target == "-" and "standard output" or target)
  if why:find("File too large", 1, true) then
    why = why .. "; the limit on the size of files (ulimit -f) was reached"
  end
  fail(why)
end
local function open(target, opts)
  local temporary = defringe.temporary(target)
  local writer, why = kelbitmap.writer(temporary, opts)
  if not writer then failsave(why, temporary, target) end
  return { writer = writer, temporary = temporary, target = target }
end
local function add(out, picture)
  local ok, why = out.writer:add(picture)
  if not ok then failsave(why, out.temporary, out.target) end
  for _, change in ipairs(why) do warn(change) end
end
local function commit(out)
  local ok, why = out.writer:commit()
  if not ok then failsave(why, out.temporary, out.target) end
end
local output = open(job.output, options(savetype))
local maskoutput = job.mask ~= "" and open(job.mask, { type = masktype, pages = pagecount }) or nil
if maskoutput and pagecount > 1 and masktype ~= "tiff" then
  warn("the mask shows page 1 only: a " .. masktype .. " file holds one page")
end

local review
local changed, pixels, used, source = 0, 0, nil, nil
local share = (c_filterTo - c_filterFrom) / pagecount
for k = 1, pagecount do
  local from = c_filterFrom + (k - 1) * share
  function CallBack(text)
    local percent = text:match("^FringeRemoval:%%(%-?%d+)$")
    if percent then defringe.progress(from + tonumber(percent) * share / 100) else status = text end
  end
  local page, message = kelbitmap.load(input, { page = k, keepdepth = true })
  if not page then
    if input ~= job.input then message = defringe.rename(message, input, name) end
    fail(message)
  end
  local where = pagecount > 1 and ("page " .. k .. ": ") or ""
  for _, note in ipairs(page:metadata().notes) do warn(where .. note) end

  -- The filter's window follows the page's resolution: the view is
  -- relabelled for the command only; the page keeps its own.
  local own, owny = page:resolution(), page:yresolution()
  local dpi, from_where = own, "file"
  if job.dpi > 0 then
    dpi, from_where = job.dpi, "option"
  elseif own <= 0 then
    dpi, from_where = 72, "assumed"
    warn(where .. "no resolution in the file; filtered as 72 dpi (use --dpi to say)")
  end
  used, source = used or dpi, source or from_where

  local view = page:rgb()
  local result
  if view then
    if dpi ~= own then view:setresolution(dpi) end
    status = nil
    result = FringeRemoval(view)
    if dpi ~= own then view:setresolution(own, owny) end
    if not result then
      if status == "FringeRemoval:FALSE" then return "cancelled" end
      local reason = status and status:match("^FringeRemoval:FAIL %- (.+)$")
      fail(name .. ": " .. where .. (reason or "the filter failed"))
    end
    -- A request that came after the command's last poll still cancels.
    if defringe.cancelrequested() then return "cancelled" end
  end

  -- The mask counts the changed pixels as it marks them.
  local count = 0
  if job.mask ~= "" then
    local before = view or kelbitmap.load(input, { page = k })
    local picture
    picture, count = defringe.mask(before, result or before)
    if not picture then fail(name .. ": mask: " .. count) end
    if k == 1 or masktype == "tiff" then add(maskoutput, picture) end
    picture:free()
  elseif result then
    count = view:diff(result)
  end
  -- The review page's pictures need both images (of the first page with
  -- colour); they go straight into the review folder, each one whole or not
  -- at all.
  if result and job.review ~= "" and not review then
    local why
    review, why = defringe.review(view, result, job.review, job.reviewstem)
    if not review then fail(name .. ": review: " .. why) end
  end
  if result then
    local change = page:merge(view, result)
    if change then warn(where .. change) end
    if not rawequal(view, page) then view:free() end
    result:free()
  end
  changed = changed + count
  pixels = pixels + page:width() * page:height()
  -- The page's share ends where its save begins (the last page's at 90 %).
  defringe.progress(from + share)
  add(output, page)
  page:free()
end
defringe.info(used, source)
defringe.step("fringe", "", { pixels_corrected = changed, pixels = pixels, dpi = used, pages = pagecount })
if review then defringe.step("review", "", review) end
defringe.progress(c_filterTo + 2)

commit(output)
if maskoutput then commit(maskoutput) end
defringe.progress(c_filterTo + 6)
local committed, why = defringe.commit()
if committed == nil then fail(why) end
if not committed then return "cancelled" end
defringe.progress(100)
defringe.done(changed, pixels)
return "done"
