// The registration in the tool: the shifts measured and red and blue moved
// in place on any number of threads give the plug-in's figures and the
// bytes of its copy, and defringe's output and review pictures are what they
// were when the plug-in measured and made the copy, on one CPU or several.
#include <gtest/gtest.h>


#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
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
using kel::tools::MeasureShifts;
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
    // Eight bytes of padding follow the pixels of each row: at 300 pixels a row takes 908 bytes in
    // RGB24, 1808 in RGB48 and 2408 in RGBA64. Code that takes width times pixel size for the
    // stride goes wrong at the second row.
    const unsigned stride = scan.nWidth * samples * bytes + 8;
    auto image = std::make_unique<BitmapBuffer>(scan.nWidth, scan.nHeight, stride, format, 300, 300, nullptr, false);
    for (unsigned y = 0; y < scan.nHeight; ++y) {
        uint8_t* row = image->Row(y);
        // The padding gets a known value because SameBytes compares whole strides. A move that
        // wrote past the last pixel would show up as a difference.
        std::memset(row, 0x5A, stride);
        for (unsigned x = 0; x < scan.nWidth; ++x)
            for (unsigned c = 0; c < samples; ++c) {
                // Colour comes from the 8-bit scan. Alpha is made up from the position and wraps
                // at 256: x = 7, y = 0 gives 259 & 255 = 3. Neighbouring pixels differ in alpha,
                // so alpha shifted by mistake would be noticed.
                const unsigned v = c < 3 ? scan.row(y)[3 * x + c] : (x * 37 + y) & 0xFF;
                if (bytes == 1) {
                    row[3 * x + c] = static_cast<uint8_t>(v);
                } else {
                    // The product is taken before the XOR. Times 257 puts the 8-bit value in both
                    // bytes, and the XOR with 0 to 96 touches the low seven bits only. For v = 200
                    // at x = 1, y = 0, c = 0: 0xC8C8 ^ 31 = 0xC8D7. The high byte stays the scan's
                    // value, while code that drops the low byte on the way gives other bytes.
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
    // Each band is handed the whole page, starting at row 0, so the caller needs no knowledge of
    // which rows a band reads. SerialMeasure below passes just the rows MeasureRows asks for. The
    // 8-bit scan is the source here even when the plan is later used on a 16-bit image.
    for (unsigned k = 0; k < shift.BandCount(); ++k)
        shift.Measure(k, scan.vBytes.data(), 0, scan.nHeight, scan.nStride);
    // Planning comes after the last band has been measured, and the bands are read after that.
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
    // The copy starts as the full page, padding included, so whatever Resample leaves alone
    // already holds the page's bytes and the result can be compared stride by stride.
    std::memcpy(out->Data(), page.Data(), size_t(page.Stride()) * page.Height());
    const unsigned samples = page.Format() == eImageFormatRGBA64 ? 4 : 3;
    for (unsigned k = 0; k < shift.BandCount(); ++k) {
        // Source and target are addressed differently: the source pointer is row 0 of the page
        // with the full height, the target pointer is the band's own first row. Reading from the
        // untouched page means that no band sees rows another band has already moved.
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
    // Stride and height are taken from the first image alone, so both must have the same geometry.
    // Padding counts as well as pixels.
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
        // Without a real difference between the page and its moved copy, a move that did nothing
        // would pass all the comparisons below.
        ASSERT_FALSE(SameBytes(*page, *expected));
        // The counts run from a single thread to far more than the page can use well: 700 rows
        // over 200 threads is 3.5 rows each, about the reach of the shift itself. Neighbouring
        // parts then need each other's original rows, which a move in place could overwrite too
        // early.
        for (const unsigned threads : {1u, 2u, 3u, 5u, 8u, 200u}) {
            SCOPED_TRACE("format " + std::to_string(format) + ", " + std::to_string(threads) + " threads");
            // The move changes its argument, so each thread count starts from a fresh page.
            // Reusing one would move the planes twice.
            const auto got = Image(scan, format);
            // The pointer starts as an empty string, not null, so the check for null below proves
            // that a successful call resets it.
            const char* failure = "";
            ASSERT_EQ(kel::tools::eMoveDone, MovePlanesInPlace(*got, plan, threads, nullptr, &failure));
            EXPECT_EQ(nullptr, failure);
            EXPECT_TRUE(SameBytes(*expected, *got));
        }
    }
}

// Every figure of a measurement, exactly (doubles in hexadecimal).
std::string Figures(const std::vector<SRegistrationBand>& vBands)
{
    // Text in %a form keeps every bit of a double: 0.5 becomes 0x1p-1, and two values that differ
    // in the last place give different strings. It is also stricter than ==, since 0 and -0 print
    // differently. A mismatch shows up in the test output as readable figures.
    std::string s;
    for (const SRegistrationBand& band : vBands) {
        char sz[64];
        std::snprintf(sz, sizeof sz, "%u+%u:", band.nTop, band.nRows);
        s += sz;
        for (const SPlaneShift& p : band.aPlanes) {
            char szPlane[256];
            // A double in %a form takes at most 24 characters, so the five of them and the small
            // fields stay well below 256.
            std::snprintf(szPlane, sizeof szPlane, " %a %a %a %u %d%d %a %a %d;", p.dX, p.dY, p.dConfidence, p.nTiles,
                          p.bMeasured, p.bConfident, p.dAppliedX, p.dAppliedY, p.bApplied);
            s += szPlane;
        }
        s += '\n';
    }
    return s;
}

// The plug-in's measuring pass: each band with the rows it is given, in turn.
void SerialMeasure(const BitmapBuffer& page, CChannelShift::EMode mode, CChannelShift* pShift)
{
    pShift->Create(page.Width(), page.Height(), page.Resolution(), page.YResolution(), mode);
    for (unsigned k = 0; k < pShift->BandCount(); ++k) {
        unsigned first, count;
        // MeasureRows fills in first and count, which have no value before the call. The pointer
        // passed next is that of row first, not of the page's start, so both must come from the
        // same answer.
        pShift->MeasureRows(k, &first, &count);
        pShift->Measure(k, page.Row(first), first, count, page.Stride());
    }
    pShift->Plan();
}

std::unique_ptr<BitmapBuffer> Rgb24(const SPage& scan, int dpi)
{
    // Five spare bytes give strides that need not be a multiple of four: 1275 pixels make 3830
    // bytes. Unlike Image, this helper takes the resolution, including 0 for a page that has none.
    const unsigned stride = scan.nWidth * 3 + 5;
    auto image = std::make_unique<BitmapBuffer>(scan.nWidth, scan.nHeight, stride, eImageFormatRGB24, dpi, dpi,
                                                nullptr, false);
    for (unsigned y = 0; y < scan.nHeight; ++y) {
        std::memset(image->Row(y), 0xA5, stride);
        std::memcpy(image->Row(y), scan.row(y), size_t(scan.nWidth) * 3);
    }
    return image;
}

TEST(RegisterPlanesTest, TheMeasurementOnAnyNumberOfThreadsIsTheSerialOne)
{
    struct SCase {
        const char* szName;
        unsigned nWidth, nHeight;
        int nDpi;
        double aRed[2], aBlue[2];
        double dNoise;
        bool bText, bPhoto;
    };
    // The shifts given here are what Render puts into the scan, not figures the test expects back.
    // Each case is held against the serial pass, so pages too small, too noisy or too empty to
    // measure well belong in the table too: the threads must agree with the serial result there as
    // well.
    const SCase c_aCases[] = {
        {"letter page, 150 dpi", 1275, 1650, 150, {0.3, 1.2}, {-0.3, -1.1}, 2, true, false},
        {"600 dpi", 1400, 1500, 600, {0.6, 2.2}, {-0.4, -1.8}, 2, true, false},
        {"far off, noisy", 700, 1300, 300, {-1.4, 3.1}, {0.6, -2.4}, 14, true, false},
        {"photo", 900, 1100, 300, {0.3, -0.7}, {-0.3, 0.7}, 4, true, true},
        {"registered", 800, 1000, 300, {0, 0}, {0, 0}, 2, true, false},
        {"no detail", 600, 900, 300, {0.5, 0.5}, {0, 0}, 2, false, false},
        {"noise alone", 500, 700, 300, {0.5, 0.5}, {0, 0}, 30, false, false},
        {"a strip across", 2000, 20, 300, {0.4, 0.2}, {0, 0}, 2, true, false},
        {"a strip down", 18, 1500, 300, {0.4, 0.2}, {0, 0}, 2, true, false},
        {"tiny", 9, 7, 300, {0.5, 0.5}, {0, 0}, 2, true, false},
        {"one pixel", 1, 1, 300, {0, 0}, {0, 0}, 2, true, false},
        {"no resolution", 600, 700, 0, {0.2, 1.0}, {-0.2, -1.0}, 2, true, false},
    };
    for (const SCase& test : c_aCases) {
        SScanSetup setup;
        setup.nWidth = test.nWidth;
        setup.nHeight = test.nHeight;
        // The scale follows the resolution, 0.5 at 150 dpi and 2 at 600. A page without resolution
        // is drawn as at 300 dpi, because a scale of 0 would leave nothing to draw, yet its image
        // still carries 0.
        setup.dScale = (test.nDpi > 0 ? test.nDpi : 300) / 300.0;
        setup.red = Constant(test.aRed[0], test.aRed[1]);
        setup.blue = Constant(test.aBlue[0], test.aBlue[1]);
        setup.dNoise = test.dNoise;
        setup.bText = test.bText;
        setup.bPhoto = test.bPhoto;
        const SPage scan = Render(setup);
        const auto page = Rgb24(scan, test.nDpi);
        for (const CChannelShift::EMode mode : {CChannelShift::eModeAuto, CChannelShift::eModeAlways}) {
            CChannelShift serial;
            SerialMeasure(*page, mode, &serial);
            const std::string expected = Figures(serial.Bands());
            const auto moved = Rgb24(scan, test.nDpi);
            const char* failure = "";
            // One thread moving by the serial plan gives the reference bytes. Only a failure is
            // ruled out, as the table also holds pages with no shift at all.
            ASSERT_NE(kel::tools::eMoveFailed, MovePlanesInPlace(*moved, serial.Bands(), 1, nullptr, &failure));
            // One thread is part of the range because MeasureShifts must match the serial pass
            // there too. With 12 cases and 2 modes this makes 192 measurements.
            for (unsigned threads = 1; threads <= 8; ++threads) {
                SCOPED_TRACE(std::string(test.szName) + (mode == CChannelShift::eModeAuto ? ", auto, " : ", on, ") +
                             std::to_string(threads) + " threads");
                CChannelShift shift;
                failure = "";
                ASSERT_EQ(kel::tools::eMoveDone, MeasureShifts(*page, mode, threads, nullptr, &shift, &failure));
                EXPECT_EQ(nullptr, failure);
                EXPECT_EQ(expected, Figures(shift.Bands()));
                const auto got = Rgb24(scan, test.nDpi);
                // The move uses the plan just measured on the same number of threads, so measuring
                // and moving are tested as one road against the serial one.
                ASSERT_NE(kel::tools::eMoveFailed, MovePlanesInPlace(*got, shift.Bands(), threads, nullptr, &failure));
                EXPECT_TRUE(SameBytes(*moved, *got));
            }
        }
    }
}

TEST(RegisterPlanesTest, ACancelledMeasurementStopsEveryThreadAndOnlyRgbIsMeasured)
{
    SScanSetup setup;
    setup.nWidth = 400;
    setup.nHeight = 1200;
    setup.red = Constant(0.5, 1.0);
    const auto page = Rgb24(Render(setup), 300);
    const char* failure = nullptr;
    for (const unsigned threads : {1u, 4u}) {
        // The counter is atomic because the callback may be asked from several threads at once.
        std::atomic<int> asked(0);
        CChannelShift shift;
        // The callback says no three times and yes from the fourth call on. Each thread may then
        // get one yes before it stops, which bounds the calls at 4 for one thread and 7 for four.
        EXPECT_EQ(kel::tools::eMoveCancelled,
                  MeasureShifts(*page, CChannelShift::eModeAuto, threads, [&] { return ++asked > 3; }, &shift,
                                &failure));
        // Once said, no thread takes more work.
        EXPECT_LE(asked.load(), 3 + static_cast<int>(threads));
    }
    // These are 8-bit samples too, but four to a pixel, with a stride of 40 * 4 = 160. The
    // measurement has to refuse the format and say why.
    const BitmapBuffer rgba(40, 40, 160, eImageFormatRGBA32, 300, 300, nullptr, false);
    CChannelShift shift;
    EXPECT_EQ(kel::tools::eMoveFailed,
              MeasureShifts(rgba, CChannelShift::eModeAuto, 2, nullptr, &shift, &failure));
    EXPECT_STREQ("the page is not 24-bit colour", failure);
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
        // A page is made for each thread count, since a cancelled move may already have changed
        // rows. Its bytes are not checked after the cancellation.
        auto page = Image(scan, eImageFormatRGB24);
        std::atomic<int> asked(0);
        // The first question is answered no and later ones yes. The bound leaves room for two
        // questions per thread: 3 calls for one thread, 9 for four.
        EXPECT_EQ(kel::tools::eMoveCancelled,
                  MovePlanesInPlace(*page, plan, threads, [&] { return ++asked > 1; }, &failure));
        // Once said, no part goes on asking band after band.
        EXPECT_LE(asked.load(), 1 + 2 * static_cast<int>(threads));
    }
    // The two faulty plans below share this page, and the comparison with the original follows
    // both, so it shows that neither refusal wrote a byte.
    auto page = Image(scan, eImageFormatRGB24);
    const auto original = Image(scan, eImageFormatRGB24);
    std::vector<SRegistrationBand> shorter = plan;
    // One band fewer leaves the foot of the page without a plan.
    shorter.pop_back();
    EXPECT_EQ(kel::tools::eMoveFailed, MovePlanesInPlace(*page, shorter, 2, nullptr, &failure));
    EXPECT_STREQ("the bands do not fit the page", failure);
    std::vector<SRegistrationBand> offGrid = plan;
    // The plane is marked as applied so that its shift of 0.3 rows counts. The plan needs at least
    // two bands for this index. Here the end is checked, not the message.
    offGrid[1].aPlanes[0].bApplied = true;
    offGrid[1].aPlanes[0].dAppliedY = 0.3;
    EXPECT_EQ(kel::tools::eMoveFailed, MovePlanesInPlace(*page, offGrid, 2, nullptr, &failure));
    EXPECT_TRUE(SameBytes(*original, *page));
    // The plan fits this page's size, so the format is what makes the move fail.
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
        // EXPECT is used because ASSERT returns without a value and cannot stand in a function
        // that returns the path.
        EXPECT_TRUE(kel::imageio::SaveImage(*image, path, kel::imageio::SSaveOptions(), &error)) << error.sMessage;
        return path;
    }
};

// The script's arguments are the input, the mode and the tool's output. It prints one line that
// starts with a number, such as "2 applied, identical", and the test below reads both the number
// and the word.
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
    // The registered scan appears in both modes because the mode decides the outcome: "auto"
    // leaves it alone, while "on" applies even a shift of about nothing.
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
        // The number goes up only after the input's name has used it, so case 0 has in0.png and
        // out0.png. Case names repeat and could not keep the files apart.
        const std::string out = m_dir.file("out" + std::to_string(n++) + ".png");
        const auto run = Defringe({"--no-progress", "--register", c.szMode, in, out});
        ASSERT_EQ(0, run.nExit) << run.sErr;
        // The host loads both plug-ins, since the script calls a function of each, and the last
        // three arguments reach it as arg[1] to arg[3].
        const auto same = RunProcess({KEL_TEST_KELHOST, "--plugin", KEL_TEST_PLUGIN, "--plugin",
                                      KEL_TEST_REGISTRATION_PLUGIN, script, in, c.szMode, out});
        ASSERT_EQ(0, same.nExit) << same.sErr;
        EXPECT_NE(std::string::npos, same.sOut.find("identical")) << same.sOut;
        // The last line is the script's (the plug-ins announce themselves first).
        const std::string last = same.sOut.substr(same.sOut.rfind('\n', same.sOut.size() - 2) + 1);
        // The search for the last line starts two characters from the end to step over the final
        // newline; with no earlier newline, npos + 1 is 0 and the whole text is taken. stoi stops
        // at the first character that is not a digit, so "2 applied, identical" gives 2.
        EXPECT_EQ(c.bApplied, std::stoi(last) > 0) << same.sOut;
        // The tool's own summary must agree with the plug-in on whether anything was moved.
        EXPECT_EQ(c.bApplied, run.sOut.find("registered red") != std::string::npos) << run.sOut;
    }
}

// The summary and the report without what differs from run to run: the
// speed and the time taken.
std::string WithoutTimes(std::string text)
{
    // The cut runs from the ", " before the speed to the end of " Mpx/s", six characters: "a, 85.2
    // Mpx/s, b" becomes "a, b". Each speed must have a ", " somewhere before it, as erase throws
    // when given npos.
    for (size_t q; (q = text.find(" Mpx/s")) != std::string::npos;) {
        const size_t p = text.rfind(", ", q);
        text.erase(p, q + 6 - p);
    }
    for (size_t p; (p = text.find("\"seconds\":")) != std::string::npos;)
        text.erase(p, text.find_first_of(",}", p) + 1 - p);
    // The cut for the seconds takes the following comma or closing brace with it:
    // {"seconds":1.5,"a":2} becomes {"a":2}. When the field comes last its object loses the brace,
    // so the result is fit for comparing but not for parsing.
    return text;
}

// Measured and moved on one CPU or on several: the same output, summary
// and report (which holds every measured figure).
TEST_F(RegisterPlanesToolTest, OneCpuAndSeveralWriteTheSameBytes)
{
    const std::vector<int> cpus = kel::test::OwnCpus();
    if (cpus.size() < 2)
        GTEST_SKIP() << "one CPU: both runs would take the same road";
    if (!std::filesystem::exists("/usr/bin/taskset"))
        GTEST_SKIP() << "no taskset (Debian: util-linux)";
    SScanSetup setup;
    setup.nWidth = 1100;
    setup.nHeight = 1500;
    setup.red = [](unsigned y, double* dx, double* dy) {
        *dx = 0.3;
        *dy = 0.6 + 1.5 * y / 1500.0;
    };
    setup.blue = Constant(-0.4, -1.1);
    const std::string in = Save(Render(setup), "scan.png");
    for (const char* mode : {"auto", "on"}) {
        SCOPED_TRACE(std::string("--register ") + mode);
        // The first index is the run, pinned to one CPU or free; the second is the summary, the
        // report and the output's bytes.
        std::string results[2][3];
        for (int k = 0; k < 2; ++k) {
            // The same names in two folders: the summary and the report name them.
            const std::string folder = m_dir.file(std::string(mode) + std::to_string(k));
            std::filesystem::create_directories(folder);
            std::vector<std::string> argv =
                Tool({"--no-progress", "--register", mode, "--report", folder + "/report.json", in, folder + "/out.png"});
            // taskset goes in front of the tool's command line and restricts it to the first CPU
            // this process may use. The second run keeps all of them.
            if (k == 0)
                argv.insert(argv.begin(), {"/usr/bin/taskset", "-c", std::to_string(cpus.front())});
            const auto run = RunProcess(argv);
            ASSERT_EQ(0, run.nExit) << run.sErr;
            // Both runs must really have moved the planes, or equal outputs would say nothing
            // about the threads.
            ASSERT_NE(std::string::npos, run.sOut.find("registered red")) << run.sOut;
            std::string sOut = run.sOut;
            // The folders differ in their last character, which alone would make the texts
            // unequal. The input's path is the same in both runs and can stay.
            for (size_t p; (p = sOut.find(folder)) != std::string::npos;)
                sOut.replace(p, folder.size(), "OUT");
            std::string report = kel::test::ReadFile(folder + "/report.json");
            for (size_t p; (p = report.find(folder)) != std::string::npos;)
                report.replace(p, folder.size(), "OUT");
            results[k][0] = WithoutTimes(sOut);
            results[k][1] = WithoutTimes(report);
            results[k][2] = kel::test::ReadFile(folder + "/out.png");
            // Two empty results would compare equal.
            ASSERT_FALSE(results[k][2].empty());
        }
        EXPECT_EQ(results[0][0], results[1][0]);
        EXPECT_EQ(results[0][1], results[1][1]);
        // Comparing inside EXPECT_TRUE keeps the bytes of two PNG files out of the failure
        // message.
        EXPECT_TRUE(results[0][2] == results[1][2]) << "the outputs differ";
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
    // No --register is given, so the summary checked below also shows that the tool registers by
    // default.
    const auto run = Defringe({"--no-progress", "--review", review, in, out});
    ASSERT_EQ(0, run.nExit) << run.sErr;
    ASSERT_NE(std::string::npos, run.sOut.find("registered red")) << run.sOut;

    // The same pictures written from the input file and the output file.
    const auto before = kel::test::LoadImageFile(in);
    // The reference pair is read back from disk: the input as it was before any move, and the
    // finished output. If the tool showed its page after moving red and blue in place, its
    // "before" picture would differ from this one.
    const auto after = kel::test::LoadImageFile(out);
    ASSERT_TRUE(before && after);
    const std::string mine = m_dir.file("mine");
    ASSERT_EQ(0, system(("mkdir '" + mine + "'").c_str()));
    kel::tools::SReviewImages images;
    std::string error;
    ASSERT_TRUE(kel::tools::WriteReviewImages(*before, *after, mine, "x", &images, &error)) << error;
    // A before picture must have been written, or the loop below would have no pair to compare.
    ASSERT_FALSE(images.sBefore.empty());
    // The tool names its pictures after the input's position and path, 0 for the single input
    // here, while the reference pictures carry the plain stem "x".
    const std::string stem = kel::tools::ReviewStem(0, in);
    for (const char* kind : {"mask", "before", "after"}) {
        const std::string theirs = kel::test::ReadFile(review + "/" + stem + "-" + kind + ".png");
        // Checked on its own, because two unreadable pictures could otherwise pass as equal.
        EXPECT_FALSE(theirs.empty()) << kind;
        EXPECT_TRUE(theirs == kel::test::ReadFile(mine + "/x-" + kind + ".png")) << kind;
    }
}

} // namespace
