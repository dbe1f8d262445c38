// The script callback channel with random texts: a text whose escaped form
// fits the chunk reaches CallBack byte for byte, once; any other text reaches
// nothing; no text ever runs as code or changes the caller's stack.
#include "OutputStuff.h"

extern "C" {
#include <lualib.h>
}

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

// The bytes a text takes between the chunk's quotes, counted apart from the
// code under test: backslash, quote, newline and carriage return are escaped.
size_t EscapedLength(const std::string& text)
{
    size_t length = 0;
    for (char c : text)
        length += c == '\\' || c == '\'' || c == '\n' || c == '\r' ? 2 : 1;
    return length;
}

// "coroutine.resume(coroutine.create(CallBack('" + text + "')))" and its NUL
// in 2000 bytes.
const size_t c_nMaxEscaped = 2000 - 1 - 44 - 4;

lua_State* NewState()
{
    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    const char* const script =
        "received = {}\n"
        "function CallBack(text) received[#received + 1] = text end\n"
        "injected = false\n";
    Check(luaL_dostring(L, script) == 0);
    return L;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static lua_State* L = NewState();
    // Overlong texts are reported on stderr; keep that out of the fuzzer's log.
    static std::ostringstream s_sink;
    static std::streambuf* s_pOld = std::cerr.rdbuf(s_sink.rdbuf());
    (void)s_pOld;
    s_sink.str("");

    // C strings end at the first NUL: the text is what comes before it.
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    Check(luaL_dostring(L, "received = {}") == 0);
    lua_pushinteger(L, 12345);
    const int top = lua_gettop(L);
    LuaCallBack(L, text.c_str());
    Check(lua_gettop(L) == top && lua_tointeger(L, -1) == 12345);
    lua_pop(L, 1);

    lua_getglobal(L, "received");
    const size_t count = lua_objlen(L, -1);
    if (EscapedLength(text) <= c_nMaxEscaped) {
        Check(count == 1);
        lua_rawgeti(L, -1, 1);
        size_t length = 0;
        const char* got = lua_tolstring(L, -1, &length);
        Check(got != nullptr && std::string(got, length) == text);
        lua_pop(L, 1);
        Check(s_sink.str().empty());
    } else {
        Check(count == 0);
        Check(s_sink.str().find("Error:String too long") != std::string::npos);
    }
    lua_pop(L, 1);
    lua_getglobal(L, "injected");
    Check(lua_isboolean(L, -1) && !lua_toboolean(L, -1));
    lua_pop(L, 1);
    return 0;
}
