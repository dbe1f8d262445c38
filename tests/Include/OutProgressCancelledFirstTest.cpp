// Own source file, so that this outProgress's statics are untouched.
#include "ProgressTestSupport.h"

#include <gtest/gtest.h>

#include "MessagingTestSupport.h"

namespace {

TEST(OutProgressCancelledFirstTest, CancelledFirstCallLeavesTheTimerUnsetAndMinusOneIsOld)
{
    kel::test::CCancelFolder folder;
    kel::test::CLuaState lua;
    kel::test::InstallRecordingCallBack(lua);
    folder.raiseRequest();
    kel::test::g_nClockReads = 0;
    EXPECT_FALSE(outProgress(lua, "FringeRemoval", 0));
    EXPECT_EQ(kel::test::g_nClockReads, 0) << "the timer must not start on a cancelled call";

    // -1 equals the initial old value and the timer has only just started.
    EXPECT_TRUE(outProgress(lua, "FringeRemoval", -1));
    EXPECT_EQ(kel::test::g_nClockReads, 2) << "the timer's start and the comparison";
    EXPECT_TRUE(kel::test::ReceivedTexts(lua).empty());
}

} // namespace
