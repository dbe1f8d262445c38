/*
 * Resamples one row of a colour plane in two fixed-point passes. A vertical pass, VerticalTaps or
 * ScaledCopy, leaves unrounded 32-bit sums scaled by 4096; a horizontal pass, HorizontalTaps or
 * Rounded, takes them, and only there are values rounded and clamped, so precision is lost once.
 * Interleave then joins the 8-bit planes with the source's green. The 16-bit versions take the
 * distance between samples as a parameter.
 */
#include "ChannelKernels.h"

#include <cstddef>

// On x86-64 the loops are also built for AVX2 and the loader picks the one
// the processor runs; elsewhere the plain build serves.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KEL_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define KEL_KERNEL
#endif

namespace kel {
namespace registration {

KEL_KERNEL
void VerticalTaps(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, const uint8_t* p3, const int32_t* w,
                  int32_t* out, int width)
{
    // Local copies matter: out has the same type as w, so the compiler would otherwise have to
    // allow for a store changing the weights.
    const int32_t w0 = w[0], w1 = w[1], w2 = w[2], w3 = w[3];
    for (int x = 0; x < width; ++x)
        out[x] = w0 * p0[3 * x] + w1 * p1[3 * x] + w2 * p2[3 * x] + w3 * p3[3 * x];
}

KEL_KERNEL
void ScaledCopy(const uint8_t* p, int32_t scale, int32_t* out, int width)
{
    for (int x = 0; x < width; ++x)
        out[x] = p[3 * x] * scale;
}

KEL_KERNEL
void Rounded(const int32_t* t, int shift, uint8_t* q, int width)
{
    const int32_t round = 1 << (shift - 1);
    for (int x = 0; x < width; ++x) {
        // At shift 12, a sum of 43008 (10.5 * 4096) plus 2048 gives 45056, which shifts down to
        // 11.
        const int32_t v = (t[x] + round) >> shift;
        // Negative cubic weights can overshoot at sharp edges; without the clamp 256 would wrap to
        // 0.
        q[x] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
}

KEL_KERNEL
void HorizontalTaps(const int32_t* t, const int32_t* w, int shift, uint8_t* q, int width)
{
    const int32_t w0 = w[0], w1 = w[1], w2 = w[2], w3 = w[3];
    const int32_t round = 1 << (shift - 1);
    for (int x = 0; x < width; ++x) {
        // Reads up to t[width + 2], so the caller pads the row's ends and passes t one sample
        // early, making t[x + 1] the base sample.
        const int32_t v = (w0 * t[x] + w1 * t[x + 1] + w2 * t[x + 2] + w3 * t[x + 3] + round) >> shift;
        q[x] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
}

KEL_KERNEL
void Interleave(const uint8_t* r, int rStride, const uint8_t* g, const uint8_t* b, int bStride, uint8_t* out,
                int width)
{
    if (rStride == 1 && bStride == 1) {
        for (int x = 0; x < width; ++x) {
            out[3 * x] = r[x];
            out[3 * x + 1] = g[3 * x + 1];
            out[3 * x + 2] = b[x];
        }
    } else if (rStride == 1) {
        for (int x = 0; x < width; ++x) {
            out[3 * x] = r[x];
            out[3 * x + 1] = g[3 * x + 1];
            out[3 * x + 2] = b[3 * x];
        }
    } else {
        // Reached with blue at stride 1; two unmoved planes would misread blue here, so Resample
        // copies such rows whole.
        for (int x = 0; x < width; ++x) {
            out[3 * x] = r[3 * x];
            out[3 * x + 1] = g[3 * x + 1];
            out[3 * x + 2] = b[x];
        }
    }
}

KEL_KERNEL
void VerticalTaps16(const uint16_t* p0, const uint16_t* p1, const uint16_t* p2, const uint16_t* p3, int step,
                    const int32_t* w, int32_t* out, int width)
{
    const int32_t w0 = w[0], w1 = w[1], w2 = w[2], w3 = w[3];
    for (int x = 0; x < width; ++x) {
        // Widened before multiplying, so that the index is not limited to int.
        const size_t i = static_cast<size_t>(step) * x;
        out[x] = w0 * p0[i] + w1 * p1[i] + w2 * p2[i] + w3 * p3[i];
    }
}

KEL_KERNEL
void ScaledCopy16(const uint16_t* p, int step, int32_t scale, int32_t* out, int width)
{
    for (int x = 0; x < width; ++x)
        out[x] = p[static_cast<size_t>(step) * x] * scale;
}

KEL_KERNEL
void Rounded16(const int32_t* t, int shift, uint16_t* q, int width)
{
    const int32_t round = 1 << (shift - 1);
    for (int x = 0; x < width; ++x) {
        // 32 bits suffice here: 65535 * 4096 is 268431360.
        const int32_t v = (t[x] + round) >> shift;
        q[x] = static_cast<uint16_t>(v < 0 ? 0 : (v > 65535 ? 65535 : v));
    }
}

KEL_KERNEL
void HorizontalTaps16(const int32_t* t, const int32_t* w, int shift, uint16_t* q, int width)
{
    // 64-bit weights widen each product: 65535 * 4096 * 1024 is about 2.7e11.
    const int64_t w0 = w[0], w1 = w[1], w2 = w[2], w3 = w[3];
    const int64_t round = int64_t(1) << (shift - 1);
    for (int x = 0; x < width; ++x) {
        const int64_t v = (w0 * t[x] + w1 * t[x + 1] + w2 * t[x + 2] + w3 * t[x + 3] + round) >> shift;
        q[x] = static_cast<uint16_t>(v < 0 ? 0 : (v > 65535 ? 65535 : v));
    }
}

} // namespace registration
} // namespace kel
