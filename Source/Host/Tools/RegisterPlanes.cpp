#include "RegisterPlanes.h"

#include "BitmapMetadata.h"
#include "Cancel.h"
#include "CodecThreads.h"
#include "LuaBitmap.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <thread>

namespace kel {
namespace tools {

namespace {

// Fewer rows than this a part are not worth a thread.
constexpr unsigned c_nLeastPartRows = 64;

// A part of the rows and the rows around it as they were before the move.
struct SPart {
    unsigned nFrom = 0, nTo = 0;
    std::vector<uint8_t> vAbove, vBelow;
    CChannelShift::SSavedRows above, below;
};

void Save(const BitmapBuffer& page, size_t rowBytes, unsigned first, unsigned end, std::vector<uint8_t>* pCopy,
          CChannelShift::SSavedRows* pSaved)
{
    pCopy->resize(rowBytes * (end - first));
    for (unsigned y = first; y < end; ++y)
        std::memcpy(pCopy->data() + (y - first) * rowBytes, page.Row(y), rowBytes);
    pSaved->pRows = pCopy->data();
    pSaved->nFirst = first;
    pSaved->nCount = end - first;
    pSaved->nStride = rowBytes;
}

} // namespace

EMoveEnd MovePlanesInPlace(BitmapBuffer& page, const std::vector<SRegistrationBand>& vBands, unsigned nThreads,
                           const std::function<bool()>& cancelled, const char** pFailure) noexcept
{
    *pFailure = nullptr;
    try {
        CChannelShift shift;
        if (!shift.SetPlan(page.Width(), page.Height(), vBands)) {
            *pFailure = "the bands do not fit the page";
            return eMoveFailed;
        }
        if (!shift.ChangesAny())
            return eMoveDone;
        const ImageFormat format = page.Format();
        if (format != eImageFormatRGB24 && format != eImageFormatRGB48 && format != eImageFormatRGBA64) {
            *pFailure = "the page is neither 24-bit nor 16-bit colour";
            return eMoveFailed;
        }
        const SPixelLayout& layout = PixelLayoutOf(format);
        const bool deep = format != eImageFormatRGB24;
        const size_t stride = page.Stride();
        if (deep && (stride % 2 != 0 || reinterpret_cast<uintptr_t>(page.Data()) % 2 != 0)) {
            *pFailure = "the page's rows are not aligned for 16-bit samples";
            return eMoveFailed;
        }
        const unsigned samples = deep ? layout.nSamples : 3;
        const unsigned sampleBytes = deep ? 2 : 1;
        const size_t rowBytes = size_t(page.Width()) * samples * sampleBytes;
        const unsigned height = page.Height();
        const unsigned margin = shift.ResampleMargin();

        // Parts of near-equal rows; each keeps the rows around it that its
        // neighbours move, as they are now.
        const unsigned parts = std::max(1u, std::min(nThreads, height / c_nLeastPartRows));
        std::vector<SPart> vParts(parts);
        for (unsigned p = 0; p < parts; ++p) {
            SPart& part = vParts[p];
            part.nFrom = static_cast<unsigned>(uint64_t(p) * height / parts);
            part.nTo = static_cast<unsigned>(uint64_t(p + 1) * height / parts);
            if (p > 0)
                Save(page, rowBytes, part.nFrom > margin ? part.nFrom - margin : 0, part.nFrom, &part.vAbove,
                     &part.above);
            if (p + 1 < parts)
                Save(page, rowBytes, part.nTo, std::min<unsigned>(height, part.nTo + margin), &part.vBelow,
                     &part.below);
        }
        std::atomic<bool> stop(false), outOfMemory(false);
        const std::function<bool(unsigned)> goOn = [&](unsigned) {
            if (stop.load(std::memory_order_relaxed))
                return false;
            if (cancelled && cancelled()) {
                stop = true;
                return false;
            }
            return true;
        };
        std::atomic<bool> cancelledSeen(false);
        const auto move = [&](const SPart& part) {
            try {
                if (!shift.ResampleInPlace(page.Data(), stride, sampleBytes, layout.nSamples,
                                           static_cast<unsigned>(layout.anOffset[0]),
                                           static_cast<unsigned>(layout.anOffset[2]), part.nFrom, part.nTo,
                                           part.above, part.below, goOn))
                    cancelledSeen = true;
            } catch (...) {
                outOfMemory = true;
                stop = true;
            }
        };
        std::vector<std::thread> vThreads;
        try {
            for (unsigned p = 1; p < parts; ++p)
                vThreads.emplace_back(move, std::cref(vParts[p]));
        } catch (...) {
            // No thread to be had: the rest on this one.
            for (unsigned p = static_cast<unsigned>(vThreads.size()) + 1; p < parts; ++p)
                move(vParts[p]);
        }
        move(vParts[0]);
        for (std::thread& t : vThreads)
            t.join();
        if (outOfMemory) {
            *pFailure = "not enough memory";
            return eMoveFailed;
        }
        return stop || cancelledSeen ? eMoveCancelled : eMoveDone;
    } catch (const std::exception&) {
        *pFailure = "not enough memory";
        return eMoveFailed;
    }
}

namespace {

// What RegisterPlanes reads of ChannelRegistration's table, band by band.
struct SMeasuredBand {
    lua_Number nTop, nRows;
    int abApplied[2];
    lua_Number aX[2], aY[2];
};

const char* MoveMeasured(BitmapBuffer& page, const SMeasuredBand* pBands, size_t nBands, bool* pCancelled) noexcept
{
    *pCancelled = false;
    try {
        std::vector<SRegistrationBand> vBands(nBands);
        for (size_t k = 0; k < nBands; ++k) {
            const SMeasuredBand& in = pBands[k];
            if (!(in.nTop >= 0 && in.nTop <= 4294967295.0 && in.nRows >= 0 && in.nRows <= 4294967295.0))
                return "the bands do not fit the page";
            vBands[k].nTop = static_cast<unsigned>(in.nTop);
            vBands[k].nRows = static_cast<unsigned>(in.nRows);
            for (int plane = 0; plane < 2; ++plane) {
                SPlaneShift& s = vBands[k].aPlanes[plane];
                s.bApplied = in.abApplied[plane] != 0;
                s.dAppliedX = s.bApplied ? in.aX[plane] : 0.0;
                s.dAppliedY = s.bApplied ? in.aY[plane] : 0.0;
            }
        }
        const char* failure = nullptr;
        const EMoveEnd end = MovePlanesInPlace(page, vBands, kel::imageio::CodecThreads(),
                                               [] { return TakeOwnCancelRequest(); }, &failure);
        *pCancelled = end == eMoveCancelled;
        return end == eMoveFailed ? failure : nullptr;
    } catch (const std::exception&) {
        return "not enough memory";
    }
}

} // namespace

int RegisterPlanes(lua_State* L)
{
    BitmapBuffer* page = kel::lua::ToImage(L, 1);
    luaL_argcheck(L, page != nullptr, 1, "image expected");
    luaL_argcheck(L, page->Format() == eImageFormatRGB24 || page->Format() == eImageFormatRGB48 ||
                         page->Format() == eImageFormatRGBA64,
                  1, "24-bit or 16-bit colour image expected");
    luaL_argcheck(L, !page->IsLocked(), 1, "image is locked");
    luaL_checktype(L, 2, LUA_TTABLE);
    lua_getfield(L, 2, "bands");
    luaL_argcheck(L, lua_istable(L, -1), 2, "bands expected");
    const size_t nBands = lua_objlen(L, -1);
    SMeasuredBand* pBands = static_cast<SMeasuredBand*>(lua_newuserdata(L, nBands * sizeof(SMeasuredBand) + 1));
    static const char* const c_aPlanes[2] = {"red", "blue"};
    for (size_t k = 0; k < nBands; ++k) {
        lua_rawgeti(L, -2, static_cast<int>(k) + 1);
        luaL_argcheck(L, lua_istable(L, -1), 2, "bands must be tables");
        SMeasuredBand& band = pBands[k];
        lua_getfield(L, -1, "top");
        band.nTop = lua_isnumber(L, -1) ? lua_tonumber(L, -1) : -1;
        lua_getfield(L, -2, "rows");
        band.nRows = lua_isnumber(L, -1) ? lua_tonumber(L, -1) : -1;
        lua_pop(L, 2);
        for (int plane = 0; plane < 2; ++plane) {
            band.abApplied[plane] = 0;
            band.aX[plane] = band.aY[plane] = 0;
            lua_getfield(L, -1, c_aPlanes[plane]);
            if (lua_istable(L, -1)) {
                lua_getfield(L, -1, "applied");
                if (lua_istable(L, -1)) {
                    lua_getfield(L, -1, "x");
                    lua_getfield(L, -2, "y");
                    band.abApplied[plane] = 1;
                    band.aX[plane] = lua_tonumber(L, -2);
                    band.aY[plane] = lua_tonumber(L, -1);
                    lua_pop(L, 2);
                }
                lua_pop(L, 1);
            }
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
    }
    bool cancelled = false;
    const char* failure = MoveMeasured(*page, pBands, nBands, &cancelled);
    if (failure) {
        lua_pushnil(L);
        lua_pushstring(L, failure);
        return 2;
    }
    lua_pushboolean(L, !cancelled);
    return 1;
}

} // namespace tools
} // namespace kel
