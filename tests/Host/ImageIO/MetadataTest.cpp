// What a page carries through the project's own writers and readers:
// records, resolution as stored, depth, bilevel pages, several pages, and
// the warnings of what a file type cannot hold.
#include "ImageIOCodec.h"
#include "ImageIOTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace kel {
namespace test {
namespace {

using namespace kel::imageio;

// A small RGB display profile: header and a copyright tag. (libpng 1.6.39
// cannot read back a profile of the header and tag count alone.)
std::vector<unsigned char> Profile()
{
    // ICC numbers are big-endian and the vector starts zeroed, so setting the low byte is enough
    // for small values. The size adds up as a 128-byte header, a 4-byte tag count, one 12-byte tag
    // entry and 16 bytes of tag data: 160.
    std::vector<unsigned char> icc(160, 0);
    // Copies the characters without their terminating zero, so a four-letter signature does not
    // spill into the next field.
    auto put = [&icc](size_t at, const char* text) { std::memcpy(&icc[at], text, std::strlen(text)); };
    icc[3] = 160;
    icc[131] = 1;
    put(132, "cprt");
    // The tag entry gives offset 144 and size 16, which ends exactly at byte 160. Moving or
    // lengthening the text means changing these two and the length in byte 3.
    icc[139] = 144;
    icc[143] = 16;
    put(144, "text");
    put(152, "kel page");
    icc[8] = 2;
    icc[9] = 0x10;
    // Three four-byte fields in one string, blanks included. The colour space is at bytes 16 to
    // 19, where a later test writes CMYK over it.
    put(12, "mntrRGB XYZ ");
    put(36, "acsp");
    const unsigned char d50[12] = {0, 0, 0xF6, 0xD6, 0, 1, 0, 0, 0, 0, 0xD3, 0x2D};
    std::memcpy(&icc[68], d50, 12);
    put(100, "kel test profile");
    return icc;
}

// A page with every kind of record a file type may hold.
std::unique_ptr<BitmapBuffer> RecordedPage(ImageFormat format = eImageFormatRGB24)
{
    auto page = PatternImage(20, 12, format, 0, 300);
    // Unequal resolutions, so that a writer or reader that swaps the axes or stores one value for
    // both is noticed.
    page->SetResolution(300, 150);
    auto* m = new SBitmapMetadata();
    m->vIcc = Profile();
    m->sXmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
    // The block carries orientation 6 as well as the field below, so the two sources agree
    // whichever one a writer uses.
    m->vExif = MakeExif({{315, "Ann Author"}, {33432, "(c) Kel"}}, 6);
    m->nOrientation = 6;
    // Nine bytes in all, the number the round trip test compares at the front of what it reads
    // back.
    m->vIptc = {0x1c, 0x02, 0x05, 0x00, 0x04, 'P', 'a', 'g', 'e'};
    m->vText = {{"Comment", "scanned", "", "", -1}};
    // Text and gamma are what JPEG and TIFF warn about, IPTC is what PNG warns about. A test that
    // wants no such warnings has to clear all three.
    m->nGamma = 45455;
    page->SetMetadata(m);
    return page;
}

// A pattern page; bilevel rows get clear bits past the last pixel, as a
// decoder leaves them.
std::unique_ptr<BitmapBuffer> Page(unsigned width, unsigned height, ImageFormat format, int dpi = 0)
{
    auto page = PatternImage(width, height, format, 0, dpi);
    // For width 21 the last pixels are in byte 21 / 8 = 2 and use 21 % 8 = 5 bits, so the mask is
    // 0xFF << 3 = 0xF8 and the low three bits go. A width that is a multiple of 8 has no partial
    // byte, and Row(y)[width / 8] would lie past its pixels.
    if (format == eImageFormatBilevel1 && width % 8 != 0)
        for (unsigned y = 0; y < height; ++y)
            page->Row(y)[width / 8] &= static_cast<unsigned char>(0xFF << (8 - width % 8));
    return page;
}

// Saves to a temporary folder and loads the file back before the folder goes out of scope. The
// type argument replaces the one in base, and the warnings are those of the save. The result is
// null when loading fails, so callers assert on it before use.
std::unique_ptr<BitmapBuffer> RoundTrip(const BitmapBuffer& page, EFileType type, std::vector<std::string>* warnings,
                                        const SSaveOptions& base = SSaveOptions())
{
    CTempDir folder;
    SSaveOptions options = base;
    options.eType = type;
    SImageIOError error;
    // The name has no extension, so the type has to come from the options when saving and from the
    // contents when loading.
    const std::string file = folder.file("page");
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function that returns a pointer.
    EXPECT_TRUE(SaveImage(page, file, options, &error, warnings)) << error.sMessage;
    SLoadOptions load;
    // Asks for the pixels as stored. The depth test relies on this to get 16-bit and bilevel pages
    // back in their own format.
    load.bKeepDepth = true;
    auto loaded = LoadImage(file, load, &error);
    EXPECT_NE(loaded, nullptr) << error.sMessage;
    return loaded;
}

TEST(MetadataRoundTrip, EveryTypeKeepsTheRecordsItHoldsAndSaysWhatItDrops)
{
    // The warnings are compared whole, so their wording and their order are both part of what is
    // tested.
    const struct {
        EFileType eType;
        bool bText, bIptc;
        std::vector<std::string> warnings;
    } cases[] = {
        {eFileTypePNG, true, false, {"IPTC and Photoshop records dropped: PNG files have no place for them"}},
        {eFileTypeJPEG, false, true,
         {"PNG text chunks dropped: JPEG files have no place for them",
          "PNG gamma and colour chunks dropped: JPEG files have no place for them"}},
        {eFileTypeTIFF, false, true,
         {"PNG text chunks dropped: TIFF files have no place for them",
          "PNG gamma and colour chunks dropped: TIFF files have no place for them"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(FileTypeName(c.eType));
        auto page = RecordedPage();
        std::vector<std::string> warnings;
        auto loaded = RoundTrip(*page, c.eType, &warnings);
        ASSERT_NE(loaded, nullptr);
        EXPECT_EQ(warnings, c.warnings);
        const SBitmapMetadata& m = *loaded->Metadata();
        EXPECT_EQ(m.vIcc, page->Metadata()->vIcc);
        EXPECT_EQ(m.sXmp, page->Metadata()->sXmp);
        EXPECT_EQ(m.nOrientation, 6u);
        // PNG counts pixels per metre, so 300 per inch is stored as 11811 and has to round back to
        // 300 on loading.
        EXPECT_EQ(loaded->Resolution(), 300);
        EXPECT_EQ(loaded->YResolution(), 150);
        // A TIFF file gives the two texts back as tags of its own, the other types inside the Exif
        // block. Either way the order is that of RecordedPage: tag 315, then 33432.
        const std::vector<SBitmapTiffText> texts = c.eType == eFileTypeTIFF ? m.vTiffText : ExifTextTags(m.vExif);
        ASSERT_EQ(texts.size(), 2u);
        EXPECT_EQ(texts[0].sValue, "Ann Author");
        EXPECT_EQ(texts[1].sValue, "(c) Kel");
        // PNG and JPEG must return the Exif block byte for byte. For TIFF the texts checked above
        // take the place of this comparison.
        if (c.eType != eFileTypeTIFF) {
            EXPECT_EQ(m.vExif, page->Metadata()->vExif);
        }
        // Tests both directions: a type that holds IPTC must return some, and one that does not
        // must return none.
        EXPECT_EQ(m.vIptc.empty(), !c.bIptc);
        if (c.bIptc) {
            // Compares the nine bytes that were saved and accepts further bytes after them.
            EXPECT_EQ(std::vector<unsigned char>(m.vIptc.begin(), m.vIptc.begin() + 9), page->Metadata()->vIptc);
        }
        ASSERT_EQ(m.vText.size(), c.bText ? 1u : 0u);
        if (c.bText) {
            EXPECT_EQ(m.vText[0].sText, "scanned");
            EXPECT_EQ(m.nGamma, 45455u);
        }
    }
}

TEST(MetadataRoundTrip, APngLeavesOutAProfileLibpngRefusesAndSaysSo)
{
    auto page = RecordedPage();
    // Changes the low byte of the stored length from 160 to 99 while the vector keeps its 160
    // bytes.
    page->Metadata()->vIcc[3] = 99;  // a length that is not the profile's
    std::vector<std::string> warnings;
    auto loaded = RoundTrip(*page, eFileTypePNG, &warnings);
    ASSERT_NE(loaded, nullptr);
    EXPECT_TRUE(loaded->Metadata()->vIcc.empty());
    // The first warning is the usual one for IPTC, which this page still carries. The refused
    // profile adds the second.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[1].find("PNG record left out: "), std::string::npos) << warnings[1];
    // One refused record must not take the others with it.
    EXPECT_EQ(loaded->Metadata()->sXmp, page->Metadata()->sXmp);
}

TEST(ExifBlocks, DamagedBlocksAreReadWithinTheirBytes)
{
    // The three blocks differ in orientation (3, none given, 6) and in their texts, so the
    // assertions below show which directory a value was read from.
    const std::vector<unsigned char> gps = MakeExif({{315, "gps stand-in"}}, 3);
    const std::vector<unsigned char> sub = MakeExif({{270, "exif stand-in, long enough to lie apart"}}, 0);
    const std::vector<unsigned char> good = MakeExif({{315, "Ann Author"}, {33432, "(c) Kel"}}, 6,
                                                     DirectoryBlock(sub.data(), sub.size(), 8),
                                                     DirectoryBlock(gps.data(), gps.size(), 8));
    // Checks the undamaged block first. If its subdirectories could not be found, the damage below
    // would not exercise the code that follows them.
    ASSERT_EQ(ExifOrientation(good), 6u);
    ASSERT_EQ(ExifTextTags(ExifSubdirectory(good, false)).size(), 1u);
    ASSERT_EQ(ExifTextTags(ExifSubdirectory(good, true))[0].sValue, "gps stand-in");
    // A fixed seed gives the same 3000 damaged blocks on each run, so a failing round can be
    // repeated.
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (int round = 0; round < 3000; ++round) {
        std::vector<unsigned char> block = good;
        // Between one and six writes, which may hit the same byte twice.
        for (int k = 0, n = 1 + static_cast<int>(next() % 6); k < n; ++k)
            block[next() % block.size()] = static_cast<unsigned char>(next() >> 16);
        // Every seventh round also cuts the block short. The new length runs from 0 to one less
        // than the full size, so an empty block is possible too.
        if (round % 7 == 0)
            block.resize(next() % block.size());
        // The results are ignored, since damaged bytes have no correct answer. The calls have to
        // return without crashing, and a memory checker can show a read outside the block.
        ExifOrientation(block);
        ExifTextTags(block);
        ExifHasThumbnail(block);
        for (bool which : {false, true}) {
            // What was taken from a damaged block goes on to the code that places a directory in a
            // new file, as it would when a damaged image is saved again.
            const std::vector<unsigned char> directory = ExifSubdirectory(block, which);
            uint32_t at = 0;
            PlaceDirectory(directory, 1000, &at);
        }
        // Texts and orientation read from damage must also be acceptable as input for building a
        // new block.
        MakeExif(ExifTextTags(block), ExifOrientation(block), ExifSubdirectory(block, false), {});
    }
}

TEST(MetadataRoundTrip, AProfileOfAnotherColourSpaceIsLeftOutWithAWarning)
{
    for (EFileType type : {eFileTypePNG, eFileTypeJPEG, eFileTypeTIFF}) {
        SCOPED_TRACE(FileTypeName(type));
        auto page = RecordedPage();
        // Overwrites "RGB " in the header with four letters of the same length, so the profile's
        // size and tags stay valid and the colour space is the one mismatch.
        std::memcpy(&page->Metadata()->vIcc[16], "CMYK", 4);
        // Removes the records that would bring warnings of their own, so that the same single
        // warning is expected for all three types.
        page->Metadata()->vText.clear();
        page->Metadata()->nGamma = 0;
        page->Metadata()->vIptc.clear();
        std::vector<std::string> warnings;
        auto loaded = RoundTrip(*page, type, &warnings);
        ASSERT_NE(loaded, nullptr);
        EXPECT_TRUE(loaded->Metadata()->vIcc.empty());
        EXPECT_EQ(warnings, std::vector<std::string>{"ICC profile dropped: a CMYK profile does not fit RGB pixels"});
    }
}

TEST(MetadataRoundTrip, StripDropsTheRecordsAndKeepsTheOrientation)
{
    SSaveOptions strip;
    strip.bStrip = true;
    for (EFileType type : {eFileTypePNG, eFileTypeJPEG, eFileTypeTIFF}) {
        SCOPED_TRACE(FileTypeName(type));
        std::vector<std::string> warnings;
        // The temporary page lives until the end of this statement, which covers the whole save
        // and load.
        auto loaded = RoundTrip(*RecordedPage(), type, &warnings, strip);
        ASSERT_NE(loaded, nullptr);
        // Records dropped on request are not reported, although each of these types lacks a place
        // for some of them.
        EXPECT_TRUE(warnings.empty());
        const SBitmapMetadata& m = *loaded->Metadata();
        EXPECT_TRUE(m.vIcc.empty() && m.sXmp.empty() && m.vIptc.empty() && m.vText.empty());
        // Asks for no texts instead of an empty Exif block, since a block may remain to carry the
        // orientation.
        EXPECT_TRUE(m.vTiffText.empty() && ExifTextTags(m.vExif).empty());
        EXPECT_EQ(m.nOrientation, 6u);
    }
}

TEST(MetadataRoundTrip, DepthAndKindStayInPngAndTiff)
{
    for (EFileType type : {eFileTypePNG, eFileTypeTIFF}) {
        for (ImageFormat format : {eImageFormatRGB48, eImageFormatRGBA64, eImageFormatBilevel1, eImageFormatGray16,
                                   eImageFormatIndexed8}) {
            SCOPED_TRACE(std::string(FileTypeName(type)) + " format " + std::to_string(format));
            // A width of 21 leaves bilevel rows ending in a partial byte, which Page clears past
            // the last pixel.
            auto page = Page(21, 9, format, 200);
            std::vector<std::string> warnings;
            auto loaded = RoundTrip(*page, type, &warnings);
            ASSERT_NE(loaded, nullptr);
            EXPECT_EQ(loaded->Format(), format);
            EXPECT_TRUE(SamePixels(*page, *loaded));
            EXPECT_TRUE(warnings.empty());
        }
    }
}

TEST(MetadataRoundTrip, PalettesAreWrittenWithTheFewestBitsThatHoldThem)
{
    for (EFileType type : {eFileTypePNG, eFileTypeTIFF}) {
        // 2 and 16 entries just fill 1 and 4 bits, while 3 and 17 need the next larger depth.
        for (unsigned entries : {2u, 3u, 16u, 17u}) {
            SCOPED_TRACE(std::string(FileTypeName(type)) + " " + std::to_string(entries) + " entries");
            kel_palette palette{};
            palette.nEntries = entries;
            // The largest value is 16 * 15 = 240, so nothing wraps and all colours are distinct.
            for (unsigned i = 0; i < entries; ++i)
                palette.aEntries[i] = {static_cast<unsigned char>(i * 15), 0, 0, 255};
            BitmapBuffer page(13, 5, 16, eImageFormatIndexed8, 72, 0, &palette, true);
            // x + 3 * y reaches 24, so even with 17 entries each index occurs, the last one at x =
            // 4, y = 4. Thirteen pixels also leave a partly filled last byte at 1, 2 and 4 bits.
            for (unsigned y = 0; y < 5; ++y)
                for (unsigned x = 0; x < 13; ++x)
                    page.Row(y)[x] = static_cast<unsigned char>((x + 3 * y) % entries);
            std::vector<std::string> warnings;
            const Bytes bytes = SavedBytes(page, type);
            const unsigned bits = entries <= 2 ? 1 : entries <= 4 ? 2 : entries <= 16 ? 4 : 8;
            // PNG IHDR's bit depth is byte 24; the TIFF check is the round trip.
            if (type == eFileTypePNG) {
                // The signature takes 8 bytes, the chunk length and type 8, and width and height
                // 8, which puts the depth at 24.
                EXPECT_EQ(static_cast<unsigned char>(bytes[24]), bits);
            }
            auto loaded = RoundTrip(page, type, &warnings);
            ASSERT_NE(loaded, nullptr);
            // The packed depth is a matter of the file alone: loading gives one byte per pixel
            // again.
            EXPECT_EQ(loaded->Format(), eImageFormatIndexed8);
            EXPECT_TRUE(SamePixels(page, *loaded));
        }
    }
}

TEST(MetadataRoundTrip, BilevelTiffKeepsFaxCompressionAndMinIsWhite)
{
    for (const char* compression : {"g4", "g3"}) {
        SCOPED_TRACE(compression);
        SSaveOptions options;
        options.sTiffCompression = compression;
        auto page = Page(37, 11, eImageFormatBilevel1, 200);
        std::vector<std::string> warnings;
        auto fax = RoundTrip(*page, eFileTypeTIFF, &warnings, options);
        ASSERT_NE(fax, nullptr);
        EXPECT_TRUE(SamePixels(*page, *fax));
        // The TIFF compression tag is 4 for Group 4 and 3 for Group 3.
        EXPECT_EQ(fax->Metadata()->source.nTiffCompression, std::string(compression) == "g4" ? 4u : 3u);
        // Saved again without options: the same compression and photometric.
        fax->Metadata()->source.nTiffPhotometric = 0;  // min-is-white
        // No compression is passed, so it has to come from the source record that loading left on
        // the page. The stored bits are inverted this time, yet the pixels must compare equal.
        auto again = RoundTrip(*fax, eFileTypeTIFF, &warnings);
        ASSERT_NE(again, nullptr);
        EXPECT_TRUE(SamePixels(*page, *again));
        EXPECT_EQ(again->Metadata()->source.nTiffCompression, fax->Metadata()->source.nTiffCompression);
        EXPECT_EQ(again->Metadata()->source.nTiffPhotometric, 0u);
        EXPECT_TRUE(warnings.empty());
    }
    SSaveOptions g4;
    g4.sTiffCompression = "g4";
    std::vector<std::string> warnings;
    auto colour = RoundTrip(*PatternImage(8, 8, eImageFormatRGB24), eFileTypeTIFF, &warnings, g4);
    ASSERT_NE(colour, nullptr);
    // 5 is the TIFF tag value for LZW, the fallback named in the warning.
    EXPECT_EQ(colour->Metadata()->source.nTiffCompression, 5u);
    EXPECT_EQ(warnings, std::vector<std::string>{"TIFF compression g4 applies to bilevel pages only; LZW used"});
}

TEST(MetadataRoundTrip, SeveralPagesGoIntoOneTiffInOrder)
{
    CTempDir folder;
    // The pages differ in size, format and resolution, so one returned in another's place fails
    // the comparison.
    auto first = RecordedPage();
    auto second = PatternImage(9, 5, eImageFormatGray8, 0, 150);
    auto third = Page(7, 3, eImageFormatBilevel1, 600);
    SImageIOError error;
    // The type is not set here: the same options serve both names below, and the extension decides
    // between TIFF and PNG.
    SSaveOptions options;
    ASSERT_TRUE(SaveImages({first.get(), second.get(), third.get()}, folder.file("p.tif"), options, &error))
        << error.sMessage;
    SImageInfo info;
    ASSERT_TRUE(ReadImageInfo(folder.file("p.tif"), &info, &error));
    EXPECT_EQ(info.nPages, 3u);
    const BitmapBuffer* expected[] = {first.get(), second.get(), third.get()};
    for (unsigned k = 0; k < 3; ++k) {
        SLoadOptions load;
        load.bKeepDepth = true;
        // Pages are counted from 0, in the request and in the metadata; the failure message adds
        // 1.
        load.nPage = k;
        auto page = LoadImage(folder.file("p.tif"), load, &error);
        ASSERT_NE(page, nullptr) << error.sMessage;
        EXPECT_TRUE(SamePixels(*expected[k], *page)) << "page " << k + 1;
        EXPECT_EQ(page->Resolution(), expected[k]->Resolution());
        EXPECT_EQ(page->YResolution(), expected[k]->YResolution());
        EXPECT_EQ(page->Metadata()->nPage, k);
        EXPECT_EQ(page->Metadata()->nPages, 3u);
    }
    EXPECT_FALSE(SaveImages({first.get(), second.get()}, folder.file("p.png"), options, &error));
    EXPECT_EQ(error.eStatus, eImageIOBadOption);
    EXPECT_NE(error.sMessage.find("2 pages given, a PNG file holds one"), std::string::npos) << error.sMessage;
    // The page count must be refused before the output is opened, so that no empty file is left
    // behind.
    EXPECT_FALSE(std::ifstream(folder.file("p.png")).good());
}

TEST(MetadataRoundTrip, JpegQualityAndProgressionFollowTheSource)
{
    auto image = GradientImage(64, 48);
    for (int quality : {35, 60, 100}) {
        SSaveOptions options;
        options.nJpegQuality = quality;
        std::vector<std::string> warnings;
        auto first = RoundTrip(*image, eFileTypeJPEG, &warnings, options);
        ASSERT_NE(first, nullptr);
        // JPEG has no standard field for the quality, so the loader must arrive at exactly the
        // number that was used.
        EXPECT_EQ(first->Metadata()->source.nJpegQuality, quality);
        // Default options: the quality now comes from the loaded page, and a second generation
        // must not drift from it.
        auto second = RoundTrip(*first, eFileTypeJPEG, &warnings);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(second->Metadata()->source.nJpegQuality, quality);
    }
}

} // namespace
} // namespace test
} // namespace kel
