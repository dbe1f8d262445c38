// Messaging shared by the host's plug-ins: texts to the host script, the
// status messages, the cancellation poll, error reports and the log pattern.
//
// Everything here is inline and keeps no state, so every plug-in library
// carries its own copy. The Lua symbols come from the host that loads the
// plug-in; lock_for_Lua from libkelbitmap, CommonLogger from libkellog.
#ifndef KEL_OUTPUT_STUFF_H
#define KEL_OUTPUT_STUFF_H

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <boost/algorithm/string/trim.hpp>
#include <log4cplus/loglevel.h>

#include <iostream>
#include <locale>
#include <sstream>
#include <string>

#include "BitmapBuffer.h"
#include "CancelSemaphore.h"
#include "CommonLogger.h"

// One record in the shared log at `level`. The level is asked first, with a
// handle of its own; the message (anything a std::ostream takes, chained with
// <<) is formatted only when the level is enabled, and the record carries the
// file and line of the statement itself.
#define KEL_LOG(level, message)                                                   \
    do {                                                                          \
        if (CommonLogger().isEnabledFor(level)) {                                 \
            std::ostringstream kelLogStream_;                                     \
            kelLogStream_ << message;                                             \
            CommonLogger().forcedLog((level), kelLogStream_.str(), __FILE__, __LINE__); \
        }                                                                         \
    } while (false)

namespace kel {

namespace detail {

// The bounded append of strlcat, over the bytes that `expand` makes of each
// source character (it writes one or two bytes to its second argument and
// returns how many).
template <class FExpand>
inline unsigned long AppendBounded(char* dst, const char* src, unsigned long size, FExpand expand)
{
    unsigned long nLength = 0;
    while (nLength < size && dst[nLength] != '\0')
        ++nLength;
    unsigned long nTotal = nLength;
    char aBytes[2];
    if (nLength == size) {
        // No terminator within size bytes: nothing may be written.
        for (; *src != '\0'; ++src)
            nTotal += expand(*src, aBytes);
        return nTotal;
    }
    char* pEnd = dst + nLength;
    unsigned long nRoom = size - nLength;
    for (; *src != '\0'; ++src) {
        const int nBytes = expand(*src, aBytes);
        for (int i = 0; i < nBytes && nRoom > 1; ++i, --nRoom)
            *pEnd++ = aBytes[i];
        nTotal += static_cast<unsigned long>(nBytes);
    }
    *pEnd = '\0';
    return nTotal;
}

inline int CopyByte(char c, char* out)
{
    out[0] = c;
    return 1;
}

// A byte as it stands in the body of a single-quoted Lua string literal.
inline int EscapeForLua(char c, char* out)
{
    switch (c) {
    case '\\': out[0] = '\\'; out[1] = '\\'; return 2;
    case '\'': out[0] = '\\'; out[1] = '\''; return 2;
    case '\n': out[0] = '\\'; out[1] = 'n'; return 2;
    case '\r': out[0] = '\\'; out[1] = 'r'; return 2;
    default: out[0] = c; return 1;
    }
}

// Holds the host's Lua lock for one scope, so that it is released on every
// way out, an exception from an error report included.
class CLuaLock {
public:
    CLuaLock() { lock_for_Lua(); }
    ~CLuaLock() { lock_for_Lua_release(); }
    CLuaLock(const CLuaLock&) = delete;
    CLuaLock& operator=(const CLuaLock&) = delete;
};

} // namespace detail

// Bounded copy: dst always ends with a NUL when size is 1 or more; returns the
// length of src, so a result of size or more means the copy was cut short.
inline unsigned long strlcpy(char* dst, const char* src, unsigned long size)
{
    const char* s = src;
    if (size > 1) {
        for (unsigned long nRoom = size - 1; nRoom != 0; --nRoom) {
            if ((*dst++ = *s++) == '\0')
                return static_cast<unsigned long>(s - src - 1);
        }
    }
    if (size != 0)
        *dst = '\0';
    while (*s != '\0')
        ++s;
    return static_cast<unsigned long>(s - src);
}

// Bounded append: returns the initial length of dst (at most size) plus the
// length of src, so a result of size or more means the append was cut short.
inline unsigned long strlcat(char* dst, const char* src, unsigned long size)
{
    return detail::AppendBounded(dst, src, size, detail::CopyByte);
}

} // namespace kel

// Reports an error: "Error:" and text (and, with a detail, a blank and the
// detail trimmed of surrounding whitespace in double quotes) as one line on
// standard error, and the same text at ERROR level in the shared log.
inline void kelError(const char* text, const char* detail = nullptr)
{
    if (detail != nullptr) {
        std::string sDetail(detail);
        boost::algorithm::trim(sDetail, std::locale());
        std::cerr << "Error:" << text << " \"" << sDetail << '"' << std::endl;
        KEL_LOG(log4cplus::ERROR_LOG_LEVEL, "Error:" << text << " \"" << sDetail << '"');
    } else {
        std::cerr << "Error:" << text << std::endl;
        KEL_LOG(log4cplus::ERROR_LOG_LEVEL, "Error:" << text);
    }
    std::cerr.flush();
}

// Delivers text to the script's global CallBack, under the host's Lua lock.
// The script's errors are absorbed and the stack is left as it was; a text
// whose escaped form does not fit the 2000-byte chunk is reported and lost.
inline void LuaCallBack(lua_State* L, const char* text)
{
    const kel::detail::CLuaLock lock;
    constexpr unsigned long c_nChunkSize = 2000;
    char szChunk[c_nChunkSize] = "coroutine.resume(coroutine.create(CallBack('";
    if (kel::detail::AppendBounded(szChunk, text, c_nChunkSize, kel::detail::EscapeForLua) >= c_nChunkSize)
        kelError("String too long");
    if (kel::strlcat(szChunk, "')))", c_nChunkSize) >= c_nChunkSize)
        kelError("String too long");
    const int nTop = lua_gettop(L);
    if (luaL_loadstring(L, szChunk) == 0)
        lua_pcall(L, 0, LUA_MULTRET, 0);
    lua_settop(L, nTop);
}

namespace kel {
namespace detail {

// Composes name + suffix (+ more) in a 2000-byte buffer, cut silently at 1999
// characters, and sends it.
inline void SendStatus(lua_State* L, const char* name, const char* suffix,
                       const char* separator = nullptr, const char* reason = nullptr)
{
    char szText[2000];
    kel::strlcpy(szText, name, sizeof szText);
    kel::strlcat(szText, suffix, sizeof szText);
    if (separator != nullptr) {
        kel::strlcat(szText, separator, sizeof szText);
        kel::strlcat(szText, reason, sizeof szText);
    }
    LuaCallBack(L, szText);
}

} // namespace detail
} // namespace kel

inline void outOK(lua_State* L, const char* name) { kel::detail::SendStatus(L, name, ":OK"); }
inline void outFAIL(lua_State* L, const char* name) { kel::detail::SendStatus(L, name, ":FAIL"); }
inline void outFAIL(lua_State* L, const char* name, const char* reason)
{
    kel::detail::SendStatus(L, name, ":FAIL", " - ", reason);
}
inline void outFALSE(lua_State* L, const char* name) { kel::detail::SendStatus(L, name, ":FALSE"); }

// One poll of the cancellation flag: semaphore 0 of the set under the key
// ftok(".", getpid()), non-zero meaning "cancel". True when a request was
// pending; the request is consumed.
//
// The set is created for the owner only (0600): with 0666 any local user could
// cancel other users' jobs. A failed ftok or read counts as no request, and
// the reset follows only a non-zero read, so a request raised just after a
// read of 0 is not cleared unseen. A set the poll created, or whose request it
// consumed, is removed when the library is unloaded or the process ends (see
// below).
inline bool Canceled()
{
    const key_t key = kel::cancel::OwnKey();
    if (key == static_cast<key_t>(-1))
        return false;
    bool bCreated = false;
    const int nSet = kel::cancel::OpenOrCreateSet(key, &bCreated);
    if (nSet == -1)
        return false;
    if (bCreated)
        kel::cancel::RememberCreatedSet(key, nSet);
    if (kel::cancel::Value(nSet) <= 0)
        return false;
    kel::cancel::SetValue(nSet, 0);
    // A requester made it before the first poll: it was meant for this
    // process, which now takes it to its end too.
    kel::cancel::RememberCreatedSet(key, nSet);
    return true;
}

namespace {

// Every library that polls removes, when it is unloaded or the process ends,
// the sets its own polls created: the key holds only 8 bits of the process
// id, so a set left behind would answer for a later process too.
__attribute__((destructor)) void kelRemovePolledCancelSets()
{
    kel::cancel::RemoveCreatedSets();
}

} // namespace

#endif // KEL_OUTPUT_STUFF_H
