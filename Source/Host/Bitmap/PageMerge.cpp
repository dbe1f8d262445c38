/*
 * Turns a colour or palette page into an 8-bit RGB view and later merges an edited copy of that
 * view back. kelMakeRgbView comes first; kelMergeFiltered then compares the view with the result
 * and writes into the page what differs between those two, so the view must stay as it was made
 * until the merge. PixelLayoutOf gives both directions the same sample positions. A palette page
 * with changes is left alone and gets a new RGB image as its replacement.
 */
#include "PageMerge.h"

#include <cstring>

namespace kel {

namespace {

// Rounds to the nearest 8-bit value: 32768 gives 8388607 / 65535 = 128. A multiple of 257 comes
// back exactly (1028 gives 4), so what the merge writes narrows to the result's own value.
inline uint8_t Narrow(uint16_t v) { return static_cast<uint8_t>((255u * v + 32767u) / 65535u); }

inline uint16_t Sample16(const unsigned char* pixel, int index)
{
    // memcpy, because a byte row promises no alignment for a 16-bit read; the sample is in the
    // machine's byte order.
    uint16_t v;
    std::memcpy(&v, pixel + 2 * index, 2);
    return v;
}

// The colour of pixel x of a page row, in 8 bits.
void ViewPixel(const BitmapBuffer& page, const SPixelLayout& layout, const unsigned char* row, unsigned x,
               unsigned char* rgb)
{
    if (layout.eKind == eKindIndexed) {
        const kel_palette* palette = page.Palette();
        // An index past the palette's end, or a page without a palette, shows as black instead of
        // reading outside the entries.
        const unsigned index = row[x];
        if (palette != nullptr && index < palette->nEntries) {
            rgb[0] = palette->aEntries[index].R;
            rgb[1] = palette->aEntries[index].G;
            rgb[2] = palette->aEntries[index].B;
        } else {
            rgb[0] = rgb[1] = rgb[2] = 0;
        }
        return;
    }
    const unsigned bytes = layout.nSamples * layout.nSampleBits / 8;
    const unsigned char* pixel = row + size_t(x) * bytes;
    // anOffset puts the samples in RGB order: for BGR24 it is 2, 1, 0, so red comes from the third
    // byte. Grey layouts hold -1 here, so callers must have passed kelHasColourView.
    for (int c = 0; c < 3; ++c)
        rgb[c] = layout.nSampleBits == 16 ? Narrow(Sample16(pixel, layout.anOffset[c])) : pixel[layout.anOffset[c]];
}

bool SameGeometry(const BitmapBuffer& a, const BitmapBuffer& b)
{
    return a.Width() == b.Width() && a.Height() == b.Height();
}

} // namespace

SBitmapMetadata* kelCopyMetadata(const BitmapBuffer& image)
{
    // The caller owns the copy until it hands it to SetMetadata, which deletes what it holds when
    // replaced.
    return image.Metadata() != nullptr ? new SBitmapMetadata(*image.Metadata()) : nullptr;
}

bool kelHasColourView(const BitmapBuffer& page)
{
    const EPixelKind kind = PixelLayoutOf(page.Format()).eKind;
    return kind == eKindColour || kind == eKindIndexed;
}

std::unique_ptr<BitmapBuffer> kelMakeRgbView(const BitmapBuffer& page)
{
    if (!kelHasColourView(page))
        return nullptr;
    const SPixelLayout& layout = PixelLayoutOf(page.Format());
    const unsigned width = page.Width();
    // The block need not be cleared: the loop writes every pixel, and the constructor zeroes the
    // bytes behind each row.
    auto view = std::make_unique<BitmapBuffer>(
        width, page.Height(), static_cast<unsigned>(BitmapBuffer::DefaultStride(width, eImageFormatRGB24)),
        eImageFormatRGB24, page.Resolution(), page.YResolution(), nullptr, false);
    for (unsigned y = 0; y < page.Height(); ++y) {
        const unsigned char* in = page.Row(y);
        unsigned char* out = view->Row(y);
        if (page.Format() == eImageFormatRGB24) {
            std::memcpy(out, in, size_t(width) * 3);
            continue;
        }
        for (unsigned x = 0; x < width; ++x)
            ViewPixel(page, layout, in, x, out + 3 * size_t(x));
    }
    return view;
}

bool kelMergeFiltered(BitmapBuffer& page, const BitmapBuffer& view, const BitmapBuffer& result,
                      std::unique_ptr<BitmapBuffer>* replacement, std::string* warning)
{
    // Both outputs are reset before any check, so an early return never leaves an older
    // replacement or warning behind.
    replacement->reset();
    warning->clear();
    if (!kelHasColourView(page)) {
        *warning = "the page has no colour to merge";
        return false;
    }
    if (view.Format() != eImageFormatRGB24 || result.Format() != eImageFormatRGB24 || !SameGeometry(page, view) ||
        !SameGeometry(page, result)) {
        *warning = "view and result must be 24-bit RGB images of the page's size";
        return false;
    }
    const SPixelLayout& layout = PixelLayoutOf(page.Format());
    const unsigned width = page.Width();
    const size_t rowBytes = size_t(width) * 3;
    if (layout.eKind == eKindIndexed) {
        // Whole rows are compared first, so single pixels are counted only in rows that differ.
        uint64_t changed = 0;
        for (unsigned y = 0; y < page.Height(); ++y)
            if (std::memcmp(view.Row(y), result.Row(y), rowBytes) != 0)
                for (unsigned x = 0; x < width; ++x)
                    changed += std::memcmp(view.Row(y) + 3 * size_t(x), result.Row(y) + 3 * size_t(x), 3) != 0;
        // Without a change the page keeps its palette and indices.
        if (changed == 0)
            return true;
        auto rgb = std::make_unique<BitmapBuffer>(
            width, page.Height(), static_cast<unsigned>(BitmapBuffer::DefaultStride(width, eImageFormatRGB24)),
            eImageFormatRGB24, page.Resolution(), page.YResolution(), nullptr, false);
        for (unsigned y = 0; y < page.Height(); ++y)
            std::memcpy(rgb->Row(y), result.Row(y), rowBytes);
        rgb->SetMetadata(kelCopyMetadata(page));
        *replacement = std::move(rgb);
        *warning = "palette image converted to RGB (" + std::to_string(changed) + " pixels changed colour)";
        return true;
    }
    const unsigned bytes = layout.nSamples * layout.nSampleBits / 8;
    // A 24-bit RGB page is its own view: a changed row of it becomes the
    // result's row.
    const bool rgb24 = page.Format() == eImageFormatRGB24;
    for (unsigned y = 0; y < page.Height(); ++y) {
        const unsigned char* before = view.Row(y);
        const unsigned char* after = result.Row(y);
        if (std::memcmp(before, after, rowBytes) == 0)
            continue;
        unsigned char* row = page.Row(y);
        // Copying the whole row is right only while the page's row still equals the view's.
        // Otherwise the pixel loop runs, so that pixels the result left alone keep the page's own
        // values.
        if (rgb24 && (&view == &page || std::memcmp(row, before, rowBytes) == 0)) {
            std::memcpy(row, after, rowBytes);
            continue;
        }
        for (unsigned x = 0; x < width; ++x) {
            const unsigned char* a = after + 3 * size_t(x);
            // Skipping unchanged pixels preserves 16-bit precision: a sample of 1000 is seen as 4,
            // and writing that back would make it 1028.
            if (std::memcmp(before + 3 * size_t(x), a, 3) == 0)
                continue;
            unsigned char* pixel = row + size_t(x) * bytes;
            for (int c = 0; c < 3; ++c) {
                if (layout.nSampleBits == 16) {
                    // Times 257 repeats the byte in both halves, so 0 stays 0 and 255 becomes
                    // 65535. All three colour samples are written even if one differs; alpha, at
                    // anOffset[3], is not touched.
                    const uint16_t v = static_cast<uint16_t>(a[c] * 257u);
                    std::memcpy(pixel + 2 * layout.anOffset[c], &v, 2);
                } else {
                    pixel[layout.anOffset[c]] = a[c];
                }
            }
        }
    }
    return true;
}

} // namespace kel
