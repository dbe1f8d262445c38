// Files written by ImageMagick's convert and by libvips, made in a temporary
// folder at test time.
#include "ImageIOTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kel {
namespace test {
namespace {

using namespace imageio;

// Checks the loader against files that other programs wrote, and the saver against what convert
// reads. A test has Make run shell commands in the fixture's temporary folder, then loads the
// results by name and compares size, format, resolution or pixels. Expected pixels are either
// computed from the colour in the command or taken from raw bytes that convert decoded from the
// same file. Make has to come before the loads, which depend on its files.
class CToolFiles : public ::testing::Test {
protected:
    // Runs command in the temporary folder; skips the test when program is missing.
    void Make(const std::string& program, const std::string& command)
    {
        if (!HaveProgram(program))
            GTEST_SKIP() << program << " is not installed";
        // The shell changes into the folder first, so the commands can use bare file names. The
        // quotes keep a path with spaces in one piece.
        ASSERT_TRUE(Shell("cd '" + m_folder.path() + "' && " + command)) << command;
    }
    // For files that should load: a failure is reported here with its message, and null is
    // returned. Pages count from 0.
    std::unique_ptr<BitmapBuffer> Load(const std::string& name, bool keepKind = false, unsigned page = 0)
    {
        SLoadOptions options;
        options.bKeepKind = keepKind;
        options.nPage = page;
        SImageIOError error;
        auto image = LoadImage(m_folder.file(name), options, &error);
        EXPECT_NE(image, nullptr) << error.sMessage;
        return image;
    }
    // Checks as many channels as expected lists, starting with the first. The offset follows the
    // buffer's own format, so x = 10 is byte 30 in RGB24 and byte 40 in RGBA32.
    static void ExpectPixel(const BitmapBuffer& image, unsigned x, unsigned y, std::vector<int> expected,
                            int tolerance = 0)
    {
        const unsigned char* p = image.Row(y) + x * (image.Bpp() / 8);
        for (size_t c = 0; c < expected.size(); ++c)
            EXPECT_NEAR(p[c], expected[c], tolerance) << "channel " << c << " at " << x << "," << y;
    }

    CTempDir m_folder;
};

TEST_F(CToolFiles, ConvertResolutionIsReadFromEveryType)
{
    for (const char* name : {"x.png", "x.tif", "x.jpg"}) {
        SCOPED_TRACE(name);
        Make("convert", std::string("convert -size 64x32 xc:red -units PixelsPerInch -density 300 ") + name);
        auto image = Load(name);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->Width(), 64u);
        EXPECT_EQ(image->Height(), 32u);
        EXPECT_EQ(image->Format(), eImageFormatRGB24);
        EXPECT_EQ(image->Resolution(), 300);
        // The tolerance of 2 is for the JPEG; the loop uses it for all three types.
        ExpectPixel(*image, 10, 10, {255, 0, 0}, 2);
    }
    // Dots per centimetre: 118.11 per cm is 300 per inch.
    for (const char* name : {"cm.png", "cm.tif", "cm.jpg"}) {
        // 118.11 * 2.54 is 299.9994, so the loader must round to reach 300; truncation would give
        // 299.
        Make("convert", std::string("convert -size 8x8 xc:red -units PixelsPerCentimeter -density 118.11 ") + name);
        auto image = Load(name);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->Resolution(), 300) << name;
    }
}

TEST_F(CToolFiles, ConvertKindsLoadAsRgbOrKeepTheirKind)
{
    Make("convert", "convert -size 4x4 'xc:rgb(50%,25%,75%)' -depth 16 PNG48:deep.png && "
                    "convert -size 4x4 xc:gray40 -define png:color-type=0 -depth 8 grey.png && "
                    "convert -size 4x4 xc:red xc:blue +append PNG8:palette.png && "
                    "convert -size 4x4 'xc:rgba(255,0,0,0.5)' PNG32:alpha.png");
    auto deep = Load("deep.png");
    ASSERT_NE(deep, nullptr);
    // 50%, 25% and 75% of 255 are 127.5, 63.75 and 191.25. The tolerance of 1 absorbs the rounding
    // from 16 to 8 bits.
    ExpectPixel(*deep, 1, 1, {128, 64, 191}, 1);
    // 16-bit colour isn't among the kinds kept, unlike 16-bit grey, so this gives RGB24 even when
    // the kind is asked for.
    EXPECT_EQ(Load("deep.png", true)->Format(), eImageFormatRGB24);

    auto grey = Load("grey.png");
    ASSERT_NE(grey, nullptr);
    EXPECT_EQ(grey->Format(), eImageFormatRGB24);
    // gray40 is 40% of 255, which is 102.
    ExpectPixel(*grey, 0, 0, {102, 102, 102}, 1);
    auto keptGrey = Load("grey.png", true);
    ASSERT_NE(keptGrey, nullptr);
    EXPECT_EQ(keptGrey->Format(), eImageFormatGray8);

    auto palette = Load("palette.png", true);
    ASSERT_NE(palette, nullptr);
    ASSERT_EQ(palette->Format(), eImageFormatIndexed8);
    // The order of the palette is up to the encoder, so the colours are looked up through the
    // indexes. Two 4-pixel squares side by side make columns 0 to 3 red and 4 to 7 blue.
    const kel_palette::SEntry left = palette->Palette()->aEntries[palette->Row(0)[0]];
    const kel_palette::SEntry right = palette->Palette()->aEntries[palette->Row(0)[7]];
    EXPECT_EQ((std::vector<int>{left.R, left.G, left.B, right.R, right.G, right.B}),
              (std::vector<int>{255, 0, 0, 0, 0, 255}));
    ExpectPixel(*Load("palette.png"), 7, 3, {0, 0, 255});

    auto onWhite = Load("alpha.png");
    ASSERT_NE(onWhite, nullptr);
    // Half-transparent red on white: red stays 255, while green and blue get the white that shows
    // through, 255 - 128 = 127.
    ExpectPixel(*onWhite, 2, 2, {255, 127, 127}, 1);
    auto rgba = Load("alpha.png", true);
    ASSERT_NE(rgba, nullptr);
    EXPECT_EQ(rgba->Format(), eImageFormatRGBA32);
    ExpectPixel(*rgba, 2, 2, {255, 0, 0, 128}, 1);
}

TEST_F(CToolFiles, ConvertTiffAndJpegKindsConvertToRgb)
{
    // g4.grey is convert's own decoding of g4.tif as one byte per pixel, the reference for the
    // rows below.
    Make("convert", "convert -size 8x8 xc:red -colorspace CMYK cmyk.jpg && "
                    "convert -size 8x8 xc:red -colorspace CMYK -depth 8 cmyk.tif && "
                    "convert -size 8x8 xc:red -colorspace CMYK -depth 16 cmyk16.tif && "
                    "convert -size 8x4 'xc:rgb(10%,50%,90%)' -define tiff:endian=msb -depth 16 msb16.tif && "
                    "convert -size 37x11 xc:white -fill black -draw 'rectangle 3,2 20,8' -monochrome "
                    "-compress Group4 g4.tif && convert g4.tif -depth 8 gray:g4.grey && "
                    "convert -size 4x4 'xc:rgba(0,0,255,0.25)' alpha.tif && "
                    "convert -size 4x4 'xc:graya(50%,0.5)' -define png:color-type=4 greyalpha.png");
    ExpectPixel(*Load("cmyk.jpg"), 4, 4, {255, 0, 0}, 2);
    ExpectPixel(*Load("cmyk.tif"), 4, 4, {255, 0, 0});
    // 10%, 50% and 90% of 255 round to 26, 128 and 230. Reading the bytes in the wrong order would
    // show clearly: 10% of 65535 is about 6554, or 0x199A, whose low byte is 154.
    ExpectPixel(*Load("msb16.tif"), 4, 2, {26, 128, 230});
    auto bilevel = Load("g4.tif", true);
    ASSERT_NE(bilevel, nullptr);
    EXPECT_EQ(bilevel->Format(), eImageFormatGray8);
    const std::string grey = ReadFile(m_folder.file("g4.grey"));
    ASSERT_EQ(grey.size(), 37u * 11);
    for (unsigned y = 0; y < 11; ++y)
        EXPECT_EQ(0, std::memcmp(bilevel->Row(y), grey.data() + 37 * y, 37)) << "row " << y;
    // Pixel 10,5 lies inside the rectangle from 3,2 to 20,8 and so must be black, which pins down
    // the polarity of the bilevel data independently of convert's output.
    EXPECT_EQ(bilevel->Row(5)[10], 0);
    // An opacity of 0.25 is about 64 of 255, so white adds 191 to red and green, and blue stays at
    // 255.
    ExpectPixel(*Load("alpha.tif"), 1, 1, {191, 191, 255}, 1);
    ExpectPixel(*Load("alpha.tif", true), 1, 1, {0, 0, 255, 64}, 1);
    ExpectPixel(*Load("greyalpha.png"), 1, 1, {191, 191, 191}, 1);
    // Grey with alpha comes back as four channels, with the grey value repeated in the first
    // three.
    ExpectPixel(*Load("greyalpha.png", true), 1, 1, {128, 128, 128, 128}, 1);

    // libtiff's RGBA reader has no 16-bit CMYK.
    SImageIOError error;
    // Calls LoadImage directly, because the fixture's Load would count the expected null as a
    // failure.
    EXPECT_EQ(LoadImage(m_folder.file("cmyk16.tif"), SLoadOptions(), &error), nullptr);
    EXPECT_EQ(error.eStatus, eImageIOUnsupported) << error.sMessage;
}

TEST_F(CToolFiles, ConvertInterlacedPngAndProgressiveJpegLoad)
{
    // The later commands read adam7.png, so the raw reference and the progressive JPEG show the
    // same picture and can both be compared with it.
    Make("convert", "convert -size 45x23 gradient:red-blue -interlace PNG -depth 8 adam7.png && "
                    "convert adam7.png -depth 8 rgb:adam7.rgb && "
                    "convert adam7.png -interlace JPEG -quality 95 progressive.jpg");
    auto adam7 = Load("adam7.png");
    ASSERT_NE(adam7, nullptr);
    const std::string rgb = ReadFile(m_folder.file("adam7.rgb"));
    // Checked before the rows are compared, since a short file would make memcmp read past the end
    // of the string.
    ASSERT_EQ(rgb.size(), 45u * 23 * 3);
    for (unsigned y = 0; y < 23; ++y)
        EXPECT_EQ(0, std::memcmp(adam7->Row(y), rgb.data() + 45 * 3 * y, 45 * 3)) << "row " << y;
    auto progressive = Load("progressive.jpg");
    ASSERT_NE(progressive, nullptr);
    EXPECT_LT(MeanAbsoluteError(*adam7, *progressive), 2.0);
}

TEST_F(CToolFiles, ConvertTwoPageTiffLoadsEitherPage)
{
    Make("convert", "convert -size 8x6 xc:red xc:blue two.tif");
    SImageInfo info;
    SImageIOError error;
    ASSERT_TRUE(ReadImageInfo(m_folder.file("two.tif"), &info, &error)) << error.sMessage;
    EXPECT_EQ(info.nPages, 2u);
    ExpectPixel(*Load("two.tif"), 0, 0, {255, 0, 0});
    // Page 1 is the second page, and 7,5 is the last pixel of its 8 x 6.
    ExpectPixel(*Load("two.tif", false, 1), 7, 5, {0, 0, 255});
    SLoadOptions third;
    third.nPage = 2;
    EXPECT_EQ(LoadImage(m_folder.file("two.tif"), third, &error), nullptr);
    EXPECT_EQ(error.eStatus, eImageIONoSuchPage);
    // nPage counts from 0 but the message from 1, so a request for index 2 is reported as page 3.
    EXPECT_EQ(error.sMessage, m_folder.file("two.tif") + ": no such page (page 3 requested, the file has 2)");
}

TEST_F(CToolFiles, VipsFilesLoadWithTheirResolution)
{
    // vips takes resolution in pixels per millimetre: 11.811 is 300 per inch.
    Make("vips", "vips black black.png 20 10 && "
                 "vips copy black.png lzw.tif[compression=lzw] --xres 11.811 --yres 11.811 && "
                 "vips copy black.png deflate.tif[compression=deflate,tile] --xres 23.622 --yres 23.622 && "
                 "vips copy black.png q.jpg[Q=90] --xres 2.835 --yres 2.835");
    auto black = Load("black.png", true);
    ASSERT_NE(black, nullptr);
    EXPECT_EQ(black->Format(), eImageFormatGray8);
    EXPECT_EQ(black->Width(), 20u);
    EXPECT_EQ(black->Height(), 10u);
    ExpectPixel(*black, 19, 9, {0});
    const struct {
        const char* pName;
        int nDpi;
    } files[] = {{"lzw.tif", 300}, {"deflate.tif", 600}, {"q.jpg", 72}};
    for (const auto& file : files) {
        auto image = Load(file.pName);
        ASSERT_NE(image, nullptr) << file.pName;
        EXPECT_EQ(image->Resolution(), file.nDpi) << file.pName;
        ExpectPixel(*image, 5, 5, {0, 0, 0}, 1);
    }
}

TEST_F(CToolFiles, OurFilesReadBackInConvert)
{
    Make("convert", "true");
    auto image = PatternImage(6, 4, eImageFormatRGB24, 0, 300);
    for (const char* name : {"ours.png", "ours.tif", "ours.ppm"}) {
        SImageIOError error;
        ASSERT_TRUE(SaveImage(*image, m_folder.file(name), SSaveOptions(), &error)) << error.sMessage;
        Make("convert", std::string("convert ") + name + " -depth 8 " + name + ".rgb");
        const std::string rgb = ReadFile(m_folder.file(std::string(name) + ".rgb"));
        ASSERT_EQ(rgb.size(), 6u * 4 * 3) << name;
        // Compares the last of the 4 rows: it starts at byte 3 * 18 = 54 of the 72 and has 18
        // bytes. An error in the row length earlier in the file would move it.
        EXPECT_EQ(0, std::memcmp(rgb.data() + 3 * 6 * 3, image->Row(3), 18)) << name;
    }
}

} // namespace
} // namespace test
} // namespace kel
