// The FringeRemoval plug-in: registration with the host's Lua state and the
// FringeRemoval(image) command.
//
// The command is split in two. l_FringeRemoval is a thin lua_CFunction that
// does everything that may raise a Lua error (the argument check) while no
// C++ object is alive; Run() is the C++ body: it creates the output image,
// streams the input through the filter band by band and hands the result to
// Lua. Run() lets no exception out and raises no Lua error: the only Lua call
// in it that could (pushBitmap) runs under lua_pcall. So no longjmp crosses a
// frame with live destructors, and no C++ exception reaches the interpreter,
// which Debian builds as C.
extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <atomic>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <vector>

#include "BitmapBuffer.h"
#include "ImageFringeRemoval.h"
#include "LBitmap.h"
#include "OutProgress.h"
#include "OutputStuff.h"

#define KEL_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

KEL_PLUGIN_EXPORT int register_in_engine(lua_State* L);
KEL_PLUGIN_EXPORT int l_FringeRemoval(lua_State* L);

namespace {

const char c_szName[] = "FringeRemoval";
const char c_szOnlyRGB[] = "Only RGB images supported.";
const char c_szOutOfMemory[] = "Out of memory.";
const char c_szFreed[] = "image was freed";
const char c_szAlreadyRunning[] = "already running";

// Set while a run of the command is under way in this process. A CallBack
// that calls FringeRemoval again would nest runs (and C stack) without
// bound, and the progress throttle is not for two runs at once.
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

// About fifty bands, a progress report and cancellation point every 2 %; an
// image lower than 400 rows goes in one band.
constexpr int c_nBands = 50;
constexpr int c_nMinBandHeight = 8;

// Streams one image through the filter and places its rows in the output
// image, so that output row k is the filtered input row k.
//
// The filter steps through its rows by its own row length,
// ImageWidthBytes(Width, 24, Padding()). Where that equals the images'
// stride, the locked blocks go to the filter as they are. Otherwise (a stride
// such as 3 x Width + 5) each row is staged through a packed scratch row, one
// row per Apply, and the flush goes to scratch rows that are then copied out:
// the bands, the stages and the result stay the same, and the scratch memory
// is a few rows, whatever the image's height.
class CBandStream {
public:
    // The input is only read; it is not const because locking it is not.
    CBandStream(BitmapBuffer& input, BitmapBuffer& output)
        : m_input(input), m_output(output), m_nNextInput(0), m_nNextOutput(0)
    {
        m_filter.Create(static_cast<uint32_t>(input.Resolution()), input.Padding());
        m_nRowBytes = ImageWidthBytes(input.Width(), input.Bpp(), input.Padding());
        m_bStaged = m_nRowBytes != input.Stride();
    }
    CBandStream(const CBandStream&) = delete;
    CBandStream& operator=(const CBandStream&) = delete;

    // False when the filter's row length cannot hold a row (a 32-bit
    // overflow for widths beyond any real image).
    bool Fits() const { return m_nRowBytes >= static_cast<uint64_t>(m_input.Width()) * 3; }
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
            const int32_t nRows = m_bStaged ? FeedStaged(pSource, lines, pTarget) : FeedDirect(pSource, lines, pTarget);
            // An empty last band is refused by the filter; its flush still follows.
            bFed = nRows >= 0 || bLast;
            const unsigned nWritten = nRows > 0 ? static_cast<unsigned>(nRows) : 0;
            unsigned nFlushed = 0;
            if (bLast)
                nFlushed = Flush(lines, pTarget + static_cast<size_t>(nWritten) * m_output.Stride());
            m_nNextOutput += nWritten + nFlushed;
        }
        m_input.Unlock(pSource);
        m_output.Unlock(pTarget);
        m_nNextInput += lines;
        return bFed;
    }

private:
    // Rows the filter wrote, or -1 when it refused the band.
    int32_t FeedDirect(const unsigned char* pSource, unsigned lines, unsigned char* pTarget)
    {
        const int32_t nBytes = m_filter.Apply(m_input.Width(), lines, m_input.Bpp(), pSource, eFilterStageNext, pTarget);
        return nBytes < 0 ? -1 : static_cast<int32_t>(nBytes / m_nRowBytes);
    }

    int32_t FeedStaged(const unsigned char* pSource, unsigned lines, unsigned char* pTarget)
    {
        if (lines == 0)
            return -1;  // as the filter answers an empty band
        Reserve();
        const size_t nPixelBytes = static_cast<size_t>(m_input.Width()) * 3;
        int32_t nRows = 0;
        for (unsigned k = 0; k < lines; ++k) {
            std::memcpy(m_vSource.data(), pSource + static_cast<size_t>(k) * m_input.Stride(), nPixelBytes);
            const int32_t nBytes = m_filter.Apply(m_input.Width(), 1, m_input.Bpp(), m_vSource.data(),
                                                  eFilterStageNext, m_vTarget.data());
            if (nBytes < 0)
                return -1;
            if (nBytes > 0)
                std::memcpy(pTarget + static_cast<size_t>(nRows++) * m_output.Stride(), m_vTarget.data(), nPixelBytes);
        }
        return nRows;
    }

    // Writes the rows the filter still holds from pTarget on; returns their number.
    unsigned Flush(unsigned lines, unsigned char* pTarget)
    {
        if (!m_bStaged) {
            const int32_t nBytes = m_filter.Apply(m_input.Width(), lines, m_input.Bpp(), nullptr, eFilterStageLast, pTarget);
            return nBytes > 0 ? static_cast<unsigned>(nBytes / m_nRowBytes) : 0;
        }
        Reserve();
        const int32_t nBytes = m_filter.Apply(m_input.Width(), lines, m_input.Bpp(), nullptr, eFilterStageLast,
                                              m_vTarget.data());
        const unsigned nRows = nBytes > 0 ? static_cast<unsigned>(nBytes / m_nRowBytes) : 0;
        const size_t nPixelBytes = static_cast<size_t>(m_input.Width()) * 3;
        for (unsigned k = 0; k < nRows; ++k)
            std::memcpy(pTarget + static_cast<size_t>(k) * m_output.Stride(),
                        m_vTarget.data() + static_cast<size_t>(k) * m_nRowBytes, nPixelBytes);
        return nRows;
    }

    // One source row, and room for the rows of a flush (at most half the
    // window; one row besides for the images too small to hold a window).
    void Reserve()
    {
        if (!m_vSource.empty())
            return;
        // At least one byte: memcpy takes no null pointer, not even for 0 bytes.
        m_vSource.resize(m_nRowBytes + 1);
        m_vTarget.resize(static_cast<size_t>(m_nRowBytes) * (m_filter.GetBufferSize() / 2 + 1) + 1);
    }

    BitmapBuffer& m_input;
    BitmapBuffer& m_output;
    CImageFringeRemoval m_filter;
    uint32_t m_nRowBytes;
    bool m_bStaged;
    unsigned m_nNextInput;
    unsigned m_nNextOutput;
    std::vector<unsigned char> m_vSource;
    std::vector<unsigned char> m_vTarget;
};

// How the band loop ended.
enum ERunEnd { eRunDone, eRunCanceled, eRunFailed };

// Band height: a fiftieth of the image, or the whole image when that would
// give fewer than the minimum rows.
unsigned BandHeight(unsigned height)
{
    const int nBand = static_cast<int>(height / static_cast<double>(c_nBands));
    return nBand < c_nMinBandHeight ? height : static_cast<unsigned>(nBand);
}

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
ERunEnd StreamImage(lua_State* L, const LBitmap* pInput, BitmapBuffer& output)
{
    BitmapBuffer& input = *pInput->GetBitmapBuffer();
    const unsigned nWidth = input.Width();
    const unsigned nStride = input.Stride();
    CBandStream stream(input, output);
    if (!stream.Fits())
        return eRunFailed;
    const unsigned nHeight = input.Height();
    const unsigned nBand = BandHeight(nHeight);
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
int Run(lua_State* L, const LBitmap* pInput) noexcept
{
    const int nTop = lua_gettop(L);
    const char* szReason = nullptr;
    ERunEnd eEnd = eRunFailed;
    try {
        const BitmapBuffer& input = *pInput->GetBitmapBuffer();
        std::unique_ptr<BitmapBuffer> output(new BitmapBuffer(input.Width(), input.Height(), input.Stride(),
                                                              input.Format(), input.Resolution(), 0, nullptr, false));
        eEnd = StreamImage(L, pInput, *output);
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

// FringeRemoval([...,] image): the filtered copy of the last argument, or
// nothing after a FAIL or FALSE status. A value that is not an image raises
// the usual "bad argument" error and sends no status.
int l_FringeRemoval(lua_State* L)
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
    return Run(L, pInput);
}

int register_in_engine(lua_State* L)
{
    lua_pushcclosure(L, l_FringeRemoval, 0);
    lua_setfield(L, LUA_GLOBALSINDEX, c_szName);
    std::cout << "registered - FringeRemoval plug-in" << std::endl;
    return 0;
}
