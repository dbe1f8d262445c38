// The Huffman coding of a baseline JPEG scan changed after the fact: the
// symbols of entropy-coded data written with one set of tables are counted,
// and the data is written again, symbol for symbol, with other tables. The
// coefficients stay exactly as they were, so the pixels decode the same.
//
// This is how the writer gets tables made for the image without libjpeg's
// second pass over a buffer of the whole image's coefficients: the image is
// coded fast with the standard tables (in strips on several threads), and
// the short coded data is recoded with tables made from its own counts.
//
// The same walk over the symbols finds where MCUs start in a scan, so that
// the reader decodes bands of a large image apart, each from where its rows
// start (IndexJpegScan, CutJpegScan).
#ifndef KEL_IMAGE_IO_JPEG_HUFFMAN_H
#define KEL_IMAGE_IO_JPEG_HUFFMAN_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace kel {
namespace imageio {

// A table as a DHT marker holds it: the count of codes of each length 1..16
// (anBits[0] unused) and the symbols in order of their codes.
struct SJpegHuffmanTable {
    uint8_t anBits[17];
    uint8_t anValues[256];
};

// Bytes a vector leaves as they are when it grows (no zero fill): work
// buffers that are written before they are read.
template <typename T>
struct SUnfilled : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = SUnfilled<U>;
    };
    SUnfilled() = default;
    template <typename U>
    SUnfilled(const SUnfilled<U>&) noexcept
    {
    }
    template <typename U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... A>
    void construct(U* p, A&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
    }
};
using CWorkBytes = std::vector<unsigned char, SUnfilled<unsigned char>>;

// Tables by use: 2 t for the DC table t, 2 t + 1 for the AC table t.
const unsigned c_nJpegHuffmanTables = 4;

// The blocks of one MCU of the scan: for each block in order, the table
// pair t (0 or 1) it is coded with, and the component (0 to 3) it is of
// (needed by IndexJpegScan and CutJpegScan only).
struct SJpegScanLayout {
    std::vector<uint8_t> vBlockTables;
    std::vector<uint8_t> vBlockComponents;
};

// Counts of each symbol (256 a table), added to counts.
struct SJpegSymbolCounts {
    uint64_t anCount[c_nJpegHuffmanTables][256];
};

// Counts the symbols of mcus MCUs of entropy-coded data (byte-stuffed, no
// markers) coded with tables. False when the data is not such data.
bool CountJpegSymbols(const unsigned char* data, size_t size, uint64_t mcus, const SJpegScanLayout& layout,
                      const SJpegHuffmanTable* const tables[c_nJpegHuffmanTables], SJpegSymbolCounts& counts);

// The symbols of a run of blocks of quantized coefficients as a baseline
// encoder codes them, with their counts: kept to be coded once the tables
// made from the counts of the whole image are known (Code), so that the
// image is neither coded twice nor its codes decoded again.
class CJpegBlockSymbols {
public:
    CJpegBlockSymbols();
    // Room for about this many coded bytes, taken at once.
    void Reserve(size_t bytes);
    // One block (natural order): the difference of its DC value from
    // predictor (set to it then) with DC table dc, the runs of its AC values
    // with AC table ac (both 0 or 1). False, adding nothing, when a value
    // takes more than 15 bits (no baseline code has it).
    bool Add(const int16_t block[64], int32_t* predictor, unsigned dc, unsigned ac);
    const SJpegSymbolCounts& Counts() const { return m_counts; }
    uint64_t Blocks() const { return m_nBlocks; }
    // The blocks coded with to (each block with the table pair that layout
    // gives its place in the MCU), padded with one bits to a whole byte and
    // byte-stuffed, appended to out. False when the blocks are no whole
    // MCUs of layout or a symbol has no code in to.
    bool Code(const SJpegScanLayout& layout, const SJpegHuffmanTable* const to[c_nJpegHuffmanTables],
              std::vector<unsigned char>* out) const;

private:
    void Grow();

    CWorkBytes m_vSymbols;  // a block: its DC symbol, its count of AC symbols, those
    size_t m_nSymbols = 0;
    CWorkBytes m_vExtra;    // the extra bits of the symbols, most significant first
    size_t m_nExtra = 0;            // whole bytes of them
    uint64_t m_nPending = 0;        // the bits behind those, left-aligned
    unsigned m_nFilled = 0;
    SJpegSymbolCounts m_counts;
    uint64_t m_nBlocks = 0;
};

// The table of optimal code lengths (at most 16 bits, no code of all ones)
// for the counts, made as the JPEG standard's Annex K describes; counts of
// no symbol give an empty table.
void MakeJpegHuffmanTable(const uint64_t counts[256], SJpegHuffmanTable* table);

// The same data coded with to instead of from, padded with one bits to a
// whole byte, appended to out. False when the data is not such data or uses
// a symbol that to has no code for.
bool RecodeJpegSymbols(const unsigned char* data, size_t size, uint64_t mcus, const SJpegScanLayout& layout,
                       const SJpegHuffmanTable* const from[c_nJpegHuffmanTables],
                       const SJpegHuffmanTable* const to[c_nJpegHuffmanTables], std::vector<unsigned char>* out);

// A place in entropy-coded data at the start of an MCU (or behind the
// last one), and the DC predictor of each component there.
struct SJpegScanPoint {
    size_t nByte;   // the byte of the data that holds the first bit of the MCU
    unsigned nBit;  // bits of that byte before it, 0 to 7
    int32_t anPredictor[4];
};

// Walks mcus MCUs of entropy-coded data (byte-stuffed, no markers) as
// CountJpegSymbols does, and puts in points[i] the place where MCU at[i]
// starts (at increasing, none over mcus; mcus: behind the last MCU), then
// calls placed(i) if given. A JPEG decoder could start at such a place
// with the predictors (see CutJpegScan): bands of an image are decoded
// apart without decoding the data above them. False when the data is not
// such data, read whole and no further, or a predictor leaves 32 bits.
// On up to threads threads (large data only), all places are found before
// placed is called; on one, each as the walk passes it.
bool IndexJpegScan(const unsigned char* data, size_t size, uint64_t mcus, const SJpegScanLayout& layout,
                   const SJpegHuffmanTable* const tables[c_nJpegHuffmanTables], const std::vector<uint64_t>& at,
                   SJpegScanPoint* points, const std::function<void(size_t)>& placed, unsigned threads = 1);

// The MCUs from from to to (places of IndexJpegScan in data) as the data
// of a scan of their own, appended to out: the first MCU coded anew with
// its DC values whole (a scan starts with predictors of 0), the rest of the
// bits as they were, moved to the new byte boundaries and padded with one
// bits to a whole byte. A whole DC value whose size has no code in its
// table (tables made for the data) gets one of 16 bits, behind the others:
// given own (c_nJpegHuffmanTables of them), own[t] is the table to code
// with, and changed[t] tells whether it is not tables[t], so that the scan's
// file must define it. False when the data is not such data or there is no
// code for a DC value.
bool CutJpegScan(const unsigned char* data, size_t size, const SJpegScanLayout& layout,
                 const SJpegHuffmanTable* const tables[c_nJpegHuffmanTables], const SJpegScanPoint& from,
                 const SJpegScanPoint& to, std::vector<unsigned char>* out, SJpegHuffmanTable* own = nullptr,
                 bool* changed = nullptr);

} // namespace imageio
} // namespace kel

#endif // KEL_IMAGE_IO_JPEG_HUFFMAN_H
