// Large pixel blocks whose pages are made on several threads, and blocks
// given back on a thread of their own.
#include "BitmapBuffer.h"
#include "BitmapMemory.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The settings of a test, back to the defaults after it.
struct SMemorySettings {
    // Both settings apply to the whole process, so a test holds one such object at a time: the
    // destructor puts back fixed defaults, not the values it found.
    SMemorySettings(unsigned threads, bool background)
    {
        kel::SetPopulateThreads(threads);
        kel::SetBackgroundRelease(background);
    }
    // Also runs when a failed ASSERT returns early, so the next test starts with one thread and no
    // background release.
    ~SMemorySettings()
    {
        kel::SetPopulateThreads(1);
        kel::SetBackgroundRelease(false);
    }
};

size_t PageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// Pages of the block at data that are in memory.
size_t ResidentPages(void* data, size_t size)
{
    // mincore writes one byte for each page, a partly covered last page included: with pages of
    // 4096 bytes, 4097 bytes need 2 entries.
    std::vector<unsigned char> resident((size + PageSize() - 1) / PageSize());
    if (mincore(data, size, resident.data()) != 0)
        return 0;
    // Only the lowest bit of each byte tells whether the page is resident; the other bits are
    // reserved.
    return static_cast<size_t>(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }));
}

long ResidentKiB()
{
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr)
        return -1;
    char line[256];
    long kib = -1;
    // sscanf gives 1 only on the line that starts with VmRSS and carries a number. Without such a
    // line kib stays -1, which the caller takes as no measurement.
    while (std::fgets(line, sizeof line, status) != nullptr)
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1)
            break;
    std::fclose(status);
    return kib;
}

TEST(BitmapMemoryTest, EveryPageOfEveryPartIsMadeWhateverTheThreads)
{
#ifndef MADV_POPULATE_WRITE
    GTEST_SKIP() << "no MADV_POPULATE_WRITE here";
#endif
    // Sizes of a few pages and of many, with parts that do not divide them.
    for (unsigned threads : {1u, 2u, 3u, 4u, 7u}) {
        // One and five pages on seven threads are fewer pages than threads; 4099 pages on four
        // threads leave a remainder of 3.
        for (size_t pages : {size_t(1), size_t(5), size_t(4096 + 3)}) {
            SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(pages) + " pages");
            SMemorySettings settings(threads, false);
            const size_t size = pages * PageSize();
            void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            ASSERT_NE(block, MAP_FAILED);
            kel::PopulateForWriting(block, size);
            // Counted before the bytes are read below, because reading a page would itself bring
            // it into memory.
            EXPECT_EQ(ResidentPages(block, size), pages);
            const unsigned char* bytes = static_cast<const unsigned char*>(block);
            EXPECT_TRUE(std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; }));
            munmap(block, size);
        }
    }
}

TEST(BitmapMemoryTest, ImagesPopulatedOnThreadsAreZeroFilledAndWritable)
{
    SMemorySettings settings(4, false);
    // Below the size of a block of its own, at it, and an odd size well over.
    const struct {
        unsigned nWidth, nHeight, nStride;
    } cases[] = {{500, 500, 1500}, {1024, 1366, 3072}, {4961, 2339, 14888}};
    for (const auto& c : cases) {
        for (bool clear : {true, false}) {
            SCOPED_TRACE(std::to_string(c.nWidth) + "x" + std::to_string(c.nHeight) + (clear ? " cleared" : ""));
            BitmapBuffer image(c.nWidth, c.nHeight, c.nStride, eImageFormatRGB24, 300, 0, nullptr, clear);
            const unsigned char* data = image.Data();
            const size_t size = size_t(c.nStride) * c.nHeight;
            if (clear) {
                EXPECT_TRUE(std::all_of(data, data + size, [](unsigned char b) { return b == 0; }));
            }
            for (unsigned y : {0u, c.nHeight / 2, c.nHeight - 1}) {
                std::memset(image.Row(y), 0xA5, c.nWidth * 3);
                EXPECT_EQ(image.Row(y)[c.nWidth * 3 - 1], 0xA5);
                // Only the last size has padding: 14888 - 3 * 4961 = 5 bytes a row. Its first byte
                // must read zero for an image made without clearing too.
                if (c.nStride > c.nWidth * 3) {
                    EXPECT_EQ(image.Row(y)[c.nWidth * 3], 0);
                }
            }
        }
    }
}

TEST(BitmapMemoryTest, BlocksGivenBackInTheBackgroundAreGoneBeforeTheNextIsTaken)
{
    SMemorySettings settings(2, true);
    const unsigned width = 4096, height = 2048;  // 24 MiB
    const size_t size = size_t(width) * 3 * height;
    const long before = ResidentKiB();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Several written whole, given back at once: a queue for the
        // releasing thread.
        std::vector<std::unique_ptr<BitmapBuffer>> images;
        for (int i = 0; i < 4; ++i) {
            images.push_back(std::make_unique<BitmapBuffer>(width, height, width * 3, eImageFormatRGB24, 300, 0,
                                                            nullptr, false));
            // Writing every byte makes the whole block resident, and the values 1 to 4 would show
            // in the next image if it got an old block with its contents.
            std::memset(images.back()->Data(), i + 1, size);
        }
        images.clear();
        BitmapBuffer next(width, height, width * 3, eImageFormatRGB24, 300, 0, nullptr, true);
        const unsigned char* data = next.Data();
        EXPECT_TRUE(std::all_of(data, data + size, [](unsigned char b) { return b == 0; }));
        const long with = ResidentKiB();
        if (before > 0 && with > 0) {
            // The limit is one image of 24 MiB plus 12 MiB of slack. A single old block still
            // resident beside the new image would add 48 MiB and fail. The starting value is taken
            // once, so blocks left over from earlier rounds count as well.
            EXPECT_LT(with - before, 24 * 1024 + 12 * 1024);
        }
    }
}

} // namespace
