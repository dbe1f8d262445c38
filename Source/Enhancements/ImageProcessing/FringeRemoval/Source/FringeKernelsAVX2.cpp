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

namespace {

struct SOps {
    using V = __m256i;
    static constexpr uint32_t c_nPixels = 16;
    static V load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const V*>(p)); }
    static void store(uint8_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }
    static V max(V a, V b) { return _mm256_max_epu8(a, b); }
    static V min(V a, V b) { return _mm256_min_epu8(a, b); }
    static V eq(V a, V b) { return _mm256_cmpeq_epi8(a, b); }
    static V add(V a, V b) { return _mm256_add_epi8(a, b); }
    static V sub(V a, V b) { return _mm256_sub_epi8(a, b); }
    static V subs(V a, V b) { return _mm256_subs_epu8(a, b); }
    static V srl16(V a) { return _mm256_srli_epi16(a, 8); }
    static V and_(V a, V b) { return _mm256_and_si256(a, b); }
    static V or_(V a, V b) { return _mm256_or_si256(a, b); }
    static V xor_(V a, V b) { return _mm256_xor_si256(a, b); }
    static V avg(V a, V b) { return _mm256_avg_epu8(a, b); }
    static V set1(uint8_t n) { return _mm256_set1_epi8(static_cast<char>(n)); }
    static V set2(uint8_t nY, uint8_t nC) { return _mm256_set1_epi16(static_cast<short>(nY | nC << 8)); }
    static V zero() { return _mm256_setzero_si256(); }
    static uint32_t movemask(V v) { return static_cast<uint32_t>(_mm256_movemask_epi8(v)); }
};

// Four pixels whose twelve bytes start g: Y and |I| + |Q| exactly as ToYIQ
// computes them (every product rounded, red and green first), truncated.
inline void Convert4(__m128i g, __m128i* pY, __m128i* pC)
{
    const __m128i planes = _mm_shuffle_epi8(g, _mm_setr_epi8(0, 3, 6, 9, 1, 4, 7, 10, 2, 5, 8, 11, -1, -1, -1, -1));
    const __m256d r = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(planes));
    const __m256d gr = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(planes, 4)));
    const __m256d b = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_srli_si128(planes, 8)));
    const __m256d y = _mm256_add_pd(
        _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(0.299), r), _mm256_mul_pd(_mm256_set1_pd(0.587), gr)),
        _mm256_mul_pd(_mm256_set1_pd(0.114), b));
    const __m256d i = _mm256_sub_pd(
        _mm256_sub_pd(_mm256_mul_pd(_mm256_set1_pd(0.596), r), _mm256_mul_pd(_mm256_set1_pd(0.274), gr)),
        _mm256_mul_pd(_mm256_set1_pd(0.322), b));
    const __m256d q = _mm256_add_pd(
        _mm256_sub_pd(_mm256_mul_pd(_mm256_set1_pd(0.211), r), _mm256_mul_pd(_mm256_set1_pd(0.523), gr)),
        _mm256_mul_pd(_mm256_set1_pd(0.312), b));
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d c = _mm256_add_pd(_mm256_andnot_pd(sign, i), _mm256_andnot_pd(sign, q));
    *pY = _mm256_cvttpd_epi32(y);
    *pC = _mm256_cvttpd_epi32(c);
}

void ConvertRow(const uint8_t* pRgb, uint8_t* pPairs, unsigned long nWidth)
{
    const __m128i ones = _mm_set1_epi8(-1);
    const __m256i white = _mm256_set1_epi16(255);  // Y 255, chroma 0
    for (unsigned long x = 0;; x += 16) {
        if (x + 16 > nWidth)
            x = nWidth - 16;  // the last block overlaps the one before
        const uint8_t* p = pRgb + 3 * x;
        const __m128i l0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i l1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
        const __m128i l2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
        __m256i* pOut = reinterpret_cast<__m256i*>(pPairs + 2 * x);
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(_mm_and_si128(l0, l1), l2), ones)) == 0xFFFF) {
            // A run of white paper needs no arithmetic.
            _mm256_storeu_si256(pOut, white);
        } else {
            __m128i y[4], c[4];
            Convert4(l0, &y[0], &c[0]);
            Convert4(_mm_alignr_epi8(l1, l0, 12), &y[1], &c[1]);
            Convert4(_mm_alignr_epi8(l2, l1, 8), &y[2], &c[2]);
            Convert4(_mm_srli_si128(l2, 4), &y[3], &c[3]);
            // 0..255 in 32-bit lanes to bytes; the packs saturate nothing.
            const __m128i y8 = _mm_packus_epi16(_mm_packs_epi32(y[0], y[1]), _mm_packs_epi32(y[2], y[3]));
            const __m128i c8 = _mm_packus_epi16(_mm_packs_epi32(c[0], c[1]), _mm_packs_epi32(c[2], c[3]));
            _mm256_storeu_si256(pOut, _mm256_setr_m128i(_mm_unpacklo_epi8(y8, c8), _mm_unpackhi_epi8(y8, c8)));
        }
        if (x + 16 >= nWidth)
            break;
    }
}

template <uint32_t c_nSide, uint32_t c_nStep>
unsigned long Find(const fringe_kernel::SRowJob& job)
{
    return fringe_kernel::CFind<SOps, c_nSide, c_nStep>::find(job);
}

const fringe_kernel::SRowKernel c_a[] = {
    {ConvertRow, Find<3, 1>, 16},
    {ConvertRow, Find<3, 2>, 16},
    {ConvertRow, Find<5, 2>, 16},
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
