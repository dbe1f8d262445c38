// The filter's own memory depends on the width only: a page and the same
// page twice as high take the same peak of heap, counted at every allocation.
// A program of its own, since it replaces the global operator new.
#include "FringeTestImages.h"
#include "ImageFringeRemoval.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

size_t s_nLive = 0;
size_t s_nPeak = 0;
bool s_bCounting = false;

} // namespace

void* operator new(size_t nBytes)
{
    // The size is kept in front of the block, so that delete can count it.
    void* p = std::malloc(nBytes + 16);
    if (p == nullptr)
        throw std::bad_alloc();
    *static_cast<size_t*>(p) = nBytes;
    if (s_bCounting) {
        s_nLive += nBytes;
        s_nPeak = std::max(s_nPeak, s_nLive);
    }
    return static_cast<char*>(p) + 16;
}

void* operator new[](size_t nBytes)
{
    return operator new(nBytes);
}

// Not inlined: seen through, the read in front of the block looks out of
// bounds to the compiler.
__attribute__((noinline)) void operator delete(void* p) noexcept
{
    if (p == nullptr)
        return;
    void* pBlock = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) - 16);
    if (s_bCounting)
        s_nLive -= std::min(s_nLive, *static_cast<size_t*>(pBlock));
    std::free(pBlock);
}

void operator delete[](void* p) noexcept
{
    operator delete(p);
}

void operator delete(void* p, size_t) noexcept
{
    operator delete(p);
}

void operator delete[](void* p, size_t) noexcept
{
    operator delete(p);
}

namespace {

// Peak heap of one filter streaming the image in bands, as the plug-in does.
size_t PeakOfFiltering(const fringetest::SImage& input, uint32_t nResolution, fringetest::SImage& output,
                       size_t* pReported)
{
    s_nLive = 0;
    s_nPeak = 0;
    *pReported = 0;
    s_bCounting = true;
    {
        CImageFringeRemoval filter;
        filter.Create(nResolution, 4);
        const uint32_t nBand = kelFringeBandHeight(static_cast<uint32_t>(input.m_nHeight));
        uint8_t* pOut = output.m_vBytes.data();
        for (unsigned long y = 0; y < input.m_nHeight; y += nBand) {
            pOut += filter.Apply(input.m_nWidth, std::min<unsigned long>(nBand, input.m_nHeight - y), 24, input.row(y),
                                 eFilterStageNext, pOut);
            *pReported = std::max(*pReported, filter.GetMemoryBytes());
        }
        filter.Apply(input.m_nWidth, 0, 24, nullptr, eFilterStageLast, pOut);
    }
    s_bCounting = false;
    return s_nPeak;
}

TEST(FringeMemoryTest, APageTwiceAsHighTakesTheSameMemory)
{
    for (const fringetest::SConfig& config : fringetest::c_aConfigs) {
        const unsigned long nWidth = 827;
        const fringetest::SImage page = fringetest::MakeFringedPage(nWidth, 1169, ImageWidthBytes(nWidth, 24, 4), 5, 3);
        const fringetest::SImage tall = fringetest::MakeFringedPage(nWidth, 2338, ImageWidthBytes(nWidth, 24, 4), 5, 3);
        fringetest::SImage pageOut = page;
        fringetest::SImage tallOut = tall;
        size_t nPageReported, nTallReported;
        const size_t nPage = PeakOfFiltering(page, config.nResolution, pageOut, &nPageReported);
        const size_t nTall = PeakOfFiltering(tall, config.nResolution, tallOut, &nTallReported);
        EXPECT_EQ(nPage, nTall) << config.nResolution << " dpi";
        EXPECT_GT(nPage, 0u);
        // Well below one row of the image per window row in YIQ doubles.
        EXPECT_LT(nPage, (2 * config.nHalfSize + 1) * nWidth * 24) << config.nResolution << " dpi";
        EXPECT_EQ(nPageReported, nPage) << "GetMemoryBytes counts what the filter holds";
        std::printf("%u dpi, %lu pixels wide: %zu bytes for %lu rows, %zu bytes for %lu rows\n", config.nResolution,
                    nWidth, nPage, page.m_nHeight, nTall, tall.m_nHeight);
    }
}

} // namespace
