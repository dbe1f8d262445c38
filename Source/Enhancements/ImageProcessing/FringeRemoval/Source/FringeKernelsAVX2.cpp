// The fringe filter's row code for AVX2, chosen at run time.
//
// Built with -mavx2 but without -mfma and with -ffp-contract=off: the
// products must be rounded before they are added, as in ToYIQ. Nothing here
// may be inline code shared with the other units (their copies could be
// replaced by these), hence only intrinsics and code of this unit.
#include "FringeKernels.h"

#if defined(__AVX2__)

#include <immintrin.h>

#include "FringeFindImpl.h"
#include "MedianNetworks.h"

namespace {

struct SVector {
    using V = __m256i;
    static constexpr uint32_t c_nPixels = 32;
    static V load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
    static void store(uint8_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }
    static V max(V a, V b) { return _mm256_max_epu8(a, b); }
    static V min(V a, V b) { return _mm256_min_epu8(a, b); }
    static V eq(V a, V b) { return _mm256_cmpeq_epi8(a, b); }
    static V add(V a, V b) { return _mm256_add_epi8(a, b); }
    static V sub(V a, V b) { return _mm256_sub_epi8(a, b); }
    static V subs(V a, V b) { return _mm256_subs_epu8(a, b); }
    static V or_(V a, V b) { return _mm256_or_si256(a, b); }
    static V avg(V a, V b) { return _mm256_avg_epu8(a, b); }
    static V set1(uint8_t n) { return _mm256_set1_epi8(static_cast<char>(n)); }
    static V zero() { return _mm256_setzero_si256(); }
    static uint32_t movemask(V v) { return static_cast<uint32_t>(_mm256_movemask_epi8(v)); }

};

using SOps = fringe_kernel::CByteMaskOps<SVector>;

// The conversion's constants, read from memory: the compiler would rebuild
// each of them in every block otherwise, with registers to spare for none.
struct SConvertConstants {
    __m256i kPixels, kLumaBytes, kDiffBytes, kLumaPairs, kI, kQ, k33555, k1000, k1F, k7, k1, kBit, kOrder, kDwords;
};

const SConvertConstants& ConvertConstants()
{
    static const SConvertConstants s_k = [] {
        // Shifted as unsigned: a negative int shifted left is undefined.
        const auto pair = [](int a, int c) {
            return _mm256_set1_epi32(static_cast<int>((unsigned(a) & 0xFFFFu) | unsigned(c) << 16));
        };
        const auto bytes = [](int a, int b, int c, int d) {
            return _mm256_set1_epi32(static_cast<int>((unsigned(a) & 0xFFu) | (unsigned(b) & 0xFFu) << 8 |
                                                      (unsigned(c) & 0xFFu) << 16 | (unsigned(d) & 0xFFu) << 24));
        };
        SConvertConstants k;
        // R G G B of each pixel: four pixels from byte 4 of the low half,
        // four from byte 0 of the high half (see ConvertBlock).
        k.kPixels = _mm256_setr_epi8(4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11, 12, 13, 14, 14, 15, 0, 1, 1, 2, 3, 4, 4, 5, 6,
                                     7, 7, 8, 9, 10, 10, 11);
        // 299 R + 587 G + 114 B = 13 (23 R + 41 G) + 2 (27 G + 57 B), with
        // no 16-bit sum above 32767.
        k.kLumaBytes = bytes(23, 41, 27, 57);
        k.kLumaPairs = pair(13, 2);
        k.kDiffBytes = bytes(1, -1, 1, -1);  // R - G, G - B
        k.kI = pair(596, 322);
        k.kQ = pair(211, -312);
        k.k33555 = _mm256_set1_epi16(static_cast<short>(33555));
        k.k1000 = _mm256_set1_epi16(1000);
        k.k1F = _mm256_set1_epi8(0x1F);
        k.k7 = _mm256_set1_epi8(7);
        k.k1 = _mm256_set1_epi8(1);
        k.kBit = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64,
                                  -128, 1, 2, 4, 8, 16, 32, 64, -128);
        // Bytes of a half from the block's order (see BlockPixel) to groups
        // of four pixels, then the groups of both halves in turn.
        k.kOrder = _mm256_setr_epi8(0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15, 0, 2, 4, 6, 1, 3, 5, 7, 8, 10,
                                    12, 14, 9, 11, 13, 15);
        k.kDwords = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
        return k;
    }();
    const SConvertConstants* p = &s_k;
    __asm__("" : "+r"(p));  // what it points to is not known here
    return *p;
}

// Y and |I| + |Q| of eight pixels (four per 128-bit lane, R G G B in each
// 32-bit lane) as exact integers in thousandths: the coefficients are
// thousandths. Those of I and of Q add up to 0, so both are taken from
// R - G and G - B:
//   I = 596 (R - G) + 322 (G - B),  Q = 211 (R - G) - 312 (G - B).
inline void Exact8(__m256i v, __m256i* pY, __m256i* pC, const SConvertConstants& k)
{
    const __m256i t = _mm256_shuffle_epi8(v, k.kPixels);
    *pY = _mm256_madd_epi16(_mm256_maddubs_epi16(t, k.kLumaBytes), k.kLumaPairs);
    const __m256i d = _mm256_maddubs_epi16(t, k.kDiffBytes);
    *pC = _mm256_add_epi32(_mm256_abs_epi32(_mm256_madd_epi16(d, k.kI)), _mm256_abs_epi32(_mm256_madd_epi16(d, k.kQ)));
}

// x / 1000 rounded down for 0 <= x < 262144, in 16-bit lanes, and the lanes
// where x is a multiple of 1000 (0 included). The lanes of a and b
// alternate: a's 32-bit lane n gives 16-bit lane 2n, b's gives 2n + 1.
inline __m256i DivideBy1000(__m256i a, __m256i b, __m256i* pMultiple, const SConvertConstants& k)
{
    // x / 1000 = (x / 8) / 125, and x / 8 < 32768, where the multiplier
    // 33555 / 2^22 is above 1 / 125 by less than the smallest step of a
    // quotient that could carry over.
    const __m256i x8 = _mm256_blend_epi16(_mm256_srli_epi32(a, 3), _mm256_slli_epi32(b, 13), 0xAA);
    const __m256i q = _mm256_srli_epi16(_mm256_mulhi_epu16(x8, k.k33555), 6);
    // 0 <= x - 1000 q < 1000: x is 1000 q exactly when the two agree in
    // their low 16 bits.
    const __m256i low = _mm256_blend_epi16(a, _mm256_slli_epi32(b, 16), 0xAA);
    *pMultiple = _mm256_cmpeq_epi16(low, _mm256_mullo_epi16(q, k.k1000));
    return q;
}

// The greys whose luma in doubles lies just below their byte value v, as 32
// bytes of bits in both halves of two vectors.
struct SGreyTable {
    __m256i lo;
    __m256i hi;
};

const SGreyTable& GreyTable()
{
    static const SGreyTable s_table = [] {
        const uint8_t* aBits = fringe_kernel::GreyBits();
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(aBits));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(aBits + 16));
        return SGreyTable{_mm256_setr_m128i(lo, lo), _mm256_setr_m128i(hi, hi)};
    }();
    return s_table;
}

// 1 in the bytes whose value v is such a grey, 0 in the others.
inline __m256i GreyDrops(const SGreyTable& table, __m256i v, const SConvertConstants& k)
{
    const __m256i index = _mm256_and_si256(_mm256_srli_epi16(v, 3), k.k1F);  // byte of the table, 0..31
    const __m256i lo = _mm256_shuffle_epi8(table.lo, index);
    const __m256i hi = _mm256_shuffle_epi8(table.hi, index);
    // Bit 4 of the index to the top bit of its byte, which picks the half.
    const __m256i byte = _mm256_blendv_epi8(lo, hi, _mm256_slli_epi16(index, 3));
    const __m256i bit = _mm256_shuffle_epi8(k.kBit, _mm256_and_si256(v, k.k7));
    return _mm256_min_epu8(_mm256_and_si256(byte, bit), k.k1);
}

// The pixel (0..31) of the block in bit n of a byte mask before kOrder
// and kDwords: bytes 0-7 of each half come from groups 0 and 1 in turn,
// bytes 8-15 from groups 2 and 3; group g's half h holds pixels 8 g + 4 h
// to 8 g + 4 h + 3.
inline unsigned BlockPixel(unsigned n)
{
    const unsigned nHalf = n >> 4;
    const unsigned nByte = n & 15;
    const unsigned nGroup = 2 * (nByte >> 3) + (nByte & 1);
    return 8 * nGroup + 4 * nHalf + ((nByte & 7) >> 1);
}

// 32 pixels from p: their Y bytes to pY, their C bytes to pC. Group g (the
// pixels 8 g to 8 g + 7) is one load from 4 bytes before its first pixel,
// so that each half holds four whole pixels; the first group of a row and
// the last one read nothing outside the row's pixels.
template <bool c_bFirst, bool c_bLast>
inline void ConvertBlock(const uint8_t* p, uint8_t* pY, uint8_t* pC, const SGreyTable& greys,
                         const SConvertConstants& k)
{
    __m256i aGroup[4];
    for (int g = 0; g < 4; ++g) {
        const uint8_t* pFrom = p + 24 * g - 4;
        if (c_bFirst && g == 0) {
            const __m128i lo = _mm_slli_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), 4);
            aGroup[g] = _mm256_setr_m128i(lo, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)));
        } else if (c_bLast && g == 3) {
            const __m128i hi = _mm_srli_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pFrom + 12)), 4);
            aGroup[g] = _mm256_setr_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pFrom)), hi);
        } else {
            aGroup[g] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pFrom));
        }
    }
    const __m256i ones = _mm256_set1_epi8(-1);
    const __m256i white = _mm256_and_si256(_mm256_and_si256(aGroup[0], aGroup[1]), _mm256_and_si256(aGroup[2], aGroup[3]));
    if (_mm256_testc_si256(white, ones)) {
        // A run of white paper (Y 255, chroma 0) needs no arithmetic.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pY), ones);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pC), _mm256_setzero_si256());
        return;
    }
    __m256i aY[4], aC[4];
    for (int g = 0; g < 4; ++g)
        Exact8(aGroup[g], &aY[g], &aC[g], k);
    __m256i yWhole01, yWhole23, cWhole01, cWhole23;
    const __m256i qy01 = DivideBy1000(aY[0], aY[1], &yWhole01, k);
    const __m256i qy23 = DivideBy1000(aY[2], aY[3], &yWhole23, k);
    const __m256i qc01 = DivideBy1000(aC[0], aC[1], &cWhole01, k);
    const __m256i qc23 = DivideBy1000(aC[2], aC[3], &cWhole23, k);
    // Bytes, all in the order of BlockPixel.
    __m256i y = _mm256_packus_epi16(qy01, qy23);
    const __m256i c = _mm256_packus_epi16(qc01, qc23);
    const __m256i yWhole = _mm256_packs_epi16(yWhole01, yWhole23);
    const __m256i cWhole = _mm256_packs_epi16(cWhole01, cWhole23);
    // Greys (no chroma at all: C is a multiple of 1000 below 1000) have the
    // luma v of their bytes, in doubles v or just below it: from the table.
    const __m256i grey = _mm256_and_si256(cWhole, _mm256_cmpeq_epi8(c, _mm256_setzero_si256()));
    y = _mm256_sub_epi8(y, _mm256_and_si256(grey, GreyDrops(greys, y, k)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pY),
                        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(y, k.kOrder), k.kDwords));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pC),
                        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(c, k.kOrder), k.kDwords));
    // Other whole numbers through the doubles (0 is exact in both).
    const __m256i whole = _mm256_andnot_si256(grey, _mm256_or_si256(yWhole, cWhole));
    for (uint32_t nBits = static_cast<uint32_t>(_mm256_movemask_epi8(whole)); nBits != 0; nBits &= nBits - 1) {
        const unsigned n = BlockPixel(static_cast<unsigned>(__builtin_ctz(nBits)));
        fringe_kernel::ConvertPixel(p + 3 * n, pY + n, pC + n);
    }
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
    const SGreyTable& greys = GreyTable();
    const SConvertConstants& k = ConvertConstants();
    uint8_t* pC = pPlanes + nWidth;
    // A block other than the first reads 4 bytes before its pixels, one
    // other than the last 4 bytes after them.
    if (nWidth < 34) {
        ConvertBlock<true, true>(pRgb, pPlanes, pC, greys, k);
        const unsigned long x = nWidth - 32;
        if (x != 0)
            ConvertBlock<true, true>(pRgb + 3 * x, pPlanes + x, pC + x, greys, k);
        return;
    }
    ConvertBlock<true, false>(pRgb, pPlanes, pC, greys, k);
    unsigned long x = 32;
    for (; x + 34 <= nWidth; x += 32)
        ConvertBlock<false, false>(pRgb + 3 * x, pPlanes + x, pC + x, greys, k);
    // One pixel short of room for the reads after it: the last block would
    // leave that pixel out.
    if (x + 32 < nWidth)
        ConvertBlock<false, true>(pRgb + 3 * x, pPlanes + x, pC + x, greys, k);
    // The last block overlaps the one before.
    x = nWidth - 32;
    ConvertBlock<false, true>(pRgb + 3 * x, pPlanes + x, pC + x, greys, k);
}

// The bytes of the three samples of one window row, nStep apart from pixel
// 0 at p, read without touching a byte past the last sample: the first
// eight bytes in the low half, the rest (from byte 7 or byte 5) in the high.
template <uint32_t c_nStep>
inline __m128i LoadSampleRow(const uint8_t* p)
{
    const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    if (c_nStep == 2)
        return _mm_unpacklo_epi64(lo, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 7)));
    int32_t nTail;
    __builtin_memcpy(&nTail, p + 5, sizeof(nTail));
    return _mm_unpacklo_epi64(lo, _mm_cvtsi32_si128(nTail));
}

// The byte of channel c of sample k in that vector, as a shuffle index.
template <uint32_t c_nStep>
constexpr char SampleByte(int k, int c)
{
    return static_cast<char>(c_nStep == 2 ? (k == 0 ? c : k == 1 ? (c < 2 ? 6 + c : 9) : 13 + c)
                                          : (k < 2 || c < 2 ? 3 * k + c : 11));
}

// I and Q of the three samples of a row, in lanes 0-2, as ToYIQ computes
// them (-0.322 * B added is 0.322 * B subtracted, exactly).
template <uint32_t c_nStep>
inline void SampleRowIQ(const uint8_t* p, __m256d* pI, __m256d* pQ)
{
    const __m128i v = LoadSampleRow<c_nStep>(p);
    const auto channel = [v](int c) {
        return _mm256_cvtepi32_pd(_mm_shuffle_epi8(
            v, _mm_setr_epi8(SampleByte<c_nStep>(0, c), -1, -1, -1, SampleByte<c_nStep>(1, c), -1, -1, -1,
                             SampleByte<c_nStep>(2, c), -1, -1, -1, -1, -1, -1, -1)));
    };
    const __m256d r = channel(0);
    const __m256d g = channel(1);
    const __m256d b = channel(2);
    *pI = _mm256_sub_pd(_mm256_sub_pd(_mm256_mul_pd(_mm256_set1_pd(0.596), r), _mm256_mul_pd(_mm256_set1_pd(0.274), g)),
                        _mm256_mul_pd(_mm256_set1_pd(0.322), b));
    *pQ = _mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(_mm256_set1_pd(0.211), r), _mm256_mul_pd(_mm256_set1_pd(0.523), g)),
                        _mm256_mul_pd(_mm256_set1_pd(0.312), b));
}

// The median of a 3 x 3 block given as three rows (lanes 0-2 the columns):
// with each column sorted, it is the median of the largest column minimum,
// the median of the column medians and the smallest column maximum. Only
// minima and maxima, so the tests prove it on every 0/1 input.
inline double Median3x3(__m256d a, __m256d b, __m256d c)
{
    const auto sort3 = [](__m256d& x, __m256d& y, __m256d& z) {
        const __m256d lo = _mm256_min_pd(x, y);
        const __m256d hi = _mm256_max_pd(x, y);
        const __m256d t = _mm256_max_pd(lo, z);
        x = _mm256_min_pd(lo, z);
        y = _mm256_min_pd(t, hi);
        z = _mm256_max_pd(t, hi);
    };
    sort3(a, b, c);  // a: column minima, b: medians, c: maxima
    // Transposed: lane 0 the minima, lane 1 the medians, lane 2 the maxima.
    const __m256d t0 = _mm256_unpacklo_pd(a, b);
    const __m256d t1 = _mm256_unpackhi_pd(a, b);
    const __m256d t2 = _mm256_unpacklo_pd(c, c);
    const __m256d t3 = _mm256_unpackhi_pd(c, c);
    __m256d x = _mm256_permute2f128_pd(t0, t2, 0x20);
    __m256d y = _mm256_permute2f128_pd(t1, t3, 0x20);
    __m256d z = _mm256_permute2f128_pd(t0, t2, 0x31);
    sort3(x, y, z);
    const __m128d nMaxOfMinima = _mm256_castpd256_pd128(z);
    const __m128d nMedianOfMedians = _mm_unpackhi_pd(_mm256_castpd256_pd128(y), _mm256_castpd256_pd128(y));
    const __m128d nMinOfMaxima = _mm256_extractf128_pd(x, 1);
    const __m128d lo = _mm_min_sd(nMaxOfMinima, nMedianOfMedians);
    const __m128d hi = _mm_max_sd(nMaxOfMinima, nMedianOfMedians);
    return _mm_cvtsd_f64(_mm_max_sd(lo, _mm_min_sd(hi, nMinOfMaxima)));
}

// Two pixels in one stream of instructions, for the processor to overlap.
template <uint32_t c_nStep>
void MedianChroma9x2(const uint8_t* const* apRows, unsigned long nLeftA, unsigned long nLeftB, double* pIQ)
{
    __m256d aIA[3], aQA[3], aIB[3], aQB[3];
    for (int r = 0; r < 3; ++r) {
        SampleRowIQ<c_nStep>(apRows[r] + 3 * nLeftA, &aIA[r], &aQA[r]);
        SampleRowIQ<c_nStep>(apRows[r] + 3 * nLeftB, &aIB[r], &aQB[r]);
    }
    pIQ[0] = Median3x3(aIA[0], aIA[1], aIA[2]);
    pIQ[1] = Median3x3(aQA[0], aQA[1], aQA[2]);
    pIQ[2] = Median3x3(aIB[0], aIB[1], aIB[2]);
    pIQ[3] = Median3x3(aQB[0], aQB[1], aQB[2]);
}

// Two pixels' 25 samples as (I, Q, I, Q), each lane as ToYIQ computes it
// (-0.322 * B added is 0.322 * B subtracted, exactly), through one median
// network.
// I and Q of the first four of the five samples of a window row (step 2)
// from pixel 0 at p, in lanes 0-3, as ToYIQ computes them; reads bytes
// 0-26 only, the last sample's own.
inline void FourSamplesIQ(const uint8_t* p, __m256d* pI, __m256d* pQ)
{
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));       // bytes 0-15
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 11));  // bytes 11-26
    // Samples 0-2 (bytes 6k + c) from the low load, sample 3 (18 + c) from the high one.
    const auto channel = [lo, hi](char c) {
        const __m128i a = _mm_shuffle_epi8(lo, _mm_setr_epi8(c, -1, -1, -1, static_cast<char>(6 + c), -1, -1, -1,
                                                             static_cast<char>(12 + c), -1, -1, -1, -1, -1, -1, -1));
        const __m128i b = _mm_shuffle_epi8(hi, _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                             static_cast<char>(7 + c), -1, -1, -1));
        return _mm256_cvtepi32_pd(_mm_or_si128(a, b));
    };
    const __m256d r = channel(0);
    const __m256d g = channel(1);
    const __m256d b = channel(2);
    *pI = _mm256_sub_pd(_mm256_sub_pd(_mm256_mul_pd(_mm256_set1_pd(0.596), r), _mm256_mul_pd(_mm256_set1_pd(0.274), g)),
                        _mm256_mul_pd(_mm256_set1_pd(0.322), b));
    *pQ = _mm256_add_pd(_mm256_sub_pd(_mm256_mul_pd(_mm256_set1_pd(0.211), r), _mm256_mul_pd(_mm256_set1_pd(0.523), g)),
                        _mm256_mul_pd(_mm256_set1_pd(0.312), b));
}

void MedianChroma25x2(const uint8_t* const* apRows, unsigned long nLeftA, unsigned long nLeftB, double* pIQ)
{
    const fringe_kernel::SProductTables& t = fringe_kernel::ProductTables();
    __m256d aIQ[25];
    for (int r = 0; r < 5; ++r) {
        const uint8_t* pA = apRows[r] + 3 * nLeftA;
        const uint8_t* pB = apRows[r] + 3 * nLeftB;
        __m256d iA, qA, iB, qB;
        FourSamplesIQ(pA, &iA, &qA);
        FourSamplesIQ(pB, &iB, &qB);
        // Lanes (I, Q) of A, (I, Q) of B for each of the four samples.
        const __m256d a02 = _mm256_unpacklo_pd(iA, qA);  // IA0 QA0 IA2 QA2
        const __m256d a13 = _mm256_unpackhi_pd(iA, qA);
        const __m256d b02 = _mm256_unpacklo_pd(iB, qB);
        const __m256d b13 = _mm256_unpackhi_pd(iB, qB);
        __m256d* pRow = aIQ + 5 * r;
        pRow[0] = _mm256_permute2f128_pd(a02, b02, 0x20);
        pRow[1] = _mm256_permute2f128_pd(a13, b13, 0x20);
        pRow[2] = _mm256_permute2f128_pd(a02, b02, 0x31);
        pRow[3] = _mm256_permute2f128_pd(a13, b13, 0x31);
        // The fifth from the tables of products, the same doubles.
        pA += 24;
        pB += 24;
        pRow[4] = _mm256_add_pd(_mm256_sub_pd(_mm256_set_m128d(t.aR[pB[0]], t.aR[pA[0]]),
                                              _mm256_set_m128d(t.aG[pB[1]], t.aG[pA[1]])),
                                _mm256_set_m128d(t.aB[pB[2]], t.aB[pA[2]]));
    }
    _mm256_storeu_pd(pIQ, fringe_median::Median25(aIQ));
}

using PMedianChroma2Fn = void (*)(const uint8_t* const*, unsigned long, unsigned long, double*);

// Y of a pixel as ToYIQ computes it.
inline double Luma(const uint8_t* p)
{
    const double r = p[0];
    const double g = p[1];
    const double b = p[2];
    return (0.299 * r + 0.587 * g) + 0.114 * b;
}

// The three bytes of ToRGB(y, i, q) in lanes 0-2: each channel's products
// taken in its order, a subtracted product added negated (exactly the
// same), then clamped to 0..255 with ToRGB's ties and truncated.
inline void WriteRGB(double y, double i, double q, uint8_t* pTo)
{
    const __m256d ci = _mm256_setr_pd(0.956, -0.272, -1.106, 0.0);
    const __m256d cq = _mm256_setr_pd(0.621, -0.647, 1.703, 0.0);
    const __m256d v = _mm256_add_pd(_mm256_add_pd(_mm256_set1_pd(y), _mm256_mul_pd(ci, _mm256_set1_pd(i))),
                                    _mm256_mul_pd(cq, _mm256_set1_pd(q)));
    // max(0, v): 0 > v ? 0 : v; min(255, that): 255 > x ? x : 255.
    const __m256d c = _mm256_min_pd(_mm256_max_pd(_mm256_setzero_pd(), v), _mm256_set1_pd(255.0));
    const __m128i n = _mm256_cvttpd_epi32(c);
    const __m128i bytes = _mm_shuffle_epi8(n, _mm_setr_epi8(0, 4, 8, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
    const uint32_t nBytes = static_cast<uint32_t>(_mm_cvtsi128_si32(bytes));
    pTo[0] = static_cast<uint8_t>(nBytes);
    pTo[1] = static_cast<uint8_t>(nBytes >> 8);
    pTo[2] = static_cast<uint8_t>(nBytes >> 16);
}

template <PMedianChroma2Fn pMedians, uint32_t c_nHalf>
void Correct2(const uint8_t* const* apRows, const uint8_t* pCentre, unsigned long iA, unsigned long iB, uint8_t* pDst)
{
    double aIQ[4];
    pMedians(apRows, iA - c_nHalf, iB - c_nHalf, aIQ);
    WriteRGB(Luma(pCentre + 3 * iA), aIQ[0], aIQ[1], pDst + 3 * iA);
    WriteRGB(Luma(pCentre + 3 * iB), aIQ[2], aIQ[3], pDst + 3 * iB);
}

template <uint32_t c_nSide, uint32_t c_nStep>
unsigned long Find(const fringe_kernel::SRowJob& job)
{
    return fringe_kernel::CFind<SOps, c_nSide, c_nStep>::find(job);
}

const fringe_kernel::SRowKernel c_a[] = {
    {ConvertRow, Find<3, 1>, 32, MedianChroma9x2<1>, Correct2<MedianChroma9x2<1>, 1>, nullptr},
    {ConvertRow, Find<3, 2>, 32, MedianChroma9x2<2>, Correct2<MedianChroma9x2<2>, 2>, nullptr},
    {ConvertRow, Find<5, 2>, 32, MedianChroma25x2, Correct2<MedianChroma25x2, 4>, nullptr},
};

} // namespace

const fringe_kernel::SRowKernel* fringe_kernel::AVX2Kernel(uint32_t nSide, uint32_t nStep)
{
    if (nSide == 3)
        return nStep == 1 ? &c_a[0] : nStep == 2 ? &c_a[1] : nullptr;
    return nSide == 5 && nStep == 2 ? &c_a[2] : nullptr;
}

#else

const fringe_kernel::SRowKernel* fringe_kernel::AVX2Kernel(uint32_t, uint32_t)
{
    return nullptr;
}

#endif
