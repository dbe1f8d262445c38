// What the host tools share: a Lua 5.1 state as the plug-ins expect it (the
// standard libraries, kelbitmap requireable), plug-in loading and the log
// configuration.
#ifndef KEL_TOOLS_SCRIPT_HOST_H
#define KEL_TOOLS_SCRIPT_HOST_H

extern "C" {
#include <lua.h>
}

#include <string>
#include <vector>

namespace kel {
namespace tools {

// Loads the shared library at path (dlopen, RTLD_NOW) and calls its
// register_in_engine with L, inside a protected call. Returns false with a
// message naming the file (and dlerror()'s text) when the file cannot be
// loaded, has no register_in_engine, or the registration raised an error.
// The library stays loaded for the life of the process.
bool LoadPlugin(lua_State* L, const std::string& path, std::string* error);

// kel::ConfigureLogging with the file given on the command line, else
// KEL_LOG_CONFIG, else the default. Returns false with a message when a named
// file cannot be read (the default configuration then holds).
bool ConfigureLog(const std::string& propertiesFile, std::string* error);

// The plug-in next to the running executable: <bindir>/<installed plug-in
// path>, else the build tree's <bin>/../lib/libFringeRemoval.so. Returns the
// installed path when neither exists, so that the error names it.
std::string DefaultPluginPath();

// The ChannelRegistration plug-in in the folder of the given plug-in.
std::string RegistrationPluginBeside(const std::string& pluginPath);

// The folder whose plug-ins kelhost loads by default: the installed one
// (<bindir>/<installed plug-in folder>), else the build tree's
// <bin>/../lib/kel/plugins. Empty when neither exists.
std::string DefaultPluginDir();

// The plug-ins in folder dir: every lib*.so in it, sorted by name, so that
// the order of registration is the same on every run. Returns false with a
// message naming the folder when it cannot be read.
bool ListPlugins(const std::string& dir, std::vector<std::string>* plugins, std::string* error);

class CScriptHost {
public:
    // A fresh state with the standard libraries and kelbitmap in
    // package.preload. Throws std::runtime_error when Lua cannot start.
    CScriptHost();
    ~CScriptHost();
    CScriptHost(const CScriptHost&) = delete;
    CScriptHost& operator=(const CScriptHost&) = delete;

    lua_State* State() const { return m_pState; }
    bool LoadPlugin(const std::string& path, std::string* error)
    {
        return tools::LoadPlugin(m_pState, path, error);
    }
    // Sets the global arg as the stock interpreter does (arg[0] = script,
    // arg[1..] = args), runs the script file ("-": standard input) with args
    // as its varargs and returns true, or false with Lua's message.
    bool RunScript(const std::string& script, const std::vector<std::string>& args,
                   std::string* error);

private:
    lua_State* m_pState;
};

} // namespace tools
} // namespace kel

#endif // KEL_TOOLS_SCRIPT_HOST_H
