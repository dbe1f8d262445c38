// The line ring and the owning array under the filter.
#include "ImageFringeRemoval.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using SRGBTripple = CImageFringeRemoval::SRGBTripple;
using SYIQTripple = CImageFringeRemoval::SYIQTripple;
using CRgbRing = CImageFringeRemoval::CImageBuffer<SRGBTripple>;
using CYiqRing = CImageFringeRemoval::CImageBuffer<SYIQTripple>;

// Two pixels per row put the rows of an unpadded block at pixel offsets 0, 2 and 4, which the
// pointer checks below rely on.
const unsigned long c_nWidth = 2;

// Image line k: every byte of every pixel is k.
std::vector<SRGBTripple> Line(uint8_t k, unsigned long nWidth = c_nWidth)
{
    // All three bytes are equal, so reading one channel identifies the line. Tests number real
    // lines from 1, which keeps them distinct from zeroed memory.
    return std::vector<SRGBTripple>(nWidth, SRGBTripple{k, k, k});
}

// The line number a ring row holds (its first byte).
int Holds(const SRGBTripple* pRow)
{
    // Only meaningful for rows filled from Line; the remaining pixels are not looked at.
    return pRow[0].R;
}

TEST(CVectorTest, CreateReleasesFirstAndReleaseTwiceIsHarmless)
{
    CImageFringeRemoval::CVector<double> v;
    EXPECT_EQ(v.m_pData, nullptr);
    double* p = v.create(4);
    EXPECT_EQ(v.m_pData, p);
    // ASSERT rather than EXPECT: a null pointer must end the test here, before the write to the
    // last of the four elements.
    ASSERT_NE(p, nullptr);
    p[3] = 1.0;
    // Called while the first block is still held. p is not read again after this, because the
    // vector now has a new block.
    EXPECT_NE(v.create(8), nullptr);
    v.release();
    EXPECT_EQ(v.m_pData, nullptr);
    v.release();
    EXPECT_EQ(v.m_pData, nullptr);
}

// The room around the block stays zero however the rows turn and are
// filled, so that code reading a little past a row's ends reads it.
TEST(ImageBufferTest, SlackAroundTheBlockIsZeroAndNoRowReachesIt)
{
    CRgbRing ring;
    ASSERT_TRUE(ring.create(c_nWidth, 3, 2));
    EXPECT_EQ(ring.slack(), 2u);
    // Taken before any push, while entry 0 is still the start of the block; pushes turn the
    // entries but not this pointer.
    const SRGBTripple* pFirst = ring[0];
    // The vector returned by Line(k) dies at the end of the statement, so pushLine has to copy the
    // pixels. Five pushes into three rows make the ring wrap, and each pushed byte is nonzero, so
    // a write outside the rows would show.
    for (uint8_t k = 1; k <= 5; ++k)
        ring.pushLine(Line(k).data(), c_nWidth);
    for (unsigned long r = 0; r < 3; ++r) {
        EXPECT_GE(ring[r], pFirst);
        EXPECT_LE(ring[r], pFirst + 2 * c_nWidth);
    }
    // The block covers pixels 0 to 5. With n = 1 and 2 this reads pixels -1 and -2 before it, and
    // 6 and 7 after it.
    for (int n = 1; n <= 2; ++n) {
        const SRGBTripple& before = pFirst[-n];
        const SRGBTripple& after = pFirst[3 * c_nWidth - 1 + n];
        EXPECT_EQ(before.R | before.G | before.B, 0) << n;
        EXPECT_EQ(after.R | after.G | after.B, 0) << n;
    }
}

// Rows that start on a given alignment, as the Y and C ring's do: every
// row on it, stride() pixels apart, the room before the block and after
// the last row zero, all of it inside the block the ring counts.
TEST(ImageBufferTest, AlignedRowsStartOnTheAlignmentWithTheRoomAroundThem)
{
    using SLumaChroma = CImageFringeRemoval::SLumaChroma;
    struct SCase {
        unsigned long nWidth, nSlack, nAlign;
    };
    // The widths 31, 32 and 33 lie around a 64-byte boundary if a pixel takes two bytes. The other
    // cases cover no slack, a smaller alignment, and an alignment of 1, which demands nothing.
    const SCase c_aCases[] = {{1, 4, 64}, {31, 4, 64}, {32, 4, 64}, {33, 0, 64}, {100, 4, 64}, {7, 3, 16}, {5, 2, 1}};
    for (const SCase& c : c_aCases) {
        CImageFringeRemoval::CImageBuffer<SLumaChroma> ring;
        ASSERT_TRUE(ring.create(c.nWidth, 3, c.nSlack, c.nAlign));
        EXPECT_EQ(ring.width(), c.nWidth);
        EXPECT_GE(ring.stride(), c.nWidth);
        // stride() counts pixels while the alignment counts bytes, hence the sizeof. If the stride
        // were not a multiple, only the first row could be relied on to be aligned.
        EXPECT_EQ(ring.stride() * sizeof(SLumaChroma) % c.nAlign, 0u) << c.nWidth;
        for (unsigned long k = 1; k <= 4; ++k) {
            std::vector<SLumaChroma> line(c.nWidth, SLumaChroma{static_cast<uint8_t>(k), static_cast<uint8_t>(k)});
            ring.pushLine(line.data(), c.nWidth);
        }
        // After four pushes entry 0 is no longer the lowest row in memory, so the block start is
        // found as the minimum over all three entries.
        const SLumaChroma* pFirst = ring[0];
        for (unsigned long r = 0; r < 3; ++r) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(ring[r]) % c.nAlign, 0u) << c.nWidth << " row " << r;
            pFirst = std::min<const SLumaChroma*>(pFirst, ring[r]);
        }
        const SLumaChroma* pLast = pFirst + 2 * ring.stride();
        // The room after the last row is checked from its width on, not from its stride, so
        // padding inside the stride must be zero too.
        for (unsigned long n = 1; n <= c.nSlack; ++n) {
            EXPECT_EQ(pFirst[-static_cast<long>(n)].Y | pFirst[-static_cast<long>(n)].C, 0) << c.nWidth;
            EXPECT_EQ(pLast[c.nWidth - 1 + n].Y | pLast[c.nWidth - 1 + n].C, 0) << c.nWidth;
        }
        EXPECT_LE(3 * ring.stride() + 2 * c.nSlack, ring.capacity()) << c.nWidth;
        // Aligning the first row may cost less than nAlign extra pixels. With a stride of 64, no
        // slack and alignment 64, the capacity must lie between 192 and 255.
        EXPECT_LT(ring.capacity(), 3 * ring.stride() + 2 * c.nSlack + c.nAlign) << c.nWidth;
    }
}

TEST(ImageBufferTest, CreateLaysRowsOutInBlockOrderAndResetsCounters)
{
    CRgbRing ring;
    EXPECT_FALSE(ring.isValid());
    ASSERT_TRUE(ring.create(c_nWidth, 3));
    EXPECT_TRUE(ring.isValid());
    // Without slack and alignment arguments the rows touch: the stride equals the width.
    EXPECT_EQ(ring[1], ring[0] + c_nWidth);
    EXPECT_EQ(ring[2], ring[0] + 2 * c_nWidth);

    ring.pushLine(Line(1).data(), c_nWidth);
    ring.pushLine(nullptr, c_nWidth);
    // A null line counts in both counters, so lineCount is the number of pushes, not of real
    // lines.
    EXPECT_EQ(ring.lineCount(), 2u);
    EXPECT_EQ(ring.emptyCount(), 1u);

    // A second create starts over; release keeps the counters, which only
    // create resets.
    ASSERT_TRUE(ring.create(5, 4));
    EXPECT_EQ(ring.lineCount(), 0u);
    EXPECT_EQ(ring.emptyCount(), 0u);
    EXPECT_EQ(ring.width(), 5u);
    EXPECT_EQ(ring.height(), 4u);
    EXPECT_EQ(ring[3], ring[0] + 15);
    ring.pushLine(Line(1, 5).data(), 5);
    EXPECT_TRUE(ring.release());
    EXPECT_FALSE(ring.isValid());
    EXPECT_EQ(ring.width(), 0u);
    EXPECT_EQ(ring.lineCount(), 1u);
}

// The ring of 3: L1..L4, then null lines. Block rows A, B, C are the row
// starts right after create; 0 in the content column means "not written".
TEST(ImageBufferTest, RingOfThreeRotatesRowPointers)
{
    CRgbRing ring;
    ASSERT_TRUE(ring.create(c_nWidth, 3));
    SRGBTripple* const A = ring[0];
    SRGBTripple* const B = ring[1];
    SRGBTripple* const C = ring[2];
    for (SRGBTripple* p : {A, B, C})
        p[0] = SRGBTripple{0, 0, 0};

    struct SStep {
        int nPush;  // line number, 0 for a null line
        SRGBTripple* aRing[3];
        unsigned long nLineCount, nEmptyCount;
        bool bFull, bEmpty1;
        int nCentre;  // line held by row operator[](1); -1 when stale or never written
    };
    // A push moves the top row to the bottom and fills it there: from {A, B, C}, L1 gives {B, C,
    // A} with L1 in A, and L4 overwrites A. Both counters stop at the height of 3.
    const SStep c_aSteps[] = {
        {1, {B, C, A}, 1, 0, false, true, -1}, {2, {C, A, B}, 2, 0, false, false, 1},
        {3, {A, B, C}, 3, 0, true, false, 2},  {4, {B, C, A}, 3, 0, true, false, 3},
        {0, {C, A, B}, 3, 1, false, false, 4}, {0, {A, B, C}, 3, 2, false, true, -1},
        {0, {B, C, A}, 3, 3, false, true, -1}, {0, {C, A, B}, 3, 3, false, true, -1},
    };
    EXPECT_FALSE(ring.bufferFull());
    EXPECT_TRUE(ring.lineEmpty(1));
    int nStep = 0;
    for (const SStep& s : c_aSteps) {
        ++nStep;
        const std::vector<SRGBTripple> line = Line(static_cast<uint8_t>(s.nPush));
        EXPECT_TRUE(ring.pushLine(s.nPush ? line.data() : nullptr, c_nWidth));
        for (unsigned long k = 0; k < 3; ++k)
            EXPECT_EQ(ring[k], s.aRing[k]) << "step " << nStep << " entry " << k;
        EXPECT_EQ(ring.lineCount(), s.nLineCount) << "step " << nStep;
        EXPECT_EQ(ring.emptyCount(), s.nEmptyCount) << "step " << nStep;
        // Three lines are not enough to be full: step 5 still has a lineCount of 3, but its one
        // null line makes this false.
        EXPECT_EQ(ring.bufferFull(), s.bFull) << "step " << nStep;
        // Row 1 is empty while fewer than two lines have been pushed, and again once two null
        // lines have moved up from the bottom. In step 5 only row 2 is null, so L4 is still usable
        // in the centre.
        EXPECT_EQ(ring.lineEmpty(1), s.bEmpty1) << "step " << nStep;
        if (s.nCentre > 0) {
            EXPECT_EQ(Holds(ring[1]), s.nCentre) << "step " << nStep;
        }
    }
    // Null pushes leave the rows' old content: the stale rows still hold L4
    // (A) and L2/L3 (B, C).
    EXPECT_EQ(Holds(A), 4);
    EXPECT_EQ(Holds(B), 2);
    EXPECT_EQ(Holds(C), 3);
}

// With fewer real lines than rows, null pushes must still bring each line to the centre, row 2. L1
// and L2 sit in rows 3 and 4 after two pushes; the first null moves L1 to row 2, the second L2,
// and the third puts a null line there.
TEST(ImageBufferTest, RingOfFiveDrainsTwoLines)
{
    CRgbRing ring;
    ASSERT_TRUE(ring.create(c_nWidth, 5));
    struct SStep {
        int nPush;
        unsigned long nLineCount, nEmptyCount;
        bool bEmpty2;
        int nCentre;
    };
    const SStep c_aSteps[] = {
        {1, 1, 0, true, 0}, {2, 2, 0, true, 0}, {0, 3, 1, false, 1}, {0, 4, 2, false, 2},
        {0, 5, 3, true, 0}, {0, 5, 4, true, 0}, {0, 5, 5, true, 0},  {0, 5, 5, true, 0},
    };
    int nStep = 0;
    for (const SStep& s : c_aSteps) {
        ++nStep;
        const std::vector<SRGBTripple> line = Line(static_cast<uint8_t>(s.nPush));
        ring.pushLine(s.nPush ? line.data() : nullptr, c_nWidth);
        EXPECT_EQ(ring.lineCount(), s.nLineCount) << "step " << nStep;
        EXPECT_EQ(ring.emptyCount(), s.nEmptyCount) << "step " << nStep;
        EXPECT_EQ(ring.lineEmpty(2), s.bEmpty2) << "step " << nStep;
        // Never full: when lineCount reaches 5, three of those lines are already null.
        EXPECT_FALSE(ring.bufferFull()) << "step " << nStep;
        if (s.nCentre) {
            EXPECT_EQ(Holds(ring[2]), s.nCentre) << "step " << nStep;
        }
    }
}

TEST(ImageBufferTest, PushLineZeroesShortLinesAndIgnoresExcess)
{
    CRgbRing ring;
    // With a single row, each push reuses the same memory, so pixels left from the previous line
    // would be visible.
    ASSERT_TRUE(ring.create(4, 1));
    const std::vector<SRGBTripple> line = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}, {13, 14, 15}};

    ring.pushLine(line.data(), 5);  // only the first 4 pixels fit
    EXPECT_EQ(ring[0][3].B, 12);
    // Pixels 2 and 3 still hold 7 to 12 from the push before; they must be cleared, not kept.
    ring.pushLine(line.data(), 2);
    EXPECT_EQ(ring[0][1].B, 6);
    for (unsigned long x = 2; x < 4; ++x)
        EXPECT_TRUE(ring[0][x].R == 0 && ring[0][x].G == 0 && ring[0][x].B == 0) << x;
    // Only a null pointer makes a line empty. A length of 0 with a valid pointer counts as a real
    // line, as the emptyCount of 0 below confirms.
    ring.pushLine(line.data(), 0);  // a real line, all black
    for (unsigned long x = 0; x < 4; ++x)
        EXPECT_TRUE(ring[0][x].R == 0 && ring[0][x].G == 0 && ring[0][x].B == 0) << x;
    EXPECT_EQ(ring.emptyCount(), 0u);
    EXPECT_TRUE(ring.bufferFull());
}

TEST(ImageBufferTest, ConvertingPushLineStoresYIQAndZeroesTheRest)
{
    CYiqRing ring;
    ASSERT_TRUE(ring.create(3, 2));
    const std::vector<SRGBTripple> line = {{200, 100, 50}, {255, 255, 255}, {9, 9, 9}, {1, 2, 3}};
    ring.pushLine(line.data(), 4);
    for (unsigned long x = 0; x < 3; ++x) {
        // The expected value comes from the pixel type's own conversion. The test therefore
        // demands exact agreement with it and says nothing about the coefficients.
        const SYIQTripple expected = line[x];
        EXPECT_EQ(ring[1][x].Y, expected.Y) << x;
        EXPECT_EQ(ring[1][x].I, expected.I) << x;
        EXPECT_EQ(ring[1][x].Q, expected.Q) << x;
    }
    // The ring has turned, so ring[1] is now the other of the two rows, not the one checked above.
    ring.pushLine(line.data(), 1);
    EXPECT_EQ(ring[1][0].Y, static_cast<SYIQTripple>(line[0]).Y);
    for (unsigned long x = 1; x < 3; ++x) {
        EXPECT_EQ(ring[1][x].Y, 0.0);
        EXPECT_EQ(ring[1][x].I, 0.0);
        EXPECT_EQ(ring[1][x].Q, 0.0);
    }
    EXPECT_TRUE(ring.bufferFull());
    // The typed pointer selects the same converting pushLine as line.data() does; a bare nullptr
    // carries no pixel type.
    const SRGBTripple* pNull = nullptr;
    ring.pushLine(pNull, 3);
    EXPECT_FALSE(ring.bufferFull());
    EXPECT_EQ(ring.emptyCount(), 1u);
}

// EXPECT_DEATH runs each block in a child process and matches its error output. The pattern leaves
// the line number open but contains the file name and the assertion's text, so rewording the
// assertion means changing it here too. One case has a zero width, the other a zero height.
TEST(ImageBufferDeathTest, CreateWithZeroProductAborts)
{
    EXPECT_DEATH(
        {
            CRgbRing ring;
            ring.create(0, 3);
        },
        "ImageBufferImpl\\.h:[0-9]+: failed assertion `nWidth \\* nHeight != 0'");
    EXPECT_DEATH(
        {
            CYiqRing ring;
            ring.create(7, 0);
        },
        "ImageBufferImpl\\.h:[0-9]+: failed assertion `nWidth \\* nHeight != 0'");
}

TEST(ImageBufferDeathTest, RowAccessOutOfRangeAborts)
{
    // One assertion covers both an invalid ring and an index that is too large, so all three cases
    // share this message.
    const char* c_sMessage = "ImageBufferImpl\\.h:[0-9]+: failed assertion `isValid\\(\\) && idx < m_nHeight'";
    // Index 3 is the first one past the end of a valid ring of three rows; the next two cases fail
    // on validity instead, before create and after release.
    EXPECT_DEATH(
        {
            CRgbRing ring;
            ring.create(2, 3);
            ring[3];
        },
        c_sMessage);
    EXPECT_DEATH(
        {
            CRgbRing ring;
            ring[0];
        },
        c_sMessage);
    EXPECT_DEATH(
        {
            CRgbRing ring;
            ring.create(2, 3);
            ring.release();
            ring[0];
        },
        c_sMessage);
}

} // namespace
