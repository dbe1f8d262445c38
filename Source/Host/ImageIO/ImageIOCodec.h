// What the codecs of ImageIO share: the fault record, the sample layouts a
// decoder produces or an encoder takes, the row conversions between those
// layouts and the host's pixel formats, the size limits, and the table entry
// of one file type.
#ifndef KEL_IMAGE_IO_CODEC_H
#define KEL_IMAGE_IO_CODEC_H

#include "ImageIO.h"

#include <cstdio>

namespace kel {
namespace imageio {

// One failure: a status and the fault's text, without the file name.
struct SFault {
    EImageIOStatus eStatus = eImageIOOk;
    std::string sText;
};

// Records "<status text> (<detail>)" and returns false, so that codecs can
// write `return Fail(...)`.
bool Fail(SFault& fault, EImageIOStatus status, const std::string& detail);

// The first fault that a library's C callbacks meet during one call (they
// cannot throw, and later faults are its consequences). Zero-initialised, it
// holds none.
struct SCodecNote {
    EImageIOStatus eStatus;
    char aMessage[320];

    void Note(EImageIOStatus status, const char* text);
    bool Noted() const { return eStatus != eImageIOOk; }
    // Records the noted fault, else fallback with text; returns false.
    bool Fail(SFault& fault, EImageIOStatus fallback, const char* text) const;
};

// Sample layouts of decoded and to-be-encoded rows: interleaved channels of 8
// or 16 bits (16-bit samples in native byte order), or 8-bit palette indices.
enum ELayout { eLayoutGrey, eLayoutGreyAlpha, eLayoutRGB, eLayoutRGBA, eLayoutIndex };

struct SPixels {
    ELayout eLayout;
    unsigned nBits;  // 8 or 16 (eLayoutIndex: 8)
};

size_t LayoutRowBytes(SPixels pixels, unsigned width);
bool HasAlpha(const kel_palette& palette);

// Loading: the host format that a decoded layout becomes, and one row's
// conversion to it (alpha composited on white where the target has none;
// 16 bits reduced to 8 by rounding, (v * 255 + 32767) / 65535).
ImageFormat LoadFormat(SPixels pixels, bool keepKind);
void ConvertLoadedRow(SPixels pixels, const unsigned char* source, unsigned width,
                      const kel_palette* palette, ImageFormat target, unsigned char* destination);

// Saving: what a file type can hold besides 8-bit grey and 24-bit RGB.
enum ESaveCaps : unsigned { eCanGrey16 = 1, eCanRGBA = 2, eCanIndex = 4 };
// The layout in which a file type with caps stores image; false for formats
// that have no pixels to save.
bool SaveLayout(const BitmapBuffer& image, unsigned caps, SPixels* pixels);
void ConvertSavedRow(const BitmapBuffer& image, unsigned y, SPixels pixels,
                     unsigned char* destination);

// The limits of one load, folded with the file type's own maximum side.
// Refuses a zero size as corrupt and anything over a limit as too large.
bool CheckImageSize(uint64_t width, uint64_t height, const SLimits& limits,
                    uint64_t formatMaxSide, SFault& fault);

// An unsigned integer of bytes (1 to 4) bytes at p, in either byte order, as
// TIFF, Exif and PNG headers store them.
inline uint32_t ReadUnsigned(const unsigned char* p, unsigned bytes, bool littleEndian)
{
    uint32_t v = 0;
    for (unsigned i = 0; i < bytes; ++i)
        v |= uint32_t(p[i]) << (8 * (littleEndian ? i : bytes - 1 - i));
    return v;
}

// Refuses, as a bad option, an image whose resolution (either axis) is over
// the most that a file type can hold and read back.
bool CheckSaveResolution(const BitmapBuffer& image, int64_t maxDpi, const char* typeName, SFault& fault);

// Resolution in whole dots per inch (0 stays 0).
int DpiFromDotsPerInch(double perInch);
int DpiFromDotsPerCentimetre(double perCentimetre);
int DpiFromDotsPerMetre(double perMetre);

// An image of the load's geometry, default stride, rows left to the decoder.
std::unique_ptr<BitmapBuffer> NewImage(unsigned width, unsigned height, ImageFormat format,
                                       int xDpi, int yDpi, const kel_palette* palette);

struct SSource {
    const unsigned char* pData;
    size_t nSize;
};

// One load. Without image (null) the codec reads the header only and fills info.
struct SLoad {
    const SSource& source;
    const SLoadOptions& options;
    SImageInfo& info;
    std::unique_ptr<BitmapBuffer>* pImage;
};

// Records what the header says; true when the load wants the pixels too.
inline bool KeepHeader(SLoad& load, unsigned width, unsigned height, int dpi)
{
    load.info.nWidth = width;
    load.info.nHeight = height;
    load.info.nResolution = dpi;
    return load.pImage != nullptr;
}

using DetectFn = bool (*)(const unsigned char* head, size_t size);
using ReadFn = bool (*)(SLoad& load, SFault& fault);
using WriteFn = bool (*)(const BitmapBuffer& image, const SSaveOptions& options, FILE* file,
                         SFault& fault);

struct SCodec {
    EFileType eType;
    const char* pName;
    DetectFn detect;
    ReadFn read;
    WriteFn write;
};

bool DetectPng(const unsigned char* head, size_t size);
bool ReadPng(SLoad& load, SFault& fault);
bool WritePng(const BitmapBuffer& image, const SSaveOptions& options, FILE* file, SFault& fault);
bool DetectTiff(const unsigned char* head, size_t size);
bool ReadTiff(SLoad& load, SFault& fault);
bool WriteTiff(const BitmapBuffer& image, const SSaveOptions& options, FILE* file, SFault& fault);
bool DetectJpeg(const unsigned char* head, size_t size);
bool ReadJpeg(SLoad& load, SFault& fault);
bool WriteJpeg(const BitmapBuffer& image, const SSaveOptions& options, FILE* file, SFault& fault);
bool DetectPnm(const unsigned char* head, size_t size);
bool ReadPnm(SLoad& load, SFault& fault);
bool WritePnm(const BitmapBuffer& image, const SSaveOptions& options, FILE* file, SFault& fault);

// Known TIFF compressions by option name; false for an unknown name.
bool TiffCompressionFromName(const std::string& name, int* compression);

} // namespace imageio
} // namespace kel

#endif // KEL_IMAGE_IO_CODEC_H
