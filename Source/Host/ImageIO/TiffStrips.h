// The strips of a TIFF page compressed on several threads. Strips are
// independent in a TIFF file, so each thread compresses whole strips with
// libtiff's own encoder, in a TIFF handle of its own that has the page's
// layout and compression (its file is thrown away), and the caller's thread
// writes them out in order as raw strips of the page. The bytes are those
// that libtiff writes for the same strips on one thread.
#ifndef KEL_IMAGE_IO_TIFF_STRIPS_H
#define KEL_IMAGE_IO_TIFF_STRIPS_H

#include <tiffio.h>

#include <cstddef>
#include <string>

namespace kel {
namespace imageio {

struct STiffRows {
    unsigned nRows;
    size_t nRowBytes;  // TIFFScanlineSize of the page
    // Writes row y, nRowBytes bytes, as TIFFWriteScanline would take it.
    void (*fetch)(const void* context, unsigned y, unsigned char* row);
    const void* pContext;
};

// Whether the page's compression can be done this way (none, LZW, Deflate,
// PackBits; not JPEG, whose tables belong to the file).
bool CanWriteTiffStripsInParallel(TIFF* tiff);

// Writes every strip of the page set up in tiff (its fields, RowsPerStrip
// included, set, no strip written yet) on up to threads threads. False with
// *error when a strip cannot be made or written.
bool WriteTiffStrips(TIFF* tiff, const STiffRows& rows, unsigned threads, std::string* error);

} // namespace imageio
} // namespace kel

#endif // KEL_IMAGE_IO_TIFF_STRIPS_H
