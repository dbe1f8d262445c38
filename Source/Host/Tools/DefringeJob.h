// One file of a defringe run, done in a worker process: load, FringeRemoval
// through the plug-in's script road, count, save the output and the mask.
//
// The worker talks to the parent over a pipe, one line per message:
//   "R"                          ready: a cancellation request may be sent now
//   "P <percent>"                progress text of the command
//   "D <changed> <pixels> <s>"   done: output written; filter time in seconds
//   "C"                          cancelled: nothing written
//   "E <message>"                failed: one line naming the file and the fault
#ifndef KEL_TOOLS_DEFRINGE_JOB_H
#define KEL_TOOLS_DEFRINGE_JOB_H

#include <cstdint>
#include <string>

namespace kel {
namespace tools {

struct SDefringeJob {
    std::string sInput;
    std::string sOutput;
    std::string sMask;      // empty: no mask
    std::string sSaveType;  // empty: by the output's extension
    int nDpi = 0;           // the resolution the filter works with; 0: the file's own
};

struct SWorkerSetup {
    std::string sPlugin;
    std::string sLogConfig;
};

enum EWorkerExit { eWorkerDone = 0, eWorkerFailed = 1, eWorkerCancelled = 130 };

// Runs job in the calling process, reporting on fd; returns an EWorkerExit.
int RunDefringeJob(const SDefringeJob& job, const SWorkerSetup& setup, int fd);

struct SWorkerMessage {
    enum EKind { eReady, eProgress, eDone, eCancelled, eError, eInvalid } eKind = eInvalid;
    int nPercent = 0;
    uint64_t nChanged = 0;
    uint64_t nPixels = 0;
    double dSeconds = 0;
    std::string sText;
};

SWorkerMessage ParseWorkerMessage(const std::string& line);

} // namespace tools
} // namespace kel

#endif // KEL_TOOLS_DEFRINGE_JOB_H
