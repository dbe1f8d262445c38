// The size limits of every load, the new image of a load, and resolutions.
#include "ImageIOCodec.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace kel {
namespace imageio {

// Guards the numbers a load or save depends on: pixel dimensions, dpi values and the bitmap a
// decoder fills. The size and dpi checks describe a refusal in the fault through Fail. Resolution
// conversions chain from metre to centimetre to inch, so rounding and range rules live in one
// place, and 0 stands for no usable resolution.
bool CheckImageSize(uint64_t width, uint64_t height, const SLimits& limits, uint64_t formatMaxSide,
                    SFault& fault)
{
    std::ostringstream detail;
    if (width == 0 || height == 0) {
        detail << width << " x " << height << " pixels";
        return Fail(fault, eImageIOCorrupt, detail.str());
    }
    const uint64_t maxWidth = std::min<uint64_t>(limits.nMaxWidth, formatMaxSide);
    const uint64_t maxHeight = std::min<uint64_t>(limits.nMaxHeight, formatMaxSide);
    if (width > maxWidth || height > maxHeight) {
        detail << width << " x " << height << " exceeds the "
               << (width > maxWidth ? maxWidth : maxHeight) << "-pixel limit";
        return Fail(fault, eImageIOTooLarge, detail.str());
    }
    // Both sides are within their limits by now, which keeps this product from wrapping for
    // ordinary limits. Tested first, 2^32 x 2^32 would wrap to 0 and pass.
    if (width * height > limits.nMaxPixels) {
        detail << width << " x " << height << " = " << width * height
               << " pixels exceeds the limit of " << limits.nMaxPixels;
        return Fail(fault, eImageIOTooLarge, detail.str());
    }
    return true;
}

bool CheckSaveResolution(const BitmapBuffer& image, int64_t maxDpi, const char* typeName, SFault& fault)
{
    // The larger axis decides, so 72 x 600 dpi is refused where maxDpi is 300.
    const int64_t dpi = std::max<int64_t>(image.Resolution(), image.YResolution());
    if (dpi <= maxDpi)
        return true;
    std::ostringstream detail;
    detail << "a resolution of " << dpi << " dpi does not fit a " << typeName << " file, which holds at most "
           << maxDpi;
    return Fail(fault, eImageIOBadOption, detail.str());
}

int DpiFromDotsPerInch(double perInch)
{
    const double dpi = std::floor(perInch + 0.5);
    // The range test comes before the cast because converting an out-of-range double to int is
    // undefined. NaN fails both comparisons and gives 0, as does 0.4 after rounding.
    return dpi > 0 && dpi < 1e9 ? static_cast<int>(dpi) : 0;
}

int DpiFromDotsPerCentimetre(double perCentimetre) { return DpiFromDotsPerInch(perCentimetre * 2.54); }

// 2835 per metre becomes 28.35 per centimetre, then 72.009 per inch, and rounds to 72.
int DpiFromDotsPerMetre(double perMetre) { return DpiFromDotsPerCentimetre(perMetre / 100); }

std::unique_ptr<BitmapBuffer> NewImage(unsigned width, unsigned height, ImageFormat format,
                                       int xDpi, int yDpi, const kel_palette* palette)
{
    // Computed in 64 bits but narrowed to unsigned below, so the width must already be bounded.
    const uint64_t stride = BitmapBuffer::DefaultStride(width, format);
    // Cleared, so that the pixels stay untouched fresh pages until the
    // decoder writes them: a file whose data ends early costs only its rows.
    auto image = std::make_unique<BitmapBuffer>(width, height, static_cast<unsigned>(stride), format,
                                                xDpi, yDpi, palette, true);
    image->SetMetadata(new SBitmapMetadata());
    return image;
}

int DpiOf(double value, SStoredResolution::EUnit unit)
{
    switch (unit) {
    case SStoredResolution::eInch: return DpiFromDotsPerInch(value);
    case SStoredResolution::eCentimetre: return DpiFromDotsPerCentimetre(value);
    case SStoredResolution::eMetre: return DpiFromDotsPerMetre(value);
    case SStoredResolution::eNone: break;
    }
    return 0;
}

bool KeepsStoredResolution(const BitmapBuffer& image)
{
    const SStoredResolution& stored = MetadataOf(image).resolution;
    // The stored values count only while the dpi pair kept beside them matches the image. If nXDpi
    // is 72 and the image now says 300, the answer is false.
    return stored.eUnit != SStoredResolution::eNone && stored.dX > 0 && stored.dY > 0 &&
           stored.nXDpi == image.Resolution() && stored.nYDpi == image.YResolution();
}

} // namespace imageio
} // namespace kel
