#include "ImageFringeRemoval.h"

#include "MedianNetworks.h"

#include <KelAssert.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

using SRGBTripple = CImageFringeRemoval::SRGBTripple;
using SYIQTripple = CImageFringeRemoval::SYIQTripple;
using SWindow = CImageFringeRemoval::SWindow;

// Minimum number of dark, low-chroma samples, by sampling step and window
// size. Sizes that no resolution selects keep their entries; -2 reads as a
// huge unsigned count and so never corrects.
int32_t MinCount(uint32_t nStep, uint32_t nBufferSize)
{
    if (nStep == 1) {
        switch (nBufferSize) {
        case 3: return 1;
        case 5: return 5;
        case 7: return 11;
        case 9: return 18;
        default: return -2;
        }
    }
    switch (nBufferSize) {
    case 5: return 1;
    case 9: return 5;
    default: return -2;
    }
}

inline double Truncate(double v)
{
    return static_cast<double>(static_cast<int32_t>(v));
}

inline double Chroma(const SYIQTripple& p)
{
    return std::fabs(p.I) + std::fabs(p.Q);
}

// Near-white and weakly coloured pixels are never corrected. This runs for
// every interior pixel, so it stays the first and cheapest test.
inline bool PassesGate(const SYIQTripple& p)
{
    return p.Y < CImageFringeRemoval::c_dLuminanceCeiling &&
           Chroma(p) >= CImageFringeRemoval::c_nFringeTextThreshold;
}

// Element n / 2 of the n values at p once sorted; p is reordered.
inline double Median(double* p, uint32_t n)
{
    if (n == 9)
        return fringe_median::Median9(p);
    if (n == 25)
        return fringe_median::Median25(p);
    std::nth_element(p, p + n / 2, p + n);
    return p[n / 2];
}

// The window walk and the decision for a pixel that passed the gate. The
// geometry is a template parameter for the windows that Create selects, so
// that the walks unroll; <0, 0> reads it from the window.
template <uint32_t c_nSize, uint32_t c_nStep>
class CDecision {
public:
    // Writes *dst and returns true only when the pixel is corrected.
    static bool correct(const SWindow& w, unsigned long i, SRGBTripple* dst)
    {
        const uint32_t nSize = c_nSize ? c_nSize : w.nBufferSize;
        const uint32_t nStep = c_nStep ? c_nStep : w.nStep;
        const uint32_t nSide = (nSize + nStep - 1) / nStep;
        const uint32_t nSamples = nSide * nSide;
        const SYIQTripple* const* pRows = w.pRows;
        const unsigned long nLeft = i - nSize / 2;

        // More than half of the samples coloured: no correction. Most pixels
        // that pass the gate lie in coloured areas and leave here, after a
        // few rows of chroma sums and before any statistics are gathered.
        // The chroma of each sample is kept for the statistics below.
        uint32_t s = 0;
        uint32_t n = 0;
        for (uint32_t r = 0; r < nSize; r += nStep) {
            const SYIQTripple* pRow = pRows[r] + nLeft;
            for (uint32_t c = 0; c < nSize; c += nStep, ++n) {
                w.pChroma[n] = Chroma(pRow[c]);
                s += w.pChroma[n] >= CImageFringeRemoval::c_nFringeTextThreshold;
            }
            if (s > nSamples / 2)
                return false;
        }

        // The extremes are tracked raw and truncated once: as every value is
        // non-negative, the floor of the largest (smallest) value equals
        // truncating at each update.
        double dYMax = 0.0;
        double dYMin = 255.0;
        double dCMax = 0.0;
        double dCMin = 100.0;
        n = 0;
        for (uint32_t r = 0; r < nSize; r += nStep) {
            const SYIQTripple* pRow = pRows[r] + nLeft;
            for (uint32_t c = 0; c < nSize; c += nStep, ++n) {
                const SYIQTripple& S = pRow[c];
                const double dChroma = w.pChroma[n];
                w.pI[n] = S.I;
                w.pQ[n] = S.Q;
                w.pSamples[n] = &S;
                dCMax = SRC_max(dChroma, dCMax);
                dCMin = SRC_min(dChroma, dCMin);
                dYMax = SRC_max(S.Y, dYMax);
                dYMin = SRC_min(S.Y, dYMin);
            }
        }

        const double dCMid = static_cast<double>(static_cast<int32_t>(Truncate(dCMax) + Truncate(dCMin)) / 2);
        const double dYMid = static_cast<double>(static_cast<int32_t>(Truncate(dYMax) + Truncate(dYMin)) / 2);
        uint32_t d = 0;
        for (uint32_t m = 0; m < nSamples; ++m)
            d += (dCMid > w.pChroma[m]) & (dYMid > w.pSamples[m]->Y);
        if (d < w.nMinCount)
            return false;

        const SYIQTripple& P = pRows[nSize / 2][i];
        const double dI = Median(w.pI, nSamples);
        const double dQ = Median(w.pQ, nSamples);
        SYIQTripple::ToRGB(P.Y, dI, dQ, &dst->R, &dst->G, &dst->B);
        return true;
    }

    // The interior of one output row, whose bytes already hold the input.
    static void correctRow(const SWindow& w, unsigned long nWidth, SRGBTripple* pDst)
    {
        const SYIQTripple* pCentre = w.pRows[w.nHalfSize];
        const unsigned long nEnd = nWidth - w.nHalfSize;
        for (unsigned long i = w.nHalfSize; i < nEnd; ++i)
            if (PassesGate(pCentre[i]))
                correct(w, i, pDst + i);
    }
};

// Calls action with the CDecision for the window's geometry: the windows
// Create selects get their own unrolled code.
template <class TAction>
inline void WithDecision(const SWindow& w, TAction action)
{
    if (w.nBufferSize == 3 && w.nStep == 1)
        action(CDecision<3, 1>());
    else if (w.nBufferSize == 5 && w.nStep == 2)
        action(CDecision<5, 2>());
    else if (w.nBufferSize == 9 && w.nStep == 2)
        action(CDecision<9, 2>());
    else
        action(CDecision<0, 0>());
}

} // namespace

CImageFringeRemoval::CImageFringeRemoval()
    : m_nOutputLines(0), m_nInputLines(0), m_nPadding(1), m_nBufferSize(0), m_nHalfSize(0),
      m_nMinCount(0), m_nStep(0)
{
}

// The members free their own storage, in reverse order of declaration.
CImageFringeRemoval::~CImageFringeRemoval() = default;

void CImageFringeRemoval::Create(uint32_t resolution, uint32_t padding)
{
    m_nPadding = padding;
    if (resolution < 300) {  // 0-149, 150-199 and 200-299 dpi alike
        m_nBufferSize = 3;
        m_nStep = 1;
    } else if (resolution < 600) {
        m_nBufferSize = 5;
        m_nStep = 2;
    } else {
        m_nBufferSize = 9;
        m_nStep = 2;
    }
    m_nMinCount = MinCount(m_nStep, m_nBufferSize);
    m_nHalfSize = m_nBufferSize / 2;
    m_nInputLines = 0;
    m_nOutputLines = 0;
    releaseBuffers();
}

void CImageFringeRemoval::releaseBuffers()
{
    m_yiqLines.release();
    m_rgbLines.release();
    m_vChroma.release();
    m_vSamples.release();
    m_vI.release();
    m_vQ.release();
}

int32_t CImageFringeRemoval::Apply(unsigned long width, unsigned long lines, unsigned int bitsPerPixel,
                                   const unsigned char* src, FilterStage stage, unsigned char* dst)
{
    if (bitsPerPixel != 24 || width == 0 ||
        (stage != eFilterStageLast && (src == nullptr || lines == 0)))
        return -1;

    if (!m_rgbLines.isValid())
        m_rgbLines.create(width, m_nHalfSize);
    if (!m_yiqLines.isValid())
        m_yiqLines.create(width, m_nBufferSize);
    const unsigned long nSamples = static_cast<unsigned long>(m_nBufferSize) * m_nBufferSize;
    if (m_vChroma.m_pData == nullptr)
        m_vChroma.create(nSamples);
    if (m_vI.m_pData == nullptr)
        m_vI.create(nSamples);
    if (m_vQ.m_pData == nullptr)
        m_vQ.create(nSamples);
    if (m_vSamples.m_pData == nullptr)
        m_vSamples.create(nSamples);

    const uint32_t rowBytes = ImageWidthBytes(width, bitsPerPixel, m_nPadding);
    switch (stage) {
    case eFilterStageFirst:
        m_nInputLines = 0;
        m_nOutputLines = 0;
        [[fallthrough]];
    case eFilterStageNext:
        if (dst == nullptr)
            return static_cast<int32_t>(calcOutputHeight(lines, eFilterStageNext) * rowBytes);
        return feed(width, lines, rowBytes, src, dst);
    case eFilterStageLast: {
        if (dst == nullptr)
            return static_cast<int32_t>(calcOutputHeight(lines, eFilterStageLast) * rowBytes);
        unsigned char* pOut = dst + feed(width, src == nullptr ? 0 : lines, rowBytes, src, dst);
        // Each empty row moves one held-back row to the centre. After a whole
        // window of them the ring is stale and nothing more can come out, so
        // the bound only guards against counters that no longer match the
        // ring (a reset in the middle of a stream).
        for (uint32_t nFlushed = 0; m_nOutputLines < m_nInputLines && nFlushed < m_nBufferSize; ++nFlushed)
            if (process(nullptr, reinterpret_cast<SRGBTripple*>(pOut), width))
                pOut += rowBytes;
        releaseBuffers();
        return static_cast<int32_t>(pOut - dst);
    }
    default:
        KEL_ASSERT(0 && "Undefined filter stage");
    }
    return -1;
}

int32_t CImageFringeRemoval::feed(unsigned long width, unsigned long lines, uint32_t rowBytes,
                                  const unsigned char* src, unsigned char* dst)
{
    unsigned char* pOut = dst;
    for (unsigned long y = 0; y < lines; ++y, src += rowBytes) {
        if (process(reinterpret_cast<const SRGBTripple*>(src), reinterpret_cast<SRGBTripple*>(pOut), width))
            pOut += rowBytes;
        ++m_nInputLines;
    }
    return static_cast<int32_t>(pOut - dst);
}

uint32_t CImageFringeRemoval::calcOutputHeight(unsigned long lines, FilterStage stage)
{
    const unsigned long nInput = m_nInputLines;
    const unsigned long nHalf = m_nHalfSize;
    switch (stage) {
    case eFilterStageFirst:
    case eFilterStageNext:
        if (nInput > nHalf)
            return static_cast<uint32_t>(lines);
        if (nInput + lines > nHalf)
            return static_cast<uint32_t>(nInput + lines - nHalf);
        return 0;
    case eFilterStageLast:
        return static_cast<uint32_t>(nInput > nHalf ? nHalf + lines : nInput + lines);
    default:
        KEL_ASSERT(0 && "undefined filter stage");
    }
    return 0;
}

bool CImageFringeRemoval::process(const SRGBTripple* src, SRGBTripple* dst, unsigned long width)
{
    // Both rings must exist and hold rows of this width, or rows would be
    // overrun (a released ring has width 0).
    KEL_ASSERT(width != 0 && width == m_yiqLines.width() && width == m_rgbLines.width());
    const size_t nRowBytes = width * sizeof(SRGBTripple);
    m_yiqLines.pushLine(src, width);

    if (!m_yiqLines.bufferFull()) {
        // Filling or draining: the centre row, if it holds an image row,
        // leaves unchanged.
        const bool bWrote = !m_yiqLines.lineEmpty(m_nHalfSize);
        if (bWrote) {
            ++m_nOutputLines;
            std::memcpy(dst, m_rgbLines[0], nRowBytes);
        }
        m_rgbLines.pushLine(src, width);
        return bWrote;
    }

    // Border columns and every uncorrected pixel are the input bytes; the
    // interior correction overwrites only the pixels it corrects.
    std::memcpy(dst, m_rgbLines[0], nRowBytes);
    if (width > 2ul * m_nHalfSize) {
        const SYIQTripple* apRows[c_nMaxBufferSize];
        for (uint32_t r = 0; r < m_nBufferSize; ++r)
            apRows[r] = m_yiqLines[r];
        const SWindow window = {apRows, m_nBufferSize, m_nHalfSize, m_nStep,
                                static_cast<uint32_t>(m_nMinCount), m_vChroma.m_pData, m_vI.m_pData,
                                m_vQ.m_pData, m_vSamples.m_pData};
        WithDecision(window, [&](auto decision) { decision.correctRow(window, width, dst); });
    }
    ++m_nOutputLines;
    m_rgbLines.pushLine(src, width);
    return true;
}

bool CImageFringeRemoval::correctPixel(const SWindow& window, unsigned long i, const SRGBTripple& original,
                                       SRGBTripple* dst)
{
    bool bCorrected = false;
    if (PassesGate(window.pRows[window.nHalfSize][i]))
        WithDecision(window, [&](auto decision) { bCorrected = decision.correct(window, i, dst); });
    if (!bCorrected)
        *dst = original;
    return bCorrected;
}
