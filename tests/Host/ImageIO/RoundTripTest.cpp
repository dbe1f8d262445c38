// Saving and loading again: lossless files byte for byte, JPEG within a
// tolerance, resolution and the kinds of images kept.
#include "CodecThreads.h"
#include "ImageIOCodec.h"
#include "ImageIOTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sys/stat.h>

namespace kel {
namespace test {
namespace {

using namespace imageio;

// One row of the lossless suite. pName becomes the suffix of the test's name, so it may hold only
// letters, digits and underscores, and no two rows may share it. The ending of pFile picks the
// file type.
struct SLossless {
    const char* pName;
    const char* pFile;
    const char* pTiffCompression;
};

// The endings differ in case and length (.tif, .tiff, .TIF) so that saving by name is tried with
// each spelling.
const SLossless c_aLossless[] = {
    {"Png", "out.png", ""},
    {"TiffNone", "out.tif", "none"},
    {"TiffLzw", "out.tiff", "lzw"},
    {"TiffDeflate", "out.TIF", "deflate"},
    {"TiffPackbits", "out.tif", "packbits"},
    {"Pnm", "out.ppm", ""},
};

class CLosslessRoundTrip : public ::testing::TestWithParam<SLossless> {
protected:
    // Saves and reloads under the row's file name, so a second call in one test replaces the first
    // file. ASSERT_ macros need a function returning void, hence EXPECT_ here: a failed load comes
    // back as null, and callers must check for that before using the image.
    std::unique_ptr<BitmapBuffer> RoundTrip(const BitmapBuffer& image, const SLoadOptions& load = SLoadOptions())
    {
        SSaveOptions save;
        save.sTiffCompression = GetParam().pTiffCompression;
        SImageIOError error;
        const std::string path = m_folder.file(GetParam().pFile);
        EXPECT_TRUE(SaveImage(image, path, save, &error)) << error.sMessage;
        EXPECT_EQ(error.eStatus, eImageIOOk);
        std::unique_ptr<BitmapBuffer> loaded = LoadImage(path, load, &error);
        EXPECT_NE(loaded, nullptr) << error.sMessage;
        return loaded;
    }
    // Goes by the row's name, not its file: renaming the "Pnm" row would change what the tests
    // below expect.
    bool Pnm() const { return std::string(GetParam().pName) == "Pnm"; }

    CTempDir m_folder;
};

TEST_P(CLosslessRoundTrip, KeepsEveryByteOfOddWidthsAndStrides)
{
    struct SGeometry {
        unsigned nWidth, nHeight, nStride;
    };
    // A row of 17 RGB pixels takes 51 bytes, so a stride of 56 leaves 5 bytes of padding; at 255
    // pixels it is 765 against 770. A codec that took the stride for the row length would shift
    // the following rows.
    for (const SGeometry g : {SGeometry{1, 1, 0}, SGeometry{3, 2, 0}, SGeometry{17, 9, 0}, SGeometry{17, 9, 3 * 17 + 5},
                              SGeometry{255, 31, 3 * 255 + 5}}) {
        SCOPED_TRACE(std::to_string(g.nWidth) + "x" + std::to_string(g.nHeight) + " stride " + std::to_string(g.nStride));
        auto image = PatternImage(g.nWidth, g.nHeight, eImageFormatRGB24, g.nStride);
        auto loaded = RoundTrip(*image);
        ASSERT_NE(loaded, nullptr);
        EXPECT_TRUE(SamePixels(*image, *loaded));
    }
}

TEST_P(CLosslessRoundTrip, KeepsTheResolution)
{
    // PNG keeps whole pixels per metre: 300 dpi becomes 11811, which converts back to 299.9994, so
    // the loader has to round rather than truncate. 0 stands for no resolution and must come back
    // as 0.
    for (int dpi : {72, 300, 600, 0}) {
        auto loaded = RoundTrip(*PatternImage(5, 4, eImageFormatRGB24, 0, dpi));
        ASSERT_NE(loaded, nullptr);
        // PNM has no field for a resolution, so it loads as 0 whatever was saved.
        EXPECT_EQ(loaded->Resolution(), Pnm() ? 0 : dpi);
    }
}

TEST(Resolution, UnequalHorizontalAndVerticalResolutionIsKept)
{
    BitmapBuffer image(4, 4, 12, eImageFormatRGB24, 300, 150, nullptr, true);
    // PNM is left out because it cannot hold either resolution.
    for (EFileType type : {eFileTypePNG, eFileTypeTIFF, eFileTypeJPEG}) {
        SImageIOError error;
        auto loaded = Load(SavedBytes(image, type), &error);
        ASSERT_NE(loaded, nullptr) << error.sMessage;
        EXPECT_EQ(loaded->Resolution(), 300) << FileTypeName(type);
        EXPECT_EQ(loaded->YResolution(), 150) << FileTypeName(type);
    }
}

TEST_P(CLosslessRoundTrip, ChangedPixelsSurviveTheNextRoundTrip)
{
    auto loaded = RoundTrip(*PatternImage(9, 7, eImageFormatRGB24, 0, 300));
    ASSERT_NE(loaded, nullptr);
    // The last pixel of the 9 x 7 image: row 6, column 8. A save that reused the bytes first read,
    // or stopped short of the end, would lose this change.
    unsigned char* p = loaded->Row(6) + 3 * 8;
    p[0] = 1;
    p[1] = 2;
    p[2] = 3;
    // This overwrites the file that loaded came from, so the comparison below also needs loaded to
    // hold its pixels independently of that file.
    auto again = RoundTrip(*loaded);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(SamePixels(*loaded, *again));
}

TEST_P(CLosslessRoundTrip, KeepsTheKindWhenAsked)
{
    SLoadOptions keep;
    keep.bKeepKind = true;
    // PNM holds no alpha and no palette: those come back as RGB on white.
    for (ImageFormat format : {eImageFormatGray8, eImageFormatGray16, eImageFormatRGBA32, eImageFormatIndexed8}) {
        SCOPED_TRACE("format " + std::to_string(format));
        // False only for PNM with RGBA32 or Indexed8. Those load as RGB24, whose bytes cannot be
        // compared with the source, so only the format is checked for them.
        const bool kept = !Pnm() || format == eImageFormatGray8 || format == eImageFormatGray16;
        auto image = PatternImage(13, 5, format);
        auto loaded = RoundTrip(*image, keep);
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(loaded->Format(), kept ? format : eImageFormatRGB24);
        if (kept) {
            EXPECT_TRUE(SamePixels(*image, *loaded));
        }
        if (kept && format == eImageFormatIndexed8) {
            // Stops here on a missing palette, since the loop below dereferences it.
            ASSERT_NE(loaded->Palette(), nullptr);
            for (unsigned i = 0; i < 8; ++i)
                EXPECT_EQ(loaded->Palette()->aEntries[i].G, image->Palette()->aEntries[i].G);
        }
    }
}

// Runs each TEST_P above once per row, under names such as
// Files/CLosslessRoundTrip.KeepsTheResolution/Png.
INSTANTIATE_TEST_SUITE_P(Files, CLosslessRoundTrip, ::testing::ValuesIn(c_aLossless),
                         [](const ::testing::TestParamInfo<SLossless>& info) { return std::string(info.param.pName); });

TEST(JpegRoundTrip, StaysCloseAtQuality95AndKeepsTheResolution)
{
    CTempDir folder;
    // Neither 101 nor 67 is a multiple of 8, so the JPEG blocks at the right and bottom edges are
    // only partly filled.
    auto image = GradientImage(101, 67);
    for (int dpi : {72, 300, 600, 0}) {
        // A copy is needed to give the same gradient another resolution and a padded stride, 308
        // bytes for 303 of pixels. The loop fills each row's pixels but not its padding.
        BitmapBuffer copy(101, 67, 3 * 101 + 5, eImageFormatRGB24, dpi, 0, nullptr, false);
        for (unsigned y = 0; y < 67; ++y)
            std::copy(image->Row(y), image->Row(y) + 3 * 101, copy.Row(y));
        SSaveOptions save;
        save.nJpegQuality = 95;
        SImageIOError error;
        ASSERT_TRUE(SaveImage(copy, folder.file("out.JPEG"), save, &error)) << error.sMessage;
        auto loaded = LoadImage(folder.file("out.JPEG"), SLoadOptions(), &error);
        ASSERT_NE(loaded, nullptr) << error.sMessage;
        EXPECT_EQ(loaded->Format(), eImageFormatRGB24);
        EXPECT_EQ(loaded->Resolution(), dpi);
        // JPEG is lossy, so the pixels are held to an average error instead of equality.
        EXPECT_LT(MeanAbsoluteError(copy, *loaded), 1.5);
    }
}

TEST(JpegRoundTrip, GreyStaysGreyAndAlphaIsCompositedOnWhite)
{
    SLoadOptions keep;
    // Without this a load gives RGB24, and the grey check below could not tell a grey file from a
    // colour one.
    keep.bKeepKind = true;
    SImageIOError error;
    auto grey = PatternImage(16, 16, eImageFormatGray8);
    auto loaded = Load(SavedBytes(*grey, eFileTypeJPEG), &error, keep);
    ASSERT_NE(loaded, nullptr) << error.sMessage;
    EXPECT_EQ(loaded->Format(), eImageFormatGray8);

    BitmapBuffer clear(8, 8, 32, eImageFormatRGBA32, 0, 0, nullptr, true);  // transparent black
    loaded = Load(SavedBytes(clear, eFileTypeJPEG), &error, keep);
    ASSERT_NE(loaded, nullptr) << error.sMessage;
    // JPEG has no alpha channel, so even a load that keeps the kind returns RGB24 here.
    EXPECT_EQ(loaded->Format(), eImageFormatRGB24);
    // Byte 12 is the red of pixel 4, in the middle of the image. Dropping the alpha instead of
    // compositing would leave it near 0; 250 rather than 255 allows for the lossy coding.
    EXPECT_GE(loaded->Row(4)[12], 250);
}

TEST(LoadConversion, DefaultLoadGivesRgbWithAlphaOnWhiteAndRounded16Bit)
{
    // Grey16 0x8080 -> (0x8080 * 255 + 32767) / 65535 = 128; RGBA (200, 0, 100, 51) on white.
    BitmapBuffer grey16(2, 1, 4, eImageFormatGray16, 0, 0, nullptr, true);
    // Both values read the same with their bytes swapped, so this checks the scaling to 8 bits and
    // not the byte order. The 16-bit P5 case in PnmFiles covers that.
    const uint16_t values[2] = {0x8080, 0xFFFF};
    std::memcpy(grey16.Row(0), values, 4);
    BitmapBuffer rgba(1, 1, 4, eImageFormatRGBA32, 0, 0, nullptr, true);
    // Alpha 51 is exactly a fifth of 255, so white adds 204 and the colours add 40, 0 and 20, with
    // nothing to round.
    const unsigned char pixel[4] = {200, 0, 100, 51};
    std::memcpy(rgba.Row(0), pixel, 4);
    for (EFileType type : {eFileTypePNG, eFileTypeTIFF}) {
        SImageIOError error;
        auto loaded = Load(SavedBytes(grey16, type), &error);
        ASSERT_NE(loaded, nullptr) << error.sMessage;
        ASSERT_EQ(loaded->Format(), eImageFormatRGB24);
        EXPECT_EQ(loaded->Row(0)[0], 128);
        EXPECT_EQ(loaded->Row(0)[2], 128);
        // Byte 3 starts the second pixel, as grey has become three bytes per pixel.
        EXPECT_EQ(loaded->Row(0)[3], 255);
        loaded = Load(SavedBytes(rgba, type), &error);
        ASSERT_NE(loaded, nullptr) << error.sMessage;
        // c * a / 255 + 255 * (1 - a / 255), rounded.
        EXPECT_EQ(loaded->Row(0)[0], 244);
        EXPECT_EQ(loaded->Row(0)[1], 204);
        EXPECT_EQ(loaded->Row(0)[2], 224);
    }
}

TEST(LoadConversion, AlphaOnWhiteIsRoundedForEveryColourAndAlpha)
{
    // One pixel for each pair: the row is the alpha, the column the red value. Green and blue are
    // not checked.
    BitmapBuffer rgba(256, 256, 1024, eImageFormatRGBA32, 0, 0, nullptr, true);
    for (unsigned a = 0; a < 256; ++a)
        for (unsigned c = 0; c < 256; ++c) {
            unsigned char* p = rgba.Row(a) + 4 * c;
            p[0] = static_cast<unsigned char>(c);
            p[3] = static_cast<unsigned char>(a);
        }
    SImageIOError error;
    auto loaded = Load(SavedBytes(rgba, eFileTypePNG), &error);
    ASSERT_NE(loaded, nullptr) << error.sMessage;
    // Mismatches are counted so that a broken formula gives one failure and not up to 65536.
    unsigned wrong = 0;
    for (unsigned a = 0; a < 256; ++a)
        for (unsigned c = 0; c < 256; ++c) {
            // (c * a + 255 * (255 - a)) / 255, rounded to nearest (never a tie).
            const unsigned expected = (2 * (c * a + 255 * (255 - a)) + 255) / 510;
            wrong += loaded->Row(a)[3 * c] != expected;
        }
    EXPECT_EQ(wrong, 0u);
}

TEST(SaveConversion, FormatsWithoutAFileKindAreConverted)
{
    // BGR, BGRA, ARGB and RGBX save as the RGB(A) they stand for.
    const unsigned char rgb[3] = {10, 20, 30};
    // Alpha is 255 where the format has one, so compositing on white leaves the colour alone. The
    // fourth byte of RGBX is 0 on purpose: taken for alpha, it would turn the pixel white.
    struct SCase {
        ImageFormat eFormat;
        unsigned char aPixel[4];
    } cases[] = {{eImageFormatBGR24, {30, 20, 10, 0}},
                 {eImageFormatBGRA32, {30, 20, 10, 255}},
                 {eImageFormatARGB32, {255, 10, 20, 30}},
                 {eImageFormatRGBX32, {10, 20, 30, 0}}};
    for (const SCase& c : cases) {
        BitmapBuffer image(1, 1, 4, c.eFormat, 0, 0, nullptr, true);
        // Copies 3 bytes for BGR24 and 4 for the others; the fourth value in the BGR24 row is
        // unused.
        std::memcpy(image.Row(0), c.aPixel, BitmapBuffer::BitsPerPixel(c.eFormat) / 8);
        for (EFileType type : {eFileTypePNG, eFileTypeTIFF, eFileTypePNM}) {
            SImageIOError error;
            auto loaded = Load(SavedBytes(image, type), &error);
            ASSERT_NE(loaded, nullptr) << error.sMessage;
            EXPECT_EQ(0, std::memcmp(loaded->Row(0), rgb, 3)) << "format " << c.eFormat << " type " << type;
        }
    }
}

TEST(SaveImage, NewFilesGetTheUsualModeAndReplacedFilesKeepTheirs)
{
    CTempDir folder;
    auto image = PatternImage(4, 4, eImageFormatRGB24);
    SImageIOError error;
    // New files usually start from 0666, and 0666 without the bits of 027 is 0640. The mask
    // belongs to the whole process, so it is put back right after the save.
    const mode_t mask = ::umask(027);
    ASSERT_TRUE(SaveImage(*image, folder.file("new.png"), SSaveOptions(), &error)) << error.sMessage;
    ::umask(mask);
    struct stat st;
    ASSERT_EQ(::stat(folder.file("new.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // 0604 is neither the mode of a new file under the mask above nor the 0600 typical of
    // temporary files, so it can only come from the file being replaced.
    ASSERT_EQ(::chmod(folder.file("new.png").c_str(), 0604), 0);
    ASSERT_TRUE(SaveImage(*image, folder.file("new.png"), SSaveOptions(), &error)) << error.sMessage;
    ASSERT_EQ(::stat(folder.file("new.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    // Also shows that neither save left a temporary file beside the image.
    EXPECT_EQ(FolderEntries(folder.path()).size(), 1u);
}

TEST(FileTypes, ExtensionsAreCaseInsensitiveAndContentDecides)
{
    // The last two rows show that only a dot in the final path component counts: "dir.png/k" has
    // it in the folder, and "png" has none.
    const struct {
        const char* pPath;
        EFileType eType;
    } cases[] = {{"a.png", eFileTypePNG},  {"b.PNG", eFileTypePNG},   {"c.Tif", eFileTypeTIFF},
                 {"d.tiff", eFileTypeTIFF}, {"e.JPG", eFileTypeJPEG}, {"f.jpeg", eFileTypeJPEG},
                 {"g.ppm", eFileTypePNM},  {"h.pnm", eFileTypePNM},   {"i.PGM", eFileTypePNM},
                 {"j.bmp", eFileTypeUnknown}, {"dir.png/k", eFileTypeUnknown}, {"png", eFileTypeUnknown}};
    for (const auto& c : cases)
        EXPECT_EQ(FileTypeFromExtension(c.pPath), c.eType) << c.pPath;

    // A PNG named .jpg loads as the PNG it is.
    CTempDir folder;
    SSaveOptions png;
    // An explicit type wins over the ending, which is how the misnamed file is made.
    png.eType = eFileTypePNG;
    SImageIOError error;
    auto image = PatternImage(3, 3, eImageFormatRGB24);
    ASSERT_TRUE(SaveImage(*image, folder.file("really-a-png.jpg"), png, &error)) << error.sMessage;
    SImageInfo info;
    ASSERT_TRUE(ReadImageInfo(folder.file("really-a-png.jpg"), &info, &error)) << error.sMessage;
    EXPECT_EQ(info.eType, eFileTypePNG);
    auto loaded = LoadImage(folder.file("really-a-png.jpg"), SLoadOptions(), &error);
    ASSERT_NE(loaded, nullptr) << error.sMessage;
    EXPECT_TRUE(SamePixels(*image, *loaded));
}

TEST(ReadImageInfo, ReportsSizeResolutionAndType)
{
    CTempDir folder;
    auto image = PatternImage(21, 11, eImageFormatRGB24, 0, 600);
    // Runs parallel to types below and to the chain of names in the last check, so all three must
    // keep the same order.
    const char* names[] = {"i.png", "i.tif", "i.jpg", "i.pnm"};
    const EFileType types[] = {eFileTypePNG, eFileTypeTIFF, eFileTypeJPEG, eFileTypePNM};
    for (int i = 0; i < 4; ++i) {
        SImageIOError error;
        ASSERT_TRUE(SaveImage(*image, folder.file(names[i]), SSaveOptions(), &error)) << error.sMessage;
        SImageInfo info;
        ASSERT_TRUE(ReadImageInfo(folder.file(names[i]), &info, &error)) << error.sMessage;
        EXPECT_EQ(info.eType, types[i]);
        EXPECT_EQ(info.nWidth, 21u);
        EXPECT_EQ(info.nHeight, 11u);
        EXPECT_EQ(info.nResolution, types[i] == eFileTypePNM ? 0 : 600);
        EXPECT_EQ(info.nPages, 1u);
        EXPECT_STREQ(FileTypeName(types[i]), i == 0 ? "PNG" : i == 1 ? "TIFF" : i == 2 ? "JPEG" : "PNM");
    }
}

TEST(PnmFiles, TextAndBitmapKindsAndOtherMaxvalsLoad)
{
    // Samples scale to 255 with rounding: 50 of 100 and 500 of 1000 are both 127.5 and give 128.
    // In P1 and P4 a 1 bit is black, so 0x80 0x40 blackens pixels 0 and 9 of 10 and the last 6
    // bits are padding. P5 stores 16-bit samples high byte first, while the image holds them in
    // the host's little-endian order. Bytes gets explicit lengths because a zero byte would
    // otherwise end the P6 literal early.
    const struct {
        const char* pName;
        Bytes bytes;
        ImageFormat eFormat;
        std::vector<unsigned char> expected;  // the first row's bytes
    } cases[] = {
        {"P1", "P1\n# bits\n3 1\n1 0\n1\n", eImageFormatGray8, {0, 255, 0}},
        {"P1 packed", "P1 3 1 101", eImageFormatGray8, {0, 255, 0}},
        {"P2", "P2 2 1 10 0 10", eImageFormatGray8, {0, 255}},
        {"P3", "P3 1 1 255 1 2 3", eImageFormatRGB24, {1, 2, 3}},
        {"P4", Bytes("P4 10 1\n\x80\x40", 10), eImageFormatGray8, {0, 255, 255, 255, 255, 255, 255, 255, 255, 0}},
        {"P5 maxval 100", Bytes("P5 2 1 100\n\x32\x64", 13), eImageFormatGray8, {128, 255}},
        {"P5 16-bit", Bytes("P5 1 1 65535\n\x12\x34", 15), eImageFormatGray16, {0x34, 0x12}},
        {"P6 maxval 1000", Bytes("P6 1 1 1000\n\x01\xF4\x00\x00\x03\xE8", 18), eImageFormatRGB24, {128, 0, 255}},
    };
    // Keeps grey files grey; the default load would turn the expected bytes into RGB triples.
    SLoadOptions keep;
    keep.bKeepKind = true;
    for (const auto& c : cases) {
        SImageIOError error;
        auto loaded = Load(c.bytes, &error, keep);
        ASSERT_NE(loaded, nullptr) << c.pName << ": " << error.sMessage;
        EXPECT_EQ(loaded->Format(), c.eFormat) << c.pName;
        EXPECT_EQ(std::vector<unsigned char>(loaded->Row(0), loaded->Row(0) + c.expected.size()), c.expected) << c.pName;
    }
}

// A large file is read in parts on the codec threads: the same bytes as one
// thread reads, whatever the threads.
TEST(LargeFiles, ReadInPartsOnTheCodecThreadsLoadAsOnOne)
{
    CTempDir folder;
    // 2003 rows divide evenly by neither 3 nor 4, so equal shares of rows are impossible with
    // several threads.
    auto image = GradientImage(3001, 2003);  // 18 MB of PPM, an odd size
    const std::string path = folder.file("large.ppm");
    SImageIOError error;
    ASSERT_TRUE(SaveImage(*image, path, SSaveOptions(), &error)) << error.sMessage;
    for (unsigned threads : {1u, 3u, 4u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        SetCodecThreads(threads);
        auto loaded = LoadImage(path, SLoadOptions(), &error);
        // Reset before the assertion, which leaves the test on failure and would otherwise pass
        // the thread count on to later tests.
        SetCodecThreads(1);
        ASSERT_NE(loaded, nullptr) << error.sMessage;
        EXPECT_TRUE(SamePixels(*image, *loaded));
    }
}

// The hash that tells a source file unchanged is the same on any threads,
// and sees a change anywhere.
TEST(LargeFiles, TheHashOfCodedPartsDoesNotDependOnTheThreads)
{
    // The shift binds before the |, giving 9 MiB plus 12345 bytes, a length that is no round
    // multiple of a block.
    Bytes bytes(size_t(9) << 20 | 12345, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    // Points into bytes, so the flips below are seen through it; resizing bytes would leave it
    // dangling.
    const auto* base = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::vector<std::pair<uint64_t, uint64_t>> whole = {{0, bytes.size()}};
    // Pairs of offset and length. The second part starts exactly where the first ends, and the
    // third is a single byte inside the first, so parts may overlap and need not be in order.
    const std::vector<std::pair<uint64_t, uint64_t>> parts = {{7, 3u << 20}, {(3u << 20) + 7, 5u << 20}, {100, 1}};
    SetCodecThreads(1);
    const uint64_t wholeOnOne = PartsHash(base, whole), partsOnOne = PartsHash(base, parts);
    SetCodecThreads(4);
    EXPECT_EQ(PartsHash(base, whole), wholeOnOne);
    EXPECT_EQ(PartsHash(base, parts), partsOnOne);
    EXPECT_NE(wholeOnOne, partsOnOne);
    // A byte close to the end, where a hash working in whole blocks could miss the remainder.
    bytes[bytes.size() - 3] ^= 1;
    EXPECT_NE(PartsHash(base, whole), wholeOnOne);
    // The same XOR restores the byte, so the next check sees one change only.
    bytes[bytes.size() - 3] ^= 1;
    // The third byte of the second part, just past the boundary between the two long parts.
    bytes[(3u << 20) + 9] ^= 1;
    EXPECT_NE(PartsHash(base, parts), partsOnOne);
    SetCodecThreads(1);
}

} // namespace
} // namespace test
} // namespace kel
