// The page road through the 24-bit plug-ins: which pages have colour, the
// RGB view, and the merge back into the page's own kind, with the filter
// itself as the command in between.
#include "ImageFringeRemoval.h"
#include "PageMerge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

using SRGBTripple = CImageFringeRemoval::SRGBTripple;

// Builds a cleared page with the default stride of its format. The vertical resolution is half the
// horizontal one, 150 for 300 dpi, so that a view or replacement which copies the wrong axis is
// noticed.
std::unique_ptr<BitmapBuffer> NewPage(unsigned width, unsigned height, ImageFormat format, int dpi = 300,
                                      const kel_palette* palette = nullptr)
{
    return std::make_unique<BitmapBuffer>(width, height,
                                          static_cast<unsigned>(BitmapBuffer::DefaultStride(width, format)), format,
                                          dpi, dpi / 2, palette, true);
}

// What FringeRemoval does to a 24-bit image: the filter over all rows.
std::unique_ptr<BitmapBuffer> Filtered(const BitmapBuffer& view)
{
    auto result = NewPage(view.Width(), view.Height(), eImageFormatRGB24, view.Resolution());
    CImageFringeRemoval filter;
    // Resolution and row padding reach the filter through Create, which therefore comes before
    // Apply. Apply then gets the whole image in one call marked as the last stage, and a positive
    // return value counts as success.
    filter.Create(static_cast<uint32_t>(view.Resolution()), view.Padding());
    EXPECT_GT(filter.Apply(view.Width(), view.Height(), 24, view.Data(), eFilterStageLast, result->Data()), 0);
    return result;
}

uint16_t Get16(const BitmapBuffer& image, unsigned x, unsigned y, unsigned sample)
{
    // A 48-bit pixel has 3 samples and a 64-bit pixel 4. Sample 1 of pixel 2 thus lies at byte 2 *
    // (2 * 3 + 1) = 14 of an RGB48 row, and at 2 * (2 * 4 + 1) = 18 of an RGBA64 row.
    const unsigned samples = image.Bpp() / 16;
    uint16_t v;
    // Copied bytewise because a row is an array of bytes, and reading it through a uint16_t
    // pointer would break the aliasing rules. The value is in the byte order of the host.
    std::memcpy(&v, image.Row(y) + 2 * (size_t(x) * samples + sample), 2);
    return v;
}

// The counterpart of Get16, with the same offset computation; the two have to change together.
void Set16(BitmapBuffer& image, unsigned x, unsigned y, unsigned sample, uint16_t v)
{
    const unsigned samples = image.Bpp() / 16;
    std::memcpy(image.Row(y) + 2 * (size_t(x) * samples + sample), &v, 2);
}

// Dark neutral strokes on light paper, their edges in colour, every 16-bit
// sample with low bits of its own.
std::unique_ptr<BitmapBuffer> FringedPage16(ImageFormat format, unsigned seed)
{
    const unsigned width = 48, height = 36;
    auto page = NewPage(width, height, format);
    // std::mt19937 gives the same sequence for the same seed, so a second call with equal
    // arguments yields an identical page. The 16-bit test uses that to get its reference copy.
    std::mt19937 random(seed);
    static const unsigned c_aColours[][3] = {{20, 20, 22}, {34, 30, 28}, {250, 250, 248}, {240, 244, 238},
                                             {200, 60, 60},  {60, 70, 210}, {230, 120, 40}, {180, 170, 200}};
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            const unsigned* c = c_aColours[random() % 8];
            // The offset of 1 to 100 above c * 257 is less than half a step of 257, so the 8-bit
            // view rounds back to the table colour: 20 becomes 5141 to 5240 and returns as 20. It
            // is also never 0, so an original sample can be told from one rebuilt as an 8-bit
            // value times 257. The largest value, 250 * 257 + 100 = 64350, still fits 16 bits.
            for (unsigned s = 0; s < 3; ++s)
                Set16(*page, x, y, s, static_cast<uint16_t>(c[s] * 257 + 1 + random() % 100));
            if (format == eImageFormatRGBA64)
                Set16(*page, x, y, 3, static_cast<uint16_t>(random() % 65536));
        }
    return page;
}

TEST(PageMergeTest, NoGreyLevelPassesTheFiltersChromaGate)
{
    // Grey and bilevel pages go through untouched because of this.
    for (unsigned v = 0; v < 256; ++v) {
        double y, i, q;
        // With three equal samples the two chroma values should be near 0. Their sum has to stay
        // below the threshold of the filter for all 256 levels, or skipping grey pages would
        // change results.
        SRGBTripple::ToYIQ(static_cast<uint8_t>(v), static_cast<uint8_t>(v), static_cast<uint8_t>(v), &y, &i, &q);
        EXPECT_LT(std::fabs(i) + std::fabs(q), CImageFringeRemoval::c_nFringeTextThreshold) << "grey " << v;
    }
    // A null view tells the caller that there is nothing to filter, so such a page needs no merge
    // either.
    for (ImageFormat format : {eImageFormatGray8, eImageFormatGray16, eImageFormatBilevel1}) {
        auto page = NewPage(8, 8, format);
        EXPECT_FALSE(kel::kelHasColourView(*page)) << format;
        EXPECT_EQ(kel::kelMakeRgbView(*page), nullptr) << format;
    }
}

TEST(PageMergeTest, SixteenBitPagesTakeTheEightBitDecisionAndKeepEverythingElse)
{
    for (ImageFormat format : {eImageFormatRGB48, eImageFormatRGBA64}) {
        SCOPED_TRACE(format);
        auto page = FringedPage16(format, 7 + format);
        // The merge writes into page itself, so the state before it has to come from a second page
        // built with the same seed.
        const auto before = FringedPage16(format, 7 + format);
        auto view = kel::kelMakeRgbView(*page);
        ASSERT_NE(view, nullptr);
        // The view rounds to the nearest 8-bit value: (255 * v + 32767) / 65535. For v = 5240 that
        // is 1368967 / 65535 = 20. The largest product, 255 * 65535, fits 32 bits.
        for (unsigned y = 0; y < page->Height(); ++y)
            for (unsigned x = 0; x < page->Width(); ++x)
                for (unsigned s = 0; s < 3; ++s)
                    ASSERT_EQ(view->Row(y)[3 * x + s], (255u * Get16(*page, x, y, s) + 32767u) / 65535u);
        EXPECT_EQ(view->YResolution(), page->YResolution());
        auto result = Filtered(*view);

        std::unique_ptr<BitmapBuffer> replacement;
        std::string warning;
        // A 16-bit page can hold the corrected colours, so it is changed in place: success comes
        // with no replacement and no warning.
        ASSERT_TRUE(kel::kelMergeFiltered(*page, *view, *result, &replacement, &warning));
        EXPECT_EQ(replacement, nullptr);
        EXPECT_EQ(warning, "");
        unsigned corrected = 0;
        for (unsigned y = 0; y < page->Height(); ++y)
            for (unsigned x = 0; x < page->Width(); ++x) {
                // The decision is made per pixel, not per sample. If one of the three bytes
                // differs between view and result, all three 16-bit samples are rebuilt as byte *
                // 257, which maps 255 to 65535; otherwise they keep their low bits. A sample of
                // 5200 beside a changed one thus becomes 20 * 257 = 5140, although its own byte
                // stayed 20.
                const bool changed = std::memcmp(view->Row(y) + 3 * x, result->Row(y) + 3 * x, 3) != 0;
                corrected += changed;
                for (unsigned s = 0; s < 3; ++s) {
                    ASSERT_EQ(Get16(*page, x, y, s), changed ? result->Row(y)[3 * x + s] * 257u : Get16(*before, x, y, s))
                        << x << "," << y << " sample " << s;
                }
                if (format == eImageFormatRGBA64) {
                    ASSERT_EQ(Get16(*page, x, y, 3), Get16(*before, x, y, 3));
                }
            }
        // Keeps the test from passing on nothing: the filter must have corrected more than 10 of
        // the 48 * 36 = 1728 pixels, or the branch for changed pixels would hardly be exercised.
        EXPECT_GT(corrected, 10u);
    }
}

TEST(PageMergeTest, EightBitAlphaStaysAndColourIsTheResult)
{
    auto page = NewPage(32, 24, eImageFormatRGBA32);
    std::mt19937 random(3);
    for (unsigned y = 0; y < 24; ++y)
        for (unsigned x = 0; x < 32; ++x) {
            unsigned char* p = page->Row(y) + 4 * x;
            // About one pixel in three is a dark, nearly neutral stroke and the rest are reddish,
            // so that the filter meets dark pixels next to coloured ones.
            const bool dark = random() % 3 == 0;
            p[0] = static_cast<unsigned char>(dark ? 25 : 200 + random() % 50);
            p[1] = static_cast<unsigned char>(dark ? 25 : 40 + random() % 50);
            p[2] = static_cast<unsigned char>(dark ? 27 : 60);
            p[3] = static_cast<unsigned char>(random() % 256);
        }
    // Saved before the merge, because the page is overwritten in place. The values are in row
    // order, which the index i below follows.
    std::vector<unsigned char> alpha;
    for (unsigned y = 0; y < 24; ++y)
        for (unsigned x = 0; x < 32; ++x)
            alpha.push_back(page->Row(y)[4 * x + 3]);
    auto view = kel::kelMakeRgbView(*page);
    auto result = Filtered(*view);
    std::unique_ptr<BitmapBuffer> replacement;
    std::string warning;
    ASSERT_TRUE(kel::kelMergeFiltered(*page, *view, *result, &replacement, &warning));
    size_t i = 0;
    for (unsigned y = 0; y < 24; ++y)
        for (unsigned x = 0; x < 32; ++x, ++i) {
            EXPECT_EQ(page->Row(y)[4 * x + 3], alpha[i]);
            // There are no low bits to preserve at 8 bits per sample, so changed and unchanged
            // pixels alike must equal the result.
            EXPECT_EQ(std::memcmp(page->Row(y) + 4 * x, result->Row(y) + 3 * x, 3), 0);
        }
}

TEST(PageMergeTest, APaletteStaysWhenNothingChangedAndTurnsRgbWithAWarningOtherwise)
{
    kel_palette palette{};
    palette.nEntries = 3;
    palette.aEntries[0] = {20, 20, 20, 255};
    palette.aEntries[1] = {250, 250, 250, 255};
    palette.aEntries[2] = {200, 60, 60, 255};
    auto page = NewPage(16, 8, eImageFormatIndexed8, 300, &palette);
    page->SetMetadata(new SBitmapMetadata());
    page->Metadata()->sXmp = "<x/>";
    // The index (x + y) % 3 puts the three entries in diagonal stripes. Pixel (1, 1) has index 2
    // and therefore red 200, which the view is checked for below.
    for (unsigned y = 0; y < 8; ++y)
        for (unsigned x = 0; x < 16; ++x)
            page->Row(y)[x] = static_cast<unsigned char>((x + y) % 3);
    auto view = kel::kelMakeRgbView(*page);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->Row(1)[3 * 1], 200);

    std::unique_ptr<BitmapBuffer> replacement;
    std::string warning;
    // The view is passed as its own result, which stands for a filter that changed nothing. The
    // page then keeps its palette and no replacement is made.
    ASSERT_TRUE(kel::kelMergeFiltered(*page, *view, *view, &replacement, &warning));
    EXPECT_EQ(replacement, nullptr);
    EXPECT_EQ(warning, "");

    auto changed = kel::kelMakeRgbView(*page);
    // One byte of pixel (5, 3) is altered. Its index is 8 % 3 = 2, so red goes from 200 to 99 and
    // exactly one pixel counts as changed.
    changed->Row(3)[3 * 5] = 99;
    // One changed pixel is enough to turn the page into RGB. Indices of one byte leave no room for
    // three samples, so the result comes as a new image through replacement, and the caller has to
    // use that in place of page.
    ASSERT_TRUE(kel::kelMergeFiltered(*page, *view, *changed, &replacement, &warning));
    ASSERT_NE(replacement, nullptr);
    EXPECT_EQ(replacement->Format(), eImageFormatRGB24);
    // Resolution and metadata have to be carried over to the new image: 150 is the vertical
    // resolution that NewPage derived from 300 dpi.
    EXPECT_EQ(replacement->YResolution(), 150);
    EXPECT_EQ(replacement->Row(3)[3 * 5], 99);
    ASSERT_NE(replacement->Metadata(), nullptr);
    EXPECT_EQ(replacement->Metadata()->sXmp, "<x/>");
    EXPECT_EQ(warning, "palette image converted to RGB (1 pixels changed colour)");
}

TEST(PageMergeTest, AViewOrResultOfAnotherSizeIsRefused)
{
    auto page = NewPage(8, 8, eImageFormatRGB48);
    auto view = kel::kelMakeRgbView(*page);
    // One row fewer than the page. The merge has to notice this before it walks the rows, since
    // row 7 does not exist in this image.
    auto other = NewPage(8, 7, eImageFormatRGB24);
    std::unique_ptr<BitmapBuffer> replacement;
    std::string warning;
    // A refusal is a false return with the reason in warning, whereas the palette conversion above
    // also fills warning but returns true. The return value alone tells the two apart.
    EXPECT_FALSE(kel::kelMergeFiltered(*page, *view, *other, &replacement, &warning));
    EXPECT_NE(warning, "");
}

} // namespace
