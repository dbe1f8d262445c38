// JPEG files through libjpeg(-turbo).
//
// libjpeg reports errors through error_exit, which must not return: it
// longjmps back into the ...C function that started the call. Those functions
// are plain C-style code whose frames own nothing with a destructor; the C++
// frames around them own the buffers and release the codec on every path.
#include "ImageIOCodec.h"
#include "CodecThreads.h"
#include "JpegHuffman.h"
#include "JpegStrips.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

extern "C" {
#include <jerror.h>
#include <jpeglib.h>
// The entropy coder's methods: a strip's symbols are counted on their way in.
#include <jpegint.h>
}

namespace kel {
namespace imageio {

namespace {
std::atomic<unsigned> g_nJpegStripRows{0};
} // namespace

void SetJpegStripRows(unsigned rows)
{
    g_nJpegStripRows = rows;
}

namespace {
thread_local unsigned t_nJpegBands = 0;
thread_local EJpegBandWay t_eJpegBandWay = eJpegOneDecoder;
} // namespace

unsigned JpegBandsOfLastLoad()
{
    return t_nJpegBands;
}

EJpegBandWay JpegBandWayOfLastLoad()
{
    return t_eJpegBandWay;
}

namespace {

// Rows handed to libjpeg in one call where they come straight from the image.
const unsigned c_nJpegRowsPerCall = 16;
const uint64_t c_nJpegMaxSide = 65500;  // JPEG_MAX_DIMENSION of libjpeg
const int64_t c_nJpegMaxDpi = 65535;    // JFIF density, 16 bits
// The most 8 x 8 blocks of one component that a byte of the file may carry,
// with a wide margin over what the codings allow.
const uint64_t c_nJpegHuffmanBlocksPerByte = 64;
const uint64_t c_nJpegArithmeticBlocksPerByte = 1024;

struct SJpegError {
    jpeg_error_mgr manager;  // first, so that cinfo->err casts to this
    jmp_buf jump;
    SCodecNote note;
    // The entropy-coded data is being decoded: libjpeg's end of data there
    // may be a missing end marker only; whether data was lost shows when a
    // block needs bits that are not there, or a scan is missing.
    bool bDecoding;
    bool bEof;  // the data ended while decoding
};

void JpegErrorExit(j_common_ptr codec)
{
    SJpegError* error = reinterpret_cast<SJpegError*>(codec->err);
    char text[JMSG_LENGTH_MAX];
    codec->err->format_message(codec, text);
    switch (codec->err->msg_code) {
    case JERR_IMAGE_TOO_BIG:
        // ReadJpeg words this from the size in the frame header.
        error->note.Note(eImageIOTooLarge, text);
        break;
    case JERR_BAD_PRECISION:
    case JERR_CONVERSION_NOTIMPL:
    case JERR_NOT_COMPILED:
        error->note.Note(eImageIOUnsupported, text);
        break;
    case JERR_OUT_OF_MEMORY:
        error->note.Note(eImageIOOutOfMemory, text);
        break;
    case JERR_FILE_WRITE:
        error->note.Note(eImageIOWriteFailed, std::strerror(errno));
        break;
    case JERR_INPUT_EOF:
        error->note.Note(eImageIOTruncated, "JPEG data ends before the image");
        break;
    default:
        error->note.Note(eImageIOCorrupt, text);
        break;
    }
    std::longjmp(error->jump, 1);
}

// Warnings that mean lost or damaged image data end the load; the others
// (extraneous bytes, odd version numbers, ...) are dropped.
void JpegMessage(j_common_ptr codec, int level)
{
    if (level >= 0)
        return;
    SJpegError* error = reinterpret_cast<SJpegError*>(codec->err);
    switch (codec->err->msg_code) {
    case JWRN_JPEG_EOF:
        if (error->bDecoding) {
            error->bEof = true;
            return;
        }
        error->note.Note(eImageIOTruncated, "JPEG data ends before the image");
        std::longjmp(error->jump, 1);
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_BOGUS_PROGRESSION: {
        char text[JMSG_LENGTH_MAX];
        codec->err->format_message(codec, text);
        if (error->bEof)
            error->note.Note(eImageIOTruncated, "JPEG data ends before the image");
        else
            error->note.Note(eImageIOCorrupt, text);
        std::longjmp(error->jump, 1);
    }
    default:
        return;
    }
}

void InitError(SJpegError* error)
{
    jpeg_std_error(&error->manager);
    error->manager.error_exit = JpegErrorExit;
    error->manager.emit_message = JpegMessage;
    error->note = SCodecNote{};
    error->bDecoding = false;
    error->bEof = false;
}

// Whether every scan a file announces was there: after data that ended
// early, a progressive file must have had every bit of every coefficient,
// a sequential one its single scan.
bool AllScansDecoded(j_decompress_ptr decoder)
{
    if (!decoder->progressive_mode)
        return jpeg_has_multiple_scans(decoder) == FALSE;
    if (decoder->coef_bits == nullptr)
        return false;
    for (int c = 0; c < decoder->num_components; ++c)
        for (int k = 0; k < DCTSIZE2; ++k)
            if (decoder->coef_bits[c][k] != 0)
                return false;
    return true;
}

struct SJpegHeader {
    unsigned nWidth;
    unsigned nHeight;
    int nComponents;  // after decoding: 1 grey, 3 RGB, 4 CMYK
    bool bInvertedCMYK;
    int nXDpi;
    int nYDpi;
};

int DensityDpi(unsigned units, unsigned density)
{
    if (units == 1)
        return static_cast<int>(density);
    return units == 2 ? DpiFromDotsPerCentimetre(density) : 0;
}

// Resolution from an Exif block (APP1), for files without JFIF density:
// IFD0's XResolution, YResolution and ResolutionUnit.
class CExifResolution {
public:
    CExifResolution(const unsigned char* data, size_t size) : m_pData(data), m_nSize(size) {}

    bool Read(int* xDpi, int* yDpi) const
    {
        if (m_nSize < 14 || std::memcmp(m_pData, "Exif\0\0", 6) != 0)
            return false;
        const unsigned char* tiff = m_pData + 6;
        const size_t size = m_nSize - 6;
        const bool little = tiff[0] == 'I';
        const uint32_t ifd = Get(tiff, size, 4, 4, little);
        const uint32_t count = Get(tiff, size, ifd, 2, little);
        double x = 0, y = 0;
        uint32_t unit = 2;  // inch, as the standard defaults
        for (uint32_t i = 0; i < count; ++i) {
            const size_t entry = ifd + 2 + 12 * size_t(i);
            const uint32_t tag = Get(tiff, size, entry, 2, little);
            if (tag == 0x011A || tag == 0x011B) {
                const uint32_t at = Get(tiff, size, entry + 8, 4, little);
                const uint32_t denominator = Get(tiff, size, at + 4, 4, little);
                (tag == 0x011A ? x : y) = denominator != 0 ? double(Get(tiff, size, at, 4, little)) / denominator : 0;
            } else if (tag == 0x0128) {
                unit = Get(tiff, size, entry + 8, 2, little);
            }
        }
        if (x <= 0 || (unit != 2 && unit != 3))
            return false;
        *xDpi = unit == 3 ? DpiFromDotsPerCentimetre(x) : DpiFromDotsPerInch(x);
        *yDpi = y <= 0 ? *xDpi : unit == 3 ? DpiFromDotsPerCentimetre(y) : DpiFromDotsPerInch(y);
        return true;
    }

private:
    // An unsigned value of bytes bytes at offset; 0 outside the block.
    static uint32_t Get(const unsigned char* p, size_t size, size_t offset, unsigned bytes, bool little)
    {
        if (offset > size || bytes > size - offset)
            return 0;
        return ReadUnsigned(p + offset, bytes, little);
    }

    const unsigned char* m_pData;
    size_t m_nSize;
};

int JpegReadHeaderC(SJpegError* error, jpeg_decompress_struct* decoder, const unsigned char* data,
                    size_t size, SJpegHeader* header)
{
    if (setjmp(error->jump))
        return 0;
    jpeg_create_decompress(decoder);
    jpeg_mem_src(decoder, data, static_cast<unsigned long>(size));
    // Every APPn but JFIF (APP0) and Adobe's colour transform (APP14), which
    // libjpeg writes itself, and comments.
    for (int n = 1; n <= 15; ++n)
        if (n != 14)
            jpeg_save_markers(decoder, JPEG_APP0 + n, 0xffff);
    jpeg_save_markers(decoder, JPEG_COM, 0xffff);
    jpeg_read_header(decoder, TRUE);
    header->nWidth = decoder->image_width;
    header->nHeight = decoder->image_height;
    header->nXDpi = DensityDpi(decoder->density_unit, decoder->X_density);
    header->nYDpi = DensityDpi(decoder->density_unit, decoder->Y_density);
    for (jpeg_saved_marker_ptr m = decoder->marker_list; m != nullptr && header->nXDpi == 0; m = m->next)
        if (!CExifResolution(m->data, m->data_length).Read(&header->nXDpi, &header->nYDpi))
            header->nXDpi = header->nYDpi = 0;
    switch (decoder->jpeg_color_space) {
    case JCS_GRAYSCALE:
        decoder->out_color_space = JCS_GRAYSCALE;
        header->nComponents = 1;
        break;
    case JCS_CMYK:
    case JCS_YCCK:
        decoder->out_color_space = JCS_CMYK;
        header->nComponents = 4;
        // Adobe's writers store CMYK inverted (0 = full ink).
        header->bInvertedCMYK = decoder->saw_Adobe_marker != 0;
        break;
    default:
        decoder->out_color_space = JCS_RGB;
        header->nComponents = 3;
        break;
    }
    return 1;
}

int JpegReadIccC(SJpegError* error, jpeg_decompress_struct* decoder, JOCTET** icc, unsigned int* size)
{
    if (setjmp(error->jump))
        return 0;
    if (jpeg_read_icc_profile(decoder, icc, size) == FALSE) {
        *icc = nullptr;
        *size = 0;
    }
    return 1;
}

// CMYK to RGB in place (row holds 4 bytes per pixel, gets 3).
void CmykToRgb(unsigned char* row, unsigned width, bool inverted)
{
    for (unsigned x = 0; x < width; ++x) {
        const unsigned char* p = row + 4 * size_t(x);
        unsigned c = p[0], m = p[1], y = p[2], k = p[3];
        if (!inverted) {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
        }
        unsigned char* q = row + 3 * size_t(x);
        q[0] = static_cast<unsigned char>((c * k + 127) / 255);
        q[1] = static_cast<unsigned char>((m * k + 127) / 255);
        q[2] = static_cast<unsigned char>((y * k + 127) / 255);
    }
}

int JpegReadRowsC(SJpegError* error, jpeg_decompress_struct* decoder, const SJpegHeader* header,
                  unsigned char* row, BitmapBuffer* image)
{
    if (setjmp(error->jump))
        return 0;
    error->bDecoding = true;
    jpeg_start_decompress(decoder);
    if (decoder->output_width != header->nWidth || decoder->output_components != header->nComponents)
        ERREXIT(decoder, JERR_BAD_LENGTH);
    const SPixels pixels{header->nComponents == 1 ? eLayoutGrey : eLayoutRGB, 8};
    // Rows that the image holds as the decoder gives them are decoded into
    // the image itself, several a call.
    const bool direct = (header->nComponents == 3 && image->Format() == eImageFormatRGB24) ||
                        (header->nComponents == 1 && image->Format() == eImageFormatGray8);
    while (direct && decoder->output_scanline < decoder->output_height) {
        const unsigned y = decoder->output_scanline;
        JSAMPROW rows[c_nJpegRowsPerCall];
        const unsigned count = std::min<unsigned>(c_nJpegRowsPerCall, decoder->output_height - y);
        for (unsigned i = 0; i < count; ++i)
            rows[i] = image->Row(y + i);
        if (jpeg_read_scanlines(decoder, rows, count) == 0)
            ERREXIT(decoder, JERR_INPUT_EOF);
    }
    while (decoder->output_scanline < decoder->output_height) {
        const unsigned y = decoder->output_scanline;
        JSAMPROW rows[1] = {row};
        if (jpeg_read_scanlines(decoder, rows, 1) != 1)
            ERREXIT(decoder, JERR_INPUT_EOF);
        if (header->nComponents == 4)
            CmykToRgb(row, header->nWidth, header->bInvertedCMYK);
        ConvertLoadedRow(pixels, row, header->nWidth, nullptr, image->Format(), image->Row(y));
    }
    if (error->bEof && !AllScansDecoded(decoder)) {
        error->note.Note(eImageIOTruncated, "JPEG data ends before the image");
        std::longjmp(error->jump, 1);
    }
    // Only the end marker may be missing now.
    jpeg_finish_decompress(decoder);
    return 1;
}

const char c_aExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
const char c_szXmpHeader[] = "http://ns.adobe.com/xap/1.0/";  // and its terminating zero
const char c_szPhotoshopHeader[] = "Photoshop 3.0";           // and its terminating zero
const char c_szIccHeader[] = "ICC_PROFILE";                   // read by jpeg_read_icc_profile

bool StartsWith(const jpeg_saved_marker_ptr marker, const char* header, size_t size)
{
    return marker->data_length >= size && std::memcmp(marker->data, header, size) == 0;
}

// The quality that libjpeg's scaling of the standard luminance table gives
// closest to the file's own table: exact for files libjpeg wrote.
} // namespace

int EstimateJpegQuality(const uint16_t* table)
{
    static const unsigned c_aLuminance[64] = {
        16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
        14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
        18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
        49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
    if (table == nullptr)
        return 0;
    int best = 0;
    uint64_t bestError = UINT64_MAX;
    for (int q = 1; q <= 100; ++q) {
        const long scale = q < 50 ? 5000 / q : 200 - 2 * q;
        uint64_t error = 0;
        // Both tables are in natural order here (libjpeg keeps them so).
        for (int i = 0; i < 64; ++i) {
            long v = (long(c_aLuminance[i]) * scale + 50) / 100;
            v = v < 1 ? 1 : v > 32767 ? 32767 : v;
            const long d = v - long(table[i]);
            error += static_cast<uint64_t>(d < 0 ? -d : d);
        }
        if (error < bestError) {
            bestError = error;
            best = q;
        }
    }
    return best;
}

namespace {

void ReadRecords(jpeg_decompress_struct* decoder, const SJpegHeader& header, const unsigned char* icc,
                 unsigned iccSize, SBitmapMetadata& metadata)
{
    for (jpeg_saved_marker_ptr m = decoder->marker_list; m != nullptr; m = m->next) {
        if (m->marker == JPEG_APP0 + 1 && StartsWith(m, c_aExifHeader, 6) && metadata.vExif.empty())
            metadata.vExif.assign(m->data + 6, m->data + m->data_length);
        else if (m->marker == JPEG_APP0 + 1 && StartsWith(m, c_szXmpHeader, sizeof c_szXmpHeader))
            metadata.sXmp.assign(reinterpret_cast<const char*>(m->data) + sizeof c_szXmpHeader,
                                 m->data_length - sizeof c_szXmpHeader);
        else if (m->marker == JPEG_APP0 + 13 && StartsWith(m, c_szPhotoshopHeader, sizeof c_szPhotoshopHeader))
            metadata.vPhotoshop.insert(metadata.vPhotoshop.end(), m->data + sizeof c_szPhotoshopHeader,
                                       m->data + m->data_length);
        else if (m->marker == JPEG_APP0 + 2 && StartsWith(m, "MPF", 4))
            // Its offsets point at images behind this one, which are not carried.
            metadata.vNotes.push_back("multi-picture (MPF) images not carried");
        else if (!(m->marker == JPEG_APP0 + 2 && StartsWith(m, c_szIccHeader, sizeof c_szIccHeader)))
            metadata.vJpegMarkers.push_back(
                {std::string(), m->marker, 0, std::vector<unsigned char>(m->data, m->data + m->data_length)});
    }
    if (icc != nullptr)
        metadata.vIcc.assign(icc, icc + iccSize);
    metadata.vIptc = IptcOfPhotoshop(metadata.vPhotoshop);
    metadata.nOrientation = ExifOrientation(metadata.vExif);
    SSourceEncoding& source = metadata.source;
    source.nFileType = eFileTypeJPEG;
    if (decoder->quant_tbl_ptrs[0] != nullptr)
        source.nJpegQuality = EstimateJpegQuality(decoder->quant_tbl_ptrs[0]->quantval);
    source.bJpegProgressive = decoder->progressive_mode != 0;
    source.bJpegJfif = decoder->saw_JFIF_marker != 0;
    if (decoder->num_components >= 3) {
        source.nJpegHSampling = static_cast<unsigned>(decoder->comp_info[0].h_samp_factor);
        source.nJpegVSampling = static_cast<unsigned>(decoder->comp_info[0].v_samp_factor);
    }
    source.bJpegFullChroma = decoder->num_components < 3 || (decoder->comp_info[0].h_samp_factor == 1 &&
                                                             decoder->comp_info[0].v_samp_factor == 1);
    SStoredResolution& stored = metadata.resolution;
    if (decoder->saw_JFIF_marker && (decoder->density_unit == 1 || decoder->density_unit == 2) &&
        decoder->X_density > 0 && decoder->Y_density > 0) {
        stored.eUnit = decoder->density_unit == 1 ? SStoredResolution::eInch : SStoredResolution::eCentimetre;
        stored.dX = decoder->X_density;
        stored.dY = decoder->Y_density;
        stored.nXDpi = DpiOf(stored.dX, stored.eUnit);
        stored.nYDpi = DpiOf(stored.dY, stored.eUnit);
    } else {
        // From Exif, which the block itself carries on.
        stored.nXDpi = header.nXDpi;
        stored.nYDpi = header.nYDpi;
    }
    if (decoder->jpeg_color_space == JCS_CMYK || decoder->jpeg_color_space == JCS_YCCK)
        metadata.vNotes.push_back("CMYK converted to RGB");
}

// What a write stores besides the pixels; null or 0: none.
struct SJpegRecords {
    bool bJfif;
    unsigned nDensityUnit;
    unsigned nXDensity, nYDensity;
    bool bProgressive;
    bool bFullChroma;
    unsigned nHSampling, nVSampling;  // the source's luminance sampling; 0: libjpeg's default
    const unsigned char* pExif;
    unsigned nExif;
    const unsigned char* pXmp;
    unsigned nXmp;
    const unsigned char* pIcc;
    unsigned nIcc;
    const unsigned char* pPhotoshop;
    unsigned nPhotoshop;
    const std::vector<SBitmapChunk>* pMarkers;  // null: none
};

// A marker of header and data; data size is checked by the caller.
void WriteMarker(jpeg_compress_struct* encoder, int marker, const char* header, unsigned headerSize,
                 const unsigned char* data, unsigned size)
{
    jpeg_write_m_header(encoder, marker, headerSize + size);
    for (unsigned i = 0; i < headerSize; ++i)
        jpeg_write_m_byte(encoder, static_cast<unsigned char>(header[i]));
    for (unsigned i = 0; i < size; ++i)
        jpeg_write_m_byte(encoder, data[i]);
}

void WriteRecordMarkers(jpeg_compress_struct* encoder, const SJpegRecords* records)
{
    if (records->pExif != nullptr)
        WriteMarker(encoder, JPEG_APP0 + 1, c_aExifHeader, 6, records->pExif, records->nExif);
    if (records->pXmp != nullptr)
        WriteMarker(encoder, JPEG_APP0 + 1, c_szXmpHeader, sizeof c_szXmpHeader, records->pXmp, records->nXmp);
    if (records->pIcc != nullptr)
        jpeg_write_icc_profile(encoder, records->pIcc, records->nIcc);
    if (records->pPhotoshop != nullptr)
        WriteMarker(encoder, JPEG_APP0 + 13, c_szPhotoshopHeader, sizeof c_szPhotoshopHeader, records->pPhotoshop,
                    records->nPhotoshop);
    if (records->pMarkers != nullptr)
        for (const SBitmapChunk& marker : *records->pMarkers)
            WriteMarker(encoder, marker.nMarker, "", 0, marker.vData.data(), static_cast<unsigned>(marker.vData.size()));
}

// Everything an encoder of the image needs before jpeg_start_compress but
// its destination and height: the same for the whole image and for each of
// its strips, so that every strip is coded as the whole image would be.
void SetUpEncoder(jpeg_compress_struct* encoder, const BitmapBuffer* image, const SPixels* pixels, int quality,
                  const SJpegRecords* records)
{
    encoder->image_width = image->Width();
    encoder->image_height = image->Height();
    encoder->input_components = pixels->eLayout == eLayoutGrey ? 1 : 3;
    encoder->in_color_space = pixels->eLayout == eLayoutGrey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(encoder);
    jpeg_set_quality(encoder, quality, TRUE);
    // The standard Huffman tables: tables made for the image would take a
    // second pass over a buffer of all its coefficients, three times the
    // time, for a file 6 % smaller at quality 92.
    encoder->optimize_coding = FALSE;
    if (records->nHSampling >= 1 && records->nHSampling <= 4 && records->nVSampling >= 1 &&
        records->nVSampling <= 4 && encoder->in_color_space == JCS_RGB) {
        encoder->comp_info[0].h_samp_factor = static_cast<int>(records->nHSampling);
        encoder->comp_info[0].v_samp_factor = static_cast<int>(records->nVSampling);
        for (int c = 1; c < encoder->num_components; ++c) {
            encoder->comp_info[c].h_samp_factor = 1;
            encoder->comp_info[c].v_samp_factor = 1;
        }
    } else if (records->bFullChroma && encoder->in_color_space == JCS_RGB) {
        for (int c = 0; c < encoder->num_components; ++c) {
            encoder->comp_info[c].h_samp_factor = 1;
            encoder->comp_info[c].v_samp_factor = 1;
        }
    }
    if (records->bProgressive)
        jpeg_simple_progression(encoder);
    encoder->write_JFIF_header = records->bJfif ? TRUE : FALSE;
    if (records->nDensityUnit != 0) {
        encoder->density_unit = static_cast<UINT8>(records->nDensityUnit);
        encoder->X_density = static_cast<UINT16>(records->nXDensity);
        encoder->Y_density = static_cast<UINT16>(records->nYDensity);
    }
}

// Rows first .. first + encoder->image_height - 1 of the image.
void WriteRows(jpeg_compress_struct* encoder, const BitmapBuffer* image, const SPixels* pixels, unsigned first,
               unsigned char* row)
{
    // Rows that the image holds as the encoder takes them go in from the
    // image itself, several a call (libjpeg only reads them).
    const bool direct = (pixels->eLayout == eLayoutRGB && image->Format() == eImageFormatRGB24) ||
                        (pixels->eLayout == eLayoutGrey && pixels->nBits == 8 && image->Format() == eImageFormatGray8);
    const unsigned height = encoder->image_height;
    for (unsigned y = 0; direct && y < height;) {
        JSAMPROW rows[c_nJpegRowsPerCall];
        const unsigned count = std::min<unsigned>(c_nJpegRowsPerCall, height - y);
        for (unsigned i = 0; i < count; ++i)
            rows[i] = const_cast<JSAMPROW>(image->Row(first + y + i));
        y += jpeg_write_scanlines(encoder, rows, count);
    }
    for (unsigned y = 0; !direct && y < height; ++y) {
        ConvertSavedRow(*image, first + y, *pixels, row);
        JSAMPROW rows[1] = {row};
        jpeg_write_scanlines(encoder, rows, 1);
    }
}

int JpegSetUpC(SJpegError* error, jpeg_compress_struct* encoder, const BitmapBuffer* image, const SPixels* pixels,
               int quality, const SJpegRecords* records)
{
    if (setjmp(error->jump))
        return 0;
    jpeg_create_compress(encoder);
    SetUpEncoder(encoder, image, pixels, quality, records);
    return 1;
}

int JpegWriteC(SJpegError* error, jpeg_compress_struct* encoder, FILE* file, const BitmapBuffer* image,
               const SPixels* pixels, int quality, const SJpegRecords* records, unsigned char* row)
{
    if (setjmp(error->jump))
        return 0;
    jpeg_create_compress(encoder);
    jpeg_stdio_dest(encoder, file);
    SetUpEncoder(encoder, image, pixels, quality, records);
    jpeg_start_compress(encoder, TRUE);
    WriteRecordMarkers(encoder, records);
    WriteRows(encoder, image, pixels, 0, row);
    jpeg_finish_compress(encoder);
    return 1;
}

// A libjpeg codec structure, destroyed with the frame that owns it.
template <typename Struct, void (*Destroy)(Struct*)>
class CJpegStruct {
public:
    CJpegStruct() { std::memset(&m_struct, 0, sizeof m_struct); }
    ~CJpegStruct() { Destroy(&m_struct); }
    CJpegStruct(const CJpegStruct&) = delete;
    CJpegStruct& operator=(const CJpegStruct&) = delete;
    Struct* get() { return &m_struct; }

private:
    Struct m_struct;
};

using CJpegDecoder = CJpegStruct<jpeg_decompress_struct, jpeg_destroy_decompress>;
using CJpegEncoder = CJpegStruct<jpeg_compress_struct, jpeg_destroy_compress>;

// A libjpeg destination that grows a vector.
struct SVectorDestination {
    jpeg_destination_mgr manager;  // first, so that encoder->dest casts to this
    std::vector<unsigned char>* pOut;
};

void VectorInit(j_compress_ptr encoder)
{
    SVectorDestination* dest = reinterpret_cast<SVectorDestination*>(encoder->dest);
    dest->manager.next_output_byte = dest->pOut->data();
    dest->manager.free_in_buffer = dest->pOut->size();
}

boolean VectorEmpty(j_compress_ptr encoder)
{
    SVectorDestination* dest = reinterpret_cast<SVectorDestination*>(encoder->dest);
    const size_t used = dest->pOut->size();
    bool grown = true;
    try {
        dest->pOut->resize(used * 2);
    } catch (...) {
        grown = false;
    }
    if (!grown)
        ERREXIT(encoder, JERR_OUT_OF_MEMORY);
    dest->manager.next_output_byte = dest->pOut->data() + used;
    dest->manager.free_in_buffer = dest->pOut->size() - used;
    return TRUE;
}

void VectorTerm(j_compress_ptr encoder)
{
    SVectorDestination* dest = reinterpret_cast<SVectorDestination*>(encoder->dest);
    dest->pOut->resize(dest->pOut->size() - dest->manager.free_in_buffer);
}

// A strip's blocks kept as symbols instead of coded by libjpeg's entropy
// coder: its call for each MCU is taken over, so that the strip is coded
// once, when the tables made for the whole image are known. The strip's
// own file then holds no data.
struct SStripSymbols {
    CJpegBlockSymbols* pSymbols;
    int32_t anPredictor[MAX_COMPS_IN_SCAN];
    unsigned nRestartsToGo;
    uint64_t nMcus;
    bool bFailed;  // a block no baseline coder codes, or a restart inside the strip
};

boolean KeepMcuSymbols(j_compress_ptr encoder, JBLOCKROW* blocks)
{
    SStripSymbols* keep = static_cast<SStripSymbols*>(encoder->client_data);
    if (encoder->restart_interval != 0) {
        if (keep->nRestartsToGo == 0)
            keep->bFailed = true;  // a strip is one restart interval at most
        else
            --keep->nRestartsToGo;
    }
    for (int b = 0; b < encoder->blocks_in_MCU && !keep->bFailed; ++b) {
        const int c = encoder->MCU_membership[b];
        const jpeg_component_info* component = c >= 0 && c < MAX_COMPS_IN_SCAN ? encoder->cur_comp_info[c] : nullptr;
        keep->bFailed = component == nullptr || component->dc_tbl_no < 0 || component->ac_tbl_no < 0 ||
                        !keep->pSymbols->Add(blocks[b][0], &keep->anPredictor[c],
                                             static_cast<unsigned>(component->dc_tbl_no),
                                             static_cast<unsigned>(component->ac_tbl_no));
    }
    ++keep->nMcus;
    return TRUE;
}

// Rows first .. first + rows - 1 as a file of their own, into dest (its
// vector sized to a first guess). The first strip carries the records and
// a restart interval of interval MCUs (0: none); the others no records.
// Given keep, its blocks are kept there as symbols, not coded.
int JpegWriteStripC(SJpegError* error, jpeg_compress_struct* encoder, SVectorDestination* dest,
                    const BitmapBuffer* image, const SPixels* pixels, int quality, const SJpegRecords* records,
                    unsigned first, unsigned rows, unsigned interval, unsigned char* row, SStripSymbols* keep)
{
    if (setjmp(error->jump))
        return 0;
    jpeg_create_compress(encoder);
    dest->manager.init_destination = VectorInit;
    dest->manager.empty_output_buffer = VectorEmpty;
    dest->manager.term_destination = VectorTerm;
    encoder->dest = &dest->manager;
    SetUpEncoder(encoder, image, pixels, quality, records);
    encoder->image_height = rows;
    encoder->restart_interval = interval;
    if (first != 0) {
        encoder->write_JFIF_header = FALSE;
        encoder->write_Adobe_marker = FALSE;
    }
    jpeg_start_compress(encoder, TRUE);
    if (keep != nullptr && encoder->entropy != nullptr && encoder->entropy->encode_mcu != nullptr) {
        keep->nRestartsToGo = interval;
        encoder->client_data = keep;
        encoder->entropy->encode_mcu = KeepMcuSymbols;
    } else if (keep != nullptr) {
        keep->bFailed = true;
    }
    if (first == 0)
        WriteRecordMarkers(encoder, records);
    WriteRows(encoder, image, pixels, first, row);
    jpeg_finish_compress(encoder);
    return 1;
}

// The places in a file that libjpeg wrote of one baseline scan.
struct SJpegFileParts {
    size_t nFrame = 0;      // the SOF marker
    size_t nDataStart = 0;  // the entropy-coded data, behind the SOS segment
    size_t nDataEnd = 0;    // the EOI marker
    std::vector<std::pair<size_t, size_t>> vTables;  // DHT segments: offset, size
    SJpegHuffmanTable aTables[c_nJpegHuffmanTables];
    bool abTables[c_nJpegHuffmanTables] = {};
    SJpegScanLayout layout;
    uint64_t nMcus = 0;
};

unsigned BigEndian16(const unsigned char* p)
{
    return unsigned(p[0]) << 8 | p[1];
}

bool ParseDht(const unsigned char* p, size_t size, SJpegFileParts* parts)
{
    size_t i = 0;
    while (i + 17 <= size) {
        const unsigned index = p[i];
        const unsigned t = (index & 15) * 2 + (index >> 4);
        if ((index & 15) > 1 || (index >> 4) > 1)
            return false;
        SJpegHuffmanTable& table = parts->aTables[t];
        std::memset(&table, 0, sizeof table);
        unsigned count = 0;
        for (unsigned l = 1; l <= 16; ++l)
            count += table.anBits[l] = p[i + l];
        if (count > 256 || i + 17 + count > size)
            return false;
        std::memcpy(table.anValues, p + i + 17, count);
        parts->abTables[t] = true;
        i += 17 + count;
    }
    return i == size;
}

bool ParseJpegFile(const std::vector<unsigned char>& file, SJpegFileParts* parts)
{
    const unsigned char* p = file.data();
    const size_t size = file.size();
    if (size < 4 || p[0] != 0xFF || p[1] != 0xD8 || p[size - 2] != 0xFF || p[size - 1] != 0xD9)
        return false;
    unsigned hMax = 1, vMax = 1, width = 0, height = 0;
    unsigned h[4] = {}, v[4] = {}, ids[4] = {}, components = 0;
    for (size_t i = 2; i + 4 <= size;) {
        if (p[i] != 0xFF)
            return false;
        const unsigned marker = p[i + 1];
        const size_t length = BigEndian16(p + i + 2);
        if (length < 2 || i + 2 + length > size)
            return false;
        const unsigned char* body = p + i + 4;
        if (marker == 0xC0 || marker == 0xC1) {
            parts->nFrame = i;
            components = body[5];
            if (components != 1 && components != 3)
                return false;
            height = BigEndian16(body + 1);
            width = BigEndian16(body + 3);
            for (unsigned c = 0; c < components; ++c) {
                ids[c] = body[6 + 3 * c];
                h[c] = body[7 + 3 * c] >> 4;
                v[c] = body[7 + 3 * c] & 15;
                hMax = std::max(hMax, h[c]);
                vMax = std::max(vMax, v[c]);
            }
        } else if (marker == 0xC4) {
            parts->vTables.emplace_back(i, 2 + length);
            if (!ParseDht(body, length - 2, parts))
                return false;
        } else if (marker == 0xDA) {
            const unsigned scanned = body[0];
            if (scanned != components || components == 0)
                return false;
            for (unsigned c = 0; c < scanned; ++c) {
                const unsigned tables = body[2 + 2 * c];
                if (body[1 + 2 * c] != ids[c] || (tables >> 4) != (tables & 15) || (tables & 15) > 1)
                    return false;
                const unsigned blocks = scanned == 1 ? 1 : h[c] * v[c];
                parts->layout.vBlockTables.insert(parts->layout.vBlockTables.end(), blocks,
                                                  static_cast<uint8_t>(tables & 15));
            }
            parts->nDataStart = i + 2 + length;
            parts->nDataEnd = size - 2;
            const unsigned mcuWidth = scanned == 1 ? 8 : 8 * hMax, mcuHeight = scanned == 1 ? 8 : 8 * vMax;
            parts->nMcus = uint64_t((width + mcuWidth - 1) / mcuWidth) * ((height + mcuHeight - 1) / mcuHeight);
            return parts->nDataStart <= parts->nDataEnd;
        }
        i += 2 + length;
    }
    return false;
}

// A DHT marker of one table, as libjpeg writes it.
void AppendDht(std::vector<unsigned char>* out, unsigned t, const SJpegHuffmanTable& table)
{
    unsigned count = 0;
    for (unsigned l = 1; l <= 16; ++l)
        count += table.anBits[l];
    const unsigned length = 2 + 1 + 16 + count;
    out->insert(out->end(), {0xFF, 0xC4, static_cast<unsigned char>(length >> 8),
                             static_cast<unsigned char>(length & 0xFF),
                             static_cast<unsigned char>((t & 1) << 4 | t / 2)});
    out->insert(out->end(), table.anBits + 1, table.anBits + 17);
    out->insert(out->end(), table.anValues, table.anValues + count);
}


// How the image is cut into strips of whole MCU rows, each a restart
// interval of the file. The cut follows the image alone, never the threads
// at hand: the same page gives the same file on every machine.
struct SStripPlan {
    unsigned nRows;    // rows of a strip (the last may have fewer)
    unsigned nStrips;
    unsigned nInterval;  // MCUs of a strip; 0: one strip, no restart markers
};

SStripPlan PlanStrips(const jpeg_compress_struct& setup)
{
    const SStripPlan one{setup.image_height, 1, 0};
    int hMax = 1, vMax = 1;
    for (int c = 0; c < setup.num_components; ++c) {
        hMax = std::max(hMax, setup.comp_info[c].h_samp_factor);
        vMax = std::max(vMax, setup.comp_info[c].v_samp_factor);
    }
    const unsigned mcuWidth = setup.num_components == 1 ? 8 : 8u * hMax;
    const unsigned mcuHeight = setup.num_components == 1 ? 8 : 8u * vMax;
    const unsigned mcusPerRow = (setup.image_width + mcuWidth - 1) / mcuWidth;
    const unsigned mcuRows = (setup.image_height + mcuHeight - 1) / mcuHeight;
    const unsigned asked = g_nJpegStripRows;
    if (mcusPerRow == 0)
        return one;
    // The restart interval field has 16 bits.
    const unsigned most = 65535 / mcusPerRow;
    // Strips of fewer rows cost more in restart markers than they gain;
    // this many keep up to a few dozen threads busy.
    const unsigned c_nLeastMcuRows = 16;
    const unsigned c_nStrips = 32;
    if (asked == 0 && mcuRows < 2 * c_nLeastMcuRows)
        return one;
    unsigned rows = asked != 0 ? (asked + mcuHeight - 1) / mcuHeight
                               : std::max(c_nLeastMcuRows, (mcuRows + c_nStrips - 1) / c_nStrips);
    rows = std::min(rows, most);
    if (rows == 0 || rows >= mcuRows)
        return one;
    return SStripPlan{rows * mcuHeight, (mcuRows + rows - 1) / rows, rows * mcusPerRow};
}

struct SStripResult {
    std::vector<unsigned char> vFile;  // the strip's own file, then its coded data
    std::unique_ptr<CJpegBlockSymbols> pSymbols;  // its blocks, where kept as symbols
    SJpegFileParts parts;
    SCodecNote note;
    bool bWritten = false;
    bool bLaidOut = false;  // the places of its parts were found
    bool bParsed = false;   // and its data read
};

bool WriteAll(FILE* file, const unsigned char* data, size_t size)
{
    return size == 0 || std::fwrite(data, 1, size, file) == size;
}

// The image in strips, on up to threads threads, each strip coded with the
// standard tables by a compressor of its own; then the data is recoded with
// tables made for the whole image, and written under strip 0's header with
// restart markers between the strips.
bool WriteJpegStrips(FILE* file, const BitmapBuffer& image, const SPixels& pixels, int quality,
                     const SJpegRecords& records, unsigned threads, SFault& fault)
{
    SStripPlan plan;
    {
        SJpegError error;
        CJpegEncoder setup;
        InitError(&error);
        setup.get()->err = &error.manager;
        if (JpegSetUpC(&error, setup.get(), &image, &pixels, quality, &records) == 0)
            return error.note.Fail(fault, eImageIOCorrupt, "libjpeg failed");
        plan = PlanStrips(*setup.get());
    }
    std::vector<SStripResult> strips(plan.nStrips);
    const size_t guess = std::max<size_t>(65536, size_t(plan.nRows) * image.Width() * (pixels.eLayout == eLayoutGrey ? 1 : 3) / 4);
    const unsigned workers = std::min(std::max(1u, threads), plan.nStrips);
    std::vector<std::unique_ptr<SJpegSymbolCounts>> counts(workers);
    std::atomic<unsigned> next{0};
    // A strip coded by libjpeg (with standard tables) into its own file;
    // given keep, its blocks are kept there instead.
    auto write = [&](unsigned s, unsigned char* row, SStripSymbols* keep, SJpegError* error) {
        SStripResult& strip = strips[s];
        const unsigned first = s * plan.nRows;
        const unsigned rows = std::min(plan.nRows, image.Height() - first);
        CJpegEncoder encoder;
        InitError(error);
        encoder.get()->err = &error->manager;
        SVectorDestination dest{};
        dest.pOut = &strip.vFile;
        strip.vFile.resize(keep != nullptr ? 4096 : guess);
        if (JpegWriteStripC(error, encoder.get(), &dest, &image, &pixels, quality, &records, first, rows,
                            s == 0 ? plan.nInterval : 0, row, keep) == 0)
            return false;
        strip.bLaidOut = ParseJpegFile(strip.vFile, &strip.parts);
        return true;
    };
    auto code = [&](unsigned worker) {
        std::vector<unsigned char> row;
        std::unique_ptr<SJpegSymbolCounts> local;  // of one strip
        try {
            counts[worker].reset(new SJpegSymbolCounts());
            local.reset(new SJpegSymbolCounts());
            row.resize(LayoutRowBytes(pixels, image.Width()));
        } catch (...) {
            counts[worker].reset();
            return;  // the strips go to the other workers, or stay unwritten
        }
        std::memset(counts[worker].get(), 0, sizeof(SJpegSymbolCounts));
        for (unsigned s; (s = next++) < plan.nStrips;) {
            SStripResult& strip = strips[s];
            SJpegError error;
            try {
                strip.pSymbols.reset(new CJpegBlockSymbols());
                strip.pSymbols->Reserve(guess);
                SStripSymbols keep{};
                keep.pSymbols = strip.pSymbols.get();
                strip.bWritten = write(s, row.data(), &keep, &error);
                if (!strip.bWritten) {
                    strip.note = error.note;
                    continue;
                }
                strip.bParsed = strip.bLaidOut && !keep.bFailed && keep.nMcus == strip.parts.nMcus &&
                                strip.pSymbols->Blocks() == keep.nMcus * strip.parts.layout.vBlockTables.size();
                if (strip.bParsed) {
                    *local = strip.pSymbols->Counts();
                } else {
                    // Blocks not kept whole: the strip is coded by libjpeg
                    // after all, and its codes counted.
                    strip.pSymbols.reset();
                    strip.bWritten = write(s, row.data(), nullptr, &error);
                    if (!strip.bWritten) {
                        strip.note = error.note;
                        continue;
                    }
                    std::memset(local.get(), 0, sizeof(SJpegSymbolCounts));
                    const SJpegHuffmanTable* tables[c_nJpegHuffmanTables];
                    for (unsigned t = 0; t < c_nJpegHuffmanTables; ++t)
                        tables[t] = strip.parts.abTables[t] ? &strip.parts.aTables[t] : nullptr;
                    strip.bParsed = strip.bLaidOut &&
                                    CountJpegSymbols(strip.vFile.data() + strip.parts.nDataStart,
                                                     strip.parts.nDataEnd - strip.parts.nDataStart,
                                                     strip.parts.nMcus, strip.parts.layout, tables, *local);
                }
            } catch (...) {
                strip.bWritten = false;
                strip.pSymbols.reset();
                strip.note.Note(eImageIOOutOfMemory, "out of memory for the coded image");
                continue;
            }
            if (strip.bParsed)
                for (unsigned t = 0; t < c_nJpegHuffmanTables; ++t)
                    for (unsigned i = 0; i < 256; ++i)
                        counts[worker]->anCount[t][i] += local->anCount[t][i];
        }
    };
    auto run = [&](const std::function<void(unsigned)>& body) {
        std::vector<std::thread> pool;
        try {
            for (unsigned w = 1; w < workers; ++w)
                pool.emplace_back(body, w);
        } catch (const std::exception&) {
            // Fewer threads than asked for: the strips go to those there are.
        }
        body(0);
        for (std::thread& t : pool)
            t.join();
    };
    run(code);
    for (const SStripResult& strip : strips)
        if (!strip.bWritten)
            return strip.note.Noted() ? strip.note.Fail(fault, eImageIOCorrupt, "libjpeg failed")
                                      : Fail(fault, eImageIOOutOfMemory, "out of memory for the JPEG encoder");
    // Where the strips could not be coded here, the image is coded anew in
    // one piece by libjpeg alone; one strip that libjpeg coded is written
    // as it wrote it.
    auto whole = [&]() {
        if (plan.nStrips == 1 && strips[0].pSymbols == nullptr) {
            const SStripResult& strip = strips[0];
            if (!WriteAll(file, strip.vFile.data(), strip.vFile.size()) || std::fflush(file) != 0 || std::ferror(file))
                return Fail(fault, eImageIOWriteFailed, std::strerror(errno));
            return true;
        }
        strips.clear();
        std::vector<unsigned char> row(LayoutRowBytes(pixels, image.Width()));
        SJpegError error;
        CJpegEncoder encoder;
        InitError(&error);
        encoder.get()->err = &error.manager;
        if (JpegWriteC(&error, encoder.get(), file, &image, &pixels, quality, &records, row.data()) == 0)
            return error.note.Fail(fault, eImageIOCorrupt, "libjpeg failed");
        return true;
    };
    for (const SStripResult& strip : strips)
        if (!strip.bLaidOut)
            return whole();
    // Tables made for the image, where every strip's symbols are counted;
    // else the standard ones stay.
    bool made = true;
    for (const SStripResult& strip : strips)
        made = made && strip.bParsed;
    SJpegHuffmanTable tables[c_nJpegHuffmanTables];
    const SJpegFileParts& head = strips[0].parts;
    if (made) {
        for (unsigned t = 0; t < c_nJpegHuffmanTables; ++t) {
            uint64_t sum[256] = {};
            for (const std::unique_ptr<SJpegSymbolCounts>& c : counts)
                for (unsigned i = 0; c && i < 256; ++i)
                    sum[i] += c->anCount[t][i];
            MakeJpegHuffmanTable(sum, &tables[t]);
        }
    }
    // Each strip's data coded with the tables: its kept symbols, or its
    // codes recoded where the tables are made; else as libjpeg coded it.
    std::vector<std::vector<unsigned char>> data(plan.nStrips);
    std::atomic<bool> failed{false};
    auto emit = [&](bool own) {
        next = 0;
        failed = false;
        run([&](unsigned) {
            for (unsigned s; (s = next++) < plan.nStrips && !failed;) {
                SStripResult& strip = strips[s];
                const SJpegHuffmanTable* from[c_nJpegHuffmanTables];
                const SJpegHuffmanTable* to[c_nJpegHuffmanTables];
                for (unsigned t = 0; t < c_nJpegHuffmanTables; ++t) {
                    from[t] = strip.parts.abTables[t] ? &strip.parts.aTables[t] : nullptr;
                    to[t] = own ? &tables[t] : from[t];
                }
                bool ok = false;
                try {
                    data[s].clear();
                    if (strip.pSymbols != nullptr)
                        ok = strip.pSymbols->Code(strip.parts.layout, to, &data[s]);
                    else if (own)
                        ok = RecodeJpegSymbols(strip.vFile.data() + strip.parts.nDataStart,
                                               strip.parts.nDataEnd - strip.parts.nDataStart, strip.parts.nMcus,
                                               strip.parts.layout, from, to, &data[s]);
                    else {
                        data[s].assign(strip.vFile.begin() + static_cast<std::ptrdiff_t>(strip.parts.nDataStart),
                                       strip.vFile.begin() + static_cast<std::ptrdiff_t>(strip.parts.nDataEnd));
                        ok = true;
                    }
                } catch (...) {
                }
                if (!ok)
                    failed = true;
            }
        });
        return !failed;
    };
    bool recode = made && emit(true);
    if (!recode && !emit(false))
        return whole();
    // Strip 0's header is kept whole for the writing; the others' files and
    // symbols are not needed any more.
    for (unsigned s = 0; s < plan.nStrips; ++s)
        strips[s].pSymbols.reset();
    for (unsigned s = 1; s < plan.nStrips; ++s) {
        strips[s].vFile.swap(data[s]);
        std::vector<unsigned char>().swap(data[s]);
        strips[s].parts.nDataStart = 0;
        strips[s].parts.nDataEnd = strips[s].vFile.size();
    }
    strips[0].vFile.resize(head.nDataStart);
    strips[0].vFile.insert(strips[0].vFile.end(), data[0].begin(), data[0].end());
    strips[0].parts.nDataEnd = strips[0].vFile.size();
    // The header: strip 0's, with the full height and the tables made.
    std::vector<unsigned char>& first = strips[0].vFile;
    first[head.nFrame + 5] = static_cast<unsigned char>(image.Height() >> 8);
    first[head.nFrame + 6] = static_cast<unsigned char>(image.Height() & 0xFF);
    std::vector<unsigned char> header;
    size_t at = 0;
    for (size_t k = 0; k < head.vTables.size(); ++k) {
        header.insert(header.end(), first.begin() + at, first.begin() + head.vTables[k].first);
        at = head.vTables[k].first + head.vTables[k].second;
        if (recode) {
            SJpegFileParts one;
            ParseDht(first.data() + head.vTables[k].first + 4, head.vTables[k].second - 4, &one);
            for (unsigned t = 0; t < c_nJpegHuffmanTables; ++t)
                if (one.abTables[t])
                    AppendDht(&header, t, tables[t]);
        } else {
            header.insert(header.end(), first.begin() + head.vTables[k].first, first.begin() + at);
        }
    }
    header.insert(header.end(), first.begin() + at, first.begin() + head.nDataStart);
    bool ok = WriteAll(file, header.data(), header.size());
    for (unsigned s = 0; ok && s < plan.nStrips; ++s) {
        const SStripResult& strip = strips[s];
        if (s > 0) {
            const unsigned char marker[2] = {0xFF, static_cast<unsigned char>(0xD0 + (s - 1) % 8)};
            ok = WriteAll(file, marker, 2);
        }
        ok = ok && WriteAll(file, strip.vFile.data() + strip.parts.nDataStart,
                            strip.parts.nDataEnd - strip.parts.nDataStart);
    }
    const unsigned char end[2] = {0xFF, 0xD9};
    ok = ok && WriteAll(file, end, 2) && std::fflush(file) == 0 && !std::ferror(file);
    if (!ok)
        return Fail(fault, eImageIOWriteFailed, std::strerror(errno));
    return true;
}

// The coded blocks of the source file written anew with the records: the
// pixels decode exactly as the source's did.
int JpegCopyC(SJpegError* error, jpeg_decompress_struct* decoder, jpeg_compress_struct* encoder, FILE* file,
              const unsigned char* data, size_t size, const SJpegRecords* records)
{
    if (setjmp(error->jump))
        return 0;
    jpeg_create_decompress(decoder);
    jpeg_mem_src(decoder, data, static_cast<unsigned long>(size));
    jpeg_read_header(decoder, TRUE);
    // The file loaded whole before: a missing end marker is all it can lack.
    error->bDecoding = true;
    jvirt_barray_ptr* coefficients = jpeg_read_coefficients(decoder);
    jpeg_create_compress(encoder);
    jpeg_stdio_dest(encoder, file);
    jpeg_copy_critical_parameters(decoder, encoder);
    encoder->optimize_coding = TRUE;
    if (records->bProgressive)
        jpeg_simple_progression(encoder);
    encoder->write_JFIF_header = records->bJfif ? TRUE : FALSE;
    if (records->nDensityUnit != 0) {
        encoder->density_unit = static_cast<UINT8>(records->nDensityUnit);
        encoder->X_density = static_cast<UINT16>(records->nXDensity);
        encoder->Y_density = static_cast<UINT16>(records->nYDensity);
    }
    jpeg_write_coefficients(encoder, coefficients);
    WriteRecordMarkers(encoder, records);
    jpeg_finish_compress(encoder);
    return 1;
}


// Whether the file can hold the coded blocks of the image its frame header
// claims, so that no image memory is taken for data that is not there. A
// Huffman-coded block takes two bits at least (one in a progressive file's
// first scan), an arithmetic-coded one far less.
bool CheckImageData(const jpeg_decompress_struct& decoder, size_t fileSize, SFault& fault)
{
    uint64_t blocks = 0;
    for (int c = 0; c < decoder.num_components; ++c)
        blocks = std::max<uint64_t>(blocks, uint64_t(decoder.comp_info[c].width_in_blocks) *
                                                decoder.comp_info[c].height_in_blocks);
    const uint64_t blocksPerByte = decoder.arith_code ? c_nJpegArithmeticBlocksPerByte : c_nJpegHuffmanBlocksPerByte;
    if (blocks <= uint64_t(fileSize) * blocksPerByte)
        return true;
    return Fail(fault, eImageIOTruncated, "JPEG data of " + std::to_string(fileSize) + " bytes cannot fill " +
                                              std::to_string(decoder.image_width) + " x " +
                                              std::to_string(decoder.image_height) + " pixels");
}

// Rows first .. first + rows - 1 of the image from the file data, whose
// row skip .. skip + rows - 1 they are; rows below skip - read are skipped,
// the others read and dropped. False on any fault.
int JpegReadBandC(SJpegError* error, jpeg_decompress_struct* decoder, const unsigned char* data, size_t size,
                  J_COLOR_SPACE space, unsigned skip, unsigned read, unsigned first, unsigned rows,
                  unsigned char* row, BitmapBuffer* image)
{
    if (setjmp(error->jump))
        return 0;
    jpeg_create_decompress(decoder);
    jpeg_mem_src(decoder, data, static_cast<unsigned long>(size));
    jpeg_read_header(decoder, TRUE);
    decoder->out_color_space = space;
    error->bDecoding = true;
    jpeg_start_decompress(decoder);
    if (decoder->output_width != image->Width() || decoder->output_height < skip + rows)
        ERREXIT(decoder, JERR_BAD_LENGTH);
    read = std::min(read, skip);
    if (skip - read != 0 && jpeg_skip_scanlines(decoder, skip - read) != skip - read)
        ERREXIT(decoder, JERR_INPUT_EOF);
    while (decoder->output_scanline < skip) {
        JSAMPROW list[1] = {row};
        if (jpeg_read_scanlines(decoder, list, 1) != 1)
            ERREXIT(decoder, JERR_INPUT_EOF);
    }
    // Rows the image holds as decoded go straight in, the others through
    // row as in JpegReadRowsC.
    const unsigned components = static_cast<unsigned>(decoder->output_components);
    const bool direct = (components == 3 && image->Format() == eImageFormatRGB24) ||
                        (components == 1 && image->Format() == eImageFormatGray8);
    const SPixels pixels{components == 1 ? eLayoutGrey : eLayoutRGB, 8};
    while (!direct && decoder->output_scanline < skip + rows) {
        const unsigned y = decoder->output_scanline - skip;
        JSAMPROW list[1] = {row};
        if (jpeg_read_scanlines(decoder, list, 1) != 1)
            ERREXIT(decoder, JERR_INPUT_EOF);
        ConvertLoadedRow(pixels, row, image->Width(), nullptr, image->Format(), image->Row(first + y));
    }
    while (decoder->output_scanline < skip + rows) {
        const unsigned y = decoder->output_scanline - skip;
        JSAMPROW list[c_nJpegRowsPerCall];
        const unsigned count = std::min<unsigned>(c_nJpegRowsPerCall, rows - y);
        for (unsigned i = 0; i < count; ++i)
            list[i] = image->Row(first + y + i);
        if (jpeg_read_scanlines(decoder, list, count) == 0)
            ERREXIT(decoder, JERR_INPUT_EOF);
    }
    if (error->bEof || error->note.Noted())
        return 0;
    jpeg_abort_decompress(decoder);
    return 1;
}

// Where the entropy-coded data of a file's only scan starts, and where each
// restart interval of it starts (its restart marker's end) and where the
// data ends (at the EOI marker, or the end of a file without one, which
// one decoder reads as well). False when the file is laid out otherwise.
bool FindIntervals(const unsigned char* p, size_t size, size_t* frame, size_t* scan,
                   std::vector<size_t>* starts, size_t* end)
{
    size_t i = 2;
    for (;;) {
        while (i < size && p[i] == 0xFF && i + 1 < size && p[i + 1] == 0xFF)
            ++i;  // fill bytes
        if (i + 4 > size || p[i] != 0xFF)
            return false;
        const unsigned marker = p[i + 1];
        const size_t length = BigEndian16(p + i + 2);
        if (length < 2 || i + 2 + length > size)
            return false;
        if (marker == 0xC0 || marker == 0xC1)
            *frame = i;
        i += 2 + length;
        if (marker == 0xDA)
            break;
    }
    *scan = i;
    starts->push_back(i);
    for (;;) {
        const void* at = std::memchr(p + i, 0xFF, size - i);
        if (at == nullptr) {
            *end = size;
            return true;
        }
        i = static_cast<size_t>(static_cast<const unsigned char*>(at) - p);
        if (i + 1 >= size)
            return false;
        const unsigned next = p[i + 1];
        if (next == 0x00 || next == 0xFF) {
            i += next == 0x00 ? 2 : 1;
        } else if (next >= 0xD0 && next <= 0xD7) {
            if (next - 0xD0 != (starts->size() - 1) % 8)
                return false;
            i += 2;
            starts->push_back(i);
        } else {
            *end = i;
            return next == 0xD9;
        }
    }
}

// How a decode in bands from places in the data went.
enum EIndexedBands {
    eIndexedDone,
    eIndexedNotUsable,  // not such a file, or a band failed: the other ways read it
    eIndexedFault       // the data is not clean: one decoder reads it, with its messages
};

// Decodes a sequential file of one scan without restart markers in bands,
// each band by a decoder of its own that decodes nothing above it: one pass
// over the entropy-coded data (IndexJpegScan, far faster than a decode)
// finds where each band's first MCU row starts and the DC predictors
// there, and each band becomes a file of its own: the header with the
// band's height and its MCU rows cut from the data (CutJpegScan). Bands
// start as soon as the pass has placed their end (all at once where the
// pass runs in chunks on the threads). Where chroma is upsampled
// vertically, libjpeg's fancy upsampling looks at the chroma rows of the MCU
// rows around, so each band's file holds one MCU row more above and below,
// decoded and dropped.
EIndexedBands ReadJpegIndexedBands(const jpeg_decompress_struct& header, const SJpegHeader& own,
                                   const unsigned char* data, size_t size, BitmapBuffer* image, unsigned threads,
                                   unsigned mcuHeight, unsigned mcusPerRow, unsigned mcuRows, bool vertical)
{
    if (header.restart_interval != 0 || header.comps_in_scan != header.num_components)
        return eIndexedNotUsable;
    SJpegHuffmanTable tables[c_nJpegHuffmanTables];
    const SJpegHuffmanTable* used[c_nJpegHuffmanTables] = {};
    SJpegScanLayout layout;
    for (int i = 0; i < header.comps_in_scan; ++i) {
        const jpeg_component_info* component = header.cur_comp_info[i];
        const int t = component->dc_tbl_no;
        if (component->ac_tbl_no != t || t < 0 || t > 1 || header.dc_huff_tbl_ptrs[t] == nullptr ||
            header.ac_huff_tbl_ptrs[t] == nullptr)
            return eIndexedNotUsable;
        const JHUFF_TBL* const from[2] = {header.dc_huff_tbl_ptrs[t], header.ac_huff_tbl_ptrs[t]};
        for (unsigned k = 0; k < 2; ++k) {
            SJpegHuffmanTable& table = tables[2 * t + k];
            std::memcpy(table.anBits, from[k]->bits, sizeof table.anBits);
            std::memcpy(table.anValues, from[k]->huffval, sizeof table.anValues);
            used[2 * t + k] = &table;
        }
        const unsigned blocks = header.comps_in_scan == 1 ? 1u : unsigned(component->h_samp_factor) * component->v_samp_factor;
        layout.vBlockTables.insert(layout.vBlockTables.end(), blocks, static_cast<uint8_t>(t));
        layout.vBlockComponents.insert(layout.vBlockComponents.end(), blocks, static_cast<uint8_t>(i));
    }
    size_t frame = 0, scan = 0, end = 0;
    std::vector<size_t> starts;
    if (!FindIntervals(data, size, &frame, &scan, &starts, &end) || frame == 0 || starts.size() != 1)
        return eIndexedNotUsable;
    const size_t sos = scan - 2 - (6 + 2 * size_t(header.comps_in_scan));  // the scan header
    if (scan < 8 + 2 * size_t(header.comps_in_scan) || data[sos] != 0xFF || data[sos + 1] != 0xDA)
        return eIndexedNotUsable;
    // Twice as many bands as threads: where the pass walks the data
    // serially (small files), the last band, which starts when it ends, is
    // short.
    const unsigned count = std::min(2 * threads, mcuRows / 8);
    if (count <= 1)
        return eIndexedNotUsable;
    const unsigned context = vertical ? 1 : 0;
    struct SBand {
        unsigned nRow, nRowEnd;    // its MCU rows
        unsigned nFrom, nTo;       // its file's MCU rows
        size_t nPoint, nPointEnd;  // their places in points
        bool bDone;
    };
    std::vector<SBand> bands(count);
    std::vector<uint64_t> at;
    for (unsigned b = 0; b < count; ++b) {
        SBand& band = bands[b];
        band.nRow = static_cast<unsigned>(uint64_t(b) * mcuRows / count);
        band.nRowEnd = static_cast<unsigned>(uint64_t(b + 1) * mcuRows / count);
        band.nFrom = b == 0 ? 0 : band.nRow - context;
        band.nTo = b + 1 == count ? mcuRows : band.nRowEnd + context;
        band.bDone = false;
        at.push_back(uint64_t(band.nFrom) * mcusPerRow);
        at.push_back(uint64_t(band.nTo) * mcusPerRow);
    }
    std::sort(at.begin(), at.end());
    at.erase(std::unique(at.begin(), at.end()), at.end());
    for (SBand& band : bands) {
        band.nPoint = static_cast<size_t>(std::lower_bound(at.begin(), at.end(), uint64_t(band.nFrom) * mcusPerRow) - at.begin());
        band.nPointEnd = static_cast<size_t>(std::lower_bound(at.begin(), at.end(), uint64_t(band.nTo) * mcusPerRow) - at.begin());
    }
    std::vector<SJpegScanPoint> points(at.size());
    std::mutex mutex;
    std::condition_variable ready;
    size_t placed = 0;  // points there
    bool over = false, failed = false;
    std::atomic<unsigned> next{0};
    const J_COLOR_SPACE space = header.out_color_space;
    auto decode = [&](SBand* band) {
        SJpegError error;
        CJpegDecoder decoder;
        InitError(&error);
        decoder.get()->err = &error.manager;
        const unsigned top = band->nFrom * mcuHeight, first = band->nRow * mcuHeight;
        const unsigned height = std::min(own.nHeight, band->nTo * mcuHeight) - top;
        const unsigned rows = std::min(own.nHeight, band->nRowEnd * mcuHeight) - first;
        std::vector<unsigned char> row, file;
        try {
            row.resize(size_t(own.nWidth) * 4);
            file.assign(data, data + scan);
            file[frame + 5] = static_cast<unsigned char>(height >> 8);
            file[frame + 6] = static_cast<unsigned char>(height & 0xFF);
            SJpegHuffmanTable own[c_nJpegHuffmanTables];
            bool changed[c_nJpegHuffmanTables];
            if (!CutJpegScan(data + scan, end - scan, layout, used, points[band->nPoint], points[band->nPointEnd],
                             &file, own, changed))
                return;
            file.insert(file.end(), {0xFF, 0xD9});
            // DC tables with codes added go in before the scan header.
            std::vector<unsigned char> tables;
            for (unsigned t = 0; t < c_nJpegHuffmanTables; ++t)
                if (changed[t])
                    AppendDht(&tables, t, own[t]);
            if (!tables.empty())
                file.insert(file.begin() + static_cast<std::ptrdiff_t>(sos), tables.begin(), tables.end());
        } catch (...) {
            return;
        }
        band->bDone = JpegReadBandC(&error, decoder.get(), file.data(), file.size(), space, first - top,
                                    first - top, first, rows, row.data(), image) != 0;
    };
    auto work = [&]() {
        for (unsigned b; (b = next++) < count;) {
            SBand& band = bands[b];
            {
                std::unique_lock<std::mutex> lock(mutex);
                ready.wait(lock, [&] { return placed > band.nPointEnd || over; });
                if (failed || placed <= band.nPointEnd)
                    return;
            }
            decode(&band);
        }
    };
    std::vector<std::thread> pool;
    try {
        for (unsigned w = 1; w < threads && w < count; ++w)
            pool.emplace_back(work);
    } catch (const std::exception&) {
        // Fewer threads: the bands go to those there are.
    }
    bool indexed = false;
    try {
        indexed = IndexJpegScan(data + scan, end - scan, uint64_t(mcusPerRow) * mcuRows, layout, used, at,
                                points.data(), [&](size_t i) {
                                    std::lock_guard<std::mutex> lock(mutex);
                                    placed = i + 1;
                                    ready.notify_all();
                                }, threads);
    } catch (...) {
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        over = true;
        failed = !indexed;
        ready.notify_all();
    }
    work();
    for (std::thread& t : pool)
        t.join();
    if (!indexed)
        return eIndexedFault;
    for (const SBand& band : bands)
        if (!band.bDone)
            return eIndexedNotUsable;
    t_nJpegBands = count;
    t_eJpegBandWay = eJpegBandsIndexed;
    return eIndexedDone;
}

// Decodes the rows of a large sequential file in bands on up to threads
// threads, into image, exactly as one decoder would. False when it was not
// done (too small, not such a file, or any fault: the caller decodes the
// file again alone, so that faults are reported as always).
//
// A file whose restart intervals start MCU rows (each, as this writer makes
// them, or every so many) is cut there: each band is a file of its own
// intervals, decoded alone. Where chroma is halved vertically, libjpeg's fancy upsampling looks
// at the chroma rows of the intervals around, so the file holds one interval
// more above and below, decoded and dropped. A file without restart markers
// is cut at places found by one pass over its data (ReadJpegIndexedBands).
// Other files are decoded in bands by decoders that each skip the rows above
// their band, which costs the entropy decoding of those rows: the bands grow
// down the page so that each decoder's work is about the same.
bool ReadJpegBandsOf(const jpeg_decompress_struct& header, const SJpegHeader& own, const unsigned char* data,
                     size_t size, BitmapBuffer* image, unsigned threads)
{
    const unsigned c_nLeastPixels = 1u << 20;
    if (threads <= 1 || own.nComponents == 4 || header.progressive_mode || header.arith_code ||
        uint64_t(own.nWidth) * own.nHeight < c_nLeastPixels || (header.num_components != 1 && header.num_components != 3))
        return false;
    int hMax = 1, vMax = 1;
    bool vertical = false;  // some component is upsampled vertically
    for (int c = 0; c < header.num_components; ++c) {
        hMax = std::max(hMax, header.comp_info[c].h_samp_factor);
        vMax = std::max(vMax, header.comp_info[c].v_samp_factor);
    }
    for (int c = 0; c < header.num_components; ++c)
        vertical = vertical || header.comp_info[c].v_samp_factor != vMax;
    const unsigned mcuWidth = header.num_components == 1 ? 8 : 8u * hMax;
    const unsigned mcuHeight = header.num_components == 1 ? 8 : 8u * vMax;
    const unsigned mcusPerRow = (own.nWidth + mcuWidth - 1) / mcuWidth;
    const unsigned mcuRows = (own.nHeight + mcuHeight - 1) / mcuHeight;
    struct SBand {
        unsigned nFirst, nRows;
        size_t nInterval, nIntervalEnd;  // its restart intervals; equal: it reads the whole file
        size_t nFileInterval, nFileIntervalEnd;  // its file's, with those around it
        bool bDone;
    };
    std::vector<SBand> bands;
    size_t frame = 0, scan = 0, end = 0;
    std::vector<size_t> starts;
    // Restart intervals start MCU rows every stepIntervals intervals, which
    // are stepRows MCU rows: bands are whole steps.
    const unsigned interval = header.restart_interval;
    const unsigned common = interval != 0 ? std::gcd(interval, mcusPerRow) : 1;
    const size_t stepIntervals = interval != 0 ? mcusPerRow / common : 0;
    const unsigned stepRows = interval / common;
    const size_t intervals = interval != 0 ? (uint64_t(mcusPerRow) * mcuRows + interval - 1) / interval : 0;
    const size_t steps = interval != 0 ? (intervals + stepIntervals - 1) / stepIntervals : 0;
    // Fewer steps than four make bands too unequal to gain.
    if (steps >= std::min(threads, 4u) && FindIntervals(data, size, &frame, &scan, &starts, &end) && frame != 0 &&
        starts.size() == intervals) {
        const size_t count = std::min<size_t>(threads, steps);
        const size_t context = vertical ? 1 : 0;
        starts.push_back(end + 2);  // as if a marker ended the data
        for (size_t b = 0; b < count; ++b) {
            const size_t s0 = b * steps / count, s1 = (b + 1) * steps / count;
            SBand band{static_cast<unsigned>(s0) * stepRows * mcuHeight, 0, s0 * stepIntervals,
                       std::min(intervals, s1 * stepIntervals), (s0 - std::min(s0, context)) * stepIntervals,
                       std::min(intervals, (s1 + context) * stepIntervals), false};
            band.nRows = std::min<unsigned>(own.nHeight, static_cast<unsigned>(s1) * stepRows * mcuHeight) - band.nFirst;
            bands.push_back(band);
        }
    } else {
        // The pass over the data, or the rows skipped, cost a third to a
        // half more CPU time than one decoder: on two threads whose CPUs
        // other workers want, not worth the few milliseconds they gain.
        if (threads <= 2 && CodecThreadsShared())
            return false;
        switch (ReadJpegIndexedBands(header, own, data, size, image, threads, mcuHeight, mcusPerRow, mcuRows,
                                     vertical)) {
        case eIndexedDone:
            return true;
        case eIndexedFault:
            return false;
        case eIndexedNotUsable:
            break;
        }
        // Each decoder's work: the rows it skips at about 0.6 of the cost
        // of the rows it decodes.
        const double c_dSkipCost = 0.6;
        const unsigned count = std::min<unsigned>({threads, 6u, mcuRows / 8});
        if (count <= 1)
            return false;
        double sum = 0, term = 1;
        for (unsigned k = 0; k < count; ++k, term *= 1 - c_dSkipCost)
            sum += term;
        double share = 0;
        unsigned first = 0;
        term = 1;
        for (unsigned k = 0; k < count; ++k, term *= 1 - c_dSkipCost) {
            share += term / sum;
            const unsigned last = k + 1 == count ? mcuRows : static_cast<unsigned>(share * mcuRows + 0.5);
            if (last <= first)
                continue;
            bands.push_back(SBand{first * mcuHeight, std::min(own.nHeight, last * mcuHeight) - first * mcuHeight, 0, 0,
                                  0, 0, false});
            first = last;
        }
        // The longest skip last in the list, so that it starts first below.
    }
    const J_COLOR_SPACE space = header.out_color_space;
    auto decode = [&](SBand* band) {
        SJpegError error;
        CJpegDecoder decoder;
        InitError(&error);
        decoder.get()->err = &error.manager;
        // A band of restart intervals is a file of its own: the header with
        // the band's height, its intervals numbered from 0, an end marker.
        std::vector<unsigned char> row, file;
        const size_t i0 = band->nFileInterval, i1 = band->nFileIntervalEnd;
        const unsigned top = i0 != i1 ? static_cast<unsigned>(i0 / stepIntervals) * stepRows * mcuHeight : 0;
        const unsigned above = band->nFirst - top;
        try {
            row.resize(size_t(own.nWidth) * 4);
            if (i0 != i1) {
                const unsigned rows =
                    (i1 == intervals ? own.nHeight
                                     : std::min<unsigned>(own.nHeight,
                                                          static_cast<unsigned>(i1 / stepIntervals) * stepRows * mcuHeight)) -
                    top;
                file.reserve(scan + (starts[i1] - starts[i0]) + 2);
                file.assign(data, data + scan);
                file[frame + 5] = static_cast<unsigned char>(rows >> 8);
                file[frame + 6] = static_cast<unsigned char>(rows & 0xFF);
                for (size_t i = i0; i < i1; ++i) {
                    // The interval's data without the marker that ends it.
                    file.insert(file.end(), data + starts[i], data + starts[i + 1] - 2);
                    if (i + 1 < i1)
                        file.insert(file.end(), {0xFF, static_cast<unsigned char>(0xD0 + (i - i0) % 8)});
                }
                file.insert(file.end(), {0xFF, 0xD9});
            }
        } catch (...) {
            return;
        }
        band->bDone = file.empty()
                          ? JpegReadBandC(&error, decoder.get(), data, size, space, band->nFirst, 0, band->nFirst,
                                          band->nRows, row.data(), image) != 0
                          : JpegReadBandC(&error, decoder.get(), file.data(), file.size(), space, above, above,
                                          band->nFirst, band->nRows, row.data(), image) != 0;
    };
    std::vector<std::thread> pool;
    size_t started = bands.size();
    try {
        for (; started > 1; --started)
            pool.emplace_back(decode, &bands[started - 1]);
    } catch (const std::exception&) {
        // The bands without a thread are decoded here.
    }
    for (size_t b = 0; b < started; ++b)
        decode(&bands[b]);
    for (std::thread& t : pool)
        t.join();
    for (const SBand& band : bands)
        if (!band.bDone)
            return false;
    t_nJpegBands = static_cast<unsigned>(bands.size());
    t_eJpegBandWay = bands[0].nInterval != bands[0].nIntervalEnd ? eJpegBandsAtRestarts : eJpegBandsSkipping;
    return true;
}

bool ReadJpegBands(const jpeg_decompress_struct& header, const SJpegHeader& own, const unsigned char* data,
                   size_t size, BitmapBuffer* image, unsigned threads)
{
    try {
        return ReadJpegBandsOf(header, own, data, size, image, threads);
    } catch (const std::exception&) {
        return false;  // no memory for the bands' files: one decoder reads it
    }
}

} // namespace

bool DetectJpeg(const unsigned char* head, size_t size)
{
    return size >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

bool ReadJpeg(SLoad& load, SFault& fault)
{
    SJpegError error;
    CJpegDecoder decoder;
    InitError(&error);
    decoder.get()->err = &error.manager;
    SJpegHeader header{};
    const bool read = JpegReadHeaderC(&error, decoder.get(), load.source.pData, load.source.nSize, &header) != 0;
    if (read || error.note.eStatus == eImageIOTooLarge) {
        const jpeg_decompress_struct* frame = decoder.get();
        if (!CheckImageSize(frame->image_width, frame->image_height, load.options.limits, c_nJpegMaxSide, fault))
            return false;
    }
    if (!read)
        return error.note.Fail(fault, eImageIOCorrupt, "libjpeg failed");
    load.info.nYResolution = header.nYDpi;
    if (!KeepHeader(load, header.nWidth, header.nHeight, header.nXDpi))
        return true;
    if (!CheckImageData(*decoder.get(), load.source.nSize, fault))
        return false;
    const SPixels pixels{header.nComponents == 1 ? eLayoutGrey : eLayoutRGB, 8};
    std::unique_ptr<BitmapBuffer> image = NewImage(header.nWidth, header.nHeight,
                                                   LoadFormat(pixels, load.options),
                                                   header.nXDpi, header.nYDpi, nullptr);
    std::vector<unsigned char> row(size_t(header.nWidth) * 4);
    // The profile is read before the rows: libjpeg keeps the markers until then.
    JOCTET* icc = nullptr;
    unsigned int iccSize = 0;
    if (JpegReadIccC(&error, decoder.get(), &icc, &iccSize) == 0)
        return error.note.Fail(fault, eImageIOCorrupt, "libjpeg failed");
    std::unique_ptr<JOCTET, void (*)(void*)> iccOwner(icc, std::free);
    ReadRecords(decoder.get(), header, icc, iccSize, *image->Metadata());
    t_nJpegBands = 1;
    t_eJpegBandWay = eJpegOneDecoder;
    // Large sequential files are decoded in bands on the codec threads;
    // where that fails the one decoder reads the file, with its messages.
    if (!ReadJpegBands(*decoder.get(), header, load.source.pData, load.source.nSize, image.get(), CodecThreads()) &&
        JpegReadRowsC(&error, decoder.get(), &header, row.data(), image.get()) == 0)
        return error.note.Fail(fault, eImageIOCorrupt, "libjpeg failed");
    SBitmapMetadata& metadata = *image->Metadata();
    metadata.source.nLoadedFormat = image->Format();
    // CMYK pages are RGB now: their coded data no longer fits them.
    if (header.nComponents != 4) {
        metadata.pSourceFile = KeepCodedBytes(load.source, {{0, load.source.nSize}});
        metadata.nSourcePixelHash = PixelHash(*image);
    }
    *load.pImage = std::move(image);
    return true;
}

bool WriteJpeg(const SWrite& write, SFault& fault)
{
    const BitmapBuffer& image = *write.pages[0];
    if (image.Width() > c_nJpegMaxSide || image.Height() > c_nJpegMaxSide)
        return Fail(fault, eImageIOTooLarge, "JPEG files hold at most 65500 x 65500 pixels");
    if (!CheckSaveResolution(image, c_nJpegMaxDpi, "JPEG", fault))
        return false;
    const SBitmapMetadata& metadata = MetadataOf(image);
    const SSourceEncoding& source = metadata.source;
    const bool fromJpeg = source.nFileType == eFileTypeJPEG;
    const int quality = write.options.nJpegQuality > 0 ? write.options.nJpegQuality
                        : fromJpeg && source.nJpegQuality > 0 ? source.nJpegQuality : 92;
    SPixels pixels;
    SaveLayout(image, 0, &pixels);
    if (image.Format() == eImageFormatRGB48 || image.Format() == eImageFormatRGBA64 ||
        image.Format() == eImageFormatGray16)
        write.Warn("16-bit samples reduced to 8 bits: JPEG files hold 8");
    if (PixelLayoutOf(image.Format()).anOffset[3] >= 0 ||
        (image.Palette() != nullptr && HasAlpha(*image.Palette())))
        write.Warn("alpha composited on white: JPEG files have no alpha");

    SJpegRecords records{};
    // At high quality keep the colour at full resolution: halved chroma
    // smears colour across the sharp dark edges of scanned text, which is the
    // very fringe the plug-ins remove. A JPEG source keeps its own choice.
    records.bFullChroma = fromJpeg ? source.bJpegFullChroma : quality >= 90;
    if (fromJpeg) {
        records.nHSampling = source.nJpegHSampling;
        records.nVSampling = source.nJpegVSampling;
    }
    records.bProgressive = fromJpeg && source.bJpegProgressive;
    std::vector<unsigned char> exif;
    if (!write.options.bStrip)
        exif = !metadata.vExif.empty() ? metadata.vExif : MakeExif(metadata.vTiffText, metadata.nOrientation, metadata.vExifIfd, metadata.vGpsIfd);
    else if (metadata.nOrientation != 0)
        exif = MakeExif({}, metadata.nOrientation);
    // A JPEG source without JFIF keeps its resolution in its Exif block and
    // stays without; others get JFIF densities.
    records.bJfif = !(fromJpeg && !source.bJpegJfif);
    const SStoredResolution& stored = metadata.resolution;
    // JFIF densities are whole numbers: a stored 118.11 per cm goes as dots per inch.
    const bool whole = stored.dX == std::floor(stored.dX) && stored.dY == std::floor(stored.dY);
    if (KeepsStoredResolution(image) && whole &&
        (stored.eUnit == SStoredResolution::eInch || stored.eUnit == SStoredResolution::eCentimetre) &&
        stored.dX <= 65535 && stored.dY <= 65535) {
        records.nDensityUnit = stored.eUnit == SStoredResolution::eInch ? 1 : 2;
        records.nXDensity = static_cast<unsigned>(stored.dX + 0.5);
        records.nYDensity = static_cast<unsigned>(stored.dY + 0.5);
    } else if (image.Resolution() > 0 && image.Resolution() <= 65535 && image.YResolution() <= 65535 &&
               !(fromJpeg && !source.bJpegJfif && image.Resolution() == stored.nXDpi &&
                 image.YResolution() == stored.nYDpi)) {
        records.bJfif = true;
        records.nDensityUnit = 1;
        records.nXDensity = static_cast<unsigned>(image.Resolution());
        records.nYDensity = static_cast<unsigned>(image.YResolution());
    }
    std::vector<unsigned char> photoshop;
    if (!exif.empty()) {
        if (exif.size() + 6 > 65533) {
            write.Warn("Exif dropped: larger than a JPEG marker holds");
        } else {
            records.pExif = exif.data();
            records.nExif = static_cast<unsigned>(exif.size());
        }
    }
    if (!write.options.bStrip) {
        if (!metadata.sXmp.empty()) {
            if (metadata.sXmp.size() + sizeof c_szXmpHeader > 65533) {
                write.Warn("XMP dropped: larger than a JPEG marker holds");
            } else {
                records.pXmp = reinterpret_cast<const unsigned char*>(metadata.sXmp.data());
                records.nXmp = static_cast<unsigned>(metadata.sXmp.size());
            }
        }
        std::string misfit;
        if (!IccFits(metadata.vIcc, pixels, &misfit))
            write.Warn(misfit);
        else if (!metadata.vIcc.empty()) {
            records.pIcc = metadata.vIcc.data();
            records.nIcc = static_cast<unsigned>(metadata.vIcc.size());
        }
        photoshop = !metadata.vPhotoshop.empty() ? metadata.vPhotoshop : PhotoshopOfIptc(metadata.vIptc);
        if (photoshop.size() + sizeof c_szPhotoshopHeader > 65533) {
            write.Warn("IPTC and Photoshop records dropped: larger than a JPEG marker holds");
        } else if (!photoshop.empty()) {
            records.pPhotoshop = photoshop.data();
            records.nPhotoshop = static_cast<unsigned>(photoshop.size());
        }
        if (fromJpeg && !metadata.vJpegMarkers.empty())
            records.pMarkers = &metadata.vJpegMarkers;
        if (!metadata.vText.empty())
            write.Warn("PNG text chunks dropped: JPEG files have no place for them");
        if (!metadata.vPngChunks.empty())
            write.Warn("PNG chunks dropped: JPEG files have no place for them");
        if (!metadata.vTiffTags.empty())
            write.Warn("TIFF tags dropped: JPEG files have no place for them");
        if (metadata.nGamma != 0 || metadata.nSrgbIntent >= 0 || metadata.bChromaticities)
            write.Warn("PNG gamma and colour chunks dropped: JPEG files have no place for them");
    }
    SJpegError error;
    // Pixels the source decoded to, with no new quality asked for: its coded
    // blocks are copied, so that nothing is lost to coding them again.
    // A source file changed since it was read is not copied: the pixels
    // are coded anew.
    const SCodedBytes* coded = metadata.pSourceFile.get();
    std::vector<unsigned char> again;
    const unsigned char* codedData = nullptr;
    std::string changed;
    if (fromJpeg && write.options.nJpegQuality <= 0 && coded != nullptr && PixelsAsLoaded(image) &&
        !CodedBytesAgain(*coded, again, &codedData, &changed))
        write.Warn("JPEG page coded anew: " + changed);
    if (codedData != nullptr) {
        CJpegDecoder decoder;
        CJpegEncoder encoder;
        InitError(&error);
        decoder.get()->err = &error.manager;
        encoder.get()->err = &error.manager;
        if (JpegCopyC(&error, decoder.get(), encoder.get(), write.pFile, codedData, static_cast<size_t>(coded->nSize),
                      &records) == 0)
            return error.note.Fail(fault, eImageIOCorrupt, "libjpeg failed");
        return true;
    }
    // Sequential files are coded in strips (one, on one thread) and get
    // tables made for the image; progressive ones are libjpeg's own work.
    if (!records.bProgressive)
        return WriteJpegStrips(write.pFile, image, pixels, quality, records, CodecThreads(), fault);
    std::vector<unsigned char> row(LayoutRowBytes(pixels, image.Width()));
    CJpegEncoder encoder;
    InitError(&error);
    encoder.get()->err = &error.manager;
    if (JpegWriteC(&error, encoder.get(), write.pFile, &image, &pixels, quality, &records, row.data()) == 0)
        return error.note.Fail(fault, eImageIOCorrupt, "libjpeg failed");
    return true;
}

} // namespace imageio
} // namespace kel
