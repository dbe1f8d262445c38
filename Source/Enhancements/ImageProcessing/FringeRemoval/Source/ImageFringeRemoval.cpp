#include "ImageFringeRemoval.h"

#include "FringeKernels.h"
#include "MedianNetworks.h"

#include <KelAssert.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace {

using SRGBTripple = CImageFringeRemoval::SRGBTripple;
using SYIQTripple = CImageFringeRemoval::SYIQTripple;
using SLumaChroma = CImageFringeRemoval::SLumaChroma;
using SWindow = CImageFringeRemoval::SWindow;
using fringe_kernel::SRowJob;
using fringe_kernel::SRowKernel;

static_assert(sizeof(SLumaChroma) == 2, "rows of a Y and a C byte per pixel");

// The thresholds as the byte decisions use them.
constexpr int c_nColoured = static_cast<int>(CImageFringeRemoval::c_nFringeTextThreshold);
constexpr int c_nCeiling = static_cast<int>(CImageFringeRemoval::c_dLuminanceCeiling);
static_assert(c_nColoured == CImageFringeRemoval::c_nFringeTextThreshold &&
                  c_nCeiling == CImageFringeRemoval::c_dLuminanceCeiling,
              "whole-number thresholds: comparing the truncated values decides the same");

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

inline double Chroma(const SYIQTripple& p)
{
    return std::fabs(p.I) + std::fabs(p.Q);
}

// A non-negative value of a real pixel (below 256) truncated; anything
// beyond is held at the ends.
inline uint8_t TruncateToByte(double v)
{
    return v >= 255.0 ? 255 : v > 0.0 ? static_cast<uint8_t>(static_cast<int32_t>(v)) : 0;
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

#if defined(__SSE2__)
// The median I and the median Q of a corrected pixel's 9 or 25 samples,
// both at once: I in one lane, Q in the other, each lane computed as ToYIQ
// does (-0.322 * B added is 0.322 * B subtracted, exactly).
// The products are taken from tables of every byte value's products, which
// are the same rounded doubles.
void MedianChroma(const SRGBTripple* const* apRows, uint32_t nSide, unsigned long nLeft, uint32_t nStep, double* pI,
                  double* pQ)
{
    const fringe_kernel::SProductTables& t = fringe_kernel::ProductTables();
    __m128d aIQ[25];
    uint32_t n = 0;
    for (uint32_t r = 0; r < nSide; ++r)
        for (uint32_t c = 0; c < nSide; ++c, ++n) {
            const SRGBTripple& S = apRows[r][nLeft + c * nStep];
            aIQ[n] = _mm_add_pd(_mm_sub_pd(t.aR[S.R], t.aG[S.G]), t.aB[S.B]);
        }
    const __m128d median = n == 9 ? fringe_median::Median9(aIQ) : fringe_median::Median25(aIQ);
    *pI = _mm_cvtsd_f64(median);
    *pQ = _mm_cvtsd_f64(_mm_unpackhi_pd(median, median));
}
#endif

// The decision for a pixel that passed the gate, on the truncated Y and
// chroma of its n samples. Truncating changes none of the comparisons, all
// of which are against whole numbers.
bool DecideSamples(const uint8_t* pY, const uint8_t* pC, uint32_t n, uint32_t nMinCount, bool bProtectColour)
{
    uint32_t s = 0;
    int nYMax = 0;
    int nYMin = 255;
    int nCMax = 0;
    int nCMin = 100;
    for (uint32_t m = 0; m < n; ++m) {
        s += pC[m] >= c_nColoured;
        nYMax = std::max<int>(nYMax, pY[m]);
        nYMin = std::min<int>(nYMin, pY[m]);
        nCMax = std::max<int>(nCMax, pC[m]);
        nCMin = std::min<int>(nCMin, pC[m]);
    }
    if (s > n / 2)
        return false;
    const int nYMid = (nYMax + nYMin) / 2;
    int nCMid = (nCMax + nCMin) / 2;
    if (bProtectColour)
        nCMid = std::min(nCMid, c_nColoured);  // coloured dark samples do not count
    uint32_t d = 0;
    for (uint32_t m = 0; m < n; ++m)
        d += (pC[m] < nCMid) & (pY[m] < nYMid);
    return d >= nMinCount;
}

// The row code without vectors: for rows narrower than a vector and for
// builds without SSE2.
void ScalarConvert(const uint8_t* pRgb, uint8_t* pCopy, uint8_t* pPlanes, unsigned long nWidth)
{
    if (pCopy != nullptr)
        std::memcpy(pCopy, pRgb, 3 * nWidth);
    for (unsigned long x = 0; x < nWidth; ++x, pRgb += 3)
        fringe_kernel::ConvertPixel(pRgb, pPlanes + x, pPlanes + nWidth + x);
}

// Every interior pixel that passes the gate.
unsigned long ScalarFind(const SRowJob& job)
{
    unsigned long nCount = 0;
    for (unsigned long i = job.nHalf; i + job.nHalf < job.nWidth; ++i) {
        if (job.pCentre[i] < c_nCeiling && job.pCentre[job.nWidth + i] >= c_nColoured)
            job.pCandidates[nCount++] = static_cast<uint32_t>(i);
    }
    return nCount;
}

const SRowKernel c_scalarKernel = {ScalarConvert, ScalarFind, 1, nullptr, nullptr, nullptr};

bool HasAVX2()
{
#if defined(__x86_64__) || defined(__i386__)
    // Also from static constructors, which may run before the CPU is probed.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

// The AVX-512 subsets the kernel uses, which the CPU reports only where the
// operating system saves the opmask and ZMM registers.
bool HasAVX512()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return HasAVX2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi");
#else
    return false;
#endif
}

// The kernel for a window, or null when this CPU or build has none.
const SRowKernel* KernelFor(CImageFringeRemoval::EKernel eKernel, uint32_t nSide, uint32_t nStep)
{
    switch (eKernel) {
    case CImageFringeRemoval::eKernelScalar:
        return &c_scalarKernel;
    case CImageFringeRemoval::eKernelSSE2:
        return fringe_kernel::SSE2Kernel(nSide, nStep);
    case CImageFringeRemoval::eKernelAVX2:
        return HasAVX2() ? fringe_kernel::AVX2Kernel(nSide, nStep) : nullptr;
    case CImageFringeRemoval::eKernelAVX512:
        return HasAVX512() ? fringe_kernel::AVX512Kernel(nSide, nStep) : nullptr;
    default:
        return nullptr;
    }
}

// Bytes of a cache line, and of the widest vector.
constexpr size_t c_nLine = 64;
static_assert(fringe_kernel::c_nMargin % c_nLine == 0, "the statistics rows start on a line");

// The candidate columns of a row, then the gate bits of its vectors and
// their indices.
size_t CandidateEntries(unsigned long nWidth)
{
    return nWidth + fringe_kernel::c_nCandidateSlack + 2 * (nWidth / 8 + 1);
}

// Bytes of one statistics row of an image nWidth wide: whole cache lines,
// so that the vectors stored at every row's multiples of their width are
// aligned and each takes one line.
size_t StatisticsRowBytes(unsigned long nWidth)
{
    return (static_cast<size_t>(nWidth) + 2 * fringe_kernel::c_nMargin + c_nLine - 1) & ~(c_nLine - 1);
}

// Bytes of the five statistics rows and of two rows of midpoints, and room
// to start them on a line.
size_t StatisticsBytes(unsigned long nWidth)
{
    return 7 * StatisticsRowBytes(nWidth) + c_nLine - 1;
}

// The first cache line at or after p.
uint8_t* AlignToLine(uint8_t* p)
{
    return p + (-reinterpret_cast<uintptr_t>(p) & (c_nLine - 1));
}

} // namespace

void fringe_kernel::ConvertPixel(const uint8_t* pRgb, uint8_t* pY, uint8_t* pC)
{
    double y, i, q;
    SRGBTripple::ToYIQ(pRgb[0], pRgb[1], pRgb[2], &y, &i, &q);
    *pY = static_cast<uint8_t>(static_cast<int32_t>(y));
    *pC = static_cast<uint8_t>(static_cast<int32_t>(std::fabs(i) + std::fabs(q)));
}

const uint8_t* fringe_kernel::GreyBits()
{
    static const std::array<uint8_t, 32> s_aBits = [] {
        std::array<uint8_t, 32> aBits{};
        for (int n = 0; n < 256; ++n) {
            const uint8_t aGrey[3] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n), static_cast<uint8_t>(n)};
            uint8_t nY, nC;
            ConvertPixel(aGrey, &nY, &nC);
            if (nY != n)
                aBits[n >> 3] |= static_cast<uint8_t>(1 << (n & 7));
        }
        return aBits;
    }();
    return s_aBits.data();
}

#if defined(__SSE2__)
const fringe_kernel::SProductTables& fringe_kernel::ProductTables()
{
    static const SProductTables* const s_pTables = [] {
        static SProductTables s_tables;
        const __m128d cR = _mm_set_pd(0.211, 0.596);
        const __m128d cG = _mm_set_pd(0.523, 0.274);
        const __m128d cB = _mm_set_pd(0.312, -0.322);
        for (int v = 0; v < 256; ++v) {
            const __m128d d = _mm_set1_pd(v);
            s_tables.aR[v] = _mm_mul_pd(cR, d);
            s_tables.aG[v] = _mm_mul_pd(cG, d);
            s_tables.aB[v] = _mm_mul_pd(cB, d);
        }
        return &s_tables;
    }();
    return *s_pTables;
}
#endif

CImageFringeRemoval::CImageFringeRemoval()
    : m_nOutputLines(0), m_nInputLines(0), m_nPadding(1), m_nBufferSize(0), m_nHalfSize(0),
      m_nMinCount(0), m_nStep(0), m_bProtectColour(false), m_eWanted(eKernelAuto), m_eKernel(eKernelAuto),
      m_pKernel(nullptr), m_apRgbRows(), m_bScalarRows(false)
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

    // The window code for this window on this CPU, best first.
    const uint32_t nSide = (m_nBufferSize + m_nStep - 1) / m_nStep;
    static const EKernel c_aBest[] = {eKernelAVX512, eKernelAVX2, eKernelSSE2, eKernelScalar};
    m_pKernel = nullptr;
    if (m_eWanted != eKernelAuto) {
        m_eKernel = m_eWanted;
        m_pKernel = KernelFor(m_eWanted, nSide, m_nStep);
    }
    for (const EKernel eKernel : c_aBest) {
        if (m_pKernel != nullptr)
            break;
        m_eKernel = eKernel;
        m_pKernel = KernelFor(eKernel, nSide, m_nStep);
    }
    releaseBuffers();
}

bool CImageFringeRemoval::SelectKernel(EKernel eKernel)
{
    // Every geometry has the same kernels; the window of 3 stands for all.
    if (eKernel != eKernelAuto && KernelFor(eKernel, 3, 1) == nullptr)
        return false;
    m_eWanted = eKernel;
    return true;
}

void CImageFringeRemoval::releaseBuffers()
{
    m_yiqLines.release();
    m_rgbLines.release();
    m_vSampleY.release();
    m_vSampleC.release();
    m_vI.release();
    m_vQ.release();
    m_vCandidates.release();
    m_vStatistics.release();
}

size_t CImageFringeRemoval::GetMemoryBytes() const
{
    size_t nBytes = 0;
    if (m_yiqLines.isValid())
        nBytes += m_yiqLines.capacity() * sizeof(SLumaChroma) + m_yiqLines.height() * sizeof(SLumaChroma*);
    if (m_rgbLines.isValid())
        nBytes += m_rgbLines.height() * (m_rgbLines.width() * sizeof(SRGBTripple) + sizeof(SRGBTripple*));
    const size_t nSamples = static_cast<size_t>(m_nBufferSize) * m_nBufferSize;
    if (m_vSampleY.m_pData != nullptr)
        nBytes += nSamples * (2 + 2 * sizeof(double));
    if (m_vCandidates.m_pData != nullptr)
        nBytes += CandidateEntries(m_rgbLines.width()) * sizeof(uint32_t) + StatisticsBytes(m_rgbLines.width());
    return nBytes;
}

void CImageFringeRemoval::allocate(unsigned long width)
{
    if (!m_rgbLines.isValid()) {
        m_rgbLines.create(width, m_nBufferSize);
        for (uint32_t k = 0; k < m_nBufferSize; ++k)
            m_apRgbRows[k] = m_rgbLines[k];
    }
    if (!m_yiqLines.isValid())
        m_yiqLines.create(width, m_nBufferSize,
                          (fringe_kernel::c_nRowSlack + sizeof(SLumaChroma) - 1) / sizeof(SLumaChroma), c_nLine);
    const unsigned long nSamples = static_cast<unsigned long>(m_nBufferSize) * m_nBufferSize;
    if (m_vSampleY.m_pData == nullptr)
        m_vSampleY.create(nSamples);
    if (m_vSampleC.m_pData == nullptr)
        m_vSampleC.create(nSamples);
    if (m_vI.m_pData == nullptr)
        m_vI.create(nSamples);
    if (m_vQ.m_pData == nullptr)
        m_vQ.create(nSamples);
    if (m_vCandidates.m_pData == nullptr) {
        m_vCandidates.create(CandidateEntries(width));
        // Zeroed once: the vector code reads the margins, whose lanes it
        // then ignores.
        std::memset(m_vStatistics.create(StatisticsBytes(width)), 0, StatisticsBytes(width));
        m_bScalarRows = width < m_pKernel->nVectorPixels;
    }
}

int32_t CImageFringeRemoval::Apply(unsigned long width, unsigned long lines, unsigned int bitsPerPixel,
                                   const unsigned char* src, FilterStage stage, unsigned char* dst)
{
    const uint32_t rowBytes = ImageWidthBytes(width, bitsPerPixel, m_nPadding);
    return Apply(width, lines, bitsPerPixel, src, rowBytes, stage, dst, rowBytes);
}

int32_t CImageFringeRemoval::Apply(unsigned long width, unsigned long lines, unsigned int bitsPerPixel,
                                   const unsigned char* src, uint32_t srcStride, FilterStage stage,
                                   unsigned char* dst, uint32_t dstStride)
{
    if (bitsPerPixel != 24 || width == 0 ||
        (stage != eFilterStageLast && (src == nullptr || lines == 0)))
        return -1;

    allocate(width);
    switch (stage) {
    case eFilterStageFirst:
        m_nInputLines = 0;
        m_nOutputLines = 0;
        [[fallthrough]];
    case eFilterStageNext:
        if (dst == nullptr)
            return static_cast<int32_t>(calcOutputHeight(lines, eFilterStageNext) * dstStride);
        return feed(width, lines, src, srcStride, dst, dstStride);
    case eFilterStageLast: {
        if (dst == nullptr)
            return static_cast<int32_t>(calcOutputHeight(lines, eFilterStageLast) * dstStride);
        unsigned char* pOut = dst + feed(width, src == nullptr ? 0 : lines, src, srcStride, dst, dstStride);
        // Each empty row moves one held-back row to the centre. After a whole
        // window of them the ring is stale and nothing more can come out, so
        // the bound only guards against counters that no longer match the
        // ring (a reset in the middle of a stream).
        for (uint32_t nFlushed = 0; m_nOutputLines < m_nInputLines && nFlushed < m_nBufferSize; ++nFlushed)
            if (process(nullptr, reinterpret_cast<SRGBTripple*>(pOut), width))
                pOut += dstStride;
        releaseBuffers();
        return static_cast<int32_t>(pOut - dst);
    }
    default:
        KEL_ASSERT(0 && "Undefined filter stage");
    }
    return -1;
}

int32_t CImageFringeRemoval::feed(unsigned long width, unsigned long lines, const unsigned char* src,
                                  uint32_t srcStride, unsigned char* dst, uint32_t dstStride)
{
    size_t nRows = 0;
    for (unsigned long y = 0; y < lines; ++y, src += srcStride) {
        if (processRow(reinterpret_cast<const SRGBTripple*>(src),
                       reinterpret_cast<SRGBTripple*>(dst + nRows * dstStride), width, true))
            ++nRows;
        ++m_nInputLines;
    }
    keepBorrowedRows(width);
    return static_cast<int32_t>(nRows * dstStride);
}

// The rows of this call that the window still holds become the ring's own,
// as the caller's rows need to live only for the duration of the call: a
// few rows a band, instead of every row. The oldest leaves the window with
// the next row, before anything reads it.
void CImageFringeRemoval::keepBorrowedRows(unsigned long width)
{
    for (uint32_t k = 1; k < m_nBufferSize; ++k) {
        SRGBTripple* pOwn = m_rgbLines[k];
        if (m_apRgbRows[k] != pOwn) {
            std::memcpy(pOwn, m_apRgbRows[k], width * sizeof(SRGBTripple));
            m_apRgbRows[k] = pOwn;
        }
    }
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
    return processRow(src, dst, width, false);
}

bool CImageFringeRemoval::processRow(const SRGBTripple* src, SRGBTripple* dst, unsigned long width, bool bBorrow)
{
    // Both rings must exist and hold rows of this width, or rows would be
    // overrun (a released ring has width 0).
    KEL_ASSERT(width != 0 && width == m_yiqLines.width() && width == m_rgbLines.width());
    // Both rings turn together, so a row index names the same image row in
    // either; m_nHalfSize is the centre.
    const SRGBTripple* pNewest;
    if (src != nullptr) {
        const SRowKernel* pKernel = m_bScalarRows ? &c_scalarKernel : m_pKernel;
        SRGBTripple* pOwn = m_rgbLines.pushRow();
        pKernel->pConvert(reinterpret_cast<const uint8_t*>(src), bBorrow ? nullptr : reinterpret_cast<uint8_t*>(pOwn),
                          reinterpret_cast<uint8_t*>(m_yiqLines.pushRow()), width);
        pNewest = bBorrow ? src : pOwn;
    } else {
        m_yiqLines.pushLine(static_cast<const SLumaChroma*>(nullptr), width);
        m_rgbLines.pushLine(src, width);
        pNewest = m_rgbLines[m_nBufferSize - 1];
    }
    // The views turn with the ring.
    std::memmove(m_apRgbRows, m_apRgbRows + 1, (m_nBufferSize - 1) * sizeof(m_apRgbRows[0]));
    m_apRgbRows[m_nBufferSize - 1] = pNewest;

    // Filling or draining: the centre row, if it holds an image row, leaves
    // unchanged. Otherwise border columns and every uncorrected pixel are the
    // input bytes, and the interior correction overwrites the pixels it
    // corrects.
    const bool bFull = m_yiqLines.bufferFull();
    if (!bFull && m_yiqLines.lineEmpty(m_nHalfSize))
        return false;
    std::memcpy(dst, m_apRgbRows[m_nHalfSize], width * sizeof(SRGBTripple));
    if (bFull && width > 2ul * m_nHalfSize)
        correctRow(width, dst);
    ++m_nOutputLines;
    return true;
}

void CImageFringeRemoval::correctRow(unsigned long width, SRGBTripple* dst)
{
    // Steps are 1 or 2: no division for every row.
    const uint32_t nSide = m_nStep == 1 ? m_nBufferSize : (m_nBufferSize + 1) / 2;
    const uint32_t nSamples = nSide * nSide;
    KEL_ASSERT(nSide <= fringe_kernel::c_nMaxSide);

    SRowJob job;
    const SRGBTripple* apRgb[fringe_kernel::c_nMaxSide];
    const uint8_t* apRgbBytes[fringe_kernel::c_nMaxSide];
    for (uint32_t k = 0; k < nSide; ++k) {
        job.apRows[k] = reinterpret_cast<const uint8_t*>(m_yiqLines[k * m_nStep]);
        apRgb[k] = m_apRgbRows[k * m_nStep];
        apRgbBytes[k] = reinterpret_cast<const uint8_t*>(apRgb[k]);
    }
    job.pCentre = reinterpret_cast<const uint8_t*>(m_yiqLines[m_nHalfSize]);
    job.nWidth = width;
    job.nHalf = m_nHalfSize;
    const size_t nRowBytes = StatisticsRowBytes(width);
    uint8_t* const pStatistics = AlignToLine(m_vStatistics.m_pData);
    job.pMaxY = pStatistics + fringe_kernel::c_nMargin;
    job.pMinY = job.pMaxY + nRowBytes;
    job.pMaxC = job.pMinY + nRowBytes;
    job.pMinC = job.pMaxC + nRowBytes;
    job.pCount = job.pMinC + nRowBytes;
    job.pMid = pStatistics + 5 * nRowBytes;
    job.pCandidates = m_vCandidates.m_pData;
    job.pBlockBits = m_vCandidates.m_pData + width + fringe_kernel::c_nCandidateSlack;
    job.pActive = job.pBlockBits + width / 8 + 1;
    job.nMinCount = static_cast<uint32_t>(m_nMinCount);
    job.bProtectColour = m_bProtectColour;
    // The vector code's shortcuts need at least one dark sample.
    const SRowKernel* pKernel = m_bScalarRows || job.nMinCount == 0 ? &c_scalarKernel : m_pKernel;
    const unsigned long nCandidates = pKernel->pFind(job);

    const SRGBTripple* pCentre = m_apRgbRows[m_nHalfSize];
    uint8_t* pY = m_vSampleY.m_pData;
    uint8_t* pC = m_vSampleC.m_pData;
    if (pKernel == m_pKernel && m_pKernel->pCorrectColumns != nullptr) {
        // The vector search decides every column it writes.
        m_pKernel->pCorrectColumns(apRgbBytes, job.pCandidates, nCandidates, reinterpret_cast<uint8_t*>(dst));
        return;
    }
    if (m_pKernel->pCorrect2 != nullptr) {
        // The corrected columns first, in place, then their medians two at
        // a time (the last one of an odd count with itself).
        unsigned long nCorrected = 0;
        for (unsigned long k = 0; k < nCandidates; ++k) {
            const unsigned long i = job.pCandidates[k] & ~fringe_kernel::c_nDecided;
            if ((job.pCandidates[k] & fringe_kernel::c_nDecided) == 0) {
                const unsigned long nLeft = i - m_nHalfSize;
                uint32_t n = 0;
                for (uint32_t r = 0; r < nSide; ++r)
                    for (uint32_t c = 0; c < nSide; ++c, ++n) {
                        const uint8_t* p = job.apRows[r] + nLeft + c * m_nStep;
                        pY[n] = p[0];
                        pC[n] = p[width];
                    }
                if (!DecideSamples(pY, pC, nSamples, job.nMinCount, m_bProtectColour))
                    continue;
            }
            job.pCandidates[nCorrected++] = static_cast<uint32_t>(i);
        }
        if (m_pKernel->pCorrectColumns != nullptr) {
            m_pKernel->pCorrectColumns(apRgbBytes, job.pCandidates, nCorrected, reinterpret_cast<uint8_t*>(dst));
            return;
        }
        for (unsigned long k = 0; k < nCorrected; k += 2)
            m_pKernel->pCorrect2(apRgbBytes, reinterpret_cast<const uint8_t*>(pCentre), job.pCandidates[k],
                                 job.pCandidates[k + 1 < nCorrected ? k + 1 : k], reinterpret_cast<uint8_t*>(dst));
        return;
    }
    for (unsigned long k = 0; k < nCandidates; ++k) {
        const unsigned long i = job.pCandidates[k] & ~fringe_kernel::c_nDecided;
        const unsigned long nLeft = i - m_nHalfSize;
        uint32_t n = 0;
        if ((job.pCandidates[k] & fringe_kernel::c_nDecided) == 0) {
            for (uint32_t r = 0; r < nSide; ++r)
                for (uint32_t c = 0; c < nSide; ++c, ++n) {
                    const uint8_t* p = job.apRows[r] + nLeft + c * m_nStep;
                    pY[n] = p[0];
                    pC[n] = p[width];
                }
            if (!DecideSamples(pY, pC, nSamples, job.nMinCount, m_bProtectColour))
                continue;
        }
        // Corrected: I and Q of the samples, and the centre's Y, in doubles.
        double dY, dI, dQ;
        SRGBTripple::ToYIQ(pCentre[i].R, pCentre[i].G, pCentre[i].B, &dY, &dI, &dQ);
#if defined(__SSE2__)
        if (nSamples == 9 || nSamples == 25) {
            MedianChroma(apRgb, nSide, nLeft, m_nStep, &dI, &dQ);
            SYIQTripple::ToRGB(dY, dI, dQ, &dst[i].R, &dst[i].G, &dst[i].B);
            continue;
        }
#endif
        n = 0;
        for (uint32_t r = 0; r < nSide; ++r)
            for (uint32_t c = 0; c < nSide; ++c, ++n) {
                const SRGBTripple& S = apRgb[r][nLeft + c * m_nStep];
                double dSampleY;
                SRGBTripple::ToYIQ(S.R, S.G, S.B, &dSampleY, &m_vI.m_pData[n], &m_vQ.m_pData[n]);
            }
        dI = Median(m_vI.m_pData, nSamples);
        dQ = Median(m_vQ.m_pData, nSamples);
        SYIQTripple::ToRGB(dY, dI, dQ, &dst[i].R, &dst[i].G, &dst[i].B);
    }
}

bool CImageFringeRemoval::correctPixel(const SWindow& window, unsigned long i, const SRGBTripple& original,
                                       SRGBTripple* dst)
{
    const SYIQTripple& P = window.pRows[window.nHalfSize][i];
    bool bCorrected = false;
    if (P.Y < c_dLuminanceCeiling && Chroma(P) >= c_nFringeTextThreshold) {
        uint8_t aY[c_nMaxBufferSize * c_nMaxBufferSize] = {};
        uint8_t aC[c_nMaxBufferSize * c_nMaxBufferSize] = {};
        uint32_t n = 0;
        for (uint32_t r = 0; r < window.nBufferSize; r += window.nStep)
            for (unsigned long c = i - window.nHalfSize; c <= i + window.nHalfSize; c += window.nStep, ++n) {
                const SYIQTripple& S = window.pRows[r][c];
                window.pChroma[n] = Chroma(S);
                window.pI[n] = S.I;
                window.pQ[n] = S.Q;
                window.pSamples[n] = &S;
                aY[n] = TruncateToByte(S.Y);
                aC[n] = TruncateToByte(window.pChroma[n]);
            }
        if (DecideSamples(aY, aC, n, window.nMinCount, window.bProtectColour)) {
            const double dI = Median(window.pI, n);
            const double dQ = Median(window.pQ, n);
            SYIQTripple::ToRGB(P.Y, dI, dQ, &dst->R, &dst->G, &dst->B);
            bCorrected = true;
        }
    }
    if (!bCorrected)
        *dst = original;
    return bCorrected;
}
