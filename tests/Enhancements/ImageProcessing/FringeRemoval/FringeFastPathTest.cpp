// Every row code of the filter (scalar, SSE2, AVX2 where the CPU has it)
// against the plain oracle on images of random geometry: widths on both
// sides of the vector widths and of the window, any stride, any split into
// bands, both variants of the decision.
#include "FringeOracle.h"
#include "FringeTestImages.h"
#include "ImageFringeRemoval.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using fringetest::KernelName;
using fringetest::SImage;

const CImageFringeRemoval::EKernel c_aKernels[] = {CImageFringeRemoval::eKernelScalar,
                                                   CImageFringeRemoval::eKernelSSE2,
                                                   CImageFringeRemoval::eKernelAVX2,
                                                   CImageFringeRemoval::eKernelAVX512};

// The input's rows repacked nStride bytes apart, the gaps filled with nFill.
std::vector<uint8_t> WithStride(const SImage& image, uint32_t nStride, uint8_t nFill)
{
    // The extra byte keeps the vector non-empty for an image of no rows, so data() still yields a
    // usable pointer. nStride must be at least 3 x width, or the copies below would overlap and
    // the last could run past the end.
    std::vector<uint8_t> v(static_cast<size_t>(nStride) * image.m_nHeight + 1, nFill);
    for (unsigned long y = 0; y < image.m_nHeight; ++y)
        std::memcpy(v.data() + y * nStride, image.row(y), 3 * image.m_nWidth);
    return v;
}

// One case for Check. The bands must add up to nHeight and both strides must be at least 3 x
// nWidth; nothing here enforces it. nSeed only labels the failure message: the random test draws
// its geometries from one shared generator, so the seed alone does not bring a case back, which is
// why describe() prints the other values too.
struct SGeometry {
    unsigned long nWidth;
    unsigned long nHeight;
    uint32_t nSrcStride;
    uint32_t nDstStride;
    uint32_t nResolution;
    std::vector<unsigned long> vBands;
    bool bMosaic;
    bool bProtectColour;
    uint64_t nSeed;

    std::string describe() const
    {
        std::string s = std::to_string(nWidth) + "x" + std::to_string(nHeight) + " strides " +
                        std::to_string(nSrcStride) + "/" + std::to_string(nDstStride) + " at " +
                        std::to_string(nResolution) + " dpi" + (bMosaic ? " mosaic" : " page") +
                        (bProtectColour ? " protect" : "") + " seed " + std::to_string(nSeed) + " bands";
        // Bands are listed in the order they are fed, since the split decides which rows the
        // filter has to carry between calls.
        for (unsigned long n : vBands)
            s += " " + std::to_string(n);
        return s;
    }
};

// The order of the draws is part of the test: adding, removing or moving one changes this case and
// the ones after it.
SGeometry RandomGeometry(fringetest::CRandom& rnd, uint64_t nSeed)
{
    static const uint32_t c_aResolutions[] = {150, 299, 300, 599, 600};
    static const unsigned long c_aWidths[] = {1, 2, 3, 5, 7, 8, 9, 10, 15, 16, 17, 18, 23, 24, 25, 31, 32, 33, 40, 47, 48, 49};
    SGeometry g;
    g.nSeed = nSeed;
    g.nResolution = c_aResolutions[rnd.below(5)];
    // A third of the cases take a width from the edge list, the rest anything from 1 to 140, so
    // widths narrower than the window occur too.
    g.nWidth = rnd.below(3) == 0 ? c_aWidths[rnd.below(sizeof(c_aWidths) / sizeof(c_aWidths[0]))]
                                 : 1 + rnd.below(140);
    // Zero is a possible height: the band list then stays empty and Check makes only the flush
    // call.
    g.nHeight = rnd.below(40);
    // The inner draw picks the range of the padding: about half the time 0 or 1 byte, otherwise 0
    // to 39. A width of 7 needs 21 bytes, so its stride is 21 or 22, or up to 60. The target
    // stride is drawn separately, so the two usually differ.
    g.nSrcStride = static_cast<uint32_t>(3 * g.nWidth + rnd.below(rnd.below(2) ? 2 : 40));
    g.nDstStride = static_cast<uint32_t>(3 * g.nWidth + rnd.below(rnd.below(2) ? 2 : 40));
    g.bMosaic = rnd.below(2) == 0;
    g.bProtectColour = rnd.below(3) == 0;
    for (unsigned long nDone = 0; nDone < g.nHeight;) {
        // Each band has at least one row, so the loop ends, and the last is cut to what remains:
        // for 10 rows, draws of 4 and then 20 give bands of 4 and 6.
        const unsigned long nBand = std::min<unsigned long>(g.nHeight - nDone, 1 + rnd.below(rnd.below(2) ? 4 : 25));
        g.vBands.push_back(nBand);
        nDone += nBand;
    }
    return g;
}

// The filter with the given row code over the geometry, in its bands and a
// flush; the destination's gaps must keep their fill.
std::string Check(CImageFringeRemoval::EKernel eKernel, const SGeometry& g, const SImage& input, const SImage& expected)
{
    // Differs from the 0xC3 in the source's gaps, so padding copied across from the source shows
    // up as well as padding overwritten with pixels.
    const uint8_t c_nFill = 0x3C;
    const std::vector<uint8_t> vSource = WithStride(input, g.nSrcStride, 0xC3);
    // The one byte beyond the last row is a guard, checked at the very end.
    std::vector<uint8_t> vTarget(static_cast<size_t>(g.nDstStride) * g.nHeight + 1, c_nFill);
    CImageFringeRemoval filter;
    // An empty result also means that the kernel is unavailable here, so a caller that needs to
    // know whether it ran must probe for itself.
    if (!filter.SelectKernel(eKernel))
        return "";
    filter.SetProtectColour(g.bProtectColour);
    filter.Create(g.nResolution, 4);
    size_t nOffset = 0;
    unsigned long nRow = 0;
    // Source and target advance separately: the source by the rows handed over, the target by the
    // bytes reported, which may be fewer while rows wait for those below them.
    for (unsigned long nBand : g.vBands) {
        const int32_t n = filter.Apply(g.nWidth, nBand, 24, vSource.data() + nRow * g.nSrcStride, g.nSrcStride,
                                       eFilterStageNext, vTarget.data() + nOffset, g.nDstStride);
        // The sign is tested first because the remainder is taken in unsigned arithmetic. Only
        // whole target rows are accepted; the max keeps a stride of 0 from dividing by zero.
        if (n < 0 || n % std::max<uint32_t>(g.nDstStride, 1) != 0)
            return "bad byte count " + std::to_string(n);
        nOffset += static_cast<size_t>(n);
        nRow += nBand;
    }
    // The flush passes no source and no rows. For an image of height 0 it is the only call and has
    // to report 0 bytes.
    nOffset += static_cast<size_t>(
        filter.Apply(g.nWidth, 0, 24, nullptr, g.nSrcStride, eFilterStageLast, vTarget.data() + nOffset, g.nDstStride));
    if (nOffset != static_cast<size_t>(g.nDstStride) * g.nHeight)
        return "wrote " + std::to_string(nOffset) + " bytes";
    // Asked after the last call, so a filter that switched to another kernel while running cannot
    // pass as a test of this one.
    if (filter.GetKernel() != eKernel)
        return "ran another kernel";
    for (unsigned long y = 0; y < g.nHeight; ++y) {
        const uint8_t* pRow = vTarget.data() + y * g.nDstStride;
        for (unsigned long x = 0; x < g.nWidth; ++x)
            if (std::memcmp(pRow + 3 * x, expected.pixel(x, y), 3) != 0)
                return "pixel (" + std::to_string(x) + ", " + std::to_string(y) + ")";
        // The last row is checked over its full stride too, as the target has room for its
        // padding.
        for (uint32_t b = static_cast<uint32_t>(3 * g.nWidth); b < g.nDstStride; ++b)
            if (pRow[b] != c_nFill)
                return "gap byte " + std::to_string(b) + " of row " + std::to_string(y);
    }
    return vTarget.back() == c_nFill ? "" : "wrote past the image";
}

TEST(FringeFastPathTest, EveryKernelMatchesTheOracleOnRandomGeometry)
{
    fringetest::CRandom rnd(20261224);
    unsigned long nCorrected = 0;
    unsigned nRun[4] = {0, 0, 0, 0};
    for (uint64_t nCase = 0; nCase < 2000; ++nCase) {
        const SGeometry g = RandomGeometry(rnd, nCase);
        const uint32_t nRowBytes = static_cast<uint32_t>(3 * g.nWidth);
        const SImage input = g.bMosaic ? fringetest::MakeFringeMosaic(g.nWidth, g.nHeight, nRowBytes, nCase)
                                       : fringetest::MakeFringedPage(g.nWidth, g.nHeight, nRowBytes, nCase,
                                                                     1 + g.nResolution / 200, 1 + g.nResolution / 600);
        const SImage expected = fringetest::ReferenceFilter(input, g.nResolution, g.bProtectColour);
        nCorrected += fringetest::CountChangedPixels(input, expected);
        for (unsigned k = 0; k < 4; ++k) {
            CImageFringeRemoval probe;
            if (!probe.SelectKernel(c_aKernels[k]))
                continue;
            ++nRun[k];
            ASSERT_EQ(Check(c_aKernels[k], g, input, expected), "") << KernelName(c_aKernels[k]) << ": " << g.describe();
        }
    }
    EXPECT_GT(nCorrected, 2000u) << "too few corrections to test anything";
    EXPECT_EQ(nRun[0], 2000u);
    EXPECT_EQ(nRun[1], 2000u) << "every x86-64 build has SSE2";
    if (__builtin_cpu_supports("avx2")) {
        EXPECT_EQ(nRun[2], 2000u);
    }
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vbmi")) {
        EXPECT_EQ(nRun[3], 2000u);
    }
}

// Wide pages, where most of the work is in the vectors, at every window.
TEST(FringeFastPathTest, EveryKernelMatchesTheOracleOnPages)
{
    for (const fringetest::SConfig& config : fringetest::c_aConfigs) {
        for (const bool bProtect : {false, true}) {
            // The width shifts with the window, so the pixels left over after the vectors vary: a
            // half size of 2 gives 335.
            const unsigned long nWidth = 333 + config.nHalfSize;
            const SImage input = fringetest::MakeFringedPage(nWidth, 97, static_cast<uint32_t>(3 * nWidth),
                                                             config.nResolution, 1 + config.nResolution / 100,
                                                             1 + config.nResolution / 600);
            const SImage expected = fringetest::ReferenceFilter(input, config.nResolution, bProtect);
            ASSERT_GT(fringetest::CountChangedPixels(input, expected), 20u) << config.nResolution;
            SGeometry g;
            g.nWidth = nWidth;
            g.nHeight = input.m_nHeight;
            g.nSrcStride = g.nDstStride = static_cast<uint32_t>(3 * nWidth);
            g.nResolution = config.nResolution;
            // Must add up to the 97 rows of the picture: 1 + 30 + 50 + 16. The first band alone is
            // too short to fill even a window of three rows.
            g.vBands = {1, 30, 50, 16};
            g.bMosaic = false;
            g.bProtectColour = bProtect;
            g.nSeed = config.nResolution;
            for (const CImageFringeRemoval::EKernel eKernel : c_aKernels)
                EXPECT_EQ(Check(eKernel, g, input, expected), "") << KernelName(eKernel) << ": " << g.describe();
        }
    }
}

// Widths about the multiples of the widest vectors, where the search's
// vectors start and end: one vector, one and an overlapping one, whole
// vectors only and one pixel either side, and rows of four to eight whole
// vectors, which the search takes three at a time between its ends; every
// window, every kernel, on mosaics dense with corrections.
TEST(FringeFastPathTest, EveryKernelMatchesTheOracleAroundTheVectorWidths)
{
    const unsigned long c_aWidths[] = {63,  64,  65,  66,  96,  126, 127, 128, 129, 130, 191, 192, 193, 255,
                                       256, 257, 319, 320, 321, 383, 384, 385, 447, 448, 449, 511, 512, 513};
    for (const fringetest::SConfig& config : fringetest::c_aConfigs) {
        for (const unsigned long nWidth : c_aWidths) {
            const SImage input = fringetest::MakeFringeMosaic(nWidth, 12, static_cast<uint32_t>(3 * nWidth),
                                                              nWidth * 7 + config.nResolution);
            const SImage expected = fringetest::ReferenceFilter(input, config.nResolution, false);
            SGeometry g;
            g.nWidth = nWidth;
            g.nHeight = input.m_nHeight;
            g.nSrcStride = g.nDstStride = static_cast<uint32_t>(3 * nWidth);
            g.nResolution = config.nResolution;
            g.vBands = {5, 7};
            g.bMosaic = true;
            g.bProtectColour = false;
            g.nSeed = nWidth;
            for (const CImageFringeRemoval::EKernel eKernel : c_aKernels)
                ASSERT_EQ(Check(eKernel, g, input, expected), "") << KernelName(eKernel) << ": " << g.describe();
        }
    }
}

// Paper rows, in which no pixel passes the gate, and one fringe pixel beside
// a dot of ink, wherever it lies in its row: at the borders, about the ends
// of the vectors and in the last one, which overlaps the one before. The
// search passes over rows with no such pixel and must still find this one.
TEST(FringeFastPathTest, ALoneFringeOnBlankPaperIsFoundWhereverItLies)
{
    for (const fringetest::SConfig& config : fringetest::c_aConfigs) {
        unsigned long nCorrected = 0;
        for (const unsigned long nWidth : {40ul, 63ul, 100ul, 130ul, 200ul}) {
            for (const unsigned long nAt : {1ul, 2ul, 31ul, 32ul, 62ul, 63ul, 64ul, 65ul, 127ul, 128ul, 170ul,
                                            nWidth - 3, nWidth - 2, nWidth - 1}) {
                if (nAt >= nWidth)
                    continue;
                SImage input(nWidth, 21, static_cast<uint32_t>(3 * nWidth));
                for (unsigned long y = 0; y < input.m_nHeight; ++y)
                    for (unsigned long x = 0; x < nWidth; ++x)
                        input.set(x, y, 245, 246, 244);
                // Ink as wide and as high as the widest window's samples reach.
                for (unsigned long y = 6; y <= 14; ++y) {
                    for (unsigned long x = nAt >= 4 ? nAt - 4 : 0; x < nAt; ++x)
                        input.set(x, y, 20, 20, 20);
                    input.set(nAt, y, 200, 60, 60);
                }
                const SImage expected = fringetest::ReferenceFilter(input, config.nResolution, false);
                nCorrected += fringetest::CountChangedPixels(input, expected);
                SGeometry g;
                g.nWidth = nWidth;
                g.nHeight = input.m_nHeight;
                g.nSrcStride = g.nDstStride = static_cast<uint32_t>(3 * nWidth);
                g.nResolution = config.nResolution;
                g.vBands = {4, 9, 8};
                g.bMosaic = false;
                g.bProtectColour = false;
                g.nSeed = nAt;
                for (const CImageFringeRemoval::EKernel eKernel : c_aKernels)
                    ASSERT_EQ(Check(eKernel, g, input, expected), "")
                        << KernelName(eKernel) << ": fringe at " << nAt << ", " << g.describe();
            }
        }
        EXPECT_GT(nCorrected, 100u) << config.nResolution << " dpi: the fringes must be corrected";
    }
}

// The rows of a call are read where they are during the call and the few
// the window still holds are kept when it returns: a band is handed over in
// a block of its own, which is overwritten and freed right after its call
// (the memory checkers see any later read), and the bytes must still be the
// oracle's, for every row code, at every window, in bands of every height.
TEST(FringeFastPathTest, RowsOfACallAreNotReadAfterIt)
{
    fringetest::CRandom rnd(77);
    for (const fringetest::SConfig& config : fringetest::c_aConfigs) {
        for (const unsigned long nWidth : {13ul, 40ul, 203ul}) {
            const uint32_t nStride = static_cast<uint32_t>(3 * nWidth + 5);
            const SImage input = fringetest::MakeFringedPage(nWidth, 61, nStride, config.nResolution + nWidth,
                                                             1 + config.nResolution / 200, 1 + config.nResolution / 600);
            const SImage expected = fringetest::ReferenceFilter(input, config.nResolution, false);
            for (const CImageFringeRemoval::EKernel eKernel : c_aKernels) {
                CImageFringeRemoval filter;
                if (!filter.SelectKernel(eKernel))
                    continue;
                filter.Create(config.nResolution, 4);
                std::vector<uint8_t> vOut(static_cast<size_t>(nStride) * input.m_nHeight, 0);
                size_t nOffset = 0;
                for (unsigned long y = 0; y < input.m_nHeight;) {
                    // Bands of 1 to 12 rows, the last cut to fit.
                    const unsigned long nBand = std::min<unsigned long>(input.m_nHeight - y, 1 + rnd.below(12));
                    // Allocated at exactly the size of the band, so a memory checker also notices
                    // reads beyond its end.
                    uint8_t* pBand = new uint8_t[static_cast<size_t>(nStride) * nBand];
                    std::memcpy(pBand, input.row(y), static_cast<size_t>(nStride) * nBand);
                    const int32_t n = filter.Apply(nWidth, nBand, 24, pBand, nStride, eFilterStageNext,
                                                   vOut.data() + nOffset, nStride);
                    // Freed memory often still holds its old bytes. Overwriting it first turns a
                    // late read into wrong pixels even when no checker is running.
                    std::memset(pBand, 0xEE, static_cast<size_t>(nStride) * nBand);
                    delete[] pBand;
                    // Comes after the delete because a failing ASSERT leaves the function at once
                    // and would leak the block.
                    ASSERT_GE(n, 0);
                    nOffset += static_cast<size_t>(n);
                    y += nBand;
                }
                // Every band has been freed by now, so the rows written here can come only from
                // the filter's own copies.
                nOffset += static_cast<size_t>(
                    filter.Apply(nWidth, 0, 24, nullptr, nStride, eFilterStageLast, vOut.data() + nOffset, nStride));
                ASSERT_EQ(nOffset, vOut.size());
                // Only the 3 x width pixel bytes count; the 5 bytes of padding are left out.
                for (unsigned long y = 0; y < input.m_nHeight; ++y)
                    ASSERT_EQ(std::memcmp(vOut.data() + y * nStride, expected.row(y), 3 * nWidth), 0)
                        << KernelName(eKernel) << " row " << y << " width " << nWidth << " at " << config.nResolution;
            }
        }
    }
}

// The protect-colour variant changes only pixels whose window has a dark
// sample of chroma 10 or more below the chroma midpoint, and there only by
// leaving the pixel as it is.
TEST(FringeFastPathTest, ProtectColourDiffersOnlyWhereADarkColouredSampleWas)
{
    unsigned long nDiffering = 0;
    for (const fringetest::SConfig& config : fringetest::c_aConfigs) {
        const unsigned long nWidth = 240;
        SImage input = fringetest::MakeFringedPage(nWidth, 160, static_cast<uint32_t>(3 * nWidth), 77,
                                                   1 + config.nResolution / 100, 1 + config.nResolution / 600);
        // Dark red and dark blue strokes (coloured ink) over part of the page.
        for (unsigned long y = 20; y < 140; y += 9)
            for (unsigned long x = 10; x < 230; ++x)
                if ((x / 7) % 3 == 0)
                    input.set(x, y, 90, 20, 20);
                else if ((x / 7) % 3 == 1)
                    input.set(x, y + 3, 20, 20, 95);
        const SImage plain = fringetest::FilterInOneCall(input, config.nResolution, 1);
        CImageFringeRemoval filter;
        filter.SetProtectColour(true);
        filter.Create(config.nResolution, 1);
        SImage protect = input;
        // One call with the last stage both feeds the whole page and flushes it, so no separate
        // closing call follows.
        filter.Apply(nWidth, input.m_nHeight, 24, input.row(0), eFilterStageLast, protect.row(0));

        const unsigned long h = config.nHalfSize;
        // The window is sampled at every pixel for a half size of 1 and at every second one above
        // that: 1 gives 3 x 3 samples, 2 also 3 x 3 (offsets -2, 0, 2), 4 gives 5 x 5.
        const unsigned long nStep = h == 1 ? 1 : 2;
        // Stays h pixels from each edge, so the window rebuilt below never leaves the picture.
        for (unsigned long y = h; y + h < input.m_nHeight; ++y)
            for (unsigned long x = h; x + h < nWidth; ++x) {
                if (std::memcmp(plain.pixel(x, y), protect.pixel(x, y), 3) == 0)
                    continue;
                ++nDiffering;
                ASSERT_EQ(std::memcmp(protect.pixel(x, y), input.pixel(x, y), 3), 0)
                    << "the variant corrected (" << x << ", " << y << ") differently";
                // The window's truncated values, as the decision sees them.
                std::vector<int> vY, vC;
                for (unsigned long r = y - h; r <= y + h; r += nStep)
                    for (unsigned long c = x - h; c <= x + h; c += nStep) {
                        double dY, dI, dQ;
                        const uint8_t* p = input.pixel(c, r);
                        CImageFringeRemoval::SRGBTripple::ToYIQ(p[0], p[1], p[2], &dY, &dI, &dQ);
                        vY.push_back(static_cast<int>(dY));
                        // The two magnitudes are added before truncation; truncating each first
                        // could lose a whole unit.
                        vC.push_back(static_cast<int>(std::fabs(dI) + std::fabs(dQ)));
                    }
                // Integer division rounds down: 243 and 30 give 136. In a flat window the midpoint
                // equals every sample, so none counts as dark.
                const int nYMid = (*std::max_element(vY.begin(), vY.end()) + *std::min_element(vY.begin(), vY.end())) / 2;
                // The smallest chroma enters as at most 100: samples from 120 to 180 give (180 +
                // 100) / 2 = 140, not 150.
                const int nCMid =
                    (*std::max_element(vC.begin(), vC.end()) + std::min(100, *std::min_element(vC.begin(), vC.end()))) / 2;
                bool bDarkColoured = false;
                // One sample has to meet all three conditions itself. This is checked only where
                // the outputs differ, so a dark coloured sample is shown to be necessary for a
                // difference, not sufficient.
                for (size_t m = 0; m < vY.size(); ++m)
                    bDarkColoured |= vY[m] < nYMid && vC[m] < nCMid && vC[m] >= 10;
                ASSERT_TRUE(bDarkColoured) << "(" << x << ", " << y << ") at " << config.nResolution << " dpi";
            }
    }
    EXPECT_GT(nDiffering, 50u) << "the coloured strokes should protect some pixels";
}

} // namespace
