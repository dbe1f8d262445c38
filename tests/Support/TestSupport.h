// Helpers shared by the test suites.
#ifndef KEL_TEST_SUPPORT_H
#define KEL_TEST_SUPPORT_H

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <string>
#include <vector>

namespace kel {
namespace test {

// A Lua 5.1 state with the standard libraries, closed on destruction.
class CLuaState {
public:
    CLuaState();
    ~CLuaState();
    CLuaState(const CLuaState&) = delete;
    CLuaState& operator=(const CLuaState&) = delete;
    lua_State* get() const { return m_pState; }
    operator lua_State*() const { return m_pState; }
    // Runs a chunk; returns "" on success, else the error message.
    std::string run(const std::string& chunk);

private:
    lua_State* m_pState;
};

// A fresh folder under $TMPDIR, removed with its content on destruction.
class CTempDir {
public:
    CTempDir();
    ~CTempDir();
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;
    const std::string& path() const { return m_sPath; }
    std::string file(const std::string& name) const { return m_sPath + "/" + name; }

private:
    std::string m_sPath;
};

// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);
// The names in a folder, sorted, "." and ".." aside; none when it cannot be read.
std::vector<std::string> FolderEntries(const std::string& folder);

} // namespace test
} // namespace kel

#endif // KEL_TEST_SUPPORT_H
