// The integer inner loops of the resampling, in a file of their own so that
// they can be built for speed: integer arithmetic gives the same bytes
// whichever instructions carry it out.
#ifndef KEL_CHANNEL_KERNELS_H
#define KEL_CHANNEL_KERNELS_H

#include <cstdint>

namespace kel {
namespace registration {

// out[x] = w0 p0[3x] + w1 p1[3x] + w2 p2[3x] + w3 p3[3x], x < width.
void VerticalTaps(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, const uint8_t* p3, const int32_t* w,
                  int32_t* out, int width);
// out[x] = p[3x] * scale: a whole-row move down the page.
void ScaledCopy(const uint8_t* p, int32_t scale, int32_t* out, int width);
// q[x] = clamp((t[x] + 2^(shift-1)) >> shift): no move across.
void Rounded(const int32_t* t, int shift, uint8_t* q, int width);
// q[x] = clamp((w0 t[x] + w1 t[x+1] + w2 t[x+2] + w3 t[x+3] + 2^(shift-1)) >> shift).
void HorizontalTaps(const int32_t* t, const int32_t* w, int shift, uint8_t* q, int width);
// The row put together: out[3x] = r[x * rStride], out[3x+1] = g[3x+1],
// out[3x+2] = b[x * bStride]. Red and blue are moved planes (stride 1) or a
// source row's own samples (stride 3); at most one of them is the latter.
void Interleave(const uint8_t* r, int rStride, const uint8_t* g, const uint8_t* b, int bStride, uint8_t* out,
                int width);

// The same for 16-bit samples, step samples apart (the sums of the 16-bit
// rows need more than 32 bits across: HorizontalTaps16 adds in 64 bits).
void VerticalTaps16(const uint16_t* p0, const uint16_t* p1, const uint16_t* p2, const uint16_t* p3, int step,
                    const int32_t* w, int32_t* out, int width);
void ScaledCopy16(const uint16_t* p, int step, int32_t scale, int32_t* out, int width);
void Rounded16(const int32_t* t, int shift, uint16_t* q, int width);
void HorizontalTaps16(const int32_t* t, const int32_t* w, int shift, uint16_t* q, int width);

} // namespace registration
} // namespace kel

#endif // KEL_CHANNEL_KERNELS_H
