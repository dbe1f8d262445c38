// Throughput of the fringe removal filter on a synthetic scanned A4 page,
// fed in bands of a fiftieth of the page as the plug-in does.
//   bench_fringe_filter [--benchmark_filter=600]
#include "FringeTestImages.h"
#include "ImageFringeRemoval.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>

namespace {

struct SPage {
    uint32_t nResolution;
    fringetest::SImage input;
    fringetest::SImage output;
};

// A4 is 8.27 x 11.69 inches. Pages are made once per resolution.
SPage& Page(uint32_t nResolution)
{
    static std::map<uint32_t, SPage> s_mPages;
    auto it = s_mPages.find(nResolution);
    if (it == s_mPages.end()) {
        const unsigned long nWidth = static_cast<unsigned long>(8.27 * nResolution);
        const unsigned long nHeight = static_cast<unsigned long>(11.69 * nResolution);
        const unsigned nScale = nResolution / 100;
        SPage page{nResolution,
                   fringetest::MakeFringedPage(nWidth, nHeight, ImageWidthBytes(nWidth, 24, 4), 42, nScale,
                                               nScale >= 6 ? 2 : 1),
                   {}};
        page.output = page.input;
        it = s_mPages.emplace(nResolution, std::move(page)).first;
    }
    return it->second;
}

void FilterPage(SPage& page)
{
    const fringetest::SImage& in = page.input;
    CImageFringeRemoval filter;
    filter.Create(page.nResolution, 4);
    const unsigned long nBand = in.m_nHeight / 50 > 7 ? in.m_nHeight / 50 : in.m_nHeight;
    uint8_t* pOut = page.output.m_vBytes.data();
    for (unsigned long y = 0; y < in.m_nHeight; y += nBand)
        pOut += filter.Apply(in.m_nWidth, std::min(nBand, in.m_nHeight - y), 24, in.row(y), eFilterStageNext, pOut);
    filter.Apply(in.m_nWidth, 0, 24, nullptr, eFilterStageLast, pOut);
}

void SetCounters(benchmark::State& state, const SPage& page)
{
    const double dPixels = static_cast<double>(page.input.m_nWidth) * page.input.m_nHeight;
    state.counters["MPix/s"] = benchmark::Counter(dPixels / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["MPix"] = dPixels / 1e6;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.input.m_vBytes.size()));
}

void BM_FringeFilterA4(benchmark::State& state)
{
    SPage& page = Page(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        FilterPage(page);
        benchmark::DoNotOptimize(page.output.m_vBytes.data());
        benchmark::ClobberMemory();
    }
    SetCounters(state, page);
    state.counters["corrected %"] =
        100.0 * fringetest::CountChangedPixels(page.input, page.output) /
        (static_cast<double>(page.input.m_nWidth) * page.input.m_nHeight);
}

// The floor: copying the page, which the filter cannot beat.
void BM_CopyA4(benchmark::State& state)
{
    SPage& page = Page(static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        std::memcpy(page.output.m_vBytes.data(), page.input.m_vBytes.data(), page.input.m_vBytes.size());
        benchmark::ClobberMemory();
    }
    SetCounters(state, page);
}

BENCHMARK(BM_FringeFilterA4)->ArgName("dpi")->Arg(200)->Arg(300)->Arg(600)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyA4)->ArgName("dpi")->Arg(200)->Arg(300)->Arg(600)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
