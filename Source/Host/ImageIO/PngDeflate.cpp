#include "PngDeflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace kel {
namespace imageio {

namespace {

// The trial of the filters compresses this much of a part's start, at the
// part's own level; Paeth must make it this much smaller to be chosen, as
// the trial's bytes stand for a whole part.
const size_t c_nTrialBytes = 32768;
const double c_dPaethMargin = 0.95;
// The image data that makes one more thread worth its memory.
const uint64_t c_nBytesPerThread = uint64_t(4) << 20;
// The check decodes a part this much at a time.
const size_t c_nCheckBytes = 65536;

enum EPngFilter : unsigned char { ePngFilterNone = 0, ePngFilterPaeth = 4 };

struct SPart {
    unsigned nFirst = 0;
    unsigned nCount = 0;
    std::vector<unsigned char> vOut;  // the part's compressed bytes, joinable
    uint32_t nAdler = 1;
    size_t nBytes = 0;                // filtered bytes the part holds
    bool bDone = false;
    const char* pError = nullptr;
};

inline unsigned char Paeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return static_cast<unsigned char>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// One thread's compressors and buffers, kept from part to part.
class CPartWorker {
public:
    CPartWorker(const SPngRows& rows, int level)
        : m_rRows(rows),
          m_pCompressor(libdeflate_alloc_compressor(level)),
          m_nLevel(level),
          m_bInflate(false)
    {
        std::memset(&m_stream, 0, sizeof m_stream);
        m_bInflate = inflateInit2(&m_stream, -15) == Z_OK;
    }
    ~CPartWorker()
    {
        if (m_pCompressor != nullptr)
            libdeflate_free_compressor(m_pCompressor);
        if (m_bInflate)
            inflateEnd(&m_stream);
    }
    CPartWorker(const CPartWorker&) = delete;
    CPartWorker& operator=(const CPartWorker&) = delete;

    bool Ready() const { return m_pCompressor != nullptr && m_bInflate; }

    void Run(SPart& part, bool last)
    {
        try {
            part.pError = Compress(part, last);
        } catch (const std::bad_alloc&) {
            part.pError = "not enough memory for the PNG encoder";
        }
    }

private:
    const char* Compress(SPart& part, bool last)
    {
        const size_t line = m_rRows.nRowBytes + 1;
        part.nBytes = line * part.nCount;
        m_vFiltered.resize(part.nBytes);
        unsigned char* data = m_vFiltered.data();
        // The rows go straight to their places, unfiltered.
        for (unsigned i = 0; i < part.nCount; ++i) {
            data[i * line] = ePngFilterNone;
            m_rRows.fetch(m_rRows.pContext, part.nFirst + i, data + i * line + 1);
        }
        if (m_nLevel > 0) {
            // The row above the part, which the first row's Paeth filter
            // reads (zeros above the image).
            m_vAbove.assign(m_rRows.nRowBytes, 0);
            if (part.nFirst > 0)
                m_rRows.fetch(m_rRows.pContext, part.nFirst - 1, m_vAbove.data());
            const unsigned trialRows =
                static_cast<unsigned>(std::min<size_t>(part.nCount, std::max<size_t>(1, c_nTrialBytes / line)));
            const size_t none = TrialSize(data, trialRows * line);
            m_vTrialRows.assign(data, data + trialRows * line);
            PaethInPlace(m_vTrialRows.data(), trialRows);
            const size_t paeth = TrialSize(m_vTrialRows.data(), trialRows * line);
            if (paeth < c_dPaethMargin * none)
                PaethInPlace(data, part.nCount);
        }
        part.nAdler = libdeflate_adler32(1, data, part.nBytes);

        part.vOut.resize(libdeflate_deflate_compress_bound(m_pCompressor, part.nBytes) + 5);
        const size_t size =
            libdeflate_deflate_compress(m_pCompressor, data, part.nBytes, part.vOut.data(), part.vOut.size() - 5);
        if (size == 0)
            return "the PNG encoder failed";
        return Join(part, size, last);
    }

    // Paeth-filters count unfiltered rows of data (each its filter byte and
    // its bytes) in place: from the last row up, and each row from its right
    // end, so that every byte the filter reads is still unfiltered.
    void PaethInPlace(unsigned char* data, unsigned count)
    {
        const size_t rowBytes = m_rRows.nRowBytes;
        const size_t line = rowBytes + 1;
        const unsigned bpp = std::max(1u, m_rRows.nPixelBytes);
        for (unsigned i = count; i-- > 0;) {
            unsigned char* row = data + i * line + 1;
            const unsigned char* up = i > 0 ? row - line : m_vAbove.data();
            row[-1] = ePngFilterPaeth;
            for (size_t x = rowBytes; x-- > bpp;)
                row[x] = static_cast<unsigned char>(row[x] - Paeth(row[x - bpp], up[x], up[x - bpp]));
            for (size_t x = std::min<size_t>(bpp, rowBytes); x-- > 0;)
                row[x] = static_cast<unsigned char>(row[x] - up[x]);
        }
    }

    size_t TrialSize(const unsigned char* data, size_t bytes)
    {
        m_vTrial.resize(libdeflate_deflate_compress_bound(m_pCompressor, bytes));
        const size_t size = libdeflate_deflate_compress(m_pCompressor, data, bytes, m_vTrial.data(), m_vTrial.size());
        return size != 0 ? size : bytes;
    }

    // Decompresses the part again, checking that it gives back the filtered
    // rows, and finds its last block's header; every part but the last then
    // loses that block's final bit and ends on a byte with an empty stored
    // block, so that the next part can follow it.
    const char* Join(SPart& part, size_t size, bool last)
    {
        const char* c_szBad = "the PNG encoder's data does not decode to the image";
        if (inflateReset(&m_stream) != Z_OK)
            return c_szBad;
        unsigned char* data = part.vOut.data();
        m_vCheck.resize(c_nCheckBytes);
        m_stream.next_in = data;
        m_stream.avail_in = static_cast<uInt>(size);
        size_t finalByte = 0;
        unsigned char finalMask = 1;
        for (;;) {
            const uLong before = m_stream.total_in + m_stream.total_out;
            const size_t at = m_stream.total_out;
            m_stream.next_out = m_vCheck.data();
            m_stream.avail_out = static_cast<uInt>(m_vCheck.size());
            const int ret = inflate(&m_stream, Z_BLOCK);
            if (ret != Z_OK && ret != Z_BUF_ERROR)
                return c_szBad;
            const size_t made = m_stream.total_out - at;
            if (at + made > part.nBytes || std::memcmp(m_vCheck.data(), m_vFiltered.data() + at, made) != 0)
                return c_szBad;
            if ((m_stream.data_type & 128) != 0) {
                if ((m_stream.data_type & 64) != 0)
                    break;  // past the last block
                // The next block's header starts here.
                const unsigned unused = static_cast<unsigned>(m_stream.data_type & 7);
                const size_t in = static_cast<size_t>(m_stream.next_in - data);
                if (unused != 0) {
                    finalByte = in - 1;
                    finalMask = static_cast<unsigned char>(0x100 >> unused);
                } else {
                    finalByte = in;
                    finalMask = 1;
                }
            } else if (m_stream.total_in + m_stream.total_out == before) {
                return c_szBad;
            }
        }
        if (m_stream.total_out != part.nBytes || m_stream.total_in != size || finalByte >= size ||
            (data[finalByte] & finalMask) == 0)
            return c_szBad;
        part.vOut.resize(size);
        if (last)
            return nullptr;
        data[finalByte] = static_cast<unsigned char>(data[finalByte] & ~finalMask);
        const unsigned unused = static_cast<unsigned>(m_stream.data_type & 7);
        if (unused != 0) {
            // The stored block's header (three zero bits) goes into the last
            // byte's unused bits, or into one more byte when fewer are left.
            data[size - 1] = static_cast<unsigned char>(data[size - 1] & ((0x100 >> unused) - 1));
            if (unused < 3)
                part.vOut.push_back(0);
            static const unsigned char c_aEmpty[] = {0x00, 0x00, 0xff, 0xff};
            part.vOut.insert(part.vOut.end(), c_aEmpty, c_aEmpty + 4);
        }
        return nullptr;
    }

    const SPngRows& m_rRows;
    libdeflate_compressor* m_pCompressor;
    int m_nLevel;
    z_stream m_stream;
    bool m_bInflate;
    std::vector<unsigned char> m_vFiltered;  // the part's rows, filtered
    std::vector<unsigned char> m_vAbove;     // the row above the part
    std::vector<unsigned char> m_vTrialRows;
    std::vector<unsigned char> m_vTrial;
    std::vector<unsigned char> m_vCheck;     // what the check decodes, a window at a time
};

// The zlib header of a stream compressed at level.
void ZlibHeader(int level, unsigned char header[2])
{
    const unsigned flevel = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    const unsigned cmf = 0x78;
    unsigned flg = flevel << 6;
    flg += 31 - (cmf * 256 + flg) % 31;
    header[0] = static_cast<unsigned char>(cmf);
    header[1] = static_cast<unsigned char>(flg);
}

// IDAT chunks of up to c_nChunkBytes from the stream's pieces.
class CIdatWriter {
public:
    explicit CIdatWriter(FILE* file) : m_pFile(file), m_bFailed(false), m_nErrno(0) { m_vChunk.reserve(c_nChunkBytes); }
    int Errno() const { return m_nErrno; }

    static bool Sink(void* context, const unsigned char* data, size_t size)
    {
        CIdatWriter* writer = static_cast<CIdatWriter*>(context);
        while (size > 0 && !writer->m_bFailed) {
            const size_t room = c_nChunkBytes - writer->m_vChunk.size();
            const size_t take = std::min(room, size);
            writer->m_vChunk.insert(writer->m_vChunk.end(), data, data + take);
            data += take;
            size -= take;
            if (writer->m_vChunk.size() == c_nChunkBytes)
                writer->Flush();
        }
        return !writer->m_bFailed;
    }

    bool Finish()
    {
        if (!m_vChunk.empty())
            Flush();
        WriteChunk("IEND", nullptr, 0);
        return !m_bFailed;
    }

private:
    static const size_t c_nChunkBytes = size_t(1) << 18;

    void Flush()
    {
        WriteChunk("IDAT", m_vChunk.data(), m_vChunk.size());
        m_vChunk.clear();
    }

    void WriteChunk(const char* type, const unsigned char* data, size_t size)
    {
        unsigned char head[8] = {static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
                                 static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
        std::memcpy(head + 4, type, 4);
        uLong crc = crc32(0, head + 4, 4);
        if (size > 0)
            crc = crc32(crc, data, static_cast<uInt>(size));
        const unsigned char tail[4] = {static_cast<unsigned char>(crc >> 24), static_cast<unsigned char>(crc >> 16),
                                       static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)};
        if (m_bFailed)
            return;
        m_bFailed = std::fwrite(head, 1, 8, m_pFile) != 8 || (size > 0 && std::fwrite(data, 1, size, m_pFile) != size) ||
                    std::fwrite(tail, 1, 4, m_pFile) != 4;
        if (m_bFailed)
            m_nErrno = errno;
    }

    FILE* m_pFile;
    bool m_bFailed;
    int m_nErrno;
    std::vector<unsigned char> m_vChunk;
};

} // namespace

bool WritePngImageData(const SPngRows& rows, int level, unsigned threads, FILE* file, std::string* error)
{
    CIdatWriter writer(file);
    if (DeflatePngRows(rows, level, threads, CIdatWriter::Sink, &writer, error) && writer.Finish())
        return true;
    if (writer.Errno() != 0 && error != nullptr)
        *error = std::strerror(writer.Errno());
    return false;
}

bool DeflatePngRows(const SPngRows& rows, int level, unsigned threads, PngDeflateSinkFn sink,
                    void* sinkContext, std::string* error)
{
    auto failed = [error](const char* text) {
        if (error != nullptr)
            *error = text;
        return false;
    };
    level = std::min(9, std::max(0, level));
    const size_t line = rows.nRowBytes + 1;
    const unsigned partRows =
        static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(rows.nRows, c_nPngDeflatePartBytes / line)));
    const unsigned parts = rows.nRows == 0 ? 0 : (rows.nRows + partRows - 1) / partRows;
    // Each thread holds a few megabytes (its compressor, a part before and
    // after): no more of them than keep that within a quarter of the image.
    const uint64_t total = uint64_t(line) * rows.nRows;
    threads = std::max(1u, std::min<unsigned>({threads, parts, static_cast<unsigned>(std::min<uint64_t>(
                                                                   total / c_nBytesPerThread, 1u << 16))}));

    unsigned char header[2];
    ZlibHeader(level, header);
    if (!sink(sinkContext, header, 2))
        return failed("cannot write the PNG data");

    // Parts are compressed in order of their number by the workers; the
    // caller's thread writes them out in that order, holding at most two
    // parts more than there are threads.
    const unsigned window = threads + 2;
    std::vector<SPart> slots(window);
    std::mutex mutex;
    std::condition_variable changed;
    unsigned next = 0;     // the next part to take
    unsigned written = 0;  // parts written out
    bool stop = false;

    auto work = [&](CPartWorker& worker) {
        for (;;) {
            unsigned k;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return stop || next >= parts || next < written + window; });
                if (stop || next >= parts)
                    return;
                k = next++;
            }
            SPart& part = slots[k % window];
            part.nFirst = k * partRows;
            part.nCount = std::min(partRows, rows.nRows - part.nFirst);
            worker.Run(part, k + 1 == parts);
            {
                std::lock_guard<std::mutex> lock(mutex);
                part.bDone = true;
            }
            changed.notify_all();
        }
    };

    std::vector<std::unique_ptr<CPartWorker>> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back(new CPartWorker(rows, level));
        if (!workers.back()->Ready())
            return failed("not enough memory for the PNG encoder");
    }
    // With threads, the caller's thread only writes the parts out.
    std::vector<std::thread> pool;
    try {
        for (unsigned t = 0; t < threads && threads > 1; ++t)
            pool.emplace_back(work, std::ref(*workers[t]));
    } catch (const std::exception&) {
        // Fewer threads than asked for: the ones that started do the work.
    }

    const char* fault = nullptr;
    uLong adler = 1;
    while (written < parts && fault == nullptr) {
        SPart& part = slots[written % window];
        if (pool.empty()) {
            part.nFirst = written * partRows;
            part.nCount = std::min(partRows, rows.nRows - part.nFirst);
            next = written + 1;
            workers[0]->Run(part, written + 1 == parts);
        } else {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return part.bDone; });
        }
        if (part.pError != nullptr) {
            fault = part.pError;
        } else if (!sink(sinkContext, part.vOut.data(), part.vOut.size())) {
            fault = "cannot write the PNG data";
        } else {
            adler = adler32_combine(adler, part.nAdler, static_cast<z_off_t>(part.nBytes));
            part.vOut.clear();
            part.vOut.shrink_to_fit();
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            part.bDone = false;
            ++written;
            if (fault != nullptr)
                stop = true;
        }
        changed.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    changed.notify_all();
    for (std::thread& t : pool)
        t.join();
    if (fault != nullptr)
        return failed(fault);
    if (parts == 0) {
        // No rows: one empty final block.
        static const unsigned char c_aEmptyFinal[] = {0x03, 0x00};
        if (!sink(sinkContext, c_aEmptyFinal, sizeof c_aEmptyFinal))
            return failed("cannot write the PNG data");
    }
    const unsigned char trailer[4] = {static_cast<unsigned char>(adler >> 24), static_cast<unsigned char>(adler >> 16),
                                      static_cast<unsigned char>(adler >> 8), static_cast<unsigned char>(adler)};
    if (!sink(sinkContext, trailer, 4))
        return failed("cannot write the PNG data");
    return true;
}

} // namespace imageio
} // namespace kel
