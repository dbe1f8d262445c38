-- A small test harness for the kelbitmap scripts: named tests, a few
-- assertions, and a summary line with a non-zero exit on any failure.
local check = {passed = 0, failed = 0}

local function show(value)
    return type(value) == "string" and string.format("%q", value) or tostring(value)
end

-- Runs fn as one test; a failed assertion or any error fails it.
function check.test(name, fn)
    local ok, message = pcall(fn)
    if ok then
        check.passed = check.passed + 1
    else
        check.failed = check.failed + 1
        io.stderr:write(string.format("FAIL %s: %s\n", name, tostring(message)))
    end
end

function check.eq(actual, expected, what)
    if actual ~= expected then
        error(string.format("%s: expected %s, got %s", what or "value", show(expected), show(actual)), 2)
    end
end

function check.ok(condition, what)
    if not condition then
        error((what or "condition") .. " does not hold", 2)
    end
end

-- text contains part (plain text, no patterns).
function check.contains(text, part, what)
    if type(text) ~= "string" or not text:find(part, 1, true) then
        error(string.format("%s: %s does not contain %s", what or "text", show(text), show(part)), 2)
    end
end

-- fn(...) raises an error whose message contains part.
function check.raises(part, fn, ...)
    local ok, message = pcall(fn, ...)
    if ok then
        error(string.format("no error, expected one with %s", show(part)), 2)
    end
    if not tostring(message):find(part, 1, true) then
        error(string.format("error %s does not contain %s", show(message), show(part)), 2)
    end
end

local function summary()
    print(string.format("%d passed, %d failed", check.passed, check.failed))
end

-- Prints the summary and leaves the interpreter with the right status.
function check.finish()
    summary()
    os.exit(check.failed == 0 and 0 or 1)
end

-- Prints the summary and raises an error on any failure. A normal end lets
-- the interpreter close the state, so every userdata goes through its __gc
-- (what a leak check wants to see).
function check.close()
    summary()
    if check.failed > 0 then error("failed tests", 0) end
end

return check
