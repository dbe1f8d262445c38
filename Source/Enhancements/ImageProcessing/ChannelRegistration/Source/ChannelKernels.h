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
// q[3x] = clamp((w0 t[x] + w1 t[x+1] + w2 t[x+2] + w3 t[x+3] + 2^(shift-1)) >> shift).
void HorizontalTaps(const int32_t* t, const int32_t* w, int shift, uint8_t* q, int width);

} // namespace registration
} // namespace kel

#endif // KEL_CHANNEL_KERNELS_H
