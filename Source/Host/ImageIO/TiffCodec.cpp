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
#include "CodecThreads.h"
#include "ImageIOCodec.h"
#include "TiffStrips.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <sys/stat.h>
#include <thread>
#include <tiffio.h>
#include <vector>

namespace kel {
namespace imageio {

namespace {

// Width and height are 32-bit tags, so this bound lets every value through; CheckImageSize gets it
// beside the caller's own limits, which are the ones that can refuse a large image.
const uint64_t c_nTiffMaxSide = 0xffffffffu;
// What libtiff may allocate in one piece beyond the file's own size (strip,
// tile and row buffers of valid images stay well below it).
const tmsize_t c_nTiffMaxAllocation = tmsize_t(256) << 20;
// Image data that would expand more than this many times is decoded once
// before the image is made, so that data which cannot fill the image it
// claims fails before that memory is taken.
const uint64_t c_nTiffCheckedExpansion = 32;
// 16 MiB: the most DecodesWhole allocates for its single buffer, which it uses again for each
// strip or tile of the page.
const tmsize_t c_nTiffMaxCheckedPiece = tmsize_t(16) << 20;
// Colour samples and extra samples together; more is no image of any kind
// the decoders know.
const unsigned c_nTiffMaxSamples = 64;
// libtiff keeps resolutions as floats, exact for whole numbers up to 2^24.
const int64_t c_nTiffMaxDpi = 16777216;

// The client handle libtiff passes back to the callbacks below, and the user pointer of its
// message handlers. A null pFile means reading from pData, a set one means writing, and the I/O
// callbacks branch on that. libtiff keeps the address, so the object must stay in place and
// outlive the TIFF handle opened on it.
struct STiffIO {
    const unsigned char* pData;  // reading: the file
    uint64_t nSize;
    // Read position in the memory source. TiffSeek does not clamp it, so it can lie beyond nSize;
    // TiffRead has to allow for that.
    uint64_t nPos;
    FILE* pFile;                 // writing
    // Off while directories are read, so that TiffWarning ignores remarks about odd tags. ReadTiff
    // turns it on once the size checks have passed, and each strip thread turns it on for its own
    // handle.
    bool bDecoding;              // pixels are being decoded
    // Has to be looked at even after a libtiff call that succeeded: a warning that TiffWarning
    // counts as an error does not change the call's return value. That is why the read and write
    // loops test Noted() beside the result.
    SCodecNote note;
};

bool Contains(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }

// The status of a libtiff error text: its allocation limit and failed
// allocations are no fault of the file's data.
EImageIOStatus TiffErrorStatus(const STiffIO& io, const char* text)
{
    // On output the wording does not matter: whatever libtiff complains of means that the file was
    // not written.
    if (io.pFile != nullptr)
        return eImageIOWriteFailed;
    // This wording belongs to the limit that CTiff sets with TIFFOpenOptionsSetMaxSingleMemAlloc,
    // so it means that the image asks for more than is granted, not that memory ran out.
    if (Contains(text, "byte limit defined in open options"))
        return eImageIOTooLarge;
    if (Contains(text, "Out of memory") || Contains(text, "Not enough memory") || Contains(text, "allocate"))
        return eImageIOOutOfMemory;
    return eImageIOCorrupt;
}

// The nonzero return tells libtiff that the message has been dealt with, so its global handlers,
// which would print to stderr, are not called. The text is cut to the note's size by vsnprintf.
int TiffError(TIFF* tiff, void* user, const char*, const char* format, va_list arguments)
{
    STiffIO* io = static_cast<STiffIO*>(user);
    char text[sizeof io->note.aMessage];
    std::vsnprintf(text, sizeof text, format, arguments);
    // zlib gives no text when its input runs out before the data's end.
    size_t length = std::strlen(text);
    // A text ending in a colon and a space has nothing to say after it. "ZLib error: " becomes,
    // for instance, "Deflate data ends early in strip 5"; with another codec's name only the two
    // trailing characters are cut. The strip or tile number needs a handle, hence the null test.
    if (length >= 2 && text[length - 2] == ':' && text[length - 1] == ' ') {
        if (tiff != nullptr && std::strcmp(text, "ZLib error: ") == 0) {
            const bool tiled = TIFFIsTiled(tiff) != 0;
            std::snprintf(text, sizeof text, "Deflate data ends early in %s %u", tiled ? "tile" : "strip",
                          static_cast<unsigned>(tiled ? TIFFCurrentTile(tiff) : TIFFCurrentStrip(tiff)));
        } else {
            text[length - 2] = '\0';
        }
    }
    io->note.Note(TiffErrorStatus(*io, text), text);
    return 1;
}

// Sorts warnings by their wording, and only while pixels are decoded. Those that match nothing are
// dropped; like TiffError it returns 1 so that the global handler stays silent.
int TiffWarning(TIFF*, void* user, const char* module, const char* format, va_list arguments)
{
    STiffIO* io = static_cast<STiffIO*>(user);
    if (!io->bDecoding)
        return 1;
    char text[sizeof io->note.aMessage];
    std::vsnprintf(text, sizeof text, format, arguments);
    const bool fax = module != nullptr && std::strncmp(module, "Fax", 3) == 0;
    // libjpeg's words (JPEG in TIFF) as the JPEG codec reads them: bytes
    // between markers are no damage to the image.
    const bool jpeg = Contains(text, "Corrupt JPEG data") && !Contains(text, "extraneous bytes");
    // Tested before the fax and JPEG cases so that data that ends early is reported as truncated:
    // a fax warning with "Premature EOF" would otherwise fall under the general fax rule and count
    // as corrupt.
    if (Contains(text, "Premature EOF") || Contains(text, "Premature end") || Contains(text, "Not enough data") ||
        Contains(text, "Only decoded"))
        io->note.Note(eImageIOTruncated, text);
    else if (fax || jpeg)
        io->note.Note(eImageIOCorrupt, text);
    return 1;
}

// libtiff also reads while it writes, so the output stream must be open for both. From memory the
// count is clipped at the end of the data: with 100 bytes and position 90, a request for 20
// returns 10. The inner min keeps the subtraction from wrapping when the position is beyond the
// end.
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

// Returns the bytes really written, from which libtiff sees a short write. The system's reason is
// noted here first, because errno is at hand only now and libtiff's own later message would not
// contain it.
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

// The offset type is unsigned, so a step back arrives as a huge number and works through
// wraparound: from position 10, an offset of -4 gives 6. The memory branch accepts any result,
// also one past the end, and leaves it to TiffRead to return nothing there.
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

// The stream belongs to the caller and is still needed after TIFFClose: FinishTiffWriter closes
// the handle and then patches the same file.
int TiffClose(thandle_t) { return 0; }

// For output the stream is flushed first, since fstat knows only what has left the stdio buffer;
// without that libtiff would get a size that is too small. If fstat fails the size is given as 0.
toff_t TiffSize(thandle_t handle)
{
    STiffIO* io = static_cast<STiffIO*>(handle);
    if (io->pFile == nullptr)
        return io->nSize;
    struct stat st;
    std::fflush(io->pFile);
    return fstat(fileno(io->pFile), &st) == 0 ? static_cast<toff_t>(st.st_size) : 0;
}

// Hands libtiff the whole memory file as its mapping, so strips are decoded from the caller's
// bytes without a copy, and several handles can share them. The bytes must outlive each handle.
// Returning 0 for output makes libtiff use the read and seek callbacks instead.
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

// The mapping is the caller's memory, so there is nothing to release.
void TiffUnmap(thandle_t, void*, toff_t) {}

// Owns one libtiff handle. When the options cannot be allocated or the file cannot be opened,
// get() returns null, so users must test it before anything else. The STiffIO given to the
// constructor has to outlive this object, because TIFFClose in the destructor can still call back
// into it.
class CTiff {
public:
    CTiff(STiffIO& io, const char* mode) : m_pTiff(nullptr)
    {
        TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
        if (options == nullptr)
            return;
        TIFFOpenOptionsSetErrorHandlerExtR(options, TiffError, &io);
        TIFFOpenOptionsSetWarningHandlerExtR(options, TiffWarning, &io);
        // One allocation may be as large as the file plus 256 MiB: a 10 MiB file gets 266 MiB. A
        // header that claims enormous strips then fails with a message instead of taking the
        // memory. For output nSize is 0, which leaves the plain 256 MiB.
        TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(io.nSize) + c_nTiffMaxAllocation);
        m_pTiff = TIFFClientOpenExt("TIFF", mode, &io, TiffRead, TiffWrite, TiffSeek, TiffClose, TiffSize,
                                    TiffMap, TiffUnmap, options);
        // libtiff copies the handlers and limits out of the options while opening, so these can go
        // although the handle lives on.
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
    // All samples of a pixel as stored, extra ones included. It is the step from pixel to pixel in
    // a row, whereas nColours plus the alpha sample is what gets used of each pixel.
    uint16_t nSamples;
    unsigned nColours;  // 1 or 3
    bool bAlpha;
    bool bAssociated;   // alpha premultiplied
    bool bMinIsWhite;
    bool bPalette;
};

// Decides between ReadRows and ReadThroughRGBA, and describes the layout for the former. *kind is
// partly filled even when the answer is false, but bAlpha is set only after the last refusal, so a
// zeroed kind still says "no alpha" then.
bool RowReadable(TIFF* tiff, STiffKind* kind)
{
    uint16_t photometric = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &kind->nBits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &kind->nSamples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    // A file without a photometric tag is refused as well, as nothing would tell how its samples
    // are meant; signed and floating-point samples are left to the RGBA reader too.
    if (TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) == 0 || TIFFIsTiled(tiff) ||
        planar != PLANARCONFIG_CONTIG || format != SAMPLEFORMAT_UINT)
        return false;
    const unsigned bits = kind->nBits;
    kind->bMinIsWhite = photometric == PHOTOMETRIC_MINISWHITE;
    kind->bPalette = photometric == PHOTOMETRIC_PALETTE;
    kind->nColours = photometric == PHOTOMETRIC_RGB ? 3 : 1;
    const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
    // The depths UnpackRow can take apart for each kind. RGB with 4 bits a sample or a 16-bit
    // palette, for example, goes through the RGBA reader.
    if (!(grey && (bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16)) &&
        !(photometric == PHOTOMETRIC_RGB && (bits == 8 || bits == 16)) &&
        !(kind->bPalette && (bits == 1 || bits == 2 || bits == 4 || bits == 8)))
        return false;
    // Below 8 bits UnpackRow finds pixel x at bit x times the depth, which holds only with one
    // sample per pixel, so packed grey with an extra sample is refused.
    if (kind->nSamples < kind->nColours || (bits < 8 && kind->nSamples != 1))
        return false;
    uint16_t extraCount = 0;
    uint16_t* extraTypes = nullptr;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes);
    // Only the first extra sample can be alpha, because it follows the colours directly and
    // UnpackRow looks for it there. An RGB file with a fourth sample of unspecified meaning
    // therefore loads as plain RGB, and that sample is skipped.
    kind->bAlpha = !kind->bPalette && kind->nSamples > kind->nColours && extraCount > 0 &&
                   (extraTypes[0] == EXTRASAMPLE_ASSOCALPHA || extraTypes[0] == EXTRASAMPLE_UNASSALPHA);
    kind->bAssociated = kind->bAlpha && extraTypes[0] == EXTRASAMPLE_ASSOCALPHA;
    return true;
}

// The layout from which the image format is chosen. One-bit grey is reported as 1 bit so that a
// bilevel image can be made of it, while 2 and 4-bit grey count as 8 bits because UnpackRow widens
// them. Palette pixels are one index byte each, whatever their depth in the file.
SPixels PixelsOf(const STiffKind& kind)
{
    if (kind.bPalette)
        return {eLayoutIndex, 8};
    if (kind.nBits == 1 && kind.nColours == 1 && !kind.bAlpha)
        return {eLayoutGrey, 1};
    const ELayout layout = kind.nColours == 3 ? (kind.bAlpha ? eLayoutRGBA : eLayoutRGB)
                                               : (kind.bAlpha ? eLayoutGreyAlpha : eLayoutGrey);
    return {layout, kind.nBits == 16 ? 16u : 8u};
}

// Divides alpha out of a premultiplied value, rounding to nearest: c 64 with a 128 and max 255
// gives (16320 + 64) / 128 = 128. Zero alpha gives 0 instead of a division by zero, and a colour
// above its alpha is capped at max. With 16-bit values the largest sum, 65535 * 65535 + 32767,
// still fits 32 bits.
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
            // The first pixel sits in the highest bits of a byte. With 2 bits, pixel 5 starts at
            // bit 10, so it is in byte 1 and is shifted down by 8 - 2 - 2 = 4.
            const unsigned bit = x * bits;
            unsigned v = (raw[bit / 8] >> (8 - bits - bit % 8)) & max;
            if (kind.bMinIsWhite)
                v = max - v;
            // Scaling by 255 / max spreads grey over the full range, so the top value becomes
            // exactly 255: a 4-bit 9 gives 9 * 255 / 15 = 153. Palette indices must not be scaled,
            // or they would point at other entries.
            out[x] = static_cast<unsigned char>(kind.bPalette ? v : v * 255 / max);
        }
        return;
    }
    const unsigned channels = kind.nColours + (kind.bAlpha ? 1 : 0);
    const uint32_t max = bits == 16 ? 65535 : 255;
    for (unsigned x = 0; x < width; ++x) {
        // Four is enough: at most three colours and one alpha.
        uint32_t v[4];
        for (unsigned c = 0; c < channels; ++c) {
            // Steps by the file's samples per pixel but reads only the first channels of them,
            // which is how further extra samples are dropped. Writing below steps by channels, so
            // the output is packed.
            const size_t i = size_t(x) * kind.nSamples + c;
            if (bits == 16) {
                uint16_t s;
                // Copied with memcpy because a byte buffer need not be aligned for 16-bit access.
                // libtiff has already brought the samples into the machine's byte order.
                std::memcpy(&s, raw + 2 * i, 2);
                v[c] = s;
            } else {
                v[c] = raw[i];
            }
        }
        // Runs over the colours only, so v[nColours], the alpha, keeps its stored value while each
        // colour is divided by it.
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

// Fills 2 to 256 entries, as the depth says. A palette file without a colour map gets a grey ramp
// instead of a failure: with 4 bits, entry 5 becomes 5 * 255 / 15 = 85. The depth is at least 1
// here, so count - 1 is never zero.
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
    // A single component of 256 or more marks the whole map as 16-bit. If none is found the values
    // are taken as they are; scaled down as 16-bit ones they would all end up as 0 or 1, nearly
    // black.
    for (unsigned i = 0; i < count; ++i)
        eightBit = eightBit && r[i] < 256 && g[i] < 256 && b[i] < 256;
    // Rounds 16 bits to 8: 32768 gives (8355840 + 32767) / 65535 = 128, and 65535 gives 255.
    auto to8 = [eightBit](uint16_t v) {
        return static_cast<unsigned char>(eightBit ? v : (uint32_t(v) * 255 + 32767) / 65535);
    };
    for (unsigned i = 0; i < count; ++i)
        palette->aEntries[i] = {to8(r[i]), to8(g[i]), to8(b[i]), 255};
}

// Sums the image data's bytes into *total.
bool CheckStripsInFile(TIFF* tiff, uint64_t fileSize, uint64_t* total, SFault& fault)
{
    // The same two libtiff queries serve strips and tiles; only the number of pieces differs.
    const uint32_t count = TIFFIsTiled(tiff) ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    *total = 0;
    for (uint32_t s = 0; s < count; ++s) {
        const uint64_t offset = TIFFGetStrileOffset(tiff, s);
        const uint64_t bytes = TIFFGetStrileByteCount(tiff, s);
        // The offset is tested first, so that fileSize - offset cannot wrap, and the length is
        // compared with what is left rather than added to the offset, which could overflow. A
        // strip of zero bytes passes here and adds nothing to the total, which is what the
        // caller's comparison sees.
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
    // The size of all the image's rows once decoded. With separate planes TIFFVStripSize64 counts
    // one plane, hence the factor. A contiguous RGB image of 100 by 50 with 8-bit samples gives
    // 15000.
    const uint64_t expected =
        uint64_t(TIFFVStripSize64(tiff, height)) * (planar == PLANARCONFIG_SEPARATE ? samples : 1);
    // libtiff returns 0 when the size overflows, and has then usually reported why.
    if (expected == 0)
        return io.note.Fail(fault, eImageIOCorrupt, "bad TIFF image data size");
    if (compression == COMPRESSION_NONE && present < expected)
        return Fail(fault, eImageIOTruncated, "TIFF image data holds " + std::to_string(present) + " of the " +
                                                  std::to_string(expected) + " bytes of the image");
    *decodeFirst = expected / c_nTiffCheckedExpansion > present;
    return true;
}

// Decodes the strips of the current page straight into image, whose rows
// hold them as stored, on up to threads threads: each thread reads through a
// handle of its own on the same data, with its own fault record. Returns
// false with the first fault in strip order.
bool ReadStripsOnThreads(TIFF* tiff, STiffIO& io, unsigned height, BitmapBuffer* image, unsigned threads,
                         SFault& fault)
{
    // A new handle starts at the first page, so each thread's handle has to be moved to this
    // directory before it reads a strip.
    const tdir_t directory = TIFFCurrentDirectory(tiff);
    uint32_t perStrip = 0;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &perStrip);
    // Without the tag libtiff reports the largest 32-bit number, meaning one strip for the whole
    // image. Capping it at the height before the sum on the next line keeps that sum from wrapping
    // at ordinary heights, and the lower bound of 1 prevents a division by zero.
    perStrip = std::max<uint32_t>(1, std::min<uint32_t>(perStrip, height));
    // Rounded up, so a short last strip counts: 100 rows in strips of 30 make 4 strips, the last
    // with 10 rows.
    const uint32_t strips = (height + perStrip - 1) / perStrip;
    const size_t scanline = static_cast<size_t>(TIFFScanlineSize(tiff));
    threads = std::min<unsigned>(threads, strips);
    struct SReader {
        STiffIO io;
        uint32_t nFailedStrip = UINT32_MAX;
    };
    // Sized once and never grown, because the threads hold references to its elements and each
    // libtiff handle holds the address of its element's io. It also outlives the threads, so the
    // notes can be read after the join.
    std::vector<SReader> readers(threads);
    std::atomic<uint32_t> next{0};
    std::atomic<bool> stop{false};
    auto work = [&](SReader& reader) {
        reader.io = STiffIO{};
        reader.io.pData = io.pData;
        reader.io.nSize = io.nSize;
        CTiff file(reader.io, "r");
        reader.io.bDecoding = true;
        std::vector<unsigned char> strip;
        // A handle that could not be opened does not end the thread here. The thread takes a strip
        // first and fails it, so that the fault is recorded with a strip number; if the other
        // threads have taken all the strips by then, nothing is lost and no fault is reported.
        bool ready = file.get() != nullptr && TIFFSetDirectory(file.get(), directory) != 0 && !reader.io.note.Noted();
        // The counter hands each strip to exactly one thread, in ascending order. After a failure
        // elsewhere a thread completes the strip it is decoding and leaves at its next turn.
        for (uint32_t s = next++; s < strips && !stop; s = next++) {
            const unsigned first = s * perStrip;
            const unsigned rows = std::min<unsigned>(perStrip, height - first);
            // The last strip is asked for its real rows only. The result below must equal this
            // count, so a strip that decodes to less is a fault rather than rows left unfilled.
            const tmsize_t bytes = static_cast<tmsize_t>(rows * scanline);
            try {
                strip.resize(static_cast<size_t>(bytes));
            } catch (const std::exception&) {
                // An exception that left the thread's function would end the program, so a failed
                // allocation is turned into an ordinary strip failure.
                ready = false;
            }
            if (!ready || TIFFReadEncodedStrip(file.get(), s, strip.data(), bytes) != bytes || reader.io.note.Noted()) {
                reader.nFailedStrip = s;
                stop = true;
                return;
            }
            // Copied row by row, since the image's rows need not follow each other without gaps.
            // No lock is needed: strips do not share rows, so two threads never write the same
            // one.
            for (unsigned i = 0; i < rows; ++i)
                std::memcpy(image->Row(first + i), strip.data() + i * scanline, scanline);
        }
    };
    std::vector<std::thread> pool;
    // If the system refuses a thread, the load goes on with those that were started. The calling
    // thread works through readers[0] in any case, so every strip finds a taker even when none
    // could be started.
    try {
        for (unsigned t = 1; t < threads; ++t)
            pool.emplace_back(work, std::ref(readers[t]));
    } catch (const std::exception&) {
    }
    work(readers[0]);
    for (std::thread& t : pool)
        t.join();
    // Several threads can fail before they see the stop flag. The lowest recorded strip number is
    // chosen, so that the message does not depend on which thread happened to finish first.
    const SReader* failed = nullptr;
    for (const SReader& reader : readers)
        if (reader.nFailedStrip != UINT32_MAX && (failed == nullptr || reader.nFailedStrip < failed->nFailedStrip))
            failed = &reader;
    if (failed != nullptr)
        return failed->io.note.Fail(fault, eImageIOCorrupt, "cannot read a TIFF strip");
    return true;
}

// Reads every row; without an image it only decodes them, into one row.
bool ReadRows(TIFF* tiff, STiffIO& io, const STiffKind& kind, const kel_palette& palette, unsigned width,
              unsigned height, BitmapBuffer* image, SFault& fault)
{
    // Rows of fewer bits unpack to a byte a sample.
    const SPixels pixels = kind.nBits < 8 && !kind.bPalette ? SPixels{eLayoutGrey, 8} : PixelsOf(kind);
    const tmsize_t scanline = TIFFScanlineSize(tiff);
    // The row must hold at least the pixels that are read from it later: 10 pixels of 1 bit need
    // (10 + 7) / 8 = 2 bytes. Both UnpackRow and the bilevel copy rely on this check and do no
    // bounds checks of their own.
    if (scanline <= 0 || uint64_t(scanline) < (uint64_t(width) * kind.nSamples * kind.nBits + 7) / 8)
        return io.note.Fail(fault, eImageIOCorrupt, "bad TIFF scanline size");
    std::vector<unsigned char> raw(static_cast<size_t>(scanline));
    std::vector<unsigned char> decoded(image != nullptr ? LayoutRowBytes(pixels, width) : 0);
    const bool bilevel = image != nullptr && image->Format() == eImageFormatBilevel1;
    const size_t bilevelBytes = (size_t(width) + 7) / 8;
    // Rows stored as the image holds them are decoded into the image itself.
    const bool direct = image != nullptr && kind.nBits == 8 && !kind.bPalette && !kind.bMinIsWhite &&
                        !kind.bAlpha && kind.nSamples == kind.nColours &&
                        image->Format() == (kind.nColours == 3 ? eImageFormatRGB24 : eImageFormatGray8) &&
                        uint64_t(scanline) == uint64_t(width) * kind.nSamples;
    // The direct case demands that a scanline is exactly as long as the pixels of an image row, so
    // libtiff can neither overrun the row nor leave a gap. Threads are worth starting only when
    // there is more than one strip, because a strip is the smallest piece that can be decoded by
    // itself.
    if (direct && CodecThreads() > 1 && TIFFNumberOfStrips(tiff) > 1)
        return ReadStripsOnThreads(tiff, io, height, image, CodecThreads(), fault);
    // Rows are asked for in ascending order, as compressed strips can only be decoded from their
    // start onwards.
    for (unsigned y = 0; direct && y < height; ++y)
        if (TIFFReadScanline(tiff, image->Row(y), y, 0) < 0 || io.note.Noted())
            return io.note.Fail(fault, eImageIOCorrupt, "cannot read a TIFF scanline");
    for (unsigned y = 0; !direct && y < height; ++y) {
        if (TIFFReadScanline(tiff, raw.data(), y, 0) < 0 || io.note.Noted())
            return io.note.Fail(fault, eImageIOCorrupt, "cannot read a TIFF scanline");
        // The checking pass needs only the decoder's verdict. Each row is decoded over the
        // previous one, and nothing is unpacked or kept.
        if (image == nullptr)
            continue;
        if (bilevel) {
            // Bits as stored; min-is-white files store 0 for white.
            unsigned char* out = image->Row(y);
            for (size_t i = 0; i < bilevelBytes; ++i)
                out[i] = kind.bMinIsWhite ? static_cast<unsigned char>(~raw[i]) : raw[i];
            // Clears the unused bits behind the last pixel, which inverting would have set: with
            // 10 pixels the last byte is masked with 0xC0, leaving two bits. Equal images then
            // have equal bytes whatever the file stored there.
            if (width % 8 != 0)
                out[bilevelBytes - 1] &= static_cast<unsigned char>(0xFF << (8 - width % 8));
            continue;
        }
        UnpackRow(kind, raw.data(), width, decoded.data());
        ConvertLoadedRow(pixels, decoded.data(), width, &palette, image->Format(), image->Row(y));
    }
    return true;
}

// Decodes every strip or tile once into one buffer, for the files that go
// through the RGBA reader; of a larger strip or tile only the first
// c_nTiffMaxCheckedPiece bytes, which any data too short to fill the image
// fails long before.
bool DecodesWhole(TIFF* tiff, STiffIO& io, SFault& fault)
{
    const bool tiled = TIFFIsTiled(tiff) != 0;
    const uint32_t count = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    const tmsize_t size = tiled ? TIFFTileSize(tiff) : TIFFStripSize(tiff);
    if (size <= 0)
        return io.note.Fail(fault, eImageIOCorrupt, "bad TIFF strip size");
    // The same sum that CTiff gives libtiff as its allocation limit, checked here beforehand so
    // that the message can name the size and the limit.
    const uint64_t limit = uint64_t(io.nSize) + c_nTiffMaxAllocation;
    if (uint64_t(size) > limit)
        return Fail(fault, eImageIOTooLarge,
                    std::string("a TIFF ") + (tiled ? "tile" : "strip") + " of " + std::to_string(size) +
                        " bytes exceeds the " + std::to_string(limit) + "-byte limit");
    const tmsize_t checked = std::min(size, c_nTiffMaxCheckedPiece);
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[static_cast<size_t>(checked)]);
    // The pixels are thrown away. Only a negative result or a noted fault counts, as the last
    // strip may rightly give fewer bytes than were asked for.
    for (uint32_t i = 0; i < count; ++i) {
        const tmsize_t got = tiled ? TIFFReadEncodedTile(tiff, i, buffer.get(), checked)
                                   : TIFFReadEncodedStrip(tiff, i, buffer.get(), checked);
        if (got < 0 || io.note.Noted())
            return io.note.Fail(fault, eImageIOCorrupt, "cannot decode the TIFF image data");
    }
    return true;
}

bool ReadThroughRGBA(TIFF* tiff, STiffIO& io, SLoad& load, int xDpi, int yDpi, SFault& fault)
{
    // libtiff requires a buffer of 1024 bytes for this message and is not told its size, so it
    // must not be made smaller.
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
    // Asked for the file's own orientation, libtiff leaves the rows as stored;
    // the page keeps its orientation tag instead.
    uint16_t orientation = ORIENTATION_TOPLEFT;
    // Values outside 1 to 8 are no orientation. They are replaced by top-left, since libtiff is
    // asked to deliver the rows in exactly this orientation.
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
    if (orientation < ORIENTATION_TOPLEFT || orientation > ORIENTATION_LEFTBOT)
        orientation = ORIENTATION_TOPLEFT;
    // The last argument makes libtiff stop at the first error instead of returning a partly filled
    // raster. The note is tested too, for damage that was only warned of. This matters because the
    // raster was not cleared.
    if (TIFFReadRGBAImageOriented(tiff, width, height, raster.get(), orientation, 1) == 0 || io.note.Noted()) {
        // libtiff's words for a kind its RGBA reader lacks.
        if (io.note.eStatus == eImageIOCorrupt && std::strncmp(io.note.aMessage, "Sorry", 5) == 0)
            return Fail(fault, eImageIOUnsupported, io.note.aMessage);
        return io.note.Fail(fault, eImageIOCorrupt, "cannot decode the TIFF image");
    }
    const SPixels pixels{alpha ? eLayoutRGBA : eLayoutRGB, 8};
    std::unique_ptr<BitmapBuffer> image =
        NewImage(width, height, LoadFormat(pixels, load.options), xDpi, yDpi, nullptr);
    std::vector<unsigned char> decoded(LayoutRowBytes(pixels, width));
    for (unsigned y = 0; y < height; ++y) {
        unsigned char* out = decoded.data();
        for (unsigned x = 0; x < width; ++x) {
            // libtiff hands out alpha premultiplied.
            const uint32_t p = raster[size_t(y) * width + x];
            // Fully transparent pixels come out black, as their colour cannot be recovered. For a
            // file without an alpha sample this value is not used and three bytes a pixel are
            // written.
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
    // Written as a negation so that a NaN is refused together with zero and negative values. The
    // result 0 stands for "no resolution"; any unit other than none and centimetre is taken as
    // inches.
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
    // The entry count is read only when its two bytes are in the file. Behind it come 12 bytes an
    // entry and the 4-byte offset of the next directory: 10 entries at offset 8 need 8 + 2 + 120 +
    // 4 = 134 bytes. 64-bit sums keep a huge offset from wrapping round to a small one.
    const uint64_t entries = directory + 2 <= source.nSize ? get(directory, 2) : 0;
    if (directory + 2 > source.nSize || directory + 2 + 12 * entries + 4 > source.nSize)
        return Fail(fault, eImageIOTruncated, "TIFF directory ends after the end of the file");
    // Values longer than four bytes lie elsewhere in the file.
    static const unsigned c_aTypeSize[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
    for (uint64_t i = 0; i < entries; ++i) {
        const uint64_t entry = directory + 2 + 12 * i;
        const unsigned type = get(entry + 2, 2);
        // A type beyond the table counts as zero bytes and so passes this check; it is left to
        // libtiff to deal with such an entry.
        const uint64_t bytes = uint64_t(get(entry + 4, 4)) * (type < 14 ? c_aTypeSize[type] : 0);
        if (bytes > 4 && (get(entry + 8, 4) > source.nSize || bytes > source.nSize - get(entry + 8, 4)))
            return Fail(fault, eImageIOTruncated, "TIFF directory values end after the end of the file");
    }
    return true;
}

// The text tags a page keeps as they are.
const uint16_t c_aTextTags[] = {TIFFTAG_DOCUMENTNAME, TIFFTAG_IMAGEDESCRIPTION, TIFFTAG_MAKE, TIFFTAG_MODEL,
                                TIFFTAG_PAGENAME, TIFFTAG_SOFTWARE, TIFFTAG_DATETIME, TIFFTAG_ARTIST,
                                TIFFTAG_HOSTCOMPUTER, TIFFTAG_COPYRIGHT};

// Bytes of a counted tag (ICC profile, XMP, IPTC, Photoshop), whatever
// element type libtiff gives the tag.
std::vector<unsigned char> CountedBytes(TIFF* tiff, uint32_t tag)
{
    // Suits only tags for which libtiff returns a 32-bit count and a pointer, since TIFFGetField
    // writes through both arguments unchecked. The data stays libtiff's and may go when another
    // directory is read, so the caller gets a copy.
    uint32_t count = 0;
    void* data = nullptr;
    if (TIFFGetField(tiff, tag, &count, &data) == 0 || data == nullptr)
        return {};
    const TIFFField* field = TIFFFieldWithTag(tiff, tag);
    const int size = field != nullptr ? TIFFFieldSetGetSize(field) : 1;
    // The count is in elements, not bytes. IPTC is commonly declared as 4-byte numbers, where a
    // count of 10 means 40 bytes.
    const size_t bytes = size_t(count) * static_cast<size_t>(size > 0 ? size : 1);
    const unsigned char* p = static_cast<const unsigned char*>(data);
    return std::vector<unsigned char>(p, p + bytes);
}

// The luminance table of an abbreviated JPEG stream (JPEGTables) in natural order.
bool JpegTablesLuminance(const std::vector<unsigned char>& tables, uint16_t natural[64])
{
    static const unsigned char c_aZigzag[64] = {
        0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
        41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
        30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    // Looks for the marker FF DB, which begins a quantization table segment. Two length bytes
    // follow it, then the byte with precision and table number, then 64 values. The loop's bound
    // guarantees that all 69 bytes are there.
    for (size_t i = 0; i + 4 + 65 <= tables.size(); ++i) {
        if (tables[i] != 0xFF || tables[i + 1] != 0xDB)
            continue;
        const unsigned char pq = tables[i + 4];
        // Only the first table found is considered, and it has to have 8-bit values and number 0.
        // Anything else ends the search with false, and the caller then leaves the quality alone.
        if ((pq >> 4) != 0 || (pq & 15) != 0)
            return false;
        // JPEG stores the values in zigzag order. The value at k = 2 goes to natural[8], the start
        // of the second row.
        for (unsigned k = 0; k < 64; ++k)
            natural[c_aZigzag[k]] = tables[i + 5 + k];
        return true;
    }
    return false;
}

// A RATIONAL of one value in the classic TIFF directory at offset.
bool RawRational(const SSource& source, uint64_t directory, uint16_t tag, uint32_t* numerator,
                 uint32_t* denominator)
{
    const unsigned char* p = source.pData;
    // Works on the file's own bytes, because libtiff returns resolutions only as floats, from
    // which the stored numerator and denominator cannot be told. BigTIFF has larger entries and is
    // turned away here.
    if (source.nSize < 8 || ReadUnsigned(p + 2, 2, p[0] == 'I') != 42 || directory + 2 > source.nSize)
        return false;
    const bool little = p[0] == 'I';
    const uint64_t count = ReadUnsigned(p + directory, 2, little);
    for (uint64_t i = 0; i < count && directory + 2 + 12 * (i + 1) <= source.nSize; ++i) {
        const unsigned char* entry = p + directory + 2 + 12 * i;
        if (ReadUnsigned(entry, 2, little) != tag)
            continue;
        const uint64_t at = ReadUnsigned(entry + 8, 4, little);
        // The first entry with the tag decides: if it has another type, another count, or a value
        // outside the file, the search ends. A RATIONAL takes 8 bytes and never fits the entry's
        // own 4, so the field at 8 is always an offset.
        if (ReadUnsigned(entry + 2, 2, little) != TIFF_RATIONAL || ReadUnsigned(entry + 4, 4, little) != 1 ||
            at + 8 > source.nSize)
            return false;
        *numerator = ReadUnsigned(p + at, 4, little);
        *denominator = ReadUnsigned(p + at + 4, 4, little);
        return *denominator != 0;
    }
    return false;
}

// Tags of the directory at offset that a page does not carry: neither the
// layout of its pixels (written anew) nor one of its records.
// Tags of the directory at offset that a page does not carry as one of its
// records nor writes anew as the layout of its pixels: those libtiff does
// not know (GeoTIFF, private tags) go into *tags, a list of the others
// (and of values this code cannot copy) is returned.
std::string OtherTags(TIFF* tiff, const SSource& source, uint64_t directory, std::vector<SBitmapTiffTag>* tags)
{
    // Tags that are neither carried nor reported, because the page's layout or ReadRecords covers
    // them. A tag that ReadRecords learns to read has to be added here, or it would be reported as
    // not carried as well.
    static const uint16_t c_aKnown[] = {
        254, 255, 256, 257, 258, 259, 262, 263, 266, 269, 270, 271, 272, 273, 274, 277, 278, 279, 280, 281,
        282, 283, 284, 285, 292, 293, 296, 297, 305, 306, 315, 316, 317, 318, 319, 320, 322, 323, 324, 325,
        332, 333, 334, 336, 338, 339, 340, 341, 347, 529, 530, 531, 532, 700, 33432, 33723, 34377, 34665, 34675,
        34853};
    static const unsigned c_aTypeSize[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};  // up to DOUBLE
    const unsigned char* p = source.pData;
    if (source.nSize < 8 || ReadUnsigned(p + 2, 2, p[0] == 'I') != 42 || directory + 2 > source.nSize)
        return std::string();
    const bool little = p[0] == 'I';
    const uint64_t count = ReadUnsigned(p + directory, 2, little);
    // Tags libtiff reads that the writer does not set again.
    static const uint16_t c_aNotWritten[] = {255, 280, 281, 293, 336, 340, 341};
    std::string dropped;
    for (uint64_t i = 0; i < count && directory + 2 + 12 * (i + 1) <= source.nSize; ++i) {
        const unsigned char* entry = p + directory + 2 + 12 * i;
        const unsigned tag = ReadUnsigned(entry, 2, little);
        // Must come before the test against c_aKnown, which contains these tags too; the other way
        // round they would be skipped there and never be reported.
        if (std::find(std::begin(c_aNotWritten), std::end(c_aNotWritten), tag) != std::end(c_aNotWritten)) {
            dropped += (dropped.empty() ? "" : ", ") + std::to_string(tag);
            continue;
        }
        if (std::find(std::begin(c_aKnown), std::end(c_aKnown), tag) != std::end(c_aKnown))
            continue;
        const unsigned type = ReadUnsigned(entry + 2, 2, little);
        const uint32_t n = ReadUnsigned(entry + 4, 4, little);
        const unsigned size = type < sizeof c_aTypeSize / sizeof c_aTypeSize[0] ? c_aTypeSize[type] : 0;
        const uint64_t bytes = uint64_t(n) * size;
        // Values of up to four bytes are stored in the entry itself, longer ones at the offset it
        // gives. Two SHORTs lie at byte 8 of the entry, three need 6 bytes and lie elsewhere.
        const uint64_t at = bytes <= 4 ? uint64_t(entry + 8 - p) : ReadUnsigned(entry + 8, 4, little);
        const TIFFField* field = TIFFFieldWithTag(tiff, tag);
        // While reading, libtiff makes up an anonymous field for each unknown tag, so finding a
        // field is not enough to call the tag known. One that libtiff really knows has a value
        // form of its own and goes on the list instead of being copied.
        const bool libtiffKnows = field != nullptr && TIFFFieldIsAnonymous(field) == 0;
        if (libtiffKnows || size == 0 || n == 0 || at > source.nSize || bytes > source.nSize - at ||
            bytes > (uint64_t(16) << 20)) {
            dropped += (dropped.empty() ? "" : ", ") + std::to_string(tag);
            continue;
        }
        SBitmapTiffTag carried;
        carried.nTag = static_cast<uint16_t>(tag);
        carried.nType = static_cast<uint16_t>(type);
        carried.nCount = n;
        // libtiff takes the values of rational tags as floats, so 8 bytes in the file become 4 in
        // vData: 1/4 is kept as 0.25. A zero denominator gives 0 rather than an infinity. nCount
        // remains the number of values, not of bytes.
        const bool rational = type == TIFF_RATIONAL || type == TIFF_SRATIONAL;
        for (uint32_t k = 0; k < n; ++k) {
            const unsigned char* v = p + at + uint64_t(k) * size;
            unsigned char native[8];
            if (rational) {
                const uint32_t numerator = ReadUnsigned(v, 4, little), denominator = ReadUnsigned(v + 4, 4, little);
                const double value = type == TIFF_SRATIONAL ? double(int32_t(numerator)) / int32_t(denominator)
                                                            : double(numerator) / denominator;
                const float f = denominator != 0 ? static_cast<float>(value) : 0.0f;
                std::memcpy(native, &f, 4);
                carried.vData.insert(carried.vData.end(), native, native + 4);
                continue;
            }
            // The file's order to the machine's: read as a number, stored as one.
            if (size == 1) {
                native[0] = v[0];
            } else if (size == 8) {
                // Put together from two 32-bit halves, as the values are read at most four bytes
                // at a time here. In a little-endian file the high half comes second.
                const uint64_t high = ReadUnsigned(v + (little ? 4 : 0), 4, little);
                const uint64_t low = ReadUnsigned(v + (little ? 0 : 4), 4, little);
                const uint64_t value = high << 32 | low;
                std::memcpy(native, &value, 8);
            } else if (size == 4) {
                const uint32_t value = ReadUnsigned(v, 4, little);
                std::memcpy(native, &value, 4);
            } else {
                const uint16_t value = static_cast<uint16_t>(ReadUnsigned(v, 2, little));
                std::memcpy(native, &value, 2);
            }
            carried.vData.insert(carried.vData.end(), native, native + size);
        }
        tags->push_back(std::move(carried));
    }
    return dropped;
}

// Sets a carried tag, registering it with libtiff first when it is new to
// this file; false when libtiff will not take it.
bool SetOtherTag(TIFF* tiff, const SBitmapTiffTag& tag)
{
    const TIFFDataType type = static_cast<TIFFDataType>(tag.nType);
    // A private tag is unknown to a fresh output handle, and TIFFSetField would refuse it. It is
    // registered with a 32-bit count passed by the caller, which is the form both calls at the end
    // of this function use.
    if (TIFFFindField(tiff, tag.nTag, TIFF_ANY) == nullptr) {
        // Static because libtiff keeps the pointer to the name. The rest of the field description
        // is copied and may live on the stack.
        static char s_szName[] = "carried tag";
        const TIFFFieldInfo info = {tag.nTag, TIFF_VARIABLE2, TIFF_VARIABLE2, type, FIELD_CUSTOM, 1, 1, s_szName};
        if (TIFFMergeFieldInfo(tiff, &info, 1) != 0)
            return false;
    }
    const TIFFField* field = TIFFFindField(tiff, tag.nTag, TIFF_ANY);
    // The tag may have been registered already in another form. TIFFSetField takes its arguments
    // on trust, so a differing type would make it read vData with the wrong element size; the tag
    // is refused instead.
    if (field == nullptr || TIFFFieldPassCount(field) == 0 || TIFFFieldDataType(field) != type)
        return false;
    if (type == TIFF_ASCII) {
        // Goes through a string so that a zero byte follows the text even when the stored value
        // did not end in one.
        std::string text(tag.vData.begin(), tag.vData.end());
        return TIFFSetField(tiff, tag.nTag, tag.nCount, text.c_str()) != 0;
    }
    return TIFFSetField(tiff, tag.nTag, tag.nCount, tag.vData.data()) != 0;
}

// Collects what the current directory holds besides pixels, so the handle must still be on the
// loaded page. Tags the page lacks leave their fields at the defaults, which WritePage takes as
// "not given".
void ReadRecords(TIFF* tiff, const SSource& file, uint16_t compression, SBitmapMetadata& metadata)
{
    metadata.vIcc = CountedBytes(tiff, TIFFTAG_ICCPROFILE);
    const std::vector<unsigned char> xmp = CountedBytes(tiff, TIFFTAG_XMLPACKET);
    metadata.sXmp.assign(xmp.begin(), xmp.end());
    metadata.vIptc = CountedBytes(tiff, TIFFTAG_RICHTIFFIPTC);
    metadata.vPhotoshop = CountedBytes(tiff, TIFFTAG_PHOTOSHOP);
    for (uint16_t tag : c_aTextTags) {
        const char* text = nullptr;
        if (TIFFGetField(tiff, tag, &text) != 0 && text != nullptr)
            metadata.vTiffText.push_back({tag, text});
    }
    float* values = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_WHITEPOINT, &values) != 0 && values != nullptr)
        metadata.vTiffWhitePoint.assign(values, values + 2);
    // Reset so that a pointer left from the white point cannot be taken for the chromaticities.
    // The first tag has 2 values, the second 6.
    values = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_PRIMARYCHROMATICITIES, &values) != 0 && values != nullptr)
        metadata.vTiffPrimaries.assign(values, values + 6);
    uint16_t orientation = 0;
    if (TIFFGetField(tiff, TIFFTAG_ORIENTATION, &orientation) != 0 && orientation >= 1 && orientation <= 8)
        metadata.nOrientation = orientation;
    // These tags hold only offsets into this file, which mean nothing in another one, so the
    // directories are fetched from the source's bytes.
    uint64_t exif = 0, gps = 0;
    if (TIFFGetField(tiff, TIFFTAG_EXIFIFD, &exif) != 0 && exif != 0)
        metadata.vExifIfd = DirectoryBlock(file.pData, file.nSize, exif);
    if (TIFFGetField(tiff, TIFFTAG_GPSIFD, &gps) != 0 && gps != 0)
        metadata.vGpsIfd = DirectoryBlock(file.pData, file.nSize, gps);
    SSourceEncoding& source = metadata.source;
    source.nFileType = eFileTypeTIFF;
    source.nTiffCompression = compression;
    uint16_t predictor = 0, photometric = 0;
    if (TIFFGetField(tiff, TIFFTAG_PREDICTOR, &predictor) != 0)
        source.nTiffPredictor = predictor;
    if (TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) != 0)
        source.nTiffPhotometric = photometric;
    uint16_t threshholding = 0, fillOrder = 0;
    if (TIFFGetField(tiff, TIFFTAG_THRESHHOLDING, &threshholding) != 0)
        source.nTiffThreshholding = threshholding;
    if (TIFFGetField(tiff, TIFFTAG_FILLORDER, &fillOrder) != 0)
        source.nTiffFillOrder = fillOrder;
    uint32_t group3 = 0;
    // The flag is kept beside the value because 0 is a valid set of options and could not be told
    // from an absent tag.
    if (compression == COMPRESSION_CCITTFAX3 && TIFFGetField(tiff, TIFFTAG_GROUP3OPTIONS, &group3) != 0) {
        source.bTiffGroup3Options = true;
        source.nTiffGroup3Options = group3;
    }
    uint32_t rowsPerStrip = 0;
    if (!TIFFIsTiled(tiff) && TIFFGetField(tiff, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip) != 0)
        source.nTiffRowsPerStrip = rowsPerStrip;
    if (photometric == PHOTOMETRIC_SEPARATED)
        metadata.vNotes.push_back("CMYK converted to RGB");
    else if (photometric == PHOTOMETRIC_CIELAB || photometric == PHOTOMETRIC_ICCLAB ||
             photometric == PHOTOMETRIC_ITULAB)
        metadata.vNotes.push_back("Lab converted to RGB");
    if (compression == COMPRESSION_JPEG) {
        uint16_t natural[64];
        // Without a usable luminance table the quality stays unset, and WritePage falls back to
        // its own default when the page is coded as JPEG.
        if (JpegTablesLuminance(CountedBytes(tiff, TIFFTAG_JPEGTABLES), natural))
            source.nJpegQuality = EstimateJpegQuality(natural);
    }
}

} // namespace

// A compressed page's strips, kept so that the page can leave coded as it
// came while its pixels are unchanged.
void KeepCodedStrips(TIFF* tiff, const SSource& file, uint16_t compression, BitmapBuffer& image)
{
    uint16_t planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    uint64_t* offsets = nullptr;
    uint64_t* counts = nullptr;
    if (compression == COMPRESSION_NONE || TIFFIsTiled(tiff) || planar != PLANARCONFIG_CONTIG ||
        TIFFGetField(tiff, TIFFTAG_STRIPOFFSETS, &offsets) == 0 ||
        TIFFGetField(tiff, TIFFTAG_STRIPBYTECOUNTS, &counts) == 0 || offsets == nullptr || counts == nullptr)
        return;
    auto coded = std::make_shared<SCodedTiffPage>();
    const uint32_t strips = TIFFNumberOfStrips(tiff);
    std::vector<std::pair<uint64_t, uint64_t>> parts;
    for (uint32_t s = 0; s < strips; ++s) {
        coded->vStripSizes.push_back(counts[s]);
        parts.emplace_back(offsets[s], counts[s]);
    }
    std::shared_ptr<const SCodedBytes> bytes = KeepCodedBytes(file, parts);
    if (!bytes)
        return;
    coded->strips = *bytes;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &coded->nRowsPerStrip);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &coded->nBits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &coded->nSamples);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &coded->nPhotometric);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_FILLORDER, &coded->nFillOrder);
    if (TIFFGetField(tiff, TIFFTAG_PREDICTOR, &coded->nPredictor) == 0)
        coded->nPredictor = PREDICTOR_NONE;
    if (coded->nPhotometric == PHOTOMETRIC_YCBCR)
        TIFFGetFieldDefaulted(tiff, TIFFTAG_YCBCRSUBSAMPLING, &coded->anYCbCrSubsampling[0],
                              &coded->anYCbCrSubsampling[1]);
    if (compression == COMPRESSION_JPEG)
        coded->vJpegTables = CountedBytes(tiff, TIFFTAG_JPEGTABLES);
    SBitmapMetadata& metadata = *image.Metadata();
    metadata.source.nLoadedFormat = image.Format();
    metadata.pCodedTiffPage = std::move(coded);
    metadata.nSourcePixelHash = PixelHash(image);
}

// The number's place depends on the byte order: the low byte comes first after "II" and last after
// "MM". Only these four bytes are examined, so a positive answer says nothing about the rest of
// the file.
bool DetectTiff(const unsigned char* head, size_t size)
{
    if (size < 4)
        return false;
    // Classic TIFF (42) and BigTIFF (43), in either byte order.
    return (head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0) ||
           (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43));
}

// Goes from cheap checks to costly work: directory bounds, page count, size limits, codec and
// strip bounds all come before the image is allocated. *load.pImage is set only when the pixels
// have been read completely, and the records are added to it last.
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
    // Errors that libtiff got over while opening say nothing about a later fault.
    io.note = SCodecNote{};
    // Walks the whole chain of directories, which is how damage behind the wanted page comes to
    // light too.
    const unsigned pages = TIFFNumberOfDirectories(tiff);
    // A directory that cannot be read ends libtiff's count early: the pages
    // behind it would be lost without a word.
    if (io.note.Noted()) {
        const bool cut = Contains(io.note.aMessage, "Can not read") || Contains(io.note.aMessage, "Error fetching") ||
                         Contains(io.note.aMessage, "Sanity check");
        return Fail(fault, cut ? eImageIOTruncated : eImageIOCorrupt,
                    "the directory of page " + std::to_string(pages + 1) + " cannot be read: " + io.note.aMessage);
    }
    load.info.nPages = pages;
    // A call for information only has no pImage and always describes the first page.
    const unsigned page = load.pImage != nullptr ? load.options.nPage : 0;
    if (page >= pages)
        return Fail(fault, eImageIONoSuchPage,
                    "page " + std::to_string(page + 1) + " requested, the file has " + std::to_string(pages));
    // Errors that libtiff got over while opening say nothing about a later fault.
    io.note = SCodecNote{};
    // Opening has already read the first directory, so only later pages have to be selected.
    if (page > 0 && TIFFSetDirectory(tiff, static_cast<tdir_t>(page)) == 0)
        return io.note.Fail(fault, eImageIOCorrupt, "cannot read the TIFF page");
    io.note = SCodecNote{};

    uint32_t width = 0, height = 0;
    if (TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) == 0 || TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) == 0)
        return io.note.Fail(fault, eImageIOCorrupt, "TIFF image without a size");
    // Comes before anything is allocated by width and height, since these are only the header's
    // claims.
    if (!CheckImageSize(width, height, load.options.limits, c_nTiffMaxSide, fault))
        return false;
    float xResolution = 0, yResolution = 0;
    uint16_t unit = RESUNIT_INCH;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
    if (TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &xResolution) == 0)
        xResolution = 0;
    // A file with just the horizontal resolution is taken to have square pixels: 300 alone gives
    // 300 by 300.
    if (TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &yResolution) == 0)
        yResolution = xResolution;
    const int xDpi = Dpi(xResolution, unit), yDpi = Dpi(yResolution, unit);
    load.info.nYResolution = yDpi;
    // False means that no pixels are wanted or needed, so the load ends here as a success.
    if (!KeepHeader(load, width, height, xDpi))
        return true;

    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    if (TIFFIsCODECConfigured(compression) == 0)
        return Fail(fault, eImageIOUnsupported, "TIFF compression " + std::to_string(compression) + " is not available");
    bool decodeFirst = false;
    // Sets decodeFirst, which makes either branch below decode all the data once before it
    // allocates an image.
    if (!CheckImageData(tiff, io, height, compression, &decodeFirst, fault))
        return false;
    io.bDecoding = true;
    STiffKind kind{};
    if (!RowReadable(tiff, &kind)) {
        if (!((!decodeFirst || DecodesWhole(tiff, io, fault)) && ReadThroughRGBA(tiff, io, load, xDpi, yDpi, fault)))
            return false;
        // Subsampled YCbCr JPEG pages come through the RGBA reader; their
        // strips can leave as stored all the same.
        if (compression == COMPRESSION_JPEG && (*load.pImage)->Format() == eImageFormatRGB24)
            KeepCodedStrips(tiff, load.source, compression, **load.pImage);
    } else {
        kel_palette palette{};
        if (kind.bPalette)
            ReadPalette(tiff, kind.nBits, &palette);
        // A null image makes this a trial run over every row. The second call starts again at row
        // 0, for which libtiff goes back to the start of the first strip.
        if (decodeFirst && !ReadRows(tiff, io, kind, palette, width, height, nullptr, fault))
            return false;
        const ImageFormat format = LoadFormat(PixelsOf(kind), load.options);
        std::unique_ptr<BitmapBuffer> image =
            NewImage(width, height, format, xDpi, yDpi, format == eImageFormatIndexed8 ? &palette : nullptr);
        if (!ReadRows(tiff, io, kind, palette, width, height, image.get(), fault))
            return false;
        KeepCodedStrips(tiff, load.source, compression, *image);
        *load.pImage = std::move(image);
    }
    SBitmapMetadata& metadata = *(*load.pImage)->Metadata();
    metadata.source.nLoadedFormat = (*load.pImage)->Format();
    // Holds for the RGBA branch as well: kind.bAlpha is still false there, because RowReadable
    // sets it only for files it accepts.
    metadata.source.bGreyAlpha = kind.bAlpha && kind.nColours == 1;
    metadata.nPage = page;
    metadata.nPages = pages;
    // Kept as stored, in the file's own unit, beside the rounded dpi, so that saving an unchanged
    // resolution need not go through whole dots per inch. A resolution without a unit is a mere
    // aspect ratio and is not kept.
    if (xResolution > 0 && yResolution > 0 && (unit == RESUNIT_INCH || unit == RESUNIT_CENTIMETER)) {
        metadata.resolution.eUnit = unit == RESUNIT_INCH ? SStoredResolution::eInch : SStoredResolution::eCentimetre;
        metadata.resolution.dX = xResolution;
        metadata.resolution.dY = yResolution;
        metadata.resolution.nXDpi = xDpi;
        metadata.resolution.nYDpi = yDpi;
        SStoredResolution& r = metadata.resolution;
        const uint64_t directory = TIFFCurrentDirOffset(tiff);
        // Both fractions or neither: a zero denominator is the sign by which AddTiffPage knows
        // that there is nothing to restore.
        if (!RawRational(load.source, directory, TIFFTAG_XRESOLUTION, &r.nXNumerator, &r.nXDenominator) ||
            !RawRational(load.source, directory, TIFFTAG_YRESOLUTION, &r.nYNumerator, &r.nYDenominator))
            r.nXNumerator = r.nXDenominator = r.nYNumerator = r.nYDenominator = 0;
    }
    ReadRecords(tiff, load.source, compression, metadata);
    const std::string dropped = OtherTags(tiff, load.source, TIFFCurrentDirOffset(tiff), &metadata.vTiffTags);
    if (!dropped.empty())
        metadata.vNotes.push_back("TIFF tags not carried: " + dropped);
    return true;
}

namespace {

// The compression of one page: asked for, else the source's, else LZW; a
// compression that does not fit the page's pixels is replaced, with a warning.
unsigned PageCompression(const SWrite& write, const BitmapBuffer& image, SPixels pixels, std::string* change)
{
    const SSourceEncoding& source = MetadataOf(image).source;
    // A compression named in the options goes first, then a TIFF source's own, which may also be
    // "none". Only a page from another kind of file gets the defaults, fax group 4 for bilevel and
    // LZW for the rest.
    const SCompressionEntry* asked = FindCompression(write.options.sTiffCompression);
    const bool bilevel = pixels.nBits == 1;
    // Bilevel pages of other files keep fax coding's size.
    unsigned code = asked != nullptr ? asked->nCode
                    : source.nFileType == eFileTypeTIFF && source.nTiffCompression != 0 ? source.nTiffCompression
                    : bilevel ? COMPRESSION_CCITTFAX4
                              : COMPRESSION_LZW;
    const bool fax = code == COMPRESSION_CCITTFAX3 || code == COMPRESSION_CCITTFAX4 || code == COMPRESSION_CCITTRLE;
    const bool jpegFits = pixels.nBits == 8 && (pixels.eLayout == eLayoutGrey || pixels.eLayout == eLayoutRGB);
    const SCompressionEntry* entry = FindCompression(eFileTypeTIFF, code);
    const char* name = entry != nullptr ? entry->pName : nullptr;
    std::string reason;
    // Only the first reason that applies is given. A page from a fax file that has become 8-bit
    // grey ends here: its inherited code no longer fits, and it is written with LZW and a warning.
    if (fax && !bilevel)
        reason = "applies to bilevel pages only";
    else if (code == COMPRESSION_JPEG && !jpegFits)
        reason = "applies to 8-bit grey and RGB pages only";
    else if (name == nullptr || TIFFIsCODECConfigured(static_cast<uint16_t>(code)) == 0)
        reason = "is not available for writing";
    if (!reason.empty()) {
        *change = "TIFF compression " + (name != nullptr ? std::string(name) : std::to_string(code)) + " " +
                  reason + "; LZW used";
        code = COMPRESSION_LZW;
    }
    return code;
}

// A row of a page as TIFFWriteScanline takes it: min-is-white inverted,
// palette indices packed to the page's bits.
struct STiffRowSource {
    // Not owned. The image and this struct have to stay unchanged until all rows are written,
    // since several threads may read them at once.
    const BitmapBuffer* pImage;
    SPixels pixels;
    bool bMinIsWhite;
    unsigned nIndexBits;
};

// Gives row y independently of the others, so rows may be asked for in any order and by several
// threads: it writes only to out and to its thread's own buffer. out must have room for the packed
// row of the file.
void FetchTiffRow(const void* context, unsigned y, unsigned char* out)
{
    const STiffRowSource& source = *static_cast<const STiffRowSource*>(context);
    const BitmapBuffer& image = *source.pImage;
    const SPixels pixels = source.pixels;
    // Unpacked rows can be longer than the file's: each thread has its own.
    thread_local std::vector<unsigned char> row;
    row.resize(LayoutRowBytes(pixels, image.Width()));
    ConvertSavedRow(image, y, pixels, row.data());
    if (source.bMinIsWhite) {
        if (pixels.nBits == 16)
            for (size_t i = 0; i + 1 < row.size(); i += 2) {
                // A pair of bytes is inverted as one number, through memcpy as the byte buffer
                // need not be aligned. For 1 and 8-bit samples flipping the bits gives the same
                // result, 255 - v for a whole byte.
                uint16_t v;
                std::memcpy(&v, &row[i], 2);
                v = static_cast<uint16_t>(65535 - v);
                std::memcpy(&row[i], &v, 2);
            }
        else
            for (unsigned char& b : row)
                b = static_cast<unsigned char>(~b);
        // Inverting has set the unused bits behind the last pixel; they go back to zero, as in
        // ReadRows.
        if (pixels.nBits == 1 && image.Width() % 8 != 0)
            row.back() &= static_cast<unsigned char>(0xFF << (8 - image.Width() % 8));
    }
    if (pixels.eLayout == eLayoutIndex)
        PackIndices(row.data(), image.Width(), source.nIndexBits);
    // Packed indices fill only the front of the row buffer: 5 pixels of 4 bits take (20 + 7) / 8 =
    // 3 bytes, and no more than that may be copied to out.
    const size_t bytes = pixels.eLayout == eLayoutIndex ? (size_t(image.Width()) * source.nIndexBits + 7) / 8
                                                        : row.size();
    std::memcpy(out, row.data(), bytes);
}

// A page whose pixels are still those its compressed strips decode to, set
// up to be coded as they were: the strips are copied as stored. False with
// no fault when the page has to be coded anew.
bool WriteCodedStrips(TIFF* tiff, STiffIO& io, const SWrite& write, const BitmapBuffer& image, unsigned compression,
                      uint32_t rows, SFault& fault)
{
    const SBitmapMetadata& metadata = MetadataOf(image);
    const SCodedTiffPage* coded = metadata.pCodedTiffPage.get();
    if (coded == nullptr || metadata.source.nFileType != eFileTypeTIFF ||
        compression != metadata.source.nTiffCompression ||
        (compression == COMPRESSION_JPEG && write.options.nJpegQuality > 0) || coded->nRowsPerStrip == 0)
        return false;

    uint16_t bits = 0, samples = 0, photometric = 0, fillOrder = FILLORDER_MSB2LSB, predictor = PREDICTOR_NONE;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_FILLORDER, &fillOrder);
    if (TIFFGetField(tiff, TIFFTAG_PREDICTOR, &predictor) == 0)
        predictor = PREDICTOR_NONE;
    // JPEG strips of colour pages say themselves whether they hold YCbCr or RGB.
    const auto colour = [](uint16_t p) { return p == PHOTOMETRIC_RGB || p == PHOTOMETRIC_YCBCR; };
    const bool jpegColour = compression == COMPRESSION_JPEG && colour(photometric) && colour(coded->nPhotometric);
    if (bits != coded->nBits || samples != coded->nSamples || (photometric != coded->nPhotometric && !jpegColour) ||
        fillOrder != coded->nFillOrder || predictor != coded->nPredictor ||
        (compression == COMPRESSION_JPEG && coded->vJpegTables.empty()) ||
        coded->vStripSizes.size() != (uint64_t(image.Height()) + coded->nRowsPerStrip - 1) / coded->nRowsPerStrip ||
        !PixelsAsLoaded(image))
        return false;
    // A source file changed since it was read is not copied: the pixels
    // are coded anew.
    std::vector<unsigned char> again;
    const unsigned char* data = nullptr;
    std::string changed;
    if (!CodedBytesAgain(coded->strips, again, &data, &changed)) {
        write.Warn("TIFF page coded anew: " + changed);
        return false;
    }
    // The strips are the source's: so is their height.
    if (rows != coded->nRowsPerStrip)
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, coded->nRowsPerStrip);
    if (photometric != coded->nPhotometric)
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, coded->nPhotometric);
    if (coded->nPhotometric == PHOTOMETRIC_YCBCR)
        TIFFSetField(tiff, TIFFTAG_YCBCRSUBSAMPLING, coded->anYCbCrSubsampling[0], coded->anYCbCrSubsampling[1]);
    if (compression == COMPRESSION_JPEG)
        TIFFSetField(tiff, TIFFTAG_JPEGTABLES, static_cast<uint32_t>(coded->vJpegTables.size()),
                     coded->vJpegTables.data());
    for (size_t s = 0; s < coded->vStripSizes.size(); ++s) {
        const tmsize_t size = static_cast<tmsize_t>(coded->vStripSizes[s]);
        if (TIFFWriteRawStrip(tiff, static_cast<uint32_t>(s), const_cast<unsigned char*>(data), size) != size ||
            io.note.Noted())
            return io.note.Fail(fault, eImageIOWriteFailed, "cannot write a TIFF strip");
        data += size;
    }
    if (TIFFWriteDirectory(tiff) == 0 || io.note.Noted())
        return io.note.Fail(fault, eImageIOWriteFailed, "cannot finish the TIFF page");
    return true;
}

// Writes write.pages[0] as page index of a file of total pages (0: not yet
// known; the page's source then says whether it is one of several).
// *directories (when given) gets the Exif and GPS directories the page
// carries, for the finished file.
using SDirectories = std::pair<std::vector<unsigned char>, std::vector<unsigned char>>;

// Sets all tags first, then the pixels, then closes the directory; libtiff fixes the layout with
// the first data, after which those tags can no longer change. Losses of metadata are only warned
// of, while a failed write ends with a fault.
bool WritePage(TIFF* tiff, STiffIO& io, const SWrite& write, unsigned index, unsigned total,
               SDirectories* directories, SFault& fault)
{
    const BitmapBuffer& image = *write.pages[0];
    const SBitmapMetadata& metadata = MetadataOf(image);
    const SSourceEncoding& source = metadata.source;
    const bool fromTiff = source.nFileType == eFileTypeTIFF;
    if (!CheckSaveResolution(image, c_nTiffMaxDpi, "TIFF", fault))
        return false;
    // TIFF palettes have no alpha: a palette with transparency goes as RGBA.
    const bool opaquePalette = image.Palette() != nullptr && !HasAlpha(*image.Palette());
    SPixels pixels;
    SaveLayout(image, eCanGrey16 | eCanRGBA | eCanRGB16 | eCanBilevel | eCanGreyAlpha | (opaquePalette ? eCanIndex : 0u),
               &pixels);
    std::string change;
    const unsigned compression = PageCompression(write, image, pixels, &change);
    if (!change.empty())
        write.Warn(change);
    // Grey and bilevel pages keep min-is-white when they had it.
    const bool minIsWhite = fromTiff && source.nTiffPhotometric == PHOTOMETRIC_MINISWHITE &&
                            pixels.eLayout == eLayoutGrey;
    const bool jpeg = compression == COMPRESSION_JPEG;
    // Both tables are indexed by ELayout in the order grey, grey with alpha, RGB, RGBA, index. A
    // change in that enumeration has to be repeated here.
    static const uint16_t c_aSamples[] = {1, 2, 3, 4, 1};
    static const uint16_t c_aPhotometric[] = {PHOTOMETRIC_MINISBLACK, PHOTOMETRIC_MINISBLACK, PHOTOMETRIC_RGB,
                                              PHOTOMETRIC_RGB, PHOTOMETRIC_PALETTE};
    uint16_t photometric = minIsWhite ? PHOTOMETRIC_MINISWHITE : c_aPhotometric[pixels.eLayout];
    if (jpeg && pixels.eLayout == eLayoutRGB)
        photometric = PHOTOMETRIC_YCBCR;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, image.Width());
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, image.Height());
    // Palette pages take the fewest bits that hold their indices.
    const unsigned indexBits = pixels.eLayout == eLayoutIndex ? PaletteBits(image) : 8;
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE,
                 static_cast<uint16_t>(pixels.eLayout == eLayoutIndex ? indexBits : pixels.nBits));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, c_aSamples[pixels.eLayout]);
    // Has to come before the JPEG quality, the predictor and the Group 3 options: libtiff knows
    // those tags only once their codec has been chosen.
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, static_cast<uint16_t>(compression));
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    if (fromTiff && source.nTiffThreshholding != 0)
        TIFFSetField(tiff, TIFFTAG_THRESHHOLDING, static_cast<uint16_t>(source.nTiffThreshholding));
    if (fromTiff && source.nTiffFillOrder == FILLORDER_LSB2MSB)
        TIFFSetField(tiff, TIFFTAG_FILLORDER, static_cast<uint16_t>(FILLORDER_LSB2MSB));
    // The G3 options are part of the source's coding when it is kept.
    if (compression == COMPRESSION_CCITTFAX3 && fromTiff && source.nTiffCompression == COMPRESSION_CCITTFAX3 &&
        source.bTiffGroup3Options)
        TIFFSetField(tiff, TIFFTAG_GROUP3OPTIONS, static_cast<uint32_t>(source.nTiffGroup3Options));
    if (jpeg) {
        // The caller's quality goes before the one estimated from the source, and 92 is used when
        // neither is known.
        const int quality = write.options.nJpegQuality > 0 ? write.options.nJpegQuality
                            : source.nJpegQuality > 0 ? source.nJpegQuality : 92;
        TIFFSetField(tiff, TIFFTAG_JPEGQUALITY, quality);
        // Lets libtiff take rows of RGB and convert them itself, although the file is tagged as
        // YCbCr. It also makes the scanline size that of RGB rows.
        if (photometric == PHOTOMETRIC_YCBCR)
            TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    if ((compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE ||
         compression == COMPRESSION_DEFLATE) && pixels.eLayout != eLayoutIndex && pixels.nBits >= 8) {
        // The source's predictor (none when it had no tag; integer samples
        // take the horizontal one for a floating-point one), else the
        // horizontal one.
        const bool followSource = fromTiff && write.options.sTiffCompression.empty() &&
                                  source.nTiffCompression == compression;
        // With the source's compression kept, a source without a predictor stays without one, so
        // that its strips still match in WriteCodedStrips. Otherwise the horizontal one is set;
        // neighbouring samples differ little, and small differences compress better. Palette
        // indices are left out, since their differences mean nothing.
        const unsigned predictor = !followSource || source.nTiffPredictor >= PREDICTOR_HORIZONTAL
                                       ? PREDICTOR_HORIZONTAL
                                       : PREDICTOR_NONE;
        // An absent predictor tag is recorded as 0, not as PREDICTOR_NONE, so a page that had no
        // tag gets none again, and an explicit "none" is written again.
        if (predictor != PREDICTOR_NONE || source.nTiffPredictor == PREDICTOR_NONE)
            TIFFSetField(tiff, TIFFTAG_PREDICTOR, static_cast<uint16_t>(predictor));
    }
    if (pixels.eLayout == eLayoutRGBA || pixels.eLayout == eLayoutGreyAlpha) {
        const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    std::vector<uint16_t> colourMap;
    if (pixels.eLayout == eLayoutIndex) {
        colourMap.assign(3 * 256, 0);
        const kel_palette& palette = *image.Palette();
        for (unsigned i = 0; i < palette.nEntries; ++i) {
            // 257 stretches 8 bits evenly to 16, so 255 becomes 65535 and 128 becomes 32896. Any
            // value but 0 gives at least 257, so ReadPalette cannot mistake such a map for one
            // with 8-bit values.
            colourMap[i] = static_cast<uint16_t>(palette.aEntries[i].R * 257);
            colourMap[256 + i] = static_cast<uint16_t>(palette.aEntries[i].G * 257);
            colourMap[512 + i] = static_cast<uint16_t>(palette.aEntries[i].B * 257);
        }
        TIFFSetField(tiff, TIFFTAG_COLORMAP, &colourMap[0], &colourMap[256], &colourMap[512]);
    }
    const SStoredResolution& stored = metadata.resolution;
    if (KeepsStoredResolution(image)) {
        // Dots per metre (PNG) go as dots per centimetre, exactly.
        const double scale = stored.eUnit == SStoredResolution::eMetre ? 0.01 : 1;
        TIFFSetField(tiff, TIFFTAG_XRESOLUTION, stored.dX * scale);
        TIFFSetField(tiff, TIFFTAG_YRESOLUTION, stored.dY * scale);
        TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT,
                     stored.eUnit == SStoredResolution::eInch ? RESUNIT_INCH : RESUNIT_CENTIMETER);
    } else if (image.Resolution() > 0) {
        // TIFFSetField takes variable arguments and reads a double here, so the conversion is
        // necessary: an integer would be fetched as something else.
        TIFFSetField(tiff, TIFFTAG_XRESOLUTION, static_cast<double>(image.Resolution()));
        TIFFSetField(tiff, TIFFTAG_YRESOLUTION, static_cast<double>(image.YResolution()));
        TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    }
    const unsigned pages = total != 0 ? total : metadata.nPages;
    if (pages > 1 || index > 0)
        TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    // Every page is numbered; the finished file gets the count it holds.
    TIFFSetField(tiff, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(index), static_cast<uint16_t>(std::max(pages, 1u)));
    if (metadata.nOrientation != 0)
        TIFFSetField(tiff, TIFFTAG_ORIENTATION, static_cast<uint16_t>(metadata.nOrientation));
    std::vector<unsigned char> exifIfd, gpsIfd;
    if (!write.options.bStrip) {
        exifIfd = fromTiff ? metadata.vExifIfd : ExifSubdirectory(metadata.vExif, false);
        gpsIfd = fromTiff ? metadata.vGpsIfd : ExifSubdirectory(metadata.vExif, true);
    }
    // Handed over even when empty, so that AddTiffPage has a pair for each page it records.
    if (directories != nullptr) {
        directories->first = exifIfd;
        directories->second = gpsIfd;
    }
    if (!write.options.bStrip && metadata.vTiffWhitePoint.size() == 2)
        TIFFSetField(tiff, TIFFTAG_WHITEPOINT, metadata.vTiffWhitePoint.data());
    if (!write.options.bStrip && metadata.vTiffPrimaries.size() == 6)
        TIFFSetField(tiff, TIFFTAG_PRIMARYCHROMATICITIES, metadata.vTiffPrimaries.data());
    std::vector<unsigned char> iptc;
    if (!write.options.bStrip) {
        std::vector<SBitmapTiffText> texts = metadata.vTiffText;
        if (!fromTiff && !metadata.vExif.empty()) {
            // IFD0 of the block becomes the page's own tags; its Exif and
            // GPS directories go as the page's.
            texts = ExifTextTags(metadata.vExif);
            if (ExifHasThumbnail(metadata.vExif))
                write.Warn("Exif thumbnail dropped: TIFF pages keep none");
        }
        // Directories whose place is filled in when the file is finished.
        if (!exifIfd.empty())
            TIFFSetField(tiff, TIFFTAG_EXIFIFD, uint64_t(0));
        // The zero only reserves the entry, because the directory's place is not known yet;
        // PatchFinishedFile appends the directory and writes its offset here. The argument must be
        // 64 bits wide, as libtiff reads it so from the variable arguments.
        if (!gpsIfd.empty())
            TIFFSetField(tiff, TIFFTAG_GPSIFD, uint64_t(0));
        for (const SBitmapTiffText& text : texts)
            TIFFSetField(tiff, text.nTag, text.sValue.c_str());
        std::string misfit;
        if (!IccFits(metadata.vIcc, pixels, &misfit))
            write.Warn(misfit);
        else if (!metadata.vIcc.empty())
            TIFFSetField(tiff, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(metadata.vIcc.size()), metadata.vIcc.data());
        if (!metadata.sXmp.empty())
            TIFFSetField(tiff, TIFFTAG_XMLPACKET, static_cast<uint32_t>(metadata.sXmp.size()), metadata.sXmp.data());
        if (!metadata.vPhotoshop.empty())
            TIFFSetField(tiff, TIFFTAG_PHOTOSHOP, static_cast<uint32_t>(metadata.vPhotoshop.size()),
                         metadata.vPhotoshop.data());
        iptc = metadata.vIptc;
        if (!iptc.empty()) {
            const TIFFField* field = TIFFFieldWithTag(tiff, TIFFTAG_RICHTIFFIPTC);
            const int size = field != nullptr ? TIFFFieldSetGetSize(field) : 1;
            const size_t unit = static_cast<size_t>(size > 0 ? size : 1);
            // libtiff counts IPTC in its own unit, so the data is filled up with zeros to a whole
            // number of units: 10 bytes with a unit of 4 become 12, and the count is 3. This is
            // why a copy is used.
            iptc.resize((iptc.size() + unit - 1) / unit * unit, 0);
            TIFFSetField(tiff, TIFFTAG_RICHTIFFIPTC, static_cast<uint32_t>(iptc.size() / unit), iptc.data());
        }
        std::string refused;
        for (const SBitmapTiffTag& tag : metadata.vTiffTags)
            if (!SetOtherTag(tiff, tag))
                refused += (refused.empty() ? "" : ", ") + std::to_string(tag.nTag);
        if (!refused.empty())
            write.Warn("TIFF tags dropped: libtiff does not take " + refused);
        if (!metadata.vText.empty())
            write.Warn("PNG text chunks dropped: TIFF files have no place for them");
        if (!metadata.vPngChunks.empty())
            write.Warn("PNG chunks dropped: TIFF files have no place for them");
        if (!metadata.vJpegMarkers.empty())
            write.Warn("JPEG comments and APPn markers dropped: TIFF files have no place for them");
        if (metadata.nGamma != 0 || metadata.nSrgbIntent >= 0 || metadata.bChromaticities)
            write.Warn("PNG gamma and colour chunks dropped: TIFF files have no place for them");
    }
    // The source's strips, else strips of about 256 KB: LZW and Deflate
    // start afresh in every strip, so libtiff's 8 KB ones cost size.
    const uint64_t rowBytes = std::max<uint64_t>(1, LayoutRowBytes(pixels, image.Width()));
    // A row of 3000 bytes gives 262144 / 3000 = 87 rows a strip. Rows longer than 256 KB still get
    // one row, and the lower bound of rowBytes prevents a division by zero.
    uint32_t rows = fromTiff && source.nTiffRowsPerStrip > 0
                        ? source.nTiffRowsPerStrip
                        : static_cast<uint32_t>(std::max<uint64_t>(1, (uint64_t(256) << 10) / rowBytes));
    rows = std::min<uint32_t>(rows, std::max(1u, image.Height()));
    // JPEG codes blocks that, with halved chroma, cover 16 rows, and libtiff demands strips of
    // whole blocks: 87 rows become 96. The result may exceed the image's height.
    if (jpeg)
        rows = std::max<uint32_t>(16, (rows + 15) / 16 * 16);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rows);
    if (WriteCodedStrips(tiff, io, write, image, compression, rows, fault))
        return true;
    // False alone does not tell "not possible" from "failed", only the fault does. It therefore
    // has to be clear when WritePage is called, or a page that merely needs coding would be given
    // up.
    if (fault.eStatus != eImageIOOk)
        return false;
    // Lossless codings give the same pixels again; JPEG's would not.
    if (jpeg && fromTiff && source.nTiffCompression == COMPRESSION_JPEG && write.options.nJpegQuality <= 0 &&
        (metadata.pCodedTiffPage == nullptr || PixelsAsLoaded(image)))
        write.Warn(metadata.pCodedTiffPage == nullptr
                       ? "JPEG-compressed TIFF page coded anew: tiled or separate-plane JPEG data is not copied"
                       : "JPEG-compressed TIFF page coded anew: its strips do not fit the page as written");
    STiffRowSource rowSource{&image, pixels, minIsWhite, indexBits};
    // The row size is asked for only now, because it follows from the tags set above. rowSource is
    // passed by address and lives until the end of this function, longer than the threads that use
    // it.
    const STiffRows rowsOut{image.Height(), static_cast<size_t>(std::max<tmsize_t>(0, TIFFScanlineSize(tiff))),
                            FetchTiffRow, &rowSource};
    if (!jpeg) {
        // Strips are compressed on the codec threads, and written in order.
        std::string error;
        if (!WriteTiffStrips(tiff, rowsOut, CodecThreads(), &error) || io.note.Noted())
            return io.note.Fail(fault, eImageIOWriteFailed, error.empty() ? "cannot write a TIFF strip" : error.c_str());
    } else {
        // Large enough for both sides: FetchTiffRow writes a row of the page's layout, and libtiff
        // reads a scanline of the size it has worked out.
        std::vector<unsigned char> row(std::max(rowsOut.nRowBytes, LayoutRowBytes(pixels, image.Width())));
        for (unsigned y = 0; y < image.Height(); ++y) {
            FetchTiffRow(&rowSource, y, row.data());
            if (TIFFWriteScanline(tiff, row.data(), y, 0) < 0 || io.note.Noted())
                return io.note.Fail(fault, eImageIOWriteFailed, "cannot write a TIFF scanline");
        }
    }
    // Writes the page's tags and leaves the handle with an empty directory for the next page.
    if (TIFFWriteDirectory(tiff) == 0 || io.note.Noted())
        return io.note.Fail(fault, eImageIOWriteFailed, "cannot finish the TIFF page");
    return true;
}

} // namespace

namespace {

// What the finished file gets back of one page: its stored rationals.
struct SPagePatch {
    // Whether the page's resolution is still the stored one. If not, the numbers below are ignored
    // and the rationals libtiff wrote remain.
    bool bRestore;
    uint32_t anRational[4];  // x numerator, denominator, y numerator, denominator
    SDirectories directories;  // Exif and GPS directories to place
};

// libtiff keeps resolutions as floats, so 2999/10 would come out as
// 9827123/32768. Pages whose resolution is still the stored one get their
// rationals back in the finished file: same size, same place. Page numbers
// get the file's real page count.
bool PatchFinishedFile(FILE* file, const std::vector<SPagePatch>& patches, SFault& fault)
{
    // Each access seeks first. C requires a seek or flush between reading and writing on the same
    // stream, and the two helpers are mixed freely below.
    auto readAt = [file](uint64_t at, unsigned char* buffer, size_t size) {
        return fseeko(file, static_cast<off_t>(at), SEEK_SET) == 0 && std::fread(buffer, 1, size, file) == size;
    };
    auto writeAt = [file](uint64_t at, const unsigned char* buffer, size_t size) {
        return fseeko(file, static_cast<off_t>(at), SEEK_SET) == 0 && std::fwrite(buffer, 1, size, file) == size;
    };
    unsigned char header[8];
    if (std::fflush(file) != 0 || !readAt(0, header, 8))
        return Fail(fault, eImageIOWriteFailed, "cannot read back the TIFF file");
    const bool little = header[0] == 'I';
    if (ReadUnsigned(header + 2, 2, little) != 42)
        return true;  // BigTIFF keeps its own
    // Writes in the byte order of the file, not the machine's: 0x1234 in two bytes is 34 12 for
    // little-endian and 12 34 for big-endian.
    auto put = [little](unsigned char* out, uint32_t value, unsigned bytes) {
        for (unsigned k = 0; k < bytes; ++k)
            out[k] = static_cast<unsigned char>(value >> (8 * (little ? k : bytes - 1 - k)));
    };
    uint64_t directory = ReadUnsigned(header + 4, 4, little);
    // The patches are in the order the pages were added, which is the order of the directories in
    // the chain, so the two are followed side by side.
    for (const SPagePatch& patch : patches) {
        unsigned char count[2];
        if (directory == 0 || !readAt(directory, count, 2))
            break;
        const unsigned entries = ReadUnsigned(count, 2, little);
        for (unsigned i = 0; i < entries; ++i) {
            const uint64_t at = directory + 2 + 12 * uint64_t(i);
            unsigned char entry[12];
            if (!readAt(at, entry, 12))
                return Fail(fault, eImageIOWriteFailed, "cannot read back the TIFF file");
            const unsigned tag = ReadUnsigned(entry, 2, little);
            const unsigned type = ReadUnsigned(entry + 2, 2, little);
            bool done = true;
            // The two SHORTs of this tag fit into the entry: the page's index at byte 8 and the
            // count at byte 10. Only the count is replaced, because the pages could be written
            // before their number was known.
            if (tag == TIFFTAG_PAGENUMBER && type == TIFF_SHORT && ReadUnsigned(entry + 4, 4, little) == 2) {
                unsigned char total[2];
                put(total, static_cast<uint32_t>(patches.size()), 2);
                done = writeAt(at + 10, total, 2);
            } else if ((tag == TIFFTAG_EXIFIFD || tag == TIFFTAG_GPSIFD) && ReadUnsigned(entry + 4, 4, little) == 1 &&
                       (type == TIFF_LONG || type == TIFF_IFD)) {
                const std::vector<unsigned char>& block =
                    tag == TIFFTAG_EXIFIFD ? patch.directories.first : patch.directories.second;
                done = fseeko(file, 0, SEEK_END) == 0;
                uint64_t end = done ? static_cast<uint64_t>(ftello(file)) : 0;
                // A TIFF directory has to begin at an even offset, so one zero byte is added
                // behind a file of odd length.
                if (done && end % 2 != 0) {
                    const unsigned char zero = 0;
                    done = writeAt(end, &zero, 1);
                    ++end;
                }
                uint32_t offset = 0;
                // Offsets inside the directory count from the start of the file, so the block can
                // be laid out only now that its place is known.
                const std::vector<unsigned char> placed = PlaceDirectory(block, static_cast<uint32_t>(end), &offset);
                unsigned char value[4];
                put(value, offset, 4);
                // Classic TIFF offsets have 32 bits, so a block that would end beyond 4 GB is a
                // failure. The offset is put into the entry only after the block itself has been
                // written.
                done = done && end < 0xffffffffu - placed.size() && (placed.empty() || writeAt(end, placed.data(), placed.size())) &&
                       writeAt(at + 8, value, 4);
            } else if (patch.bRestore && (tag == TIFFTAG_XRESOLUTION || tag == TIFFTAG_YRESOLUTION) &&
                       type == TIFF_RATIONAL) {
                const unsigned first = tag == TIFFTAG_XRESOLUTION ? 0 : 2;
                unsigned char bytes[8];
                put(bytes, patch.anRational[first], 4);
                put(bytes + 4, patch.anRational[first + 1], 4);
                // A rational does not fit into the entry, whose last field is the offset of its 8
                // bytes. These are overwritten where they are, so nothing in the file moves.
                done = writeAt(ReadUnsigned(entry + 8, 4, little), bytes, 8);
            }
            if (!done)
                return Fail(fault, eImageIOWriteFailed, std::strerror(errno));
        }
        unsigned char next[4];
        if (!readAt(directory + 2 + 12 * uint64_t(entries), next, 4))
            break;
        // Taken from behind the last entry; 0 marks the last directory and ends the loop on the
        // next turn.
        directory = ReadUnsigned(next, 4, little);
    }
    if (std::fflush(file) != 0 || fseeko(file, 0, SEEK_END) != 0)
        return Fail(fault, eImageIOWriteFailed, std::strerror(errno));
    return true;
}

} // namespace

// One file being written, page by page. The handle in pTiff keeps the address of io, so the struct
// lives on the heap and is not moved, and io is declared first so that it is destroyed after the
// handle.
struct STiffWriter {
    STiffIO io;
    std::unique_ptr<CTiff> pTiff;
    std::vector<SPagePatch> vPatches;
};

// The result belongs to the caller, who has to end it with CloseTiffWriter; the stream stays the
// caller's own. It must be open for reading too, as PatchFinishedFile reads the directories back.
STiffWriter* OpenTiffWriter(FILE* file, SFault& fault)
{
    std::unique_ptr<STiffWriter> writer(new STiffWriter());
    writer->io.pFile = file;
    // Mode "w" writes a classic TIFF in the machine's byte order, which is the form
    // PatchFinishedFile works on.
    writer->pTiff.reset(new CTiff(writer->io, "w"));
    if (writer->pTiff->get() == nullptr) {
        writer->io.note.Fail(fault, eImageIOWriteFailed, "cannot start the TIFF encoder");
        return nullptr;
    }
    return writer.release();
}

// The number of patches so far is the index of the new page, so a page is recorded only after it
// has been written completely. total may be 0 when the number of pages is not known yet.
bool AddTiffPage(STiffWriter* writer, const SWrite& write, unsigned total, SFault& fault)
{
    const BitmapBuffer& page = *write.pages[0];
    SDirectories directories;
    if (!WritePage(writer->pTiff->get(), writer->io, write, static_cast<unsigned>(writer->vPatches.size()), total,
                   &directories, fault))
        return false;
    const SStoredResolution& r = MetadataOf(page).resolution;
    // The same test by which WritePage chose the stored resolution, so the fraction put back
    // always belongs to the value that was written. Both denominators must be there, since the two
    // directions are restored together.
    writer->vPatches.push_back({KeepsStoredResolution(page) && r.nXDenominator != 0 && r.nYDenominator != 0,
                                {r.nXNumerator, r.nXDenominator, r.nYNumerator, r.nYDenominator},
                                std::move(directories)});
    return true;
}

bool FinishTiffWriter(STiffWriter* writer, SFault& fault)
{
    TIFF* tiff = writer->pTiff->get();
    // TIFFClose returns no result, so what is still buffered is flushed first, while a failure can
    // be reported.
    if (TIFFFlush(tiff) == 0 || writer->io.note.Noted())
        return writer->io.note.Fail(fault, eImageIOWriteFailed, "cannot finish the TIFF file");
    // The handle has to be closed before the file is patched, or libtiff could still write over
    // the changes. No page can be added afterwards, as pTiff is empty then.
    writer->pTiff.reset();
    return PatchFinishedFile(writer->io.pFile, writer->vPatches, fault);
}

// Needed after a failure as well, and before the stream is closed: if the handle is still open,
// deleting the writer closes it, and libtiff may write to the stream then.
void CloseTiffWriter(STiffWriter* writer) { delete writer; }

bool WriteTiff(const SWrite& write, SFault& fault)
{
    std::unique_ptr<STiffWriter, void (*)(STiffWriter*)> writer(OpenTiffWriter(write.pFile, fault), CloseTiffWriter);
    if (!writer)
        return false;
    // WritePage looks only at pages[0], so each page goes in a request of its own with the options
    // and warnings shared. The total is known here and is passed on, so the pages are marked as
    // parts of a set from the first.
    for (const BitmapBuffer* page : write.pages) {
        std::vector<const BitmapBuffer*> one{page};
        if (!AddTiffPage(writer.get(), SWrite{one, write.options, write.eType, write.pFile, write.warnings},
                         static_cast<unsigned>(write.pages.size()), fault))
            return false;
    }
    return FinishTiffWriter(writer.get(), fault);
}

} // namespace imageio
} // namespace kel
