// defringe: removes colour fringes from scanned pages, one worker process per
// file, each running the FringeRemoval plug-in through its script road.
// The command line is read in DefringeOptions, the files planned in
// DefringePlan, run in DefringeRun; a worker runs DefringeJob.
#include "CommonLogger.h"
#include "CpuCount.h"
#include "DefringeOptions.h"
#include "DefringePlan.h"
#include "DefringeRun.h"
#include "ScriptHost.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace kel::tools;

int main(int argc, char** argv)
{
    if (argc == 2 && !std::strcmp(argv[1], c_szWorkerMode))
        return DefringeWorkerMain();

    SDefringeOptions options;
    const int parsed = ParseDefringeOptions(argc, argv, &options);
    if (parsed >= 0)
        return parsed;

    // The set-up first: a broken one is no fault of any file.
    SDefringeJob& settings = options.job;
    if (settings.sPlugin.empty())
        settings.sPlugin = DefaultPluginPath();
    if (settings.sRegistrationPlugin.empty())
        settings.sRegistrationPlugin = RegistrationPluginBeside(settings.sPlugin);
    if (!settings.sLogConfig.empty() && access(settings.sLogConfig.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "defringe: %s: %s\n", settings.sLogConfig.c_str(),
                     std::strerror(errno));
        return c_nExitSetup;
    }
    const char* szLogVariable = std::getenv(kel::c_szLogConfigVariable);
    if (settings.sLogConfig.empty() && szLogVariable && *szLogVariable &&
        access(szLogVariable, R_OK) != 0) {
        std::fprintf(stderr, "defringe: %s=%s: %s\n", kel::c_szLogConfigVariable, szLogVariable,
                     std::strerror(errno));
        return c_nExitSetup;
    }
    if (!InstallDefringeSignals()) {
        std::fprintf(stderr, "defringe: cannot set up signal handling\n");
        return c_nExitSetup;
    }
    std::string sError;
    if (!CheckDefringeSetup(settings, &sError)) {
        std::fprintf(stderr, "defringe: %s\n", sError.c_str());
        return c_nExitSetup;
    }

    SDefringePlan plan;
    const int planned = PlanDefringe(options, &plan);
    if (planned >= 0)
        return planned;

    // The CPUs that the workers leave idle go to the codecs' threads, shared
    // out rounding up: a worker's codec waits on its own I/O at times.
    const size_t workers = std::max<size_t>(1, std::min<size_t>(options.nJobs, plan.vFiles.size()));
    const int codecThreads = static_cast<int>(std::max<size_t>(1, (UsableCpuCount() + workers - 1) / workers));
    for (auto& file : plan.vFiles) {
        file.job.nCodecThreads = codecThreads;
        file.job.bSharedCpus = workers > 1 ? 1 : 0;
    }

    SRunSettings run;
    run.nJobs = options.nJobs;
    run.bQuiet = options.bQuiet;
    run.bBatch = options.BatchMode();
    run.sReport = options.sReport;
    run.sReview = options.sReview;
    const bool terminal = isatty(STDERR_FILENO);
    run.eProgress = options.bQuiet || options.bNoProgress ? CProgress::eModeQuiet
                    : terminal                            ? CProgress::eModeBar
                    : options.bProgress                   ? CProgress::eModeLines
                                                          : CProgress::eModeQuiet;
    return RunDefringe(plan, run);
}
