// The candidate search of the fringe filter, written once over a set of
// vector operations on bytes (TOps) and instantiated by each instruction
// set's translation unit with operations of its own. TOps lives in an
// anonymous namespace there, so every instantiation stays inside its unit.
//
// A window row holds its pixels' truncated Y bytes, then their truncated
// chroma bytes (two planes), so that a vector holds one byte of each of
// c_nPixels pixels.
//
// TOps provides: the vector type V, c_nPixels (bytes, that is pixels, per
// vector), load/store (unaligned), max, min, add, subs (saturating), avg
// (rounding up), set1 and zero; the type M of a comparison's outcome (a
// vector of bytes 0 or -1, or a bit per byte) with geM and leM (unsigned),
// orM and bits (a bit per byte, as many bits as c_nPixels); addColoured (a
// count plus 1 in the bytes of chroma 10 or more); and the dark count
// in its own terms: addDark, which takes one sample's Y and C bytes with
// the midpoints, and enoughDark, the bits of the pixels whose count of
// samples below both reaches the given number. Where c_bWindows is true, it
// also has window<n>(a, b), the bytes n to n + c_nPixels - 1 of a followed
// by b, and loadPart(pRow, q, nWidth), the bytes [q, q + c_nPixels) of a
// row of nWidth bytes with those outside it zero and unread; the windows of
// 3 x 3 samples then take their row statistics from the column statistics
// in registers.
#ifndef FRINGE_FIND_IMPL_H
#define FRINGE_FIND_IMPL_H

#include "FringeKernels.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace fringe_kernel {

// The comparisons, counts and c_bWindows of TOps for units whose vectors
// compare into vectors of bytes 0 or -1 (SSE2, AVX2), over their plain
// operations: TVector has V, c_nPixels, load, store, max, min, eq, add, sub,
// subs, or_, avg, set1, zero and movemask.
template <class TVector>
struct CByteMaskOps : TVector {
    using V = typename TVector::V;
    using TVector::eq;
    using TVector::max;
    using TVector::min;
    using TVector::movemask;
    using TVector::set1;
    using TVector::sub;
    using TVector::subs;
    using TVector::zero;

    static constexpr bool c_bWindows = false;
    using M = V;
    static M geM(V a, V b) { return eq(max(a, b), a); }
    static M leM(V a, V b) { return eq(min(a, b), a); }
    static M orM(M a, M b) { return TVector::or_(a, b); }
    static uint64_t bits(M m) { return movemask(m); }
    static V addColoured(V n, V c) { return sub(n, geM(c, set1(10))); }
    // The samples counted are those not below both midpoints: a byte of
    // limit - sample is 0 unless the sample is below; below both when
    // neither is 0.
    static V addDark(V n, V midY, V y, V limitC, V c) { return sub(n, eq(min(subs(midY, y), subs(limitC, c)), zero())); }
    // At most c_nSamples - nMinCount not below.
    template <uint32_t c_nSamples>
    static uint64_t enoughDark(V n, uint32_t nMinCount)
    {
        return movemask(leM(n, set1(static_cast<uint8_t>(c_nSamples - nMinCount))));
    }
};

template <class TOps, uint32_t c_nSide, uint32_t c_nStep>
struct CFind {
    using V = typename TOps::V;
    static constexpr uint32_t c_nPixels = TOps::c_nPixels;
    static constexpr long c_nHalf = static_cast<long>((c_nSide - 1) * c_nStep / 2);
    static constexpr uint32_t c_nSamples = c_nSide * c_nSide;
    // The windows whose row statistics come from registers.
    static constexpr bool c_bInRegisters = TOps::c_bWindows && c_nSide == 3;
    // A bit per pixel of a vector.
    using TBits = typename std::conditional<(c_nPixels > 32), uint64_t, uint32_t>::type;

    // The bits of a vector in the job's pBlockBits, which holds 32-bit
    // entries: wider vectors take two of them, unaligned.
    static void storeBits(uint32_t* pBits, unsigned long n, TBits nBits)
    {
        std::memcpy(reinterpret_cast<uint8_t*>(pBits) + n * sizeof(TBits), &nBits, sizeof(TBits));
    }
    static TBits loadBits(const uint32_t* pBits, unsigned long n)
    {
        TBits nBits;
        std::memcpy(&nBits, reinterpret_cast<const uint8_t*>(pBits) + n * sizeof(TBits), sizeof(TBits));
        return nBits;
    }

    // The job's pointers as values of this call: the bytes stored through
    // them could otherwise be the job itself, which would be read again
    // after every store.
    struct SPlanes {
        const uint8_t* apRows[c_nSide];
        const uint8_t* pCentre;
        uint8_t* pMaxY;
        uint8_t* pMinY;
        uint8_t* pMaxC;
        uint8_t* pMinC;
        uint8_t* pCount;
        uint8_t* pMid;
        uint32_t* pCandidates;
        uint32_t* pBlockBits;
        uint32_t* pActive;
        unsigned long nWidth;
    };

    // Column statistics: the extremes of Y and of C over the sampled rows,
    // and the count of coloured samples.
    struct SColumns {
        V mxY, mnY, mxC, mnC, cnt;
    };

    // The column statistics of the rows' Y and C vectors that load(plane)
    // gives (plane: a row's Y plane, or its C plane behind it).
    template <typename TLoad>
    static SColumns gather(const SPlanes& job, TLoad load)
    {
        const unsigned long nWidth = job.nWidth;
        SColumns s;
        V y = load(job.apRows[0]);
        V c = load(job.apRows[0] + nWidth);
        s.mxY = s.mnY = y;
        s.mxC = s.mnC = c;
        s.cnt = TOps::addColoured(TOps::zero(), c);
        for (uint32_t r = 1; r < c_nSide; ++r) {
            y = load(job.apRows[r]);
            c = load(job.apRows[r] + nWidth);
            s.mxY = TOps::max(s.mxY, y);
            s.mnY = TOps::min(s.mnY, y);
            s.mxC = TOps::max(s.mxC, c);
            s.mnC = TOps::min(s.mnC, c);
            s.cnt = TOps::addColoured(s.cnt, c);
        }
        return s;
    }

    // The column statistics of the pixels [q, q + c_nPixels), with q any
    // position and the columns outside the row all zero.
    static SColumns columnsPart(const SPlanes& job, long q)
    {
        const unsigned long nWidth = job.nWidth;
        return gather(job, [q, nWidth](const uint8_t* pPlane) { return TOps::loadPart(pPlane, q, nWidth); });
    }

    // The same for columns inside the row.
    static SColumns columns(const SPlanes& job, unsigned long q)
    {
        return gather(job, [q](const uint8_t* pPlane) { return TOps::load(pPlane + q); });
    }

    // Column statistics over the sampled rows, for the pixels [q, q + c_nPixels),
    // stored in the job's rows.
    static void vertical(const SPlanes& job, unsigned long q)
    {
        const SColumns s = columns(job, q);
        TOps::store(job.pMaxY + q, s.mxY);
        TOps::store(job.pMinY + q, s.mnY);
        TOps::store(job.pMaxC + q, s.mxC);
        TOps::store(job.pMinC + q, s.mnC);
        TOps::store(job.pCount + q, s.cnt);
    }

    static SColumns zeroColumns()
    {
        const V z = TOps::zero();
        return SColumns{z, z, z, z, z};
    }

    // The midpoint of a maximum and a minimum rounded down: the rounding-up
    // average with the maximum one less, (mx - 1 + mn + 1) / 2, where both
    // are 0 when the maximum is.
    static V midpoint(V mx, V mn) { return TOps::avg(TOps::subs(mx, TOps::set1(1)), mn); }

    static unsigned long find(const SRowJob& rowJob)
    {
        SPlanes job;
        for (uint32_t r = 0; r < c_nSide; ++r)
            job.apRows[r] = rowJob.apRows[r];
        job.pCentre = rowJob.pCentre;
        job.pMaxY = rowJob.pMaxY;
        job.pMinY = rowJob.pMinY;
        job.pMaxC = rowJob.pMaxC;
        job.pMinC = rowJob.pMinC;
        job.pCount = rowJob.pCount;
        job.pMid = rowJob.pMid;
        job.pCandidates = rowJob.pCandidates;
        job.pBlockBits = rowJob.pBlockBits;
        job.pActive = rowJob.pActive;
        job.nWidth = rowJob.nWidth;
        const uint32_t nMinCount = rowJob.nMinCount;
        const bool bProtectColour = rowJob.bProtectColour;
        const unsigned long nWidth = job.nWidth;
        const unsigned long nEnd = nWidth - c_nHalf;  // first column past the interior
        const unsigned long nLastVector = nWidth - c_nPixels;
        const V c254 = TOps::set1(254);
        const V c9 = TOps::set1(9);
        const V cColouredLimit = TOps::set1(static_cast<uint8_t>(c_nSamples / 2 + 1));
        const V cCminCeiling = TOps::set1(100);
        const V cProtect = TOps::set1(10);
        // The tests below take d >= 1 for granted (the filter never asks for
        // less); a count no window reaches corrects nothing.
        if (nMinCount > c_nSamples)
            return 0;
        const uint64_t nAll = c_nPixels == 64 ? ~0ull : (1ull << (c_nPixels & 63)) - 1;
        const auto gated = [&](unsigned long p) {
            const typename TOps::M rejectGate = TOps::orM(TOps::geM(TOps::load(job.pCentre + p), c254),
                                                          TOps::leM(TOps::load(job.pCentre + nWidth + p), c9));
            return ~static_cast<uint64_t>(TOps::bits(rejectGate)) & nAll;
        };
        // Blank rows (paper, the space between lines of text) have no pixel
        // that passes the gate; a row of text has one soon.
        for (unsigned long p = 0;; p += c_nPixels) {
            if (p >= nLastVector) {
                if (gated(nLastVector) == 0)
                    return 0;
                break;
            }
            if (gated(p) != 0)
                break;
        }

        // Vector j covers the pixels from Position(j); the last one overlaps
        // the one before. Those of its pixels that are not interior or were
        // examined before are left out by nRange.
        const unsigned long nVectors = (nWidth + c_nPixels - 1) / c_nPixels;
        const auto Position = [&](unsigned long j) {
            return j * c_nPixels > nLastVector ? nLastVector : j * c_nPixels;
        };
        unsigned long nDone = c_nHalf;  // columns below this are examined
        const auto Range = [&](unsigned long p) {
            uint64_t nRange = nAll;
            if (nDone > p)
                nRange = nDone - p >= c_nPixels ? 0 : nRange & (nAll << (nDone - p));
            if (nEnd < p + c_nPixels)
                nRange = p + c_nPixels - nEnd >= c_nPixels ? 0 : nRange & (nAll >> (p + c_nPixels - nEnd));
            return nRange;
        };
        // The row statistics of the window of every pixel of a vector; the
        // vectors with a pixel left go on a list with their midpoints,
        // without a test.
        unsigned long nLeftOver = 0;
        const auto rowStatistics = [&](unsigned long p, uint64_t nBits, V mxY, V mnY, V mxC, V mnC, V cnt) {
            mnC = TOps::min(mnC, cCminCeiling);  // Cmin starts at 100
            const V midY = midpoint(mxY, mnY);
            const V midC = midpoint(mxC, mnC);
            // Nothing below both midpoints when a minimum reaches its
            // midpoint; more than half coloured.
            const typename TOps::M reject =
                TOps::orM(TOps::orM(TOps::geM(mnY, midY), TOps::geM(mnC, midC)), TOps::geM(cnt, cColouredLimit));
            nBits &= ~static_cast<uint64_t>(TOps::bits(reject));
            storeBits(job.pBlockBits, nLeftOver, static_cast<TBits>(nBits));
            job.pActive[nLeftOver] = static_cast<uint32_t>(p);
            TOps::store(job.pMid + 2 * c_nPixels * nLeftOver, midY);
            TOps::store(job.pMid + 2 * c_nPixels * nLeftOver + c_nPixels, midC);
            nLeftOver += nBits != 0;
        };

        if constexpr (c_bInRegisters) {
            // Every vector in one pass, the gate and the row statistics
            // together, with the column statistics of the vectors on both
            // sides at hand (beyond the row: zero, in lanes left out).
            const auto examine = [&](unsigned long p, uint64_t nRange, const SColumns& l, const SColumns& m,
                                     const SColumns& r) {
                const typename TOps::M rejectGate =
                    TOps::orM(TOps::geM(TOps::load(job.pCentre + p), c254),
                              TOps::leM(TOps::load(job.pCentre + nWidth + p), c9));
                const uint64_t nGated = ~static_cast<uint64_t>(TOps::bits(rejectGate)) & nRange;
                constexpr uint32_t s = c_nStep;
                rowStatistics(p, nGated,
                              TOps::max(TOps::max(TOps::template window<c_nPixels - s>(l.mxY, m.mxY), m.mxY),
                                        TOps::template window<s>(m.mxY, r.mxY)),
                              TOps::min(TOps::min(TOps::template window<c_nPixels - s>(l.mnY, m.mnY), m.mnY),
                                        TOps::template window<s>(m.mnY, r.mnY)),
                              TOps::max(TOps::max(TOps::template window<c_nPixels - s>(l.mxC, m.mxC), m.mxC),
                                        TOps::template window<s>(m.mxC, r.mxC)),
                              TOps::min(TOps::min(TOps::template window<c_nPixels - s>(l.mnC, m.mnC), m.mnC),
                                        TOps::template window<s>(m.mnC, r.mnC)),
                              TOps::add(TOps::add(TOps::template window<c_nPixels - s>(l.cnt, m.cnt), m.cnt),
                                        TOps::template window<s>(m.cnt, r.cnt)));
            };
            // The vectors at multiples of their width that lie in the row,
            // then the overlapping one. Between the first and the last of
            // them, every pixel is interior, three vectors a turn so that
            // the columns stay where they are.
            const unsigned long nWhole = nWidth / c_nPixels;
            const auto rightOfLast = [&]() {
                return nWidth > nWhole * c_nPixels ? columnsPart(job, static_cast<long>(nWhole * c_nPixels))
                                                   : zeroColumns();
            };
            SColumns a = zeroColumns();
            SColumns b = columns(job, 0);
            if (nWhole == 1) {
                examine(0, Range(0), a, b, rightOfLast());
            } else {
                SColumns c = columns(job, c_nPixels);
                examine(0, Range(0), a, b, c);
                a = b;
                b = c;
                unsigned long p = c_nPixels;
                for (; p + 3 * c_nPixels < nWhole * c_nPixels; p += 3 * c_nPixels) {
                    c = columns(job, p + c_nPixels);
                    examine(p, nAll, a, b, c);
                    a = columns(job, p + 2 * c_nPixels);
                    examine(p + c_nPixels, nAll, b, c, a);
                    b = columns(job, p + 3 * c_nPixels);
                    examine(p + 2 * c_nPixels, nAll, c, a, b);
                }
                for (; p + c_nPixels < nWhole * c_nPixels; p += c_nPixels) {
                    c = columns(job, p + c_nPixels);
                    examine(p, nAll, a, b, c);
                    a = b;
                    b = c;
                }
                nDone = p;
                examine(p, Range(p), a, b, rightOfLast());
            }
            nDone = nWhole * c_nPixels;
            if (nWhole < nVectors)
                examine(nLastVector, Range(nLastVector), columnsPart(job, static_cast<long>(nLastVector - c_nPixels)),
                        columns(job, nLastVector), zeroColumns());
        } else {
            // First the gate on the centre row, for every vector, and with it
            // the column statistics of every column, all stored before any is
            // loaded again: without a test of the gate they cost less than the
            // tests would when many vectors have a gated pixel. The vectors
            // that do go on a list, again without a test.
            unsigned long nActive = 0;
            const auto examine = [&](unsigned long p, uint64_t nRange) {
                const typename TOps::M rejectGate = TOps::orM(TOps::geM(TOps::load(job.pCentre + p), c254),
                                                              TOps::leM(TOps::load(job.pCentre + nWidth + p), c9));
                const TBits nGated = static_cast<TBits>(~static_cast<uint64_t>(TOps::bits(rejectGate)) & nRange);
                vertical(job, p);
                storeBits(job.pBlockBits, nActive, nGated);
                job.pActive[nActive] = static_cast<uint32_t>(p);
                nActive += nGated != 0;
            };
            // The vectors between the ends take every pixel.
            const auto examineEnd = [&](unsigned long j) {
                const unsigned long p = Position(j);
                examine(p, Range(p));
                nDone = p + c_nPixels;
            };
            examineEnd(0);
            unsigned long j = 1;
            for (; j + 1 < nVectors && (j + 1) * c_nPixels <= nEnd; ++j)
                examine(j * c_nPixels, nAll);
            nDone = j * c_nPixels;
            for (; j < nVectors; ++j)
                examineEnd(j);

            // Then the row statistics of the active vectors, the list
            // written over in the same place.
            for (unsigned long a = 0; a < nActive; ++a) {
                const uint64_t nBits = loadBits(job.pBlockBits, a);
                const unsigned long p = job.pActive[a];
                const long nLeft = static_cast<long>(p) - c_nHalf;
                V mxY = TOps::load(job.pMaxY + nLeft);
                V mnY = TOps::load(job.pMinY + nLeft);
                V mxC = TOps::load(job.pMaxC + nLeft);
                V mnC = TOps::load(job.pMinC + nLeft);
                V cnt = TOps::load(job.pCount + nLeft);
                for (uint32_t k = 1; k < c_nSide; ++k) {
                    const long nAt = nLeft + static_cast<long>(k * c_nStep);
                    mxY = TOps::max(mxY, TOps::load(job.pMaxY + nAt));
                    mnY = TOps::min(mnY, TOps::load(job.pMinY + nAt));
                    mxC = TOps::max(mxC, TOps::load(job.pMaxC + nAt));
                    mnC = TOps::min(mnC, TOps::load(job.pMinC + nAt));
                    cnt = TOps::add(cnt, TOps::load(job.pCount + nAt));
                }
                rowStatistics(p, nBits, mxY, mnY, mxC, mnC, cnt);
            }
        }

        unsigned long nCount = 0;
        for (unsigned long a = 0; a < nLeftOver; ++a) {
            uint64_t nBits = loadBits(job.pBlockBits, a);
            const unsigned long p = job.pActive[a];
            const long nLeft = static_cast<long>(p) - c_nHalf;
            const V midY = TOps::load(job.pMid + 2 * c_nPixels * a);
            const V midC = TOps::load(job.pMid + 2 * c_nPixels * a + c_nPixels);

            // The dark count: samples below both midpoints (with protect
            // colour, the chroma midpoint at most the coloured threshold).
            // Lanes of columns outside the interior read the rows' room
            // beyond their ends, and their bits are clear already.
            const V limitC = bProtectColour ? TOps::min(midC, cProtect) : midC;
            V dark = TOps::zero();
            for (uint32_t r = 0; r < c_nSide; ++r)
                for (uint32_t k = 0; k < c_nSide; ++k) {
                    const long nAt = nLeft + static_cast<long>(k * c_nStep);
                    dark = TOps::addDark(dark, midY, TOps::load(job.apRows[r] + nAt), limitC,
                                         TOps::load(job.apRows[r] + nWidth + nAt));
                }
            nBits &= TOps::template enoughDark<c_nSamples>(dark, nMinCount);
            // Four columns at a time, whether or not there are as many: the
            // count moves on by those there are, and the scratch has room
            // for the surplus (c_nCandidateSlack). A vector rarely has more
            // than four, so the loop's end is mostly foreseen.
            const unsigned long nHere = static_cast<unsigned long>(__builtin_popcountll(nBits));
            uint32_t* pTo = job.pCandidates + nCount;
            nCount += nHere;
            const uint32_t nColumn = static_cast<uint32_t>(p) | c_nDecided;
            do {
                for (int k = 0; k < 4; ++k) {
                    pTo[k] = nColumn + static_cast<uint32_t>(__builtin_ctzll(nBits | (1ull << 63)));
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
