// TIFF files through libtiff, read from memory and written to the target's
// temporary file. Every libtiff message goes to per-handle handlers, which
// keep the first error of the step that failed for the load's message; while
// pixels are decoded, warnings that mean image data is missing (all of those
// of the fax codecs, which fill what is missing with white) count as errors.
//
// Stripped, contiguous files of grey, RGB and palette images with 1 to 16 bit
// samples are read row by row in their own kind; every other layout (tiles,
// separate planes, YCbCr, CMYK, Lab, ...) goes through libtiff's RGBA reader
// and loads as RGB or RGBA.
#include "ImageIOCodec.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <sys/stat.h>
#include <tiffio.h>
#include <vector>

namespace kel {
namespace imageio {

namespace {

const uint64_t c_nTiffMaxSide = 0xffffffffu;
// What libtiff may allocate in one piece beyond the file's own size (strip,
// tile and row buffers of valid images stay well below it).
const tmsize_t c_nTiffMaxAllocation = tmsize_t(256) << 20;
// Image data that would expand more than this many times is decoded once
// before the image is made, so that data which cannot fill the image it
// claims fails before that memory is taken.
const uint64_t c_nTiffCheckedExpansion = 32;
// Colour samples and extra samples together; more is no image of any kind
// the decoders know.
const unsigned c_nTiffMaxSamples = 64;
// libtiff keeps resolutions as floats, exact for whole numbers up to 2^24.
const int64_t c_nTiffMaxDpi = 16777216;

struct STiffIO {
    const unsigned char* pData;  // reading: the file
    uint64_t nSize;
    uint64_t nPos;
    FILE* pFile;                 // writing
    bool bDecoding;              // pixels are being decoded
    SCodecNote note;
};

bool Contains(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }

// The status of a libtiff error text: its allocation limit and failed
// allocations are no fault of the file's data.
EImageIOStatus TiffErrorStatus(const STiffIO& io, const char* text)
{
    if (io.pFile != nullptr)
        return eImageIOWriteFailed;
    if (Contains(text, "byte limit defined in open options"))
        return eImageIOTooLarge;
    if (Contains(text, "Out of memory") || Contains(text, "Not enough memory") || Contains(text, "allocate"))
        return eImageIOOutOfMemory;
    return eImageIOCorrupt;
}

int TiffError(TIFF*, void* user, const char*, const char* format, va_list arguments)
{
    STiffIO* io = static_cast<STiffIO*>(user);
    char text[sizeof io->note.aMessage];
    std::vsnprintf(text, sizeof text, format, arguments);
    io->note.Note(TiffErrorStatus(*io, text), text);
    return 1;
}

int TiffWarning(TIFF*, void* user, const char* module, const char* format, va_list arguments)
{
    STiffIO* io = static_cast<STiffIO*>(user);
    if (!io->bDecoding)
        return 1;
    char text[sizeof io->note.aMessage];
    std::vsnprintf(text, sizeof text, format, arguments);
    const bool fax = module != nullptr && std::strncmp(module, "Fax", 3) == 0;
    if (Contains(text, "Premature EOF") || Contains(text, "Not enough data") || Contains(text, "Only decoded"))
        io->note.Note(eImageIOTruncated, text);
    else if (fax || Contains(text, "Premature end") || Contains(text, "Corrupt JPEG data"))
        io->note.Note(eImageIOCorrupt, text);
    return 1;
}

tmsize_t TiffRead(thandle_t handle, void* buffer, tmsize_t size)
{
    STiffIO* io = static_cast<STiffIO*>(handle);
    if (io->pFile != nullptr)
        return static_cast<tmsize_t>(std::fread(buffer, 1, static_cast<size_t>(size), io->pFile));
    const uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(size), io->nSize - std::min(io->nPos, io->nSize));
    std::memcpy(buffer, io->pData + io->nPos, static_cast<size_t>(count));
    io->nPos += count;
    return static_cast<tmsize_t>(count);
}

tmsize_t TiffWrite(thandle_t handle, void* buffer, tmsize_t size)
{
    STiffIO* io = static_cast<STiffIO*>(handle);
    if (io->pFile == nullptr)
        return 0;
    const size_t written = std::fwrite(buffer, 1, static_cast<size_t>(size), io->pFile);
    if (written != static_cast<size_t>(size))
        io->note.Note(eImageIOWriteFailed, std::strerror(errno));
    return static_cast<tmsize_t>(written);
}

toff_t TiffSeek(thandle_t handle, toff_t offset, int whence)
{
    STiffIO* io = static_cast<STiffIO*>(handle);
    if (io->pFile != nullptr) {
        // A seek flushes the stream's buffer, so it meets write errors too.
        if (fseeko(io->pFile, static_cast<off_t>(offset), whence) != 0) {
            io->note.Note(eImageIOWriteFailed, std::strerror(errno));
            return static_cast<toff_t>(-1);
        }
        return static_cast<toff_t>(ftello(io->pFile));
    }
    const uint64_t base = whence == SEEK_CUR ? io->nPos : whence == SEEK_END ? io->nSize : 0;
    io->nPos = base + offset;
    return io->nPos;
}

int TiffClose(thandle_t) { return 0; }

toff_t TiffSize(thandle_t handle)
{
    STiffIO* io = static_cast<STiffIO*>(handle);
    if (io->pFile == nullptr)
        return io->nSize;
    struct stat st;
    std::fflush(io->pFile);
    return fstat(fileno(io->pFile), &st) == 0 ? static_cast<toff_t>(st.st_size) : 0;
}

int TiffMap(thandle_t handle, void** base, toff_t* size)
{
    STiffIO* io = static_cast<STiffIO*>(handle);
    if (io->pFile != nullptr)
        return 0;
    // libtiff only reads through the mapping.
    *base = const_cast<unsigned char*>(io->pData);
    *size = io->nSize;
    return 1;
}

void TiffUnmap(thandle_t, void*, toff_t) {}

class CTiff {
public:
    CTiff(STiffIO& io, const char* mode) : m_pTiff(nullptr)
    {
        TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
        if (options == nullptr)
            return;
        TIFFOpenOptionsSetErrorHandlerExtR(options, TiffError, &io);
        TIFFOpenOptionsSetWarningHandlerExtR(options, TiffWarning, &io);
        TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(io.nSize) + c_nTiffMaxAllocation);
        m_pTiff = TIFFClientOpenExt("TIFF", mode, &io, TiffRead, TiffWrite, TiffSeek, TiffClose, TiffSize,
                                    TiffMap, TiffUnmap, options);
        TIFFOpenOptionsFree(options);
    }
    ~CTiff()
    {
        if (m_pTiff != nullptr)
            TIFFClose(m_pTiff);
    }
    CTiff(const CTiff&) = delete;
    CTiff& operator=(const CTiff&) = delete;
    TIFF* get() const { return m_pTiff; }

private:
    TIFF* m_pTiff;
};

// The layout of a file that the row reader handles.
struct STiffKind {
    uint16_t nBits;
    uint16_t nSamples;
    unsigned nColours;  // 1 or 3
    bool bAlpha;
    bool bAssociated;   // alpha premultiplied
    bool bMinIsWhite;
    bool bPalette;
};

bool RowReadable(TIFF* tiff, STiffKind* kind)
{
    uint16_t photometric = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &kind->nBits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &kind->nSamples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    if (TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) == 0 || TIFFIsTiled(tiff) ||
        planar != PLANARCONFIG_CONTIG || format != SAMPLEFORMAT_UINT)
        return false;
    const unsigned bits = kind->nBits;
    kind->bMinIsWhite = photometric == PHOTOMETRIC_MINISWHITE;
    kind->bPalette = photometric == PHOTOMETRIC_PALETTE;
    kind->nColours = photometric == PHOTOMETRIC_RGB ? 3 : 1;
    const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
    if (!(grey && (bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16)) &&
        !(photometric == PHOTOMETRIC_RGB && (bits == 8 || bits == 16)) &&
        !(kind->bPalette && (bits == 1 || bits == 2 || bits == 4 || bits == 8)))
        return false;
    if (kind->nSamples < kind->nColours || (bits < 8 && kind->nSamples != 1))
        return false;
    uint16_t extraCount = 0;
    uint16_t* extraTypes = nullptr;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes);
    kind->bAlpha = !kind->bPalette && kind->nSamples > kind->nColours && extraCount > 0 &&
                   (extraTypes[0] == EXTRASAMPLE_ASSOCALPHA || extraTypes[0] == EXTRASAMPLE_UNASSALPHA);
    kind->bAssociated = kind->bAlpha && extraTypes[0] == EXTRASAMPLE_ASSOCALPHA;
    return true;
}

SPixels PixelsOf(const STiffKind& kind)
{
    if (kind.bPalette)
        return {eLayoutIndex, 8};
    const ELayout layout = kind.nColours == 3 ? (kind.bAlpha ? eLayoutRGBA : eLayoutRGB)
                                               : (kind.bAlpha ? eLayoutGreyAlpha : eLayoutGrey);
    return {layout, kind.nBits == 16 ? 16u : 8u};
}

uint32_t Premultiplied(uint32_t c, uint32_t a, uint32_t max)
{
    return a == 0 ? 0 : std::min(max, (c * max + a / 2) / a);
}

// One scanline of the file to the decoded layout: sub-byte samples widened
// (grey scaled to 8 bits, palette indices kept), white-is-zero inverted,
// associated alpha divided out, further extra samples dropped.
void UnpackRow(const STiffKind& kind, const unsigned char* raw, unsigned width, unsigned char* out)
{
    const unsigned bits = kind.nBits;
    if (bits < 8) {
        const unsigned max = (1u << bits) - 1;
        for (unsigned x = 0; x < width; ++x) {
            const unsigned bit = x * bits;
            unsigned v = (raw[bit / 8] >> (8 - bits - bit % 8)) & max;
            if (kind.bMinIsWhite)
                v = max - v;
            out[x] = static_cast<unsigned char>(kind.bPalette ? v : v * 255 / max);
        }
        return;
    }
    const unsigned channels = kind.nColours + (kind.bAlpha ? 1 : 0);
    const uint32_t max = bits == 16 ? 65535 : 255;
    for (unsigned x = 0; x < width; ++x) {
        uint32_t v[4];
        for (unsigned c = 0; c < channels; ++c) {
            const size_t i = size_t(x) * kind.nSamples + c;
            if (bits == 16) {
                uint16_t s;
                std::memcpy(&s, raw + 2 * i, 2);
                v[c] = s;
            } else {
                v[c] = raw[i];
            }
        }
        for (unsigned c = 0; c < kind.nColours; ++c) {
            if (kind.bMinIsWhite)
                v[c] = max - v[c];
            if (kind.bAssociated)
                v[c] = Premultiplied(v[c], v[kind.nColours], max);
        }
        for (unsigned c = 0; c < channels; ++c) {
            const size_t i = size_t(x) * channels + c;
            if (bits == 16) {
                const uint16_t s = static_cast<uint16_t>(v[c]);
                std::memcpy(out + 2 * i, &s, 2);
            } else {
                out[i] = static_cast<unsigned char>(v[c]);
            }
        }
    }
}

void ReadPalette(TIFF* tiff, unsigned bits, kel_palette* palette)
{
    uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    const unsigned count = 1u << bits;
    palette->nEntries = count;
    if (TIFFGetField(tiff, TIFFTAG_COLORMAP, &r, &g, &b) == 0) {
        for (unsigned i = 0; i < count; ++i) {
            const unsigned char v = static_cast<unsigned char>(i * 255 / (count - 1));
            palette->aEntries[i] = {v, v, v, 255};
        }
        return;
    }
    // Some writers store 8-bit values in the 16-bit colour map.
    bool eightBit = true;
    for (unsigned i = 0; i < count; ++i)
        eightBit = eightBit && r[i] < 256 && g[i] < 256 && b[i] < 256;
    auto to8 = [eightBit](uint16_t v) {
        return static_cast<unsigned char>(eightBit ? v : (uint32_t(v) * 255 + 32767) / 65535);
    };
    for (unsigned i = 0; i < count; ++i)
        palette->aEntries[i] = {to8(r[i]), to8(g[i]), to8(b[i]), 255};
}

// Sums the image data's bytes into *total.
bool CheckStripsInFile(TIFF* tiff, uint64_t fileSize, uint64_t* total, SFault& fault)
{
    const uint32_t count = TIFFIsTiled(tiff) ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    *total = 0;
    for (uint32_t s = 0; s < count; ++s) {
        const uint64_t offset = TIFFGetStrileOffset(tiff, s);
        const uint64_t bytes = TIFFGetStrileByteCount(tiff, s);
        if (offset > fileSize || bytes > fileSize - offset)
            return Fail(fault, eImageIOTruncated, "TIFF image data ends after the end of the file");
        *total += bytes;
    }
    return true;
}

// Whether the file's image data can fill the image it claims: samples per
// pixel within reason, every strip inside the file, uncompressed data whole.
// Sets *decodeFirst when the data would expand so much that it is decoded
// once before the image is made.
bool CheckImageData(TIFF* tiff, STiffIO& io, uint32_t height, uint16_t compression, bool* decodeFirst,
                    SFault& fault)
{
    uint16_t samples = 1, planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    if (samples > c_nTiffMaxSamples)
        return Fail(fault, eImageIOUnsupported, "TIFF with " + std::to_string(samples) + " samples per pixel; at most " +
                                                    std::to_string(c_nTiffMaxSamples) + " are read");
    uint64_t present = 0;
    if (!CheckStripsInFile(tiff, io.nSize, &present, fault))
        return false;
    const uint64_t expected =
        uint64_t(TIFFVStripSize64(tiff, height)) * (planar == PLANARCONFIG_SEPARATE ? samples : 1);
    if (expected == 0)
        return io.note.Fail(fault, eImageIOCorrupt, "bad TIFF image data size");
    if (compression == COMPRESSION_NONE && present < expected)
        return Fail(fault, eImageIOTruncated, "TIFF image data holds " + std::to_string(present) + " of the " +
                                                  std::to_string(expected) + " bytes of the image");
    *decodeFirst = expected / c_nTiffCheckedExpansion > present;
    return true;
}

// Reads every row; without an image it only decodes them, into one row.
bool ReadRows(TIFF* tiff, STiffIO& io, const STiffKind& kind, const kel_palette& palette, unsigned width,
              unsigned height, BitmapBuffer* image, SFault& fault)
{
    const SPixels pixels = PixelsOf(kind);
    const tmsize_t scanline = TIFFScanlineSize(tiff);
    if (scanline <= 0 || uint64_t(scanline) < (uint64_t(width) * kind.nSamples * kind.nBits + 7) / 8)
        return io.note.Fail(fault, eImageIOCorrupt, "bad TIFF scanline size");
    std::vector<unsigned char> raw(static_cast<size_t>(scanline));
    std::vector<unsigned char> decoded(image != nullptr ? LayoutRowBytes(pixels, width) : 0);
    for (unsigned y = 0; y < height; ++y) {
        if (TIFFReadScanline(tiff, raw.data(), y, 0) < 0 || io.note.Noted())
            return io.note.Fail(fault, eImageIOCorrupt, "cannot read a TIFF scanline");
        if (image == nullptr)
            continue;
        UnpackRow(kind, raw.data(), width, decoded.data());
        ConvertLoadedRow(pixels, decoded.data(), width, &palette, image->Format(), image->Row(y));
    }
    return true;
}

// Decodes every strip or tile once into one buffer, for the files that go
// through the RGBA reader.
bool DecodesWhole(TIFF* tiff, STiffIO& io, SFault& fault)
{
    const bool tiled = TIFFIsTiled(tiff) != 0;
    const uint32_t count = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    const tmsize_t size = tiled ? TIFFTileSize(tiff) : TIFFStripSize(tiff);
    if (size <= 0)
        return io.note.Fail(fault, eImageIOCorrupt, "bad TIFF strip size");
    const uint64_t limit = uint64_t(io.nSize) + c_nTiffMaxAllocation;
    if (uint64_t(size) > limit)
        return Fail(fault, eImageIOTooLarge,
                    std::string("a TIFF ") + (tiled ? "tile" : "strip") + " of " + std::to_string(size) +
                        " bytes exceeds the " + std::to_string(limit) + "-byte limit");
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[static_cast<size_t>(size)]);
    for (uint32_t i = 0; i < count; ++i) {
        const tmsize_t got = tiled ? TIFFReadEncodedTile(tiff, i, buffer.get(), size)
                                   : TIFFReadEncodedStrip(tiff, i, buffer.get(), size);
        if (got < 0 || io.note.Noted())
            return io.note.Fail(fault, eImageIOCorrupt, "cannot decode the TIFF image data");
    }
    return true;
}

bool ReadThroughRGBA(TIFF* tiff, STiffIO& io, SLoad& load, int xDpi, int yDpi, SFault& fault)
{
    char message[1024];
    if (TIFFRGBAImageOK(tiff, message) == 0)
        return Fail(fault, eImageIOUnsupported, message);
    const unsigned width = load.info.nWidth, height = load.info.nHeight;
    uint16_t samples = 1, extraCount = 0;
    uint16_t* extraTypes = nullptr;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes);
    const bool alpha = extraCount > 0 && (extraTypes[0] == EXTRASAMPLE_ASSOCALPHA ||
                                          extraTypes[0] == EXTRASAMPLE_UNASSALPHA);
    // Not cleared: only the rows the data fills are ever touched.
    std::unique_ptr<uint32_t[]> raster(new uint32_t[size_t(width) * height]);
    if (TIFFReadRGBAImageOriented(tiff, width, height, raster.get(), ORIENTATION_TOPLEFT, 1) == 0 ||
        io.note.Noted()) {
        // libtiff's words for a kind its RGBA reader lacks.
        if (io.note.eStatus == eImageIOCorrupt && std::strncmp(io.note.aMessage, "Sorry", 5) == 0)
            return Fail(fault, eImageIOUnsupported, io.note.aMessage);
        return io.note.Fail(fault, eImageIOCorrupt, "cannot decode the TIFF image");
    }
    const SPixels pixels{alpha ? eLayoutRGBA : eLayoutRGB, 8};
    std::unique_ptr<BitmapBuffer> image =
        NewImage(width, height, LoadFormat(pixels, load.options.bKeepKind), xDpi, yDpi, nullptr);
    std::vector<unsigned char> decoded(LayoutRowBytes(pixels, width));
    for (unsigned y = 0; y < height; ++y) {
        unsigned char* out = decoded.data();
        for (unsigned x = 0; x < width; ++x) {
            // libtiff hands out alpha premultiplied.
            const uint32_t p = raster[size_t(y) * width + x];
            const uint32_t a = TIFFGetA(p);
            *out++ = static_cast<unsigned char>(alpha ? Premultiplied(TIFFGetR(p), a, 255) : TIFFGetR(p));
            *out++ = static_cast<unsigned char>(alpha ? Premultiplied(TIFFGetG(p), a, 255) : TIFFGetG(p));
            *out++ = static_cast<unsigned char>(alpha ? Premultiplied(TIFFGetB(p), a, 255) : TIFFGetB(p));
            if (alpha)
                *out++ = static_cast<unsigned char>(a);
        }
        ConvertLoadedRow(pixels, decoded.data(), width, nullptr, image->Format(), image->Row(y));
    }
    *load.pImage = std::move(image);
    return true;
}

int Dpi(float value, uint16_t unit)
{
    if (!(value > 0) || unit == RESUNIT_NONE)
        return 0;
    return unit == RESUNIT_CENTIMETER ? DpiFromDotsPerCentimetre(value) : DpiFromDotsPerInch(value);
}

// The header and the first directory of a classic TIFF lie inside the file
// (libtiff would only call their absence unreadable).
bool CheckFirstDirectoryInFile(const SSource& source, SFault& fault)
{
    const unsigned char* p = source.pData;
    const bool little = p[0] == 'I';
    auto get = [&](uint64_t offset, unsigned bytes) { return ReadUnsigned(p + offset, bytes, little); };
    if (source.nSize < 8)
        return Fail(fault, eImageIOTruncated, "TIFF header ends early");
    if (get(2, 2) != 42)
        return true;  // BigTIFF: libtiff checks it
    const uint64_t directory = get(4, 4);
    const uint64_t entries = directory + 2 <= source.nSize ? get(directory, 2) : 0;
    if (directory + 2 > source.nSize || directory + 2 + 12 * entries + 4 > source.nSize)
        return Fail(fault, eImageIOTruncated, "TIFF directory ends after the end of the file");
    // Values longer than four bytes lie elsewhere in the file.
    static const unsigned c_aTypeSize[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
    for (uint64_t i = 0; i < entries; ++i) {
        const uint64_t entry = directory + 2 + 12 * i;
        const unsigned type = get(entry + 2, 2);
        const uint64_t bytes = uint64_t(get(entry + 4, 4)) * (type < 14 ? c_aTypeSize[type] : 0);
        if (bytes > 4 && (get(entry + 8, 4) > source.nSize || bytes > source.nSize - get(entry + 8, 4)))
            return Fail(fault, eImageIOTruncated, "TIFF directory values end after the end of the file");
    }
    return true;
}

} // namespace

bool TiffCompressionFromName(const std::string& name, int* compression)
{
    static const struct {
        const char* pName;
        int nCompression;
    } c_aCompressions[] = {{"", COMPRESSION_LZW},
                           {"none", COMPRESSION_NONE},
                           {"lzw", COMPRESSION_LZW},
                           {"deflate", COMPRESSION_ADOBE_DEFLATE},
                           {"packbits", COMPRESSION_PACKBITS}};
    for (const auto& entry : c_aCompressions)
        if (strcasecmp(name.c_str(), entry.pName) == 0) {
            *compression = entry.nCompression;
            return true;
        }
    return false;
}

bool DetectTiff(const unsigned char* head, size_t size)
{
    if (size < 4)
        return false;
    // Classic TIFF (42) and BigTIFF (43), in either byte order.
    return (head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0) ||
           (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43));
}

bool ReadTiff(SLoad& load, SFault& fault)
{
    if (!CheckFirstDirectoryInFile(load.source, fault))
        return false;
    STiffIO io{};
    io.pData = load.source.pData;
    io.nSize = load.source.nSize;
    CTiff file(io, "r");
    TIFF* tiff = file.get();
    if (tiff == nullptr)
        return io.note.Fail(fault, eImageIOCorrupt, "cannot open the TIFF data");
    const unsigned pages = TIFFNumberOfDirectories(tiff);
    load.info.nPages = pages;
    const unsigned page = load.pImage != nullptr ? load.options.nPage : 0;
    if (page >= pages)
        return Fail(fault, eImageIONoSuchPage,
                    "page " + std::to_string(page + 1) + " requested, the file has " + std::to_string(pages));
    // Errors that libtiff got over while opening say nothing about a later fault.
    io.note = SCodecNote{};
    if (page > 0 && TIFFSetDirectory(tiff, static_cast<tdir_t>(page)) == 0)
        return io.note.Fail(fault, eImageIOCorrupt, "cannot read the TIFF page");
    io.note = SCodecNote{};

    uint32_t width = 0, height = 0;
    if (TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) == 0 || TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) == 0)
        return io.note.Fail(fault, eImageIOCorrupt, "TIFF image without a size");
    if (!CheckImageSize(width, height, load.options.limits, c_nTiffMaxSide, fault))
        return false;
    float xResolution = 0, yResolution = 0;
    uint16_t unit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
    if (TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &xResolution) == 0)
        xResolution = 0;
    if (TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &yResolution) == 0)
        yResolution = xResolution;
    const int xDpi = Dpi(xResolution, unit), yDpi = Dpi(yResolution, unit);
    if (!KeepHeader(load, width, height, xDpi))
        return true;

    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    if (TIFFIsCODECConfigured(compression) == 0)
        return Fail(fault, eImageIOUnsupported, "TIFF compression " + std::to_string(compression) + " is not available");
    bool decodeFirst = false;
    if (!CheckImageData(tiff, io, height, compression, &decodeFirst, fault))
        return false;
    io.bDecoding = true;
    STiffKind kind{};
    if (!RowReadable(tiff, &kind))
        return (!decodeFirst || DecodesWhole(tiff, io, fault)) && ReadThroughRGBA(tiff, io, load, xDpi, yDpi, fault);
    kel_palette palette{};
    if (kind.bPalette)
        ReadPalette(tiff, kind.nBits, &palette);
    if (decodeFirst && !ReadRows(tiff, io, kind, palette, width, height, nullptr, fault))
        return false;
    const ImageFormat format = LoadFormat(PixelsOf(kind), load.options.bKeepKind);
    std::unique_ptr<BitmapBuffer> image =
        NewImage(width, height, format, xDpi, yDpi, format == eImageFormatIndexed8 ? &palette : nullptr);
    if (!ReadRows(tiff, io, kind, palette, width, height, image.get(), fault))
        return false;
    *load.pImage = std::move(image);
    return true;
}

bool WriteTiff(const BitmapBuffer& image, const SSaveOptions& options, FILE* file, SFault& fault)
{
    if (!CheckSaveResolution(image, c_nTiffMaxDpi, "TIFF", fault))
        return false;
    int compression = COMPRESSION_LZW;
    TiffCompressionFromName(options.sTiffCompression, &compression);
    // TIFF palettes have no alpha: a palette with transparency goes as RGBA.
    const bool opaquePalette = image.Palette() != nullptr && !HasAlpha(*image.Palette());
    SPixels pixels;
    SaveLayout(image, eCanGrey16 | eCanRGBA | (opaquePalette ? eCanIndex : 0u), &pixels);

    STiffIO io{};
    io.pFile = file;
    CTiff output(io, "w");
    TIFF* tiff = output.get();
    if (tiff == nullptr)
        return io.note.Fail(fault, eImageIOWriteFailed, "cannot start the TIFF encoder");
    static const uint16_t c_aSamples[] = {1, 2, 3, 4, 1};
    static const uint16_t c_aPhotometric[] = {PHOTOMETRIC_MINISBLACK, PHOTOMETRIC_MINISBLACK, PHOTOMETRIC_RGB,
                                              PHOTOMETRIC_RGB, PHOTOMETRIC_PALETTE};
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, image.Width());
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, image.Height());
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(pixels.nBits));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, c_aSamples[pixels.eLayout]);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, c_aPhotometric[pixels.eLayout]);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
    if (pixels.eLayout != eLayoutIndex && (compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE))
        TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    if (pixels.eLayout == eLayoutRGBA || pixels.eLayout == eLayoutGreyAlpha) {
        const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    std::vector<uint16_t> colourMap;
    if (pixels.eLayout == eLayoutIndex) {
        colourMap.assign(3 * 256, 0);
        const kel_palette& palette = *image.Palette();
        for (unsigned i = 0; i < palette.nEntries; ++i) {
            colourMap[i] = static_cast<uint16_t>(palette.aEntries[i].R * 257);
            colourMap[256 + i] = static_cast<uint16_t>(palette.aEntries[i].G * 257);
            colourMap[512 + i] = static_cast<uint16_t>(palette.aEntries[i].B * 257);
        }
        TIFFSetField(tiff, TIFFTAG_COLORMAP, &colourMap[0], &colourMap[256], &colourMap[512]);
    }
    if (image.Resolution() > 0) {
        TIFFSetField(tiff, TIFFTAG_XRESOLUTION, static_cast<double>(image.Resolution()));
        TIFFSetField(tiff, TIFFTAG_YRESOLUTION, static_cast<double>(image.YResolution()));
        TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    }
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff, 0));
    std::vector<unsigned char> row(LayoutRowBytes(pixels, image.Width()));
    for (unsigned y = 0; y < image.Height(); ++y) {
        ConvertSavedRow(image, y, pixels, row.data());
        if (TIFFWriteScanline(tiff, row.data(), y, 0) < 0 || io.note.Noted())
            return io.note.Fail(fault, eImageIOWriteFailed, "cannot write a TIFF scanline");
    }
    if (TIFFFlush(tiff) == 0 || io.note.Noted())
        return io.note.Fail(fault, eImageIOWriteFailed, "cannot finish the TIFF file");
    return true;
}

} // namespace imageio
} // namespace kel
