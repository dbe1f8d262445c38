// The candidate search of the fringe filter, written once over a set of
// vector operations on bytes (TOps) and instantiated by each instruction
// set's translation unit with operations of its own. TOps lives in an
// anonymous namespace there, so every instantiation stays inside its unit.
//
// TOps provides: the vector type V, c_nPixels (pixels, that is (Y, C) pairs,
// per vector), load/store (unaligned), max, min, eq, add, sub, subs (saturating), eq16, sub16, gt16 (signed)
// and set16 on 16-bit lanes, and_, or_,
// xor_, avg (rounding up), set1, set2 (a pair repeated), zero and movemask.
#ifndef FRINGE_FIND_IMPL_H
#define FRINGE_FIND_IMPL_H

#include "FringeKernels.h"

#include <cstdint>

namespace fringe_kernel {

template <class TOps, uint32_t c_nSide, uint32_t c_nStep>
struct CFind {
    using V = typename TOps::V;
    static constexpr uint32_t c_nPixels = TOps::c_nPixels;
    static constexpr long c_nHalf = static_cast<long>((c_nSide - 1) * c_nStep / 2);
    static constexpr uint32_t c_nSamples = c_nSide * c_nSide;

    // a >= b and a <= b, bytewise unsigned.
    static V ge(V a, V b) { return TOps::eq(TOps::max(a, b), a); }
    static V le(V a, V b) { return TOps::eq(TOps::min(a, b), a); }

    // Column statistics over the sampled rows, for the pixels [q, q + c_nPixels).
    static void vertical(const SRowJob& job, unsigned long q)
    {
        const V c10 = TOps::set1(10);
        V a = TOps::load(job.apRows[0] + 2 * q);
        V mx = a;
        V mn = a;
        V cnt = TOps::sub(TOps::zero(), ge(a, c10));
        for (uint32_t r = 1; r < c_nSide; ++r) {
            a = TOps::load(job.apRows[r] + 2 * q);
            mx = TOps::max(mx, a);
            mn = TOps::min(mn, a);
            cnt = TOps::sub(cnt, ge(a, c10));
        }
        TOps::store(job.pMax + 2 * q, mx);
        TOps::store(job.pMin + 2 * q, mn);
        TOps::store(job.pCount + 2 * q, cnt);
    }

    // Bit 2k set for pixel k of the vector when one of its two bytes is set.
    static uint64_t pixelBits(V m)
    {
        const uint64_t b = TOps::movemask(m);
        return (b | (b >> 1)) & 0x5555555555555555ull;
    }

    static unsigned long find(const SRowJob& job)
    {
        const unsigned long nWidth = job.nWidth;
        const unsigned long nEnd = nWidth - c_nHalf;  // first column past the interior
        const unsigned long nLastVector = nWidth - c_nPixels;
        // Bytes of a pair: Y first, C second.
        const V maskY = TOps::set2(0xFF, 0x00);
        const V maskC = TOps::set2(0x00, 0xFF);
        const V c254 = TOps::set1(254);
        const V c9 = TOps::set1(9);
        const V cColouredLimit = TOps::set1(static_cast<uint8_t>(c_nSamples / 2 + 1));
        const V cCminCeiling = TOps::set2(0xFF, 100);
        const V c1 = TOps::set1(1);
        const V cProtect = TOps::set2(0xFF, 10);
        // The tests above take d >= 1 for granted (the filter never asks for
        // less); a count no window reaches corrects nothing.
        if (job.nMinCount > c_nSamples)
            return 0;
        const V cMinCountLess1 = TOps::set16(static_cast<int16_t>(job.nMinCount - 1));
        const uint64_t nAll = c_nPixels == 32 ? ~0ull : (1ull << (2 * c_nPixels)) - 1;

        // First the gate on the centre row, for every vector: reject Y >= 254
        // and chroma <= 9. Vector j covers the pixels from Position(j); the
        // last one overlaps the one before.
        const unsigned long nVectors = (nWidth + c_nPixels - 1) / c_nPixels;
        const auto Position = [&](unsigned long j) {
            return j * c_nPixels > nLastVector ? nLastVector : j * c_nPixels;
        };
        // With it, the column statistics of every column, all stored before
        // any is loaded again: without a test of the gate they cost less
        // than the tests would when many vectors have a gated pixel. The
        // vectors that do go on a list, again without a test.
        unsigned long nDone = c_nHalf;  // columns below this are examined
        unsigned long nActive = 0;
        for (unsigned long j = 0; j < nVectors; ++j) {
            const unsigned long p = Position(j);
            const V centre = TOps::load(job.pCentre + 2 * p);
            const V rejectGate =
                TOps::or_(TOps::and_(ge(centre, c254), maskY), TOps::and_(le(centre, c9), maskC));
            uint64_t nRange = nAll;
            if (nDone > p)
                nRange = nDone - p >= c_nPixels ? 0 : nRange & (nAll << (2 * (nDone - p)));
            if (nEnd < p + c_nPixels)
                nRange = p + c_nPixels - nEnd >= c_nPixels ? 0 : nRange & (nAll >> (2 * (p + c_nPixels - nEnd)));
            const uint32_t nGated = static_cast<uint32_t>(~pixelBits(rejectGate) & nRange & 0x5555555555555555ull);
            vertical(job, p);
            job.pBlockBits[nActive] = nGated;
            job.pActive[nActive] = static_cast<uint32_t>(j);
            nActive += nGated != 0;
            nDone = p + c_nPixels;
        }

        unsigned long nLeftOver = 0;
        for (unsigned long a = 0; a < nActive; ++a) {
            uint64_t nBits = job.pBlockBits[a];
            const unsigned long j = job.pActive[a];
            const unsigned long p = Position(j);
            // Row statistics of the window of every pixel of the vector.
            const long nLeft = static_cast<long>(p) - c_nHalf;
            V mx = TOps::load(job.pMax + 2 * nLeft);
            V mn = TOps::load(job.pMin + 2 * nLeft);
            V cnt = TOps::load(job.pCount + 2 * nLeft);
            for (uint32_t k = 1; k < c_nSide; ++k) {
                const long nAt = 2 * (nLeft + static_cast<long>(k * c_nStep));
                mx = TOps::max(mx, TOps::load(job.pMax + nAt));
                mn = TOps::min(mn, TOps::load(job.pMin + nAt));
                cnt = TOps::add(cnt, TOps::load(job.pCount + nAt));
            }
            mn = TOps::min(mn, cCminCeiling);  // Cmin starts at 100
            // Midpoints rounded down: the rounding-up average less the lost half.
            const V mid = TOps::sub(TOps::avg(mx, mn), TOps::and_(TOps::xor_(mx, mn), c1));
            // Nothing below both midpoints when a minimum reaches its
            // midpoint; more than half coloured.
            const V reject = TOps::or_(ge(mn, mid), TOps::and_(ge(cnt, cColouredLimit), maskC));
            nBits &= ~pixelBits(reject);
            // The vectors with columns left, their midpoints with them, on a
            // shorter list in the same place, again without a test.
            job.pBlockBits[nLeftOver] = static_cast<uint32_t>(nBits);
            job.pActive[nLeftOver] = static_cast<uint32_t>(j);
            TOps::store(job.pMid + 2 * c_nPixels * nLeftOver, mid);
            nLeftOver += nBits != 0;
        }

        unsigned long nCount = 0;
        for (unsigned long a = 0; a < nLeftOver; ++a) {
            uint64_t nBits = job.pBlockBits[a];
            const unsigned long p = Position(job.pActive[a]);
            const long nLeft = static_cast<long>(p) - c_nHalf;
            const V mid = TOps::load(job.pMid + 2 * c_nPixels * a);

            // Where every sample lies inside the row, the dark count too:
            // samples below both midpoints (with protect colour, the chroma
            // midpoint at most the coloured threshold).
            uint32_t nDecided = 0;
            uint64_t nCorrect = 0;
            if (nLeft >= 0 && p + c_nPixels + c_nHalf <= nWidth) {
                const V limit = job.bProtectColour ? TOps::min(mid, cProtect) : mid;
                const V zero = TOps::zero();
                V d = zero;  // 16-bit lanes
                for (uint32_t r = 0; r < c_nSide; ++r)
                    for (uint32_t k = 0; k < c_nSide; ++k) {
                        const V sample = TOps::load(job.apRows[r] + 2 * (nLeft + static_cast<long>(k * c_nStep)));
                        // A byte of limit - sample is 0 unless the sample is
                        // below; the pixel counts when neither byte is 0.
                        const V notBelow = TOps::eq(TOps::subs(limit, sample), zero);
                        d = TOps::sub16(d, TOps::eq16(notBelow, zero));
                    }
                nDecided = c_nDecided;
                nCorrect = pixelBits(TOps::gt16(d, cMinCountLess1));
                nBits &= nCorrect;
            }
            // Four columns at a time, whether or not there are as many: the
            // count moves on by those there are, and the scratch has room
            // for the surplus (c_nCandidateSlack). A vector rarely has more
            // than four, so the loop's end is mostly foreseen.
            const unsigned long nHere = static_cast<unsigned long>(__builtin_popcountll(nBits));
            uint32_t* pTo = job.pCandidates + nCount;
            nCount += nHere;
            const uint32_t nColumn = static_cast<uint32_t>(p) | nDecided;
            do {
                for (int k = 0; k < 4; ++k) {
                    pTo[k] = nColumn + static_cast<uint32_t>(__builtin_ctzll(nBits | (1ull << 63))) / 2;
                    nBits &= nBits - 1;
                }
                pTo += 4;
            } while (nBits != 0);
        }
        return nCount;
    }
};

} // namespace fringe_kernel

#endif // FRINGE_FIND_IMPL_H
