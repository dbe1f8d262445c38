// Child processes for the fault and load tests: resource limits, signals at
// chosen moments, timeouts, and what the child left behind.
#ifndef KEL_LOAD_TEST_SUPPORT_H
#define KEL_LOAD_TEST_SUPPORT_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kel {
namespace test {

struct SChildEnd {
    bool bExited = false;   // false: ended by a signal (or killed at the timeout)
    int nCode = -1;         // exit status, or the signal's number
    bool bTimedOut = false;
    pid_t nPid = -1;
    std::string sOut;
    std::string sErr;
    std::string describe() const;  // "exit 1" / "signal 6" / "timed out", with stderr
};

struct SChildOptions {
    std::vector<std::string> vArgv;
    std::vector<std::string> vEnvironment;  // NAME=VALUE added to the test's own
    std::string sFolder;                    // current directory, "" = the test's
    unsigned long long nAddressSpace = 0;   // RLIMIT_AS in bytes, 0 = none
    double dTimeout = 60;                   // seconds, then SIGKILL
    // Called in the parent with the running child's pid after it started;
    // the child's output is collected meanwhile by a thread.
    std::function<void(pid_t)> onStarted;
};

SChildEnd RunChild(const SChildOptions& options);

// Keys (as ipcs prints them, "0x%08x") of the System V semaphore sets now
// present.
std::vector<std::string> SemaphoreKeys();
// The key of the cancellation set of process pid in folder, as above.
std::string CancelKeyText(const std::string& folder, pid_t pid);

// Waits (up to timeoutSeconds) until process pid catches signal (it has
// installed its handler: /proc/PID/status, SigCgt); false when it did not.
bool WaitUntilCatching(pid_t pid, int signal, double timeoutSeconds);

// Resident set size of this process in kB, from /proc/self/status.
long ResidentKilobytes();

} // namespace test
} // namespace kel

#endif // KEL_LOAD_TEST_SUPPORT_H
