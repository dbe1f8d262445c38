/*
 * Collects output in a hidden temporary file beside the target and gives it the target's name by a
 * rename once the data is on disk. The order is Open, writing through File(), then Commit. Discard
 * is the shared way out for failures, a second Open and the destructor; a null m_pFile or an empty
 * m_sTemporary tells it that there is nothing to close or remove.
 */
#include "AtomicFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace kel {
namespace imageio {

namespace {

bool WriteFailed(SFault& fault, const char* step, int error)
{
    return Fail(fault, eImageIOWriteFailed, std::string(step) + ": " + std::strerror(error));
}

// The process's umask, read without changing it (umask() would race with
// other threads creating files).
mode_t CurrentUmask()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "Umask:") == 0)
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    // Used when the status file cannot be read or has no such line.
    return 022;
}

// "a.png" gives ".", "/a.png" gives "/" and "/x/a.png" gives "/x".
std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

CAtomicFile::~CAtomicFile() { Discard(); }

void CAtomicFile::Discard()
{
    if (m_pFile != nullptr)
        std::fclose(m_pFile);
    m_pFile = nullptr;
    if (!m_sTemporary.empty())
        ::unlink(m_sTemporary.c_str());
    m_sTemporary.clear();
}

bool CAtomicFile::Open(const std::string& target, SFault& fault)
{
    Discard();
    m_sTarget = target;
    // With a umask of 022 this is 0644.
    mode_t mode = 0666 & ~CurrentUmask();
    struct stat existing;
    if (::stat(target.c_str(), &existing) == 0) {
        if (S_ISDIR(existing.st_mode))
            return Fail(fault, eImageIOWriteFailed, "the target is a folder");
        mode = existing.st_mode & 07777;
    }
    const size_t slash = target.rfind('/');
    // "/x/a.png" becomes "/x/.a.png.XXXXXX". mkstemp writes the real ending into name itself, so
    // name is valid for later use only after the call.
    std::string name = FolderOf(target) + "/." +
                       target.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
    const int fd = ::mkstemp(&name[0]);
    if (fd < 0)
        return WriteFailed(fault, "cannot create a file in the folder", errno);
    // Recorded as soon as the file exists, so that Discard removes it on every later failure.
    m_sTemporary = name;
    // mkstemp creates the file for its owner alone, so the wanted mode is set explicitly; fchmod
    // is not subject to the umask.
    if (::fchmod(fd, mode) != 0 || (m_pFile = ::fdopen(fd, "w+b")) == nullptr) {
        // Saved first, since close and unlink may overwrite errno.
        const int error = errno;
        ::close(fd);
        Discard();
        return WriteFailed(fault, "cannot create the file", error);
    }
    return true;
}

bool CAtomicFile::Commit(SFault& fault)
{
    // Needs a successful Open. The member is cleared because fclose ends the stream even when it
    // fails, and Discard must not close it again.
    FILE* file = m_pFile;
    m_pFile = nullptr;
    // fflush hands the buffered bytes to the kernel and fsync puts them on disk. Both come before
    // the rename, so a crash cannot leave the target's name on unwritten data.
    if (std::fflush(file) != 0 || ::fsync(fileno(file)) != 0) {
        const int error = errno;
        std::fclose(file);
        Discard();
        return WriteFailed(fault, "cannot write the file", error);
    }
    if (std::fclose(file) != 0) {
        const int error = errno;
        Discard();
        return WriteFailed(fault, "cannot write the file", error);
    }
    if (::rename(m_sTemporary.c_str(), m_sTarget.c_str()) != 0) {
        const int error = errno;
        Discard();
        return WriteFailed(fault, "cannot rename the file into place", error);
    }
    // The temporary name is gone now; clearing it keeps the destructor from unlinking it.
    m_sTemporary.clear();
    // The rename itself is made durable by syncing the folder.
    const int folder = ::open(FolderOf(m_sTarget).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure here is not reported, as the file already stands under its name.
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
    return true;
}

} // namespace imageio
} // namespace kel
