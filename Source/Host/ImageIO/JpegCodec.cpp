// JPEG files through libjpeg(-turbo).
//
// libjpeg reports errors through error_exit, which must not return: it
// longjmps back into the ...C function that started the call. Those functions
// are plain C-style code whose frames own nothing with a destructor; the C++
// frames around them own the buffers and release the codec on every path.
#include "ImageIOCodec.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" {
#include <jerror.h>
#include <jpeglib.h>
}

namespace kel {
namespace imageio {

namespace {

const uint64_t c_nJpegMaxSide = 65500;  // JPEG_MAX_DIMENSION of libjpeg
const int64_t c_nJpegMaxDpi = 65535;    // JFIF density, 16 bits

struct SJpegError {
    jpeg_error_mgr manager;  // first, so that cinfo->err casts to this
    jmp_buf jump;
    SCodecNote note;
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
        error->note.Note(eImageIOTruncated, "JPEG data ends before the image");
        std::longjmp(error->jump, 1);
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_BOGUS_PROGRESSION: {
        char text[JMSG_LENGTH_MAX];
        codec->err->format_message(codec, text);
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
    jpeg_save_markers(decoder, JPEG_APP0 + 1, 0xffff);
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
    jpeg_start_decompress(decoder);
    if (decoder->output_width != header->nWidth || decoder->output_components != header->nComponents)
        ERREXIT(decoder, JERR_BAD_LENGTH);
    const SPixels pixels{header->nComponents == 1 ? eLayoutGrey : eLayoutRGB, 8};
    while (decoder->output_scanline < decoder->output_height) {
        const unsigned y = decoder->output_scanline;
        JSAMPROW rows[1] = {row};
        if (jpeg_read_scanlines(decoder, rows, 1) != 1)
            ERREXIT(decoder, JERR_INPUT_EOF);
        if (header->nComponents == 4)
            CmykToRgb(row, header->nWidth, header->bInvertedCMYK);
        ConvertLoadedRow(pixels, row, header->nWidth, nullptr, image->Format(), image->Row(y));
    }
    jpeg_finish_decompress(decoder);
    return 1;
}

int JpegWriteC(SJpegError* error, jpeg_compress_struct* encoder, FILE* file, const BitmapBuffer* image,
               const SPixels* pixels, int quality, unsigned char* row)
{
    if (setjmp(error->jump))
        return 0;
    jpeg_create_compress(encoder);
    jpeg_stdio_dest(encoder, file);
    encoder->image_width = image->Width();
    encoder->image_height = image->Height();
    encoder->input_components = pixels->eLayout == eLayoutGrey ? 1 : 3;
    encoder->in_color_space = pixels->eLayout == eLayoutGrey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(encoder);
    jpeg_set_quality(encoder, quality, TRUE);
    // At high quality keep the colour at full resolution: halved chroma
    // smears colour across the sharp dark edges of scanned text, which is the
    // very fringe the plug-ins remove.
    if (quality >= 90 && encoder->in_color_space == JCS_RGB) {
        for (int c = 0; c < encoder->num_components; ++c) {
            encoder->comp_info[c].h_samp_factor = 1;
            encoder->comp_info[c].v_samp_factor = 1;
        }
    }
    if (image->Resolution() > 0 && image->Resolution() <= 65535 && image->YResolution() <= 65535) {
        encoder->write_JFIF_header = TRUE;
        encoder->density_unit = 1;
        encoder->X_density = static_cast<UINT16>(image->Resolution());
        encoder->Y_density = static_cast<UINT16>(image->YResolution());
    }
    jpeg_start_compress(encoder, TRUE);
    for (unsigned y = 0; y < image->Height(); ++y) {
        ConvertSavedRow(*image, y, *pixels, row);
        JSAMPROW rows[1] = {row};
        jpeg_write_scanlines(encoder, rows, 1);
    }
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
    if (!KeepHeader(load, header.nWidth, header.nHeight, header.nXDpi))
        return true;
    const SPixels pixels{header.nComponents == 1 ? eLayoutGrey : eLayoutRGB, 8};
    std::unique_ptr<BitmapBuffer> image = NewImage(header.nWidth, header.nHeight,
                                                   LoadFormat(pixels, load.options.bKeepKind),
                                                   header.nXDpi, header.nYDpi, nullptr);
    std::vector<unsigned char> row(size_t(header.nWidth) * 4);
    if (JpegReadRowsC(&error, decoder.get(), &header, row.data(), image.get()) == 0)
        return error.note.Fail(fault, eImageIOCorrupt, "libjpeg failed");
    *load.pImage = std::move(image);
    return true;
}

bool WriteJpeg(const BitmapBuffer& image, const SSaveOptions& options, FILE* file, SFault& fault)
{
    if (image.Width() > c_nJpegMaxSide || image.Height() > c_nJpegMaxSide)
        return Fail(fault, eImageIOTooLarge, "JPEG files hold at most 65500 x 65500 pixels");
    if (!CheckSaveResolution(image, c_nJpegMaxDpi, "JPEG", fault))
        return false;
    SPixels pixels;
    SaveLayout(image, 0, &pixels);
    std::vector<unsigned char> row(LayoutRowBytes(pixels, image.Width()));
    SJpegError error;
    CJpegEncoder encoder;
    InitError(&error);
    encoder.get()->err = &error.manager;
    if (JpegWriteC(&error, encoder.get(), file, &image, &pixels, options.nJpegQuality, row.data()) == 0)
        return error.note.Fail(fault, eImageIOCorrupt, "libjpeg failed");
    return true;
}

} // namespace imageio
} // namespace kel
