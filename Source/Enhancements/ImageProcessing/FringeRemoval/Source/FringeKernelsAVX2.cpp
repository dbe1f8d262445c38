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

struct SOps {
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
    static V and_(V a, V b) { return _mm256_and_si256(a, b); }
    static V or_(V a, V b) { return _mm256_or_si256(a, b); }
    static V xor_(V a, V b) { return _mm256_xor_si256(a, b); }
    static V avg(V a, V b) { return _mm256_avg_epu8(a, b); }
    static V set1(uint8_t n) { return _mm256_set1_epi8(static_cast<char>(n)); }
    static V zero() { return _mm256_setzero_si256(); }
    static uint32_t movemask(V v) { return static_cast<uint32_t>(_mm256_movemask_epi8(v)); }
};

// One pixel through the doubles, in the operation order of ToYIQ (which
// this unit must not share: its inline copy here would be built for AVX2).
void ConvertInDoubles(const uint8_t* pRgb, uint8_t* pY, uint8_t* pC)
{
    const double r = pRgb[0];
    const double g = pRgb[1];
    const double b = pRgb[2];
    const double y = (0.299 * r + 0.587 * g) + 0.114 * b;
    const double i = (0.596 * r - 0.274 * g) - 0.322 * b;
    const double q = (0.211 * r - 0.523 * g) + 0.312 * b;
    *pY = static_cast<uint8_t>(static_cast<int32_t>(y));
    *pC = static_cast<uint8_t>(static_cast<int32_t>((i < 0 ? -i : i) + (q < 0 ? -q : q)));
}

// The conversion's constants, read from memory: the compiler would rebuild
// each of them in every block otherwise, with registers to spare for none.
struct SConvertConstants {
    __m256i k7x32, k33555, k125, kRG, kGB, kY, kYB, kI, kQ, k16, k7x16, kFF, k1, kBit;
};

const SConvertConstants& ConvertConstants()
{
    static const SConvertConstants s_k = [] {
        // Shifted as unsigned: a negative int shifted left is undefined.
        const auto pair = [](int a, int c) {
            return _mm256_set1_epi32(static_cast<int>((unsigned(a) & 0xFFFFu) | unsigned(c) << 16));
        };
        SConvertConstants k;
        k.k7x32 = _mm256_set1_epi32(7);
        k.k33555 = _mm256_set1_epi16(static_cast<short>(33555));
        k.k125 = _mm256_set1_epi16(125);
        k.kRG = _mm256_setr_epi8(0, -1, 1, -1, 3, -1, 4, -1, 6, -1, 7, -1, 9, -1, 10, -1, 0, -1, 1, -1, 3, -1, 4, -1,
                                 6, -1, 7, -1, 9, -1, 10, -1);
        k.kGB = _mm256_setr_epi8(1, -1, 2, -1, 4, -1, 5, -1, 7, -1, 8, -1, 10, -1, 11, -1, 1, -1, 2, -1, 4, -1, 5, -1,
                                 7, -1, 8, -1, 10, -1, 11, -1);
        k.kY = pair(299, 587);
        k.kYB = pair(0, 114);
        k.kI = pair(596, 322);
        k.kQ = pair(211, -312);
        k.k16 = _mm256_set1_epi16(16);
        k.k7x16 = _mm256_set1_epi16(7);
        k.kFF = _mm256_set1_epi16(0xFF);
        k.k1 = _mm256_set1_epi16(1);
        k.kBit = _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64,
                                  -128, 1, 2, 4, 8, 16, 32, 64, -128);
        return k;
    }();
    const SConvertConstants* p = &s_k;
    __asm__("" : "+r"(p));  // what it points to is not known here
    return *p;
}

// x / 1000 rounded down for 0 <= x < 262144, in 16-bit lanes, and the lanes
// where x is a non-zero multiple of 1000. Two 8-lane halves in, 16 lanes out
// in the order of _mm256_packus_epi32.
inline __m256i DivideBy1000(__m256i a, __m256i b, __m256i* pMultiple, const SConvertConstants& k)
{
    // x / 1000 = (x / 8) / 125, and x / 8 < 32768, where the multiplier
    // 33555 / 2^22 is above 1 / 125 by less than the smallest step of a
    // quotient that could carry over.
    const __m256i x8 = _mm256_packus_epi32(_mm256_srli_epi32(a, 3), _mm256_srli_epi32(b, 3));
    const __m256i low = _mm256_packus_epi32(_mm256_and_si256(a, k.k7x32), _mm256_and_si256(b, k.k7x32));
    const __m256i q = _mm256_srli_epi16(_mm256_mulhi_epu16(x8, k.k33555), 6);
    const __m256i zero = _mm256_setzero_si256();
    *pMultiple = _mm256_andnot_si256(
        _mm256_cmpeq_epi16(q, zero),
        _mm256_and_si256(_mm256_cmpeq_epi16(low, zero),
                         _mm256_cmpeq_epi16(_mm256_mullo_epi16(q, k.k125), x8)));
    return q;
}

// Y and |I| + |Q| of eight pixels (four per 128-bit lane, 12 bytes each) as
// exact integers in thousandths: the coefficients are thousandths. Those of
// I and of Q add up to 0, so both are taken from R - G and G - B:
//   I = 596 (R - G) + 322 (G - B),  Q = 211 (R - G) - 312 (G - B).
inline void Exact8(__m256i g, __m256i* pY, __m256i* pC, const SConvertConstants& k)
{
    const __m256i rg = _mm256_shuffle_epi8(g, k.kRG);
    const __m256i gb = _mm256_shuffle_epi8(g, k.kGB);
    const __m256i d = _mm256_sub_epi16(rg, gb);  // R - G, G - B
    *pY = _mm256_add_epi32(_mm256_madd_epi16(rg, k.kY), _mm256_madd_epi16(gb, k.kYB));
    const __m256i i = _mm256_madd_epi16(d, k.kI);
    const __m256i q = _mm256_madd_epi16(d, k.kQ);
    *pC = _mm256_add_epi32(_mm256_abs_epi32(i), _mm256_abs_epi32(q));
}

// The greys whose luma in doubles lies just below their byte value v, as 32
// bytes of bits in both halves of two vectors.
struct SGreyTable {
    __m256i lo;
    __m256i hi;
};

// Worked out once, by the doubles themselves.
const SGreyTable& GreyTable()
{
    static const SGreyTable s_table = [] {
        alignas(32) uint8_t aBits[32] = {};
        for (int n = 0; n < 256; ++n) {
            const uint8_t aGrey[3] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n), static_cast<uint8_t>(n)};
            uint8_t nY, nC;
            ConvertInDoubles(aGrey, &nY, &nC);
            if (nY != n)
                aBits[n >> 3] |= static_cast<uint8_t>(1 << (n & 7));
        }
        const __m128i lo = _mm_load_si128(reinterpret_cast<const __m128i*>(aBits));
        const __m128i hi = _mm_load_si128(reinterpret_cast<const __m128i*>(aBits + 16));
        return SGreyTable{_mm256_setr_m128i(lo, lo), _mm256_setr_m128i(hi, hi)};
    }();
    return s_table;
}

// 1 in the 16-bit lanes whose value v (0..255) is such a grey, 0 in the others.
inline __m256i GreyDrops(const SGreyTable& table, __m256i v, const SConvertConstants& k)
{
    const __m256i index = _mm256_srli_epi16(v, 3);  // byte of the table, 0..31
    const __m256i lo = _mm256_shuffle_epi8(table.lo, index);
    const __m256i hi = _mm256_shuffle_epi8(table.hi, index);
    const __m256i byte = _mm256_blendv_epi8(lo, hi, _mm256_cmpeq_epi16(_mm256_and_si256(index, k.k16), k.k16));
    const __m256i bit = _mm256_shuffle_epi8(k.kBit, _mm256_and_si256(v, k.k7x16));
    const __m256i set = _mm256_and_si256(_mm256_and_si256(byte, bit), k.kFF);
    return _mm256_andnot_si256(_mm256_cmpeq_epi16(set, _mm256_setzero_si256()), k.k1);
}

// The doubles of ToYIQ differ from the exact values by less than 1e-12, and
// exact values are thousandths: where a value is not a whole number, its
// double truncates to the same integer as the exact value. Whole numbers
// other than 0 (which only all-zero terms give, exactly) can come out just
// below in doubles; those pixels (greys among them) go through the doubles.
void ConvertRow(const uint8_t* pRgb, uint8_t* pCopy, uint8_t* pPlanes, unsigned long nWidth)
{
    const __m128i ones = _mm_set1_epi8(-1);
    const SGreyTable& greys = GreyTable();
    const SConvertConstants& k = ConvertConstants();
    for (unsigned long x = 0;; x += 16) {
        if (x + 16 > nWidth)
            x = nWidth - 16;  // the last block overlaps the one before
        const uint8_t* p = pRgb + 3 * x;
        const __m128i l0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i l1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        const __m128i l2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
        if (pCopy != nullptr) {
            __m128i* pTo = reinterpret_cast<__m128i*>(pCopy + 3 * x);
            _mm_storeu_si128(pTo, l0);
            _mm_storeu_si128(pTo + 1, l1);
            _mm_storeu_si128(pTo + 2, l2);
        }
        uint8_t* pY = pPlanes + x;
        uint8_t* pC = pPlanes + nWidth + x;
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(_mm_and_si128(l0, l1), l2), ones)) == 0xFFFF) {
            // A run of white paper (Y 255, chroma 0) needs no arithmetic.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pY), ones);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pC), _mm_setzero_si128());
        } else {
            __m256i y0, c0, y1, c1;
            Exact8(_mm256_setr_m128i(l0, _mm_alignr_epi8(l1, l0, 12)), &y0, &c0, k);
            Exact8(_mm256_setr_m128i(_mm_alignr_epi8(l2, l1, 8), _mm_srli_si128(l2, 4)), &y1, &c1, k);
            __m256i yWhole, cWhole;
            __m256i qy = DivideBy1000(y0, y1, &yWhole, k);
            const __m256i qc = DivideBy1000(c0, c1, &cWhole, k);
            // Greys (no chroma at all, exactly) have the luma v of their
            // bytes, in doubles v or just below it: from the table.
            const __m256i grey = _mm256_cmpeq_epi16(_mm256_packus_epi32(c0, c1), _mm256_setzero_si256());
            qy = _mm256_sub_epi16(qy, _mm256_and_si256(grey, GreyDrops(greys, qy, k)));
            yWhole = _mm256_andnot_si256(grey, yWhole);
            // Y of pixels 0-3, 8-11, C of the same | Y of 4-7, 12-15, C of
            // the same, as bytes; then the Y and the C of all in order.
            const __m256i planes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(qy, qc),
                                                               _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pY), _mm256_castsi256_si128(planes));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pC), _mm256_extracti128_si256(planes, 1));
            const __m256i whole = _mm256_permute4x64_epi64(_mm256_or_si256(yWhole, cWhole), 0xD8);
            for (uint32_t nBits = static_cast<uint32_t>(_mm256_movemask_epi8(whole)) & 0x55555555u; nBits != 0;
                 nBits &= nBits - 1) {
                const unsigned k = static_cast<unsigned>(__builtin_ctz(nBits)) / 2;
                ConvertInDoubles(p + 3 * k, pY + k, pC + k);
            }
        }
        if (x + 16 >= nWidth)
            break;
    }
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
    {ConvertRow, Find<3, 1>, 32, MedianChroma9x2<1>, Correct2<MedianChroma9x2<1>, 1>},
    {ConvertRow, Find<3, 2>, 32, MedianChroma9x2<2>, Correct2<MedianChroma9x2<2>, 2>},
    {ConvertRow, Find<5, 2>, 32, MedianChroma25x2, Correct2<MedianChroma25x2, 4>},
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
