// The filter alone on threads, as defringe's workers run it (ParallelFilter.h),
// on the filter benchmark's A4 pages at 150, 300 and 600 dpi, side by side
// with the plug-in's own loop on one thread (the same bands, one filter).
//   bench_fringe_threads [--benchmark_filter=dpi:600]
// Counters: MPix/s; x_plugin = how many times faster than the plug-in's
// loop on the same page, measured in the same run; threads = threads used.
// Pin it to as many free CPUs as the largest thread count, e.g.
//   taskset -c 4-11 build-release/bin/bench_fringe_threads
#include "FringeTestImages.h"
#include "ImageFringeRemoval.h"
#include "ParallelFilter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>

namespace {

using CClock = std::chrono::steady_clock;

struct SPage {
    fringetest::SImage input;
    fringetest::SImage output;
};

double Seconds(CClock::time_point start)
{
    return std::chrono::duration<double>(CClock::now() - start).count();
}

// A4 is 8.27 x 11.69 inches; the pages of bench_fringe_filter.
SPage& Page(uint32_t nResolution)
{
    static std::map<uint32_t, SPage> s_mPages;
    auto it = s_mPages.find(nResolution);
    if (it == s_mPages.end()) {
        const unsigned long nWidth = static_cast<unsigned long>(8.27 * nResolution);
        const unsigned long nHeight = static_cast<unsigned long>(11.69 * nResolution);
        const unsigned nScale = std::max(1u, nResolution / 100);
        SPage page{fringetest::MakeFringedPage(nWidth, nHeight, ImageWidthBytes(nWidth, 24, 4), 42, nScale,
                                               nScale >= 6 ? 2 : 1),
                   {}};
        page.output = page.input;
        it = s_mPages.emplace(nResolution, std::move(page)).first;
    }
    return it->second;
}

// The plug-in's loop: the page in bands of its height, one filter, then the flush.
void PluginLoop(SPage& page, uint32_t nResolution)
{
    const fringetest::SImage& in = page.input;
    CImageFringeRemoval filter;
    filter.Create(nResolution, 4);
    const unsigned long nBand = kelFringeBandHeight(static_cast<uint32_t>(in.m_nHeight));
    uint8_t* pOut = page.output.m_vBytes.data();
    for (unsigned long y = 0; y < in.m_nHeight; y += nBand)
        pOut += filter.Apply(in.m_nWidth, std::min(nBand, in.m_nHeight - y), 24, in.row(y), eFilterStageNext, pOut);
    filter.Apply(in.m_nWidth, 0, 24, nullptr, eFilterStageLast, pOut);
}

void Threads(SPage& page, uint32_t nResolution, unsigned nThreads)
{
    kel::tools::SFringeImage image;
    image.pSource = page.input.m_vBytes.data();
    image.nSourceStride = page.input.m_nRowBytes;
    image.pTarget = page.output.m_vBytes.data();
    image.nTargetStride = page.output.m_nRowBytes;
    image.nWidth = page.input.m_nWidth;
    image.nHeight = page.input.m_nHeight;
    image.nResolution = nResolution;
    image.nPadding = 4;
    kel::tools::FilterFringeBands(image, kel::tools::PlanFringeBands(image.nHeight, nThreads), nThreads,
                                  [](unsigned long) { return true; });
}

void BM_FringeThreadsA4(benchmark::State& state)
{
    const uint32_t nResolution = static_cast<uint32_t>(state.range(0));
    const unsigned nThreads = static_cast<unsigned>(state.range(1));
    SPage& page = Page(nResolution);
    double dThreads = 0.0, dPlugin = 0.0;
    for (auto _ : state) {
        CClock::time_point start = CClock::now();
        Threads(page, nResolution, nThreads);
        benchmark::ClobberMemory();
        const double dThis = Seconds(start);
        dThreads += dThis;
        state.SetIterationTime(dThis);
        // The peer in the same moments.
        start = CClock::now();
        PluginLoop(page, nResolution);
        benchmark::ClobberMemory();
        dPlugin += Seconds(start);
    }
    const double dMPix = static_cast<double>(page.input.m_nWidth) * page.input.m_nHeight / 1e6;
    const double dIterations = static_cast<double>(state.iterations());
    state.counters["MPix/s"] = dMPix * dIterations / dThreads;
    state.counters["plugin_MPix/s"] = dMPix * dIterations / dPlugin;
    state.counters["x_plugin"] = dPlugin / dThreads;
    state.counters["threads"] = nThreads;
}

BENCHMARK(BM_FringeThreadsA4)
    ->ArgNames({"dpi", "threads"})
    ->ArgsProduct({{150, 300, 600}, {1, 2, 3, 4, 5, 6, 7, 8}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
