#include "DefringeJob.h"

#include "Cancel.h"
#include "LuaBitmap.h"
#include "Mask.h"
#include "ScriptHost.h"

extern "C" {
#include <lauxlib.h>
}

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>

namespace kel {
namespace tools {

namespace {

// The worker's road is the one any host script takes: FringeRemoval is
// called on a kelbitmap image, and its texts arrive through CallBack.
const char* const c_szWorkerScript = R"LUA(
local input, output, mask, savetype, dpi = ...
local status
function CallBack(text)
  local percent = text:match("^FringeRemoval:%%(%-?%d+)$")
  if percent then defringe.report("P " .. percent) else status = text end
end

local image, message = kelbitmap.load(input)
if not image then error(message, 0) end
-- The filter's window follows the image's resolution: --dpi relabels the
-- image for the command only. A file without a resolution is filtered as at
-- 72 dpi: 0 and 72 select the same window.
local own = image:resolution()
if dpi > 0 then image:setresolution(dpi) end

local start = defringe.clock()
local result = FringeRemoval(image)
local seconds = defringe.clock() - start
image:setresolution(own)
if not result then
  if status == "FringeRemoval:FALSE" then return "cancelled" end
  local reason = status and status:match("^FringeRemoval:FAIL %- (.+)$")
  error(input .. ": " .. (reason or "the filter failed"), 0)
end
-- A request that came after the command's last poll still cancels.
if defringe.cancelrequested() then return "cancelled" end

result:setresolution(own)
-- The mask counts the changed pixels as it marks them.
local picture, changed
if mask ~= "" then picture, changed = defringe.mask(image, result) else changed = image:diff(result) end
local ok, why = result:save(output, savetype ~= "" and { type = savetype } or nil)
if not ok then error(why, 0) end
if picture then
  ok, why = picture:save(mask)
  if not ok then error(why, 0) end
end
defringe.report(string.format("D %d %d %.6f", changed, image:width() * image:height(), seconds))
return "done"
)LUA";

void WriteLine(int fd, std::string line)
{
    for (char& c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    line += '\n';
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;  // the parent is gone; the work ends anyway
        p += n;
        left -= static_cast<size_t>(n);
    }
}

int Report(lua_State* L)
{
    const int fd = static_cast<int>(lua_tointeger(L, lua_upvalueindex(1)));
    size_t length = 0;
    const char* text = luaL_checklstring(L, 1, &length);
    WriteLine(fd, std::string(text, length));
    return 0;
}

int Clock(lua_State* L)
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    lua_pushnumber(L, std::chrono::duration<double>(now).count());
    return 1;
}

int CancelRequested(lua_State* L)
{
    lua_pushboolean(L, TakeOwnCancelRequest());
    return 1;
}

// Lua errors are raised only once no C++ object is alive in the frame.
int Mask(lua_State* L)
{
    const BitmapBuffer* before = kel::lua::ToImage(L, 1);
    const BitmapBuffer* after = kel::lua::ToImage(L, 2);
    luaL_argcheck(L, before != nullptr, 1, "image expected");
    luaL_argcheck(L, after != nullptr, 2, "image expected");
    const char* failure = nullptr;
    uint64_t changed = 0;
    try {
        auto mask = MakeChangeMask(*before, *after, &changed);
        if (!mask)
            failure = "images of different size or format";
        else if (!kel::lua::PushImage(L, std::move(mask)))
            failure = "not enough memory";
    } catch (const std::exception&) {
        failure = "not enough memory";
    }
    if (failure)
        return luaL_error(L, "mask: %s", failure);
    lua_pushnumber(L, static_cast<lua_Number>(changed));
    return 2;
}

struct SScriptArgs {
    const SDefringeJob* pJob;
    int nFd;
    const char* szStatus;  // what the script returned
};

int RunScript(lua_State* L)
{
    SScriptArgs* args = static_cast<SScriptArgs*>(lua_touserdata(L, 1));
    const SDefringeJob& job = *args->pJob;
    lua_newtable(L);
    lua_pushinteger(L, args->nFd);
    lua_pushcclosure(L, Report, 1);
    lua_setfield(L, -2, "report");
    const luaL_Reg functions[] = {{"clock", Clock},
                                  {"cancelrequested", CancelRequested},
                                  {"mask", Mask},
                                  {nullptr, nullptr}};
    for (const luaL_Reg* f = functions; f->name; ++f) {
        lua_pushcfunction(L, f->func);
        lua_setfield(L, -2, f->name);
    }
    lua_setfield(L, LUA_GLOBALSINDEX, "defringe");
    lua_getfield(L, LUA_GLOBALSINDEX, "require");
    lua_pushstring(L, kel::lua::c_szModuleName);
    lua_call(L, 1, 0);
    if (luaL_loadbuffer(L, c_szWorkerScript, std::strlen(c_szWorkerScript), "=defringe worker"))
        return lua_error(L);
    lua_pushstring(L, job.sInput.c_str());
    lua_pushstring(L, job.sOutput.c_str());
    lua_pushstring(L, job.sMask.c_str());
    lua_pushstring(L, job.sSaveType.c_str());
    lua_pushinteger(L, job.nDpi);
    lua_call(L, 5, 1);
    args->szStatus = lua_tostring(L, -1) && !std::strcmp(lua_tostring(L, -1), "cancelled")
                         ? "cancelled"
                         : "done";
    return 0;
}

int RunJob(const SDefringeJob& job, const SWorkerSetup& setup, int fd)
{
    // A request left over under this process's key belongs to an earlier
    // process with the same key; only requests from now on count.
    TakeOwnCancelRequest();
    WriteLine(fd, "R");
    try {
        std::string sError;
        if (!ConfigureLog(setup.sLogConfig, &sError))
            std::fprintf(stderr, "defringe: %s\n", sError.c_str());
        CScriptHost host;
        if (!host.LoadPlugin(setup.sPlugin, &sError)) {
            WriteLine(fd, "E " + sError);
            return eWorkerFailed;
        }
        SScriptArgs args{&job, fd, nullptr};
        lua_State* L = host.State();
        if (lua_cpcall(L, RunScript, &args) != 0) {
            const char* message = lua_tostring(L, -1);
            WriteLine(fd, std::string("E ") + (message ? message : "unknown error"));
            return eWorkerFailed;
        }
        if (!std::strcmp(args.szStatus, "cancelled")) {
            WriteLine(fd, "C");
            return eWorkerCancelled;
        }
        return eWorkerDone;
    } catch (const std::exception& e) {
        WriteLine(fd, "E " + job.sInput + ": " + e.what());
        return eWorkerFailed;
    }
}

} // namespace

int RunDefringeJob(const SDefringeJob& job, const SWorkerSetup& setup, int fd)
{
    const int code = RunJob(job, setup, fd);
    RemoveOwnCancelSemaphore();
    return code;
}

SWorkerMessage ParseWorkerMessage(const std::string& line)
{
    SWorkerMessage m;
    if (line.empty())
        return m;
    std::istringstream in(line.substr(1));
    switch (line[0]) {
    case 'R':
        m.eKind = SWorkerMessage::eReady;
        break;
    case 'C':
        m.eKind = SWorkerMessage::eCancelled;
        break;
    case 'P':
        if (in >> m.nPercent)
            m.eKind = SWorkerMessage::eProgress;
        break;
    case 'D':
        if (in >> m.nChanged >> m.nPixels >> m.dSeconds)
            m.eKind = SWorkerMessage::eDone;
        break;
    case 'E':
        m.eKind = SWorkerMessage::eError;
        m.sText = line.size() > 2 ? line.substr(2) : std::string("unknown error");
        break;
    default:
        break;
    }
    return m;
}

} // namespace tools
} // namespace kel
