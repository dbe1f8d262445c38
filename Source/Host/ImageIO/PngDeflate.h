// The image data of a PNG file (IDAT's zlib stream) made in parts: the rows
// are cut into runs of about c_nPngDeflatePartBytes, each run is filtered
// and compressed on its own (libdeflate, several at once on threads when
// asked), and the parts are joined into one zlib stream: every part but the
// last loses its final-block bit and is padded to a byte with an empty
// stored block, as zlib's own stream joiner does, and the adler32 of the
// whole is combined from the parts'. Every part is decompressed again before
// it is written, so a part that would not decode to its rows is never
// written.
//
// The filter of each part is chosen by trial: the part's first rows are
// compressed without a filter and with the Paeth filter, and the
// smaller wins. Scanned pages with paper noise compress best unfiltered,
// smooth pictures with Paeth.
#ifndef KEL_IMAGE_IO_PNG_DEFLATE_H
#define KEL_IMAGE_IO_PNG_DEFLATE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kel {
namespace imageio {

constexpr size_t c_nPngDeflatePartBytes = size_t(1) << 20;

struct SPngRows {
    unsigned nRows;
    size_t nRowBytes;       // bytes of one row in the file, without its filter byte
    unsigned nPixelBytes;   // bytes per pixel (the filters' distance), at least 1
    // Writes row y, nRowBytes bytes, in the file's layout and byte order.
    void (*fetch)(const void* context, unsigned y, unsigned char* row);
    const void* pContext;
};

// Receives the stream in order, piece by piece; false stops the work.
using PngDeflateSinkFn = bool (*)(void* context, const unsigned char* data, size_t size);

// Compresses rows into one zlib stream at level (zlib's 0 to 9; 0 stores)
// using up to threads threads (0 or 1: the caller's only). Returns false with
// *error when the sink refuses data, memory runs out or a part fails its
// check.
bool DeflatePngRows(const SPngRows& rows, int level, unsigned threads, PngDeflateSinkFn sink,
                    void* sinkContext, std::string* error);

// Writes rows to file as the PNG file's image data and end: IDAT chunks of
// the stream made by DeflatePngRows, then IEND. Everything before the image
// data must already be in file. False with *error when writing fails.
bool WritePngImageData(const SPngRows& rows, int level, unsigned threads, FILE* file, std::string* error);

} // namespace imageio
} // namespace kel

#endif // KEL_IMAGE_IO_PNG_DEFLATE_H
