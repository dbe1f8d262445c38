// Work cut into parts, each on a thread of its own where one can be had.
#ifndef KEL_THREAD_PARTS_H
#define KEL_THREAD_PARTS_H

#include <exception>
#include <thread>
#include <vector>

namespace kel {

// Runs part(0) .. part(parts - 1) and returns when all have run: part 0 on
// the calling thread, the others on threads of their own; the parts that
// find no thread (none could be started) run on the calling thread after
// part 0. part must not throw.
template <typename TPart>
void RunParts(unsigned parts, const TPart& part)
{
    std::vector<std::thread> pool;
    unsigned started = 1;
    try {
        pool.reserve(parts > 1 ? parts - 1 : 0);
        for (; started < parts; ++started)
            pool.emplace_back([&part, started] { part(started); });
    } catch (const std::exception&) {
        // The parts without a thread run here.
    }
    if (parts > 0)
        part(0);
    for (unsigned t = started; t < parts; ++t)
        part(t);
    for (std::thread& t : pool)
        t.join();
}

} // namespace kel

#endif // KEL_THREAD_PARTS_H
