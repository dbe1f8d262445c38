// The requester side of cancellation and the change mask, in-process.
#include "Cancel.h"
#include "CancelSemaphore.h"
#include "Mask.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

namespace kel {
namespace tools {
namespace {

// Opens the set under this process's own key; the result is -1 when there is none, which the case
// below uses to confirm removal.
int OwnSemaphore()
{
    return cancel::OpenSet(cancel::OwnKey());
}

TEST(CancelTest, RequestReachesThePollersKey)
{
    // The requester's key comes from /proc/PID/cwd, the poller's from ".":
    // both must name the same set.
    TakeOwnCancelRequest();
    // The call above discards a request left from earlier, so the value of 1 checked below comes
    // from this request alone.
    std::string sError;
    ASSERT_EQ(RequestCancel(getpid(), &sError), eCancelRequested) << sError;
    const int id = OwnSemaphore();
    ASSERT_NE(id, -1);
    EXPECT_EQ(cancel::Value(id), 1);
    struct semid_ds state;
    ASSERT_TRUE(cancel::Status(id, &state));
    // Mode 0600 lets just the owning user read or change the set.
    EXPECT_EQ(state.sem_perm.mode & 0777, 0600u);
    EXPECT_TRUE(TakeOwnCancelRequest());
    EXPECT_EQ(cancel::Value(id), 0);
    EXPECT_FALSE(TakeOwnCancelRequest());
    // System V semaphores outlive the process that made them, so the test has to remove its own.
    RemoveOwnCancelSemaphore();
    EXPECT_EQ(OwnSemaphore(), -1);
}

TEST(CancelTest, NoSuchProcess)
{
    // The largest 32-bit number lies above any process number Linux hands out. Zero is refused
    // too; to kill() it would mean the caller's whole process group.
    std::string sError;
    EXPECT_EQ(RequestCancel(2147483647, &sError), eCancelNoProcess);
    EXPECT_EQ(sError, "process 2147483647: no such process");
    EXPECT_EQ(RequestCancel(0, &sError), eCancelNoProcess);
}

TEST(MaskTest, DimsThePageAndMarksEveryChangedPixel)
{
    // The rows take 12 bytes in one image and 9 in the other for the same 9 bytes of pixels, so a
    // comparison that ignored the stride would fail. The resolutions differ to show that the mask
    // takes its 300 from the first image.
    BitmapBuffer before(3, 2, 12, eImageFormatRGB24, 300, 0, nullptr, true);
    BitmapBuffer after(3, 2, 9, eImageFormatRGB24, 150, 0, nullptr, true);
    const unsigned char page[2][9] = {{0, 0, 0, 255, 255, 255, 200, 60, 60},
                                      {10, 20, 30, 40, 50, 60, 70, 80, 90}};
    for (unsigned y = 0; y < 2; ++y) {
        std::memcpy(before.Row(y), page[y], 9);
        std::memcpy(after.Row(y), page[y], 9);
    }
    // Byte 7 is the green of pixel 2 (2 * 3 + 1), so that pixel becomes magenta at row0 + 6.
    after.Row(0)[7] = 61;  // one channel of one pixel
    after.Row(1)[0] = 11;
    uint64_t changed = 0;
    const auto mask = MakeChangeMask(before, after, &changed);
    ASSERT_TRUE(mask);
    EXPECT_EQ(changed, 2u);
    EXPECT_EQ(mask->Width(), 3u);
    EXPECT_EQ(mask->Height(), 2u);
    EXPECT_EQ(mask->Resolution(), 300);
    const unsigned char* row0 = mask->Row(0);
    const unsigned char* row1 = mask->Row(1);
    const unsigned char black[3] = {160, 160, 160}, white[3] = {255, 255, 255},
                        magenta[3] = {255, 0, 255};
    EXPECT_EQ(std::memcmp(row0, black, 3), 0);
    EXPECT_EQ(std::memcmp(row0 + 3, white, 3), 0);
    EXPECT_EQ(std::memcmp(row0 + 6, magenta, 3), 0);
    EXPECT_EQ(std::memcmp(row1, magenta, 3), 0);
    // Unchanged colours turn into grey between 160, which stands for black, and 255, so no
    // unchanged pixel can look like the magenta mark.
    for (const unsigned char* p = row1 + 3; p < row1 + 9; p += 3) {
        EXPECT_EQ(p[0], p[1]);
        EXPECT_EQ(p[1], p[2]);
        EXPECT_GT(p[0], 160);
        EXPECT_LT(p[0], 255);
    }
}

TEST(MaskTest, RefusesImagesThatDoNotMatch)
{
    // The second image differs in height and the third in pixel format. The counter may be null.
    BitmapBuffer a(3, 2, 12, eImageFormatRGB24, 300, 0, nullptr, true);
    BitmapBuffer b(3, 3, 12, eImageFormatRGB24, 300, 0, nullptr, true);
    BitmapBuffer grey(3, 2, 4, eImageFormatGray8, 300, 0, nullptr, true);
    EXPECT_FALSE(MakeChangeMask(a, b, nullptr));
    EXPECT_FALSE(MakeChangeMask(a, grey, nullptr));
}

} // namespace
} // namespace tools
} // namespace kel
