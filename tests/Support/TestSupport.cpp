/*
 * Gives tests a Lua state, a temporary folder and small file helpers. CLuaState and CTempDir
 * acquire their resource in the constructor, throw when that fails and release it in the
 * destructor. Chunks passed to run share one state, so globals set by one are visible to the next.
 */
#include "TestSupport.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>

namespace kel {
namespace test {

CLuaState::CLuaState() : m_pState(luaL_newstate())
{
    if (m_pState == nullptr)
        throw std::runtime_error("luaL_newstate failed");
    luaL_openlibs(m_pState);
}

CLuaState::~CLuaState() { lua_close(m_pState); }

std::string CLuaState::run(const std::string& chunk)
{
    const int top = lua_gettop(m_pState);
    std::string error;
    // A chunk that does not compile is never called; either failure leaves its error value on top
    // of the stack.
    if (luaL_loadstring(m_pState, chunk.c_str()) != 0 || lua_pcall(m_pState, 0, 0, 0) != 0) {
        // An error value that is neither string nor number gives null here. The text is copied
        // before lua_settop drops the value.
        const char* message = lua_tostring(m_pState, -1);
        error = message != nullptr ? message : "(error without message)";
    }
    lua_settop(m_pState, top);
    return error;
}

CTempDir::CTempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kel-test-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the created folder's name.
    if (mkdtemp(&pattern[0]) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_sPath = pattern;
}

CTempDir::~CTempDir()
{
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_sPath, ignored);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

bool FileExists(const std::string& path)
{
    struct stat st;
    // Folders count too, and a symbolic link counts only when its target exists.
    return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> FolderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace test
} // namespace kel
