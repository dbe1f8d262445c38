/*
 * Requests cancellation of another process through a System V semaphore, and takes or clears such
 * a request for the calling process. RequestCancel checks the target in /proc, derives the key,
 * opens or makes the set and stores 1; TakeOwnCancelRequest finds the set under the caller's own
 * key and puts the value back to 0. The semaphore's value is the only state the two sides share.
 */
#include "Cancel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "CancelSemaphore.h"

namespace kel {
namespace tools {

namespace {

ECancelResult Fail(int errorNumber, pid_t pid, const char* what, std::string* error)
{
    if (error) {
        *error = "process " + std::to_string(pid) + ": ";
        if (errorNumber == ESRCH || errorNumber == ENOENT)
            *error += "no such process";
        else if (errorNumber == EACCES || errorNumber == EPERM)
            *error += std::string("not permitted (") + what + ")";
        else
            *error += std::string(what) + ": " + std::strerror(errorNumber);
    }
    if (errorNumber == ESRCH || errorNumber == ENOENT)
        return eCancelNoProcess;
    if (errorNumber == EACCES || errorNumber == EPERM)
        return eCancelNotPermitted;
    return eCancelFailed;
}

} // namespace

ECancelResult RequestCancel(pid_t pid, std::string* error)
{
    // A zero or negative id names no single process, so it is reported as missing without a look
    // at /proc.
    if (pid <= 0)
        return Fail(ESRCH, pid, "", error);
    const std::string sCwd = "/proc/" + std::to_string(pid) + "/cwd";
    // ftok would stat the link's target too; asking first tells a missing
    // process (ENOENT on /proc/PID) from an unreadable one (EACCES on cwd).
    struct stat st;
    if (stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0)
        return Fail(errno, pid, "/proc", error);
    if (stat(sCwd.c_str(), &st) != 0)
        return Fail(errno, pid, "current directory", error);
    const key_t key = cancel::Key(sCwd.c_str(), pid);
    if (key == static_cast<key_t>(-1))
        return Fail(errno, pid, "ftok", error);
    bool bCreated = false;
    const int id = cancel::OpenOrCreateSet(key, &bCreated);
    if (id == -1)
        return Fail(errno, pid, "semaphore", error);
    // A target that ended meanwhile would never remove a set made for it.
    if (bCreated && stat(sCwd.c_str(), &st) != 0) {
        // errno is saved first because RemoveSet may overwrite it, and Fail picks both the result
        // and the message from it.
        const int nError = errno;
        cancel::RemoveSet(id);
        return Fail(nError, pid, "current directory", error);
    }
    if (!cancel::SetValue(id, 1))
        return Fail(errno, pid, "semaphore", error);
    return eCancelRequested;
}

namespace {

int OwnSemaphoreSet()
{
    const key_t key = cancel::OwnKey();
    return key == static_cast<key_t>(-1) ? -1 : cancel::OpenSet(key);
}

} // namespace

bool TakeOwnCancelRequest()
{
    const int id = OwnSemaphoreSet();
    if (id == -1)
        return false;
    // Zero or less counts as nothing pending. A request is cleared as it is taken, so a second
    // call returns false until a new one is raised.
    if (cancel::Value(id) <= 0)
        return false;
    cancel::SetValue(id, 0);
    return true;
}

void RemoveOwnCancelSemaphore()
{
    const int id = OwnSemaphoreSet();
    if (id != -1)
        cancel::RemoveSet(id);
}

} // namespace tools
} // namespace kel
