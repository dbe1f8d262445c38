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
        const size_t rowBytes = m_rRows.nRowBytes;
        const size_t line = rowBytes + 1;
        // The row above the part too: the Paeth filter reads it.
        const bool above = part.nFirst > 0;
        m_vRaw.resize(rowBytes * (part.nCount + 1));
        unsigned char* raw = m_vRaw.data() + rowBytes;
        if (above)
            m_rRows.fetch(m_rRows.pContext, part.nFirst - 1, m_vRaw.data());
        for (unsigned i = 0; i < part.nCount; ++i)
            m_rRows.fetch(m_rRows.pContext, part.nFirst + i, raw + i * rowBytes);

        part.nBytes = line * part.nCount;
        m_vFiltered.resize(part.nBytes);
        EPngFilter filter = ePngFilterNone;
        if (m_nLevel > 0) {
            const unsigned trialRows =
                static_cast<unsigned>(std::min<size_t>(part.nCount, std::max<size_t>(1, c_nTrialBytes / line)));
            Filter(raw, above, 0, trialRows, ePngFilterNone);
            const size_t none = TrialSize(trialRows * line);
            Filter(raw, above, 0, trialRows, ePngFilterPaeth);
            const size_t paeth = TrialSize(trialRows * line);
            filter = paeth < c_dPaethMargin * none ? ePngFilterPaeth : ePngFilterNone;
            Filter(raw, above, filter == ePngFilterPaeth ? trialRows : 0, part.nCount, filter);
        } else {
            Filter(raw, above, 0, part.nCount, ePngFilterNone);
        }
        part.nAdler = libdeflate_adler32(1, m_vFiltered.data(), part.nBytes);

        part.vOut.resize(libdeflate_deflate_compress_bound(m_pCompressor, part.nBytes) + 5);
        const size_t size = libdeflate_deflate_compress(m_pCompressor, m_vFiltered.data(), part.nBytes,
                                                        part.vOut.data(), part.vOut.size() - 5);
        if (size == 0)
            return "the PNG encoder failed";
        return Join(part, size, last);
    }

    // Filters rows [from, to) of the part into m_vFiltered.
    void Filter(const unsigned char* raw, bool above, unsigned from, unsigned to, EPngFilter filter)
    {
        const size_t rowBytes = m_rRows.nRowBytes;
        const unsigned bpp = std::max(1u, m_rRows.nPixelBytes);
        for (unsigned i = from; i < to; ++i) {
            unsigned char* out = m_vFiltered.data() + i * (rowBytes + 1);
            const unsigned char* row = raw + i * rowBytes;
            out[0] = filter;
            if (filter == ePngFilterNone) {
                std::memcpy(out + 1, row, rowBytes);
                continue;
            }
            const unsigned char* up = (i > 0 || above) ? row - rowBytes : nullptr;
            for (size_t x = 0; x < rowBytes; ++x) {
                const int a = x >= bpp ? row[x - bpp] : 0;
                const int b = up != nullptr ? up[x] : 0;
                const int c = (up != nullptr && x >= bpp) ? up[x - bpp] : 0;
                out[1 + x] = static_cast<unsigned char>(row[x] - Paeth(a, b, c));
            }
        }
    }

    size_t TrialSize(size_t bytes)
    {
        m_vTrial.resize(libdeflate_deflate_compress_bound(m_pCompressor, bytes));
        const size_t size = libdeflate_deflate_compress(m_pCompressor, m_vFiltered.data(), bytes, m_vTrial.data(),
                                                        m_vTrial.size());
        return size != 0 ? size : bytes;
    }

    // Decompresses the part again, checking that it gives back the filtered
    // rows, and finds its last block's header; every part but the last then
    // loses that block's final bit and ends on a byte with an empty stored
    // block, so that the next part can follow it.
    const char* Join(SPart& part, size_t size, bool last)
    {
        const char* c_szBad = "the PNG encoder's data does not decode to the image";
        m_vCheck.resize(part.nBytes + 1);
        if (inflateReset(&m_stream) != Z_OK)
            return c_szBad;
        unsigned char* data = part.vOut.data();
        m_stream.next_in = data;
        m_stream.avail_in = static_cast<uInt>(size);
        m_stream.next_out = m_vCheck.data();
        m_stream.avail_out = static_cast<uInt>(m_vCheck.size());
        size_t finalByte = 0;
        unsigned char finalMask = 1;
        for (;;) {
            const uLong before = m_stream.total_in + m_stream.total_out;
            const int ret = inflate(&m_stream, Z_BLOCK);
            if (ret != Z_OK && ret != Z_BUF_ERROR)
                return c_szBad;
            if ((m_stream.data_type & 128) != 0) {
                if ((m_stream.data_type & 64) != 0)
                    break;  // past the last block
                // The next block's header starts here.
                const unsigned unused = static_cast<unsigned>(m_stream.data_type & 7);
                const size_t at = static_cast<size_t>(m_stream.next_in - data);
                if (unused != 0) {
                    finalByte = at - 1;
                    finalMask = static_cast<unsigned char>(0x100 >> unused);
                } else {
                    finalByte = at;
                    finalMask = 1;
                }
            } else if (m_stream.total_in + m_stream.total_out == before) {
                return c_szBad;
            }
        }
        if (m_stream.total_out != part.nBytes || m_stream.total_in != size ||
            std::memcmp(m_vCheck.data(), m_vFiltered.data(), part.nBytes) != 0 || finalByte >= size ||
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
    std::vector<unsigned char> m_vRaw;
    std::vector<unsigned char> m_vFiltered;
    std::vector<unsigned char> m_vTrial;
    std::vector<unsigned char> m_vCheck;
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
    threads = std::max(1u, std::min(threads, parts));

    unsigned char header[2];
    ZlibHeader(level, header);
    if (!sink(sinkContext, header, 2))
        return failed("cannot write the PNG data");

    // Parts are compressed in order of their number by the workers; the
    // caller's thread writes them out in that order, holding at most two
    // parts per thread.
    const unsigned window = 2 * threads;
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
