// Broken, hostile and unsupported files: each load fails with the right
// status and a message naming the file and the fault, writes nothing to
// stderr, and refuses over-limit sizes before any large allocation.
#include "ImageIOTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/resource.h>

namespace kel {
namespace test {
namespace {

using namespace imageio;

// A PNG of an RGB image with the given IHDR size and IDAT content, CRCs valid.
Bytes CraftedPng(uint32_t width, uint32_t height, const Bytes& idat)
{
    // The byte strings are given with their lengths because they contain zero bytes, at which a
    // plain C string would end. Since the chunk checksums are valid, a load fails on the size or
    // on the compressed data and not on a checksum.
    return Bytes("\x89PNG\r\n\x1a\n", 8) +
           PngChunk("IHDR", BigEndian(width) + BigEndian(height) + Bytes("\x08\x02\x00\x00\x00", 5)) +
           PngChunk("IDAT", idat) + PngChunk("IEND", "");
}

// A little-endian one-strip grey TIFF with the given size, sample kind,
// compression and strip bytes.
Bytes CraftedTiff(uint32_t width, uint32_t height, uint16_t bits, uint16_t sampleFormat, uint16_t compression,
                  const Bytes& strip)
{
    struct SEntry {
        uint16_t nTag, nType;
        uint32_t nValue;
    };
    // The strip lies behind the 8-byte header, the 2-byte entry count, ten entries of 12 bytes and
    // the 4-byte offset of the next directory: 8 + 2 + 120 + 4 = 134. Another entry changes the 10
    // here and the count written below.
    const uint32_t stripOffset = 8 + 2 + 10 * 12 + 4;
    // TIFF wants the entries in ascending tag order. RowsPerStrip (278) is the full height, which
    // makes the image one strip, and StripByteCounts (279) is the true length of the bytes given,
    // even if the size claims more.
    const SEntry entries[] = {{256, 4, width},       {257, 4, height},           {258, 3, bits},
                              {259, 3, compression}, {262, 3, 1},                {273, 4, stripOffset},
                              {277, 3, 1},           {278, 4, height},           {279, 4, uint32_t(strip.size())},
                              {339, 3, sampleFormat}};
    Bytes out = Bytes("II*\0", 4) + LittleEndian(8, 4) + LittleEndian(10, 2);
    // An entry has a value field of four bytes. A SHORT (type 3) takes the first two in a
    // little-endian file and is padded with two zero bytes; a LONG (type 4) fills the field.
    for (const SEntry& e : entries)
        out += LittleEndian(e.nTag, 2) + LittleEndian(e.nType, 2) + LittleEndian(1, 4) +
               LittleEndian(e.nValue, e.nType == 3 ? 2 : 4) + (e.nType == 3 ? Bytes(2, '\0') : Bytes());
    return out + LittleEndian(0, 4) + strip;
}

// A saved JPEG with its frame header changed: byte offset from the SOF0 length.
Bytes PatchedJpeg(const Bytes& jpeg, size_t offset, const Bytes& value)
{
    Bytes out = jpeg;
    // The offset counts from the length field, which follows the two marker bytes. The precision
    // is then at 2, the height at 3 and the width at 5. The replacement has the length of what it
    // replaces, so nothing behind it moves.
    const size_t sof = out.find("\xFF\xC0");
    out.replace(sof + 2 + offset, value.size(), value);
    return out;
}

// The entropy-coded data of a saved JPEG overwritten in its middle.
Bytes GarbledJpeg(const Bytes& jpeg)
{
    Bytes out = jpeg;
    const size_t sos = out.find("\xFF\xDA");
    // The segment length is big-endian and includes its own two bytes, so the coded data starts at
    // the marker plus 2 plus that length.
    const size_t start = sos + 2 + (uint8_t(out[sos + 2]) << 8 | uint8_t(out[sos + 3]));
    // Starts a third of the way in and changes every seventh byte, so the first rows decode well.
    // The last two bytes, the end marker, stay intact, and the file cannot be taken for one that
    // was cut short.
    for (size_t i = start + (out.size() - start) / 3; i < out.size() - 2; i += 7)
        out[i] = static_cast<char>(0xFF ^ i);
    return out;
}

// One broken file and what its load has to report. sFault is compared as the start of the text, so
// a case may leave out the details that a decoding library words itself.
struct SBadFile {
    std::string sName;
    Bytes bytes;
    EImageIOStatus eStatus;
    std::string sFault;  // part of the message after "test.img: "
};

std::vector<SBadFile> BadFiles()
{
    auto image = PatternImage(40, 30, eImageFormatRGB24);
    const Bytes png = SavedBytes(*image, eFileTypePNG);
    const Bytes tiff = SavedBytes(*image, eFileTypeTIFF, "lzw");
    const Bytes jpeg = SavedBytes(*image, eFileTypeJPEG);
    const Bytes pnm = SavedBytes(*image, eFileTypePNM);
    std::vector<SBadFile> files = {{"empty", "", eImageIOTruncated, "truncated file (empty file)"},
                                   {"unknown magic", "GIF89a....", eImageIOUnknownType, "unknown file type"},
                                   {"PAM is not PNM", "P7\nWIDTH 1\n", eImageIOUnknownType, "unknown file type"}};
    // nHeader is a cut length that falls within the header of the file type. Together with the cut
    // at half the size and the one near the end, it gives three places where the data can run out.
    const struct {
        const char* pName;
        const Bytes& bytes;
        size_t nHeader;
    } valid[] = {{"PNG", png, 20}, {"TIFF", tiff, 6}, {"JPEG", jpeg, 30}, {"PNM", pnm, 6}};
    for (const auto& v : valid) {
        const std::string name = v.pName;
        // A JPEG without the last byte lacks only its end marker, which loads:
        // its cut goes into the coded data.
        const size_t last = name == "JPEG" ? v.bytes.size() - 16 : v.bytes.size() - 1;
        for (size_t cut : {v.nHeader, v.bytes.size() / 2, last})
            files.push_back({name + " cut at " + std::to_string(cut), v.bytes.substr(0, cut), eImageIOTruncated,
                             "truncated file"});
        files.push_back({name + " wrong magic", "X" + v.bytes.substr(1), eImageIOUnknownType, "unknown file type"});
    }

    Bytes badCrc = png;
    const size_t idat = png.find("IDAT");
    // A PNG chunk stores its length in the four bytes before its type. The lower two suffice here,
    // because the 40 x 30 RGB image has just 3630 bytes even before compression.
    const size_t idatLength = uint8_t(png[idat - 2]) << 8 | uint8_t(png[idat - 1]);
    // The checksum follows the 4 bytes of the type and the data. The exclusive or with a value
    // other than 0 is sure to change its first byte.
    badCrc[idat + 4 + idatLength] ^= 0x55;
    files.push_back({"PNG bad IDAT CRC", badCrc, eImageIOCorrupt, "corrupt file (IDAT: CRC error)"});
    // CraftedPng computes a correct checksum over these bytes, so the chunk is accepted and the
    // fault appears when the data is decompressed.
    files.push_back({"PNG garbage compressed data", CraftedPng(4, 4, Bytes("\x78\x9c\xff\xff\xff\xff\x00\x11", 8)),
                     eImageIOCorrupt, "corrupt file"});
    files.push_back({"PNG IHDR 100000 x 100000", CraftedPng(100000, 100000, "x"), eImageIOTooLarge,
                     "image too large (100000 x 100000 exceeds the 65535-pixel limit)"});
    // Both sides are below 65535, so the limit on the number of pixels has to catch this one:
    // 40000 * 40000 = 1.6 billion against 500 million.
    files.push_back({"PNG IHDR 40000 x 40000", CraftedPng(40000, 40000, "x"), eImageIOTooLarge,
                     "image too large (40000 x 40000 = 1600000000 pixels exceeds the limit of 500000000)"});

    // One more than the largest side allowed. In 32 bits 65536 * 65536 wraps to 0, so a product
    // computed that way would look harmless.
    files.push_back({"TIFF 65536 x 65536", CraftedTiff(65536, 65536, 8, 1, 1, Bytes(16, '\0')), eImageIOTooLarge,
                     "image too large (65536 x 65536 exceeds the 65535-pixel limit)"});
    files.push_back({"TIFF 0 x 10", CraftedTiff(0, 10, 8, 1, 1, Bytes(16, '\0')), eImageIOCorrupt, "corrupt file"});
    // The directory records a strip of 100 bytes at offset 134. Cut to 200 bytes, the file holds
    // 66 of them, so the recorded strip reaches past the end of the file.
    files.push_back({"TIFF short strip", CraftedTiff(100, 100, 8, 1, 1, Bytes(100, '\0')).substr(0, 200),
                     eImageIOTruncated, "truncated file (TIFF image data ends after the end of the file)"});
    files.push_back({"TIFF garbage deflate data", CraftedTiff(8, 8, 8, 1, 8, Bytes(64, '\xAB')), eImageIOCorrupt,
                     "corrupt file"});
    files.push_back({"TIFF unknown compression", CraftedTiff(2, 2, 8, 1, 60000, Bytes(4, '\0')), eImageIOUnsupported,
                     "unsupported image (TIFF compression 60000 is not available)"});
    // The 16 bytes are exactly 2 * 2 samples of 32 bits, so the data is complete and the sample
    // kind is the one reason to refuse the file.
    files.push_back({"TIFF float samples", CraftedTiff(2, 2, 32, 3, 1, Bytes(16, '\0')), eImageIOUnsupported,
                     "unsupported image"});

    // Four bytes from offset 3 on overwrite height and width together. The expected limit is
    // 65500, lower than the 65535 of the other types.
    files.push_back({"JPEG SOF 65535 x 65535", PatchedJpeg(jpeg, 3, "\xFF\xFF\xFF\xFF"), eImageIOTooLarge,
                     "image too large (65535 x 65535 exceeds the 65500-pixel limit)"});
    files.push_back({"JPEG SOF 0 x 30", PatchedJpeg(jpeg, 3, Bytes(2, '\0')), eImageIOCorrupt, "corrupt file"});
    files.push_back({"JPEG 12-bit precision", PatchedJpeg(jpeg, 2, "\x0C"), eImageIOUnsupported, "unsupported image"});
    files.push_back({"JPEG garbage entropy data", GarbledJpeg(jpeg), eImageIOCorrupt, "corrupt file"});

    files.push_back({"PNM P6 100000 100000 255", "P6 100000 100000 255\n", eImageIOTooLarge,
                     "image too large (100000 x 100000 exceeds the 65535-pixel limit)"});
    // 4 x 4 samples of one byte need 16 bytes and the text supplies 10, the two numbers that the
    // message must name.
    files.push_back({"PNM P5 short data", "P5 4 4 255\n0123456789", eImageIOTruncated,
                     "truncated file (PNM data ends before the image: 10 of 16 bytes)"});
    files.push_back({"PNM maxval 0", "P5 1 1 0\n\x00", eImageIOCorrupt, "corrupt file (PNM maxval 0"});
    // The first sample, 0x10 = 16, is within the maxval of 100. The second, 0x65 = 101, exceeds it
    // by one.
    files.push_back({"PNM sample over maxval", "P5 2 1 100\n\x10\x65", eImageIOCorrupt,
                     "corrupt file (a PNM sample exceeds the maxval)"});
    files.push_back({"PNM text garbage", "P3 1 1 255 1 two 3", eImageIOCorrupt, "corrupt file (a PNM number is expected)"});
    // Three of the four samples are there, so the text ends where a number should follow. That is
    // truncated, whereas a word in place of a number, as in the case above, is corrupt.
    files.push_back({"PNM text ends early", "P2 2 2 255 1 2 3", eImageIOTruncated, "truncated file"});
    return files;
}

TEST(BadFiles, FailWithStatusAndMessageAndNothingOnStderr)
{
    for (const SBadFile& file : BadFiles()) {
        SCOPED_TRACE(file.sName);
        // A broken file has to be refused with the same status and message whether or not the
        // options ask to keep the image kind.
        for (bool keepKind : {false, true}) {
            SLoadOptions options;
            options.bKeepKind = keepKind;
            SImageIOError error;
            std::unique_ptr<BitmapBuffer> image;
            // The load runs inside the capture, so that whatever a decoding library prints on its
            // own is collected and can be checked to be empty.
            const std::string printed = CaptureStderr([&] { image = Load(file.bytes, &error, options); });
            EXPECT_EQ(image, nullptr);
            EXPECT_EQ(error.eStatus, file.eStatus) << error.sMessage;
            // rfind with position 0 looks for a match at the very start, which makes this a test
            // for a prefix: the file name, then the fault.
            EXPECT_EQ(error.sMessage.rfind("test.img: " + file.sFault, 0), 0u) << error.sMessage;
            EXPECT_EQ(printed, "");
        }
    }
}

TEST(BadFiles, OverLimitFilesAreRefusedBeforeAnyLargeAllocation)
{
    // 256 MiB of address space for the whole process. The smallest image in question, 65536 x
    // 65536 at one byte per pixel, would need 4 GiB, so an attempt to allocate it fails and yields
    // another status.
    const rlim_t c_nAddressSpace = rlim_t(256) << 20;
    for (const SBadFile& file : BadFiles()) {
        if (file.eStatus != eImageIOTooLarge)
            continue;
        SCOPED_TRACE(file.sName);
        // The limit applies to the whole process, and lowering the hard limit cannot be undone
        // without privileges. It is therefore set in a child, which hands the load status back as
        // its result.
        const int status = InChild([&] {
            const rlimit limit{c_nAddressSpace, c_nAddressSpace};
            // Returning 100 makes a failure to set the limit visible as a wrong status; otherwise
            // the test could pass without a limit in force.
            if (::setrlimit(RLIMIT_AS, &limit) != 0)
                return 100;
            SImageIOError error;
            SImageInfo info;
            Load(file.bytes, &error);
            return int(error.eStatus);
        });
        EXPECT_EQ(status, eImageIOTooLarge);
    }
}

TEST(BadFiles, CustomLimitsAreKept)
{
    const Bytes png = SavedBytes(*PatternImage(40, 30, eImageFormatRGB24), eFileTypePNG);
    const Bytes pnm = SavedBytes(*PatternImage(40, 30, eImageFormatRGB24), eFileTypePNM);
    // The limits are inclusive. The 40 x 30 image has 1200 pixels: a maximum of 1200 lets it in
    // and 1199 does not. In the same way 40 x 30 is accepted as the largest size, while a width of
    // 39 or a height of 29 is refused.
    const struct {
        unsigned nMaxWidth, nMaxHeight;
        uint64_t nMaxPixels;
        EImageIOStatus eStatus;
    } cases[] = {{65535, 65535, 1200, eImageIOOk},
                 {65535, 65535, 1199, eImageIOTooLarge},
                 {40, 30, 1200, eImageIOOk},
                 {39, 65535, 1200, eImageIOTooLarge},
                 {65535, 29, 1200, eImageIOTooLarge}};
    // PNG and PNM are both tried, so that the limits from the options are seen to reach more than
    // one decoder.
    for (const auto& c : cases)
        for (const Bytes* bytes : {&png, &pnm}) {
            SLoadOptions options;
            options.limits.nMaxWidth = c.nMaxWidth;
            options.limits.nMaxHeight = c.nMaxHeight;
            options.limits.nMaxPixels = c.nMaxPixels;
            SImageIOError error;
            auto image = Load(*bytes, &error, options);
            EXPECT_EQ(error.eStatus, c.eStatus) << c.nMaxWidth << " " << c.nMaxHeight << " " << c.nMaxPixels;
            // Image and status must agree: an image comes back exactly when the status is
            // eImageIOOk.
            EXPECT_EQ(image != nullptr, c.eStatus == eImageIOOk);
        }
}

TEST(BadFiles, MissingFilesFoldersAndAbsentPagesAreNamed)
{
    CTempDir folder;
    SImageIOError error;
    EXPECT_EQ(LoadImage(folder.file("none.png"), SLoadOptions(), &error), nullptr);
    EXPECT_EQ(error.eStatus, eImageIOOpenFailed);
    EXPECT_EQ(error.sMessage, folder.file("none.png") + ": cannot open file (No such file or directory)");
    // A folder exists but holds no image data, and it is reported with the same status as a file
    // that cannot be opened.
    EXPECT_EQ(LoadImage(folder.path(), SLoadOptions(), &error), nullptr);
    EXPECT_EQ(error.eStatus, eImageIOOpenFailed);
    SImageInfo info;
    EXPECT_FALSE(ReadImageInfo(folder.file("none.png"), &info, &error));
    EXPECT_EQ(error.eStatus, eImageIOOpenFailed);

    SLoadOptions second;
    // Pages count from 0 here, so this asks for the second page of files that have a single one.
    // The types without pages of their own must refuse it as well, instead of returning their one
    // image.
    second.nPage = 1;
    for (EFileType type : {eFileTypePNG, eFileTypeTIFF, eFileTypeJPEG, eFileTypePNM}) {
        EXPECT_EQ(Load(SavedBytes(*PatternImage(3, 3, eImageFormatRGB24), type), &error, second), nullptr);
        EXPECT_EQ(error.eStatus, eImageIONoSuchPage) << error.sMessage;
    }
}

TEST(BadFiles, FixturesThatOnceMisledADecoderFail)
{
    const struct {
        const char* pName;
        EImageIOStatus eStatus;
    } fixtures[] = {
        // libtiff calls it an I/O error of a tag: the file is cut inside the
        // directory's values.
        {"tiff-values-past-end.tif", eImageIOTruncated},
        // libjpeg only warns and hands back a damaged image.
        {"jpeg-garbled-entropy-data.jpg", eImageIOCorrupt},
    };
    for (const auto& fixture : fixtures) {
        const std::string path = std::string(KEL_IMAGEIO_FIXTURES) + "/" + fixture.pName;
        // Checked first, because a missing fixture would otherwise fail later with a status that
        // looks like a fault of the decoder.
        ASSERT_TRUE(FileExists(path)) << path;
        SImageIOError error;
        std::unique_ptr<BitmapBuffer> image;
        const std::string printed = CaptureStderr([&] { image = LoadImage(path, SLoadOptions(), &error); });
        EXPECT_EQ(image, nullptr) << fixture.pName;
        EXPECT_EQ(error.eStatus, fixture.eStatus) << error.sMessage;
        // The check ends at the opening parenthesis: path and status text are fixed, while the
        // detail behind them may come from the decoding library and is left open.
        EXPECT_EQ(error.sMessage.rfind(path + ": " + StatusText(fixture.eStatus) + " (", 0), 0u) << error.sMessage;
        EXPECT_EQ(printed, "") << fixture.pName;
    }
}

} // namespace
} // namespace test
} // namespace kel
