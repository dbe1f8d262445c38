/*
 * Keeps two process-wide settings in atomics, so that threads may set and read them without a
 * lock; a thread count of 0 is stored as 1.
 */
#include "CodecThreads.h"

#include <algorithm>
#include <atomic>

namespace kel {
namespace imageio {

namespace {
std::atomic<unsigned> g_nCodecThreads{1};
std::atomic<bool> g_bCodecThreadsShared{false};
} // namespace

void SetCodecThreads(unsigned threads)
{
    g_nCodecThreads = std::max(1u, threads);
}

unsigned CodecThreads()
{
    return g_nCodecThreads;
}

void SetCodecThreadsShared(bool shared)
{
    g_bCodecThreadsShared = shared;
}

bool CodecThreadsShared()
{
    return g_bCodecThreadsShared;
}

} // namespace imageio
} // namespace kel
