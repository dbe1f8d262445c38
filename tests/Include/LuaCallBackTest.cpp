/*
 * Checks the channel that carries texts from C++ to a script's CallBack function: what arrives,
 * what is too long, what a faulty script does, and that the Lua lock is held during the call and
 * free after it. The fixture installs a CallBack that appends each text to the global table
 * received, Send passes a text on while capturing standard error, and ReceivedTexts reads the
 * table back. Tests that loop over cases empty received before each one.
 */
#include "OutputStuff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "MessagingTestSupport.h"

namespace {

using kel::test::ReceivedTexts;
using Texts = std::vector<std::string>;

class LuaCallBackTest : public ::testing::Test {
protected:
    void SetUp() override { kel::test::InstallRecordingCallBack(m_lua); }
    // Runs after each test, so a path that returns without releasing the lock fails the test that
    // took it.
    void TearDown() override { EXPECT_TRUE(kel::test::LuaLockIsFree()) << "the Lua lock was left held"; }

    // Sends text and returns what reached standard error.
    std::string Send(const std::string& text)
    {
        const int nTop = lua_gettop(m_lua);
        ::testing::internal::CaptureStderr();
        LuaCallBack(m_lua, text.c_str());
        const std::string sErrors = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(lua_gettop(m_lua), nTop) << "stack height changed";
        return sErrors;
    }

    kel::test::CLuaState m_lua;
};

TEST_F(LuaCallBackTest, StatusTextsArriveExactly)
{
    struct SCase {
        std::function<void(lua_State*)> fSend;
        const char* szExpected;
    };
    const SCase cases[] = {
        {[](lua_State* L) { outOK(L, "FringeRemoval"); }, "FringeRemoval:OK"},
        {[](lua_State* L) { outFAIL(L, "FringeRemoval"); }, "FringeRemoval:FAIL"},
        {[](lua_State* L) { outFAIL(L, "FringeRemoval", "Only RGB images supported."); },
         "FringeRemoval:FAIL - Only RGB images supported."},
        {[](lua_State* L) { outFALSE(L, "FringeRemoval"); }, "FringeRemoval:FALSE"},
    };
    for (const SCase& c : cases) {
        m_lua.run("received = {}");
        c.fSend(m_lua);
        EXPECT_EQ(ReceivedTexts(m_lua), Texts{c.szExpected});
    }
}

TEST_F(LuaCallBackTest, OverlongStatusTextIsReportedOnlyByTheChannel)
{
    // The composition is cut at 1999 characters without a word; the channel
    // then finds no room for the chunk and reports twice.
    const std::string sName(1995, 'n');
    ::testing::internal::CaptureStderr();
    // 1995 characters of name leave room for ":FAI", so the reason is lost before the text reaches
    // the channel.
    outFAIL(m_lua, sName.c_str(), "reason");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Error:String too long\nError:String too long\n");
    EXPECT_EQ(ReceivedTexts(m_lua), Texts{});
}

TEST_F(LuaCallBackTest, TextsArriveByteForByte)
{
    // Quotes, backslashes and line ends would break a quoted Lua string if they went in unescaped;
    // the last text would close the string and call error.
    const std::string texts[] = {
        "",
        "it's",
        "back\\slash and \\' and \\n",
        "line\nfeed\r\ncarriage\rreturn",
        "''''",
        "\"double\" ]] [[ ]=] -- not a comment",
        "\t\x01\x7f\xc3\xa9\xff",
        "')))  error('injected",
    };
    for (const std::string& text : texts) {
        m_lua.run("received = {}");
        EXPECT_EQ(Send(text), "");
        EXPECT_EQ(ReceivedTexts(m_lua), Texts{text});
    }
}

TEST_F(LuaCallBackTest, EscapedLengthDecidesWhatFits)
{
    const std::string sError = "Error:String too long\n";
    struct SCase {
        const char* szWhat;
        std::string sText;
        int nErrors;  // 0: delivered
    };
    // The length that counts is after escaping, where a quote, backslash or line feed takes two
    // characters: 975 quotes and an "a" make 1951 and fit, 976 line feeds make 1952 and do not. At
    // 1952 and 1955 one error is reported, at 1956 and 5000 two. The case ending in a backslash
    // comes to 1954 + 2 = 1956.
    const SCase cases[] = {
        {"1951 plain", std::string(1951, 'a'), 0},
        {"1951 escaped", std::string(975, '\'') + "a", 0},
        {"1952 plain", std::string(1952, 'a'), 1},
        {"1952 escaped", std::string(976, '\n'), 1},
        {"1955", std::string(1955, 'a'), 1},
        {"1956", std::string(1956, 'a'), 2},
        {"1956, escape split at the end", std::string(1954, 'a') + "\\", 2},
        {"5000", std::string(5000, 'a'), 2},
    };
    for (const SCase& c : cases) {
        m_lua.run("received = {}");
        std::string sExpected;
        for (int i = 0; i < c.nErrors; ++i)
            sExpected += sError;
        EXPECT_EQ(Send(c.sText), sExpected) << c.szWhat;
        EXPECT_EQ(ReceivedTexts(m_lua), c.nErrors == 0 ? Texts{c.sText} : Texts{}) << c.szWhat;
    }
}

TEST_F(LuaCallBackTest, LeavesTheCallersStackAlone)
{
    lua_pushinteger(m_lua, 7);
    lua_pushstring(m_lua, "kept");
    m_lua.run("function CallBack(text) return 1, 2, 3 end");
    Send("x");
    ASSERT_EQ(lua_gettop(m_lua), 2);
    EXPECT_EQ(lua_tointeger(m_lua, 1), 7);
    EXPECT_STREQ(lua_tostring(m_lua, 2), "kept");
}

TEST_F(LuaCallBackTest, ScriptFaultsAreAbsorbed)
{
    const char* scripts[] = {
        "CallBack = nil",
        "CallBack = 42",
        "function CallBack(text) received[#received + 1] = text; error('script fault') end",
        "coroutine = nil",
    };
    // The third script stores its text before it fails, so that text counts as received. Without
    // the coroutine library nothing arrives, even though CallBack is in place.
    const Texts expected[] = {{}, {}, {"x"}, {}};
    m_lua.run("saved_coroutine = coroutine");
    for (size_t i = 0; i < sizeof scripts / sizeof scripts[0]; ++i) {
        kel::test::InstallRecordingCallBack(m_lua);
        m_lua.run("coroutine = saved_coroutine");
        m_lua.run(scripts[i]);
        EXPECT_EQ(Send("x"), "") << scripts[i];
        EXPECT_EQ(ReceivedTexts(m_lua), expected[i]) << scripts[i];
        EXPECT_TRUE(kel::test::LuaLockIsFree()) << scripts[i];
    }
    // Nothing left broken for the next text.
    m_lua.run("coroutine = saved_coroutine");
    kel::test::InstallRecordingCallBack(m_lua);
    Send("after");
    EXPECT_EQ(ReceivedTexts(m_lua), Texts{"after"});
}

TEST_F(LuaCallBackTest, ReturnedFunctionRunsOnceAsCoroutine)
{
    // The event list shows the order: CallBack runs outside a coroutine, then the function it
    // returns starts without arguments and stops at its yield. Sending "two" does not resume it,
    // so 'resumed' is missing from the list.
    m_lua.run(
        "events = {}\n"
        "function CallBack(text)\n"
        "  events[#events + 1] = 'callback ' .. text .. (coroutine.running() and ' in coroutine' or '')\n"
        "  return function(...)\n"
        "    events[#events + 1] = 'started with ' .. select('#', ...) .. ' arguments'\n"
        "    coroutine.yield()\n"
        "    events[#events + 1] = 'resumed'\n"
        "  end\n"
        "end");
    Send("one");
    m_lua.run("function CallBack(text) events[#events + 1] = 'callback ' .. text end");
    Send("two");
    m_lua.run("received = events");
    EXPECT_EQ(ReceivedTexts(m_lua), (Texts{"callback one", "started with 0 arguments", "callback two"}));
}

// Starts a thread that takes the Lua lock and records whether it got it
// within 100 ms, while the script's CallBack is running.
std::thread g_contender;
std::atomic<bool> g_bContenderHasLock{false};

int TryLockElsewhere(lua_State* L)
{
    g_bContenderHasLock = false;
    // The thread is not joined here: it waits for the lock held during CallBack, so a join would
    // never end. Assigning over a thread that is still joinable terminates the program, so
    // CallBack may call this once before the test joins.
    g_contender = std::thread([] {
        lock_for_Lua();
        g_bContenderHasLock = true;
        lock_for_Lua_release();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    lua_pushboolean(L, g_bContenderHasLock);
    return 1;
}

TEST_F(LuaCallBackTest, HoldsTheLuaLockWhileTheScriptRuns)
{
    lua_register(m_lua, "TryLockElsewhere", TryLockElsewhere);
    m_lua.run("function CallBack(text) received[#received + 1] = tostring(TryLockElsewhere()) end");
    Send("x");
    // LuaCallBack has returned and released the lock, so the contender can finish; the flag is
    // read after the join.
    g_contender.join();
    EXPECT_EQ(ReceivedTexts(m_lua), Texts{"false"}) << "another thread took the lock during CallBack";
    EXPECT_TRUE(g_bContenderHasLock);
}

} // namespace
