/*
 * Measures how far a page's colour planes lie apart and moves them, each on a pool of threads that
 * includes the caller's. The measuring side feeds a queue of ranking and tile jobs until every
 * band is settled, then plans the shifts and hands them to Lua as a table. The moving side reads
 * such a table back into plain structs, turns them into bands and resamples the page in place,
 * part by part. Both Lua entry points check their arguments before any C++ object with a
 * destructor exists, and leave the threaded work to noexcept helpers that answer with a reason
 * text or null.
 */
#include "RegisterPlanes.h"

#include "BitmapMetadata.h"
#include "Cancel.h"
#include "CodecThreads.h"
#include "LuaBitmap.h"
#include "RegistrationTable.h"

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

namespace kel {
namespace tools {

namespace {

// Fewer rows than this a part are not worth a thread.
constexpr unsigned c_nLeastPartRows = 64;

// A part of the rows and the rows around it as they were before the move.
struct SPart {
    // Half-open range: nFrom belongs to the part, nTo is the next part's first row.
    unsigned nFrom = 0, nTo = 0;
    // above and below point into these vectors, so a part must stay where it is once Save has
    // filled it.
    std::vector<uint8_t> vAbove, vBelow;
    CChannelShift::SSavedRows above, below;
};

// Copies rows first to end - 1 tightly packed, without the page's row padding, which is why the
// saved stride is rowBytes and not the page's own. An empty range gives a count of 0.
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

// The move is done in place, so a cancelled or failed run may leave some rows moved and others
// not. cancelled may be empty; otherwise it is called from several threads at once and must bear
// that.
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
        // Asked before the format is looked at: a page with nothing to move is done whatever its
        // format.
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
        // Both must be even, as row y starts at the base plus y strides: an even base with a
        // stride of 601 would put row 1 on an odd address.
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
        // Sized once and not grown afterwards, so the threads' references to the parts and the
        // pointers inside them hold. The count comes from the rows too: 1000 rows on 8 threads
        // make 8 parts of 125, 100 rows make one part, and 50 rows give 0, which is raised to 1.
        std::vector<SPart> vParts(parts);
        for (unsigned p = 0; p < parts; ++p) {
            SPart& part = vParts[p];
            // Multiplied in 64 bits so that a tall page cannot overflow. Each part ends where the
            // next begins: 1000 rows in 3 parts split at 333 and 666.
            part.nFrom = static_cast<unsigned>(uint64_t(p) * height / parts);
            part.nTo = static_cast<unsigned>(uint64_t(p + 1) * height / parts);
            // All copies are taken in this loop, before the first thread starts; a copy taken
            // later could hold rows already moved. The first part has nothing above it and the
            // last nothing below, and the ranges are cut at the page's edges, which also keeps
            // nFrom - margin from wrapping below 0.
            if (p > 0)
                Save(page, rowBytes, part.nFrom > margin ? part.nFrom - margin : 0, part.nFrom, &part.vAbove,
                     &part.above);
            if (p + 1 < parts)
                Save(page, rowBytes, part.nTo, std::min<unsigned>(height, part.nTo + margin), &part.vBelow,
                     &part.below);
        }
        std::atomic<bool> stop(false), outOfMemory(false);
        // Asked by the resampling as it goes. The thread that learns of the cancelling sets stop,
        // so the others end at their next question without asking cancelled themselves.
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
        // Catches everything, since an exception leaving a thread's function would end the
        // process. A failure also sets stop, so that the other parts don't run on for nothing.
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
            // Part 0 is left for the calling thread. If thread 3 of parts 0 to 3 can't be started,
            // vThreads holds 2 and the handler goes on with part 3, so no part is skipped or done
            // twice.
            for (unsigned p = 1; p < parts; ++p)
                vThreads.emplace_back(move, std::cref(vParts[p]));
        } catch (...) {
            // No thread to be had: the rest on this one.
            for (unsigned p = static_cast<unsigned>(vThreads.size()) + 1; p < parts; ++p)
                move(vParts[p]);
        }
        move(vParts[0]);
        // The threads use this function's locals by reference and must have ended before it
        // returns.
        for (std::thread& t : vThreads)
            t.join();
        // Tested before the cancelling, because a failure sets stop as well and would otherwise be
        // reported as cancelled.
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

// Tiles of a band measured at once to begin with: a band is never settled
// by fewer (CChannelShift::Enough), so these are always needed.
constexpr size_t c_nFirstTiles = 4;

// The measuring pass as work for a pool of threads: a band's ranking, then
// its first tiles at once, then one tile after another until the band has
// enough, then its shifts. The tiles a band measures, and the order Settle
// reads them in, are the serial pass's whatever the threads do, so every
// figure is the serial pass's too. A failure anywhere stops every thread.
class CMeasuring {
public:
    // Queues one ranking job a band; the tile jobs follow from those. The shift must have been
    // created already, as its band count sizes everything here, and the page, the shift and the
    // function are kept by reference and must outlive this object.
    CMeasuring(const BitmapBuffer& page, CChannelShift& shift, const std::function<bool()>& cancelled)
        : m_page(page), m_shift(shift), m_cancelled(cancelled), m_vBands(shift.BandCount())
    {
        for (unsigned k = 0; k < shift.BandCount(); ++k)
            m_dJobs.push_back({k, c_nRank});
    }

    // Takes work until every band is measured or the measuring stops.
    void Work()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            if (m_bStop || m_nBandsDone == m_vBands.size())
                break;
            // An empty queue is not the end: a job running on another thread may still bring more.
            // After each wake-up the loop tests everything again, so a needless one does no harm.
            if (m_dJobs.empty()) {
                m_ready.wait(lock);
                continue;
            }
            const SJob job = m_dJobs.front();
            m_dJobs.pop_front();
            // The measuring itself runs unlocked, or the threads would take turns. Every way out
            // of this stretch takes the lock again before touching the shared flags.
            lock.unlock();
            bool bDone = false;
            try {
                if (m_cancelled && m_cancelled()) {
                    lock.lock();
                    m_bCancelled = m_bStop = true;
                    break;
                }
                bDone = Do(job);
            } catch (...) {
                lock.lock();
                m_bOutOfMemory = m_bStop = true;
                break;
            }
            lock.lock();
            try {
                Done(job, bDone);
            } catch (...) {
                m_bOutOfMemory = m_bStop = true;
                break;
            }
        }
        // Each leaving thread wakes the sleepers so that they see the stop or the last band done;
        // otherwise they could wait for good and the join with them.
        lock.unlock();
        m_ready.notify_all();
    }

    // Read without the lock, so ask these after all the threads are joined.
    bool Cancelled() const { return m_bCancelled; }
    bool OutOfMemory() const { return m_bOutOfMemory; }

private:
    // The largest size_t, which no tile's index reaches.
    static constexpr size_t c_nRank = static_cast<size_t>(-1);
    struct SJob {
        unsigned nBand;
        size_t nTile;  // c_nRank: rank the band's tiles
    };
    struct SBand {
        std::vector<CChannelShift::SBandTile> vTiles;
        // Tiles 0 to nScheduled - 1 are out or measured. While nPending is above 0 the band cannot
        // be judged.
        size_t nScheduled = 0;  // tiles given out, the first ones
        size_t nPending = 0;    // of them, not yet measured
    };

    // The job's work, without the lock. True when it is the ranking of a
    // band with nothing to measure.
    bool Do(const SJob& job)
    {
        // The rows this band's measuring needs; pRows points at row nFirst, not at the page's top.
        unsigned nFirst, nCount;
        m_shift.MeasureRows(job.nBand, &nFirst, &nCount);
        const uint8_t* pRows = m_page.Row(nFirst);
        SBand& band = m_vBands[job.nBand];
        if (job.nTile == c_nRank) {
            // Fills vTiles while no other job of the band exists. Tile jobs come after it and each
            // writes to its own element, so the vector needs no lock as long as nothing resizes it
            // meanwhile.
            m_shift.RankTiles(job.nBand, pRows, nFirst, nCount, m_page.Stride(), &band.vTiles);
            return band.vTiles.empty();
        }
        m_shift.MeasureBandTile(job.nBand, pRows, nFirst, nCount, m_page.Stride(), &band.vTiles[job.nTile]);
        return false;
    }

    // Under the lock: the work the job's outcome calls for.
    void Done(const SJob& job, bool bNothing)
    {
        SBand& band = m_vBands[job.nBand];
        const size_t nTiles = band.vTiles.size();
        if (job.nTile == c_nRank) {
            if (bNothing) {
                Finish(job.nBand);
                return;
            }
            // A band's next tiles go before the bands still to rank: its
            // shifts are the sooner done.
            band.nScheduled = std::min(c_nFirstTiles, nTiles);
            band.nPending = band.nScheduled;
            // Pushed in reverse, so that tile 0 ends up at the front. A band of 10 tiles gives out
            // 0 to 3, a band of 3 gives out all of them.
            for (size_t i = band.nScheduled; i-- > 0;)
                m_dJobs.push_front({job.nBand, i});
            m_ready.notify_all();
            return;
        }
        // The last tile of a batch to come in decides for the band, whichever it is, so Enough and
        // Settle see no tile that is still being measured.
        if (--band.nPending > 0)
            return;
        if (CChannelShift::Enough(band.vTiles.data(), band.nScheduled, nTiles)) {
            Finish(job.nBand);
            return;
        }
        band.nPending = 1;
        // One more tile, alone: after the first 4 of 10 this gives out index 4 and makes
        // nScheduled 5. It relies on Enough saying yes once all tiles are scheduled, as the index
        // would otherwise run past vTiles.
        m_dJobs.push_front({job.nBand, band.nScheduled++});
        m_ready.notify_one();
    }

    // Called under the lock, once a band. A band without tiles comes here with nScheduled at 0.
    void Finish(unsigned k)
    {
        SBand& band = m_vBands[k];
        m_shift.Settle(k, band.vTiles.data(), band.nScheduled);
        // The swap gives the memory back now, which clear() would not, so finished bands don't
        // hold their tiles until the end.
        std::vector<CChannelShift::SBandTile>().swap(band.vTiles);
        if (++m_nBandsDone == m_vBands.size())
            m_ready.notify_all();
    }

    const BitmapBuffer& m_page;
    CChannelShift& m_shift;
    const std::function<bool()>& m_cancelled;
    // Guards the queue, the counters and the flags below, and the bands' nScheduled and nPending.
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<SJob> m_dJobs;
    std::vector<SBand> m_vBands;
    size_t m_nBandsDone = 0;
    bool m_bStop = false;
    bool m_bCancelled = false;
    bool m_bOutOfMemory = false;
};

} // namespace

// Fills *pShift from the page: created first, then measured band by band, then planned. After a
// cancelled or failed run Plan has not been called, so the shift is not ready for use.
EMoveEnd MeasureShifts(const BitmapBuffer& page, CChannelShift::EMode mode, unsigned nThreads,
                       const std::function<bool()>& cancelled, CChannelShift* pShift, const char** pFailure) noexcept
{
    *pFailure = nullptr;
    try {
        if (page.Format() != eImageFormatRGB24) {
            *pFailure = "the page is not 24-bit colour";
            return eMoveFailed;
        }
        pShift->Create(page.Width(), page.Height(), page.Resolution(), page.YResolution(), mode);
        CMeasuring measuring(page, *pShift, cancelled);
        // Every band has at least a few tiles to measure at once.
        const unsigned threads =
            std::max(1u, std::min<unsigned>(nThreads, static_cast<unsigned>(c_nFirstTiles) * pShift->BandCount()));
        std::vector<std::thread> vThreads;
        try {
            for (unsigned t = 1; t < threads; ++t)
                vThreads.emplace_back([&measuring] { measuring.Work(); });
        } catch (...) {
            // No more threads to be had: those there are share the work.
        }
        measuring.Work();
        for (std::thread& t : vThreads)
            t.join();
        if (measuring.OutOfMemory()) {
            *pFailure = "not enough memory";
            return eMoveFailed;
        }
        if (measuring.Cancelled())
            return eMoveCancelled;
        // Needs every band settled, which holds here: without a stop, Work returns when the last
        // band is done.
        pShift->Plan();
        return eMoveDone;
    } catch (const std::exception&) {
        *pFailure = "not enough memory";
        return eMoveFailed;
    }
}

namespace {

// Runs under lua_pcall: pushes the table of what was measured.
int PushMeasuredTable(lua_State* L)
{
    // Takes its two arguments as light userdata, the shift and the mode's name, both of which stay
    // the caller's.
    const CChannelShift* pShift = static_cast<const CChannelShift*>(lua_touserdata(L, 1));
    const char* szMode = static_cast<const char*>(lua_touserdata(L, 2));
    kel::registration::PushMeasured(L, *pShift, szMode);
    return 1;
}

// With PushMeasuredTable on top of the stack: its table pushed, or the
// reason there is none. *pCancelled when cancelled.
const char* MeasureAndPush(lua_State* L, const BitmapBuffer& page, CChannelShift::EMode mode,
                           bool* pCancelled) noexcept
{
    static const char c_szAuto[] = "auto", c_szOn[] = "on";
    *pCancelled = false;
    // Index of the function to call. On success the table lies just above it; on an error the
    // stack is cut back to this height.
    const int top = lua_gettop(L);
    try {
        CChannelShift shift;
        const char* failure = nullptr;
        const EMoveEnd end = MeasureShifts(page, mode, kel::imageio::CodecThreads(),
                                           [] { return TakeOwnCancelRequest(); }, &shift, &failure);
        // failure is null for a cancelled run, and no table is pushed then, so the caller must
        // look at *pCancelled before it takes null for success.
        if (end != eMoveDone) {
            *pCancelled = end == eMoveCancelled;
            return failure;
        }
        lua_pushvalue(L, top);
        lua_pushlightuserdata(L, &shift);
        lua_pushlightuserdata(L, const_cast<char*>(mode == CChannelShift::eModeAuto ? c_szAuto : c_szOn));
        // The protected call keeps a Lua error, such as one for lack of memory, from jumping past
        // the destructor of shift. Lua's own message is dropped for the fixed text.
        if (lua_pcall(L, 2, 1, 0) != 0) {
            lua_settop(L, top);
            return "not enough memory";
        }
        return nullptr;
    } catch (const std::exception&) {
        lua_settop(L, top);
        return "not enough memory";
    }
}

} // namespace

// Returns the table of measurements, false when cancelled, or nil and the reason.
int MeasurePlanes(lua_State* L)
{
    const BitmapBuffer* view = kel::lua::ToImage(L, 1);
    luaL_argcheck(L, view != nullptr, 1, "image expected");
    luaL_argcheck(L, view->Format() == eImageFormatRGB24, 1, "24-bit RGB image expected");
    const char* szMode = luaL_checkstring(L, 2);
    const bool bAuto = std::strcmp(szMode, "auto") == 0;
    luaL_argcheck(L, bAuto || std::strcmp(szMode, "on") == 0, 2, "mode must be 'auto' or 'on'");
    // Drops surplus arguments, so that PushMeasuredTable is on top at index 3 as MeasureAndPush
    // expects.
    lua_settop(L, 2);
    lua_pushcfunction(L, PushMeasuredTable);
    bool cancelled = false;
    const char* failure =
        MeasureAndPush(L, *view, bAuto ? CChannelShift::eModeAuto : CChannelShift::eModeAlways, &cancelled);
    if (cancelled) {
        lua_pushboolean(L, 0);
        return 1;
    }
    if (failure) {
        lua_pushnil(L);
        lua_pushstring(L, failure);
        return 2;
    }
    return 1;
}

namespace {

// What RegisterPlanes reads of ChannelRegistration's table, band by band.
struct SMeasuredBand {
    // Kept as Lua's numbers until MoveMeasured checks their range. Plain data throughout, so it
    // can live in a userdata and needs no destructor if a Lua error cuts the reading short. Index
    // 0 of the arrays is red, 1 is blue.
    lua_Number nTop, nRows;
    int abApplied[2];
    lua_Number aX[2], aY[2];
};

// Makes no Lua calls, so its vector can't be jumped over by a Lua error. Null means done or
// cancelled, told apart by *pCancelled.
const char* MoveMeasured(BitmapBuffer& page, const SMeasuredBand* pBands, size_t nBands, bool* pCancelled) noexcept
{
    *pCancelled = false;
    try {
        std::vector<SRegistrationBand> vBands(nBands);
        for (size_t k = 0; k < nBands; ++k) {
            const SMeasuredBand& in = pBands[k];
            // Written as a negated "in range" so that NaN is refused too. The limit is the largest
            // 32-bit unsigned value, beyond which the casts below would be undefined; fractions
            // are cut off, 10.7 to 10.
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

// Moves the image's planes in place by the "bands" of the given table. Returns true when done,
// false when cancelled, or nil and the reason.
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
    // A userdata rather than a vector: Lua frees it even when a check below raises an error. It
    // stays on the stack, and so alive, until the move is over. The extra byte keeps the size
    // above 0 for an empty list.
    SMeasuredBand* pBands = static_cast<SMeasuredBand*>(lua_newuserdata(L, nBands * sizeof(SMeasuredBand) + 1));
    static const char* const c_aPlanes[2] = {"red", "blue"};
    for (size_t k = 0; k < nBands; ++k) {
        // Lua counts from 1, so k = 0 reads element 1. The pops below bring the stack back to the
        // same height each round, which keeps -2 on the bands table.
        lua_rawgeti(L, -2, static_cast<int>(k) + 1);
        luaL_argcheck(L, lua_istable(L, -1), 2, "bands must be tables");
        SMeasuredBand& band = pBands[k];
        lua_getfield(L, -1, "top");
        // A missing or non-numeric value becomes -1, which MoveMeasured refuses as not fitting the
        // page.
        band.nTop = lua_isnumber(L, -1) ? lua_tonumber(L, -1) : -1;
        lua_getfield(L, -2, "rows");
        band.nRows = lua_isnumber(L, -1) ? lua_tonumber(L, -1) : -1;
        lua_pop(L, 2);
        for (int plane = 0; plane < 2; ++plane) {
            // Set first, so that a plane without a table, or one without an "applied" table,
            // counts as not moved.
            band.abApplied[plane] = 0;
            band.aX[plane] = band.aY[plane] = 0;
            lua_getfield(L, -1, c_aPlanes[plane]);
            if (lua_istable(L, -1)) {
                lua_getfield(L, -1, "applied");
                if (lua_istable(L, -1)) {
                    lua_getfield(L, -1, "x");
                    lua_getfield(L, -2, "y");
                    band.abApplied[plane] = 1;
                    // y was pushed last, so x is at -2. A value that is not a number reads as 0,
                    // no shift along that axis.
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
