#include "DefringeJob.h"

#include "FringeRemovalCommand.h"

#include "BitmapMemory.h"
#include "BitmapMetadata.h"
#include "Cancel.h"
#include "CodecThreads.h"
#include "DefringePlan.h"
#include "DefringeWorkerScript.h"
#include "ImageIO.h"
#include "LuaBitmap.h"
#include "Mask.h"
#include "ParallelFilter.h"
#include "RegisterPlanes.h"
#include "Review.h"
#include "ScriptHost.h"

extern "C" {
#include <lauxlib.h>
}

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kel {
namespace tools {

namespace {

// Standard input is copied to a file before decoding; more than this is no
// page.
constexpr off_t c_nStdinLimit = off_t(4) << 30;
// Bounds the recursion between AddJson and AddJsonTable, which also ends a table that contains
// itself. The outermost table has depth 0, so 33 levels pass and the next one is refused.
constexpr int c_nJsonDepth = 32;

struct STemporary {
    std::string sPath;
    std::string sTarget;   // "-": standard output
    std::string sPlace;    // where it goes: sTarget with its symlinks followed
    bool bStream = false;  // copied into sTarget (a FIFO or device), not renamed
};

// The worker's state; one job per process.
struct SWorkerState {
    SDefringeJob job;
    std::vector<STemporary> vTemporaries;
    // Empty while no copy of standard input exists; RemoveTemporaries relies on that.
    std::string sStdinCopy;
    // Set when the state is constructed, before the job is read, so the time that Done reports
    // includes reading the job and loading the plug-ins.
    std::chrono::steady_clock::time_point tStart = std::chrono::steady_clock::now();
    // Numbers the temporary names, so that two outputs in the same folder get different files.
    unsigned nNextTemporary = 0;
};

// Points to the local state of RunDefringeWorker and is valid only while that runs. The functions
// called from Lua reach the job's state through it and use it without a null check.
SWorkerState* g_pState = nullptr;

void Report(const std::string& line) { WriteWorkerLine(c_nWorkerReportFd, line); }

std::string TemporaryFolder()
{
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// Both lists are emptied, so a repeated call does nothing. Failures of unlink are ignored, as a
// listed file may not have been created yet.
void RemoveTemporaries()
{
    for (const STemporary& t : g_pState->vTemporaries)
        unlink(t.sPath.c_str());
    g_pState->vTemporaries.clear();
    if (!g_pState->sStdinCopy.empty())
        unlink(g_pState->sStdinCopy.c_str());
    g_pState->sStdinCopy.clear();
}

// --- the defringe table -------------------------------------------------------------------------
// Each function keeps its C++ objects in an inner block, so that a Lua error
// raised at its end crosses no live destructor.

int Clock(lua_State* L)
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    lua_pushnumber(L, std::chrono::duration<double>(now).count());
    return 1;
}

int Progress(lua_State* L)
{
    // The cast drops the fraction, so 42.9 is reported as "P 42".
    const int percent = static_cast<int>(luaL_checknumber(L, 1));
    char line[32];
    std::snprintf(line, sizeof line, "P %d", percent);
    WriteWorkerLine(c_nWorkerReportFd, line);
    return 0;
}

int Info(lua_State* L)
{
    const int dpi = static_cast<int>(luaL_checkinteger(L, 1));
    const char* source = luaL_checkstring(L, 2);
    char line[96];
    // The source text is cut to 40 characters, so the line fits the buffer whatever the script
    // passes.
    std::snprintf(line, sizeof line, "I %d %.40s", dpi, source);
    WriteWorkerLine(c_nWorkerReportFd, line);
    return 0;
}

int Warning(lua_State* L)
{
    // The line is built in a Lua buffer, not a std::string, because luaL_checkstring may raise an
    // error in the middle of it and would skip a destructor.
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    luaL_addstring(&b, "W ");
    luaL_addstring(&b, luaL_checkstring(L, 1));
    luaL_pushresult(&b);
    WriteWorkerLine(c_nWorkerReportFd, lua_tostring(L, -1));
    return 0;
}

int CancelRequested(lua_State* L)
{
    // Asking consumes the request: the semaphore goes back to 0, and the next call answers false
    // unless a new request came in. The script has to act on the first true.
    lua_pushboolean(L, TakeOwnCancelRequest());
    return 1;
}

void AddJsonString(std::string& out, const char* text, size_t length)
{
    out += JsonString(std::string(text, length));
}

void AddJsonNumber(std::string& out, double v)
{
    char text[40];
    // JSON has no NaN or infinity, so both become null. Whole numbers below 9.0e15, where a double
    // still holds every integer, are written without exponent: 3 gives "3". Anything else gets 17
    // significant digits, enough to read the same double back.
    if (!std::isfinite(v))
        std::snprintf(text, sizeof text, "null");
    else if (v == std::floor(v) && std::fabs(v) < 9.0e15)
        std::snprintf(text, sizeof text, "%.0f", v);
    else
        std::snprintf(text, sizeof text, "%.17g", v);
    out += text;
}

// The value at index as JSON. Only Lua calls that allocate nothing are made
// (no number is turned into a string by Lua), so no Lua error can cross the
// strings here; a std::bad_alloc is caught by the caller. Returns null or the
// reason the value cannot be written.
const char* AddJson(lua_State* L, std::string& out, int index, int depth);

// The index must be absolute, since the keys and values pushed here would shift a relative one. On
// every return the Lua stack is as high as on entry.
const char* AddJsonTable(lua_State* L, std::string& out, int index, int depth)
{
    if (depth > c_nJsonDepth)
        return "tables nested too deeply";
    // An array when the keys are exactly 1..n.
    const size_t n = lua_objlen(L, index);
    size_t count = 0;
    bool array = true;
    lua_pushnil(L);
    while (lua_next(L, index)) {
        ++count;
        // lua_type is asked and not lua_isnumber, which would also accept a string such as "1".
        // Only the value is popped afterwards, as lua_next needs the key to go on.
        if (lua_type(L, -2) != LUA_TNUMBER)
            array = false;
        lua_pop(L, 1);
    }
    // {10, 20} has length 2 and 2 keys and becomes [10,20]; {10, 20, x = 1} has 3 keys and becomes
    // an object. An empty table is written as {}, so a step without fields still reports an
    // object.
    if (array && count == n && n > 0) {
        out += '[';
        for (size_t i = 1; i <= n; ++i) {
            if (i > 1)
                out += ',';
            // Raw access runs no metamethod, so no script code and no Lua error can come in
            // between.
            lua_rawgeti(L, index, static_cast<int>(i));
            const char* why = AddJson(L, out, lua_gettop(L), depth + 1);
            lua_pop(L, 1);
            if (why)
                return why;
        }
        out += ']';
        return nullptr;
    }
    out += '{';
    bool first = true;
    lua_pushnil(L);
    while (lua_next(L, index)) {
        const int key = lua_gettop(L) - 1;
        if (!first)
            out += ',';
        first = false;
        if (lua_type(L, key) == LUA_TSTRING) {
            size_t length = 0;
            const char* text = lua_tolstring(L, key, &length);
            AddJsonString(out, text, length);
        } else if (lua_type(L, key) == LUA_TNUMBER) {
            // A number key is formatted from its double. Calling lua_tolstring on it would turn
            // the key on the stack into a string, and lua_next would lose its place.
            out += '"';
            AddJsonNumber(out, lua_tonumber(L, key));
            out += '"';
        } else {
            // Takes value and key off the stack, since leaving the loop early means lua_next will
            // not consume the key.
            lua_pop(L, 2);
            return "table keys must be strings or numbers";
        }
        out += ':';
        const char* why = AddJson(L, out, lua_gettop(L), depth + 1);
        lua_pop(L, 1);
        if (why) {
            // The value is already gone; this removes the key that a further lua_next would have
            // consumed.
            lua_pop(L, 1);
            return why;
        }
    }
    out += '}';
    return nullptr;
}

const char* AddJson(lua_State* L, std::string& out, int index, int depth)
{
    switch (lua_type(L, index)) {
    case LUA_TNUMBER:
        AddJsonNumber(out, lua_tonumber(L, index));
        return nullptr;
    case LUA_TSTRING: {
        size_t length = 0;
        const char* text = lua_tolstring(L, index, &length);
        AddJsonString(out, text, length);
        return nullptr;
    }
    case LUA_TBOOLEAN:
        out += lua_toboolean(L, index) ? "true" : "false";
        return nullptr;
    case LUA_TTABLE:
        return AddJsonTable(L, out, index, depth);
    // Covers nil, functions and userdata. The reason travels up through all levels as a pointer to
    // a literal, so nobody has to free it.
    default:
        return "fields must be numbers, strings, booleans or tables of them";
    }
}

// A text fit for one field of a step line: no tabs, no line ends.
std::string Flat(const char* text, size_t length)
{
    std::string out(text, length);
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r')
            c = ' ';
    return out;
}

// defringe.step(name, summary, fields): the step's report for --report and
// the summary line.
int Step(lua_State* L)
{
    size_t nameLength = 0, summaryLength = 0;
    const char* name = luaL_checklstring(L, 1, &nameLength);
    const char* summary = luaL_optlstring(L, 2, "", &summaryLength);
    // Cutting the stack to two entries first puts the new table at index 3, whether the argument
    // was nil or not given at all.
    if (lua_isnoneornil(L, 3)) {
        lua_settop(L, 2);
        lua_newtable(L);
    }
    luaL_checktype(L, 3, LUA_TTABLE);
    // strcspn returns the length up to the first blank, so "two words" gives 3 against a length of
    // 9 and is refused. A name with a zero byte fails the same way, as strcspn stops there.
    luaL_argcheck(L, nameLength > 0 && std::strcspn(name, " \t\r\n") == nameLength, 1,
                  "a short name without spaces expected");
    lua_settop(L, 3);
    const char* why = nullptr;
    {
        try {
            std::string json;
            why = AddJson(L, json, 3, 0);
            // The fields are separated by tabs, which is why name and summary pass through Flat
            // first. Nothing is reported when the conversion failed, so the parent sees no
            // half-written step.
            if (!why)
                Report("S " + Flat(name, nameLength) + "\t" + Flat(summary, summaryLength) +
                       "\t" + json);
        } catch (const std::exception&) {
            why = "not enough memory";
        }
    }
    if (why)
        return luaL_argerror(L, 3, why);
    return 0;
}

// defringe.mask(before, after) -> picture, changed | nil, message
int MaskPicture(lua_State* L)
{
    const BitmapBuffer* before = kel::lua::ToImage(L, 1);
    const BitmapBuffer* after = kel::lua::ToImage(L, 2);
    // An argument that is no image raises a Lua error, while pictures that do not match come back
    // as nil and a message that the script can handle.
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
    if (failure) {
        lua_pushnil(L);
        lua_pushstring(L, failure);
        return 2;
    }
    // The picture already lies on the stack, so the count becomes the second result.
    lua_pushnumber(L, static_cast<lua_Number>(changed));
    return 2;
}

// defringe.temporary(target) -> a temporary file name beside target (in the
// temporary folder for "-"), put in place by defringe.commit.
int Temporary(lua_State* L)
{
    const char* target = luaL_checkstring(L, 1);
    bool failed = false;
    {
        try {
            std::string folder;
            const SOutputTarget place = ResolveOutput(target);
            if (std::strcmp(target, "-") == 0 || place.bStream) {
                folder = TemporaryFolder();
            } else {
                folder = DirName(place.sPath);
            }
            const std::string path = folder + "/" + WorkerTemporaryPrefix(getpid()) +
                                     std::to_string(g_pState->nNextTemporary++) + ".tmp";
            g_pState->vTemporaries.push_back({path, target, place.sPath, place.bStream});
            lua_pushstring(L, path.c_str());
        } catch (const std::exception&) {
            failed = true;
        }
    }
    if (failed)
        return luaL_error(L, "not enough memory");
    return 1;
}

// Copies the whole file to a descriptor that stays open and belongs to the caller. The error text
// is made before close, which could change errno.
bool CopyToFd(const std::string& path, int out, std::string* error)
{
    const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        *error = std::strerror(errno);
        return false;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = std::strerror(errno);
            close(in);
            return false;
        }
        if (n == 0)
            break;
        if (const int nError = WriteAll(out, buffer, static_cast<size_t>(n))) {
            *error = std::strerror(nError);
            close(in);
            return false;
        }
    }
    close(in);
    return true;
}

// Asks the parent, then puts every temporary file in place, or removes them
// all. Returns 1 committed, 0 abandoned, -1 failed with *error.
int CommitAll(std::string* error)
{
    if (TakeOwnCancelRequest()) {
        RemoveTemporaries();
        return 0;
    }
    Report("K");
    std::string verdict;
    for (;;) {
        char c;
        const ssize_t n = read(c_nWorkerJobFd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || c == '\n')
            break;
        verdict += c;
    }
    if (verdict != "commit") {
        RemoveTemporaries();
        return 0;
    }
    for (const STemporary& t : g_pState->vTemporaries) {
        if (t.sTarget == "-") {
            if (!CopyToFd(t.sPath, c_nWorkerStdoutFd, error)) {
                *error = "standard output: " + *error;
                RemoveTemporaries();
                return -1;
            }
            unlink(t.sPath.c_str());
        } else if (t.bStream) {
            const int out = open(t.sTarget.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            bool copied = out >= 0 && CopyToFd(t.sPath, out, error);
            if (out < 0)
                *error = std::strerror(errno);
            if (out >= 0 && close(out) != 0 && copied) {
                copied = false;
                *error = std::strerror(errno);
            }
            if (!copied) {
                *error = t.sTarget + ": " + *error;
                RemoveTemporaries();
                return -1;
            }
            unlink(t.sPath.c_str());
        } else if (rename(t.sPath.c_str(), t.sPlace.c_str()) != 0) {
            *error = t.sTarget + ": " + std::strerror(errno);
            RemoveTemporaries();
            return -1;
        }
    }
    g_pState->vTemporaries.clear();
    return 1;
}

// defringe.commit() -> true | false (cancelled) | nil, message
int Commit(lua_State* L)
{
    int result = 0;
    {
        std::string error;
        try {
            result = CommitAll(&error);
        } catch (const std::exception&) {
            result = -1;
            error = "not enough memory";
        }
        // The message is pushed while the string is still alive, because Lua makes its own copy.
        // The nil is moved below it afterwards to give the order nil, message.
        if (result < 0)
            lua_pushstring(L, error.c_str());
    }
    if (result < 0) {
        lua_pushnil(L);
        lua_insert(L, -2);
        return 2;
    }
    lua_pushboolean(L, result > 0);
    return 1;
}

int Done(lua_State* L)
{
    const double changed = luaL_checknumber(L, 1);
    const double pixels = luaL_checknumber(L, 2);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                                         g_pState->tStart)
                               .count();
    char line[96];
    std::snprintf(line, sizeof line, "D %.0f %.0f %.6f", changed, pixels, seconds);
    WriteWorkerLine(c_nWorkerReportFd, line);
    return 0;
}

// defringe.stdin() -> the name of a file holding standard input | nil, message
int Stdin(lua_State* L)
{
    // Also serves as the state of the copy: while it is empty all is well, and each later step
    // tests it before going on. Being a plain array, it outlives the inner block for the final
    // push.
    char message[256] = "";
    {
        std::string path;
        try {
            path = TemporaryFolder() + "/" + WorkerTemporaryPrefix(getpid()) + "stdin";
            // Recorded before the file is opened, so that a copy broken off halfway is removed as
            // well.
            g_pState->sStdinCopy = path;
        } catch (const std::exception&) {
            std::snprintf(message, sizeof message, "not enough memory");
        }
        // Mode 0600 keeps the copy private to the user, as the temporary folder may be shared.
        const int out =
            message[0] ? -1 : open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (!message[0] && out < 0)
            std::snprintf(message, sizeof message, "cannot make a temporary copy: %s",
                          std::strerror(errno));
        off_t total = 0;
        char buffer[65536];
        while (!message[0]) {
            const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                std::snprintf(message, sizeof message, "%s", std::strerror(errno));
                break;
            }
            if (n == 0)
                break;
            // The sum is tested before the block is written, so input of exactly 4 GiB passes and
            // the first byte beyond it ends the copy.
            total += n;
            if (total > c_nStdinLimit) {
                std::snprintf(message, sizeof message, "more than 4 GiB; not an image");
                break;
            }
            if (write(out, buffer, static_cast<size_t>(n)) != n) {
                std::snprintf(message, sizeof message, "cannot make a temporary copy: %s",
                              std::strerror(errno));
                break;
            }
        }
        // Some file systems report a failed write only on close, so its result counts too. An
        // earlier message is kept, as it names the first cause.
        if (out >= 0 && close(out) != 0 && !message[0])
            std::snprintf(message, sizeof message, "cannot make a temporary copy: %s",
                          std::strerror(errno));
        if (!message[0])
            lua_pushstring(L, path.c_str());
    }
    if (message[0]) {
        lua_pushnil(L);
        lua_pushstring(L, message);
        return 2;
    }
    return 1;
}

// defringe.filetype(path) -> "png", "tiff", "jpeg", "pnm" | nil, by content
int FileType(lua_State* L)
{
    const char* path = luaL_checkstring(L, 1);
    unsigned char head[64];
    // A file that cannot be opened raises no error here; the detection is then asked about 0
    // bytes.
    size_t n = 0;
    if (FILE* f = std::fopen(path, "rb")) {
        n = std::fread(head, 1, sizeof head, f);
        std::fclose(f);
    }
    const kel::imageio::EFileType type = kel::imageio::DetectFileType(head, n);
    // Returning no results reads as nil in the script.
    if (type == kel::imageio::eFileTypeUnknown)
        return 0;
    lua_pushstring(L, kel::imageio::FileTypeEntry(type)->pName);
    return 1;
}

// defringe.rename(message, from, to): message with every from replaced by to,
// so that messages name the user's file and not a temporary one.
int Rename(lua_State* L)
{
    size_t nMessage = 0, nFrom = 0, nTo = 0;
    const char* message = luaL_checklstring(L, 1, &nMessage);
    const char* from = luaL_checklstring(L, 2, &nFrom);
    const char* to = luaL_checklstring(L, 3, &nTo);
    luaL_Buffer b;
    luaL_buffinit(L, &b);
    const char* p = message;
    const char* end = message + nMessage;
    while (p < end) {
        // An empty "from" would match everywhere without moving on, so it counts as not found and
        // the message is copied unchanged.
        const char* hit = nFrom ? std::strstr(p, from) : nullptr;
        if (!hit) {
            luaL_addlstring(&b, p, static_cast<size_t>(end - p));
            break;
        }
        luaL_addlstring(&b, p, static_cast<size_t>(hit - p));
        luaL_addlstring(&b, to, nTo);
        // Continues after the match in the original message. Inserted text is not searched again,
        // so a "to" that contains "from" does not loop.
        p = hit + nFrom;
    }
    luaL_pushresult(&b);
    return 1;
}

void PushJob(lua_State* L, const SDefringeJob& job)
{
    // Hands each field to Lua by its C++ type, under the key that ForEachJobField supplies.
    // Integers stay numbers, and since 0 is true in Lua, a flag passed this way has to be compared
    // with 0.
    struct SPusher {
        lua_State* L;
        void operator()(const char* key, const std::string& value) const
        {
            lua_pushstring(L, value.c_str());
            lua_setfield(L, -2, key);
        }
        void operator()(const char* key, int value) const
        {
            lua_pushinteger(L, value);
            lua_setfield(L, -2, key);
        }
    };
    lua_newtable(L);
    ForEachJobField(job, SPusher{L});
}

// The filter's protect-colour variant, for --protect-colour: the
// FringeRemoval command's behaviour and texts with the variant decision.
int FringeRemovalProtectColour(lua_State* L)
{
    return kelFringeRemovalCommand(L, true);
}

int RunScript(lua_State* L)
{
    const char** status = static_cast<const char**>(lua_touserdata(L, 1));
    const luaL_Reg functions[] = {{"clock", Clock},
                                  {"progress", Progress},
                                  {"info", Info},
                                  {"warning", Warning},
                                  {"step", Step},
                                  {"cancelrequested", CancelRequested},
                                  {"mask", MaskPicture},
                                  {"filter", LuaFilterFringe},
                                  {"review", LuaWriteReviewImages},
                                  {"temporary", Temporary},
                                  {"commit", Commit},
                                  {"done", Done},
                                  {"stdin", Stdin},
                                  {"filetype", FileType},
                                  {"rename", Rename},
                                  {"registerplanes", RegisterPlanes},
                                  {"measureplanes", MeasurePlanes},
                                  {nullptr, nullptr}};
    lua_newtable(L);
    for (const luaL_Reg* f = functions; f->name; ++f) {
        lua_pushcfunction(L, f->func);
        lua_setfield(L, -2, f->name);
    }
    lua_setfield(L, LUA_GLOBALSINDEX, "defringe");
    lua_pushcfunction(L, FringeRemovalProtectColour);
    lua_setfield(L, LUA_GLOBALSINDEX, "FringeRemovalProtectColour");
    lua_getfield(L, LUA_GLOBALSINDEX, "require");
    lua_pushstring(L, kel::lua::c_szModuleName);
    lua_call(L, 1, 0);
    if (luaL_loadbuffer(L, c_szDefringeWorkerScript, std::strlen(c_szDefringeWorkerScript),
                        "=defringe worker"))
        return lua_error(L);
    PushJob(L, g_pState->job);
    lua_call(L, 1, 1);
    const char* result = lua_tostring(L, -1);
    *status = result && !std::strcmp(result, "cancelled") ? "cancelled" : "done";
    return 0;
}

int RunJob()
{
    std::string sError;
    if (!ReadJob(c_nWorkerJobFd, &g_pState->job, &sError)) {
        Report("E defringe worker: " + sError);
        return eWorkerFailed;
    }
    const SDefringeJob& job = g_pState->job;
    kel::imageio::SetCodecThreads(static_cast<unsigned>(std::max(1, job.nCodecThreads)));
    kel::imageio::SetCodecThreadsShared(job.bSharedCpus != 0);
    // The page and the filter's result are large blocks: their pages are
    // made on the worker's CPUs, and given back while the work goes on.
    // Page faults contend: two threads halve the time, four add little
    // (100 MiB: 34 ms on one, 18 on two, 17 on four); more are not known
    // to help.
    kel::SetPopulateThreads(static_cast<unsigned>(std::min(4, std::max(1, job.nCodecThreads))));
    kel::SetBackgroundRelease(true);
    const std::string name = job.sInput == "-" ? "standard input" : job.sInput;
    // A request left over under this process's key belongs to an earlier
    // process with the same key; only requests from now on count.
    TakeOwnCancelRequest();
    Report("R");
    if (!ConfigureLog(job.sLogConfig, &sError)) {
        Report("E " + sError);
        return eWorkerSetupBroken;
    }
    CScriptHost host;
    if (!host.LoadPlugin(job.sPlugin, &sError)) {
        Report("E " + sError);
        return eWorkerSetupBroken;
    }
    // --register off runs the filter alone: the registration plug-in is not
    // even loaded then.
    if (job.sRegister != "off" && !host.LoadPlugin(job.sRegistrationPlugin, &sError)) {
        Report("E " + sError);
        return eWorkerSetupBroken;
    }
    if (job.bCheckOnly)
        return eWorkerDone;
    const char* status = nullptr;
    lua_State* L = host.State();
    if (lua_cpcall(L, RunScript, &status) != 0) {
        Report("E " + CleanWorkerMessage(lua_tostring(L, -1), name));
        return eWorkerFailed;
    }
    if (!std::strcmp(status, "cancelled")) {
        Report("C");
        return eWorkerCancelled;
    }
    return eWorkerDone;
}

} // namespace

bool LuaValueToJson(lua_State* L, int index, std::string* json, std::string* error)
{
    // Makes a relative index absolute, as AddJson requires: with 5 values on the stack, -1 becomes
    // 5 + 1 - 1 = 5.
    if (index < 0)
        index = lua_gettop(L) + 1 + index;
    json->clear();
    // On failure the text may hold the part written so far, so callers should use it only when the
    // result is true.
    const char* why = AddJson(L, *json, index, 0);
    if (why)
        *error = why;
    return why == nullptr;
}

// A message from a Lua error without the script's position ("defringe
// worker:32: "), naming the file when it does not already.
std::string CleanWorkerMessage(const char* message, const std::string& name)
{
    // An error value that is neither string nor number arrives as null. With the name "a.png",
    // "defringe worker:32: bad size" becomes "a.png: bad size", and "defringe worker:32: a.png:
    // bad size" gives the same text without repeating the name.
    std::string text = message ? message : "unknown error";
    const std::string chunk = "defringe worker:";
    if (text.compare(0, chunk.size(), chunk) == 0) {
        std::string::size_type p = chunk.size();
        while (p < text.size() && text[p] >= '0' && text[p] <= '9')
            ++p;
        if (p < text.size() && text[p] == ':')
            ++p;
        while (p < text.size() && text[p] == ' ')
            ++p;
        text = text.substr(p);
    }
    if (text.compare(0, name.size(), name) != 0)
        text = name + ": " + text;
    return text;
}

int RunDefringeWorker()
{
    // A file size limit makes writes fail with EFBIG, reported as such,
    // rather than ending the worker.
    signal(SIGXFSZ, SIG_IGN);
    // Blocks of a page's size (the file's bytes, images) are mapped on their
    // own and given back when freed. Left to itself, malloc raises that limit
    // to the largest block freed so far, and a file read twice (its pages
    // counted, then loaded) would stay in the heap through the filter.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 4 << 20);
    // Every codec thread would otherwise get a heap of its own, each keeping
    // the decoder's and encoder's buffers after they are freed: 7 MiB on a
    // 300 dpi page on ten threads, while both images are held. Two heaps
    // cost no measurable time (the threads allocate once per band).
    mallopt(M_ARENA_MAX, 2);
    SWorkerState state;
    g_pState = &state;
    int code = eWorkerFailed;
    try {
        code = RunJob();
    } catch (const std::exception& e) {
        const std::string name = state.job.sInput == "-" ? "standard input" : state.job.sInput;
        Report("E " + name + ": " + e.what());
        code = eWorkerFailed;
    }
    RemoveTemporaries();
    RemoveOwnCancelSemaphore();
    g_pState = nullptr;
    return code;
}

} // namespace tools
} // namespace kel
