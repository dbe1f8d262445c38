// What the image commands of the plug-in family share: the input check, the
// output image made after the input, the hand-over of the result to Lua and
// the closing status text.
//
// A command is split in two. Its lua_CFunction does everything that may raise
// a Lua error (the argument checks, kelCheckInput) while no C++ object is
// alive, pushes its hand-over function and calls kelRunCommand, the C++ body.
// That lets no exception out and raises no Lua error: the only Lua calls in it
// that could (the hand-over) run under lua_pcall. So no longjmp crosses a
// frame with live destructors, and no C++ exception reaches the interpreter,
// which Debian builds as C.
//
// File-local like OutProgress.h: each library that includes it has its own copy.
#ifndef KEL_PLUGIN_RUN_H
#define KEL_PLUGIN_RUN_H

extern "C" {
#include <lua.h>
}

#include <atomic>
#include <memory>
#include <new>

#include "BitmapBuffer.h"
#include "LBitmap.h"
#include "OutputStuff.h"

// Claims a command's run for its scope; Claimed() is false when one is
// already under way in this process. A CallBack that called the command
// again would nest runs (and C stack) without bound, and the progress
// throttle is not for two runs at once.
class CRunClaim {
public:
    explicit CRunClaim(std::atomic<bool>& running) : m_running(running), m_bClaimed(!running.exchange(true)) {}
    ~CRunClaim()
    {
        if (m_bClaimed)
            m_running.store(false);
    }
    CRunClaim(const CRunClaim&) = delete;
    CRunClaim& operator=(const CRunClaim&) = delete;
    bool Claimed() const { return m_bClaimed; }

private:
    std::atomic<bool>& m_running;
    bool m_bClaimed;
};

// How a command's band work ended.
enum ERunEnd { eRunDone, eRunCanceled, eRunFailed };

// The image argument at nArg, or null after a FAIL status. szFreed is the
// reason given for an image that was freed; with null such an image is
// refused like any image that is not 24-bit RGB.
static inline LBitmap* kelCheckInput(lua_State* L, const char* szName, int nArg, const char* szFreed)
{
    LBitmap* pInput = checkBitmap(L, nArg);
    if (pInput == nullptr) {
        outFAIL(L, szName);
        return nullptr;
    }
    if (szFreed != nullptr && pInput->GetBitmapBuffer() == nullptr) {
        outFAIL(L, szName, szFreed);
        return nullptr;
    }
    if (pInput->format() != eImageFormatRGB24) {
        outFAIL(L, szName, "Only RGB images supported.");
        return nullptr;
    }
    return pInput;
}

// Whether the script's userdata block still holds an image of the geometry
// the run started with: the script's CallBack runs between bands and may
// free or replace it.
static inline bool kelSameImage(const LBitmap* pInput, const BitmapBuffer& input, unsigned width, unsigned height,
                                unsigned stride)
{
    return pInput->GetBitmapBuffer() == &input && input.Width() == width && input.Height() == height &&
           input.Stride() == stride && input.Format() == eImageFormatRGB24;
}

// What a command's hand-over function gets as its one argument (a light
// userdata); pContext is the command's own.
struct SHandOver {
    BitmapBuffer* pImage;
    const void* pContext;
    bool bOwnedByLua;  // the userdata holds the image, its __gc frees it
};

// For the hand-over function, under lua_pcall: wraps the output image in a
// new userdata on the stack. False when the userdata could not take it; the
// image is the command's then.
static inline bool kelHandOverImage(lua_State* L, SHandOver* pHandOver)
{
    try {
        pushBitmap(L, pHandOver->pImage);
    } catch (...) {
        // Only the debug log can throw, before the metatable is set: the new
        // block has no __gc yet, so the image stays the command's.
        LBitmap* pBlock = static_cast<LBitmap*>(lua_touserdata(L, -1));
        if (pBlock != nullptr && pBlock->GetBitmapBuffer() == pHandOver->pImage)
            pBlock->m_pBitmapBuffer = nullptr;
        return false;
    }
    pHandOver->bOwnedByLua = true;
    accountBitmap(L, *pHandOver->pImage);
    return true;
}

// The C++ body of a command; returns the number of Lua results (nResults or
// 0). The stack holds the arguments and, on top, the hand-over function,
// which leaves nResults values. work(output) fills the output image, made
// with the input's geometry, and returns how it ended.
template <class TWork>
static int kelRunCommand(lua_State* L, const char* szName, const LBitmap* pInput, int nResults, const void* pContext,
                         TWork work) noexcept
{
    static const char c_szOutOfMemory[] = "Out of memory.";
    const int nTop = lua_gettop(L);
    const char* szReason = nullptr;
    ERunEnd eEnd = eRunFailed;
    try {
        const BitmapBuffer& input = *pInput->GetBitmapBuffer();
        std::unique_ptr<BitmapBuffer> output(new BitmapBuffer(input.Width(), input.Height(), input.Stride(),
                                                              input.Format(), input.Resolution(),
                                                              input.YResolution(), nullptr, false));
        eEnd = work(*output);
        if (eEnd == eRunDone) {
            SHandOver handOver = {output.get(), pContext, false};
            lua_pushvalue(L, nTop);
            lua_pushlightuserdata(L, &handOver);
            const int nStatus = lua_pcall(L, 1, nResults, 0);
            if (handOver.bOwnedByLua)
                output.release();
            if (nStatus == 0 && handOver.bOwnedByLua) {
                outOK(L, szName);
                return nResults;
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
        outFALSE(L, szName);
    else if (szReason != nullptr)
        outFAIL(L, szName, szReason);
    else
        outFAIL(L, szName);
    return 0;
}

#endif // KEL_PLUGIN_RUN_H
