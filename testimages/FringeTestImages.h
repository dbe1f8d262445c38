// Images for the filter's tests, its digest check and its benchmark.
//
// Synthetic scans: text-like dark strokes whose red and blue channels are
// shifted sideways (the colour fringes a scanner leaves along text), coloured
// areas and noise, all from a seeded generator so every run sees the same
// bytes.
#ifndef FRINGE_TEST_IMAGES_H
#define FRINGE_TEST_IMAGES_H

#include "ImageFringeRemoval.h"
#include "TestRandom.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace fringetest {

using kel::test::CRandom;

// A 24-bit image with rows m_nRowBytes apart; alignment bytes are part of it.
struct SImage {
    unsigned long m_nWidth = 0;
    unsigned long m_nHeight = 0;
    uint32_t m_nRowBytes = 0;
    std::vector<uint8_t> m_vBytes;

    SImage() = default;
    SImage(unsigned long nWidth, unsigned long nHeight, uint32_t nRowBytes, uint8_t nFill = 0)
        : m_nWidth(nWidth), m_nHeight(nHeight), m_nRowBytes(nRowBytes),
          m_vBytes(static_cast<size_t>(nRowBytes) * nHeight, nFill)
    {
    }
    uint8_t* row(unsigned long y) { return m_vBytes.data() + y * m_nRowBytes; }
    const uint8_t* row(unsigned long y) const { return m_vBytes.data() + y * m_nRowBytes; }
    uint8_t* pixel(unsigned long x, unsigned long y) { return row(y) + 3 * x; }
    const uint8_t* pixel(unsigned long x, unsigned long y) const { return row(y) + 3 * x; }
    void set(unsigned long x, unsigned long y, uint8_t r, uint8_t g, uint8_t b)
    {
        uint8_t* p = pixel(x, y);
        p[0] = r;
        p[1] = g;
        p[2] = b;
    }
};

inline uint8_t ClampByte(int v)
{
    return static_cast<uint8_t>(std::min(255, std::max(0, v)));
}

// A scanned page: paper, lines of glyphs made of strokes, a few coloured
// patches. nScale grows the glyphs with the resolution; the red channel is
// shifted right and the blue channel left by nShift pixels. Alignment bytes
// are filled with nPadByte.
inline SImage MakeFringedPage(unsigned long nWidth, unsigned long nHeight, uint32_t nRowBytes, uint64_t nSeed,
                              unsigned nScale = 2, unsigned nShift = 1, uint8_t nPadByte = 0xA5)
{
    CRandom rnd(nSeed);
    SImage image(nWidth, nHeight, nRowBytes, nPadByte);
    if (nWidth == 0 || nHeight == 0)
        return image;

    // Ink coverage in 0..255, one byte per pixel.
    std::vector<uint8_t> vInk(nWidth * nHeight, 0);
    auto fill = [&](long x0, long y0, long x1, long y1, uint8_t nInk) {
        for (long y = std::max(0l, y0); y < std::min<long>(nHeight, y1); ++y)
            for (long x = std::max(0l, x0); x < std::min<long>(nWidth, x1); ++x)
                vInk[y * nWidth + x] = std::max(vInk[y * nWidth + x], nInk);
    };
    const long nCell = 8l * nScale;
    const long nLine = 12l * nScale;
    const long nStroke = std::max(1l, static_cast<long>(nScale) * 2 / 3);
    for (long yLine = nScale; yLine + nCell <= static_cast<long>(nHeight) + nCell / 2; yLine += nLine) {
        for (long x = nScale + rnd.below(4); x < static_cast<long>(nWidth); x += nCell) {
            if (rnd.below(7) == 0)
                continue;  // a space
            const int nStrokes = rnd.between(2, 4);
            for (int k = 0; k < nStrokes; ++k) {
                const long xs = x + rnd.below(static_cast<unsigned>(nCell - nStroke));
                const long ys = yLine + rnd.below(static_cast<unsigned>(nCell / 2));
                const uint8_t nInk = static_cast<uint8_t>(rnd.between(200, 255));
                switch (rnd.below(3)) {
                case 0: fill(xs, yLine, xs + nStroke, yLine + nCell, nInk); break;  // stem
                case 1: fill(x, ys, x + nCell - nScale, ys + nStroke, nInk); break; // bar
                default:                                                            // diagonal
                    for (long t = 0; t < nCell; ++t)
                        fill(xs + t / 2, yLine + t, xs + t / 2 + nStroke, yLine + t + 1, nInk);
                }
            }
        }
    }

    const int nPaper = 250;
    const int nInkLevel = 25;
    for (unsigned long y = 0; y < nHeight; ++y) {
        const uint8_t* pInk = &vInk[y * nWidth];
        for (unsigned long x = 0; x < nWidth; ++x) {
            auto coverage = [&](long dx) {
                const long xs = static_cast<long>(x) + dx;
                return (xs < 0 || xs >= static_cast<long>(nWidth)) ? 0 : pInk[xs];
            };
            const int aInk[3] = {coverage(-static_cast<long>(nShift)), coverage(0), coverage(nShift)};
            int aValue[3];
            for (int c = 0; c < 3; ++c)
                aValue[c] = nPaper - (nPaper - nInkLevel) * aInk[c] / 255 + rnd.between(-3, 3);
            image.set(x, y, ClampByte(aValue[0]), ClampByte(aValue[1]), ClampByte(aValue[2]));
        }
    }

    // Coloured patches (photos, stamps), one for each few thousand pixels.
    const unsigned long nPatches = 1 + nWidth * nHeight / 6000;
    for (unsigned long k = 0; k < nPatches; ++k) {
        const unsigned long x0 = rnd.below(static_cast<unsigned>(nWidth));
        const unsigned long y0 = rnd.below(static_cast<unsigned>(nHeight));
        const unsigned long nSize = 2 + rnd.below(6 * nScale + 1);
        const int r = rnd.between(0, 255), g = rnd.between(0, 255), b = rnd.between(0, 255);
        for (unsigned long y = y0; y < std::min(nHeight, y0 + nSize); ++y)
            for (unsigned long x = x0; x < std::min(nWidth, x0 + nSize); ++x)
                image.set(x, y, ClampByte(r + rnd.between(-6, 6)), ClampByte(g + rnd.between(-6, 6)),
                          ClampByte(b + rnd.between(-6, 6)));
    }
    return image;
}

// A small image of pixels drawn from what fringed text consists of (dark
// grey ink, paper, strongly coloured fringe pixels, pale tints), so that even
// tiny images contain corrections.
inline SImage MakeFringeMosaic(unsigned long nWidth, unsigned long nHeight, uint32_t nRowBytes, uint64_t nSeed,
                               uint8_t nPadByte = 0xA5)
{
    static const uint8_t c_aPalette[][3] = {
        {20, 20, 20}, {35, 30, 28}, {250, 250, 250}, {240, 244, 238}, {200, 60, 60},
        {60, 70, 210}, {230, 120, 40}, {90, 200, 90}, {255, 255, 255}, {180, 170, 200},
    };
    const unsigned nColours = sizeof(c_aPalette) / sizeof(c_aPalette[0]);
    CRandom rnd(nSeed);
    SImage image(nWidth, nHeight, nRowBytes, nPadByte);
    for (unsigned long y = 0; y < nHeight; ++y)
        for (unsigned long x = 0; x < nWidth; ++x) {
            const uint8_t* c = c_aPalette[rnd.below(nColours)];
            image.set(x, y, ClampByte(c[0] + rnd.between(-4, 4)), ClampByte(c[1] + rnd.between(-4, 4)),
                      ClampByte(c[2] + rnd.between(-4, 4)));
        }
    return image;
}

// The whole image through one filter in a single last-stage call. The
// destination starts as a copy of the input, so alignment bytes carry the
// input's and untouched rows would show up as unchanged input.
inline SImage FilterInOneCall(const SImage& input, uint32_t nResolution, uint32_t nPadding, int32_t* pWritten = nullptr)
{
    CImageFringeRemoval filter;
    filter.Create(nResolution, nPadding);
    SImage output = input;
    const int32_t nWritten = filter.Apply(input.m_nWidth, input.m_nHeight, 24,
                                          input.m_nHeight ? input.m_vBytes.data() : nullptr, eFilterStageLast,
                                          output.m_vBytes.data());
    if (pWritten)
        *pWritten = nWritten;
    return output;
}

// Pixels (within the rows' first width * 3 bytes) in which two images differ.
inline unsigned long CountChangedPixels(const SImage& a, const SImage& b)
{
    unsigned long nChanged = 0;
    for (unsigned long y = 0; y < a.m_nHeight; ++y)
        for (unsigned long x = 0; x < a.m_nWidth; ++x)
            nChanged += std::memcmp(a.pixel(x, y), b.pixel(x, y), 3) != 0;
    return nChanged;
}

// The kernel's name in test messages and benchmark labels.
inline const char* KernelName(CImageFringeRemoval::EKernel eKernel)
{
    switch (eKernel) {
    case CImageFringeRemoval::eKernelScalar: return "scalar";
    case CImageFringeRemoval::eKernelSSE2: return "SSE2";
    case CImageFringeRemoval::eKernelAVX2: return "AVX2";
    case CImageFringeRemoval::eKernelAVX512: return "AVX512";
    default: return "auto";
    }
}

// A resolution and the half window it selects; the resolutions sit on both
// sides of each change of window.
struct SConfig {
    uint32_t nResolution;
    unsigned nHalfSize;
};
static const SConfig c_aConfigs[] = {{299, 1}, {300, 2}, {599, 2}, {600, 4}};

} // namespace fringetest

#endif // FRINGE_TEST_IMAGES_H
