// The ChannelRegistration command as a script sees it, in a real Lua state:
// its texts, bands and progress, the image and table it returns, refusals,
// options and cancellation.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "BitmapBuffer.h"
#include "ChannelShift.h"
#include "LuaBitmap.h"
#include "PluginTestSupport.h"
#include "RegistrationTestPages.h"
#include "TestSupport.h"

namespace {

using registrationtest::Constant;
using registrationtest::Render;
using registrationtest::SPage;
using registrationtest::SScanSetup;
using kel::test::AllBytes;
using kel::test::CancelValue;
using kel::test::RemoveCancelSet;
using kel::test::RequestCancel;
using kel::test::Texts;

// Runs the command through Lua and checks three things after each call: the error string from
// Call, the texts passed to CallBack, and the results packed in out. A run that gets past its
// arguments closes with OK, FAIL or FALSE, and just OK comes with an image and a table; a bad
// argument raises a Lua error with no text at all. Pages are rendered with known shifts, so what
// the table reports can be compared with what was put in.
const char c_szOK[] = "ChannelRegistration:OK";
const char c_szFail[] = "ChannelRegistration:FAIL";
const char c_szFalse[] = "ChannelRegistration:FALSE";
const char c_szOnlyRGB[] = "ChannelRegistration:FAIL - Only RGB images supported.";

std::string Progress(int percent) { return "ChannelRegistration:%" + std::to_string(percent); }

// Copies the page with its padding in one block, which holds because the bitmap is made with the
// page's own stride. The caller owns the result until it hands it to SetInput.
std::unique_ptr<BitmapBuffer> ToBitmap(const SPage& page, int resolution, int yResolution = 0,
                                       ImageFormat format = eImageFormatRGB24)
{
    std::unique_ptr<BitmapBuffer> bitmap(
        new BitmapBuffer(page.nWidth, page.nHeight, page.nStride, format, resolution, yResolution, nullptr, false));
    // A page of no rows has no bytes, and memcpy must not be given a null pointer even for a
    // length of 0.
    if (!page.vBytes.empty())
        std::memcpy(bitmap->Data(), page.vBytes.data(), page.vBytes.size());
    return bitmap;
}

// Red and blue shifted down the page by dRedY, dBlueY and across by
// dAcross, -dAcross.
SPage Page(double dRedY, double dBlueY, double dAcross = 0.2, unsigned nHeight = 900, unsigned nStride = 0)
{
    SScanSetup setup;
    setup.nHeight = nHeight;
    setup.nStride = nStride;
    setup.red = Constant(dAcross, dRedY);
    setup.blue = Constant(-dAcross, dBlueY);
    return Render(setup);
}

class ChannelRegistrationPluginTest : public kel::test::CPluginTest {
public:
    ChannelRegistrationPluginTest() : CPluginTest("ChannelRegistration(input)") {}

    // Goes through a Lua global, so any expression over out can be read. lua_tonumber gives 0 for
    // nil and for booleans, which is why flags are passed as "x and 1 or 0". The pop keeps the
    // stack level for the tests that check lua_gettop.
    double Number(const std::string& expression)
    {
        EXPECT_EQ("", m_lua.run("number = " + expression));
        lua_getglobal(m_lua, "number");
        const double d = lua_tonumber(m_lua, -1);
        lua_pop(m_lua, 1);
        return d;
    }
};

TEST_F(ChannelRegistrationPluginTest, RegistrationAnnouncesItselfAndSetsTheGlobal)
{
    EXPECT_EQ("registered - ChannelRegistration plug-in\n", m_sRegistration);
    lua_getglobal(m_lua, "ChannelRegistration");
    EXPECT_TRUE(lua_iscfunction(m_lua, -1));
    lua_pop(m_lua, 1);
    EXPECT_EQ(0, lua_gettop(m_lua));
}

// Two passes over bands of half an inch: measuring (0 to 49 %), moving (50
// to 99 %), a progress text and a poll before every band of each.
TEST_F(ChannelRegistrationPluginTest, AMisregisteredPageComesBackRegisteredWithWhatWasMeasured)
{
    const SPage page = Page(1.0, -1.0, 0.2, 900, 3 * 600 + 4);
    BitmapBuffer* pInput = SetInput(ToBitmap(page, 300, 0));
    // Half of 301 is 150.5, reported as a band height of 151, where the horizontal 300 would give
    // 150. The 900 rows then make six equal bands of 150.
    pInput->SetResolution(300, 301);  // bands follow the vertical resolution
    const std::vector<unsigned char> before = AllBytes(*pInput);
    ASSERT_EQ("", Call());
    // Six bands in two passes make twelve steps, rounded down: band 1 of the first pass is 50 * 1
    // / 6 = 8, band 5 is 41, and the second pass adds 50 to the same numbers.
    EXPECT_EQ((Texts{Progress(0), Progress(8), Progress(16), Progress(25), Progress(33), Progress(41), Progress(50),
                     Progress(58), Progress(66), Progress(75), Progress(83), Progress(91), c_szOK}),
              m_vTexts);
    EXPECT_EQ(before, AllBytes(*pInput)) << "the input changed";
    EXPECT_EQ(2, Number("out.n"));
    const BitmapBuffer* pResult = Result();
    ASSERT_NE(nullptr, pResult);
    EXPECT_EQ(pInput->Width(), pResult->Width());
    EXPECT_EQ(pInput->Height(), pResult->Height());
    EXPECT_EQ(pInput->Stride(), pResult->Stride());
    EXPECT_EQ(eImageFormatRGB24, pResult->Format());
    EXPECT_EQ(300, pResult->Resolution());
    EXPECT_EQ(301, pResult->YResolution());

    // run returns an empty string when the assert holds; an error text turns the right side into
    // "" and the comparison fails.
    EXPECT_EQ("auto", std::string(m_lua.run("assert(out[2].mode == 'auto')")).empty() ? "auto" : "");
    EXPECT_EQ(6, Number("#out[2].bands"));
    EXPECT_EQ(151, Number("out[2].bandheight"));
    EXPECT_EQ(6, Number("out[2].applied"));
    // Lua counts the bands from 1, so band k begins at row 150 * (k - 1).
    for (int k = 1; k <= 6; ++k) {
        SCOPED_TRACE("band " + std::to_string(k));
        const std::string band = "out[2].bands[" + std::to_string(k) + "]";
        EXPECT_EQ(150 * (k - 1), Number(band + ".top"));
        EXPECT_EQ(150, Number(band + ".rows"));
        EXPECT_NEAR(1.0, Number(band + ".red.y"), 0.1);
        EXPECT_NEAR(0.2, Number(band + ".red.x"), 0.1);
        EXPECT_NEAR(-1.0, Number(band + ".blue.y"), 0.1);
        EXPECT_NEAR(-0.2, Number(band + ".blue.x"), 0.1);
        EXPECT_LT(0.6, Number(band + ".red.confidence"));
        EXPECT_EQ(1, Number(band + ".red.confident and 1 or 0"));
        // The applied shift has the sign of the measured one: it says how far the plane lies off,
        // not which way it is moved back.
        EXPECT_NEAR(1.0, Number(band + ".red.applied.y"), 0.1);
    }
    EXPECT_EQ(6, Number("out[2].red.bands"));
    EXPECT_NEAR(1.0, Number("out[2].red.y"), 0.1);
    EXPECT_NEAR(-1.0, Number("out[2].blue.y"), 0.1);

    // The same as the core gives for the page.
    CChannelShift shift;
    // The arguments repeat what the command was given: both resolutions and auto, its mode when no
    // options are passed. Every band is measured before Plan, and Resample needs the plan.
    shift.Create(page.nWidth, page.nHeight, 300, 301, CChannelShift::eModeAuto);
    for (unsigned k = 0; k < shift.BandCount(); ++k)
        shift.Measure(k, page.vBytes.data(), 0, page.nHeight, page.nStride);
    shift.Plan();
    // Starting from a copy of the scan keeps green and the padding; Resample then writes red and
    // blue band by band.
    SPage expected = page;
    for (unsigned k = 0; k < shift.BandCount(); ++k)
        shift.Resample(k, page.vBytes.data(), 0, page.nHeight, page.nStride, expected.row(shift.Bands()[k].nTop),
                       expected.nStride);
    // Just the pixel bytes are compared, 3 a pixel; the padding of the result is left out.
    for (unsigned y = 0; y < page.nHeight; ++y)
        ASSERT_EQ(0, std::memcmp(expected.row(y), pResult->Row(y), 3 * page.nWidth)) << "row " << y;
}

TEST_F(ChannelRegistrationPluginTest, ARegisteredPageComesBackAsItWas)
{
    BitmapBuffer* pInput = SetInput(ToBitmap(Page(0, 0, 0), 300));
    // The image is the last argument; other values in front of it are let through.
    ASSERT_EQ("", Call("ChannelRegistration('a', 2, input)"));
    ASSERT_EQ(2, Number("out.n"));
    EXPECT_EQ(AllBytes(*pInput), AllBytes(*Result()));
    EXPECT_EQ(0, Number("out[2].applied"));
    // The explicit == false tells a flag that is off from a missing field, which would give 0
    // here.
    EXPECT_EQ(1, Number("out[2].bands[1].red.applied == false and 1 or 0"));
    EXPECT_EQ(c_szOK, m_vTexts.back());
}

TEST_F(ChannelRegistrationPluginTest, ModeOnAppliesWhatAutoLeaves)
{
    // 0.06 px is under the tenth of a pixel that auto asks for, yet close to 4/64, so it survives
    // the rounding to steps of 1/64 and mode on has something to move.
    BitmapBuffer* pInput = SetInput(ToBitmap(Page(0.06, 0, 0), 300));
    ASSERT_EQ("", Call("ChannelRegistration({mode = 'on'}, input)"));
    EXPECT_EQ("", m_lua.run("assert(out[2].mode == 'on')"));
    EXPECT_NE(AllBytes(*pInput), AllBytes(*Result()));
    ASSERT_EQ("", Call("ChannelRegistration({mode = 'auto'}, input)"));
    EXPECT_EQ(AllBytes(*pInput), AllBytes(*Result()));
    // A table alone is the image argument, and it is not one.
    EXPECT_NE(std::string::npos, Call("ChannelRegistration({mode = 'on'})").find("bad argument #1"));
    EXPECT_NE(std::string::npos,
              Call("ChannelRegistration({mode = 'sometimes'}, input)").find("bad argument #1 to 'ChannelRegistration' (mode must be 'auto' or 'on')"));
    // Options are checked before the first band, so CallBack hears nothing of a refused call.
    EXPECT_TRUE(m_vTexts.empty());
}

struct SHeightCase {
    unsigned nHeight;
    Texts texts;
};

// Without bands neither pass has a step, so OK is the only text. Up to a band's height there is
// one step in each pass, at 0 and 50, and even the empty page yields both results.
TEST_F(ChannelRegistrationPluginTest, SmallPagesAreOneBandAndAnEmptyOneNone)
{
    const SHeightCase c_aCases[] = {
        {0, {c_szOK}},
        {1, {Progress(0), Progress(50), c_szOK}},
        {100, {Progress(0), Progress(50), c_szOK}},
    };
    for (const SHeightCase& test : c_aCases) {
        SCOPED_TRACE(test.nHeight);
        SScanSetup setup;
        setup.nWidth = 40;
        setup.nHeight = test.nHeight;
        SetInput(ToBitmap(Render(setup), 300));
        ASSERT_EQ("", Call());
        EXPECT_EQ(test.texts, m_vTexts);
        EXPECT_EQ(2, Number("out.n"));
        EXPECT_EQ(test.nHeight, Number("out[1]:height()"));
    }
}

// szPrepare is Lua code run between setting the input and the call; an empty string leaves the
// input as it is.
struct SRefusal {
    const char* szName;
    unsigned nWidth;
    ImageFormat eFormat;
    const char* szPrepare;
    Texts texts;
};

TEST_F(ChannelRegistrationPluginTest, RefusedImagesGetAFailAndNoResult)
{
    // Format and a freed image are refused before any progress. Width 0 passes those checks and
    // fails in the first band, after the text for 0 %.
    const SRefusal c_aCases[] = {
        {"format 4", 10, eImageFormatBGR24, "", {c_szOnlyRGB}},
        {"grey", 10, eImageFormatGray8, "", {c_szOnlyRGB}},
        {"no image", 10, eImageFormatRGB24, "input:free()", {"ChannelRegistration:FAIL - image was freed"}},
        {"width 0", 0, eImageFormatRGB24, "", {Progress(0), c_szFail}},
    };
    for (const SRefusal& test : c_aCases) {
        SCOPED_TRACE(test.szName);
        SPage page;
        page.nWidth = test.nWidth;
        page.nHeight = 9;
        // Two bytes of padding a row: 10 grey pixels give 10 * 8 / 8 + 2 = 12. Width 0 still has a
        // stride of 2, so its buffer is not empty.
        page.nStride = test.nWidth * BitmapBuffer::BitsPerPixel(test.eFormat) / 8 + 2;
        page.vBytes.assign(static_cast<size_t>(page.nStride) * page.nHeight, 77);
        BitmapBuffer* pInput = SetInput(ToBitmap(page, 300, 0, test.eFormat));
        std::vector<unsigned char> before;
        // A freed input has no bytes left to compare, so it gets no snapshot.
        if (*test.szPrepare == '\0')
            before = AllBytes(*pInput);
        ASSERT_EQ("", m_lua.run(test.szPrepare));
        ASSERT_EQ("", Call());
        EXPECT_EQ(test.texts, m_vTexts);
        EXPECT_EQ(0, Number("out.n"));
        if (*test.szPrepare == '\0') {
            EXPECT_EQ(before, AllBytes(*pInput));
        }
        // The next case starts its progress at 0 again.
        SetInput(ToBitmap(Page(0, 0, 0, 20), 300));
        Call();
    }
}

TEST_F(ChannelRegistrationPluginTest, AValueThatIsNoImageRaisesTheArgumentError)
{
    const struct {
        const char* szCall;
        const char* szError;
    } c_aCases[] = {
        {"ChannelRegistration(42)", "bad argument #1 to 'ChannelRegistration' (userdata expected, got number)"},
        {"ChannelRegistration(input, 'x')", "bad argument #2 to 'ChannelRegistration' (userdata expected, got string)"},
        {"ChannelRegistration()", "bad argument #1 to 'ChannelRegistration' (userdata expected, got no value)"},
        {"ChannelRegistration(io.stdout)", "bad argument #1 to 'ChannelRegistration' (LBitmap expected, got userdata)"},
    };
    SetInput(ToBitmap(Page(0, 0, 0, 20), 300));
    for (const auto& test : c_aCases) {
        SCOPED_TRACE(test.szCall);
        // The second Call runs only when the expectation fails, to print the error it got.
        EXPECT_NE(std::string::npos, Call(test.szCall).find(test.szError)) << Call(test.szCall);
        EXPECT_TRUE(m_vTexts.empty());
        EXPECT_EQ(0, lua_gettop(m_lua));
    }
}

TEST_F(ChannelRegistrationPluginTest, ACancellationEndsTheRunAtTheNextPoll)
{
    BitmapBuffer* pInput = SetInput(ToBitmap(Page(1.0, -1.0), 300));
    const std::vector<unsigned char> before = AllBytes(*pInput);
    // The request is filed under this process's id, where the command polls for it. The poll comes
    // before the band's progress text, so not even 0 % is reported.
    RequestCancel(getpid());
    ASSERT_EQ("", Call());
    EXPECT_EQ((Texts{c_szFalse}), m_vTexts);
    EXPECT_EQ(0, Number("out.n"));
    EXPECT_EQ(0, CancelValue(getpid())) << "the poll consumes the request";
    // Raised from the CallBack of the second pass's first band.
    ASSERT_EQ("", m_lua.run("function CallBack(text) texts[#texts + 1] = text "
                            "if text == 'ChannelRegistration:%50' then cancel() end end texts = {}"));
    lua_pushcfunction(m_lua, [](lua_State*) -> int {
        RequestCancel(getpid());
        return 0;
    });
    lua_setglobal(m_lua, "cancel");
    ASSERT_EQ("", Call());
    EXPECT_EQ(0, Number("out.n"));
    EXPECT_EQ(8, Number("#texts"));
    EXPECT_EQ("", m_lua.run("assert(texts[8] == 'ChannelRegistration:FALSE', texts[8])"));
    EXPECT_EQ(before, AllBytes(*pInput));
}

TEST_F(ChannelRegistrationPluginTest, AnInputFreedByTheCallBackEndsTheRun)
{
    // 58 % is the second band of the moving pass, so the output is already partly written when the
    // input goes; the run must give it up and return nothing.
    ASSERT_EQ("", m_lua.run("function CallBack(text) texts[#texts + 1] = text "
                            "if text == 'ChannelRegistration:%58' then input:free() end end texts = {}"));
    SetInput(ToBitmap(Page(1.0, -1.0), 300));
    ASSERT_EQ("", Call());
    EXPECT_EQ(0, Number("out.n"));
    EXPECT_EQ("", m_lua.run("assert(texts[#texts] == 'ChannelRegistration:FAIL', texts[#texts])"));
}

// Exhausted memory, in a child process under an address-space limit of 64 MB
// above its size: the input is made before the limit, so only the command's
// own output image cannot be had. The state goes on afterwards.
int ExhaustMemory(ChannelRegistrationPluginTest& test)
{
    // The first field of statm is the size of the whole address space in pages.
    std::ifstream statm("/proc/self/statm");
    size_t nPages = 0;
    statm >> nPages;
    struct rlimit limit;
    // The 126 MB output cannot fit into the 64 MB left. The hard limit is lowered as well, so the
    // process cannot count on raising it again; that is why this runs in a child.
    limit.rlim_cur = limit.rlim_max = nPages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + (size_t(64) << 20);
    setrlimit(RLIMIT_AS, &limit);
    // Call must come first, since the texts and out are read from that run. An empty error string
    // means the failure was reported as a text, not raised in Lua.
    bool bOk = test.Call().empty() && test.m_vTexts == Texts{"ChannelRegistration:FAIL - Out of memory."} &&
               test.Number("out.n") == 0;
    for (const std::string& text : test.m_vTexts)
        std::cerr << "[" << text << "]";
    // Forty rows fit easily under the same limit, so this run shows that the Lua state still
    // works.
    test.SetInput(ToBitmap(Page(1.0, -1.0, 0.2, 40), 300));
    // bOk stands last so that the second call runs even when the first check failed.
    bOk = test.Call().empty() && test.Number("out.n") == 2 && test.m_vTexts.back() == c_szOK && bOk;
    // The child has a process id, and so a cancel set, of its own, and _Exit skips the fixture's
    // cleanup.
    RemoveCancelSet(getpid());
    std::cerr << (bOk ? " fine" : " wrong") << std::endl;
    return bOk ? 0 : 1;
}

TEST_F(ChannelRegistrationPluginTest, ExhaustedMemoryEndsInAFailAndTheStateGoesOn)
{
    // 126 MB of output; zero-filled on demand, so the input's pages are never touched.
    SetInput(std::unique_ptr<BitmapBuffer>(
        new BitmapBuffer(7000, 6000, 7000 * 3, eImageFormatRGB24, 300, 0, nullptr, true)));
    // The child's exit code and the " fine" on stderr must both match. _Exit ends it without
    // destructors or exit handlers, and the parent keeps its own memory limit.
    EXPECT_EXIT(std::_Exit(ExhaustMemory(*this)), ::testing::ExitedWithCode(0), " fine");
}

} // namespace
