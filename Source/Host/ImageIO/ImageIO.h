// Image files of the host (part of libkelbitmap): PNG, TIFF, JPEG and PNM.
//
// Limits are set before a file is decoded: a file whose declared size is over
// a limit is refused before any large allocation. Every failure comes back as
// a status code and one message that names the file and the fault; decoder
// errors never crash or abort the process. Saving writes a temporary file in
// the target's folder and renames it into place, so a target appears whole or
// not at all, and an existing file is only ever replaced by a complete one.
#ifndef KEL_IMAGE_IO_H
#define KEL_IMAGE_IO_H

#include "BitmapBuffer.h"
#include "BitmapMetadata.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kel {
namespace imageio {

enum EImageIOStatus {
    eImageIOOk = 0,
    eImageIOOpenFailed,     // cannot open (missing, no permission, a folder)
    eImageIOReadFailed,     // read error of the system
    eImageIOUnknownType,    // content is none of the known formats
    eImageIOTruncated,      // the file ends before the image does
    eImageIOCorrupt,        // the decoder found invalid data
    eImageIOTooLarge,       // over a limit (width, height or pixel count)
    eImageIOUnsupported,    // a valid file of a kind that is not handled
    eImageIONoSuchPage,     // the requested page of a multi-page file is absent
    eImageIOBadOption,      // an option value out of range
    eImageIOWriteFailed,    // cannot create, write or rename the target
    eImageIOOutOfMemory     // allocation failed
};

// A short fixed text for a status, e.g. "truncated file".
const char* StatusText(EImageIOStatus status);

enum EFileType {
    eFileTypeUnknown = 0,
    eFileTypePNG,
    eFileTypeTIFF,
    eFileTypeJPEG,
    eFileTypePNM
};

struct SLimits {
    unsigned nMaxWidth = 65535;
    unsigned nMaxHeight = 65535;
    uint64_t nMaxPixels = 500000000ull;  // 500 megapixels
};

struct SLoadOptions {
    SLimits limits;
    // false: every kind converts to 24-bit RGB (alpha composited on white).
    // true: greyscale, 16-bit greyscale, RGBA and palette images keep their
    // kind (formats 5, 10, 0 and 8); grey with alpha becomes RGBA; 1, 2 and
    // 4-bit grey becomes 8-bit grey; 16-bit RGB becomes 24-bit RGB, as the
    // host has no 48-bit format. 16-bit samples reduce to 8 bits rounded,
    // (v * 255 + 32767) / 65535. CMYK JPEG and TIFF files convert to RGB.
    bool bKeepKind = false;
    // true (implies bKeepKind): the page keeps its depth too: 16-bit RGB and
    // RGBA load as formats 11 and 12, 1-bit grey (bilevel) as format 6.
    bool bKeepDepth = false;
    unsigned nPage = 0;  // page of a multi-page TIFF, 0 = the first
};

// The JPEG quality of the source when it was a JPEG (or JPEG in TIFF), else 92.
constexpr int c_nQualityOfSource = -1;

// Unset values follow the encoding of the file the image came from when it
// is of the same type (its metadata's source record), else the defaults.
struct SSaveOptions {
    EFileType eType = eFileTypeUnknown;  // unknown: by the path's extension
    int nJpegQuality = c_nQualityOfSource;  // 1 to 100 (JPEG, and JPEG in TIFF)
    int nPngCompression = 6;             // zlib level 0 to 9
    std::string sTiffCompression;        // a name of Compressions(); empty: the source's, else "lzw"
    bool bStrip = false;                 // write no metadata records (the orientation stays)
};

struct SImageIOError {
    EImageIOStatus eStatus = eImageIOOk;
    std::string sMessage;  // "<path>: <fault>", empty when eStatus is eImageIOOk
};

// What a file holds, read from its header only.
struct SImageInfo {
    EFileType eType = eFileTypeUnknown;
    unsigned nWidth = 0;
    unsigned nHeight = 0;
    // Dots per inch, 0 when the file has none: PNG pHYs, TIFF XResolution,
    // JPEG JFIF density or else Exif XResolution; PNM files have none.
    int nResolution = 0;
    int nYResolution = 0;
    unsigned nPages = 1;
};

// The one table of file types, their extensions and the compressions their
// writers know, shared by the codecs, the Lua module and the tools.
struct SFileTypeEntry {
    EFileType eType;
    const char* pName;          // "png", "tiff", "jpeg", "pnm"
    const char* pTitle;         // "PNG", ... for messages
    const char* const* ppNames; // every name and extension that means this type, null-terminated
    const char* pExtension;     // what new files of the type are called: ".png", ".tif", ...
    bool bPages;                // holds several pages
};
// The entries, ending with one of type eFileTypeUnknown.
const SFileTypeEntry* FileTypes();
const SFileTypeEntry* FileTypeEntry(EFileType type);
// A type by name or extension ("tif", "JPG"; no dot), unknown for others.
EFileType FileTypeFromName(const std::string& name);
// "png, tiff, jpeg or pnm"
std::string FileTypeNames();

struct SCompressionEntry {
    const char* pName;       // "none", "lzw", "deflate", "packbits", "jpeg", "g3", "g4"
    EFileType eType;         // the file type that has it
    unsigned nCode;          // the file's own number (TIFF Compression tag)
    bool bBilevelOnly;       // fax coding: bilevel pages only
};
// The entries, ending with one whose name is null.
const SCompressionEntry* Compressions();
// By name, any case; null for an unknown name.
const SCompressionEntry* FindCompression(const std::string& name);
const SCompressionEntry* FindCompression(EFileType type, unsigned code);
// "none, lzw, deflate, packbits, jpeg, g3 or g4"
std::string CompressionNames();

EFileType DetectFileType(const unsigned char* head, size_t size);
EFileType FileTypeFromExtension(const std::string& path);
const char* FileTypeName(EFileType type);

// Loads the image in path; the type is found from the content, not the name.
// The image carries its metadata (Metadata(), never null after a load).
// Returns null and fills *error on failure.
std::unique_ptr<BitmapBuffer> LoadImage(const std::string& path, const SLoadOptions& options,
                                        SImageIOError* error);
// The same from a block of memory; name stands for the file in messages.
std::unique_ptr<BitmapBuffer> LoadImageFromMemory(const unsigned char* data, size_t size,
                                                  const std::string& name,
                                                  const SLoadOptions& options,
                                                  SImageIOError* error);
bool ReadImageInfo(const std::string& path, SImageInfo* info, SImageIOError* error);

// Saves image to path, keeping its resolution. Kinds a file type cannot hold
// are converted: RGBA and palettes with alpha composite on white in JPEG and
// PNM, a palette with alpha goes to TIFF as RGBA, 16-bit grey to JPEG as 8-bit;
// PNM files are P5 for grey images and P6 otherwise, whatever the extension.
// Returns false and fills *error on failure, leaving no file behind and any
// existing file unchanged.
// What had to change on the way (a record the type cannot hold, a
// conversion) is added to *warnings, one short text each, when given.
bool SaveImage(const BitmapBuffer& image, const std::string& path, const SSaveOptions& options,
               SImageIOError* error, std::vector<std::string>* warnings = nullptr);
// Several pages into one file (TIFF; other types take exactly one page).
bool SaveImages(const std::vector<const BitmapBuffer*>& pages, const std::string& path,
                const SSaveOptions& options, SImageIOError* error,
                std::vector<std::string>* warnings = nullptr);

// A file written page by page, so that only one page need be in memory: the
// pages go to a temporary file as they are added, and Commit puts the file
// in place. A writer destroyed without Commit leaves nothing behind. Types
// without pages take one page.
class CImageWriter {
public:
    CImageWriter();
    ~CImageWriter();
    CImageWriter(const CImageWriter&) = delete;
    CImageWriter& operator=(const CImageWriter&) = delete;

    // pages: how many pages will be added, 0 when not known.
    bool Open(const std::string& path, const SSaveOptions& options, SImageIOError* error, unsigned pages = 0);
    // What had to change on the way is added to *warnings, when given.
    bool Add(const BitmapBuffer& page, SImageIOError* error, std::vector<std::string>* warnings = nullptr);
    bool Commit(SImageIOError* error);
    unsigned Pages() const;

private:
    struct SState;
    std::unique_ptr<SState> m_pState;
};

} // namespace imageio
} // namespace kel

#endif // KEL_IMAGE_IO_H
