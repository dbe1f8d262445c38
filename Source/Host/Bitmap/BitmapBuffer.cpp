#include "BitmapBuffer.h"
#include "BitmapMemory.h"
#include "BitmapMetadata.h"

#include "KelAssert.h"
#include "ThreadParts.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Far beyond any page a scanner or a camera makes, and far below what would
// overflow size_t in the pixel arithmetic of the codecs and the plug-ins.
constexpr uint64_t c_nMaxImageBytes = uint64_t(1) << 40;

// Every pixel block has this record in front of it, so that it can be freed
// the way it was taken.
struct SBlockHead {
    void* pBase;     // what malloc or mmap returned
    size_t nMapped;  // bytes mapped; 0 for a malloc block
    uint64_t nMagic;
};
constexpr size_t c_nHeadRoom = 64;
constexpr uint64_t c_nBlockMagic = 0x6b656c706978656cull;
// Blocks of a page or more are mapped on their own and their page tables
// made at once, in one call: faulted in as first touched, a page of pixels
// costs thousands of page faults, one for every 4 KiB. Every byte of such a
// block is written by its caller anyway. (Huge pages were measured slower:
// on virtual machines that hand free memory back to their host, every huge
// page is fresh memory to the host.)
constexpr size_t c_nMappedFrom = size_t(4) << 20;

// Below this a block's page tables are made on one thread: a thread costs
// more than the pages it would share out.
constexpr size_t c_nPopulatePerThread = size_t(4) << 20;

std::atomic<unsigned> g_nPopulateThreads{1};

// Blocks given back on the releasing thread. Never destroyed: the thread
// may still be at work when the process exits.
class CReleaser {
public:
    // Called from destructors: never throws. Without a thread or room in
    // the queue the block is given back at once.
    void Release(void* pBase, size_t nSize) noexcept
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        try {
            if (!m_bStarted) {
                std::thread(&CReleaser::Run, this).detach();
                m_bStarted = true;
            }
            m_qBlocks.emplace_back(pBase, nSize);
        } catch (const std::exception&) {
            lock.unlock();
            munmap(pBase, nSize);
            return;
        }
        ++m_nPending;
        m_wake.notify_one();
    }

    // Returns once every block given back so far is gone.
    void Drain()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_idle.wait(lock, [this] { return m_nPending == 0; });
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return !m_qBlocks.empty(); });
            const std::pair<void*, size_t> block = m_qBlocks.front();
            m_qBlocks.pop_front();
            lock.unlock();
            munmap(block.first, block.second);
            lock.lock();
            if (--m_nPending == 0)
                m_idle.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<std::pair<void*, size_t>> m_qBlocks;
    size_t m_nPending = 0;
    bool m_bStarted = false;
};

std::atomic<bool> g_bBackgroundRelease{false};
std::atomic<CReleaser*> g_pReleaser{nullptr};

CReleaser& Releaser()
{
    static CReleaser* s_pReleaser = new CReleaser();
    return *s_pReleaser;
}

SBlockHead* HeadOf(unsigned char* pData)
{
    return reinterpret_cast<SBlockHead*>(pData - c_nHeadRoom);
}

unsigned char* MapPixels(size_t nSize)
{
    // A block given back on the releasing thread is gone before a new one
    // is taken.
    if (CReleaser* pReleaser = g_pReleaser.load())
        pReleaser->Drain();
    const size_t nMapped = nSize + c_nHeadRoom;
    void* pBase = mmap(nullptr, nMapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pBase == MAP_FAILED)
        return nullptr;
    kel::PopulateForWriting(pBase, nMapped);
    unsigned char* pData = static_cast<unsigned char*>(pBase) + c_nHeadRoom;
    *HeadOf(pData) = SBlockHead{pBase, nMapped, c_nBlockMagic};
    return pData;
}

unsigned char* AllocatePixels(uint64_t nBytes, bool bClear)
{
    // One byte at least, so that every image, even an empty one, has a block
    // address that a lock of 0 rows can return.
    const size_t nSize = nBytes != 0 ? static_cast<size_t>(nBytes) : 1;
    // Fresh mappings are zero-filled, as calloc leaves fresh pages to the
    // kernel's zero fill instead of writing them.
    if (nSize >= c_nMappedFrom) {
        if (unsigned char* pData = MapPixels(nSize))
            return pData;
    }
    void* pBase = bClear ? std::calloc(nSize + c_nHeadRoom, 1) : std::malloc(nSize + c_nHeadRoom);
    if (pBase == nullptr)
        throw std::bad_alloc();
    unsigned char* pData = static_cast<unsigned char*>(pBase) + c_nHeadRoom;
    *HeadOf(pData) = SBlockHead{pBase, 0, c_nBlockMagic};
    return pData;
}

void FreePixels(unsigned char* pData)
{
    if (pData == nullptr)
        return;
    const SBlockHead head = *HeadOf(pData);
    KEL_ASSERT(head.nMagic == c_nBlockMagic);
    if (head.nMapped != 0 && g_bBackgroundRelease.load())
        Releaser().Release(head.pBase, head.nMapped);
    else if (head.nMapped != 0)
        munmap(head.pBase, head.nMapped);
    else
        std::free(head.pBase);
}

// A caller that writes every row writes only the pixels: the alignment bytes
// behind them are zeroed here, so that nothing that copies or compares whole
// rows ever sees leftover heap bytes.
void ClearRowTails(unsigned char* pData, uint64_t nRowBytes, unsigned nStride, unsigned nHeight)
{
    if (nRowBytes == nStride)
        return;
    for (unsigned y = 0; y < nHeight; ++y)
        std::memset(pData + static_cast<size_t>(y) * nStride + nRowBytes, 0, nStride - nRowBytes);
}

std::recursive_mutex& LuaMutex()
{
    static std::recursive_mutex s_mutex;
    return s_mutex;
}

} // namespace

namespace kel {

void SetPopulateThreads(unsigned threads) { g_nPopulateThreads.store(std::max(1u, threads)); }

unsigned PopulateThreads() { return g_nPopulateThreads.load(); }

void SetBackgroundRelease(bool enabled)
{
    if (enabled)
        g_pReleaser.store(&Releaser());
    g_bBackgroundRelease.store(enabled);
}

void PopulateForWriting(void* data, size_t size)
{
#ifdef MADV_POPULATE_WRITE
    // Parts of whole pages, one per thread; the calling thread takes the
    // first and any that found no thread.
    const size_t nPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t nPages = (size + nPage - 1) / nPage;
    const unsigned threads =
        static_cast<unsigned>(std::min<size_t>(PopulateThreads(), std::max<size_t>(1, size / c_nPopulatePerThread)));
    unsigned char* pBase = static_cast<unsigned char*>(data);
    auto part = [&](unsigned t) {
        const size_t first = nPages * t / threads * nPage;
        const size_t end = std::min(size, nPages * (t + 1) / threads * nPage);
        if (end > first)
            madvise(pBase + first, end - first, MADV_POPULATE_WRITE);
    };
    RunParts(threads, part);
#else
    (void)data;
    (void)size;
#endif
}

} // namespace kel

BitmapBuffer::BitmapBuffer(unsigned width, unsigned height, unsigned stride, ImageFormat format,
                           int resolution, int yResolution, const kel_palette* palette, bool clear)
    : m_nWidth(width),
      m_nHeight(height),
      m_nStride(stride),
      m_eFormat(format),
      m_nResolution(resolution),
      m_nYResolution(yResolution != 0 ? yResolution : resolution),
      m_pPalette(nullptr),
      m_pMetadata(nullptr),
      m_pData(nullptr),
      m_bLocked(false),
      m_pLockedBlock(nullptr)
{
    if (width != 0 && BitsPerPixel(format) == 0)
        throw std::invalid_argument("image format without a pixel layout");
    if (stride < RowBytes(width, format))
        throw std::invalid_argument("image stride smaller than a row");
    const uint64_t nBytes = static_cast<uint64_t>(stride) * height;
    if (nBytes > c_nMaxImageBytes)
        throw std::invalid_argument("image too large");
    if (palette != nullptr && (palette->nEntries == 0 || palette->nEntries > 256))
        throw std::invalid_argument("palette size outside 1 to 256");

    m_pData = AllocatePixels(nBytes, clear);
    if (!clear)
        ClearRowTails(m_pData, RowBytes(width, format), stride, height);
    if (palette != nullptr) {
        m_pPalette = new (std::nothrow) kel_palette(*palette);
        if (m_pPalette == nullptr) {
            FreePixels(m_pData);
            throw std::bad_alloc();
        }
    }
}

BitmapBuffer::~BitmapBuffer()
{
    delete m_pMetadata;
    delete m_pPalette;
    FreePixels(m_pData);
}

void BitmapBuffer::SetMetadata(SBitmapMetadata* metadata)
{
    if (metadata != m_pMetadata) {
        delete m_pMetadata;
        m_pMetadata = metadata;
    }
}

unsigned char* BitmapBuffer::Lock(unsigned firstRow, unsigned rowCount)
{
    if (m_bLocked || firstRow > m_nHeight || rowCount > m_nHeight - firstRow)
        return nullptr;
    unsigned char* pBlock = Row(firstRow);
    m_bLocked = true;
    m_pLockedBlock = pBlock;
    return pBlock;
}

void BitmapBuffer::Unlock(unsigned char* block)
{
    static_cast<const BitmapBuffer*>(this)->Unlock(static_cast<const unsigned char*>(block));
}

void BitmapBuffer::Unlock(const unsigned char* block) const
{
    // A pointer that is not the locked block is a caller's slip; it must not
    // release the block that is really locked.
    if (m_bLocked && block == m_pLockedBlock) {
        m_bLocked = false;
        m_pLockedBlock = nullptr;
    }
}

void lock_for_Lua()
{
    LuaMutex().lock();
}

void lock_for_Lua_release()
{
    LuaMutex().unlock();
}
