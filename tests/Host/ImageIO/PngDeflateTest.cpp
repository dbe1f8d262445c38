// The PNG image data made in parts: one zlib stream that zlib itself
// decodes, with a correct adler32, back to the rows (after undoing each
// row's filter), for every split into parts, thread count and level.
#include "PngDeflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "ImageIO.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kel::imageio::DeflatePngRows;
using kel::imageio::SPngRows;

// Unfiltered rows packed without padding: row y starts at y * nRowBytes. SPngRows points to this
// as its context, so it must outlive the call that compresses it.
struct SRows {
    size_t nRowBytes;
    std::vector<unsigned char> vBytes;
};

// The row source handed to DeflatePngRows. It reads shared data and changes none, so calls for
// different rows do not depend on their order or thread.
void FetchRow(const void* context, unsigned y, unsigned char* row)
{
    const SRows* rows = static_cast<const SRows*>(context);
    std::copy_n(rows->vBytes.data() + y * rows->nRowBytes, rows->nRowBytes, row);
}

// The sink that accepts everything. It copies the bytes into the vector given as context, so the
// caller may reuse its buffer.
bool Append(void* context, const unsigned char* data, size_t size)
{
    static_cast<std::vector<unsigned char>*>(context)->insert(
        static_cast<std::vector<unsigned char>*>(context)->end(), data, data + size);
    return true;
}

enum EContent { eNoise, eSmooth, eFlat, ePage };

// Fills the rows from the seed alone, so equal arguments give equal bytes and a failure can be
// repeated.
SRows MakeRows(unsigned height, size_t rowBytes, EContent content, unsigned seed)
{
    SRows rows{rowBytes, std::vector<unsigned char>(rowBytes * height)};
    unsigned state = seed;
    for (unsigned y = 0; y < height; ++y)
        for (size_t x = 0; x < rowBytes; ++x) {
            state = state * 1103515245u + 12345u;
            unsigned char v = 0;
            switch (content) {
            // Takes bits 16 to 23, since the low bits of this kind of generator repeat after a
            // short period.
            case eNoise: v = static_cast<unsigned char>(state >> 16); break;
            // Grows by one per three bytes and by two per row, modulo 256, so neighbours predict
            // each byte closely.
            case eSmooth: v = static_cast<unsigned char>(x / 3 + 2 * y); break;
            case eFlat: v = 255; break;
            // Light noise from 247 to 253, with one three-byte pixel in 37 along a diagonal
            // darkened by 200 to between 47 and 53. Neither range wraps.
            case ePage: v = static_cast<unsigned char>(247 + (state >> 16) % 7 - ((x / 3 + y) % 37 == 0 ? 200 : 0)); break;
            }
            rows.vBytes[y * rowBytes + x] = v;
        }
    return rows;
}

// PNG's Paeth predictor: the neighbour nearest to a + b - c, with ties going to left, then up,
// then upper left. For a = 10, b = 20, c = 12 the estimate is 18, the distances are 8, 2 and 6,
// and b is taken. The tie order must match the encoder's or the rows decode wrongly.
unsigned char PaethOf(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return static_cast<unsigned char>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Undoes the filters of PNG image data: the rows, or an empty vector for
// data that is not a valid filtered image of this size.
std::vector<unsigned char> Unfilter(const std::vector<unsigned char>& data, unsigned height, size_t rowBytes,
                                    unsigned bpp)
{
    std::vector<unsigned char> rows(rowBytes * height);
    // Each row has one filter byte in front. The size is checked before any row is read, so the
    // loop stays inside the data.
    if (data.size() != (rowBytes + 1) * height)
        return {};
    for (unsigned y = 0; y < height; ++y) {
        const unsigned char* in = data.data() + y * (rowBytes + 1);
        unsigned char* out = rows.data() + y * rowBytes;
        // Points into the output, not the input: the filters predict from bytes already restored,
        // so rows must be undone from top to bottom.
        const unsigned char* up = y > 0 ? out - rowBytes : nullptr;
        for (size_t x = 0; x < rowBytes; ++x) {
            // The left neighbour is the same byte of the previous pixel, bpp bytes back.
            // Neighbours outside the image count as zero.
            const int a = x >= bpp ? out[x - bpp] : 0;
            const int b = up ? up[x] : 0;
            const int c = up && x >= bpp ? up[x - bpp] : 0;
            int predictor = 0;
            switch (in[0]) {
            case 0: break;
            case 1: predictor = a; break;
            case 2: predictor = b; break;
            // The sum is taken in int: 200 and 100 give 150, where a sum kept in a byte would wrap
            // to 44 and give 22.
            case 3: predictor = (a + b) / 2; break;
            case 4: predictor = PaethOf(a, b, c); break;
            default: return {};
            }
            // The cast reduces modulo 256, as PNG's filters require: 250 plus a predictor of 10 is
            // 4.
            out[x] = static_cast<unsigned char>(in[1 + x] + predictor);
        }
    }
    return rows;
}

std::vector<unsigned char> Inflate(const std::vector<unsigned char>& stream, size_t expected)
{
    // The 16 spare bytes let a slightly too long stream decode and show up as a wrong size.
    std::vector<unsigned char> out(expected + 16);
    uLongf size = out.size();
    // zlib's own decoder also verifies the header and the adler32. An error gives an empty vector,
    // which fails the caller's size check.
    if (uncompress(out.data(), &size, stream.data(), stream.size()) != Z_OK)
        return {};
    out.resize(size);
    return out;
}

// nRowBytes leaves out the filter byte. nBpp is the distance to the left neighbour, and a row need
// not be a whole number of pixels.
struct SCase {
    unsigned nHeight;
    size_t nRowBytes;
    unsigned nBpp;
    EContent eContent;
    int nLevel;
    unsigned nThreads;
};

TEST(PngDeflate, DecodesToTheRowsForEverySplitThreadCountAndLevel)
{
    const SCase cases[] = {
        {1, 3, 3, eNoise, 6, 1},            // one row
        {7, 5, 1, eSmooth, 6, 1},           // one small part
        {300, 10000, 3, ePage, 6, 1},       // several parts, one thread
        {300, 10000, 3, ePage, 6, 4},       // the same on threads
        {257, 9999, 3, eSmooth, 6, 3},      // Paeth parts, a part boundary mid-way
        {64, 70001, 4, eNoise, 1, 8},       // incompressible rows, more threads than parts need
        {200, 8000, 2, eFlat, 9, 2},        // long matches
        {120, 30000, 6, ePage, 0, 2},       // stored
        {2, 3000000, 3, eNoise, 6, 2},      // rows longer than a part
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE("rows " + std::to_string(c.nHeight) + " x " + std::to_string(c.nRowBytes) + ", level " +
                     std::to_string(c.nLevel) + ", threads " + std::to_string(c.nThreads));
        const SRows rows = MakeRows(c.nHeight, c.nRowBytes, c.eContent, c.nHeight);
        const SPngRows source{c.nHeight, c.nRowBytes, c.nBpp, FetchRow, &rows};
        std::vector<unsigned char> stream;
        std::string error;
        ASSERT_TRUE(DeflatePngRows(source, c.nLevel, c.nThreads, Append, &stream, &error)) << error;
        // The decoded size includes one filter byte per row: 300 rows of 10000 bytes make 3000300.
        const std::vector<unsigned char> data = Inflate(stream, (c.nRowBytes + 1) * c.nHeight);
        ASSERT_EQ(data.size(), (c.nRowBytes + 1) * c.nHeight) << "zlib does not decode the stream";
        EXPECT_TRUE(Unfilter(data, c.nHeight, c.nRowBytes, c.nBpp) == rows.vBytes);
    }
}

// Where parts are cut and which filters are chosen must not depend on the thread count, and parts
// must reach the sink in row order whichever finishes first.
TEST(PngDeflate, ThreadsChangeNoByte)
{
    const SRows rows = MakeRows(400, 12000, ePage, 7);
    const SPngRows source{400, 12000, 3, FetchRow, &rows};
    std::vector<unsigned char> one, four;
    std::string error;
    ASSERT_TRUE(DeflatePngRows(source, 6, 1, Append, &one, &error)) << error;
    ASSERT_TRUE(DeflatePngRows(source, 6, 4, Append, &four, &error)) << error;
    EXPECT_TRUE(one == four);
}

TEST(PngDeflate, NoisyPageNoLargerThanZlibOnUnfilteredRows)
{
    // The scanned page's case: what a plain zlib level 6 of unfiltered rows makes.
    const SRows rows = MakeRows(300, 7443, ePage, 3);
    const SPngRows source{300, 7443, 3, FetchRow, &rows};
    std::vector<unsigned char> stream;
    std::string error;
    ASSERT_TRUE(DeflatePngRows(source, 6, 2, Append, &stream, &error)) << error;
    std::vector<unsigned char> plain;
    for (unsigned y = 0; y < 300; ++y) {
        // Filter type 0 in front of each row, so both streams hold valid data for the same image.
        plain.push_back(0);
        plain.insert(plain.end(), rows.vBytes.begin() + y * 7443, rows.vBytes.begin() + (y + 1) * 7443);
    }
    // compressBound is the largest size zlib can need, so compress2 cannot run out of room. It
    // then replaces size with the length used.
    std::vector<unsigned char> zlib(compressBound(plain.size()));
    uLongf size = zlib.size();
    ASSERT_EQ(compress2(zlib.data(), &size, plain.data(), plain.size(), 6), Z_OK);
    EXPECT_LE(stream.size(), size);
}

TEST(PngDeflate, ASinkThatRefusesStopsTheWork)
{
    const SRows rows = MakeRows(300, 10000, eNoise, 5);
    const SPngRows source{300, 10000, 3, FetchRow, &rows};
    struct SCounting {
        int nCalls = 0;
    } counting;
    // Accepts two calls and refuses the third. The lambda captures nothing, so it converts to a
    // plain function pointer, and the count travels through the context.
    auto refuseThird = [](void* context, const unsigned char*, size_t) {
        return ++static_cast<SCounting*>(context)->nCalls < 3;
    };
    std::string error;
    EXPECT_FALSE(DeflatePngRows(source, 6, 3, refuseThird, &counting, &error));
    EXPECT_EQ(error, "cannot write the PNG data");
    // Exactly three: after the refusal no further part may reach the sink, even if other threads
    // have one ready.
    EXPECT_EQ(counting.nCalls, 3);
}

} // namespace

namespace {

// Appends one PNG chunk: a big-endian length of the data alone, the four-letter type, the data and
// a CRC.
void PutChunk(std::string& file, const char* type, const std::string& data)
{
    const uint32_t size = static_cast<uint32_t>(data.size());
    const char head[4] = {char(size >> 24), char(size >> 16), char(size >> 8), char(size)};
    file.append(head, 4);
    std::string body = std::string(type, 4) + data;
    file += body;
    // The CRC covers type and data but not the length, which is why body is built apart from head.
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    const char tail[4] = {char(crc >> 24), char(crc >> 16), char(crc >> 8), char(crc)};
    file.append(tail, 4);
}

TEST(PngDeflate, ImageDataAfterAHeaderIsAPngThatLoadsToTheRows)
{
    const unsigned width = 701, height = 333;
    const SRows rows = MakeRows(height, 3 * width, ePage, 11);
    std::string head = "\x89PNG\r\n\x1a\n";
    // Width 701 is split into 2 and 189 (2 * 256 + 189), height 333 into 1 and 77. The upper two
    // bytes of each stay zero, so sizes must remain below 65536. The 8 and 2 mean 8 bits per
    // sample and RGB.
    const char ihdr[13] = {0, 0, char(width >> 8), char(width & 255), 0, 0, char(height >> 8), char(height & 255),
                           8, 2, 0, 0, 0};
    // The length is given explicitly because the header starts with zero bytes, which would end a
    // C string at once.
    PutChunk(head, "IHDR", std::string(ihdr, 13));
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::fwrite(head.data(), 1, head.size(), file);
    const SPngRows source{height, 3 * width, 3, FetchRow, &rows};
    std::string error;
    // Writes from the current file position, so the header has to be in place already.
    ASSERT_TRUE(kel::imageio::WritePngImageData(source, 6, 3, file, &error)) << error;
    // The position after the last write is the file's size, so it must be taken before rewinding.
    std::string bytes(static_cast<size_t>(std::ftell(file)), '\0');
    std::rewind(file);
    ASSERT_EQ(std::fread(&bytes[0], 1, bytes.size(), file), bytes.size());
    std::fclose(file);

    kel::imageio::SImageIOError loadError;
    auto image = kel::imageio::LoadImageFromMemory(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                                   "joined.png", kel::imageio::SLoadOptions(), &loadError);
    ASSERT_NE(image, nullptr) << loadError.sMessage;
    // Fatal checks, since the loop below reads height rows of 3 * width bytes from the image.
    ASSERT_EQ(image->Width(), width);
    ASSERT_EQ(image->Height(), height);
    // Goes row by row over 3 * 701 = 2103 bytes, so any padding in the image's rows is not
    // compared.
    for (unsigned y = 0; y < height; ++y)
        ASSERT_EQ(0, std::memcmp(image->Row(y), rows.vBytes.data() + y * 3 * width, 3 * width)) << "row " << y;
}

} // namespace
