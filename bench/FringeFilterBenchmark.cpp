// Throughput of the fringe removal filter on the sample-page generator's A4
// pages at 150, 300 and 600 dpi, fed in the plug-in's bands, side by side
// with its two peers on the same page in the same run: a memcpy of the page
// (the floor) and the plain whole-image oracle (what the filter replaces).
//   bench_fringe_filter [--benchmark_filter=600]
// Counters: MPix/s of the filter, of memcpy and of the oracle; x_oracle =
// how many times the oracle's time the filter is faster; x_memcpy = the
// filter's time in memcpys of the page; heap_KiB = the filter's own memory.
#include "FringeOracle.h"
#include "FringeTestImages.h"
#include "ImageFringeRemoval.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>

namespace {

using CClock = std::chrono::steady_clock;

struct SPage {
    uint32_t nResolution;
    fringetest::SImage input;
    fringetest::SImage output;
    fringetest::SImage copy;
    double dOracleSeconds;  // one run of the oracle, measured once
};

double Seconds(CClock::time_point start)
{
    return std::chrono::duration<double>(CClock::now() - start).count();
}

// A4 is 8.27 x 11.69 inches. Pages are made once per resolution.
SPage& Page(uint32_t nResolution)
{
    static std::map<uint32_t, SPage> s_mPages;
    auto it = s_mPages.find(nResolution);
    if (it == s_mPages.end()) {
        const unsigned long nWidth = static_cast<unsigned long>(8.27 * nResolution);
        const unsigned long nHeight = static_cast<unsigned long>(11.69 * nResolution);
        const unsigned nScale = std::max(1u, nResolution / 100);
        SPage page{nResolution,
                   fringetest::MakeFringedPage(nWidth, nHeight, ImageWidthBytes(nWidth, 24, 4), 42, nScale,
                                               nScale >= 6 ? 2 : 1),
                   {}, {}, 0.0};
        page.output = page.input;
        page.copy = page.input;
        // The oracle's best of a few runs (one at 600 dpi, where it takes seconds).
        page.dOracleSeconds = 1e30;
        for (int k = 0; k < (nResolution >= 600 ? 1 : 3); ++k) {
            const CClock::time_point start = CClock::now();
            const fringetest::SImage oracle = fringetest::ReferenceFilter(page.input, nResolution);
            page.dOracleSeconds = std::min(page.dOracleSeconds, Seconds(start));
            benchmark::DoNotOptimize(oracle.m_vBytes.data());
        }
        it = s_mPages.emplace(nResolution, std::move(page)).first;
    }
    return it->second;
}

// The page in bands of the plug-in's height, then the flush; returns the
// most memory the filter held.
size_t FilterPage(SPage& page, CImageFringeRemoval::EKernel eKernel)
{
    const fringetest::SImage& in = page.input;
    CImageFringeRemoval filter;
    filter.SelectKernel(eKernel);
    filter.Create(page.nResolution, 4);
    const unsigned long nBand = kelFringeBandHeight(static_cast<uint32_t>(in.m_nHeight));
    uint8_t* pOut = page.output.m_vBytes.data();
    size_t nMemory = 0;
    for (unsigned long y = 0; y < in.m_nHeight; y += nBand) {
        pOut += filter.Apply(in.m_nWidth, std::min(nBand, in.m_nHeight - y), 24, in.row(y), eFilterStageNext, pOut);
        nMemory = std::max(nMemory, filter.GetMemoryBytes());
    }
    filter.Apply(in.m_nWidth, 0, 24, nullptr, eFilterStageLast, pOut);
    return nMemory;
}

// The filter is what the benchmark times; every iteration also copies the
// page once, so that the memcpy figure comes from the same moments.
void RunFilter(benchmark::State& state, CImageFringeRemoval::EKernel eKernel)
{
    CImageFringeRemoval probe;
    if (!probe.SelectKernel(eKernel)) {
        state.SkipWithError("this CPU lacks the kernel");
        return;
    }
    SPage& page = Page(static_cast<uint32_t>(state.range(0)));
    double dFilter = 0.0;
    double dCopy = 0.0;
    size_t nMemory = 0;
    for (auto _ : state) {
        CClock::time_point start = CClock::now();
        nMemory = FilterPage(page, eKernel);
        benchmark::DoNotOptimize(page.output.m_vBytes.data());
        benchmark::ClobberMemory();
        const double dThis = Seconds(start);
        dFilter += dThis;
        state.SetIterationTime(dThis);
        start = CClock::now();
        std::memcpy(page.copy.m_vBytes.data(), page.input.m_vBytes.data(), page.input.m_vBytes.size());
        benchmark::ClobberMemory();
        dCopy += Seconds(start);
    }
    CImageFringeRemoval chosen;
    chosen.SelectKernel(eKernel);
    chosen.Create(page.nResolution, 4);
    state.SetLabel(fringetest::KernelName(chosen.GetKernel()));

    const double dMPix = static_cast<double>(page.input.m_nWidth) * page.input.m_nHeight / 1e6;
    const double dIterations = static_cast<double>(state.iterations());
    const double dFilterSeconds = dFilter / dIterations;
    const double dCopySeconds = dCopy / dIterations;
    state.counters["MPix/s"] = dMPix / dFilterSeconds;
    state.counters["memcpy_MPix/s"] = dMPix / dCopySeconds;
    state.counters["oracle_MPix/s"] = dMPix / page.dOracleSeconds;
    state.counters["x_oracle"] = page.dOracleSeconds / dFilterSeconds;
    state.counters["x_memcpy"] = dFilterSeconds / dCopySeconds;
    state.counters["heap_KiB"] = static_cast<double>(nMemory) / 1024.0;
    state.counters["corrected_%"] = 100.0 * fringetest::CountChangedPixels(page.input, page.output) /
                                    (static_cast<double>(page.input.m_nWidth) * page.input.m_nHeight);
}

void BM_FringeFilterA4(benchmark::State& state)
{
    RunFilter(state, CImageFringeRemoval::eKernelAuto);
}

// The baseline kernel that every x86-64 CPU runs.
void BM_FringeFilterA4_SSE2(benchmark::State& state)
{
    RunFilter(state, CImageFringeRemoval::eKernelSSE2);
}

// The kernels of the wider instruction sets, beside the one chosen.
void BM_FringeFilterA4_AVX2(benchmark::State& state)
{
    RunFilter(state, CImageFringeRemoval::eKernelAVX2);
}

void BM_FringeFilterA4_AVX512(benchmark::State& state)
{
    RunFilter(state, CImageFringeRemoval::eKernelAVX512);
}

BENCHMARK(BM_FringeFilterA4)->ArgName("dpi")->Arg(150)->Arg(300)->Arg(600)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FringeFilterA4_SSE2)->ArgName("dpi")->Arg(150)->Arg(300)->Arg(600)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FringeFilterA4_AVX2)->ArgName("dpi")->Arg(150)->Arg(300)->Arg(600)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FringeFilterA4_AVX512)->ArgName("dpi")->Arg(150)->Arg(300)->Arg(600)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
