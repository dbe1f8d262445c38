// Own source file, so that this outProgress's statics are untouched.
#include "ProgressTestSupport.h"

#include <gtest/gtest.h>

#include "MessagingTestSupport.h"

namespace {

// Zero differs from the initial old value of -1, so it goes out as a change. A second test here
// would find the statics already moved on from that starting state.
TEST(OutProgressFirstCallTest, FirstCallSendsZero)
{
    kel::test::CCancelFolder folder;
    kel::test::CLuaState lua;
    kel::test::InstallRecordingCallBack(lua);
    kel::test::g_nClockReads = 0;
    EXPECT_TRUE(outProgress(lua, "FringeRemoval", 0));
    EXPECT_EQ(kel::test::ReceivedTexts(lua), std::vector<std::string>{"FringeRemoval:%0"});
    EXPECT_EQ(kel::test::g_nClockReads, 2) << "the timer's start and the stamp after the delivery";
}

} // namespace
