// How many CPUs this process may use: its affinity mask, bounded by the CPU
// quota of its control group (cgroup v2 cpu.max, v1 cpu.cfs_quota_us).
#ifndef KEL_TOOLS_CPU_COUNT_H
#define KEL_TOOLS_CPU_COUNT_H

#include <string>

namespace kel {
namespace tools {

// At least 1.
unsigned UsableCpuCount();

// The CPUs a quota allows, rounded up; 0 for no limit ("max", -1) or text
// that is no quota. cpu.max holds "<quota> <period>".
unsigned CpusOfCgroup2Max(const std::string& cpuMax);
unsigned CpusOfCgroup1Quota(const std::string& quota, const std::string& period);

} // namespace tools
} // namespace kel

#endif // KEL_TOOLS_CPU_COUNT_H
