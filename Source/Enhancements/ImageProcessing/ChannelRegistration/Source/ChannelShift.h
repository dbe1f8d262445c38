// Re-registration of the red and blue planes of a 24-bit RGB page against its
// green plane.
//
// Scanners take their three colours at slightly different places on the page
// (sensors lit one after another while the page moves, or lines read apart
// with a wobbling motor), so red and blue come out shifted against green by a
// fraction of a pixel to a few pixels, constant or drifting slowly down the
// page. CChannelShift measures that shift in horizontal bands of about half an
// inch, smooths it between bands and moves the two planes back with a cubic
// kernel. Host-independent: plain rows in, rows out.
//
// Use: Create(), then Measure() for every band (rows of the band plus
// MeasureMargin() rows above and below), then Plan(), then Resample() for
// every band (its rows plus ResampleMargin() rows above and below).
//
// Every figure is computed with integer sums or IEEE doubles in a fixed order,
// and the applied shifts are quantised to 1/64 pixel before integer
// resampling, so the same input gives the same bytes on every machine.
#ifndef KEL_CHANNEL_SHIFT_H
#define KEL_CHANNEL_SHIFT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// What was found for one plane (red or blue) in one band. Shifts are in
// pixels, positive to the right (x) and down the page (y): the plane's
// content lies that far from where green has it.
struct SPlaneShift {
    double dX = 0;
    double dY = 0;
    double dConfidence = 0;   // 0..1
    unsigned nTiles = 0;      // tiles that agreed on the estimate
    bool bMeasured = false;   // at least one tile gave an estimate
    bool bConfident = false;  // passed the confidence gate
    double dAppliedX = 0;     // what the band's centre row is moved by
    double dAppliedY = 0;
    bool bApplied = false;
};

struct SRegistrationBand {
    unsigned nTop = 0;
    unsigned nRows = 0;
    SPlaneShift aPlanes[2];  // red, blue
};

class CChannelShift {
public:
    enum EMode {
        eModeAuto,   // only confident estimates of 0.1 px or more are applied
        eModeAlways  // every measured estimate is applied; unmeasured bands follow their neighbours
    };
    enum EPlane { ePlaneRed = 0, ePlaneBlue = 1 };

    // Confidence below which auto leaves a band's plane untouched.
    static constexpr double c_dConfidenceGate = 0.6;
    // Shifts smaller than this (each axis) are not applied by auto.
    static constexpr double c_dSmallestShift = 0.1;

    CChannelShift() = default;
    CChannelShift(const CChannelShift&) = delete;
    CChannelShift& operator=(const CChannelShift&) = delete;

    // xdpi, ydpi: the page's resolution (0 or less: unknown, taken as 300).
    void Create(unsigned width, unsigned height, int xdpi, int ydpi, EMode mode);

    unsigned BandHeight() const { return m_nBandHeight; }
    unsigned BandCount() const { return static_cast<unsigned>(m_vBands.size()); }
    const std::vector<SRegistrationBand>& Bands() const { return m_vBands; }
    // Rows above and below a band that Measure reads.
    unsigned MeasureMargin() const { return m_nMeasureMargin; }
    // Rows above and below a band that Resample reads (known after Plan).
    unsigned ResampleMargin() const { return m_nResampleMargin; }

    // Measures band k. pRows points at row nFirstRow of the page; rows
    // nFirstRow .. nFirstRow + nRowCount - 1 are readable, stride bytes apart,
    // and cover the band and its margin as far as the page reaches.
    void Measure(unsigned k, const uint8_t* pRows, unsigned nFirstRow, unsigned nRowCount, unsigned stride);

    // The measuring pass in pieces, for a host that measures the bands and
    // their tiles on threads of its own. Measure(k) is RankTiles, then
    // MeasureBandTile for the ranked tiles in order until Enough, then
    // Settle. Each piece reads only its arguments and the page's settings
    // and writes only its own results (Settle: band k), and Settle keeps the
    // tiles Measure would have kept, in its order: run in any order, on any
    // threads, the pieces give Measure's figures bit for bit. Every piece
    // takes the rows as Measure does (MeasureRows: the rows it reads).
    struct STileShift {
        double dX = 0, dY = 0, dQuality = 0;
        bool bFound = false;  // the tile gave an estimate for the plane
    };
    struct SBandTile {
        unsigned nX0 = 0, nY0 = 0;  // the tile's origin on the page
        STileShift aPlanes[2];      // red, blue
    };
    // Rows nFirst .. nFirst + nCount - 1 of the page: band k and the margin
    // Measure reads, as far as the page reaches.
    void MeasureRows(unsigned k, unsigned* pFirst, unsigned* pCount) const;
    // The tiles of band k worth measuring, the most detail first (none when
    // the band has too little detail or too few pixels).
    void RankTiles(unsigned k, const uint8_t* pRows, unsigned nFirstRow, unsigned nRowCount, unsigned stride,
                   std::vector<SBandTile>* pTiles) const;
    // Measures one of band k's ranked tiles for both planes.
    void MeasureBandTile(unsigned k, const uint8_t* pRows, unsigned nFirstRow, unsigned nRowCount, unsigned stride,
                         SBandTile* pTile) const;
    // Whether the first nMeasured of the nTiles ranked tiles are all that
    // Measure measures: they agree closely enough, or there are no more.
    static bool Enough(const SBandTile* pTiles, size_t nMeasured, size_t nTiles);
    // Band k's shifts from its first nMeasured ranked tiles (Enough).
    void Settle(unsigned k, const SBandTile* pTiles, size_t nMeasured);

    // Gates, smooths and places the shifts once every band is measured.
    void Plan();
    // Whether band k changes any pixel.
    bool Changes(unsigned k) const;
    // Writes band k's rows (its nRows rows from pTarget, targetStride apart):
    // green as it is, red and blue moved. pRows as for Measure, covering the
    // band and ResampleMargin() rows around it.
    void Resample(unsigned k, const uint8_t* pRows, unsigned nFirstRow, unsigned nRowCount, unsigned stride,
                  uint8_t* pTarget, unsigned targetStride) const;

    // Takes the plan another instance made for a page of this size: the
    // bands as its Bands() gave them (top, rows, and each plane's applied
    // shift and whether it is applied), so that another copy of the page
    // (its 16-bit samples) is moved exactly as that one was. False, and
    // nothing taken, when the bands do not cover the page in order or an
    // applied shift is not a whole 1/64 pixel.
    bool SetPlan(unsigned width, unsigned height, const std::vector<SRegistrationBand>& vBands);
    // Resample for 16-bit samples: rows of pixels of nPixelSamples samples,
    // red at sample nRed and blue at nBlue; every other sample is copied.
    // The same kernel and shifts as Resample, in 16-bit precision. Strides
    // in bytes.
    void Resample16(unsigned k, const uint16_t* pRows, unsigned nFirstRow, unsigned nRowCount, size_t stride,
                    unsigned nPixelSamples, unsigned nRed, unsigned nBlue, uint16_t* pTarget,
                    size_t targetStride) const;

    // Shift of a plane applied at row y, in 1/64 pixel.
    void RowShift(EPlane plane, unsigned y, int* pX64, int* pY64) const;

    // Rows of the page as they were before a move in place began, for a part
    // of the page moved while its neighbours are: rows nFirst .. nFirst +
    // nCount - 1, stride bytes apart.
    struct SSavedRows {
        const uint8_t* pRows = nullptr;
        unsigned nFirst = 0;
        unsigned nCount = 0;
        size_t nStride = 0;
    };
    // Moves rows nFrom .. nTo - 1 of the page in place, with the same bytes
    // Resample (nSampleBytes 1: rows of R, G, B bytes) or Resample16
    // (nSampleBytes 2: pixels of nPixelSamples samples, red at nRed, blue at
    // nBlue) writes. pPage is row 0 of the page, stride bytes apart. Rows
    // outside nFrom .. nTo - 1 are read from above and below where they hold
    // them, else from the page, which must then still hold them unmoved: a
    // part moved while others are needs ResampleMargin() rows saved on each
    // side before any part is written. Only rows that change are written;
    // the part keeps a ring of its moved rows' originals, ResampleMargin()
    // + 1 of them. goOn, where given, is asked before every band the part
    // reaches (with the band's number); false stops the move there, and
    // ResampleInPlace returns false. Throws std::bad_alloc.
    bool ResampleInPlace(uint8_t* pPage, size_t stride, unsigned nSampleBytes, unsigned nPixelSamples, unsigned nRed,
                         unsigned nBlue, unsigned nFrom, unsigned nTo, const SSavedRows& above,
                         const SSavedRows& below, const std::function<bool(unsigned)>& goOn = nullptr) const;
    // Whether any band changes any pixel.
    bool ChangesAny() const;

private:
    struct STileResult {
        double dX, dY, dQuality;
    };

    // Green's share of a tile, the same for both planes.
    struct STileGreen {
        int nX0 = 0, nY0 = 0, nT = 0;
        std::vector<int16_t> vG;            // the tile and one pixel around it
        int64_t nSumG = 0;                  // over the tile
        double dVarG = 0;                   // n sum g^2 - (sum g)^2
        std::vector<double> vNG, vGX, vGY;  // normalised, and its gradient
    };
    class CRows;

    static bool PrepareTile(const CRows& rows, unsigned x0, unsigned y0, unsigned nTile, STileGreen* pGreen);
    bool MeasureTile(const CRows& rows, const STileGreen& green, int plane, STileResult* pResult) const;
    // Red and blue of row y (band k) as moved, into pPlanes (2 x width);
    // abMoved says which of them move. row(r) gives the rows to read.
    template <class FRow>
    void MovedPlanes(unsigned k, unsigned y, const FRow& row, std::vector<int32_t>& vTemp, uint8_t* pPlanes,
                     bool* abMoved) const;
    template <class FRow>
    void MovedPlanes16(unsigned k, unsigned y, const FRow& row, unsigned nPixelSamples, unsigned nRed,
                       unsigned nBlue, std::vector<int32_t>& vTemp, uint16_t* pPlanes, bool* abMoved) const;
    static bool Settled(const std::vector<STileResult>& vResults);
    // The results of the first nMeasured tiles that Measure keeps, per
    // plane; true when they settle within them (Measure stops there).
    static bool Gather(const SBandTile* pTiles, size_t nMeasured, std::vector<STileResult>* avResults);
    // Band k's tile side, 0 when the band cannot be measured.
    unsigned BandTile(unsigned k) const;
    static void Combine(const std::vector<STileResult>& vResults, SPlaneShift* pShift);

    unsigned m_nWidth = 0;
    unsigned m_nHeight = 0;
    EMode m_eMode = eModeAuto;
    unsigned m_nBandHeight = 0;
    unsigned m_nTile = 0;        // tile side, pixels
    int m_nSearchX = 0;          // integer search range, pixels
    int m_nSearchY = 0;
    unsigned m_nMeasureMargin = 0;
    unsigned m_nResampleMargin = 0;
    std::vector<SRegistrationBand> m_vBands;
};

#endif // KEL_CHANNEL_SHIFT_H
