// The image userdata of the kelbitmap module: metatable, pixel access,
// comparison, copies and the end of an image's life.
#include "LuaBitmap.h"
#include "LuaBitmapInternal.h"
#include "ImageIO.h"
#include "PageMerge.h"


#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

extern "C" {
#include <lauxlib.h>
}

namespace kel {
namespace lua {
namespace detail {

namespace {

// The one table of pixel layouts (BitmapMetadata.h).
const SPixelLayout& LayoutOf(ImageFormat format) { return PixelLayoutOf(format); }

// Holds for samples of whole bytes: 3 samples of 16 bits give 6, while a single 1-bit sample would
// round down to 0. Callers use it only for colour pixels and 8-bit grey.
inline unsigned PixelBytes(const SPixelLayout& layout) { return layout.nSamples * layout.nSampleBits / 8; }

// Reads the samples of pixel (x, y) into samples as r, g, b [, a] and returns
// their number; grey pixels read as three equal samples, palette indices as
// their colour (or as grey when the palette has no such entry).
unsigned ReadPixel(const BitmapBuffer& image, const SPixelLayout& layout, unsigned x, unsigned y,
                   unsigned samples[4])
{
    const unsigned char* row = image.Row(y);
    unsigned value = 0;
    switch (layout.eKind) {
    case eKindColour: {
        const unsigned char* pixel = row + static_cast<size_t>(x) * PixelBytes(layout);
        // A negative fourth offset marks a layout without alpha, so the caller gets three samples.
        const unsigned count = layout.anOffset[3] < 0 ? 3 : 4;
        for (unsigned i = 0; i < count; ++i) {
            if (layout.nSampleBits == 16) {
                uint16_t sample;
                // Offsets count samples, not bytes, hence the factor 2. memcpy reads the sample in
                // the machine's byte order without needing an aligned address.
                std::memcpy(&sample, pixel + 2 * layout.anOffset[i], sizeof sample);
                samples[i] = sample;
            } else {
                samples[i] = pixel[layout.anOffset[i]];
            }
        }
        return count;
    }
    case eKindGrey:
        if (layout.nSampleBits == 8) {
            value = row[x];
        } else {
            uint16_t sample;
            std::memcpy(&sample, row + static_cast<size_t>(x) * 2, sizeof sample);
            value = sample;
        }
        break;
    case eKindBilevel:
        // The leftmost pixel is the highest bit: x = 10 lies in byte 1, shifted down by 7 - 2 = 5.
        // A set bit reads as 255, so bilevel pixels use the same scale as 8-bit grey.
        value = (row[x >> 3] >> (7 - (x & 7))) & 1 ? 255 : 0;
        break;
    case eKindIndexed: {
        value = row[x];
        const kel_palette* palette = image.Palette();
        // An index beyond the palette, or an image without one, falls out of the switch and is
        // returned as a grey value equal to the index.
        if (palette != nullptr && value < palette->nEntries) {
            const kel_palette::SEntry& entry = palette->aEntries[value];
            samples[0] = entry.R;
            samples[1] = entry.G;
            samples[2] = entry.B;
            return 3;
        }
        break;
    }
    case eKindNone:
        // Zero samples tell the caller that the format has no readable pixels; samples is left
        // unset.
        return 0;
    }
    samples[0] = samples[1] = samples[2] = value;
    return 3;
}

// Stride and resolution are left out on purpose of the callers: rows are compared without their
// padding, and ImageEqual tests the resolution by itself.
bool SameGeometry(const BitmapBuffer& a, const BitmapBuffer& b)
{
    return a.Width() == b.Width() && a.Height() == b.Height() && a.Format() == b.Format();
}

// Running totals over the pixels compared so far; both fields must start at 0.
struct SDifference {
    uint64_t nPixels;   // pixels with a sample that differs by more than the tolerance
    unsigned nLargest;  // largest difference of any sample

    void add(const unsigned* samplesA, const unsigned* samplesB, unsigned count, unsigned tolerance)
    {
        unsigned largest = 0;
        // Subtracts the smaller from the larger, as the samples are unsigned and would wrap
        // otherwise. For (10, 20, 30) against (12, 20, 25) the largest is 5: the pixel counts at
        // tolerance 4 but not at 5, while nLargest becomes 5 either way.
        for (unsigned i = 0; i < count; ++i)
            largest = std::max(largest, samplesA[i] > samplesB[i] ? samplesA[i] - samplesB[i]
                                                                  : samplesB[i] - samplesA[i]);
        if (largest > tolerance)
            ++nPixels;
        nLargest = std::max(nLargest, largest);
    }
};

// Samples that are whole bytes lie first in each pixel (the unused byte of
// RGBX last): such rows are compared byte by byte, several times faster than
// through ReadPixel.
template <unsigned t_nSamples>
void CompareByteRow(const unsigned char* rowA, const unsigned char* rowB, unsigned width,
                    unsigned pixelBytes, unsigned tolerance, SDifference* difference)
{
    uint64_t pixels = 0;
    unsigned largestOfRow = 0;
    // Runs of equal pixels (most of a filtered page) are passed over a
    // block at a time: a fixed-size memcmp is a few vector compares.
    constexpr unsigned c_nBlock = 16;
    const size_t blockBytes = static_cast<size_t>(c_nBlock) * pixelBytes;
    for (unsigned x = 0; x < width;) {
        // A row of 40 equal pixels takes two blocks of 16, and the last 8 go through the loop
        // below because a whole block would run past the row.
        if (x + c_nBlock <= width && std::memcmp(rowA, rowB, blockBytes) == 0) {
            x += c_nBlock;
            rowA += blockBytes;
            rowB += blockBytes;
            continue;
        }
        // Only this one block is taken pixel by pixel; the next round tries memcmp again, so a
        // single changed pixel does not slow down the rest of the row.
        const unsigned end = std::min(width, x + c_nBlock);
        for (; x < end; ++x, rowA += pixelBytes, rowB += pixelBytes) {
            unsigned largest = 0;
            // Compares the first t_nSamples bytes of each pixel and steps over whatever follows,
            // so a difference in an unused byte is not counted. The bytes are promoted to int, so
            // their difference may go negative before abs.
            for (unsigned i = 0; i < t_nSamples; ++i)
                largest = std::max(largest, static_cast<unsigned>(std::abs(rowA[i] - rowB[i])));
            pixels += largest > tolerance;
            largestOfRow = std::max(largestOfRow, largest);
        }
    }
    difference->nPixels += pixels;
    difference->nLargest = std::max(difference->nLargest, largestOfRow);
}

// Turns the layout into a compile-time sample count, so that the inner loop has a fixed length.
// Only 8-bit grey or colour may come here; no alpha offset means three samples, even in pixels of
// four bytes.
void CompareByteRow(const unsigned char* rowA, const unsigned char* rowB, unsigned width,
                    const SPixelLayout& layout, unsigned tolerance, SDifference* difference)
{
    if (layout.eKind == eKindGrey)
        CompareByteRow<1>(rowA, rowB, width, PixelBytes(layout), tolerance, difference);
    else if (layout.anOffset[3] < 0)
        CompareByteRow<3>(rowA, rowB, width, PixelBytes(layout), tolerance, difference);
    else
        CompareByteRow<4>(rowA, rowB, width, PixelBytes(layout), tolerance, difference);
}

// Compares two images of the same geometry sample by sample; rows whose
// bytes are equal are skipped whole.
SDifference CompareImages(const BitmapBuffer& a, const BitmapBuffer& b, unsigned tolerance)
{
    SDifference difference = {0, 0};
    const SPixelLayout layout = LayoutOf(a.Format());
    // Rows of 16-bit, bilevel and indexed images take the slower way through ReadPixel.
    const bool byteSamples = (layout.eKind == eKindColour || layout.eKind == eKindGrey) && layout.nSampleBits == 8;
    // The length of the pixels in a row, not the stride: images of the same geometry may have
    // different strides, which SameGeometry does not test.
    const size_t rowBytes = static_cast<size_t>(BitmapBuffer::RowBytes(a.Width(), a.Format()));
    for (unsigned y = 0; y < a.Height(); ++y) {
        if (std::memcmp(a.Row(y), b.Row(y), rowBytes) == 0)
            continue;
        if (byteSamples) {
            CompareByteRow(a.Row(y), b.Row(y), a.Width(), layout, tolerance, &difference);
            continue;
        }
        for (unsigned x = 0; x < a.Width(); ++x) {
            unsigned samplesA[4], samplesB[4];
            // Both images have the same format, so the count of the first holds for the second.
            const unsigned count = ReadPixel(a, layout, x, y, samplesA);
            ReadPixel(b, layout, x, y, samplesB);
            difference.add(samplesA, samplesB, count, tolerance);
        }
    }
    return difference;
}

// The helpers return a status instead of raising. A Lua error may leave by longjmp, which runs no
// destructors, so it is raised only after their C++ objects are gone; a C++ exception in turn must
// not cross Lua's C code.
enum ECopyStatus { eCopyOk, eCopyNoMemory };

// Gives block a copy of source. Raises nothing and lets no exception out.
ECopyStatus CopyInto(LBitmap* block, const BitmapBuffer& source) noexcept
{
    try {
        // The copy keeps the source's stride, which is what lets one memcpy move all rows at once.
        std::unique_ptr<BitmapBuffer> copy(new BitmapBuffer(source.Width(), source.Height(), source.Stride(),
                                                            source.Format(), source.Resolution(),
                                                            source.YResolution(), source.Palette(), false));
        std::memcpy(copy->Data(), source.Data(),
                    static_cast<size_t>(source.Stride()) * source.Height());
        copy->SetMetadata(kelCopyMetadata(source));
        // Comes last: until here the unique_ptr frees the copy if a step throws, and the block
        // still has no image.
        AttachImage(block, copy.release());
        return eCopyOk;
    } catch (...) {
        // The source's geometry is valid, so only memory can run out.
        return eCopyNoMemory;
    }
}

// Gives block the RGB view of page. Raises nothing and lets no exception out.
ECopyStatus ViewInto(LBitmap* block, const BitmapBuffer& page) noexcept
{
    try {
        // The argument is evaluated first, so if making the view throws, the block is left as it
        // was.
        AttachImage(block, kelMakeRgbView(page).release());
        return eCopyOk;
    } catch (...) {
        return eCopyNoMemory;
    }
}

enum EMergeStatus { eMergeOk, eMergeMisfit, eMergeNoMemory };

// Merges result into the block's page, replacing the page when its kind
// had to change; message gets the warning (or the misfit), empty for none.
EMergeStatus MergeInto(LBitmap* block, const BitmapBuffer& view, const BitmapBuffer& result, char* message) noexcept
{
    try {
        // Stays null when the result was merged into the existing page, and holds a new page when
        // that page has to be replaced.
        std::unique_ptr<BitmapBuffer> replacement;
        std::string warning;
        const bool fits = kelMergeFiltered(*block->GetBitmapBuffer(), view, result, &replacement, &warning);
        // Copied to the caller's plain buffer because the string ends with this function. On
        // eMergeNoMemory message may be unset, so it must not be read then.
        CopyMessage(message, warning.c_str());
        if (!fits)
            return eMergeMisfit;
        if (replacement) {
            // The new page is attached before the old one is deleted, so the block never points to
            // freed memory. Pointers to the old page that callers still hold are dead afterwards.
            BitmapBuffer* old = block->GetBitmapBuffer();
            AttachImage(block, replacement.release());
            delete old;
        }
        return eMergeOk;
    } catch (...) {
        return eMergeNoMemory;
    }
}

// A 0-based coordinate below limit.
unsigned CheckCoordinate(lua_State* L, int arg, unsigned limit, const char* name)
{
    // The limit becomes a lua_Number before 1 is taken off: a width of 100 allows 0 to 99, and a
    // width of 0 gives an upper bound of -1 that admits nothing, where unsigned arithmetic would
    // wrap to a huge bound.
    return static_cast<unsigned>(CheckInteger(L, arg, name, 0, static_cast<lua_Number>(limit) - 1));
}

// Values out of range raise an error and are not cut down: 256 for an 8-bit sample is refused,
// where a plain cast would store 0.
unsigned CheckSample(lua_State* L, int arg, unsigned maximum)
{
    return static_cast<unsigned>(CheckInteger(L, arg, "sample", 0, maximum));
}

// A grey value given as v, or as r, g, b that are all equal (what get returns).
unsigned CheckGrey(lua_State* L, int arg, unsigned maximum)
{
    const unsigned value = CheckSample(L, arg, maximum);
    // Giving either of the two further values makes both required, since CheckSample refuses nil.
    // So (v) and (v, v, v) pass, and (v, v) is an error.
    if (!lua_isnoneornil(L, arg + 1) || !lua_isnoneornil(L, arg + 2)) {
        const unsigned green = CheckSample(L, arg + 1, maximum);
        const unsigned blue = CheckSample(L, arg + 2, maximum);
        luaL_argcheck(L, green == value && blue == value, arg + 1,
                      "a grey pixel needs r == g == b");
    }
    return value;
}

// Accepts a block whose image was freed, unlike CheckImage; free, garbage collection and tostring
// need that.
LBitmap* CheckBlock(lua_State* L, int index)
{
    return static_cast<LBitmap*>(luaL_checkudata(L, index, c_szMetatableName));
}

// Deletes the block's image and forgets it, so that a second run does nothing.
void ReleaseImage(LBitmap* block)
{
    BitmapBuffer* image = block->GetBitmapBuffer();
    // Cleared before the delete, and deleting null does nothing, so an explicit free followed by
    // __gc is harmless.
    block->m_pBitmapBuffer = nullptr;
    delete image;
}

// image:width() and the other plain accessors.
template <typename T, T (BitmapBuffer::*Get)() const>
int ImageNumber(lua_State* L)
{
    // The getter is a template argument, so each accessor is a plain C function of its own and
    // needs no upvalue. A freed image raises an error in CheckImage.
    lua_pushnumber(L, static_cast<lua_Number>((CheckImage(L, 1)->*Get)()));
    return 1;
}

// image:setresolution(dpi [, ydpi]): a new label, the pixels unchanged.
int ImageSetResolution(lua_State* L)
{
    BitmapBuffer* image = CheckImage(L, 1);
    const int resolution = static_cast<int>(CheckInteger(L, 2, "resolution", 0, INT_MAX));
    // A missing second value is passed on as 0, not as a copy of the first.
    const int yResolution = lua_isnoneornil(L, 3) ? 0 : static_cast<int>(CheckInteger(L, 3, "resolution", 0, INT_MAX));
    image->SetResolution(resolution, yResolution);
    return 0;
}

// Raises the error on argument 1, the image itself, as its format and not the coordinates is the
// cause. The return type only lets callers write it as a return.
int NoPixels(lua_State* L, const BitmapBuffer& image, const char* what)
{
    return luaL_argerror(L, 1, lua_pushfstring(L, "pixels of format %d cannot be %s",
                                               static_cast<int>(image.Format()), what));
}

int ImageGet(lua_State* L)
{
    const BitmapBuffer* image = CheckImage(L, 1);
    const unsigned x = CheckCoordinate(L, 2, image->Width(), "x");
    const unsigned y = CheckCoordinate(L, 3, image->Height(), "y");
    unsigned samples[4];
    // The count is also the number of Lua results: four with alpha, otherwise three, for grey and
    // bilevel images as well.
    const unsigned count = ReadPixel(*image, LayoutOf(image->Format()), x, y, samples);
    if (count == 0)
        return NoPixels(L, *image, "read");
    for (unsigned i = 0; i < count; ++i)
        lua_pushnumber(L, samples[i]);
    return static_cast<int>(count);
}

int ImageSet(lua_State* L)
{
    BitmapBuffer* image = CheckImage(L, 1);
    const unsigned x = CheckCoordinate(L, 2, image->Width(), "x");
    const unsigned y = CheckCoordinate(L, 3, image->Height(), "y");
    const SPixelLayout layout = LayoutOf(image->Format());
    unsigned char* row = image->Row(y);
    switch (layout.eKind) {
    case eKindColour: {
        unsigned char* pixel = row + static_cast<size_t>(x) * PixelBytes(layout);
        const bool hasAlpha = layout.anOffset[3] >= 0;
        const unsigned maximum = layout.nSampleBits == 16 ? 65535 : 255;
        // Argument 7 is alpha, after the image, x, y and three colours. Passing it to an image
        // without alpha is an error, so that the value is not lost unnoticed.
        luaL_argcheck(L, hasAlpha || lua_isnoneornil(L, 7), 7, "the image has no alpha");
        unsigned samples[4];
        for (int i = 0; i < 3; ++i)
            samples[i] = CheckSample(L, 4 + i, maximum);
        // Alpha left out means the maximum, so setting a pixel with three samples makes it opaque
        // and does not keep its former alpha.
        samples[3] = lua_isnoneornil(L, 7) ? maximum : CheckSample(L, 7, maximum);
        // Writing starts only after all samples have been checked, so a bad argument leaves the
        // pixel unchanged.
        for (int i = 0; i < (hasAlpha ? 4 : 3); ++i) {
            if (layout.nSampleBits == 16) {
                const uint16_t sample = static_cast<uint16_t>(samples[i]);
                std::memcpy(pixel + 2 * layout.anOffset[i], &sample, sizeof sample);
            } else {
                pixel[layout.anOffset[i]] = static_cast<unsigned char>(samples[i]);
            }
        }
        return 0;
    }
    case eKindGrey:
        if (layout.nSampleBits == 8) {
            row[x] = static_cast<unsigned char>(CheckGrey(L, 4, 255));
        } else {
            const uint16_t sample = static_cast<uint16_t>(CheckGrey(L, 4, 65535));
            std::memcpy(row + static_cast<size_t>(x) * 2, &sample, sizeof sample);
        }
        return 0;
    case eKindBilevel: {
        const unsigned value = CheckGrey(L, 4, 255);
        luaL_argcheck(L, value == 0 || value == 255, 4, "a bilevel pixel is 0 or 255");
        // The same bit order as in ReadPixel: for x = 10 the mask is 0x80 >> 2 = 0x20 in byte 1.
        // The other seven pixels of the byte are kept.
        const unsigned char bit = static_cast<unsigned char>(0x80u >> (x & 7));
        if (value != 0)
            row[x >> 3] |= bit;
        else
            row[x >> 3] &= static_cast<unsigned char>(~bit);
        return 0;
    }
    // Palette pixels can be read but not set: get returns their colour, and there is no search
    // here for an index that matches one.
    case eKindIndexed:
    case eKindNone:
        break;
    }
    return NoPixels(L, *image, "set");
}

int ImageDiff(lua_State* L)
{
    const BitmapBuffer* image = CheckImage(L, 1);
    const BitmapBuffer* other = CheckImage(L, 2);
    // The geometry has to match before CompareImages runs, as that walks both images with the
    // width, height and format of the first.
    if (!SameGeometry(*image, *other))
        luaL_argerror(L, 2, lua_pushfstring(L, "image of %dx%d format %d expected, got %dx%d format %d",
                                            static_cast<int>(image->Width()), static_cast<int>(image->Height()),
                                            static_cast<int>(image->Format()), static_cast<int>(other->Width()),
                                            static_cast<int>(other->Height()), static_cast<int>(other->Format())));
    // 65535 is the largest difference two 16-bit samples can have, so at that tolerance no pixel
    // counts.
    const lua_Number tolerance = lua_isnoneornil(L, 3) ? 0 : CheckInteger(L, 3, "tolerance", 0, 65535);
    const SDifference difference = CompareImages(*image, *other, static_cast<unsigned>(tolerance));
    lua_pushnumber(L, static_cast<lua_Number>(difference.nPixels));
    // The largest difference is returned whatever the tolerance, so a script can see how close the
    // images are even when the pixel count is 0.
    lua_pushnumber(L, difference.nLargest);
    return 2;
}

int ImageCopy(lua_State* L)
{
    const BitmapBuffer* image = CheckImage(L, 1);
    // The userdata is made first, still empty. If the copy then fails, the collector finds a block
    // with a null image and has nothing to free.
    LBitmap* block = NewImageUserdata(L);
    if (CopyInto(block, *image) != eCopyOk)
        return luaL_error(L, "not enough memory");
    accountBitmap(L, *block->GetBitmapBuffer());
    return 1;
}

// image:rgb() -> the 24-bit RGB image the plug-in commands take: the image
// itself when it is one, else a new view; nil for pages without colour.
int ImageRgb(lua_State* L)
{
    const BitmapBuffer* image = CheckImage(L, 1);
    if (!kelHasColourView(*image)) {
        lua_pushnil(L);
        return 1;
    }
    // Here the caller gets a second reference to the same userdata, so changes made through the
    // result show in the image; a view from the branch below is a separate userdata.
    if (image->Format() == eImageFormatRGB24) {
        lua_pushvalue(L, 1);
        return 1;
    }
    LBitmap* block = NewImageUserdata(L);
    if (ViewInto(block, *image) != eCopyOk)
        return luaL_error(L, "not enough memory");
    accountBitmap(L, *block->GetBitmapBuffer());
    return 1;
}

// image:merge(view, result) -> warning | nil: takes the commands' result
// back into the image in its own kind.
int ImageMerge(lua_State* L)
{
    // The block is needed besides the image, because merging may replace the buffer the block
    // points to.
    LBitmap* block = CheckBlock(L, 1);
    const BitmapBuffer* page = CheckImage(L, 1);
    const BitmapBuffer* view = CheckImage(L, 2);
    const BitmapBuffer* result = CheckImage(L, 3);
    // Merging writes to the page and may delete it, so a locked one is refused before anything is
    // touched.
    luaL_argcheck(L, !page->IsLocked(), 1, "image is locked");
    luaL_argcheck(L, kelHasColourView(*page), 1, "the image has no colour to merge");
    // A plain array and not a string: the Lua errors below may jump out of this function without
    // running destructors.
    char message[c_nMessageSize];
    // The page pointer may be stale after this call, since MergeInto can have deleted that buffer;
    // only message is used from here on.
    switch (MergeInto(block, *view, *result, message)) {
    case eMergeOk:
        break;
    case eMergeMisfit:
        return luaL_argerror(L, 3, message);
    case eMergeNoMemory:
        return luaL_error(L, "not enough memory");
    }
    if (message[0] == '\0')
        lua_pushnil(L);
    else
        lua_pushstring(L, message);
    return 1;
}

// Sets a field of the table on top of the stack, which is at -2 once the value is pushed. The
// explicit size keeps zero bytes inside binary data.
void SetString(lua_State* L, const char* key, const char* data, size_t size)
{
    lua_pushlstring(L, data, size);
    lua_setfield(L, -2, key);
}

void SetNumber(lua_State* L, const char* key, lua_Number value)
{
    lua_pushnumber(L, value);
    lua_setfield(L, -2, key);
}

// image:metadata() -> a table of what the image carries (a copy: changing
// it changes nothing).
int ImageMetadata(lua_State* L)
{
    const BitmapBuffer* image = CheckImage(L, 1);
    const SBitmapMetadata* m = image->Metadata();
    lua_newtable(L);
    // An image without metadata gives an empty table and not nil, so scripts can index the result
    // without a test.
    if (m == nullptr)
        return 1;
    // Pages are counted from 0 inside and from 1 in Lua: nPage 0 becomes page 1.
    SetNumber(L, "page", m->nPage + 1);
    SetNumber(L, "pages", m->nPages);
    const SSourceEncoding& source = m->source;
    // For the source's fields 0 means not known, and the key is then left out, so a script sees
    // nil.
    if (source.nFileType != 0)
        SetString(L, "type", kel::imageio::FileTypeEntry(static_cast<kel::imageio::EFileType>(source.nFileType))->pName,
                  std::strlen(kel::imageio::FileTypeEntry(static_cast<kel::imageio::EFileType>(source.nFileType))->pName));
    if (source.nTiffCompression != 0) {
        const kel::imageio::SCompressionEntry* entry =
            kel::imageio::FindCompression(kel::imageio::eFileTypeTIFF, source.nTiffCompression);
        // A compression without an entry in the table is given as its number, so scripts may meet
        // a string or a number under this key.
        if (entry != nullptr)
            SetString(L, "compression", entry->pName, std::strlen(entry->pName));
        else
            SetNumber(L, "compression", source.nTiffCompression);
    }
    if (source.nTiffPredictor != 0)
        SetNumber(L, "predictor", source.nTiffPredictor);
    if (source.nJpegQuality != 0)
        SetNumber(L, "quality", source.nJpegQuality);
    lua_pushboolean(L, source.bJpegProgressive);
    lua_setfield(L, -2, "progressive");
    if (m->nOrientation != 0)
        SetNumber(L, "orientation", m->nOrientation);
    // These blocks are raw bytes, handed to Lua as strings with their exact length; empty ones get
    // no key.
    const struct {
        const char* pKey;
        const std::vector<unsigned char>* pBytes;
    } blocks[] = {{"icc", &m->vIcc}, {"exif", &m->vExif}, {"iptc", &m->vIptc}, {"photoshop", &m->vPhotoshop}};
    for (const auto& b : blocks)
        if (!b.pBytes->empty())
            SetString(L, b.pKey, reinterpret_cast<const char*>(b.pBytes->data()), b.pBytes->size());
    if (!m->sXmp.empty())
        SetString(L, "xmp", m->sXmp.data(), m->sXmp.size());
    // Stored as an integer in units of 1/100000: 45455 becomes 0.45455.
    if (m->nGamma != 0)
        SetNumber(L, "gamma", m->nGamma / 100000.0);
    // The tables texts, tags and notes are present whenever there is metadata, even when they are
    // empty. For a key that occurs twice in texts the later value wins.
    lua_newtable(L);
    for (size_t i = 0; i < m->vText.size(); ++i) {
        lua_pushlstring(L, m->vText[i].sText.data(), m->vText[i].sText.size());
        lua_setfield(L, -2, m->vText[i].sKey.c_str());
    }
    lua_setfield(L, -2, "texts");
    lua_newtable(L);
    for (size_t i = 0; i < m->vTiffText.size(); ++i) {
        lua_pushlstring(L, m->vTiffText[i].sValue.data(), m->vTiffText[i].sValue.size());
        // Keyed by the TIFF tag number, so this table is sparse: walk it with pairs, as ipairs and
        // # do not suit it.
        lua_rawseti(L, -2, m->vTiffText[i].nTag);
    }
    lua_setfield(L, -2, "tags");
    const SStoredResolution& stored = m->resolution;
    if (stored.eUnit != SStoredResolution::eNone) {
        static const char* const c_aszUnits[] = {"", "inch", "cm", "metre"};
        SetString(L, "unit", c_aszUnits[stored.eUnit], std::strlen(c_aszUnits[stored.eUnit]));
        SetNumber(L, "xres", stored.dX);
        SetNumber(L, "yres", stored.dY);
    }
    lua_newtable(L);
    for (size_t i = 0; i < m->vNotes.size(); ++i) {
        lua_pushlstring(L, m->vNotes[i].data(), m->vNotes[i].size());
        // Lua lists start at 1, so note 0 goes to index 1.
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    lua_setfield(L, -2, "notes");
    return 1;
}

int ImageFree(lua_State* L)
{
    LBitmap* block = CheckBlock(L, 1);
    const BitmapBuffer* image = block->GetBitmapBuffer();
    // A freed image passes, which makes a second free do nothing. The lock is tested before the
    // release, since that deletes the pixels at once.
    luaL_argcheck(L, image == nullptr || !image->IsLocked(), 1, "image is locked");
    ReleaseImage(block);
    return 0;
}

// Runs as __gc and so does not test the lock: the block is about to disappear, and its image would
// be lost with it.
int ImageCollect(lua_State* L)
{
    ReleaseImage(CheckBlock(L, 1));
    return 0;
}

int ImageToString(lua_State* L)
{
    // Takes the block and not the image, so that printing a freed image gives a text instead of an
    // error.
    const BitmapBuffer* image = CheckBlock(L, 1)->GetBitmapBuffer();
    if (image == nullptr) {
        lua_pushliteral(L, "kelbitmap image (freed)");
        return 1;
    }
    char text[128];
    const int length = std::snprintf(text, sizeof text, "kelbitmap image %ux%u format %d", image->Width(),
                                     image->Height(), static_cast<int>(image->Format()));
    if (image->Resolution() > 0)
        std::snprintf(text + length, sizeof text - length, " %d dpi", image->Resolution());
    else
        std::snprintf(text + length, sizeof text - length, " (resolution unknown)");
    lua_pushstring(L, text);
    return 1;
}

// Equal images have the same geometry, resolution and samples.
int ImageEqual(lua_State* L)
{
    // ToImage returns null instead of raising, so a comparison with a freed image gives false and
    // no error.
    const BitmapBuffer* image = ToImage(L, 1);
    const BitmapBuffer* other = ToImage(L, 2);
    const bool equal = image != nullptr && other != nullptr && SameGeometry(*image, *other) &&
                       image->Resolution() == other->Resolution() &&
                       image->YResolution() == other->YResolution() &&
                       CompareImages(*image, *other, 0).nPixels == 0;
    lua_pushboolean(L, equal);
    return 1;
}

// Becomes the __index table, so these are called as image:name(). Both lists need the null pair at
// the end, where luaL_register stops.
const luaL_Reg c_aMethods[] = {
    {"width", ImageNumber<unsigned, &BitmapBuffer::Width>},
    {"height", ImageNumber<unsigned, &BitmapBuffer::Height>},
    {"stride", ImageNumber<unsigned, &BitmapBuffer::Stride>},
    {"format", ImageNumber<ImageFormat, &BitmapBuffer::Format>},
    {"resolution", ImageNumber<int, &BitmapBuffer::Resolution>},
    {"yresolution", ImageNumber<int, &BitmapBuffer::YResolution>},
    {"bpp", ImageNumber<unsigned, &BitmapBuffer::Bpp>},
    {"setresolution", ImageSetResolution},
    {"get", ImageGet},       {"set", ImageSet},       {"diff", ImageDiff},
    {"copy", ImageCopy},     {"save", SaveMethod},    {"free", ImageFree},
    {"rgb", ImageRgb},       {"merge", ImageMerge},   {"metadata", ImageMetadata},
    {nullptr, nullptr}};

const luaL_Reg c_aMetamethods[] = {
    {"__gc", ImageCollect}, {"__tostring", ImageToString}, {"__eq", ImageEqual}, {nullptr, nullptr}};

// Fills the metatable on top of the stack.
void FillImageMetatable(lua_State* L)
{
    // With a null name luaL_register fills the table on top of the stack. The method table is then
    // pushed above the metatable and popped again by lua_setfield, which leaves the metatable on
    // top for the caller.
    luaL_register(L, nullptr, c_aMetamethods);
    lua_newtable(L);
    luaL_register(L, nullptr, c_aMethods);
    lua_setfield(L, -2, "__index");
}

} // namespace

void RaiseIntegerError(lua_State* L, int arg, const char* name, lua_Number low, lua_Number high)
{
    char text[160];
    std::snprintf(text, sizeof text, "%s must be an integer from %.0f to %.0f", name, low, high);
    luaL_argerror(L, arg, text);
    std::abort();  // not reached: luaL_argerror does not return
}

// Returns the value as a lua_Number, so callers cast it. The bounds they pass are inclusive and
// must fit the type they cast to.
lua_Number CheckInteger(lua_State* L, int arg, const char* name, lua_Number low, lua_Number high)
{
    const lua_Number value = luaL_checknumber(L, arg);
    if (!IsInteger(value, low, high))
        RaiseIntegerError(L, arg, name, low, high);
    return value;
}

void CopyMessage(char* buffer, const char* text)
{
    // Cuts a long text to c_nMessageSize - 1 characters and always ends it with a zero, so the
    // buffer must have at least c_nMessageSize bytes.
    std::snprintf(buffer, c_nMessageSize, "%s", text);
}

// Leaves exactly one value on the stack, the metatable, and builds it on first use, so images can
// be made in a state where RegisterImageMetatable has not run.
void PushImageMetatable(lua_State* L)
{
    luaL_getmetatable(L, c_szMetatableName);
    if (!lua_isnil(L, -1))
        return;
    lua_pop(L, 1);
    luaL_newmetatable(L, c_szMetatableName);
    FillImageMetatable(L);
}

void RegisterImageMetatable(lua_State* L)
{
    // A table that someone registered before us is filled as well: every
    // image must find the methods and the __gc that frees it.
    luaL_newmetatable(L, c_szMetatableName);
    FillImageMetatable(L);
    lua_pop(L, 1);
}

LBitmap* NewImageUserdata(lua_State* L)
{
    void* memory = lua_newuserdata(L, sizeof(LBitmap));
    // Built with a null image because the calls below can raise a memory error: nothing is owned
    // yet, so nothing is lost. The image is attached only after the metatable with __gc is in
    // place.
    LBitmap* block = new (memory) LBitmap(nullptr);
    block->m_nSelf = reinterpret_cast<std::intptr_t>(memory);
    PushImageMetatable(L);
    lua_setmetatable(L, -2);
    return block;
}

// Hands ownership to the block without freeing an image it already holds; a caller that replaces
// one, such as MergeInto, deletes the old one itself.
void AttachImage(LBitmap* block, BitmapBuffer* image)
{
    block->m_pBitmapBuffer = image;
}

// The result stays owned by the userdata: it is valid while that is reachable and the image is
// neither freed nor replaced by a merge.
BitmapBuffer* CheckImage(lua_State* L, int index)
{
    BitmapBuffer* image = CheckBlock(L, index)->GetBitmapBuffer();
    luaL_argcheck(L, image != nullptr, index, "image is freed");
    return image;
}

} // namespace detail

namespace {

// Carries the arguments into the protected call and its results out. The fields are updated as the
// work goes on, so after an error the caller can tell how far it came.
struct SPushImage {
    BitmapBuffer* pImage;  // null once the userdata owns it
    LBitmap* pBlock;
    int nReference;
};

// Runs under lua_cpcall: makes the userdata and parks it in the registry,
// since lua_cpcall returns no values.
int PushImageProtected(lua_State* L)
{
    SPushImage* push = static_cast<SPushImage*>(lua_touserdata(L, 1));
    LBitmap* block = detail::NewImageUserdata(L);
    detail::AttachImage(block, push->pImage);
    // Directly after the attach, with no call between them that could raise. From here an error,
    // for instance luaL_ref running out of memory, leaves the image to the userdata's __gc.
    push->pImage = nullptr;
    push->pBlock = block;
    accountBitmap(L, *block->GetBitmapBuffer());
    push->nReference = luaL_ref(L, LUA_REGISTRYINDEX);
    return 0;
}

} // namespace

// Pushes the userdata and returns its block. On a null image or a Lua error it returns null and
// pushes nothing. The image is consumed in every case: by the userdata, by its __gc or by the
// unique_ptr.
LBitmap* PushImage(lua_State* L, std::unique_ptr<BitmapBuffer> image)
{
    if (!image)
        return nullptr;
    SPushImage push = {image.get(), nullptr, LUA_NOREF};
    // The protected call turns a Lua error into a return code, so it cannot jump past the
    // unique_ptr here. The pop removes the error message.
    if (lua_cpcall(L, PushImageProtected, &push) != 0) {
        lua_pop(L, 1);
        if (push.pImage == nullptr)
            image.release();  // the lost userdata owns it; its __gc frees it
        return nullptr;
    }
    image.release();
    // Fetches the userdata before its registry reference is dropped, so it stays reachable
    // throughout and cannot be collected in between.
    lua_rawgeti(L, LUA_REGISTRYINDEX, push.nReference);
    luaL_unref(L, LUA_REGISTRYINDEX, push.nReference);
    return push.pBlock;
}

// Null stands both for a value that testBitmap does not accept and for an image that was freed;
// CheckImage raises an error in these cases.
BitmapBuffer* ToImage(lua_State* L, int index)
{
    LBitmap* block = testBitmap(L, index);
    return block != nullptr ? block->GetBitmapBuffer() : nullptr;
}

} // namespace lua
} // namespace kel
