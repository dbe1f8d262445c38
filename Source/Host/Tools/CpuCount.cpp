/*
 * Works out how many CPUs to use from the affinity mask, from the online count when the mask gives
 * none, and from the control group quota as an upper bound. UsableCpuCount combines them;
 * CgroupLimit finds the group's quota files and hands their text to the two parsers, where 0 means
 * no limit. An unreadable file comes through as empty text and so also ends as no limit.
 */
#include "CpuCount.h"

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kel {
namespace tools {

namespace {

std::string ReadFirstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

unsigned Quotient(long long quota, long long period)
{
    // Adding period - 1 rounds up: 150000 over 100000 gives 249999 / 100000 = 2. A quota of 50000
    // gives 1 and not 0, which would mean no limit.
    if (quota <= 0 || period <= 0)
        return 0;
    return static_cast<unsigned>((quota + period - 1) / period);
}

// The process's control group paths: v2 ("0::/path") and v1 for the cpu
// controller ("N:cpu,cpuacct:/path").
void OwnCgroups(std::string* v2, std::string* v1)
{
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    while (std::getline(in, line)) {
        const std::string::size_type a = line.find(':');
        const std::string::size_type b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos)
            continue;
        const std::string controllers = line.substr(a + 1, b - a - 1);
        const std::string path = line.substr(b + 1);
        if (controllers.empty())
            *v2 = path;
        std::stringstream list(controllers);
        std::string c;
        // Whole names are compared, so that "cpuset" or "cpuacct" alone is not taken for the cpu
        // controller.
        while (std::getline(list, c, ','))
            if (c == "cpu")
                *v1 = path;
    }
}

unsigned CgroupLimit()
{
    std::string v2, v1;
    OwnCgroups(&v2, &v1);
    unsigned limit = 0;
    // A quota anywhere up the tree bounds the group; the tightest counts.
    if (!v2.empty()) {
        // For "/a/b" this reads cpu.max in /a/b, in /a and then in the root, where the path has
        // become empty.
        for (std::string path = v2;;) {
            const unsigned n = CpusOfCgroup2Max(ReadFirstLine("/sys/fs/cgroup" + path + "/cpu.max"));
            if (n > 0 && (limit == 0 || n < limit))
                limit = n;
            if (path.empty() || path == "/")
                break;
            path = path.substr(0, path.find_last_of('/'));
        }
    }
    if (!v1.empty()) {
        for (const std::string& root : {std::string("/sys/fs/cgroup/cpu,cpuacct"),
                                        std::string("/sys/fs/cgroup/cpu")}) {
            const unsigned n = CpusOfCgroup1Quota(ReadFirstLine(root + v1 + "/cpu.cfs_quota_us"),
                                                  ReadFirstLine(root + v1 + "/cpu.cfs_period_us"));
            if (n > 0 && (limit == 0 || n < limit))
                limit = n;
        }
    }
    return limit;
}

} // namespace

unsigned CpusOfCgroup2Max(const std::string& cpuMax)
{
    std::istringstream in(cpuMax);
    std::string quota;
    long long period = 0;
    if (!(in >> quota >> period) || quota == "max")
        return 0;
    char* end = nullptr;
    const long long q = std::strtoll(quota.c_str(), &end, 10);
    return *end ? 0 : Quotient(q, period);
}

unsigned CpusOfCgroup1Quota(const std::string& quota, const std::string& period)
{
    char* end1 = nullptr;
    char* end2 = nullptr;
    const long long q = std::strtoll(quota.c_str(), &end1, 10);
    const long long p = std::strtoll(period.c_str(), &end2, 10);
    if (end1 == quota.c_str() || end2 == period.c_str())
        return 0;
    return Quotient(q, p);
}

unsigned UsableCpuCount()
{
    unsigned n = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        n = static_cast<unsigned>(CPU_COUNT(&set));
    // Reached when the affinity call fails, for instance because the kernel's mask is larger than
    // cpu_set_t.
    if (n == 0) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        n = online > 0 ? static_cast<unsigned>(online) : 1;
    }
    const unsigned limit = CgroupLimit();
    // The quota can only lower the count: 8 CPUs with "250000 100000" give 3, while a quota worth
    // 16 CPUs leaves 8.
    if (limit > 0 && limit < n)
        n = limit;
    return n > 0 ? n : 1;
}

} // namespace tools
} // namespace kel
