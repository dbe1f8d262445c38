// Files that once misled a decoder: fax data that ends early, small files
// whose headers claim huge images, inputs that are no regular files, the
// words of the messages, and resolutions that a file type cannot hold.
#include "ImageIOTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#if defined(__SANITIZE_ADDRESS__)
// Set when AddressSanitizer is active. Its shadow memory takes up a huge address space and extra
// memory, so the checks of peak memory and of the address-space limit further down are left out
// then. GCC announces it with the macro tested above.
#define KEL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang announces it through __has_feature. The call needs a nested #if, because a preprocessor
// without __has_feature cannot parse it even behind a defined() test on the same line.
#define KEL_TEST_ASAN 1
#endif
#endif

namespace kel {
namespace test {
namespace {

using namespace imageio;

// The address space the process has now, in bytes.
uint64_t AddressSpace()
{
    // The first number in statm is the total size of the process in pages. strtoull stops at the
    // space behind it, and the page size turns it into bytes.
    const std::string statm = ReadFile("/proc/self/statm");
    return std::strtoull(statm.c_str(), nullptr, 10) * uint64_t(::sysconf(_SC_PAGESIZE));
}

// The load's status in a child, 99 when it gave an image; with extra, the
// child may grow its address space by that many bytes only, so that memory
// merely reserved for pixels shows up too.
SChildRun LoadInChild(const Bytes& bytes, uint64_t extra = 0)
{
    return RunInChild([&] {
        if (extra != 0) {
            // The limit is the size the process already has plus extra, so it is computed in the
            // child, right before it is set. A fixed number would depend on how much the test
            // program has mapped by then.
            const rlimit limit{AddressSpace() + extra, RLIM_INFINITY};
            if (::setrlimit(RLIMIT_AS, &limit) != 0)
                return 100;
        }
        SImageIOError error;
        // 99 stands for a load that gave an image and 100 for a limit that could not be set, so
        // the caller can tell both from a load status.
        return Load(bytes, &error) != nullptr ? 99 : int(error.eStatus);
    });
}

// A PNG header of an 8-bit RGB image, its IDAT the start of a zlib stream.
Bytes PngHeader(uint32_t width, uint32_t height, bool interlaced)
{
    // The last header byte selects interlacing, for which a decoder may need the whole image in
    // memory before it can give out rows. The image data is a mere 12 bytes, whatever size the
    // header claims.
    const Bytes ihdr = BigEndian(width) + BigEndian(height) + Bytes("\x08\x02\x00\x00", 4) + Bytes(1, interlaced ? 1 : 0);
    return Bytes("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", ihdr) +
           PngChunk("IDAT", Bytes("\x78\x9c\xec\xc1\x01\x0d\x00\x00\x00\xc2\xa0\xf7", 12)) + PngChunk("IEND", "");
}

// A TIFF written by libtiff: tags set by setup, then the raw (already
// compressed) strips or tiles given.
Bytes TiffWith(const std::function<void(TIFF*)>& setup, const std::vector<Bytes>& pieces, bool tiled = false)
{
    // The folder is temporary, so the file is read back into memory before the function returns
    // and the folder goes away.
    CTempDir folder;
    const std::string path = folder.file("crafted.tif");
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    // EXPECT together with a return, because the fatal ASSERT macros of GoogleTest work just in
    // functions that return void.
    EXPECT_NE(tiff, nullptr);
    if (tiff == nullptr)
        return "";
    // The tags come first: libtiff needs size and layout before it can place a strip or tile.
    setup(tiff);
    // The raw write calls store the bytes without passing them through a codec. This lets a tiny
    // piece stand for a strip or tile that the tags describe as hundreds of megabytes.
    for (size_t i = 0; i < pieces.size(); ++i) {
        void* data = const_cast<char*>(pieces[i].data());
        const tmsize_t size = static_cast<tmsize_t>(pieces[i].size());
        if (tiled)
            TIFFWriteRawTile(tiff, static_cast<uint32_t>(i), data, size);
        else
            TIFFWriteRawStrip(tiff, static_cast<uint32_t>(i), data, size);
    }
    // Closing writes the directory, so the file is not complete before this and must not be read
    // earlier.
    TIFFClose(tiff);
    return ReadFile(path);
}

void SetImage(TIFF* tiff, uint32_t width, uint32_t height, uint16_t samples, uint16_t bits, uint16_t photometric,
              uint16_t compression)
{
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
    // The samples of a pixel lie together unless the caller sets the tag again afterwards, as the
    // planar case among the bombs does.
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
}

// A classic little-endian TIFF put together by hand, for what libtiff would
// not write: one directory of entries (in tag order, values of up to four
// bytes), then the one strip. Tag 273 gets the strip's offset.
struct SRawEntry {
    // Unlike CraftedTiff, this leaves the value count to the caller, so that an entry may declare
    // no values at all.
    uint16_t nTag, nType;
    uint32_t nCount, nValue;
};

Bytes RawTiff(const std::vector<SRawEntry>& entries, const Bytes& strip)
{
    // 8 bytes of header, 2 for the entry count, 12 per entry and 4 for the next directory: with
    // nine entries the strip starts at 122. The offset follows the length of the list, so callers
    // can add entries freely.
    const uint32_t stripOffset = static_cast<uint32_t>(8 + 2 + 12 * entries.size() + 4);
    Bytes out = Bytes("II*\0", 4) + LittleEndian(8, 4) + LittleEndian(static_cast<uint32_t>(entries.size()), 2);
    // For tag 273 the value in the list is ignored, which is why callers write 0 there. SHORT
    // values (type 3) are padded to the four-byte field; the other types are written as four
    // bytes.
    for (const SRawEntry& e : entries)
        out += LittleEndian(e.nTag, 2) + LittleEndian(e.nType, 2) + LittleEndian(e.nCount, 4) +
               LittleEndian(e.nTag == 273 ? stripOffset : e.nValue, e.nType == 3 ? 2 : 4) +
               (e.nType == 3 ? Bytes(2, '\0') : Bytes());
    return out + LittleEndian(0, 4) + strip;
}

// Serves as the raw data of the crafted strips and tiles. Its ten bytes are far fewer than those
// images need, so no decoder can fill a strip from them.
const Bytes c_sGarbage("\x78\x9c\x13\x57\x9a\x01\xff\x30\x22\x8b", 10);

// A one-strip G4 fax image of a pattern of bars, as a writer makes it.
Bytes FaxImage(uint32_t width, uint32_t height)
{
    CTempDir folder;
    const std::string path = folder.file("fax.tif");
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    EXPECT_NE(tiff, nullptr);
    SetImage(tiff, width, height, 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4);
    // Puts the whole image into one strip. FaxStrip reads strip 0 alone and relies on that.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
    // One bit per pixel, rounded up to whole bytes: 200 pixels take (200 + 7) / 8 = 25.
    std::vector<unsigned char> row((width + 7) / 8);
    for (uint32_t y = 0; y < height; ++y) {
        // The bars are mixed with a second pattern, which gives the coder many short runs and a
        // strip long enough to cut. The else branch has to clear its bit, because the row buffer
        // is used again and still holds the previous line.
        for (uint32_t x = 0; x < width; ++x)
            if (((x / 5 + y / 3) % 4 == 0) != ((x * y) % 7 == 0))
                row[x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
            else
                row[x / 8] &= static_cast<unsigned char>(~(0x80 >> (x % 8)));
        TIFFWriteScanline(tiff, row.data(), y, 0);
    }
    TIFFClose(tiff);
    return ReadFile(path);
}

// The first strip of a TIFF, as stored.
Bytes FaxStrip(const Bytes& fax)
{
    CTempDir folder;
    WriteFile(folder.file("fax.tif"), fax);
    TIFF* tiff = TIFFOpen(folder.file("fax.tif").c_str(), "r");
    EXPECT_NE(tiff, nullptr);
    // The stored size of the strip, as coded, not the size of its pixels. The read call below
    // copies these bytes without decoding them, so they can be cut and written into another file.
    Bytes strip(static_cast<size_t>(TIFFRawStripSize(tiff, 0)), '\0');
    TIFFReadRawStrip(tiff, 0, &strip[0], static_cast<tmsize_t>(strip.size()));
    TIFFClose(tiff);
    return strip;
}

// Wraps the given coded bytes in the same tags that FaxImage uses, but with a freely chosen size.
// A shortened strip or a huge claimed size is then the one difference from a good fax file.
Bytes FaxWithStrip(uint32_t width, uint32_t height, const Bytes& strip)
{
    return TiffWith(
        [&](TIFF* tiff) {
            SetImage(tiff, width, height, 1, 1, PHOTOMETRIC_MINISWHITE, COMPRESSION_CCITTFAX4);
            TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
        },
        {strip});
}

// An RGB image in JPEG-compressed TIFF, one strip, as libtiff writes it.
Bytes JpegInTiff(uint32_t width, uint32_t height)
{
    CTempDir folder;
    const std::string path = folder.file("jpeg.tif");
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    EXPECT_NE(tiff, nullptr);
    SetImage(tiff, width, height, 3, 8, PHOTOMETRIC_RGB, COMPRESSION_JPEG);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
    std::vector<unsigned char> row(3 * width);
    for (uint32_t y = 0; y < height; ++y) {
        // The values vary in both directions, so the JPEG data does not shrink to almost nothing
        // and half of the strip still contains real coded data.
        for (uint32_t i = 0; i < row.size(); ++i)
            row[i] = static_cast<unsigned char>((i * 7 + y * 13) ^ (i * y));
        TIFFWriteScanline(tiff, row.data(), y, 0);
    }
    TIFFClose(tiff);
    return ReadFile(path);
}

TEST(JpegInTiff, AStripCutInHalfIsTruncatedNotAGoodImage)
{
    const Bytes whole = JpegInTiff(64, 64);
    SImageIOError error;
    // The uncut file has to load, or the refusal below would prove nothing about the cut.
    ASSERT_NE(Load(whole, &error), nullptr) << error.sMessage;
    const Bytes strip = FaxStrip(whole);  // the first strip, whatever its coding
    ASSERT_GT(strip.size(), 200u);
    const std::vector<Bytes> pieces{strip.substr(0, strip.size() / 2)};
    CTempDir folder;
    WriteFile(folder.file("whole.tif"), whole);
    const Bytes cut = TiffWith(
        [&](TIFF* t) {
            TIFF* source = TIFFOpen(folder.file("whole.tif").c_str(), "r");
            void* tables = nullptr;
            uint32_t count = 0;
            SetImage(t, 64, 64, 3, 8, PHOTOMETRIC_RGB, COMPRESSION_JPEG);
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 64);
            // libtiff keeps the quantisation and Huffman tables of JPEG strips in a tag of their
            // own, so the strip cannot be decoded without them. They are copied to the new file so
            // that the load fails for the missing half and not for missing tables.
            if (TIFFGetField(source, TIFFTAG_JPEGTABLES, &count, &tables) != 0)
                TIFFSetField(t, TIFFTAG_JPEGTABLES, count, tables);
            // The tables pointer refers to memory of source, so it must have been used before
            // source is closed.
            TIFFClose(source);
        },
        pieces);
    std::unique_ptr<BitmapBuffer> image;
    const std::string printed = CaptureStderr([&] { image = Load(cut, &error); });
    EXPECT_EQ(image, nullptr);
    // A JPEG decoder tends to fill up missing data with a warning and go on, which would give an
    // image whose lower part is made up. The loader has to report the short strip instead.
    EXPECT_EQ(error.eStatus, eImageIOTruncated) << error.sMessage;
    EXPECT_EQ(printed, "");
}

// The counterpart to the cut strip below: the same 200 x 150 picture loads when whole, so the fax
// codec is present and the crafted file is sound.
TEST(FaxFiles, AWholeFaxImageLoads)
{
    SImageIOError error;
    auto image = Load(FaxImage(200, 150), &error);
    ASSERT_NE(image, nullptr) << error.sMessage;
    EXPECT_EQ(image->Width(), 200u);
    EXPECT_EQ(image->Height(), 150u);
}

TEST(FaxFiles, AStripCutToAThirdIsTruncatedNotAGoodImage)
{
    const Bytes strip = FaxStrip(FaxImage(200, 150));
    // Makes sure that a third of the strip is still more than a few bytes, so that decoding begins
    // before the data runs out.
    ASSERT_GT(strip.size(), 30u);
    for (bool keepKind : {false, true}) {
        SLoadOptions options;
        options.bKeepKind = keepKind;
        SImageIOError error;
        std::unique_ptr<BitmapBuffer> image;
        const std::string printed =
            CaptureStderr([&] { image = Load(FaxWithStrip(200, 150, strip.substr(0, strip.size() / 3)), &error, options); });
        EXPECT_EQ(image, nullptr);
        // Where the cut falls, libtiff sees the data end or a bad code word.
        EXPECT_TRUE(error.eStatus == eImageIOTruncated || error.eStatus == eImageIOCorrupt) << error.sMessage;
        EXPECT_EQ(printed, "");
    }
}

// Small files whose headers claim images of hundreds of megapixels, each
// as a decoder once took them.
struct SBomb {
    const char* pName;
    Bytes bytes;
};

// The claimed sizes stay within the general limits: 20000 x 20000 is 400 million pixels against
// 500 million allowed. The size check therefore does not stop these files, and the loader has to
// see that their data cannot fill such an image before it reserves memory for it.
std::vector<SBomb> Bombs()
{
    std::vector<SBomb> bombs;
    bombs.push_back({"interlaced PNG 20000 x 20000", PngHeader(20000, 20000, true)});
    bombs.push_back({"PNG 20000 x 20000", PngHeader(20000, 20000, false)});
    // Position 8 is right behind the PNG signature, so the extra chunk stands where the header
    // chunk is expected. Code that reads the size from a fixed offset would get bytes of this
    // chunk instead.
    bombs.push_back({"PNG 20000 x 20000, a chunk before the header",
                     PngHeader(20000, 20000, false).insert(8, PngChunk("prVt", Bytes(7, '\x01')))});
    bombs.push_back({"G4 fax 20000 x 20000, white lines then the end", FaxWithStrip(20000, 20000, Bytes(181, '\xFF'))});
    Bytes noise(181, '\0');
    // A fixed formula instead of a random source, so the coded data and the fault it leads to are
    // the same in each run.
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<char>((i * 2654435761u) >> 11);
    bombs.push_back({"G4 fax 20000 x 20000 of noise", FaxWithStrip(20000, 20000, noise)});
    // Four tiles of 8192 x 8192 cover the image, and each would unpack to 8192 * 8192 * 3 = 201
    // million bytes from the ten bytes given.
    bombs.push_back({"tiled TIFF 16384 x 16384 RGB",
                     TiffWith(
                         [](TIFF* tiff) {
                             SetImage(tiff, 16384, 16384, 3, 8, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE);
                             TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 8192);
                             TIFFSetField(tiff, TIFFTAG_TILELENGTH, 8192);
                         },
                         {c_sGarbage, c_sGarbage, c_sGarbage, c_sGarbage}, true)});
    bombs.push_back({"planar TIFF 16384 x 16384 RGB",
                     TiffWith(
                         [](TIFF* tiff) {
                             SetImage(tiff, 16384, 16384, 3, 8, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE);
                             // Replaces the contiguous layout set by SetImage. Every sample now
                             // has a plane of its own, which is why three strips are passed, each
                             // standing for 16384 * 16384 = 268 million bytes.
                             TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE);
                             TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 16384);
                         },
                         {c_sGarbage, c_sGarbage, c_sGarbage})});
    // The image has just 32768 x 1 pixels, so no pixel limit applies; the samples make it large.
    // One row comes to 32768 * 65535 = 2147450880 bytes, slightly under 2^31.
    bombs.push_back({"TIFF with 65535 samples per pixel",
                     RawTiff({{256, 4, 1, 32768},
                              {257, 4, 1, 1},
                              {258, 3, 1, 8},
                              {259, 3, 1, COMPRESSION_ADOBE_DEFLATE},
                              {262, 3, 1, PHOTOMETRIC_MINISBLACK},
                              {273, 4, 1, 0},
                              {277, 3, 1, 65535},
                              {278, 4, 1, 1},
                              {279, 4, 1, uint32_t(c_sGarbage.size())}},
                             c_sGarbage)});
    bombs.push_back({"uncompressed TIFF 20000 x 20000 with 10 bytes",
                     TiffWith(
                         [](TIFF* tiff) {
                             SetImage(tiff, 20000, 20000, 1, 8, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE);
                             TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 20000);
                         },
                         {c_sGarbage})});
    const Bytes ihdr = BigEndian(8) + BigEndian(8) + Bytes("\x08\x02\x00\x00\x00", 5);
    // The 8 x 8 image itself is harmless. The size lies in the length field of the text chunk,
    // which claims 1200000000 bytes and is followed by 13, so a reader must not allocate by that
    // field alone.
    bombs.push_back({"PNG with a text chunk claiming 1.2 GB",
                     Bytes("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", ihdr) + BigEndian(1200000000) + "zTXt" +
                         Bytes("comment\0\0\x78\x9c\x01\x02", 13)});
    bombs.push_back({"PNM text 20000 x 20000", "P2\n20000 20000\n255\n1 2 3 4\n"});
    Bytes jpeg = SavedBytes(*GradientImage(16, 16), eFileTypeJPEG);
    const size_t sof = jpeg.find("\xFF\xC0");
    // The size starts 5 bytes behind the marker: 2 for the marker itself, 2 for the length and 1
    // for the precision. The hexadecimal 4E20 is 20000, once for the height and once for the
    // width.
    jpeg.replace(sof + 5, 4, "\x4E\x20\x4E\x20");  // 20000 x 20000
    // Cut to at most 1000 bytes so that the file stays below the 1024 that the test demands of
    // each bomb.
    bombs.push_back({"JPEG 20000 x 20000 of 16 x 16 pixels' data", jpeg.substr(0, std::min<size_t>(jpeg.size(), 1000))});
    return bombs;
}

TEST(MemoryBombs, SmallFilesFailFastWithLittleMemory)
{
    // The peak of a child that does nothing, which is what the test program itself occupies.
    // Taking it off leaves the memory used by the load.
    const long baseline = RunInChild([] { return 0; }).nPeakKiB;
    for (const SBomb& bomb : Bombs()) {
        SCOPED_TRACE(bomb.pName);
        ASSERT_LT(bomb.bytes.size(), 1024u);
        ASSERT_GT(bomb.bytes.size(), 0u);
        // A fresh child for each file, since the peak memory of a process never goes down and one
        // costly load would hide the others.
        const SChildRun run = LoadInChild(bomb.bytes);
        EXPECT_GT(run.nStatus, 0);
        EXPECT_NE(run.nStatus, 99) << "loaded as an image";
        // Running out of memory is not an acceptable answer: it would mean that the loader tried
        // to allocate for the claimed size instead of judging the data.
        EXPECT_NE(run.nStatus, int(eImageIOOutOfMemory));
        std::printf("%-50s %5zu bytes: status %d, peak %ld KiB over the baseline, %.3f s\n", bomb.pName,
                    bomb.bytes.size(), run.nStatus, run.nPeakKiB - baseline, run.dSeconds);
#ifndef KEL_TEST_ASAN
        // 64 MiB in KiB, far below the hundreds of megabytes that the headers claim, yet enough
        // room for the decoding libraries and their buffers.
        EXPECT_LT(run.nPeakKiB - baseline, 64 * 1024);
        // Nor may it reserve that memory: with 64 MiB of address space to
        // spare it fails the same way.
        EXPECT_EQ(LoadInChild(bomb.bytes, uint64_t(64) << 20).nStatus, run.nStatus);
#endif
        EXPECT_LT(run.dSeconds, 20.0);  // a generous bound: it takes milliseconds
    }
}

TEST(MemoryBombs, FailWithAClearStatusAndNothingOnStderr)
{
    for (const SBomb& bomb : Bombs()) {
        SCOPED_TRACE(bomb.pName);
        SImageIOError error;
        std::unique_ptr<BitmapBuffer> image;
        // The load runs in a child, so a crash on one of these files cannot take the test program
        // with it. The code 98 reports that a refused file also printed something.
        const SChildRun run = RunInChild([&] {
            const std::string printed = CaptureStderr([&] { image = Load(bomb.bytes, &error); });
            return image == nullptr && !printed.empty() ? 98 : 0;
        });
        EXPECT_EQ(run.nStatus, 0) << "something was written on stderr";
    }
}

TEST(LargePngs, TheLimitsHoldWhenAChunkComesBeforeTheHeader)
{
    SImageIOError error;
    // 1.6 billion pixels, over the limit of 500 million, with the same extra chunk in front of the
    // header as among the bombs. The limit has to be applied to the size in the real header chunk,
    // wherever that stands.
    EXPECT_EQ(Load(PngHeader(40000, 40000, false).insert(8, PngChunk("prVt", Bytes(7, '\x01'))), &error), nullptr);
    EXPECT_EQ(error.eStatus, eImageIOTooLarge) << error.sMessage;
}

TEST(LargeTiffs, AStripOverTheAllocationLimitIsTooLargeNotCorrupt)
{
    // One tile of 805 MB, far over what libtiff may take in one piece.
    const Bytes tiff = TiffWith(
        [](TIFF* t) {
            // 16384 * 16384 is 268 million pixels and passes the pixel limit; the single tile of
            // 16384 * 16384 * 3 = 805306368 bytes is what exceeds the allocation limit.
            SetImage(t, 16384, 16384, 3, 8, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE);
            TIFFSetField(t, TIFFTAG_TILEWIDTH, 16384);
            TIFFSetField(t, TIFFTAG_TILELENGTH, 16384);
        },
        {c_sGarbage}, true);
    SImageIOError error;
    EXPECT_EQ(Load(tiff, &error), nullptr);
    // Ten bytes of garbage could also be called corrupt. The status shows that the size of the
    // tile is judged before its data is decoded.
    EXPECT_EQ(error.eStatus, eImageIOTooLarge) << error.sMessage;
}

TEST(LargeTiffs, LibtiffsAllocationLimitIsTooLargeNotCorrupt)
{
    // A CMYK strip of 1.3 GB with data enough for it to be read: libtiff
    // refuses the strip buffer itself.
    const uint32_t width = 20000, height = 16000;
    // 20000 * 16000 * 4 = 1.28 billion bytes, of which a thirtieth is about 43 MB. With that much
    // data the file is not refused for having too little for its size, and the load gets as far as
    // the strip buffer.
    const Bytes data(size_t(width) * height * 4 / 30, '\x55');
    const Bytes tiff = TiffWith(
        [&](TIFF* t) {
            SetImage(t, width, height, 4, 8, PHOTOMETRIC_SEPARATED, COMPRESSION_ADOBE_DEFLATE);
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, height);
        },
        {data});
    // Run in a child because of the sizes involved: the memory it takes is returned when the child
    // ends, and a crash would stay there.
    const SChildRun run = RunInChild([&] {
        SImageIOError error;
        if (Load(tiff, &error) != nullptr)
            return 99;
        return int(error.eStatus);
    });
    EXPECT_EQ(run.nStatus, int(eImageIOTooLarge));
}

// Two pages written by libtiff.
Bytes TwoPageTiff()
{
    CTempDir folder;
    const std::string path = folder.file("two.tif");
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    EXPECT_NE(tiff, nullptr);
    for (int page = 0; page < 2; ++page) {
        // TIFFWriteDirectory closes a page and begins an empty one, so the tags have to be set
        // again for each page. The last pixel of a row holds the page number, which makes the two
        // pages differ.
        SetImage(tiff, 4, 2, 1, 8, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE);
        for (uint32_t y = 0; y < 2; ++y) {
            unsigned char row[4] = {10, 20, 30, static_cast<unsigned char>(page)};
            TIFFWriteScanline(tiff, row, y, 0);
        }
        TIFFWriteDirectory(tiff);
    }
    TIFFClose(tiff);
    return ReadFile(path);
}

TEST(Messages, AnAbsentPageCountsFromOneAsThePageOptionDoes)
{
    SImageIOError error;
    SLoadOptions options;
    // The option counts from 0 and the message from 1: index 1 is the second page and loads, index
    // 2 is reported as page 3.
    options.nPage = 1;
    EXPECT_NE(Load(TwoPageTiff(), &error, options), nullptr) << error.sMessage;
    options.nPage = 2;
    EXPECT_EQ(Load(TwoPageTiff(), &error, options), nullptr);
    EXPECT_EQ(error.sMessage, "test.img: no such page (page 3 requested, the file has 2)");
    options.nPage = 1;
    EXPECT_EQ(Load(SavedBytes(*PatternImage(3, 3, eImageFormatRGB24), eFileTypePNG), &error, options), nullptr);
    EXPECT_EQ(error.sMessage, "test.img: no such page (page 2 requested, a PNG file has one page)");
}

TEST(MultiPageTiffs, ALaterPageWhoseDirectoryIsCutOffFailsTheFileNamingThePage)
{
    // libtiff writes each directory behind its page's data: cutting the
    // file's end cuts the second page's directory.
    const Bytes whole = TwoPageTiff();
    // Each cut is shorter than a directory, so it removes part of the second one and leaves the
    // first page untouched. Even 4 bytes are enough, since a directory ends with the four-byte
    // offset of the next.
    for (size_t cut : {size_t(4), size_t(20), size_t(60)}) {
        const Bytes bytes = whole.substr(0, whole.size() - cut);
        SImageIOError error;
        // No page is asked for here, and the file is refused all the same because its second
        // directory is broken. An image from the first page alone would hide the loss of the
        // other.
        EXPECT_EQ(Load(bytes, &error), nullptr) << cut;
        EXPECT_EQ(error.eStatus, eImageIOTruncated) << cut << ": " << error.sMessage;
        EXPECT_NE(error.sMessage.find("the directory of page 2 cannot be read"), std::string::npos)
            << error.sMessage;
        CTempDir folder;
        const std::string path = folder.file("cut.tif");
        WriteFile(path, bytes);
        SImageInfo info;
        // The information call has to fail too, instead of reporting the number of pages that
        // could still be read.
        EXPECT_FALSE(ReadImageInfo(path, &info, &error)) << cut << ": " << info.nPages << " pages";
    }
}

TEST(Messages, TiffFaultsNameWhatLibtiffSaysOfThePixels)
{
    // An XMP packet of no bytes makes libtiff complain while it opens the
    // file, and go on; the load fails later, on the garbage deflate data.
    const Bytes strip(4096, '\xAB');
    // The strip of 4096 bytes equals the 64 x 64 pixels of one byte, so the file does not look
    // short. The last entry is the XMP tag with type 1 and a count of 0.
    const Bytes tiff = RawTiff({{256, 4, 1, 64},
                                {257, 4, 1, 64},
                                {258, 3, 1, 8},
                                {259, 3, 1, COMPRESSION_ADOBE_DEFLATE},
                                {262, 3, 1, PHOTOMETRIC_MINISBLACK},
                                {273, 4, 1, 0},
                                {277, 3, 1, 1},
                                {278, 4, 1, 64},
                                {279, 4, 1, uint32_t(strip.size())},
                                {700, 1, 0, 0}},
                               strip);
    SImageIOError error;
    EXPECT_EQ(Load(tiff, &error), nullptr);
    EXPECT_EQ(error.eStatus, eImageIOCorrupt);
    // The words must come from the decoding step. If the first complaint of libtiff were kept, the
    // message would speak of the XMP tag, which is not why the load fails.
    EXPECT_NE(error.sMessage.find("Decoding error"), std::string::npos) << error.sMessage;
}

TEST(Messages, ADeflateStripThatEndsEarlyNamesTheStrip)
{
    // zlib has no words of its own for data that stops short.
    Bytes raw(64 * 64 * 3, '\0');
    // A small generator with a fixed start, whose arithmetic wraps at 32 bits. Its top byte gives
    // data that hardly compresses, so half of the packed stream corresponds to roughly half of the
    // image.
    uint32_t state = 1;
    for (char& c : raw) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    // compressBound gives the largest size the packed data can have. size goes into compress as
    // the room available and comes back as the length used, so the cut below must be taken from
    // size and not from packed.size().
    Bytes packed(compressBound(raw.size()), '\0');
    uLongf size = packed.size();
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(&packed[0]), &size, reinterpret_cast<const Bytef*>(raw.data()),
                       raw.size()),
              Z_OK);
    const Bytes half = packed.substr(0, size / 2);
    const Bytes tiff = RawTiff({{256, 4, 1, 64},
                                {257, 4, 1, 64},
                                {258, 3, 1, 8},
                                {259, 3, 1, COMPRESSION_ADOBE_DEFLATE},
                                {262, 3, 1, PHOTOMETRIC_RGB},
                                {273, 4, 1, 0},
                                {277, 3, 1, 3},
                                {278, 4, 1, 64},
                                {279, 4, 1, uint32_t(half.size())}},
                               half);
    SImageIOError error;
    EXPECT_EQ(Load(tiff, &error), nullptr);
    EXPECT_NE(error.sMessage.find("Deflate data ends early in strip 0"), std::string::npos) << error.sMessage;
    // An empty reason from zlib pasted into the message would leave a colon directly before the
    // closing parenthesis.
    EXPECT_EQ(error.sMessage.find(": )"), std::string::npos) << error.sMessage;
}

TEST(NonRegularFiles, AreRefusedAtOnceNeverWaitedOn)
{
    CTempDir folder;
    // Opening a FIFO for reading normally blocks until somebody opens it for writing, and here
    // nobody does. The loader has to look at the kind of file without waiting for that.
    ASSERT_EQ(::mkfifo(folder.file("fifo").c_str(), 0600), 0);
    const struct {
        std::string sPath;
        std::string sFault;
    } inputs[] = {{folder.file("fifo"), "not a regular file"},
                  {"/dev/zero", "not a regular file"},
                  {folder.path(), "it is a folder"}};
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.sPath);
        // The alarm ends the child after five seconds if it hangs, so a blocked open shows as a
        // wrong status and does not stall the test run. The codes 99, 98 and 97 tell which of the
        // checks failed: an image was returned, the message differs, or the information call did
        // not refuse.
        const SChildRun run = RunInChild([&] {
            ::alarm(5);
            SImageIOError error;
            if (LoadImage(input.sPath, SLoadOptions(), &error) != nullptr)
                return 99;
            if (error.sMessage != input.sPath + ": cannot open file (" + input.sFault + ")")
                return 98;
            SImageInfo info;
            if (ReadImageInfo(input.sPath, &info, &error) || error.eStatus != eImageIOOpenFailed)
                return 97;
            return int(error.eStatus);
        });
        EXPECT_EQ(run.nStatus, int(eImageIOOpenFailed));
    }
}

TEST(Resolutions, WhatAFileTypeCannotHoldIsRefusedOnSave)
{
    // The largest whole dpi that each type can hold. PNG stores pixels per metre in 31 bits:
    // 54546084 / 0.0254 is about 2147483622, and one dpi more passes 2147483647. JPEG has 16 bits
    // for its density, and 16777216 is 2^24, up to which a float represents each whole number
    // exactly.
    const struct {
        EFileType eType;
        const char* pName;
        int nMaxDpi;
    } types[] = {{eFileTypePNG, "PNG", 54546084}, {eFileTypeTIFF, "TIFF", 16777216}, {eFileTypeJPEG, "JPEG", 65535}};
    for (const auto& type : types) {
        SCOPED_TRACE(type.pName);
        CTempDir folder;
        SSaveOptions options;
        options.eType = type.eType;
        // The limit itself, the first value over it, and the largest 32-bit int, for which a
        // conversion done in int would overflow.
        for (int dpi : {type.nMaxDpi, type.nMaxDpi + 1, 2147483647}) {
            SCOPED_TRACE(dpi);
            // The value is tried on one axis at a time, so that a check of the horizontal
            // resolution alone is noticed. In the horizontal case the vertical one is passed as 0,
            // which means the same as the horizontal.
            for (bool vertical : {false, true}) {
                auto image = std::make_unique<BitmapBuffer>(8, 8, 24, eImageFormatRGB24, vertical ? 300 : dpi,
                                                            vertical ? dpi : 0, nullptr, true);
                SImageIOError error;
                const std::string path = folder.file("out" + std::to_string(dpi) + (vertical ? "v" : "h"));
                const bool saved = SaveImage(*image, path, options, &error);
                if (dpi > type.nMaxDpi) {
                    EXPECT_FALSE(saved);
                    EXPECT_EQ(error.eStatus, eImageIOBadOption);
                    EXPECT_EQ(error.sMessage, path + ": bad option (a resolution of " + std::to_string(dpi) +
                                                  " dpi does not fit a " + type.pName + " file, which holds at most " +
                                                  std::to_string(type.nMaxDpi) + ")");
                    // A refused save must leave no file behind, not even an empty one.
                    EXPECT_FALSE(FileExists(path));
                    continue;
                }
                ASSERT_TRUE(saved) << error.sMessage;
                auto back = LoadImage(path, SLoadOptions(), &error);
                ASSERT_NE(back, nullptr) << error.sMessage;
                EXPECT_EQ(back->Resolution(), vertical ? 300 : dpi);
                // Holds in both rounds: the vertical resolution is dpi either because it was given
                // or because 0 took over the horizontal value. At the limit it has to come back
                // exactly, without loss from the conversion to the units of the file.
                EXPECT_EQ(back->YResolution(), dpi);
            }
        }
    }
}

} // namespace
} // namespace test
} // namespace kel
