// The filter on threads (ParallelFilter.h) against the FringeRemoval command
// it stands in for: the same bytes for any geometry, window, variant, thread
// count and cut into bands; the command's texts, its cancellation and its
// failures; and defringe on several CPUs writing what it writes on one.
#include "ParallelFilter.h"

#include "BitmapBuffer.h"
#include "CancelSemaphore.h"
#include "FringeRemovalCommand.h"
#include "FringeTestImages.h"
#include "ImageIO.h"
#include "LuaBitmap.h"
#include "TestRandom.h"
#include "TestSupport.h"
#include "ToolTestSupport.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

using fringetest::SImage;
using kel::test::CRandom;
using kel::tools::EFringeRunEnd;
using kel::tools::FilterFringeBands;
using kel::tools::PlanFringeBands;
using kel::tools::SFringeImage;
using Texts = std::vector<std::string>;

const char c_szOK[] = "FringeRemoval:OK";
const char c_szFalse[] = "FringeRemoval:FALSE";
const char c_szOutOfMemory[] = "FringeRemoval:FAIL - Out of memory.";

int Command(lua_State* L) { return kelFringeRemovalCommand(L, false); }
int CommandProtectColour(lua_State* L) { return kelFringeRemovalCommand(L, true); }

std::unique_ptr<BitmapBuffer> ToBitmap(const SImage& image, int nResolution, ImageFormat eFormat = eImageFormatRGB24)
{
    std::unique_ptr<BitmapBuffer> bitmap(new BitmapBuffer(static_cast<unsigned>(image.m_nWidth),
                                                          static_cast<unsigned>(image.m_nHeight), image.m_nRowBytes,
                                                          eFormat, nResolution, 0, nullptr, false));
    if (!image.m_vBytes.empty())
        std::memcpy(bitmap->Data(), image.m_vBytes.data(), image.m_vBytes.size());
    return bitmap;
}

// The pixel bytes of each row, without the alignment bytes.
std::vector<unsigned char> Pixels(const unsigned char* pData, unsigned long nWidth, unsigned long nHeight,
                                  size_t nStride)
{
    std::vector<unsigned char> v;
    v.reserve(nWidth * 3 * nHeight);
    for (unsigned long y = 0; y < nHeight; ++y)
        v.insert(v.end(), pData + y * nStride, pData + y * nStride + nWidth * 3);
    return v;
}

std::vector<unsigned char> Pixels(const SImage& image)
{
    return Pixels(image.m_vBytes.data(), image.m_nWidth, image.m_nHeight, image.m_nRowBytes);
}

std::vector<unsigned char> Pixels(const BitmapBuffer& bitmap)
{
    return Pixels(bitmap.Data(), bitmap.Width(), bitmap.Height(), bitmap.Stride());
}

// Pixels in which two images' pixel bytes differ.
uint64_t Changed(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b)
{
    uint64_t n = 0;
    for (size_t i = 0; i + 3 <= std::min(a.size(), b.size()); i += 3)
        n += std::memcmp(&a[i], &b[i], 3) != 0;
    return n;
}

// A Lua state with the command (Command, CommandProtectColour), the threads'
// road (Filter = defringe.filter) and a CallBack that records the texts, in
// a folder of its own so that the cancellation key is this test's alone.
class ParallelFilterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_pFolder.reset(new kel::test::CTempDir);
        m_sPreviousFolder = std::filesystem::current_path().string();
        std::filesystem::current_path(m_pFolder->path());
        RemoveCancelSet();
        ASSERT_TRUE(kel::lua::OpenKelBitmap(m_lua));
        lua_register(m_lua, "Command", Command);
        lua_register(m_lua, "CommandProtectColour", CommandProtectColour);
        lua_register(m_lua, "Filter", kel::tools::LuaFilterFringe);
        lua_pushlightuserdata(m_lua, this);
        lua_pushcclosure(m_lua, &ParallelFilterTest::CallBack, 1);
        lua_setglobal(m_lua, "CallBack");
        ASSERT_EQ("", m_lua.run("function pack(...) return {n = select('#', ...), ...} end"));
    }
    void TearDown() override
    {
        RemoveCancelSet();
        std::filesystem::current_path(m_sPreviousFolder);
    }

    static int CancelSet() { return kel::cancel::OpenOrCreateSet(kel::cancel::OwnKey()); }
    static void RequestCancel() { kel::cancel::SetValue(CancelSet(), 1); }
    static int CancelValue() { return kel::cancel::Value(CancelSet()); }
    static void RemoveCancelSet() { kel::cancel::RemoveSet(CancelSet()); }

    static int CallBack(lua_State* L)
    {
        auto* self = static_cast<ParallelFilterTest*>(lua_touserdata(L, lua_upvalueindex(1)));
        self->m_vTexts.push_back(luaL_checkstring(L, 1));
        if (self->m_onText)
            self->m_onText(self->m_vTexts.back());
        return 0;
    }

    void SetInput(std::unique_ptr<BitmapBuffer> bitmap)
    {
        ASSERT_NE(nullptr, kel::lua::PushImage(m_lua, std::move(bitmap)));
        lua_setglobal(m_lua, "input");
    }
    // Runs out = pack(call); the Lua error, "" when none.
    std::string Call(const std::string& call)
    {
        m_vTexts.clear();
        return m_lua.run("out = pack(" + call + ")");
    }
    // out[k] as a number (-1: not a number).
    double Number(int k)
    {
        lua_getglobal(m_lua, "out");
        lua_rawgeti(m_lua, -1, k);
        const double d = lua_isnumber(m_lua, -1) ? lua_tonumber(m_lua, -1) : -1;
        lua_pop(m_lua, 2);
        return d;
    }
    int ResultCount()
    {
        lua_getglobal(m_lua, "out");
        lua_getfield(m_lua, -1, "n");
        const int n = static_cast<int>(lua_tonumber(m_lua, -1));
        lua_pop(m_lua, 2);
        return n;
    }
    // out[1] as an image, or null.
    BitmapBuffer* Result()
    {
        lua_getglobal(m_lua, "out");
        lua_rawgeti(m_lua, -1, 1);
        BitmapBuffer* pResult = kel::lua::ToImage(m_lua, -1);
        lua_pop(m_lua, 2);
        return pResult;
    }
    // The command's result for image, as pixel bytes.
    std::vector<unsigned char> CommandResult(const SImage& image, int nResolution, bool bProtectColour)
    {
        SetInput(ToBitmap(image, nResolution));
        EXPECT_EQ("", Call(bProtectColour ? "CommandProtectColour(input)" : "Command(input)"));
        const BitmapBuffer* pResult = Result();
        EXPECT_NE(nullptr, pResult);
        EXPECT_EQ(c_szOK, m_vTexts.empty() ? "" : m_vTexts.back());
        return pResult != nullptr ? Pixels(*pResult) : std::vector<unsigned char>();
    }
    // Texts without the progress texts.
    Texts Statuses() const
    {
        Texts v;
        for (const std::string& text : m_vTexts)
            if (text.compare(0, 15, "FringeRemoval:%") != 0)
                v.push_back(text);
        return v;
    }
    // The texts of a run that went through: progress from 0, never falling,
    // below 100, then the OK.
    void ExpectProgressThenOK()
    {
        ASSERT_FALSE(m_vTexts.empty());
        EXPECT_EQ(c_szOK, m_vTexts.back());
        int nLast = -1;
        for (size_t k = 0; k + 1 < m_vTexts.size(); ++k) {
            ASSERT_EQ(0u, m_vTexts[k].compare(0, 15, "FringeRemoval:%")) << m_vTexts[k];
            const int nPercent = std::atoi(m_vTexts[k].c_str() + 15);
            EXPECT_TRUE(nPercent > nLast && nPercent < 100) << m_vTexts[k] << " after " << nLast;
            nLast = nPercent;
        }
    }

    // The child's part of the memory test: lowers the limit, runs the filter
    // on the input, then on a small image; 0 when all went as expected.
    int RunShortOfMemory()
    {
        std::ifstream statm("/proc/self/statm");
        size_t nPages = 0;
        statm >> nPages;
        struct rlimit limit;
        limit.rlim_cur = limit.rlim_max = nPages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + (size_t(64) << 20);
        setrlimit(RLIMIT_AS, &limit);
        bool bOk = Call("Filter(input, false, 4)").empty() && ResultCount() == 0 && Statuses() == Texts{c_szOutOfMemory};
        SetInput(ToBitmap(fringetest::MakeFringeMosaic(20, 20, 60, 1), 600));
        bOk = bOk && Call("Filter(input, false, 4)").empty() && ResultCount() == 2 && m_vTexts.back() == c_szOK;
        for (const std::string& text : m_vTexts)
            std::cerr << "[" << text << "]";
        RemoveCancelSet();
        std::cerr << (bOk ? " fine" : " wrong") << std::endl;
        return bOk ? 0 : 1;
    }

    std::unique_ptr<kel::test::CTempDir> m_pFolder;
    std::string m_sPreviousFolder;
    kel::test::CLuaState m_lua;
    Texts m_vTexts;
    std::function<void(const std::string&)> m_onText;
};

// FilterFringeBands on image into a new target whose alignment bytes start
// as 0x5A; they must stay so.
struct SBandRun {
    EFringeRunEnd eEnd;
    std::vector<unsigned char> vPixels;
    bool bAlignmentKept;
    uint64_t nChanged;
};

SBandRun RunBands(const SImage& image, uint32_t nResolution, uint32_t nPadding, bool bProtectColour,
                  const std::vector<unsigned long>& vTops, unsigned nThreads, unsigned long nPieceRows,
                  uint32_t nTargetStride, const std::function<bool(unsigned long)>& poll)
{
    std::vector<unsigned char> vTarget(static_cast<size_t>(nTargetStride) * image.m_nHeight, 0x5A);
    SFringeImage job;
    job.pSource = image.m_vBytes.data();
    job.nSourceStride = image.m_nRowBytes;
    job.pTarget = vTarget.data();
    job.nTargetStride = nTargetStride;
    job.nWidth = image.m_nWidth;
    job.nHeight = image.m_nHeight;
    job.nResolution = nResolution;
    job.nPadding = nPadding;
    job.bProtectColour = bProtectColour;
    job.nPieceRows = nPieceRows;
    SBandRun run;
    run.eEnd = FilterFringeBands(job, vTops, nThreads, poll, &run.nChanged);
    run.vPixels = Pixels(vTarget.data(), image.m_nWidth, image.m_nHeight, nTargetStride);
    run.bAlignmentKept = true;
    for (unsigned long y = 0; y < image.m_nHeight; ++y)
        for (size_t i = image.m_nWidth * 3; i < nTargetStride; ++i)
            run.bAlignmentKept = run.bAlignmentKept && vTarget[y * nTargetStride + i] == 0x5A;
    return run;
}

bool PollAlways(unsigned long) { return true; }

// Cuts of height rows into bands: as planned, a band a row, and at random.
std::vector<std::vector<unsigned long>> Cuts(unsigned long nHeight, unsigned nThreads, CRandom& rnd)
{
    std::vector<std::vector<unsigned long>> v{PlanFringeBands(nHeight, nThreads)};
    std::vector<unsigned long> vRows, vRandom{0};
    for (unsigned long y = 0; y < nHeight; ++y)
        vRows.push_back(y);
    v.push_back(vRows);
    for (unsigned long y = 1 + rnd.below(6); y < nHeight; y += 1 + rnd.below(12))
        vRandom.push_back(y);
    v.push_back(vRandom);
    return v;
}

// Random geometries, small enough for every cut: widths on both sides of
// the vector widths (16 and 32 pixels) and below the window, heights below
// and around the window (3, 5, 9 rows), strides with odd alignment bytes;
// every window (150, 300, 600 dpi) and both variants. Each image through the
// command whole, then through the bands at 1 to 4 threads, every cut, in
// pieces of the command's height, of one row and of a few.
TEST_F(ParallelFilterTest, BandsGiveTheCommandsBytesForEveryGeometry)
{
    CRandom rnd(2026);
    const unsigned long c_aWidths[] = {1, 2, 3, 4, 5, 8, 9, 15, 16, 17, 31, 32, 33, 47, 64, 65, 97, 130};
    const uint32_t c_aResolutions[] = {150, 300, 600};
    unsigned long nCorrected = 0;
    int nCases = 0;
    for (int k = 0; k < 36; ++k) {
        const unsigned long nWidth = c_aWidths[k % (sizeof c_aWidths / sizeof c_aWidths[0])];
        const unsigned long nHeight = k < 12 ? 1 + k : 1 + rnd.below(70);
        const uint32_t nStride = static_cast<uint32_t>(nWidth * 3 + rnd.below(8));
        const uint32_t nResolution = c_aResolutions[k % 3];
        const bool bProtectColour = (k / 3) % 2 == 1;
        const SImage image = k % 4 == 3 ? fringetest::MakeFringedPage(nWidth, nHeight, nStride, k, nResolution / 100)
                                        : fringetest::MakeFringeMosaic(nWidth, nHeight, nStride, k);
        SCOPED_TRACE(std::to_string(nWidth) + " x " + std::to_string(nHeight) + ", stride " + std::to_string(nStride) +
                     ", " + std::to_string(nResolution) + " dpi" + (bProtectColour ? ", protect-colour" : ""));
        const std::vector<unsigned char> vExpected = CommandResult(image, static_cast<int>(nResolution), bProtectColour);
        const uint64_t nChanged = Changed(Pixels(image), vExpected);
        nCorrected += nChanged > 0;
        const uint32_t nPadding = ToBitmap(image, 0)->Padding();
        for (unsigned nThreads = 1; nThreads <= 4; ++nThreads)
            for (const std::vector<unsigned long>& vTops : Cuts(nHeight, nThreads, rnd))
                for (const unsigned long nPiece : {0ul, 1ul, 1ul + rnd.below(5)}) {
                    const uint32_t nTargetStride = static_cast<uint32_t>(nWidth * 3 + rnd.below(5));
                    const SBandRun run = RunBands(image, nResolution, nPadding, bProtectColour, vTops, nThreads,
                                                  nPiece, nTargetStride, PollAlways);
                    ASSERT_EQ(kel::tools::eFringeRunDone, run.eEnd);
                    ASSERT_TRUE(run.vPixels == vExpected)
                        << nThreads << " threads, " << vTops.size() << " bands, pieces of " << nPiece;
                    ASSERT_TRUE(run.bAlignmentKept);
                    ASSERT_EQ(nChanged, run.nChanged);
                    ++nCases;
                }
        // The script's road: defringe.filter, at 2 to 4 threads.
        for (int nThreads = 2; nThreads <= 4; ++nThreads) {
            SetInput(ToBitmap(image, static_cast<int>(nResolution)));
            ASSERT_EQ("", Call("Filter(input, " + std::string(bProtectColour ? "true" : "false") + ", " +
                               std::to_string(nThreads) + ")"));
            ASSERT_NE(nullptr, Result());
            EXPECT_TRUE(Pixels(*Result()) == vExpected) << nThreads << " threads";
            EXPECT_EQ(static_cast<double>(nChanged), Number(2)) << "the count of changed pixels";
            EXPECT_EQ(c_szOK, m_vTexts.back());
        }
    }
    // The table means something only when the command corrected pixels.
    EXPECT_GT(nCorrected, 20u);
    EXPECT_GT(nCases, 1000);
}

// Pages of a few megapixels as the worker gets them: every window, both
// variants, 1 to 8 threads, the planned bands, through defringe.filter, with
// the result's geometry and the texts the command's.
TEST_F(ParallelFilterTest, PagesGiveTheCommandsImageAndTexts)
{
    for (const uint32_t nResolution : {150u, 300u, 600u})
        for (const bool bProtectColour : {false, true}) {
            const unsigned long nWidth = 997, nHeight = 1203;
            const SImage page = fringetest::MakeFringedPage(nWidth, nHeight, 3 * nWidth + 1, nResolution,
                                                            nResolution / 100, nResolution >= 600 ? 2 : 1);
            SCOPED_TRACE(std::to_string(nResolution) + " dpi" + (bProtectColour ? ", protect-colour" : ""));
            const std::vector<unsigned char> vExpected =
                CommandResult(page, static_cast<int>(nResolution), bProtectColour);
            const BitmapBuffer* pExpected = Result();
            ASSERT_NE(nullptr, pExpected);
            const unsigned aExpected[] = {pExpected->Width(), pExpected->Height(), pExpected->Stride(),
                                          static_cast<unsigned>(pExpected->Format()),
                                          static_cast<unsigned>(pExpected->Resolution()),
                                          static_cast<unsigned>(pExpected->YResolution())};
            ASSERT_TRUE(vExpected != Pixels(page)) << "the command corrected nothing";
            for (int nThreads = 2; nThreads <= 8; nThreads += 3) {
                SetInput(ToBitmap(page, static_cast<int>(nResolution)));
                const std::string sCall = "Filter(input, " + std::string(bProtectColour ? "true" : "false") + ", " +
                                          std::to_string(nThreads) + ")";
                ASSERT_EQ("", Call(sCall));
                ASSERT_EQ(2, ResultCount());
                EXPECT_EQ(static_cast<double>(Changed(Pixels(page), vExpected)), Number(2));
                const BitmapBuffer* pResult = Result();
                ASSERT_NE(nullptr, pResult);
                const unsigned aGot[] = {pResult->Width(), pResult->Height(), pResult->Stride(),
                                         static_cast<unsigned>(pResult->Format()),
                                         static_cast<unsigned>(pResult->Resolution()),
                                         static_cast<unsigned>(pResult->YResolution())};
                EXPECT_TRUE(std::equal(aExpected, aExpected + 6, aGot)) << "the result's geometry";
                EXPECT_TRUE(Pixels(*pResult) == vExpected) << nThreads << " threads";
                ExpectProgressThenOK();
            }
            for (unsigned nThreads = 1; nThreads <= 8; ++nThreads) {
                const SBandRun run = RunBands(page, nResolution, 2, bProtectColour, PlanFringeBands(nHeight, nThreads),
                                              nThreads, 0, 3 * nWidth, PollAlways);
                EXPECT_TRUE(run.vPixels == vExpected) << nThreads << " threads";
                EXPECT_EQ(Changed(Pixels(page), vExpected), run.nChanged);
            }
            m_lua.run("input = nil out = nil collectgarbage()");
        }
}

// What is refused is refused as the command refuses it: the same status
// texts, no result; misuse raises the usual argument errors.
TEST_F(ParallelFilterTest, RefusalsAndEmptyImagesAreTheCommands)
{
    struct SCase {
        const char* szName;
        std::function<void()> setInput;
        const char* szRun;  // Lua run before the call
    };
    const SImage small = fringetest::MakeFringeMosaic(20, 12, 60, 3);
    const SCase c_aCases[] = {
        {"grey image", [&] { SetInput(ToBitmap(SImage(20, 12, 20), 300, eImageFormatGray8)); }, ""},
        {"freed image", [&] { SetInput(ToBitmap(small, 300)); }, "input:free()"},
        {"no rows", [&] { SetInput(ToBitmap(SImage(20, 0, 60), 300)); }, ""},
        {"no columns", [&] { SetInput(ToBitmap(SImage(0, 12, 4), 300)); }, ""},
        {"small image", [&] { SetInput(ToBitmap(small, 600)); }, ""},
    };
    for (const SCase& test : c_aCases) {
        SCOPED_TRACE(test.szName);
        test.setInput();
        ASSERT_EQ("", m_lua.run(test.szRun));
        ASSERT_EQ("", Call("Command(input)"));
        const Texts expected = Statuses();
        const int nExpected = ResultCount();
        const std::vector<unsigned char> vExpected = nExpected ? Pixels(*Result()) : std::vector<unsigned char>();
        test.setInput();
        ASSERT_EQ("", m_lua.run(test.szRun));
        ASSERT_EQ("", Call("Filter(input, false, 3)"));
        EXPECT_EQ(expected, Statuses());
        // The image, and the count of its changed pixels.
        ASSERT_EQ(nExpected ? 2 : 0, ResultCount());
        if (nExpected) {
            EXPECT_TRUE(vExpected == Pixels(*Result()));
        }
    }
    SetInput(ToBitmap(small, 300));
    EXPECT_NE(std::string::npos, Call("Filter('input', false, 2)").find("bad argument #1"));
    EXPECT_NE(std::string::npos, Call("Filter(input, false, 0)").find("bad argument #3"));
    EXPECT_NE(std::string::npos, Call("Filter(input, false, 'many')").find("bad argument #3"));
    EXPECT_TRUE(m_vTexts.empty());
}

// A cancellation request before the run or during it: FALSE, no result, the
// request taken, every thread back (the call returns), and the next run goes
// through. Before the run, the texts are the command's.
TEST_F(ParallelFilterTest, CancellationStopsTheThreadsAndEndsInFalse)
{
    // Long enough at 600 dpi that the first poll after the threads start
    // comes well before they are done.
    const SImage page = fringetest::MakeFringeMosaic(1500, 3000, 4500, 9);
    const SImage small = fringetest::MakeFringeMosaic(40, 30, 120, 4);
    RequestCancel();
    SetInput(ToBitmap(page, 600));
    ASSERT_EQ("", Call("Command(input)"));
    const Texts expected = m_vTexts;
    ASSERT_EQ(Texts{c_szFalse}, expected);
    for (const bool bDuring : {false, true})
        for (const int nThreads : {2, 4}) {
            SCOPED_TRACE(std::string(bDuring ? "during" : "before") + " the run, " + std::to_string(nThreads) +
                         " threads");
            SetInput(ToBitmap(page, 600));
            if (bDuring)
                // (The first progress text may be held back by the throttle.)
                m_onText = [](const std::string& text) {
                    if (text.compare(0, 15, "FringeRemoval:%") == 0)
                        RequestCancel();
                };
            else
                RequestCancel();
            ASSERT_EQ("", Call("Filter(input, true, " + std::to_string(nThreads) + ")"));
            m_onText = nullptr;
            EXPECT_EQ(0, ResultCount());
            ASSERT_FALSE(m_vTexts.empty());
            EXPECT_EQ(c_szFalse, m_vTexts.back());
            if (!bDuring) {
                EXPECT_EQ(expected, m_vTexts);
            }
            EXPECT_EQ(0, CancelValue()) << "the request was not taken";
            SetInput(ToBitmap(small, 600));
            ASSERT_EQ("", Call("Filter(input, true, " + std::to_string(nThreads) + ")"));
            EXPECT_EQ(2, ResultCount());
            EXPECT_EQ(c_szOK, m_vTexts.back());
        }
}

// The bands directly: a stop at any poll ends the run as cancelled with every
// thread joined; a filter that refuses the rows, or bands that do not cut the
// image, end it as failed.
TEST_F(ParallelFilterTest, StopsAndFailuresEndTheRunOnEveryPath)
{
    // Thousands of pieces: the polls come long before the threads are done
    // (a run whose work is all done before a poll is done).
    const SImage page = fringetest::MakeFringeMosaic(1500, 3000, 4500, 5);
    for (unsigned nThreads = 1; nThreads <= 4; ++nThreads)
        for (const unsigned nStopAt : {0u, 1u, 2u, 7u}) {
            unsigned nPolls = 0;
            const SBandRun run = RunBands(page, 600, 1, false, PlanFringeBands(3000, nThreads), nThreads, 1, 4500,
                                          [&](unsigned long) { return nPolls++ < nStopAt; });
            EXPECT_EQ(kel::tools::eFringeRunCancelled, run.eEnd) << nThreads << " threads, stop at poll " << nStopAt;
        }
    const SImage none(0, 10, 4);
    std::vector<unsigned char> vTarget(40);
    SFringeImage job;
    job.pSource = none.m_vBytes.data();
    job.nSourceStride = 4;
    job.pTarget = vTarget.data();
    job.nTargetStride = 4;
    job.nHeight = 10;
    for (unsigned nThreads = 1; nThreads <= 3; ++nThreads)
        EXPECT_EQ(kel::tools::eFringeRunFailed, FilterFringeBands(job, {0, 3, 6}, nThreads, PollAlways));
    job.nWidth = 1;
    job.nSourceStride = job.nTargetStride = 3;
    const std::vector<std::vector<unsigned long>> vBadCuts = {{}, {1}, {0, 0}, {0, 5, 4}, {0, 10}};
    for (const auto& vTops : vBadCuts)
        EXPECT_EQ(kel::tools::eFringeRunFailed, FilterFringeBands(job, vTops, 2, PollAlways));
}

// Exhausted memory in a child under an address-space limit 64 MB above its
// size, as for the command: the output image, or the filters' rows in the
// threads, cannot be had. The command's FAIL, and the state goes on.
TEST_F(ParallelFilterTest, ExhaustedMemoryIsTheCommandsFail)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory cannot live under RLIMIT_AS";
#endif
    struct SCase {
        const char* szName;
        unsigned nWidth, nHeight;
    };
    const SCase c_aCases[] = {{"output image", 7000, 6000}, {"filter rows", 3000000, 1}};
    for (const SCase& test : c_aCases) {
        SCOPED_TRACE(test.szName);
        SetInput(std::unique_ptr<BitmapBuffer>(
            new BitmapBuffer(test.nWidth, test.nHeight, test.nWidth * 3, eImageFormatRGB24, 600, 0, nullptr, true)));
        EXPECT_EXIT(std::_Exit(RunShortOfMemory()), ::testing::ExitedWithCode(0), " fine");
        m_lua.run("input = nil collectgarbage()");
    }
}

// --- defringe on one CPU and on several -------------------------------------------------------

// A summary line without its speed, which differs from run to run.
std::string WithoutSpeed(const std::string& text)
{
    std::string out;
    size_t p = 0;
    for (size_t q; (q = text.find(" Mpx/s", p)) != std::string::npos; p = q + 6) {
        size_t start = text.rfind(", ", q);
        out += text.substr(p, start == std::string::npos ? q - p : start - p);
    }
    return out + text.substr(p);
}

class DefringeThreadsTest : public kel::test::CDefringeFixture {};

// With one CPU defringe runs the command; with more, the filter on threads.
// Each option that reaches the filter (the variant, the resolution given,
// the mask and its count, a 16-bit page, registration) writes the same bytes
// and the same summary either way.
TEST_F(DefringeThreadsTest, SeveralCpusWriteWhatOneWrites)
{
    const std::vector<int> vCpus = kel::test::OwnCpus();
    if (vCpus.size() < 2)
        GTEST_SKIP() << "one CPU: both runs would take the same road";
    const std::string one = std::to_string(vCpus.front());
    std::string taskset = kel::test::RunProcess({"/bin/sh", "-c", "command -v taskset"}).sOut;
    while (!taskset.empty() && (taskset.back() == '\n' || taskset.back() == ' '))
        taskset.pop_back();
    if (taskset.empty())
        GTEST_SKIP() << "no taskset (Debian: util-linux)";
    const unsigned long nWidth = 900, nHeight = 1300;
    const SImage page = fringetest::MakeFringedPage(nWidth, nHeight, 3 * nWidth, 7, 3, 1);
    const std::string in8 = m_dir.file("page.png"), in16 = m_dir.file("page16.png");
    {
        const std::unique_ptr<BitmapBuffer> bitmap = ToBitmap(page, 300);
        BitmapBuffer deep(static_cast<unsigned>(nWidth), static_cast<unsigned>(nHeight),
                          static_cast<unsigned>(6 * nWidth), eImageFormatRGB48, 600, 0, nullptr, false);
        for (unsigned y = 0; y < nHeight; ++y) {
            uint16_t* pDeep = reinterpret_cast<uint16_t*>(deep.Row(y));
            for (unsigned i = 0; i < 3 * nWidth; ++i)
                pDeep[i] = static_cast<uint16_t>(page.row(y)[i] * 257 + (i * 7 + y) % 200);
        }
        kel::imageio::SImageIOError error;
        ASSERT_TRUE(kel::imageio::SaveImage(*bitmap, in8, kel::imageio::SSaveOptions(), &error)) << error.sMessage;
        ASSERT_TRUE(kel::imageio::SaveImage(deep, in16, kel::imageio::SSaveOptions(), &error)) << error.sMessage;
    }
    struct SCase {
        const char* szName;
        std::string sInput;
        std::vector<std::string> vArgs;
        bool bMask;
    };
    const SCase c_aCases[] = {
        {"filter alone", in8, {"--register", "off"}, false},
        {"protect-colour", in8, {"--register", "off", "--protect-colour"}, false},
        {"600 dpi given", in8, {"--register", "off", "--dpi", "600"}, false},
        {"150 dpi given, mask", in8, {"--register", "off", "--dpi", "150"}, true},
        {"16-bit page", in16, {"--register", "off"}, true},
        {"registered, protect-colour", in8, {"--protect-colour"}, true},
        {"registered 16-bit page", in16, {}, false},
    };
    for (const SCase& test : c_aCases) {
        SCOPED_TRACE(test.szName);
        std::vector<std::string> vResults[2];
        for (int k = 0; k < 2; ++k) {
            // The same names in two folders: the summaries name them.
            const std::string folder = m_dir.file(std::to_string(k));
            std::filesystem::create_directories(folder);
            const std::string out = folder + "/out.png", mask = folder + "/mask.png";
            std::vector<std::string> args = test.vArgs;
            if (test.bMask)
                args.insert(args.end(), {"--mask", mask});
            args.insert(args.end(), {test.sInput, out});
            std::vector<std::string> argv = Tool(args);
            if (k == 0)
                argv.insert(argv.begin(), {taskset, "-c", one});
            const kel::test::SRunResult r = kel::test::RunProcess(argv);
            std::string sOut = r.sOut;
            for (size_t p; (p = sOut.find(folder)) != std::string::npos;)
                sOut.replace(p, folder.size(), "OUT");
            ASSERT_EQ(0, r.nExit) << r.sErr;
            vResults[k] = {WithoutSpeed(sOut), r.sErr, kel::test::ReadFile(out),
                           test.bMask ? kel::test::ReadFile(mask) : ""};
            ASSERT_FALSE(vResults[k][2].empty());
        }
        EXPECT_EQ(vResults[0][0], vResults[1][0]);
        EXPECT_EQ(vResults[0][1], vResults[1][1]);
        EXPECT_TRUE(vResults[0][2] == vResults[1][2]) << "the outputs differ";
        EXPECT_TRUE(vResults[0][3] == vResults[1][3]) << "the masks differ";
    }
}

} // namespace
