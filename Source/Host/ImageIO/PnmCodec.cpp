// Netpbm files by hand: P1 to P6 (bitmap, grey, colour; text and binary),
// maxval 1 to 65535, comments in the header. Saving writes P5 (grey, 8 or 16
// bits) or P6 (colour).
#include "ImageIOCodec.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace kel {
namespace imageio {

namespace {

// The largest side that ReadPnm can narrow to a 32-bit unsigned without loss. Number caps its
// values at 2^40, which is above this, so a capped side still counts as too large.
const uint64_t c_nPnmMaxSide = 0xffffffffu;

inline bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Reads the header's numbers and the text samples of P1 to P3.
class CPnmScanner {
public:
    CPnmScanner(const SSource& source, size_t position) : m_rSource(source), m_nPos(position) {}

    // Skips whitespace and comments; false at the end of the data.
    bool SkipSpace()
    {
        // Comments are skipped wherever a number may start, so they may also stand between text
        // samples. The inner loop stops on the line end, which the next turn then skips as
        // whitespace.
        while (m_nPos < m_rSource.nSize) {
            const unsigned char c = m_rSource.pData[m_nPos];
            if (c == '#') {
                while (m_nPos < m_rSource.nSize && m_rSource.pData[m_nPos] != '\n' && m_rSource.pData[m_nPos] != '\r')
                    ++m_nPos;
            } else if (IsSpace(c)) {
                ++m_nPos;
            } else {
                return true;
            }
        }
        return false;
    }

    // A decimal number, capped at 2^40 so that it cannot overflow; digits
    // limits it to that many digits (P1 writes bits without separators).
    bool Number(uint64_t* value, SFault& fault, unsigned digits = 20)
    {
        // After SkipSpace succeeds, the position is inside the data, so the digit test below can
        // read it unchecked.
        if (!SkipSpace())
            return Fail(fault, eImageIOTruncated, "PNM data ends before the image");
        if (!IsDigit(m_rSource.pData[m_nPos]))
            return Fail(fault, eImageIOCorrupt, "a PNM number is expected");
        uint64_t v = 0;
        // With digits at 1, "101" gives the three samples 1, 0 and 1 over three calls; otherwise
        // it is one number. The cap is applied at each step, so v * 10 stays far below 64 bits.
        for (unsigned n = 0; n < digits && m_nPos < m_rSource.nSize && IsDigit(m_rSource.pData[m_nPos]); ++n, ++m_nPos)
            v = std::min<uint64_t>(v * 10 + (m_rSource.pData[m_nPos] - '0'), uint64_t(1) << 40);
        *value = v;
        return true;
    }

    size_t Position() const { return m_nPos; }
    // Not checked against the end: the scanning loops compare with <, and ReadPnm clamps the
    // position before subtracting it from the size.
    void Skip(size_t count) { m_nPos += count; }

private:
    const SSource& m_rSource;
    size_t m_nPos;
};

struct SPnmHeader {
    char cKind;  // '1' to '6'
    uint64_t nWidth;
    uint64_t nHeight;
    unsigned nMaxval;
    // Describes the decoded row handed to ConvertLoadedRow, not the file's bytes: 16-bit samples
    // are in host order and bitmap bits are inverted.
    SPixels pixels;
};

bool ReadHeader(CPnmScanner& scanner, char kind, SPnmHeader* header, SFault& fault)
{
    header->cKind = kind;
    // Bitmaps carry no maxval in their header; this 1 stands in for it and makes DecodeTextRow
    // refuse any P1 digit above 1.
    uint64_t maxval = 1;
    if (!scanner.Number(&header->nWidth, fault) || !scanner.Number(&header->nHeight, fault))
        return false;
    if (kind != '1' && kind != '4' && !scanner.Number(&maxval, fault))
        return false;
    // Tested while still 64 bits wide, so a huge value is not cut down to a valid one. Zero must
    // not pass, because Scaled divides by maxval.
    if (maxval < 1 || maxval > 65535)
        return Fail(fault, eImageIOCorrupt, "PNM maxval " + std::to_string(maxval) + " is not within 1 to 65535");
    header->nMaxval = static_cast<unsigned>(maxval);
    const bool colour = kind == '3' || kind == '6';
    // Bitmaps (P1, P4) are bilevel rows: 8 pixels a byte, 1 = white.
    const bool bitmap = kind == '1' || kind == '4';
    header->pixels = {colour ? eLayoutRGB : eLayoutGrey, bitmap ? 1u : maxval > 255 ? 16u : 8u};
    // One whitespace character ends the header.
    scanner.Skip(1);
    return true;
}

// A sample scaled from 0..maxval to 0..255 or 0..65535.
inline uint32_t Scaled(uint32_t v, unsigned maxval, unsigned bits)
{
    const uint32_t top = bits == 16 ? 65535 : 255;
    // Adding half of maxval rounds to nearest: 50 of 100 gives (12750 + 50) / 100 = 128. At 16
    // bits the sum still fits 32 bits, provided v is at most maxval, which the callers check
    // first.
    return maxval == top ? v : (v * top + maxval / 2) / maxval;
}

inline void Put(unsigned char* row, size_t i, uint32_t v, unsigned bits)
{
    if (bits == 16) {
        const uint16_t s = static_cast<uint16_t>(v);
        // Stored in host byte order; memcpy avoids any demand on the row's alignment.
        std::memcpy(row + 2 * i, &s, 2);
    } else {
        row[i] = static_cast<unsigned char>(v);
    }
}

bool DecodeBinaryRow(const SPnmHeader& header, const unsigned char* data, unsigned width,
                     unsigned char* row, SFault& fault)
{
    // Packed bits are handled apart, since with 1-bit pixels the bits / 8 below would be a
    // division by zero.
    if (header.cKind == '4') {
        const size_t bytes = (size_t(width) + 7) / 8;
        for (size_t i = 0; i < bytes; ++i)
            row[i] = static_cast<unsigned char>(~data[i]);  // 1 is black
        // Inverting also turned the padding bits on, so they are cleared: a width of 10 uses two
        // bytes, and the mask 0xC0 keeps the top two bits of the second.
        if (width % 8 != 0)
            row[bytes - 1] &= static_cast<unsigned char>(0xFF << (8 - width % 8));
        return true;
    }
    const unsigned bits = header.pixels.nBits;
    const size_t samples = LayoutRowBytes(header.pixels, width) / (bits / 8);
    for (size_t i = 0; i < samples; ++i) {
        // The file holds 16-bit samples high byte first: 0x12, 0x34 becomes 0x1234 on any host.
        const uint32_t v = bits == 16 ? uint32_t(data[2 * i]) << 8 | data[2 * i + 1] : data[i];
        if (v > header.nMaxval)
            return Fail(fault, eImageIOCorrupt, "a PNM sample exceeds the maxval");
        Put(row, i, Scaled(v, header.nMaxval, bits), bits);
    }
    return true;
}

bool DecodeTextRow(const SPnmHeader& header, CPnmScanner& scanner, unsigned width, unsigned char* row,
                   SFault& fault)
{
    const unsigned bits = header.pixels.nBits;
    // The loop only sets bits for white pixels, so black pixels and the padding rely on this
    // clearing.
    if (header.cKind == '1')
        std::memset(row, 0, LayoutRowBytes(header.pixels, width));
    const size_t samples = header.cKind == '1' ? width : LayoutRowBytes(header.pixels, width) / (bits / 8);
    for (size_t i = 0; i < samples; ++i) {
        uint64_t v;
        if (!scanner.Number(&v, fault, header.cKind == '1' ? 1 : 20))
            return false;
        // Compared before the cast to 32 bits, as Number can return up to 2^40.
        if (v > header.nMaxval)
            return Fail(fault, eImageIOCorrupt, "a PNM sample exceeds the maxval");
        if (header.cKind == '1') {
            // A 0 is white, which is a set bit here, leftmost pixel in the highest bit: pixel 9
            // sets 0x40 in byte 1.
            if (v == 0)
                row[i / 8] |= static_cast<unsigned char>(0x80 >> (i % 8));
        } else
            Put(row, i, Scaled(static_cast<uint32_t>(v), header.nMaxval, bits), bits);
    }
    return true;
}

} // namespace

// Needs a kind digit followed by whitespace or a comment, so text that merely begins with "P1" and
// a letter is refused. ReadPnm counts on this match: it takes the kind from the second byte and
// scans from the third.
bool DetectPnm(const unsigned char* head, size_t size)
{
    return size >= 3 && head[0] == 'P' && head[1] >= '1' && head[1] <= '6' && (IsSpace(head[2]) || head[2] == '#');
}

bool ReadPnm(SLoad& load, SFault& fault)
{
    const SSource& source = load.source;
    CPnmScanner scanner(source, 2);
    SPnmHeader header{};
    // The size check has to come before the sides are narrowed to unsigned below.
    if (!ReadHeader(scanner, static_cast<char>(source.pData[1]), &header, fault) ||
        !CheckImageSize(header.nWidth, header.nHeight, load.options.limits, c_nPnmMaxSide, fault))
        return false;
    const unsigned width = static_cast<unsigned>(header.nWidth), height = static_cast<unsigned>(header.nHeight);
    // When KeepHeader returns false, loading ends here as a success, without touching the samples
    // or making an image.
    if (!KeepHeader(load, width, height, 0))
        return true;

    const bool binary = header.cKind >= '4';
    const uint64_t rowBytes = header.cKind == '4' ? (uint64_t(width) + 7) / 8 : LayoutRowBytes(header.pixels, width);
    // The skip that ends the header can step one past the end of the data; without the clamp, the
    // subtractions below would wrap to a huge size.
    const size_t start = std::min(scanner.Position(), source.nSize);
    // Binary data shorter than declared is refused before the image is made.
    if (binary && rowBytes * height > source.nSize - start)
        return Fail(fault, eImageIOTruncated,
                    "PNM data ends before the image: " + std::to_string(source.nSize - start) + " of " +
                        std::to_string(rowBytes * height) + " bytes");
    // Every text sample takes one byte at least.
    const uint64_t samples = uint64_t(width) * height * (header.pixels.eLayout == eLayoutRGB ? 3 : 1);
    // This is only a lower bound, as kinds other than P1 also need separators. Data that passes
    // but still runs short fails later in Number.
    if (!binary && samples > source.nSize - start)
        return Fail(fault, eImageIOTruncated,
                    "PNM data ends before the image: " + std::to_string(source.nSize - start) + " bytes for " +
                        std::to_string(samples) + " samples");
    const ImageFormat format = LoadFormat(header.pixels, load.options);
    std::unique_ptr<BitmapBuffer> image = NewImage(width, height, format, 0, 0, nullptr);
    std::vector<unsigned char> row(LayoutRowBytes(header.pixels, width));
    for (unsigned y = 0; y < height; ++y) {
        // Binary rows are found by their index, but text rows have no fixed length: the scanner
        // carries its position from row to row, so they must be decoded in order.
        const bool decoded = binary ? DecodeBinaryRow(header, source.pData + start + y * rowBytes, width, row.data(), fault)
                                    : DecodeTextRow(header, scanner, width, row.data(), fault);
        if (!decoded)
            return false;
        ConvertLoadedRow(header.pixels, row.data(), width, nullptr, format, image->Row(y));
    }
    // The image is handed over only once every row has decoded, so a failure above leaves the
    // caller's pointer as it was and frees the partial image.
    image->Metadata()->source.nLoadedFormat = image->Format();
    *load.pImage = std::move(image);
    return true;
}

// Writes the first page only. The warnings do not stop the save; a failed header or row write
// does, and leaves what was already written in the file.
bool WritePnm(const SWrite& write, SFault& fault)
{
    const BitmapBuffer& image = *write.pages[0];
    FILE* file = write.pFile;
    const SBitmapMetadata& metadata = MetadataOf(image);
    if (!write.options.bStrip &&
        (!metadata.vIcc.empty() || !metadata.vExif.empty() || !metadata.sXmp.empty() || !metadata.vIptc.empty() ||
         !metadata.vPhotoshop.empty() || !metadata.vText.empty() || !metadata.vTiffText.empty() ||
         !metadata.vPngChunks.empty() || !metadata.vJpegMarkers.empty() || !metadata.vTiffTags.empty()))
        write.Warn("metadata dropped: PNM files hold none");
    // A format with an alpha channel warns whatever its pixels hold, even if all are opaque; for a
    // palette, HasAlpha decides.
    if (PixelLayoutOf(image.Format()).anOffset[3] >= 0 ||
        (image.Palette() != nullptr && HasAlpha(*image.Palette())))
        write.Warn("alpha composited on white: PNM files have no alpha");
    SPixels pixels;
    // The layout chosen here settles both the header and the row conversion: 1 bit gives P4, which
    // has no maxval line, and otherwise grey gives P5 and colour P6.
    SaveLayout(image, eCanGrey16 | eCanRGB16 | eCanBilevel, &pixels);
    const bool grey = pixels.eLayout == eLayoutGrey;
    const bool bitmap = pixels.nBits == 1;
    std::vector<unsigned char> row(LayoutRowBytes(pixels, image.Width()));
    const int header = bitmap ? std::fprintf(file, "P4\n%u %u\n", image.Width(), image.Height())
                              : std::fprintf(file, "P%c\n%u %u\n%u\n", grey ? '5' : '6', image.Width(),
                                             image.Height(), pixels.nBits == 16 ? 65535u : 255u);
    if (header < 0)
        return Fail(fault, eImageIOWriteFailed, std::strerror(errno));
    for (unsigned y = 0; y < image.Height(); ++y) {
        ConvertSavedRow(image, y, pixels, row.data());
        if (bitmap) {
            // PBM's 1 is black; the bits after the last pixel stay 0.
            for (unsigned char& b : row)
                b = static_cast<unsigned char>(~b);
            if (image.Width() % 8 != 0)
                row.back() &= static_cast<unsigned char>(0xFF << (8 - image.Width() % 8));
        }
        if (pixels.nBits == 16)
            for (size_t i = 0; i < row.size(); i += 2) {
                // The sample is copied out before its two bytes are overwritten, so the row can be
                // turned to high byte first in place, whatever the host's order.
                uint16_t v;
                std::memcpy(&v, &row[i], 2);
                row[i] = static_cast<unsigned char>(v >> 8);
                row[i + 1] = static_cast<unsigned char>(v & 0xff);
            }
        if (std::fwrite(row.data(), 1, row.size(), file) != row.size())
            return Fail(fault, eImageIOWriteFailed, std::strerror(errno));
    }
    return true;
}

} // namespace imageio
} // namespace kel
