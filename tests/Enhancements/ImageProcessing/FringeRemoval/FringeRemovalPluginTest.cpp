// The FringeRemoval command as a script sees it, in a real Lua state: the
// texts its CallBack receives, the bands, the result image against the filter
// applied directly, the refusals, cancellation and exhausted memory.
#include <gtest/gtest.h>

#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
// From the runtime; GCC installs no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "BitmapBuffer.h"
#include "FringeRemovalCommand.h"
#include "FringeTestImages.h"
#include "LuaBitmap.h"
#include "PluginTestSupport.h"
#include "TestSupport.h"

namespace {

using fringetest::SImage;
using kel::test::AllBytes;
using kel::test::CancelValue;
using kel::test::RemoveCancelSet;
using kel::test::RequestCancel;
using kel::test::Texts;

const char c_szOK[] = "FringeRemoval:OK";
const char c_szFail[] = "FringeRemoval:FAIL";
const char c_szFalse[] = "FringeRemoval:FALSE";
const char c_szOnlyRGB[] = "FringeRemoval:FAIL - Only RGB images supported.";
const char c_szOutOfMemory[] = "FringeRemoval:FAIL - Out of memory.";
const char c_szFreed[] = "FringeRemoval:FAIL - image was freed";

std::string Progress(int percent) { return "FringeRemoval:%" + std::to_string(percent); }

// Bytes of the heap in use (small blocks and mapped ones alike).
size_t HeapInUse()
{
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's allocator does not fill in mallinfo2.
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// A host image holding the pixels of a test image, alignment bytes included.
std::unique_ptr<BitmapBuffer> ToBitmap(const SImage& image, int resolution, ImageFormat format = eImageFormatRGB24)
{
    std::unique_ptr<BitmapBuffer> bitmap(new BitmapBuffer(static_cast<unsigned>(image.m_nWidth),
                                                          static_cast<unsigned>(image.m_nHeight), image.m_nRowBytes,
                                                          format, resolution, 0, nullptr, false));
    if (!image.m_vBytes.empty())
        std::memcpy(bitmap->Data(), image.m_vBytes.data(), image.m_vBytes.size());
    return bitmap;
}

// The pixels of a host image, repacked with rows 3 x width apart.
SImage Packed(const BitmapBuffer& bitmap)
{
    SImage image(bitmap.Width(), bitmap.Height(), bitmap.Width() * 3);
    for (unsigned y = 0; y < bitmap.Height(); ++y)
        std::memcpy(image.row(y), bitmap.Row(y), image.m_nRowBytes);
    return image;
}

// What the filter itself makes of the image.
SImage Expected(const BitmapBuffer& input)
{
    return fringetest::FilterInOneCall(Packed(input), static_cast<uint32_t>(input.Resolution()), 1);
}

// The command library with the protect-colour variant, as a tool registers it.
int ProtectColourCommand(lua_State* L)
{
    return kelFringeRemovalCommand(L, true);
}

// Public throughout: the child of the memory test drives it from outside.
class FringeRemovalPluginTest : public kel::test::CPluginTest {
public:
    FringeRemovalPluginTest() : CPluginTest("FringeRemoval(input)") {}

    void SetUp() override
    {
        CPluginTest::SetUp();
        if (HasFatalFailure())
            return;
        // The progress throttle remembers the last percentage of the process:
        // a run of many bands leaves it at 96, so every case below starts
        // with a fresh 0.
        Run(ToBitmap(SImage(1, 400, 4), 600));
        m_vTexts.clear();
    }

    int ResultCount()
    {
        return Number("out.n");
    }
    int Number(const std::string& expression)
    {
        m_lua.run("number = " + expression);
        lua_getglobal(m_lua, "number");
        const int n = static_cast<int>(lua_tonumber(m_lua, -1));
        lua_pop(m_lua, 1);
        return n;
    }
    // Filters bitmap and returns the result (null if none).
    BitmapBuffer* Run(std::unique_ptr<BitmapBuffer> bitmap, const std::string& call = "FringeRemoval(input)")
    {
        SetInput(std::move(bitmap));
        EXPECT_EQ("", Call(call));
        return Result();
    }

    // The command's result must be the filter's output for the input, pixel
    // for pixel, in an image of the input's geometry.
    void ExpectFiltered(const BitmapBuffer& input, const std::vector<unsigned char>& before)
    {
        EXPECT_EQ(before, AllBytes(input)) << "the input changed";
        ASSERT_EQ(1, ResultCount());
        const BitmapBuffer* pResult = Result();
        ASSERT_NE(nullptr, pResult);
        EXPECT_EQ(input.Width(), pResult->Width());
        EXPECT_EQ(input.Height(), pResult->Height());
        EXPECT_EQ(input.Stride(), pResult->Stride());
        EXPECT_EQ(input.Format(), pResult->Format());
        EXPECT_EQ(input.Resolution(), pResult->Resolution());
        EXPECT_EQ(input.YResolution(), pResult->YResolution());
        const SImage expected = Expected(input);
        const SImage actual = Packed(*pResult);
        EXPECT_TRUE(expected.m_vBytes == actual.m_vBytes)
            << fringetest::CountChangedPixels(expected, actual) << " pixels differ from the filter's";
    }

    // A refused or cancelled run: these texts, no result, no image left behind.
    void ExpectNoResult(const Texts& texts)
    {
        EXPECT_EQ(texts, m_vTexts);
        EXPECT_EQ(0, ResultCount());
    }

    // For a child process, where no gtest expectation counts: calls the
    // command and tells whether texts and result count were as given; prints
    // the texts.
    bool CallAndSee(const Texts& texts, int nResults)
    {
        const std::string sError = Call();
        for (const std::string& text : m_vTexts)
            std::cerr << "[" << text << "]";
        return sError.empty() && m_vTexts == texts && ResultCount() == nResults;
    }
};

TEST_F(FringeRemovalPluginTest, RegistrationAnnouncesItselfAndSetsTheGlobal)
{
    EXPECT_EQ("registered - FringeRemoval plug-in\n", m_sRegistration);
    lua_getglobal(m_lua, "FringeRemoval");
    EXPECT_TRUE(lua_iscfunction(m_lua, -1));
    lua_pop(m_lua, 1);
    EXPECT_EQ(0, lua_gettop(m_lua));
}

// Bands and progress by height (600 dpi: the filter holds back 4 rows, so
// heights up to 4 come out entirely in the flush).
struct SHeightCase {
    unsigned nHeight;
    unsigned nPasses;   // passes of the band loop = progress texts
    int nLastPercent;   // the last progress text before the OK
};

TEST_F(FringeRemovalPluginTest, BandsProgressAndRowsFollowTheHeight)
{
    const SHeightCase c_aCases[] = {{0, 0, -1},    {1, 1, 0},     {4, 1, 0},     {5, 1, 0},
                                    {399, 1, 0},   {400, 49, 96}, {449, 56, 97}, {450, 49, 96}};
    for (const SHeightCase& test : c_aCases) {
        SCOPED_TRACE("height " + std::to_string(test.nHeight));
        BitmapBuffer* pInput = SetInput(ToBitmap(fringetest::MakeFringeMosaic(12, test.nHeight, 36, test.nHeight), 600));
        const std::vector<unsigned char> before = AllBytes(*pInput);
        ASSERT_EQ("", Call());
        ExpectFiltered(*pInput, before);
        ASSERT_EQ(test.nPasses + 1, m_vTexts.size());
        EXPECT_EQ(c_szOK, m_vTexts.back());
        if (test.nPasses > 0) {
            EXPECT_EQ(Progress(0), m_vTexts.front());
            EXPECT_EQ(Progress(test.nLastPercent), m_vTexts[test.nPasses - 1]);
        }
        // Priming for the next case: it must start at a percentage other than 0.
        if (test.nPasses <= 1)
            Run(ToBitmap(SImage(1, 400, 4), 600));
    }
}

TEST_F(FringeRemovalPluginTest, ProgressGoesInStepsOfABand)
{
    // 449 rows: bands of 8, the loop from row 0 to 440, the last band the single row 448.
    SetInput(ToBitmap(fringetest::MakeFringeMosaic(6, 449, 18, 7), 600));
    ASSERT_EQ("", Call());
    Texts expected;
    for (unsigned row = 0; row <= 440; row += 8)
        expected.push_back(Progress(static_cast<int>(row * 100.0 / 449)));
    expected.push_back(c_szOK);
    EXPECT_EQ(expected, m_vTexts);
}

// Every valid stride gives the filter's result, also where the filter's own
// row length differs from the stride (3 x width + 5).
TEST_F(FringeRemovalPluginTest, EveryStrideGivesTheFiltersPixels)
{
    const unsigned c_nWidth = 37;
    const unsigned c_aStrides[] = {3 * c_nWidth, 112, 3 * c_nWidth + 5, 128};
    const unsigned c_aHeights[] = {60, 450};
    const int c_aResolutions[] = {200, 300, 600};
    for (unsigned nStride : c_aStrides)
        for (unsigned nHeight : c_aHeights)
            for (int nResolution : c_aResolutions) {
                SCOPED_TRACE("stride " + std::to_string(nStride) + ", height " + std::to_string(nHeight) + ", " +
                             std::to_string(nResolution) + " dpi");
                BitmapBuffer* pInput =
                    SetInput(ToBitmap(fringetest::MakeFringedPage(c_nWidth, nHeight, nStride, nStride + nHeight), nResolution));
                const std::vector<unsigned char> before = AllBytes(*pInput);
                ASSERT_EQ("", Call());
                ExpectFiltered(*pInput, before);
                EXPECT_EQ(c_szOK, m_vTexts.back());
                ASSERT_LT(0u, fringetest::CountChangedPixels(Packed(*pInput), Expected(*pInput)))
                    << "the image must contain fringes to show misplaced rows";
            }
}

// A scan of 300 x 150 dpi comes back as 300 x 150 dpi; the window follows the
// horizontal resolution.
TEST_F(FringeRemovalPluginTest, TheOutputKeepsTheVerticalResolution)
{
    const SImage image = fringetest::MakeFringedPage(40, 30, 120, 9);
    std::unique_ptr<BitmapBuffer> bitmap(new BitmapBuffer(40, 30, 120, eImageFormatRGB24, 300, 150, nullptr, false));
    std::memcpy(bitmap->Data(), image.m_vBytes.data(), image.m_vBytes.size());
    BitmapBuffer* pInput = SetInput(std::move(bitmap));
    const std::vector<unsigned char> before = AllBytes(*pInput);
    ASSERT_EQ("", Call());
    ExpectFiltered(*pInput, before);
    const BitmapBuffer* pResult = Result();
    ASSERT_NE(nullptr, pResult);
    EXPECT_EQ(300, pResult->Resolution());
    EXPECT_EQ(150, pResult->YResolution());
}

// kelFringeRemovalCommand(L, true): the same texts under the same name, the
// result of the filter's protect-colour variant; with false, the plug-in's
// command itself.
TEST_F(FringeRemovalPluginTest, TheCommandLibraryRunsEitherVariant)
{
    lua_register(m_lua, "FringeRemovalProtectColour", ProtectColourCommand);
    const unsigned long nWidth = 60;
    SImage image = fringetest::MakeFringedPage(nWidth, 40, 3 * nWidth, 4);
    // A dark brownish-red stroke with a bright red fringe below it: only the
    // stroke's dark samples, themselves coloured, make the fringe look like
    // one along neutral detail.
    for (unsigned long x = 5; x < 55; ++x) {
        image.set(x, 20, 60, 30, 30);
        image.set(x, 21, 200, 60, 60);
    }
    for (const bool bProtect : {false, true}) {
        SCOPED_TRACE(bProtect ? "protect colour" : "plain");
        BitmapBuffer* pInput = SetInput(ToBitmap(image, 200));
        const std::vector<unsigned char> before = AllBytes(*pInput);
        ASSERT_EQ("", Call(bProtect ? "FringeRemovalProtectColour(input)" : "FringeRemoval(input)"));
        EXPECT_EQ(before, AllBytes(*pInput));
        EXPECT_EQ((Texts{Progress(0), c_szOK}), m_vTexts);
        ASSERT_EQ(1, ResultCount());
        CImageFringeRemoval filter;
        filter.SetProtectColour(bProtect);
        filter.Create(200, 1);
        SImage expected = image;
        filter.Apply(nWidth, image.m_nHeight, 24, image.row(0), eFilterStageLast, expected.row(0));
        EXPECT_TRUE(expected.m_vBytes == Packed(*Result()).m_vBytes);
    }
    EXPECT_NE(fringetest::FilterInOneCall(image, 200, 1).m_vBytes, Packed(*Result()).m_vBytes)
        << "the variant must differ on this image";
}

TEST_F(FringeRemovalPluginTest, TheLastArgumentIsTheImage)
{
    BitmapBuffer* pInput = SetInput(ToBitmap(fringetest::MakeFringeMosaic(20, 30, 60, 3), 300));
    const std::vector<unsigned char> before = AllBytes(*pInput);
    ASSERT_EQ("", Call("FringeRemoval('a', {}, input)"));
    ExpectFiltered(*pInput, before);
    EXPECT_EQ((Texts{Progress(0), c_szOK}), m_vTexts);
}

struct SRefusal {
    const char* szName;
    unsigned nWidth;
    ImageFormat eFormat;
    const char* szPrepare;  // Lua run on the input before the call
    Texts texts;
};

TEST_F(FringeRemovalPluginTest, RefusedImagesGetAFailAndNoResult)
{
    const SRefusal c_aCases[] = {
        {"format 4", 10, eImageFormatBGR24, "", {c_szOnlyRGB}},
        {"grey", 10, eImageFormatGray8, "", {c_szOnlyRGB}},
        {"no image", 10, eImageFormatRGB24, "input:free()", {c_szFreed}},
        {"width 0", 0, eImageFormatRGB24, "", {Progress(0), c_szFail}},
    };
    for (const SRefusal& test : c_aCases) {
        SCOPED_TRACE(test.szName);
        const unsigned nStride = test.nWidth * BitmapBuffer::BitsPerPixel(test.eFormat) / 8 + 2;
        BitmapBuffer* pInput = SetInput(ToBitmap(SImage(test.nWidth, 9, nStride, 77), 300, test.eFormat));
        ASSERT_EQ("", m_lua.run(test.szPrepare));
        std::vector<unsigned char> before;
        if (*test.szPrepare == '\0') {
            before = AllBytes(*pInput);
        }
        ASSERT_EQ("", Call());
        ExpectNoResult(test.texts);
        if (*test.szPrepare == '\0') {
            EXPECT_EQ(before, AllBytes(*pInput));
        }
        Run(ToBitmap(SImage(1, 400, 4), 600));  // the next case starts at 0 again
    }
}

TEST_F(FringeRemovalPluginTest, AValueThatIsNoImageRaisesTheArgumentError)
{
    const struct {
        const char* szCall;
        const char* szError;
    } c_aCases[] = {
        {"FringeRemoval(42)", "bad argument #1 to 'FringeRemoval' (userdata expected, got number)"},
        {"FringeRemoval(input, 'x')", "bad argument #2 to 'FringeRemoval' (userdata expected, got string)"},
        {"FringeRemoval()", "bad argument #1 to 'FringeRemoval' (userdata expected, got no value)"},
        {"FringeRemoval(io.stdout)", "bad argument #1 to 'FringeRemoval' (LBitmap expected, got userdata)"},
    };
    SetInput(ToBitmap(SImage(4, 4, 12), 300));
    for (const auto& test : c_aCases) {
        SCOPED_TRACE(test.szCall);
        EXPECT_NE(std::string::npos, Call(test.szCall).find(test.szError)) << Call(test.szCall);
        EXPECT_TRUE(m_vTexts.empty());
        EXPECT_EQ(0, lua_gettop(m_lua));
    }
}

TEST_F(FringeRemovalPluginTest, ACancellationRaisedBeforeTheCallEndsItAtTheFirstPoll)
{
    BitmapBuffer* pInput = SetInput(ToBitmap(fringetest::MakeFringeMosaic(600, 500, 1800, 5), 600));
    const std::vector<unsigned char> before = AllBytes(*pInput);
    m_lua.run("collectgarbage()");
    const size_t nHeapBefore = HeapInUse();
    RequestCancel(getpid());
    ASSERT_EQ("", Call());
    ExpectNoResult({c_szFalse});
    EXPECT_EQ(0, CancelValue(getpid())) << "the poll consumes the request";
    EXPECT_EQ(before, AllBytes(*pInput));
    m_lua.run("out = nil collectgarbage()");
    EXPECT_LT(HeapInUse(), nHeapBefore + 450000) << "the 900 kB output image was not freed";
    // The next run is not cancelled.
    Call();
    EXPECT_EQ(c_szOK, m_vTexts.back());
}

// Another process raises the flag while the command runs: the CallBack of the
// 10 % text waits until it has, so the next poll must see it.
TEST_F(FringeRemovalPluginTest, ACancellationFromAnotherProcessStopsTheRunAtTheNextBand)
{
    int aAsk[2], aDone[2];
    ASSERT_EQ(0, pipe(aAsk));
    ASSERT_EQ(0, pipe(aDone));
    const pid_t nParent = getpid();
    const pid_t nChild = fork();
    ASSERT_NE(-1, nChild);
    if (nChild == 0) {
        // Only the parent's ends stay open, so that a parent that dies ends
        // the child too instead of leaving it waiting.
        close(aAsk[1]);
        close(aDone[0]);
        char c;
        if (read(aAsk[0], &c, 1) == 1)
            RequestCancel(nParent);
        _exit(write(aDone[1], "x", 1) == 1 ? 0 : 1);
    }
    m_onText = [&](const std::string& text) {
        if (text == Progress(10)) {
            char c = 'x';
            ASSERT_EQ(1, write(aAsk[1], &c, 1));
            ASSERT_EQ(1, read(aDone[0], &c, 1));
        }
    };
    BitmapBuffer* pInput = SetInput(ToBitmap(fringetest::MakeFringedPage(300, 1000, 900, 11), 600));
    const std::vector<unsigned char> before = AllBytes(*pInput);
    ASSERT_EQ("", Call());
    int nStatus = 0;
    waitpid(nChild, &nStatus, 0);
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
    for (int fd : {aAsk[0], aAsk[1], aDone[0], aDone[1]})
        close(fd);
    Texts expected;
    for (int percent = 0; percent <= 10; percent += 2)
        expected.push_back(Progress(percent));
    expected.push_back(c_szFalse);
    ExpectNoResult(expected);
    EXPECT_EQ(before, AllBytes(*pInput));
}

TEST_F(FringeRemovalPluginTest, AnInputFreedByTheCallBackEndsTheRun)
{
    ASSERT_EQ("", m_lua.run("function CallBack(text) texts[#texts + 1] = text "
                            "if text == 'FringeRemoval:%4' then input:free() end end texts = {}"));
    SetInput(ToBitmap(fringetest::MakeFringeMosaic(20, 400, 60, 9), 300));
    ASSERT_EQ("", Call());
    EXPECT_EQ(0, ResultCount());
    EXPECT_EQ(4, Number("#texts"));
    m_lua.run("last = texts[#texts]");
    lua_getglobal(m_lua, "last");
    EXPECT_STREQ(c_szFail, lua_tostring(m_lua, -1));
    lua_pop(m_lua, 1);
}

TEST_F(FringeRemovalPluginTest, ReturnedImagesAreFreedByTheCollector)
{
    SetInput(ToBitmap(fringetest::MakeFringeMosaic(300, 300, 900, 2), 300));
    m_lua.run("collectgarbage()");
    const size_t nHeapBefore = HeapInUse();
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ("", Call());
        ASSERT_EQ(1, ResultCount());
    }
    m_lua.run("out = nil collectgarbage() collectgarbage()");
    EXPECT_LT(HeapInUse(), nHeapBefore + 270000) << "a 270 kB result was not freed";
}

// Exhausted memory, in a child process under a lowered address-space limit:
// the input is made before the limit, so only the command's own memory (the
// output image, or the filter's rows) cannot be had.
struct SMemoryCase {
    const char* szName;
    unsigned nWidth;
    unsigned nHeight;
    Texts texts;
};

// The child's part: lowers the limit, runs the command, then a small image.
// Returns the exit code (0 when all went as expected) and prints the texts.
int ExhaustMemory(FringeRemovalPluginTest& test, const SMemoryCase& memoryCase)
{
    std::ifstream statm("/proc/self/statm");
    size_t nPages = 0;
    statm >> nPages;
    const rlim_t nLimit = nPages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + (size_t(64) << 20);
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = nLimit;
    setrlimit(RLIMIT_AS, &limit);
    bool bOk = test.CallAndSee(memoryCase.texts, 0);
    // The state is still usable: a small image goes through.
    test.SetInput(ToBitmap(fringetest::MakeFringeMosaic(20, 20, 60, 1), 600));
    // (Its progress 0 may be held back by the throttle, after a 0 above.)
    bOk = test.Call().empty() && test.ResultCount() == 1 && test.m_vTexts.back() == c_szOK && bOk;
    RemoveCancelSet(getpid());
    std::cerr << (bOk ? " fine" : " wrong") << std::endl;
    return bOk ? 0 : 1;
}

// Exhausted memory, in a child process under an address-space limit of 64 MB
// above its size: the input is made before the limit, so only the command's
// own memory (the output image, or the filter's rows) cannot be had.
TEST_F(FringeRemovalPluginTest, ExhaustedMemoryEndsInAFailAndTheStateGoesOn)
{
    const SMemoryCase c_aCases[] = {
        {"output image", 7000, 6000, {c_szOutOfMemory}},              // 126 MB output
        {"filter rows", 3000000, 1, {Progress(0), c_szOutOfMemory}},  // 648 MB of window rows at 600 dpi
    };
    for (const SMemoryCase& memoryCase : c_aCases) {
        SCOPED_TRACE(memoryCase.szName);
        // Zero-filled on demand: the pages are never touched.
        SetInput(std::unique_ptr<BitmapBuffer>(new BitmapBuffer(memoryCase.nWidth, memoryCase.nHeight,
                                                                memoryCase.nWidth * 3, eImageFormatRGB24, 600, 0,
                                                                nullptr, true)));
        EXPECT_EXIT(std::_Exit(ExhaustMemory(*this, memoryCase)), ::testing::ExitedWithCode(0), " fine");
        m_lua.run("input = nil collectgarbage()");
    }
}

} // namespace
