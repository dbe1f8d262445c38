// Loads JPEG files from memory again and again, as defringe's workers load
// them, and prints the wall and CPU time of each load: the best and the
// median of the runs, and the bands the decode was cut into.
//   bench_jpeg_read THREADS RUNS FILE...
// THREADS is the codec threads (SetCodecThreads). Run it against another
// build's library (LD_LIBRARY_PATH) to compare decoders side by side.
#include "CodecThreads.h"
#include "ImageIO.h"
#include "JpegStrips.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

double Seconds(clockid_t clock)
{
    timespec now;
    clock_gettime(clock, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_jpeg_read THREADS RUNS FILE...\n");
        return 2;
    }
    const unsigned nThreads = static_cast<unsigned>(std::atoi(argv[1]));
    const int nRuns = std::max(1, std::atoi(argv[2]));
    kel::imageio::SetCodecThreads(nThreads);
    for (int f = 3; f < argc; ++f) {
        std::ifstream in(argv[f], std::ios::binary);
        const std::vector<unsigned char> vFile((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<double> vWall, vCpu;
        unsigned nBands = 0;
        for (int r = 0; r < nRuns; ++r) {
            kel::imageio::SImageIOError error;
            const double dWall = Seconds(CLOCK_MONOTONIC), dCpu = Seconds(CLOCK_PROCESS_CPUTIME_ID);
            const std::unique_ptr<BitmapBuffer> pImage =
                kel::imageio::LoadImageFromMemory(vFile.data(), vFile.size(), argv[f], {}, &error);
            vWall.push_back(Seconds(CLOCK_MONOTONIC) - dWall);
            vCpu.push_back(Seconds(CLOCK_PROCESS_CPUTIME_ID) - dCpu);
            if (pImage == nullptr) {
                std::fprintf(stderr, "bench_jpeg_read: %s: %s\n", argv[f], error.sMessage.c_str());
                return 1;
            }
            nBands = kel::imageio::JpegBandsOfLastLoad();
        }
        std::vector<double> vSortedWall = vWall, vSortedCpu = vCpu;
        std::sort(vSortedWall.begin(), vSortedWall.end());
        std::sort(vSortedCpu.begin(), vSortedCpu.end());
        std::printf("%s: threads %u bands %u wall ms best %.1f median %.1f cpu ms best %.1f median %.1f\n", argv[f],
                    nThreads, nBands, vSortedWall[0] * 1e3, vSortedWall[vSortedWall.size() / 2] * 1e3,
                    vSortedCpu[0] * 1e3, vSortedCpu[vSortedCpu.size() / 2] * 1e3);
    }
    return 0;
}
