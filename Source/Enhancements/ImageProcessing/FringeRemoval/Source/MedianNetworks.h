// The middle element of 9 or 25 doubles by fixed comparison networks.
//
// The networks are Batcher's odd-even merge sort for 16 and 32 inputs with
// the missing inputs taken as +infinity, cut down to the steps that reach
// the middle element. Having no branches, they beat a general selection on
// the few values of one window. Element n / 2 is the same value any sort
// would put there. The networks are templates so that the tests can run them
// on bit-sliced 0/1 inputs (min = AND, max = OR) and prove them on every 0/1
// input, which by the 0-1 principle covers every input.
#ifndef MEDIAN_NETWORKS_H
#define MEDIAN_NETWORKS_H

#include <cstdint>

#if defined(__AVX__) || defined(__AVX512F__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace fringe_median {

// The smaller and the larger of two values of each type: a comparison in the
// one form the compiler turns into a branch-free minimum or maximum
// instruction. On ties either operand is the same value, so the choice does
// not show.
inline double Lower(double a, double b)
{
    return a < b ? a : b;
}

inline double Higher(double a, double b)
{
    return b < a ? a : b;
}

#if defined(__SSE2__)
// Two independent networks at once, one in each lane (I and Q of a sample).
inline __m128d Lower(__m128d a, __m128d b)
{
    return _mm_min_pd(a, b);
}

inline __m128d Higher(__m128d a, __m128d b)
{
    return _mm_max_pd(a, b);
}
#endif

#if defined(__AVX__)
// Four lanes: I and Q of two pixels. Only units built for AVX see these.
inline __m256d Lower(__m256d a, __m256d b)
{
    return _mm256_min_pd(a, b);
}

inline __m256d Higher(__m256d a, __m256d b)
{
    return _mm256_max_pd(a, b);
}
#endif

#if defined(__AVX512F__)
// Eight lanes: I or Q of eight pixels. Only units built for AVX-512 see these.
inline __m512d Lower(__m512d a, __m512d b)
{
    return _mm512_min_pd(a, b);
}

inline __m512d Higher(__m512d a, __m512d b)
{
    return _mm512_max_pd(a, b);
}
#endif

// The same on 64 bit-sliced 0/1 inputs.
inline uint64_t Lower(uint64_t a, uint64_t b)
{
    return a & b;
}

inline uint64_t Higher(uint64_t a, uint64_t b)
{
    return a | b;
}

// a, b = min, max
template <class T>
inline void Order(T& a, T& b)
{
    const T x = a;
    a = Lower(b, x);
    b = Higher(x, b);
}

// Only the lower result is used later.
template <class T>
inline void KeepLow(T& a, T b)
{
    a = Lower(b, a);
}

// Only the higher result is used later.
template <class T>
inline void KeepHigh(T a, T& b)
{
    b = Higher(a, b);
}

// Element 4 of the 9 values at p, as if they were sorted (24 steps);
// the order of p is lost.
template <class T>
inline T Median9(T* p)
{
    Order(p[0], p[1]); Order(p[2], p[3]); Order(p[0], p[2]); Order(p[1], p[3]); Order(p[1], p[2]);
    Order(p[4], p[5]); Order(p[6], p[7]); Order(p[4], p[6]); Order(p[5], p[7]); Order(p[5], p[6]);
    Order(p[0], p[4]); Order(p[2], p[6]); Order(p[2], p[4]); Order(p[1], p[5]); KeepLow(p[3], p[7]);
    Order(p[3], p[5]); KeepHigh(p[1], p[2]); Order(p[3], p[4]); KeepLow(p[5], p[6]);
    KeepHigh(p[0], p[8]); KeepLow(p[4], p[8]); KeepHigh(p[2], p[4]); KeepLow(p[3], p[5]);
    KeepHigh(p[3], p[4]);
    return p[4];
}

// Element 4 of the 9 values at p by columns (19 steps): with the columns
// p[c], p[3 + c], p[6 + c] sorted, it is the median of the largest column
// minimum, the median of the column medians and the smallest column maximum.
// Fewer steps than Median9 where all nine are at hand at once; the order of
// p is lost.
template <class T>
inline T Median3x3(T* p)
{
    for (int c = 0; c < 3; ++c) {
        Order(p[c], p[3 + c]);
        Order(p[3 + c], p[6 + c]);
        Order(p[c], p[3 + c]);
    }
    KeepHigh(p[0], p[1]); KeepHigh(p[1], p[2]);  // p[2]: the largest minimum
    KeepLow(p[6], p[7]); KeepLow(p[6], p[8]);    // p[6]: the smallest maximum
    Order(p[3], p[4]); KeepLow(p[4], p[5]); KeepHigh(p[3], p[4]);  // p[4]: the median of the medians
    Order(p[2], p[4]); KeepLow(p[4], p[6]); KeepHigh(p[2], p[4]);
    return p[4];
}

// Element 12 of the 25 values at p, as if they were sorted (113 steps);
// the order of p is lost.
template <class T>
inline T Median25(T* p)
{
    Order(p[0], p[1]); Order(p[2], p[3]); Order(p[0], p[2]); Order(p[1], p[3]); Order(p[1], p[2]);
    Order(p[4], p[5]); Order(p[6], p[7]); Order(p[4], p[6]); Order(p[5], p[7]); Order(p[5], p[6]);
    Order(p[0], p[4]); Order(p[2], p[6]); Order(p[2], p[4]); Order(p[1], p[5]); Order(p[3], p[7]);
    Order(p[3], p[5]); Order(p[1], p[2]); Order(p[3], p[4]); Order(p[5], p[6]); Order(p[8], p[9]);
    Order(p[10], p[11]); Order(p[8], p[10]); Order(p[9], p[11]); Order(p[9], p[10]);
    Order(p[12], p[13]); Order(p[14], p[15]); Order(p[12], p[14]); Order(p[13], p[15]);
    Order(p[13], p[14]); Order(p[8], p[12]); Order(p[10], p[14]); Order(p[10], p[12]);
    Order(p[9], p[13]); Order(p[11], p[15]); Order(p[11], p[13]); Order(p[9], p[10]);
    Order(p[11], p[12]); Order(p[13], p[14]); Order(p[0], p[8]); Order(p[4], p[12]);
    Order(p[4], p[8]); Order(p[2], p[10]); Order(p[6], p[14]); Order(p[6], p[10]);
    Order(p[2], p[4]); Order(p[6], p[8]); Order(p[10], p[12]); Order(p[1], p[9]);
    Order(p[5], p[13]); Order(p[5], p[9]); Order(p[3], p[11]); KeepLow(p[7], p[15]);
    Order(p[7], p[11]); Order(p[3], p[5]); Order(p[7], p[9]); Order(p[11], p[13]);
    Order(p[1], p[2]); Order(p[3], p[4]); Order(p[5], p[6]); Order(p[7], p[8]); Order(p[9], p[10]);
    Order(p[11], p[12]); KeepLow(p[13], p[14]); Order(p[16], p[17]); Order(p[18], p[19]);
    Order(p[16], p[18]); Order(p[17], p[19]); Order(p[17], p[18]); Order(p[20], p[21]);
    Order(p[22], p[23]); Order(p[20], p[22]); Order(p[21], p[23]); Order(p[21], p[22]);
    Order(p[16], p[20]); Order(p[18], p[22]); Order(p[18], p[20]); Order(p[17], p[21]);
    Order(p[19], p[23]); Order(p[19], p[21]); Order(p[17], p[18]); Order(p[19], p[20]);
    Order(p[21], p[22]); Order(p[16], p[24]); Order(p[20], p[24]); Order(p[18], p[20]);
    Order(p[22], p[24]); Order(p[19], p[21]); Order(p[17], p[18]); Order(p[19], p[20]);
    Order(p[21], p[22]); Order(p[23], p[24]); KeepHigh(p[0], p[16]); KeepLow(p[8], p[24]);
    KeepHigh(p[8], p[16]); KeepHigh(p[4], p[20]); KeepLow(p[12], p[20]); KeepLow(p[12], p[16]);
    KeepHigh(p[2], p[18]); KeepLow(p[10], p[18]); KeepLow(p[6], p[22]); KeepHigh(p[6], p[10]);
    KeepHigh(p[10], p[12]); KeepHigh(p[1], p[17]); KeepHigh(p[9], p[17]); KeepHigh(p[5], p[21]);
    KeepLow(p[13], p[21]); KeepLow(p[13], p[17]); KeepHigh(p[3], p[19]); KeepLow(p[11], p[19]);
    KeepLow(p[7], p[23]); KeepHigh(p[7], p[11]); KeepLow(p[11], p[13]); KeepHigh(p[11], p[12]);
    return p[12];
}

} // namespace fringe_median

#endif // MEDIAN_NETWORKS_H
