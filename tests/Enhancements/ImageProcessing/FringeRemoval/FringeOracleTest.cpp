// The filter against the plain whole-image implementation of the correction
// (FringeOracle.h), which guards every change to the filter's speed.
#include "FringeOracle.h"
#include "FringeTestImages.h"
#include "ImageFringeRemoval.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using fringetest::ReferenceFilter;
using fringetest::SImage;

// One image to generate and filter. nScale and nShift reach only the page generator, so the mosaic
// rows leave them 0; nMinChanged is a floor that each seed has to meet by itself, not a total over
// the three.
struct SOracleCase {
    const char* sName;
    unsigned long nWidth;
    unsigned long nHeight;
    uint32_t nResolution;
    unsigned nScale;
    unsigned nShift;
    bool bMosaic;
    unsigned long nMinChanged;  // the image must really exercise corrections
};

class FringeOracleTest : public ::testing::TestWithParam<SOracleCase> {};

TEST_P(FringeOracleTest, FilterMatchesReferenceByteForByte)
{
    const SOracleCase& tc = GetParam();
    const uint32_t nPadding = 4;
    // The same padding goes into the row length here and into the filter below, since both must
    // agree on where each row starts.
    const uint32_t nRowBytes = ImageWidthBytes(tc.nWidth, 24, nPadding);
    for (uint64_t nSeed = 1; nSeed <= 3; ++nSeed) {
        const SImage input =
            tc.bMosaic ? fringetest::MakeFringeMosaic(tc.nWidth, tc.nHeight, nRowBytes, nSeed)
                       : fringetest::MakeFringedPage(tc.nWidth, tc.nHeight, nRowBytes, nSeed, tc.nScale, tc.nShift);
        const SImage expected = ReferenceFilter(input, tc.nResolution);
        const SImage actual = fringetest::FilterInOneCall(input, tc.nResolution, nPadding);

        // Counted on the reference's output, not the filter's: it measures what the image demands,
        // so a filter that changes nothing cannot hide behind an image without fringes.
        const unsigned long nChanged = fringetest::CountChangedPixels(input, expected);
        EXPECT_GE(nChanged, tc.nMinChanged) << "seed " << nSeed << ": too few corrections to test anything";
        for (unsigned long y = 0; y < input.m_nHeight; ++y)
            for (unsigned long x = 0; x < input.m_nWidth; ++x) {
                const uint8_t* e = expected.pixel(x, y);
                const uint8_t* a = actual.pixel(x, y);
                // The first wrong pixel ends the whole test, later seeds included, so one fault
                // does not print thousands of lines.
                ASSERT_TRUE(std::equal(e, e + 3, a))
                    << "seed " << nSeed << " pixel (" << x << ", " << y << "): expected " << int(e[0]) << ","
                    << int(e[1]) << "," << int(e[2]) << " got " << int(a[0]) << "," << int(a[1]) << ","
                    << int(a[2]) << " input " << int(input.pixel(x, y)[0]) << "," << int(input.pixel(x, y)[1])
                    << "," << int(input.pixel(x, y)[2]);
            }
        // Reached only when all pixels agree, so a difference here can lie only in the bytes after
        // a row's last pixel.
        EXPECT_EQ(expected.m_vBytes, actual.m_vBytes) << "alignment bytes differ";
    }
}

// Every small size, including rows narrower than the window and images
// shorter than it.
TEST(FringeOracleSmallTest, SmallImagesMatchReference)
{
    for (const fringetest::SConfig& config : fringetest::c_aConfigs) {
        unsigned long nChanged = 0;
        for (unsigned long nHeight = 0; nHeight <= 20; ++nHeight)
            for (unsigned long nWidth = 1; nWidth <= 12; ++nWidth) {
                // Heights stay below 31, so each size gets a seed of its own: 1x20 gives 51, 2x0
                // gives 62.
                const SImage input =
                    fringetest::MakeFringeMosaic(nWidth, nHeight, ImageWidthBytes(nWidth, 24, 8), nWidth * 31 + nHeight);
                const SImage expected = ReferenceFilter(input, config.nResolution);
                ASSERT_EQ(fringetest::FilterInOneCall(input, config.nResolution, 8).m_vBytes, expected.m_vBytes)
                    << nWidth << "x" << nHeight << " at " << config.nResolution << " dpi";
                nChanged += fringetest::CountChangedPixels(input, expected);
            }
        // Summed over all sizes of a configuration, because a tiny or empty image may hold nothing
        // to correct.
        EXPECT_GT(nChanged, 100u) << config.nResolution << " dpi";
    }
}

// 299 beside 300 and 599 beside 600 would expose a resolution limit that filter and reference
// place one apart.
const SOracleCase c_aOracleCases[] = {
    {"Page200dpi", 181, 97, 200, 2, 1, false, 50},
    {"Page299dpi", 181, 97, 299, 3, 1, false, 40},
    {"Page300dpi", 181, 97, 300, 3, 1, false, 150},
    {"Page599dpi", 150, 120, 599, 5, 2, false, 40},
    {"Page600dpi", 233, 151, 600, 6, 2, false, 120},
    {"Mosaic200dpi", 40, 30, 200, 0, 0, true, 80},
    {"Mosaic300dpi", 40, 30, 300, 0, 0, true, 80},
    {"Mosaic600dpi", 41, 33, 600, 0, 0, true, 40},
};

// The names become part of the test names, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Images, FringeOracleTest, ::testing::ValuesIn(c_aOracleCases),
                         [](const ::testing::TestParamInfo<SOracleCase>& info) { return std::string(info.param.sName); });

} // namespace
