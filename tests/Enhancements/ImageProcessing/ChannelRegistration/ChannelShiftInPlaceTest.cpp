// The move in place: every part of a page moved in place, in any order and
// split anywhere, gives the bytes Resample and Resample16 write into a copy
// and leaves the rows' padding alone; a stop ends it before a band.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ChannelShift.h"
#include "TestRandom.h"

namespace {

// A plan over bands of 40 rows: each band's red and blue shift (x, y) in
// 1/64 px, or unapplied (a value of kNone).
constexpr int kNone = 1 << 20;
struct SPlanCase {
    const char* szName;
    int aRed[2], aBlue[2];  // the first band's shift
    int aRedStep[2], aBlueStep[2];  // added band by band (a drift)
    unsigned nGapEvery;  // every n-th band left unapplied (0: none)
};

const SPlanCase c_aCases[] = {
    {"down one pixel, both ways", {13, 64}, {-13, -64}, {0, 0}, {0, 0}, 0},
    {"fractions down and across", {-37, 23}, {41, -29}, {0, 0}, {0, 0}, 0},
    {"the largest reach down", {0, 218}, {0, -218}, {0, 0}, {0, 0}, 0},
    {"across only, whole pixels", {128, 0}, {-64, 0}, {0, 0}, {0, 0}, 0},
    {"a drift, with gaps", {5, 20}, {-5, -20}, {1, 9}, {-1, -7}, 3},
    {"red alone", {19, -45}, {kNone, kNone}, {0, 0}, {0, 0}, 0},
    {"blue alone, every other band", {kNone, kNone}, {-22, 77}, {0, 0}, {0, 0}, 2},
};

std::vector<SRegistrationBand> Plan(const SPlanCase& c, unsigned height)
{
    std::vector<SRegistrationBand> v;
    for (unsigned top = 0, k = 0; top < height; top += 40, ++k) {
        SRegistrationBand band;
        band.nTop = top;
        band.nRows = std::min(40u, height - top);
        const bool gap = c.nGapEvery != 0 && k % c.nGapEvery == c.nGapEvery - 1;
        const int* shifts[2] = {c.aRed, c.aBlue};
        const int* steps[2] = {c.aRedStep, c.aBlueStep};
        for (int p = 0; p < 2; ++p) {
            if (gap || shifts[p][0] == kNone)
                continue;
            band.aPlanes[p].bApplied = true;
            band.aPlanes[p].dAppliedX = (shifts[p][0] + static_cast<int>(k) * steps[p][0]) / 64.0;
            band.aPlanes[p].dAppliedY = (shifts[p][1] + static_cast<int>(k) * steps[p][1]) / 64.0;
        }
        v.push_back(band);
    }
    return v;
}

// The layouts moved: 24-bit RGB, 16-bit RGB, 16-bit RGBA.
struct SLayout {
    unsigned nSampleBytes, nSamples;
};
const SLayout c_aLayouts[] = {{1, 3}, {2, 3}, {2, 4}};

struct SPage {
    unsigned nWidth, nHeight;
    size_t nStride;
    std::vector<uint8_t> vBytes;
    uint8_t* row(unsigned y) { return vBytes.data() + y * nStride; }
};

// Noise with some structure (so that the taps see edges), padding included.
SPage Noise(unsigned width, unsigned height, const SLayout& layout, uint64_t seed)
{
    kel::test::CRandom rnd(seed);
    SPage page{width, height, size_t(width) * layout.nSamples * layout.nSampleBytes + 10, {}};
    page.vBytes.resize(page.nStride * height);
    for (uint8_t& b : page.vBytes)
        b = static_cast<uint8_t>(rnd.next() % 256);
    for (unsigned y = 0; y < height; ++y)
        if (y % 7 < 2)
            std::memset(page.row(y), 255, page.nStride - 10);
    return page;
}

SPage Copied(const SPage& page, const CChannelShift& shift, const SLayout& layout)
{
    SPage out = page;
    for (unsigned k = 0; k < shift.BandCount(); ++k) {
        const unsigned top = shift.Bands()[k].nTop;
        if (layout.nSampleBytes == 1)
            shift.Resample(k, page.vBytes.data(), 0, page.nHeight, static_cast<unsigned>(page.nStride), out.row(top),
                           static_cast<unsigned>(out.nStride));
        else
            shift.Resample16(k, reinterpret_cast<const uint16_t*>(page.vBytes.data()), 0, page.nHeight, page.nStride,
                             layout.nSamples, 0, 2, reinterpret_cast<uint16_t*>(out.row(top)), out.nStride);
    }
    return out;
}

// Moves the page in the given parts (split at the rows given), the last part
// first, every part's neighbours' rows saved before any is moved.
void MoveInParts(SPage& page, const CChannelShift& shift, const SLayout& layout, std::vector<unsigned> cuts)
{
    cuts.insert(cuts.begin(), 0);
    cuts.push_back(page.nHeight);
    const unsigned margin = shift.ResampleMargin();
    const size_t rowBytes = page.nStride - 10;
    struct SPart {
        unsigned from, to;
        std::vector<uint8_t> above, below;
        CChannelShift::SSavedRows savedAbove, savedBelow;
    };
    std::vector<SPart> parts;
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        SPart part{cuts[i], cuts[i + 1], {}, {}, {}, {}};
        const unsigned a0 = part.from > margin ? part.from - margin : 0;
        const unsigned b1 = std::min(page.nHeight, part.to + margin);
        for (unsigned y = a0; y < part.from; ++y)
            part.above.insert(part.above.end(), page.row(y), page.row(y) + rowBytes);
        for (unsigned y = part.to; y < b1; ++y)
            part.below.insert(part.below.end(), page.row(y), page.row(y) + rowBytes);
        parts.push_back(std::move(part));
    }
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        SPart& part = parts[i];
        const unsigned a0 = part.from > margin ? part.from - margin : 0;
        part.savedAbove = {part.above.data(), a0, part.from - a0, rowBytes};
        part.savedBelow = {part.below.data(), part.to, static_cast<unsigned>(part.below.size() / rowBytes), rowBytes};
    }
    for (size_t i = parts.size(); i-- > 0;)
        ASSERT_TRUE(shift.ResampleInPlace(page.vBytes.data(), page.nStride, layout.nSampleBytes, layout.nSamples, 0, 2,
                                          parts[i].from, parts[i].to, parts[i].savedAbove, parts[i].savedBelow));
}

TEST(ChannelShiftInPlaceTest, EveryPartMovedInPlaceGivesTheBytesOfTheCopy)
{
    const unsigned W = 53, H = 230;
    kel::test::CRandom rnd(11);
    for (const SPlanCase& c : c_aCases)
        for (const SLayout& layout : c_aLayouts) {
            SCOPED_TRACE(std::string(c.szName) + ", " + std::to_string(layout.nSampleBytes * 8) + "-bit samples, " +
                         std::to_string(layout.nSamples) + " a pixel");
            CChannelShift shift;
            ASSERT_TRUE(shift.SetPlan(W, H, Plan(c, H)));
            const SPage page = Noise(W, H, layout, rnd.next());
            const SPage expected = Copied(page, shift, layout);
            // One part, parts cut at band edges and within bands, parts
            // shorter than the reach, and one part per row near the top.
            const std::vector<std::vector<unsigned>> splits = {
                {}, {40, 80, 120}, {1, 117, 229}, {3, 5, 8, 100, 101, 104}, {1, 2, 3, 4, 5, 6, 7}};
            for (const auto& cuts : splits) {
                SPage got = page;
                MoveInParts(got, shift, layout, cuts);
                for (unsigned y = 0; y < H; ++y)
                    ASSERT_EQ(0, std::memcmp(expected.vBytes.data() + y * page.nStride,
                                             got.vBytes.data() + y * page.nStride, page.nStride - 10))
                        << "row " << y << " with " << cuts.size() << " cuts";
                // The padding past the pixels is the page's own.
                for (unsigned y = 0; y < H; ++y)
                    ASSERT_EQ(0, std::memcmp(page.vBytes.data() + (y + 1) * page.nStride - 10,
                                             got.vBytes.data() + (y + 1) * page.nStride - 10, 10));
            }
        }
}

TEST(ChannelShiftInPlaceTest, AStopBeforeABandEndsTheMoveThere)
{
    const unsigned W = 20, H = 200;
    CChannelShift shift;
    ASSERT_TRUE(shift.SetPlan(W, H, Plan(c_aCases[0], H)));
    SPage page = Noise(W, H, c_aLayouts[0], 9);
    const SPage original = page;
    std::vector<unsigned> asked;
    EXPECT_FALSE(shift.ResampleInPlace(page.vBytes.data(), page.nStride, 1, 3, 0, 2, 0, H, {}, {},
                                       [&](unsigned k) {
                                           asked.push_back(k);
                                           return k < 2;
                                       }));
    EXPECT_EQ((std::vector<unsigned>{0, 1, 2}), asked);
    // Bands 0 and 1 are moved, nothing from band 2 on.
    EXPECT_NE(0, std::memcmp(original.vBytes.data() + 10 * page.nStride, page.row(10), 3 * W));
    EXPECT_EQ(0, std::memcmp(original.vBytes.data() + 80 * page.nStride, page.row(80), 120 * page.nStride));
}

} // namespace
