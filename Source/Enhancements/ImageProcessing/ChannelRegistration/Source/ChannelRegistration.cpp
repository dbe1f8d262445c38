// The ChannelRegistration plug-in: registration with the host's Lua state and
// the ChannelRegistration([options,] image) command, which moves the red and
// blue planes of a scan back onto the green one.
//
// Split in two like the FringeRemoval command (PluginRun.h).
extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <iostream>

#include "BitmapBuffer.h"
#include "ChannelShift.h"
#include "LBitmap.h"
#include "OutProgress.h"
#include "OutputStuff.h"
#include "PluginRun.h"
#include "RegistrationTable.h"

#define KEL_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

KEL_PLUGIN_EXPORT int register_in_engine(lua_State* L);
KEL_PLUGIN_EXPORT int l_ChannelRegistration(lua_State* L);

namespace {

const char c_szName[] = "ChannelRegistration";
const char c_szFreed[] = "image was freed";
const char c_szAlreadyRunning[] = "already running";

// Set while a run of the command is under way in this process.
std::atomic<bool> g_bRunning(false);

// Rows [first, first + count) of a band widened by margin, clipped to the page.
void Widen(unsigned top, unsigned rows, unsigned margin, unsigned height, unsigned* pFirst, unsigned* pCount)
{
    const unsigned nFirst = top > margin ? top - margin : 0;
    const uint64_t nEnd = std::min<uint64_t>(static_cast<uint64_t>(top) + rows + margin, height);
    *pFirst = nFirst;
    *pCount = static_cast<unsigned>(nEnd - nFirst);
}

// The measuring pass, with a progress report (nFrom to nTo %) and a
// cancellation poll before every band. pInput is the script's userdata block:
// a CallBack may free the input between bands, which ends the run.
ERunEnd MeasureImage(lua_State* L, const LBitmap* pInput, CChannelShift& shift, CChannelShift::EMode mode, int nFrom,
                     int nTo)
{
    BitmapBuffer& input = *pInput->GetBitmapBuffer();
    const unsigned nWidth = input.Width();
    const unsigned nHeight = input.Height();
    const unsigned nStride = input.Stride();
    shift.Create(nWidth, nHeight, input.Resolution(), input.YResolution(), mode);
    const unsigned nBands = shift.BandCount();
    for (unsigned k = 0; k < nBands; ++k) {
        const SRegistrationBand& band = shift.Bands()[k];
        if (!outProgress(L, c_szName, nFrom + static_cast<int>(band.nTop * static_cast<double>(nTo - nFrom) / nHeight)))
            return eRunCanceled;
        if (!kelSameImage(pInput, input, nWidth, nHeight, nStride) || nWidth == 0)
            return eRunFailed;
        unsigned nFirst, nCount;
        Widen(band.nTop, band.nRows, shift.MeasureMargin(), nHeight, &nFirst, &nCount);
        const unsigned char* pRows = input.Lock(nFirst, nCount);
        if (pRows == nullptr)
            return eRunFailed;
        shift.Measure(k, pRows, nFirst, nCount, nStride);
        input.Unlock(pRows);
    }
    shift.Plan();
    return eRunDone;
}

// Two passes over the bands, each with a progress report and cancellation
// poll before every band: the first measures (0 to 49 %), the second moves
// the planes (50 to 99 %).
ERunEnd RegisterImage(lua_State* L, const LBitmap* pInput, BitmapBuffer& output, CChannelShift& shift,
                      CChannelShift::EMode mode)
{
    const ERunEnd eMeasured = MeasureImage(L, pInput, shift, mode, 0, 50);
    if (eMeasured != eRunDone)
        return eMeasured;
    BitmapBuffer& input = *pInput->GetBitmapBuffer();
    const unsigned nWidth = input.Width();
    const unsigned nHeight = input.Height();
    const unsigned nStride = input.Stride();
    const unsigned nBands = shift.BandCount();
    for (unsigned k = 0; k < nBands; ++k) {
        const SRegistrationBand& band = shift.Bands()[k];
        if (!outProgress(L, c_szName, 50 + static_cast<int>(band.nTop * 50.0 / nHeight)))
            return eRunCanceled;
        if (!kelSameImage(pInput, input, nWidth, nHeight, nStride))
            return eRunFailed;
        unsigned nFirst, nCount;
        Widen(band.nTop, band.nRows, shift.ResampleMargin(), nHeight, &nFirst, &nCount);
        const unsigned char* pRows = input.Lock(nFirst, nCount);
        unsigned char* pTarget = pRows != nullptr ? output.Lock(band.nTop, band.nRows) : nullptr;
        if (pTarget != nullptr)
            shift.Resample(k, pRows, nFirst, nCount, nStride, pTarget, output.Stride());
        input.Unlock(pRows);
        output.Unlock(pTarget);
        if (pTarget == nullptr)
            return eRunFailed;
    }
    return eRunDone;
}

// The output is written in full, row after row: asking for large pages
// spares the kernel most of its page faults on an image of tens of
// megabytes. Only advice; where it is not taken nothing changes.
void AdviseLargePages(BitmapBuffer& output)
{
#ifdef MADV_HUGEPAGE
    const uintptr_t nHuge = uintptr_t(2) << 20;
    const uintptr_t nStart = reinterpret_cast<uintptr_t>(output.Data());
    const uintptr_t nEnd = nStart + static_cast<uintptr_t>(output.Stride()) * output.Height();
    const uintptr_t nFirst = (nStart + nHuge - 1) & ~(nHuge - 1);
    const uintptr_t nLast = nEnd & ~(nHuge - 1);
    if (nLast > nFirst)
        madvise(reinterpret_cast<void*>(nFirst), nLast - nFirst, MADV_HUGEPAGE);
#else
    (void)output;
#endif
}

// The hand-over's context: what was measured, for the table.
struct SRegistrationResult {
    const CChannelShift* pShift;
    const char* szMode;
};

// Runs under lua_pcall: pushes the image, then the table of what was
// measured. A memory error anywhere leaves the image to the collector.
int HandOver(lua_State* L)
{
    SHandOver* pHandOver = static_cast<SHandOver*>(lua_touserdata(L, 1));
    if (!kelHandOverImage(L, pHandOver))
        return 0;
    const SRegistrationResult& result = *static_cast<const SRegistrationResult*>(pHandOver->pContext);
    kel::registration::PushMeasured(L, *result.pShift, result.szMode);
    return 2;
}

// Runs under lua_pcall: pushes the table alone (measure = true).
int HandOverFound(lua_State* L)
{
    const SRegistrationResult& result = *static_cast<const SRegistrationResult*>(lua_touserdata(L, 1));
    kel::registration::PushMeasured(L, *result.pShift, result.szMode);
    return 1;
}

// measure = true: the measuring pass alone (0 to 99 %), no image made; the
// C++ body as kelRunCommand is for the other commands. The stack holds the
// arguments and, on top, HandOverFound.
int RunMeasure(lua_State* L, const LBitmap* pInput, CChannelShift::EMode mode) noexcept
{
    static const char c_szOutOfMemory[] = "Out of memory.";
    const int nTop = lua_gettop(L);
    const char* szReason = nullptr;
    ERunEnd eEnd = eRunFailed;
    try {
        CChannelShift shift;
        const SRegistrationResult result = {&shift, mode == CChannelShift::eModeAuto ? "auto" : "on"};
        eEnd = MeasureImage(L, pInput, shift, mode, 0, 100);
        if (eEnd == eRunDone) {
            lua_pushvalue(L, nTop);
            lua_pushlightuserdata(L, const_cast<SRegistrationResult*>(&result));
            if (lua_pcall(L, 1, 1, 0) == 0) {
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
    lua_settop(L, nTop);
    if (eEnd == eRunCanceled)
        outFALSE(L, c_szName);
    else if (szReason != nullptr)
        outFAIL(L, c_szName, szReason);
    else
        outFAIL(L, c_szName);
    return 0;
}

int Run(lua_State* L, const LBitmap* pInput, CChannelShift::EMode mode) noexcept
{
    CChannelShift shift;
    const SRegistrationResult result = {&shift, mode == CChannelShift::eModeAuto ? "auto" : "on"};
    return kelRunCommand(L, c_szName, pInput, 2, &result, [&](BitmapBuffer& output) {
        AdviseLargePages(output);
        return RegisterImage(L, pInput, output, shift, mode);
    });
}

} // namespace

// ChannelRegistration([options,] image): the registered copy of the last
// argument and a table of what was measured, or nothing after a FAIL or FALSE
// status. A table as the first of two or more arguments holds options:
// mode = "auto" (the default: confident shifts of 0.1 px or more) or "on"
// (every measured shift); measure = true returns the table alone, for a host
// that moves the planes itself. Other leading arguments are ignored.
int l_ChannelRegistration(lua_State* L)
{
    const int nArg = lua_gettop(L) > 0 ? lua_gettop(L) : 1;
    CChannelShift::EMode eMode = CChannelShift::eModeAuto;
    bool bMeasure = false;
    if (nArg >= 2 && lua_istable(L, 1)) {
        lua_getfield(L, 1, "measure");
        luaL_argcheck(L, lua_isnil(L, -1) || lua_isboolean(L, -1), 1, "measure must be a boolean");
        bMeasure = lua_toboolean(L, -1) != 0;
        lua_pop(L, 1);
        lua_getfield(L, 1, "mode");
        if (!lua_isnil(L, -1)) {
            const char* szMode = lua_tostring(L, -1);
            const bool bAuto = szMode != nullptr && std::strcmp(szMode, "auto") == 0;
            const bool bOn = szMode != nullptr && std::strcmp(szMode, "on") == 0;
            luaL_argcheck(L, bAuto || bOn, 1, "mode must be 'auto' or 'on'");
            eMode = bOn ? CChannelShift::eModeAlways : CChannelShift::eModeAuto;
        }
        lua_pop(L, 1);
    }
    if (g_bRunning.load()) {
        outFAIL(L, c_szName, c_szAlreadyRunning);
        return 0;
    }
    const LBitmap* pInput = kelCheckInput(L, c_szName, nArg, c_szFreed);
    if (pInput == nullptr)
        return 0;
    lua_pushcfunction(L, bMeasure ? HandOverFound : HandOver);
    // No Lua error can be raised from here on, so the claim's destructor runs.
    const CRunClaim claim(g_bRunning);
    if (!claim.Claimed()) {
        lua_pop(L, 1);
        outFAIL(L, c_szName, c_szAlreadyRunning);
        return 0;
    }
    return bMeasure ? RunMeasure(L, pInput, eMode) : Run(L, pInput, eMode);
}

int register_in_engine(lua_State* L)
{
    lua_pushcclosure(L, l_ChannelRegistration, 0);
    lua_setfield(L, LUA_GLOBALSINDEX, c_szName);
    std::cout << "registered - ChannelRegistration plug-in" << std::endl;
    return 0;
}
