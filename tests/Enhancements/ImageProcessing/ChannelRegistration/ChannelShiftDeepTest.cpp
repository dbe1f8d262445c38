// The 16-bit resampling: a plan taken from the instance that measured the
// 8-bit view moves 16-bit red and blue samples with the same kernel and
// shifts, leaves every other sample exactly, and keeps the full range.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "ChannelShift.h"
#include "RegistrationTestPages.h"

namespace {

using registrationtest::Constant;
using registrationtest::Render;
using registrationtest::SPage;
using registrationtest::SScanSetup;

// A page of 16-bit pixels of nSamples samples (red 0, green 1, blue 2,
// alpha 3), stride padded past the pixels.
struct SDeepPage {
    unsigned nWidth = 0, nHeight = 0, nSamples = 3;
    size_t nStride = 0;  // bytes
    std::vector<uint16_t> vSamples;
    uint16_t* row(unsigned y) { return vSamples.data() + y * (nStride / 2); }
    const uint16_t* row(unsigned y) const { return vSamples.data() + y * (nStride / 2); }
};

// The page's samples through f(byte), and alpha as a pattern of its own.
template <class F>
SDeepPage Deepen(const SPage& page, unsigned nSamples, F f)
{
    SDeepPage deep;
    deep.nWidth = page.nWidth;
    deep.nHeight = page.nHeight;
    deep.nSamples = nSamples;
    deep.nStride = (static_cast<size_t>(page.nWidth) * nSamples + 2) * 2;
    deep.vSamples.assign(deep.nStride / 2 * page.nHeight, 0xBEEF);
    for (unsigned y = 0; y < page.nHeight; ++y)
        for (unsigned x = 0; x < page.nWidth; ++x) {
            for (unsigned c = 0; c < 3; ++c)
                deep.row(y)[nSamples * x + c] = f(page.row(y)[3 * x + c]);
            if (nSamples == 4)
                deep.row(y)[4 * x + 3] = static_cast<uint16_t>((x * 7919u + y * 104729u) & 0xFFFF);
        }
    return deep;
}

// Measures and plans the 8-bit page in full, as the plug-in does.
void Measure(const SPage& page, CChannelShift& shift)
{
    shift.Create(page.nWidth, page.nHeight, 300, 300, CChannelShift::eModeAuto);
    for (unsigned k = 0; k < shift.BandCount(); ++k)
        shift.Measure(k, page.vBytes.data(), 0, page.nHeight, page.nStride);
    shift.Plan();
}

SPage Resample(const SPage& page, const CChannelShift& shift)
{
    SPage out = page;
    for (unsigned k = 0; k < shift.BandCount(); ++k)
        shift.Resample(k, page.vBytes.data(), 0, page.nHeight, page.nStride, out.row(shift.Bands()[k].nTop),
                       out.nStride);
    return out;
}

// Each band given only its rows and the resampling margin around them, as
// the host hands them over.
SDeepPage Resample16(const SDeepPage& page, const CChannelShift& shift)
{
    SDeepPage out = page;
    const unsigned margin = shift.ResampleMargin();
    for (unsigned k = 0; k < shift.BandCount(); ++k) {
        const SRegistrationBand& band = shift.Bands()[k];
        const unsigned first = band.nTop > margin ? band.nTop - margin : 0;
        const unsigned end = std::min(band.nTop + band.nRows + margin, page.nHeight);
        shift.Resample16(k, page.row(first), first, end - first, page.nStride, page.nSamples, 0, 2,
                         out.row(band.nTop), out.nStride);
    }
    return out;
}

SScanSetup Drifting()
{
    SScanSetup setup;
    setup.nHeight = 1200;
    setup.red = [](unsigned y, double* dx, double* dy) {
        *dx = 1.3;
        *dy = 0.4 + 1.6 * y / 1200.0;
    };
    setup.blue = Constant(-0.35, -2.2);
    return setup;
}

TEST(ChannelShiftDeepTest, SixteenBitSamplesMoveExactlyAsTheBytesDo)
{
    // Samples kept to 40..190 so that no overshoot of the cubic reaches the
    // 8-bit clamp: there the two precisions must give the same numbers.
    const SPage scan = Render(Drifting());
    SPage narrow = scan;
    for (uint8_t& b : narrow.vBytes)
        b = static_cast<uint8_t>(40 + b * 150 / 255);
    CChannelShift measured;
    Measure(scan, measured);
    ASSERT_TRUE(measured.Changes(0) && measured.Changes(measured.BandCount() - 1));
    const SPage expected = Resample(narrow, measured);
    CChannelShift taken;
    ASSERT_TRUE(taken.SetPlan(scan.nWidth, scan.nHeight, measured.Bands()));
    ASSERT_EQ(measured.ResampleMargin(), taken.ResampleMargin());
    for (unsigned nSamples : {3u, 4u}) {
        SCOPED_TRACE(std::to_string(nSamples) + " samples a pixel");
        const SDeepPage deep = Deepen(narrow, nSamples, [](uint8_t v) { return static_cast<uint16_t>(v); });
        const SDeepPage out = Resample16(deep, taken);
        size_t nMoved = 0;
        for (unsigned y = 0; y < scan.nHeight; ++y)
            for (unsigned x = 0; x < scan.nWidth; ++x) {
                for (unsigned c : {0u, 2u}) {
                    ASSERT_EQ(expected.row(y)[3 * x + c], out.row(y)[nSamples * x + c]) << x << "," << y << " " << c;
                    nMoved += out.row(y)[nSamples * x + c] != deep.row(y)[nSamples * x + c];
                }
                for (unsigned c = 1; c < nSamples; c += 2)
                    ASSERT_EQ(deep.row(y)[nSamples * x + c], out.row(y)[nSamples * x + c]) << x << "," << y << " " << c;
            }
        EXPECT_GT(nMoved, scan.nWidth * scan.nHeight / 20);
        // The padding past the pixels is the target's own.
        for (unsigned y = 0; y < scan.nHeight; ++y)
            EXPECT_EQ(0xBEEF, out.row(y)[nSamples * scan.nWidth]);
    }
}

TEST(ChannelShiftDeepTest, TheFullRangeKeepsItsPrecisionAndDoesNotOverflow)
{
    // Samples v x 257 plus low bits: the 16-bit result stays within half an
    // 8-bit step of the 8-bit result x 257 (both clamp at white and black).
    const SPage scan = Render(Drifting());
    CChannelShift measured;
    Measure(scan, measured);
    const SPage expected = Resample(scan, measured);
    CChannelShift taken;
    ASSERT_TRUE(taken.SetPlan(scan.nWidth, scan.nHeight, measured.Bands()));
    SPage extreme = scan;
    for (uint8_t& b : extreme.vBytes)
        b = b < 128 ? 0 : 255;
    const SPage expectedExtreme = Resample(extreme, measured);
    for (const SPage* p : {&scan, static_cast<const SPage*>(&extreme)}) {
        const SPage& in = *p;
        const SPage& want = p == &scan ? expected : expectedExtreme;
        const SDeepPage deep = Deepen(in, 3, [](uint8_t v) { return static_cast<uint16_t>(v * 257); });
        const SDeepPage out = Resample16(deep, taken);
        int nLargest = 0;
        size_t nNotMultiples = 0;
        for (unsigned y = 0; y < scan.nHeight; ++y)
            for (unsigned x = 0; x < scan.nWidth; ++x)
                for (unsigned c : {0u, 2u}) {
                    const int got = out.row(y)[3 * x + c];
                    nLargest = std::max(nLargest, std::abs(got - want.row(y)[3 * x + c] * 257));
                    nNotMultiples += got % 257 != 0;
                }
        EXPECT_LE(nLargest, 129);
        // The moved samples use the 16 bits.
        EXPECT_GT(nNotMultiples, scan.nWidth * scan.nHeight / 50);
    }
}

TEST(ChannelShiftDeepTest, APlanThatDoesNotFitThePageIsRefused)
{
    const auto band = [](unsigned top, unsigned rows, double x, double y) {
        SRegistrationBand b;
        b.nTop = top;
        b.nRows = rows;
        b.aPlanes[0].bApplied = true;
        b.aPlanes[0].dAppliedX = x;
        b.aPlanes[0].dAppliedY = y;
        return b;
    };
    struct SCase {
        const char* szWhat;
        std::vector<SRegistrationBand> vBands;
        bool bTaken;
    };
    const SCase c_aCases[] = {
        {"two bands over the page", {band(0, 60, 0.5, -1.25), band(60, 40, 0, 3)}, true},
        {"a gap", {band(0, 50, 0.5, 0), band(60, 40, 0, 0)}, false},
        {"short of the page", {band(0, 60, 0.5, 0)}, false},
        {"past the page", {band(0, 60, 0.5, 0), band(60, 41, 0, 0)}, false},
        {"an empty band", {band(0, 100, 0.5, 0), band(100, 0, 0, 0)}, false},
        {"no bands", {}, false},
        {"a shift between 1/64 steps", {band(0, 100, 0.3, 0)}, false},
        {"a shift that is no number", {band(0, 100, std::nan(""), 0)}, false},
        {"a shift far off the page", {band(0, 100, 0, 1e9)}, false},
    };
    for (const SCase& test : c_aCases) {
        CChannelShift shift;
        EXPECT_EQ(test.bTaken, shift.SetPlan(80, 100, test.vBands)) << test.szWhat;
    }
}

} // namespace
