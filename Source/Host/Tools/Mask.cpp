/*
 * Compares two RGB pages of equal size in one pass over their rows and builds a third image from
 * them. A pixel that differs is painted in the marker colour and counted, an equal one becomes a
 * lightened grey of itself.
 */
#include "Mask.h"

#include <cstring>

namespace kel {
namespace tools {

namespace {

unsigned char Dimmed(const unsigned char* rgb)
{
    // The weights add up to 1000, so white gives 255000 / 1000 = 255 and MaskGrey's result stays
    // within 160..255.
    return MaskGrey((299u * rgb[0] + 587u * rgb[1] + 114u * rgb[2]) / 1000u);
}

} // namespace

std::unique_ptr<BitmapBuffer> MakeChangeMask(const BitmapBuffer& before, const BitmapBuffer& after,
                                             uint64_t* changed)
{
    if (before.Format() != eImageFormatRGB24 || after.Format() != eImageFormatRGB24 ||
        before.Width() != after.Width() || before.Height() != after.Height())
        return nullptr;
    const unsigned width = before.Width();
    const unsigned height = before.Height();
    auto mask = std::make_unique<BitmapBuffer>(
        width, height, static_cast<unsigned>(BitmapBuffer::DefaultStride(width, eImageFormatRGB24)),
        eImageFormatRGB24, before.Resolution(), before.YResolution(), nullptr, false);
    uint64_t count = 0;
    for (unsigned y = 0; y < height; ++y) {
        const unsigned char* b = before.Row(y);
        const unsigned char* a = after.Row(y);
        unsigned char* m = mask->Row(y);
        for (unsigned x = 0; x < width; ++x, b += 3, a += 3, m += 3) {
            if (std::memcmp(a, b, 3) != 0) {
                ++count;
                std::memcpy(m, c_aMaskChanged, 3);
            } else {
                m[0] = m[1] = m[2] = Dimmed(b);
            }
        }
    }
    // The count is handed out only after the whole page is compared; on a mismatch *changed keeps
    // its old value.
    if (changed)
        *changed = count;
    return mask;
}

} // namespace tools
} // namespace kel
