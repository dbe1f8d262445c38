/*
 * Runs a program with its three standard streams on pipes and turns its end into an SRunResult.
 * The constructor forks through Spawn and keeps the parent's pipe ends. The waits and Finish draw
 * on Pump, which appends whatever is ready to the two collected strings and sets a descriptor to
 * -1 at end of file. Finish closes the input, drains both outputs and only then reaps the child,
 * which resets the process id. RunProcess does all of this in one call.
 */
#include "Process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace kel {
namespace test {

namespace {

void MakePipe(int fds[2])
{
    if (pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
}

pid_t Spawn(const std::vector<std::string>& argv, int in[2], int out[2], int err[2])
{
    MakePipe(in);
    MakePipe(out);
    MakePipe(err);
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // A child that kept in[1] open would never see the end of its own input.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails. _exit skips the exit handlers and buffered output copied
        // from the test process.
        _exit(127);
    }
    close(in[0]);
    // While the parent holds a write end, read never reports end of file and Finish would not end.
    close(out[1]);
    close(err[1]);
    return pid;
}

int ExitCode(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // Follows the shell's convention: death by SIGKILL, 9, becomes 137.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

} // namespace

SRunResult RunProcess(const std::vector<std::string>& argv, const std::string& input)
{
    CChild child(argv);
    if (!input.empty())
        child.Write(input);
    return child.Finish();
}

CChild::CChild(const std::vector<std::string>& argv)
{
    // Writing to a child that has already exited now fails with an error, which ends Write,
    // instead of killing the test.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    m_nPid = Spawn(argv, in, out, err);
    m_nIn = in[1];
    m_nOut = out[0];
    m_nErr = err[0];
}

CChild::~CChild()
{
    if (m_nPid > 0) {
        kill(m_nPid, SIGKILL);
        Finish();
    }
}

void CChild::Write(const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(m_nIn, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

bool CChild::Pump(int timeoutMs)
{
    // poll skips negative descriptors, so a stream that is already closed can stay in the array.
    pollfd fds[2] = {{m_nOut, POLLIN, 0}, {m_nErr, POLLIN, 0}};
    if (poll(fds, 2, timeoutMs) <= 0)
        return false;
    bool bAny = false;
    for (pollfd& p : fds) {
        if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char buffer[4096];
        const ssize_t n = read(p.fd, buffer, sizeof buffer);
        if (n > 0) {
            (p.fd == m_nOut ? m_sOut : m_sErr).append(buffer, static_cast<size_t>(n));
            bAny = true;
        } else if (n == 0) {
            close(p.fd);
            (p.fd == m_nOut ? m_nOut : m_nErr) = -1;
            bAny = true;
        }
    }
    return bAny;
}

bool CChild::WaitFor(bool error, const std::string& text, double timeoutSeconds)
{
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(timeoutSeconds));
    for (;;) {
        // Looked at before the deadline, so text that arrived in the last Pump still counts.
        if ((error ? m_sErr : m_sOut).find(text) != std::string::npos)
            return true;
        if ((m_nOut < 0 && m_nErr < 0) || std::chrono::steady_clock::now() > end)
            return false;
        Pump(50);
    }
}

bool CChild::WaitForOutput(const std::string& text, double timeoutSeconds)
{
    return WaitFor(false, text, timeoutSeconds);
}

bool CChild::WaitForError(const std::string& text, double timeoutSeconds)
{
    return WaitFor(true, text, timeoutSeconds);
}

SRunResult CChild::Finish()
{
    SRunResult result;
    if (m_nIn >= 0) {
        close(m_nIn);
        m_nIn = -1;
    }
    // Reading both streams before waitpid keeps the child from blocking on a full pipe while the
    // parent waits for its exit.
    while (m_nOut >= 0 || m_nErr >= 0)
        Pump(1000);
    int status = 0;
    while (waitpid(m_nPid, &status, 0) < 0 && errno == EINTR) {
    }
    m_nPid = -1;
    result.nExit = ExitCode(status);
    result.sOut = m_sOut;
    result.sErr = m_sErr;
    return result;
}

} // namespace test
} // namespace kel
