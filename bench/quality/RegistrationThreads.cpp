// The channel registration's time on an A4 scan, by threads: the measuring
// pass (the plug-in's, on one thread), the move into a copy (the plug-in's
// own command) and the move in place on 1 to 8 threads (defringe's). Prints
// medians; asserts nothing.
//   bench_registration_threads [DPI...]   (default: 300 600)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "BitmapBuffer.h"
#include "ChannelShift.h"
#include "RegisterPlanes.h"
#include "RegistrationTestPages.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double MedianMs(int runs, F f)
{
    std::vector<double> v;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        f();
        v.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<int> dpis;
    for (int i = 1; i < argc; ++i)
        dpis.push_back(std::atoi(argv[i]));
    if (dpis.empty())
        dpis = {300, 600};
    const int runs = 5;
    for (const int dpi : dpis) {
        registrationtest::SScanSetup setup;
        setup.nWidth = static_cast<unsigned>(8.27 * dpi);
        setup.nHeight = static_cast<unsigned>(11.69 * dpi);
        setup.dScale = dpi / 300.0;
        setup.red = registrationtest::Constant(0.25, 1.0);
        setup.blue = registrationtest::Constant(-0.25, -1.0);
        const registrationtest::SPage scan = registrationtest::Render(setup);
        BitmapBuffer page(scan.nWidth, scan.nHeight, scan.nStride, eImageFormatRGB24, dpi, dpi, nullptr, false);
        const size_t bytes = size_t(scan.nStride) * scan.nHeight;
        std::memcpy(page.Data(), scan.vBytes.data(), bytes);

        CChannelShift shift;
        const auto measure = [&] {
            shift.Create(scan.nWidth, scan.nHeight, dpi, dpi, CChannelShift::eModeAuto);
            for (unsigned k = 0; k < shift.BandCount(); ++k) {
                const SRegistrationBand& band = shift.Bands()[k];
                const unsigned m = shift.MeasureMargin();
                const unsigned first = band.nTop > m ? band.nTop - m : 0;
                const unsigned end = std::min(band.nTop + band.nRows + m, scan.nHeight);
                shift.Measure(k, scan.vBytes.data() + size_t(first) * scan.nStride, first, end - first, scan.nStride);
            }
            shift.Plan();
        };
        const double measured = MedianMs(runs, measure);
        const std::vector<SRegistrationBand> plan = shift.Bands();
        // The copy is made anew each run, as the command makes its output.
        const double copied = MedianMs(runs, [&] {
            std::unique_ptr<BitmapBuffer> out(new BitmapBuffer(scan.nWidth, scan.nHeight, scan.nStride,
                                                               eImageFormatRGB24, dpi, dpi, nullptr, false));
            for (unsigned k = 0; k < shift.BandCount(); ++k)
                shift.Resample(k, scan.vBytes.data(), 0, scan.nHeight, scan.nStride, out->Row(shift.Bands()[k].nTop),
                               out->Stride());
        });
        std::printf("A4 %d dpi (%u x %u), %u of %u bands moved: measuring %.1f ms (one thread), "
                    "move into a copy %.1f ms\n",
                    dpi, scan.nWidth, scan.nHeight,
                    static_cast<unsigned>(std::count_if(plan.begin(), plan.end(),
                                                        [](const SRegistrationBand& b) {
                                                            return b.aPlanes[0].bApplied || b.aPlanes[1].bApplied;
                                                        })),
                    static_cast<unsigned>(plan.size()), measured, copied);
        std::printf("  threads  move in place ms  speed-up  measuring + move ms\n");
        double one = 0;
        for (unsigned threads = 1; threads <= 8; ++threads) {
            // The same page each run, its bytes put back untimed.
            std::vector<double> times;
            for (int i = 0; i < runs; ++i) {
                std::memcpy(page.Data(), scan.vBytes.data(), bytes);
                const char* failure = nullptr;
                const auto t0 = Clock::now();
                kel::tools::MovePlanesInPlace(page, plan, threads, nullptr, &failure);
                times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
            std::sort(times.begin(), times.end());
            const double net = times[times.size() / 2];
            if (threads == 1)
                one = net;
            std::printf("  %7u  %16.1f  %8.2f  %19.1f\n", threads, net, net > 0 ? one / net : 0.0, measured + net);
        }
    }
    return 0;
}
