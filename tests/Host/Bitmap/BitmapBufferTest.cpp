/*
 * Tests a bitmap buffer from three sides: the geometry its constructor accepts or refuses, the
 * bytes it zeroes, and the lock that hands out a block of rows. The first two need just a freshly
 * built image, mostly from MakeImage, and compare it with tables of worked cases. The lock tests
 * follow state through a sequence: a successful Lock marks the image as locked, further requests
 * are refused, and Unlock with the very pointer that Lock returned ends it. The last test covers a
 * separate recursive lock, lock_for_Lua, with a second thread that reports through a future
 * whether it got in.
 */
#include "BitmapBuffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Fixes the arguments that most tests do not care about: 300 dpi, a vertical resolution of 0 and
// no palette. Tests that vary those, or that expect the constructor to throw, call it directly.
std::unique_ptr<BitmapBuffer> MakeImage(unsigned width, unsigned height, unsigned stride,
                                        ImageFormat format = eImageFormatRGB24, bool clear = false)
{
    return std::make_unique<BitmapBuffer>(width, height, stride, format, 300, 0, nullptr, clear);
}

TEST(BitmapBufferTest, BitsPerPixelByFormat)
{
    // Indexed by the numeric value of the format, so the order must follow the enumeration:
    // inserting or moving a format there shifts the entries here. A 0 marks a format that has no
    // pixels of its own.
    const unsigned expected[] = {32, 32, 32, 24, 24, 8, 1, 0, 8, 32, 16, 48, 64, 0};
    for (unsigned format = 0; format < sizeof expected / sizeof expected[0]; ++format) {
        const ImageFormat eFormat = static_cast<ImageFormat>(format);
        EXPECT_EQ(BitmapBuffer::BitsPerPixel(eFormat), expected[format]) << "format " << format;
        // A format of 0 bits cannot be built with a 1 x 1 image, since the constructor throws for
        // it, so just the static function is asked. The stride of 8 bytes suits the largest entry,
        // one pixel of 64 bits.
        if (expected[format] != 0) {
            EXPECT_EQ(MakeImage(1, 1, 8, eFormat)->Bpp(), expected[format]) << "format " << format;
        }
    }
    // Values past either end of the table give 0 bits, which the constructor in turn treats as a
    // format without pixels.
    EXPECT_EQ(BitmapBuffer::BitsPerPixel(static_cast<ImageFormat>(200)), 0u);
    EXPECT_EQ(BitmapBuffer::BitsPerPixel(static_cast<ImageFormat>(-1)), 0u);
}

TEST(BitmapBufferTest, PaddingIsStrideLessPixelBytesPlusOne)
{
    struct SCase {
        unsigned nWidth, nStride;
        ImageFormat eFormat;
        unsigned nPadding;
    };
    // The expected value is stride - width * bits / 8 + 1. For 5 RGB pixels in 16 bytes that is 16
    // - 15 + 1 = 2, and tight rows give 1, not 0. Ten bilevel pixels count as 10 / 8 = 1 byte,
    // hence 2 - 1 + 1 = 2.
    const SCase cases[] = {
        {5, 15, eImageFormatRGB24, 1},     // tight rows
        {5, 16, eImageFormatRGB24, 2},     // rows aligned to 4
        {1, 4, eImageFormatRGB24, 2},
        {0, 0, eImageFormatRGB24, 1},
        {3, 12, eImageFormatRGBA32, 1},
        {3, 8, eImageFormatGray16, 3},
        {10, 2, eImageFormatBilevel1, 2},  // 10 bits: the division truncates
        {7, 8, eImageFormatGray8, 2},
        {0, 5, eImageFormatUnknown, 6},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(MakeImage(c.nWidth, 2, c.nStride, c.eFormat)->Padding(), c.nPadding)
            << c.nWidth << " pixels, stride " << c.nStride << ", format " << c.eFormat;
}

TEST(BitmapBufferTest, KeepsTheGeometryItWasGiven)
{
    kel_palette palette{};
    palette.nEntries = 2;
    palette.aEntries[1] = {10, 20, 30, 255};
    // Seven pixels in a stride of 8, and different resolutions for the two axes, so that a mix-up
    // of width with stride or of horizontal with vertical shows in the checks below.
    BitmapBuffer image(7, 3, 8, eImageFormatIndexed8, 600, 300, &palette, false);
    palette.aEntries[1].R = 99;  // the image holds its own copy
    EXPECT_EQ(image.Width(), 7u);
    EXPECT_EQ(image.Height(), 3u);
    EXPECT_EQ(image.Stride(), 8u);
    EXPECT_EQ(image.Format(), eImageFormatIndexed8);
    EXPECT_EQ(image.Resolution(), 600);
    EXPECT_EQ(image.YResolution(), 300);
    ASSERT_NE(image.Palette(), nullptr);
    EXPECT_EQ(image.Palette()->nEntries, 2u);
    EXPECT_EQ(image.Palette()->aEntries[1].R, 10);
    // Rows lie a stride apart, not a width: row 2 starts at 2 * 8 = 16, where the width would give
    // 14.
    EXPECT_EQ(image.Row(2), image.Data() + 16);

    EXPECT_EQ(MakeImage(1, 1, 3)->YResolution(), 300) << "0 means the same as the resolution";
    EXPECT_EQ(MakeImage(1, 1, 3)->Palette(), nullptr);
}

TEST(BitmapBufferTest, RefusesImpossibleGeometry)
{
    // Value initialisation leaves nEntries at 0. A palette that is given must have 1 to 256
    // entries; no palette at all is passed as null, which is accepted even for other formats.
    kel_palette empty{};
    kel_palette oversized{};
    oversized.nEntries = 257;
    struct SCase {
        const char* szWhat;
        unsigned nWidth, nHeight, nStride;
        ImageFormat eFormat;
        const kel_palette* pPalette;
    };
    // Each row breaks one rule. Ten RGB pixels need 30 bytes, so 29 is short; 9 bilevel pixels
    // need 2 bytes, because here bits round up, unlike in Padding. The size limit is 2^40 bytes:
    // 2^20 rows of 2^20 bytes are allowed, one row more is not. In the RGBA32 case the row still
    // fits its stride, so the total of stride times height is what must be caught without
    // wrapping.
    const SCase cases[] = {
        {"stride one byte short", 10, 2, 29, eImageFormatRGB24, nullptr},
        {"stride short of a bit row", 9, 2, 1, eImageFormatBilevel1, nullptr},
        {"stride 0 for pixels", 1, 1, 0, eImageFormatGray8, nullptr},
        {"row wider than 32 bits", UINT_MAX, 1, UINT_MAX, eImageFormatRGB24, nullptr},
        {"format without pixels", 1, 1, 16, eImageFormatUnknown, nullptr},
        {"format out of the table", 1, 1, 16, static_cast<ImageFormat>(42), nullptr},
        {"just over 2^40 bytes", 1u << 20, (1u << 20) + 1, 1u << 20, eImageFormatGray8, nullptr},
        {"2^64 bytes", UINT_MAX / 4, UINT_MAX, UINT_MAX, eImageFormatRGBA32, nullptr},
        {"palette of 0 entries", 1, 1, 1, eImageFormatIndexed8, &empty},
        {"palette of 257 entries", 1, 1, 1, eImageFormatIndexed8, &oversized},
    };
    // The resolutions of 0 are not the reason for the refusal: the test at the size limit passes
    // them too and expects no such exception.
    for (const SCase& c : cases)
        EXPECT_THROW(BitmapBuffer(c.nWidth, c.nHeight, c.nStride, c.eFormat, 0, 0, c.pPalette, false),
                     std::invalid_argument)
            << c.szWhat;
}

TEST(BitmapBufferTest, AcceptsEmptyImages)
{
    // With no columns or no rows the stride may be 0, and even a format without pixels is
    // accepted, because no pixel has to be stored. The same unknown format is refused for a 1 x 1
    // image.
    EXPECT_NO_THROW(MakeImage(0, 0, 0));
    EXPECT_NO_THROW(MakeImage(0, 5, 0));
    EXPECT_NO_THROW(MakeImage(5, 0, 15));
    EXPECT_NO_THROW(MakeImage(0, 3, 4, eImageFormatUnknown));
}

TEST(BitmapBufferTest, AtTheSizeLimitOnlyMemoryCanFail)
{
    // 2^40 bytes, not touched: either the system grants the address space or
    // std::bad_alloc comes through; the geometry itself is acceptable.
    try {
        // Clearing must stay off: zeroing would touch the whole range and make the system back it
        // with real memory. An invalid_argument is not caught below, so a limit set one too low
        // fails the test.
        BitmapBuffer image(1u << 20, 1u << 20, 1u << 20, eImageFormatGray8, 0, 0, nullptr, false);
        EXPECT_NE(image.Data(), nullptr);
    } catch (const std::bad_alloc&) {
        SUCCEED();
    }
}

TEST(BitmapBufferTest, ClearFillsWithZeros)
{
    const size_t nBytes = 64 * 1024;
    {
        // Leave dirty memory behind for the allocator to hand out again.
        auto dirty = MakeImage(nBytes / 4, 1, nBytes);
        std::memset(dirty->Data(), 0xAB, nBytes);
    }
    // Has the size of the buffer just released, which makes it likely that the same dirty memory
    // comes back. If the allocator chooses other memory the test still passes but proves less.
    auto image = MakeImage(nBytes / 4, 1, nBytes, eImageFormatRGB24, true);
    const std::vector<unsigned char> zeros(nBytes, 0);
    EXPECT_EQ(std::memcmp(image->Data(), zeros.data(), nBytes), 0);
}

TEST(BitmapBufferTest, WithoutClearTheAlignmentBytesAreStillZero)
{
    // The stride is 3 * 5 + 5 = 20: bytes 0 to 14 of a row are pixels, bytes 15 to 19 are
    // alignment.
    const unsigned nWidth = 5, nHeight = 64, nStride = 3 * nWidth + 5;
    {
        auto dirty = MakeImage(nWidth, nHeight, nStride);
        std::memset(dirty->Data(), 0xAB, static_cast<size_t>(nStride) * nHeight);
    }
    // Without clear the pixel bytes are left unspecified, so the loop starts behind them, at byte
    // 15.
    auto image = MakeImage(nWidth, nHeight, nStride);
    for (unsigned y = 0; y < nHeight; ++y)
        for (unsigned x = 3 * nWidth; x < nStride; ++x)
            ASSERT_EQ(image->Row(y)[x], 0) << "row " << y << ", byte " << x;
}

TEST(BitmapBufferTest, LockGivesBlocksInsideTheImageOnly)
{
    struct SCase {
        unsigned nFirst, nCount;
        bool bValid;
    };
    // A block is valid when nFirst <= 4 and nCount <= 4 - nFirst. Testing nFirst + nCount <= 4 in
    // 32 bits would let the last two cases through: UINT_MAX + 2 wraps to 1, and 1 + UINT_MAX
    // wraps to 0.
    const SCase cases[] = {
        {0, 4, true}, {0, 0, true}, {3, 1, true}, {1, 2, true},
        {4, 0, true},  // empty block at Height(): valid, never dereferenced
        {4, 1, false}, {5, 0, false}, {3, 2, false}, {0, 5, false},
        {UINT_MAX, 2, false}, {1, UINT_MAX, false},  // the sum wraps in 32 bits
    };
    auto image = MakeImage(3, 4, 12);
    for (const SCase& c : cases) {
        unsigned char* pBlock = image->Lock(c.nFirst, c.nCount);
        if (c.bValid) {
            // The offset is the first row times the stride of 12. For the empty block at row 4
            // this is Data() + 48, one past the last byte, and not null.
            EXPECT_EQ(pBlock, image->Data() + c.nFirst * 12u) << c.nFirst << "+" << c.nCount;
            image->Unlock(pBlock);
        } else {
            EXPECT_EQ(pBlock, nullptr) << c.nFirst << "+" << c.nCount;
        }
        // Holds after a refusal as well as after a release. The next round depends on it, since a
        // lock left behind would make its Lock return null.
        EXPECT_FALSE(image->IsLocked());
    }
}

TEST(BitmapBufferTest, EmptyImageLocksItsEmptyBlock)
{
    auto image = MakeImage(0, 0, 0);
    unsigned char* pBlock = image->Lock(0, 0);
    // Null is the sign of a refusal, so an image without bytes still has to return some other
    // pointer for its valid empty block.
    EXPECT_NE(pBlock, nullptr);
    image->Unlock(pBlock);
    EXPECT_FALSE(image->IsLocked());
}

TEST(BitmapBufferTest, OneBlockAtATime)
{
    auto image = MakeImage(3, 4, 12);
    unsigned char* pBlock = image->Lock(1, 2);
    ASSERT_NE(pBlock, nullptr);
    EXPECT_TRUE(image->IsLocked());
    // Row 3 does not overlap the locked rows 1 and 2 and is refused all the same: the lock belongs
    // to the image, not to a range of rows.
    EXPECT_EQ(image->Lock(3, 1), nullptr) << "another block is still locked";
    EXPECT_EQ(image->Lock(1, 2), nullptr) << "the same block twice";

    // Pointers that are not the locked block release nothing.
    image->Unlock(pBlock + 12);
    // The block starts at row 1, so Data() is the start of the image but not of the block. Unlock
    // compares with the exact pointer handed out, not with the range it covers.
    image->Unlock(image->Data());
    image->Unlock(static_cast<unsigned char*>(nullptr));
    EXPECT_TRUE(image->IsLocked());
    EXPECT_EQ(image->Lock(0, 1), nullptr);

    image->Unlock(pBlock);
    EXPECT_FALSE(image->IsLocked());
    // The whole image can be locked now, which shows that the failed requests and the wrong
    // releases above left nothing behind.
    unsigned char* pAgain = image->Lock(0, 4);
    EXPECT_EQ(pAgain, image->Data());
    image->Unlock(pAgain);
    image->Unlock(pAgain);  // a second release changes nothing
    EXPECT_FALSE(image->IsLocked());
}

TEST(BitmapBufferTest, ConstUnlockReleasesAReadBlock)
{
    auto image = MakeImage(3, 4, 12);
    const unsigned char* pRead = image->Lock(0, 4);
    ASSERT_NE(pRead, nullptr);
    // The const reference selects the Unlock that works on a const image, so a reader holding one
    // can end its block. It applies the same rule: a pointer one byte off releases nothing.
    const BitmapBuffer& input = *image;
    input.Unlock(pRead + 1);
    EXPECT_TRUE(image->IsLocked());
    input.Unlock(pRead);
    EXPECT_FALSE(image->IsLocked());
    EXPECT_NE(image->Lock(2, 2), nullptr);
}

// Takes the Lua lock on another thread; true when that succeeded within the
// time given (the other thread then has released it again).
bool LockTakenElsewhere(std::chrono::milliseconds wait, std::thread& worker, std::future<void>& taken)
{
    // The promise is moved into the thread instead of being captured by reference, because on a
    // timeout this function returns while the worker is still waiting for the lock. The caller
    // keeps the thread and the future, and must release the lock and join.
    std::promise<void> promise;
    taken = promise.get_future();
    worker = std::thread([p = std::move(promise)]() mutable {
        lock_for_Lua();
        // Set while the lock is held, so a ready future proves that the lock was obtained. The
        // release comes after it, and join is what waits for that.
        p.set_value();
        lock_for_Lua_release();
    });
    return taken.wait_for(wait) == std::future_status::ready;
}

TEST(LuaLockTest, ReentrantForItsThreadExclusiveForOthers)
{
    // Two takes and one release leave the lock held once. A lock that forgot the count would be
    // free at this point, and the worker below would get in.
    lock_for_Lua();
    lock_for_Lua();  // the same thread again: must not block
    lock_for_Lua_release();

    std::thread worker;
    std::future<void> taken;
    // Held once more by this thread: the other thread has to wait.
    EXPECT_FALSE(LockTakenElsewhere(std::chrono::milliseconds(100), worker, taken));
    // The second release matches the second take and lets the worker through. The ten seconds are
    // an upper bound; the wait ends as soon as the worker has reported.
    lock_for_Lua_release();
    EXPECT_EQ(taken.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    worker.join();

    // Reuses the thread object, which the join above made possible: assigning to a std::thread
    // that is still joinable ends the program. This time nobody holds the lock, so the worker gets
    // in at once.
    EXPECT_TRUE(LockTakenElsewhere(std::chrono::seconds(10), worker, taken));
    worker.join();
}

} // namespace
