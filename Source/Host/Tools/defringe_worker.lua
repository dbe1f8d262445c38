-- One file of a defringe run, in a worker process. The road is the one any
-- host script takes: ChannelRegistration (unless --register off) and then
-- FringeRemoval are called on a kelbitmap image, and their texts arrive
-- through CallBack. The defringe table is the worker's own (see
-- DefringeJob.cpp); job holds the settings (see DefringeProtocol.h).
local job = ...

-- Shares of the whole file's progress: loading, the registration of the
-- channels (unless --register off), the filter, saving.
local c_loaded, c_filterFrom, c_filterTo = 10, 10, 90
local register = job.register ~= "off"
local c_registerFrom, c_registerTo = c_loaded, 30
if register then c_filterFrom = c_registerTo end

local name = job.input == "-" and "standard input" or job.input

local function fail(message)
  error(message, 0)
end

local status
function CallBack(text)
  local percent = text:match("^FringeRemoval:%%(%-?%d+)$")
  local registering = text:match("^ChannelRegistration:%%(%-?%d+)$")
  if percent then
    defringe.progress(c_filterFrom + tonumber(percent) * (c_filterTo - c_filterFrom) / 100)
  elseif registering then
    defringe.progress(c_registerFrom + tonumber(registering) * (c_registerTo - c_registerFrom) / 100)
  else
    status = text
  end
end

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

defringe.progress(0)
local input = job.input
if input == "-" then
  local path, why = defringe.stdin()
  if not path then fail("standard input: " .. why) end
  input = path
end

local image, message = kelbitmap.load(input)
if not image then
  if input ~= job.input then message = defringe.rename(message, input, name) end
  fail(message)
end
defringe.progress(c_loaded)

-- The filter's window follows the image's resolution: the image is relabelled
-- for the command only, and the output keeps the file's own resolution.
local own = image:resolution()
local dpi, source = own, "file"
if job.dpi > 0 then
  dpi, source = job.dpi, "option"
elseif own <= 0 then
  dpi, source = 72, "assumed"
  defringe.warning(name .. ": no resolution in the file; filtered as 72 dpi (use --dpi to say)")
end
defringe.info(dpi, source)
if dpi ~= own then image:setresolution(dpi) end

local filtered = image
if register then
  local moved, found = ChannelRegistration({ mode = job.register }, image)
  if not moved then
    if status == "ChannelRegistration:FALSE" then return "cancelled" end
    local reason = status and status:match("^ChannelRegistration:FAIL %- (.+)$")
    fail(name .. ": " .. (reason or "the channel registration failed"))
  end
  status = nil
  defringe.step("register", registered(found), found)
  filtered = moved
end
local filter = job.protectcolour ~= 0 and FringeRemovalProtectColour or FringeRemoval
local result = filter(filtered)
if dpi ~= own then image:setresolution(own) end
if not result then
  if status == "FringeRemoval:FALSE" then return "cancelled" end
  local reason = status and status:match("^FringeRemoval:FAIL %- (.+)$")
  fail(name .. ": " .. (reason or "the filter failed"))
end
-- A request that came after the command's last poll still cancels.
if defringe.cancelrequested() then return "cancelled" end
result:setresolution(own)

-- The mask counts the changed pixels as it marks them: the filter's own
-- corrections, of the registered page when the channels were registered.
local picture, changed
if job.mask ~= "" then
  picture, changed = defringe.mask(filtered, result)
  if not picture then fail(name .. ": mask: " .. changed) end
else
  changed = filtered:diff(result)
end
local pixels = image:width() * image:height()
if filtered ~= image then filtered:free() end
-- The review page's pictures need both images; they go straight into the
-- review folder, each one whole or not at all.
local review
if job.review ~= "" then
  local why
  review, why = defringe.review(image, result, job.review, job.reviewstem)
  if not review then fail(name .. ": review: " .. why) end
end
image:free()
defringe.step("fringe", "", { pixels_corrected = changed, pixels = pixels, dpi = dpi })
if review then defringe.step("review", "", review) end
defringe.progress(c_filterTo + 2)

-- The outputs go to temporary files first and are put in place together,
-- unless the run was cancelled meanwhile.
local savetype = job.type
if savetype == "" then savetype = defringe.filetype(input) or "png" end
local function save(picture, target, type)
  local temporary = defringe.temporary(target)
  local ok, why = picture:save(temporary, { type = type })
  if not ok then
    why = defringe.rename(why, temporary, target == "-" and "standard output" or target)
    if why:find("File too large", 1, true) then
      why = why .. "; the limit on the size of files (ulimit -f) was reached"
    end
    fail(why)
  end
end
save(result, job.output, savetype)
result:free()
defringe.progress(c_filterTo + 6)
if picture then
  save(picture, job.mask, job.masktype ~= "" and job.masktype or savetype)
  picture:free()
end
local committed, why = defringe.commit()
if committed == nil then fail(why) end
if not committed then return "cancelled" end
defringe.progress(100)
defringe.done(changed, pixels)
return "done"
