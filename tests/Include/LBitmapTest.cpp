/*
 * Checks how an image is wrapped as a Lua userdata and how such a value is recognised again.
 * pushBitmap makes the userdata and gives it the metatable registered as "LBitmap"; testBitmap and
 * checkBitmap go by that metatable, the first answering null and the second raising a Lua error,
 * while toBitmap takes userdata of other types too. The fixture registers an empty metatable
 * before each test, and Call runs a function under lua_pcall so that a raised error comes back as
 * text.
 */
#include "LBitmap.h"

#include <gtest/gtest.h>
#include <log4cplus/loglevel.h>

#include <memory>
#include <sstream>
#include <string>

#include "MessagingTestSupport.h"

namespace {

using kel::test::CLogRecorder;

// The checks raise Lua errors; they run inside lua_pcall of these functions,
// whose frames hold nothing with a destructor.
int CallCheckBitmap(lua_State* L)
{
    lua_pushlightuserdata(L, checkBitmap(L, 1));
    return 1;
}

// The address Lua itself reports for the argument, kept so that a test can compare it with what
// toBitmap returned.
void* g_pArgumentBlock = nullptr;

int CallToBitmap(lua_State* L)
{
    g_pArgumentBlock = lua_touserdata(L, 1);
    lua_pushlightuserdata(L, toBitmap(L, 1));
    return 1;
}

class LBitmapTest : public ::testing::Test {
protected:
    // The row stride is 640 * 3 = 1920 bytes, without padding. The metatable stays in the registry
    // after the pop, which takes it off the stack so that tests start with height 0.
    LBitmapTest() : m_image(640, 480, 1920, eImageFormatRGB24, 300, 0, nullptr, false)
    {
        luaL_newmetatable(m_lua, "LBitmap");
        lua_pop(m_lua, 1);
    }

    // Calls f(value) under lua_pcall, with `push` pushing the value. Returns
    // "" and the result, or the error message.
    std::string Call(lua_CFunction f, void (*push)(lua_State*), void** result)
    {
        lua_pushcfunction(m_lua, f);
        push(m_lua);
        std::string sError;
        if (lua_pcall(m_lua, 1, 1, 0) != 0)
            sError = lua_tostring(m_lua, -1);
        else
            *result = lua_touserdata(m_lua, -1);
        // One value is on the stack either way, the result or the message. The message is copied
        // into sError before this, because Lua may free the string once it is popped.
        lua_pop(m_lua, 1);
        return sError;
    }

    kel::test::CLuaState m_lua;
    BitmapBuffer m_image;
};

TEST_F(LBitmapTest, EmptyLBitmapHasNoFormat)
{
    LBitmap empty(nullptr);
    EXPECT_EQ(empty.format(), -1);
    EXPECT_EQ(empty.GetBitmapBuffer(), nullptr);
    EXPECT_EQ(empty.m_nSelf, 0);
    LBitmap full(&m_image);
    EXPECT_EQ(full.format(), 3);
    EXPECT_EQ(full.GetBitmapBuffer(), &m_image);
}

TEST_F(LBitmapTest, PushOfNoImagePushesNothing)
{
    CLogRecorder recorder(log4cplus::DEBUG_LOG_LEVEL);
    // The nil marks the height before the call: a height still at 1 shows that nothing was pushed.
    lua_pushnil(m_lua);
    EXPECT_EQ(pushBitmap(m_lua, nullptr), nullptr);
    EXPECT_EQ(lua_gettop(m_lua), 1);
    EXPECT_TRUE(recorder.records().empty());
}

TEST_F(LBitmapTest, PushWrapsTheImageInAnLBitmapUserdata)
{
    lua_pushnil(m_lua);
    LBitmap* pBitmap = pushBitmap(m_lua, &m_image);
    ASSERT_EQ(lua_gettop(m_lua), 2);
    ASSERT_EQ(lua_type(m_lua, -1), LUA_TUSERDATA);
    EXPECT_EQ(lua_touserdata(m_lua, -1), pBitmap);
    EXPECT_EQ(lua_objlen(m_lua, -1), sizeof(LBitmap));
    EXPECT_EQ(pBitmap->m_pBitmapBuffer, &m_image);
    EXPECT_EQ(pBitmap->m_nSelf, reinterpret_cast<std::intptr_t>(pBitmap));
    EXPECT_EQ(pBitmap->format(), 3);

    ASSERT_TRUE(lua_getmetatable(m_lua, -1));
    luaL_getmetatable(m_lua, "LBitmap");
    EXPECT_TRUE(lua_rawequal(m_lua, -1, -2));
    lua_pop(m_lua, 2);

    EXPECT_EQ(testBitmap(m_lua, -1), pBitmap);
    lua_pushcfunction(m_lua, CallCheckBitmap);
    // With the function now on top, the userdata is at -2; the copy is the argument and the
    // original stays for the last height check.
    lua_pushvalue(m_lua, -2);
    ASSERT_EQ(lua_pcall(m_lua, 1, 1, 0), 0) << lua_tostring(m_lua, -1);
    EXPECT_EQ(lua_touserdata(m_lua, -1), pBitmap);
    lua_pop(m_lua, 1);
    EXPECT_EQ(lua_gettop(m_lua), 2);
}

TEST_F(LBitmapTest, PushWithoutTheRegistryMetatableLeavesNone)
{
    // Setting the field to nil takes away the entry that the fixture's constructor registered.
    lua_pushnil(m_lua);
    lua_setfield(m_lua, LUA_REGISTRYINDEX, "LBitmap");
    ASSERT_NE(pushBitmap(m_lua, &m_image), nullptr);
    EXPECT_EQ(lua_gettop(m_lua), 1);
    EXPECT_FALSE(lua_getmetatable(m_lua, -1));
}

TEST_F(LBitmapTest, PushLogsThreeDebugRecordsWhenEnabled)
{
    CLogRecorder recorder(log4cplus::DEBUG_LOG_LEVEL);
    LBitmap* pBitmap = pushBitmap(m_lua, &m_image);
    // The first record holds the userdata's address as a decimal integer, the second the image's
    // address as a stream prints a pointer, so the expected text is made the same way.
    std::ostringstream address;
    address << static_cast<const void*>(&m_image);
    const std::string expected[] = {
        "pushBitmap : " + std::to_string(reinterpret_cast<std::intptr_t>(pBitmap)),
        "pushBitmap image : " + address.str(),
        "pushBitmap image w,h: 640 480",
    };
    ASSERT_EQ(recorder.records().size(), 3u);
    for (int i = 0; i < 3; ++i) {
        const kel::test::SLogRecord& record = recorder.records()[i];
        EXPECT_EQ(record.sMessage, expected[i]);
        EXPECT_EQ(record.nLevel, 10000);
        EXPECT_NE(record.sFile.find("LBitmap.h"), std::string::npos) << record.sFile;
        EXPECT_TRUE(kel::test::ComesFromLogStatement(record)) << record.sFile << ":" << record.nLine;
        if (i > 0) {
            EXPECT_GT(record.nLine, recorder.records()[i - 1].nLine);
        }
    }
}

TEST_F(LBitmapTest, PushLogsNothingWhenDebugIsDisabled)
{
    CLogRecorder recorder(log4cplus::INFO_LOG_LEVEL);
    ASSERT_NE(pushBitmap(m_lua, &m_image), nullptr);
    EXPECT_TRUE(recorder.records().empty());
}

struct SWrongValue {
    const char* szWhat;
    void (*fPush)(lua_State*);
    const char* szMessage;
};

// The order counts: another test takes element 5, the other userdata, by index. Light userdata is
// refused with the first message although its type name is also "userdata"; full userdata with a
// wrong or absent metatable gets the second.
const SWrongValue c_aWrongValues[] = {
    {"number", [](lua_State* L) { lua_pushnumber(L, 3); }, "userdata expected, got number"},
    {"string", [](lua_State* L) { lua_pushliteral(L, "image"); }, "userdata expected, got string"},
    {"table", [](lua_State* L) { lua_newtable(L); }, "userdata expected, got table"},
    {"nil", [](lua_State* L) { lua_pushnil(L); }, "userdata expected, got nil"},
    {"light userdata", [](lua_State* L) { lua_pushlightuserdata(L, L); }, "userdata expected, got userdata"},
    {"other userdata",
     [](lua_State* L) {
         // The block has the right size and contents, so the metatable alone makes it wrong.
         new (lua_newuserdata(L, sizeof(LBitmap))) LBitmap(nullptr);
         luaL_newmetatable(L, "OtherType");
         lua_setmetatable(L, -2);
     },
     "LBitmap expected, got userdata"},
    {"userdata without metatable", [](lua_State* L) { lua_newuserdata(L, sizeof(LBitmap)); },
     "LBitmap expected, got userdata"},
};

TEST_F(LBitmapTest, CheckRaisesTheLuaArgumentError)
{
    for (const SWrongValue& value : c_aWrongValues) {
        void* pResult = nullptr;
        const std::string sError = Call(CallCheckBitmap, value.fPush, &pResult);
        EXPECT_NE(sError.find("bad argument #1"), std::string::npos) << value.szWhat << ": " << sError;
        EXPECT_NE(sError.find(value.szMessage), std::string::npos) << value.szWhat << ": " << sError;
        EXPECT_EQ(lua_gettop(m_lua), 0);
    }
}

TEST_F(LBitmapTest, TestAnswersWithoutRaising)
{
    for (const SWrongValue& value : c_aWrongValues) {
        value.fPush(m_lua);
        // No lua_pcall surrounds these calls, so a raised error would end the test program. The
        // same value is asked for from the top and from the bottom of the stack.
        EXPECT_EQ(testBitmap(m_lua, -1), nullptr) << value.szWhat;
        EXPECT_EQ(testBitmap(m_lua, 1), nullptr) << value.szWhat;
        EXPECT_EQ(lua_gettop(m_lua), 1) << value.szWhat;
        lua_settop(m_lua, 0);
    }
    EXPECT_EQ(testBitmap(m_lua, 5), nullptr) << "no value at all";
}

TEST_F(LBitmapTest, ToBitmapIgnoresTheMetatableAndReportsNonUserdata)
{
    struct SCase {
        const char* szWhat;
        void (*fPush)(lua_State*);
        bool bReported;
    };
    const SCase cases[] = {
        {"light userdata", [](lua_State* L) { lua_pushlightuserdata(L, L); }, false},
        {"other userdata", c_aWrongValues[5].fPush, false},
        {"number", [](lua_State* L) { lua_pushnumber(L, 3); }, true},
        {"string", [](lua_State* L) { lua_pushliteral(L, "image"); }, true},
    };
    for (const SCase& c : cases) {
        CLogRecorder recorder(log4cplus::ERROR_LOG_LEVEL);
        // A non-null start value, so that the null expected below must have come from the call.
        void* pResult = &pResult;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(Call(CallToBitmap, c.fPush, &pResult), "") << c.szWhat;
        const std::string sErrors = ::testing::internal::GetCapturedStderr();
        if (c.bReported) {
            EXPECT_EQ(pResult, nullptr) << c.szWhat;
            EXPECT_EQ(sErrors, "Error:##err_argumrnt_not_LBitmap##\n") << c.szWhat;
            ASSERT_EQ(recorder.records().size(), 1u) << c.szWhat;
            EXPECT_EQ(recorder.records()[0].sMessage, "Error:##err_argumrnt_not_LBitmap##");
        } else {
            EXPECT_NE(pResult, nullptr) << c.szWhat;
            EXPECT_EQ(pResult, g_pArgumentBlock) << c.szWhat;
            EXPECT_EQ(sErrors, "") << c.szWhat;
            EXPECT_TRUE(recorder.records().empty()) << c.szWhat;
        }
    }
}

} // namespace
