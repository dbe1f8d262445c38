/*
 * Keeps one process-wide thread count, atomic so that threads may share it, and raises 0 to 1.
 */
#include "CodecThreads.h"

#include <algorithm>
#include <atomic>

namespace kel {
namespace imageio {

namespace {
std::atomic<unsigned> g_nCodecThreads{1};
} // namespace

void SetCodecThreads(unsigned threads)
{
    g_nCodecThreads = std::max(1u, threads);
}

unsigned CodecThreads()
{
    return g_nCodecThreads;
}

} // namespace imageio
} // namespace kel
