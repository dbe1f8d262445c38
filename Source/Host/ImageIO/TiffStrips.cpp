/*
 * Compresses the strips of a TIFF page on worker threads and appends them to the page in strip
 * order from the calling thread. A worker owns a scratch handle with the page's layout, claims the
 * next strip number, fetches its rows and leaves the coded bytes in one slot of a small ring. The
 * caller waits for the slots in turn and writes them raw, so the workers do not touch the page's
 * handle. One mutex guards the two counters, the stop flag and the done flags of the slots. When
 * the limits leave a single thread, or the page's layout or compression is unsuitable, the caller
 * encodes strip after strip on the page itself.
 */
#include "TiffStrips.h"

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kel {
namespace imageio {

namespace {

// The file of a scratch handle: only the bytes of the strip being made are
// kept; everything else libtiff writes (header, directory) is dropped.
struct SScratchFile {
    // Null except while Encode runs. Writes made meanwhile still move nPos and nSize but leave no
    // bytes behind.
    std::vector<unsigned char>* pCapture = nullptr;
    uint64_t nPos = 0;
    uint64_t nSize = 0;
    // Holds the first message only and is not cleared, so after one error each later Encode on the
    // same handle fails too.
    char aError[256] = "";
};

tmsize_t ScratchRead(thandle_t, void*, tmsize_t) { return 0; }

// Reports the full size as written even when the bytes are dropped, since libtiff takes a short
// count for a failed write. A strip may arrive in several calls, hence the append.
tmsize_t ScratchWrite(thandle_t handle, void* data, tmsize_t size)
{
    SScratchFile* file = static_cast<SScratchFile*>(handle);
    if (file->pCapture != nullptr)
        file->pCapture->insert(file->pCapture->end(), static_cast<unsigned char*>(data),
                               static_cast<unsigned char*>(data) + size);
    file->nPos += static_cast<uint64_t>(size);
    // The size grows only past the old end: after 8 bytes, a seek back to 4 and a write of 4 leave
    // it at 8.
    file->nSize = std::max(file->nSize, file->nPos);
    return size;
}

toff_t ScratchSeek(thandle_t handle, toff_t offset, int whence)
{
    SScratchFile* file = static_cast<SScratchFile*>(handle);
    // Any other whence counts from the start. The offset is unsigned, so a step back relies on
    // wrap-around: from 100, an offset of 2^64 - 4 gives 96.
    const uint64_t base = whence == SEEK_CUR ? file->nPos : whence == SEEK_END ? file->nSize : 0;
    file->nPos = base + offset;
    return file->nPos;
}

int ScratchClose(thandle_t) { return 0; }
toff_t ScratchSize(thandle_t handle) { return static_cast<SScratchFile*>(handle)->nSize; }
// Returning 0 tells libtiff that the file cannot be mapped.
int ScratchMap(thandle_t, void**, toff_t*) { return 0; }
void ScratchUnmap(thandle_t, void*, toff_t) {}

// Keeps the first message, which is usually the cause of those that follow. The nonzero result
// stops libtiff from passing the error on to its global handlers.
int ScratchError(TIFF*, void* user, const char*, const char* format, va_list arguments)
{
    SScratchFile* file = static_cast<SScratchFile*>(user);
    if (file->aError[0] == '\0')
        std::vsnprintf(file->aError, sizeof file->aError, format, arguments);
    return 1;
}

// Swallows warnings: nonzero counts as handled, so nothing reaches the global handler.
int ScratchWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// A handle whose page has the layout and compression of the page in tiff.
class CScratch {
public:
    explicit CScratch(TIFF* tiff) : m_pTiff(nullptr)
    {
        TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
        if (options == nullptr)
            return;
        // The handlers belong to this handle alone, so workers that fail at the same time write to
        // separate buffers.
        TIFFOpenOptionsSetErrorHandlerExtR(options, ScratchError, &m_file);
        TIFFOpenOptionsSetWarningHandlerExtR(options, ScratchWarning, &m_file);
        m_pTiff = TIFFClientOpenExt("scratch", "w", &m_file, ScratchRead, ScratchWrite, ScratchSeek, ScratchClose,
                                    ScratchSize, ScratchMap, ScratchUnmap, options);
        TIFFOpenOptionsFree(options);
        // A handle without the whole layout would code strips unlike the page's, so it is closed
        // and Ready turns false; Error still has libtiff's message if there was one.
        if (m_pTiff != nullptr && !CopyLayout(tiff)) {
            TIFFClose(m_pTiff);
            m_pTiff = nullptr;
        }
    }
    ~CScratch()
    {
        if (m_pTiff != nullptr) {
            // TIFFClose writes the directory through ScratchWrite, and those bytes must not land
            // in a strip's buffer.
            m_file.pCapture = nullptr;
            TIFFClose(m_pTiff);
        }
    }
    // libtiff holds the address of m_file, so the object must neither be copied nor moved while
    // the handle is open.
    CScratch(const CScratch&) = delete;
    CScratch& operator=(const CScratch&) = delete;

    bool Ready() const { return m_pTiff != nullptr; }
    const char* Error() const { return m_file.aError[0] != '\0' ? m_file.aError : "cannot compress a TIFF strip"; }

    // Compresses strip s of data into out.
    bool Encode(uint32_t s, unsigned char* data, tmsize_t size, std::vector<unsigned char>& out)
    {
        out.clear();
        m_file.pCapture = &out;
        // An error reported on the way counts as a failure even if libtiff returns a size.
        const bool done = TIFFWriteEncodedStrip(m_pTiff, s, data, size) >= 0 && m_file.aError[0] == '\0';
        m_file.pCapture = nullptr;
        return done;
    }

private:
    // Reads the page's handle, so it has to run on the calling thread before the workers start.
    // False means that a needed field is missing or that libtiff refused the compression or
    // predictor.
    bool CopyLayout(TIFF* tiff)
    {
        uint32_t width = 0, length = 0, rows = 0;
        uint16_t bits = 1, samples = 1, photometric = PHOTOMETRIC_MINISBLACK, planar = PLANARCONFIG_CONTIG;
        uint16_t compression = COMPRESSION_NONE, predictor = PREDICTOR_NONE, format = SAMPLEFORMAT_UINT;
        uint16_t fill = FILLORDER_MSB2LSB;
        if (TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) == 0 || TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &length) == 0 ||
            TIFFGetField(tiff, TIFFTAG_ROWSPERSTRIP, &rows) == 0)
            return false;
        TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
        TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_FILLORDER, &fill);
        // The photometric interpretation does not change these encoders'
        // bytes; a palette page would want its colour map in the scratch.
        if (photometric == PHOTOMETRIC_PALETTE)
            photometric = PHOTOMETRIC_MINISBLACK;
        TIFFSetField(m_pTiff, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(m_pTiff, TIFFTAG_IMAGELENGTH, length);
        TIFFSetField(m_pTiff, TIFFTAG_ROWSPERSTRIP, rows);
        TIFFSetField(m_pTiff, TIFFTAG_BITSPERSAMPLE, bits);
        TIFFSetField(m_pTiff, TIFFTAG_SAMPLESPERPIXEL, samples);
        TIFFSetField(m_pTiff, TIFFTAG_PHOTOMETRIC, photometric);
        TIFFSetField(m_pTiff, TIFFTAG_PLANARCONFIG, planar);
        TIFFSetField(m_pTiff, TIFFTAG_SAMPLEFORMAT, format);
        TIFFSetField(m_pTiff, TIFFTAG_FILLORDER, fill);
        uint16_t extraCount = 0;
        uint16_t* extraTypes = nullptr;
        // The count and the type array come back as a pair; the array belongs to the page's handle
        // and is only read here.
        if (TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes) != 0 && extraCount > 0)
            TIFFSetField(m_pTiff, TIFFTAG_EXTRASAMPLES, extraCount, extraTypes);
        // The compression goes before the quality and predictor below: libtiff knows those tags
        // only once the codec that defines them is chosen.
        if (TIFFSetField(m_pTiff, TIFFTAG_COMPRESSION, compression) == 0)
            return false;
        if (compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE) {
            int quality = -1;
            if (TIFFGetField(tiff, TIFFTAG_ZIPQUALITY, &quality) != 0)
                TIFFSetField(m_pTiff, TIFFTAG_ZIPQUALITY, quality);
        }
        // Codecs without a predictor do not know the tag, so the first call returns 0 and the step
        // is skipped.
        if (TIFFGetField(tiff, TIFFTAG_PREDICTOR, &predictor) != 0 && predictor != PREDICTOR_NONE &&
            TIFFSetField(m_pTiff, TIFFTAG_PREDICTOR, predictor) == 0)
            return false;
        return true;
    }

    SScratchFile m_file;
    TIFF* m_pTiff;
};

// One place in the ring between workers and writer. The worker that claimed the strip owns vData
// and pError until it sets bDone under the mutex; from then on the writer owns them.
struct SStrip {
    std::vector<unsigned char> vData;
    bool bDone = false;
    // Null for success, else a literal or the text inside a CScratch, which must therefore outlive
    // the slot's use.
    const char* pError = nullptr;
};

} // namespace

bool CanWriteTiffStripsInParallel(TIFF* tiff)
{
    uint16_t compression = COMPRESSION_NONE, planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    return !TIFFIsTiled(tiff) && planar == PLANARCONFIG_CONTIG &&
           (compression == COMPRESSION_NONE || compression == COMPRESSION_LZW ||
            compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE ||
            compression == COMPRESSION_PACKBITS);
}

bool WriteTiffStrips(TIFF* tiff, const STiffRows& rows, unsigned threads, std::string* error)
{
    auto failed = [error](const char* text) {
        if (error != nullptr)
            *error = text;
        return false;
    };
    uint32_t perStrip = 0;
    if (TIFFGetField(tiff, TIFFTAG_ROWSPERSTRIP, &perStrip) == 0 || perStrip == 0)
        return failed("no rows per strip set");
    // RowsPerStrip may be far larger than the page (libtiff's default is the largest 32-bit
    // value). Clamping it first keeps the rounding sum below from overflowing for such a value,
    // and max keeps the divisor at 1 or more for an empty page.
    perStrip = std::min(perStrip, std::max(1u, rows.nRows));
    // Rounds up: 3000 rows at 128 a strip give 3127 / 128 = 24 strips, the last with 3000 - 23 *
    // 128 = 56 rows.
    const uint32_t strips = rows.nRows == 0 ? 0 : (rows.nRows + perStrip - 1) / perStrip;
    // Workers call this at the same time, so rows.fetch must bear concurrent calls with the same
    // context. The last strip is filled only with the rows that exist.
    auto fill = [&rows, perStrip](uint32_t s, std::vector<unsigned char>& buffer) -> tmsize_t {
        const unsigned first = s * perStrip;
        const unsigned count = std::min<unsigned>(perStrip, rows.nRows - first);
        buffer.resize(rows.nRowBytes * count);
        for (unsigned i = 0; i < count; ++i)
            rows.fetch(rows.pContext, first + i, buffer.data() + i * rows.nRowBytes);
        return static_cast<tmsize_t>(buffer.size());
    };

    threads = std::max(1u, std::min<unsigned>(threads, strips));
    // Each thread holds about three strips at a time (its rows, the coder's
    // buffer, the coded bytes): no more than the page's own bytes in all, so
    // that writing a page needs no more than filtering it did (the page and
    // the result). Strips of 128 full rows, as many writers make them, are a
    // megabyte or two each.
    const uint64_t stripBytes = uint64_t(rows.nRowBytes) * perStrip;
    const uint64_t pageBytes = uint64_t(rows.nRowBytes) * rows.nRows;
    // For 3000 rows at 128 a strip the quotient is 3000 / 384 = 7, so at most 7 threads run. Pages
    // of fewer than six full strips come out at one.
    if (stripBytes > 0)
        threads = static_cast<unsigned>(std::max<uint64_t>(1, std::min<uint64_t>(threads, pageBytes / (3 * stripBytes))));
    if (threads <= 1 || !CanWriteTiffStripsInParallel(tiff)) {
        std::vector<unsigned char> buffer;
        for (uint32_t s = 0; s < strips; ++s) {
            const tmsize_t size = fill(s, buffer);
            if (TIFFWriteEncodedStrip(tiff, s, buffer.data(), size) < 0)
                return failed("cannot write a TIFF strip");
        }
        return true;
    }

    // Held by pointer, so that growth of the vector does not move an m_file that libtiff points
    // to.
    std::vector<std::unique_ptr<CScratch>> scratches;
    for (unsigned t = 0; t < threads; ++t) {
        scratches.emplace_back(new CScratch(tiff));
        if (!scratches.back()->Ready())
            return failed(scratches.back()->Error());
    }
    // Strips coded ahead of the writer wait in memory: a few more than the
    // threads keep them all busy, as the writer only copies.
    const unsigned window = threads + 2;
    std::vector<SStrip> slots(window);
    std::mutex mutex;
    std::condition_variable changed;
    // next is the first unclaimed strip and written the number already taken by the writer; strips
    // between them are being coded or wait in slots.
    uint32_t next = 0, written = 0;
    bool stop = false;
    auto work = [&](CScratch& scratch) {
        std::vector<unsigned char> buffer;
        for (;;) {
            uint32_t s;
            {
                std::unique_lock<std::mutex> lock(mutex);
                // A strip may be claimed only when its slot is free again. With 7 threads the
                // window is 9: strip 9 shares slot 0 with strip 0 and has to wait until written is
                // 1.
                changed.wait(lock, [&] { return stop || next >= strips || next < written + window; });
                if (stop || next >= strips)
                    return;
                s = next++;
            }
            // No lock is needed here, as the window gives this slot to one worker at a time.
            SStrip& strip = slots[s % window];
            try {
                const tmsize_t size = fill(s, buffer);
                // A failure is only noted; the writer meets it in strip order and then stops the
                // others.
                strip.pError = scratch.Encode(s, buffer.data(), size, strip.vData) ? nullptr : scratch.Error();
            } catch (const std::exception&) {
                strip.pError = "not enough memory for a TIFF strip";
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                strip.bDone = true;
            }
            changed.notify_all();
        }
    };
    std::vector<std::thread> pool;
    // If some threads fail to start, the rest still do all the work, since strips are claimed from
    // a shared counter. Only an empty pool is a fault.
    try {
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back(work, std::ref(*scratches[t]));
    } catch (const std::exception&) {
    }
    const char* fault = pool.empty() ? "cannot start the TIFF encoder's threads" : nullptr;
    while (written < strips && fault == nullptr) {
        SStrip& strip = slots[written % window];
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return strip.bDone; });
        }
        if (strip.pError != nullptr)
            fault = strip.pError;
        else if (TIFFWriteRawStrip(tiff, written, strip.vData.data(), static_cast<tmsize_t>(strip.vData.size())) < 0)
            fault = "cannot write a TIFF strip";
        // A written strip's bytes go, or every slot would keep a strip's
        // worth for the rest of the page.
        std::vector<unsigned char>().swap(strip.vData);
        {
            std::lock_guard<std::mutex> lock(mutex);
            // bDone is cleared in the same locked step that advances written, for the next claim
            // of this slot may follow at once and must not find the old flag.
            strip.bDone = false;
            ++written;
            if (fault != nullptr)
                stop = true;
        }
        changed.notify_all();
    }
    {
        // Set under the mutex so that a worker between its test and its sleep cannot miss the
        // wake-up. The threads must be joined before the slots and scratches they refer to go
        // away, on failure as well.
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    changed.notify_all();
    for (std::thread& t : pool)
        t.join();
    return fault == nullptr || failed(fault);
}

} // namespace imageio
} // namespace kel
