// The worker side of defringe: one file, in a process of its own, running
// the embedded script defringe_worker.lua. The conversation with the parent
// is described in DefringeProtocol.h.
#ifndef KEL_TOOLS_DEFRINGE_JOB_H
#define KEL_TOOLS_DEFRINGE_JOB_H

#include "DefringeProtocol.h"

namespace kel {
namespace tools {

// Reads the job from c_nWorkerJobFd, runs it, reports on c_nWorkerReportFd;
// returns an EWorkerExit.
int RunDefringeWorker();

} // namespace tools
} // namespace kel

#endif // KEL_TOOLS_DEFRINGE_JOB_H
