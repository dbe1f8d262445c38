// Row conversions between the codecs' sample layouts and the host formats.
#include "ImageIOCodec.h"
#include "CodecThreads.h"
#include "ThreadParts.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kel {
namespace imageio {

namespace {

// A pixel with 16-bit channels, straight alpha.
struct SPixel16 {
    // Channels hold 0 to 65535, yet in 32 bits, so that the products in Narrow and OnWhite need no
    // casts.
    uint32_t r, g, b, a;
};

const uint32_t c_nOpaque = 65535;

// 257 maps the ends exactly: 0 stays 0 and 255 becomes 65535. Narrow undoes it without loss: 128
// widens to 32896, and (32896 * 255 + 32767) / 65535 is 128 again.
inline uint32_t Widen(uint32_t v8) { return v8 * 257; }
inline unsigned char Narrow(uint32_t v16) { return static_cast<unsigned char>((v16 * 255 + 32767) / 65535); }
// Blends straight colour over white, rounded to nearest. With a at 0 the result is 65535, with a
// at 65535 it is c. The sum just fits 32 bits: for c and a up to 65535 it is at most 65535 * 65535
// + 32767 = 4294868992, so a larger channel value or rounding term could wrap.
inline uint32_t OnWhite(uint32_t c, uint32_t a) { return (c * a + c_nOpaque * (c_nOpaque - a) + 32767) / 65535; }

// i counts samples, not bytes. Any depth other than 8 is read as 16 bits, so 1-bit rows must be
// handled before calling this.
inline uint32_t Sample(const unsigned char* row, size_t i, unsigned bits)
{
    if (bits == 8)
        return Widen(row[i]);
    uint16_t v;
    // Copied rather than read through a uint16_t pointer, as the row need not be aligned for one.
    // The sample is taken in the machine's byte order.
    std::memcpy(&v, row + 2 * i, 2);
    return v;
}

// Indices past the palette's end read as black, as the decoders allow them.
SPixel16 PaletteColour(const kel_palette* palette, unsigned index)
{
    // A missing palette gives the same opaque black as an index out of range, so callers may pass
    // null.
    if (palette == nullptr || index >= palette->nEntries)
        return {0, 0, 0, c_nOpaque};
    const kel_palette::SEntry& e = palette->aEntries[index];
    return {Widen(e.R), Widen(e.G), Widen(e.B), Widen(e.A)};
}

// Reads pixel x of a row in a codec's layout, brought to 16 bits a channel. The palette is used
// for eLayoutIndex only. Layouts without alpha come out opaque, so Store's blend over white leaves
// them unchanged.
SPixel16 FetchLoaded(SPixels pixels, const unsigned char* row, unsigned x, const kel_palette* palette)
{
    const unsigned bits = pixels.nBits;
    switch (pixels.eLayout) {
    case eLayoutGrey: {
        if (bits == 1) {
            // The leftmost pixel is the highest bit of its byte, and a set bit is white. Pixel 10
            // is in byte 1, shifted down by 7 - 2 = 5.
            const uint32_t v = (row[x / 8] >> (7 - x % 8)) & 1 ? c_nOpaque : 0;
            return {v, v, v, c_nOpaque};
        }
        const uint32_t v = Sample(row, x, bits);
        return {v, v, v, c_nOpaque};
    }
    case eLayoutGreyAlpha: {
        const uint32_t v = Sample(row, 2 * size_t(x), bits);
        return {v, v, v, Sample(row, 2 * size_t(x) + 1, bits)};
    }
    case eLayoutRGB:
        return {Sample(row, 3 * size_t(x), bits), Sample(row, 3 * size_t(x) + 1, bits),
                Sample(row, 3 * size_t(x) + 2, bits), c_nOpaque};
    case eLayoutRGBA:
        return {Sample(row, 4 * size_t(x), bits), Sample(row, 4 * size_t(x) + 1, bits),
                Sample(row, 4 * size_t(x) + 2, bits), Sample(row, 4 * size_t(x) + 3, bits)};
    case eLayoutIndex:
        // Indices leave the switch for the palette lookup below, which takes one whole byte a
        // pixel whatever nBits says.
        break;
    }
    return PaletteColour(palette, row[x]);
}

// Any host format, by the one table of pixel layouts.
SPixel16 FetchImage(const BitmapBuffer& image, const unsigned char* row, unsigned x)
{
    const SPixelLayout& layout = PixelLayoutOf(image.Format());
    const bool deep = layout.nSampleBits == 16;
    switch (layout.eKind) {
    case eKindColour: {
        // nSamples is the stride of a pixel in samples, doubled to bytes for 16-bit formats.
        const unsigned char* p = row + size_t(x) * layout.nSamples * (deep ? 2 : 1);
        // Channels with a negative offset keep these defaults, so a format without alpha reads as
        // opaque.
        uint32_t v[4] = {0, 0, 0, c_nOpaque};
        // anOffset[c] is the position of channel c among the pixel's samples, which puts any
        // stored order into r, g, b, a.
        for (int c = 0; c < 4; ++c)
            if (layout.anOffset[c] >= 0)
                v[c] = Sample(p, static_cast<size_t>(layout.anOffset[c]), layout.nSampleBits);
        return {v[0], v[1], v[2], v[3]};
    }
    case eKindGrey: {
        const uint32_t v = Sample(row, x, layout.nSampleBits);
        return {v, v, v, c_nOpaque};
    }
    case eKindBilevel: {
        const uint32_t v = (row[x / 8] >> (7 - x % 8)) & 1 ? c_nOpaque : 0;
        return {v, v, v, c_nOpaque};
    }
    case eKindIndexed:
        return PaletteColour(image.Palette(), row[x]);
    case eKindNone:
        break;
    }
    return {0, 0, 0, c_nOpaque};
}

// Writes one pixel in layout (never eLayoutIndex) to destination.
void Store(SPixel16 p, SPixels pixels, unsigned x, unsigned char* destination)
{
    // These two layouts have nowhere to put alpha, so transparency is blended over white first.
    // The layouts with alpha keep the colour straight.
    if (pixels.eLayout == eLayoutRGB || pixels.eLayout == eLayoutGrey) {
        p.r = OnWhite(p.r, p.a);
        p.g = OnWhite(p.g, p.a);
        p.b = OnWhite(p.b, p.a);
    }
    if (pixels.eLayout == eLayoutGreyAlpha) {
        if (pixels.nBits == 16) {
            const uint16_t v[2] = {static_cast<uint16_t>(p.r), static_cast<uint16_t>(p.a)};
            std::memcpy(destination + 4 * size_t(x), v, 4);
        } else {
            destination[2 * size_t(x)] = Narrow(p.r);
            destination[2 * size_t(x) + 1] = Narrow(p.a);
        }
        return;
    }
    if (pixels.eLayout == eLayoutGrey) {
        // Sources of grey layouts are grey already; colour is not mixed down.
        if (pixels.nBits == 16) {
            const uint16_t v = static_cast<uint16_t>(p.r);
            std::memcpy(destination + 2 * size_t(x), &v, 2);
        } else {
            destination[x] = Narrow(p.r);
        }
        return;
    }
    if (pixels.nBits == 16) {
        const uint16_t v[4] = {static_cast<uint16_t>(p.r), static_cast<uint16_t>(p.g), static_cast<uint16_t>(p.b),
                               static_cast<uint16_t>(p.a)};
        // v always holds four channels, and the length copied drops alpha for RGB: pixel 5 then
        // goes to byte 30 and takes 6 bytes.
        const unsigned channels = pixels.eLayout == eLayoutRGBA ? 4 : 3;
        std::memcpy(destination + size_t(x) * channels * 2, v, channels * 2);
        return;
    }
    unsigned char* d = destination + size_t(x) * (pixels.eLayout == eLayoutRGBA ? 4 : 3);
    d[0] = Narrow(p.r);
    d[1] = Narrow(p.g);
    d[2] = Narrow(p.b);
    if (pixels.eLayout == eLayoutRGBA)
        d[3] = Narrow(p.a);
}

// The codecs' layout that holds a host format's samples as they are.
SPixels LayoutOfFormat(ImageFormat format)
{
    // Tells the kind of samples and their depth, but not their order: anOffset is consulted only
    // for whether there is alpha. Equal layouts therefore do not prove that rows can be copied
    // byte for byte; see direct in ConvertSavedRow.
    const SPixelLayout& layout = PixelLayoutOf(format);
    switch (layout.eKind) {
    case eKindGrey: return {eLayoutGrey, layout.nSampleBits};
    case eKindBilevel: return {eLayoutGrey, 1};
    case eKindIndexed: return {eLayoutIndex, 8};
    case eKindColour: return {layout.anOffset[3] >= 0 ? eLayoutRGBA : eLayoutRGB, layout.nSampleBits};
    case eKindNone: break;
    }
    return {eLayoutRGB, 8};
}

} // namespace

size_t LayoutRowBytes(SPixels pixels, unsigned width)
{
    // Indexed by the layout enum, so the entries must stay in the enum's order.
    static const unsigned c_aChannels[] = {1, 2, 3, 4, 1};
    // One-bit rows are rounded up to whole bytes: 10 pixels take 2.
    if (pixels.nBits == 1)
        return (size_t(width) + 7) / 8;
    return size_t(width) * c_aChannels[pixels.eLayout] * (pixels.nBits / 8);
}

// Gives the smallest of 1, 2, 4 or 8 bits that holds the palette's indices and those the pixels
// really use, which may lie past its end. A palette of 3 entries gives highest 2, so 2 bits; a
// pixel of 5 raises that to 4. Rows are read as one byte a pixel.
unsigned PaletteBits(const BitmapBuffer& image)
{
    unsigned highest = image.Palette() != nullptr && image.Palette()->nEntries > 0 ? image.Palette()->nEntries - 1 : 0;
    // From 16 on the answer is 8 bits whatever follows, so the remaining rows need no look.
    for (unsigned y = 0; y < image.Height() && highest < 16; ++y) {
        const unsigned char* row = image.Row(y);
        for (unsigned x = 0; x < image.Width(); ++x)
            highest = row[x] > highest ? row[x] : highest;
    }
    return highest < 2 ? 1 : highest < 4 ? 2 : highest < 16 ? 4 : 8;
}

// Packs in place, first pixel in the highest bits: at 2 bits, the indices 1, 2, 3, 0 become
// 01101100, or 108. bits must be 1, 2, 4 or at least 8, and each index must fit in it, or it
// spills over its neighbours; PaletteBits gives a width that meets both.
void PackIndices(unsigned char* row, unsigned width, unsigned bits)
{
    if (bits >= 8)
        return;
    const unsigned perByte = 8 / bits;
    for (unsigned x = 0; x < width; x += perByte) {
        unsigned char packed = 0;
        // All pixels of a byte are read before it is written, and x / perByte is never beyond x,
        // so no unread index is overwritten. Places past the width are filled with 0.
        for (unsigned k = 0; k < perByte; ++k)
            packed = static_cast<unsigned char>(packed << bits | (x + k < width ? row[x + k] : 0));
        row[x / perByte] = packed;
    }
}

bool HasAlpha(const kel_palette& palette)
{
    for (unsigned i = 0; i < palette.nEntries; ++i)
        if (palette.aEntries[i].A != 255)
            return true;
    return false;
}

ImageFormat LoadFormat(SPixels pixels, bool keepKind, bool keepDepth)
{
    // Keeping the depth implies keeping the kind. With neither, everything becomes RGB24, and
    // Store blends any alpha over white.
    keepKind = keepKind || keepDepth;
    const bool deep = keepDepth && pixels.nBits == 16;
    if (!keepKind)
        return eImageFormatRGB24;
    switch (pixels.eLayout) {
    case eLayoutGrey:
        if (pixels.nBits == 1)
            return keepDepth ? eImageFormatBilevel1 : eImageFormatGray8;
        return pixels.nBits == 16 ? eImageFormatGray16 : eImageFormatGray8;
    case eLayoutIndex: return eImageFormatIndexed8;
    case eLayoutRGB: return deep ? eImageFormatRGB48 : eImageFormatRGB24;
    // Grey with alpha lands here too, as RGBA with the grey repeated in three channels.
    // StillGreyWithAlpha recognises that pattern when the image is saved.
    default: return deep ? eImageFormatRGBA64 : eImageFormatRGBA32;
    }
}

void ConvertLoadedRow(SPixels pixels, const unsigned char* source, unsigned width,
                      const kel_palette* palette, ImageFormat target, unsigned char* destination)
{
    const SPixels out = LayoutOfFormat(target);
    // Copying ignores sample order, so target must store its samples in the codecs' order. An
    // indexed target must take this path, since Store cannot write indices: its source has to be
    // 8-bit eLayoutIndex.
    if (out.eLayout == pixels.eLayout && out.nBits == pixels.nBits) {
        std::memcpy(destination, source, LayoutRowBytes(pixels, width));
        return;
    }
    for (unsigned x = 0; x < width; ++x)
        Store(FetchLoaded(pixels, source, x, palette), out, x, destination);
}

// Whether an RGBA page that loaded from grey with alpha is still grey.
bool StillGreyWithAlpha(const BitmapBuffer& image)
{
    const SSourceEncoding& source = MetadataOf(image).source;
    // Only a page loaded from grey with alpha, and still in the format it was loaded in, is worth
    // scanning.
    if (!source.bGreyAlpha || source.nLoadedFormat != static_cast<int>(image.Format()))
        return false;
    const bool deep = image.Format() == eImageFormatRGBA64;
    // The pixels may have been edited since loading, so each is compared until one has unequal
    // colour channels.
    for (unsigned y = 0; y < image.Height(); ++y) {
        const unsigned char* row = image.Row(y);
        for (unsigned x = 0; x < image.Width(); ++x) {
            if (deep) {
                uint16_t v[3];
                // Takes the three colour samples of the 8-byte pixel; alpha does not matter here.
                std::memcpy(v, row + 8 * size_t(x), 6);
                if (v[0] != v[1] || v[1] != v[2])
                    return false;
            } else if (row[4 * x] != row[4 * x + 1] || row[4 * x + 1] != row[4 * x + 2]) {
                return false;
            }
        }
    }
    return true;
}

// Picks the layout to hand to an encoder from the image's format and the caps bits that say what
// it takes. What it lacks is dropped step by step: alpha, 16-bit depth, 1-bit grey, indices.
// ConvertSavedRow then makes rows of the chosen layout. An unknown format returns false and leaves
// pixels untouched.
bool SaveLayout(const BitmapBuffer& image, unsigned caps, SPixels* pixels)
{
    // The cheap tests come first, as StillGreyWithAlpha may read the whole image.
    if ((caps & eCanGreyAlpha) != 0 && (image.Format() == eImageFormatRGBA32 || image.Format() == eImageFormatRGBA64) &&
        StillGreyWithAlpha(image)) {
        *pixels = {eLayoutGreyAlpha, image.Format() == eImageFormatRGBA64 && (caps & eCanRGB16) != 0 ? 16u : 8u};
        return true;
    }
    switch (image.Format()) {
    case eImageFormatRGB24: case eImageFormatBGR24: case eImageFormatRGBX32:
        *pixels = {eLayoutRGB, 8};
        return true;
    case eImageFormatRGBA32: case eImageFormatBGRA32: case eImageFormatARGB32:
        *pixels = {(caps & eCanRGBA) != 0 ? eLayoutRGBA : eLayoutRGB, 8};
        return true;
    case eImageFormatRGB48:
        *pixels = {eLayoutRGB, (caps & eCanRGB16) != 0 ? 16u : 8u};
        return true;
    case eImageFormatRGBA64:
        *pixels = {(caps & eCanRGBA) != 0 ? eLayoutRGBA : eLayoutRGB, (caps & eCanRGB16) != 0 ? 16u : 8u};
        return true;
    case eImageFormatGray8:
        *pixels = {eLayoutGrey, 8};
        return true;
    case eImageFormatBilevel1:
        *pixels = {eLayoutGrey, (caps & eCanBilevel) != 0 ? 1u : 8u};
        return true;
    case eImageFormatGray16:
        *pixels = {eLayoutGrey, (caps & eCanGrey16) != 0 ? 16u : 8u};
        return true;
    case eImageFormatIndexed8: {
        const bool alpha = image.Palette() != nullptr && HasAlpha(*image.Palette());
        // Without a palette, indices would mean nothing to the file's reader, so such an image is
        // written as RGB, where FetchImage gives black.
        if ((caps & eCanIndex) != 0 && image.Palette() != nullptr)
            *pixels = {eLayoutIndex, 8};
        else
            *pixels = {alpha && (caps & eCanRGBA) != 0 ? eLayoutRGBA : eLayoutRGB, 8};
        return true;
    }
    case eImageFormatUnknown:
        break;
    }
    return false;
}

void ConvertSavedRow(const BitmapBuffer& image, unsigned y, SPixels pixels, unsigned char* destination)
{
    const unsigned char* row = image.Row(y);
    const unsigned width = image.Width();
    const SPixels own = LayoutOfFormat(image.Format());
    // Formats whose rows may be copied as they are. LayoutOfFormat does not distinguish sample
    // orders, so without this list a BGR24 row would pass for RGB and be copied unswapped. Formats
    // not listed go through FetchImage, which puts the channels in order.
    const bool direct = image.Format() == eImageFormatRGB24 || image.Format() == eImageFormatRGBA32 ||
                        image.Format() == eImageFormatGray8 || image.Format() == eImageFormatGray16 ||
                        image.Format() == eImageFormatIndexed8 || image.Format() == eImageFormatRGB48 ||
                        image.Format() == eImageFormatRGBA64 || image.Format() == eImageFormatBilevel1;
    if (direct && own.eLayout == pixels.eLayout && own.nBits == pixels.nBits) {
        std::memcpy(destination, row, LayoutRowBytes(pixels, width));
        return;
    }
    for (unsigned x = 0; x < width; ++x)
        Store(FetchImage(image, row, x), pixels, x, destination);
}

namespace {

const uint64_t c_nHashMix = 0x9E3779B97F4A7C15ull;

// The multiplier is odd, so for a given hash two different words never give the same result. The
// shifted old hash brings high bits down, which a multiplication alone never does.
inline uint64_t HashStep(uint64_t hash, uint64_t word)
{
    return ((hash ^ word) * c_nHashMix) ^ (hash >> 29);
}

// One row's bytes in four independent lanes of 8-byte words, so that the
// multiplications overlap, then the lanes folded together.
uint64_t RowHash(const unsigned char* row, size_t bytes)
{
    // Different starting values keep the same word from acting alike in each lane.
    uint64_t lane[4] = {c_nHashMix, c_nHashMix * 3, c_nHashMix * 5, c_nHashMix * 7};
    size_t i = 0;
    // A row of 109 bytes takes three rounds here (96 bytes), one 8-byte word in lane 0, and leaves
    // 5 bytes for last.
    for (; i + 32 <= bytes; i += 32) {
        uint64_t word[4];
        std::memcpy(word, row + i, 32);
        lane[0] = HashStep(lane[0], word[0]);
        lane[1] = HashStep(lane[1], word[1]);
        lane[2] = HashStep(lane[2], word[2]);
        lane[3] = HashStep(lane[3], word[3]);
    }
    for (; i + 8 <= bytes; i += 8) {
        uint64_t word;
        std::memcpy(&word, row + i, 8);
        lane[0] = HashStep(lane[0], word);
    }
    uint64_t last = 0;
    std::memcpy(&last, row + i, bytes - i);
    // The length is mixed in because last is padded with zeros: otherwise a row ending in zero
    // bytes could hash like a shorter one.
    uint64_t hash = HashStep(lane[0], last ^ bytes);
    hash = HashStep(hash, lane[1]);
    hash = HashStep(hash, lane[2]);
    return HashStep(hash, lane[3]);
}

} // namespace

uint64_t PixelHash(const BitmapBuffer& image)
{
    // Size and format seed the hash, so that the same bytes seen as another shape or format hash
    // differently.
    uint64_t hash = (uint64_t(image.Width()) << 32 | image.Height()) * c_nHashMix ^ uint64_t(image.Format());
    const size_t bytes = static_cast<size_t>(BitmapBuffer::RowBytes(image.Width(), image.Format()));
    const unsigned height = image.Height();
    // Large images: the rows' hashes on the codec threads, folded in order
    // here, so that the hash does not depend on the threads.
    const unsigned c_nRowsPerThread = 256;
    // Each thread gets at least 256 rows: 1000 rows use at most 3 threads, and fewer than 512 stay
    // on this one.
    const unsigned threads = std::min(CodecThreads(), height / c_nRowsPerThread);
    if (threads > 1) {
        std::vector<uint64_t> rows(height);
        auto part = [&](unsigned t) {
            // The product is taken in 64 bits so that it cannot wrap. The ranges join without
            // gaps: 1000 rows on 3 threads split at 333 and 666. Each thread writes only its own
            // elements of rows, so no lock is needed.
            const unsigned first = unsigned(uint64_t(height) * t / threads);
            const unsigned end = unsigned(uint64_t(height) * (t + 1) / threads);
            for (unsigned y = first; y < end; ++y)
                rows[y] = RowHash(image.Row(y), bytes);
        };
        RunParts(threads, part);
        // Must fold exactly as the single-thread loop below does, or the hash would depend on the
        // thread count.
        for (unsigned y = 0; y < height; ++y)
            hash = HashStep(hash, rows[y] ^ (uint64_t(y) << 40));
        return hash;
    }
    for (unsigned y = 0; y < height; ++y)
        hash = HashStep(hash, RowHash(image.Row(y), bytes) ^ (uint64_t(y) << 40));
    return hash;
}

uint64_t PartsHash(const unsigned char* base, const std::vector<std::pair<uint64_t, uint64_t>>& parts)
{
    // Blocks of at most 1 MiB, hashed on the codec threads when there are
    // many and folded in order, so that the hash does not depend on the
    // threads; the parts' sizes are folded in too.
    const size_t c_nBlock = size_t(1) << 20;
    std::vector<std::pair<const unsigned char*, size_t>> blocks;
    // Each part is an offset from base and a size. Offsets are left out of the hash, so the same
    // parts moved elsewhere hash the same.
    uint64_t hash = HashStep(c_nHashMix, uint64_t(parts.size()));
    for (const auto& part : parts) {
        hash = HashStep(hash, part.second);
        // A part of 2.5 MiB gives blocks of 1, 1 and 0.5 MiB; an empty part gives none, but its
        // size is still folded in.
        for (uint64_t at = 0; at < part.second; at += c_nBlock)
            blocks.emplace_back(base + part.first + at,
                                static_cast<size_t>(std::min<uint64_t>(c_nBlock, part.second - at)));
    }
    std::vector<uint64_t> hashes(blocks.size());
    const size_t count = blocks.size();
    auto range = [&](size_t first, size_t end) {
        for (size_t b = first; b < end; ++b)
            hashes[b] = RowHash(blocks[b].first, blocks[b].second);
    };
    // At least four blocks a thread, so fewer than 8 blocks run on one; the max turns the 0 of a
    // short list into 1.
    const unsigned threads = std::max(1u, static_cast<unsigned>(std::min<size_t>(CodecThreads(), count / 4)));
    RunParts(threads, [&](unsigned t) { range(count * t / threads, count * (t + 1) / threads); });
    for (size_t b = 0; b < count; ++b)
        hash = HashStep(hash, hashes[b] ^ (uint64_t(b) << 40));
    return hash;
}

// Tells whether the pixels still match the hash kept in the metadata, for an image that still has
// its source file or coded page.
bool PixelsAsLoaded(const BitmapBuffer& image)
{
    const SBitmapMetadata* metadata = image.Metadata();
    // PixelHash reads every row, so it comes last, after the tests that can settle the answer
    // cheaply and the one that there is pixel data at all.
    return metadata != nullptr && (metadata->pSourceFile || metadata->pCodedTiffPage) && image.Data() != nullptr &&
           metadata->source.nLoadedFormat == static_cast<int>(image.Format()) &&
           metadata->nSourcePixelHash == PixelHash(image);
}

} // namespace imageio
} // namespace kel
