// The registration's move in the tool: red and blue moved in place on any
// number of threads give the bytes of the plug-in's copy, and defringe's
// output and review pictures are what they were when the plug-in made the
// copy.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BitmapBuffer.h"
#include "ChannelShift.h"
#include "ImageIO.h"
#include "RegisterPlanes.h"
#include "RegistrationTestPages.h"
#include "Review.h"
#include "ToolTestSupport.h"

namespace {

using kel::test::CTempDir;
using kel::test::RunProcess;
using kel::tools::MovePlanesInPlace;
using registrationtest::Constant;
using registrationtest::Render;
using registrationtest::SPage;
using registrationtest::SScanSetup;

// The scan as an image of the given format (16-bit samples with low bits
// of their own, alpha a pattern), rows padded.
std::unique_ptr<BitmapBuffer> Image(const SPage& scan, ImageFormat format)
{
    const unsigned samples = format == eImageFormatRGBA64 ? 4 : 3;
    const unsigned bytes = format == eImageFormatRGB24 ? 1 : 2;
    const unsigned stride = scan.nWidth * samples * bytes + 8;
    auto image = std::make_unique<BitmapBuffer>(scan.nWidth, scan.nHeight, stride, format, 300, 300, nullptr, false);
    for (unsigned y = 0; y < scan.nHeight; ++y) {
        uint8_t* row = image->Row(y);
        std::memset(row, 0x5A, stride);
        for (unsigned x = 0; x < scan.nWidth; ++x)
            for (unsigned c = 0; c < samples; ++c) {
                const unsigned v = c < 3 ? scan.row(y)[3 * x + c] : (x * 37 + y) & 0xFF;
                if (bytes == 1) {
                    row[3 * x + c] = static_cast<uint8_t>(v);
                } else {
                    const uint16_t s = static_cast<uint16_t>(v * 257 ^ ((x * 31 + y * 17 + c) % 97));
                    std::memcpy(row + 2 * (size_t(samples) * x + c), &s, 2);
                }
            }
    }
    return image;
}

// The plan the plug-in makes of the scan.
std::vector<SRegistrationBand> Measured(const SPage& scan, CChannelShift::EMode mode)
{
    CChannelShift shift;
    shift.Create(scan.nWidth, scan.nHeight, 300, 300, mode);
    for (unsigned k = 0; k < shift.BandCount(); ++k)
        shift.Measure(k, scan.vBytes.data(), 0, scan.nHeight, scan.nStride);
    shift.Plan();
    return shift.Bands();
}

// The image moved into a copy, band by band, as the plug-in (and the
// 16-bit road before the move in place) did.
std::unique_ptr<BitmapBuffer> Copied(const BitmapBuffer& page, const std::vector<SRegistrationBand>& plan)
{
    CChannelShift shift;
    EXPECT_TRUE(shift.SetPlan(page.Width(), page.Height(), plan));
    auto out = std::make_unique<BitmapBuffer>(page.Width(), page.Height(), page.Stride(), page.Format(), 300, 300,
                                              nullptr, false);
    std::memcpy(out->Data(), page.Data(), size_t(page.Stride()) * page.Height());
    const unsigned samples = page.Format() == eImageFormatRGBA64 ? 4 : 3;
    for (unsigned k = 0; k < shift.BandCount(); ++k) {
        const unsigned top = shift.Bands()[k].nTop;
        if (page.Format() == eImageFormatRGB24)
            shift.Resample(k, page.Row(0), 0, page.Height(), page.Stride(), out->Row(top), out->Stride());
        else
            shift.Resample16(k, reinterpret_cast<const uint16_t*>(page.Row(0)), 0, page.Height(), page.Stride(),
                             samples, 0, 2, reinterpret_cast<uint16_t*>(out->Row(top)), out->Stride());
    }
    return out;
}

bool SameBytes(const BitmapBuffer& a, const BitmapBuffer& b)
{
    return std::memcmp(a.Data(), b.Data(), size_t(a.Stride()) * a.Height()) == 0;
}

TEST(RegisterPlanesTest, AnyNumberOfThreadsGivesTheBytesOfTheCopy)
{
    SScanSetup setup;
    setup.nWidth = 300;
    setup.nHeight = 700;
    // A drift down the page: every row its own shift, the reach 3 rows.
    setup.red = [](unsigned y, double* dx, double* dy) {
        *dx = 0.3;
        *dy = 0.4 + 2.4 * y / 700.0;
    };
    setup.blue = Constant(-0.6, -1.3);
    const SPage scan = Render(setup);
    const auto plan = Measured(scan, CChannelShift::eModeAlways);
    for (const ImageFormat format : {eImageFormatRGB24, eImageFormatRGB48, eImageFormatRGBA64}) {
        const auto page = Image(scan, format);
        const auto expected = Copied(*page, plan);
        ASSERT_FALSE(SameBytes(*page, *expected));
        for (const unsigned threads : {1u, 2u, 3u, 5u, 8u, 200u}) {
            SCOPED_TRACE("format " + std::to_string(format) + ", " + std::to_string(threads) + " threads");
            const auto got = Image(scan, format);
            const char* failure = "";
            ASSERT_EQ(kel::tools::eMoveDone, MovePlanesInPlace(*got, plan, threads, nullptr, &failure));
            EXPECT_EQ(nullptr, failure);
            EXPECT_TRUE(SameBytes(*expected, *got));
        }
    }
}

TEST(RegisterPlanesTest, ACancellationStopsEveryThreadAndAFaultyPlanIsRefused)
{
    SScanSetup setup;
    setup.nWidth = 200;
    setup.nHeight = 900;
    setup.red = Constant(0.5, 1.0);
    const SPage scan = Render(setup);
    const auto plan = Measured(scan, CChannelShift::eModeAlways);
    const char* failure = nullptr;
    for (const unsigned threads : {1u, 4u}) {
        auto page = Image(scan, eImageFormatRGB24);
        std::atomic<int> asked(0);
        EXPECT_EQ(kel::tools::eMoveCancelled,
                  MovePlanesInPlace(*page, plan, threads, [&] { return ++asked > 1; }, &failure));
        // Once said, no part goes on asking band after band.
        EXPECT_LE(asked.load(), 1 + 2 * static_cast<int>(threads));
    }
    auto page = Image(scan, eImageFormatRGB24);
    const auto original = Image(scan, eImageFormatRGB24);
    std::vector<SRegistrationBand> shorter = plan;
    shorter.pop_back();
    EXPECT_EQ(kel::tools::eMoveFailed, MovePlanesInPlace(*page, shorter, 2, nullptr, &failure));
    EXPECT_STREQ("the bands do not fit the page", failure);
    std::vector<SRegistrationBand> offGrid = plan;
    offGrid[1].aPlanes[0].bApplied = true;
    offGrid[1].aPlanes[0].dAppliedY = 0.3;
    EXPECT_EQ(kel::tools::eMoveFailed, MovePlanesInPlace(*page, offGrid, 2, nullptr, &failure));
    EXPECT_TRUE(SameBytes(*original, *page));
    BitmapBuffer rgba(scan.nWidth, scan.nHeight, scan.nWidth * 4, eImageFormatRGBA32, 300, 300, nullptr, false);
    EXPECT_EQ(kel::tools::eMoveFailed, MovePlanesInPlace(rgba, plan, 2, nullptr, &failure));
}

// defringe against the plug-in's own road: ChannelRegistration's copy, then
// FringeRemoval, compared by a host script; and the review pictures of the
// input as it came beside the output.
class RegisterPlanesToolTest : public kel::test::CDefringeFixture {
protected:
    std::string Save(const SPage& scan, const std::string& name)
    {
        const auto image = Image(scan, eImageFormatRGB24);
        const std::string path = m_dir.file(name);
        kel::imageio::SImageIOError error;
        EXPECT_TRUE(kel::imageio::SaveImage(*image, path, kel::imageio::SSaveOptions(), &error)) << error.sMessage;
        return path;
    }
};

const char c_szSameScript[] = R"(-- IN MODE OUT: OUT holds the plug-ins' result for IN, pixel for pixel.
local kelbitmap = require "kelbitmap"
function CallBack() end
local input = assert(kelbitmap.load(arg[1]))
local moved, found = ChannelRegistration({ mode = arg[2] }, input)
local expected = assert(FringeRemoval(assert(moved)))
local got = assert(kelbitmap.load(arg[3]))
local differing, largest = expected:diff(got)
print(found.applied .. " applied, " .. (differing == 0 and "identical" or ("differing " .. differing .. " by up to " .. largest)))
)";

TEST_F(RegisterPlanesToolTest, TheOutputIsThePlugInsRoadsForEveryModeAndScan)
{
    const std::string script = m_dir.file("same.lua");
    kel::test::WriteFile(script, c_szSameScript);
    struct SCase {
        const char* szName;
        double aRed[2], aBlue[2];
        const char* szMode;
        bool bApplied;
    };
    const SCase cases[] = {
        {"misregistered", {0.2, 1.0}, {-0.2, -1.0}, "auto", true},
        {"misregistered", {0.2, 1.0}, {-0.2, -1.0}, "on", true},
        {"registered", {0, 0}, {0, 0}, "auto", false},
        {"registered", {0, 0}, {0, 0}, "on", true},
        {"far off", {-1.5, 3.2}, {0.7, -2.6}, "auto", true},
    };
    int n = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(c.szName) + ", --register " + c.szMode);
        SScanSetup setup;
        setup.nWidth = 500;
        setup.nHeight = 700;
        setup.red = Constant(c.aRed[0], c.aRed[1]);
        setup.blue = Constant(c.aBlue[0], c.aBlue[1]);
        const std::string in = Save(Render(setup), "in" + std::to_string(n) + ".png");
        const std::string out = m_dir.file("out" + std::to_string(n++) + ".png");
        const auto run = Defringe({"--no-progress", "--register", c.szMode, in, out});
        ASSERT_EQ(0, run.nExit) << run.sErr;
        const auto same = RunProcess({KEL_TEST_KELHOST, "--plugin", KEL_TEST_PLUGIN, "--plugin",
                                      KEL_TEST_REGISTRATION_PLUGIN, script, in, c.szMode, out});
        ASSERT_EQ(0, same.nExit) << same.sErr;
        EXPECT_NE(std::string::npos, same.sOut.find("identical")) << same.sOut;
        // The last line is the script's (the plug-ins announce themselves first).
        const std::string last = same.sOut.substr(same.sOut.rfind('\n', same.sOut.size() - 2) + 1);
        EXPECT_EQ(c.bApplied, std::stoi(last) > 0) << same.sOut;
        EXPECT_EQ(c.bApplied, run.sOut.find("registered red") != std::string::npos) << run.sOut;
    }
}

TEST_F(RegisterPlanesToolTest, TheReviewShowsThePageAsItCameBesideTheOutput)
{
    SScanSetup setup;
    setup.nWidth = 400;
    setup.nHeight = 500;
    setup.red = Constant(0.3, 1.0);
    setup.blue = Constant(-0.3, -1.0);
    const SPage scan = Render(setup);
    const std::string in = Save(scan, "scan.png"), out = m_dir.file("out.png"), review = m_dir.file("review");
    const auto run = Defringe({"--no-progress", "--review", review, in, out});
    ASSERT_EQ(0, run.nExit) << run.sErr;
    ASSERT_NE(std::string::npos, run.sOut.find("registered red")) << run.sOut;

    // The same pictures written from the input file and the output file.
    const auto before = kel::test::LoadImageFile(in);
    const auto after = kel::test::LoadImageFile(out);
    ASSERT_TRUE(before && after);
    const std::string mine = m_dir.file("mine");
    ASSERT_EQ(0, system(("mkdir '" + mine + "'").c_str()));
    kel::tools::SReviewImages images;
    std::string error;
    ASSERT_TRUE(kel::tools::WriteReviewImages(*before, *after, mine, "x", &images, &error)) << error;
    ASSERT_FALSE(images.sBefore.empty());
    const std::string stem = kel::tools::ReviewStem(0, in);
    for (const char* kind : {"mask", "before", "after"}) {
        const std::string theirs = kel::test::ReadFile(review + "/" + stem + "-" + kind + ".png");
        EXPECT_FALSE(theirs.empty()) << kind;
        EXPECT_TRUE(theirs == kel::test::ReadFile(mine + "/x-" + kind + ".png")) << kind;
    }
}

} // namespace
