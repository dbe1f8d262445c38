// The registration core on synthetic scans: shifts recovered to a tenth of a
// pixel, drift followed band by band, pages without detail or without
// misregistration left as they are, and the planes moved back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ChannelShift.h"
#include "RegistrationTestPages.h"

namespace {

using registrationtest::Constant;
using registrationtest::Render;
using registrationtest::SPage;
using registrationtest::SScanSetup;

// Runs the whole road over a page held in memory: every band measured with
// the page's rows at hand, planned, resampled.
SPage Register(const SPage& page, int dpi, CChannelShift& shift, CChannelShift::EMode mode = CChannelShift::eModeAuto)
{
    // Whatever an earlier run left in shift is of no use here: a caller passes a fresh instance
    // and reads its bands and figures after the call returns.
    shift.Create(page.nWidth, page.nHeight, dpi, dpi, mode);
    for (unsigned k = 0; k < shift.BandCount(); ++k)
        shift.Measure(k, page.vBytes.data(), 0, page.nHeight, page.nStride);
    // Plan has to wait until the last band is measured, because the shift applied to one band can
    // come from the bands around it.
    shift.Plan();
    // The result goes into a copy: a shifted band reads source rows beyond its own edges, and
    // those must still be the unmoved ones when the next band is resampled.
    SPage out = page;
    for (unsigned k = 0; k < shift.BandCount(); ++k) {
        const SRegistrationBand& band = shift.Bands()[k];
        shift.Resample(k, page.vBytes.data(), 0, page.nHeight, page.nStride, out.row(band.nTop), out.nStride);
    }
    return out;
}

// Mean absolute difference of one plane (0 red, 2 blue) between two pages.
double MeanDifference(const SPage& a, const SPage& b, int c)
{
    // The size comes from a alone, so b must be at least as large, and a must not be empty or the
    // division is 0/0. The bytes are promoted to int before the subtraction, so a darker sample in
    // a gives a negative difference for abs rather than a wrapped one.
    double sum = 0;
    for (unsigned y = 0; y < a.nHeight; ++y)
        for (unsigned x = 0; x < a.nWidth; ++x)
            sum += std::abs(a.row(y)[3 * x + c] - b.row(y)[3 * x + c]);
    return sum / (static_cast<double>(a.nWidth) * a.nHeight);
}

// The true shifts of red and blue against green, in pixels at nDpi and not at a fixed 300 dpi.
struct SShiftCase {
    int nDpi;
    double dRedX, dRedY, dBlueX, dBlueY;
};

TEST(ChannelShiftTest, ConstantShiftsAreFoundToATenthOfAPixelInEveryBand)
{
    const SShiftCase c_aCases[] = {
        {300, 0.2, 1.0, -0.2, -1.0},  {300, 0.0, 0.5, 0.0, -0.5},   {300, -0.3, 0.25, 0.15, 0.75},
        {300, 0.1, 2.3, -0.1, -2.6},  {300, 0.45, -1.35, 0.0, 1.1}, {200, 0.2, 2.0, -0.2, -2.0},
        {600, 0.4, 2.0, -0.4, -2.0},  {600, 1.2, 3.4, 0.0, 0.6},    {300, 0.0, 0.15, 0.0, -0.12},
    };
    for (const SShiftCase& test : c_aCases) {
        SCOPED_TRACE(std::to_string(test.nDpi) + " dpi, red " + std::to_string(test.dRedX) + "/" +
                     std::to_string(test.dRedY) + ", blue " + std::to_string(test.dBlueX) + "/" +
                     std::to_string(test.dBlueY));
        SScanSetup setup;
        setup.dScale = test.nDpi / 300.0;
        setup.nWidth = static_cast<unsigned>(2 * test.nDpi);
        // One and a half inches make three bands of half an inch: 450 rows in bands of 150 at 300
        // dpi, 300 rows in bands of 100 at 200 dpi, 900 rows in bands of 300 at 600 dpi.
        setup.nHeight = static_cast<unsigned>(1.5 * test.nDpi);
        setup.red = Constant(test.dRedX, test.dRedY);
        setup.blue = Constant(test.dBlueX, test.dBlueY);
        CChannelShift shift;
        // The moved page is dropped; this test looks at the measured figures that stay in shift.
        Register(Render(setup), test.nDpi, shift);
        ASSERT_EQ(3u, shift.BandCount());
        for (const SRegistrationBand& band : shift.Bands()) {
            SCOPED_TRACE("band at " + std::to_string(band.nTop));
            // Planes are numbered apart from samples: aPlanes holds red at 0 and blue at 1, while
            // blue is sample 2 of a pixel.
            const SPlaneShift& red = band.aPlanes[CChannelShift::ePlaneRed];
            const SPlaneShift& blue = band.aPlanes[CChannelShift::ePlaneBlue];
            EXPECT_TRUE(red.bConfident) << red.dConfidence;
            EXPECT_TRUE(blue.bConfident) << blue.dConfidence;
            EXPECT_NEAR(test.dRedX, red.dX, 0.1);
            EXPECT_NEAR(test.dRedY, red.dY, 0.1);
            EXPECT_NEAR(test.dBlueX, blue.dX, 0.1);
            EXPECT_NEAR(test.dBlueY, blue.dY, 0.1);
        }
    }
}

TEST(ChannelShiftTest, ADriftIsFollowedBandByBand)
{
    // Red drifts from 0.4 to 1.6 px down the page, blue the other way.
    SScanSetup setup;
    setup.nWidth = 600;
    setup.nHeight = 1800;
    // Taken at the row's centre: row 0 gives 0.4003 and row 1799 gives 1.5997. The lambda holds
    // setup by reference, and red and blue hold the lambda by reference, so both must outlive the
    // call to Render.
    auto drift = [&](unsigned y) { return 0.4 + 1.2 * (y + 0.5) / setup.nHeight; };
    setup.red = [&](unsigned y, double* dx, double* dy) {
        *dx = 0.1;
        *dy = drift(y);
    };
    setup.blue = [&](unsigned y, double* dx, double* dy) {
        *dx = -0.1;
        *dy = -drift(y);
    };
    CChannelShift shift;
    const SPage out = Register(Render(setup), 300, shift);
    // 1800 rows at 300 dpi are 12 bands of 150.
    ASSERT_EQ(12u, shift.BandCount());
    for (const SRegistrationBand& band : shift.Bands()) {
        SCOPED_TRACE("band at " + std::to_string(band.nTop));
        // The drift covers 0.1 px within a band, so its one figure is compared at the band's
        // middle row. For the first band that is row 75, where the true shift is 0.4 + 1.2 * 75.5
        // / 1800 = 0.45.
        const double dTrue = drift(band.nTop + band.nRows / 2);
        EXPECT_NEAR(dTrue, band.aPlanes[0].dY, 0.1);
        EXPECT_NEAR(-dTrue, band.aPlanes[1].dY, 0.1);
        EXPECT_NEAR(dTrue, band.aPlanes[0].dAppliedY, 0.1);
    }
    // Row by row the applied shift follows the drift between band centres.
    for (unsigned y = 100; y < 1700; y += 37) {
        // The shift comes in 1/64 px, so the tolerance of 0.1 is a little over six steps. Rows 100
        // to 1699 lie between the first band's centre at 75 and the last one's at 1725, so a band
        // centre is found on either side of the row; the step of 37 lands at varying places within
        // the bands.
        int nX64, nY64;
        shift.RowShift(CChannelShift::ePlaneRed, y, &nX64, &nY64);
        EXPECT_NEAR(drift(y), nY64 / 64.0, 0.1) << "row " << y;
    }
}

TEST(ChannelShiftTest, TheMovedPlanesMatchTheRegisteredScan)
{
    SScanSetup setup;
    // Without noise the two renderings differ by the shifts alone; noise would put a floor under
    // the difference that moving the planes cannot lower.
    setup.dNoise = 0;
    // Rendered before red and blue are set, so this is the same content with the setup's own
    // default shifts, and serves as the target.
    const SPage registered = Render(setup);
    setup.red = Constant(0.3, 1.25);
    setup.blue = Constant(-0.2, -0.8);
    const SPage scan = Render(setup);
    CChannelShift shift;
    const SPage out = Register(scan, 300, shift);
    for (int c : {0, 2}) {
        SCOPED_TRACE(c == 0 ? "red" : "blue");
        const double dBefore = MeanDifference(scan, registered, c);
        const double dAfter = MeanDifference(out, registered, c);
        // A fifth and not zero, since interpolating at a fraction of a pixel does not restore the
        // samples exactly.
        EXPECT_LT(dAfter, dBefore / 5) << dBefore << " -> " << dAfter;
    }
    // Green is never touched.
    for (unsigned y = 0; y < scan.nHeight; ++y)
        for (unsigned x = 0; x < scan.nWidth; ++x)
            ASSERT_EQ(scan.row(y)[3 * x + 1], out.row(y)[3 * x + 1]);
}

struct SUntouchedCase {
    const char* szName;
    bool bText;
    bool bPhoto;
    double dRedY;
};

TEST(ChannelShiftTest, PagesWithoutConfidentShiftsOfATenthOrMoreStayAsTheyAre)
{
    // The first two pages have detail but a shift too small to be worth applying. The last two
    // really are shifted by a whole pixel, but offer nothing that gives a confident measurement,
    // so they must stay unmoved all the same.
    const SUntouchedCase c_aCases[] = {
        {"registered text", true, false, 0.0},
        {"shift under a tenth", true, false, 0.05},
        {"blank paper", false, false, 1.0},
        {"photo only", false, true, 1.0},
    };
    for (const SUntouchedCase& test : c_aCases) {
        SCOPED_TRACE(test.szName);
        SScanSetup setup;
        setup.bText = test.bText;
        setup.bPhoto = test.bPhoto;
        setup.red = Constant(0, test.dRedY);
        const SPage scan = Render(setup);
        CChannelShift shift;
        const SPage out = Register(scan, 300, shift);
        EXPECT_TRUE(out.vBytes == scan.vBytes);
        // Equal bytes could also come from a move that happened to alter nothing, so the plan
        // itself must say that no band changes.
        for (unsigned k = 0; k < shift.BandCount(); ++k)
            EXPECT_FALSE(shift.Changes(k));
    }
}

TEST(ChannelShiftTest, AlwaysAppliesWhatAutoLeavesAlone)
{
    SScanSetup setup;
    // Under the tenth of a pixel that auto asks for, yet about 4/64 px, so it does not vanish when
    // the shift is put in steps of 1/64.
    setup.red = Constant(0, 0.06);
    const SPage scan = Render(setup);
    CChannelShift automatic, always;
    EXPECT_TRUE(Register(scan, 300, automatic).vBytes == scan.vBytes);
    EXPECT_FALSE(Register(scan, 300, always, CChannelShift::eModeAlways).vBytes == scan.vBytes);
    EXPECT_TRUE(always.Bands()[1].aPlanes[0].bApplied);
}

// A band with nothing to measure (blank paper between text): auto leaves it
// as it is, on gives it the shift of the bands around it.
TEST(ChannelShiftTest, ABandWithoutDetailFollowsItsNeighboursOnlyWhenAlwaysOn)
{
    SScanSetup setup;
    setup.red = Constant(0, 1.0);
    setup.blue = Constant(0, -1.0);
    SPage scan = Render(setup);
    // Rows 300 to 449, the third band, become paper.
    for (unsigned y = 290; y < 460; ++y)
        for (unsigned x = 0; x < scan.nWidth; ++x) {
            // Ten rows beyond either edge of the band are wiped too, because measuring a band also
            // reads a margin of rows around it, and text there could still supply detail. The
            // colour is constant, so no channel has an edge left.
            uint8_t* p = scan.row(y) + 3 * x;
            p[0] = 244, p[1] = 242, p[2] = 236;
        }
    CChannelShift automatic, always;
    Register(scan, 300, automatic);
    Register(scan, 300, always, CChannelShift::eModeAlways);
    const SPlaneShift& autoRed = automatic.Bands()[2].aPlanes[0];
    const SPlaneShift& alwaysRed = always.Bands()[2].aPlanes[0];
    EXPECT_FALSE(autoRed.bMeasured);
    EXPECT_FALSE(autoRed.bApplied);
    // bMeasured stays false even where a shift is applied: the borrowed shift shows up in
    // dAppliedX and dAppliedY and does not pass for a measurement.
    EXPECT_FALSE(alwaysRed.bMeasured);
    ASSERT_TRUE(alwaysRed.bApplied);
    EXPECT_NEAR(1.0, alwaysRed.dAppliedY, 0.1);
    EXPECT_NEAR(-1.0, always.Bands()[2].aPlanes[1].dAppliedY, 0.1);
    // The band above is moved in auto mode, so the blank band was left out for itself and not
    // because the whole page was.
    EXPECT_TRUE(automatic.Bands()[1].aPlanes[0].bApplied);
}

// Bands of half an inch whatever the page's height; a page lower than a band
// is one band; an empty page none.
TEST(ChannelShiftTest, BandsFollowTheResolution)
{
    // 3508 rows at 300 dpi are 23.4 half inches and give 23 bands, so the remaining rows get no
    // band of their own. 400 rows at 72 dpi, with 36 to the half inch, give 11. A resolution of 0
    // gives the same count as 300 dpi.
    const struct {
        unsigned nHeight;
        int nDpi;
        unsigned nBands;
    } c_aCases[] = {{0, 300, 0}, {1, 300, 1}, {100, 300, 1}, {3508, 300, 23}, {3508, 0, 23}, {7016, 600, 23},
                    {2339, 200, 23}, {400, 72, 11}};
    for (const auto& test : c_aCases) {
        CChannelShift shift;
        shift.Create(100, test.nHeight, test.nDpi, test.nDpi, CChannelShift::eModeAuto);
        EXPECT_EQ(test.nBands, shift.BandCount()) << test.nHeight << " rows at " << test.nDpi;
        // The next row not yet covered. The bands must follow one another without gap or overlap
        // and end at the page's height; for the empty page the loop does not run and 0 is compared
        // with 0.
        unsigned nNext = 0;
        for (const SRegistrationBand& band : shift.Bands()) {
            EXPECT_EQ(nNext, band.nTop);
            nNext += band.nRows;
        }
        EXPECT_EQ(test.nHeight, nNext);
    }
}

// Every figure of two measurements, exactly.
void ExpectSameBands(const std::vector<SRegistrationBand>& expected, const std::vector<SRegistrationBand>& got)
{
    // A differing count ends this helper here, before got is indexed past its end.
    ASSERT_EQ(expected.size(), got.size());
    for (size_t k = 0; k < expected.size(); ++k)
        for (int plane = 0; plane < 2; ++plane) {
            SCOPED_TRACE("band " + std::to_string(k) + ", plane " + std::to_string(plane));
            const SPlaneShift& a = expected[k].aPlanes[plane];
            const SPlaneShift& b = got[k].aPlanes[plane];
            EXPECT_EQ(expected[k].nTop, got[k].nTop);
            EXPECT_EQ(expected[k].nRows, got[k].nRows);
            // Compared as bytes, which is stricter than ==: 0.0 and -0.0 count as different, while
            // two NaNs with the same bits count as equal.
            EXPECT_EQ(0, std::memcmp(&a.dX, &b.dX, sizeof a.dX));
            EXPECT_EQ(0, std::memcmp(&a.dY, &b.dY, sizeof a.dY));
            EXPECT_EQ(0, std::memcmp(&a.dConfidence, &b.dConfidence, sizeof a.dConfidence));
            EXPECT_EQ(a.nTiles, b.nTiles);
            EXPECT_EQ(a.bMeasured, b.bMeasured);
            EXPECT_EQ(a.bConfident, b.bConfident);
            EXPECT_EQ(0, std::memcmp(&a.dAppliedX, &b.dAppliedX, sizeof a.dAppliedX));
            EXPECT_EQ(0, std::memcmp(&a.dAppliedY, &b.dAppliedY, sizeof a.dAppliedY));
            EXPECT_EQ(a.bApplied, b.bApplied);
        }
}

// A host measuring on threads runs the pieces of Measure in any order and
// may measure tiles Measure would not: Settle still keeps Measure's tiles
// in Measure's order, and every figure is Measure's.
TEST(ChannelShiftTest, ThePiecesOfTheMeasurementInAnyOrderGiveMeasuresFigures)
{
    struct SCase {
        const char* szName;
        unsigned nWidth, nHeight;
        int nDpi;
        double aRed[2], aBlue[2];
        double dNoise;
        bool bText, bPhoto;
    };
    const SCase c_aCases[] = {
        {"misregistered", 600, 900, 300, {0.2, 1.0}, {-0.2, -1.0}, 2, true, false},
        {"far off, noisy", 700, 800, 300, {-1.4, 3.1}, {0.6, -2.4}, 14, true, false},
        {"photo", 640, 900, 300, {0.3, -0.7}, {-0.3, 0.7}, 4, true, true},
        {"registered, 600 dpi", 900, 700, 600, {0, 0}, {0, 0}, 2, true, false},
        {"no detail", 400, 500, 300, {0.5, 0.5}, {0, 0}, 2, false, false},
        {"tiny", 20, 12, 300, {0.5, 0.5}, {0, 0}, 2, true, false},
    };
    // Counts the bands whose four best-ranked tiles do not suffice. Were there none, the test
    // would pass without having tried the longer path through the tiles.
    size_t nLongBands = 0;
    for (const SCase& test : c_aCases) {
        SCOPED_TRACE(test.szName);
        SScanSetup setup;
        setup.nWidth = test.nWidth;
        setup.nHeight = test.nHeight;
        setup.dScale = test.nDpi / 300.0;
        setup.red = Constant(test.aRed[0], test.aRed[1]);
        setup.blue = Constant(test.aBlue[0], test.aBlue[1]);
        setup.dNoise = test.dNoise;
        setup.bText = test.bText;
        setup.bPhoto = test.bPhoto;
        const SPage page = Render(setup);
        for (const CChannelShift::EMode mode : {CChannelShift::eModeAuto, CChannelShift::eModeAlways}) {
            CChannelShift serial, pieces;
            serial.Create(page.nWidth, page.nHeight, test.nDpi, test.nDpi, mode);
            pieces.Create(page.nWidth, page.nHeight, test.nDpi, test.nDpi, mode);
            // Each band with the rows the plug-in gives it; the bands
            // backwards, their tiles backwards, and every tile measured.
            for (unsigned k = serial.BandCount(); k-- > 0;) {
                // The countdown tests k before lowering it, so it ends after band 0 without
                // wrapping and does nothing for a page without bands.
                unsigned nFirst, nCount;
                serial.MeasureRows(k, &nFirst, &nCount);
                // The pointer is to row nFirst and not to the page's top, so nFirst and nCount
                // must go along with it in each call below.
                const uint8_t* pRows = page.row(nFirst);
                serial.Measure(k, pRows, nFirst, nCount, page.nStride);
                std::vector<CChannelShift::SBandTile> vTiles;
                // Ranking fills the list, measuring completes its entries in place, and Settle
                // then decides from the whole list. The tiles are measured backwards but keep
                // their ranked positions, which is what lets Settle go through them in Measure's
                // order.
                pieces.RankTiles(k, pRows, nFirst, nCount, page.nStride, &vTiles);
                for (size_t i = vTiles.size(); i-- > 0;)
                    pieces.MeasureBandTile(k, pRows, nFirst, nCount, page.nStride, &vTiles[i]);
                // A band may have fewer than four tiles, or none, and Enough must not be handed
                // more than the list holds.
                const size_t nFirstTiles = std::min<size_t>(4, vTiles.size());
                if (!CChannelShift::Enough(vTiles.data(), nFirstTiles, vTiles.size()))
                    ++nLongBands;
                pieces.Settle(k, vTiles.data(), vTiles.size());
            }
            serial.Plan();
            pieces.Plan();
            // Compared after both plans, so the applied shifts are covered as well as the measured
            // ones.
            ExpectSameBands(serial.Bands(), pieces.Bands());
        }
    }
    // Some bands needed more than their first four tiles.
    EXPECT_GT(nLongBands, 0u);
}

// The bytes of a registered page are fixed: integer resampling and
// IEEE doubles in a fixed order give them on every machine.
TEST(ChannelShiftTest, TheResultIsTheSameOnEveryMachine)
{
    SScanSetup setup;
    setup.red = Constant(0.2, 1.1);
    setup.blue = Constant(-0.3, -0.9);
    CChannelShift shift;
    const SPage out = Register(Render(setup), 300, shift);
    // Each byte is mixed in by xor and multiplication, so the order of the bytes counts as well as
    // their values. Overflow of the unsigned 64-bit product wraps by definition and is the same on
    // every platform.
    uint64_t nHash = 1469598103934665603ull;
    for (uint8_t b : out.vBytes)
        nHash = (nHash ^ b) * 1099511628211ull;
    // 17 significant digits identify a double exactly. Printed when the digest differs, the first
    // band's red shift helps tell a changed measurement from a changed resampling.
    char szFirst[64];
    std::snprintf(szFirst, sizeof szFirst, "%.17g %.17g", shift.Bands()[0].aPlanes[0].dX, shift.Bands()[0].aPlanes[0].dY);
    RecordProperty("digest", std::to_string(nHash));
    // The digest depends on the rendered test page too, so a deliberate change to the rendering,
    // the measurement or the resampling calls for a new value here; the recorded property supplies
    // it.
    EXPECT_EQ(7800791007100577039ull, nHash) << szFirst;
}

} // namespace
