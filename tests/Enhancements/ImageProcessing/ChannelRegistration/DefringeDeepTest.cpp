// defringe on a fringed, misregistered 16-bit page whose low bits are not
// zero: the registration moves red and blue at 16 bits (the same shifts the
// plug-in measures on the 8-bit view), green stays exactly, and the filter's
// rule for 16-bit pages then holds against the registered page: a corrected
// pixel is its corrected 8-bit value x 257 in every channel, every other
// sample is the registered page's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "BitmapBuffer.h"
#include "ChannelShift.h"
#include "ImageIO.h"
#include "RegistrationTestPages.h"
#include "TestSupport.h"

namespace {

using registrationtest::Constant;
using registrationtest::Render;
using registrationtest::SPage;
using registrationtest::SScanSetup;

uint16_t Sample(const BitmapBuffer& page, unsigned x, unsigned y, unsigned c, unsigned samples = 3)
{
    uint16_t v;
    std::memcpy(&v, page.Row(y) + 2 * samples * size_t(x) + 2 * c, 2);
    return v;
}

void SetSample(BitmapBuffer& page, unsigned x, unsigned y, unsigned c, uint16_t v, unsigned samples = 3)
{
    std::memcpy(page.Row(y) + 2 * samples * size_t(x) + 2 * c, &v, 2);
}

std::unique_ptr<BitmapBuffer> NewDeep(unsigned width, unsigned height, ImageFormat format = eImageFormatRGB48)
{
    const unsigned stride = static_cast<unsigned>(BitmapBuffer::DefaultStride(width, format));
    return std::make_unique<BitmapBuffer>(width, height, stride, format, 300, 300, nullptr, false);
}

unsigned SamplesOf(const BitmapBuffer& page)
{
    return page.Format() == eImageFormatRGBA64 ? 4 : 3;
}

std::unique_ptr<BitmapBuffer> Load(const std::string& path, ImageFormat format = eImageFormatRGB48)
{
    kel::imageio::SLoadOptions options;
    options.bKeepDepth = true;
    kel::imageio::SImageIOError error;
    auto page = kel::imageio::LoadImage(path, options, &error);
    EXPECT_TRUE(page) << error.sMessage;
    if (page) {
        EXPECT_EQ(format, page->Format()) << path;
    }
    return page;
}

void Save(const BitmapBuffer& page, const std::string& path)
{
    kel::imageio::SImageIOError error;
    ASSERT_TRUE(kel::imageio::SaveImage(page, path, kel::imageio::SSaveOptions(), &error)) << error.sMessage;
}

// Runs defringe, returning its standard output (empty on failure).
std::string Defringe(const std::string& arguments)
{
    const std::string command =
        std::string("'") + KEL_TEST_DEFRINGE + "' --no-progress --plugin '" + KEL_TEST_PLUGIN + "' " + arguments;
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, p))
            out += buffer;
        if (pclose(p) != 0)
            out.clear();
    }
    return out;
}

// The page moved as the worker moves it: measured on the 8-bit view as the
// plug-in measures (each band with its margin of rows), red and blue then
// resampled at 16 bits.
std::unique_ptr<BitmapBuffer> Registered(const BitmapBuffer& page, unsigned* pApplied,
                                         CChannelShift::EMode mode = CChannelShift::eModeAuto)
{
    const unsigned W = page.Width(), H = page.Height();
    const unsigned S = SamplesOf(page);
    SPage view;
    view.nWidth = W;
    view.nHeight = H;
    view.nStride = 3 * W;
    view.vBytes.resize(size_t(view.nStride) * H);
    for (unsigned y = 0; y < H; ++y)
        for (unsigned x = 0; x < W; ++x)
            for (unsigned c = 0; c < 3; ++c)
                view.row(y)[3 * x + c] = static_cast<uint8_t>((255u * Sample(page, x, y, c, S) + 32767u) / 65535u);
    CChannelShift shift;
    shift.Create(W, H, 300, 300, mode);
    for (unsigned k = 0; k < shift.BandCount(); ++k) {
        const SRegistrationBand& band = shift.Bands()[k];
        const unsigned m = shift.MeasureMargin();
        const unsigned first = band.nTop > m ? band.nTop - m : 0;
        const unsigned end = std::min(band.nTop + band.nRows + m, H);
        shift.Measure(k, view.row(first), first, end - first, view.nStride);
    }
    shift.Plan();
    *pApplied = 0;
    auto out = NewDeep(W, H, page.Format());
    for (unsigned k = 0; k < shift.BandCount(); ++k) {
        *pApplied += shift.Changes(k);
        const SRegistrationBand& band = shift.Bands()[k];
        shift.Resample16(k, reinterpret_cast<const uint16_t*>(page.Row(0)), 0, H, page.Stride(), S, 0, 2,
                         reinterpret_cast<uint16_t*>(out->Row(band.nTop)), out->Stride());
    }
    return out;
}

// Pixels of out that the filter corrected against base (every channel a
// multiple of 257, and not base's own); false when a pixel is neither that
// nor exactly base's.
bool FollowsTheRule(const BitmapBuffer& base, const BitmapBuffer& out, unsigned* pCorrected)
{
    *pCorrected = 0;
    for (unsigned y = 0; y < base.Height(); ++y)
        for (unsigned x = 0; x < base.Width(); ++x) {
            bool same = true, multiples = true;
            for (unsigned c = 0; c < 3; ++c) {
                same = same && Sample(base, x, y, c) == Sample(out, x, y, c);
                multiples = multiples && Sample(out, x, y, c) % 257 == 0;
            }
            if (same)
                continue;
            if (!multiples) {
                ADD_FAILURE() << "pixel " << x << "," << y << " is neither kept nor corrected";
                return false;
            }
            ++*pCorrected;
        }
    return true;
}

TEST(DefringeDeepTest, RegistrationMovesRedAndBlueAtSixteenBitsAndKeepsEverythingElse)
{
    kel::test::CTempDir dir;
    SScanSetup setup;
    setup.red = Constant(0.2, 1.0);
    setup.blue = Constant(-0.2, -1.0);
    const SPage scan = Render(setup);
    // The scan at 16 bits, every sample with low bits of its own.
    auto input = NewDeep(scan.nWidth, scan.nHeight);
    for (unsigned y = 0; y < scan.nHeight; ++y)
        for (unsigned x = 0; x < scan.nWidth; ++x)
            for (unsigned c = 0; c < 3; ++c) {
                const int v = scan.row(y)[3 * x + c] * 257 + static_cast<int>((x * 31 + y * 17 + c * 5) % 201) - 100;
                SetSample(*input, x, y, c, static_cast<uint16_t>(std::min(65535, std::max(0, v))));
            }
    const std::string in = dir.file("in.png"), autoOut = dir.file("auto.png"), offOut = dir.file("off.png");
    Save(*input, in);

    const std::string summary = Defringe("'" + in + "' '" + autoOut + "'");
    ASSERT_NE(std::string::npos, summary.find("registered red")) << summary;
    ASSERT_FALSE(Defringe("--register off '" + in + "' '" + offOut + "'").empty());
    const auto page = Load(in);
    const auto got = Load(autoOut);
    const auto off = Load(offOut);
    ASSERT_TRUE(page && got && off);

    unsigned applied = 0;
    const auto registered = Registered(*page, &applied);
    // Every band of the page (half an inch each) is moved.
    ASSERT_EQ(6u, applied);
    unsigned corrected = 0;
    ASSERT_TRUE(FollowsTheRule(*registered, *got, &corrected));
    EXPECT_GT(corrected, 100u);
    unsigned movedRedBlue = 0, greenChanged = 0;
    for (unsigned y = 0; y < page->Height(); ++y)
        for (unsigned x = 0; x < page->Width(); ++x) {
            bool kept = true;
            for (unsigned c = 0; c < 3; ++c)
                kept = kept && Sample(*registered, x, y, c) == Sample(*got, x, y, c);
            // Green is the input's wherever the filter left the pixel.
            if (kept) {
                ASSERT_EQ(Sample(*page, x, y, 1), Sample(*got, x, y, 1)) << x << "," << y;
            }
            greenChanged += Sample(*page, x, y, 1) != Sample(*got, x, y, 1);
            movedRedBlue += kept && (Sample(*page, x, y, 0) != Sample(*got, x, y, 0) ||
                                     Sample(*page, x, y, 2) != Sample(*got, x, y, 2));
        }
    EXPECT_LE(greenChanged, corrected);
    EXPECT_GT(movedRedBlue, page->Width() * page->Height() / 10);

    // The filter decided on the registered page: its output is what the
    // filter alone makes of that page, sample for sample.
    const std::string registeredPath = dir.file("registered.png"), again = dir.file("again.png");
    Save(*registered, registeredPath);
    ASSERT_FALSE(Defringe("--register off '" + registeredPath + "' '" + again + "'").empty());
    const auto expected = Load(again);
    ASSERT_TRUE(expected);
    for (unsigned y = 0; y < page->Height(); ++y)
        ASSERT_EQ(0, std::memcmp(expected->Row(y), got->Row(y), 6 * size_t(page->Width()))) << "row " << y;

    // --register off: the rule against the input itself.
    unsigned offCorrected = 0;
    ASSERT_TRUE(FollowsTheRule(*page, *off, &offCorrected));
    EXPECT_GT(offCorrected, 0u);
}

// Moved in place by the tool, the page is what the copy made of it: for both
// modes, misregistered and registered scans, with and without alpha.
TEST(DefringeDeepTest, TheMoveInPlaceGivesTheBytesOfTheCopyForEveryModeAndScan)
{
    kel::test::CTempDir dir;
    struct SCase {
        double dShift;
        CChannelShift::EMode eMode;
        ImageFormat eFormat;
        bool bApplied;
    };
    const SCase cases[] = {
        {1.0, CChannelShift::eModeAlways, eImageFormatRGB48, true},
        {1.0, CChannelShift::eModeAuto, eImageFormatRGBA64, true},
        {0.0, CChannelShift::eModeAuto, eImageFormatRGB48, false},
        {0.0, CChannelShift::eModeAlways, eImageFormatRGBA64, true},
    };
    int n = 0;
    for (const SCase& c : cases) {
        const std::string mode = c.eMode == CChannelShift::eModeAuto ? "auto" : "on";
        SCOPED_TRACE("shift " + std::to_string(c.dShift) + ", --register " + mode + ", format " +
                     std::to_string(c.eFormat));
        SScanSetup setup;
        setup.nWidth = 400;
        setup.nHeight = 600;
        setup.red = Constant(0.3 * c.dShift, c.dShift);
        setup.blue = Constant(-0.3 * c.dShift, -c.dShift);
        const SPage scan = Render(setup);
        const unsigned S = c.eFormat == eImageFormatRGBA64 ? 4 : 3;
        auto input = NewDeep(scan.nWidth, scan.nHeight, c.eFormat);
        for (unsigned y = 0; y < scan.nHeight; ++y)
            for (unsigned x = 0; x < scan.nWidth; ++x)
                for (unsigned s = 0; s < S; ++s) {
                    const int v = s == 3 ? 65535 - static_cast<int>((x + y) % 7)
                                         : scan.row(y)[3 * x + s] * 257 + static_cast<int>((x * 13 + y * 7 + s) % 151) - 75;
                    SetSample(*input, x, y, s, static_cast<uint16_t>(std::min(65535, std::max(0, v))), S);
                }
        const std::string tag = std::to_string(n++);
        const std::string in = dir.file("in" + tag + ".png"), out = dir.file("out" + tag + ".png");
        Save(*input, in);
        const std::string summary = Defringe("--register " + mode + " '" + in + "' '" + out + "'");
        ASSERT_FALSE(summary.empty());
        EXPECT_EQ(c.bApplied, summary.find("registered red") != std::string::npos) << summary;
        const auto page = Load(in, c.eFormat);
        const auto got = Load(out, c.eFormat);
        ASSERT_TRUE(page && got);
        unsigned applied = 0;
        const auto registered = Registered(*page, &applied, c.eMode);
        EXPECT_EQ(c.bApplied, applied > 0);
        // The filter alone on the page the copy made gives defringe's bytes.
        const std::string registeredPath = dir.file("registered" + tag + ".png"), again = dir.file("again" + tag + ".png");
        Save(*registered, registeredPath);
        ASSERT_FALSE(Defringe("--register off '" + registeredPath + "' '" + again + "'").empty());
        const auto expected = Load(again, c.eFormat);
        ASSERT_TRUE(expected);
        for (unsigned y = 0; y < page->Height(); ++y)
            ASSERT_EQ(0, std::memcmp(expected->Row(y), got->Row(y), 2 * S * size_t(page->Width()))) << "row " << y;
    }
}

} // namespace
