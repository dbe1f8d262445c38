// The strips of a TIFF page compressed on threads: the file is the one that
// one thread writes, and it loads back to the rows.
#include "ImageIO.h"
#include "TiffStrips.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using kel::imageio::STiffRows;
using kel::imageio::WriteTiffStrips;

// Compares TIFF work done on several threads with the same work on one. The first test writes
// generated rows through WriteTiffStrips with one and with four threads, expects identical files
// and reads one back with libtiff. The second saves a page, then loads it from memory with both
// thread counts, first intact and then damaged. SRows holds the generated rows, and FetchRow hands
// them to the writer one at a time.
struct SRows {
    size_t nRowBytes;
    std::vector<unsigned char> vBytes;
};

// The callback given to STiffRows: context is the SRows, and row must have space for nRowBytes. It
// just reads shared data, so calls for different rows don't disturb each other.
void FetchRow(const void* context, unsigned y, unsigned char* row)
{
    const SRows* rows = static_cast<const SRows*>(context);
    std::memcpy(row, rows->vBytes.data() + y * rows->nRowBytes, rows->nRowBytes);
}

struct SCase {
    unsigned nWidth, nHeight, nSamples, nBits, nRowsPerStrip;
    uint16_t nCompression;
    bool bPredictor;
};

// Writes one page and returns an empty string on success, otherwise the error text, so that the
// caller's ASSERT_EQ prints the reason.
std::string WriteFile(const SCase& c, const SRows& rows, unsigned threads, const std::string& path)
{
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    if (tiff == nullptr)
        return "cannot open";
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, c.nWidth);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, c.nHeight);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, c.nBits);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, c.nSamples);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, c.nSamples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Must come before the predictor: libtiff knows that tag only once a codec that supports it,
    // such as LZW or Deflate, has been chosen.
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, c.nCompression);
    if (c.bPredictor)
        TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    // RGB accounts for three samples, so TIFF wants the fourth declared; here it is alpha that
    // isn't multiplied into the colours.
    if (c.nSamples == 4) {
        const uint16_t alpha = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &alpha);
    }
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, c.nRowsPerStrip);
    // TIFFScanlineSize is worked out from the width, bits, samples and planar layout set above, so
    // it can't be called earlier. It has to equal nRowBytes, the amount FetchRow copies.
    const STiffRows source{c.nHeight, static_cast<size_t>(TIFFScanlineSize(tiff)), FetchRow, &rows};
    std::string error;
    const bool done = WriteTiffStrips(tiff, source, threads, &error);
    // Closing writes what is still pending, including the directory, so the file can be read only
    // after this. It runs after a failed write too.
    TIFFClose(tiff);
    return done ? "" : error;
}

std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(TiffStrips, ThreadsWriteTheFileOneThreadWritesAndItLoadsToTheRows)
{
    // The heights mostly don't divide evenly: 257 rows in strips of 16 leave a last strip of 1
    // row, and 200 rows in strips of 7 leave 4.
    const SCase cases[] = {
        {333, 257, 3, 8, 16, COMPRESSION_LZW, true},           // the usual page, a short last strip
        {100, 90, 3, 8, 1, COMPRESSION_LZW, false},           // one row a strip
        {64, 200, 1, 16, 7, COMPRESSION_ADOBE_DEFLATE, true}, // 16-bit grey
        {50, 40, 4, 8, 100, COMPRESSION_PACKBITS, false},     // one strip, taller than the image
        {77, 66, 1, 8, 5, COMPRESSION_NONE, false},
    };
    // An array and not a const pointer, because mkdtemp writes the chosen name over the X's.
    char folder[] = "/tmp/tiffstrips.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.nWidth) + " x " + std::to_string(c.nHeight) + ", compression " +
                     std::to_string(c.nCompression));
        // For 333 pixels of 3 samples this is 999 bytes, for 64 pixels of 16-bit grey 128. None of
        // the cases ends a row within a byte.
        SRows rows{size_t(c.nWidth) * c.nSamples * c.nBits / 8, {}};
        rows.vBytes.resize(rows.nRowBytes * c.nHeight);
        unsigned state = c.nWidth;
        for (size_t i = 0; i < rows.vBytes.size(); ++i) {
            // A fixed generator, so each run has the same data. Its noise of 0 to 3 on a slow ramp
            // up to 250 stays within a byte and gives the codecs something to compress that isn't
            // trivial.
            state = state * 1103515245u + 12345u;
            rows.vBytes[i] = static_cast<unsigned char>((i / 7) % 251 + ((state >> 16) & 3));
        }
        const std::string one = std::string(folder) + "/one.tif", many = std::string(folder) + "/many.tif";
        ASSERT_EQ(WriteFile(c, rows, 1, one), "");
        ASSERT_EQ(WriteFile(c, rows, 4, many), "");
        // EXPECT_TRUE on the comparison keeps a failure from printing two binary files.
        EXPECT_TRUE(Slurp(one) == Slurp(many));

        // Reading one of the two files is enough once their bytes are known to be equal.
        TIFF* tiff = TIFFOpen(many.c_str(), "r");
        ASSERT_NE(tiff, nullptr);
        std::vector<unsigned char> line(static_cast<size_t>(TIFFScanlineSize(tiff)));
        for (unsigned y = 0; y < c.nHeight; ++y) {
            // The rows are read in order, as compressed strips require, and libtiff undoes the
            // predictor, so the line should match the source bytes.
            ASSERT_GE(TIFFReadScanline(tiff, line.data(), y, 0), 0);
            ASSERT_EQ(0, std::memcmp(line.data(), rows.vBytes.data() + y * rows.nRowBytes, rows.nRowBytes)) << y;
        }
        TIFFClose(tiff);
        // rmdir below removes only an empty folder, so both files have to go first.
        std::remove(one.c_str());
        std::remove(many.c_str());
    }
    rmdir(folder);
}

} // namespace

#include "CodecThreads.h"

namespace {

// Strips decoded on threads: the pixels and the faults of one thread.
TEST(TiffStrips, PagesLoadTheSameOnThreadsAndTruncatedOnesFailTheSame)
{
    auto image = std::make_unique<BitmapBuffer>(701, 500, static_cast<unsigned>(BitmapBuffer::DefaultStride(701, eImageFormatRGB24)),
                                                eImageFormatRGB24, 300, 0, nullptr, false);
    unsigned state = 9;
    for (unsigned y = 0; y < image->Height(); ++y)
        for (unsigned x = 0; x < 3 * image->Width(); ++x) {
            state = state * 1103515245u + 12345u;
            image->Row(y)[x] = static_cast<unsigned char>(x / 5 + y + ((state >> 16) & 7));
        }
    char folder[] = "/tmp/tiffstrips.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/page.tif";
    kel::imageio::SImageIOError error;
    ASSERT_TRUE(kel::imageio::SaveImage(*image, path, kel::imageio::SSaveOptions(), &error)) << error.sMessage;
    // The loads work on this copy in memory, so the file and its folder can be removed right away,
    // before the later checks can end the test.
    const std::string bytes = Slurp(path);
    std::remove(path.c_str());
    rmdir(folder);

    // The thread count is a setting outside the call, so it is put back to 1 before returning;
    // otherwise it would carry over into later loads.
    auto load = [](const std::string& data, unsigned threads, kel::imageio::SImageIOError* fault) {
        kel::imageio::SetCodecThreads(threads);
        auto loaded = kel::imageio::LoadImageFromMemory(reinterpret_cast<const unsigned char*>(data.data()),
                                                        data.size(), "page.tif", kel::imageio::SLoadOptions(), fault);
        kel::imageio::SetCodecThreads(1);
        return loaded;
    };
    kel::imageio::SImageIOError one, many;
    auto serial = load(bytes, 1, &one);
    auto threaded = load(bytes, 4, &many);
    ASSERT_NE(serial, nullptr) << one.sMessage;
    ASSERT_NE(threaded, nullptr) << many.sMessage;
    for (unsigned y = 0; y < image->Height(); ++y) {
        ASSERT_EQ(0, std::memcmp(serial->Row(y), image->Row(y), 3 * image->Width())) << y;
        ASSERT_EQ(0, std::memcmp(threaded->Row(y), image->Row(y), 3 * image->Width())) << y;
    }

    // The strips' data cut short (the directory kept): both fail alike.
    std::string cut = bytes;
    // The first 8 bytes are the TIFF header and are kept. The damage covers the second half of the
    // range, and the size stays the same: in a file of 1000 bytes to is 508, and bytes 258 to 507
    // become 0xff.
    const size_t from = 8, to = std::min<size_t>(cut.size(), 8 + cut.size() / 2);
    for (size_t i = from + (to - from) / 2; i < to; ++i)
        cut[i] = '\xff';
    auto serialCut = load(cut, 1, &one);
    auto threadedCut = load(cut, 4, &many);
    EXPECT_EQ(serialCut, nullptr);
    EXPECT_EQ(threadedCut, nullptr);
    // The status must agree; the messages are printed for help but not compared.
    EXPECT_EQ(one.eStatus, many.eStatus) << one.sMessage << " / " << many.sMessage;
}

} // namespace
