#include "ParallelFilter.h"

#include "CodecThreads.h"
#include "FringeRemovalCommand.h"
#include "ImageFringeRemoval.h"
#include "OutProgress.h"
#include "PluginRun.h"

extern "C" {
#include <lauxlib.h>
}

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

namespace kel {
namespace tools {

namespace {

// A band lower than this spends too much of its time on the rows around it.
constexpr unsigned long c_nMinBandRows = 48;
// Bands handed out one at a time: a thread that drew white paper takes the
// next one while another is still on a picture.
constexpr unsigned c_nBandsPerThread = 4;
// No more threads than this, whatever was asked.
constexpr unsigned c_nMaxThreads = 256;

// What the threads of one run share.
struct SRun {
    SRun(const SFringeImage& image, const std::vector<unsigned long>& vTops, unsigned long nPieceRows)
        : m_image(image), m_vTops(vTops), m_nPieceRows(nPieceRows)
    {
    }

    const SFringeImage& m_image;
    const std::vector<unsigned long>& m_vTops;
    const unsigned long m_nPieceRows;
    std::atomic<size_t> m_nNextBand{0};
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nEnd{eFringeRunDone};  // the first end that is not done
    std::atomic<unsigned long> m_nRowsDone{0};
    std::atomic<uint64_t> m_nChanged{0};
    // Under m_mutex: pieces and threads finished so far.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    uint64_t m_nEvents = 0;
    unsigned m_nFinished = 0;
};

void EndRun(SRun& run, EFringeRunEnd eEnd)
{
    int nDone = eFringeRunDone;
    run.m_nEnd.compare_exchange_strong(nDone, eEnd);
    run.m_bStop = true;
}

// Streams bands of one image through one filter. A band [top, end) is fed
// with the rows its windows reach above and below it (h = window / 2 each
// way, fewer at the image's edges). The filter takes the first h rows of what
// it is fed, and the last h, for the image's own border and copies them; the
// rows above the band come out as that border, so they, and any row below the
// band that comes out, go to spare rows and are dropped. The band's own rows
// come out exactly as from one filter fed the whole image.
class CBandFilter {
public:
    explicit CBandFilter(const SFringeImage& image) : m_image(image)
    {
        m_filter.SetProtectColour(image.bProtectColour);
    }
    CBandFilter(const CBandFilter&) = delete;
    CBandFilter& operator=(const CBandFilter&) = delete;

    // Pixels of the rows written so far that differ from their source.
    uint64_t Changed() const { return m_nChanged; }

    // Filters rows [nTop, nEnd) in pieces of nPieceRows; after each piece
    // pieceDone(rows written) says whether to go on. False when the filter
    // refused the rows (a geometry it does not take); a stop is no failure.
    template <class FPieceDone>
    bool Run(unsigned long nTop, unsigned long nEnd, unsigned long nPieceRows, FPieceDone pieceDone)
    {
        const unsigned long nHeight = m_image.nHeight;
        m_filter.Create(m_image.nResolution, m_image.nPadding);
        const unsigned long nHalf = m_filter.GetBufferSize() / 2;
        const size_t nSpare = 2 * nHalf * RowBytes();
        if (m_vSpare.size() < nSpare)
            m_vSpare.resize(nSpare);
        m_nTop = nTop;
        m_nEnd = nEnd;
        m_nFed = nTop - std::min(nHalf, nTop);
        m_nEmitted = m_nFed;
        const unsigned long nInputEnd = std::min(nHeight, nEnd + nHalf);
        unsigned long nWritten = 0;
        // The rows above the band and the first h of its own: the rows above
        // come out, as the stream's first rows.
        if (m_nFed < nTop) {
            const unsigned long nLines = std::min(nTop - m_nFed + nHalf, nInputEnd - m_nFed);
            if (!Feed(nLines, m_nFed + nLines == nHeight, &nWritten))
                return false;
        }
        while (m_nFed < nInputEnd) {
            const unsigned long nLines = std::min(nPieceRows, nInputEnd - m_nFed);
            // The band that ends the image takes its last rows from the flush.
            const bool bLast = nEnd == nHeight && m_nFed + nLines == nHeight;
            unsigned long nRows = 0;
            if (!Feed(nLines, bLast, &nRows))
                return false;
            nWritten += nRows;
            if (!pieceDone(nWritten))
                return true;
            nWritten = 0;
        }
        // A band that ends within h rows of the image's end: its last rows are
        // border rows, which only the flush gives.
        if (m_nEmitted < nEnd) {
            if (!Feed(0, true, &nWritten))
                return false;
            if (!pieceDone(nWritten))
                return true;
        }
        return m_nEmitted >= nEnd;
    }

private:
    size_t RowBytes() const { return static_cast<size_t>(m_image.nWidth) * 3; }

    // Feeds nLines rows from m_nFed (none with bLast: the flush alone). The
    // rows that come out go straight to their target rows when all of them
    // lie in the band, else through the spare rows; *pWritten: those of the
    // band. False when the filter did not give the rows it should have.
    bool Feed(unsigned long nLines, bool bLast, unsigned long* pWritten)
    {
        const FilterStage eStage = bLast ? eFilterStageLast : eFilterStageNext;
        const unsigned long nOut = m_filter.calcOutputHeight(nLines, eStage);
        const bool bDirect = m_nEmitted >= m_nTop && m_nEmitted + nOut <= m_nEnd;
        if (!bDirect && nOut * RowBytes() > m_vSpare.size())
            return false;
        unsigned char* pDst = bDirect ? m_image.pTarget + m_nEmitted * static_cast<size_t>(m_image.nTargetStride)
                                      : m_vSpare.data();
        const uint32_t nDstStride = bDirect ? m_image.nTargetStride : static_cast<uint32_t>(RowBytes());
        const unsigned char* pSrc =
            nLines > 0 ? m_image.pSource + m_nFed * static_cast<size_t>(m_image.nSourceStride) : nullptr;
        const uint32_t nBefore = m_filter.GetOutputLines();
        if (m_filter.Apply(m_image.nWidth, nLines, 24, pSrc, m_image.nSourceStride, eStage, pDst, nDstStride) < 0)
            return false;
        if (m_filter.GetOutputLines() - nBefore != nOut)
            return false;
        const unsigned long nFirst = std::max(m_nEmitted, m_nTop);
        const unsigned long nLast = std::min(m_nEmitted + nOut, m_nEnd);
        *pWritten = nLast > nFirst ? nLast - nFirst : 0;
        for (unsigned long y = nFirst; y < nLast; ++y) {
            unsigned char* pRow = m_image.pTarget + y * static_cast<size_t>(m_image.nTargetStride);
            if (!bDirect)
                std::memcpy(pRow, m_vSpare.data() + (y - m_nEmitted) * RowBytes(), RowBytes());
            CountChanged(m_image.pSource + y * static_cast<size_t>(m_image.nSourceStride), pRow);
        }
        m_nFed += nLines;
        m_nEmitted += nOut;
        return true;
    }

    // The count the script would take from the two images afterwards,
    // taken here while the rows are at hand.
    void CountChanged(const unsigned char* pSource, const unsigned char* pTarget)
    {
        if (std::memcmp(pSource, pTarget, RowBytes()) == 0)
            return;
        for (unsigned long x = 0; x < m_image.nWidth; ++x, pSource += 3, pTarget += 3)
            m_nChanged += (pSource[0] != pTarget[0]) | (pSource[1] != pTarget[1]) | (pSource[2] != pTarget[2]);
    }

    const SFringeImage& m_image;
    CImageFringeRemoval m_filter;
    uint64_t m_nChanged = 0;
    std::vector<unsigned char> m_vSpare;  // rows that come out but are not the band's
    unsigned long m_nTop = 0;
    unsigned long m_nEnd = 0;
    unsigned long m_nFed = 0;      // the next row to feed
    unsigned long m_nEmitted = 0;  // the row that comes out next
};

// One thread's share: bands, one at a time, until none is left or the run
// stops. pInlinePoll: the run has no threads of its own, and this runs on the
// caller's thread, which polls after every piece.
void RunBands(SRun& run, const std::function<bool(unsigned long)>* pInlinePoll) noexcept
{
    try {
        CBandFilter filter(run.m_image);
        auto pieceDone = [&](unsigned long nRows) {
            const unsigned long nDone = run.m_nRowsDone.fetch_add(nRows) + nRows;
            if (pInlinePoll != nullptr) {
                if (!run.m_bStop && !(*pInlinePoll)(nDone))
                    EndRun(run, eFringeRunCancelled);
            } else {
                {
                    const std::lock_guard<std::mutex> lock(run.m_mutex);
                    ++run.m_nEvents;
                }
                run.m_wake.notify_one();
            }
            return !run.m_bStop;
        };
        while (!run.m_bStop) {
            const size_t k = run.m_nNextBand.fetch_add(1);
            if (k >= run.m_vTops.size())
                break;
            const unsigned long nEnd = k + 1 < run.m_vTops.size() ? run.m_vTops[k + 1] : run.m_image.nHeight;
            if (!filter.Run(run.m_vTops[k], nEnd, run.m_nPieceRows, pieceDone))
                EndRun(run, eFringeRunFailed);
        }
        run.m_nChanged += filter.Changed();
    } catch (const std::bad_alloc&) {
        EndRun(run, eFringeRunNoMemory);
    } catch (...) {
        EndRun(run, eFringeRunFailed);
    }
    if (pInlinePoll == nullptr) {
        {
            const std::lock_guard<std::mutex> lock(run.m_mutex);
            ++run.m_nFinished;
            ++run.m_nEvents;
        }
        run.m_wake.notify_one();
    }
}

// Joins the run's threads on the way out, whichever way that is.
class CJoinThreads {
public:
    CJoinThreads(SRun& run, std::vector<std::thread>& vThreads) : m_run(run), m_vThreads(vThreads) {}
    ~CJoinThreads()
    {
        m_run.m_bStop = true;
        for (std::thread& thread : m_vThreads)
            if (thread.joinable())
                thread.join();
    }
    CJoinThreads(const CJoinThreads&) = delete;
    CJoinThreads& operator=(const CJoinThreads&) = delete;

private:
    SRun& m_run;
    std::vector<std::thread>& m_vThreads;
};

bool ValidTops(const std::vector<unsigned long>& vTops, unsigned long nHeight)
{
    if (vTops.empty() || vTops.front() != 0 || vTops.back() >= nHeight)
        return false;
    for (size_t k = 1; k < vTops.size(); ++k)
        if (vTops[k] <= vTops[k - 1])
            return false;
    return true;
}

EFringeRunEnd RunAll(const SFringeImage& image, const std::vector<unsigned long>& vTops, unsigned nThreads,
                     const std::function<bool(unsigned long)>& poll, uint64_t* pChanged)
{
    unsigned long nPiece = image.nPieceRows != 0 ? image.nPieceRows
                                                 : kelFringeBandHeight(static_cast<uint32_t>(image.nHeight));
    // The filter counts a call's bytes in 32 bits.
    const unsigned long nStride = std::max<unsigned long>({image.nTargetStride, image.nWidth * 3, 1});
    const unsigned long nFit = INT32_MAX / nStride;
    if (nFit <= CImageFringeRemoval::c_nMaxBufferSize)
        return eFringeRunFailed;
    nPiece = std::max(1ul, std::min(nPiece, nFit - CImageFringeRemoval::c_nMaxBufferSize));

    SRun run(image, vTops, nPiece);
    const unsigned nWanted = static_cast<unsigned>(std::min<size_t>(std::min(nThreads, c_nMaxThreads), vTops.size()));
    std::vector<std::thread> vThreads;
    vThreads.reserve(nWanted);
    const CJoinThreads join(run, vThreads);
    try {
        for (unsigned k = 0; k < nWanted; ++k)
            vThreads.emplace_back(RunBands, std::ref(run), nullptr);
    } catch (const std::exception&) {
        // Fewer threads than asked for (no resources for another): the ones
        // there are do all bands.
    }
    const unsigned nStarted = static_cast<unsigned>(vThreads.size());
    if (nStarted == 0) {
        RunBands(run, &poll);
        *pChanged = run.m_nChanged;
        return static_cast<EFringeRunEnd>(run.m_nEnd.load());
    }
    uint64_t nSeen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(run.m_mutex);
            run.m_wake.wait(lock, [&] { return run.m_nEvents != nSeen || run.m_nFinished == nStarted; });
            nSeen = run.m_nEvents;
            if (run.m_nFinished == nStarted)
                break;
        }
        if (!run.m_bStop && !poll(run.m_nRowsDone.load()))
            EndRun(run, eFringeRunCancelled);
    }
    // Every thread has added its count before it said it finished.
    *pChanged = run.m_nChanged;
    return static_cast<EFringeRunEnd>(run.m_nEnd.load());
}

} // namespace

std::vector<unsigned long> PlanFringeBands(unsigned long nHeight, unsigned nThreads)
{
    std::vector<unsigned long> vTops;
    if (nHeight == 0)
        return vTops;
    const unsigned long nWanted = static_cast<unsigned long>(std::max(1u, std::min(nThreads, c_nMaxThreads))) *
                                  c_nBandsPerThread;
    const unsigned long nBands = std::max(1ul, std::min(nWanted, nHeight / c_nMinBandRows));
    vTops.reserve(nBands);
    for (unsigned long k = 0; k < nBands; ++k)
        vTops.push_back(static_cast<unsigned long>(static_cast<unsigned long long>(k) * nHeight / nBands));
    return vTops;
}

EFringeRunEnd FilterFringeBands(const SFringeImage& image, const std::vector<unsigned long>& vTops, unsigned nThreads,
                                const std::function<bool(unsigned long)>& poll, uint64_t* pChanged) noexcept
{
    uint64_t nChanged = 0;
    if (pChanged == nullptr)
        pChanged = &nChanged;
    *pChanged = 0;
    if (image.nHeight == 0)
        return eFringeRunDone;
    if (image.pSource == nullptr || image.pTarget == nullptr || !ValidTops(vTops, image.nHeight))
        return eFringeRunFailed;
    try {
        if (!poll(0))
            return eFringeRunCancelled;
        return RunAll(image, vTops, nThreads, poll, pChanged);
    } catch (const std::bad_alloc&) {
        return eFringeRunNoMemory;
    } catch (...) {
        return eFringeRunFailed;
    }
}

namespace {

const char c_szName[] = "FringeRemoval";
const char c_szFreed[] = "image was freed";
const char c_szAlreadyRunning[] = "already running";

// Set while a run is under way in this process: a CallBack that started
// another would nest runs without bound.
std::atomic<bool> g_bRunning(false);

// Runs under lua_pcall (see PluginRun.h): the image, then the count of its
// changed pixels (pContext).
int HandOver(lua_State* L)
{
    SHandOver* pHandOver = static_cast<SHandOver*>(lua_touserdata(L, 1));
    if (!kelHandOverImage(L, pHandOver))
        return 0;
    lua_pushnumber(L, static_cast<lua_Number>(*static_cast<const uint64_t*>(pHandOver->pContext)));
    return 2;
}

// The image's rows, locked whole for the run (so that no script can free the
// image meanwhile), through FilterFringeBands, with the command's progress
// texts and polls on this thread.
ERunEnd FilterImage(lua_State* L, const LBitmap* pInput, BitmapBuffer& output, bool bProtectColour,
                    unsigned nThreads, uint64_t* pChanged)
{
    BitmapBuffer& input = *pInput->GetBitmapBuffer();
    const unsigned nWidth = input.Width();
    const unsigned nHeight = input.Height();
    const unsigned nStride = input.Stride();
    if (nHeight == 0)
        return eRunDone;
    // Everything that may throw comes before the locks.
    const std::vector<unsigned long> vTops = PlanFringeBands(nHeight, nThreads);
    bool bGone = false;
    const std::function<bool(unsigned long)> poll = [&](unsigned long nRows) {
        const int nPercent = std::min(99, static_cast<int>(nRows * 100.0 / nHeight));
        if (!outProgress(L, c_szName, nPercent))
            return false;
        bGone = !kelSameImage(pInput, input, nWidth, nHeight, nStride);
        return !bGone;
    };
    const unsigned char* pSource = input.Lock(0, nHeight);
    unsigned char* pTarget = pSource != nullptr ? output.Lock(0, nHeight) : nullptr;
    EFringeRunEnd eEnd = eFringeRunFailed;
    if (pTarget != nullptr) {
        SFringeImage image;
        image.pSource = pSource;
        image.nSourceStride = nStride;
        image.pTarget = pTarget;
        image.nTargetStride = output.Stride();
        image.nWidth = nWidth;
        image.nHeight = nHeight;
        image.nResolution = static_cast<uint32_t>(input.Resolution());
        image.nPadding = input.Padding();
        image.bProtectColour = bProtectColour;
        eEnd = FilterFringeBands(image, vTops, nThreads, poll, pChanged);
        output.Unlock(pTarget);
    }
    if (pSource != nullptr && pInput->GetBitmapBuffer() == &input)
        input.Unlock(pSource);
    switch (eEnd) {
    case eFringeRunDone:
        return eRunDone;
    case eFringeRunCancelled:
        return bGone ? eRunFailed : eRunCanceled;
    case eFringeRunNoMemory:
        // kelRunCommand's own report of it: "Out of memory.".
        throw std::bad_alloc();
    default:
        return eRunFailed;
    }
}

} // namespace

int LuaFilterFringe(lua_State* L)
{
    const bool bProtectColour = lua_toboolean(L, 2) != 0;
    const lua_Integer nThreads =
        luaL_optinteger(L, 3, static_cast<lua_Integer>(kel::imageio::CodecThreads()));
    luaL_argcheck(L, nThreads >= 1, 3, "at least one thread expected");
    lua_settop(L, 1);
    if (nThreads == 1)
        return kelFringeRemovalCommand(L, bProtectColour);
    if (g_bRunning.load()) {
        outFAIL(L, c_szName, c_szAlreadyRunning);
        return 0;
    }
    const LBitmap* pInput = kelCheckInput(L, c_szName, 1, c_szFreed);
    if (pInput == nullptr)
        return 0;
    const unsigned nUse = static_cast<unsigned>(std::min<lua_Integer>(nThreads, c_nMaxThreads));
    // As in the command: the hand-over function first, then no Lua error.
    lua_pushcfunction(L, HandOver);
    const CRunClaim claim(g_bRunning);
    if (!claim.Claimed()) {
        lua_pop(L, 1);
        outFAIL(L, c_szName, c_szAlreadyRunning);
        return 0;
    }
    uint64_t nChanged = 0;
    // The decoder's threads leave megabytes free in the heap; they go back
    // before the result's block is taken, when the worker needs the most.
    malloc_trim(0);
    return kelRunCommand(L, c_szName, pInput, 2, &nChanged, [&](BitmapBuffer& output) {
        return FilterImage(L, pInput, output, bProtectColour, nUse, &nChanged);
    });
}

} // namespace tools
} // namespace kel
