// The filter object: configuration, stages, sizes, lag and flush, and the
// decision for one interior pixel.
#include "FringeTestImages.h"
#include "ImageFringeRemoval.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using fringetest::SImage;
using SRGBTripple = CImageFringeRemoval::SRGBTripple;
using SYIQTripple = CImageFringeRemoval::SYIQTripple;

// Each byte starts as 0xA5 and the loops then set the pixels, so the alignment bytes keep a known
// non-zero value. Tests that compare the whole of m_vBytes therefore also notice a change there.
SImage Uniform(unsigned long nWidth, unsigned long nHeight, SRGBTripple rgb, uint32_t nPadding = 4)
{
    SImage image(nWidth, nHeight, ImageWidthBytes(nWidth, 24, nPadding), 0xA5);
    for (unsigned long y = 0; y < nHeight; ++y)
        for (unsigned long x = 0; x < nWidth; ++x)
            image.set(x, y, rgb.R, rgb.G, rgb.B);
    return image;
}

void Set(SImage& image, unsigned long x, unsigned long y, SRGBTripple rgb)
{
    image.set(x, y, rgb.R, rgb.G, rgb.B);
}

// The pixels of two images (not the alignment bytes) are equal.
bool SamePixels(const SImage& a, const SImage& b)
{
    for (unsigned long y = 0; y < a.m_nHeight; ++y)
        if (std::memcmp(a.row(y), b.row(y), 3 * a.m_nWidth) != 0)
            return false;
    // The loop runs on a's size, so b must have the same width and at least as many rows. The
    // height check then rejects a taller b.
    return a.m_nHeight == b.m_nHeight;
}

// The text form lets a test state all three channels as one literal and shows them together on a
// failure.
std::string Pixel(const SImage& image, unsigned long x, unsigned long y)
{
    const uint8_t* p = image.pixel(x, y);
    return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
}

// The luminance is 0.299 * 200 + 0.587 * 60 + 0.114 * 60 = 101.86. A fringe pixel that loses its
// chroma thus comes out as 101,101,101 after truncation, the value that recurs in the tests below.
const SRGBTripple c_fringe = {200, 60, 60};
const SRGBTripple c_grey = {20, 20, 20};
const SRGBTripple c_light = {250, 250, 250};

// ---------------------------------------------------------------------------
// Configuration

TEST(ImageFringeRemovalTest, ResolutionSelectsTheWindow)
{
    // The pairs 299/300 and 599/600 sit on both sides of the two bounds. The largest 32-bit value
    // must still choose the window of nine, which a signed comparison would miss.
    struct {
        uint32_t nResolution, nSize;
    } const c_aCases[] = {{0, 3},   {149, 3}, {150, 3}, {199, 3},  {200, 3},   {299, 3},
                          {300, 5}, {599, 5}, {600, 9}, {2400, 9}, {0xFFFFFFFFu, 9}};
    CImageFringeRemoval unconfigured;
    EXPECT_EQ(unconfigured.GetBufferSize(), 0u);
    for (const auto& tc : c_aCases) {
        CImageFringeRemoval filter;
        filter.Create(tc.nResolution, 4);
        EXPECT_EQ(filter.GetBufferSize(), tc.nSize) << tc.nResolution;
    }
}

TEST(ImageFringeRemovalTest, CreateStartsOverMidStream)
{
    const SImage image = fringetest::MakeFringeMosaic(9, 12, ImageWidthBytes(9, 24, 4), 7);
    const SImage expected = fringetest::FilterInOneCall(image, 600, 4);

    CImageFringeRemoval filter;
    filter.Create(200, 4);
    SImage scratch = image;
    // Five rows through a window of three give four rows out and leave one held back, so the
    // second Create meets filled buffers and counters that are not 0.
    ASSERT_GT(filter.Apply(9, 5, 24, image.row(0), eFilterStageFirst, scratch.row(0)), 0);
    filter.Create(600, 4);  // new window, counters 0, buffers released
    EXPECT_EQ(filter.GetInputLines(), 0u);
    EXPECT_EQ(filter.GetOutputLines(), 0u);
    // Starts as a copy of the input, so the alignment bytes have known values when the whole
    // buffers are compared below.
    SImage output = image;
    // A last stage may be the only call for an image: it takes all 12 rows and flushes at once.
    // Had the five earlier rows survived, the count or the pixels would differ.
    EXPECT_EQ(filter.Apply(9, 12, 24, image.row(0), eFilterStageLast, output.row(0)),
              static_cast<int32_t>(12 * image.m_nRowBytes));
    EXPECT_EQ(output.m_vBytes, expected.m_vBytes);
}

// ---------------------------------------------------------------------------
// Streaming stages

struct SInvalidCase {
    const char* sName;
    unsigned long nWidth, nLines;
    unsigned nBpp;
    bool bNullSrc;
    FilterStage eStage;
};

TEST(ImageFringeRemovalTest, InvalidArgumentsReturnMinusOneAndChangeNothing)
{
    // The first-stage entries show that a rejected call must not reset the counters, so the
    // arguments have to be checked before the reset. With the last stage, a null source appears
    // here just together with width 0, because a null source with no lines and a valid width is an
    // ordinary flush.
    const SInvalidCase c_aCases[] = {
        {"32 bits", 8, 3, 32, false, eFilterStageNext}, {"8 bits", 8, 3, 8, false, eFilterStageLast},
        {"width 0", 0, 3, 24, false, eFilterStageNext}, {"width 0 last", 0, 3, 24, true, eFilterStageLast},
        {"null src", 8, 3, 24, true, eFilterStageNext}, {"null src first", 8, 3, 24, true, eFilterStageFirst},
        {"no lines", 8, 0, 24, false, eFilterStageNext}, {"no lines first", 8, 0, 24, false, eFilterStageFirst},
    };
    const uint32_t nRowBytes = ImageWidthBytes(8, 24, 4);
    const SImage image = fringetest::MakeFringeMosaic(8, 10, nRowBytes, 3);
    const SImage expected = fringetest::FilterInOneCall(image, 300, 4);
    for (const SInvalidCase& tc : c_aCases) {
        CImageFringeRemoval filter;
        filter.Create(300, 4);
        // 0x5A marks bytes that no call has written, which makes a stray write by the rejected
        // call visible.
        SImage output(8, 10, nRowBytes, 0x5A);
        // At 300 dpi the window is five rows and the lag two, so four rows in give two out and
        // leave a stream in progress that the invalid call could disturb.
        const int32_t nFirst = filter.Apply(8, 4, 24, image.row(0), eFilterStageFirst, output.row(0));
        ASSERT_EQ(nFirst, static_cast<int32_t>(2 * nRowBytes)) << tc.sName;
        const SImage before = output;

        EXPECT_EQ(filter.Apply(tc.nWidth, tc.nLines, tc.nBpp, tc.bNullSrc ? nullptr : image.row(4), tc.eStage,
                               output.row(2)),
                  -1)
            << tc.sName;
        // Four in and two out are the values from before the call, and they must also survive the
        // rejected first stages.
        EXPECT_EQ(filter.GetInputLines(), 4u) << tc.sName;
        EXPECT_EQ(filter.GetOutputLines(), 2u) << tc.sName;
        EXPECT_EQ(output.m_vBytes, before.m_vBytes) << tc.sName;

        // The stream goes on as if the call had not been made.
        EXPECT_EQ(filter.Apply(8, 6, 24, image.row(4), eFilterStageLast, output.row(2)),
                  static_cast<int32_t>(8 * nRowBytes))
            << tc.sName;
        // The last call added six rows to the two held back, hence the eight rows it returned.
        // Pixels alone are compared, as the output's alignment bytes began as 0x5A and need not
        // match.
        EXPECT_TRUE(SamePixels(output, expected)) << tc.sName;
    }
}

TEST(ImageFringeRemovalTest, OutputLagsByHalfTheWindow)
{
    const uint32_t nRowBytes = ImageWidthBytes(12, 24, 4);
    const SImage image = fringetest::MakeFringeMosaic(12, 10, nRowBytes, 5);
    CImageFringeRemoval filter;
    // At 600 dpi the window is nine rows high, so a row can leave once the four rows below it have
    // arrived: ten in, six out.
    filter.Create(600, 4);
    SImage output(12, 10, nRowBytes, 0x5A);
    // A null destination turns the call into a size query. It returns the byte count of the
    // writing call but takes in no rows, so the same ten rows can be passed again.
    EXPECT_EQ(filter.Apply(12, 10, 24, image.row(0), eFilterStageFirst, nullptr),
              static_cast<int32_t>(6 * nRowBytes));
    EXPECT_EQ(filter.Apply(12, 10, 24, image.row(0), eFilterStageFirst, output.row(0)),
              static_cast<int32_t>(6 * nRowBytes));
    EXPECT_EQ(filter.GetInputLines(), 10u);
    EXPECT_EQ(filter.GetOutputLines(), 6u);
    // Rows 6 to 9 still wait for rows below them, so their first byte must keep the fill value.
    for (unsigned long y = 6; y < 10; ++y)
        EXPECT_EQ(output.row(y)[0], 0x5A) << "row " << y << " written early";

    // The flush writes the 4 held-back rows.
    EXPECT_EQ(filter.Apply(12, 0, 24, nullptr, eFilterStageLast, nullptr), static_cast<int32_t>(4 * nRowBytes));
    // The query before it left the four rows in place, so the writing flush reports the same size.
    // It goes to row 6, directly after the rows already written.
    EXPECT_EQ(filter.Apply(12, 0, 24, nullptr, eFilterStageLast, output.row(6)),
              static_cast<int32_t>(4 * nRowBytes));
    EXPECT_EQ(filter.GetOutputLines(), 10u);
    EXPECT_TRUE(SamePixels(output, fringetest::FilterInOneCall(image, 600, 4)));
}

TEST(ImageFringeRemovalTest, FourRowsInOneLastStageCall)
{
    const SImage image = fringetest::MakeFringeMosaic(6, 4, ImageWidthBytes(6, 24, 4), 11);
    int32_t nWritten = 0;
    const SImage output = fringetest::FilterInOneCall(image, 200, 4, &nWritten);
    // With h = 1 a streaming call would return three rows. The last stage adds the held-back
    // fourth, so the count covers the full height.
    EXPECT_EQ(nWritten, static_cast<int32_t>(4 * image.m_nRowBytes));
    // Rows 1 and 4 (of 1 to 4) leave unchanged; rows 2 and 3 were filtered.
    EXPECT_EQ(std::memcmp(output.row(0), image.row(0), 18), 0);
    // 18 bytes are the six pixels of a row, which takes 20 with alignment. The outer rows have no
    // complete window of three and are therefore copied.
    EXPECT_EQ(std::memcmp(output.row(3), image.row(3), 18), 0);
}

TEST(ImageFringeRemovalTest, FlushOnlyLastStageWritesTheHeldBackRows)
{
    // The number flushed is the smaller of half the window and the rows fed. With 600 dpi and two
    // rows, for instance, the lag of four is not filled: the first call writes nothing and the
    // flush delivers both rows.
    struct {
        uint32_t nResolution;
        unsigned long nRowsFed;
        unsigned nFlushed;
    } const c_aCases[] = {{200, 5, 1}, {300, 5, 2}, {600, 12, 4}, {600, 2, 2}, {600, 4, 4}, {300, 1, 1}};
    for (const auto& tc : c_aCases) {
        const uint32_t nRowBytes = ImageWidthBytes(10, 24, 8);
        const SImage image = fringetest::MakeFringeMosaic(10, tc.nRowsFed, nRowBytes, 2);
        const SImage expected = fringetest::FilterInOneCall(image, tc.nResolution, 8);
        CImageFringeRemoval filter;
        filter.Create(tc.nResolution, 8);
        SImage output(10, tc.nRowsFed, nRowBytes, 0x5A);
        // Right after Create the counters are 0, so a stream may begin with eFilterStageNext as
        // well. The result can be 0, which means that no row is ready yet and is distinct from the
        // -1 for an error.
        const int32_t nFed = filter.Apply(10, tc.nRowsFed, 24, image.row(0), eFilterStageNext, output.row(0));
        ASSERT_EQ(nFed, static_cast<int32_t>((tc.nRowsFed - tc.nFlushed) * nRowBytes)) << tc.nResolution;

        // A last-stage size query neither flushes nor releases.
        EXPECT_EQ(filter.Apply(10, 0, 24, nullptr, eFilterStageLast, nullptr),
                  static_cast<int32_t>(tc.nFlushed * nRowBytes));
        EXPECT_EQ(filter.GetOutputLines(), tc.nRowsFed - tc.nFlushed);

        // The return value counts whole rows with their alignment bytes, so adding it to the start
        // gives the place where the next call must write.
        EXPECT_EQ(filter.Apply(10, 0, 24, nullptr, eFilterStageLast, output.row(0) + nFed),
                  static_cast<int32_t>(tc.nFlushed * nRowBytes));
        EXPECT_TRUE(SamePixels(output, expected)) << tc.nResolution << " dpi, " << tc.nRowsFed << " rows";
        // The counters keep their totals after the flush, so a caller can still read them once the
        // image is complete.
        EXPECT_EQ(filter.GetInputLines(), tc.nRowsFed);
        EXPECT_EQ(filter.GetOutputLines(), tc.nRowsFed);

        // A second flush has nothing left.
        const SImage before = output;
        // Row 0 already holds finished data, so a write by this call would show against the copy.
        EXPECT_EQ(filter.Apply(10, 0, 24, nullptr, eFilterStageLast, output.row(0)), 0);
        EXPECT_EQ(output.m_vBytes, before.m_vBytes);
    }
}

TEST(ImageFringeRemovalTest, SizeQueriesFollowTheCounters)
{
    const uint32_t nRowBytes = ImageWidthBytes(5, 24, 4);
    const SImage image = fringetest::MakeFringeMosaic(5, 8, nRowBytes, 9);
    CImageFringeRemoval filter;
    filter.Create(300, 4);  // h = 2
    SImage output(5, 8, nRowBytes);
    // Five rows in and three out are the state from which the next queries count.
    ASSERT_EQ(filter.Apply(5, 5, 24, image.row(0), eFilterStageNext, output.row(0)),
              static_cast<int32_t>(3 * nRowBytes));

    // calcOutputHeight with 5 rows in: more than h.
    EXPECT_EQ(filter.calcOutputHeight(3, eFilterStageNext), 3u);
    // Eight rows in total minus the three already out give five for a last stage. A further stage
    // still holds back two, hence the three above. With no new lines just the two held-back rows
    // remain.
    EXPECT_EQ(filter.calcOutputHeight(3, eFilterStageLast), 5u);
    EXPECT_EQ(filter.calcOutputHeight(0, eFilterStageLast), 2u);
    // The last-stage query counts the rows even without a source.
    EXPECT_EQ(filter.Apply(5, 3, 24, nullptr, eFilterStageLast, nullptr), static_cast<int32_t>(5 * nRowBytes));

    // A first-stage query resets the counters as the writing call would.
    EXPECT_EQ(filter.Apply(5, 3, 24, image.row(0), eFilterStageFirst, nullptr), static_cast<int32_t>(nRowBytes));
    // The query answered with one row, 3 - 2, so it counted from 0 and not from the five rows fed
    // before. A caller must therefore not make a first-stage query in the middle of an image that
    // is to continue.
    EXPECT_EQ(filter.GetInputLines(), 0u);
    EXPECT_EQ(filter.GetOutputLines(), 0u);

    // With the counters at 0: rows up to h are held back.
    struct {
        // Without a last stage the result is nLines - 2 but not less than 0: the count is
        // unsigned, so one line must give 0 and not wrap. A last stage returns nLines itself.
        unsigned long nLines;
        FilterStage eStage;
        uint32_t nRows;
    } const c_aFresh[] = {{1, eFilterStageNext, 0}, {2, eFilterStageNext, 0}, {3, eFilterStageNext, 1},
                          {10, eFilterStageFirst, 8}, {0, eFilterStageLast, 0}, {1, eFilterStageLast, 1},
                          {7, eFilterStageLast, 7}};
    for (const auto& tc : c_aFresh)
        EXPECT_EQ(filter.calcOutputHeight(tc.nLines, tc.eStage), tc.nRows) << tc.nLines << " " << tc.eStage;
}

TEST(ImageFringeRemovalTest, ReusedAfterALastStageLikeANewFilter)
{
    const SImage first = fringetest::MakeFringeMosaic(11, 9, ImageWidthBytes(11, 24, 4), 21);
    const SImage second = fringetest::MakeFringeMosaic(7, 13, ImageWidthBytes(7, 24, 4), 22);
    CImageFringeRemoval filter;
    filter.Create(300, 4);
    SImage out1 = first;
    // This one call both starts and ends the first image, and the filter is then used again with
    // no Create in between.
    filter.Apply(11, 9, 24, first.row(0), eFilterStageLast, out1.row(0));
    SImage out2 = second;  // another width: the buffers were released
    // Thirteen rows in with a lag of two give eleven. The flush that follows writes the other two
    // from row 11 on.
    EXPECT_EQ(filter.Apply(7, 13, 24, second.row(0), eFilterStageFirst, out2.row(0)),
              static_cast<int32_t>(11 * second.m_nRowBytes));
    EXPECT_EQ(filter.Apply(7, 0, 24, nullptr, eFilterStageLast, out2.row(11)),
              static_cast<int32_t>(2 * second.m_nRowBytes));
    EXPECT_EQ(out1.m_vBytes, fringetest::FilterInOneCall(first, 300, 4).m_vBytes);
    EXPECT_EQ(out2.m_vBytes, fringetest::FilterInOneCall(second, 300, 4).m_vBytes);
}

TEST(ImageFringeRemovalTest, ZeroRowImageOnlyFlushes)
{
    CImageFringeRemoval filter;
    filter.Create(600, 4);
    // Room for one row of five pixels, 15 bytes rounded up to 16. The width is valid and a flush
    // needs no source, so the result below is 0 and not the -1 of an error.
    uint8_t aDst[16] = {};
    EXPECT_EQ(filter.Apply(5, 0, 24, nullptr, eFilterStageLast, nullptr), 0);
    EXPECT_EQ(filter.Apply(5, 0, 24, nullptr, eFilterStageLast, aDst), 0);
    EXPECT_EQ(filter.GetOutputLines(), 0u);
}

// ---------------------------------------------------------------------------
// Worked examples through the whole filter

TEST(ImageFringeRemovalTest, WindowOfThreeCorrectsTheFringeNextToGreyText)
{
    SImage image = Uniform(3, 3, c_grey);
    for (unsigned long y = 0; y < 3; ++y)
        Set(image, 2, y, c_light);
    Set(image, 1, 1, c_fringe);
    const SImage output = fringetest::FilterInOneCall(image, 200, 4);
    EXPECT_EQ(Pixel(output, 1, 1), "101,101,101");

    // Everything else is a copy.
    SImage expected = image;
    // The image is exactly one window in size, so the centre is the only pixel with a complete
    // window.
    Set(expected, 1, 1, {101, 101, 101});
    EXPECT_EQ(output.m_vBytes, expected.m_vBytes);

    // A window that is all fringe colour: too many coloured samples.
    const SImage allFringe = Uniform(3, 3, c_fringe);
    // Nine coloured samples are above the limit of four for this window, so the centre stays as it
    // is although its own chroma is high enough.
    EXPECT_EQ(fringetest::FilterInOneCall(allFringe, 200, 4).m_vBytes, allFringe.m_vBytes);
}

struct SWorkedCase {
    const char* sName;
    uint32_t nResolution;
    unsigned long nSize;  // image = one window
    unsigned nGreySamples;
    bool bCorrected;
};

// The centre (200, 60, 60) with light sampled neighbours, some of them grey.
// The pixels between the samples are grey too: they must not count.
TEST(ImageFringeRemovalTest, SampledWindowsCountDarkSamples)
{
    // The needed number of dark samples is one for a window of five and five for a window of nine.
    // Both are sampled at every second pixel, which gives 9 and 25 positions.
    const SWorkedCase c_aCases[] = {
        {"window 5, no grey", 300, 5, 0, false},  {"window 5, one grey", 300, 5, 1, true},
        {"window 5 at 599 dpi", 599, 5, 1, true}, {"window 9, four grey", 600, 9, 4, false},
        {"window 9, five grey", 600, 9, 5, true}, {"window 9, eight grey", 600, 9, 8, true},
    };
    for (const SWorkedCase& tc : c_aCases) {
        // c is 2 or 4, an even number, so the centre lies on the grid of samples as well.
        const unsigned long c = tc.nSize / 2;
        SImage image = Uniform(tc.nSize, tc.nSize, c_grey);
        unsigned nGrey = 0;
        // The grid is walked row by row from the top left, and the first nGreySamples positions
        // turn grey. The centre comes fifth of 9 or thirteenth of 25, past the highest count used
        // for its window, so it takes no grey sample away.
        for (unsigned long y = 0; y < tc.nSize; y += 2)
            for (unsigned long x = 0; x < tc.nSize; x += 2)
                Set(image, x, y, nGrey++ < tc.nGreySamples ? c_grey : c_light);
        // Must follow the loop, which has just painted the centre like any other sample.
        Set(image, c, c, c_fringe);
        const SImage output = fringetest::FilterInOneCall(image, tc.nResolution, 4);
        EXPECT_EQ(Pixel(output, c, c), tc.bCorrected ? "101,101,101" : "200,60,60") << tc.sName;
        // A count of one also proves that the pixels around the centre came through unchanged.
        EXPECT_EQ(fringetest::CountChangedPixels(image, output), tc.bCorrected ? 1u : 0u) << tc.sName;
    }
}

// ---------------------------------------------------------------------------
// The decision for one pixel, on exact YIQ values

// A window of YIQ rows around column h of its centre row. Every pixel starts
// as light paper (Y 250, no chroma); the centre is a fringe pixel and one
// sample is dark grey, which the base case corrects.
class CWindowFixture {
public:
    // The scratch arrays get one entry for each pixel, more than a walk with a step of 2 can fill.
    // correctPixel receives raw pointers to them, so they must not be resized while a window is in
    // use.
    CWindowFixture(uint32_t nSize, uint32_t nStep, uint32_t nMinCount)
        : m_nSize(nSize), m_nStep(nStep), m_nMinCount(nMinCount), m_vPixels(nSize * nSize, SYIQTripple{250, 0, 0}),
          m_vChroma(nSize * nSize), m_vI(nSize * nSize), m_vQ(nSize * nSize), m_vSamples(nSize * nSize)
    {
        // 101.86 is the Y of the colour (200, 60, 60), so a correction shows the same 101 as in
        // the tests of the whole filter. With a chroma of 50 here and 0 elsewhere, Cmid is 25.
        centre() = {101.86, 50.0, 0.0};
        // This sample sets the minimum of Y: Ymid = (20 + 250) / 2 = 135, and 20 lies below it.
        at(0, 0) = {20.0, 0.0, 0.0};
    }
    // Returns a reference, so a test can change a pixel in place. m_vPixels keeps its size after
    // construction, which keeps the pointers from samples() valid.
    SYIQTripple& at(uint32_t r, uint32_t c) { return m_vPixels[r * m_nSize + c]; }
    SYIQTripple& centre() { return at(m_nSize / 2, m_nSize / 2); }
    // Sampled positions in walk order, the centre excluded.
    std::vector<SYIQTripple*> samples()
    {
        std::vector<SYIQTripple*> v;
        for (uint32_t r = 0; r < m_nSize; r += m_nStep)
            for (uint32_t c = 0; c < m_nSize; c += m_nStep)
                if (&at(r, c) != &centre())
                    v.push_back(&at(r, c));
        return v;
    }
    // The written pixel as "R,G,B", with "-" for the unchanged original.
    std::string decide()
    {
        // One pointer per row into the contiguous pixels, top row first. The table is local and
        // must live until correctPixel has returned.
        std::vector<const SYIQTripple*> vRows;
        for (uint32_t r = 0; r < m_nSize; ++r)
            vRows.push_back(&m_vPixels[r * m_nSize]);
        // The members are filled by position, so this list must follow the order in which SWindow
        // declares them.
        const CImageFringeRemoval::SWindow window = {vRows.data(), m_nSize,      m_nSize / 2,  m_nStep,
                                                     m_nMinCount,  m_vChroma.data(), m_vI.data(), m_vQ.data(),
                                                     m_vSamples.data(), m_bProtectColour};
        // The three values differ from one another and from the corrected results expected here,
        // so a copied original and swapped channels can both be recognised.
        const SRGBTripple original = {1, 2, 3};
        SRGBTripple out = {0, 0, 0};
        const bool bCorrected = CImageFringeRemoval::correctPixel(window, m_nSize / 2, original, &out);
        // When correctPixel returns false it must still have written the original. out began as 0,
        // 0, 0, so a missing write yields a text that matches no expected value.
        if (!bCorrected)
            return (out.R == 1 && out.G == 2 && out.B == 3) ? "-" : "original not written";
        return std::to_string(out.R) + "," + std::to_string(out.G) + "," + std::to_string(out.B);
    }

private:
public:
    bool m_bProtectColour = false;

private:
    uint32_t m_nSize, m_nStep, m_nMinCount;
    std::vector<SYIQTripple> m_vPixels;
    std::vector<double> m_vChroma, m_vI, m_vQ;
    std::vector<const SYIQTripple*> m_vSamples;
};

struct SDecisionCase {
    const char* sName;
    // A plain function pointer, so the table can use lambdas that capture nothing. It changes the
    // base window before the decision is taken.
    void (*pSetUp)(CWindowFixture&);
    const char* sExpected;
};

class DecisionTest : public ::testing::TestWithParam<SDecisionCase> {};

TEST_P(DecisionTest, WindowOfThree)
{
    // Nine samples with a step of 1, of which a single dark one suffices. Each case builds its own
    // window, so no change carries over to the next.
    CWindowFixture window(3, 1, 1);
    GetParam().pSetUp(window);
    EXPECT_EQ(window.decide(), GetParam().sExpected);
}

void Colour(CWindowFixture& w, unsigned nSamples, double dI)
{
    // Light samples from the far end, away from the dark one at (0, 0).
    std::vector<SYIQTripple*> v = w.samples();
    // The centre is coloured too and counts as a sample, so nSamples = 3 makes four of nine and 4
    // makes five, the first number that is refused. Up to 7 the dark sample stays untouched.
    for (unsigned k = 0; k < nSamples; ++k)
        v[v.size() - 1 - k]->I = dI;
}

// Chroma from 1.9 to 10.9, so Cmid = (10 + 1) / 2 = 5, not 6; one dark sample
// with the given chroma.
void ChromaSpread(CWindowFixture& w, double dDarkChroma)
{
    // A chroma of 8 stays below 10, so the centre remains the one coloured sample. The two corner
    // pixels must be overwritten after this loop.
    for (SYIQTripple* p : w.samples())
        *p = {250.0, 8.0, 0.0};
    w.centre() = {100.0, 10.9, 0.0};
    w.at(0, 0) = {250.0, 1.9, 0.0};
    w.at(2, 2) = {20.0, dDarkChroma, 0.0};
}

// Many cases stand in pairs on either side of one bound, so that a change from < to <= shows up.
// The bounds are Y below 254 and chroma of at least 10 for the centre, fewer than five coloured
// samples, and a dark sample below both Ymid and Cmid.
const SDecisionCase c_aDecisionCases[] = {
    {"base: chroma from the grey sample, Y kept", [](CWindowFixture&) {}, "101,101,101"},
    {"Y exactly 254 is never corrected", [](CWindowFixture& w) { w.centre().Y = 254.0; }, "-"},
    {"Y just below 254 goes on", [](CWindowFixture& w) { w.centre().Y = std::nextafter(254.0, 0.0); },
     "253,253,253"},
    {"chroma exactly 10 passes the gate", [](CWindowFixture& w) { w.centre().I = 10.0; }, "101,101,101"},
    {"chroma from |I| + |Q|", [](CWindowFixture& w) { w.centre() = {101.86, 6.0, -4.0}; }, "101,101,101"},
    {"chroma just below 10 is not", [](CWindowFixture& w) { w.centre().I = std::nextafter(10.0, 0.0); }, "-"},
    {"four coloured samples of nine", [](CWindowFixture& w) { Colour(w, 3, 10.0); }, "101,101,101"},
    {"five coloured samples of nine", [](CWindowFixture& w) { Colour(w, 4, 10.0); }, "-"},
    {"coloured by the magnitude of I", [](CWindowFixture& w) { Colour(w, 4, -10.0); }, "-"},
    {"no dark sample", [](CWindowFixture& w) { w.at(0, 0).Y = 250.0; }, "-"},
    {"dark sample with chroma at Cmid is not counted", [](CWindowFixture& w) { w.at(0, 0).Q = 25.0; }, "-"},
    {"dark sample with chroma below Cmid", [](CWindowFixture& w) { w.at(0, 0).Q = 24.5; }, "101,101,101"},
    {"sample at Ymid (odd sum 250 + 21) is not counted",
     [](CWindowFixture& w) {
         // Ymid is (250 + 21) / 2 in whole numbers, 135 rather than 135.5, so a Y of 135.0 is not
         // below it.
         w.at(0, 0) = {135.0, 0.0, 0.0};
         w.at(2, 0) = {21.0, 30.0, 0.0};  // the darkest, too coloured to count
     },
     "-"},
    {"sample just below Ymid",
     [](CWindowFixture& w) {
         // The sample's own Y is not truncated, unlike the extremes: 134.99 is below 135 and
         // counts. The sample at (2, 0) stays out because its chroma of 30 is above Cmid = 25.
         w.at(0, 0) = {134.99, 0.0, 0.0};
         w.at(2, 0) = {21.0, 30.0, 0.0};
     },
     "101,101,101"},
    {"extremes are truncated before the midpoint", [](CWindowFixture& w) { ChromaSpread(w, 5.5); }, "-"},
    {"same window, dark sample below Cmid", [](CWindowFixture& w) { ChromaSpread(w, 4.5); }, "107,97,91"},
    {"medians of I and Q taken independently",
     [](CWindowFixture& w) {
         const double c_aI[] = {1, 2, 3, 4, 5, 6, 7};
         const double c_aQ[] = {-3, -2, 1, 2, 1, 2, 2};
         std::vector<SYIQTripple*> v = w.samples();
         // Starts at 1 because v[0] is the dark sample at (0, 0), which keeps its zero chroma.
         for (unsigned k = 1; k < v.size(); ++k)
             v[k]->I = c_aI[k - 1], v[k]->Q = c_aQ[k - 1];
         // Y = 100 keeps the sums easy to follow: red is 100 + 0.956 * 4 + 0.621 * 1 = 104.4,
         // green 98.3 and blue 97.3.
         w.centre() = {100.0, 50.0, 0.0};
     },
     "104,98,97"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DecisionTest, ::testing::ValuesIn(c_aDecisionCases),
                         [](const ::testing::TestParamInfo<SDecisionCase>& info) {
                             // GoogleTest accepts letters, digits and underscores in these names
                             // and needs them to be unique, so two case names must differ in more
                             // than their punctuation. The cast keeps isalnum defined for negative
                             // char values.
                             std::string s;
                             for (const char* p = info.param.sName; *p; ++p)
                                 s += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return s;
                         });

TEST(DecisionTest, WindowOfNineCountsTwentyFiveSamples)
{
    struct {
        unsigned nDark, nColoured;
        const char* sExpected;
    } const c_aCases[] = {{5, 0, "101,101,101"}, {4, 0, "-"},  {5, 11, "101,101,101"},
                          {5, 12, "-"},          {25, 0, "-"}, {24, 11, "101,101,101"}};
    for (const auto& tc : c_aCases) {
        CWindowFixture w(9, 2, 5);
        // Pixels between the samples are dark: they must not count.
        for (uint32_t r = 0; r < 9; ++r)
            for (uint32_t c = 0; c < 9; ++c)
                if (r % 2 || c % 2)
                    w.at(r, c) = {20.0, 0.0, 0.0};
        std::vector<SYIQTripple*> v = w.samples();
        for (unsigned k = 0; k < v.size(); ++k)
            *v[k] = {k < tc.nDark ? 20.0 : 250.0, 0.0, 0.0};
        // Taken from the far end, so five dark samples at the start do not overlap with up to
        // twelve coloured ones. With 24 dark ones they do overlap, but a chroma of 10 is below
        // Cmid = 25 and those samples still count as dark.
        for (unsigned k = 0; k < tc.nColoured; ++k)
            v[v.size() - 1 - k]->I = 10.0;
        if (tc.nDark == 25)
            w.centre() = {20.0, 50.0, 0.0};  // all dark: Ymid = 20, nothing darker
        EXPECT_EQ(w.decide(), tc.sExpected) << tc.nDark << " dark, " << tc.nColoured << " coloured";
    }
}

TEST(DecisionTest, MinCountAboveTheSamplesNeverCorrects)
{
    // The cast gives 4294967294. Eight samples are dark, far fewer than that, but a signed
    // comparison would see -2 and accept them.
    CWindowFixture w(3, 1, static_cast<uint32_t>(-2));
    for (SYIQTripple* p : w.samples())
        p->Y = 20.0;
    EXPECT_EQ(w.decide(), "-");
}

// ---------------------------------------------------------------------------
// Programming errors

TEST(ImageFringeRemovalDeathTest, UndefinedStageInApplyAborts)
{
    const SImage image = Uniform(4, 4, c_light);
    for (int nStage : {3, -1, 100}) {
        // The statement runs in a child process, so the abort ends that process and not the test
        // run. The pattern leaves the line number open but fixes the file and the condition.
        EXPECT_DEATH(
            {
                CImageFringeRemoval filter;
                filter.Create(300, 4);
                SImage output = image;
                filter.Apply(4, 4, 24, image.row(0), static_cast<FilterStage>(nStage), output.row(0));
            },
            "ImageFringeRemoval\\.cpp:[0-9]+: failed assertion `0 && \"Undefined filter stage\"'")
            << nStage;
    }
}

TEST(ImageFringeRemovalDeathTest, UndefinedStageInCalcOutputHeightAborts)
{
    for (int nStage : {3, -1}) {
        // This message begins with a small u and the one from Apply with a capital, so the pattern
        // also tells which of the two checks stopped the program.
        EXPECT_DEATH(
            {
                CImageFringeRemoval filter;
                filter.Create(300, 4);
                filter.calcOutputHeight(4, static_cast<FilterStage>(nStage));
            },
            "ImageFringeRemoval\\.cpp:[0-9]+: failed assertion `0 && \"undefined filter stage\"'")
            << nStage;
    }
}

TEST(ImageFringeRemovalDeathTest, ApplyBeforeCreateAborts)
{
    const SImage image = Uniform(4, 4, c_light);
    // Until Create is called the window size is 0, so a line buffer would have no rows. The
    // failure is thus reported by the buffer, as the file name in the pattern shows.
    EXPECT_DEATH(
        {
            CImageFringeRemoval filter;
            SImage output = image;
            filter.Apply(4, 4, 24, image.row(0), eFilterStageFirst, output.row(0));
        },
        "ImageBufferImpl\\.h:[0-9]+: failed assertion `nWidth \\* nHeight != 0'");
}

// The brackets are escaped because the text is a regular expression. The two tests below reach
// this same check in different ways.
const char* const c_sWidthAssertion = "ImageFringeRemoval\\.cpp:[0-9]+: failed assertion "
                                     "`width != 0 && width == m_yiqLines.width\\(\\) && width == m_rgbLines.width\\(\\)'";

TEST(ImageFringeRemovalDeathTest, WidthChangeInTheMiddleOfAnImageAborts)
{
    const SImage image = Uniform(8, 4, c_light);
    // The first stage fixes the width of the line buffers at 4. A following stage belongs to the
    // same image and must keep that width, so 8 ends at the assertion.
    EXPECT_DEATH(
        {
            CImageFringeRemoval filter;
            filter.Create(300, 4);
            SImage output = image;
            filter.Apply(4, 2, 24, image.row(0), eFilterStageFirst, output.row(0));
            filter.Apply(8, 2, 24, image.row(2), eFilterStageNext, output.row(0));
        },
        c_sWidthAssertion);
}

TEST(ImageFringeRemovalDeathTest, ProcessBeforeTheBuffersExistAborts)
{
    // Calling process directly, without an Apply that has set up the line buffers, must end in the
    // same assertion as a change of width.
    EXPECT_DEATH(
        {
            CImageFringeRemoval filter;
            filter.Create(300, 4);
            CImageFringeRemoval::SRGBTripple row[1] = {};
            filter.process(nullptr, row, 0);
        },
        c_sWidthAssertion);
}

} // namespace
