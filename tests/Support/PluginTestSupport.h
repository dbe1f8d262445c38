// The frame of the plug-in command tests: a real Lua state with the kelbitmap
// module and the plug-in registered, a CallBack that records the texts, and
// the cancellation flag of the process. Each test executable links one
// plug-in, whose register_in_engine this calls.
#ifndef KEL_PLUGIN_TEST_SUPPORT_H
#define KEL_PLUGIN_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BitmapBuffer.h"
#include "CancelSemaphore.h"
#include "LuaBitmap.h"
#include "TestSupport.h"

extern "C" int register_in_engine(lua_State* L);

namespace kel {
namespace test {

using Texts = std::vector<std::string>;

// The cancellation flag of this process, as the host's requester raises it.
inline int CancelSet(pid_t pid) { return kel::cancel::OpenOrCreateSet(kel::cancel::Key(".", pid)); }
inline void RequestCancel(pid_t pid) { kel::cancel::SetValue(CancelSet(pid), 1); }
inline int CancelValue(pid_t pid) { return kel::cancel::Value(CancelSet(pid)); }
inline void RemoveCancelSet(pid_t pid) { kel::cancel::RemoveSet(CancelSet(pid)); }

inline std::vector<unsigned char> AllBytes(const BitmapBuffer& bitmap)
{
    return std::vector<unsigned char>(bitmap.Data(),
                                      bitmap.Data() + static_cast<size_t>(bitmap.Stride()) * bitmap.Height());
}

// Public throughout: a child process of a test may drive it from outside.
class CPluginTest : public ::testing::Test {
public:
    // szCall: the command's call that Call() makes by default.
    explicit CPluginTest(const char* szCall) : m_sDefaultCall(szCall) {}

    void SetUp() override
    {
        // A folder of its own makes the cancellation key of this process
        // unique: processes running side by side in one folder share a key
        // whenever their ids agree in the low 8 bits.
        m_pFolder.reset(new CTempDir);
        m_sPreviousFolder = std::filesystem::current_path().string();
        std::filesystem::current_path(m_pFolder->path());
        RemoveCancelSet(getpid());
        kel::lua::OpenKelBitmap(m_lua);
        testing::internal::CaptureStdout();
        register_in_engine(m_lua);
        m_sRegistration = testing::internal::GetCapturedStdout();
        lua_pushlightuserdata(m_lua, this);
        lua_pushcclosure(m_lua, &CPluginTest::CallBack, 1);
        lua_setglobal(m_lua, "CallBack");
        ASSERT_EQ("", m_lua.run("function pack(...) return {n = select('#', ...), ...} end"));
    }
    void TearDown() override
    {
        RemoveCancelSet(getpid());
        std::filesystem::current_path(m_sPreviousFolder);
    }

    static int CallBack(lua_State* L)
    {
        auto* self = static_cast<CPluginTest*>(lua_touserdata(L, lua_upvalueindex(1)));
        self->m_vTexts.push_back(luaL_checkstring(L, 1));
        if (self->m_onText)
            self->m_onText(self->m_vTexts.back());
        return 0;
    }

    // Sets the global `input` to a new image userdata owning bitmap.
    BitmapBuffer* SetInput(std::unique_ptr<BitmapBuffer> bitmap)
    {
        BitmapBuffer* pBitmap = bitmap.get();
        EXPECT_NE(nullptr, kel::lua::PushImage(m_lua, std::move(bitmap)));
        lua_setglobal(m_lua, "input");
        return pBitmap;
    }

    // Runs `out = pack(<call>)`; returns the Lua error, "" when none.
    std::string Call() { return Call(m_sDefaultCall); }
    std::string Call(const std::string& call)
    {
        m_vTexts.clear();
        return m_lua.run("out = pack(" + call + ")");
    }
    // The image out[1], or null.
    BitmapBuffer* Result()
    {
        m_lua.run("result = out[1]");
        lua_getglobal(m_lua, "result");
        BitmapBuffer* pResult = kel::lua::ToImage(m_lua, -1);
        lua_pop(m_lua, 1);
        return pResult;
    }

    std::string m_sDefaultCall;
    std::unique_ptr<CTempDir> m_pFolder;
    std::string m_sPreviousFolder;
    CLuaState m_lua;
    std::string m_sRegistration;
    Texts m_vTexts;
    std::function<void(const std::string&)> m_onText;
};

} // namespace test
} // namespace kel

#endif // KEL_PLUGIN_TEST_SUPPORT_H
