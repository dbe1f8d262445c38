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

uint16_t Sample(const BitmapBuffer& page, unsigned x, unsigned y, unsigned c)
{
    uint16_t v;
    std::memcpy(&v, page.Row(y) + 6 * size_t(x) + 2 * c, 2);
    return v;
}

void SetSample(BitmapBuffer& page, unsigned x, unsigned y, unsigned c, uint16_t v)
{
    std::memcpy(page.Row(y) + 6 * size_t(x) + 2 * c, &v, 2);
}

std::unique_ptr<BitmapBuffer> NewDeep(unsigned width, unsigned height)
{
    const unsigned stride = static_cast<unsigned>(BitmapBuffer::DefaultStride(width, eImageFormatRGB48));
    return std::make_unique<BitmapBuffer>(width, height, stride, eImageFormatRGB48, 300, 300, nullptr, false);
}

std::unique_ptr<BitmapBuffer> Load(const std::string& path)
{
    kel::imageio::SLoadOptions options;
    options.bKeepDepth = true;
    kel::imageio::SImageIOError error;
    auto page = kel::imageio::LoadImage(path, options, &error);
    EXPECT_TRUE(page) << error.sMessage;
    if (page) {
        EXPECT_EQ(eImageFormatRGB48, page->Format()) << path;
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
std::unique_ptr<BitmapBuffer> Registered(const BitmapBuffer& page, unsigned* pApplied)
{
    const unsigned W = page.Width(), H = page.Height();
    SPage view;
    view.nWidth = W;
    view.nHeight = H;
    view.nStride = 3 * W;
    view.vBytes.resize(size_t(view.nStride) * H);
    for (unsigned y = 0; y < H; ++y)
        for (unsigned x = 0; x < W; ++x)
            for (unsigned c = 0; c < 3; ++c)
                view.row(y)[3 * x + c] = static_cast<uint8_t>((255u * Sample(page, x, y, c) + 32767u) / 65535u);
    CChannelShift shift;
    shift.Create(W, H, 300, 300, CChannelShift::eModeAuto);
    for (unsigned k = 0; k < shift.BandCount(); ++k) {
        const SRegistrationBand& band = shift.Bands()[k];
        const unsigned m = shift.MeasureMargin();
        const unsigned first = band.nTop > m ? band.nTop - m : 0;
        const unsigned end = std::min(band.nTop + band.nRows + m, H);
        shift.Measure(k, view.row(first), first, end - first, view.nStride);
    }
    shift.Plan();
    *pApplied = 0;
    auto out = NewDeep(W, H);
    for (unsigned k = 0; k < shift.BandCount(); ++k) {
        *pApplied += shift.Changes(k);
        const SRegistrationBand& band = shift.Bands()[k];
        shift.Resample16(k, reinterpret_cast<const uint16_t*>(page.Row(0)), 0, H, page.Stride(), 3, 0, 2,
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

} // namespace
