#include "OutputStuff.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ProgressTestSupport.h"

namespace {

using kel::test::CCancelFolder;
namespace cancel = kel::cancel;

// Waits for a child and returns its exit code (-1 if it did not exit).
int ExitCodeOf(pid_t child)
{
    int nStatus = 0;
    if (waitpid(child, &nStatus, 0) != child || !WIFEXITED(nStatus))
        return -1;
    return WEXITSTATUS(nStatus);
}

TEST(CanceledTest, FirstPollCreatesAnOwnerOnlySetAndSeesNoRequest)
{
    CCancelFolder folder;
    ASSERT_EQ(folder.existingSet(), -1);
    EXPECT_FALSE(Canceled());
    const int nSet = folder.existingSet();
    ASSERT_NE(nSet, -1);
    struct semid_ds status {};
    ASSERT_TRUE(cancel::Status(nSet, &status));
    EXPECT_EQ(status.sem_perm.mode & 0777, 0600u);
    EXPECT_EQ(status.sem_nsems, 1u);
    EXPECT_EQ(folder.value(), 0);
    EXPECT_FALSE(Canceled());
}

TEST(CanceledTest, PendingRequestIsSeenOnceAndConsumed)
{
    CCancelFolder folder;
    folder.raiseRequest(3);  // the set made by another party, request already raised
    EXPECT_TRUE(Canceled());
    EXPECT_EQ(folder.value(), 0);
    EXPECT_FALSE(Canceled());
    folder.raiseRequest();
    EXPECT_TRUE(Canceled());
    EXPECT_FALSE(Canceled());
}

TEST(CanceledTest, RequestFromAnotherProcessCancelsTheNextPoll)
{
    CCancelFolder folder;
    EXPECT_FALSE(Canceled());
    const pid_t target = getpid();
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The requester: the target's folder by its own path, the target's id.
        const key_t key = cancel::Key(folder.path().c_str(), target);
        const int nSet = key == -1 ? -1 : cancel::OpenSet(key);
        _exit(nSet != -1 && cancel::SetValue(nSet, 1) ? 0 : 1);
    }
    ASSERT_EQ(ExitCodeOf(child), 0);
    EXPECT_EQ(folder.value(), 1);
    EXPECT_TRUE(Canceled());
    EXPECT_EQ(folder.value(), 0);
}

TEST(CanceledTest, SetThatCannotBeOpenedCountsAsNoRequest)
{
    // Root opens every set; a process of another user is refused one of mode
    // 0600. So a child gives up root and polls a set root made for it.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a poll as another user";
    CCancelFolder folder;
    ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
    int aPipe[2];
    ASSERT_EQ(pipe(aPipe), 0);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        close(aPipe[1]);
        char c;
        const bool bReady = read(aPipe[0], &c, 1) == 1;
        if (!bReady || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        _exit(Canceled() ? 1 : 0);
    }
    close(aPipe[0]);
    bool bCreated = false;
    const int nSet = cancel::OpenOrCreateSet(cancel::Key(".", child), &bCreated);
    const bool bPrepared = bCreated && cancel::SetValue(nSet, 1);
    EXPECT_EQ(write(aPipe[1], "x", 1), 1);
    close(aPipe[1]);
    const int nExit = ExitCodeOf(child);
    const int nValueAfter = bPrepared ? cancel::Value(nSet) : -1;
    if (nSet != -1)
        cancel::RemoveSet(nSet);
    ASSERT_TRUE(bPrepared) << "could not make the set for the child";
    EXPECT_EQ(nExit, 0) << "1: the child saw a request; 2: it could not become another user";
    EXPECT_EQ(nValueAfter, 1) << "the refused poll must not touch the set";
}

} // namespace

namespace {

// The sets a poll creates go when the library goes: RemoveCreatedSets is what
// the library's destructor function runs.
TEST(CanceledTest, SetsThePollsCreatedAreRemovedAtTheEnd)
{
    CCancelFolder folder;
    EXPECT_FALSE(Canceled());
    ASSERT_NE(folder.existingSet(), -1);
    // A forked child ending does not take its parent's set with it.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        cancel::RemoveCreatedSets();
        _exit(0);
    }
    ASSERT_EQ(ExitCodeOf(child), 0);
    EXPECT_NE(folder.existingSet(), -1) << "a child removed its parent's set";
    cancel::RemoveCreatedSets();
    EXPECT_EQ(folder.existingSet(), -1);
}

TEST(CanceledTest, SetWhoseRequestThePollTookIsRemovedAtTheEnd)
{
    // kelcancel before the first poll makes the set; the poll that answers
    // the request takes the set to its end.
    CCancelFolder folder;
    folder.raiseRequest();
    EXPECT_TRUE(Canceled());
    cancel::RemoveCreatedSets();
    EXPECT_EQ(folder.existingSet(), -1);
}

TEST(CanceledTest, SetsOthersCreatedStay)
{
    // A requester made the set before the first poll: it is not the poll's.
    CCancelFolder folder;
    folder.raiseRequest(0);
    EXPECT_FALSE(Canceled());
    cancel::RemoveCreatedSets();
    EXPECT_NE(folder.existingSet(), -1);
    // Removed and made anew by someone else: not the one the poll created.
    const int nOld = folder.existingSet();
    cancel::RemoveSet(nOld);
    EXPECT_FALSE(Canceled());  // creates one, remembered
    const int nPolled = folder.existingSet();
    cancel::RemoveSet(nPolled);
    folder.raiseRequest(0);
    cancel::RemoveCreatedSets();
    EXPECT_NE(folder.existingSet(), -1);
}

} // namespace
