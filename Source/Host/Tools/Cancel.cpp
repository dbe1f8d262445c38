#include "Cancel.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kel {
namespace tools {

namespace {

// semctl's fourth argument; the caller must define the union itself.
union USemArgument {
    int nValue;
    struct semid_ds* pState;
    unsigned short* pArray;
};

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
    const key_t key = ftok(sCwd.c_str(), static_cast<int>(pid));
    if (key == static_cast<key_t>(-1))
        return Fail(errno, pid, "ftok", error);
    int id = semget(key, 1, 0);
    if (id == -1 && errno == ENOENT)
        id = semget(key, 1, IPC_CREAT | 0600);
    if (id == -1)
        return Fail(errno, pid, "semaphore", error);
    USemArgument arg;
    arg.nValue = 1;
    if (semctl(id, 0, SETVAL, arg) == -1)
        return Fail(errno, pid, "semaphore", error);
    return eCancelRequested;
}

namespace {

int OwnSemaphoreSet()
{
    const key_t key = ftok(".", static_cast<int>(getpid()));
    return key == static_cast<key_t>(-1) ? -1 : semget(key, 1, 0);
}

} // namespace

bool TakeOwnCancelRequest()
{
    const int id = OwnSemaphoreSet();
    if (id == -1)
        return false;
    const int value = semctl(id, 0, GETVAL);
    if (value <= 0)
        return false;
    USemArgument arg;
    arg.nValue = 0;
    semctl(id, 0, SETVAL, arg);
    return true;
}

void RemoveOwnCancelSemaphore()
{
    const int id = OwnSemaphoreSet();
    if (id != -1)
        semctl(id, 0, IPC_RMID);
}

} // namespace tools
} // namespace kel
