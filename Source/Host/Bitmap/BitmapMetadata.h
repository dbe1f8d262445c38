// What a page carries besides its pixels, and the one table of pixel layouts.
//
// The records are kept as the codecs found them (the bytes of an ICC profile,
// of an Exif block, of an XMP packet, PNG text chunks, TIFF tags), so that a
// page leaves a file as it came in; the codecs translate between file types
// only where one type stores a record another way.
#ifndef KEL_BITMAP_METADATA_H
#define KEL_BITMAP_METADATA_H

#include "BitmapBuffer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// --- Pixel layouts ---------------------------------------------------------------------------

enum EPixelKind {
    eKindNone,     // no pixels (format 7)
    eKindColour,   // samples of red, green, blue and maybe alpha
    eKindGrey,     // one grey sample
    eKindBilevel,  // 8 pixels a byte, most significant bit first, 1 = white
    eKindIndexed   // a palette index byte
};

struct SPixelLayout {
    EPixelKind eKind;
    unsigned nSampleBits;  // 8 or 16 (bilevel: 1)
    unsigned nSamples;     // samples stored per pixel (RGBX: 4)
    int anOffset[4];       // sample of red, green, blue, alpha in a colour pixel; -1 = none
};

// The layout of every host format, by format number; format 7 and unknown
// numbers have none.
inline const SPixelLayout& PixelLayoutOf(ImageFormat format)
{
    static const SPixelLayout c_aLayouts[] = {
        /* 0 RGBA32 */ {eKindColour, 8, 4, {0, 1, 2, 3}},
        /* 1 BGRA32 */ {eKindColour, 8, 4, {2, 1, 0, 3}},
        /* 2 ARGB32 */ {eKindColour, 8, 4, {1, 2, 3, 0}},
        /* 3 RGB24 */ {eKindColour, 8, 3, {0, 1, 2, -1}},
        /* 4 BGR24 */ {eKindColour, 8, 3, {2, 1, 0, -1}},
        /* 5 Gray8 */ {eKindGrey, 8, 1, {-1, -1, -1, -1}},
        /* 6 Bilevel1 */ {eKindBilevel, 1, 1, {-1, -1, -1, -1}},
        /* 7 Unknown */ {eKindNone, 0, 0, {-1, -1, -1, -1}},
        /* 8 Indexed8 */ {eKindIndexed, 8, 1, {-1, -1, -1, -1}},
        /* 9 RGBX32 */ {eKindColour, 8, 4, {0, 1, 2, -1}},
        /* 10 Gray16 */ {eKindGrey, 16, 1, {-1, -1, -1, -1}},
        /* 11 RGB48 */ {eKindColour, 16, 3, {0, 1, 2, -1}},
        /* 12 RGBA64 */ {eKindColour, 16, 4, {0, 1, 2, 3}},
    };
    const unsigned n = static_cast<unsigned>(format);
    return n < sizeof c_aLayouts / sizeof c_aLayouts[0] ? c_aLayouts[n] : c_aLayouts[eImageFormatUnknown];
}

// The highest format number with a layout.
constexpr int c_nLastImageFormat = eImageFormatRGBA64;

// --- Records ---------------------------------------------------------------------------------

// A PNG text chunk (tEXt, zTXt or iTXt).
struct SBitmapText {
    std::string sKey;
    std::string sText;            // Latin-1 for tEXt and zTXt, UTF-8 for iTXt
    std::string sLanguage;        // iTXt only
    std::string sTranslatedKey;   // iTXt only
    int nCompression = -1;        // libpng's PNG_TEXT_COMPRESSION_* / PNG_ITXT_COMPRESSION_*
};

// A TIFF tag of no other record (GeoTIFF, a scanner's private tags), its
// values in the machine's byte order (rationals as floats, as libtiff keeps
// them).
struct SBitmapTiffTag {
    uint16_t nTag = 0;
    uint16_t nType = 0;  // TIFF field type
    uint32_t nCount = 0;
    std::vector<unsigned char> vData;
};

// A chunk or marker kept as the file had it: a PNG chunk that is safe to
// copy (name), or a JPEG marker (COM, APPn) of no other record.
struct SBitmapChunk {
    std::string sName;                 // PNG chunk name; empty for JPEG markers
    int nMarker = 0;                   // JPEG marker code
    unsigned nLocation = 0;            // PNG: libpng's PNG_HAVE_* of where it stood
    std::vector<unsigned char> vData;
};

// A TIFF tag with a text value (Artist, DocumentName, PageName, Make, ...).
struct SBitmapTiffText {
    uint16_t nTag;
    std::string sValue;
};

// The resolution as the file stores it. While the image's dots per inch are
// the ones these values gave, writers store these values themselves, so
// that 11811 dots per metre stays 11811 and a TIFF 2999/10 stays 299.9.
struct SStoredResolution {
    enum EUnit { eNone = 0, eInch, eCentimetre, eMetre };
    EUnit eUnit = eNone;
    double dX = 0;
    double dY = 0;
    int nXDpi = 0;  // what they gave, in whole dots per inch
    int nYDpi = 0;
    // TIFF rationals as stored (0/0: not known), which a float cannot hold.
    uint32_t nXNumerator = 0, nXDenominator = 0;
    uint32_t nYNumerator = 0, nYDenominator = 0;
};

// The encoding of the file a page came from, followed by writers of the
// same type unless told otherwise. Zero: unknown.
struct SSourceEncoding {
    int nFileType = 0;             // kel::imageio::EFileType
    unsigned nTiffCompression = 0; // libtiff's COMPRESSION_* value
    unsigned nTiffPredictor = 0;
    unsigned nTiffPhotometric = 0; // of bilevel and grey pages: min-is-white or min-is-black
    unsigned nTiffRowsPerStrip = 0;
    unsigned nTiffThreshholding = 0; // how a bilevel page was made from grey; 0: not said
    unsigned nTiffFillOrder = 0;     // bit order of the data; 0: not said
    bool bTiffGroup3Options = false; // G3 coding options (2-D coding, fill bits) as stored
    unsigned nTiffGroup3Options = 0;
    int nJpegQuality = 0;          // estimated from the quantisation tables, 1 to 100
    bool bJpegProgressive = false;
    bool bJpegFullChroma = false;  // no chroma subsampling
    unsigned nJpegHSampling = 0;   // luminance sampling factors (2, 2: 4:2:0); 0: unknown
    unsigned nJpegVSampling = 0;
    bool bPngInterlaced = false;   // Adam7
    int nPngColourType = -1;       // IHDR colour type and bit depth as stored
    int nPngDepth = 0;
    bool bJpegJfif = false;        // had a JFIF header
    int nLoadedFormat = -1;        // the ImageFormat the page loaded as
    bool bGreyAlpha = false;       // stored as grey with alpha (loaded as RGBA)
};

// Coded bytes of the source a page came from, for a writer that copies
// them. An image decoded from memory keeps them (vData). One decoded from a
// file keeps only where they lie in it, with the file held open: they are
// read again when copied, and taken only while they hash as they did when
// decoded, so that a file changed meanwhile is never copied for the page
// that its old bytes decoded to. Holding them for the whole job would cost
// the file's size in memory beside the page and the filter's result. (A
// process with many files open keeps the bytes, so that kept pages never
// use up its descriptors.)
struct SCodedBytes {
    std::vector<unsigned char> vData;                    // kept bytes; empty: in the file
    std::shared_ptr<const int> pFile;                    // the file's descriptor, closed with its last owner
    std::vector<std::pair<uint64_t, uint64_t>> vParts;   // offset and size of each part, in order
    uint64_t nSize = 0;                                  // of all parts
    uint64_t nHash = 0;                                  // of all parts' bytes in order
};

// A TIFF page's coded strips as the file stored them, with the layout they
// were coded for.
struct SCodedTiffPage {
    SCodedBytes strips;  // the strips, one after another
    std::vector<uint64_t> vStripSizes;
    uint32_t nRowsPerStrip = 0;
    uint16_t nBits = 0, nSamples = 0, nPhotometric = 0, nPredictor = 1, nFillOrder = 1;
    uint16_t anYCbCrSubsampling[2] = {2, 2};
    std::vector<unsigned char> vJpegTables;
};

struct SBitmapMetadata {
    unsigned nPage = 0;   // 0-based page of the file it came from
    unsigned nPages = 1;  // pages of that file

    std::vector<unsigned char> vIcc;        // ICC profile
    std::string sIccName;                   // PNG iCCP profile name
    std::vector<unsigned char> vExif;       // TIFF-structured Exif block (from "II*\0" or "MM\0*")
    // A TIFF page's Exif and GPS directories, each a little-endian TIFF
    // structure whose first directory is the one carried.
    std::vector<unsigned char> vExifIfd;
    std::vector<unsigned char> vGpsIfd;
    std::string sXmp;                       // XMP packet
    std::vector<unsigned char> vIptc;       // IPTC-NAA records
    std::vector<unsigned char> vPhotoshop;  // Photoshop image resources ("8BIM" blocks)
    std::vector<SBitmapText> vText;         // PNG text chunks other than XMP
    std::vector<SBitmapTiffText> vTiffText; // TIFF text tags
    std::vector<SBitmapTiffTag> vTiffTags;  // other TIFF tags
    std::vector<SBitmapChunk> vPngChunks;   // other PNG chunks that are safe to copy
    std::vector<SBitmapChunk> vJpegMarkers; // JPEG comments and other APPn markers
    std::vector<float> vTiffWhitePoint;     // TIFF WhitePoint (2 values)
    std::vector<float> vTiffPrimaries;      // TIFF PrimaryChromaticities (6 values)
    unsigned nGamma = 0;                    // PNG gAMA x 100000; 0: none
    int nSrgbIntent = -1;                   // PNG sRGB rendering intent; -1: none
    bool bChromaticities = false;           // PNG cHRM, x 100000
    unsigned anChromaticities[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    unsigned nOrientation = 0;              // TIFF tag or Exif orientation 1 to 8; 0: none

    SStoredResolution resolution;
    SSourceEncoding source;

    // The coded file a page came from, kept while its pixels may still be
    // the ones it decoded to (nSourcePixelHash over them): a writer of the
    // same type then copies the coded data instead of coding the pixels anew.
    std::shared_ptr<const SCodedBytes> pSourceFile;
    std::shared_ptr<const SCodedTiffPage> pCodedTiffPage;  // the same for a compressed TIFF page
    uint64_t nSourcePixelHash = 0;

    // What loading had to change, one short text each ("CMYK converted to RGB").
    std::vector<std::string> vNotes;

    // Drops every record but the orientation, which says how the pixels are
    // to be shown; page, resolution and encoding stay.
    void Strip()
    {
        vIcc.clear();
        sIccName.clear();
        vExif.clear();
        vExifIfd.clear();
        vGpsIfd.clear();
        sXmp.clear();
        vIptc.clear();
        vPhotoshop.clear();
        vText.clear();
        vTiffText.clear();
        vTiffTags.clear();
        vPngChunks.clear();
        vJpegMarkers.clear();
        vTiffWhitePoint.clear();
        vTiffPrimaries.clear();
        nGamma = 0;
        nSrgbIntent = -1;
        bChromaticities = false;
    }
};

#endif // KEL_BITMAP_METADATA_H
