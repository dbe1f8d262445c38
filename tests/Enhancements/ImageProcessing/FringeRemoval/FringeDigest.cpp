// Prints a digest of the filter's output for synthetic fringed pages at all
// three window sizes. Built twice, once for the baseline CPU and once with
// -march=native; a test compares the two outputs, which must be identical.
#include "FringeTestImages.h"
#include "ImageFringeRemoval.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

uint64_t Fnv1a(const std::vector<uint8_t>& vBytes)
{
    uint64_t h = 0xCBF29CE484222325ull;
    for (uint8_t b : vBytes)
        h = (h ^ b) * 0x100000001B3ull;
    return h;
}

// Every colour through both conversions, as bit patterns: the pages alone
// rarely hit a value where a fused or reordered operation shows in a byte.
void PrintConversionDigests()
{
    uint64_t nYiq = 0xCBF29CE484222325ull;
    uint64_t nRgb = 0xCBF29CE484222325ull;
    for (uint32_t c = 0; c < (1u << 24); ++c) {
        CImageFringeRemoval::SYIQTripple yiq;
        CImageFringeRemoval::SRGBTripple::ToYIQ(uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c), &yiq.Y, &yiq.I, &yiq.Q);
        uint64_t aBits[3];
        std::memcpy(aBits, &yiq, sizeof aBits);
        for (uint64_t b : aBits)
            nYiq = (nYiq ^ b) * 0x100000001B3ull;
        CImageFringeRemoval::SRGBTripple rgb;
        CImageFringeRemoval::SYIQTripple::ToRGB(yiq.Y, yiq.I, yiq.Q, &rgb.R, &rgb.G, &rgb.B);
        nRgb = (nRgb ^ (uint64_t(rgb.R) << 16 | uint64_t(rgb.G) << 8 | rgb.B)) * 0x100000001B3ull;
    }
    std::printf("ToYIQ of all colours   digest %016" PRIx64 "\n", nYiq);
    std::printf("round trip all colours digest %016" PRIx64 "\n", nRgb);
}

// Colours whose luma is a whole number in decimals (299 R + 587 G + 114 B a
// multiple of 1000), each as the centre of a window of nSize that the filter
// corrects to its own luma: dark grey around it, a light last column. The
// output byte is that luma truncated, so one unit in the last place of the
// conversion shows in the bytes.
fringetest::SImage MakeWholeLumaImage(unsigned long nSize)
{
    std::vector<CImageFringeRemoval::SRGBTripple> vColours;
    for (uint32_t c = 0; c < (1u << 24); ++c) {
        const uint8_t r = uint8_t(c >> 16), g = uint8_t(c >> 8), b = uint8_t(c);
        if ((299u * r + 587u * g + 114u * b) % 1000 != 0)
            continue;
        CImageFringeRemoval::SYIQTripple p;
        CImageFringeRemoval::SRGBTripple::ToYIQ(r, g, b, &p.Y, &p.I, &p.Q);
        if (p.Y < 250.0 && std::fabs(p.I) + std::fabs(p.Q) >= 12.0)
            vColours.push_back({r, g, b});
    }
    const unsigned long nWidth = nSize * vColours.size();
    fringetest::SImage image(nWidth, nSize, ImageWidthBytes(nWidth, 24, 4));
    for (unsigned long k = 0; k < vColours.size(); ++k) {
        for (unsigned long y = 0; y < nSize; ++y)
            for (unsigned long x = 0; x < nSize; ++x) {
                const uint8_t v = x + 1 == nSize ? 250 : 20;
                image.set(nSize * k + x, y, v, v, v);
            }
        image.set(nSize * k + nSize / 2, nSize / 2, vColours[k].R, vColours[k].G, vColours[k].B);
    }
    return image;
}

// Bands of about a fiftieth of the image, then a flush.
fringetest::SImage FilterInBands(const fringetest::SImage& input, uint32_t nResolution, uint32_t nPadding)
{
    fringetest::SImage output = input;
    CImageFringeRemoval filter;
    filter.Create(nResolution, nPadding);
    const unsigned long nBand = kelFringeBandHeight(static_cast<uint32_t>(input.m_nHeight));
    size_t nOffset = 0;
    for (unsigned long y = 0; y < input.m_nHeight; y += nBand) {
        const unsigned long nLines = std::min(nBand, input.m_nHeight - y);
        nOffset += filter.Apply(input.m_nWidth, nLines, 24, input.row(y), eFilterStageNext,
                                output.m_vBytes.data() + nOffset);
    }
    filter.Apply(input.m_nWidth, 0, 24, nullptr, eFilterStageLast, output.m_vBytes.data() + nOffset);
    return output;
}

} // namespace

int main()
{
    PrintConversionDigests();
    struct {
        uint32_t nResolution;
        unsigned long nWidth, nHeight;
        unsigned nScale, nShift;
    } const c_aPages[] = {{200, 640, 480, 2, 1}, {300, 700, 520, 3, 1}, {600, 900, 640, 6, 2},
                          {299, 333, 257, 3, 1}, {599, 401, 299, 5, 2}};
    const struct {
        uint32_t nResolution;
        unsigned long nSize;
    } c_aWindows[] = {{200, 3}, {300, 5}, {600, 9}};
    for (const auto& window : c_aWindows) {
        const fringetest::SImage whole = MakeWholeLumaImage(window.nSize);
        const fringetest::SImage wholeOut = FilterInBands(whole, window.nResolution, 4);
        std::printf("%4u dpi whole luma     corrected %6lu digest %016" PRIx64 "\n", window.nResolution,
                    fringetest::CountChangedPixels(whole, wholeOut), Fnv1a(wholeOut.m_vBytes));
    }
    for (const auto& page : c_aPages) {
        const uint32_t nRowBytes = ImageWidthBytes(page.nWidth, 24, 4);
        const fringetest::SImage input =
            fringetest::MakeFringedPage(page.nWidth, page.nHeight, nRowBytes, page.nResolution, page.nScale, page.nShift);
        const fringetest::SImage output = FilterInBands(input, page.nResolution, 4);
        std::printf("%4u dpi %4lux%-4lu corrected %6lu digest %016" PRIx64 "\n", page.nResolution, page.nWidth,
                    page.nHeight, fringetest::CountChangedPixels(input, output), Fnv1a(output.m_vBytes));
    }
    return 0;
}
