// The filter against a plain whole-image implementation of the correction.
//
// The reference below works on the complete image in memory with direct
// loops, without rings, lag or bands, and follows the rules of the
// correction literally (extremes truncated at every update, full sorts). It
// guards every later change to the filter's speed.
#include "FringeTestImages.h"
#include "ImageFringeRemoval.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using fringetest::SImage;

struct SRefYiq {
    double y, i, q;
};

SRefYiq RefToYiq(const uint8_t* rgb)
{
    const double r = rgb[0], g = rgb[1], b = rgb[2];
    SRefYiq p;
    p.y = 0.299 * r + 0.587 * g;
    p.y = p.y + 0.114 * b;
    p.i = 0.596 * r - 0.274 * g;
    p.i = p.i - 0.322 * b;
    p.q = 0.211 * r - 0.523 * g;
    p.q = p.q + 0.312 * b;
    return p;
}

uint8_t RefToByte(double v)
{
    if (!(v <= 255.0))
        return 255;  // also NaN
    if (v < 0.0)
        return 0;
    return static_cast<uint8_t>(static_cast<int>(v));
}

void RefToRgb(double y, double i, double q, uint8_t* rgb)
{
    rgb[0] = RefToByte(y + 0.956 * i + 0.621 * q);
    rgb[1] = RefToByte(y - 0.272 * i - 0.647 * q);
    rgb[2] = RefToByte(y - 1.106 * i + 1.703 * q);
}

double RefTrunc(double v)
{
    return static_cast<double>(static_cast<int>(v));
}

SImage ReferenceFilter(const SImage& input, unsigned resolution)
{
    unsigned size = 3, step = 1, minCount = 1;
    if (resolution >= 600) {
        size = 9;
        step = 2;
        minCount = 5;
    } else if (resolution >= 300) {
        size = 5;
        step = 2;
        minCount = 1;
    }
    const long h = size / 2;
    const long W = static_cast<long>(input.m_nWidth);
    const long H = static_cast<long>(input.m_nHeight);

    SImage output = input;
    std::vector<std::vector<SRefYiq>> yiq(H, std::vector<SRefYiq>(W));
    for (long y = 0; y < H; ++y)
        for (long x = 0; x < W; ++x)
            yiq[y][x] = RefToYiq(input.pixel(x, y));

    for (long y = h; y < H - h; ++y) {
        for (long x = h; x < W - h; ++x) {
            const SRefYiq P = yiq[y][x];
            if (P.y >= 254.0 || std::fabs(P.i) + std::fabs(P.q) < 10.0)
                continue;
            double yMax = 0, yMin = 255, cMax = 0, cMin = 100;
            std::vector<double> chromas, is, qs, ys;
            unsigned coloured = 0;
            for (long r = 0; r < static_cast<long>(size); r += step) {
                for (long c = x - h; c <= x + h; c += step) {
                    const SRefYiq S = yiq[y - h + r][c];
                    const double chroma = std::fabs(S.i) + std::fabs(S.q);
                    chromas.push_back(chroma);
                    is.push_back(S.i);
                    qs.push_back(S.q);
                    ys.push_back(S.y);
                    if (chroma >= 10.0)
                        ++coloured;
                    if (chroma > cMax)
                        cMax = RefTrunc(chroma);
                    if (cMin > chroma)
                        cMin = RefTrunc(chroma);
                    if (S.y > yMax)
                        yMax = RefTrunc(S.y);
                    if (yMin > S.y)
                        yMin = RefTrunc(S.y);
                }
            }
            const unsigned n = static_cast<unsigned>(chromas.size());
            const double cMid = static_cast<int>(cMax + cMin) / 2;
            const double yMid = static_cast<int>(yMax + yMin) / 2;
            unsigned dark = 0;
            for (unsigned m = 0; m < n; ++m)
                if (cMid > chromas[m] && yMid > ys[m])
                    ++dark;
            if (dark < minCount || coloured > n / 2)
                continue;
            std::sort(is.begin(), is.end());
            std::sort(qs.begin(), qs.end());
            RefToRgb(P.y, is[n / 2], qs[n / 2], output.pixel(x, y));
        }
    }
    return output;
}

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
    const uint32_t nRowBytes = ImageWidthBytes(tc.nWidth, 24, nPadding);
    for (uint64_t nSeed = 1; nSeed <= 3; ++nSeed) {
        const SImage input =
            tc.bMosaic ? fringetest::MakeFringeMosaic(tc.nWidth, tc.nHeight, nRowBytes, nSeed)
                       : fringetest::MakeFringedPage(tc.nWidth, tc.nHeight, nRowBytes, nSeed, tc.nScale, tc.nShift);
        const SImage expected = ReferenceFilter(input, tc.nResolution);
        const SImage actual = fringetest::FilterInOneCall(input, tc.nResolution, nPadding);

        const unsigned long nChanged = fringetest::CountChangedPixels(input, expected);
        EXPECT_GE(nChanged, tc.nMinChanged) << "seed " << nSeed << ": too few corrections to test anything";
        for (unsigned long y = 0; y < input.m_nHeight; ++y)
            for (unsigned long x = 0; x < input.m_nWidth; ++x) {
                const uint8_t* e = expected.pixel(x, y);
                const uint8_t* a = actual.pixel(x, y);
                ASSERT_TRUE(std::equal(e, e + 3, a))
                    << "seed " << nSeed << " pixel (" << x << ", " << y << "): expected " << int(e[0]) << ","
                    << int(e[1]) << "," << int(e[2]) << " got " << int(a[0]) << "," << int(a[1]) << ","
                    << int(a[2]) << " input " << int(input.pixel(x, y)[0]) << "," << int(input.pixel(x, y)[1])
                    << "," << int(input.pixel(x, y)[2]);
            }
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
                const SImage input =
                    fringetest::MakeFringeMosaic(nWidth, nHeight, ImageWidthBytes(nWidth, 24, 8), nWidth * 31 + nHeight);
                const SImage expected = ReferenceFilter(input, config.nResolution);
                ASSERT_EQ(fringetest::FilterInOneCall(input, config.nResolution, 8).m_vBytes, expected.m_vBytes)
                    << nWidth << "x" << nHeight << " at " << config.nResolution << " dpi";
                nChanged += fringetest::CountChangedPixels(input, expected);
            }
        EXPECT_GT(nChanged, 100u) << config.nResolution << " dpi";
    }
}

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

INSTANTIATE_TEST_SUITE_P(Images, FringeOracleTest, ::testing::ValuesIn(c_aOracleCases),
                         [](const ::testing::TestParamInfo<SOracleCase>& info) { return std::string(info.param.sName); });

} // namespace
