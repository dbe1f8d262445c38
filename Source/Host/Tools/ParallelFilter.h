// The fringe filter on several threads, for defringe's workers: the page cut
// into horizontal bands, each band streamed through a filter of its own
// (CImageFringeRemoval, one per thread) together with the rows above and
// below it that its windows reach, so that every output row is the one the
// FringeRemoval command makes of the whole page.
//
// The plug-in itself starts no threads; this is the tool's own road to the
// same bytes, with the command's status texts.
#ifndef KEL_TOOLS_PARALLEL_FILTER_H
#define KEL_TOOLS_PARALLEL_FILTER_H

extern "C" {
#include <lua.h>
}

#include <cstdint>
#include <functional>
#include <vector>

namespace kel {
namespace tools {

// One 24-bit RGB image in, one out: rows of nWidth pixels, the given strides
// apart. The two must not overlap.
struct SFringeImage {
    const unsigned char* pSource = nullptr;
    uint32_t nSourceStride = 0;
    unsigned char* pTarget = nullptr;
    uint32_t nTargetStride = 0;
    unsigned long nWidth = 0;
    unsigned long nHeight = 0;
    uint32_t nResolution = 0;  // picks the window, as CImageFringeRemoval::Create
    uint32_t nPadding = 1;     // as the command hands it to Create
    bool bProtectColour = false;
    // Rows of a band streamed between two reports of progress; 0: the
    // command's band height (kelFringeBandHeight).
    unsigned long nPieceRows = 0;
};

enum EFringeRunEnd { eFringeRunDone, eFringeRunCancelled, eFringeRunFailed, eFringeRunNoMemory };

// The first rows of the bands for an image of nHeight rows on nThreads
// threads: a few bands a thread (a page's white margins go fast, so equal
// shares would leave threads idle), none lower than a few dozen rows.
// Empty for an empty image; else the first is 0, increasing.
std::vector<unsigned long> PlanFringeBands(unsigned long nHeight, unsigned nThreads);

// Filters image band by band (vTops: the bands' first rows, as
// PlanFringeBands gives them) on up to nThreads threads, one filter each.
// poll(rowsDone) runs on the calling thread only: once before any work, then
// after pieces of bands are done (the pieces of all threads, so at least as
// often as the command polls between its bands), and false from it stops the
// run (eFringeRunCancelled). Every thread is joined before this returns,
// whatever the end. Each target row is written once, by one thread, and only
// its first nWidth * 3 bytes; all of them only when the run is done. An
// empty image is done at once, without a poll, as in the command.
// *pChanged (when given): the pixels of a done run that differ from the
// source in some sample.
EFringeRunEnd FilterFringeBands(const SFringeImage& image, const std::vector<unsigned long>& vTops, unsigned nThreads,
                                const std::function<bool(unsigned long)>& poll, uint64_t* pChanged = nullptr) noexcept;

// defringe.filter(image, protectcolour [, threads]) -> the filtered image
// and the count of its pixels that changed, or nothing: the FringeRemoval
// command (kelFringeRemovalCommand(L, protectcolour)) computed on `threads`
// threads (default: the codecs' threads), with its texts under the name
// "FringeRemoval": progress, OK, FALSE when cancelled, FAIL with the same
// reasons. One thread is the command itself, which gives the image alone.
int LuaFilterFringe(lua_State* L);

} // namespace tools
} // namespace kel

#endif // KEL_TOOLS_PARALLEL_FILTER_H
