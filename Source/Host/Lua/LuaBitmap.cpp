// The image userdata of the kelbitmap module: metatable, pixel access,
// comparison, copies and the end of an image's life.
#include "LuaBitmap.h"
#include "LuaBitmapInternal.h"


#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

extern "C" {
#include <lauxlib.h>
}

namespace kel {
namespace lua {
namespace detail {

namespace {

// How the samples of a pixel are stored.
enum EPixelKind {
    eKindNone,     // no pixels (format 7)
    eKindColour,   // bytes of red, green, blue and maybe alpha
    eKindGrey8,
    eKindGrey16,   // native byte order
    eKindBilevel,  // 8 pixels a byte, most significant bit first, 1 = white
    eKindIndexed   // a palette index byte
};

struct SPixelLayout {
    EPixelKind eKind;
    unsigned nBytes;  // bytes per pixel of the byte-addressed kinds
    int anOffset[4];  // byte of red, green, blue, alpha in a colour pixel; -1 = none
};

SPixelLayout LayoutOf(ImageFormat format)
{
    switch (format) {
    case eImageFormatRGBA32: return {eKindColour, 4, {0, 1, 2, 3}};
    case eImageFormatBGRA32: return {eKindColour, 4, {2, 1, 0, 3}};
    case eImageFormatARGB32: return {eKindColour, 4, {1, 2, 3, 0}};
    case eImageFormatRGB24: return {eKindColour, 3, {0, 1, 2, -1}};
    case eImageFormatBGR24: return {eKindColour, 3, {2, 1, 0, -1}};
    case eImageFormatRGBX32: return {eKindColour, 4, {0, 1, 2, -1}};
    case eImageFormatGray8: return {eKindGrey8, 1, {-1, -1, -1, -1}};
    case eImageFormatGray16: return {eKindGrey16, 2, {-1, -1, -1, -1}};
    case eImageFormatBilevel1: return {eKindBilevel, 0, {-1, -1, -1, -1}};
    case eImageFormatIndexed8: return {eKindIndexed, 1, {-1, -1, -1, -1}};
    default: return {eKindNone, 0, {-1, -1, -1, -1}};
    }
}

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
        const unsigned char* pixel = row + static_cast<size_t>(x) * layout.nBytes;
        for (unsigned i = 0; i < 3; ++i)
            samples[i] = pixel[layout.anOffset[i]];
        if (layout.anOffset[3] < 0)
            return 3;
        samples[3] = pixel[layout.anOffset[3]];
        return 4;
    }
    case eKindGrey8:
        value = row[x];
        break;
    case eKindGrey16: {
        uint16_t sample;
        std::memcpy(&sample, row + static_cast<size_t>(x) * 2, sizeof sample);
        value = sample;
        break;
    }
    case eKindBilevel:
        value = (row[x >> 3] >> (7 - (x & 7))) & 1 ? 255 : 0;
        break;
    case eKindIndexed: {
        value = row[x];
        const kel_palette* palette = image.Palette();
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
        return 0;
    }
    samples[0] = samples[1] = samples[2] = value;
    return 3;
}

bool SameGeometry(const BitmapBuffer& a, const BitmapBuffer& b)
{
    return a.Width() == b.Width() && a.Height() == b.Height() && a.Format() == b.Format();
}

struct SDifference {
    uint64_t nPixels;   // pixels with a sample that differs by more than the tolerance
    unsigned nLargest;  // largest difference of any sample

    void add(const unsigned* samplesA, const unsigned* samplesB, unsigned count, unsigned tolerance)
    {
        unsigned largest = 0;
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
    for (unsigned x = 0; x < width; ++x, rowA += pixelBytes, rowB += pixelBytes) {
        unsigned largest = 0;
        for (unsigned i = 0; i < t_nSamples; ++i)
            largest = std::max(largest, static_cast<unsigned>(std::abs(rowA[i] - rowB[i])));
        pixels += largest > tolerance;
        largestOfRow = std::max(largestOfRow, largest);
    }
    difference->nPixels += pixels;
    difference->nLargest = std::max(difference->nLargest, largestOfRow);
}

void CompareByteRow(const unsigned char* rowA, const unsigned char* rowB, unsigned width,
                    const SPixelLayout& layout, unsigned tolerance, SDifference* difference)
{
    if (layout.eKind == eKindGrey8)
        CompareByteRow<1>(rowA, rowB, width, layout.nBytes, tolerance, difference);
    else if (layout.anOffset[3] < 0)
        CompareByteRow<3>(rowA, rowB, width, layout.nBytes, tolerance, difference);
    else
        CompareByteRow<4>(rowA, rowB, width, layout.nBytes, tolerance, difference);
}

// Compares two images of the same geometry sample by sample; rows whose
// bytes are equal are skipped whole.
SDifference CompareImages(const BitmapBuffer& a, const BitmapBuffer& b, unsigned tolerance)
{
    SDifference difference = {0, 0};
    const SPixelLayout layout = LayoutOf(a.Format());
    const bool byteSamples = layout.eKind == eKindColour || layout.eKind == eKindGrey8;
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
            const unsigned count = ReadPixel(a, layout, x, y, samplesA);
            ReadPixel(b, layout, x, y, samplesB);
            difference.add(samplesA, samplesB, count, tolerance);
        }
    }
    return difference;
}

enum ECopyStatus { eCopyOk, eCopyNoMemory };

// Gives block a copy of source. Raises nothing and lets no exception out.
ECopyStatus CopyInto(LBitmap* block, const BitmapBuffer& source) noexcept
{
    try {
        BitmapBuffer* copy = new BitmapBuffer(source.Width(), source.Height(), source.Stride(),
                                              source.Format(), source.Resolution(),
                                              source.YResolution(), source.Palette(), false);
        std::memcpy(copy->Data(), source.Data(),
                    static_cast<size_t>(source.Stride()) * source.Height());
        AttachImage(block, copy);
        return eCopyOk;
    } catch (...) {
        // The source's geometry is valid, so only memory can run out.
        return eCopyNoMemory;
    }
}

// A 0-based coordinate below limit.
unsigned CheckCoordinate(lua_State* L, int arg, unsigned limit, const char* name)
{
    return static_cast<unsigned>(CheckInteger(L, arg, name, 0, static_cast<lua_Number>(limit) - 1));
}

unsigned CheckSample(lua_State* L, int arg, unsigned maximum)
{
    return static_cast<unsigned>(CheckInteger(L, arg, "sample", 0, maximum));
}

// A grey value given as v, or as r, g, b that are all equal (what get returns).
unsigned CheckGrey(lua_State* L, int arg, unsigned maximum)
{
    const unsigned value = CheckSample(L, arg, maximum);
    if (!lua_isnoneornil(L, arg + 1) || !lua_isnoneornil(L, arg + 2)) {
        const unsigned green = CheckSample(L, arg + 1, maximum);
        const unsigned blue = CheckSample(L, arg + 2, maximum);
        luaL_argcheck(L, green == value && blue == value, arg + 1,
                      "a grey pixel needs r == g == b");
    }
    return value;
}

LBitmap* CheckBlock(lua_State* L, int index)
{
    return static_cast<LBitmap*>(luaL_checkudata(L, index, c_szMetatableName));
}

// Deletes the block's image and forgets it, so that a second run does nothing.
void ReleaseImage(LBitmap* block)
{
    BitmapBuffer* image = block->GetBitmapBuffer();
    block->m_pBitmapBuffer = nullptr;
    delete image;
}

// image:width() and the other plain accessors.
template <typename T, T (BitmapBuffer::*Get)() const>
int ImageNumber(lua_State* L)
{
    lua_pushnumber(L, static_cast<lua_Number>((CheckImage(L, 1)->*Get)()));
    return 1;
}

// image:setresolution(dpi [, ydpi]): a new label, the pixels unchanged.
int ImageSetResolution(lua_State* L)
{
    BitmapBuffer* image = CheckImage(L, 1);
    const int resolution = static_cast<int>(CheckInteger(L, 2, "resolution", 0, INT_MAX));
    const int yResolution = lua_isnoneornil(L, 3) ? 0 : static_cast<int>(CheckInteger(L, 3, "resolution", 0, INT_MAX));
    image->SetResolution(resolution, yResolution);
    return 0;
}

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
        unsigned char* pixel = row + static_cast<size_t>(x) * layout.nBytes;
        const bool hasAlpha = layout.anOffset[3] >= 0;
        luaL_argcheck(L, hasAlpha || lua_isnoneornil(L, 7), 7, "the image has no alpha");
        unsigned samples[4];
        for (int i = 0; i < 3; ++i)
            samples[i] = CheckSample(L, 4 + i, 255);
        samples[3] = lua_isnoneornil(L, 7) ? 255 : CheckSample(L, 7, 255);
        for (int i = 0; i < (hasAlpha ? 4 : 3); ++i)
            pixel[layout.anOffset[i]] = static_cast<unsigned char>(samples[i]);
        return 0;
    }
    case eKindGrey8:
        row[x] = static_cast<unsigned char>(CheckGrey(L, 4, 255));
        return 0;
    case eKindGrey16: {
        const uint16_t sample = static_cast<uint16_t>(CheckGrey(L, 4, 65535));
        std::memcpy(row + static_cast<size_t>(x) * 2, &sample, sizeof sample);
        return 0;
    }
    case eKindBilevel: {
        const unsigned value = CheckGrey(L, 4, 255);
        luaL_argcheck(L, value == 0 || value == 255, 4, "a bilevel pixel is 0 or 255");
        const unsigned char bit = static_cast<unsigned char>(0x80u >> (x & 7));
        if (value != 0)
            row[x >> 3] |= bit;
        else
            row[x >> 3] &= static_cast<unsigned char>(~bit);
        return 0;
    }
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
    if (!SameGeometry(*image, *other))
        luaL_argerror(L, 2, lua_pushfstring(L, "image of %dx%d format %d expected, got %dx%d format %d",
                                            static_cast<int>(image->Width()), static_cast<int>(image->Height()),
                                            static_cast<int>(image->Format()), static_cast<int>(other->Width()),
                                            static_cast<int>(other->Height()), static_cast<int>(other->Format())));
    const lua_Number tolerance = lua_isnoneornil(L, 3) ? 0 : CheckInteger(L, 3, "tolerance", 0, 65535);
    const SDifference difference = CompareImages(*image, *other, static_cast<unsigned>(tolerance));
    lua_pushnumber(L, static_cast<lua_Number>(difference.nPixels));
    lua_pushnumber(L, difference.nLargest);
    return 2;
}

int ImageCopy(lua_State* L)
{
    const BitmapBuffer* image = CheckImage(L, 1);
    LBitmap* block = NewImageUserdata(L);
    if (CopyInto(block, *image) != eCopyOk)
        return luaL_error(L, "not enough memory");
    accountBitmap(L, *block->GetBitmapBuffer());
    return 1;
}

int ImageFree(lua_State* L)
{
    LBitmap* block = CheckBlock(L, 1);
    const BitmapBuffer* image = block->GetBitmapBuffer();
    luaL_argcheck(L, image == nullptr || !image->IsLocked(), 1, "image is locked");
    ReleaseImage(block);
    return 0;
}

int ImageCollect(lua_State* L)
{
    ReleaseImage(CheckBlock(L, 1));
    return 0;
}

int ImageToString(lua_State* L)
{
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
    const BitmapBuffer* image = ToImage(L, 1);
    const BitmapBuffer* other = ToImage(L, 2);
    const bool equal = image != nullptr && other != nullptr && SameGeometry(*image, *other) &&
                       image->Resolution() == other->Resolution() &&
                       image->YResolution() == other->YResolution() &&
                       CompareImages(*image, *other, 0).nPixels == 0;
    lua_pushboolean(L, equal);
    return 1;
}

const luaL_Reg c_aMethods[] = {
    {"width", ImageNumber<unsigned, &BitmapBuffer::Width>},
    {"height", ImageNumber<unsigned, &BitmapBuffer::Height>},
    {"stride", ImageNumber<unsigned, &BitmapBuffer::Stride>},
    {"format", ImageNumber<ImageFormat, &BitmapBuffer::Format>},
    {"resolution", ImageNumber<int, &BitmapBuffer::Resolution>},
    {"bpp", ImageNumber<unsigned, &BitmapBuffer::Bpp>},
    {"setresolution", ImageSetResolution},
    {"get", ImageGet},       {"set", ImageSet},       {"diff", ImageDiff},
    {"copy", ImageCopy},     {"save", SaveMethod},    {"free", ImageFree},
    {nullptr, nullptr}};

const luaL_Reg c_aMetamethods[] = {
    {"__gc", ImageCollect}, {"__tostring", ImageToString}, {"__eq", ImageEqual}, {nullptr, nullptr}};

// Fills the metatable on top of the stack.
void FillImageMetatable(lua_State* L)
{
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

lua_Number CheckInteger(lua_State* L, int arg, const char* name, lua_Number low, lua_Number high)
{
    const lua_Number value = luaL_checknumber(L, arg);
    if (!IsInteger(value, low, high))
        RaiseIntegerError(L, arg, name, low, high);
    return value;
}

void CopyMessage(char* buffer, const char* text)
{
    std::snprintf(buffer, c_nMessageSize, "%s", text);
}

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
    LBitmap* block = new (memory) LBitmap(nullptr);
    block->m_nSelf = reinterpret_cast<std::intptr_t>(memory);
    PushImageMetatable(L);
    lua_setmetatable(L, -2);
    return block;
}

void AttachImage(LBitmap* block, BitmapBuffer* image)
{
    block->m_pBitmapBuffer = image;
}

BitmapBuffer* CheckImage(lua_State* L, int index)
{
    BitmapBuffer* image = CheckBlock(L, index)->GetBitmapBuffer();
    luaL_argcheck(L, image != nullptr, index, "image is freed");
    return image;
}

} // namespace detail

namespace {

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
    push->pImage = nullptr;
    push->pBlock = block;
    accountBitmap(L, *block->GetBitmapBuffer());
    push->nReference = luaL_ref(L, LUA_REGISTRYINDEX);
    return 0;
}

} // namespace

LBitmap* PushImage(lua_State* L, std::unique_ptr<BitmapBuffer> image)
{
    if (!image)
        return nullptr;
    SPushImage push = {image.get(), nullptr, LUA_NOREF};
    if (lua_cpcall(L, PushImageProtected, &push) != 0) {
        lua_pop(L, 1);
        if (push.pImage == nullptr)
            image.release();  // the lost userdata owns it; its __gc frees it
        return nullptr;
    }
    image.release();
    lua_rawgeti(L, LUA_REGISTRYINDEX, push.nReference);
    luaL_unref(L, LUA_REGISTRYINDEX, push.nReference);
    return push.pBlock;
}

BitmapBuffer* ToImage(lua_State* L, int index)
{
    LBitmap* block = testBitmap(L, index);
    return block != nullptr ? block->GetBitmapBuffer() : nullptr;
}

} // namespace lua
} // namespace kel
