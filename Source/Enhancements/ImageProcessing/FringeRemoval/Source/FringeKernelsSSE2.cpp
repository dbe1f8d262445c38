// The fringe filter's row code for SSE2, the x86-64 baseline.
#include "FringeKernels.h"

#if defined(__SSE2__)

#include <emmintrin.h>

#include "FringeFindImpl.h"

namespace {

struct SVector {
    using V = __m128i;
    static constexpr uint32_t c_nPixels = 16;
    static V load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
    static void store(uint8_t* p, V v) { _mm_storeu_si128(reinterpret_cast<V*>(p), v); }
    static V max(V a, V b) { return _mm_max_epu8(a, b); }
    static V min(V a, V b) { return _mm_min_epu8(a, b); }
    static V eq(V a, V b) { return _mm_cmpeq_epi8(a, b); }
    static V add(V a, V b) { return _mm_add_epi8(a, b); }
    static V sub(V a, V b) { return _mm_sub_epi8(a, b); }
    static V subs(V a, V b) { return _mm_subs_epu8(a, b); }
    static V or_(V a, V b) { return _mm_or_si128(a, b); }
    static V avg(V a, V b) { return _mm_avg_epu8(a, b); }
    static V set1(uint8_t n) { return _mm_set1_epi8(static_cast<char>(n)); }
    static V zero() { return _mm_setzero_si128(); }
    static uint32_t movemask(V v) { return static_cast<uint32_t>(_mm_movemask_epi8(v)); }

};

using SOps = fringe_kernel::CByteMaskOps<SVector>;

// Y, I and Q of two pixels exactly as ToYIQ computes them (every product
// rounded, red and green first), then Y and |I| + |Q| truncated.
inline void Convert2(__m128d r, __m128d g, __m128d b, __m128i* pY, __m128i* pC)
{
    const __m128d y = _mm_add_pd(_mm_add_pd(_mm_mul_pd(_mm_set1_pd(0.299), r), _mm_mul_pd(_mm_set1_pd(0.587), g)),
                                 _mm_mul_pd(_mm_set1_pd(0.114), b));
    const __m128d i = _mm_sub_pd(_mm_sub_pd(_mm_mul_pd(_mm_set1_pd(0.596), r), _mm_mul_pd(_mm_set1_pd(0.274), g)),
                                 _mm_mul_pd(_mm_set1_pd(0.322), b));
    const __m128d q = _mm_add_pd(_mm_sub_pd(_mm_mul_pd(_mm_set1_pd(0.211), r), _mm_mul_pd(_mm_set1_pd(0.523), g)),
                                 _mm_mul_pd(_mm_set1_pd(0.312), b));
    const __m128d sign = _mm_set1_pd(-0.0);
    const __m128d c = _mm_add_pd(_mm_andnot_pd(sign, i), _mm_andnot_pd(sign, q));
    *pY = _mm_cvttpd_epi32(y);
    *pC = _mm_cvttpd_epi32(c);
}

// Four pixels from the twelve bytes in w0..w2 (as 32-bit lanes: R0 G0 B0 R1 |
// G1 B1 R2 G2 | B2 R3 G3 B3) into four Y and four C lanes.
inline void Convert4(__m128i w0, __m128i w1, __m128i w2, __m128i* pY, __m128i* pC)
{
    const __m128d d0 = _mm_cvtepi32_pd(w0);                            // R0 G0
    const __m128d d0h = _mm_cvtepi32_pd(_mm_shuffle_epi32(w0, 0xEE));  // B0 R1
    const __m128d d1 = _mm_cvtepi32_pd(w1);                            // G1 B1
    const __m128d d1h = _mm_cvtepi32_pd(_mm_shuffle_epi32(w1, 0xEE));  // R2 G2
    const __m128d d2 = _mm_cvtepi32_pd(w2);                            // B2 R3
    const __m128d d2h = _mm_cvtepi32_pd(_mm_shuffle_epi32(w2, 0xEE));  // G3 B3
    __m128i y01, c01, y23, c23;
    Convert2(_mm_shuffle_pd(d0, d0h, 2), _mm_shuffle_pd(d0, d1, 1), _mm_shuffle_pd(d0h, d1, 2), &y01, &c01);
    Convert2(_mm_shuffle_pd(d1h, d2, 2), _mm_shuffle_pd(d1h, d2h, 1), _mm_shuffle_pd(d2, d2h, 2), &y23, &c23);
    *pY = _mm_unpacklo_epi64(y01, y23);
    *pC = _mm_unpacklo_epi64(c01, c23);
}

void ConvertRow(const uint8_t* pRgb, uint8_t* pCopy, uint8_t* pPlanes, unsigned long nWidth)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi8(-1);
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
        __m128i* pY = reinterpret_cast<__m128i*>(pPlanes + x);
        __m128i* pC = reinterpret_cast<__m128i*>(pPlanes + nWidth + x);
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(_mm_and_si128(l0, l1), l2), ones)) == 0xFFFF) {
            // A run of white paper (Y 255, chroma 0) needs no arithmetic.
            _mm_storeu_si128(pY, ones);
            _mm_storeu_si128(pC, zero);
        } else {
            __m128i w[12];
            const __m128i l[3] = {l0, l1, l2};
            for (int k = 0; k < 3; ++k) {
                const __m128i lo = _mm_unpacklo_epi8(l[k], zero);
                const __m128i hi = _mm_unpackhi_epi8(l[k], zero);
                w[4 * k] = _mm_unpacklo_epi16(lo, zero);
                w[4 * k + 1] = _mm_unpackhi_epi16(lo, zero);
                w[4 * k + 2] = _mm_unpacklo_epi16(hi, zero);
                w[4 * k + 3] = _mm_unpackhi_epi16(hi, zero);
            }
            __m128i y[4], c[4];
            for (int g = 0; g < 4; ++g)
                Convert4(w[3 * g], w[3 * g + 1], w[3 * g + 2], &y[g], &c[g]);
            // 0..255 in 32-bit lanes to bytes; the packs saturate nothing.
            const __m128i y8 = _mm_packus_epi16(_mm_packs_epi32(y[0], y[1]), _mm_packs_epi32(y[2], y[3]));
            const __m128i c8 = _mm_packus_epi16(_mm_packs_epi32(c[0], c[1]), _mm_packs_epi32(c[2], c[3]));
            _mm_storeu_si128(pY, y8);
            _mm_storeu_si128(pC, c8);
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

// Conversion and search both work in blocks of 16 pixels.
const fringe_kernel::SRowKernel c_a[] = {
    {ConvertRow, Find<3, 1>, 16, nullptr, nullptr, nullptr},
    {ConvertRow, Find<3, 2>, 16, nullptr, nullptr, nullptr},
    {ConvertRow, Find<5, 2>, 16, nullptr, nullptr, nullptr},
};

} // namespace

const fringe_kernel::SRowKernel* fringe_kernel::SSE2Kernel(uint32_t nSide, uint32_t nStep)
{
    if (nSide == 3)
        return nStep == 1 ? &c_a[0] : nStep == 2 ? &c_a[1] : nullptr;
    return nSide == 5 && nStep == 2 ? &c_a[2] : nullptr;
}

#else

const fringe_kernel::SRowKernel* fringe_kernel::SSE2Kernel(uint32_t, uint32_t)
{
    return nullptr;
}

#endif
