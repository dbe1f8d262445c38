// defringe: removes colour fringes from scanned pages, one worker process per
// file, each running the FringeRemoval plug-in through its script road.
#include "Cancel.h"
#include "CommonLogger.h"
#include "DefringeJob.h"
#include "Progress.h"
#include "ScriptHost.h"

#include <CLI/CLI.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#ifndef KEL_VERSION
#define KEL_VERSION "unknown"
#endif

namespace {

using kel::tools::CProgress;
using kel::tools::SDefringeJob;
using kel::tools::SWorkerMessage;

constexpr int c_nExitFailed = 1;
constexpr int c_nExitUsage = 2;
constexpr int c_nExitCancelled = 130;

// The hidden mode in which defringe runs one file for its parent:
//   defringe --worker PLUGIN LOGCONFIG INPUT OUTPUT MASK TYPE DPI
// reporting on descriptor 3.
constexpr const char* c_szWorkerMode = "--worker";
constexpr int c_nWorkerFd = 3;
constexpr int c_nWorkerArgs = 9;

int RunWorker(char** argv)
{
    kel::tools::SWorkerSetup setup;
    setup.sPlugin = argv[2];
    setup.sLogConfig = argv[3];
    SDefringeJob job;
    job.sInput = argv[4];
    job.sOutput = argv[5];
    job.sMask = argv[6];
    job.sSaveType = argv[7];
    job.nDpi = std::atoi(argv[8]);
    return kel::tools::RunDefringeJob(job, setup, c_nWorkerFd);
}

// Signals reach the main loop through a pipe, so that poll() wakes at once.
int g_aSignalPipe[2] = {-1, -1};
volatile sig_atomic_t g_nSignals = 0;

void OnSignal(int)
{
    const int saved = errno;
    ++g_nSignals;
    const char c = 1;
    if (write(g_aSignalPipe[1], &c, 1) < 0) {
        // The pipe is full: the main loop has enough to wake up for.
    }
    errno = saved;
}

struct SWorker {
    size_t nFile = 0;
    pid_t nPid = -1;
    int nFd = -1;
    std::string sBuffer;
    bool bReady = false;
    bool bCancelPending = false;
    SWorkerMessage result;  // the last of D, C or E
};

std::string BaseName(const std::string& path)
{
    const std::string::size_type slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Stem(const std::string& name)
{
    const std::string::size_type dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string Extension(const std::string& name)
{
    const std::string::size_type dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
}

bool SameFile(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool EnsureDirectory(const std::string& path, std::string* error)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        *error = path + ": not a directory";
        return false;
    }
    if (mkdir(path.c_str(), 0777) == 0)
        return true;
    *error = path + ": " + std::strerror(errno);
    return false;
}

std::string Summary(const SDefringeJob& job, const SWorkerMessage& done)
{
    char buffer[512];
    const double percent = done.nPixels ? 100.0 * done.nChanged / done.nPixels : 0.0;
    const double speed = done.dSeconds > 0 ? done.nPixels / done.dSeconds / 1e6 : 0.0;
    std::snprintf(buffer, sizeof buffer, ": %llu pixels corrected (%.2f %%), %.1f Mpx/s",
                  static_cast<unsigned long long>(done.nChanged), percent, speed);
    return job.sInput + " -> " + job.sOutput + buffer;
}

class CRun {
public:
    CRun(std::vector<SDefringeJob> jobs, kel::tools::SWorkerSetup setup, unsigned jobsAtOnce,
         CProgress::EMode mode, bool quiet)
        : m_vJobs(std::move(jobs)), m_setup(std::move(setup)), m_nJobsAtOnce(jobsAtOnce),
          m_progress(mode, m_vJobs.size()), m_bQuiet(quiet)
    {
    }

    int Run();

private:
    bool Launch(size_t file);
    void ReadFrom(SWorker& worker);
    void Handle(SWorker& worker, const std::string& line);
    void Reap(SWorker& worker);
    void Cancel();
    void Fail(const std::string& message);

    std::vector<SDefringeJob> m_vJobs;
    kel::tools::SWorkerSetup m_setup;
    unsigned m_nJobsAtOnce;
    CProgress m_progress;
    bool m_bQuiet;
    std::vector<SWorker> m_vWorkers;
    int m_nSignalsSeen = 0;
    bool m_bAnyFailed = false;
};

void CRun::Fail(const std::string& message)
{
    m_bAnyFailed = true;
    m_progress.Print(stderr, "defringe: " + message);
}

bool CRun::Launch(size_t file)
{
    const SDefringeJob& job = m_vJobs[file];
    // The worker is defringe itself, started afresh: the parent has library
    // threads (the log's), and after a bare fork only exec is safe.
    const std::vector<std::string> vArgs = {"defringe",         c_szWorkerMode,
                                            m_setup.sPlugin,    m_setup.sLogConfig,
                                            job.sInput,         job.sOutput,
                                            job.sMask,          job.sSaveType,
                                            std::to_string(job.nDpi)};
    std::vector<char*> vArgv;
    for (const std::string& a : vArgs)
        vArgv.push_back(const_cast<char*>(a.c_str()));
    vArgv.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        Fail(job.sInput + ": cannot start a worker: " + std::strerror(errno));
        return false;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        Fail(job.sInput + ": cannot start a worker: " + std::strerror(errno));
        return false;
    }
    if (pid == 0) {
        // The worker ignores Ctrl-C: the parent cancels it through the
        // semaphore, and kills it on a second Ctrl-C or when it dies itself.
        signal(SIGINT, SIG_IGN);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() == 1)
            _exit(kel::tools::eWorkerCancelled);
        // The report pipe becomes descriptor 3; every other one closes on exec.
        if (fds[1] == c_nWorkerFd)
            fcntl(c_nWorkerFd, F_SETFD, 0);
        else
            dup2(fds[1], c_nWorkerFd);
        // The plug-in announces itself on standard output; that line is not
        // the tool's output.
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0)
            dup2(null, STDOUT_FILENO);
        execv("/proc/self/exe", vArgv.data());
        _exit(kel::tools::eWorkerFailed);
    }
    close(fds[1]);
    SWorker worker;
    worker.nFile = file;
    worker.nPid = pid;
    worker.nFd = fds[0];
    worker.bCancelPending = m_nSignalsSeen > 0;
    m_vWorkers.push_back(worker);
    m_progress.Start(file, m_vJobs[file].sInput);
    return true;
}

void CRun::Handle(SWorker& worker, const std::string& line)
{
    const SWorkerMessage m = kel::tools::ParseWorkerMessage(line);
    switch (m.eKind) {
    case SWorkerMessage::eReady:
        worker.bReady = true;
        if (worker.bCancelPending) {
            kel::tools::RequestCancel(worker.nPid, nullptr);
            worker.bCancelPending = false;
        }
        break;
    case SWorkerMessage::eProgress:
        m_progress.Update(worker.nFile, m.nPercent);
        break;
    case SWorkerMessage::eDone:
    case SWorkerMessage::eCancelled:
    case SWorkerMessage::eError:
        worker.result = m;
        break;
    case SWorkerMessage::eInvalid:
        break;
    }
}

void CRun::ReadFrom(SWorker& worker)
{
    char buffer[4096];
    const ssize_t n = read(worker.nFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
        return;
    if (n <= 0) {
        Reap(worker);
        return;
    }
    worker.sBuffer.append(buffer, static_cast<size_t>(n));
    std::string::size_type newline;
    while ((newline = worker.sBuffer.find('\n')) != std::string::npos) {
        const std::string line = worker.sBuffer.substr(0, newline);
        worker.sBuffer.erase(0, newline + 1);
        Handle(worker, line);
    }
}

void CRun::Reap(SWorker& worker)
{
    close(worker.nFd);
    worker.nFd = -1;
    int status = 0;
    while (waitpid(worker.nPid, &status, 0) < 0 && errno == EINTR) {
    }
    const SDefringeJob& job = m_vJobs[worker.nFile];
    m_progress.Finish(worker.nFile);
    switch (worker.result.eKind) {
    case SWorkerMessage::eDone:
        if (!m_bQuiet)
            m_progress.Print(stdout, Summary(job, worker.result));
        // A request that came while the file was being saved is too late.
        if (m_nSignalsSeen > 0)
            m_progress.Print(stderr, "defringe: " + job.sOutput +
                                         ": written before the cancellation took effect");
        break;
    case SWorkerMessage::eError:
        Fail(worker.result.sText);
        break;
    case SWorkerMessage::eCancelled:
        break;
    default:
        if (m_nSignalsSeen < 2) {
            if (WIFSIGNALED(status))
                Fail(job.sInput + ": worker ended by signal " + std::to_string(WTERMSIG(status)));
            else
                Fail(job.sInput + ": worker ended without a result");
        }
        break;
    }
}

void CRun::Cancel()
{
    char drain[64];
    while (read(g_aSignalPipe[0], drain, sizeof drain) > 0) {
    }
    const int signals = g_nSignals;
    if (signals == m_nSignalsSeen)
        return;
    const bool bFirst = m_nSignalsSeen == 0;
    m_nSignalsSeen = signals;
    for (SWorker& w : m_vWorkers) {
        if (w.nFd < 0)
            continue;
        if (signals >= 2)
            kill(w.nPid, SIGKILL);
        else if (bFirst && w.bReady)
            kel::tools::RequestCancel(w.nPid, nullptr);
        else if (bFirst)
            w.bCancelPending = true;
    }
}

int CRun::Run()
{
    size_t nNext = 0;
    for (;;) {
        // Finished workers leave the table; new ones start while allowed.
        std::vector<SWorker> vRunning;
        for (SWorker& w : m_vWorkers)
            if (w.nFd >= 0)
                vRunning.push_back(std::move(w));
        m_vWorkers.swap(vRunning);
        while (m_nSignalsSeen == 0 && nNext < m_vJobs.size() &&
               m_vWorkers.size() < m_nJobsAtOnce)
            Launch(nNext++);
        if (m_vWorkers.empty())
            break;

        std::vector<pollfd> vPoll;
        vPoll.push_back({g_aSignalPipe[0], POLLIN, 0});
        for (const SWorker& w : m_vWorkers)
            vPoll.push_back({w.nFd, POLLIN, 0});
        if (poll(vPoll.data(), vPoll.size(), -1) < 0 && errno != EINTR) {
            Fail(std::string("poll: ") + std::strerror(errno));
            return c_nExitFailed;
        }
        Cancel();
        for (size_t i = 1; i < vPoll.size(); ++i)
            if (vPoll[i].revents & (POLLIN | POLLHUP | POLLERR))
                ReadFrom(m_vWorkers[i - 1]);
    }
    m_progress.Clear();
    if (m_nSignalsSeen > 0) {
        if (!m_bQuiet)
            std::fprintf(stderr, "defringe: cancelled\n");
        return c_nExitCancelled;
    }
    return m_bAnyFailed ? c_nExitFailed : 0;
}

bool InstallSignals()
{
    if (pipe(g_aSignalPipe) != 0)
        return false;
    for (int fd : g_aSignalPipe) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == c_nWorkerArgs && !std::strcmp(argv[1], c_szWorkerMode))
        return RunWorker(argv);
    CLI::App app{"Removes colour fringes (coloured pixels along dark, neutral detail such as\n"
                 "text) from 24-bit RGB images: PNG, TIFF, JPEG and PNM.\n"
                 "  defringe [OPTIONS] INPUT OUTPUT\n"
                 "  defringe [OPTIONS] -o DIR INPUT...",
                 "defringe"};
    std::vector<std::string> vFiles;
    std::string sOutDir, sMask, sMaskDir, sFormat, sLogConfig, sPlugin;
    int nDpi = 0;
    unsigned nJobs = 0;
    bool bQuiet = false;
    app.add_option("files", vFiles, "INPUT OUTPUT, or the inputs with -o")->required();
    app.add_option("-o,--output-dir", sOutDir,
                   "Write each output into DIR under its input's name")
        ->type_name("DIR");
    app.add_option("--format", sFormat, "Output type: png, tiff, jpeg or pnm (default: as named)")
        ->type_name("TYPE")
        ->transform(CLI::IsMember({"png", "tiff", "tif", "jpeg", "jpg", "pnm", "ppm"},
                                  CLI::ignore_case));
    app.add_option("--dpi", nDpi,
                   "Resolution the filter works with (default: the file's, else 72); the "
                   "output keeps the input's")
        ->check(CLI::Range(1, 100000));
    app.add_option("--mask", sMask, "Also write a picture of the corrected pixels")
        ->type_name("FILE");
    app.add_option("--mask-dir", sMaskDir, "With -o: write <name>-mask pictures into DIR")
        ->type_name("DIR");
    app.add_option("-j,--jobs", nJobs, "Files processed at once (default: the number of cores)")
        ->check(CLI::Range(1u, 1024u));
    app.add_flag("-q,--quiet", bQuiet, "No progress and no summary; errors only");
    app.add_option("--log-config", sLogConfig,
                   "log4cplus properties file (default: $KEL_LOG_CONFIG, else errors only)")
        ->type_name("FILE");
    app.add_option("--plugin", sPlugin,
                   "Plug-in library (default: the one installed with defringe)")
        ->type_name("PATH");
    app.set_version_flag("--version", std::string("defringe ") + KEL_VERSION);
    app.footer("Exit status: 0 every file written, 1 a file failed, 2 usage error, "
               "130 cancelled (Ctrl-C).\n");
    try {
        app.parse(argc, argv);
        if (sOutDir.empty()) {
            if (vFiles.size() != 2)
                throw CLI::ValidationError("files", "expected INPUT OUTPUT, or -o DIR INPUT...");
            if (!sMaskDir.empty())
                throw CLI::ValidationError("--mask-dir", "only with -o DIR; use --mask FILE");
            if (!sMask.empty() && (sMask == vFiles[1] || SameFile(sMask, vFiles[1])))
                throw CLI::ValidationError("--mask", "the mask and the output are one file");
        } else if (!sMask.empty()) {
            throw CLI::ValidationError("--mask", "only for one file; use --mask-dir DIR with -o");
        }
    } catch (const CLI::ParseError& e) {
        // Help and version are no error; every usage error exits 2.
        return app.exit(e) == 0 ? 0 : c_nExitUsage;
    }

    // Canonical type names, as the image library knows them.
    const std::map<std::string, std::pair<std::string, std::string>> formats = {
        {"png", {"png", ".png"}},   {"tiff", {"tiff", ".tif"}}, {"tif", {"tiff", ".tif"}},
        {"jpeg", {"jpeg", ".jpg"}}, {"jpg", {"jpeg", ".jpg"}},  {"pnm", {"pnm", ".ppm"}},
        {"ppm", {"pnm", ".ppm"}}};
    std::string sType, sTypeExtension;
    if (!sFormat.empty()) {
        sType = formats.at(sFormat).first;
        sTypeExtension = formats.at(sFormat).second;
    }

    std::vector<SDefringeJob> vJobs;
    std::string sError;
    if (sOutDir.empty()) {
        SDefringeJob job;
        job.sInput = vFiles[0];
        job.sOutput = vFiles[1];
        job.sMask = sMask;
        vJobs.push_back(job);
    } else {
        std::set<std::string> outputs;
        for (const std::string& sInput : vFiles) {
            const std::string sName = BaseName(sInput);
            const std::string sExtension = sType.empty() ? Extension(sName) : sTypeExtension;
            SDefringeJob job;
            job.sInput = sInput;
            job.sOutput = sOutDir + "/" + Stem(sName) + sExtension;
            if (!sMaskDir.empty())
                job.sMask = sMaskDir + "/" + Stem(sName) + "-mask" + sExtension;
            if (!outputs.insert(job.sOutput).second) {
                std::fprintf(stderr, "defringe: two inputs would both be written to %s\n",
                             job.sOutput.c_str());
                return c_nExitUsage;
            }
            vJobs.push_back(job);
        }
        if (!EnsureDirectory(sOutDir, &sError) ||
            (!sMaskDir.empty() && !EnsureDirectory(sMaskDir, &sError))) {
            std::fprintf(stderr, "defringe: %s\n", sError.c_str());
            return c_nExitFailed;
        }
    }
    bool bRefused = false;
    std::vector<SDefringeJob> vAccepted;
    for (SDefringeJob& job : vJobs) {
        job.nDpi = nDpi;
        job.sSaveType = sType;
        if (SameFile(job.sInput, job.sOutput) ||
            (!job.sMask.empty() && SameFile(job.sInput, job.sMask))) {
            std::fprintf(stderr, "defringe: %s: output would overwrite the input\n",
                         job.sInput.c_str());
            bRefused = true;
        } else {
            vAccepted.push_back(job);
        }
    }

    kel::tools::SWorkerSetup setup;
    setup.sPlugin = sPlugin.empty() ? kel::tools::DefaultPluginPath() : sPlugin;
    setup.sLogConfig = sLogConfig;
    // The log file is checked once here rather than by every worker.
    if (!sLogConfig.empty() && access(sLogConfig.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "defringe: %s: %s\n", sLogConfig.c_str(), std::strerror(errno));
        return c_nExitUsage;
    }
    const char* szLogVariable = std::getenv(kel::c_szLogConfigVariable);
    if (sLogConfig.empty() && szLogVariable && *szLogVariable &&
        access(szLogVariable, R_OK) != 0) {
        std::fprintf(stderr, "defringe: %s=%s: %s; logging with the default\n",
                     kel::c_szLogConfigVariable, szLogVariable, std::strerror(errno));
        unsetenv(kel::c_szLogConfigVariable);
    }
    if (access(setup.sPlugin.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "defringe: cannot load plug-in %s: %s\n", setup.sPlugin.c_str(),
                     std::strerror(errno));
        return c_nExitFailed;
    }
    if (nJobs == 0) {
        const long cores = sysconf(_SC_NPROCESSORS_ONLN);
        nJobs = cores > 0 ? static_cast<unsigned>(cores) : 1;
    }
    if (!InstallSignals()) {
        std::fprintf(stderr, "defringe: cannot set up signal handling\n");
        return c_nExitFailed;
    }
    const CProgress::EMode mode = bQuiet                ? CProgress::eModeQuiet
                                  : isatty(STDERR_FILENO) ? CProgress::eModeBar
                                                          : CProgress::eModeLines;
    CRun run(std::move(vAccepted), setup, nJobs, mode, bQuiet);
    const int status = run.Run();
    if (status == 0 && bRefused)
        return c_nExitFailed;
    return status;
}
