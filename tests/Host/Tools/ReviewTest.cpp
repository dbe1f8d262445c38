// The review page's parts, in-process: the region finder, the pictures, the
// page's escaping and order, the atomic write and the worker's Lua function.
#include "ImageIO.h"
#include "LuaBitmap.h"
#include "Review.h"
#include "TestSupport.h"
#include "ToolTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace kel {
namespace tools {
namespace {

using test::CTempDir;
using test::FolderEntries;
using test::FileExists;
using test::LoadImageFile;

// Builds a 24-bit RGB page whose three bytes per pixel follow from the position: x * 7, y * 5 and
// x + y, each cut to 8 bits. Neighbouring pixels therefore differ, so a crop taken one pixel off
// fails the byte comparison in the picture test.
std::unique_ptr<BitmapBuffer> Page(unsigned width, unsigned height)
{
    auto image = std::make_unique<BitmapBuffer>(
        width, height, static_cast<unsigned>(BitmapBuffer::DefaultStride(width, eImageFormatRGB24)),
        eImageFormatRGB24, 300, 0, nullptr, true);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            unsigned char* p = image->Row(y) + 3 * x;
            p[0] = static_cast<unsigned char>(x * 7);
            p[1] = static_cast<unsigned char>(y * 5);
            p[2] = static_cast<unsigned char>(x + y);
        }
    return image;
}

// Starts from a fresh Page of the same size and overwrites its pattern row by row. It copies 3 *
// width bytes a row and leaves any padding at the row's end alone, so the source must be 24-bit
// RGB as well.
std::unique_ptr<BitmapBuffer> Copy(const BitmapBuffer& image)
{
    auto copy = Page(image.Width(), image.Height());
    for (unsigned y = 0; y < image.Height(); ++y)
        std::memcpy(copy->Row(y), image.Row(y), 3 * image.Width());
    return copy;
}

// Flips one bit of the pixel's middle byte, which is enough to count the pixel as changed.
// Touching the same pixel twice restores it, so tests that expect an exact number must touch each
// pixel once.
void Touch(BitmapBuffer& image, unsigned x, unsigned y)
{
    image.Row(y)[3 * x + 1] ^= 0x40;
}

TEST(ReviewRegionTest, AgreesWithCountingEveryWindow)
{
    // Scattered changes, windows narrower, wider and taller than the image:
    // the sliding count must match a plain count of every position.
    std::mt19937 random(12345);
    const auto before = Page(37, 23);
    auto after = Copy(*before);
    // Draws may repeat and cancel out, and the compiler chooses which of the two arguments is
    // drawn first. The expected count is therefore taken from the images below and not assumed to
    // be 120.
    for (int i = 0; i < 120; ++i)
        Touch(*after, random() % 37, random() % 23);
    // 50x4 is wider than the 37x23 image, 6x40 is taller, 64x64 is both, and 37x23 fits in exactly
    // one position.
    const unsigned windows[][2] = {{1, 1}, {5, 3}, {8, 8}, {37, 1}, {1, 23}, {50, 4}, {6, 40},
                                   {37, 23}, {64, 64}};
    for (const auto& win : windows) {
        // The expected window is cut to the image: 50x4 becomes 37x4, which leaves one column
        // position and 20 row positions, 0 to 19.
        const unsigned w = std::min(win[0], 37u), h = std::min(win[1], 23u);
        uint64_t best = 0;
        unsigned bx = 0, by = 0;
        for (unsigned y = 0; y + h <= 23; ++y)
            for (unsigned x = 0; x + w <= 37; ++x) {
                uint64_t n = 0;
                // A pixel adds one however many of its three bytes differ.
                for (unsigned yy = y; yy < y + h; ++yy)
                    for (unsigned xx = x; xx < x + w; ++xx)
                        n += std::memcmp(before->Row(yy) + 3 * xx, after->Row(yy) + 3 * xx, 3) != 0;
                // The strict comparison keeps the first of equal windows in reading order, rows
                // before columns. With >= the last one would win and the position checks below
                // would fail on ties.
                if (n > best) {
                    best = n;
                    bx = x;
                    by = y;
                }
            }
        // The finder gets the uncut size, so it has to limit the window to the image itself.
        const SReviewRegion r = FindMostChangedRegion(*before, *after, win[0], win[1]);
        EXPECT_EQ(r.nChanged, best) << win[0] << "x" << win[1];
        EXPECT_EQ(r.nX, bx) << win[0] << "x" << win[1];
        EXPECT_EQ(r.nY, by) << win[0] << "x" << win[1];
        EXPECT_EQ(r.nWidth, w);
        EXPECT_EQ(r.nHeight, h);
    }
}

TEST(ReviewRegionTest, FindsTheClusterAndKeepsTheFirstOfEqualWindows)
{
    const auto before = Page(300, 200);
    auto after = Copy(*before);
    // A lone change, a dense cluster at the bottom right, a lone change.
    Touch(*after, 3, 3);
    // Every second column from 270 to 298 over 20 rows gives 20 * 15 = 300 changed pixels, all of
    // which fit into one 64x64 window.
    for (unsigned y = 180; y < 200; ++y)
        for (unsigned x = 270; x < 300; x += 2)
            Touch(*after, x, y);
    Touch(*after, 120, 40);
    SReviewRegion r = FindMostChangedRegion(*before, *after, 64, 64);
    EXPECT_EQ(r.nChanged, 20u * 15u);
    EXPECT_LE(r.nX, 270u);
    // The last touched column is 298, so the window must reach at least 299. In a 300 pixel wide
    // image that leaves 235 or 236 as its left edge.
    EXPECT_GE(r.nX + r.nWidth, 299u);
    EXPECT_GE(r.nY + r.nHeight, 200u);
    // Row 199 belongs to the cluster, so a window 64 high can only start at 200 - 64 = 136.
    EXPECT_EQ(r.nY, 136u);  // the first rows that hold the whole cluster

    // Two equal windows: the one first in reading order.
    auto twice = Copy(*before);
    Touch(*twice, 250, 10);
    Touch(*twice, 10, 150);
    r = FindMostChangedRegion(*before, *twice, 4, 4);
    EXPECT_EQ(r.nChanged, 1u);
    // The first 4x4 window to reach the change at (250, 10) starts at row 10 - 3 = 7 and column
    // 250 - 3 = 247. The change at (10, 150) lies further left, but rows are compared before
    // columns.
    EXPECT_EQ(r.nY, 7u);
    EXPECT_EQ(r.nX, 247u);

    // Nothing changed: the top left, with nothing in it.
    r = FindMostChangedRegion(*before, *before, 64, 64);
    EXPECT_EQ(r.nChanged, 0u);
    EXPECT_EQ(r.nX, 0u);
    EXPECT_EQ(r.nY, 0u);
}

TEST(ReviewRegionTest, ImagesThatDoNotMatchGiveNoRegion)
{
    // One partner differs by a single row, the other has the same size but one byte per pixel.
    // Either difference alone must be enough to refuse the pair.
    const auto a = Page(30, 20);
    const auto b = Page(30, 21);
    BitmapBuffer grey(30, 20, 32, eImageFormatGray8, 300, 0, nullptr, true);
    for (const BitmapBuffer* other : {static_cast<const BitmapBuffer*>(b.get()),
                                      static_cast<const BitmapBuffer*>(&grey)}) {
        const SReviewRegion r = FindMostChangedRegion(*a, *other, 8, 8);
        // A width of 0 is how the finder says that there is no region; it has no separate error
        // result.
        EXPECT_EQ(r.nWidth, 0u);
        EXPECT_EQ(r.nChanged, 0u);
    }
    std::string error;
    SReviewImages images;
    CTempDir dir;
    EXPECT_FALSE(WriteReviewImages(*a, *b, dir.path(), "x", &images, &error));
    EXPECT_NE(error.find("do not match"), std::string::npos) << error;
    // The refusal must leave no picture behind, not even the thumbnail.
    EXPECT_TRUE(FolderEntries(dir.path()).empty());
}

TEST(ReviewImagesTest, WritesTheThumbnailAndTheRegionEnlarged)
{
    CTempDir dir;
    const auto before = Page(600, 400);
    auto after = Copy(*before);
    // The changed block is 40 wide and 30 high, so it fits whole into the 64 pixel window and all
    // 1200 changes are counted.
    for (unsigned y = 300; y < 330; ++y)
        for (unsigned x = 100; x < 140; ++x)
            Touch(*after, x, y);
    SReviewImages images;
    std::string error;
    ASSERT_TRUE(WriteReviewImages(*before, *after, dir.path(), "0001-page", &images, &error))
        << error;
    // The expected names stand in sorted order because the whole listing is compared at once; a
    // leftover temporary file would show up here too.
    EXPECT_EQ(FolderEntries(dir.path()),
              (std::vector<std::string>{"0001-page-after.png", "0001-page-before.png",
                                        "0001-page-mask.png"}));
    EXPECT_EQ(images.sMask, "0001-page-mask.png");
    EXPECT_EQ(images.region.nChanged, 30u * 40u);
    EXPECT_EQ(images.region.nWidth, c_nReviewWindow);
    // A 64 pixel window enlarged 4 times gives the 256 pixel crops checked further down.
    EXPECT_EQ(images.nZoom, 4u);

    // The thumbnail: scaled to fit, changed blocks magenta, a blue frame.
    const auto mask = LoadImageFile(dir.file(images.sMask));
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->Width(), 200u);  // 600 / 3
    // Both sides shrink by the same factor of 3. 400 / 3 is 133.3, and the incomplete last block
    // still gets its own row, hence 134.
    EXPECT_EQ(mask->Height(), 134u);
    EXPECT_EQ(images.nMaskWidth, mask->Width());
    EXPECT_EQ(images.nMaskHeight, mask->Height());
    const unsigned char magenta[3] = {255, 0, 255}, blue[3] = {0, 102, 255};
    // Thumbnail pixel (40, 105) stands for columns 120 to 122 and rows 315 to 317, well inside the
    // changed block. Pixel (20, 20) stands for columns and rows 60 to 62, where nothing changed.
    EXPECT_EQ(std::memcmp(mask->Row(105) + 3 * 40, magenta, 3), 0);
    EXPECT_NE(std::memcmp(mask->Row(20) + 3 * 20, magenta, 3), 0);
    unsigned framed = 0;
    for (unsigned y = 0; y < mask->Height(); ++y)
        for (unsigned x = 0; x < mask->Width(); ++x)
            framed += std::memcmp(mask->Row(y) + 3 * x, blue, 3) == 0;
    // The window is 64 / 3, a little over 21 thumbnail pixels on a side, so its outline must come
    // to more than four sides of 20. The bound is loose so that the frame's exact place stays
    // free.
    EXPECT_GT(framed, 4u * 20u);

    // The crops: every image pixel a 4 x 4 block of itself, nothing smoothed.
    for (const auto& pair : {std::make_pair(images.sBefore, before.get()),
                             std::make_pair(images.sAfter, after.get())}) {
        const auto crop = LoadImageFile(dir.file(pair.first));
        ASSERT_TRUE(crop);
        ASSERT_EQ(crop->Width(), 256u);
        ASSERT_EQ(crop->Height(), 256u);
        // Each crop pixel is traced back by integer division: crop pixel (5, 9) must equal the
        // page's pixel one right of and two below the region's corner. The ASSERT ends the test at
        // the first mismatch, which avoids up to 65536 failure messages.
        for (unsigned y = 0; y < 256; ++y)
            for (unsigned x = 0; x < 256; ++x)
                ASSERT_EQ(std::memcmp(crop->Row(y) + 3 * x,
                                      pair.second->Row(images.region.nY + y / 4) +
                                          3 * (images.region.nX + x / 4),
                                      3),
                          0)
                    << pair.first << " " << x << "," << y;
    }

}

TEST(ReviewImagesTest, UnchangedOrTinyPages)
{
    CTempDir dir;
    const auto page = Page(10, 6);
    SReviewImages images;
    std::string error;
    ASSERT_TRUE(WriteReviewImages(*page, *page, dir.path(), "same", &images, &error)) << error;
    // With no change there is nothing to enlarge, so only the thumbnail is written and the crop
    // names stay empty.
    EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"same-mask.png"});
    EXPECT_TRUE(images.sBefore.empty());

    auto after = Copy(*page);
    // The last pixel of the page changes, at the very corner of the only window that fits.
    Touch(*after, 9, 5);
    ASSERT_TRUE(WriteReviewImages(*page, *after, dir.path(), "tiny", &images, &error)) << error;
    // The window shrinks to the 10x6 page and the zoom rises to 16, so the crops measure 10 * 16 =
    // 160 by 6 * 16 = 96.
    EXPECT_EQ(images.region.nWidth, 10u);
    EXPECT_EQ(images.region.nHeight, 6u);
    EXPECT_EQ(images.nZoom, 16u);
    const auto crop = LoadImageFile(dir.file("tiny-after.png"));
    ASSERT_TRUE(crop);
    EXPECT_EQ(crop->Width(), 160u);
    EXPECT_EQ(crop->Height(), 96u);

    // A stem that would leave the folder or need quoting is refused.
    for (const char* stem : {"../x", "a/b", ".hidden", "", "a b"}) {
        EXPECT_FALSE(WriteReviewImages(*page, *after, dir.path(), stem, &images, &error)) << stem;
    }
    // A missing folder is an error here and is not created; the message has to name it.
    EXPECT_FALSE(WriteReviewImages(*page, *after, dir.file("absent"), "x", &images, &error));
    EXPECT_NE(error.find(dir.file("absent")), std::string::npos) << error;

    // A picture that cannot be written takes the others of its set along.
    CTempDir other;
    // A folder that already has the picture's name makes just this one write fail, while the
    // others of the set could succeed.
    ASSERT_EQ(mkdir(other.file("p-after.png").c_str(), 0700), 0);
    EXPECT_FALSE(WriteReviewImages(*page, *after, other.path(), "p", &images, &error));
    EXPECT_NE(error.find("p-after.png"), std::string::npos) << error;
    // The one entry left is the folder made above: the mask and the other crop must be gone, so a
    // set is either complete or absent.
    EXPECT_EQ(FolderEntries(other.path()), std::vector<std::string>{"p-after.png"});
}

TEST(ReviewImagesTest, DiscardTakesOnlyThePicturesOfTheGivenFiles)
{
    CTempDir dir;
    // The first five names belong to the stem 0002-x: three finished pictures and two temporary
    // ones, which have a leading dot and a six character ending. The rest come close: 0002-xy
    // merely begins with the same letters, the notes are no picture, and "short" has five
    // characters.
    const std::vector<std::string> all = {
        "0002-x-mask.png", "0002-x-before.png", "0002-x-after.png", ".0002-x-mask.png.Ab12Cd",
        ".0002-x-after.png.zzzzzz", "0002-xy-mask.png", ".0002-xy-mask.png.Ab12Cd",
        "0003-y-mask.png", "0002-x-notes.txt", ".0002-x-mask.png.short", "index.html"};
    for (const std::string& name : all)
        test::WriteFile(dir.file(name), "x");
    // A stem without any pictures is allowed in the list and must not keep the others from being
    // removed.
    DiscardReviewImages(dir.path(), {"0002-x", "0009-absent"});
    EXPECT_EQ(FolderEntries(dir.path()),
              (std::vector<std::string>{".0002-x-mask.png.short", ".0002-xy-mask.png.Ab12Cd",
                                        "0002-x-notes.txt", "0002-xy-mask.png", "0003-y-mask.png",
                                        "index.html"}));
    // There is no result to check; the call just has to return quietly when the folder does not
    // exist.
    DiscardReviewImages(dir.file("absent"), {"0002-x"});
}

// The link climbs from the page's folder to the last folder both paths share and goes down from
// there. From /w/a/b/review to /w/out/x/p.png they share /w, so three "../" come first.
TEST(ReviewLinkTest, RelativeAndEncoded)
{
    // Paths are compared by whole components, so /w/review2 does not count as lying inside
    // /w/review. In the last case a raw # or ? would end the path of the link, and the two UTF-8
    // bytes of the accented letter are encoded one by one.
    const struct {
        const char* szDir;
        const char* szTarget;
        const char* szLink;
    } cases[] = {
        {"/w/review", "/w/out/p01.png", "../out/p01.png"},
        {"/w/review", "/w/review/p.png", "p.png"},
        {"/w/a/b/review", "/w/out/x/p.png", "../../../out/x/p.png"},
        {"/", "/p.png", "p.png"},
        {"/w/review", "/p.png", "../../p.png"},
        {"/w/review", "/w/review2/p.png", "../review2/p.png"},
        {"/w/p", "/w/p", "../p"},  // a file named as the folder's own name
        {"/w/r", "/w/o/a b#c?d%e\"<'>\xC3\xA9.png",
         "../o/a%20b%23c%3Fd%25e%22%3C%27%3E%C3%A9.png"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReviewLink(c.szDir, c.szTarget), c.szLink) << c.szDir << " " << c.szTarget;
}

TEST(ReviewStemTest, PlainUniqueNames)
{
    // The index counts from 0 and the printed number from 1, padded to four digits. Folders and
    // the extension are dropped.
    EXPECT_EQ(ReviewStem(0, "scans/box 1/p01.tif"), "0001-p01");
    // Each unfit character becomes one underscore, so the name keeps its length. Only the last
    // extension goes; the earlier dot is replaced like the others.
    EXPECT_EQ(ReviewStem(6, "a<b>&\"c\n.d.png"), "0007-a_b___c__d");
    // A name that starts with its only dot has no extension to drop, so the dot turns into an
    // underscore and the rest stays.
    EXPECT_EQ(ReviewStem(99, "/x/.png"), "0100-_png");
    // Nothing follows the slash, so the number stands alone without a hyphen. Four digits are the
    // minimum, not a limit.
    EXPECT_EQ(ReviewStem(12344, "dir/"), "12345");
    EXPECT_EQ(ReviewStem(0, "-"), "0001-stdin");
    // The prefix "0001-" takes 5 characters and the name is cut to 48, so long input names cannot
    // make the picture names too long.
    EXPECT_EQ(ReviewStem(0, std::string(100, 'x') + ".png").size(), 5u + 48u);
}

TEST(ReviewJsonTest, FactsComeBackFromTheStepsFields)
{
    SReviewImages im;
    ASSERT_TRUE(ReviewImagesFromJson(
        R"({"maskwidth":200,"maskheight":134,"cropwidth":256,"cropheight":256,"zoom":4,)"
        R"("x":100,"y":280,"width":64,"height":64,"changed":1200,"mask":"0001-p-mask.png",)"
        R"("before":"0001-p-before.png","after":"0001-p-after.png"})",
        &im));
    EXPECT_EQ(im.sMask, "0001-p-mask.png");
    EXPECT_EQ(im.sAfter, "0001-p-after.png");
    EXPECT_EQ(im.nMaskHeight, 134u);
    EXPECT_EQ(im.region.nY, 280u);
    EXPECT_EQ(im.region.nChanged, 1200u);
    // This part lacks the opening brace and the ending, so that each tail below completes it into
    // one whole text with a single thing wrong.
    const std::string fine = R"("maskwidth":1,"maskheight":1,"cropwidth":0,"cropheight":0,)"
                             R"("zoom":0,"x":0,"y":0,"width":1,"height":1,"changed":0)";
    ASSERT_TRUE(ReviewImagesFromJson("{" + fine + R"(,"mask":"m.png"})", &im));
    // im still holds the crop names of the first parse, so an empty name shows that a new parse
    // does not leave old values standing.
    EXPECT_TRUE(im.sBefore.empty());
    const char* bad[] = {
        R"(,"mask":"../m.png"})",                       // leaves the folder
        R"(,"mask":"a b.png"})",                        // needs quoting
        R"(})",                                         // no thumbnail
        R"(,"mask":"m.png","before":"b.png"})",         // one crop of two
        R"(,"mask":"m.png","x":-1})",                   // no such place
        R"(,"mask":"m.png","y":1.5})",
        R"(,"mask":7})",
        R"(,"mask":"m.png")",                           // cut short
        R"(,"mask":"m.png"} trailing)",
    };
    for (const char* tail : bad)
        EXPECT_FALSE(ReviewImagesFromJson("{" + fine + tail, &im)) << tail;
    // Well-formed JSON is not enough: the top level must be an object.
    EXPECT_FALSE(ReviewImagesFromJson("[1, 2]", &im));
}

TEST(ReviewJsonTest, StepFieldsAsPeopleReadThem)
{
    SReviewStep step;
    ASSERT_TRUE(ReviewStepFromJson(
        "register", "red +0.50 px",
        R"({"bands":[{"red":[0.5,-0.25],"confidence":0.912345}],"applied":true,)"
        R"( "note":"caf\u00e9 \"q\" \ud83d\udcc4\n","count":12345678,"none":null,"empty":{}})",
        &step));
    EXPECT_EQ(step.sName, "register");
    EXPECT_EQ(step.sSummary, "red +0.50 px");
    // Fields keep the order of the JSON text, and keys lose their quotes. 0.912345 is shortened to
    // four decimals, while the whole number 12345678 keeps all its digits.
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"bands", "[{red: [0.5, -0.25], confidence: 0.9123}]"},
        {"applied", "true"},
        {"note", "caf\xC3\xA9 \"q\" \xF0\x9F\x93\x84\n"},
        {"count", "12345678"},
        {"none", "null"},
        {"empty", "{}"}};
    EXPECT_EQ(step.vFields, fields);
    // Each text breaks the JSON grammar in one place, such as a comma before the closing brace,
    // half a surrogate pair or a number with a leading zero.
    for (const char* bad : {"", "[]", "{", R"({"a":})", R"({"a":1,})", R"({"a":"\ud800"})",
                            R"({"a":01x})", R"({"a":tru})"})
        EXPECT_FALSE(ReviewStepFromJson("s", "", bad, &step)) << bad;
    // A hundred nested arrays that never close: the parser must answer false and not fail on the
    // depth.
    std::string deep = "{\"a\":";
    for (int i = 0; i < 100; ++i)
        deep += "[";
    EXPECT_FALSE(ReviewStepFromJson("s", "", deep, &step));
}

TEST(ReviewJsonTest, StepsOfAnEntry)
{
    SReviewEntry e;
    AddReviewStep(&e, "fringe", "", R"({"pixels_corrected":12})");
    // A step whose fields cannot be read is still kept with its name and summary; just its field
    // list stays empty.
    AddReviewStep(&e, "register", "shifted", "not json");
    EXPECT_FALSE(e.bImages);
    // The step with this name is not listed among the others. Its fields fill e.images and set
    // bImages, which is why vSteps holds two entries after three calls.
    AddReviewStep(&e, c_szReviewStep, "",
                  R"({"maskwidth":9,"maskheight":9,"cropwidth":0,"cropheight":0,"zoom":0,)"
                  R"("x":0,"y":0,"width":9,"height":9,"changed":0,"mask":"0001-a-mask.png"})");
    EXPECT_TRUE(e.bImages);
    EXPECT_EQ(e.images.sMask, "0001-a-mask.png");
    ASSERT_EQ(e.vSteps.size(), 2u);
    EXPECT_EQ(e.vSteps[0].vFields,
              (std::vector<std::pair<std::string, std::string>>{{"pixels_corrected", "12"}}));
    EXPECT_EQ(e.vSteps[1].sSummary, "shifted");
    EXPECT_TRUE(e.vSteps[1].vFields.empty());
    // The time itself changes with each run, so only the length of the text is compared.
    EXPECT_EQ(ReviewTimeNow().size(), std::string("2026-12-24 04:05 UTC").size());
}

TEST(ReviewHtmlTest, EscapesEveryName)
{
    // Line breaks and tabs turn into visible symbols. Bytes that are not valid UTF-8 are replaced
    // one for one by U+FFFD, so the four bytes of a code point above the limit give four marks.
    const struct {
        const char* szIn;
        const char* szOut;
    } cases[] = {
        {"plain.png", "plain.png"},
        {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
        {"a&b \"c\" 'd'", "a&amp;b &quot;c&quot; &#39;d&#39;"},
        {"line\nbreak\ttab", "line\u240Abreak\u2409tab"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x84", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x84"},
        {"bad\xFF", "bad\xEF\xBF\xBD"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong '/'
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // cut short
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
    };
    for (const auto& c : cases)
        EXPECT_EQ(HtmlEscape(c.szIn), c.szOut) << c.szIn;
    // The length is passed explicitly because a plain C string would end at the zero byte.
    EXPECT_EQ(HtmlEscape(std::string("a\0b", 3)), "a\u2400b");
}

// Makes an entry for a file that went through, with made-up picture names and no files behind
// them. The status keeps its default, which the page counts as written; a caller that needs a
// failed or skipped entry sets eStatus itself.
SReviewEntry Written(const std::string& name, uint64_t changed, uint64_t pixels)
{
    SReviewEntry e;
    e.sInput = "in/" + name;
    e.sOutput = "out/" + name;
    e.nChanged = changed;
    e.nPixels = pixels;
    e.nDpi = 300;
    e.sDpiSource = "file";
    e.bImages = true;
    e.images.sMask = name + "-mask.png";
    e.images.nMaskWidth = 20;
    e.images.nMaskHeight = 30;
    e.images.sBefore = name + "-before.png";
    e.images.sAfter = name + "-after.png";
    e.images.nZoom = 4;
    return e;
}

TEST(ReviewPageTest, FailedFirstThenTheMostChanged)
{
    // The changed shares are 1 %, 50 %, 0.6 % and 0 %. The third has the most changed pixels but a
    // smaller share than the first, so sorting by count would give a different order.
    std::vector<SReviewEntry> entries = {Written("few", 10, 1000), Written("most", 500, 1000),
                                         Written("big-but-little", 600, 100000),
                                         Written("none", 0, 1000)};
    entries[3].images.sBefore.clear();
    entries[3].images.sAfter.clear();
    SReviewEntry failed;
    failed.sInput = "in/broken.png";
    failed.eStatus = eReviewFailed;
    failed.sMessage = "in/broken.png: truncated file";
    entries.push_back(failed);
    SReviewEntry skipped;
    skipped.sInput = "in/kept.png";
    skipped.eStatus = eReviewSkipped;
    // Inserting at the front moves each entry up by one. The crops of "none" are therefore cleared
    // before this at index 3, and index 2 below means "most".
    entries.insert(entries.begin(), skipped);
    SReviewStep step;
    step.sName = "register";
    step.sSummary = "red +0.5 px";
    step.vFields = {{"red", "[0.5, 0]"}, {"confidence", "0.9"}};
    entries[2].vSteps.push_back(step);

    const std::string page = MakeReviewPage(entries, "2026-12-24 05:00 UTC");
    std::vector<size_t> at;
    for (const char* name : {"in/broken.png", "in/most", "in/few", "in/big-but-little", "in/none",
                             "in/kept.png"}) {
        // The opening tag and the closing "<" tie the search to the name cell, so the same path
        // inside a message or a link does not match.
        at.push_back(page.find(std::string("<div class=\"name\">") + name + "<"));
        EXPECT_NE(at.back(), std::string::npos) << name;
    }
    // Rising positions prove the order of the rows: failed, then by falling share, then unchanged,
    // then skipped.
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << page;
    EXPECT_NE(page.find("in/broken.png: truncated file"), std::string::npos);
    // 10 + 500 + 600 + 0 = 1110 changed out of 103000 pixels is 1.08 %. Failed and skipped files
    // add nothing, and "3 of 4" leaves out the written file without changes. A narrow no-break
    // space separates the thousands.
    EXPECT_NE(page.find("6 files:</b> 4 written, <span class=\"bad\"><b>1 failed</b></span>, 1 "
                        "skipped &middot; 1\u202F110 pixels corrected (1.08 %) on 3 of 4 files"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<b>register</b> red +0.5 px<div class=\"sub\">red [0.5, 0]; "
                        "confidence 0.9</div>"),
              std::string::npos);
    EXPECT_NE(page.find("nothing changed"), std::string::npos);
    EXPECT_NE(page.find("Run 2026-12-24 05:00 UTC."), std::string::npos);
}

TEST(ReviewPageTest, TheHeaderGivesTheBatchsOwnTime)
{
    // Four files of 1.5 s each, run side by side in 2.5 s: the page says 2.5 s.
    std::vector<SReviewEntry> entries;
    for (const char* name : {"a", "b", "c", "d"}) {
        entries.push_back(Written(name, 10, 1000));
        entries.back().dSeconds = 1.5;
    }
    EXPECT_NE(MakeReviewPage(entries, "", 2.5).find(" &middot; 2.5 s</p>"), std::string::npos);
    // Without the batch's time, the files' own times added up.
    EXPECT_NE(MakeReviewPage(entries, "").find(" &middot; 6.0 s</p>"), std::string::npos);
}

TEST(ReviewPageTest, LongBatchesLoadLaterPicturesLazily)
{
    std::vector<SReviewEntry> entries;
    // The counts fall from 1000 to 956 over equal page sizes, so sorting keeps this order. Row n
    // of the page is then p(99 + n).
    for (int i = 0; i < 45; ++i)
        entries.push_back(Written("p" + std::to_string(100 + i), 1000 - i, 10000));
    const std::string page = MakeReviewPage(entries, "");
    const std::string::size_type first = page.find("loading=\"lazy\"");
    ASSERT_NE(first, std::string::npos);
    // Row 41 (p140) is the first; the rows above load at once.
    EXPECT_GT(first, page.find("<div class=\"name\">in/p140<"));
    EXPECT_LT(first, page.find("<div class=\"name\">in/p141<"));
    size_t lazy = 0;
    for (auto at = first; at != std::string::npos; at = page.find("loading=\"lazy\"", at + 1))
        ++lazy;
    // Rows 41 to 45 hold three pictures each: the thumbnail and the two crops.
    EXPECT_EQ(lazy, 5u * 3u);
}

TEST(ReviewPageTest, HostileNamesStayText)
{
    // Markup goes into each text an entry can carry: the input, the output, the link and the
    // message, in a written entry as well as a failed one.
    SReviewEntry e = Written("x", 5, 100);
    e.sInput = "</td><script>alert(1)</script>\n\"'&.png";
    e.sOutput = "out/<b>.png";
    e.sOutputLink = ReviewLink("/r", "/r/out/<b>.png");
    e.sMessage = "<i>warning</i>";
    SReviewEntry f;
    f.sInput = "<img src=http://example.com/x.png>";
    f.eStatus = eReviewFailed;
    f.sMessage = f.sInput + ": <bad>";
    const std::string page = MakeReviewPage({e, f}, "");
    // The page uses tags such as <b> itself, so each searched piece includes enough of the hostile
    // text to be unmistakable.
    for (const char* raw : {"<script>alert", "<b>.png", "<i>warning", "<img src=http", "<bad>",
                            "\n\"'&.png"})
        EXPECT_EQ(page.find(raw), std::string::npos) << raw;
    EXPECT_NE(page.find("&lt;/td&gt;&lt;script&gt;alert(1)&lt;/script&gt;\u240A&quot;&#39;&amp;"
                        ".png"),
              std::string::npos);
    // Nothing from elsewhere: every src is a plain name beside the page.
    // The one link, to the output, relative and encoded.
    EXPECT_NE(page.find("&rarr; <a href=\"out/%3Cb%3E.png\">out/&lt;b&gt;.png</a>"),
              std::string::npos);
    // The second search starts just past the first hit, so finding nothing means the page has one
    // link at most.
    EXPECT_EQ(page.find("href=", page.find("href=") + 1), std::string::npos);
    EXPECT_EQ(page.find("url("), std::string::npos);
    EXPECT_EQ(page.find("@import"), std::string::npos);
    EXPECT_EQ(page.find("<link"), std::string::npos);
    // The value starts 6 characters after the match, the length of the searched text, and ends at
    // the next quote. Without a colon or slash among the allowed characters it cannot point to
    // another folder or host.
    for (size_t at = page.find(" src=\""); at != std::string::npos;
         at = page.find(" src=\"", at + 1)) {
        const std::string src = page.substr(at + 6, page.find('"', at + 6) - at - 6);
        EXPECT_EQ(src.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                        "0123456789-_."),
                  std::string::npos)
            << src;
    }
}

TEST(ReviewPageTest, WritesAtomically)
{
    CTempDir dir;
    std::string error;
    ASSERT_TRUE(WriteReviewPage(dir.path(), {Written("a", 1, 10)}, "", &error)) << error;
    // Any temporary file used for the write must be gone once the page is in place.
    EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"index.html"});
    const std::string first = test::ReadFile(dir.file("index.html"));
    EXPECT_NE(first.find("in/a"), std::string::npos);
    // A second run into the same folder replaces the earlier page and adds no second file.
    ASSERT_TRUE(WriteReviewPage(dir.path(), {Written("b", 1, 10)}, "", &error)) << error;
    EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"index.html"});
    EXPECT_NE(test::ReadFile(dir.file("index.html")).find("in/b"), std::string::npos);

    EXPECT_FALSE(WriteReviewPage(dir.file("absent"), {}, "", &error));
    // The message gives the page's full path followed by the system's own error text.
    EXPECT_EQ(error, dir.file("absent") + "/index.html: No such file or directory");
    EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"index.html"});
}

TEST(ReviewLuaTest, ReviewFunctionWritesAndReports)
{
    CTempDir dir;
    test::CLuaState L;
    ASSERT_TRUE(lua::OpenKelBitmap(L));
    // The worker's function becomes the global "review", and the folder the global "dir", so that
    // each script run in this state can use them.
    lua_pushcfunction(L, LuaWriteReviewImages);
    lua_setglobal(L, "review");
    lua_pushstring(L, dir.path().c_str());
    lua_setglobal(L, "dir");
    // run gives back the error text, or an empty string on success. A failed assert inside the
    // script therefore shows up in this comparison with its own message.
    EXPECT_EQ(L.run(R"(
        local kelbitmap = require "kelbitmap"
        local a = kelbitmap.new(100, 80)
        local b = a:copy()
        b:set(70, 60, 9, 9, 9)
        b:set(71, 61, 9, 9, 9)
        local t = assert(review(a, b, dir, "0003-p"))
        assert(t.changed == 2 and t.width == 64 and t.height == 64 and t.zoom == 4, t.changed)
        assert(t.x <= 70 and t.x + 64 > 71 and t.y <= 60, t.x .. "," .. t.y)
        assert(t.mask == "0003-p-mask.png" and t.after == "0003-p-after.png", t.mask)
        assert(t.maskwidth == 100 and t.maskheight == 80, t.maskwidth)
        assert(t.cropwidth == 256 and t.cropheight == 256, t.cropwidth)
        local same = assert(review(a, a, dir, "0004-q"))
        assert(same.before == nil and same.changed == 0)
        local none, message = review(a, b, dir .. "/absent", "x")
        assert(none == nil and message:find("absent", 1, true), message)
    )"),
              "");
    EXPECT_TRUE(FileExists(dir.file("0003-p-before.png")));
    // Wrong arguments raise a Lua error that names the argument, unlike the missing folder above,
    // which returns nil and a message.
    const struct {
        const char* szCall;
        const char* szError;
    } misuse[] = {
        {"review(1, b, dir, 's')", "bad argument #1 to 'review'"},
        {"review(a, kelbitmap.new(5, 5), dir, 's')", "bad argument #2 to 'review'"},
        {"review(a, kelbitmap.new(100, 80, {format = 5}), dir, 's')", "bad argument #2"},
        {"review(a, b, nil, 's')", "bad argument #3 to 'review'"},
        {"review(a, b, dir, '../s')", "bad argument #4 to 'review' (plain file name stem"},
    };
    for (const auto& m : misuse) {
        // Locals end with the script that declares them, so each call builds its own a and b
        // again; review and dir are globals and remain.
        const std::string error =
            L.run(std::string("local kelbitmap = require 'kelbitmap' local a = "
                              "kelbitmap.new(100, 80) local b = a:copy() ") +
                  m.szCall);
        EXPECT_NE(error.find(m.szError), std::string::npos) << m.szCall << ": " << error;
    }
}

} // namespace
} // namespace tools
} // namespace kel
