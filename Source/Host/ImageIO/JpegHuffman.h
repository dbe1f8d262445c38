// The Huffman coding of a baseline JPEG scan changed after the fact: the
// symbols of entropy-coded data written with one set of tables are counted,
// and the data is written again, symbol for symbol, with other tables. The
// coefficients stay exactly as they were, so the pixels decode the same.
//
// This is how the writer gets tables made for the image without libjpeg's
// second pass over a buffer of the whole image's coefficients: the image is
// coded fast with the standard tables (in strips on several threads), and
// the short coded data is recoded with tables made from its own counts.
#ifndef KEL_IMAGE_IO_JPEG_HUFFMAN_H
#define KEL_IMAGE_IO_JPEG_HUFFMAN_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kel {
namespace imageio {

// A table as a DHT marker holds it: the count of codes of each length 1..16
// (anBits[0] unused) and the symbols in order of their codes.
struct SJpegHuffmanTable {
    uint8_t anBits[17];
    uint8_t anValues[256];
};

// Tables by use: 2 t for the DC table t, 2 t + 1 for the AC table t.
const unsigned c_nJpegHuffmanTables = 4;

// The blocks of one MCU of the scan: for each block in order, the table
// pair t (0 or 1) it is coded with.
struct SJpegScanLayout {
    std::vector<uint8_t> vBlockTables;
};

// Counts of each symbol (256 a table), added to counts.
struct SJpegSymbolCounts {
    uint64_t anCount[c_nJpegHuffmanTables][256];
};

// Counts the symbols of mcus MCUs of entropy-coded data (byte-stuffed, no
// markers) coded with tables. False when the data is not such data.
bool CountJpegSymbols(const unsigned char* data, size_t size, uint64_t mcus, const SJpegScanLayout& layout,
                      const SJpegHuffmanTable* const tables[c_nJpegHuffmanTables], SJpegSymbolCounts& counts);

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

} // namespace imageio
} // namespace kel

#endif // KEL_IMAGE_IO_JPEG_HUFFMAN_H
