-- One file of a defringe run, in a worker process. The road is the one any
-- host script takes: ChannelRegistration (unless --register off) and then
-- FringeRemoval are called on a kelbitmap image, and their texts arrive
-- through CallBack. The defringe table is the worker's own (see
-- DefringeJob.cpp); job holds the settings (see DefringeProtocol.h).
local job = ...

-- Shares of the whole file's progress: loading, the filter, saving.
local c_filterFrom, c_filterTo = 10, 90

local name = job.input == "-" and "standard input" or job.input

local function fail(message)
  error(message, 0)
end

-- The channels are registered before the filter unless --register off; the
-- filter is the protect-colour variant with --protect-colour.
local register = job.register ~= "off"
local filter = job.protectcolour ~= 0 and FringeRemovalProtectColour or FringeRemoval

-- The summary line's part for the shifts applied (x/y in pixels; a drift
-- down the page as its range).
local function registered(found)
  if found.applied == 0 then
    return found.mode == "on" and "not registered (nothing to measure)" or "not registered (no confident shift)"
  end
  local function plane(s)
    if s.bands == 0 then return "0" end
    if s.ymax - s.ymin >= 0.1 then return string.format("%+.2f/%+.2f..%+.2f", s.x, s.ymin, s.ymax) end
    return string.format("%+.2f/%+.2f", s.x, s.y)
  end
  return string.format("registered red %s, blue %s px in %d of %d bands", plane(found.red), plane(found.blue),
                       found.applied, #found.bands)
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
-- The first page is loaded first: the file's page count comes with it, so
-- that the file is read once for both.
local function load(k)
  local page, message = kelbitmap.load(input, { page = k, keepdepth = true })
  if not page then
    if input ~= job.input then message = defringe.rename(message, input, name) end
    fail(message)
  end
  return page
end
local first = load(1)
local pagecount = first:metadata().pages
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
-- where names the page of a multi-page file ("page 2: ").
local function add(out, picture, where)
  local ok, why = out.writer:add(picture)
  if not ok then failsave(why, out.temporary, out.target) end
  for _, change in ipairs(why) do warn(where .. change) end
end
local function commit(out)
  local ok, why = out.writer:commit()
  if not ok then failsave(why, out.temporary, out.target) end
end
local output = open(job.output, options(savetype))
-- A mask file of a single-page type holds the first page's mask alone.
local maskpages = masktype == "tiff" and pagecount or 1
local maskoutput = job.mask ~= "" and open(job.mask, { type = masktype, pages = maskpages }) or nil
if maskoutput and pagecount > 1 and masktype ~= "tiff" then
  warn("the mask shows page 1 only: a " .. masktype .. " file holds one page")
end

local review
local changed, pixels, used, source, dpis = 0, 0, nil, nil, {}
local found, summaries = {}, {}
local share = (c_filterTo - c_filterFrom) / pagecount
-- Of a page's share, the registration takes the first quarter.
local registering = register and share / 4 or 0
for k = 1, pagecount do
  local from = c_filterFrom + (k - 1) * share
  function CallBack(text)
    local percent = text:match("^FringeRemoval:%%(%-?%d+)$")
    local moving = text:match("^ChannelRegistration:%%(%-?%d+)$")
    if percent then
      defringe.progress(from + registering + tonumber(percent) * (share - registering) / 100)
    elseif moving then
      defringe.progress(from + tonumber(moving) * registering / 100)
    else
      status = text
    end
  end
  local page = first or load(k)
  first = nil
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
  dpis[k] = dpi

  local view = page:rgb()
  local result, corrected
  -- What the filter is given: the view, or the view with its channels
  -- registered. A 24-bit page (its own view) and a 16-bit page have their
  -- own red and blue moved in place, the 16-bit one at 16 bits, by the
  -- shifts measured on the view; the filter is then given the view of that
  -- page, and the merge keeps every sample the filter left alone. Pages of
  -- other kinds have their view registered into a copy.
  local filtered = view
  local deep = false
  -- The review page's "before" is the page as it came; kept only for the
  -- page the review shows.
  local original
  if view then
    if dpi ~= own then view:setresolution(dpi) end
    if register then
      status = nil
      local sixteen = page:format() == 11 or page:format() == 12
      local inplace = rawequal(view, page) or sixteen
      local moved, measured
      if inplace then
        -- The plug-in's measuring pass (measure = true), on the worker's
        -- CPUs: the same table. As in the plug-in's own road, measuring is
        -- the first half of the registration's share, the move the second.
        defringe.progress(from)
        local why
        measured, why = defringe.measureplanes(view, job.register)
        if measured == false then return "cancelled" end
        if not measured then fail(name .. ": " .. where .. why) end
        defringe.progress(from + registering / 2)
        moved = measured
      else
        moved, measured = ChannelRegistration({ mode = job.register }, view)
      end
      if not moved then
        if status == "ChannelRegistration:FALSE" then return "cancelled" end
        local reason = status and status:match("^ChannelRegistration:FAIL %- (.+)$")
        fail(name .. ": " .. where .. (reason or "the channel registration failed"))
      end
      if not inplace then
        filtered = moved
      elseif measured.applied > 0 then
        local reviewed = job.review ~= "" and not review
        if reviewed and not sixteen then original = view:copy() end
        local ok, why = defringe.registerplanes(page, measured)
        if ok == nil then fail(name .. ": " .. where .. why) end
        if not ok then return "cancelled" end
        if sixteen then
          deep = true
          filtered = page:rgb()
          if dpi ~= own then filtered:setresolution(dpi) end
          -- The view of the page as it came is only the review's.
          if not reviewed then
            view:free()
            view = filtered
          end
        end
      end
      found[#found + 1] = measured
      summaries[#summaries + 1] = where .. registered(measured)
    end
    status = nil
    -- With CPUs to spare the filter runs on them (defringe.filter): the same
    -- bytes and the same texts as the command, which runs on one; it counts
    -- the pixels it changed as it goes.
    if job.codecthreads > 1 then
      result, corrected = defringe.filter(filtered, job.protectcolour ~= 0, job.codecthreads)
    else
      result = filter(filtered)
    end
    if dpi ~= own then view:setresolution(own, owny) end
    if not result then
      if status == "FringeRemoval:FALSE" then return "cancelled" end
      local reason = status and status:match("^FringeRemoval:FAIL %- (.+)$")
      fail(name .. ": " .. where .. (reason or "the filter failed"))
    end
    -- A request that came after the command's last poll still cancels.
    if defringe.cancelrequested() then return "cancelled" end
  end

  -- The mask counts the changed pixels as it marks them: the filter's own
  -- corrections, of the registered page when the channels were registered.
  local count = 0
  if job.mask ~= "" then
    local before = filtered or kelbitmap.load(input, { page = k })
    local picture
    picture, count = defringe.mask(before, result or before)
    if not picture then fail(name .. ": mask: " .. count) end
    if k == 1 or masktype == "tiff" then add(maskoutput, picture, where) end
    picture:free()
  elseif result then
    count = corrected or filtered:diff(result)
  end
  if filtered and not rawequal(filtered, view) and not deep then filtered:free() end
  -- The review page's pictures need both images (of the first page with
  -- colour); they go straight into the review folder, each one whole or not
  -- at all.
  if result and job.review ~= "" and not review then
    local why
    review, why = defringe.review(original or view, result, job.review, job.reviewstem)
    if not review then fail(name .. ": review: " .. why) end
  end
  if original then original:free() end
  if result then
    local change = page:merge(deep and filtered or view, result)
    if change then warn(where .. change) end
    if deep then filtered:free() end
    if not rawequal(view, page) then view:free() end
    result:free()
  end
  changed = changed + count
  pixels = pixels + page:width() * page:height()
  -- The page's share ends where its save begins (the last page's at 90 %).
  defringe.progress(from + share)
  add(output, page, where)
  page:free()
end
defringe.info(used, source)
-- Pages of their own resolutions are each filtered at theirs.
defringe.step("fringe", "", { pixels_corrected = changed, pixels = pixels, dpi = used, pages = pagecount,
                              page_dpi = dpis })
if #found > 0 then
  -- One page: what was measured; several: the same per page with colour.
  defringe.step("register", table.concat(summaries, ", "), #found == 1 and found[1] or { pages = found })
end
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
