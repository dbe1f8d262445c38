// JPEG files written in strips on several threads: they decode to exactly
// the pixels of one libjpeg encode of the whole image with the same
// settings, and on one thread the file is the one libjpeg writes with
// tables made for the image.
#include "CodecThreads.h"
#include "ImageIO.h"
#include "ImageIOCodec.h"
#include "ImageIOTestSupport.h"
#include "JpegHuffman.h"
#include "JpegStrips.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

namespace {

using kel::test::Bytes;

// Rows are packed without padding: component c of pixel (x, y) is at (y * nWidth + x) *
// nComponents + c. This is the layout libjpeg takes and gives, so its results can be compared with
// whole vectors.
struct SPlain {
    unsigned nWidth, nHeight, nComponents;
    std::vector<unsigned char> vPixels;
};

// A busy image (edges, gradients, noise), so that every table gets use.
SPlain MakeImage(unsigned width, unsigned height, unsigned components)
{
    SPlain image{width, height, components, std::vector<unsigned char>(size_t(width) * height * components)};
    // The seed follows from the size alone, so two calls with the same arguments give the same
    // image and a failure can be repeated.
    uint32_t seed = width * 7919u + height;
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x)
            for (unsigned c = 0; c < components; ++c) {
                seed = seed * 1664525u + 1013904223u;
                // Cells of 5 by 7 pixels, one in three of them brighter by 200, give hard edges
                // that do not line up with the 8 by 8 blocks.
                const unsigned edge = ((x / 5 + y / 7) % 3 == 0) ? 200 : 0;
                // The top four bits of the seed add noise of 0 to 15, and the mask lets the
                // gradient wrap: at x = 100, y = 0, c = 2 the cell is a dark one, and 300 plus
                // noise becomes 44 plus noise.
                image.vPixels[(size_t(y) * width + x) * components + c] =
                    static_cast<unsigned char>((x * (c + 1) + y * 3 + edge + (seed >> 28)) & 0xFF);
            }
    return image;
}

// Takes 1 or 3 components only: whatever is not grey becomes RGB24, so a CMYK image must go to
// LibjpegEncode directly.
std::unique_ptr<BitmapBuffer> ToBitmap(const SPlain& plain)
{
    const ImageFormat format = plain.nComponents == 1 ? eImageFormatGray8 : eImageFormatRGB24;
    auto image = std::make_unique<BitmapBuffer>(plain.nWidth, plain.nHeight,
                                                static_cast<unsigned>(BitmapBuffer::DefaultStride(plain.nWidth, format)),
                                                format, 0, 0, nullptr, true);
    // Copied row by row because the bitmap's stride may be larger than the packed row.
    for (unsigned y = 0; y < plain.nHeight; ++y)
        std::memcpy(image->Row(y), plain.vPixels.data() + size_t(y) * plain.nWidth * plain.nComponents,
                    size_t(plain.nWidth) * plain.nComponents);
    return image;
}

// The defaults stand for a baseline file with full chroma, the standard Huffman tables and no
// restart markers. When nRestartRows is not 0, libjpeg works out the interval from it and
// nRestartMcus has no effect.
struct SCoding {
    int nHSampling = 1, nVSampling = 1;
    unsigned nRestartMcus = 0, nRestartRows = 0;
    bool bOptimize = false, bProgressive = false, bArithmetic = false;
};

// One libjpeg encode of the whole image (4 components: CMYK).
Bytes LibjpegEncode(const SPlain& plain, int quality, const SCoding& coding)
{
    jpeg_compress_struct encoder;
    jpeg_error_mgr error;
    // The standard error manager ends the process on a fatal error, so there is no failure path to
    // handle below.
    encoder.err = jpeg_std_error(&error);
    jpeg_create_compress(&encoder);
    // A null buffer of size 0 makes jpeg_mem_dest allocate and enlarge the memory itself; it then
    // belongs to this function, which frees it at the end.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&encoder, &out, &size);
    encoder.image_width = plain.nWidth;
    encoder.image_height = plain.nHeight;
    encoder.input_components = static_cast<int>(plain.nComponents);
    encoder.in_color_space = plain.nComponents == 1 ? JCS_GRAYSCALE : plain.nComponents == 4 ? JCS_CMYK : JCS_RGB;
    // The defaults depend on in_color_space, so it is set first. They also overwrite sampling,
    // tables and scans, so every setting of the coding has to come after this call.
    jpeg_set_defaults(&encoder);
    jpeg_set_quality(&encoder, quality, TRUE);
    encoder.optimize_coding = coding.bOptimize ? TRUE : FALSE;
    // The default for colour is 2 by 2 luma sampling, so the factors are always written for three
    // components. Chroma stays at 1 by 1, which makes 2, 1 mean 4:2:2 and 2, 2 mean 4:2:0.
    if (plain.nComponents == 3) {
        encoder.comp_info[0].h_samp_factor = coding.nHSampling;
        encoder.comp_info[0].v_samp_factor = coding.nVSampling;
    }
    encoder.restart_interval = coding.nRestartMcus;
    encoder.restart_in_rows = static_cast<int>(coding.nRestartRows);
    if (coding.bProgressive)
        jpeg_simple_progression(&encoder);
    encoder.arith_code = coding.bArithmetic ? TRUE : FALSE;
    jpeg_start_compress(&encoder, TRUE);
    for (unsigned y = 0; y < plain.nHeight; ++y) {
        JSAMPROW row = const_cast<JSAMPROW>(plain.vPixels.data() + size_t(y) * plain.nWidth * plain.nComponents);
        jpeg_write_scanlines(&encoder, &row, 1);
    }
    // Only now are the last bits and the end marker written and out and size final, so the copy is
    // made after this call and before the free.
    jpeg_finish_compress(&encoder);
    jpeg_destroy_compress(&encoder);
    Bytes bytes(reinterpret_cast<const char*>(out), size);
    free(out);
    return bytes;
}

Bytes LibjpegEncode(const SPlain& plain, int quality, int hSampling, int vSampling, bool optimize)
{
    SCoding coding;
    coding.nHSampling = hSampling;
    coding.nVSampling = vSampling;
    coding.bOptimize = optimize;
    return LibjpegEncode(plain, quality, coding);
}

// libjpeg's own decode (fancy upsampling, its default DCT), with the
// sampling and restart interval that the file declares.
std::vector<unsigned char> LibjpegDecode(const Bytes& file, int* hSampling, unsigned* restart)
{
    jpeg_decompress_struct decoder;
    jpeg_error_mgr error;
    decoder.err = jpeg_std_error(&error);
    jpeg_create_decompress(&decoder);
    jpeg_mem_src(&decoder, reinterpret_cast<const unsigned char*>(file.data()), file.size());
    // The sampling goes out as two digits, 10 * h + v: 22 for 4:2:0, 11 for full chroma. The
    // restart interval is counted in MCUs and is 0 when the file declares none.
    jpeg_read_header(&decoder, TRUE);
    *hSampling = decoder.comp_info[0].h_samp_factor * 10 + decoder.comp_info[0].v_samp_factor;
    *restart = decoder.restart_interval;
    jpeg_start_decompress(&decoder);
    const size_t rowBytes = size_t(decoder.output_width) * decoder.output_components;
    std::vector<unsigned char> pixels(rowBytes * decoder.output_height);
    while (decoder.output_scanline < decoder.output_height) {
        JSAMPROW row = pixels.data() + rowBytes * decoder.output_scanline;
        jpeg_read_scanlines(&decoder, &row, 1);
    }
    // On damaged entropy data libjpeg warns and goes on with pixels of its own making, so a decode
    // that reaches the last row proves nothing without this count.
    EXPECT_EQ(error.num_warnings, 0);
    jpeg_finish_decompress(&decoder);
    jpeg_destroy_decompress(&decoder);
    return pixels;
}

// Saves with the given codec threads and strip rows, and puts both back.
Bytes SaveJpeg(const BitmapBuffer& image, int quality, unsigned threads, unsigned stripRows)
{
    kel::imageio::SetCodecThreads(threads);
    kel::imageio::SetJpegStripRows(stripRows);
    char path[] = "/tmp/kel-jpeg-strips-XXXXXX.jpg";
    // The 4 is the length of the .jpg suffix that mkstemps must leave in place. The file is
    // created here only to reserve the name; SaveImage writes to it by path.
    const int fd = mkstemps(path, 4);
    EXPECT_GE(fd, 0);
    close(fd);
    kel::imageio::SSaveOptions options;
    options.nJpegQuality = quality;
    kel::imageio::SImageIOError error;
    const bool saved = kel::imageio::SaveImage(image, path, options, &error);
    // The thread count and strip rows outlast the call, so they go back before the result is
    // checked. Strip rows of 0 leave the size of a strip to the writer.
    kel::imageio::SetCodecThreads(1);
    kel::imageio::SetJpegStripRows(0);
    // Does not return on failure, so the temporary file is still removed below; the caller then
    // compares whatever bytes were there.
    EXPECT_TRUE(saved) << error.sMessage;
    std::ifstream in(path, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path);
    return bytes;
}

// nStripRows of 0 leaves the cutting to the writer. nSource is left out of most rows of the table
// and then means that the image does not come from a JPEG file.
struct SCase {
    unsigned nWidth, nHeight, nComponents;
    int nQuality;  // 90 and over: full chroma; below, 4:2:0 as libjpeg's default
    unsigned nThreads, nStripRows;
    int nSource = 0;  // a JPEG source of this sampling (h v as 21, 22), whose sampling stays
};

TEST(JpegStrips, DecodeToThePixelsOfOneEncodeOfTheWholeImage)
{
    const SCase cases[] = {
        {64, 64, 3, 92, 1, 0},     {203, 157, 3, 92, 4, 16},  {203, 157, 3, 75, 3, 16}, {203, 157, 3, 75, 2, 17},
        {203, 157, 1, 92, 5, 8},   {1, 300, 3, 92, 4, 8},     {1, 300, 3, 60, 4, 16},   {300, 1, 3, 92, 4, 8},
        {300, 1, 1, 50, 1, 0},     {77, 130, 3, 92, 16, 8},   {77, 130, 3, 30, 2, 48},  {77, 130, 1, 95, 3, 113},
        {1200, 96, 3, 92, 7, 0},   {9000, 40, 3, 92, 3, 8},   {250, 250, 3, 100, 6, 24},
        {203, 157, 3, 92, 4, 16, 21}, {203, 157, 3, 92, 1, 0, 21}, {203, 157, 3, 92, 3, 40, 22},
        {35, 70, 3, 95, 2, 8, 21},
    };
    unsigned stripped = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.nWidth) + " x " + std::to_string(c.nHeight) + " x " +
                     std::to_string(c.nComponents) + " q" + std::to_string(c.nQuality) + " threads " +
                     std::to_string(c.nThreads) + " rows " + std::to_string(c.nStripRows) + " source " +
                     std::to_string(c.nSource));
        SPlain plain = MakeImage(c.nWidth, c.nHeight, c.nComponents);
        std::unique_ptr<BitmapBuffer> image = ToBitmap(plain);
        const bool full = c.nQuality >= 90;
        // The sampling the writer is expected to choose: 1 by 1 for grey and for quality 90 and
        // over, 2 by 2 for colour below that.
        int h = full || c.nComponents == 1 ? 1 : 2, v = h;
        // An image read from a JPEG file keeps that file's sampling, so 21 expects 2 by 1 even at
        // quality 92, where a plain image would get 1 by 1.
        if (c.nSource != 0) {
            h = c.nSource / 10;
            v = c.nSource % 10;
            kel::imageio::SImageIOError error;
            image = kel::test::Load(LibjpegEncode(plain, 90, h, v, false), &error);
            ASSERT_NE(image, nullptr) << error.sMessage;
            // The source file was lossy, so its decoded pixels replace the made ones. Otherwise
            // the reference encodes below would start from other pixels than the image being
            // saved.
            for (unsigned y = 0; y < c.nHeight; ++y)
                std::memcpy(plain.vPixels.data() + size_t(y) * c.nWidth * 3, image->Row(y), size_t(c.nWidth) * 3);
        }
        const Bytes ours = SaveJpeg(*image, c.nQuality, c.nThreads, c.nStripRows);
        // Two references: this one, with the standard tables, serves for the pixels and as an
        // upper bound on the size; the next one has tables made for the image and is what a file
        // in one piece must equal.
        const Bytes standard = LibjpegEncode(plain, c.nQuality, h, v, false);
        const Bytes optimal = LibjpegEncode(plain, c.nQuality, h, v, true);
        int sampling = 0, reference = 0;
        unsigned restart = 0, none = 0;
        const std::vector<unsigned char> pixels = LibjpegDecode(ours, &sampling, &restart);
        EXPECT_EQ(sampling, h * 10 + v);
        // Huffman coding loses nothing, so tables and restart markers may differ while the decoded
        // pixels must be equal to the last bit.
        EXPECT_TRUE(pixels == LibjpegDecode(standard, &reference, &none)) << "pixels differ";
        // A declared restart interval is the sign that the writer used strips.
        const bool strips = restart != 0;
        if (!strips) {
            // One strip: libjpeg's own file with tables made for the image.
            EXPECT_EQ(ours.size(), optimal.size());
            EXPECT_TRUE(ours == optimal) << "bytes differ from libjpeg's";
        } else {
            ++stripped;
            const unsigned mcuWidth = 8 * h, mcuHeight = 8 * v;
            // A strip is a whole number of MCU rows, so the asked rows are rounded up: 17 rows at
            // 4:2:0 become (17 + 15) / 16 * 16 = 32, and 113 rows of grey become 120.
            const unsigned rows = (c.nStripRows + mcuHeight - 1) / mcuHeight * mcuHeight;
            EXPECT_LT(rows, c.nHeight);
            // The interval is the number of MCUs in one strip. For 203 pixels at 4:2:0 and strips
            // of 32 rows that is 13 MCUs across times 2 MCU rows, 26.
            EXPECT_EQ(restart, (c.nWidth + mcuWidth - 1) / mcuWidth * (rows / mcuHeight));
            // Restart markers cost a few bytes a strip, tables made for the
            // whole image save far more.
            EXPECT_LE(ours.size(), standard.size() + 4 * (c.nHeight / rows + 1));
            // And the file is libjpeg's own with that restart interval.
            SCoding coding;
            coding.nHSampling = h;
            coding.nVSampling = v;
            coding.bOptimize = true;
            coding.nRestartMcus = restart;
            // Byte equality with a single encoder at this interval covers the tables, the marker
            // numbering and the padding at the end of each strip together.
            const Bytes restarted = LibjpegEncode(plain, c.nQuality, coding);
            EXPECT_EQ(ours.size(), restarted.size());
            EXPECT_TRUE(ours == restarted) << "bytes differ from libjpeg's with restart markers";
        }
    }
    // Of the 19 cases, the four with strip rows of 0 and the colour image one row high stay in one
    // piece. The exact count keeps the strip branch from being skipped unnoticed.
    EXPECT_EQ(stripped, 14u);
}

// The file depends on the image alone: the same bytes on one thread and
// on many, with strips and restart markers on every count of threads.
TEST(JpegStrips, TheFileIsTheSameOnAnyNumberOfThreads)
{
    const SPlain plain = MakeImage(613, 1047, 3);
    const std::unique_ptr<BitmapBuffer> image = ToBitmap(plain);
    const Bytes one = SaveJpeg(*image, 92, 1, 0);
    int sampling = 0;
    unsigned restart = 0;
    // Only the restart interval is wanted here; the decode also checks that the file gives no
    // warnings.
    LibjpegDecode(one, &sampling, &restart);
    EXPECT_NE(restart, 0u) << "a large image is coded in strips on one thread too";
    for (const unsigned threads : {2u, 3u, 5u, 13u, 32u, 40u}) {
        SCOPED_TRACE(threads);
        const Bytes many = SaveJpeg(*image, 92, threads, 0);
        EXPECT_EQ(many.size(), one.size());
        EXPECT_TRUE(many == one) << "bytes differ";
    }
}

// In strips the header carries the records exactly as in one piece: all
// that goes before the Huffman tables is the same.
TEST(JpegStrips, TheHeaderCarriesTheRecords)
{
    const SPlain plain = MakeImage(203, 157, 3);
    std::unique_ptr<BitmapBuffer> image = ToBitmap(plain);
    image->SetResolution(300, 150);
    auto* metadata = new SBitmapMetadata();
    metadata->sXmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
    metadata->vExif = kel::imageio::MakeExif({{315, "Ann Author"}}, 6);
    metadata->nOrientation = 6;
    image->SetMetadata(metadata);
    // At this size, one thread with strip rows of 0 gives a file in one piece, while the next call
    // cuts the same image every 32 rows.
    const Bytes one = SaveJpeg(*image, 92, 1, 0);
    const Bytes strips = SaveJpeg(*image, 92, 3, 32);
    // FF C4 starts the first Huffman table segment. libjpeg's order puts the restart interval
    // after the tables, so the part before them can be compared byte for byte although only one
    // file declares an interval.
    const size_t tables = one.find("\xFF\xC4");
    ASSERT_NE(tables, std::string::npos);
    EXPECT_EQ(one.substr(0, tables), strips.substr(0, tables));
    EXPECT_NE(strips.find("\xFF\xDD"), std::string::npos);  // DRI
    kel::imageio::SImageIOError error;
    const std::unique_ptr<BitmapBuffer> loaded = kel::test::Load(strips, &error);
    ASSERT_NE(loaded, nullptr) << error.sMessage;
    EXPECT_EQ(loaded->Metadata()->sXmp, metadata->sXmp);
    EXPECT_EQ(loaded->Metadata()->nOrientation, 6u);
    // The two resolutions differ, 300 across and 150 down, so a swap of the axes would show.
    EXPECT_EQ(loaded->YResolution(), 150);
}

// The files open in the other readers on the machine without complaint.
TEST(JpegStrips, OtherReadersTakeTheFile)
{
    const SPlain plain = MakeImage(333, 250, 3);
    const std::unique_ptr<BitmapBuffer> image = ToBitmap(plain);
    const Bytes ours = SaveJpeg(*image, 80, 4, 32);
    char path[] = "/tmp/kel-jpeg-strips-other-XXXXXX.jpg";
    const int fd = mkstemps(path, 4);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, ours.data(), ours.size()), static_cast<ssize_t>(ours.size()));
    close(fd);
    const std::string name(path);
    // A program that is not installed is passed over and the test still succeeds. The option makes
    // identify report a failure for mere warnings too.
    if (kel::test::HaveProgram("identify")) {
        EXPECT_TRUE(kel::test::Shell("identify -regard-warnings '" + name + "'"));
    }
    // The fail option makes vips stop at a damaged or doubtful file instead of returning what it
    // could read.
    if (kel::test::HaveProgram("vips")) {
        EXPECT_TRUE(kel::test::Shell("vips avg '" + name + "[fail=true]'"));
    }
    std::remove(path);
}

} // namespace

namespace {

// Rows of the tables fill the fields in order and may stop early, so a row that names a thread
// count must also give nFlips before it, as in 0, 16.
struct SReadCase {
    const char* szName;
    unsigned nWidth, nHeight, nComponents;
    SCoding coding;
    size_t nCut;  // bytes the file is cut short by; 0: whole
    kel::imageio::EJpegBandWay eWay;  // how the bands on threads are cut
    unsigned nFlips = 0;  // bytes of the coded data changed, at random
    unsigned nThreads = 5;
};

// Restart rows come before restart MCUs: Sampled(1, 1, 5) restarts every 5 MCU rows, Sampled(1, 1,
// 0, 7) every 7 MCUs.
SCoding Sampled(int h, int v, unsigned restartRows = 0, unsigned restartMcus = 0)
{
    SCoding coding;
    coding.nHSampling = h;
    coding.nVSampling = v;
    coding.nRestartRows = restartRows;
    coding.nRestartMcus = restartMcus;
    return coding;
}

TEST(JpegBands, ReadOnThreadsGivesThePixelsAndFaultsOfOneDecoder)
{
    using kel::imageio::eJpegOneDecoder;
    using kel::imageio::eJpegBandsAtRestarts;
    using kel::imageio::eJpegBandsSkipping;
    using kel::imageio::eJpegBandsIndexed;
    SCoding progressive, arithmetic, optimized;
    progressive.bProgressive = true;
    arithmetic.bArithmetic = true;
    optimized.bOptimize = true;
    // What counts for restarts is how often one falls at the start of an MCU row. With 129 MCUs a
    // row, an interval of 7 does so every 7 rows and one of 43 at every row. An interval of 386
    // would need 386 rows, but the image has 129, so the bands are cut by skipping. Likewise 127
    // MCUs at 65 a row meet a row start only at row 127 of 128.
    const SReadCase cases[] = {
        {"4:4:4", 1031, 1019, 3, Sampled(1, 1), 0, eJpegBandsIndexed},
        {"4:2:0 fancy upsampling", 1031, 1019, 3, Sampled(2, 2), 0, eJpegBandsIndexed},
        {"4:2:2", 1031, 1019, 3, Sampled(2, 1), 0, eJpegBandsIndexed},
        {"grey", 1031, 1025, 1, Sampled(1, 1), 0, eJpegBandsIndexed},
        {"4:4:4 restarts every 5 MCU rows", 1031, 1019, 3, Sampled(1, 1, 5), 0, eJpegBandsAtRestarts},
        {"4:2:2 restarts every 3 MCU rows", 1031, 1019, 3, Sampled(2, 1, 3), 0, eJpegBandsAtRestarts},
        {"4:2:0 restarts every MCU row", 1031, 1019, 3, Sampled(2, 2, 1), 0, eJpegBandsAtRestarts},
        {"4:2:0 restarts every 3 MCU rows", 1031, 1019, 3, Sampled(2, 2, 3), 0, eJpegBandsAtRestarts},
        {"chroma halved vertically only, restarts every 2 MCU rows", 1031, 1019, 3, Sampled(1, 2, 2), 0,
         eJpegBandsAtRestarts},
        {"4:2:0 restarts every MCU row on 16 threads", 1031, 1019, 3, Sampled(2, 2, 1), 0, eJpegBandsAtRestarts, 0, 16},
        {"grey restarts every 9 MCU rows", 1031, 1025, 1, Sampled(1, 1, 9), 0, eJpegBandsAtRestarts},
        {"restarts inside MCU rows", 1031, 1019, 3, Sampled(1, 1, 0, 7), 0, eJpegBandsAtRestarts},
        {"4:2:0 restarts inside MCU rows", 1031, 1019, 3, Sampled(2, 2, 0, 5), 0, eJpegBandsAtRestarts},
        {"grey restarts of a third of an MCU row", 1031, 1025, 1, Sampled(1, 1, 0, 43), 0, eJpegBandsAtRestarts},
        {"grey restarts of 3 MCU rows less 1 MCU", 1031, 1025, 1, Sampled(1, 1, 0, 3 * 129 - 1), 0,
         eJpegBandsSkipping},
        {"restarts meeting MCU rows too rarely", 1031, 1019, 3, Sampled(2, 1, 0, 127), 0, eJpegBandsSkipping},
        {"progressive", 1031, 1019, 3, progressive, 0, eJpegOneDecoder},
        {"arithmetic", 1031, 1019, 3, arithmetic, 0, eJpegOneDecoder},
        {"CMYK", 1031, 1019, 4, Sampled(1, 1), 0, eJpegOneDecoder},
        {"small", 300, 200, 3, Sampled(1, 1), 0, eJpegOneDecoder},
        {"cut short", 1031, 1019, 3, Sampled(1, 1), 100000, eJpegOneDecoder},
        {"cut short with restarts", 1031, 1019, 3, Sampled(1, 1, 5), 100000, eJpegOneDecoder},
        // Cut at places found in the coded data: every size of the last
        // MCU row, MCUs cut by the image's edge, few and many bands.
        {"4:4:4 of whole MCUs", 1024, 1024, 3, Sampled(1, 1), 0, eJpegBandsIndexed},
        {"4:2:0 with 8 rows in the last MCU row", 1031, 1048, 3, Sampled(2, 2), 0, eJpegBandsIndexed},
        {"4:2:0 with 1 row in the last MCU row", 1025, 1025, 3, Sampled(2, 2), 0, eJpegBandsIndexed},
        {"4:2:0 of whole MCUs", 1024, 1024, 3, Sampled(2, 2), 0, eJpegBandsIndexed},
        {"chroma halved vertically only", 1031, 1019, 3, Sampled(1, 2), 0, eJpegBandsIndexed},
        {"4:2:0 on 2 threads", 1031, 1019, 3, Sampled(2, 2), 0, eJpegBandsIndexed, 0, 2},
        {"4:2:0 on 16 threads", 1031, 1019, 3, Sampled(2, 2), 0, eJpegBandsIndexed, 0, 16},
        {"grey of few MCU rows", 4000, 300, 1, Sampled(1, 1), 0, eJpegBandsIndexed},
        {"4:2:0 in two bands", 4100, 260, 3, Sampled(2, 2), 0, eJpegBandsIndexed},
        {"optimized tables", 1031, 1019, 3, optimized, 0, eJpegBandsIndexed},
        {"no end marker", 1031, 1019, 3, Sampled(2, 2), 2, eJpegBandsIndexed},
        {"no end marker with restarts", 1031, 1019, 3, Sampled(1, 1, 4), 2, eJpegBandsAtRestarts},
        {"cut short by a byte", 1031, 1019, 3, Sampled(2, 2), 3, eJpegOneDecoder},
        {"cut short by a byte with restarts", 1031, 1019, 3, Sampled(1, 1, 4), 3, eJpegOneDecoder},
    };
    // Damaged data: whatever one decoder makes of it, the bands make too.
    const SReadCase damaged[] = {
        {"damaged", 1031, 1019, 3, Sampled(1, 1), 0, eJpegOneDecoder, 1},
        {"damaged 4:2:0", 1031, 1019, 3, Sampled(2, 2), 0, eJpegOneDecoder, 3},
        {"damaged with restarts", 1031, 1019, 3, Sampled(1, 1, 5), 0, eJpegOneDecoder, 1},
        {"damaged 4:2:2 with restarts", 1031, 1019, 3, Sampled(2, 1, 2), 0, eJpegOneDecoder, 2},
        {"damaged grey", 1031, 1025, 1, Sampled(1, 1), 0, eJpegOneDecoder, 1},
        {"damaged 4:2:2", 1031, 1019, 3, Sampled(2, 1), 0, eJpegOneDecoder, 1},
        {"damaged 4:2:0 with restarts", 1031, 1019, 3, Sampled(2, 2, 1), 0, eJpegOneDecoder, 2},
        {"damaged with restarts inside MCU rows", 1031, 1019, 3, Sampled(1, 1, 0, 7), 0, eJpegOneDecoder, 1},
    };
    // Some changes leave the coded data well formed (a bit of a value, not
    // of a code): those are read at the places found, the others not.
    unsigned indexed = 0, notIndexed = 0;
    // The seed is fixed and runs on through all rounds, so each round damages other places while
    // the whole sequence is the same on every run.
    uint32_t seed = 12345;
    for (unsigned round = 0; round < 6; ++round)
        for (const SReadCase& c : damaged) {
            SCOPED_TRACE(std::string(c.szName) + " round " + std::to_string(round));
            Bytes file = LibjpegEncode(MakeImage(c.nWidth, c.nHeight, c.nComponents), 92, c.coding);
            for (unsigned f = 0; f < c.nFlips; ++f) {
                seed = seed * 1664525u + 1013904223u;
                // The first 1000 and the last 1000 bytes are left alone: the offset runs from 1000
                // to size - 1001, which keeps the changes away from the header and the end marker.
                // The place uses the upper bits of the seed and the bit to flip its lowest three.
                const size_t at = 1000 + size_t(seed >> 8) % (file.size() - 2000);
                file[at] = static_cast<char>(file[at] ^ (1u << (seed & 7)));
            }
            kel::imageio::SImageIOError alone, onThreads;
            // Read with the codec threads at 1, where every test leaves them, so this is the
            // result of one decoder that the threaded read must match.
            const std::unique_ptr<BitmapBuffer> one = kel::test::Load(file, &alone);
            // All damaged files are read on 4 threads, and their eWay is not compared, since the
            // way depends on which bits were hit. The two counters record it instead.
            kel::imageio::SetCodecThreads(4);
            const std::unique_ptr<BitmapBuffer> many = kel::test::Load(file, &onThreads);
            (kel::imageio::JpegBandWayOfLastLoad() == eJpegBandsIndexed ? indexed : notIndexed) += 1;
            kel::imageio::SetCodecThreads(1);
            EXPECT_EQ(alone.eStatus, onThreads.eStatus);
            EXPECT_EQ(alone.sMessage, onThreads.sMessage);
            // A damaged file may be refused, but then by both reads. Checking this first makes it
            // enough to test one pointer before both are used.
            ASSERT_EQ(one == nullptr, many == nullptr);
            if (one != nullptr) {
                EXPECT_TRUE(kel::test::SamePixels(*one, *many));
            }
        }
    // Both outcomes must have come up in the 48 reads, or the comparison above would have covered
    // only one of the two paths.
    EXPECT_GT(indexed, 0u);
    EXPECT_GT(notIndexed, 0u);
    for (const SReadCase& c : cases) {
        SCOPED_TRACE(c.szName);
        Bytes file = LibjpegEncode(MakeImage(c.nWidth, c.nHeight, c.nComponents), 92, c.coding);
        // Guards the unsigned subtraction on the next line, which would wrap for a file shorter
        // than the cut.
        ASSERT_GT(file.size(), c.nCut);
        // A cut of 2 bytes removes only the end marker, and the bands are still used. A cut of 3
        // also takes the last byte of the coded data, and the file goes to one decoder.
        file.resize(file.size() - c.nCut);
        kel::imageio::SImageIOError alone, onThreads;
        const std::unique_ptr<BitmapBuffer> one = kel::test::Load(file, &alone);
        EXPECT_EQ(kel::imageio::JpegBandsOfLastLoad(), 1u);
        EXPECT_EQ(kel::imageio::JpegBandWayOfLastLoad(), eJpegOneDecoder);
        kel::imageio::SetCodecThreads(c.nThreads);
        const std::unique_ptr<BitmapBuffer> many = kel::test::Load(file, &onThreads);
        // Both values describe the most recent load, so they are taken here, after the threaded
        // read and before any other.
        const unsigned bands = kel::imageio::JpegBandsOfLastLoad();
        const kel::imageio::EJpegBandWay way = kel::imageio::JpegBandWayOfLastLoad();
        // Put back before the ASSERT below, which would leave the function and keep the threads
        // set for later tests.
        kel::imageio::SetCodecThreads(1);
        EXPECT_EQ(bands > 1, c.eWay != eJpegOneDecoder) << bands << " bands";
        EXPECT_EQ(way, c.eWay);
        EXPECT_EQ(alone.eStatus, onThreads.eStatus);
        EXPECT_EQ(alone.sMessage, onThreads.sMessage);
        ASSERT_EQ(one == nullptr, many == nullptr);
        if (one != nullptr) {
            EXPECT_TRUE(kel::test::SamePixels(*one, *many));
        }
    }
}

// Tables made for the data of a smooth page lack the sizes of the whole DC
// values where bands start (the data holds only small differences): the
// bands' files get codes for them, and the pixels stay one decoder's.
TEST(JpegBands, TablesMadeForTheDataGetTheCodesTheBandsNeed)
{
    for (const unsigned components : {3u, 1u}) {
        SCOPED_TRACE(components);
        SPlain plain{1031, 1019, components, std::vector<unsigned char>(size_t(1031) * 1019 * components)};
        // The values fall slowly from 255 at the top to 255 - 159 - 40 - 1 = 55 at the lowest, so
        // the unsigned arithmetic cannot wrap. Stripes 64 pixels wide differ by 1, which keeps the
        // DC differences between neighbouring blocks small.
        for (unsigned y = 0; y < plain.nHeight; ++y)
            for (unsigned x = 0; x < plain.nWidth; ++x)
                for (unsigned c = 0; c < components; ++c)
                    plain.vPixels[(size_t(y) * plain.nWidth + x) * components + c] =
                        static_cast<unsigned char>(255 - y * 160 / plain.nHeight - c * 20 - (x / 64) % 2);
        SCoding optimized;
        optimized.bOptimize = true;
        const Bytes file = LibjpegEncode(plain, 92, optimized);
        kel::imageio::SImageIOError alone, onThreads;
        const std::unique_ptr<BitmapBuffer> one = kel::test::Load(file, &alone);
        ASSERT_NE(one, nullptr) << alone.sMessage;
        kel::imageio::SetCodecThreads(5);
        const std::unique_ptr<BitmapBuffer> many = kel::test::Load(file, &onThreads);
        const kel::imageio::EJpegBandWay way = kel::imageio::JpegBandWayOfLastLoad();
        kel::imageio::SetCodecThreads(1);
        ASSERT_NE(many, nullptr) << onThreads.sMessage;
        // The way is checked besides the pixels because a return to one decoder would give the
        // same pixels and hide that the bands were not used.
        EXPECT_EQ(way, kel::imageio::eJpegBandsIndexed);
        EXPECT_TRUE(kel::test::SamePixels(*one, *many));
    }
}

// The writer's own strips come back in as many bands.
// With the CPUs shared among workers, two threads read a file without
// restart markers with one decoder (a pass over the data would cost more
// CPU time than it saves); three still cut it, and a file in restart
// intervals is cut at them on two.
TEST(JpegBands, SharedCpusLeaveTheCostlyWaysToThreeThreadsOrMore)
{
    using kel::imageio::EJpegBandWay;
    const SPlain plain = MakeImage(1100, 1000, 3);
    const std::unique_ptr<BitmapBuffer> image = ToBitmap(plain);
    // One file without any restart marker and one in the writer's strips, of the same image: only
    // the second has places where a decoder can start without a pass over the data.
    const Bytes plainFile = LibjpegEncode(plain, 92, 1, 1, false);
    const Bytes stripped = SaveJpeg(*image, 92, 4, 0);
    kel::imageio::SImageIOError error;
    const std::unique_ptr<BitmapBuffer> reference = kel::test::Load(plainFile, &error);
    ASSERT_NE(reference, nullptr) << error.sMessage;
    const struct {
        const Bytes* pFile;
        unsigned nThreads;
        bool bShared;
        EJpegBandWay eWay;
    } cases[] = {
        {&plainFile, 2, true, kel::imageio::eJpegOneDecoder},
        {&plainFile, 2, false, kel::imageio::eJpegBandsIndexed},
        {&plainFile, 3, true, kel::imageio::eJpegBandsIndexed},
        {&stripped, 2, true, kel::imageio::eJpegBandsAtRestarts},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.nThreads) + (c.bShared ? " shared" : " alone"));
        kel::imageio::SetCodecThreads(c.nThreads);
        kel::imageio::SetCodecThreadsShared(c.bShared);
        const std::unique_ptr<BitmapBuffer> read = kel::test::Load(*c.pFile, &error);
        // Both settings go back before the ASSERT. The way of the last load is still there
        // afterwards, as setting threads is not a load.
        kel::imageio::SetCodecThreads(1);
        kel::imageio::SetCodecThreadsShared(false);
        ASSERT_NE(read, nullptr) << error.sMessage;
        EXPECT_EQ(kel::imageio::JpegBandWayOfLastLoad(), c.eWay);
        // The reference was decoded from plainFile, so only reads of that file are compared with
        // it; the pixels of a file in strips are checked in the next test.
        if (c.pFile == &plainFile) {
            EXPECT_TRUE(kel::test::SamePixels(*reference, *read));
        }
    }
}

TEST(JpegBands, FilesWrittenInStripsAreReadInThem)
{
    const SPlain plain = MakeImage(1100, 1000, 3);
    const std::unique_ptr<BitmapBuffer> image = ToBitmap(plain);
    const Bytes ours = SaveJpeg(*image, 92, 4, 0);
    kel::imageio::SImageIOError error;
    const std::unique_ptr<BitmapBuffer> one = kel::test::Load(ours, &error);
    ASSERT_NE(one, nullptr) << error.sMessage;
    kel::imageio::SetCodecThreads(3);
    const std::unique_ptr<BitmapBuffer> many = kel::test::Load(ours, &error);
    kel::imageio::SetCodecThreads(1);
    ASSERT_NE(many, nullptr) << error.sMessage;
    // With three threads the file is read in three bands, however many strips it was written in.
    EXPECT_EQ(kel::imageio::JpegBandsOfLastLoad(), 3u);
    EXPECT_TRUE(kel::test::SamePixels(*one, *many));
}

} // namespace

namespace {

// Tables made from counts: every counted symbol gets one code of at most
// 16 bits, and the codes fill the code space but for the all-ones code of
// the longest length, also where the counts ask for codes far longer.
TEST(JpegHuffmanTable, CodesFitSixteenBitsAndLeaveAllOnesFree)
{
    // Four shapes of counts: a single symbol, 256 equal ones, 60 that double each time, and three
    // huge ones over 159 tiny ones. The doubling counts sum to less than 2^60, so they fit in 64
    // bits.
    std::vector<uint64_t> one(256, 0), even(256, 1), doubling(256, 0), skewed(256, 0);
    one[7] = 1000;
    for (unsigned i = 0; i < 60; ++i)
        doubling[i * 4] = uint64_t(1) << i;  // a tree 60 deep before folding
    for (unsigned i = 0; i < 162; ++i)
        skewed[i] = i < 3 ? 1000000000ull : 1 + i % 3;
    for (const std::vector<uint64_t>* counts : {&one, &even, &doubling, &skewed}) {
        kel::imageio::SJpegHuffmanTable table;
        kel::imageio::MakeJpegHuffmanTable(counts->data(), &table);
        unsigned codes = 0;
        double kraft = 0;
        // Index 0 of anBits is not a code length, so the count starts at 1. The sum of anBits[l] /
        // 2^l is the share of the code space in use.
        for (unsigned l = 1; l <= 16; ++l) {
            codes += table.anBits[l];
            kraft += table.anBits[l] / double(1u << l);
        }
        unsigned counted = 0, longest = 0;
        for (uint64_t c : *counts)
            counted += c != 0;
        EXPECT_EQ(codes, counted);
        for (unsigned l = 1; l <= 16; ++l)
            longest = table.anBits[l] != 0 ? l : longest;
        // The codes and one free code of the longest length fill the space exactly. A single
        // symbol gets one code of 1 bit: 0.5 + 0.5 = 1. All terms are powers of two no smaller
        // than 2^-16, so comparing doubles for equality is exact.
        EXPECT_EQ(kraft + 1.0 / double(1u << longest), 1.0);
        // The first entries of anValues, as many as there are codes, must hold each counted symbol
        // once and no symbol that was not counted.
        std::vector<unsigned> seen(256, 0);
        for (unsigned k = 0; k < codes; ++k)
            ++seen[table.anValues[k]];
        for (unsigned v = 0; v < 256; ++v)
            EXPECT_EQ(seen[v], (*counts)[v] != 0 ? 1u : 0u) << "symbol " << v;
    }
}

// Blocks kept as symbols code to data that reads back to the same symbols;
// a value that no baseline code holds (AC or DC difference of 16 bits) is
// refused and leaves the blocks before it, their counts and the predictor
// as they were.
TEST(JpegBlockSymbols, AValueNoBaselineCodeHoldsIsRefusedAndLeavesTheBlocksBefore)
{
    using kel::imageio::CJpegBlockSymbols;
    int16_t block[64] = {}, wide[64] = {}, far[64] = {};
    // Indices are row * 8 + column, not zigzag places: 8 is zigzag place 2 and 40 is place 20.
    block[0] = 50;
    block[1] = -3;
    block[8] = 700;
    block[40] = -1;  // after a run of more than 16 zeros in the zigzag order
    block[63] = 1;
    // The DC value is fine and the refusal comes only at the AC value, whose size needs 16 bits.
    // So the predictor has to stay at 50 although a good DC value came first.
    wide[0] = 10;
    wide[5] = -32768;
    // With the predictor at -32768 the difference is 32767 + 32768 = 65535, which needs 16 bits,
    // more than a baseline DC code can carry.
    far[0] = 32767;
    CJpegBlockSymbols kept, alone;
    int32_t predictor = 0, other = 0, low = -32768;
    ASSERT_TRUE(kept.Add(block, &predictor, 0, 0));
    EXPECT_EQ(predictor, 50);
    EXPECT_FALSE(kept.Add(wide, &predictor, 0, 0));
    EXPECT_EQ(predictor, 50);
    EXPECT_FALSE(kept.Add(far, &low, 0, 0));
    EXPECT_EQ(low, -32768);
    // Added after the refusals, as the second block of kept. Its DC difference is 0 only if the
    // predictor is still 50, and alone, which never saw the refused blocks, must end with equal
    // counts.
    ASSERT_TRUE(kept.Add(block, &predictor, 0, 0));
    ASSERT_TRUE(alone.Add(block, &other, 0, 0));
    ASSERT_TRUE(alone.Add(block, &other, 0, 0));
    EXPECT_EQ(kept.Blocks(), 2u);
    EXPECT_EQ(std::memcmp(&kept.Counts(), &alone.Counts(), sizeof(kel::imageio::SJpegSymbolCounts)), 0);
    kel::imageio::SJpegHuffmanTable tables[kel::imageio::c_nJpegHuffmanTables];
    const kel::imageio::SJpegHuffmanTable* to[kel::imageio::c_nJpegHuffmanTables];
    // The tables are made from the counts of these very blocks, so every symbol that Code meets
    // has a code.
    for (unsigned t = 0; t < kel::imageio::c_nJpegHuffmanTables; ++t) {
        kel::imageio::MakeJpegHuffmanTable(kept.Counts().anCount[t], &tables[t]);
        to[t] = &tables[t];
    }
    kel::imageio::SJpegScanLayout layout;
    // The smallest scan there is: one component with one block in each MCU, so the two blocks are
    // two MCUs.
    layout.vBlockTables = {0};
    layout.vBlockComponents = {0};
    std::vector<unsigned char> coded, again;
    ASSERT_TRUE(kept.Code(layout, to, &coded));
    ASSERT_TRUE(alone.Code(layout, to, &again));
    EXPECT_FALSE(coded.empty());
    EXPECT_TRUE(coded == again);
    kel::imageio::SJpegSymbolCounts read;
    std::memset(&read, 0, sizeof read);
    // Reads the coded bytes back as 2 MCUs. Equal counts show that no symbol was lost, added or
    // changed on the way.
    ASSERT_TRUE(kel::imageio::CountJpegSymbols(coded.data(), coded.size(), 2, layout, to, read));
    EXPECT_EQ(std::memcmp(&read, &kept.Counts(), sizeof read), 0);
    // Zigzag places 1, 2, 20 and 63: runs of 17 and 42 zeros take one and
    // two runs of 16 in each block.
    EXPECT_EQ(read.anCount[1][0xF0], 6u);
    EXPECT_EQ(read.anCount[1][0x00], 0u) << "no end of block after the last coefficient";
}

// A scan cut at the places one pass found: from its start to its end it is
// the data as libjpeg wrote it; a DC value past what a code can carry
// leaves nothing behind; data that ends early is refused.
TEST(JpegScanIndex, CutsFromTheStartGiveTheDataBack)
{
    // Small images, and large ones that the pass walks in chunks on
    // threads, which must find the same places as one walk.
    const unsigned sizes[][2] = {{203, 157}, {1500, 1100}};
    // A sampling of 0 stands for grey: one component is made, and the factors 0 and 0 that the
    // division gives are not used by LibjpegEncode for it.
    for (const int sampling : {11, 22, 0})
        for (const auto& side : sizes) {
        SCOPED_TRACE(std::to_string(sampling) + " " + std::to_string(side[0]));
        const SPlain plain = MakeImage(side[0], side[1], sampling == 0 ? 1 : 3);
        const Bytes file = LibjpegEncode(plain, 95, sampling / 10, sampling % 10, false);
        // This decoder only reads the header, for the tables, the order of blocks in an MCU and
        // the place where the coded data starts.
        jpeg_decompress_struct decoder;
        jpeg_error_mgr error;
        decoder.err = jpeg_std_error(&error);
        jpeg_create_decompress(&decoder);
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(file.data());
        jpeg_mem_src(&decoder, bytes, file.size());
        jpeg_read_header(&decoder, TRUE);
        kel::imageio::SJpegHuffmanTable tables[kel::imageio::c_nJpegHuffmanTables];
        const kel::imageio::SJpegHuffmanTable* used[kel::imageio::c_nJpegHuffmanTables] = {};
        kel::imageio::SJpegScanLayout layout;
        for (int c = 0; c < decoder.comps_in_scan; ++c) {
            const jpeg_component_info* component = decoder.cur_comp_info[c];
            const int t = component->dc_tbl_no;
            // Table number t is kept as a pair, DC at 2 * t and AC at 2 * t + 1. The 17 bytes are
            // libjpeg's unused entry 0 and the counts for lengths 1 to 16. Components that share a
            // table copy the same one again.
            std::memcpy(tables[2 * t].anBits, decoder.dc_huff_tbl_ptrs[t]->bits, 17);
            std::memcpy(tables[2 * t].anValues, decoder.dc_huff_tbl_ptrs[t]->huffval, 256);
            std::memcpy(tables[2 * t + 1].anBits, decoder.ac_huff_tbl_ptrs[t]->bits, 17);
            std::memcpy(tables[2 * t + 1].anValues, decoder.ac_huff_tbl_ptrs[t]->huffval, 256);
            used[2 * t] = &tables[2 * t];
            used[2 * t + 1] = &tables[2 * t + 1];
            // A scan of one component has one block per MCU whatever its sampling. Otherwise a
            // component has h * v of them: 4:2:0 gives the tables 0, 0, 0, 0, 1, 1 and the
            // components 0, 0, 0, 0, 1, 2.
            const int blocks = decoder.comps_in_scan == 1 ? 1 : component->h_samp_factor * component->v_samp_factor;
            layout.vBlockTables.insert(layout.vBlockTables.end(), blocks, static_cast<uint8_t>(t));
            layout.vBlockComponents.insert(layout.vBlockComponents.end(), blocks, static_cast<uint8_t>(c));
        }
        const unsigned mcu = decoder.comps_in_scan == 1 ? 8 : 8 * decoder.max_v_samp_factor;
        const unsigned mcuWidth = decoder.comps_in_scan == 1 ? 8 : 8 * decoder.max_h_samp_factor;
        // Partly covered MCUs at the right and lower edges count as whole ones: 203 by 157 at
        // 4:2:0 is 13 MCUs a row and 10 rows.
        const uint64_t perRow = (plain.nWidth + mcuWidth - 1) / mcuWidth, rows = (plain.nHeight + mcu - 1) / mcu;
        // After jpeg_read_header the source stands just behind the scan header, at the first byte
        // of coded data. The size leaves out the 2 bytes of the end marker.
        const unsigned char* data = decoder.src->next_input_byte;
        const size_t size = file.size() - 2 - static_cast<size_t>(data - bytes);
        // The tables were copied and data points into file, so both stay valid without the
        // decoder.
        jpeg_destroy_decompress(&decoder);
        std::vector<uint64_t> at;
        // One place for the start of each MCU row and one more for the end of the scan: 10 rows
        // give 11 places, the last at MCU 130.
        for (uint64_t r = 0; r <= rows; ++r)
            at.push_back(r * perRow);
        std::vector<kel::imageio::SJpegScanPoint> points(at.size());
        size_t placed = 0;
        // The callback must come once for each place, in rising order from 0. This run without a
        // thread count gives the points that the threaded runs below are held to.
        ASSERT_TRUE(kel::imageio::IndexJpegScan(data, size, perRow * rows, layout, used, at, points.data(),
                                                [&](size_t i) { EXPECT_EQ(i, placed++); }));
        EXPECT_EQ(placed, at.size());
        for (const unsigned threads : {2u, 3u, 7u}) {
            std::vector<kel::imageio::SJpegScanPoint> chunked(at.size());
            size_t calls = 0;
            ASSERT_TRUE(kel::imageio::IndexJpegScan(data, size, perRow * rows, layout, used, at, chunked.data(),
                                                    [&](size_t i) { EXPECT_EQ(i, calls++); }, threads));
            EXPECT_EQ(calls, at.size());
            for (size_t i = 0; i < at.size(); ++i) {
                EXPECT_EQ(chunked[i].nByte, points[i].nByte) << "row " << i << " threads " << threads;
                EXPECT_EQ(chunked[i].nBit, points[i].nBit) << "row " << i;
                // The predictors matter as much as the place: a band that starts here needs the DC
                // value reached so far, which a chunk does not know from its own data alone.
                EXPECT_EQ(std::memcmp(chunked[i].anPredictor, points[i].anPredictor, sizeof points[i].anPredictor), 0)
                    << "row " << i;
            }
            // Eight bytes less leave MCUs without data, and the walk in chunks must refuse that
            // too. The points were compared before this call reuses chunked.
            EXPECT_FALSE(kel::imageio::IndexJpegScan(data, size - 8, perRow * rows, layout, used, at, chunked.data(),
                                                     {}, threads));
        }
        // The end as a bit position. It has to lie in the last byte of the data, since only
        // padding of fewer than 8 bits may follow the last code.
        const uint64_t end = 8 * uint64_t(points.back().nByte) + points.back().nBit;
        EXPECT_GT(end, 8 * uint64_t(size) - 8);
        EXPECT_LE(end, 8 * uint64_t(size));
        // Two bytes are already in the output to show that the cut is appended behind them,
        // without clearing or overwriting.
        std::vector<unsigned char> out = {1, 2};
        ASSERT_TRUE(kel::imageio::CutJpegScan(data, size, layout, used, points.front(), points.back(), &out));
        EXPECT_TRUE(std::vector<unsigned char>(out.begin() + 2, out.end()) == std::vector<unsigned char>(data, data + size));
        // A point in the middle with a DC value of 2^20, too large for any baseline code. The cut
        // must fail and leave the output at the size + 2 bytes of the cut before.
        kel::imageio::SJpegScanPoint far = points[rows / 2];
        far.anPredictor[0] = 1 << 20;
        EXPECT_FALSE(kel::imageio::CutJpegScan(data, size, layout, used, far, points.back(), &out));
        EXPECT_EQ(out.size(), size + 2);
        EXPECT_FALSE(kel::imageio::IndexJpegScan(data, size - 8, perRow * rows, layout, used, at, points.data(), {}));
        }
}

} // namespace
