// Running a planned defringe batch: worker processes, signals, progress,
// summaries, the report and the totals.
#ifndef KEL_TOOLS_DEFRINGE_RUN_H
#define KEL_TOOLS_DEFRINGE_RUN_H

#include "DefringePlan.h"
#include "Progress.h"

#include <string>

namespace kel {
namespace tools {

struct SRunSettings {
    unsigned nJobs = 1;
    bool bQuiet = false;
    bool bBatch = false;
    CProgress::EMode eProgress = CProgress::eModeQuiet;
    std::string sReport;  // empty: none; "-": standard output
    std::string sReview;  // empty: no review page
};

// Installs the handlers for SIGINT and SIGTERM (a cancellation), ignores
// SIGPIPE and SIGXFSZ. False when that is impossible.
bool InstallDefringeSignals();

// Starts a worker that loads the plug-in and configures the log, and waits
// for it. Returns true when the set-up works, else false with the message.
bool CheckDefringeSetup(const SDefringeJob& settings, std::string* error);

// Runs the plan; returns the exit status.
int RunDefringe(SDefringePlan& plan, const SRunSettings& settings);

// The hidden mode: `defringe --worker`.
int DefringeWorkerMain();

} // namespace tools
} // namespace kel

#endif // KEL_TOOLS_DEFRINGE_RUN_H
