// The picture of what the filter changed: the page dimmed to light grey, every
// changed pixel in magenta.
#ifndef KEL_TOOLS_MASK_H
#define KEL_TOOLS_MASK_H

#include "BitmapBuffer.h"

#include <cstdint>
#include <memory>

namespace kel {
namespace tools {

// The colours of the pictures of changes (the masks, the review's thumbnails).
constexpr unsigned char c_aMaskChanged[3] = {255, 0, 255};
// Luminance 0..255 becomes grey 160..255: the page stays recognisable and
// leaves the strong colour of the changed pixels the only strong colour.
inline unsigned char MaskGrey(unsigned luminance) { return static_cast<unsigned char>(160u + luminance * 95u / 255u); }

// before and after must be 24-bit RGB images of the same size. The mask has
// their size and before's resolution; *changed (when given) receives the
// number of pixels that differ. Returns null when the images do not match.
std::unique_ptr<BitmapBuffer> MakeChangeMask(const BitmapBuffer& before, const BitmapBuffer& after,
                                             uint64_t* changed);

} // namespace tools
} // namespace kel

#endif // KEL_TOOLS_MASK_H
