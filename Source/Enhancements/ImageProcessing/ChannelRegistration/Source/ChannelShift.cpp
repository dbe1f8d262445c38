/*
 * Finds how far the red and blue planes of a scan lie from the green one, band by band down the
 * page, and moves them back onto it. Create cuts the page into bands; Measure ranks the tiles of
 * one band by detail, correlates and fits them, and settles one shift per plane; Plan, called once
 * the bands are measured, turns these into the shifts to apply in 1/64 pixel. Resample, Resample16
 * and ResampleInPlace then carry out that plan, or one handed in through SetPlan. The state they
 * share is the band list and the margins, which say how many rows around a band a caller has to
 * supply.
 */
#include "ChannelShift.h"

#include "ChannelKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Tiles per band and plane that are measured: the ones with the most detail.
constexpr unsigned c_nTilesPerBand = 6;
// A band is done once this many tiles lie within this spread of each other
// for both planes (full confidence, and the rest would change little).
constexpr size_t c_nTilesSettled = 4;
constexpr double c_dSettledSpread = 0.1;
// Tiles that must agree for full confidence.
constexpr double c_dTilesForConfidence = 4;
// Three agreeing tiles reach a factor of 3 / 4 on their mean quality; with fewer than three a band
// is not confident, however good their quality.
constexpr unsigned c_nTilesAtLeast = 3;
// Mean absolute difference of green two pixels apart, per direction summed,
// that a tile needs to be measured: paper noise of sigma 2 gives about 4.5.
constexpr double c_dLeastDetail = 10;
// A tile whose detail runs (nearly) one way only cannot place the other axis.
constexpr double c_dLeastBalance = 0.2;
// Normalised correlation a tile needs at its integer peak and after the fit.
constexpr double c_dLeastCorrelation = 0.5;
// Tiles whose estimates lie within this of the band's median agree.
constexpr double c_dAgreement = 0.25;
// Sub-pixel fit: at most this many steps, ending when a step is smaller.
// Steps are damped: the central differences underestimate the slope of
// sharp edges, and a full step would overshoot and oscillate.
constexpr int c_nFitSteps = 8;
constexpr double c_dFitDone = 0.01;
constexpr double c_dFitDamping = 0.75;
// A correlation peak whose vertex lies this close to no shift needs no fit.
constexpr double c_dCentred = 0.05;

// Applied shifts in 1/64 pixel; kernel weights as integers.
constexpr int c_nSteps = 64;
constexpr int c_nVerticalScale = 4096;   // 2^12
constexpr int c_nHorizontalScale = 1024; // 2^10
// 12 + 10 bits: takes both scales off in one rounding at the end. Has to change along with either
// scale.
constexpr int c_nScaleShift = 22;

// Zero or a negative value counts as 300; others are clamped, so 10 becomes 50 and 4800 becomes
// 2400. The upper limit also bounds the tile side at (2400 + 4) / 8 = 300 samples, on which the
// 32-bit row sum in MeasureTile relies.
int EffectiveDpi(int dpi)
{
    if (dpi <= 0)
        return 300;
    return std::min(2400, std::max(50, dpi));
}

// Catmull-Rom cubic weights for the samples at -1, 0, 1, 2 around a point
// f (0 <= f < 1) past sample 0. Interpolating: f = 0 gives sample 0 exactly.
void CubicWeights(double f, double* w)
{
    // The four weights sum to 1 for every f. Halfway, at f = 0.5, they are -0.0625, 0.5625,
    // 0.5625, -0.0625; the negative outer ones can carry a result outside the range of the
    // samples, so it has to be clamped later.
    const double f2 = f * f;
    const double f3 = f2 * f;
    w[0] = 0.5 * (2.0 * f2 - f - f3);
    w[1] = 0.5 * (3.0 * f3 - 5.0 * f2 + 2.0);
    w[2] = 0.5 * (4.0 * f2 + f - 3.0 * f3);
    w[3] = 0.5 * (f3 - f2);
}

// The weights for every 1/64 step, scaled to integers that sum to the scale.
struct SKernel {
    // Indexed by the fraction in 1/64 pixel, 0 to 63; a fraction outside that range would read
    // past the table.
    int32_t aWeights[c_nSteps][4];
    explicit SKernel(int scale)
    {
        for (int i = 0; i < c_nSteps; ++i) {
            double w[4];
            CubicWeights(static_cast<double>(i) / c_nSteps, w);
            int nSum = 0;
            int nLargest = 0;
            for (int j = 0; j < 4; ++j) {
                aWeights[i][j] = static_cast<int32_t>(std::floor(w[j] * scale + 0.5));
                nSum += aWeights[i][j];
                if (aWeights[i][j] > aWeights[i][nLargest])
                    nLargest = j;
            }
            // Rounding each weight alone can miss the scale, and a flat area would then change its
            // tone. The remainder goes to the largest weight, where it matters least: for 1/64 at
            // scale 1024 the rounded weights are -8, 1023, 8, 0, which sum to 1023, so the second
            // becomes 1024.
            aWeights[i][nLargest] += scale - nSum;
        }
    }
};

const SKernel& VerticalKernel()
{
    // Built on the first call and kept; the language makes this initialisation happen once even
    // when several threads arrive together.
    static const SKernel s_kernel(c_nVerticalScale);
    return s_kernel;
}

const SKernel& HorizontalKernel()
{
    static const SKernel s_kernel(c_nHorizontalScale);
    return s_kernel;
}

// Floor division by 64 of a signed value.
inline int FloorSteps(int v)
{
    // Plain division rounds towards zero and would leave a negative remainder, which cannot index
    // the kernel. Here -1 gives -1 (remainder 63), -64 gives -1 and -65 gives -2.
    return v >= 0 ? v / c_nSteps : -((-v + c_nSteps - 1) / c_nSteps);
}

// Rounds a shift in pixels to the nearest 1/64, halves upwards: 0.325 * 64 = 20.8 becomes 21, and
// -0.1 becomes -6.
inline int Quantise(double v)
{
    return static_cast<int>(std::floor(v * c_nSteps + 0.5));
}

// Sorts its own copy, so the caller's order stays. The list must not be empty, which Combine
// checks first; an even count gives the mean of the middle two.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

} // namespace

// The rows a call was given, read with coordinates clamped to the page and
// to the rows at hand (the page's edge is repeated outwards).
class CChannelShift::CRows {
public:
    // Keeps a pointer to the caller's rows without owning them, so they must stay locked while the
    // object is in use. At least one row and one column are needed, or the clamped coordinates
    // have nothing to point at.
    CRows(const uint8_t* pRows, unsigned nFirst, unsigned nCount, unsigned nStride, unsigned nWidth)
        : m_pRows(pRows), m_nFirst(static_cast<int>(nFirst)), m_nLast(static_cast<int>(nFirst + nCount) - 1),
          m_nStride(nStride), m_nLastX(static_cast<int>(nWidth) - 1)
    {
    }
    const uint8_t* Row(int y) const
    {
        // The clamp is to the rows at hand, not to the page: if the caller passes too few rows
        // around a band, the outermost one is silently repeated in place of the real neighbour.
        const int nRow = y < m_nFirst ? m_nFirst : (y > m_nLast ? m_nLast : y);
        return m_pRows + static_cast<size_t>(nRow - m_nFirst) * m_nStride;
    }
    // The w x h samples of plane c from (x0, y0) on, rows of w in out.
    void Window(int x0, int y0, int w, int h, int c, int16_t* out) const
    {
        // A window wholly within the page's width skips the clamp per sample; rows are clamped in
        // either case.
        const bool bInside = x0 >= 0 && x0 + w - 1 <= m_nLastX;
        for (int v = 0; v < h; ++v, out += w) {
            const uint8_t* pRow = Row(y0 + v);
            if (bInside) {
                const uint8_t* p = pRow + 3 * x0 + c;
                for (int u = 0; u < w; ++u)
                    out[u] = p[3 * u];
            } else {
                for (int u = 0; u < w; ++u) {
                    const int x = x0 + u;
                    out[u] = pRow[3 * (x < 0 ? 0 : (x > m_nLastX ? m_nLastX : x)) + c];
                }
            }
        }
    }

private:
    const uint8_t* m_pRows;
    int m_nFirst;
    int m_nLast;
    unsigned m_nStride;
    int m_nLastX;
};

// Starts a new page and drops the bands of the last one, so it comes before Measure. A height of 0
// leaves no bands at all. At 300 dpi it gives bands of about 150 rows, tiles of 38 pixels and a
// search of 4 rows and 2 columns either way.
void CChannelShift::Create(unsigned width, unsigned height, int xdpi, int ydpi, EMode mode)
{
    m_nWidth = width;
    m_nHeight = height;
    m_eMode = mode;
    const int nXdpi = EffectiveDpi(xdpi);
    const int nYdpi = EffectiveDpi(ydpi);
    // Half an inch: short enough to follow a drifting motor, tall enough to
    // hold a few lines of text.
    m_nBandHeight = static_cast<unsigned>(std::max(8, (nYdpi + 1) / 2));
    // Tiles of an eighth of an inch: a few letters each.
    m_nTile = static_cast<unsigned>(std::max(16, (nXdpi + 4) / 8));
    // Shifts up to 1/75 inch down the page and 1/150 inch across are found.
    m_nSearchY = std::max(3, (nYdpi * 4 + 299) / 300);
    m_nSearchX = std::max(2, (nXdpi * 2 + 299) / 300);
    // The 3 rows beyond the search are what the cubic fit and its gradients read around a shifted
    // tile; MeasureTile uses the same sum for its window. At 300 dpi the margin is 4 + 3 = 7 rows.
    m_nMeasureMargin = static_cast<unsigned>(std::max(m_nSearchX, m_nSearchY) + 3);
    m_nResampleMargin = 0;
    m_vBands.clear();
    if (height == 0)
        return;
    // The height is divided into the nearest whole number of bands instead of leaving a thin one
    // at the end: 1000 rows at a band height of 150 give (1000 + 75) / 150 = 7 bands.
    const unsigned nBands = std::max(1u, (height + m_nBandHeight / 2) / m_nBandHeight);
    m_vBands.resize(nBands);
    for (unsigned k = 0; k < nBands; ++k) {
        // Each band ends where the next begins, so the rows are covered without gap or overlap.
        // For 1000 rows in 7 bands the tops are 0, 142, 285, 428 and so on, 142 or 143 rows each.
        // The product is taken in 64 bits because it can exceed 32 on large pages.
        const unsigned nTop = static_cast<unsigned>(static_cast<uint64_t>(k) * height / nBands);
        const unsigned nNext = static_cast<unsigned>(static_cast<uint64_t>(k + 1) * height / nBands);
        m_vBands[k].nTop = nTop;
        m_vBands[k].nRows = nNext - nTop;
    }
}

// The side of the square tiles of band k, reduced where the page is narrower or the band lower
// than a tile. 0 means that the band is too small to be measured, which RankTiles turns into an
// empty list.
unsigned CChannelShift::BandTile(unsigned k) const
{
    const unsigned nTile = std::min(m_nTile, std::min(m_nWidth, m_vBands[k].nRows));
    return nTile < 8 ? 0 : nTile;
}

// The rows Measure wants for band k: the band and the measuring margin, cut off at the page's
// edges. A band of 143 rows from row 142 with a margin of 7 gives row 135 on, 157 rows.
void CChannelShift::MeasureRows(unsigned k, unsigned* pFirst, unsigned* pCount) const
{
    const SRegistrationBand& band = m_vBands[k];
    const unsigned nFirst = band.nTop > m_nMeasureMargin ? band.nTop - m_nMeasureMargin : 0;
    const uint64_t nEnd =
        std::min<uint64_t>(static_cast<uint64_t>(band.nTop) + band.nRows + m_nMeasureMargin, m_nHeight);
    *pFirst = nFirst;
    *pCount = static_cast<unsigned>(nEnd - nFirst);
}

// Ranks the tiles, then measures them from the most detailed down until the estimate has settled
// or the list ends. Settle is called even when there are no tiles, so that the band loses whatever
// an earlier measurement left in it.
void CChannelShift::Measure(unsigned k, const uint8_t* pRows, unsigned nFirstRow, unsigned nRowCount, unsigned stride)
{
    std::vector<SBandTile> vTiles;
    RankTiles(k, pRows, nFirstRow, nRowCount, stride, &vTiles);
    size_t nMeasured = 0;
    while (nMeasured < vTiles.size()) {
        MeasureBandTile(k, pRows, nFirstRow, nRowCount, stride, &vTiles[nMeasured]);
        ++nMeasured;
        // Enough tiles that agree closely for both planes: the rest would
        // not change the estimate.
        if (Enough(vTiles.data(), nMeasured, vTiles.size()))
            break;
    }
    Settle(k, vTiles.data(), nMeasured);
}

// Lists the tiles worth measuring, the most detailed first and at most c_nTilesPerBand of them.
// The list comes back empty for a band too small for tiles or without enough detail, such as blank
// paper. It reads green only, since green is the reference for both planes.
void CChannelShift::RankTiles(unsigned k, const uint8_t* pRows, unsigned nFirstRow, unsigned nRowCount,
                              unsigned stride, std::vector<SBandTile>* pTiles) const
{
    pTiles->clear();
    const SRegistrationBand& band = m_vBands[k];
    if (nRowCount == 0 || m_nWidth == 0)
        return;
    const CRows rows(pRows, nFirstRow, nRowCount, stride, m_nWidth);
    const unsigned nTile = BandTile(k);
    if (nTile == 0)
        return;

    // Detail of every tile of the band, from green sampled every fourth row
    // and second column: enough to rank them.
    const unsigned nAcross = m_nWidth / nTile;
    // Whole tiles only. What is left over is split between both sides, so the grid sits centred in
    // the page's width and in the band.
    const unsigned nDown = band.nRows / nTile;
    struct STile {
        double dScore;
        unsigned nIndex;
    };
    std::vector<STile> vTiles;
    vTiles.reserve(static_cast<size_t>(nAcross) * nDown);
    const unsigned nLeftover = m_nWidth - nAcross * nTile;
    const unsigned nLeft = nLeftover / 2;
    const unsigned nUp = band.nTop + (band.nRows - nDown * nTile) / 2;
    std::vector<int64_t> vX(nAcross), vY(nAcross);
    for (unsigned ty = 0; ty < nDown; ++ty) {
        std::fill(vX.begin(), vX.end(), 0);
        std::fill(vY.begin(), vY.end(), 0);
        const unsigned nY0 = nUp + ty * nTile;
        for (unsigned y = nY0; y < nY0 + nTile; y += 4) {
            const uint8_t* pRow = rows.Row(static_cast<int>(y));
            // The row two down may belong to the margin below the band; beyond the rows at hand it
            // is clamped, which just makes the difference 0.
            const uint8_t* pBelow = rows.Row(static_cast<int>(y) + 2);
            for (unsigned tx = 0; tx < nAcross; ++tx) {
                const unsigned nX0 = nLeft + tx * nTile;
                // The loop reads green two pixels to the right (3 * x + 7), so it has to end two
                // pixels before the page's right edge.
                const unsigned nX1 = std::min(nX0 + nTile, m_nWidth - 2);
                int64_t nSumX = 0, nSumY = 0;
                for (unsigned x = nX0; x < nX1; x += 2) {
                    const int g = pRow[3 * x + 1];
                    nSumX += std::abs(pRow[3 * x + 7] - g);
                    nSumY += std::abs(pBelow[3 * x + 1] - g);
                }
                vX[tx] += nSumX;
                vY[tx] += nSumY;
            }
        }
        // The number of samples taken from a full tile, both divisions rounded up: a side of 38
        // gives 10 rows of 19 samples. Dividing by it makes the thresholds independent of the
        // tile's size.
        const double dSamples = static_cast<double>((nTile + 3) / 4) * ((nTile + 1) / 2);
        for (unsigned tx = 0; tx < nAcross; ++tx) {
            const double dX = static_cast<double>(vX[tx]) / dSamples;
            const double dY = static_cast<double>(vY[tx]) / dSamples;
            const double dScore = dX + dY;
            // Enough detail in sum and enough of it in both directions: 8 across and 2 down passes
            // (2 >= 0.2 * 8), while 9 and 1 fails (1 < 0.2 * 9) although the sum is the same.
            if (dScore >= c_dLeastDetail && std::min(dX, dY) >= c_dLeastBalance * std::max(dX, dY))
                vTiles.push_back({dScore, ty * nAcross + tx});
        }
    }
    // Equal scores are ordered by position, so the same page gives the same tiles in the same
    // order whatever the sort does with ties.
    std::sort(vTiles.begin(), vTiles.end(), [](const STile& a, const STile& b) {
        return a.dScore != b.dScore ? a.dScore > b.dScore : a.nIndex < b.nIndex;
    });
    if (vTiles.size() > c_nTilesPerBand)
        vTiles.resize(c_nTilesPerBand);
    // Tile origins, the most detail first.
    pTiles->resize(vTiles.size());
    // The index counts row by row over the grid: with 20 tiles across, index 25 is row 1, column
    // 5.
    for (size_t i = 0; i < vTiles.size(); ++i) {
        (*pTiles)[i].nX0 = nLeft + (vTiles[i].nIndex % nAcross) * nTile;
        (*pTiles)[i].nY0 = nUp + (vTiles[i].nIndex / nAcross) * nTile;
    }
}

// Measures both planes of one tile and writes to that tile alone, leaving the band untouched.
// Tiles therefore do not depend on one another, and the order matters only later, in Gather.
void CChannelShift::MeasureBandTile(unsigned k, const uint8_t* pRows, unsigned nFirstRow, unsigned nRowCount,
                                    unsigned stride, SBandTile* pTile) const
{
    // Reset before anything can fail: if green is too flat the method returns here with neither
    // plane found, and Gather passes over the tile.
    pTile->aPlanes[0] = STileShift();
    pTile->aPlanes[1] = STileShift();
    const CRows rows(pRows, nFirstRow, nRowCount, stride, m_nWidth);
    // Green's part of a tile serves both planes.
    STileGreen green;
    if (!PrepareTile(rows, pTile->nX0, pTile->nY0, BandTile(k), &green))
        return;
    for (int plane = 0; plane < 2; ++plane) {
        STileResult result;
        STileShift& shift = pTile->aPlanes[plane];
        // The plane is given as its offset within a pixel of three bytes, with red first, green
        // second and blue third.
        shift.bFound = MeasureTile(rows, green, plane == ePlaneRed ? 0 : 2, &result);
        if (shift.bFound) {
            shift.dX = result.dX;
            shift.dY = result.dY;
            shift.dQuality = result.dQuality;
        }
    }
}

// Collects the found shifts per plane in rank order and stops at the first tile at which both
// planes have settled. Settle therefore uses the same tiles even if more than these were measured.
// The caller passes an array of two empty lists, red first.
bool CChannelShift::Gather(const SBandTile* pTiles, size_t nMeasured, std::vector<STileResult>* avResults)
{
    for (size_t i = 0; i < nMeasured; ++i) {
        for (int plane = 0; plane < 2; ++plane) {
            const STileShift& shift = pTiles[i].aPlanes[plane];
            if (shift.bFound)
                avResults[plane].push_back({shift.dX, shift.dY, shift.dQuality});
        }
        if (Settled(avResults[0]) && Settled(avResults[1]))
            return true;
    }
    return false;
}

// Tells Measure to stop, either because the list is used up or because the tiles so far agree. It
// gathers from the start each time, which is cheap with so few tiles.
bool CChannelShift::Enough(const SBandTile* pTiles, size_t nMeasured, size_t nTiles)
{
    if (nMeasured >= nTiles)
        return true;
    std::vector<STileResult> avResults[2];
    return Gather(pTiles, nMeasured, avResults);
}

// Turns the measured tiles into the two shifts of band k and touches no other band. A plane
// without a single found tile keeps the fresh SPlaneShift and so counts as not measured.
void CChannelShift::Settle(unsigned k, const SBandTile* pTiles, size_t nMeasured)
{
    SRegistrationBand& band = m_vBands[k];
    band.aPlanes[0] = SPlaneShift();
    band.aPlanes[1] = SPlaneShift();
    std::vector<STileResult> avResults[2];
    Gather(pTiles, nMeasured, avResults);
    for (int plane = 0; plane < 2; ++plane)
        Combine(avResults[plane], &band.aPlanes[plane]);
}

// The spread is taken over all results so far, not over the best four. One outlier therefore keeps
// the plane from settling, and the remaining tiles are measured to outvote it in Combine.
bool CChannelShift::Settled(const std::vector<STileResult>& vResults)
{
    if (vResults.size() < c_nTilesSettled)
        return false;
    double dMinX = vResults[0].dX, dMaxX = dMinX, dMinY = vResults[0].dY, dMaxY = dMinY;
    for (const STileResult& r : vResults) {
        dMinX = std::min(dMinX, r.dX);
        dMaxX = std::max(dMaxX, r.dX);
        dMinY = std::min(dMinY, r.dY);
        dMaxY = std::max(dMaxY, r.dY);
    }
    return dMaxX - dMinX <= c_dSettledSpread && dMaxY - dMinY <= c_dSettledSpread;
}

// One shift from several tiles: the median finds the majority, and the mean of the tiles near it
// gives the value. With dX of 0.30, 0.32, 0.34 and 1.50 and equal dY, the median is 0.33, the last
// tile drops out and the mean is 0.32.
void CChannelShift::Combine(const std::vector<STileResult>& vResults, SPlaneShift* pShift)
{
    if (vResults.empty())
        return;
    std::vector<double> vX, vY;
    for (const STileResult& r : vResults) {
        vX.push_back(r.dX);
        vY.push_back(r.dY);
    }
    const double dMedianX = Median(vX);
    const double dMedianY = Median(vY);
    double dSumX = 0, dSumY = 0, dSumQ = 0;
    unsigned nAgree = 0;
    for (const STileResult& r : vResults) {
        // A tile has to agree on both axes; one that matches across but not down the page is left
        // out of both means.
        if (std::fabs(r.dX - dMedianX) <= c_dAgreement && std::fabs(r.dY - dMedianY) <= c_dAgreement) {
            dSumX += r.dX;
            dSumY += r.dY;
            dSumQ += r.dQuality;
            ++nAgree;
        }
    }
    pShift->bMeasured = true;
    // Possible when tiles contradict each other: 0.0 and 1.0 have the median 0.5, and neither lies
    // within 0.25 of it. The plane then counts as measured, but no confidence is set.
    if (nAgree == 0) {
        pShift->dX = dMedianX;
        pShift->dY = dMedianY;
        return;
    }
    pShift->dX = dSumX / nAgree;
    pShift->dY = dSumY / nAgree;
    pShift->nTiles = nAgree;
    // Mean quality, reduced while fewer than four tiles agree: three tiles of quality 0.9 give 0.9
    // * 0.75 = 0.675. More than four add nothing.
    pShift->dConfidence = dSumQ / nAgree * std::min(1.0, nAgree / c_dTilesForConfidence);
    pShift->bConfident = pShift->dConfidence >= c_dConfidenceGate && nAgree >= c_nTilesAtLeast;
}

// One tile: the integer shift of best normalised correlation, then a
// Gauss-Newton fit of the sub-pixel shift on the normalised planes, the
// plane resampled with the same cubic kernel that corrects it. Gain and
// offset between the planes drop out through the normalisation, so ink and
// paper of any tone, and a plane of lower contrast, serve alike.
bool CChannelShift::PrepareTile(const CRows& rows, unsigned x0, unsigned y0, unsigned nTile, STileGreen* pGreen)
{
    const int T = static_cast<int>(nTile);
    const int G = T + 2;
    pGreen->nX0 = static_cast<int>(x0);
    pGreen->nY0 = static_cast<int>(y0);
    pGreen->nT = T;
    // Green over the tile and one pixel around it.
    std::vector<int16_t>& vG = pGreen->vG;
    // The border of one pixel is there for the central differences of the gradient at the tile's
    // edge; the sums below leave it out.
    vG.resize(static_cast<size_t>(G) * G);
    rows.Window(pGreen->nX0 - 1, pGreen->nY0 - 1, G, G, 1, vG.data());
    const double n = static_cast<double>(T) * T;
    int64_t nSumG = 0, nSumGG = 0;
    for (int v = 1; v <= T; ++v)
        for (int u = 1; u <= T; ++u) {
            const int64_t g = vG[static_cast<size_t>(v) * G + u];
            nSumG += g;
            nSumGG += g * g;
        }
    // This is n * n times the variance, kept in that form so that the sums stay exact integers
    // until here. The limit n * n * 4 is thus a variance of 4.
    const double dVarG = n * static_cast<double>(nSumGG) - static_cast<double>(nSumG) * static_cast<double>(nSumG);
    if (dVarG <= n * n * 4.0)  // green's deviation under 2 levels: nothing to see
        return false;
    pGreen->nSumG = nSumG;
    pGreen->dVarG = dVarG;
    // Normalised green and its gradient over the tile.
    const double dMeanG = static_cast<double>(nSumG) / n;
    const double dScaleG = n / std::sqrt(dVarG);  // 1 / standard deviation
    const size_t nInner = static_cast<size_t>(T) * T;
    pGreen->vNG.resize(nInner);
    pGreen->vGX.resize(nInner);
    pGreen->vGY.resize(nInner);
    // After this, green has mean 0 and deviation 1 over the tile, and its gradients are in the
    // same units, which lets the fit compare it directly with a plane normalised in the same way.
    for (int v = 0; v < T; ++v)
        for (int u = 0; u < T; ++u) {
            const int16_t* p = &vG[static_cast<size_t>(v + 1) * G + u + 1];
            const size_t i = static_cast<size_t>(v) * T + u;
            pGreen->vNG[i] = (p[0] - dMeanG) * dScaleG;
            pGreen->vGX[i] = 0.5 * (p[1] - p[-1]) * dScaleG;
            pGreen->vGY[i] = 0.5 * (p[G] - p[-G]) * dScaleG;
        }
    return true;
}

// Finds one plane's shift against green in one tile: a search in whole pixels, a parabola through
// the peak, then the fit. It returns false when the correlation is weak, the peak lies on the edge
// of the search or the fit does not hold up, and writes to pResult only on success.
bool CChannelShift::MeasureTile(const CRows& rows, const STileGreen& green, int plane, STileResult* pResult) const
{
    const int T = green.nT;
    const int S = std::max(m_nSearchX, m_nSearchY);
    // Wide enough for the largest shift the fit may reach. At a shift of S the cubic kernel,
    // applied to the tile and its one-pixel border, reads up to the last sample of the window, so
    // a smaller margin would read outside it.
    const int M = S + 3;
    const int X0 = green.nX0, Y0 = green.nY0;
    const int G = T + 2;
    const std::vector<int16_t>& vG = green.vG;
    // The plane over the tile and M pixels around it.
    const int C = T + 2 * M;
    std::vector<int16_t> vC(static_cast<size_t>(C) * C);
    rows.Window(X0 - M, Y0 - M, C, C, plane, vC.data());
    // Summed areas of the plane and its square: the sums over any shifted
    // tile in four reads each.
    const size_t nArea = static_cast<size_t>(C + 1) * (C + 1);
    // One row and column larger than the window, with zeros at the top and left, so that areas
    // starting at the window's edge need no special case.
    std::vector<int64_t> vSum(nArea, 0), vSumSq(nArea, 0);
    for (int v = 0; v < C; ++v) {
        int64_t nRow = 0, nRowSq = 0;
        for (int u = 0; u < C; ++u) {
            const int64_t c = vC[static_cast<size_t>(v) * C + u];
            nRow += c;
            nRowSq += c * c;
            const size_t i = static_cast<size_t>(v + 1) * (C + 1) + u + 1;
            vSum[i] = vSum[i - (C + 1)] + nRow;
            vSumSq[i] = vSumSq[i - (C + 1)] + nRowSq;
        }
    }
    // (u0, v0) is the top left corner of a T x T square in window coordinates. The unshifted tile
    // lies at (M, M), a shifted one at (M + sx, M + sy).
    auto area = [&](const std::vector<int64_t>& sums, int u0, int v0) {
        const size_t a = static_cast<size_t>(v0) * (C + 1) + u0, b = static_cast<size_t>(v0 + T) * (C + 1) + u0;
        return sums[b + T] - sums[b] - sums[a + T] + sums[a];
    };
    const double n = static_cast<double>(T) * T;
    const int64_t nSumG = green.nSumG;
    const double dVarG = green.dVarG;

    // Integer search: down the page first, then across, then uphill.
    const int nW = 2 * m_nSearchX + 1, nH = 2 * m_nSearchY + 1;
    // -2 marks a shift not computed yet, as a correlation cannot go below -1. The searches below
    // ask for many shifts more than once.
    std::vector<double> vNcc(static_cast<size_t>(nW) * nH, -2.0);
    // Both shifts must lie within the search range, since they index the cache directly.
    auto ncc = [&](int sx, int sy) {
        double& cached = vNcc[static_cast<size_t>(sy + m_nSearchY) * nW + (sx + m_nSearchX)];
        if (cached > -2.0)
            return cached;
        const int64_t nSumC = area(vSum, M + sx, M + sy), nSumCC = area(vSumSq, M + sx, M + sy);
        int64_t nSumGC = 0;
        for (int v = 0; v < T; ++v) {
            const int16_t* pG = &vG[static_cast<size_t>(v + 1) * G + 1];
            // Green at (u, v) is paired with the plane at (u + sx, v + sy). A positive shift thus
            // means that the plane's picture lies further right or down than green's, and
            // MovedPlanes undoes it by reading from y plus the shift.
            const int16_t* pC = &vC[static_cast<size_t>(v + M + sy) * C + M + sx];
            int32_t c = 0;  // a row of at most 300 samples: below 2^25
            for (int u = 0; u < T; ++u)
                c += pC[u] * pG[u];
            nSumGC += c;
        }
        const double dVarC = n * static_cast<double>(nSumCC) - static_cast<double>(nSumC) * static_cast<double>(nSumC);
        const double dCov = n * static_cast<double>(nSumGC) - static_cast<double>(nSumG) * static_cast<double>(nSumC);
        // A nearly flat plane (deviation of 1 level or less) gets the worst score instead of a
        // quotient of noise by almost nothing.
        cached = dVarC <= n * n * 1.0 ? -1.0 : dCov / std::sqrt(dVarG * dVarC);
        return cached;
    };
    int nBestX = 0, nBestY = 0;
    // Starts from no shift, and a rival has to be strictly better, so a tie with no shift leaves
    // the plane where it is.
    double dBest = ncc(0, 0);
    // At 300 dpi the two lines take 9 and 5 positions, against 45 for the full grid. The climb
    // that follows corrects a peak that lies off both lines.
    for (int sy = -m_nSearchY; sy <= m_nSearchY; ++sy) {
        const double d = ncc(0, sy);
        if (d > dBest) {
            dBest = d;
            nBestY = sy;
        }
    }
    for (int sx = -m_nSearchX; sx <= m_nSearchX; ++sx) {
        const double d = ncc(sx, nBestY);
        if (d > dBest) {
            dBest = d;
            nBestX = sx;
        }
    }
    // Each round looks at the eight neighbours and goes to the best of them. The correlation has
    // to rise with each move, so it cannot circle, and the count bounds the work.
    for (int step = 0; step < 2 * S; ++step) {
        int nNextX = nBestX, nNextY = nBestY;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int sx = nBestX + dx, sy = nBestY + dy;
                if ((dx == 0 && dy == 0) || sx < -m_nSearchX || sx > m_nSearchX || sy < -m_nSearchY || sy > m_nSearchY)
                    continue;
                const double d = ncc(sx, sy);
                if (d > dBest) {
                    dBest = d;
                    nNextX = sx;
                    nNextY = sy;
                }
            }
        if (nNextX == nBestX && nNextY == nBestY)
            break;
        nBestX = nNextX;
        nBestY = nNextY;
    }
    if (dBest < c_dLeastCorrelation)
        return false;
    // A peak on the edge of the search may lie beyond it.
    if (std::abs(nBestX) == m_nSearchX || std::abs(nBestY) == m_nSearchY)
        return false;

    // The fit starts from the parabola through the correlations around the
    // peak (all computed by the climb), so that it needs few steps.
    auto vertex = [](double minus, double centre, double plus) {
        // With correlations of 0.90, 0.96 and 0.94, d is -0.08 and the vertex lies at 0.5 * (0.90
        // - 0.94) / -0.08 = 0.25 towards the larger neighbour. Without a downward curve there is
        // no vertex, and the whole-pixel peak stands.
        const double d = minus - 2.0 * centre + plus;
        return d < 0.0 ? std::max(-0.5, std::min(0.5, 0.5 * (minus - plus) / d)) : 0.0;
    };
    // The neighbours on both sides exist in the cache's range only because peaks on the edge of
    // the search were turned away above.
    double dX = nBestX + vertex(ncc(nBestX - 1, nBestY), dBest, ncc(nBestX + 1, nBestY));
    double dY = nBestY + vertex(ncc(nBestX, nBestY - 1), dBest, ncc(nBestX, nBestY + 1));
    // A peak centred on no shift at all (a registered scan): the vertex is
    // as good as the fit there, and far below what would be applied.
    if (nBestX == 0 && nBestY == 0 && std::fabs(dX) < c_dCentred && std::fabs(dY) < c_dCentred) {
        pResult->dX = dX;
        pResult->dY = dY;
        pResult->dQuality = dBest;
        return true;
    }

    const std::vector<double>& vNG = green.vNG;
    const std::vector<double>& vGX = green.vGX;
    const std::vector<double>& vGY = green.vGY;

    // The plane moved by (dx, dy) over the tile and one pixel around it.
    std::vector<double> vRowPass(static_cast<size_t>(T + 5) * G);
    // The row pass needs three rows more than this, T + 5 against T + 2, because each output row
    // takes four rows of it.
    std::vector<double> vMoved(static_cast<size_t>(G) * G);
    double dQuality = 0;
    bool bSettled = false;
    for (int step = 0; step < c_nFitSteps; ++step) {
        // Floor and not truncation, since the kernel wants a fraction from 0 up to 1: -0.25 is
        // pixel -1 and fraction 0.75.
        const int ix = static_cast<int>(std::floor(dX)), iy = static_cast<int>(std::floor(dY));
        double wx[4], wy[4];
        CubicWeights(dX - ix, wx);
        CubicWeights(dY - iy, wy);
        // Rows of the window from tile row -1 + iy - 1 to T + iy + 2.
        for (int r = 0; r < T + 5; ++r) {
            const int16_t* pC = &vC[static_cast<size_t>(r - 2 + iy + M) * C];
            double* pOut = &vRowPass[static_cast<size_t>(r) * G];
            for (int u = 0; u < G; ++u) {
                const int16_t* p = pC + (u - 1 + ix - 1 + M);
                pOut[u] = wx[0] * p[0] + wx[1] * p[1] + wx[2] * p[2] + wx[3] * p[3];
            }
        }
        for (int v = 0; v < G; ++v) {
            const double* p0 = &vRowPass[static_cast<size_t>(v) * G];
            double* pOut = &vMoved[static_cast<size_t>(v) * G];
            for (int u = 0; u < G; ++u)
                pOut[u] = wy[0] * p0[u] + wy[1] * p0[u + G] + wy[2] * p0[u + 2 * G] + wy[3] * p0[u + 3 * G];
        }
        double dSum = 0, dSumSq = 0;
        for (int v = 1; v <= T; ++v)
            for (int u = 1; u <= T; ++u) {
                const double c = vMoved[static_cast<size_t>(v) * G + u];
                dSum += c;
                dSumSq += c * c;
            }
        const double dMean = dSum / n;
        const double dVar = dSumSq / n - dMean * dMean;
        // The moved plane has gone flat over the tile, and dividing by its deviation would only
        // magnify noise.
        if (dVar <= 1.0)
            return false;
        const double dScale = 1.0 / std::sqrt(dVar);
        // The fit's sums over every second row: half the work, and the
        // rows between still enter through the gradients down the page.
        double hxx = 0, hxy = 0, hyy = 0, bx = 0, by = 0, ee = 0;
        // e is the moved plane minus green. The sums are the normal equations of least squares:
        // how e changes with a small shift in x and y, and how much of e such a shift explains.
        // The gradient is the mean of both planes', so neither one's blur decides alone.
        for (int v = 0; v < T; v += 2)
            for (int u = 0; u < T; ++u) {
                const double* p = &vMoved[static_cast<size_t>(v + 1) * G + u + 1];
                const size_t i = static_cast<size_t>(v) * T + u;
                const double e = (p[0] - dMean) * dScale - vNG[i];
                const double gx = 0.5 * (vGX[i] + 0.5 * (p[1] - p[-1]) * dScale);
                const double gy = 0.5 * (vGY[i] + 0.5 * (p[G] - p[-G]) * dScale);
                hxx += gx * gx;
                hxy += gx * gy;
                hyy += gy * gy;
                bx += gx * e;
                by += gy * e;
                ee += e * e;
            }
        // For two normalised planes the mean square of e is 2 - 2r, so 1 minus half of it is the
        // correlation r, on the same scale as dBest. It is taken over the rows used, (T + 1) / 2
        // of them.
        dQuality = 1.0 - ee / (2.0 * static_cast<double>((T + 1) / 2) * T);
        const double dDet = hxx * hyy - hxy * hxy;
        const double dTrace = hxx + hyy;
        // The ratio of determinant to squared trace is 0.25 when both directions are equally
        // strong; below 0.02 the weaker has only about a fiftieth of the stronger, and the shift
        // along it would be arbitrary. The negated comparison also turns away a NaN.
        if (!(dDet > 0.0) || dDet < 0.02 * dTrace * dTrace)
            return false;
        // Solves the two equations by Cramer's rule; the minus sign moves against the error. The
        // step is limited to one pixel below, so a poor first guess cannot throw the fit far off.
        double dStepX = -c_dFitDamping * (hyy * bx - hxy * by) / dDet;
        double dStepY = -c_dFitDamping * (hxx * by - hxy * bx) / dDet;
        dStepX = std::max(-1.0, std::min(1.0, dStepX));
        dStepY = std::max(-1.0, std::min(1.0, dStepY));
        dX += dStepX;
        dY += dStepY;
        // Has to come before the next round, which would otherwise read outside the window of M
        // pixels.
        if (std::fabs(dX) > S || std::fabs(dY) > S)
            return false;
        if (std::fabs(dStepX) < c_dFitDone && std::fabs(dStepY) < c_dFitDone) {
            bSettled = true;
            break;
        }
    }
    // Steps that are still large after the last round mean that the fit never came to rest, so its
    // position is not used.
    if (!bSettled || dQuality < c_dLeastCorrelation)
        return false;
    // A fit this far from the correlation peak has slid to some other match, as repeated strokes
    // can offer, and contradicts the search.
    if (std::fabs(dX - nBestX) > 1.5 || std::fabs(dY - nBestY) > 1.5)
        return false;
    pResult->dX = dX;
    pResult->dY = dY;
    pResult->dQuality = dQuality;
    return true;
}

// Decides per plane which bands are used, smooths their shifts, fills gaps in the "always" mode
// and rounds to what the kernels can do. It needs the results of Measure for the bands and sets
// the margin the resampling asks for, so it runs between the two.
void CChannelShift::Plan()
{
    const size_t nBands = m_vBands.size();
    unsigned nMargin = 0;
    for (int plane = 0; plane < 2; ++plane) {
        std::vector<char> vUsed(nBands, 0);
        bool bAny = false;
        for (size_t k = 0; k < nBands; ++k) {
            const SPlaneShift& s = m_vBands[k].aPlanes[plane];
            // In "auto" mode only confident bands count; in "always" mode any measurement does.
            vUsed[k] = m_eMode == eModeAuto ? s.bConfident : s.bMeasured;
            bAny = bAny || vUsed[k];
        }
        if (!bAny)
            continue;
        // Smoothed between bands (1, 2, 1 over the bands in use).
        std::vector<double> vX(nBands, 0.0), vY(nBands, 0.0);
        // Reads the measured values and writes to separate lists, so a band's smoothed value does
        // not feed into the next. For 0.2, 0.4, 0.3 the middle becomes (0.2 + 0.8 + 0.3) / 4 =
        // 0.325. A missing neighbour also drops out of the divisor: the first becomes (0.4 + 0.4)
        // / 3.
        for (size_t k = 0; k < nBands; ++k) {
            if (!vUsed[k])
                continue;
            double dW = 2, dX = 2 * m_vBands[k].aPlanes[plane].dX, dY = 2 * m_vBands[k].aPlanes[plane].dY;
            if (k > 0 && vUsed[k - 1]) {
                dW += 1;
                dX += m_vBands[k - 1].aPlanes[plane].dX;
                dY += m_vBands[k - 1].aPlanes[plane].dY;
            }
            if (k + 1 < nBands && vUsed[k + 1]) {
                dW += 1;
                dX += m_vBands[k + 1].aPlanes[plane].dX;
                dY += m_vBands[k + 1].aPlanes[plane].dY;
            }
            vX[k] = dX / dW;
            vY[k] = dY / dW;
        }
        if (m_eMode == eModeAlways) {
            // Bands without a measurement follow the measured ones around them.
            for (size_t k = 0; k < nBands; ++k) {
                if (vUsed[k])
                    continue;
                // Looks for the nearest used band on either side. At least one exists, as planes
                // without any were skipped above.
                size_t nBefore = k, nAfter = k;
                bool bBefore = false, bAfter = false;
                for (size_t j = k; j-- > 0;)
                    if (vUsed[j]) {
                        nBefore = j;
                        bBefore = true;
                        break;
                    }
                for (size_t j = k + 1; j < nBands; ++j)
                    if (vUsed[j]) {
                        nAfter = j;
                        bAfter = true;
                        break;
                    }
                if (bBefore && bAfter) {
                    // Linear in the band number: band 3 between band 1 at 0.2 and band 5 at 0.6
                    // has t = 0.5 and gets 0.4. With a used band on one side only, its value is
                    // carried on unchanged.
                    const double t = static_cast<double>(k - nBefore) / static_cast<double>(nAfter - nBefore);
                    vX[k] = vX[nBefore] + (vX[nAfter] - vX[nBefore]) * t;
                    vY[k] = vY[nBefore] + (vY[nAfter] - vY[nBefore]) * t;
                } else {
                    const size_t j = bBefore ? nBefore : nAfter;
                    vX[k] = vX[j];
                    vY[k] = vY[j];
                }
            }
            // Done after the loop and not inside it, so that filled bands do not serve as measured
            // ones for the next gap.
            std::fill(vUsed.begin(), vUsed.end(), 1);
        }
        for (size_t k = 0; k < nBands; ++k) {
            SPlaneShift& s = m_vBands[k].aPlanes[plane];
            if (!vUsed[k])
                continue;
            double dX = vX[k], dY = vY[k];
            if (m_eMode == eModeAuto) {
                // Each axis is judged alone and after smoothing: a band may be moved down the page
                // and not across.
                if (std::fabs(dX) < c_dSmallestShift)
                    dX = 0;
                if (std::fabs(dY) < c_dSmallestShift)
                    dY = 0;
            }
            // What is applied is what the integer kernel can do.
            s.dAppliedX = static_cast<double>(Quantise(dX)) / c_nSteps;
            s.dAppliedY = static_cast<double>(Quantise(dY)) / c_nSteps;
            // Tested after the rounding, since a shift below half a step comes out as 0: 0.005 *
            // 64 = 0.32 rounds to 0, and the band is not moved.
            s.bApplied = s.dAppliedX != 0.0 || s.dAppliedY != 0.0;
            if (!s.bApplied)
                s.dAppliedX = s.dAppliedY = 0.0;
            else
                nMargin = std::max(nMargin, static_cast<unsigned>(std::ceil(std::fabs(s.dAppliedY))) + 2);
        }
    }
    // The largest need over both planes and the bands. The 2 covers the outer taps of the cubic: a
    // shift of 0.33 rows reads from one row above to two below, and ceil(0.33) + 2 = 3. Shifts
    // interpolated between bands lie between those of the bands, so they need no more.
    m_nResampleMargin = nMargin;
}

// Speaks for the band as a whole. Single rows of a band that changes may still stay put, where the
// interpolated shift passes through 0.
bool CChannelShift::Changes(unsigned k) const
{
    return m_vBands[k].aPlanes[0].bApplied || m_vBands[k].aPlanes[1].bApplied;
}

// Gives the shift of one plane at row y in 1/64 pixel. Both values are 0 for a row outside the
// page and for a band whose plane is not applied, even next to one that is.
void CChannelShift::RowShift(EPlane plane, unsigned y, int* pX64, int* pY64) const
{
    *pX64 = *pY64 = 0;
    if (m_vBands.empty() || y >= m_nHeight)
        return;
    // The band holding y (bands are near-equal: start from the estimate).
    size_t k = static_cast<size_t>(static_cast<uint64_t>(y) * m_vBands.size() / m_nHeight);
    // The estimate can be a band off because of the rounding of the tops; the two loops put it
    // right in either direction.
    while (k > 0 && m_vBands[k].nTop > y)
        --k;
    while (k + 1 < m_vBands.size() && m_vBands[k + 1].nTop <= y)
        ++k;
    const SPlaneShift& s = m_vBands[k].aPlanes[plane];
    if (!s.bApplied)
        return;
    // Between band centres the shift goes linearly to the neighbour's, where
    // the neighbour is moved too: a drift is followed row by row.
    const double dCentre = m_vBands[k].nTop + 0.5 * m_vBands[k].nRows;
    const double dRow = y + 0.5;
    double dX = s.dAppliedX, dY = s.dAppliedY;
    size_t j = k;
    if (dRow < dCentre && k > 0)
        j = k - 1;
    else if (dRow > dCentre && k + 1 < m_vBands.size())
        j = k + 1;
    if (j != k && m_vBands[j].aPlanes[plane].bApplied) {
        const SPlaneShift& o = m_vBands[j].aPlanes[plane];
        const double dOther = m_vBands[j].nTop + 0.5 * m_vBands[j].nRows;
        // Both bands arrive at the same line, so there is no jump at their border. With 100-row
        // bands shifted by 0.25 and 0.75, row 99 gets t = 0.495 and 0.4975, and row 100, coming
        // from the other side, 0.5025. Above the first centre and below the last one the shift
        // stays constant.
        const double t = (dRow - dCentre) / (dOther - dCentre);
        dX += (o.dAppliedX - dX) * t;
        dY += (o.dAppliedY - dY) * t;
    }
    *pX64 = Quantise(dX);
    *pY64 = Quantise(dY);
}

// Computes row y of the planes that move: red into the first W bytes of pPlanes, blue into the
// next W. abMoved tells which were written; the others hold no result and must not be read. vTemp
// is scratch space that callers keep between rows to spare allocations. row(y) has to return
// original samples and to accept rows beyond the page.
template <class FRow>
void CChannelShift::MovedPlanes(unsigned k, unsigned y, const FRow& row, std::vector<int32_t>& vTemp,
                                uint8_t* pPlanes, bool* abMoved) const
{
    const SRegistrationBand& band = m_vBands[k];
    const SKernel& vertical = VerticalKernel();
    const SKernel& horizontal = HorizontalKernel();
    const int W = static_cast<int>(m_nWidth);
    abMoved[0] = abMoved[1] = false;
    for (int plane = 0; plane < 2 && W > 0; ++plane) {
        if (!band.aPlanes[plane].bApplied)
            continue;
        int nX64, nY64;
        RowShift(static_cast<EPlane>(plane), y, &nX64, &nY64);
        if (nX64 == 0 && nY64 == 0)
            continue;
        abMoved[plane] = true;
        const int c = plane == ePlaneRed ? 0 : 2;
        // The place to read from in 1/64 row. Row 10 with a shift of -21 gives 619, which is row 9
        // and fraction 43; row 0 gives row -1, which row() clamps.
        const int nQ = static_cast<int>(y) * c_nSteps + nY64;
        const int iy = FloorSteps(nQ);
        const int fy = nQ - iy * c_nSteps;
        const int ix = FloorSteps(nX64);
        const int fx = nX64 - ix * c_nSteps;
        // Across, the four taps reach from ix - 1 to ix + 2 past a sample, so |ix| + 2 padding on
        // each side covers shifts of either sign.
        const int P = std::abs(ix) + 2;
        vTemp.resize(static_cast<size_t>(W + 2 * P));
        int32_t* pTemp = vTemp.data() + P;
        // Down the page, scaled by 2^12.
        if (fy == 0) {
            // A whole-row move skips the taps but keeps the factor 2^12, so the pass across needs
            // no second version.
            kel::registration::ScaledCopy(row(iy) + c, c_nVerticalScale, pTemp, W);
        } else {
            kel::registration::VerticalTaps(row(iy - 1) + c, row(iy) + c, row(iy + 1) + c, row(iy + 2) + c,
                                            vertical.aWeights[fy], pTemp, W);
        }
        // Repeats the first and last sample outwards, the same rule CRows has for the page's edge.
        for (int x = 1; x <= P; ++x) {
            pTemp[-x] = pTemp[0];
            pTemp[W - 1 + x] = pTemp[W - 1];
        }
        // Across, scaled by 2^10 more; rounded and clamped to a byte.
        uint8_t* pPlane = pPlanes + static_cast<size_t>(plane) * W;
        // Without a pass across only the 12 bits of the vertical scale are to be taken off, not
        // all 22.
        if (fx == 0)
            kel::registration::Rounded(pTemp + ix, 12, pPlane, W);
        else
            kel::registration::HorizontalTaps(pTemp + ix - 1, horizontal.aWeights[fx], c_nScaleShift, pPlane, W);
    }
}

// Writes band k to pTarget, which points at the band's first row and not the page's. The source
// rows should include the resampling margin around the band, where the page has them, and must not
// be the target's memory, since later rows still read them.
void CChannelShift::Resample(unsigned k, const uint8_t* pRows, unsigned nFirstRow, unsigned nRowCount, unsigned stride,
                             uint8_t* pTarget, unsigned targetStride) const
{
    const SRegistrationBand& band = m_vBands[k];
    const size_t nPixelBytes = static_cast<size_t>(m_nWidth) * 3;
    const CRows rows(pRows, nFirstRow, nRowCount, stride, m_nWidth);
    const int W = static_cast<int>(m_nWidth);
    const auto row = [&rows](int y) { return rows.Row(y); };
    std::vector<int32_t> vTemp;
    std::vector<uint8_t> vPlanes(2 * static_cast<size_t>(W));
    for (unsigned r = 0; r < band.nRows; ++r) {
        const unsigned y = band.nTop + r;
        uint8_t* pOut = pTarget + static_cast<size_t>(r) * targetStride;
        const uint8_t* pSource = rows.Row(static_cast<int>(y));
        bool abMoved[2];
        MovedPlanes(k, y, row, vTemp, vPlanes.data(), abMoved);
        if (!abMoved[0] && !abMoved[1]) {
            std::memcpy(pOut, pSource, nPixelBytes);
            continue;
        }
        // A plane that moved comes from its own buffer, one that did not from the source pixels.
        // Rows where neither moved were copied above, so at most one source has stride 3, as
        // Interleave demands.
        kel::registration::Interleave(abMoved[0] ? vPlanes.data() : pSource, abMoved[0] ? 1 : 3, pSource,
                                      abMoved[1] ? vPlanes.data() + W : pSource + 2, abMoved[1] ? 1 : 3, pOut, W);
    }
}

// Takes over a finished plan in place of Create, Measure and Plan. Everything is checked before
// the first member is changed, so a refused plan leaves the object as it was.
bool CChannelShift::SetPlan(unsigned width, unsigned height, const std::vector<SRegistrationBand>& vBands)
{
    uint64_t nNext = 0;
    unsigned nMargin = 0;
    for (const SRegistrationBand& band : vBands) {
        // The bands must be non-empty and follow each other from row 0 without gap or overlap,
        // because the search for a row's band depends on it. The check after the loop makes them
        // end at the page's height.
        if (band.nTop != nNext || band.nRows == 0)
            return false;
        nNext += band.nRows;
        for (const SPlaneShift& s : band.aPlanes) {
            if (!s.bApplied)
                continue;
            // Only exact multiples of 1/64 pass, so what is applied is what the plan says:
            // 0.328125 is 21 steps, while 0.33 is 21.12 and is refused. The negated comparison
            // catches NaN before it is converted to an integer.
            for (const double d : {s.dAppliedX, s.dAppliedY})
                if (!(std::fabs(d) <= 1024.0) || static_cast<double>(Quantise(d)) != d * c_nSteps)
                    return false;
            // The same margin as in Plan; the two must stay alike, or the resampling lacks rows.
            nMargin = std::max(nMargin, static_cast<unsigned>(std::ceil(std::fabs(s.dAppliedY))) + 2);
        }
    }
    if (nNext != height || (height > 0 && vBands.empty()))
        return false;
    m_nWidth = width;
    m_nHeight = height;
    m_eMode = eModeAlways;
    m_nBandHeight = vBands.empty() ? 0 : vBands[0].nRows;
    m_vBands = vBands;
    m_nResampleMargin = nMargin;
    return true;
}

// The counterpart of MovedPlanes for 16-bit samples, with the pixel's size and the places of red
// and blue given by the caller. The sums down the page still fit 32 bits: 65535 * 4096 * 1.25 is
// about 3.4e8.
template <class FRow>
void CChannelShift::MovedPlanes16(unsigned k, unsigned y, const FRow& row, unsigned nPixelSamples, unsigned nRed,
                                  unsigned nBlue, std::vector<int32_t>& vTemp, uint16_t* pPlanes,
                                  bool* abMoved) const
{
    const SRegistrationBand& band = m_vBands[k];
    const SKernel& vertical = VerticalKernel();
    const SKernel& horizontal = HorizontalKernel();
    const int W = static_cast<int>(m_nWidth);
    const int S = static_cast<int>(nPixelSamples);
    abMoved[0] = abMoved[1] = false;
    for (int plane = 0; plane < 2 && W > 0; ++plane) {
        if (!band.aPlanes[plane].bApplied)
            continue;
        int nX64, nY64;
        RowShift(static_cast<EPlane>(plane), y, &nX64, &nY64);
        if (nX64 == 0 && nY64 == 0)
            continue;
        abMoved[plane] = true;
        const unsigned c = plane == ePlaneRed ? nRed : nBlue;
        const int nQ = static_cast<int>(y) * c_nSteps + nY64;
        const int iy = FloorSteps(nQ);
        const int fy = nQ - iy * c_nSteps;
        const int ix = FloorSteps(nX64);
        const int fx = nX64 - ix * c_nSteps;
        const int P = std::abs(ix) + 2;
        vTemp.resize(static_cast<size_t>(W + 2 * P));
        int32_t* pTemp = vTemp.data() + P;
        if (fy == 0) {
            kel::registration::ScaledCopy16(row(iy) + c, S, c_nVerticalScale, pTemp, W);
        } else {
            kel::registration::VerticalTaps16(row(iy - 1) + c, row(iy) + c, row(iy + 1) + c, row(iy + 2) + c, S,
                                              vertical.aWeights[fy], pTemp, W);
        }
        for (int x = 1; x <= P; ++x) {
            pTemp[-x] = pTemp[0];
            pTemp[W - 1 + x] = pTemp[W - 1];
        }
        uint16_t* pPlane = pPlanes + static_cast<size_t>(plane) * W;
        if (fx == 0)
            kel::registration::Rounded16(pTemp + ix, 12, pPlane, W);
        else
            kel::registration::HorizontalTaps16(pTemp + ix - 1, horizontal.aWeights[fx], c_nScaleShift, pPlane, W);
    }
}

namespace {

// Writes the moved planes into a row of 16-bit pixels.
void PutPlanes16(const uint16_t* pPlanes, const bool* abMoved, unsigned nWidth, unsigned nPixelSamples,
                 unsigned nRed, unsigned nBlue, uint16_t* pOut)
{
    // Touches the moved samples alone; green and whatever else a pixel holds stay as they are in
    // pOut, so the row must already be filled there.
    for (int plane = 0; plane < 2; ++plane) {
        if (!abMoved[plane])
            continue;
        const uint16_t* pPlane = pPlanes + static_cast<size_t>(plane) * nWidth;
        const unsigned c = plane == 0 ? nRed : nBlue;
        for (size_t x = 0; x < nWidth; ++x)
            pOut[x * nPixelSamples + c] = pPlane[x];
    }
}

} // namespace

// Works like Resample for 16-bit pixels of any layout. Both strides are in bytes although the
// pointers are to 16-bit samples, hence the casts to bytes before a row is added.
void CChannelShift::Resample16(unsigned k, const uint16_t* pRows, unsigned nFirstRow, unsigned nRowCount,
                               size_t stride, unsigned nPixelSamples, unsigned nRed, unsigned nBlue,
                               uint16_t* pTarget, size_t targetStride) const
{
    const SRegistrationBand& band = m_vBands[k];
    const int nFirst = static_cast<int>(nFirstRow);
    const int nLast = static_cast<int>(nFirstRow + nRowCount) - 1;
    // Rows clamped to the page and the rows at hand, as CRows does.
    const auto row = [&](int y) {
        const int nRow = y < nFirst ? nFirst : (y > nLast ? nLast : y);
        return reinterpret_cast<const uint16_t*>(reinterpret_cast<const uint8_t*>(pRows) +
                                                 static_cast<size_t>(nRow - nFirst) * stride);
    };
    const size_t nRowBytes = static_cast<size_t>(m_nWidth) * nPixelSamples * 2;
    std::vector<int32_t> vTemp;
    std::vector<uint16_t> vPlanes(2 * static_cast<size_t>(m_nWidth));
    for (unsigned r = 0; r < band.nRows; ++r) {
        const unsigned y = band.nTop + r;
        uint16_t* pOut = reinterpret_cast<uint16_t*>(reinterpret_cast<uint8_t*>(pTarget) + r * targetStride);
        // The whole row goes over first and the moved planes are written on top, which also
        // carries samples other than the three colours along.
        std::memcpy(pOut, row(static_cast<int>(y)), nRowBytes);
        bool abMoved[2];
        MovedPlanes16(k, y, row, nPixelSamples, nRed, nBlue, vTemp, vPlanes.data(), abMoved);
        PutPlanes16(vPlanes.data(), abMoved, m_nWidth, nPixelSamples, nRed, nBlue, pOut);
    }
}

bool CChannelShift::ChangesAny() const
{
    for (unsigned k = 0; k < m_vBands.size(); ++k)
        if (Changes(k))
            return true;
    return false;
}

namespace {

// The rows a part moved in place reads, each as it was before the move:
// outside the part from the saved rows (or the page), inside it from the
// ring where the row was moved already, else from the page.
class CInPlaceRows {
public:
    // nRing has to be at least 1 and larger than the number of rows a move reads upwards. The tags
    // start at -1, which is no row, so every slot counts as empty.
    CInPlaceRows(uint8_t* pPage, size_t nStride, unsigned nHeight, size_t nRowBytes, unsigned nFrom, unsigned nTo,
                 const CChannelShift::SSavedRows& above, const CChannelShift::SSavedRows& below, unsigned nRing)
        : m_pPage(pPage), m_nStride(nStride), m_nLast(static_cast<int>(nHeight) - 1), m_nRowBytes(nRowBytes),
          m_nFrom(static_cast<int>(nFrom)), m_nTo(static_cast<int>(nTo)), m_above(above), m_below(below),
          m_vRing(nRowBytes * nRing), m_vTags(nRing, -1)
    {
    }
    const uint8_t* Row(int y) const
    {
        y = y < 0 ? 0 : (y > m_nLast ? m_nLast : y);
        if (y < m_nFrom)
            return Saved(m_above, y);
        if (y >= m_nTo)
            return Saved(m_below, y);
        const size_t nSlot = static_cast<size_t>(y) % m_vTags.size();
        // A slot is shared by every nRing-th row, and the tag tells which one it holds. If it is
        // not y, then y has not been overwritten and the page still has the original.
        if (m_vTags[nSlot] == y)
            return m_vRing.data() + nSlot * m_nRowBytes;
        return Page(y);
    }
    uint8_t* Page(int y) const { return m_pPage + static_cast<size_t>(y) * m_nStride; }
    // Keeps row y as it is, before it is written.
    void Keep(int y)
    {
        // Replaces the row kept nRing rows earlier, which is no longer needed. With a margin of 3
        // the ring has 4 slots: keeping row 10 drops row 6, and row 11 reads back no further than
        // row 8.
        const size_t nSlot = static_cast<size_t>(y) % m_vTags.size();
        std::memcpy(m_vRing.data() + nSlot * m_nRowBytes, Page(y), m_nRowBytes);
        m_vTags[nSlot] = y;
    }

private:
    const uint8_t* Saved(const CChannelShift::SSavedRows& saved, int y) const
    {
        // A row outside the saved ones is read from the page, which gives its original only as
        // long as nothing has rewritten it there.
        if (saved.pRows != nullptr && y >= static_cast<int>(saved.nFirst) &&
            y < static_cast<int>(saved.nFirst + saved.nCount))
            return saved.pRows + static_cast<size_t>(y - static_cast<int>(saved.nFirst)) * saved.nStride;
        return Page(y);
    }

    uint8_t* m_pPage;
    size_t m_nStride;
    int m_nLast;
    size_t m_nRowBytes;
    int m_nFrom, m_nTo;
    CChannelShift::SSavedRows m_above, m_below;
    std::vector<uint8_t> m_vRing;
    std::vector<int> m_vTags;
};

} // namespace

// Moves the planes of rows nFrom to nTo - 1 within the page itself, which needs little more memory
// than a few rows. The rows just outside come from above and below, so that a neighbouring part
// may already be moved. goOn is asked on entering each band; if it returns false, the rows done so
// far stay moved and the result is false.
bool CChannelShift::ResampleInPlace(uint8_t* pPage, size_t stride, unsigned nSampleBytes, unsigned nPixelSamples,
                                    unsigned nRed, unsigned nBlue, unsigned nFrom, unsigned nTo,
                                    const SSavedRows& above, const SSavedRows& below,
                                    const std::function<bool(unsigned)>& goOn) const
{
    nTo = std::min(nTo, m_nHeight);
    if (nFrom >= nTo || m_nWidth == 0 || m_vBands.empty())
        return true;
    const bool bDeep = nSampleBytes == 2;
    // 8-bit pixels are taken as three samples in the order red, green, blue; nPixelSamples, nRed
    // and nBlue matter for 16-bit pixels alone.
    const unsigned nSamples = bDeep ? nPixelSamples : 3;
    const size_t nRowBytes = static_cast<size_t>(m_nWidth) * nSamples * nSampleBytes;
    // The ring holds the margin's rows above the current one and the current row itself, hence the
    // 1 more.
    CInPlaceRows rows(pPage, stride, m_nHeight, nRowBytes, nFrom, nTo, above, below, m_nResampleMargin + 1);
    const auto row8 = [&rows](int y) { return rows.Row(y); };
    const auto row16 = [&rows](int y) { return reinterpret_cast<const uint16_t*>(rows.Row(y)); };
    const int W = static_cast<int>(m_nWidth);
    std::vector<int32_t> vTemp;
    std::vector<uint8_t> vPlanes(bDeep ? 0 : 2 * static_cast<size_t>(W));
    std::vector<uint16_t> vPlanes16(bDeep ? 2 * static_cast<size_t>(W) : 0);
    // The band holding nFrom, then band after band.
    unsigned k = static_cast<unsigned>(static_cast<uint64_t>(nFrom) * m_vBands.size() / m_nHeight);
    while (k > 0 && m_vBands[k].nTop > nFrom)
        --k;
    while (k + 1 < m_vBands.size() && m_vBands[k + 1].nTop <= nFrom)
        ++k;
    if (goOn && !goOn(k))
        return false;
    for (unsigned y = nFrom; y < nTo; ++y) {
        while (k + 1 < m_vBands.size() && m_vBands[k + 1].nTop <= y) {
            ++k;
            if (goOn && !goOn(k))
                return false;
        }
        if (!Changes(k)) {
            // Goes to the band's last row in this part, and the loop's own step then enters the
            // next band. Nothing has to be kept for these rows, as the page still holds their
            // originals.
            y = std::min(nTo, m_vBands[k].nTop + m_vBands[k].nRows) - 1;
            continue;
        }
        const int nY = static_cast<int>(y);
        bool abMoved[2];
        if (!bDeep) {
            // The order matters: compute from original rows, keep this row, then overwrite it.
            // Rows further down would otherwise read samples that were already moved.
            MovedPlanes(k, y, row8, vTemp, vPlanes.data(), abMoved);
            // A row that does not move is not kept either, since it stays unchanged on the page.
            if (!abMoved[0] && !abMoved[1])
                continue;
            rows.Keep(nY);
            // The row itself is read from the ring now: its original.
            const uint8_t* pSource = rows.Row(nY);
            kel::registration::Interleave(abMoved[0] ? vPlanes.data() : pSource, abMoved[0] ? 1 : 3, pSource,
                                          abMoved[1] ? vPlanes.data() + W : pSource + 2, abMoved[1] ? 1 : 3,
                                          rows.Page(nY), W);
        } else {
            MovedPlanes16(k, y, row16, nPixelSamples, nRed, nBlue, vTemp, vPlanes16.data(), abMoved);
            if (!abMoved[0] && !abMoved[1])
                continue;
            // Kept before the write as above, but not read back here, because PutPlanes16 replaces
            // only the moved samples and leaves the rest of the row in place.
            rows.Keep(nY);
            PutPlanes16(vPlanes16.data(), abMoved, m_nWidth, nPixelSamples, nRed, nBlue,
                        reinterpret_cast<uint16_t*>(rows.Page(nY)));
        }
    }
    return true;
}
