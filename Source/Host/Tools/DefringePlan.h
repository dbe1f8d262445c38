// Planning a defringe run: the input list, the output names (trees below -o),
// collisions between any two files, the shard, and every check that can be
// made before a file is decoded.
#ifndef KEL_TOOLS_DEFRINGE_PLAN_H
#define KEL_TOOLS_DEFRINGE_PLAN_H

#include "DefringeOptions.h"

#include <string>
#include <vector>

namespace kel {
namespace tools {

struct SPlannedFile {
    SDefringeJob job;
    enum EState { eToRun, eSkipped, eRefused } eState = eToRun;
    std::string sMessage;  // refused: one line naming the file and the fault
};

struct SDefringePlan {
    std::vector<SPlannedFile> vFiles;  // this shard's, in the list's order
};

// Returns -1 to go on, else the exit status after printing why.
int PlanDefringe(const SDefringeOptions& options, SDefringePlan* plan);

// The name a path will have as a directory entry: absolute, without "." and
// "..", symlinks resolved as far as the path exists. Two paths with one
// canonical name are the same file, existing or not.
std::string CanonicalPath(const std::string& path);

// The folder part of path: "." when it has none, "/" for one in the root.
std::string DirName(const std::string& path);

// The pieces of text between separators, empty ones left out.
std::vector<std::string> SplitNonEmpty(const std::string& text, char separator);

// The input names in text: NUL-separated, or one a line (empty lines skipped).
std::vector<std::string> SplitFileList(const std::string& text, bool nulSeparated);

// Whether file k (from 0) of a list belongs to shard (1..n).
inline bool InShard(size_t k, unsigned shard, unsigned shards)
{
    return shards == 0 || k % shards == shard - 1;
}

} // namespace tools
} // namespace kel

#endif // KEL_TOOLS_DEFRINGE_PLAN_H
