// The channel registration's time on a page, by threads: the measuring
// pass (the plug-in's, on one thread, beside defringe's on 1 to 8 threads,
// their runs taken in turns), the move into a copy (the plug-in's own
// command) and the move in place on 1 to 8 threads (defringe's). Prints
// medians and whether the threads' figures are the plug-in's; asserts
// nothing. A number is a synthetic misregistered A4 scan at that
// resolution; anything else a 24-bit RGB file (bench_make_page's page).
//   bench_registration_threads [DPI | FILE...]   (default: 300 600)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BitmapBuffer.h"
#include "ChannelShift.h"
#include "ImageIO.h"
#include "RegisterPlanes.h"
#include "RegistrationTestPages.h"

namespace {

using Clock = std::chrono::steady_clock;

// Times f runs times and gives the middle time in milliseconds, so one slow run cannot pull the
// result as it would a mean. runs must be at least 1, since an empty vector has no element to
// return. An even count gives the upper of the two middle values.
template <class F>
double MedianMs(int runs, F f)
{
    std::vector<double> v;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        f();
        // The clock is read before push_back stores the value, so growing the vector is not timed.
        v.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Every figure of two measurements, bit for bit.
bool SameFigures(const std::vector<SRegistrationBand>& a, const std::vector<SRegistrationBand>& b)
{
    // Unequal band counts end the comparison here, which keeps b[k] in range below.
    if (a.size() != b.size())
        return false;
    for (size_t k = 0; k < a.size(); ++k)
        for (int p = 0; p < 2; ++p) {
            const SPlaneShift &x = a[k].aPlanes[p], &y = b[k].aPlanes[p];
            // The doubles are gathered into arrays so that memcmp sees only their bits and no
            // struct padding. Unlike ==, this tells 0.0 from -0.0 and accepts two NaNs with the
            // same bits.
            const double ax[] = {x.dX, x.dY, x.dConfidence, x.dAppliedX, x.dAppliedY};
            const double ay[] = {y.dX, y.dY, y.dConfidence, y.dAppliedX, y.dAppliedY};
            if (std::memcmp(ax, ay, sizeof ax) != 0 || x.nTiles != y.nTiles || x.bMeasured != y.bMeasured ||
                x.bConfident != y.bConfident || x.bApplied != y.bApplied || a[k].nTop != b[k].nTop ||
                a[k].nRows != b[k].nRows)
                return false;
        }
    return true;
}

// Odd, so the median is a real middle value: of 7 sorted times, index 3 has three on either side.
constexpr int c_nRuns = 7;

// Takes 24-bit RGB only, as the buffers made here have that format and the original's stride. The
// original is only read; page is the scratch copy that the in-place moves overwrite.
void Run(const char* szName, const BitmapBuffer& original)
{
    const unsigned width = original.Width(), height = original.Height(), stride = original.Stride();
    const size_t bytes = size_t(stride) * height;
    BitmapBuffer page(width, height, stride, eImageFormatRGB24, original.Resolution(), original.YResolution(), nullptr,
                      false);
    std::memcpy(page.Data(), original.Data(), bytes);

    CChannelShift shift;
    // The plug-in's pass: each band with the rows it is given, in turn.
    const auto measure = [&] {
        // Create is inside the timed pass, so its set-up counts towards the measuring time, as
        // does Plan after the last band.
        shift.Create(width, height, original.Resolution(), original.YResolution(), CChannelShift::eModeAuto);
        for (unsigned k = 0; k < shift.BandCount(); ++k) {
            unsigned first, count;
            shift.MeasureRows(k, &first, &count);
            shift.Measure(k, original.Row(first), first, count, stride);
        }
        shift.Plan();
    };
    const double measured = MedianMs(c_nRuns, measure);
    // A copy, because the serial passes below run measure on shift again. It stays fixed as the
    // reference for SameFigures and as the input of every in-place move.
    const std::vector<SRegistrationBand> plan = shift.Bands();
    // The copy is made anew each run, as the command makes its output.
    const double copied = MedianMs(c_nRuns, [&] {
        std::unique_ptr<BitmapBuffer> out(new BitmapBuffer(width, height, stride, eImageFormatRGB24,
                                                           original.Resolution(), original.YResolution(), nullptr,
                                                           false));
        // Each band is offered the whole source page but writes from its own nTop. Allocating and
        // freeing the output both fall within the timed call.
        for (unsigned k = 0; k < shift.BandCount(); ++k)
            shift.Resample(k, original.Data(), 0, height, stride, out->Row(shift.Bands()[k].nTop), out->Stride());
    });
    std::printf("%s (%u x %u), %u of %u bands moved: measuring %.1f ms (one thread), move into a copy %.1f ms\n",
                szName, width, height,
                static_cast<unsigned>(std::count_if(plan.begin(), plan.end(),
                                                    [](const SRegistrationBand& b) {
                                                        // A band counts as moved when at least one of its
                                                        // two planes is applied.
                                                        return b.aPlanes[0].bApplied || b.aPlanes[1].bApplied;
                                                    })),
                static_cast<unsigned>(plan.size()), measured, copied);
    std::printf("  threads  measuring: serial ms  threads ms  speed-up  figures  move in place ms  speed-up"
                "  measuring + move ms\n");
    // The one-thread move time, set in the loop's first round and the base of the move's speed-up:
    // 40 ms on one thread and 10 ms on four give 4.00. The measuring speed-up instead compares
    // with the serial pass timed in the same round.
    double one = 0;
    for (unsigned threads = 1; threads <= 8; ++threads) {
        // The serial pass and the threads' in turns, under the same load.
        std::vector<double> serial, threaded;
        bool same = true;
        for (int i = 0; i < c_nRuns; ++i) {
            auto t0 = Clock::now();
            measure();
            serial.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            // A new object for each run, built before the clock starts, so no figures carry over
            // from the run before.
            CChannelShift mine;
            const char* failure = nullptr;
            t0 = Clock::now();
            kel::tools::MeasureShifts(original, CChannelShift::eModeAuto, threads, nullptr, &mine, &failure);
            threaded.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            // Compared after the time is taken; a single differing run makes the whole row read
            // DIFFER.
            same = same && SameFigures(plan, mine.Bands());
        }
        std::sort(serial.begin(), serial.end());
        std::sort(threaded.begin(), threaded.end());
        const double serialMs = serial[serial.size() / 2], threadedMs = threaded[threaded.size() / 2];
        // The same page each run, its bytes put back untimed.
        std::vector<double> times;
        for (int i = 0; i < c_nRuns; ++i) {
            // The move overwrites its own input, so without this copy the second run would shift
            // planes that had already been shifted.
            std::memcpy(page.Data(), original.Data(), bytes);
            const char* failure = nullptr;
            const auto t0 = Clock::now();
            kel::tools::MovePlanesInPlace(page, plan, threads, nullptr, &failure);
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        std::sort(times.begin(), times.end());
        const double net = times[times.size() / 2];
        if (threads == 1)
            one = net;
        // The last column adds two medians; the two steps are not timed together. A zero time
        // prints a speed-up of 0.00 rather than dividing by it.
        std::printf("  %7u  %18.2f  %10.2f  %8.2f  %7s  %16.1f  %8.2f  %19.1f\n", threads, serialMs, threadedMs,
                    threadedMs > 0 ? serialMs / threadedMs : 0.0, same ? "same" : "DIFFER", net,
                    net > 0 ? one / net : 0.0, threadedMs + net);
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> pages;
    for (int i = 1; i < argc; ++i)
        pages.push_back(argv[i]);
    if (pages.empty())
        pages = {"300", "600"};
    for (const std::string& name : pages) {
        char* end = nullptr;
        const long dpi = std::strtol(name.c_str(), &end, 10);
        // Only a positive number that fills the whole argument is a resolution: "300" is, while
        // "300.png", "0" and "-300" are taken as file names.
        if (end != name.c_str() && *end == '\0' && dpi > 0) {
            registrationtest::SScanSetup setup;
            // The size is cut to whole pixels: 150 dpi gives 1240 x 1753 from 1240.5 x 1753.5,
            // with a scale of 0.5.
            setup.nWidth = static_cast<unsigned>(8.27 * dpi);
            setup.nHeight = static_cast<unsigned>(11.69 * dpi);
            setup.dScale = dpi / 300.0;
            setup.red = registrationtest::Constant(0.25, 1.0);
            setup.blue = registrationtest::Constant(-0.25, -1.0);
            const registrationtest::SPage scan = registrationtest::Render(setup);
            BitmapBuffer page(scan.nWidth, scan.nHeight, scan.nStride, eImageFormatRGB24, static_cast<int>(dpi),
                              static_cast<int>(dpi), nullptr, false);
            // One copy is enough because page was made with the scan's own stride.
            std::memcpy(page.Data(), scan.vBytes.data(), size_t(scan.nStride) * scan.nHeight);
            Run(("A4 " + name + " dpi").c_str(), page);
            continue;
        }
        kel::imageio::SImageIOError error;
        const std::unique_ptr<BitmapBuffer> image = kel::imageio::LoadImage(name, kel::imageio::SLoadOptions(), &error);
        // The null test comes first, as Format needs an image. Either failure ends the program, so
        // later arguments are not run.
        if (!image || image->Format() != eImageFormatRGB24) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), image ? "not 24-bit RGB" : error.sMessage.c_str());
            return 1;
        }
        Run(name.c_str(), *image);
    }
    return 0;
}
