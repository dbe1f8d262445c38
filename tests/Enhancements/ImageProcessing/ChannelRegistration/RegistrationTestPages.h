// Synthetic misregistered scans for the registration tests: lines of
// letter-like glyphs made of disjoint rectangles, each pixel the exact area of
// ink over it, so that a plane can be rendered shifted by any fraction of a
// pixel. Seeded: the same bytes on every run.
#ifndef REGISTRATION_TEST_PAGES_H
#define REGISTRATION_TEST_PAGES_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "TestRandom.h"

namespace registrationtest {

using kel::test::CRandom;

struct SRect {
    double x0, y0, x1, y1;
};

// The shift of a plane at a row (pixels; content moved right / down).
using FShift = std::function<void(unsigned y, double* dx, double* dy)>;

inline FShift Constant(double dx, double dy)
{
    return [=](unsigned, double* x, double* y) {
        *x = dx;
        *y = dy;
    };
}

struct SPage {
    unsigned nWidth = 0, nHeight = 0, nStride = 0;
    std::vector<uint8_t> vBytes;
    uint8_t* row(unsigned y) { return vBytes.data() + static_cast<size_t>(y) * nStride; }
    const uint8_t* row(unsigned y) const { return vBytes.data() + static_cast<size_t>(y) * nStride; }
};

// Text lines over the page: glyphs of stems and bars, their size scaled by
// dScale (1 at 300 dpi).
inline std::vector<SRect> Glyphs(unsigned nWidth, unsigned nHeight, double dScale, uint64_t nSeed)
{
    CRandom rnd(nSeed);
    std::vector<SRect> v;
    const double h = 24 * dScale, L = 15 * dScale, gap = 6 * dScale, lead = 40 * dScale;
    for (double top = 10 * dScale + rnd.uniform() * 5; top + h < nHeight - 8 * dScale; top += lead) {
        for (double left = 12 * dScale + rnd.uniform() * 3; left + L < nWidth - 10 * dScale; left += L + gap) {
            if (rnd.uniform() < 0.15) {
                left += L;  // a space
                continue;
            }
            const double w = (2.2 + 1.6 * rnd.uniform()) * dScale;
            const unsigned nParts = static_cast<unsigned>(rnd.next() % 15) + 1;
            const bool bLeft = (nParts & 1) != 0, bRight = (nParts & 8) != 0;
            const double xs = left + (bLeft ? w : 0), xe = left + L - (bRight ? w : 0);
            if (bLeft)
                v.push_back({left, top, left + w, top + h});
            if (bRight)
                v.push_back({left + L - w, top, left + L, top + h});
            if ((nParts & 2) != 0 || nParts == 1 || nParts == 8 || nParts == 9)
                v.push_back({xs, top, xe, top + w});
            if ((nParts & 4) != 0)
                v.push_back({xs, top + 0.5 * (h - w), xe, top + 0.5 * (h + w)});
            if (nParts >= 12 || nParts == 9)
                v.push_back({xs, top + h - w, xe, top + h});
        }
    }
    return v;
}

inline double Overlap(double a0, double a1, double b0, double b1)
{
    return std::max(0.0, std::min(a1, b1) - std::max(a0, b0));
}

// Renders the glyphs: each plane paper - (paper - ink) x coverage, red and
// blue with their shifts, green unshifted; noise of the given amplitude.
// Photo patches: rectangles of smooth colour gradients, unshifted.
struct SScanSetup {
    unsigned nWidth = 600, nHeight = 900;
    double dScale = 1;
    FShift red = Constant(0, 0), blue = Constant(0, 0);
    double dNoise = 2;
    // Side of the square each sample integrates over (pixels): above 1 the
    // optics blur a little, as a scanner's do.
    double dAperture = 1.6;
    bool bText = true;
    bool bPhoto = false;
    uint64_t nSeed = 7;
    unsigned nStride = 0;  // 0: 3 x width
};

inline SPage Render(const SScanSetup& setup)
{
    SPage page;
    page.nWidth = setup.nWidth;
    page.nHeight = setup.nHeight;
    page.nStride = setup.nStride != 0 ? setup.nStride : setup.nWidth * 3;
    page.vBytes.assign(static_cast<size_t>(page.nStride) * page.nHeight, 0);
    const std::vector<SRect> glyphs =
        setup.bText ? Glyphs(setup.nWidth, setup.nHeight, setup.dScale, setup.nSeed) : std::vector<SRect>();
    // Glyphs by the rows they touch, so that each row looks at few of them.
    const double c_aPaper[3] = {244, 242, 236}, c_aInk[3] = {30, 28, 34};
    CRandom noise(setup.nSeed * 31 + 5);
    std::vector<double> vCover(setup.nWidth);
    for (unsigned y = 0; y < setup.nHeight; ++y) {
        uint8_t* pRow = page.row(y);
        for (int c = 0; c < 3; ++c) {
            double dx = 0, dy = 0;
            if (c == 0)
                setup.red(y, &dx, &dy);
            else if (c == 2)
                setup.blue(y, &dx, &dy);
            std::fill(vCover.begin(), vCover.end(), 0.0);
            // The plane shows the scene moved by (dx, dy): pixel (x, y) sees
            // the scene over the aperture around (x + 0.5 - dx, y + 0.5 - dy).
            const double a = setup.dAperture, lo = 0.5 - 0.5 * a, hi = 0.5 + 0.5 * a;
            const double py0 = y + lo - dy, py1 = y + hi - dy;
            for (const SRect& r : glyphs) {
                const double oy = Overlap(py0, py1, r.y0, r.y1);
                if (oy <= 0)
                    continue;
                const int x0 = std::max(0, static_cast<int>(std::floor(r.x0 + dx)) - 1);
                const int x1 = std::min(static_cast<int>(setup.nWidth) - 1, static_cast<int>(std::ceil(r.x1 + dx)) + 1);
                for (int x = x0; x <= x1; ++x)
                    vCover[x] += oy * Overlap(x + lo - dx, x + hi - dx, r.x0, r.x1) / (a * a);
            }
            for (unsigned x = 0; x < setup.nWidth; ++x) {
                const double cover = std::min(1.0, vCover[x]);
                double v = c_aPaper[c] - (c_aPaper[c] - c_aInk[c]) * cover;
                if (setup.bPhoto && x >= setup.nWidth / 8 && x < setup.nWidth * 7 / 8 && y >= setup.nHeight / 3 &&
                    y < setup.nHeight * 2 / 3) {
                    const double u = static_cast<double>(x) / setup.nWidth, w = static_cast<double>(y) / setup.nHeight;
                    const double photo[3] = {60 + 150 * u, 200 - 120 * w + 30 * std::sin(u * 20),
                                             90 + 100 * std::sin(w * 9 + u * 3)};
                    v = photo[c];
                }
                v += (noise.uniform() - 0.5) * 2 * setup.dNoise;
                pRow[3 * x + c] = static_cast<uint8_t>(std::min(255.0, std::max(0.0, std::floor(v + 0.5))));
            }
        }
    }
    return page;
}

} // namespace registrationtest

#endif // REGISTRATION_TEST_PAGES_H
