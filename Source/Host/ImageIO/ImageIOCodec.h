// What the codecs of ImageIO share: the fault record, the sample layouts a
// decoder produces or an encoder takes, the row conversions between those
// layouts and the host's pixel formats, the size limits, and the table entry
// of one file type.
#ifndef KEL_IMAGE_IO_CODEC_H
#define KEL_IMAGE_IO_CODEC_H

#include "ImageIO.h"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
// or 16 bits (16-bit samples in native byte order), bilevel rows (eLayoutGrey
// of 1 bit: 8 pixels a byte, most significant first, 1 = white), or 8-bit
// palette indices.
enum ELayout { eLayoutGrey, eLayoutGreyAlpha, eLayoutRGB, eLayoutRGBA, eLayoutIndex };

struct SPixels {
    ELayout eLayout;
    unsigned nBits;  // 8 or 16 (eLayoutIndex: 8; eLayoutGrey: also 1)
};

size_t LayoutRowBytes(SPixels pixels, unsigned width);
// The fewest bits (1, 2, 4 or 8) that hold every index of a palette image,
// its palette's and its pixels': how palette files are written.
unsigned PaletteBits(const BitmapBuffer& image);
// Packs a row of one index byte a pixel into bits per index, in place.
void PackIndices(unsigned char* row, unsigned width, unsigned bits);
bool HasAlpha(const kel_palette& palette);

// Loading: the host format that a decoded layout becomes, and one row's
// conversion to it (alpha composited on white where the target has none;
// 16 bits reduced to 8 by rounding, (v * 255 + 32767) / 65535).
ImageFormat LoadFormat(SPixels pixels, bool keepKind, bool keepDepth);
inline ImageFormat LoadFormat(SPixels pixels, const SLoadOptions& options)
{
    return LoadFormat(pixels, options.bKeepKind, options.bKeepDepth);
}
void ConvertLoadedRow(SPixels pixels, const unsigned char* source, unsigned width,
                      const kel_palette* palette, ImageFormat target, unsigned char* destination);

// Saving: what a file type can hold besides 8-bit grey and 24-bit RGB.
// eCanGreyAlpha: an RGBA page that loaded from grey with alpha and is still
// grey goes back as grey with alpha.
enum ESaveCaps : unsigned {
    eCanGrey16 = 1, eCanRGBA = 2, eCanIndex = 4, eCanRGB16 = 8, eCanBilevel = 16, eCanGreyAlpha = 32
};
// The layout in which a file type with caps stores image; false for formats
// that have no pixels to save.
bool SaveLayout(const BitmapBuffer& image, unsigned caps, SPixels* pixels);
void ConvertSavedRow(const BitmapBuffer& image, unsigned y, SPixels pixels,
                     unsigned char* destination);

// A hash of the pixel bytes of image (padding aside) and its geometry.
uint64_t PixelHash(const BitmapBuffer& image);
// Whether image still holds the pixels that its source file decoded to, in
// the format it loaded as, so that the file's coded data can be copied.
bool PixelsAsLoaded(const BitmapBuffer& image);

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

// An image of the load's geometry, default stride, rows left to the decoder,
// with an empty metadata block.
std::unique_ptr<BitmapBuffer> NewImage(unsigned width, unsigned height, ImageFormat format,
                                       int xDpi, int yDpi, const kel_palette* palette);

struct SSource {
    const unsigned char* pData;
    size_t nSize;
    // The open file the bytes were read from; none for bytes in memory.
    std::shared_ptr<const int> pFile = nullptr;
};

// The parts (offset, size) of source that a writer may copy later: kept in
// memory for a source in memory, else as places in its file with their hash.
// Null when a part lies outside the source.
std::shared_ptr<const SCodedBytes> KeepCodedBytes(const SSource& source,
                                                  const std::vector<std::pair<uint64_t, uint64_t>>& parts);
// The kept bytes, all parts in order: *data points at them, kept or read
// again into buffer. False when they cannot be read or no longer hash as
// they did when decoded; *why then says so.
bool CodedBytesAgain(const SCodedBytes& coded, std::vector<unsigned char>& buffer, const unsigned char** data,
                     std::string* why);
// A hash of the parts (offset, size) of the bytes at base, in order.
uint64_t PartsHash(const unsigned char* base, const std::vector<std::pair<uint64_t, uint64_t>>& parts);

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
// One save: the pages (exactly one for types without pages), the options,
// the open target, and the list of what had to change on the way.
struct SWrite {
    const std::vector<const BitmapBuffer*>& pages;
    const SSaveOptions& options;
    EFileType eType;
    FILE* pFile;
    std::vector<std::string>& warnings;

    void Warn(const std::string& text) const;
};

using WriteFn = bool (*)(const SWrite& write, SFault& fault);

struct SCodec {
    EFileType eType;
    const char* pName;
    DetectFn detect;
    ReadFn read;
    WriteFn write;
};

bool DetectPng(const unsigned char* head, size_t size);
bool ReadPng(SLoad& load, SFault& fault);
bool WritePng(const SWrite& write, SFault& fault);
bool DetectTiff(const unsigned char* head, size_t size);
bool ReadTiff(SLoad& load, SFault& fault);
bool WriteTiff(const SWrite& write, SFault& fault);
// TIFF files of pages added one at a time: each page is encoded when added.
struct STiffWriter;
STiffWriter* OpenTiffWriter(FILE* file, SFault& fault);
// write.pages[0] is the page; total: the file's pages, 0 when not yet known
// (the page numbers get the count when the file is finished).
bool AddTiffPage(STiffWriter* writer, const SWrite& write, unsigned total, SFault& fault);
bool FinishTiffWriter(STiffWriter* writer, SFault& fault);
void CloseTiffWriter(STiffWriter* writer);

bool DetectJpeg(const unsigned char* head, size_t size);
bool ReadJpeg(SLoad& load, SFault& fault);
bool WriteJpeg(const SWrite& write, SFault& fault);
bool DetectPnm(const unsigned char* head, size_t size);
bool ReadPnm(SLoad& load, SFault& fault);
bool WritePnm(const SWrite& write, SFault& fault);

// The metadata of image, or an empty block for an image without any.
const SBitmapMetadata& MetadataOf(const BitmapBuffer& image);
// Whether the image's resolution is still the one its stored values gave
// (writers then store those values themselves).
bool KeepsStoredResolution(const BitmapBuffer& image);
// Dots per inch of a stored value in unit (0 for none).
int DpiOf(double value, SStoredResolution::EUnit unit);

// Exif blocks (TIFF-structured): the orientation of IFD0 (0: none).
unsigned ExifOrientation(const std::vector<unsigned char>& exif);
// The text tags of IFD0 (Artist, Copyright, ...), for files that keep them as tags.
std::vector<SBitmapTiffText> ExifTextTags(const std::vector<unsigned char>& exif);
// A minimal block with the given text tags and orientation (0: none), for
// files that keep them in Exif; empty when there is nothing to hold.
std::vector<unsigned char> MakeExif(const std::vector<SBitmapTiffText>& texts, unsigned orientation,
                                    const std::vector<unsigned char>& exifIfd = {},
                                    const std::vector<unsigned char>& gpsIfd = {});
// Directories carried between files as blocks of their own: a little-endian
// TIFF structure whose first directory is the one carried, values behind it.
// DirectoryBlock copies the directory at offset of a TIFF structure in memory
// (an Interop directory below it too); ExifSubdirectory that of an Exif block's
// Exif (or GPS) pointer; PlaceDirectory gives a block's directory as bytes
// to put at base of a file, and in *offset where the directory starts (0:
// none).
std::vector<unsigned char> DirectoryBlock(const unsigned char* data, size_t size, uint64_t offset);
// Whether an Exif block has a second directory (the thumbnail's).
bool ExifHasThumbnail(const std::vector<unsigned char>& exif);
std::vector<unsigned char> ExifSubdirectory(const std::vector<unsigned char>& exif, bool gps);
std::vector<unsigned char> PlaceDirectory(const std::vector<unsigned char>& block, uint32_t base, uint32_t* offset);
// Whether an ICC profile's colour space (header bytes 16 to 19) fits
// pixels of layout: "GRAY" for grey, "RGB " for colour and palettes.
// Otherwise (a CMYK or Lab profile of a page converted to RGB) writers leave
// it out and warn with what.
bool IccFits(const std::vector<unsigned char>& icc, SPixels pixels, std::string* what);

// The JPEG quality (1 to 100) whose scaling of the standard luminance table
// comes closest to table (64 values in natural order); exact for libjpeg's.
int EstimateJpegQuality(const uint16_t* table);

// Photoshop image resources: the IPTC-NAA block (resource 0x0404) they hold,
// and resources that hold just the given IPTC-NAA block.
std::vector<unsigned char> IptcOfPhotoshop(const std::vector<unsigned char>& resources);
std::vector<unsigned char> PhotoshopOfIptc(const std::vector<unsigned char>& iptc);

} // namespace imageio
} // namespace kel

#endif // KEL_IMAGE_IO_CODEC_H
