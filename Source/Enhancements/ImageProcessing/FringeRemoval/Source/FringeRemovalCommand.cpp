// The FringeRemoval command: the image of the last argument streamed through
// the fringe filter band by band, with progress, cancellation and the status
// texts under the name "FringeRemoval". Split in two as PluginRun.h says.
#include "FringeRemovalCommand.h"

extern "C" {
#include <lauxlib.h>
}

#include <atomic>
#include <cstdint>

#include "BitmapBuffer.h"
#include "ImageFringeRemoval.h"
#include "LBitmap.h"
#include "OutProgress.h"
#include "OutputStuff.h"
#include "PluginRun.h"

namespace {

const char c_szName[] = "FringeRemoval";
const char c_szFreed[] = "image was freed";
const char c_szAlreadyRunning[] = "already running";

// Set while a run of the command is under way in this process.
std::atomic<bool> g_bRunning(false);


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
        if (!kelSameImage(pInput, input, nWidth, nHeight, nStride))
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

// Runs under lua_pcall, so that a memory error of lua_newuserdata cannot
// strand the output image.
int HandOver(lua_State* L)
{
    return kelHandOverImage(L, static_cast<SHandOver*>(lua_touserdata(L, 1))) ? 1 : 0;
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
    const LBitmap* pInput = kelCheckInput(L, c_szName, nArg, c_szFreed);
    if (pInput == nullptr)
        return 0;
    // The argument stays on the stack: it keeps the input image from being
    // collected while a CallBack runs. The hand-over function is pushed now,
    // before the output image exists, since pushing it allocates.
    lua_pushcfunction(L, HandOver);
    // No Lua error can be raised from here on, so the claim's destructor runs.
    const CRunClaim claim(g_bRunning);
    if (!claim.Claimed()) {
        lua_pop(L, 1);
        outFAIL(L, c_szName, c_szAlreadyRunning);
        return 0;
    }
    return kelRunCommand(L, c_szName, pInput, 1, nullptr,
                         [&](BitmapBuffer& output) { return StreamImage(L, pInput, output, bProtectColour); });
}
