/*
 * Loads and saves images through imageio, reporting errors as non-fatal test failures, so callers
 * still receive a null pointer or empty path to check; also builds defringe command lines and
 * reads the CPU affinity mask.
 */
#include "ToolTestSupport.h"

#include "ImageIO.h"

#include <sched.h>

#include <algorithm>
#include <cstring>

namespace kel {
namespace test {

std::vector<int> OwnCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> v;
    // Pid 0 means the calling thread; if the call fails, the list stays empty.
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set))
                v.push_back(cpu);
    return v;
}

std::unique_ptr<BitmapBuffer> LoadImageFile(const std::string& path)
{
    imageio::SImageIOError error;
    auto image = imageio::LoadImage(path, imageio::SLoadOptions(), &error);
    EXPECT_TRUE(image) << error.sMessage;
    return image;
}

std::string MakeLargePage(const CTempDir& dir, unsigned width, unsigned height)
{
    const auto tile = LoadImageFile(KEL_TEST_SAMPLE_PAGE);
    if (!tile)
        return "";
    BitmapBuffer page(width, height, width * 3, eImageFormatRGB24, 300, 0, nullptr, false);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; x += tile->Width()) {
            // The last tile is cut at the page's right edge: a 400-pixel tile on a 1000-pixel page
            // copies 400, 400, then 200.
            const unsigned n = std::min(tile->Width(), width - x);
            // Source rows repeat by modulo; the tile must hold three bytes per pixel, like the
            // page.
            std::memcpy(page.Row(y) + 3 * x, tile->Row(y % tile->Height()), 3 * n);
        }
    const std::string path = dir.file("large.ppm");
    imageio::SImageIOError error;
    const bool bSaved = imageio::SaveImage(page, path, imageio::SSaveOptions(), &error);
    EXPECT_TRUE(bSaved) << error.sMessage;
    return bSaved ? path : "";
}

// The paths come from the test executable's own definitions.
std::vector<std::string> CDefringeFixture::Tool(std::vector<std::string> args)
{
    args.insert(args.begin(), {KEL_TEST_DEFRINGE, "--plugin", KEL_TEST_PLUGIN});
    return args;
}

} // namespace test
} // namespace kel
