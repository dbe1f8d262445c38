// Writes one of the filter benchmark's A4 pages (the sample-page generator's
// scanned text with misregistered colour channels) as an image file, through
// the host's own writer, for the whole-job comparison in compare.sh.
//   bench_make_page DPI OUT [WIDTH HEIGHT]
// The type follows OUT's extension; the file carries DPI as its resolution.
// WIDTH and HEIGHT override the A4 size (the smoke run's tiny pages).
#include "FringeTestImages.h"
#include "ImageIO.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A whole number from 1 to most, all of text; 0 when it is none.
unsigned long Number(const char* text, unsigned long most)
{
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    return end != text && *end == '\0' && text[0] != '-' && value >= 1 && value <= most ? value : 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: bench_make_page DPI OUT [WIDTH HEIGHT]\n");
        return 2;
    }
    const int nDpi = static_cast<int>(Number(argv[1], 10000));
    if (nDpi <= 0) {
        std::fprintf(stderr, "bench_make_page: bad resolution %s (1 to 10000)\n", argv[1]);
        return 2;
    }
    // A4 is 8.27 x 11.69 inches; glyphs and the channel shift grow with the
    // resolution as in the filter benchmark.
    unsigned long nWidth = static_cast<unsigned long>(8.27 * nDpi);
    unsigned long nHeight = static_cast<unsigned long>(11.69 * nDpi);
    if (argc == 5) {
        nWidth = Number(argv[3], 65535);
        nHeight = Number(argv[4], 65535);
        if (nWidth == 0 || nHeight == 0) {
            std::fprintf(stderr, "bench_make_page: bad size %s x %s (1 to 65535 each)\n", argv[3], argv[4]);
            return 2;
        }
    }
    const unsigned nScale = std::max(1, nDpi / 100);
    BitmapBuffer image(static_cast<unsigned>(nWidth), static_cast<unsigned>(nHeight),
                       static_cast<unsigned>(BitmapBuffer::DefaultStride(static_cast<unsigned>(nWidth),
                                                                         eImageFormatRGB24)),
                       eImageFormatRGB24, nDpi, 0, nullptr, false);
    {
        const fringetest::SImage page =
            fringetest::MakeFringedPage(nWidth, nHeight, image.Stride(), 42, nScale, nScale >= 6 ? 2 : 1);
        for (unsigned y = 0; y < image.Height(); ++y)
            std::memcpy(image.Row(y), page.row(y), 3 * nWidth);
    }
    kel::imageio::SImageIOError error;
    if (!kel::imageio::SaveImage(image, argv[2], kel::imageio::SSaveOptions(), &error)) {
        std::fprintf(stderr, "bench_make_page: %s\n", error.sMessage.c_str());
        return 1;
    }
    return 0;
}
