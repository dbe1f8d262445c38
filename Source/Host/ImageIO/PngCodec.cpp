// PNG files through libpng.
//
// libpng reports errors by longjmp. The functions that call libpng under a
// setjmp (the ...C functions) are plain C-style code whose frames own nothing
// with a destructor; the C++ frames around them own the buffers and the
// libpng structures and free them on every path.
#include "CodecThreads.h"
#include "ImageIOCodec.h"
#include "PngDeflate.h"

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

// PNG stores width and height as 31-bit numbers, so no side can exceed 2^31 - 1. ReadPng passes
// this to both of its size checks, beside the caller's own limits.
const png_uint_32 c_nPngMaxSide = 0x7fffffff;
// pHYs holds dots per metre up to 2^31 - 1.
const int64_t c_nPngMaxDpi = 54546084;
// Deflate turns at most 2 bits into 258 bytes.
const uint64_t c_nDeflateMaxExpansion = 1032;

// What the libpng callbacks share with the code that started libpng: one object serves as both the
// error pointer and the io pointer. It must start zeroed, because a null pFile marks reading and
// an empty aWarning means that no warning has come yet.
struct SPngState {
    png_structp pPng;
    png_infop pInfo;
    const unsigned char* pData;  // reading: the file
    size_t nSize;
    // Bytes already handed to libpng. It never exceeds nSize, and PngRead's length check relies on
    // that.
    size_t nPos;
    FILE* pFile;                 // writing
    SCodecNote note;
    char aWarning[200];          // writing: the first warning of libpng, if any
};

// What PngReadHeaderC learned. nDepth, nColourType and nFileBits describe the stored file, while
// pixels describes the rows after libpng's transformations; the two differ for a 4-bit grey file,
// say, which is stored with 4 bits but read with 8.
struct SPngHeader {
    png_uint_32 nWidth;
    png_uint_32 nHeight;
    int nPasses;
    int nDepth;  // as stored
    int nColourType;
    bool bKeyColour;  // a grey or RGB file with a transparent colour (tRNS)
    // Depth times channels before any transformation, so 24 for 8-bit RGB and 4 for a 4-bit
    // palette file. CheckImageData uses it to estimate the compressed size.
    unsigned nFileBits;  // bits per pixel as the file stores them
    SPixels pixels;
    int nXDpi;
    int nYDpi;
    kel_palette palette;
};

// Everything PngWriteC needs, worked out beforehand by WritePng, so that no container has to live
// in the frame that longjmp may leave. What it points to must stay alive and unmoved until
// PngWriteC returns.
struct SPngWriteSetup {
    SPixels pixels;
    int nLevel;
    png_color aPalette[256];
    png_byte aAlpha[256];
    int nPalette;
    // Number of leading palette entries whose alpha goes into tRNS. It is the index of the last
    // entry that is not opaque, plus one; 0 writes no tRNS.
    int nAlpha;
    unsigned char* pRow;
    // Records, pointing into buffers of the calling frame; null or 0: none.
    png_uint_32 nXPerMetre, nYPerMetre;
    const char* pIccName;
    const unsigned char* pIcc;
    png_uint_32 nIcc;
    unsigned char* pExif;
    png_uint_32 nExif;
    png_textp pText;
    int nText;
    unsigned nGamma;
    // Negative means none, since 0 is a valid rendering intent. A zeroed setup therefore needs
    // this set to -1.
    int nSrgbIntent;
    const unsigned* pChromaticities;
    png_unknown_chunkp pChunks;
    int nChunks;
    unsigned nIndexBits;  // palette images: bits per index
    bool bInterlace;      // Adam7, as the source was
    bool bOwnImageData;   // the rows go out through WritePngImageData, not libpng
};

// The iTXt keyword under which XMP is stored. ReadRecords takes text with this key out of the
// general text list, and WritePng adds it back from sXmp, so it is not written twice.
const char* const c_szXmpKey = "XML:com.adobe.xmp";

// Looks at the first byte in memory of the 16-bit value 1, which is 1 just when the low byte comes
// first. PNG samples are big-endian, so such hosts must swap 16-bit samples.
bool LittleEndian()
{
    const uint16_t one = 1;
    unsigned char first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// libpng hands over nothing but a text, so the kind of fault is told from its wording. Whatever
// matches neither test counts as corrupt data.
void PngError(png_structp png, png_const_charp message)
{
    SPngState* state = static_cast<SPngState*>(png_get_error_ptr(png));
    if (std::strcmp(message, "Not enough image data") == 0)
        state->note.Note(eImageIOTruncated, "PNG image data ends before the image");
    else if (std::strstr(message, "memory") != nullptr)
        state->note.Note(eImageIOOutOfMemory, message);
    else
        state->note.Note(eImageIOCorrupt, message);
    // Lands in the setjmp of the running ...C function, which then returns 0. libpng requires that
    // its error callback does not return. The jump skips destructors, so no frame in between may
    // own anything.
    png_longjmp(png, 1);
}

// Reading drops warnings; writing keeps the first, since on the way out a
// warning means a record was left out (a profile libpng refuses, ...).
void PngWarning(png_structp png, png_const_charp message)
{
    SPngState* state = static_cast<SPngState*>(png_get_error_ptr(png));
    // pFile is set just for writing, so it also tells the direction. A longer message is cut to
    // 199 characters and the terminator.
    if (state->pFile != nullptr && state->aWarning[0] == '\0')
        std::snprintf(state->aWarning, sizeof state->aWarning, "%s", message);
}

// libpng wants exactly count bytes or an error; there is no short read. png_error does not return,
// so the copy below it runs only when the bytes are there.
void PngRead(png_structp png, png_bytep out, size_t count)
{
    SPngState* state = static_cast<SPngState*>(png_get_io_ptr(png));
    // Comparing with the remainder cannot wrap, as nPos stays at or below nSize, whereas nPos +
    // count could overflow for a huge count.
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
    // A short count is a failure, for instance on a full disk. errno is read at once, before
    // another call can change it.
    if (std::fwrite(data, 1, count, state->pFile) != count) {
        state->note.Note(eImageIOWriteFailed, std::strerror(errno));
        png_error(png, "write failed");
    }
}

// An empty function rather than null: given null, libpng would use its own flush, which takes the
// io pointer for a FILE*, and here that pointer is an SPngState.
void PngFlush(png_structp) {}

// Reads up to the image data, picks the transformations and works out the row layout they give.
// The caller must pass a zeroed header, since resolution, palette and bKeyColour are set just
// where they apply. Returns 1, or 0 after a libpng error, whose note is then in state.
int PngReadHeaderC(SPngState* state, const SLimits* limits, bool keepDepth, SPngHeader* header)
{
    png_structp png = state->pPng;
    png_infop info = state->pInfo;
    // setjmp returns 0 when first called and non-zero when PngError jumps back. png and info are
    // set before it and not changed later, so they keep their values across the jump.
    if (setjmp(png_jmpbuf(png)))
        return 0;
    // Must precede png_read_info, because libpng tests the limits while it handles IHDR.
    png_set_user_limits(png, limits->nMaxWidth, limits->nMaxHeight);
    png_read_info(png, info);
    int depth, color;
    png_get_IHDR(png, info, &header->nWidth, &header->nHeight, &depth, &color, nullptr, nullptr, nullptr);
    header->nDepth = depth;
    header->nColourType = color;
    // Has to be taken before png_read_update_info, which makes the info structure describe the
    // transformed rows and may change the channel count.
    header->nFileBits = static_cast<unsigned>(depth) * png_get_channels(png, info);
    png_uint_32 xPerMetre, yPerMetre;
    int unit;
    // With an unknown unit pHYs gives only the shape of a pixel, so the dpi values then stay 0.
    if (png_get_pHYs(png, info, &xPerMetre, &yPerMetre, &unit) != 0 && unit == PNG_RESOLUTION_METER) {
        header->nXDpi = DpiFromDotsPerMetre(xPerMetre);
        header->nYDpi = DpiFromDotsPerMetre(yPerMetre);
    }
    // tRNS means two things: a table of alphas for a palette file, one transparent colour for a
    // grey or RGB file. The branches below treat them apart.
    const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (color == PNG_COLOR_TYPE_PALETTE) {
        png_colorp entries;
        int count = 0;
        png_get_PLTE(png, info, &entries, &count);
        header->palette.nEntries = static_cast<unsigned>(count);
        // Entries start opaque because tRNS may be shorter than the palette, and the entries it
        // leaves out count as opaque. With 16 colours and 3 alphas, entries 3 to 15 keep 255.
        for (int i = 0; i < count; ++i)
            header->palette.aEntries[i] = {entries[i].red, entries[i].green, entries[i].blue, 255};
        png_bytep alpha;
        int alphaCount = 0;
        if (transparency && png_get_tRNS(png, info, &alpha, &alphaCount, nullptr) != 0)
            for (int i = 0; i < alphaCount && i < count; ++i)
                header->palette.aEntries[i].A = alpha[i];
        // Spreads 1-, 2- and 4-bit indices to one per byte without scaling their values, so the
        // layout is 8-bit whatever the stored depth.
        png_set_packing(png);
        header->pixels = {eLayoutIndex, 8};
    } else if (depth == 1 && color == PNG_COLOR_TYPE_GRAY && !transparency && keepDepth) {
        // The bits stay packed, eight pixels to a byte. A transparent colour rules this out,
        // because an alpha channel needs the wider samples of the branch below.
        header->pixels = {eLayoutGrey, 1};
    } else {
        // Only grey files get here with fewer than 8 bits. Unlike packing, this scales the values
        // to the full range: 2-bit 0, 1, 2, 3 become 0, 85, 170, 255.
        if (depth < 8)
            png_set_expand_gray_1_2_4_to_8(png);
        if (transparency)
            png_set_tRNS_to_alpha(png);
        header->bKeyColour = transparency;
        // Swaps the file's big-endian samples to the host's order, so that later code can read
        // them as 16-bit numbers.
        if (depth == 16 && LittleEndian())
            png_set_swap(png);
        const bool grey = (color & PNG_COLOR_MASK_COLOR) == 0;
        // The transparent colour turns into a real channel, so a grey file with tRNS is read as
        // grey with alpha, and an RGB one as RGBA.
        const bool alpha = transparency || (color & PNG_COLOR_MASK_ALPHA) != 0;
        header->pixels.eLayout = grey ? (alpha ? eLayoutGreyAlpha : eLayoutGrey) : (alpha ? eLayoutRGBA : eLayoutRGB);
        header->pixels.nBits = depth == 16 ? 16 : 8;
    }
    // Gives 7 for Adam7 and 1 otherwise, and makes libpng spread each pass over full-width rows.
    // It has to come before png_read_update_info, which fixes the row layout.
    header->nPasses = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // The row buffers are sized from LayoutRowBytes while libpng writes its own row length. A
    // difference would overrun them, so it ends in the setjmp above before a row is read.
    if (png_get_rowbytes(png, info) != LayoutRowBytes(header->pixels, header->nWidth))
        png_error(png, "unexpected row layout");
    return 1;
}

// Decodes the pixels by one of three ways: straight into the image, through a buffer of one row,
// or, interlaced, through a buffer of all rows. decoded must hold nHeight rows when nPasses is
// above 1, otherwise one. It follows a successful PngReadHeaderC on the same state.
int PngReadRowsC(SPngState* state, const SPngHeader* header, unsigned char* decoded,
                 BitmapBuffer* image)
{
    png_structp png = state->pPng;
    // A setjmp of its own is needed, since the one in PngReadHeaderC belongs to a frame that has
    // returned.
    if (setjmp(png_jmpbuf(png)))
        return 0;
    const size_t rowBytes = LayoutRowBytes(header->pixels, header->nWidth);
    const bool interlaced = header->nPasses > 1;
    // Rows that the image holds as libpng gives them are decoded into it.
    const ImageFormat format = image->Format();
    const bool direct = !interlaced && header->pixels.nBits == 8 &&
                        ((header->pixels.eLayout == eLayoutRGB && format == eImageFormatRGB24) ||
                         (header->pixels.eLayout == eLayoutGrey && format == eImageFormatGray8) ||
                         (header->pixels.eLayout == eLayoutRGBA && format == eImageFormatRGBA32));
    // direct sits in the loop conditions, so either this loop runs or the pass loop does, not
    // both.
    for (png_uint_32 y = 0; direct && y < header->nHeight; ++y)
        png_read_row(png, image->Row(y), nullptr);
    for (int pass = 0; !direct && pass < header->nPasses; ++pass) {
        for (png_uint_32 y = 0; y < header->nHeight; ++y) {
            // A later pass adds its pixels to the row that the earlier ones left, so each row must
            // come back to libpng in the same memory. That is why interlaced files need the whole
            // buffer and are converted only after the last pass.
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
    // Text chunks after the image data land in the same info structure.
    png_read_end(png, state->pInfo);
    return 1;
}

// The records of a read file, after png_read_end; libpng's getters raise nothing.
void ReadRecords(png_structp png, png_infop info, int depth, SBitmapMetadata& metadata)
{
    // The pointers that the getters return belong to libpng's structures and die with them, so
    // everything is copied into metadata.
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 length = 0;
    if (png_get_iCCP(png, info, &name, &compression, &profile, &length) != 0 && profile != nullptr) {
        metadata.vIcc.assign(profile, profile + length);
        metadata.sIccName = name != nullptr ? name : "";
    }
    png_bytep exif = nullptr;
    png_uint_32 exifLength = 0;
    if (png_get_eXIf_1(png, info, &exifLength, &exif) != 0 && exif != nullptr) {
        metadata.vExif.assign(exif, exif + exifLength);
        metadata.nOrientation = ExifOrientation(metadata.vExif);
    }
    png_textp texts = nullptr;
    int count = 0;
    png_get_text(png, info, &texts, &count);
    for (int i = 0; i < count; ++i) {
        const png_text& t = texts[i];
        // The compression value tells the chunk type and with it the length field: tEXt is -1 and
        // zTXt 0, with text_length; iTXt is 1 or 2, with itxt_length.
        const size_t size = t.compression >= PNG_ITXT_COMPRESSION_NONE ? t.itxt_length : t.text_length;
        const std::string text = t.text != nullptr ? std::string(t.text, size) : std::string();
        // If several chunks carry this key, the last one wins.
        if (std::strcmp(t.key, c_szXmpKey) == 0) {
            metadata.sXmp = text;
            continue;
        }
        metadata.vText.push_back({t.key, text, t.lang != nullptr ? t.lang : "",
                                  t.lang_key != nullptr ? t.lang_key : "", t.compression});
    }
    png_fixed_point gamma = 0;
    // Stored as gamma times 100000, so 45455 stands for 1/2.2. Values of 0 or less are passed
    // over, as WritePng's setup takes 0 for no gamma.
    if (png_get_gAMA_fixed(png, info, &gamma) != 0 && gamma > 0)
        metadata.nGamma = static_cast<unsigned>(gamma);
    int intent = 0;
    if (png_get_sRGB(png, info, &intent) != 0)
        metadata.nSrgbIntent = intent;
    png_fixed_point c[8];
    if (png_get_cHRM_fixed(png, info, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7]) != 0) {
        metadata.bChromaticities = true;
        // Order is white, red, green, blue, x before y, which PngWriteC hands back unchanged. The
        // target is unsigned, so a negative value becomes 0 rather than a huge number.
        for (int i = 0; i < 8; ++i)
            metadata.anChromaticities[i] = static_cast<unsigned>(c[i] > 0 ? c[i] : 0);
    }
    png_uint_32 x = 0, y = 0;
    int unit = 0;
    // The exact numbers are kept beside the dpi because whole dpi lose some: 3000 dots per metre
    // is 76.2 dpi, and 76 dpi would be written as 2992.
    if (png_get_pHYs(png, info, &x, &y, &unit) != 0 && unit == PNG_RESOLUTION_METER && x > 0 && y > 0) {
        metadata.resolution.eUnit = SStoredResolution::eMetre;
        metadata.resolution.dX = x;
        metadata.resolution.dY = y;
        metadata.resolution.nXDpi = DpiFromDotsPerMetre(x);
        metadata.resolution.nYDpi = DpiFromDotsPerMetre(y);
    }
    // depth is passed in from the header, as the info structure now describes the transformed
    // rows. Palette files are left out, since widening an index does not change its meaning.
    if ((depth == 2 || depth == 4) && png_get_color_type(png, info) != PNG_COLOR_TYPE_PALETTE)
        metadata.vNotes.push_back(std::to_string(depth) + "-bit grey stored as 8-bit grey");
}

// Hands every record to libpng first, then writes them with png_write_info, and then either stops
// or writes the rows and the end of the file. Returns 1, or 0 after an error noted in state.
int PngWriteC(SPngState* state, const BitmapBuffer* image, const SPngWriteSetup* setup)
{
    png_structp png = state->pPng;
    png_infop info = state->pInfo;
    if (setjmp(png_jmpbuf(png)))
        return 0;
    png_set_write_fn(png, state, PngWrite, PngFlush);
    // A record that libpng finds wrong (a broken profile) is left out with a
    // warning rather than failing the page.
    png_set_benign_errors(png, 1);
    png_set_compression_level(png, setup->nLevel);
    // Indexed by the layout, so its order must follow the layout enumeration. WritePng holds the
    // same table for its kind check, and the two must agree.
    static const int c_aColor[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                   PNG_COLOR_TYPE_RGB_ALPHA, PNG_COLOR_TYPE_PALETTE};
    // For a palette image the depth is that of the stored index, which may be 1, 2 or 4 although
    // pRow holds one index per byte.
    const int depth = setup->pixels.eLayout == eLayoutIndex ? static_cast<int>(setup->nIndexBits)
                                                             : static_cast<int>(setup->pixels.nBits);
    png_set_IHDR(png, info, image->Width(), image->Height(), depth,
                 c_aColor[setup->pixels.eLayout], setup->bInterlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (setup->pixels.eLayout == eLayoutIndex) {
        png_set_PLTE(png, info, setup->aPalette, setup->nPalette);
        if (setup->nAlpha > 0)
            png_set_tRNS(png, info, setup->aAlpha, setup->nAlpha, nullptr);
    }
    if (setup->nXPerMetre > 0)
        png_set_pHYs(png, info, setup->nXPerMetre, setup->nYPerMetre, PNG_RESOLUTION_METER);
    if (setup->pIcc != nullptr)
        png_set_iCCP(png, info, setup->pIccName, PNG_COMPRESSION_TYPE_BASE, setup->pIcc, setup->nIcc);
    if (setup->nGamma > 0)
        png_set_gAMA_fixed(png, info, static_cast<png_fixed_point>(setup->nGamma));
    if (setup->nSrgbIntent >= 0)
        png_set_sRGB(png, info, setup->nSrgbIntent);
    if (setup->pChromaticities != nullptr) {
        const unsigned* c = setup->pChromaticities;
        png_set_cHRM_fixed(png, info, static_cast<png_fixed_point>(c[0]), static_cast<png_fixed_point>(c[1]),
                           static_cast<png_fixed_point>(c[2]), static_cast<png_fixed_point>(c[3]),
                           static_cast<png_fixed_point>(c[4]), static_cast<png_fixed_point>(c[5]),
                           static_cast<png_fixed_point>(c[6]), static_cast<png_fixed_point>(c[7]));
    }
    if (setup->pExif != nullptr)
        png_set_eXIf_1(png, info, setup->nExif, setup->pExif);
    if (setup->nText > 0)
        png_set_text(png, info, setup->pText, setup->nText);
    if (setup->nChunks > 0) {
        // By default libpng writes only those unknown chunks whose name marks them safe to copy.
        // bKGD, sBIT and others carried here are not so marked and would be left out silently.
        png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
        png_set_unknown_chunks(png, info, setup->pChunks, setup->nChunks);
    }
    png_write_info(png, info);
    // The stream now stands just after the records. WritePng continues on the same FILE, and
    // libpng writes nothing more.
    if (setup->bOwnImageData)
        return 1;
    // Both transformations must follow png_write_info: libpng learns the bit depth when it writes
    // IHDR, and these calls depend on it.
    if (setup->pixels.nBits == 16 && LittleEndian())
        png_set_swap(png);
    // Only indices come one per byte. 1-bit grey rows are already packed and must not be packed
    // again.
    if (depth < 8 && setup->pixels.eLayout == eLayoutIndex)
        png_set_packing(png);
    // Interlaced, libpng takes every row once for each of its passes.
    const int passes = setup->bInterlace ? png_set_interlace_handling(png) : 1;
    // Each pass converts the rows afresh, so one row of buffer is enough even for seven passes;
    // libpng itself skips the rows that a pass does not use.
    for (int pass = 0; pass < passes; ++pass) {
        for (unsigned y = 0; y < image->Height(); ++y) {
            ConvertSavedRow(*image, y, setup->pixels, setup->pRow);
            png_write_row(png, setup->pRow);
        }
    }
    // Every chunk went out before the image data; given the info again,
    // libpng 1.6.39 would write eXIf a second time.
    png_write_end(png, nullptr);
    return 1;
}

// libpng's structures of one read or write, destroyed with the frame that
// owns them.
class CPngStructs {
public:
    // state must outlive this object, as libpng keeps its address for the callbacks and the
    // destructor reads the pointers from it. Declaring the state first gives that order.
    CPngStructs(SPngState& state, bool reading) : m_rState(state), m_bReading(reading)
    {
        state.pPng = reading ? png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, PngError, PngWarning)
                             : png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, PngError, PngWarning);
        state.pInfo = state.pPng != nullptr ? png_create_info_struct(state.pPng) : nullptr;
    }
    ~CPngStructs()
    {
        // Covers a half-finished start, where pPng exists but pInfo could not be made. Reading and
        // writing structures each need their own destroy function.
        png_infopp info = m_rState.pInfo != nullptr ? &m_rState.pInfo : nullptr;
        if (m_rState.pPng != nullptr && m_bReading)
            png_destroy_read_struct(&m_rState.pPng, info, nullptr);
        else if (m_rState.pPng != nullptr)
            png_destroy_write_struct(&m_rState.pPng, info);
    }
    CPngStructs(const CPngStructs&) = delete;
    CPngStructs& operator=(const CPngStructs&) = delete;
    // pInfo is created only if pPng was, so this one test covers both.
    bool Ready() const { return m_rState.pInfo != nullptr; }

private:
    SPngState& m_rState;
    bool m_bReading;
};

// Walks the chunks: sums the IDAT bytes that the file holds into *idat, and
// refuses any other chunk that ends after the end of the file, as libpng
// would take (and clear) memory for its whole claimed length first.
bool ScanChunks(const SSource& source, uint64_t* idat, SFault& fault)
{
    *idat = 0;
    // Starts after the 8-byte signature. A chunk is length, type, data and CRC, so 12 bytes plus
    // the data: IHDR at 8 with 13 bytes puts the next chunk at 33.
    for (uint64_t pos = 8; pos + 8 <= source.nSize;) {
        const unsigned char* chunk = source.pData + pos;
        const uint64_t length = ReadUnsigned(chunk, 4, false);
        const bool isIdat = std::memcmp(chunk + 4, "IDAT", 4) == 0;
        // A cut IDAT is not refused here but counted for what is present: in a file of 1000 bytes,
        // one at 900 claiming 5000 adds 92. CheckImageData then judges the sum.
        if (isIdat)
            *idat += std::min<uint64_t>(length, source.nSize - pos - 8);
        else if (pos + 12 + length > source.nSize)
            return Fail(fault, eImageIOTruncated,
                        "PNG chunk " + std::string(reinterpret_cast<const char*>(chunk + 4), 4) + " of " +
                            std::to_string(length) + " bytes ends after the end of the file");
        // Whatever follows IEND is not examined. A file without IEND also passes, once its chunks
        // run out.
        if (std::memcmp(chunk + 4, "IEND", 4) == 0)
            break;
        pos += 12 + length;
    }
    return true;
}

// Whether the file holds enough compressed data to fill the image that its
// header claims, so that no image memory is taken for data that is not there.
bool CheckImageData(uint64_t present, const SPngHeader& header, SFault& fault)
{
    // Rounding down and leaving out the filter bytes keep this a lower bound, so a complete file
    // is not refused. 10000 x 10000 pixels of 24 bits are 300000000 bytes and need at least
    // 290697; an image under 1032 bytes needs 0 and passes.
    const uint64_t needed = uint64_t(header.nWidth) * header.nFileBits / 8 * header.nHeight / c_nDeflateMaxExpansion;
    if (present >= needed)
        return true;
    return Fail(fault, eImageIOTruncated, "PNG image data of " + std::to_string(present) + " bytes cannot fill " +
                                              std::to_string(header.nWidth) + " x " + std::to_string(header.nHeight) +
                                              " pixels");
}

// Chunks whose content depends on the pixels' kind (colour type, depth,
// palette): carried only while the page keeps the kind it loaded as.
bool KindBound(const std::string& name)
{
    return name == "bKGD" || name == "sBIT" || name == "hIST" || name == "sPLT";
}

// The file's other ancillary chunks, as stored: the standard ones that
// still hold for the page (kind-bound ones while the kind stays) and the
// unknown ones marked safe to copy. tIME, the file's own modification time,
// does not describe a new file. Unknown chunks not safe to copy are noted.
void CollectChunks(const SSource& source, SBitmapMetadata& metadata)
{
    // These are either rebuilt from the image and its metadata on writing or, like tIME, left
    // behind. Carrying them as well would put them into the new file twice.
    static const char* const c_aHandled[] = {"IHDR", "PLTE", "IDAT", "IEND", "tRNS", "gAMA", "cHRM", "sRGB",
                                             "iCCP", "eXIf", "pHYs", "tEXt", "zTXt", "iTXt", "tIME"};
    static const char* const c_aStandard[] = {"bKGD", "sBIT", "hIST", "sPLT", "oFFs", "pCAL", "sCAL"};
    // Tells how far the walk has come, in libpng's own location values, so that a chunk can be
    // stored with its place relative to PLTE and IDAT.
    unsigned location = PNG_HAVE_IHDR;
    std::string dropped;
    for (uint64_t pos = 8; pos + 12 <= source.nSize;) {
        const unsigned char* chunk = source.pData + pos;
        const uint64_t length = ReadUnsigned(chunk, 4, false);
        // The loop condition ensures that the subtraction cannot wrap. A chunk cut off by the end
        // of the file ends the walk, so the copy below stays inside the source.
        if (length > source.nSize - pos - 12)
            break;
        const std::string name(reinterpret_cast<const char*>(chunk + 4), 4);
        // Moved on before the branches, so that each continue goes to the next chunk; chunk itself
        // still points at the current one.
        pos += 12 + length;
        if (name == "PLTE")
            location = PNG_HAVE_PLTE;
        else if (name == "IDAT")
            location = PNG_AFTER_IDAT;
        if (std::find(std::begin(c_aHandled), std::end(c_aHandled), name) != std::end(c_aHandled))
            continue;
        const bool standard = std::find(std::begin(c_aStandard), std::end(c_aStandard), name) != std::end(c_aStandard);
        // Bit 0x20 of the fourth letter is what makes it lower case, and PNG uses it to mark a
        // chunk that may be copied: 'd' (0x64) has it, 'D' (0x44) has not.
        const bool safe = (chunk[7] & 0x20) != 0;
        if (!standard && !safe) {
            dropped += (dropped.empty() ? "" : ", ") + name;
            continue;
        }
        // libpng writes carried chunks before PLTE, before IDAT or after it.
        metadata.vPngChunks.push_back({name, 0, location == PNG_AFTER_IDAT ? unsigned(PNG_AFTER_IDAT) : location,
                                       std::vector<unsigned char>(chunk + 8, chunk + 8 + length)});
    }
    if (!dropped.empty())
        metadata.vNotes.push_back("PNG chunks not carried (not safe to copy): " + dropped);
}

// A row of the image as the PNG file holds it: 16-bit samples big-endian.
struct SPngRowSource {
    const BitmapBuffer* pImage;
    SPixels pixels;
};

// Row callback for WritePngImageData, with context pointing to an SPngRowSource. The encoder works
// on several threads, so this must keep no state between calls; it changes nothing but row, which
// must hold a full row of the layout.
void FetchPngRow(const void* context, unsigned y, unsigned char* row)
{
    const SPngRowSource* source = static_cast<const SPngRowSource*>(context);
    ConvertSavedRow(*source->pImage, y, source->pixels, row);
    if (source->pixels.nBits == 16 && LittleEndian()) {
        const size_t bytes = LayoutRowBytes(source->pixels, source->pImage->Width());
        // libpng does not touch these rows, so its swap has to be done by hand: 0x1234, in memory
        // as 34 12, becomes 12 34.
        for (size_t i = 0; i + 1 < bytes; i += 2)
            std::swap(row[i], row[i + 1]);
    }
}

} // namespace

bool DetectPng(const unsigned char* head, size_t size)
{
    // The size test comes first because png_sig_cmp reads eight bytes.
    return size >= 8 && png_sig_cmp(head, 0, 8) == 0;
}

// Goes from cheap checks to costly work: the size at its fixed place in IHDR, the chunk lengths,
// libpng's header, the amount of image data, and only then memory for pixels. *load.pImage is set
// at the very end, so a failure leaves no half-read image there.
bool ReadPng(SLoad& load, SFault& fault)
{
    const SSource& source = load.source;
    // The size in IHDR is checked before libpng allocates anything for it.
    if (source.nSize >= 24 && std::memcmp(source.pData + 12, "IHDR", 4) == 0 &&
        !CheckImageSize(ReadUnsigned(source.pData + 16, 4, false), ReadUnsigned(source.pData + 20, 4, false),
                        load.options.limits, c_nPngMaxSide, fault))
        return false;
    uint64_t idat = 0;
    if (!ScanChunks(source, &idat, fault))
        return false;
    SPngState state{};
    state.pData = source.pData;
    state.nSize = source.nSize;
    // Frees libpng's structures on each return below. It stands after state so that it is
    // destroyed before it.
    CPngStructs structs(state, true);
    if (!structs.Ready())
        return Fail(fault, eImageIOOutOfMemory, "cannot start the PNG decoder");
    png_set_read_fn(state.pPng, &state, PngRead);

    SPngHeader header{};
    if (PngReadHeaderC(&state, &load.options.limits, load.options.bKeepDepth, &header) == 0)
        return state.note.Fail(fault, eImageIOCorrupt, "libpng failed");
    // Set separately because KeepHeader is given only the horizontal value.
    load.info.nYResolution = header.nYDpi;
    // Again, for a header that did not come first.
    if (!CheckImageSize(header.nWidth, header.nHeight, load.options.limits, c_nPngMaxSide, fault))
        return false;
    // When KeepHeader says not to go on, the load ends as a success without an image, and the
    // image data has not been checked.
    if (!KeepHeader(load, header.nWidth, header.nHeight, header.nXDpi))
        return true;
    if (!CheckImageData(idat, header, fault))
        return false;

    const ImageFormat format = LoadFormat(header.pixels, load.options);
    std::unique_ptr<BitmapBuffer> image =
        NewImage(header.nWidth, header.nHeight, format, header.nXDpi, header.nYDpi,
                 format == eImageFormatIndexed8 ? &header.palette : nullptr);
    // Matches what PngReadRowsC expects: one row, or all of them when interlaced, since the passes
    // fill the rows bit by bit.
    std::vector<unsigned char> decoded(LayoutRowBytes(header.pixels, header.nWidth) *
                                       (header.nPasses > 1 ? header.nHeight : 1));
    if (PngReadRowsC(&state, &header, decoded.data(), image.get()) == 0)
        return state.note.Fail(fault, eImageIOCorrupt, "libpng failed");
    SBitmapMetadata& metadata = *image->Metadata();
    // Comes after the rows, as text may follow the image data, and while structs still holds
    // libpng's copies.
    ReadRecords(state.pPng, state.pInfo, header.nDepth, metadata);
    CollectChunks(source, metadata);
    if (header.bKeyColour)
        metadata.vNotes.push_back("transparent colour (tRNS) stored as alpha");
    // Describes the file as it was, which WritePng compares with its output to decide on
    // interlacing and on the chunks bound to the pixels' kind.
    metadata.source.nFileType = eFileTypePNG;
    metadata.source.nLoadedFormat = image->Format();
    metadata.source.bGreyAlpha = header.pixels.eLayout == eLayoutGreyAlpha;
    metadata.source.bPngInterlaced = header.nPasses > 1;
    metadata.source.nPngColourType = header.nColourType;
    metadata.source.nPngDepth = header.nDepth;
    *load.pImage = std::move(image);
    return true;
}

// Writes the first page only. It turns image and metadata into a setup, lets PngWriteC write the
// records, and leaves the pixels either to that call or to WritePngImageData.
bool WritePng(const SWrite& write, SFault& fault)
{
    const BitmapBuffer& image = *write.pages[0];
    const SBitmapMetadata& metadata = MetadataOf(image);
    if (!CheckSaveResolution(image, c_nPngMaxDpi, "PNG", fault))
        return false;
    SPngWriteSetup setup{};
    SaveLayout(image, eCanGrey16 | eCanRGBA | eCanIndex | eCanRGB16 | eCanBilevel | eCanGreyAlpha, &setup.pixels);
    setup.nLevel = write.options.nPngCompression;
    // Needed because the zeroed setup would otherwise ask for intent 0; with bStrip it stays -1
    // and no sRGB chunk is written.
    setup.nSrgbIntent = -1;
    setup.bInterlace = metadata.source.nFileType == eFileTypePNG && metadata.source.bPngInterlaced;
    const SStoredResolution& stored = metadata.resolution;
    // The stored numbers are preferred to whole dpi, as they have not been rounded. The factor is
    // 1, 100 or 39.37 to the metre, any other unit counting as inches: 300 gives 11811.02, written
    // as 11811.
    if (KeepsStoredResolution(image)) {
        const double factor = stored.eUnit == SStoredResolution::eMetre ? 1
                              : stored.eUnit == SStoredResolution::eCentimetre ? 100 : 10000 / 254.0;
        setup.nXPerMetre = static_cast<png_uint_32>(stored.dX * factor + 0.5);
        setup.nYPerMetre = static_cast<png_uint_32>(stored.dY * factor + 0.5);
    } else if (image.Resolution() > 0) {
        // Dots per inch to dots per metre, rounded: 300 -> 11811.
        setup.nXPerMetre = static_cast<png_uint_32>((uint64_t(image.Resolution()) * 10000 + 127) / 254);
        setup.nYPerMetre = static_cast<png_uint_32>((uint64_t(image.YResolution()) * 10000 + 127) / 254);
    }
    // Declared out here, not inside the branches, because setup points into them until PngWriteC
    // is done.
    std::vector<unsigned char> exif;
    std::vector<png_text> texts;
    if (!write.options.bStrip) {
        std::string misfit;
        if (!IccFits(metadata.vIcc, setup.pixels, &misfit))
            write.Warn(misfit);
        else if (!metadata.vIcc.empty()) {
            // The name falls back to a fixed one because libpng refuses an empty iCCP keyword.
            setup.pIcc = metadata.vIcc.data();
            setup.nIcc = static_cast<png_uint_32>(metadata.vIcc.size());
            setup.pIccName = metadata.sIccName.empty() ? "ICC profile" : metadata.sIccName.c_str();
        }
        setup.nGamma = metadata.nGamma;
        setup.nSrgbIntent = metadata.nSrgbIntent;
        setup.pChromaticities = metadata.bChromaticities ? metadata.anChromaticities : nullptr;
        // The file's own EXIF block goes first; one is built from the separate fields only if
        // there is none.
        exif = !metadata.vExif.empty() ? metadata.vExif : MakeExif(metadata.vTiffText, metadata.nOrientation, metadata.vExifIfd, metadata.vGpsIfd);
        for (const SBitmapText& text : metadata.vText) {
            png_text t{};
            t.compression = text.nCompression;
            t.key = const_cast<char*>(text.sKey.c_str());
            t.text = const_cast<char*>(text.sText.c_str());
            // Mirrors ReadRecords: iTXt uses itxt_length and has a language and a translated key;
            // the other kinds use text_length and leave those pointers null.
            if (text.nCompression >= PNG_ITXT_COMPRESSION_NONE) {
                t.itxt_length = text.sText.size();
                t.lang = const_cast<char*>(text.sLanguage.c_str());
                t.lang_key = const_cast<char*>(text.sTranslatedKey.c_str());
            } else {
                t.text_length = text.sText.size();
            }
            texts.push_back(t);
        }
        if (!metadata.sXmp.empty()) {
            png_text t{};
            t.compression = PNG_ITXT_COMPRESSION_NONE;
            t.key = const_cast<char*>(c_szXmpKey);
            t.text = const_cast<char*>(metadata.sXmp.c_str());
            t.itxt_length = metadata.sXmp.size();
            t.lang = const_cast<char*>("");
            t.lang_key = const_cast<char*>("");
            texts.push_back(t);
        }
        if (!metadata.vIptc.empty() || !metadata.vPhotoshop.empty())
            write.Warn("IPTC and Photoshop records dropped: PNG files have no place for them");
    } else if (metadata.nOrientation != 0) {
        // Stripping still keeps the orientation, without which a viewer would show the picture
        // turned.
        exif = MakeExif({}, metadata.nOrientation);
    }
    std::vector<png_unknown_chunk> chunks;
    if (!write.options.bStrip) {
        // The colour type and depth this file gets are the source's.
        static const int c_aColourType[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                            PNG_COLOR_TYPE_RGB_ALPHA, PNG_COLOR_TYPE_PALETTE};
        const int depth = setup.pixels.eLayout == eLayoutIndex ? static_cast<int>(PaletteBits(image))
                                                                : static_cast<int>(setup.pixels.nBits);
        // All three must match. A grey file of 4 bits that now goes out with 8 is another kind, so
        // its bKGD, given in 4-bit values, would be wrong and is dropped.
        const bool sameKind = metadata.source.nFileType == eFileTypePNG &&
                              metadata.source.nPngColourType == c_aColourType[setup.pixels.eLayout] &&
                              metadata.source.nPngDepth == depth;
        for (const SBitmapChunk& chunk : metadata.vPngChunks) {
            if (KindBound(chunk.sName) && !sameKind) {
                write.Warn("PNG " + chunk.sName + " chunk dropped: the page changed kind");
                continue;
            }
            png_unknown_chunk c{};
            // Copies the four letters; the zeroed structure supplies the terminator in the fifth
            // byte.
            std::memcpy(c.name, chunk.sName.c_str(), 4);
            c.data = const_cast<png_byte*>(chunk.vData.data());
            c.size = chunk.vData.size();
            c.location = static_cast<png_byte>(chunk.nLocation);
            chunks.push_back(c);
        }
        if (!metadata.vJpegMarkers.empty())
            write.Warn("JPEG comments and APPn markers dropped: PNG files have no place for them");
        if (!metadata.vTiffTags.empty())
            write.Warn("TIFF tags dropped: PNG files have no place for them");
    }
    setup.pChunks = chunks.empty() ? nullptr : chunks.data();
    setup.nChunks = static_cast<int>(chunks.size());
    if (!exif.empty()) {
        setup.pExif = exif.data();
        setup.nExif = static_cast<png_uint_32>(exif.size());
    }
    // The address is taken only now, after the last push_back, since a growing vector moves its
    // buffer.
    setup.pText = texts.empty() ? nullptr : texts.data();
    setup.nText = static_cast<int>(texts.size());
    if (setup.pixels.eLayout == eLayoutIndex) {
        setup.nIndexBits = PaletteBits(image);
        const kel_palette& palette = *image.Palette();
        setup.nPalette = static_cast<int>(palette.nEntries);
        for (unsigned i = 0; i < palette.nEntries; ++i) {
            setup.aPalette[i] = {palette.aEntries[i].R, palette.aEntries[i].G, palette.aEntries[i].B};
            setup.aAlpha[i] = palette.aEntries[i].A;
            // Ends up as the last entry that is not opaque, plus one. Alphas 255, 0, 255, 128, 255
            // give 4, so the final 255 is not stored; an opaque palette gives 0.
            if (palette.aEntries[i].A != 255)
                setup.nAlpha = static_cast<int>(i) + 1;
        }
    }
    std::vector<unsigned char> row(LayoutRowBytes(setup.pixels, image.Width()));
    setup.pRow = row.data();
    // Rows of whole bytes, not interlaced, are filtered and compressed by the
    // project's own encoder, in parts on the codec threads; the others go
    // through libpng.
    const unsigned depth = setup.pixels.eLayout == eLayoutIndex ? setup.nIndexBits : setup.pixels.nBits;
    setup.bOwnImageData = (depth == 8 || depth == 16) && !setup.bInterlace;

    SPngState state{};
    state.pFile = write.pFile;
    CPngStructs structs(state, false);
    if (!structs.Ready())
        return Fail(fault, eImageIOOutOfMemory, "cannot start the PNG encoder");
    if (PngWriteC(&state, &image, &setup) == 0)
        return state.note.Fail(fault, eImageIOCorrupt, "libpng failed");
    // Has to follow PngWriteC, as both write to the same FILE and the image data belongs after the
    // records.
    if (setup.bOwnImageData) {
        SPngRowSource source{&image, setup.pixels};
        // The row length of a one-pixel image is the number of bytes per pixel, the distance at
        // which PNG's filters compare bytes. It is exact because this path has whole-byte samples
        // only.
        const SPngRows rows{image.Height(), LayoutRowBytes(setup.pixels, image.Width()),
                            static_cast<unsigned>(LayoutRowBytes(setup.pixels, 1)), FetchPngRow, &source};
        std::string error;
        if (!WritePngImageData(rows, setup.nLevel, CodecThreads(), write.pFile, &error))
            return Fail(fault, eImageIOWriteFailed, error);
    }
    if (state.aWarning[0] != '\0')
        write.Warn(std::string("PNG record left out: ") + state.aWarning);
    return true;
}

} // namespace imageio
} // namespace kel
