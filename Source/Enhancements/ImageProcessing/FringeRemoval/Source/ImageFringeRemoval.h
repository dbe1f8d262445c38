// Colour fringe removal for 24-bit RGB images, as a streaming filter.
//
// Streaming contract
//   Create(resolution, padding) fixes the window (3, 5 or 9 rows and columns)
//   and h = window / 2. Apply() then takes an image as consecutive bands of
//   rows, srcStride bytes apart, and writes output rows dstStride bytes apart
//   one after the other from dst (the six-argument Apply uses
//   rowBytes = ImageWidthBytes(width, 24, padding) for both):
//   - every row handed over is consumed: read where it is during the call,
//     and copied into the window's ring before the call returns if the
//     window still holds it, so the caller's rows need to live only for the
//     duration of the call;
//   - the output row for input row r is emitted once input row r + h has
//     arrived, so output lags input by h rows; a call emits
//     calcOutputHeight(lines, stage) rows;
//   - the last stage feeds its band, then flushes the h held-back rows and
//     releases the buffers;
//   - a null dst makes any call a size query: it returns the byte count the
//     same call with a destination will write, and feeds nothing (a
//     first-stage query still resets the counters; a last-stage query counts
//     `lines` even with a null src, so a flush-only call passes 0 lines);
//   - eFilterStageFirst zeroes the counters only: it starts a new image
//     correctly after Create or after a completed last stage.
//   Border rows and columns (within h of an edge) and all uncorrected pixels
//   are byte-exact copies of the input; only the first width * 3 bytes of an
//   output row are written. Source and destination must not overlap.
//
// How it computes
//   Every decision (the gate, the coloured count, the four extremes and both
//   midpoint tests) compares a non-negative double with a whole number, and
//   for x >= 0 and an integer k, x < k exactly when (int)x < k; the floor of
//   an extreme is the extreme of the floors. So each pixel of the window is
//   kept only as its truncated Y and truncated chroma |I| + |Q|, two bytes,
//   computed once per row as ToYIQ computes them: in SIMD doubles in the
//   same operation order (no fused multiply-add), or with AVX2 in exact
//   integer thousandths, whose truncation is the doubles' wherever the value
//   is not a whole number (whole numbers go by the doubles). The window's
//   counts, extremes and dark count are then taken separably, many pixels at
//   a time, on bytes (a row keeps its Y bytes and its C bytes as two
//   planes), skipping white runs and stretches of a row where no pixel
//   passes the gate; only the corrected pixels get their samples' I and Q
//   recomputed in doubles from the RGB rows for the medians, two pixels at a
//   time with AVX2, eight with AVX-512 (3 x 3 samples). SSE2 is the
//   baseline; AVX2 is chosen at run time, and AVX-512 for the conversion and
//   the search (64 pixels a vector) where the CPU has it.
//
// The filter is plain computation: no host, no Lua, no logging. Everything is
// at global scope, so callers write CImageFringeRemoval and eFilterStageNext.
#ifndef IMAGE_FRINGE_REMOVAL_H
#define IMAGE_FRINGE_REMOVAL_H

#include <cstddef>
#include <cstdint>

namespace fringe_kernel {
struct SRowKernel;
}

// Minimum, maximum and clamp with fixed tie rules: only operator> is used,
// so on equality or NaN the outcome is defined below, and the result is a
// reference to one of the arguments.
template <class T>
inline const T& SRC_max(const T& a, const T& b)
{
    return a > b ? a : b;  // ties and NaN: b
}

template <class T>
inline const T& SRC_min(const T& a, const T& b)
{
    return a > b ? b : a;  // ties and NaN: a
}

// A NaN value gives high.
template <class T>
inline const T& SRC_crop(const T& low, const T& high, const T& value)
{
    return SRC_min(high, SRC_max(low, value));
}

// Bytes of one row: width * bitsPerPixel rounded up to 8 * alignment bits, in
// wrapping 32-bit arithmetic (alignment 0 gives 0).
inline uint32_t ImageWidthBytes(unsigned long width, uint32_t bitsPerPixel, uint32_t alignment)
{
    const uint32_t nMask = 8u * alignment - 1u;
    return ((static_cast<uint32_t>(width) * bitsPerPixel + nMask) & ~nMask) >> 3;
}

// Rows per band when a whole image is streamed: about a fiftieth of it, so
// that progress and cancellation come every 2 %; an image lower than 400 rows
// goes in one band.
inline uint32_t kelFringeBandHeight(uint32_t height)
{
    const int32_t nBand = static_cast<int32_t>(height / 50.0);
    return nBand <= 7 ? height : static_cast<uint32_t>(nBand);
}

// A fixed underlying type, so that any int may be passed and is refused by
// an assertion rather than being undefined.
enum FilterStage : int {
    eFilterStageFirst = 0,  // first band of an image: resets the row counters
    eFilterStageNext = 1,   // any further band
    eFilterStageLast = 2    // last band: feeds its rows, flushes, releases the buffers
};

class CImageFringeRemoval {
public:
    struct SYIQTripple;

    // One pixel of a 24-bit image, bytes in memory order.
    struct SRGBTripple {
        uint8_t R;
        uint8_t G;
        uint8_t B;

        // Every product is rounded before it is added, red and green first.
        static void ToYIQ(uint8_t r, uint8_t g, uint8_t b, double* y, double* i, double* q)
        {
            const double dR = r;
            const double dG = g;
            const double dB = b;
            *y = (0.299 * dR + 0.587 * dG) + 0.114 * dB;
            *i = (0.596 * dR - 0.274 * dG) - 0.322 * dB;
            *q = (0.211 * dR - 0.523 * dG) + 0.312 * dB;
        }
        inline operator SYIQTripple() const;
    };

    // A pixel as the decisions see it: its Y and its chroma |I| + |Q|, both
    // truncated toward zero (each fits a byte: Y <= 255, chroma < 207). A
    // window row of them holds all its Y bytes, then all its C bytes.
    struct SLumaChroma {
        uint8_t Y;
        uint8_t C;
    };

    struct SYIQTripple {
        double Y;
        double I;
        double Q;

        // Clamps each channel to 0..255 and truncates it toward zero.
        static void ToRGB(double y, double i, double q, uint8_t* r, uint8_t* g, uint8_t* b)
        {
            *r = ToByte((y + 0.956 * i) + 0.621 * q);
            *g = ToByte((y - 0.272 * i) - 0.647 * q);
            *b = ToByte((y - 1.106 * i) + 1.703 * q);
        }

    private:
        static uint8_t ToByte(double v)
        {
            return static_cast<uint8_t>(static_cast<int>(SRC_crop(0.0, 255.0, v)));
        }
    };

    // Owning heap array; the owner knows the element count.
    template <class T>
    class CVector {
    public:
        CVector() : m_pData(nullptr) {}
        ~CVector() { release(); }
        CVector(const CVector&) = delete;
        CVector& operator=(const CVector&) = delete;

        // Elements are left uninitialised.
        T* create(unsigned long n)
        {
            release();
            m_pData = new T[n];
            return m_pData;
        }
        void release()
        {
            delete[] m_pData;
            m_pData = nullptr;
        }

        T* m_pData;
    };

    // Ring of lines: a push rotates the row pointers, pixels never move.
    // Row 0 is the oldest line. Null pushes (used only to drain the ring at
    // the end of an image) leave stale rows behind at the newest end.
    template <class T>
    class CImageBuffer {
    public:
        CImageBuffer();
        ~CImageBuffer();
        CImageBuffer(const CImageBuffer&) = delete;
        CImageBuffer& operator=(const CImageBuffer&) = delete;

        // nSlack zeroed pixels of room before the first row of the block and
        // after the last one, for code that reads a little beyond a row.
        // With nAlign (bytes, a power of two and a multiple of sizeof(T)),
        // every row starts at a multiple of it: the rows lie stride()
        // pixels apart, and the room grows by what that takes.
        bool create(unsigned long nWidth, unsigned long nHeight, unsigned long nSlack = 0, unsigned long nAlign = 1);
        bool release();
        bool isValid() const;
        // m_nHeight lines pushed since create, none of them null.
        bool bufferFull() const;
        // idx counts back from the newest line: true when the line pushed idx
        // pushes ago is not an image line (never written, or stale).
        bool lineEmpty(unsigned long idx) const;
        T* moveLineToUp();
        // Rotates the ring as a push of an image line does and returns the
        // row, for the caller to fill all m_nWidth pixels of it.
        T* pushRow();
        // Copies min(n, m_nWidth) pixels and zeroes the rest of the row; a
        // null line only counts as an empty push.
        bool pushLine(const T* line, unsigned long n);
        // The same for pixels that convert to T.
        template <class S>
        bool pushLine(const S* line, unsigned long n);
        // idx counts from the oldest line.
        T* operator[](unsigned long idx) const;

        unsigned long width() const { return m_nWidth; }
        unsigned long height() const { return m_nHeight; }
        unsigned long lineCount() const { return m_nLineCount; }
        unsigned long emptyCount() const { return m_nEmptyCount; }
        unsigned long slack() const { return m_nSlack; }
        // Pixels from one row to the next, and that the block holds, rows
        // and room.
        unsigned long stride() const { return m_nStride; }
        unsigned long capacity() const { return m_nCapacity; }

    private:
        CVector<T> m_vPixels;
        CVector<T*> m_vRows;
        unsigned long m_nWidth;
        unsigned long m_nHeight;
        unsigned long m_nLineCount;
        unsigned long m_nEmptyCount;
        unsigned long m_nSlack;
        unsigned long m_nStride;
        unsigned long m_nCapacity;
    };

    // One window as the interior correction sees it: m_nBufferSize rows of
    // YIQ, oldest first, and scratch room for m_nBufferSize^2 samples.
    struct SWindow {
        const SYIQTripple* const* pRows;
        uint32_t nBufferSize;
        uint32_t nHalfSize;
        uint32_t nStep;
        uint32_t nMinCount;
        double* pChroma;
        double* pI;
        double* pQ;
        const SYIQTripple** pSamples;
        bool bProtectColour;  // see SetProtectColour
    };

    // The window code, chosen once per Create. Scalar serves rows narrower
    // than a vector and builds without SSE2.
    enum EKernel { eKernelAuto, eKernelScalar, eKernelSSE2, eKernelAVX2, eKernelAVX512 };

    static constexpr double c_nFringeTextThreshold = 10.0;
    // Centre pixels this bright are never corrected.
    static constexpr double c_dLuminanceCeiling = 254.0;
    // The largest window Create selects.
    static constexpr uint32_t c_nMaxBufferSize = 9;

    CImageFringeRemoval();
    ~CImageFringeRemoval();
    CImageFringeRemoval(const CImageFringeRemoval&) = delete;
    CImageFringeRemoval& operator=(const CImageFringeRemoval&) = delete;

    void Create(uint32_t resolution, uint32_t padding);
    uint32_t GetBufferSize() const { return m_nBufferSize; }
    // Bytes written (or, with a null dst, bytes that would be written); -1
    // for a bit depth other than 24, a zero width, or no source rows outside
    // the last stage, with nothing changed. Rows ImageWidthBytes(width,
    // bitsPerPixel, padding) apart in source and destination.
    int32_t Apply(unsigned long width, unsigned long lines, unsigned int bitsPerPixel,
                  const unsigned char* src, FilterStage stage, unsigned char* dst);
    // The same with rows of any stride: the byte count is rows written times
    // dstStride.
    int32_t Apply(unsigned long width, unsigned long lines, unsigned int bitsPerPixel, const unsigned char* src,
                  uint32_t srcStride, FilterStage stage, unsigned char* dst, uint32_t dstStride);

    // The protect-colour variant (off by default, kept across Create): a dark
    // sample counts toward the dark neutral detail only when its own chroma
    // is below c_nFringeTextThreshold as well, so that dark coloured detail
    // (a red stamp, blue ink) does not make its neighbours grey.
    void SetProtectColour(bool bProtect) { m_bProtectColour = bProtect; }
    bool GetProtectColour() const { return m_bProtectColour; }

    // Asks for a particular window code (for tests and benchmarks); false,
    // and the choice unchanged, when this CPU or build does not have it.
    // Takes effect from the next Create; eKernelAuto is the best there is.
    bool SelectKernel(EKernel eKernel);
    // The code the last Create chose.
    EKernel GetKernel() const { return m_eKernel; }
    // Bytes of heap the filter holds at the moment: a few rows of the
    // image's width, whatever its height.
    size_t GetMemoryBytes() const;
    // Rows the matching Apply call emits.
    uint32_t calcOutputHeight(unsigned long lines, FilterStage stage);
    // Consumes one row (null: an empty row, to drain the window) and writes
    // at most one output row to dst; true when it wrote one.
    bool process(const SRGBTripple* src, SRGBTripple* dst, unsigned long width);

    uint32_t GetInputLines() const { return m_nInputLines; }
    uint32_t GetOutputLines() const { return m_nOutputLines; }

    // The interior correction of column i of the window's centre row: writes
    // either original or the pixel with the window's median chroma to *dst,
    // and returns true when it corrected.
    static bool correctPixel(const SWindow& window, unsigned long i, const SRGBTripple& original,
                             SRGBTripple* dst);

private:
    void releaseBuffers();
    void allocate(unsigned long width);
    int32_t feed(unsigned long width, unsigned long lines, const unsigned char* src, uint32_t srcStride,
                 unsigned char* dst, uint32_t dstStride);
    void correctRow(unsigned long width, SRGBTripple* dst);
    // process(); with bBorrow the row is not copied but read where it is
    // until keepBorrowedRows, which the same Apply call must reach.
    bool processRow(const SRGBTripple* src, SRGBTripple* dst, unsigned long width, bool bBorrow);
    void keepBorrowedRows(unsigned long width);

    uint32_t m_nOutputLines;
    uint32_t m_nInputLines;
    uint32_t m_nPadding;
    uint32_t m_nBufferSize;
    uint32_t m_nHalfSize;
    int32_t m_nMinCount;  // compared as unsigned: -2 never corrects
    uint32_t m_nStep;
    bool m_bProtectColour;
    EKernel m_eWanted;    // what SelectKernel asked for
    EKernel m_eKernel;    // what Create chose
    const fringe_kernel::SRowKernel* m_pKernel;
    // The window, m_nBufferSize rows each: truncated Y and chroma, and the
    // same rows as they arrived (the centre row leaves from there). The
    // rows of Y and C bytes start on cache lines, for the vectors' loads
    // and stores.
    CImageBuffer<SLumaChroma> m_yiqLines;
    CImageBuffer<SRGBTripple> m_rgbLines;
    // The window's RGB rows in the ring's order: each is the ring's own row,
    // or, within an Apply call, the caller's row that it stands for.
    const SRGBTripple* m_apRgbRows[c_nMaxBufferSize];
    // Scratch: the samples of one pixel (bytes, then I and Q), the columns
    // of a row that may be corrected, the separable statistics of a row.
    CVector<uint8_t> m_vSampleY;
    CVector<uint8_t> m_vSampleC;
    CVector<double> m_vI;
    CVector<double> m_vQ;
    CVector<uint32_t> m_vCandidates;
    CVector<uint8_t> m_vStatistics;
    bool m_bScalarRows;  // this image's rows are too narrow for the vectors
};

static_assert(sizeof(CImageFringeRemoval::SRGBTripple) == 3, "a 24-bit row is an array of SRGBTripple");
static_assert(sizeof(CImageFringeRemoval::SYIQTripple) == 24, "three doubles");

inline CImageFringeRemoval::SRGBTripple::operator SYIQTripple() const
{
    SYIQTripple yiq;
    ToYIQ(R, G, B, &yiq.Y, &yiq.I, &yiq.Q);
    return yiq;
}

#include "ImageBufferImpl.h"

#endif // IMAGE_FRINGE_REMOVAL_H
