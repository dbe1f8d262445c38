// The worker side of defringe: one file, in a process of its own, running
// the embedded script defringe_worker.lua. The conversation with the parent
// is described in DefringeProtocol.h.
#ifndef KEL_TOOLS_DEFRINGE_JOB_H
#define KEL_TOOLS_DEFRINGE_JOB_H

#include "DefringeProtocol.h"

#include <string>

namespace kel {
namespace tools {

// Reads the job from c_nWorkerJobFd, runs it, reports on c_nWorkerReportFd;
// returns an EWorkerExit.
int RunDefringeWorker();

// A message from a Lua error in the worker without the script's position
// ("defringe worker:32: "), naming the file (name) when it does not already.
std::string CleanWorkerMessage(const char* message, const std::string& name);

} // namespace tools
} // namespace kel

#endif // KEL_TOOLS_DEFRINGE_JOB_H
