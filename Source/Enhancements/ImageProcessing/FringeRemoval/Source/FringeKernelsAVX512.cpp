// The fringe filter's row code for AVX-512 (F, BW, VBMI), chosen at run
// time: the conversion and the candidate search on 64 pixels a vector, the
// corrections of 3 x 3 samples on eight pixels a vector, with the AVX2
// unit's medians and correction for the 5 x 5 samples.
//
// Built with -mavx512f -mavx512bw -mavx512vbmi but without -mfma and with
// -ffp-contract=off, like the AVX2 unit: the products must be rounded before
// they are added, as in ToYIQ. Nothing here may be inline code shared with
// the other units.
#include "FringeKernels.h"

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VBMI__)

#include <immintrin.h>

#include <cstring>

#include "FringeFindImpl.h"
#include "MedianNetworks.h"

// GCC 12's AVX-512 intrinsics start their unmasked forms from a register
// initialised with itself, which -Wmaybe-uninitialized (and, for the
// doubles' minimum and maximum, -Wuninitialized) takes for a read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace {

struct SOps {
    using V = __m512i;
    static constexpr uint32_t c_nPixels = 64;
    static V load(const uint8_t* p) { return _mm512_loadu_si512(p); }
    static void store(uint8_t* p, V v) { _mm512_storeu_si512(p, v); }
    static V max(V a, V b) { return _mm512_max_epu8(a, b); }
    static V min(V a, V b) { return _mm512_min_epu8(a, b); }
    static V add(V a, V b) { return _mm512_add_epi8(a, b); }
    static V subs(V a, V b) { return _mm512_subs_epu8(a, b); }
    static V avg(V a, V b) { return _mm512_avg_epu8(a, b); }
    static V set1(uint8_t n) { return _mm512_set1_epi8(static_cast<char>(n)); }
    static V zero() { return _mm512_setzero_si512(); }
    // The comparisons as a bit per byte, in the mask registers.
    using M = __mmask64;
    static M geM(V a, V b) { return _mm512_cmpge_epu8_mask(a, b); }
    static M leM(V a, V b) { return _mm512_cmple_epu8_mask(a, b); }
    static M orM(M a, M b) { return a | b; }
    static uint64_t bits(M m) { return static_cast<uint64_t>(m); }
    // Without a comparison: c - 9, saturated, is at least 1 from chroma 10 on.
    static V addColoured(V n, V c)
    {
        return _mm512_add_epi8(n, _mm512_min_epu8(_mm512_subs_epu8(c, _mm512_set1_epi8(9)), _mm512_set1_epi8(1)));
    }
    // Bytes n to n + 63 of a followed by b.
    static constexpr bool c_bWindows = true;
    template <uint32_t n>
    static V window(V a, V b)
    {
        static_assert(n > 0 && n < 64, "a window across both");
        alignas(64) static constexpr uint8_t c_aIndex[64] = {
#define FRINGE_WINDOW_ROW(k) n + k, n + k + 1, n + k + 2, n + k + 3, n + k + 4, n + k + 5, n + k + 6, n + k + 7
            FRINGE_WINDOW_ROW(0),  FRINGE_WINDOW_ROW(8),  FRINGE_WINDOW_ROW(16), FRINGE_WINDOW_ROW(24),
            FRINGE_WINDOW_ROW(32), FRINGE_WINDOW_ROW(40), FRINGE_WINDOW_ROW(48), FRINGE_WINDOW_ROW(56)};
#undef FRINGE_WINDOW_ROW
        return _mm512_permutex2var_epi8(a, _mm512_load_si512(c_aIndex), b);
    }
    // Bytes [q, q + 64) of a row of nWidth bytes, those outside it zero:
    // a masked load reads none of them.
    static V loadPart(const uint8_t* pRow, long q, unsigned long nWidth)
    {
        const long nFirst = q < 0 ? -q : 0;                        // lanes before the row
        const long nLast = static_cast<long>(nWidth) - q;          // lanes from here on are past it
        const uint64_t nLow = nFirst >= 64 ? 0 : ~0ull << nFirst;
        const uint64_t nHigh = nLast >= 64 ? ~0ull : nLast <= 0 ? 0 : ~0ull >> (64 - nLast);
        const uintptr_t nAt = reinterpret_cast<uintptr_t>(pRow) + static_cast<uintptr_t>(q);
        return _mm512_maskz_loadu_epi8(nLow & nHigh, reinterpret_cast<const void*>(nAt));
    }
    // The samples counted are those below both midpoints, again without a
    // comparison: a byte of limit - sample is 0 unless the sample is below.
    static V addDark(V n, V midY, V y, V limitC, V c)
    {
        return _mm512_add_epi8(n, _mm512_min_epu8(_mm512_min_epu8(_mm512_subs_epu8(midY, y), _mm512_subs_epu8(limitC, c)),
                                                  _mm512_set1_epi8(1)));
    }
    template <uint32_t c_nSamples>
    static uint64_t enoughDark(V n, uint32_t nMinCount)
    {
        return bits(geM(n, set1(static_cast<uint8_t>(nMinCount))));
    }
};


// The pixel (0..63) of a block in byte n of the packed quotients: the
// 128-bit lane L of a pack holds, in bytes 0-7, the 16-bit lanes 8 L to
// 8 L + 7 of the first group pair's quotients, in bytes 8-15 those of the
// second pair; the even 16-bit lanes come from the pair's first group (16
// pixels), the odd ones from its second.
constexpr unsigned BlockPixel(unsigned n)
{
    return 32 * ((n & 15) >> 3) + 16 * (n & 1) + 4 * (n >> 4) + ((n & 7) >> 1);
}

// The conversion's constants, read from memory: the compiler would rebuild
// each of them in every block otherwise.
struct SConvertConstants {
    __m512i kPixels, kPixelsLast, kLumaBytes, kDiffBytes, kLumaPairs, kI, kQ, k33555, k1000, k1F, k7, k1, kBit, kOrder, kGreys;
};

const SConvertConstants& ConvertConstants()
{
    static const SConvertConstants s_k = [] {
        const auto pair = [](int a, int c) {
            return _mm512_set1_epi32(static_cast<int>((unsigned(a) & 0xFFFFu) | unsigned(c) << 16));
        };
        const auto bytes = [](int a, int b, int c, int d) {
            return _mm512_set1_epi32(static_cast<int>((unsigned(a) & 0xFFu) | (unsigned(b) & 0xFFu) << 8 |
                                                      (unsigned(c) & 0xFFu) << 16 | (unsigned(d) & 0xFFu) << 24));
        };
        alignas(64) uint8_t aPixels[64], aPixelsLast[64], aBit[64], aOrder[64], aGreys[64] = {};
        for (unsigned i = 0; i < 16; ++i) {
            // R G G B of pixel i of a group of 16 in its 32-bit lane.
            aPixels[4 * i] = static_cast<uint8_t>(3 * i);
            aPixels[4 * i + 1] = static_cast<uint8_t>(3 * i + 1);
            aPixels[4 * i + 2] = static_cast<uint8_t>(3 * i + 1);
            aPixels[4 * i + 3] = static_cast<uint8_t>(3 * i + 2);
        }
        // The same from a load that starts 16 bytes before the group.
        for (unsigned n = 0; n < 64; ++n)
            aPixelsLast[n] = static_cast<uint8_t>(aPixels[n] + 16);
        for (unsigned n = 0; n < 64; ++n) {
            aBit[n] = static_cast<uint8_t>(1u << (n & 7));
            aOrder[BlockPixel(n)] = static_cast<uint8_t>(n);
        }
        std::memcpy(aGreys, fringe_kernel::GreyBits(), 32);
        SConvertConstants k;
        k.kPixels = _mm512_load_si512(aPixels);
        k.kPixelsLast = _mm512_load_si512(aPixelsLast);
        // 299 R + 587 G + 114 B = 13 (23 R + 41 G) + 2 (27 G + 57 B), with
        // no 16-bit sum above 32767.
        k.kLumaBytes = bytes(23, 41, 27, 57);
        k.kLumaPairs = pair(13, 2);
        k.kDiffBytes = bytes(1, -1, 1, -1);  // R - G, G - B
        k.kI = pair(596, 322);
        k.kQ = pair(211, -312);
        k.k33555 = _mm512_set1_epi16(static_cast<short>(33555));
        k.k1000 = _mm512_set1_epi16(1000);
        k.k1F = _mm512_set1_epi8(0x1F);
        k.k7 = _mm512_set1_epi8(7);
        k.k1 = _mm512_set1_epi8(1);
        k.kBit = _mm512_load_si512(aBit);
        k.kOrder = _mm512_load_si512(aOrder);
        k.kGreys = _mm512_load_si512(aGreys);
        return k;
    }();
    const SConvertConstants* p = &s_k;
    __asm__("" : "+r"(p));  // what it points to is not known here
    return *p;
}

// Y and |I| + |Q| of the 16 pixels of v (those kPixels picks), pixel i in
// 32-bit lane i, as exact integers in thousandths: the coefficients are
// thousandths. Those of I and of Q add up to 0, so both are taken from
// R - G and G - B:
//   I = 596 (R - G) + 322 (G - B),  Q = 211 (R - G) - 312 (G - B).
inline void Exact16(__m512i v, __m512i kPixels, __m512i* pY, __m512i* pC, const SConvertConstants& k)
{
    const __m512i t = _mm512_permutexvar_epi8(kPixels, v);
    *pY = _mm512_madd_epi16(_mm512_maddubs_epi16(t, k.kLumaBytes), k.kLumaPairs);
    const __m512i d = _mm512_maddubs_epi16(t, k.kDiffBytes);
    *pC = _mm512_add_epi32(_mm512_abs_epi32(_mm512_madd_epi16(d, k.kI)), _mm512_abs_epi32(_mm512_madd_epi16(d, k.kQ)));
}

// x / 1000 rounded down for 0 <= x < 262144, in 16-bit lanes, and in
// *pRest the rest x - 1000 q (0 to 999), which is 0 where x is a multiple
// of 1000 (0 included). The lanes of a and b alternate: a's 32-bit lane n
// gives 16-bit lane 2n, b's gives 2n + 1.
inline __m512i DivideBy1000(__m512i a, __m512i b, __m512i* pRest, const SConvertConstants& k)
{
    // x / 1000 = (x / 8) / 125, and x / 8 < 32768, where the multiplier
    // 33555 / 2^22 is above 1 / 125 by less than the smallest step of a
    // quotient that could carry over.
    const __mmask32 nOdd = 0xAAAAAAAAu;
    const __m512i x8 = _mm512_mask_blend_epi16(nOdd, _mm512_srli_epi32(a, 3), _mm512_slli_epi32(b, 13));
    const __m512i q = _mm512_srli_epi16(_mm512_mulhi_epu16(x8, k.k33555), 6);
    // The rest is below 1000, so its low 16 bits are all of it.
    const __m512i low = _mm512_mask_blend_epi16(nOdd, a, _mm512_slli_epi32(b, 16));
    *pRest = _mm512_sub_epi16(low, _mm512_mullo_epi16(q, k.k1000));
    return q;
}

// The pixels nBits (in the order of BlockPixel) of a block, one at a time:
// out of the block's code, which then keeps its constants in registers.
__attribute__((noinline, cold)) void ThroughTheDoubles(const uint8_t* p, uint8_t* pY, uint8_t* pC, uint64_t nBits)
{
    for (; nBits != 0; nBits &= nBits - 1) {
        const unsigned n = BlockPixel(static_cast<unsigned>(__builtin_ctzll(nBits)));
        fringe_kernel::ConvertPixel(p + 3 * n, pY + n, pC + n);
    }
}

// 64 pixels from p: their Y bytes to pY, their C bytes to pC. Group g (the
// pixels 16 g to 16 g + 15) is one load of 64 bytes from its first pixel,
// the last group's from 16 bytes before it, so that no byte outside the
// block is read and every byte of it is. Inlined in the row's loop, which
// then keeps the constants at hand and calls out only for rare pixels.
__attribute__((always_inline)) inline void ConvertBlock(const uint8_t* p, uint8_t* pY, uint8_t* pC,
                                                       const SConvertConstants& k)
{
    __m512i aGroup[4];
    for (int g = 0; g < 3; ++g)
        aGroup[g] = _mm512_loadu_si512(p + 48 * g);
    aGroup[3] = _mm512_loadu_si512(p + 128);
    const __m512i ones = _mm512_set1_epi8(-1);
    const __m512i white = _mm512_and_si512(_mm512_and_si512(aGroup[0], aGroup[1]), _mm512_and_si512(aGroup[2], aGroup[3]));
    if (_mm512_cmpneq_epi8_mask(white, ones) == 0) {
        // A run of white paper (Y 255, chroma 0) needs no arithmetic.
        _mm512_storeu_si512(pY, ones);
        _mm512_storeu_si512(pC, _mm512_setzero_si512());
        return;
    }
    __m512i aY[4], aC[4];
    for (int g = 0; g < 4; ++g)
        Exact16(aGroup[g], g == 3 ? k.kPixelsLast : k.kPixels, &aY[g], &aC[g], k);
    __m512i yRest01, yRest23, cRest01, cRest23;
    const __m512i qy01 = DivideBy1000(aY[0], aY[1], &yRest01, k);
    const __m512i qy23 = DivideBy1000(aY[2], aY[3], &yRest23, k);
    const __m512i qc01 = DivideBy1000(aC[0], aC[1], &cRest01, k);
    const __m512i qc23 = DivideBy1000(aC[2], aC[3], &cRest23, k);
    // Bytes, all in the order of BlockPixel; a rest saturated to a byte is
    // still 0 exactly for a whole number.
    __m512i y = _mm512_packus_epi16(qy01, qy23);
    const __m512i c = _mm512_packus_epi16(qc01, qc23);
    const __m512i cRest = _mm512_packus_epi16(cRest01, cRest23);
    const __m512i anyRest = _mm512_min_epu8(_mm512_packus_epi16(yRest01, yRest23), cRest);
    // Greys (no chroma at all: C is a multiple of 1000 below 1000) have the
    // luma v of their bytes, in doubles v or just below it: from the table.
    const __m512i chroma = _mm512_or_si512(c, cRest);
    const __mmask64 nGrey = _mm512_testn_epi8_mask(chroma, chroma);
    const __m512i byte = _mm512_permutexvar_epi8(_mm512_and_si512(_mm512_srli_epi16(y, 3), k.k1F), k.kGreys);
    const __m512i bit = _mm512_permutexvar_epi8(_mm512_and_si512(y, k.k7), k.kBit);
    y = _mm512_mask_sub_epi8(y, _mm512_mask_test_epi8_mask(nGrey, byte, bit), y, k.k1);
    _mm512_storeu_si512(pY, _mm512_permutexvar_epi8(k.kOrder, y));
    _mm512_storeu_si512(pC, _mm512_permutexvar_epi8(k.kOrder, c));
    // Other whole numbers through the doubles (0 is exact in both): a rest
    // of 0 where there is chroma.
    const __m512i other = _mm512_or_si512(anyRest, _mm512_subs_epu8(k.k1, chroma));
    const uint64_t nWhole = _mm512_testn_epi8_mask(other, other);
    if (nWhole != 0)
        ThroughTheDoubles(p, pY, pC, nWhole);
}

// The doubles of ToYIQ differ from the exact values by less than 1e-12, and
// exact values are thousandths: where a value is not a whole number, its
// double truncates to the same integer as the exact value. Whole numbers
// other than 0 (which only all-zero terms give, exactly) can come out just
// below in doubles; those pixels (greys among them) go through the doubles.
void ConvertRow(const uint8_t* pRgb, uint8_t* pCopy, uint8_t* pPlanes, unsigned long nWidth)
{
    if (pCopy != nullptr)
        __builtin_memcpy(pCopy, pRgb, 3 * nWidth);
    const SConvertConstants& k = ConvertConstants();
    uint8_t* pC = pPlanes + nWidth;
    unsigned long x = 0;
    for (; x + 64 <= nWidth; x += 64)
        ConvertBlock(pRgb + 3 * x, pPlanes + x, pC + x, k);
    // The last block overlaps the one before.
    if (x < nWidth) {
        x = nWidth - 64;
        ConvertBlock(pRgb + 3 * x, pPlanes + x, pC + x, k);
    }
}

// The corrections of eight pixels at a time, for the windows of 3 x 3
// samples c_nStep apart: each sample's I and Q, the medians and the way
// back to RGB in doubles with a lane per pixel, every lane computed as ToYIQ
// and ToRGB compute it.
template <uint32_t c_nStep>
struct CCorrect8 {
    // The bytes of a pixel's three samples in a window row, and after them
    // the byte after the centre pixel's (step 1: the next sample's first).
    static constexpr uint32_t c_nBytes = c_nStep == 1 ? 9 : 15;
    static constexpr uint32_t c_nAfterCentre = 3 * c_nStep + 3;

    // A byte index of vpermt2b: byte j of pixel p's 16 bytes, pixels 0-3
    // in the first source, 4-7 in the second.
    static constexpr uint8_t Pick(unsigned p, unsigned j) { return static_cast<uint8_t>(64 * (p >> 2) + 16 * (p & 3) + j); }

    // The indices that put byte j0 of the eight pixels in the 32-bit lanes
    // 0-7 and byte j1 in the lanes 8-15 (the other bytes are masked off).
    static __m512i Indices(unsigned j0, unsigned j1)
    {
        alignas(64) uint8_t a[64] = {};
        for (unsigned p = 0; p < 8; ++p) {
            a[4 * p] = Pick(p, j0);
            a[32 + 4 * p] = Pick(p, j1);
        }
        return _mm512_load_si512(a);
    }

    struct SConstants {
        __m512i aPairs[5];  // the nine sample bytes of a row in pairs; the last with c_nAfterCentre
        __m512i kOut;       // R, G and B bytes of eight pixels, then the byte after each
    };

    static const SConstants& Constants()
    {
        static const SConstants s_k = [] {
            SConstants k;
            unsigned aBytes[10];
            for (unsigned c = 0; c < 3; ++c)
                for (unsigned ch = 0; ch < 3; ++ch)
                    aBytes[3 * c + ch] = 3 * c * c_nStep + ch;
            aBytes[9] = c_nAfterCentre;
            for (unsigned n = 0; n < 5; ++n)
                k.aPairs[n] = Indices(aBytes[2 * n], aBytes[2 * n + 1]);
            // From the lanes of R (0-7) and G (8-15) in the first source,
            // of B (0-7) and the byte after (8-15) in the second.
            alignas(64) uint8_t a[64] = {};
            for (unsigned p = 0; p < 8; ++p) {
                a[4 * p] = static_cast<uint8_t>(4 * p);
                a[4 * p + 1] = static_cast<uint8_t>(32 + 4 * p);
                a[4 * p + 2] = static_cast<uint8_t>(64 + 4 * p);
                a[4 * p + 3] = static_cast<uint8_t>(96 + 4 * p);
            }
            k.kOut = _mm512_load_si512(a);
            return k;
        }();
        const SConstants* p = &s_k;
        __asm__("" : "+r"(p));  // what it points to is not known here
        return *p;
    }

    // The bytes of pixel p's samples of a row into its 128-bit lane of v,
    // by a load that reads no other byte: the lane's place is reached from
    // an address before the bytes, whose masked-off bytes are not read.
    static __m512i LoadLane(__m512i v, unsigned p, const uint8_t* pBytes)
    {
        const uintptr_t nAt = reinterpret_cast<uintptr_t>(pBytes) - 16 * (p & 3);
        const __mmask64 nMask = ((1ull << c_nBytes) - 1) << (16 * (p & 3));
        return _mm512_mask_loadu_epi8(v, nMask, reinterpret_cast<const void*>(nAt));
    }

    static __m512d Low(__m512i v) { return _mm512_cvtepi32_pd(_mm512_castsi512_si256(v)); }
    static __m512d High(__m512i v) { return _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(v, 1)); }

    // Columns pColumns[0..7] (not necessarily different) of the centre row.
    __attribute__((always_inline)) static void Run(const uint8_t* const* apRows, const uint32_t* pColumns,
                                                   uint8_t* pDst, const SConstants& k)
    {
        const __mmask64 nLowBytes = 0x1111111111111111ull;  // byte 0 of each 32-bit lane
        __m512d aI[9], aQ[9];
        __m512d centreR, centreG, centreB;
        __m512i after;
        // Unrolled, so that the samples' I and Q stay in registers.
#pragma GCC unroll 3
        for (unsigned r = 0; r < 3; ++r) {
            __m512i lo = _mm512_setzero_si512();
            __m512i hi = _mm512_setzero_si512();
            for (unsigned p = 0; p < 4; ++p) {
                lo = LoadLane(lo, p, apRows[r] + 3 * (pColumns[p] - c_nStep));
                hi = LoadLane(hi, p, apRows[r] + 3 * (pColumns[p + 4] - c_nStep));
            }
            __m512d aChannel[10];
            for (unsigned n = 0; n < 5; ++n) {
                const __m512i v = _mm512_maskz_permutex2var_epi8(nLowBytes, lo, k.aPairs[n], hi);
                aChannel[2 * n] = Low(v);
                if (n < 4)
                    aChannel[2 * n + 1] = High(v);
                else if (r == 1)
                    after = v;
            }
            for (unsigned c = 0; c < 3; ++c) {
                const __m512d dR = aChannel[3 * c];
                const __m512d dG = aChannel[3 * c + 1];
                const __m512d dB = aChannel[3 * c + 2];
                aI[3 * r + c] = _mm512_sub_pd(_mm512_sub_pd(_mm512_mul_pd(_mm512_set1_pd(0.596), dR),
                                                            _mm512_mul_pd(_mm512_set1_pd(0.274), dG)),
                                              _mm512_mul_pd(_mm512_set1_pd(0.322), dB));
                aQ[3 * r + c] = _mm512_add_pd(_mm512_sub_pd(_mm512_mul_pd(_mm512_set1_pd(0.211), dR),
                                                            _mm512_mul_pd(_mm512_set1_pd(0.523), dG)),
                                              _mm512_mul_pd(_mm512_set1_pd(0.312), dB));
            }
            if (r == 1) {
                centreR = aChannel[3];
                centreG = aChannel[4];
                centreB = aChannel[5];
            }
        }
        const __m512d i = fringe_median::Median3x3(aI);
        const __m512d q = fringe_median::Median3x3(aQ);
        const __m512d y = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(_mm512_set1_pd(0.299), centreR),
                                                      _mm512_mul_pd(_mm512_set1_pd(0.587), centreG)),
                                        _mm512_mul_pd(_mm512_set1_pd(0.114), centreB));
        // ToRGB: clamped as SRC_crop does (0 > v ? 0 : v, then 255 > x ? x : 255) and truncated.
        const auto channel = [](__m512d v) {
            return _mm512_cvttpd_epi32(_mm512_min_pd(_mm512_max_pd(_mm512_setzero_pd(), v), _mm512_set1_pd(255.0)));
        };
        const __m256i nR = channel(_mm512_add_pd(_mm512_add_pd(y, _mm512_mul_pd(_mm512_set1_pd(0.956), i)),
                                                 _mm512_mul_pd(_mm512_set1_pd(0.621), q)));
        const __m256i nG = channel(_mm512_sub_pd(_mm512_sub_pd(y, _mm512_mul_pd(_mm512_set1_pd(0.272), i)),
                                                 _mm512_mul_pd(_mm512_set1_pd(0.647), q)));
        const __m256i nB = channel(_mm512_add_pd(_mm512_sub_pd(y, _mm512_mul_pd(_mm512_set1_pd(1.106), i)),
                                                 _mm512_mul_pd(_mm512_set1_pd(1.703), q)));
        const __m512i rg = _mm512_inserti64x4(_mm512_castsi256_si512(nR), nG, 1);
        const __m512i ba = _mm512_inserti64x4(after, nB, 0);
        alignas(32) uint32_t aOut[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(aOut),
                           _mm512_castsi512_si256(_mm512_permutex2var_epi8(rg, k.kOut, ba)));
        // In ascending order, so that a pixel's fourth byte is overwritten
        // by the next pixel where that one is corrected as well.
        for (unsigned p = 0; p < 8; ++p)
            __builtin_memcpy(pDst + 3 * pColumns[p], &aOut[p], 4);
    }

    static void Columns(const uint8_t* const* apRows, const uint32_t* pColumns, unsigned long nCount, uint8_t* pDst)
    {
        const SConstants& k = Constants();
        const uint32_t nColumn = ~fringe_kernel::c_nDecided;
        for (unsigned long n = 0; n < nCount; n += 8) {
            // The last few with the last one again, which writes the same bytes again.
            uint32_t aColumns[8];
            for (unsigned p = 0; p < 8; ++p)
                aColumns[p] = pColumns[n + p < nCount ? n + p : nCount - 1] & nColumn;
            Run(apRows, aColumns, pDst, k);
        }
    }
};

template <uint32_t c_nSide, uint32_t c_nStep>
unsigned long Find(const fringe_kernel::SRowJob& job)
{
    return fringe_kernel::CFind<SOps, c_nSide, c_nStep>::find(job);
}

// The AVX2 kernel of the window with this unit's conversion and search.
fringe_kernel::SRowKernel WithFind(const fringe_kernel::SRowKernel* pAVX2, fringe_kernel::PFindCandidates pFind,
                                   fringe_kernel::PCorrectColumns pCorrectColumns)
{
    fringe_kernel::SRowKernel kernel = *pAVX2;
    kernel.pConvert = ConvertRow;
    kernel.pFind = pFind;
    kernel.nVectorPixels = SOps::c_nPixels;
    kernel.pCorrectColumns = pCorrectColumns;
    return kernel;
}

} // namespace

const fringe_kernel::SRowKernel* fringe_kernel::AVX512Kernel(uint32_t nSide, uint32_t nStep)
{
    static const SRowKernel s_a[] = {
        WithFind(AVX2Kernel(3, 1), Find<3, 1>, CCorrect8<1>::Columns),
        WithFind(AVX2Kernel(3, 2), Find<3, 2>, CCorrect8<2>::Columns),
        WithFind(AVX2Kernel(5, 2), Find<5, 2>, nullptr),
    };
    if (nSide == 3)
        return nStep == 1 ? &s_a[0] : nStep == 2 ? &s_a[1] : nullptr;
    return nSide == 5 && nStep == 2 ? &s_a[2] : nullptr;
}

#else

const fringe_kernel::SRowKernel* fringe_kernel::AVX512Kernel(uint32_t, uint32_t)
{
    return nullptr;
}

#endif
