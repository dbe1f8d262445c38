// Cancellation sets left behind: a stock interpreter that ran FringeRemoval
// used to leave its set (one per process), and kelcancel aimed at a process
// that does not exist must refuse without making one.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "LoadTestSupport.h"
#include "TestSupport.h"

namespace {

using kel::test::CancelKeyText;
using kel::test::RunChild;
using kel::test::SChildEnd;
using kel::test::SChildOptions;
using kel::test::SemaphoreKeys;

// The keys must be in ascending order, as binary_search requires; in an unsorted list a key could
// be missed.
bool Contains(const std::vector<std::string>& keys, const std::string& key)
{
    return std::binary_search(keys.begin(), keys.end(), key);
}

// The build defines a path for each interpreter it offers; with neither defined the list is empty
// and the test using it is skipped.
std::vector<std::string> Interpreters()
{
    std::vector<std::string> vPaths;
#ifdef KEL_TEST_LUA5_1
    vPaths.push_back(KEL_TEST_LUA5_1);
#endif
#ifdef KEL_TEST_LUAJIT
    vPaths.push_back(KEL_TEST_LUAJIT);
#endif
    return vPaths;
}

TEST(CancelSetsTest, StockInterpreterRunsLeaveNoSet)
{
    const std::vector<std::string> vInterpreters = Interpreters();
    if (vInterpreters.empty())
        GTEST_SKIP() << "no stock interpreter";
    kel::test::CTempDir folder;
    constexpr int c_nRuns = 10;
    for (const std::string& sInterpreter : vInterpreters) {
        int nLeft = 0, nChecked = 0;
        for (int i = 0; i < c_nRuns; ++i) {
            // Listed before the run, so that a set already there is not blamed on this child.
            const std::vector<std::string> vBefore = SemaphoreKeys();
            SChildOptions options;
            options.vArgv = {sInterpreter, KEL_TEST_SOURCE_DIR "/examples/stock-lua.lua", KEL_TEST_BUILD_DIR,
                             KEL_TEST_SOURCE_DIR "/examples/sample-page.png", folder.file("out.png")};
            options.sFolder = folder.path();
            const SChildEnd end = RunChild(options);
            ASSERT_TRUE(end.bExited && end.nCode == 0) << end.describe();
            // Proves that FringeRemoval really ran to its end; a script that never reached it
            // would leave no set either, and the check would mean nothing.
            ASSERT_NE(end.sErr.find("FringeRemoval:OK"), std::string::npos) << end.sErr;
            // The key depends on the child's process id, so it can be worked out only after the
            // run. ftok keeps just the low 8 bits of that id: in one folder, 4660 and 4916 (0x1234
            // and 0x1334) share a key, which is why a set of another process can be in the way.
            const std::string sKey = CancelKeyText(folder.path(), end.nPid);
            if (Contains(vBefore, sKey))
                continue;  // somebody else's set under the same key
            ++nChecked;
            if (Contains(SemaphoreKeys(), sKey))
                ++nLeft;
        }
        // Runs skipped for a taken key add nothing to this count; the line printed below tells how
        // many the result rests on.
        EXPECT_EQ(nLeft, 0) << sInterpreter;
        std::cout << "[ figure ] " << sInterpreter << ": " << nChecked << " of " << c_nRuns
                  << " runs of examples/stock-lua.lua checked, sets left: " << nLeft << std::endl;
    }
}

TEST(CancelSetsTest, KelcancelRefusesAProcessThatDoesNotExist)
{
    kel::test::CTempDir folder;
    // A process that has ended (and been reaped): its id names nobody now.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    // _exit ends the child at once, without flushing the inherited output buffers or running the
    // parent's exit handlers; falling through would run the remaining tests twice.
    if (child == 0)
        _exit(0);
    int nStatus = 0;
    // Until it is reaped, an ended child stays a zombie whose id still counts as existing, so the
    // wait must come before kelcancel runs.
    ASSERT_EQ(waitpid(child, &nStatus, 0), child);
    const std::string sKey = CancelKeyText(folder.path(), child);
    // Taken before kelcancel starts: if the key is already in use, finding it afterwards says
    // nothing about kelcancel, and the last check is left out.
    const bool bKeyTaken = Contains(SemaphoreKeys(), sKey);
    SChildOptions options;
    options.vArgv = {KEL_TEST_KELCANCEL, std::to_string(child)};
    options.sFolder = folder.path();
    const SChildEnd end = RunChild(options);
    // The exit code and the message are checked even when the key was taken, since the refusal
    // does not depend on the set.
    EXPECT_TRUE(end.bExited && end.nCode == 1) << end.describe();
    EXPECT_NE(end.sErr.find("no such process"), std::string::npos) << end.sErr;
    if (!bKeyTaken) {
        EXPECT_FALSE(Contains(SemaphoreKeys(), sKey)) << "kelcancel made a set for a dead process";
    }
}

} // namespace
