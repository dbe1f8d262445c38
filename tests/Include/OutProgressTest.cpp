/*
 * Drives outProgress with a hand-set clock and a script that records what it receives, to pin down
 * when a text goes out, what it says and how often the clock is read. Prime sends a first
 * percentage, which fixes the remembered value and stamp; At then moves the clock, calls
 * outProgress and drains the recorded texts through Take. As those statics carry over between
 * tests, a percentage passed to Prime must differ from the one sent last.
 */
#include "ProgressTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MessagingTestSupport.h"

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using kel::test::g_nClockReads;
using kel::test::g_tNow;
using Texts = std::vector<std::string>;

const char* const c_szName = "FringeRemoval";

// The statics outlive each test; every test starts by sending a percentage of
// its own, which puts them into a known state whatever ran before.
class OutProgressTest : public ::testing::Test {
protected:
    void SetUp() override { kel::test::InstallRecordingCallBack(m_lua); }

    // The ASSERT macros need a void function, and a failure leaves only Prime, not the test that
    // called it.
    void Prime(int percent)
    {
        ASSERT_TRUE(outProgress(m_lua, c_szName, percent));
        ASSERT_EQ(Take(), Texts{std::string(c_szName) + ":%" + std::to_string(percent)});
    }
    // The texts received since the last call.
    Texts Take()
    {
        const Texts texts = kel::test::ReceivedTexts(m_lua);
        m_lua.run("received = {}");
        return texts;
    }
    // Sends percent at time t; returns the texts that reached the script.
    Texts At(const ptime& t, int percent)
    {
        g_tNow = t;
        EXPECT_TRUE(outProgress(m_lua, c_szName, percent));
        return Take();
    }

    // Declared before the Lua state, so the working directory has changed before anything runs and
    // is restored only after the state has closed.
    kel::test::CCancelFolder m_folder;
    kel::test::CLuaState m_lua;
};

TEST_F(OutProgressTest, UnchangedPercentageRepeatsOnceTenWholeSecondsHavePassed)
{
    const ptime t0 = g_tNow = ptime(boost::gregorian::date(2026, 3, 1));
    Prime(500);
    const Texts repeat{"FringeRemoval:%500"};
    EXPECT_EQ(At(t0, 500), Texts{});
    EXPECT_EQ(At(t0 + milliseconds(9900), 500), Texts{});
    // The elapsed time counts in whole seconds: 9.999 s is still 9, so nothing is due.
    EXPECT_EQ(At(t0 + milliseconds(9999), 500), Texts{});
    EXPECT_EQ(At(t0 + seconds(10), 500), repeat);
    // The next repeat counts from the one just sent.
    EXPECT_EQ(At(t0 + seconds(19) + milliseconds(999), 500), Texts{});
    EXPECT_EQ(At(t0 + seconds(20), 500), repeat);
    // Ninety-nine seconds or ten, a long gap yields one text: 80 s after the last repeat, the
    // missed ones are not made up.
    EXPECT_EQ(At(t0 + seconds(100), 500), repeat);
}

TEST_F(OutProgressTest, ChangedPercentageGoesAtOnceWithoutAskingTheClock)
{
    const ptime t0 = g_tNow = ptime(boost::gregorian::date(2026, 3, 2));
    Prime(600);
    g_nClockReads = 0;
    EXPECT_EQ(At(t0, 601), Texts{"FringeRemoval:%601"});
    EXPECT_EQ(g_nClockReads, 1) << "only the stamp after the delivery";
    // 600 was sent before, but only the last one sent, 601, is compared, so going back is a change
    // too.
    EXPECT_EQ(At(t0, 600), Texts{"FringeRemoval:%600"});
    g_nClockReads = 0;
    EXPECT_EQ(At(t0, 600), Texts{});
    EXPECT_EQ(g_nClockReads, 1) << "an unchanged percentage asks the clock once";
}

TEST_F(OutProgressTest, ComposesNameColonPercentAndThePlainNumber)
{
    g_tNow = ptime(boost::gregorian::date(2026, 3, 3));
    EXPECT_TRUE(outProgress(m_lua, "Other", -7));
    EXPECT_TRUE(outProgress(m_lua, "", 40));
    EXPECT_TRUE(outProgress(m_lua, "it's", 1234567));
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas.
    EXPECT_EQ(Take(), (Texts{"Other:%-7", ":%40", "it's:%1234567"}));
}

TEST_F(OutProgressTest, PendingRequestStopsAndChangesNothing)
{
    const ptime t0 = g_tNow = ptime(boost::gregorian::date(2026, 3, 4));
    Prime(700);
    m_folder.raiseRequest();
    g_nClockReads = 0;
    // 701 would normally go out at once. If the cancelled call remembered it, the 700 sent at 9.9
    // s below would count as a change and reach the script.
    EXPECT_FALSE(outProgress(m_lua, c_szName, 701));
    EXPECT_EQ(Take(), Texts{});
    EXPECT_EQ(g_nClockReads, 0);
    EXPECT_EQ(m_folder.value(), 0) << "the request is consumed";

    // old and the stamp are those of the last text sent.
    EXPECT_EQ(At(t0 + milliseconds(9900), 700), Texts{});
    EXPECT_EQ(At(t0 + seconds(10), 700), Texts{"FringeRemoval:%700"});

    // Any non-zero value is a request, not just the default 1.
    m_folder.raiseRequest(5);
    EXPECT_FALSE(outProgress(m_lua, c_szName, 700));
    EXPECT_EQ(Take(), Texts{});
    EXPECT_EQ(At(t0 + seconds(10), 702), Texts{"FringeRemoval:%702"}) << "no new request: on as usual";
}

// Called from the script's CallBack, to make a delivery take time on the test clock.
int AdvanceClock(lua_State* L)
{
    g_tNow += seconds(static_cast<long>(luaL_checkinteger(L, 1)));
    return 0;
}

TEST_F(OutProgressTest, TenSecondsRunFromTheEndOfTheDelivery)
{
    const ptime t0 = g_tNow = ptime(boost::gregorian::date(2026, 3, 5));
    lua_register(m_lua, "AdvanceClock", AdvanceClock);
    // Replaces the CallBack from SetUp. Prime's delivery starts at t0 and ends at t0 + 3 s, where
    // the stamp is taken: 12.9 s is then 9.9 s later, 13 s exactly ten. A stamp taken before the
    // delivery would let the text out at 12.9 s.
    m_lua.run("function CallBack(text) received[#received + 1] = text; AdvanceClock(3) end");
    Prime(800);
    EXPECT_EQ(g_tNow, t0 + seconds(3));
    EXPECT_EQ(At(t0 + seconds(12) + milliseconds(900), 800), Texts{});
    EXPECT_EQ(At(t0 + seconds(13), 800), Texts{"FringeRemoval:%800"});
}

TEST_F(OutProgressTest, ClockSetBackHoldsRepeatsUntilItPassesTheStampByTenSeconds)
{
    const ptime t0 = g_tNow = ptime(boost::gregorian::date(2026, 3, 6));
    Prime(900);
    EXPECT_EQ(At(t0 - seconds(3600), 900), Texts{});
    // The call an hour back must leave the stamp at t0. Had it moved the stamp, 3605 s would seem
    // to have passed here and the text would repeat.
    EXPECT_EQ(At(t0 + seconds(5), 900), Texts{});
    EXPECT_EQ(At(t0 + seconds(10), 900), Texts{"FringeRemoval:%900"});
}

} // namespace
