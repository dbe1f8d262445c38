// PNG files through libpng.
//
// libpng reports errors by longjmp. The functions that call libpng under a
// setjmp (the ...C functions) are plain C-style code whose frames own nothing
// with a destructor; the C++ frames around them own the buffers and the
// libpng structures and free them on every path.
#include "ImageIOCodec.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <png.h>
#include <vector>

namespace kel {
namespace imageio {

namespace {

const png_uint_32 c_nPngMaxSide = 0x7fffffff;
// pHYs holds dots per metre up to 2^31 - 1.
const int64_t c_nPngMaxDpi = 54546084;
// Deflate turns at most 2 bits into 258 bytes.
const uint64_t c_nDeflateMaxExpansion = 1032;

struct SPngState {
    png_structp pPng;
    png_infop pInfo;
    const unsigned char* pData;  // reading: the file
    size_t nSize;
    size_t nPos;
    FILE* pFile;                 // writing
    SCodecNote note;
};

struct SPngHeader {
    png_uint_32 nWidth;
    png_uint_32 nHeight;
    int nPasses;
    SPixels pixels;
    int nXDpi;
    int nYDpi;
    kel_palette palette;
};

struct SPngWriteSetup {
    SPixels pixels;
    int nLevel;
    png_color aPalette[256];
    png_byte aAlpha[256];
    int nPalette;
    int nAlpha;
    unsigned char* pRow;
};

bool LittleEndian()
{
    const uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

void PngError(png_structp png, png_const_charp message)
{
    SPngState* state = static_cast<SPngState*>(png_get_error_ptr(png));
    if (std::strcmp(message, "Not enough image data") == 0)
        state->note.Note(eImageIOTruncated, "PNG image data ends before the image");
    else if (std::strstr(message, "memory") != nullptr)
        state->note.Note(eImageIOOutOfMemory, message);
    else
        state->note.Note(eImageIOCorrupt, message);
    png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

void PngRead(png_structp png, png_bytep out, size_t count)
{
    SPngState* state = static_cast<SPngState*>(png_get_io_ptr(png));
    if (count > state->nSize - state->nPos) {
        state->note.Note(eImageIOTruncated, "PNG data ends before the image");
        png_error(png, "truncated");
    }
    std::memcpy(out, state->pData + state->nPos, count);
    state->nPos += count;
}

void PngWrite(png_structp png, png_bytep data, size_t count)
{
    SPngState* state = static_cast<SPngState*>(png_get_io_ptr(png));
    if (std::fwrite(data, 1, count, state->pFile) != count) {
        state->note.Note(eImageIOWriteFailed, std::strerror(errno));
        png_error(png, "write failed");
    }
}

void PngFlush(png_structp) {}

int PngReadHeaderC(SPngState* state, const SLimits* limits, SPngHeader* header)
{
    png_structp png = state->pPng;
    png_infop info = state->pInfo;
    if (setjmp(png_jmpbuf(png)))
        return 0;
    png_set_user_limits(png, limits->nMaxWidth, limits->nMaxHeight);
    png_read_info(png, info);
    int depth, color;
    png_get_IHDR(png, info, &header->nWidth, &header->nHeight, &depth, &color, nullptr, nullptr, nullptr);
    png_uint_32 xPerMetre, yPerMetre;
    int unit;
    if (png_get_pHYs(png, info, &xPerMetre, &yPerMetre, &unit) != 0 && unit == PNG_RESOLUTION_METER) {
        header->nXDpi = DpiFromDotsPerMetre(xPerMetre);
        header->nYDpi = DpiFromDotsPerMetre(yPerMetre);
    }
    const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (color == PNG_COLOR_TYPE_PALETTE) {
        png_colorp entries;
        int count = 0;
        png_get_PLTE(png, info, &entries, &count);
        header->palette.nEntries = static_cast<unsigned>(count);
        for (int i = 0; i < count; ++i)
            header->palette.aEntries[i] = {entries[i].red, entries[i].green, entries[i].blue, 255};
        png_bytep alpha;
        int alphaCount = 0;
        if (transparency && png_get_tRNS(png, info, &alpha, &alphaCount, nullptr) != 0)
            for (int i = 0; i < alphaCount && i < count; ++i)
                header->palette.aEntries[i].A = alpha[i];
        png_set_packing(png);
        header->pixels = {eLayoutIndex, 8};
    } else {
        if (depth < 8)
            png_set_expand_gray_1_2_4_to_8(png);
        if (transparency)
            png_set_tRNS_to_alpha(png);
        if (depth == 16 && LittleEndian())
            png_set_swap(png);
        const bool grey = (color & PNG_COLOR_MASK_COLOR) == 0;
        const bool alpha = transparency || (color & PNG_COLOR_MASK_ALPHA) != 0;
        header->pixels.eLayout = grey ? (alpha ? eLayoutGreyAlpha : eLayoutGrey) : (alpha ? eLayoutRGBA : eLayoutRGB);
        header->pixels.nBits = depth == 16 ? 16 : 8;
    }
    header->nPasses = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != LayoutRowBytes(header->pixels, header->nWidth))
        png_error(png, "unexpected row layout");
    return 1;
}

int PngReadRowsC(SPngState* state, const SPngHeader* header, unsigned char* decoded,
                 BitmapBuffer* image)
{
    png_structp png = state->pPng;
    if (setjmp(png_jmpbuf(png)))
        return 0;
    const size_t rowBytes = LayoutRowBytes(header->pixels, header->nWidth);
    const bool interlaced = header->nPasses > 1;
    for (int pass = 0; pass < header->nPasses; ++pass) {
        for (png_uint_32 y = 0; y < header->nHeight; ++y) {
            unsigned char* row = interlaced ? decoded + y * rowBytes : decoded;
            png_read_row(png, row, nullptr);
            if (!interlaced)
                ConvertLoadedRow(header->pixels, row, header->nWidth, &header->palette, image->Format(),
                                 image->Row(y));
        }
    }
    for (png_uint_32 y = 0; interlaced && y < header->nHeight; ++y)
        ConvertLoadedRow(header->pixels, decoded + y * rowBytes, header->nWidth, &header->palette,
                         image->Format(), image->Row(y));
    png_read_end(png, nullptr);
    return 1;
}

int PngWriteC(SPngState* state, const BitmapBuffer* image, const SPngWriteSetup* setup)
{
    png_structp png = state->pPng;
    png_infop info = state->pInfo;
    if (setjmp(png_jmpbuf(png)))
        return 0;
    png_set_write_fn(png, state, PngWrite, PngFlush);
    png_set_compression_level(png, setup->nLevel);
    static const int c_aColor[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                   PNG_COLOR_TYPE_RGB_ALPHA, PNG_COLOR_TYPE_PALETTE};
    png_set_IHDR(png, info, image->Width(), image->Height(), static_cast<int>(setup->pixels.nBits),
                 c_aColor[setup->pixels.eLayout], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (setup->pixels.eLayout == eLayoutIndex) {
        png_set_PLTE(png, info, setup->aPalette, setup->nPalette);
        if (setup->nAlpha > 0)
            png_set_tRNS(png, info, setup->aAlpha, setup->nAlpha, nullptr);
    }
    if (image->Resolution() > 0) {
        // Dots per inch to dots per metre, rounded: 300 -> 11811.
        const png_uint_32 x = static_cast<png_uint_32>((uint64_t(image->Resolution()) * 10000 + 127) / 254);
        const png_uint_32 y = static_cast<png_uint_32>((uint64_t(image->YResolution()) * 10000 + 127) / 254);
        png_set_pHYs(png, info, x, y, PNG_RESOLUTION_METER);
    }
    png_write_info(png, info);
    if (setup->pixels.nBits == 16 && LittleEndian())
        png_set_swap(png);
    for (unsigned y = 0; y < image->Height(); ++y) {
        ConvertSavedRow(*image, y, setup->pixels, setup->pRow);
        png_write_row(png, setup->pRow);
    }
    png_write_end(png, info);
    return 1;
}

// libpng's structures of one read or write, destroyed with the frame that
// owns them.
class CPngStructs {
public:
    CPngStructs(SPngState& state, bool reading) : m_rState(state), m_bReading(reading)
    {
        state.pPng = reading ? png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, PngError, PngWarning)
                             : png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, PngError, PngWarning);
        state.pInfo = state.pPng != nullptr ? png_create_info_struct(state.pPng) : nullptr;
    }
    ~CPngStructs()
    {
        png_infopp info = m_rState.pInfo != nullptr ? &m_rState.pInfo : nullptr;
        if (m_rState.pPng != nullptr && m_bReading)
            png_destroy_read_struct(&m_rState.pPng, info, nullptr);
        else if (m_rState.pPng != nullptr)
            png_destroy_write_struct(&m_rState.pPng, info);
    }
    CPngStructs(const CPngStructs&) = delete;
    CPngStructs& operator=(const CPngStructs&) = delete;
    bool Ready() const { return m_rState.pInfo != nullptr; }

private:
    SPngState& m_rState;
    bool m_bReading;
};

// The compressed image data in the file: the IDAT chunks' bytes, as far as
// the file holds them.
uint64_t IdatBytes(const SSource& source)
{
    uint64_t total = 0;
    for (uint64_t pos = 8; pos + 8 <= source.nSize;) {
        const unsigned char* chunk = source.pData + pos;
        const uint64_t length = ReadUnsigned(chunk, 4, false);
        if (std::memcmp(chunk + 4, "IDAT", 4) == 0)
            total += std::min<uint64_t>(length, source.nSize - pos - 8);
        else if (std::memcmp(chunk + 4, "IEND", 4) == 0)
            break;
        pos += 12 + length;
    }
    return total;
}

// Whether the file holds enough compressed data to fill the image that its
// header claims, so that no image memory is taken for data that is not there.
bool CheckImageData(const SSource& source, png_uint_32 width, png_uint_32 height, SFault& fault)
{
    static const unsigned c_aChannels[] = {1, 0, 3, 1, 2, 0, 4};
    const unsigned depth = source.pData[24], colour = source.pData[25];
    const uint64_t bits = uint64_t(width) * depth * (colour < 7 ? c_aChannels[colour] : 0);
    const uint64_t needed = (bits / 8) * height / c_nDeflateMaxExpansion;
    const uint64_t present = IdatBytes(source);
    if (present >= needed)
        return true;
    return Fail(fault, eImageIOTruncated, "PNG image data of " + std::to_string(present) + " bytes cannot fill " +
                                              std::to_string(width) + " x " + std::to_string(height) + " pixels");
}

} // namespace

bool DetectPng(const unsigned char* head, size_t size)
{
    return size >= 8 && png_sig_cmp(head, 0, 8) == 0;
}

bool ReadPng(SLoad& load, SFault& fault)
{
    const SSource& source = load.source;
    // The size in IHDR is checked before libpng allocates anything for it.
    if (source.nSize >= 24 && std::memcmp(source.pData + 12, "IHDR", 4) == 0 &&
        !CheckImageSize(ReadUnsigned(source.pData + 16, 4, false), ReadUnsigned(source.pData + 20, 4, false),
                        load.options.limits, c_nPngMaxSide, fault))
        return false;
    SPngState state{};
    state.pData = source.pData;
    state.nSize = source.nSize;
    CPngStructs structs(state, true);
    if (!structs.Ready())
        return Fail(fault, eImageIOOutOfMemory, "cannot start the PNG decoder");
    png_set_read_fn(state.pPng, &state, PngRead);

    SPngHeader header{};
    if (PngReadHeaderC(&state, &load.options.limits, &header) == 0)
        return state.note.Fail(fault, eImageIOCorrupt, "libpng failed");
    if (!KeepHeader(load, header.nWidth, header.nHeight, header.nXDpi))
        return true;
    if (!CheckImageData(source, header.nWidth, header.nHeight, fault))
        return false;

    const ImageFormat format = LoadFormat(header.pixels, load.options.bKeepKind);
    std::unique_ptr<BitmapBuffer> image =
        NewImage(header.nWidth, header.nHeight, format, header.nXDpi, header.nYDpi,
                 format == eImageFormatIndexed8 ? &header.palette : nullptr);
    std::vector<unsigned char> decoded(LayoutRowBytes(header.pixels, header.nWidth) *
                                       (header.nPasses > 1 ? header.nHeight : 1));
    if (PngReadRowsC(&state, &header, decoded.data(), image.get()) == 0)
        return state.note.Fail(fault, eImageIOCorrupt, "libpng failed");
    *load.pImage = std::move(image);
    return true;
}

bool WritePng(const BitmapBuffer& image, const SSaveOptions& options, FILE* file, SFault& fault)
{
    if (!CheckSaveResolution(image, c_nPngMaxDpi, "PNG", fault))
        return false;
    SPngWriteSetup setup{};
    SaveLayout(image, eCanGrey16 | eCanRGBA | eCanIndex, &setup.pixels);
    setup.nLevel = options.nPngCompression;
    if (setup.pixels.eLayout == eLayoutIndex) {
        const kel_palette& palette = *image.Palette();
        setup.nPalette = static_cast<int>(palette.nEntries);
        for (unsigned i = 0; i < palette.nEntries; ++i) {
            setup.aPalette[i] = {palette.aEntries[i].R, palette.aEntries[i].G, palette.aEntries[i].B};
            setup.aAlpha[i] = palette.aEntries[i].A;
            if (palette.aEntries[i].A != 255)
                setup.nAlpha = static_cast<int>(i) + 1;
        }
    }
    std::vector<unsigned char> row(LayoutRowBytes(setup.pixels, image.Width()));
    setup.pRow = row.data();

    SPngState state{};
    state.pFile = file;
    CPngStructs structs(state, false);
    if (!structs.Ready())
        return Fail(fault, eImageIOOutOfMemory, "cannot start the PNG encoder");
    if (PngWriteC(&state, &image, &setup) == 0)
        return state.note.Fail(fault, eImageIOCorrupt, "libpng failed");
    return true;
}

} // namespace imageio
} // namespace kel
