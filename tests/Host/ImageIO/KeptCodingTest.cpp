// Pages whose pixels the work did not change leave in their own coding:
// JPEG blocks copied, bilevel pages kept bilevel, TIFF encoding tags kept;
// and the faults of files that are nearly whole.
#include "ImageIOTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kel {
namespace test {
namespace {

using namespace imageio;

// An image saved with options and loaded back as it is kept.
struct SSaved {
    // The file as it was written, beside the image decoded from it, so a test can compare the
    // coding as well as the pixels. The image is null when loading failed.
    Bytes bytes;
    std::unique_ptr<BitmapBuffer> pImage;
};

// The ending of the name picks the format: with the same options, "out.pbm" gives a PBM and
// "out.tif" a TIFF. EXPECT is used because ASSERT cannot return from a function with a result, so
// the failure is recorded and the caller must check pImage before using it.
SSaved SaveAndLoad(const BitmapBuffer& image, const std::string& name, const SSaveOptions& options = SSaveOptions())
{
    CTempDir folder;
    SImageIOError error;
    SSaved saved;
    EXPECT_TRUE(SaveImage(image, folder.file(name), options, &error)) << error.sMessage;
    saved.bytes = ReadFile(folder.file(name));
    SLoadOptions keep;
    // Without this a bilevel page would come back widened to three bytes a pixel, and its one-bit
    // form could not be checked.
    keep.bKeepDepth = true;
    // Decoded from the bytes in memory, not from the path, so the result does not depend on the
    // temporary folder, which goes out of scope on return.
    saved.pImage = Load(saved.bytes, &error, keep);
    EXPECT_NE(saved.pImage, nullptr) << error.sMessage;
    return saved;
}

// Takes the middle sample of each RGB pixel of the gradient, at byte 3 * x + 1. The third
// constructor argument is the width rounded up to a multiple of four: 203 becomes 204, and 64
// stays 64.
std::unique_ptr<BitmapBuffer> GreyGradient(unsigned width, unsigned height)
{
    auto rgb = GradientImage(width, height);
    auto grey = std::make_unique<BitmapBuffer>(width, height, (width + 3) & ~3u, eImageFormatGray8, 300, 0, nullptr, false);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x)
            grey->Row(y)[x] = rgb->Row(y)[3 * x + 1];
    return grey;
}

// The comparisons start from the decoded source, not from the gradient, because the first save
// already loses detail. From there a save without a quality must lose nothing more.
TEST(JpegPages, UnchangedPixelsLeaveAsTheyCameNoQualityAsked)
{
    SSaveOptions q75;
    q75.nJpegQuality = 75;
    for (bool grey : {true, false}) {
        SCOPED_TRACE(grey ? "grey" : "RGB");
        // Neither side is a multiple of 8 (203 = 25 * 8 + 3, 97 = 12 * 8 + 1), so the blocks at
        // the right and bottom edges are partly filling and the copy has to keep the true size.
        std::unique_ptr<BitmapBuffer> image = grey ? GreyGradient(203, 97) : GradientImage(203, 97);
        const SSaved source = SaveAndLoad(*image, "source.jpg", q75);
        ASSERT_NE(source.pImage, nullptr);
        const SSaved again = SaveAndLoad(*source.pImage, "again.jpg");
        ASSERT_NE(again.pImage, nullptr);
        EXPECT_TRUE(SamePixels(*source.pImage, *again.pImage));
        // Equal pixels alone could also come from a new coding at a very high quality, which would
        // be much larger. The copy may grow by a twentieth at most: 10000 bytes may become 10500.
        EXPECT_LE(again.bytes.size(), source.bytes.size() + source.bytes.size() / 20);
        // And again, from the copy: still the same pixels.
        EXPECT_TRUE(SamePixels(*source.pImage, *SaveAndLoad(*again.pImage, "third.jpg").pImage));

        // A quality asked for is a new coding; so is a changed pixel.
        SSaveOptions q40;
        q40.nJpegQuality = 40;
        // Shows that the comparison can fail: a real recoding does move the pixels, so the
        // equalities above mean a copy.
        EXPECT_FALSE(SamePixels(*source.pImage, *SaveAndLoad(*source.pImage, "q40.jpg", q40).pImage));
        // Flips the top bit of one byte, for instance 0x30 to 0xB0. This must stay after the
        // checks above, since they need the pixels as loaded; the const of source covers the
        // pointer and not the image behind it.
        source.pImage->Row(50)[60] ^= 0x80;
        const SSaved changed = SaveAndLoad(*source.pImage, "changed.jpg");
        ASSERT_NE(changed.pImage, nullptr);
        // Compared with the changed image. Recoding is lossy, so a small mean error is allowed
        // where the copies had to match exactly.
        EXPECT_LT(MeanAbsoluteError(*source.pImage, *changed.pImage), 2.0);
    }
}

TEST(JpegPages, CopiedBlocksCarryTheRecordsAndStripDropsThem)
{
    const SSaved source = SaveAndLoad(*GreyGradient(64, 48), "source.jpg");
    ASSERT_NE(source.pImage, nullptr);
    // 0xFE is the JPEG comment marker. The note is added after loading, so the pixels still match
    // the coded data while the records do not: the blocks must be copied under the present
    // records, not the old file passed on whole.
    source.pImage->Metadata()->vJpegMarkers.push_back({std::string(), 0xFE, 0, {'n', 'o', 't', 'e', ' ', '1'}});
    const SSaved kept = SaveAndLoad(*source.pImage, "kept.jpg");
    ASSERT_NE(kept.pImage, nullptr);
    EXPECT_NE(kept.bytes.find("note 1"), std::string::npos);
    EXPECT_TRUE(SamePixels(*source.pImage, *kept.pImage));
    SSaveOptions strip;
    strip.bStrip = true;
    // Starts from the copy, whose bytes were just seen to hold the note, so its absence afterwards
    // is the work of the strip option. Stripping must not cause a recoding either, hence the pixel
    // check.
    const SSaved stripped = SaveAndLoad(*kept.pImage, "strip.jpg", strip);
    EXPECT_EQ(stripped.bytes.find("note 1"), std::string::npos);
    EXPECT_TRUE(SamePixels(*source.pImage, *stripped.pImage));
}

TEST(JpegFiles, AMissingEndMarkerLoadsACutInTheCodedDataIsTruncated)
{
    const SSaved whole = SaveAndLoad(*GradientImage(120, 80), "whole.jpg");
    ASSERT_NE(whole.pImage, nullptr);
    // The cuts below count on the file ending in the two-byte end marker, with the coded data
    // right before it.
    ASSERT_EQ(whole.bytes.substr(whole.bytes.size() - 2), "\xFF\xD9");
    SImageIOError error;
    // A cut of 1 leaves a lone 0xFF at the end, a cut of 2 removes the marker entirely. In both
    // cases all coded data is still there, so the pixels must be complete and nothing may be
    // printed to stderr.
    for (size_t cut : {size_t(1), size_t(2)}) {
        std::string printed;
        std::unique_ptr<BitmapBuffer> loaded;
        printed = CaptureStderr([&] { loaded = Load(whole.bytes.substr(0, whole.bytes.size() - cut), &error); });
        ASSERT_NE(loaded, nullptr) << error.sMessage;
        EXPECT_TRUE(SamePixels(*whole.pImage, *loaded));
        EXPECT_EQ(printed, "");
    }
    // Half the file, 95 percent of it, and all but 12 bytes. The last is the narrow case: 2 of
    // those bytes are the end marker, so just 10 bytes of coded data are gone, and the load must
    // still be refused.
    for (size_t keep : {whole.bytes.size() / 2, whole.bytes.size() * 19 / 20, whole.bytes.size() - 12}) {
        EXPECT_EQ(Load(whole.bytes.substr(0, keep), &error), nullptr) << keep;
        EXPECT_EQ(error.eStatus, eImageIOTruncated) << keep << ": " << error.sMessage;
    }
}

TEST(JpegFiles, AProgressiveFileCutBetweenScansIsTruncatedWithoutItsEndMarkerLoads)
{
    SSaved first = SaveAndLoad(*GradientImage(120, 80), "first.jpg");
    ASSERT_NE(first.pImage, nullptr);
    // The metadata of the loaded image steers how it is saved, so setting this flag turns the next
    // save into a progressive file without touching a pixel.
    first.pImage->Metadata()->source.bJpegProgressive = true;
    const SSaved progressive = SaveAndLoad(*first.pImage, "progressive.jpg");
    ASSERT_NE(progressive.pImage, nullptr);
    const Bytes& bytes = progressive.bytes;
    SImageIOError error;
    auto loaded = Load(bytes.substr(0, bytes.size() - 2), &error);
    ASSERT_NE(loaded, nullptr) << error.sMessage;
    EXPECT_TRUE(SamePixels(*progressive.pImage, *loaded));
    unsigned scans = 0;
    // 0xFF 0xDA starts a scan. Inside coded data a 0xFF byte is followed by a zero or a restart
    // marker, so the search does not stop in the middle of a scan.
    for (size_t at = bytes.find("\xFF\xDA"); at != Bytes::npos; at = bytes.find("\xFF\xDA", at + 2)) {
        // A cut before the first scan would leave headers and no picture data, which is another
        // case than the one tested here.
        if (++scans == 1)
            continue;
        // What remains ends exactly on a scan boundary and would decode to a complete but coarser
        // picture. It must be reported as truncated, unlike the file above that lacks nothing but
        // its end marker.
        EXPECT_EQ(Load(bytes.substr(0, at), &error), nullptr) << "cut before scan " << scans;
        EXPECT_EQ(error.eStatus, eImageIOTruncated) << error.sMessage;
    }
    // Guards the loop: a baseline file with a single scan would pass it without one check. At
    // least three scans mean at least two cuts were tried.
    EXPECT_GT(scans, 2u);
}

// A 1-bit G3 page with the tags a fax program writes.
Bytes FaxTiff(const std::string& path, uint32_t group3, bool minSample)
{
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    EXPECT_NE(tiff, nullptr);
    const uint32_t width = 64, height = 16;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
    // Must come after the compression tag, because libtiff knows the Group 3 options only once
    // that codec is chosen. The same holds for the predictor and JPEG tags set in other tests.
    TIFFSetField(tiff, TIFFTAG_GROUP3OPTIONS, group3);
    TIFFSetField(tiff, TIFFTAG_THRESHHOLDING, THRESHHOLD_HALFTONE);
    TIFFSetField(tiff, TIFFTAG_PAGENUMBER, 0, 1);
    // The two resolutions differ, as on fax pages, whose pixels are not square.
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 204.0);
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 196.0);
    if (minSample)
        TIFFSetField(tiff, TIFFTAG_MINSAMPLEVALUE, 0);
    for (uint32_t y = 0; y < height; ++y) {
        // 64 pixels at one bit each make 8 bytes. The mask clears the low half of each byte, so
        // row 1, byte 2 is 37 + 22 = 0x3B, stored as 0x30.
        unsigned char row[8];
        for (unsigned i = 0; i < 8; ++i)
            row[i] = static_cast<unsigned char>((y * 37 + i * 11) & 0xF0);
        TIFFWriteScanline(tiff, row, y, 0);
    }
    // Closing writes out the directory, so the file cannot be read back before this.
    TIFFClose(tiff);
    return ReadFile(path);
}

TEST(TiffTags, FaxOptionsThreshholdingAndPageNumbersAreCarriedOthersNamed)
{
    CTempDir folder;
    // One-dimensional and two-dimensional coding, both with fill bits, so the test sees that the
    // option bits are carried and not replaced by a fixed value.
    for (uint32_t group3 : {uint32_t(GROUP3OPT_FILLBITS), uint32_t(GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS)}) {
        SImageIOError error;
        SLoadOptions keep;
        keep.bKeepDepth = true;
        auto page = Load(FaxTiff(folder.file("fax.tif"), group3, true), &error, keep);
        ASSERT_NE(page, nullptr) << error.sMessage;
        const std::vector<std::string>& notes = page->Metadata()->vNotes;
        // 280 is the number of the minimum sample value tag, which the page was given for this
        // check. A tag that is dropped has to be named in the notes.
        EXPECT_NE(std::find(notes.begin(), notes.end(), "TIFF tags not carried: 280"), notes.end());
        ASSERT_TRUE(SaveImage(*page, folder.file("out.tif"), SSaveOptions(), &error)) << error.sMessage;
        TIFF* tiff = TIFFOpen(folder.file("out.tif").c_str(), "r");
        ASSERT_NE(tiff, nullptr);
        // Page number and total start at 9, so a read that sets nothing cannot pass for the
        // expected 0 and 1.
        uint16_t compression = 0, threshholding = 0, number = 9, total = 9;
        uint32_t options = 0;
        TIFFGetField(tiff, TIFFTAG_COMPRESSION, &compression);
        EXPECT_EQ(compression, COMPRESSION_CCITTFAX3);
        EXPECT_EQ(TIFFGetField(tiff, TIFFTAG_GROUP3OPTIONS, &options), 1);
        EXPECT_EQ(options, group3);
        EXPECT_EQ(TIFFGetField(tiff, TIFFTAG_THRESHHOLDING, &threshholding), 1);
        EXPECT_EQ(threshholding, THRESHHOLD_HALFTONE);
        EXPECT_EQ(TIFFGetField(tiff, TIFFTAG_PAGENUMBER, &number, &total), 1);
        EXPECT_EQ(number, 0);
        EXPECT_EQ(total, 1);
        TIFFClose(tiff);
        auto again = Load(ReadFile(folder.file("out.tif")), &error, keep);
        ASSERT_NE(again, nullptr) << error.sMessage;
        EXPECT_TRUE(SamePixels(*page, *again));
    }
}

TEST(TiffTags, EveryPageOfAWriterIsNumberedWithTheFileCount)
{
    CTempDir folder;
    auto image = PatternImage(5, 4, eImageFormatRGB24);
    SImageIOError error;
    CImageWriter writer;
    // No page count is given here, so the total of 3 is not known while the first pages are added,
    // yet page 0 must carry it too.
    ASSERT_TRUE(writer.Open(folder.file("pages.tif"), SSaveOptions(), &error)) << error.sMessage;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(writer.Add(*image, &error)) << error.sMessage;
    ASSERT_TRUE(writer.Commit(&error)) << error.sMessage;
    TIFF* tiff = TIFFOpen(folder.file("pages.tif").c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    for (uint16_t k = 0; k < 3; ++k) {
        uint16_t number = 9, total = 9;
        ASSERT_EQ(TIFFSetDirectory(tiff, k), 1);
        EXPECT_EQ(TIFFGetField(tiff, TIFFTAG_PAGENUMBER, &number, &total), 1) << k;
        EXPECT_EQ(number, k);
        EXPECT_EQ(total, 3);
    }
    TIFFClose(tiff);

    CImageWriter shortOne;
    // The last argument announces two pages. With one added, Commit must fail and say both
    // numbers.
    ASSERT_TRUE(shortOne.Open(folder.file("short.tif"), SSaveOptions(), &error, 2));
    ASSERT_TRUE(shortOne.Add(*image, &error));
    EXPECT_FALSE(shortOne.Commit(&error));
    EXPECT_NE(error.sMessage.find("2 pages announced, 1 added"), std::string::npos) << error.sMessage;
    // The one entry is pages.tif. The writer is still alive at this point, so the failed Commit
    // itself must have left neither short.tif nor a partial file behind.
    EXPECT_EQ(FolderEntries(folder.path()).size(), 1u);
}

TEST(BitmapPages, APbmStaysABitmapAndGoesToTiffAsOneBitFax)
{
    // 13 x 3: the last byte of each row has 3 bits of padding.
    const Bytes data("\xF0\x08\xAA\xA8\x0F\xF0", 6);
    // The six bytes hold the same bits as the plain text below: 0xF0 0x08 is 1111000000001 and
    // then three zero bits of padding.
    const Bytes pbm = "P4\n13 3\n" + data;
    const Bytes plain = "P1\n13 3\n1111000000001\n1010101010101\n0000111111110\n";
    SLoadOptions keep;
    keep.bKeepDepth = true;
    CTempDir folder;
    for (const Bytes& source : {pbm, plain}) {
        SImageIOError error;
        auto page = Load(source, &error, keep);
        ASSERT_NE(page, nullptr) << error.sMessage;
        EXPECT_EQ(page->Format(), eImageFormatBilevel1);
        const SSaved again = SaveAndLoad(*page, "out.pbm");
        // The plain source also leaves in the packed form, byte for byte, so the header and the
        // zero padding have to match as well as the pixels.
        EXPECT_EQ(again.bytes, pbm);
        const SSaved tiff = SaveAndLoad(*page, "out.tif");
        ASSERT_NE(tiff.pImage, nullptr);
        EXPECT_TRUE(SamePixels(*page, *tiff.pImage));
        const std::string path = folder.file("check.tif");
        WriteFile(path, tiff.bytes);
        TIFF* file = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(file, nullptr);
        uint16_t bits = 0, compression = 0;
        TIFFGetField(file, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetField(file, TIFFTAG_COMPRESSION, &compression);
        EXPECT_EQ(bits, 1);
        // Nothing asked for a compression: Group 4 is what a bilevel page gets by default.
        EXPECT_EQ(compression, COMPRESSION_CCITTFAX4);
        TIFFClose(file);
        // Loaded as grey, the bitmap is black and white bytes.
        auto grey = Load(source, &error);
        ASSERT_NE(grey, nullptr) << error.sMessage;
        // There are three bytes to a pixel here, so pixel 4 starts at byte 12 and pixel 12 at byte
        // 36. In PBM a 1 is black: bits 0, 4 and 12 of the first row are 1, 0, 1 and give 0, 255,
        // 0.
        EXPECT_EQ(grey->Row(0)[0], 0);
        EXPECT_EQ(grey->Row(0)[3 * 4], 255);
        EXPECT_EQ(grey->Row(0)[3 * 12], 0);
    }
}

// The raw strips of page 0 of a TIFF file.
std::vector<Bytes> RawStrips(const std::string& path)
{
    std::vector<Bytes> strips;
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    EXPECT_NE(tiff, nullptr);
    // EXPECT has recorded the failure but does not stop, so the null handle must not reach the
    // calls below.
    if (tiff == nullptr)
        return strips;
    for (uint32_t s = 0; s < TIFFNumberOfStrips(tiff); ++s) {
        Bytes strip(static_cast<size_t>(TIFFRawStripSize(tiff, s)), '\0');
        // Reads the strip without decoding it, so a comparison sees the stored coding. The buffer
        // has the stored length, and a short read fails the check.
        EXPECT_EQ(TIFFReadRawStrip(tiff, s, &strip[0], static_cast<tmsize_t>(strip.size())), tmsize_t(strip.size()));
        strips.push_back(strip);
    }
    TIFFClose(tiff);
    return strips;
}

TEST(TiffPages, UnchangedCompressedPagesLeaveWithTheirStripsAsStored)
{
    CTempDir folder;
    auto colour = GradientImage(96, 64);
    const struct {
        const char* pName;
        uint16_t nCompression;
        uint16_t nPhotometric;
        // 0 means the tag is not written at all.
        uint16_t nPredictor;
    } cases[] = {{"jpeg", COMPRESSION_JPEG, PHOTOMETRIC_YCBCR, 0},
                 {"jpeg-rgb", COMPRESSION_JPEG, PHOTOMETRIC_RGB, 0},
                 {"lzw", COMPRESSION_LZW, PHOTOMETRIC_RGB, PREDICTOR_HORIZONTAL},
                 {"deflate", COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_RGB, 0},
                 {"packbits", COMPRESSION_PACKBITS, PHOTOMETRIC_RGB, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pName);
        const std::string source = folder.file(std::string(c.pName) + ".tif");
        TIFF* tiff = TIFFOpen(source.c_str(), "w");
        ASSERT_NE(tiff, nullptr);
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 96);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 64);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, c.nCompression);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, c.nPhotometric);
        // 64 rows make four strips. JPEG strips must hold whole block rows, and with chroma halved
        // in both directions, the default for YCbCr, that means multiples of 16.
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 16);
        if (c.nPredictor != 0)
            TIFFSetField(tiff, TIFFTAG_PREDICTOR, c.nPredictor);
        if (c.nPhotometric == PHOTOMETRIC_YCBCR) {
            // Lets libtiff take RGB rows and convert them to YCbCr itself; otherwise it would
            // expect the rows already converted.
            TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        }
        if (c.nCompression == COMPRESSION_JPEG)
            TIFFSetField(tiff, TIFFTAG_JPEGQUALITY, 70);
        for (unsigned y = 0; y < 64; ++y)
            ASSERT_EQ(TIFFWriteScanline(tiff, colour->Row(y), y, 0), 1);
        TIFFClose(tiff);

        SImageIOError error;
        SLoadOptions keep;
        keep.bKeepDepth = true;
        auto page = Load(ReadFile(source), &error, keep);
        ASSERT_NE(page, nullptr) << error.sMessage;
        const std::string out = folder.file(std::string(c.pName) + "-out.tif");
        ASSERT_TRUE(SaveImage(*page, out, SSaveOptions(), &error)) << error.sMessage;
        // Equal strips do not prove a readable page, since JPEG strips can rely on tables kept in
        // a tag of their own. The reload below covers that.
        EXPECT_EQ(RawStrips(out), RawStrips(source));
        auto again = Load(ReadFile(out), &error, keep);
        ASSERT_NE(again, nullptr) << error.sMessage;
        EXPECT_TRUE(SamePixels(*page, *again));
        // A changed pixel is coded anew, and still reads back.
        page->Row(10)[10] ^= 0x40;
        ASSERT_TRUE(SaveImage(*page, out, SSaveOptions(), &error)) << error.sMessage;
        EXPECT_NE(RawStrips(out), RawStrips(source));
        // Checks just that the page loads, because the JPEG cases lose detail when coded anew.
        ASSERT_NE(Load(ReadFile(out), &error, keep), nullptr) << error.sMessage;
    }
}

// A page loaded from a file keeps only where its coded data lies in it: the
// data is read again when the page leaves as it came. A file replaced under
// its name is still the one held open; a file changed in place, or cut, is
// never copied for the page its old bytes decoded to: its pixels are coded
// anew, with a warning.
TEST(KeptCoding, AFileChangedAfterLoadingIsNeverCopiedForThePage)
{
    CTempDir folder;
    auto colour = GradientImage(96, 64);
    auto other = GradientImage(96, 64);
    // The negative of the same gradient: same size, different content, so copying from the wrong
    // file would show in the pixels.
    for (unsigned y = 0; y < 64; ++y)
        for (unsigned x = 0; x < 96 * 3; ++x)
            other->Row(y)[x] = static_cast<unsigned char>(255 - other->Row(y)[x]);
    const struct {
        const char* pExtension;
        EFileType eType;
        const char* pCompression;
    } types[] = {{"jpg", eFileTypeJPEG, ""}, {"tif", eFileTypeTIFF, "lzw"}};
    enum EChange { eUnchanged, eReplaced, eRewritten, eCut };
    for (const auto& t : types) {
        const Bytes bytes = SavedBytes(*colour, t.eType, t.pCompression);
        const Bytes otherBytes = SavedBytes(*other, t.eType, t.pCompression);
        SImageIOError error;
        // What the page leaves as when its data is copied from memory.
        const std::string fromMemory = folder.file(std::string("memory.") + t.pExtension);
        // This page was loaded from memory, so no file can change under it. Its output is the
        // measure for the copies made from a file.
        ASSERT_TRUE(SaveImage(*Load(bytes, &error), fromMemory, SSaveOptions(), &error)) << error.sMessage;
        const Bytes copied = ReadFile(fromMemory);
        for (EChange change : {eUnchanged, eReplaced, eRewritten, eCut}) {
            SCOPED_TRACE(std::string(t.pExtension) + " change " + std::to_string(change));
            const std::string source = folder.file(std::string("source.") + t.pExtension);
            WriteFile(source, bytes);
            // Loaded by path, unlike the page above, so that its coded data is tied to the file
            // the cases below alter.
            auto page = LoadImage(source, SLoadOptions(), &error);
            ASSERT_NE(page, nullptr) << error.sMessage;
            if (change == eReplaced) {
                WriteFile(source + ".new", otherBytes);
                // The rename gives the name to another file, while the old one lives on for
                // whoever holds it open. The page must therefore still be copied, without a
                // warning.
                ASSERT_EQ(std::rename((source + ".new").c_str(), source.c_str()), 0);
            } else if (change == eRewritten) {
                Bytes changed = bytes;
                changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x10);
                // Opened for update, so the same file is overwritten where it lies. One bit
                // differs and the length does not, so the size alone cannot reveal the change.
                FILE* file = std::fopen(source.c_str(), "r+b");
                ASSERT_NE(file, nullptr);
                ASSERT_EQ(std::fwrite(changed.data(), 1, changed.size(), file), changed.size());
                std::fclose(file);
            } else if (change == eCut) {
                ASSERT_EQ(truncate(source.c_str(), static_cast<off_t>(bytes.size() / 2)), 0);
            }
            const std::string out = folder.file(std::string("out.") + t.pExtension);
            std::vector<std::string> warnings;
            // The save has to succeed in all four cases: the pixels were decoded at loading and do
            // not need the file any more.
            ASSERT_TRUE(SaveImage(*page, out, SSaveOptions(), &error, &warnings)) << error.sMessage;
            const Bytes written = ReadFile(out);
            const bool anew = change == eRewritten || change == eCut;
            const bool warned = std::any_of(warnings.begin(), warnings.end(), [](const std::string& w) {
                return w.find("coded anew: the source file changed since it was read") != std::string::npos;
            });
            EXPECT_EQ(warned, anew);
            // Coded anew, the LZW strips may well come out as stored; the
            // pixels below tell a copy of changed bytes from them.
            if (!anew) {
                EXPECT_TRUE(written == copied);
            }
            auto again = Load(written, &error);
            ASSERT_NE(again, nullptr) << error.sMessage;
            // LZW loses nothing, so the pixels must match even when coded anew. JPEG may lose a
            // little in that case, so there the mean error is bounded.
            if (t.eType == eFileTypeTIFF)
                EXPECT_TRUE(SamePixels(*page, *again));
            else
                EXPECT_LT(MeanAbsoluteError(*page, *again), 2.0);
        }
    }
}

// Pages keep their files open only while the process has descriptors to
// spare; else they keep the coded bytes, and still leave as they came.
TEST(KeptCoding, AProcessShortOfDescriptorsKeepsTheBytesInstead)
{
    CTempDir folder;
    const std::string source = folder.file("source.jpg");
    WriteFile(source, SavedBytes(*GradientImage(96, 64), eFileTypeJPEG));
    const std::string out = folder.file("out.jpg");
    for (bool scarce : {false, true}) {
        // A child process, because the lowered limit and the held descriptors would otherwise
        // weigh on the tests that follow. Results from 100 up name the step that failed.
        SCOPED_TRACE(scarce ? "scarce" : "plenty");
        // 1: kept as places in the open file; 2: kept in memory; 3: copied.
        const SChildRun run = RunInChild([&] {
            const rlimit limit{64, 64};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
                return 100;
            // 40 of the 64 descriptors are taken, which leaves at most 24 for everything else. A
            // failed open still adds an entry, so the loop ends.
            std::vector<int> held;
            while (scarce && held.size() < 40)
                held.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            SImageIOError error;
            auto page = LoadImage(source, SLoadOptions(), &error);
            if (!page || !page->Metadata() || !page->Metadata()->pSourceFile)
                return 101;
            const SCodedBytes& coded = *page->Metadata()->pSourceFile;
            // Settled before saving: an open file gives 1, bytes in memory give 2, and neither
            // gives 102.
            int kept = coded.pFile ? 1 : coded.vData.empty() ? 102 : 2;
            // Freed after the way of keeping is known, so that the save itself does not run short.
            for (int fd : held)
                ::close(fd);
            std::vector<std::string> warnings;
            // A page coded anew would bring a warning, so an empty list is part of the proof that
            // both ways of keeping lead to a copy.
            if (!SaveImage(*page, out, SSaveOptions(), &error, &warnings) || !warnings.empty())
                return 103;
            return kept;
        });
        EXPECT_EQ(run.nStatus, scarce ? 2 : 1);
        // The child's page was local to it, so source and output are read again here. Exact
        // equality after a JPEG save again points to copied blocks.
        auto page = LoadImage(source, SLoadOptions(), nullptr);
        auto again = LoadImage(out, SLoadOptions(), nullptr);
        ASSERT_NE(page, nullptr);
        ASSERT_NE(again, nullptr);
        EXPECT_TRUE(SamePixels(*page, *again));
    }
}

} // namespace
} // namespace test
} // namespace kel
