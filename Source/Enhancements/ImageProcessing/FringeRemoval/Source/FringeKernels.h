// The row code of the fringe filter, one set per instruction set.
//
// Plain functions over bytes only, so that the translation units compiled
// for other instruction sets share nothing inline with the rest of the
// filter: every row of the window holds the truncated luma bytes of its
// pixels, then their truncated chroma bytes (two planes of nWidth bytes).
#ifndef FRINGE_KERNELS_H
#define FRINGE_KERNELS_H

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace fringe_kernel {

// The largest number of sampled rows (and columns) of a window.
constexpr uint32_t c_nMaxSide = 5;
// Pixels of scratch kept beyond both ends of a statistics row, so that the
// vector code never leaves it: a whole cache line.
constexpr uint32_t c_nMargin = 64;

// Readable bytes before the Y plane and after the C plane of every window
// row: the search reads as far as the window's half beyond both.
constexpr uint32_t c_nRowSlack = 8;

// Entries the candidate search may write past the last candidate.
constexpr uint32_t c_nCandidateSlack = 4;

// One output row: the window's sampled rows and where its statistics go.
struct SRowJob {
    const uint8_t* apRows[c_nMaxSide];  // the sampled rows, top first, as Y and C planes,
                                        // with c_nRowSlack bytes of room around each
    const uint8_t* pCentre;             // the centre row
    unsigned long nWidth;               // pixels; at least the kernel's vector width
    uint32_t nHalf;                     // border columns on each side
    uint8_t* pMaxY;                     // scratch rows of nWidth bytes, c_nMargin bytes
    uint8_t* pMinY;                     // of room before and after each
    uint8_t* pMaxC;
    uint8_t* pMinC;
    uint8_t* pCount;
    uint8_t* pMid;                      // room for two vectors per vector of the row
    uint32_t* pCandidates;              // room for nWidth + c_nCandidateSlack columns
    uint32_t* pBlockBits;               // room for nWidth / 8 + 1 entries (a vector's
                                        // bits take one per 32 pixels), and as
    uint32_t* pActive;                  // much for the vectors' first columns
    uint32_t nMinCount;                 // the decision's parameters
    bool bProtectColour;
};

// A candidate column with this bit set is decided: it is corrected.
constexpr uint32_t c_nDecided = 0x80000000u;

// Converts nWidth RGB pixels (at least the kernel's nVectorPixels) into a
// row of Y and C planes, reading no byte outside them, and copies them to
// pCopy (unless it is null).
typedef void (*PConvertRow)(const uint8_t* pRgb, uint8_t* pCopy, uint8_t* pPairs, unsigned long nWidth);
// Writes, in ascending order, every interior column of the centre row that
// the decision might correct: it passes the gate, at most half of its
// samples are coloured, and some sample can be below both midpoints. Where
// the kernel took the whole decision, the column carries c_nDecided;
// otherwise the decision is taken afterwards, on these columns only. The
// vector kernels' searches take the whole decision for every column.
// Returns their number.
typedef unsigned long (*PFindCandidates)(const SRowJob& job);

// The median I and the median Q of the samples of two corrected pixels,
// whose top left samples are the pixels nLeftA and nLeftB of the window's
// sampled RGB rows (top first), each sample's I and Q as ToYIQ computes
// them: I and Q of the first pixel to pIQ[0] and pIQ[1], of the second to
// pIQ[2] and pIQ[3]. Reads only the samples' own bytes.
typedef void (*PMedianChroma2)(const uint8_t* const* apRows, unsigned long nLeftA, unsigned long nLeftB,
                               double* pIQ);

// The whole correction of two corrected pixels iA and iB of the centre row
// (pCentre its RGB bytes): each pixel's own Y with the medians, back to RGB
// as ToRGB does, into the pixel's three bytes of pDst.
typedef void (*PCorrect2)(const uint8_t* const* apRows, const uint8_t* pCentre, unsigned long iA, unsigned long iB,
                          uint8_t* pDst);

// The same for the nCount corrected pixels at pColumns (ascending, each
// interior, each with or without c_nDecided) of the centre row, which is
// apRows[nSide / 2]: many pixels at a time. A pixel's three bytes may be written with the byte after them,
// which is then the centre row's own byte, as the destination row holds
// it before any pixel after this one is corrected.
typedef void (*PCorrectColumns)(const uint8_t* const* apRows, const uint32_t* pColumns, unsigned long nCount,
                                uint8_t* pDst);

struct SRowKernel {
    PConvertRow pConvert;
    PFindCandidates pFind;
    uint32_t nVectorPixels;  // the narrowest row the kernel takes
    PMedianChroma2 pMedians;  // null: the filter's own
    PCorrect2 pCorrect2;      // with pMedians
    PCorrectColumns pCorrectColumns;  // null: pCorrect2, two at a time
};

// The kernels for a window of nSide x nSide samples nStep apart (3/1, 3/2
// and 5/2); null for any other geometry.
const SRowKernel* SSE2Kernel(uint32_t nSide, uint32_t nStep);
const SRowKernel* AVX2Kernel(uint32_t nSide, uint32_t nStep);
// The AVX-512 (F, BW, VBMI) kernels; the caller checks the CPU for AVX2 too.
const SRowKernel* AVX512Kernel(uint32_t nSide, uint32_t nStep);

// One pixel's truncated Y and chroma as the filter's doubles give them
// (ToYIQ), in the baseline code, which every unit may call: the vector units
// take it for the pixels their integer arithmetic cannot settle.
void ConvertPixel(const uint8_t* pRgb, uint8_t* pY, uint8_t* pC);

// The greys whose luma in doubles lies just below their byte value v: bit
// v & 7 of byte v >> 3 of these 32 bytes, worked out once by ConvertPixel.
const uint8_t* GreyBits();

#if defined(__SSE2__)
// The products of every byte value with the I and Q coefficients of each
// channel (I in the low lane), the same rounded doubles as ToYIQ's. Data
// built once by the baseline code, so every unit may read it.
struct SProductTables {
    __m128d aR[256];
    __m128d aG[256];
    __m128d aB[256];
};
const SProductTables& ProductTables();
#endif

} // namespace fringe_kernel

#endif // FRINGE_KERNELS_H
