/*
 * Turns the parsed options into a list of jobs, each one to run, skipped or refused. PlanDefringe
 * names the outputs and masks, compares them as files across the whole list, then keeps this
 * shard's part and checks it against the file system. A fault of the run as a whole goes through
 * Usage and ends planning with an exit status; a fault of one file goes through Refuse and leaves
 * the others alone. CanonicalPath and ResolveOutput give the comparisons the names behind links,
 * and the folder helpers remember their answers for the life of the process.
 */
#include "DefringePlan.h"

#include "Review.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

namespace kel {
namespace tools {

namespace {

// A path ending in "/" gives an empty name, which CanonicalPath takes as the sign of a folder.
std::string BaseName(const std::string& path)
{
    const std::string::size_type slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "box1/p01.tif" -> "box1/p01"; a leading dot is no extension.
std::string WithoutExtension(const std::string& path)
{
    const std::string name = BaseName(path);
    const std::string::size_type dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return path;
    // "box1/p01.tif" has 12 characters and its name 7 with the dot at 3, so 12 - (7 - 3) = 8 are
    // kept. Counting from the end leaves dots in folder names alone.
    return path.substr(0, path.size() - (name.size() - dot));
}

// Keeps the dot: "p01.tif" gives ".tif", while "p01" and ".hidden" give an empty string.
// "v1.2/p01" has no extension either, as the folder is cut off first.
std::string ExtensionOf(const std::string& path)
{
    const std::string name = BaseName(path);
    const std::string::size_type dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
}

std::string Absolute(const std::string& path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd))
        return path;
    return std::string(cwd) + "/" + path;
}

// Lexically: no "." or "..", no doubled slashes.
std::string Normal(const std::string& absolute)
{
    std::vector<std::string> parts;
    std::string::size_type p = 0;
    while (p <= absolute.size()) {
        std::string::size_type q = absolute.find('/', p);
        if (q == std::string::npos)
            q = absolute.size();
        const std::string part = absolute.substr(p, q - p);
        if (part == "..") {
            // ".." at the root stays at the root: "/../a" gives "/a", and "/a/./b/../c" gives
            // "/a/c".
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        p = q + 1;
    }
    std::string out;
    for (const std::string& part : parts)
        out += "/" + part;
    return out.empty() ? "/" : out;
}

// Shared by every CanonicalFolder call and kept without a lock, so planning belongs on one thread.
// Relative names are keys too, which holds only while the working directory stays the same.
std::map<std::string, std::string>& FolderCache()
{
    static std::map<std::string, std::string> cache;
    return cache;
}

// A folder's canonical name; folders that do not exist yet are appended to
// their deepest existing ancestor lexically (they cannot be symlinks).
std::string CanonicalFolder(const std::string& folder)
{
    auto& cache = FolderCache();
    const auto hit = cache.find(folder);
    if (hit != cache.end())
        return hit->second;
    std::string result;
    char resolved[PATH_MAX];
    // realpath goes first because it follows a symlink before it applies "..", which the lexical
    // way cannot do.
    if (realpath(folder.c_str(), resolved)) {
        result = resolved;
    } else {
        const std::string normal = Normal(Absolute(folder));
        const std::string parent = DirName(normal);
        // Climbs until an ancestor resolves, then adds the names back on the way down. With /out a
        // link to /data, "/out/new/deep" becomes "/data/new/deep" when "new" does not exist yet.
        // The root ends the recursion.
        result = normal == "/" || parent == normal
                     ? normal
                     : Normal(CanonicalFolder(parent) + "/" + BaseName(normal));
    }
    cache[folder] = result;
    return result;
}

// Whether path is a symlink that leads to the file our standard output is.
bool IsLinkToOurStdout(const std::string& path)
{
    struct stat link, ours;
    // The order matters: lstat must first show that the path itself is a link, then stat refills
    // the same struct with the file behind it, and only that one is compared with standard output
    // by device and inode.
    return !path.empty() && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) &&
           stat(path.c_str(), &link) == 0 && fstat(STDOUT_FILENO, &ours) == 0 &&
           link.st_dev == ours.st_dev && link.st_ino == ours.st_ino;
}

// lstat, so a link counts as there even when it leads nowhere. Callers who care about the file
// behind it pass the path through ResolveOutput first.
bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// mkdir -p; *error names the folder that could not be made.
bool MakeFolders(const std::string& folder, std::string* error)
{
    // Failures are remembered as well as successes (an empty message), so many outputs in one
    // folder cost one attempt and report the same fault.
    static std::map<std::string, std::string> done;
    const auto hit = done.find(folder);
    if (hit != done.end()) {
        *error = hit->second;
        return error->empty();
    }
    std::string result;
    struct stat st;
    if (stat(folder.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode))
            result = folder + ": not a folder";
    } else {
        const std::string parent = DirName(folder);
        // DirName gives "/" for "/" and "." for ".", so parent == folder is where the climb ends.
        // EEXIST is accepted because another process, such as a second shard, may make the folder
        // after the stat above.
        if (parent != folder && !MakeFolders(parent, &result)) {
            // the parent's message stands
        } else if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
            result = folder + ": cannot make the folder: " + std::strerror(errno);
        }
    }
    done[folder] = result;
    *error = result;
    return result.empty();
}

bool CanWriteIn(const std::string& folder, std::string* error)
{
    // Making an entry in a folder takes search permission as well as write permission, hence both
    // bits.
    if (access(folder.c_str(), W_OK | X_OK) == 0)
        return true;
    *error = "cannot write in " + folder + ": " + std::strerror(errno);
    return false;
}

bool ReadAll(const std::string& name, std::string* text, std::string* error)
{
    // Standard input is duplicated so that the close below, shared by both cases, leaves
    // descriptor 0 open.
    const int fd = name == "-" ? dup(STDIN_FILENO) : open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = (name == "-" ? "standard input" : name) + ": " + std::strerror(errno);
        return false;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = (name == "-" ? "standard input" : name) + ": " + std::strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        text->append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

// The path of input below base, or empty when it is not below.
std::string BelowBase(const std::string& input, const std::string& base)
{
    // The character after the folder must be a slash: "/scans2/p.tif" starts with "/scans" but is
    // not below it. The root is a case apart because its own name already ends in the slash. The
    // folder itself gives an empty result.
    const auto below = [](const std::string& path, const std::string& folder) -> std::string {
        if (folder == "/")
            return path.size() > 1 ? path.substr(1) : std::string();
        if (path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
            path[folder.size()] == '/')
            return path.substr(folder.size() + 1);
        return std::string();
    };
    // The names as typed are tried first, so a link inside the base keeps its place in the output
    // tree. Resolved names are the second try, for an input and a base that reach the same folder
    // by different links.
    std::string rel = below(Normal(Absolute(input)), Normal(Absolute(base)));
    if (rel.empty())
        rel = below(CanonicalPath(input), CanonicalPath(base));
    return rel;
}

// The first fault found stands, unless a later one is about the input itself.
void Refuse(SPlannedFile& file, const std::string& message, bool input = false)
{
    // A missing input matters more than, say, an unknown output type, so input faults replace the
    // message already set. The state itself does not go back from refused.
    if (file.eState == SPlannedFile::eRefused && !input)
        return;
    file.eState = SPlannedFile::eRefused;
    file.sMessage = message;
}

// Prints to standard error, since standard output may carry the image, and returns the status so
// that a caller can print and leave in one statement.
int Usage(const std::string& message)
{
    std::fprintf(stderr, "defringe: %s\n", message.c_str());
    return c_nExitUsage;
}

// Device and inode together identify an existing file under any of its names. This finds hard
// links, which have different canonical names.
struct SFileId {
    dev_t nDev;
    ino_t nIno;
    bool operator<(const SFileId& o) const
    {
        return nDev != o.nDev ? nDev < o.nDev : nIno < o.nIno;
    }
};

} // namespace

std::string CanonicalPath(const std::string& path)
{
    if (path.empty())
        return path;
    const std::string name = BaseName(path);
    // Such a path names a folder as a whole; splitting off the last part would leave ".." to be
    // removed lexically, past any symlink before it.
    if (name == "." || name == ".." || name.empty())
        return CanonicalFolder(path);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (realpath(path.c_str(), resolved))
            return resolved;
        // A link to a file still to come: the name that file will have.
        const std::string target = ResolveOutput(path).sPath;
        // Recursion needs a target that is no link itself, so it goes one level deep at most. A
        // loop of links fails this test and falls through to the link's own name.
        if (target != path && !(lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)))
            return CanonicalPath(target);
    }
    return Normal(CanonicalFolder(DirName(path)) + "/" + name);
}

// Finds where a write to path would land. sPath is the file behind a link, or the path unchanged;
// bStream marks what is opened as it is, such as a pipe or a device. A path that does not exist
// comes back as given.
SOutputTarget ResolveOutput(const std::string& path)
{
    SOutputTarget target;
    target.sPath = path;
    struct stat st;
    if (path.empty() || path == "-" || lstat(path.c_str(), &st) != 0)
        return target;
    if (!S_ISLNK(st.st_mode)) {
        // /dev/null, a FIFO: written into, never replaced.
        target.bStream = !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
        return target;
    }
    if (stat(path.c_str(), &st) == 0) {
        // Links in /proc (/dev/stdout) name no path; opening them works.
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            target.bStream = true;
        char resolved[PATH_MAX];
        // Only a regular file gets its resolved name; a link to a folder keeps the name it was
        // given.
        if (S_ISREG(st.st_mode) && realpath(path.c_str(), resolved))
            target.sPath = resolved;
        return target;
    }
    // Followed by hand: the file it leads to does not exist yet.
    std::string at = path;
    // readlink fails on a name that is missing or no link, and that ends the walk with the final
    // name in at. The limit of 40 hops ends a loop of links.
    for (int hop = 0; hop < 40; ++hop) {
        char link[PATH_MAX];
        // readlink writes no terminator, so one byte is held back for it.
        const ssize_t n = readlink(at.c_str(), link, sizeof link - 1);
        if (n <= 0)
            break;
        link[n] = '\0';
        // A relative target counts from the link's own folder: "/out/a.tif" pointing to "b/c.tif"
        // leads to "/out/b/c.tif".
        at = link[0] == '/' ? std::string(link) : DirName(at) + "/" + link;
    }
    target.sPath = at;
    return target;
}

std::string DirName(const std::string& path)
{
    const std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::vector<std::string> SplitNonEmpty(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string::size_type p = 0;
    while (p < text.size()) {
        std::string::size_type q = text.find(separator, p);
        if (q == std::string::npos)
            q = text.size();
        // Two separators in a row make q equal p and add nothing, and a final separator leaves no
        // empty piece: "a\n\nb\n" gives "a" and "b".
        if (q > p)
            parts.push_back(text.substr(p, q - p));
        p = q + 1;
    }
    return parts;
}

std::vector<std::string> SplitFileList(const std::string& text, bool nulSeparated)
{
    // Names are kept byte for byte, spaces included. A name that contains a newline can only be
    // given in the NUL-separated form.
    return SplitNonEmpty(text, nulSeparated ? '\0' : '\n');
}

// Runs in a fixed order: build the whole list, compare writes with each other, then with the
// inputs, and only then pick the shard. Comparing before picking lets each shard see a clash with
// another shard's file. The plan is filled in the last loop, so a usage error leaves it untouched.
// Without an output folder, vFiles must hold two names.
int PlanDefringe(const SDefringeOptions& o, SDefringePlan* plan)
{
    std::vector<SPlannedFile> all;
    const bool batch = o.BatchMode();
    if (!batch) {
        SPlannedFile f;
        f.job = o.job;
        f.job.sInput = o.vFiles[0];
        f.job.sOutput = o.vFiles[1];
        f.job.sMask = o.sMask;
        f.job.sSaveType = o.sFormat;
        // For "-" without --format the save type stays empty, as there is no name to take it from.
        if (f.job.sOutput != "-" && f.job.sSaveType.empty()) {
            f.job.sSaveType = TypeOfName(f.job.sOutput);
            if (f.job.sSaveType.empty())
                return Usage(f.job.sOutput +
                             ": unknown output type; name it .png, .tif, .jpg or .ppm, or use "
                             "--format");
        }
        // A link to our own standard output (/dev/stdout) is "-": the worker's
        // standard output is not ours.
        if (IsLinkToOurStdout(f.job.sOutput)) {
            if (o.sReport == "-")
                return Usage("--report: standard output carries the image; name a file");
            if (isatty(STDOUT_FILENO))
                return Usage(f.job.sOutput +
                             ": standard output is a terminal; redirect it, or name the output");
            f.job.sOutput = "-";
        }
        if (IsLinkToOurStdout(f.job.sMask) && ResolveOutput(f.job.sMask).bStream)
            return Usage("--mask: " + f.job.sMask + " is standard output; name a file");
        if (!f.job.sMask.empty()) {
            f.job.sMaskType = TypeOfName(f.job.sMask);
            if (f.job.sMaskType.empty())
                return Usage(f.job.sMask +
                             ": unknown mask type; name it .png, .tif, .jpg or .ppm");
        }
        all.push_back(f);
    } else {
        // Positional names come before those from the list. This order fixes each file's index, on
        // which the shard and the review picture names depend.
        std::vector<std::string> inputs = o.vFiles;
        if (!o.sFilesFrom.empty()) {
            std::string text, error;
            if (!ReadAll(o.sFilesFrom, &text, &error))
                return Usage(error);
            for (std::string& name : SplitFileList(text, o.bNulSeparated))
                inputs.push_back(std::move(name));
        }
        // An empty list is nothing to do, as for find | xargs.
        for (const std::string& input : inputs) {
            SPlannedFile f;
            f.job = o.job;
            f.job.sInput = input;
            if (input == "-")
                return Usage("-: standard input is for one file (defringe - OUTPUT)");
            std::string rel = BaseName(input);
            if (!o.sBase.empty()) {
                rel = BelowBase(input, o.sBase);
                if (rel.empty()) {
                    Refuse(f, input + ": not below the --base folder " + o.sBase);
                    // The file is refused but still gets an output name and a place in the list,
                    // so the indexes of the files after it do not shift.
                    rel = BaseName(input);
                }
            }
            // With --base scans and output folder out, "scans/box1/p01.tif" has the stem
            // "box1/p01" and becomes "out/box1/p01.tif"; a mask folder m adds
            // "m/box1/p01-mask.tif". Without --base only "p01" is used.
            const std::string stem = WithoutExtension(rel);
            const std::string ext = o.sFormat.empty() ? ExtensionOf(rel) : ExtensionOfType(o.sFormat);
            f.job.sOutput = o.sOutDir + "/" + stem + ext;
            f.job.sSaveType = o.sFormat.empty() ? TypeOfName(f.job.sOutput) : o.sFormat;
            if (f.job.sSaveType.empty())
                Refuse(f, input + ": unknown output type " +
                              (ext.empty() ? std::string("(no extension)") : "'" + ext + "'") +
                              "; use --format");
            if (!o.sMaskDir.empty()) {
                f.job.sMask = o.sMaskDir + "/" + stem + "-mask" + ext;
                f.job.sMaskType = f.job.sSaveType;
            }
            all.push_back(f);
        }
    }

    // Every output and mask against every other and against every input, as
    // files: the names they will have, and the files they are when they exist.
    std::map<std::string, size_t> writes;
    std::map<SFileId, size_t> writeIds;
    // Registers path as written by file k. Returns -1 when nobody else writes it, or when it is
    // empty or "-"; otherwise prints the clash and returns the exit status.
    const auto claim = [&](size_t k, const std::string& path) -> int {
        if (path.empty() || path == "-")
            return -1;
        // all.size() is no valid index and stands for "no other file".
        size_t other = all.size();
        const auto byName = writes.emplace(CanonicalPath(path), k);
        if (!byName.second)
            other = byName.first->second;
        struct stat st;
        // A new name may still be an existing file under a second name, so the inode is looked up
        // as well.
        if (other == all.size() && stat(path.c_str(), &st) == 0) {
            const auto byId = writeIds.emplace(SFileId{st.st_dev, st.st_ino}, k);
            if (!byId.second)
                other = byId.first->second;
        }
        if (other == all.size())
            return -1;
        // Each file claims its output and then its mask, so meeting its own index means the two
        // are one.
        if (other == k)
            return Usage(batch ? all[k].job.sInput + ": the mask and the output are one file"
                               : "--mask: the mask and the output are one file");
        return Usage("two inputs would both be written to " + path + ": " +
                     all[other].job.sInput + " and " + all[k].job.sInput);
    };
    for (size_t k = 0; k < all.size(); ++k) {
        int status = claim(k, all[k].job.sOutput);
        if (status < 0)
            status = claim(k, all[k].job.sMask);
        if (status >= 0)
            return status;
    }
    // Inputs: a write onto any input is refused (the file it would replace
    // may still be read).
    std::map<std::string, size_t> inputs;
    std::map<SFileId, size_t> inputIds;
    for (size_t k = 0; k < all.size(); ++k) {
        const std::string& input = all[k].job.sInput;
        if (input == "-")
            continue;
        // Inputs that do not exist are entered by name too. emplace keeps the first index when an
        // input is listed twice.
        inputs.emplace(CanonicalPath(input), k);
        struct stat st;
        if (stat(input.c_str(), &st) == 0)
            inputIds.emplace(SFileId{st.st_dev, st.st_ino}, k);
    }
    // The report is one more file written.
    if (!o.sReport.empty() && o.sReport != "-") {
        // The report belongs to the run and not to one file, so a clash here ends the run instead
        // of refusing a file.
        const std::string key = CanonicalPath(o.sReport);
        struct stat st;
        const bool exists = stat(o.sReport.c_str(), &st) == 0;
        const auto written = writes.find(key);
        if (written != writes.end())
            return Usage("--report " + o.sReport + ": one file with the output or mask of " +
                         all[written->second].job.sInput);
        const auto read = inputs.find(key);
        if (read != inputs.end() ||
            (exists && inputIds.count(SFileId{st.st_dev, st.st_ino}) > 0))
            return Usage("--report " + o.sReport + ": would overwrite an input");
        if (exists && S_ISDIR(st.st_mode))
            return Usage("--report " + o.sReport + ": is a folder");
    }
    for (size_t k = 0; k < all.size(); ++k) {
        for (const std::string* path : {&all[k].job.sOutput, &all[k].job.sMask}) {
            if (path->empty() || *path == "-")
                continue;
            // Unlike two writes to one place, this refuses only file k. The inputs are those of
            // the whole list, so another shard's input is protected as well.
            auto hit = inputs.find(CanonicalPath(*path));
            size_t victim = hit == inputs.end() ? all.size() : hit->second;
            struct stat st;
            if (victim == all.size() && stat(path->c_str(), &st) == 0) {
                const auto id = inputIds.find(SFileId{st.st_dev, st.st_ino});
                if (id != inputIds.end())
                    victim = id->second;
            }
            if (victim == all.size())
                continue;
            // Typical when the output folder is the input's own folder and the extension stays the
            // same.
            if (victim == k)
                Refuse(all[k], all[k].job.sInput + ": " +
                                   (path == &all[k].job.sMask ? "the mask" : "output") +
                                   " would overwrite the input");
            else
                Refuse(all[k], all[k].job.sInput + ": " + *path + " would overwrite the input " +
                                   all[victim].job.sInput);
        }
    }

    // The review page's pictures are named after each file's place in the
    // whole list: unique, whatever the names and the shard.
    if (!o.sReview.empty()) {
        std::string error;
        // Made before any file is checked, so a review folder that cannot be used stops the run at
        // once.
        if (!MakeFolders(o.sReview, &error) || !CanWriteIn(o.sReview, &error))
            return Usage("--review: " + error);
        for (size_t k = 0; k < all.size(); ++k) {
            all[k].job.sReview = o.sReview;
            all[k].job.sReviewStem = ReviewStem(k, all[k].job.sInput);
        }
    }

    // This shard's files, checked as far as they can be before decoding.
    for (size_t k = 0; k < all.size(); ++k) {
        // Shard 2 of 3 takes the indexes 1, 4, 7 and so on. The shards cover the list without
        // overlap only if each run is given the same list.
        if (!InShard(k, o.nShard, o.nShards))
            continue;
        SPlannedFile& f = all[k];
        const std::string& input = f.job.sInput;
        struct stat st;
        if (input != "-") {
            if (stat(input.c_str(), &st) != 0)
                Refuse(f, input + ": " + std::strerror(errno), true);
            else if (!S_ISREG(st.st_mode))
                Refuse(f, input + ": not a regular file", true);
            else if (access(input.c_str(), R_OK) != 0)
                Refuse(f, input + ": " + std::strerror(errno), true);
        }
        // A link is there when the file it leads to is.
        if (f.eState == SPlannedFile::eToRun && o.bSkipExisting &&
            Exists(ResolveOutput(f.job.sOutput).sPath) &&
            (f.job.sMask.empty() || Exists(ResolveOutput(f.job.sMask).sPath))) {
            // With a mask asked for, both files must be there; if one is missing the file is run
            // again.
            f.eState = SPlannedFile::eSkipped;
            f.sMessage = "already there";
        }
        // Settled files leave here, before the loop below can make folders for them. They stay in
        // the plan with their message.
        if (f.eState != SPlannedFile::eToRun) {
            plan->vFiles.push_back(std::move(f));
            continue;
        }
        for (const std::string* path : {&f.job.sOutput, &f.job.sMask}) {
            if (path->empty() || *path == "-")
                continue;
            std::string error;
            // Permissions are checked where a link leads, since that is where the file will be
            // made. MakeFolders gets the folder of the name as given, and in batch mode only; a
            // missing folder behind a dangling link, or for a single file, is refused.
            const SOutputTarget target = ResolveOutput(*path);
            const std::string folder = DirName(target.sPath);
            if (stat(path->c_str(), &st) != 0 && errno == ELOOP) {
                // A loop of links leads to no file: cp refuses it too.
                Refuse(f, *path + ": " + std::strerror(ELOOP));
            } else if (target.bStream) {
                // A stream is opened in place, so its own write permission counts and its folder's
                // does not.
                if (access(path->c_str(), W_OK) != 0)
                    Refuse(f, *path + ": " + std::strerror(errno));
            } else if (stat(path->c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                Refuse(f, input + ": " + *path + " is a folder");
            else if (batch ? !MakeFolders(DirName(*path), &error) : false)
                Refuse(f, input + ": " + error);
            else if (stat(folder.c_str(), &st) != 0)
                Refuse(f, *path + ": no folder " + folder + ": " + std::strerror(errno));
            else if (!CanWriteIn(folder, &error))
                Refuse(f, *path + ": " + error);
        }
        plan->vFiles.push_back(std::move(f));
    }
    // Refused files do not change this status, even if no file is left to run; they are told by
    // their state in the plan.
    return -1;
}

} // namespace tools
} // namespace kel
