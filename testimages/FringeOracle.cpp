/*
 * Corrects colour fringes on a complete 24-bit image. Every pixel is first converted to luma and
 * two chroma values, then each coloured pixel far enough from the border is judged by the samples
 * in a window around it. Where enough samples are dark and not too many are coloured, the pixel
 * takes the window's median chroma and keeps its own luma. Decisions read only the converted
 * input, so a corrected pixel never influences its neighbours.
 */
#include "FringeOracle.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace fringetest {

namespace {

struct SRefYiq {
    double y, i, q;
};

SRefYiq RefToYiq(const uint8_t* rgb)
{
    const double r = rgb[0], g = rgb[1], b = rgb[2];
    SRefYiq p;
    p.y = 0.299 * r + 0.587 * g;
    p.y = p.y + 0.114 * b;
    p.i = 0.596 * r - 0.274 * g;
    p.i = p.i - 0.322 * b;
    p.q = 0.211 * r - 0.523 * g;
    p.q = p.q + 0.312 * b;
    return p;
}

uint8_t RefToByte(double v)
{
    if (!(v <= 255.0))
        return 255;  // also NaN
    if (v < 0.0)
        return 0;
    return static_cast<uint8_t>(static_cast<int>(v));
}

void RefToRgb(double y, double i, double q, uint8_t* rgb)
{
    rgb[0] = RefToByte(y + 0.956 * i + 0.621 * q);
    rgb[1] = RefToByte(y - 0.272 * i - 0.647 * q);
    rgb[2] = RefToByte(y - 1.106 * i + 1.703 * q);
}

double RefTrunc(double v)
{
    return static_cast<double>(static_cast<int>(v));
}

} // namespace

SImage ReferenceFilter(const SImage& input, unsigned resolution, bool bProtectColour)
{
    unsigned size = 3, step = 1, minCount = 1;
    if (resolution >= 600) {
        size = 9;
        step = 2;
        minCount = 5;
    } else if (resolution >= 300) {
        size = 5;
        step = 2;
        minCount = 1;
    }
    // Pixels within h of an edge keep their input value. The signed type matters: for an image
    // smaller than the window, H - h may go negative and the loops simply don't run.
    const long h = size / 2;
    const long W = static_cast<long>(input.m_nWidth);
    const long H = static_cast<long>(input.m_nHeight);

    // Starting from a copy carries over alignment bytes and every pixel skipped below.
    SImage output = input;
    std::vector<std::vector<SRefYiq>> yiq(H, std::vector<SRefYiq>(W));
    for (long y = 0; y < H; ++y)
        for (long x = 0; x < W; ++x)
            yiq[y][x] = RefToYiq(input.pixel(x, y));

    for (long y = h; y < H - h; ++y) {
        for (long x = h; x < W - h; ++x) {
            const SRefYiq P = yiq[y][x];
            if (P.y >= 254.0 || std::fabs(P.i) + std::fabs(P.q) < 10.0)
                continue;
            double yMax = 0, yMin = 255, cMax = 0, cMin = 100;
            std::vector<double> chromas, is, qs, ys;
            unsigned coloured = 0;
            // Sizes 3 and 5 give 9 samples, size 9 gives 25; the centre is always among them.
            for (long r = 0; r < static_cast<long>(size); r += step) {
                for (long c = x - h; c <= x + h; c += step) {
                    const SRefYiq S = yiq[y - h + r][c];
                    const double chroma = std::fabs(S.i) + std::fabs(S.q);
                    chromas.push_back(chroma);
                    is.push_back(S.i);
                    qs.push_back(S.q);
                    ys.push_back(S.y);
                    if (chroma >= 10.0)
                        ++coloured;
                    if (chroma > cMax)
                        cMax = RefTrunc(chroma);
                    if (cMin > chroma)
                        cMin = RefTrunc(chroma);
                    if (S.y > yMax)
                        yMax = RefTrunc(S.y);
                    if (yMin > S.y)
                        yMin = RefTrunc(S.y);
                }
            }
            const unsigned n = static_cast<unsigned>(chromas.size());
            // Integer division drops the half: extremes 41 and 2 give 21, so a chroma of 21 is not
            // below the middle.
            const double cMid = static_cast<int>(cMax + cMin) / 2;
            const double yMid = static_cast<int>(yMax + yMin) / 2;
            unsigned dark = 0;
            for (unsigned m = 0; m < n; ++m)
                if (cMid > chromas[m] && yMid > ys[m] && (!bProtectColour || chromas[m] < 10.0))
                    ++dark;
            // With 9 samples, five coloured ones block the correction; with 25, thirteen do.
            if (dark < minCount || coloured > n / 2)
                continue;
            std::sort(is.begin(), is.end());
            std::sort(qs.begin(), qs.end());
            // The sample count is odd, so n / 2 is the exact median.
            RefToRgb(P.y, is[n / 2], qs[n / 2], output.pixel(x, y));
        }
    }
    return output;
}

} // namespace fringetest
