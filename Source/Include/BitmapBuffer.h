// The host's image object and the process-wide Lua lock (libkelbitmap).
//
// A BitmapBuffer owns one block of Height() rows, Stride() bytes apart, rows
// top to bottom. Callers reach the pixels through Lock/Unlock; at most one
// block of rows of an image is locked at a time.
#ifndef KEL_BITMAP_BUFFER_H
#define KEL_BITMAP_BUFFER_H

#include <cstddef>
#include <cstdint>

// Pixel formats. The numbers are part of the host's interface; Bpp() maps
// them to bits per pixel. Stored as an int, so that a number outside the
// table (from a script, say) is a value the checks can refuse, not undefined.
enum ImageFormat : int {
    eImageFormatRGBA32 = 0,  // R, G, B, A bytes (straight alpha)
    eImageFormatBGRA32 = 1,  // B, G, R, A bytes
    eImageFormatARGB32 = 2,  // A, R, G, B bytes
    eImageFormatRGB24 = 3,   // R, G, B bytes: the format the plug-ins work on
    eImageFormatBGR24 = 4,   // B, G, R bytes
    eImageFormatGray8 = 5,   // one grey byte
    eImageFormatBilevel1 = 6,// one bit per pixel, most significant bit first, 1 = white
    eImageFormatUnknown = 7, // no pixel layout
    eImageFormatIndexed8 = 8,// one palette index byte
    eImageFormatRGBX32 = 9,  // R, G, B, unused byte
    eImageFormatGray16 = 10, // one grey sample, 16 bits, native byte order
    eImageFormatRGB48 = 11,  // R, G, B samples of 16 bits, native byte order
    eImageFormatRGBA64 = 12  // R, G, B, A samples of 16 bits (straight alpha), native byte order
};

// What an image carries besides its pixels (profiles, Exif, XMP, tags, how
// its file was encoded); defined in BitmapMetadata.h of libkelbitmap.
struct SBitmapMetadata;

// Colour table of an indexed image.
struct kel_palette {
    struct SEntry {
        unsigned char R, G, B, A;
    };
    unsigned nEntries;       // 1 to 256
    SEntry aEntries[256];
};

class BitmapBuffer {
public:
    // width, height: pixels; stride: bytes from one row to the next, at least
    // the row's own byte count; resolution: dots per inch (0 = unknown);
    // yResolution: vertical dots per inch, 0 = the same as resolution;
    // palette: copied when given (indexed images); clear: zero-fill the
    // pixels (false leaves them uninitialised, for callers that write every
    // row). Throws std::invalid_argument for impossible geometry and
    // std::bad_alloc when the pixels cannot be allocated.
    BitmapBuffer(unsigned width, unsigned height, unsigned stride, ImageFormat format,
                 int resolution, int yResolution, const kel_palette* palette, bool clear);
    ~BitmapBuffer();
    BitmapBuffer(const BitmapBuffer&) = delete;
    BitmapBuffer& operator=(const BitmapBuffer&) = delete;

    // Locks rowCount rows from firstRow and returns the first byte of the
    // first row; the rows lie Stride() bytes apart. Returns null when the
    // block does not lie inside the image or another block of this image is
    // still locked. A lock of 0 rows at row Height() is valid.
    unsigned char* Lock(unsigned firstRow, unsigned rowCount);
    // Releases a block that was written through.
    void Unlock(unsigned char* block);
    // Releases a block that was only read.
    void Unlock(const unsigned char* block) const;
    bool IsLocked() const { return m_bLocked; }

    unsigned Width() const { return m_nWidth; }
    unsigned Height() const { return m_nHeight; }
    unsigned Stride() const { return m_nStride; }
    ImageFormat Format() const { return m_eFormat; }
    int Resolution() const { return m_nResolution; }
    // The vertical resolution: Resolution() unless one of its own was given.
    int YResolution() const { return m_nYResolution; }
    const kel_palette* Palette() const { return m_pPalette; }
    // The records the image carries (null: none). The image owns them;
    // SetMetadata takes over a new block and deletes the old one.
    const SBitmapMetadata* Metadata() const { return m_pMetadata; }
    SBitmapMetadata* Metadata() { return m_pMetadata; }
    void SetMetadata(SBitmapMetadata* metadata);
    // Re-labels the image (dots per inch; yResolution 0 = the same); the
    // pixels stay as they are.
    void SetResolution(int resolution, int yResolution = 0)
    {
        m_nResolution = resolution;
        m_nYResolution = yResolution != 0 ? yResolution : resolution;
    }

    unsigned Bpp() const { return BitsPerPixel(m_eFormat); }
    // Row alignment value as the plug-ins hand it to their filters: the bytes
    // by which Stride exceeds the row's pixel bytes, plus one (unsigned
    // 32-bit arithmetic, product first).
    unsigned Padding() const { return m_nStride - (m_nWidth * Bpp()) / 8 + 1; }

    // Host-side direct access to the pixel block (codecs, script accessors).
    unsigned char* Data() { return m_pData; }
    const unsigned char* Data() const { return m_pData; }
    unsigned char* Row(unsigned y) { return m_pData + static_cast<size_t>(y) * m_nStride; }
    const unsigned char* Row(unsigned y) const { return m_pData + static_cast<size_t>(y) * m_nStride; }

    static unsigned BitsPerPixel(ImageFormat format)
    {
        switch (format) {
        case 0: case 1: case 2: case 9: return 32;
        case 3: case 4: return 24;
        case 5: case 8: return 8;
        case 6: return 1;
        case 10: return 16;
        case 11: return 48;
        case 12: return 64;
        default: return 0;
        }
    }
    // Bytes of the pixels of one row, without alignment.
    static uint64_t RowBytes(unsigned width, ImageFormat format)
    {
        return (static_cast<uint64_t>(width) * BitsPerPixel(format) + 7) / 8;
    }
    // The usual stride: the row bytes rounded up to a multiple of 4.
    static uint64_t DefaultStride(unsigned width, ImageFormat format)
    {
        return (RowBytes(width, format) + 3) & ~static_cast<uint64_t>(3);
    }

private:
    unsigned m_nWidth;
    unsigned m_nHeight;
    unsigned m_nStride;
    ImageFormat m_eFormat;
    int m_nResolution;
    int m_nYResolution;
    kel_palette* m_pPalette;
    SBitmapMetadata* m_pMetadata;
    unsigned char* m_pData;
    mutable bool m_bLocked;
    mutable const unsigned char* m_pLockedBlock;
};

// The process-wide lock on the host's Lua state. Re-entrant for the thread
// that holds it: a plug-in running inside a script's call may take it again.
void lock_for_Lua();
void lock_for_Lua_release();

#endif // KEL_BITMAP_BUFFER_H
