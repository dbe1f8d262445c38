// defringe's command line. A new option is a member here (or in the job
// template, for a per-file setting) and one add_option in DefringeOptions.cpp.
#ifndef KEL_TOOLS_DEFRINGE_OPTIONS_H
#define KEL_TOOLS_DEFRINGE_OPTIONS_H

#include "DefringeProtocol.h"

#include <string>
#include <vector>

namespace kel {
namespace tools {

constexpr int c_nExitFailed = 1;
constexpr int c_nExitUsage = 2;
constexpr int c_nExitSetup = 3;
constexpr int c_nExitCancelled = 130;

struct SDefringeOptions {
    std::vector<std::string> vFiles;  // positional: INPUT OUTPUT, or the inputs
    std::string sOutDir;
    std::string sBase;
    std::string sFilesFrom;
    bool bNulSeparated = false;
    std::string sMask;
    std::string sMaskDir;
    std::string sFormat;  // canonical type name, or empty
    unsigned nJobs = 0;   // 0: the CPUs this process may use
    bool bQuiet = false;
    bool bNoProgress = false;
    bool bProgress = false;
    bool bSkipExisting = false;
    std::string sReport;
    std::string sReview;  // --review DIR
    unsigned nShard = 0;  // K of --shard K/N; 0: no sharding
    unsigned nShards = 0;
    // Per-file settings every job starts from (dpi, plug-in, log, ...).
    SDefringeJob job;

    bool BatchMode() const { return !sOutDir.empty(); }
};

// Parses argv into *options. Returns -1 to go on, else the exit status
// (0 after --help or --version, 2 after a usage error, printed).
int ParseDefringeOptions(int argc, char** argv, SDefringeOptions* options);

// The file type's extension for batch outputs (".png", ".tif", ...).
std::string ExtensionOfType(const std::string& type);
// The canonical type for a file name's extension, or empty.
std::string TypeOfName(const std::string& path);

} // namespace tools
} // namespace kel

#endif // KEL_TOOLS_DEFRINGE_OPTIONS_H
