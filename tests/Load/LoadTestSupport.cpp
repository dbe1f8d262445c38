/*
 * Runs a child program with captured output, a timeout and an optional address-space limit, and
 * reads process and semaphore facts from /proc. RunChild forks, lets two Drain threads fill the
 * result's texts while it polls for the child's end, and returns after both threads have finished.
 * SemaphoreKeys and CancelKeyText write keys in one format, so a key from one can be searched for
 * in the other.
 */
#include "LoadTestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "CancelSemaphore.h"

extern char** environ;

namespace kel {
namespace test {

std::string SChildEnd::describe() const
{
    std::ostringstream text;
    // A child killed at the timeout normally carries signal 9 too, so the timeout is tested first.
    if (bTimedOut)
        text << "timed out";
    else if (bExited)
        text << "exit " << nCode;
    else
        text << "signal " << nCode;
    if (!sErr.empty())
        text << ", stderr: " << sErr.substr(0, 800);
    return text.str();
}

namespace {

void Drain(int fd, std::string* pText)
{
    char aBuffer[4096];
    for (;;) {
        const ssize_t n = read(fd, aBuffer, sizeof aBuffer);
        if (n > 0)
            pText->append(aBuffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(fd);
}

} // namespace

SChildEnd RunChild(const SChildOptions& options)
{
    int aOut[2], aErr[2];
    if (pipe2(aOut, O_CLOEXEC) != 0 || pipe2(aErr, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> vEnvironment;
    for (char** p = environ; *p != nullptr; ++p)
        vEnvironment.push_back(*p);
    for (const std::string& s : options.vEnvironment)
        vEnvironment.push_back(s);
    // These pointers lead into the strings, so they are taken only after the last push_back to
    // vEnvironment, which could move them. execve needs both arrays to end in null.
    std::vector<char*> vArgv, vEnv;
    for (const std::string& s : options.vArgv)
        vArgv.push_back(const_cast<char*>(s.c_str()));
    vArgv.push_back(nullptr);
    for (const std::string& s : vEnvironment)
        vEnv.push_back(const_cast<char*>(s.c_str()));
    vEnv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == -1)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // dup2 clears close-on-exec on the copies, so the new program keeps 1 and 2 while execve
        // closes the original pipe ends.
        dup2(aOut[1], 1);
        dup2(aErr[1], 2);
        const int nNull = open("/dev/null", O_RDONLY);
        if (nNull >= 0)
            dup2(nNull, 0);
        // A group of its own, numbered by the child's pid, lets kill(-pid) reach its descendants
        // without touching the test.
        setpgid(0, 0);
        if (!options.sFolder.empty() && chdir(options.sFolder.c_str()) != 0)
            _exit(126);
        if (options.nAddressSpace != 0) {
            const struct rlimit limit = {options.nAddressSpace, options.nAddressSpace};
            if (setrlimit(RLIMIT_AS, &limit) != 0)
                _exit(126);
        }
        // There is no PATH search, so vArgv[0] must name the file itself. Failure here ends in
        // exit 127, failure in the folder or limit steps in 126.
        execve(vArgv[0], vArgv.data(), vEnv.data());
        _exit(127);
    }
    // With a write end still open in the parent, the readers would never see end of file and the
    // joins would hang.
    close(aOut[1]);
    close(aErr[1]);
    SChildEnd end;
    end.nPid = pid;
    std::thread outReader(Drain, aOut[0], &end.sOut);
    std::thread errReader(Drain, aErr[0], &end.sErr);
    if (options.onStarted)
        options.onStarted(pid);
    // The clock starts after onStarted has returned, so time spent there does not count against
    // dTimeout.
    const auto tDeadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.dTimeout);
    int nStatus = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &nStatus, WNOHANG);
        if (r == pid)
            break;
        if (r == -1 && errno != EINTR)
            throw std::runtime_error("waitpid failed");
        if (std::chrono::steady_clock::now() > tDeadline) {
            end.bTimedOut = true;
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            waitpid(pid, &nStatus, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Whatever the child started in its group goes with it.
    kill(-pid, SIGKILL);
    // A descendant still holding a pipe end would keep the readers waiting, hence the group kill
    // first. sOut and sErr are complete only after the joins.
    outReader.join();
    errReader.join();
    end.bExited = WIFEXITED(nStatus);
    end.nCode = end.bExited ? WEXITSTATUS(nStatus) : WTERMSIG(nStatus);
    return end;
}

std::vector<std::string> SemaphoreKeys()
{
    std::vector<std::string> vKeys;
    std::ifstream file("/proc/sysvipc/sem");
    std::string sLine;
    std::getline(file, sLine);  // header
    while (std::getline(file, sLine)) {
        std::istringstream fields(sLine);
        long long nKey = 0;
        if (fields >> nKey) {
            char aText[16];
            // The file lists keys as signed decimals; the cast turns -2 into 0xfffffffe.
            std::snprintf(aText, sizeof aText, "0x%08x", static_cast<unsigned>(nKey));
            vKeys.push_back(aText);
        }
    }
    std::sort(vKeys.begin(), vKeys.end());
    return vKeys;
}

std::string CancelKeyText(const std::string& folder, pid_t pid)
{
    const key_t key = cancel::Key(folder.c_str(), pid);
    char aText[16];
    std::snprintf(aText, sizeof aText, "0x%08x", static_cast<unsigned>(key));
    return aText;
}

bool WaitUntilCatching(pid_t pid, int signal, double timeoutSeconds)
{
    const auto tDeadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    const std::string sStatus = "/proc/" + std::to_string(pid) + "/status";
    while (std::chrono::steady_clock::now() < tDeadline) {
        std::ifstream file(sStatus);
        std::string sLine;
        while (std::getline(file, sLine)) {
            if (sLine.compare(0, 7, "SigCgt:") == 0) {
                const unsigned long long nMask = std::stoull(sLine.substr(7), nullptr, 16);
                // Signal n is bit n - 1 of the hexadecimal mask: signal 15 tests 0x4000.
                if (nMask & (1ull << (signal - 1)))
                    return true;
            }
        }
        // A file that cannot be opened fails without eof, so waiting stops early. A complete read
        // ends in eof and is retried.
        if (!file.eof() && !file.good())
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

long ResidentKilobytes()
{
    std::ifstream file("/proc/self/status");
    std::string sLine;
    while (std::getline(file, sLine)) {
        if (sLine.compare(0, 6, "VmRSS:") == 0)
            return std::atol(sLine.c_str() + 6);
    }
    return -1;
}

} // namespace test
} // namespace kel
