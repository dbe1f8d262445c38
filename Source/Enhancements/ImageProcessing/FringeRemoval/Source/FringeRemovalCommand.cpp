// The FringeRemoval command: the image of the last argument streamed through
// the fringe filter band by band, with progress, cancellation and the status
// texts under the name "FringeRemoval".
//
// The command is split in two. kelFringeRemovalCommand does everything that
// may raise a Lua error (the argument check) while no C++ object is alive;
// Run() is the C++ body: it creates the output image, streams the input
// through the filter band by band and hands the result to Lua. Run() lets no
// exception out and raises no Lua error: the only Lua call in it that could
// (pushBitmap) runs under lua_pcall. So no longjmp crosses a frame with live
// destructors, and no C++ exception reaches the interpreter, which Debian
// builds as C.
#include "FringeRemovalCommand.h"

extern "C" {
#include <lauxlib.h>
}

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>

#include "BitmapBuffer.h"
#include "ImageFringeRemoval.h"
#include "LBitmap.h"
#include "OutProgress.h"
#include "OutputStuff.h"

namespace {

const char c_szName[] = "FringeRemoval";
const char c_szOnlyRGB[] = "Only RGB images supported.";
const char c_szOutOfMemory[] = "Out of memory.";
const char c_szFreed[] = "image was freed";
const char c_szAlreadyRunning[] = "already running";

// Set while a run of the command is under way in this process. A CallBack
// that calls the command again would nest runs (and C stack) without bound,
// and the progress throttle is not for two runs at once.
std::atomic<bool> g_bRunning(false);

// Claims the run for its scope; Claimed() is false when one is under way.
class CRunClaim {
public:
    CRunClaim() : m_bClaimed(!g_bRunning.exchange(true)) {}
    ~CRunClaim()
    {
        if (m_bClaimed)
            g_bRunning.store(false);
    }
    CRunClaim(const CRunClaim&) = delete;
    CRunClaim& operator=(const CRunClaim&) = delete;
    bool Claimed() const { return m_bClaimed; }

private:
    bool m_bClaimed;
};


// Streams one image through the filter and places its rows in the output
// image, so that output row k is the filtered input row k. The filter takes
// the locked blocks as they are, rows Stride() bytes apart.
class CBandStream {
public:
    // The input is only read; it is not const because locking it is not.
    CBandStream(BitmapBuffer& input, BitmapBuffer& output, bool bProtectColour)
        : m_input(input), m_output(output), m_nNextInput(0), m_nNextOutput(0)
    {
        m_filter.SetProtectColour(bProtectColour);
        m_filter.Create(static_cast<uint32_t>(input.Resolution()), input.Padding());
    }
    CBandStream(const CBandStream&) = delete;
    CBandStream& operator=(const CBandStream&) = delete;

    unsigned NextInputRow() const { return m_nNextInput; }
    unsigned NextOutputRow() const { return m_nNextOutput; }

    // Feeds `lines` rows from the next input row. With bLast the band is the
    // image's last (possibly empty) and the filter is flushed after it.
    // False when the filter refused a band of the loop or a block could not
    // be locked.
    bool Feed(unsigned lines, bool bLast)
    {
        const unsigned nOutputRows = bLast ? m_output.Height() - m_nNextOutput : lines;
        const unsigned char* pSource = m_input.Lock(m_nNextInput, lines);
        unsigned char* pTarget = pSource != nullptr ? m_output.Lock(m_nNextOutput, nOutputRows) : nullptr;
        bool bFed = pTarget != nullptr;
        if (bFed) {
            const unsigned nWidth = m_input.Width();
            const unsigned nInStride = m_input.Stride();
            const unsigned nOutStride = m_output.Stride();
            const int32_t nBytes =
                m_filter.Apply(nWidth, lines, m_input.Bpp(), pSource, nInStride, eFilterStageNext, pTarget, nOutStride);
            // An empty last band is refused by the filter; its flush still follows.
            bFed = nBytes >= 0 || bLast;
            unsigned nRows = nBytes > 0 ? static_cast<unsigned>(nBytes / nOutStride) : 0;
            if (bLast) {
                const int32_t nFlushed = m_filter.Apply(nWidth, lines, m_input.Bpp(), nullptr, nInStride, eFilterStageLast,
                                                        pTarget + static_cast<size_t>(nRows) * nOutStride, nOutStride);
                nRows += nFlushed > 0 ? static_cast<unsigned>(nFlushed / nOutStride) : 0;
            }
            m_nNextOutput += nRows;
        }
        m_input.Unlock(pSource);
        m_output.Unlock(pTarget);
        m_nNextInput += lines;
        return bFed;
    }

private:
    BitmapBuffer& m_input;
    BitmapBuffer& m_output;
    CImageFringeRemoval m_filter;
    unsigned m_nNextInput;
    unsigned m_nNextOutput;
};

// How the band loop ended.
enum ERunEnd { eRunDone, eRunCanceled, eRunFailed };

// Whether the script's userdata block still holds an image of the geometry
// the run started with.
bool SameImage(const LBitmap* pInput, const BitmapBuffer& input, unsigned width, unsigned height, unsigned stride)
{
    return pInput->GetBitmapBuffer() == &input && input.Width() == width && input.Height() == height &&
           input.Stride() == stride && input.Format() == eImageFormatRGB24;
}

// The band loop with a progress report and cancellation poll before every
// band. pInput is the script's userdata block: the script's CallBack runs
// between bands and may free the input image, which ends the run.
ERunEnd StreamImage(lua_State* L, const LBitmap* pInput, BitmapBuffer& output, bool bProtectColour)
{
    BitmapBuffer& input = *pInput->GetBitmapBuffer();
    const unsigned nWidth = input.Width();
    const unsigned nStride = input.Stride();
    CBandStream stream(input, output, bProtectColour);
    const unsigned nHeight = input.Height();
    const unsigned nBand = kelFringeBandHeight(nHeight);
    while (stream.NextInputRow() < nHeight) {
        const int nPercent = static_cast<int>(stream.NextInputRow() * 100.0 / nHeight);
        if (!outProgress(L, c_szName, nPercent))
            return eRunCanceled;
        if (!SameImage(pInput, input, nWidth, nHeight, nStride))
            return eRunFailed;
        if (!stream.Feed(nBand, false))
            return eRunFailed;
        if (stream.NextInputRow() + nBand >= nHeight) {
            stream.Feed(nHeight - stream.NextInputRow(), true);
            break;
        }
    }
    // The filter emits every row it was given; anything else would leave
    // rows of the output unwritten.
    return stream.NextOutputRow() == nHeight ? eRunDone : eRunFailed;
}

// What the protected hand-over reports back.
struct SHandOver {
    BitmapBuffer* pImage;
    bool bOwnedByLua;  // the userdata holds the image, its __gc frees it
};

// Runs under lua_pcall, so that a memory error of lua_newuserdata cannot
// strand the output image.
int HandOver(lua_State* L)
{
    SHandOver* pHandOver = static_cast<SHandOver*>(lua_touserdata(L, 1));
    try {
        pushBitmap(L, pHandOver->pImage);
    } catch (...) {
        // Only the debug log can throw, before the metatable is set: the new
        // block has no __gc yet, so the image stays the command's.
        LBitmap* pBlock = static_cast<LBitmap*>(lua_touserdata(L, -1));
        if (pBlock != nullptr && pBlock->GetBitmapBuffer() == pHandOver->pImage)
            pBlock->m_pBitmapBuffer = nullptr;
        return 0;
    }
    pHandOver->bOwnedByLua = true;
    accountBitmap(L, *pHandOver->pImage);
    return 1;
}

// The C++ body of the command; returns the number of Lua results. The stack
// holds the arguments and, on top, HandOver.
int Run(lua_State* L, const LBitmap* pInput, bool bProtectColour) noexcept
{
    const int nTop = lua_gettop(L);
    const char* szReason = nullptr;
    ERunEnd eEnd = eRunFailed;
    try {
        const BitmapBuffer& input = *pInput->GetBitmapBuffer();
        std::unique_ptr<BitmapBuffer> output(new BitmapBuffer(input.Width(), input.Height(), input.Stride(),
                                                              input.Format(), input.Resolution(),
                                                              input.YResolution(), nullptr, false));
        eEnd = StreamImage(L, pInput, *output, bProtectColour);
        if (eEnd == eRunDone) {
            SHandOver handOver = {output.get(), false};
            lua_pushvalue(L, nTop);
            lua_pushlightuserdata(L, &handOver);
            const int nStatus = lua_pcall(L, 1, 1, 0);
            if (handOver.bOwnedByLua)
                output.release();
            if (nStatus == 0 && handOver.bOwnedByLua) {
                outOK(L, c_szName);
                return 1;
            }
            lua_settop(L, nTop);
            eEnd = eRunFailed;
            szReason = c_szOutOfMemory;
        }
    } catch (const std::bad_alloc&) {
        eEnd = eRunFailed;
        szReason = c_szOutOfMemory;
    } catch (...) {
        eEnd = eRunFailed;
    }
    // The output image is gone by now: freed on the way out of the try block.
    lua_settop(L, nTop);
    if (eEnd == eRunCanceled)
        outFALSE(L, c_szName);
    else if (szReason != nullptr)
        outFAIL(L, c_szName, szReason);
    else
        outFAIL(L, c_szName);
    return 0;
}

} // namespace

int kelFringeRemovalCommand(lua_State* L, bool bProtectColour)
{
    if (g_bRunning.load()) {
        outFAIL(L, c_szName, c_szAlreadyRunning);
        return 0;
    }
    // The last argument, numbered as the script wrote it; with no argument at
    // all, argument #1 is reported missing.
    const int nArg = lua_gettop(L) > 0 ? lua_gettop(L) : 1;
    LBitmap* pInput = checkBitmap(L, nArg);
    if (pInput == nullptr) {
        outFAIL(L, c_szName);
        return 0;
    }
    if (pInput->GetBitmapBuffer() == nullptr) {
        outFAIL(L, c_szName, c_szFreed);
        return 0;
    }
    if (pInput->format() != eImageFormatRGB24) {
        outFAIL(L, c_szName, c_szOnlyRGB);
        return 0;
    }
    // The argument stays on the stack: it keeps the input image from being
    // collected while a CallBack runs. The hand-over function is pushed now,
    // before the output image exists, since pushing it allocates.
    lua_pushcfunction(L, HandOver);
    // No Lua error can be raised from here on, so the claim's destructor runs.
    const CRunClaim claim;
    if (!claim.Claimed()) {
        lua_pop(L, 1);
        outFAIL(L, c_szName, c_szAlreadyRunning);
        return 0;
    }
    return Run(L, pInput, bProtectColour);
}
