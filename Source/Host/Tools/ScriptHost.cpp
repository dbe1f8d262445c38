/*
 * Runs Lua scripts in a state that CScriptHost owns, and finds and loads the shared libraries that
 * extend such a state. The constructor opens the standard libraries and kelbitmap; RunScript then
 * executes a script in that same state, so globals persist from one run to the next. LoadPlugin
 * calls a library's register_in_engine on the state it is given, which has to happen before a
 * script uses what the library registers. The path helpers start from the executable's folder and
 * try the installed layout before the build tree.
 */
#include "ScriptHost.h"

#include "CommonLogger.h"
#include "LuaBitmap.h"

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#ifndef KEL_PLUGIN_FROM_BINDIR
#define KEL_PLUGIN_FROM_BINDIR "../lib/kel/plugins/libFringeRemoval.so"
#endif
#ifndef KEL_PLUGINDIR_FROM_BINDIR
#define KEL_PLUGINDIR_FROM_BINDIR "../lib/kel/plugins"
#endif

namespace kel {
namespace tools {

namespace {

std::string Directory(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool IsDirectory(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The running executable's folder, empty when /proc does not say.
std::string ExecutableDir()
{
    // readlink adds no terminator, so one byte is held back for it.
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return std::string();
    buffer[n] = '\0';
    return Directory(buffer);
}

bool HasSuffix(const std::string& s, const char* suffix)
{
    const size_t n = std::strlen(suffix);
    // The length test comes first because s.size() - n would wrap around for a shorter string.
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Runs inside lua_cpcall, so that a Lua error raised while the arguments are
// pushed cannot unwind through C++ frames.
struct SScriptCall {
    const std::string* pScript;
    const std::vector<std::string>* pArgs;
};

// For script "a.lua" with arguments x and y, arg[0] is "a.lua", arg[1] is x and arg[2] is y; the
// chunk also receives x and y as its "..." values.
int SetArgAndLoad(lua_State* L)
{
    const SScriptCall* call = static_cast<const SScriptCall*>(lua_touserdata(L, 1));
    lua_settop(L, 0);
    lua_createtable(L, static_cast<int>(call->pArgs->size()), 1);
    lua_pushstring(L, call->pScript->c_str());
    lua_rawseti(L, -2, 0);
    for (size_t i = 0; i < call->pArgs->size(); ++i) {
        lua_pushstring(L, (*call->pArgs)[i].c_str());
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    // Takes the table off the stack and must precede the call below, since the script may read arg
    // at once.
    lua_setfield(L, LUA_GLOBALSINDEX, "arg");
    // "-" is standard input, as for the stock interpreter.
    const char* file = *call->pScript == "-" ? nullptr : call->pScript->c_str();
    if (luaL_loadfile(L, file) != 0)
        return lua_error(L);
    for (const std::string& a : *call->pArgs)
        lua_pushstring(L, a.c_str());
    lua_call(L, static_cast<int>(call->pArgs->size()), 0);
    return 0;
}

// A traceback for script errors, as the stock interpreter prints one.
int Traceback(lua_State* L)
{
    // An error object that is neither string nor number passes through unchanged, and RunScript
    // substitutes a fixed text.
    if (!lua_isstring(L, 1))
        return 1;
    lua_getfield(L, LUA_GLOBALSINDEX, "debug");
    // A script can overwrite the global debug; the plain message is then at the top again and is
    // returned without a traceback.
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return 1;
    }
    lua_getfield(L, -1, "traceback");
    if (!lua_isfunction(L, -1)) {
        lua_pop(L, 2);
        return 1;
    }
    lua_pushvalue(L, 1);
    // Level 2 leaves this handler itself out of the trace.
    lua_pushinteger(L, 2);
    lua_call(L, 2, 1);
    return 1;
}

int OpenState(lua_State* L)
{
    luaL_openlibs(L);
    if (!kel::lua::OpenKelBitmap(L))
        return luaL_error(L, "cannot make kelbitmap requireable");
    return 0;
}

} // namespace

bool LoadPlugin(lua_State* L, const std::string& path, std::string* error)
{
    dlerror();
    // RTLD_NOW makes unresolved symbols fail here, with a message, and not at a first call in
    // mid-script.
    void* handle = dlopen(path.c_str(), RTLD_NOW);
    if (!handle) {
        const char* why = dlerror();
        *error = "cannot load plug-in " + path + ": " + (why ? why : "unknown error");
        return false;
    }
    // Clears any earlier error, so that a non-null dlerror() after dlsym can only come from that
    // lookup.
    dlerror();
    void* symbol = dlsym(handle, "register_in_engine");
    const char* why = dlerror();
    if (!symbol || why) {
        *error = "plug-in " + path + " has no register_in_engine: " + (why ? why : "null symbol");
        dlclose(handle);
        return false;
    }
    lua_CFunction registerInEngine = reinterpret_cast<lua_CFunction>(symbol);
    const int top = lua_gettop(L);
    // From here on the library stays loaded, even when registration fails: the Lua state may
    // already hold functions whose code lives in it.
    if (lua_cpcall(L, registerInEngine, nullptr) != 0) {
        const char* message = lua_tostring(L, -1);
        *error = "plug-in " + path + ": registration failed: " + (message ? message : "?");
        // Popping comes after the copy into error, because message points into a string that Lua
        // may collect once it is off the stack.
        lua_settop(L, top);
        return false;
    }
    lua_settop(L, top);
    return true;
}

bool ConfigureLog(const std::string& propertiesFile, std::string* error)
{
    return kel::ConfigureLogging(propertiesFile.empty() ? nullptr : propertiesFile.c_str(), error);
}

std::string DefaultPluginPath()
{
    const std::string sBinDir = ExecutableDir();
    if (sBinDir.empty())
        return KEL_PLUGIN_FROM_BINDIR;
    const std::string sInstalled = sBinDir + "/" + KEL_PLUGIN_FROM_BINDIR;
    if (Exists(sInstalled))
        return sInstalled;
    const std::string sBuildTree = sBinDir + "/../lib/libFringeRemoval.so";
    if (Exists(sBuildTree))
        return sBuildTree;
    // With neither file present the installed path is still returned, so a later load error names
    // the expected place.
    return sInstalled;
}

std::string RegistrationPluginBeside(const std::string& pluginPath)
{
    const std::string::size_type nSlash = pluginPath.rfind('/');
    const std::string sDir = nSlash == std::string::npos ? "." : pluginPath.substr(0, nSlash);
    return sDir + "/libChannelRegistration.so";
}

// Unlike DefaultPluginPath, gives an empty string when neither folder exists.
std::string DefaultPluginDir()
{
    const std::string sBinDir = ExecutableDir();
    if (sBinDir.empty())
        return std::string();
    const std::string sInstalled = sBinDir + "/" + KEL_PLUGINDIR_FROM_BINDIR;
    if (IsDirectory(sInstalled))
        return sInstalled;
    const std::string sBuildTree = sBinDir + "/../lib/kel/plugins";
    if (IsDirectory(sBuildTree))
        return sBuildTree;
    return std::string();
}

bool ListPlugins(const std::string& dir, std::vector<std::string>* plugins, std::string* error)
{
    plugins->clear();
    DIR* d = opendir(dir.c_str());
    if (!d) {
        *error = "cannot read plug-in folder " + dir + ": " + std::strerror(errno);
        return false;
    }
    while (const dirent* e = readdir(d)) {
        const std::string sName = e->d_name;
        // A versioned name such as "libX.so.1" is left out.
        if (sName.compare(0, 3, "lib") == 0 && HasSuffix(sName, ".so"))
            plugins->push_back(dir + "/" + sName);
    }
    closedir(d);
    // readdir promises no order; sorting gives the same sequence on every run.
    std::sort(plugins->begin(), plugins->end());
    return true;
}

CScriptHost::CScriptHost()
    : m_pState(luaL_newstate())
{
    if (!m_pState)
        throw std::runtime_error("cannot create a Lua state");
    if (lua_cpcall(m_pState, OpenState, nullptr) != 0) {
        // The text is copied before lua_close frees it. The state is closed here because the
        // destructor does not run when a constructor throws.
        const std::string sMessage = lua_tostring(m_pState, -1) ? lua_tostring(m_pState, -1) : "?";
        lua_close(m_pState);
        throw std::runtime_error(sMessage);
    }
}

CScriptHost::~CScriptHost() { lua_close(m_pState); }

bool CScriptHost::RunScript(const std::string& script, const std::vector<std::string>& args,
                            std::string* error)
{
    lua_State* L = m_pState;
    const int top = lua_gettop(L);
    SScriptCall call{&script, &args};
    lua_pushcfunction(L, Traceback);
    lua_pushcfunction(L, SetArgAndLoad);
    lua_pushlightuserdata(L, &call);
    // The handler was pushed first, so it sits at top + 1: on an empty stack the handler is 1, the
    // function 2 and its argument 3. The call struct outlives this call, so a bare pointer to it
    // is enough.
    const bool bOk = lua_pcall(L, 1, 0, top + 1) == 0;
    if (!bOk) {
        const char* message = lua_tostring(L, -1);
        *error = message ? message : "(error object is not a string)";
    }
    // lua_pcall leaves the handler on the stack, and an error message above it on failure; both go
    // here, after the message has been copied.
    lua_settop(L, top);
    return bOk;
}

} // namespace tools
} // namespace kel
