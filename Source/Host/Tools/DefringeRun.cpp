/*
 * Processes a plan of images by running a child process for each file, several at a time, and
 * collecting what they report. InstallDefringeSignals comes before that, since the pipe it makes
 * wakes the main loop on Ctrl-C; CheckDefringeSetup can then try the settings in a worker that
 * loads the plug-in and stops. RunDefringe builds a CRun, whose loop launches workers, passes
 * their report lines to Handle and settles each worker in End once its pipe closes. Results sit in
 * a table indexed like the plan, so that messages can follow the list's order while files end in
 * any order.
 */
#include "DefringeRun.h"

#include "Cancel.h"
#include "CancelSemaphore.h"
#include "DefringeJob.h"
#include "DefringePlan.h"
#include "DefringeProtocol.h"
#include "Review.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace kel {
namespace tools {

namespace {

// Signals reach the main loop through a pipe, so that poll() wakes at once.
int g_aSignalPipe[2] = {-1, -1};
// Counts SIGINT and SIGTERM together. Cancel compares it with m_nSignalsSeen: a count of 1 asks
// the workers to stop, 2 or more kills them. Run also sets it to 2 when poll fails.
volatile sig_atomic_t g_nSignals = 0;

// The count goes up before the byte is written, so a loop woken by the byte finds the new count.
void OnSignal(int)
{
    // write may change errno under the interrupted code, which may be about to read its own.
    const int saved = errno;
    ++g_nSignals;
    const char c = 1;
    if (write(g_aSignalPipe[1], &c, 1) < 0) {
        // The pipe is full: the main loop has enough to wake up for.
    }
    errno = saved;
}

// The parent's side of one worker: its pid and the near ends of the two pipes; -1 stands for none
// or closed.
struct SWorkerProcess {
    pid_t nPid = -1;
    int nReportFd = -1;
    int nJobFd = -1;
};

// A failed write means the worker is gone; its end is handled when it is reaped.
void WriteToWorker(int fd, const std::string& text) { WriteAll(fd, text); }

// On success the caller owns both descriptors and has to reap the pid; on failure everything
// opened here is closed again and *worker is untouched. True does not mean that the worker got as
// far as its job: a failed exec shows later as an end of file without a result.
bool StartWorker(const SDefringeJob& job, SWorkerProcess* worker, std::string* error)
{
    // The worker is defringe itself, started afresh: the parent has library
    // threads (the log's), and after a bare fork only exec is safe.
    char arg0[] = "defringe";
    char arg1[] = "--worker";
    char* argv[] = {arg0, arg1, nullptr};
    int report[2], jobPipe[2];
    // Close-on-exec keeps these ends out of workers started later. One that inherited another's
    // job pipe would hold it open, and the other would not see it end when the parent closes it.
    if (pipe2(report, O_CLOEXEC) != 0) {
        *error = std::string("cannot start a worker: ") + std::strerror(errno);
        return false;
    }
    if (pipe2(jobPipe, O_CLOEXEC) != 0) {
        *error = std::string("cannot start a worker: ") + std::strerror(errno);
        close(report[0]);
        close(report[1]);
        return false;
    }
    const bool keepStdin = job.sInput == "-";
    // Taken before the fork, for the child to compare with getppid().
    const pid_t parent = getpid();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        *error = std::string("cannot start a worker: ") + std::strerror(errno);
        for (int fd : {report[0], report[1], jobPipe[0], jobPipe[1]})
            close(fd);
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        // The worker ignores Ctrl-C and SIGTERM: the parent cancels it through
        // the semaphore, and kills it on a second signal or when it dies itself.
        signal(SIGINT, SIG_IGN);
        signal(SIGTERM, SIG_IGN);
        // Ignored signals stay ignored across exec, while handlers are reset, so the worker starts
        // with these settings. With SIGXFSZ ignored, a write beyond the file size limit fails with
        // an error instead of ending the process.
        signal(SIGXFSZ, SIG_IGN);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A parent that died between fork and prctl sends no death signal any more; the child then
        // has another parent and leaves by itself.
        if (getppid() != parent)
            _exit(eWorkerCancelled);
        // Out of the way of 3..5 first, then into place (dup2 clears FD_CLOEXEC).
        const int r = fcntl(report[1], F_DUPFD_CLOEXEC, 10);
        // A pipe end already sitting at 3, 4 or 5 could be overwritten by an earlier dup2, or,
        // duplicated onto its own number, keep FD_CLOEXEC and vanish at exec. The copies from 10
        // up close themselves at exec.
        const int j = fcntl(jobPipe[0], F_DUPFD_CLOEXEC, 10);
        const int o = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 10);
        if (r < 0 || j < 0 || o < 0 || dup2(r, c_nWorkerReportFd) < 0 ||
            dup2(j, c_nWorkerJobFd) < 0 || dup2(o, c_nWorkerStdoutFd) < 0)
            _exit(eWorkerFailed);
        // The plug-in announces itself on standard output; that line is not
        // the tool's output.
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        // The real standard output is already kept as descriptor 5, so 1 can be redirected.
        // Standard input stays when the image is read from it. Without /dev/null the worker goes
        // on with what it inherited.
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            if (!keepStdin)
                dup2(null, STDIN_FILENO);
        }
        // /proc/self/exe is the running program itself, whatever the search path or the current
        // folder.
        execv("/proc/self/exe", argv);
        // _exit, not exit: the parent's exit handlers and stdio buffers, copied by the fork, must
        // not run or be flushed here.
        _exit(eWorkerFailed);
    }
    // With a copy of the report pipe's write end left open here, reading would never reach end of
    // file and End would not be called. With the job pipe's read end open, writing to a dead
    // worker could block instead of failing.
    close(report[1]);
    close(jobPipe[0]);
    worker->nPid = pid;
    worker->nReportFd = report[0];
    worker->nJobFd = jobPipe[1];
    WriteToWorker(worker->nJobFd, SerializeJob(job));
    return true;
}

// The set under a reaped worker's key: the plug-in's poll makes it under
// ftok(<cwd>, pid), and the worker runs in the parent's folder. A worker that
// ends normally removes its own, but a request sent as it was ending (ours
// after Ctrl-C, or kelcancel's) makes the set anew.
void RemoveCancelSetOf(pid_t pid)
{
    const key_t key = kel::cancel::Key(".", pid);
    if (key != -1) {
        const int id = kel::cancel::OpenSet(key);
        if (id >= 0)
            kel::cancel::RemoveSet(id);
    }
}

// After a worker that did not end normally: its temporary files (its own
// and the image library's, named after them) and its semaphore set.
void CleanUpAfter(pid_t pid, const SDefringeJob& job)
{
    const std::string prefix = WorkerTemporaryPrefix(pid);
    const std::string inner = "." + prefix;
    std::vector<std::string> folders;
    for (const std::string* path : {&job.sOutput, &job.sMask})
        if (!path->empty() && *path != "-") {
            // The folder as named and the folder of the resolved path can differ, so both are
            // searched. A folder listed twice costs a second pass over it.
            folders.push_back(DirName(*path));
            folders.push_back(DirName(ResolveOutput(*path).sPath));
        }
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    folders.push_back(tmp && *tmp ? tmp : "/tmp");
    for (const std::string& folder : folders) {
        DIR* d = opendir(folder.c_str());
        if (!d)
            continue;
        // Names are collected first and removed after closedir, so that the folder does not change
        // while readdir walks it.
        std::vector<std::string> doomed;
        while (dirent* e = readdir(d))
            if (!std::strncmp(e->d_name, prefix.c_str(), prefix.size()) ||
                !std::strncmp(e->d_name, inner.c_str(), inner.size()))
                doomed.push_back(folder + "/" + e->d_name);
        closedir(d);
        for (const std::string& path : doomed)
            unlink(path.c_str());
    }
    RemoveCancelSetOf(pid);
}

// Blocks until the process ends and returns the raw wait status, for the WIF macros. The signal
// handler can interrupt waitpid, hence the retry.
int Reap(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Does one read and returns the complete lines so far, keeping an unfinished one in *buffer. With
// "P 4" kept and "0\nK\nP 5" read, it returns "P 40\nK\n" and keeps "P 5". An interrupted read
// returns nothing and leaves *eof alone; any other read error counts as the end, and an unfinished
// last line is not returned.
std::string ReadLines(int fd, std::string* buffer, bool* eof)
{
    char chunk[4096];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
        return std::string();
    if (n <= 0) {
        *eof = true;
        return std::string();
    }
    buffer->append(chunk, static_cast<size_t>(n));
    const std::string::size_type last = buffer->rfind('\n');
    if (last == std::string::npos)
        return std::string();
    std::string lines = buffer->substr(0, last + 1);
    buffer->erase(0, last + 1);
    return lines;
}

// For a worker that sent no final report, or whose exit status contradicts the one it sent.
std::string EndedAbnormally(int status)
{
    if (WIFSIGNALED(status))
        return "worker ended by signal " + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    return "worker ended without a result";
}

// What is known of one file, at the same index as in the plan. The values of EStatus also index
// the five counters in Run, so a new status needs a larger array there. vSteps and vStepSummaries
// grow together, one entry per step.
struct SResult {
    enum EStatus { ePending, eWritten, eFailed, eSkipped, eCancelled } eStatus = ePending;
    std::string sMessage;
    int nDpi = 0;
    std::string sDpiSource;
    uint64_t nChanged = 0;
    uint64_t nPixels = 0;
    double dSeconds = 0;
    std::vector<std::pair<std::string, std::string>> vSteps;  // name, JSON fields
    std::vector<std::string> vStepSummaries;                  // one per step, for --review
    // The non-empty step summaries alone, for the printed line.
    std::vector<std::string> vSummaries;
    std::vector<std::string> vWarnings;
    bool bCancelledHere = false;  // by this run's own signal
};

// These words go into the JSON report as "status".
const char* StatusName(SResult::EStatus status)
{
    switch (status) {
    case SResult::eWritten:
        return "written";
    case SResult::eFailed:
        return "failed";
    case SResult::eSkipped:
        return "skipped";
    case SResult::eCancelled:
        return "cancelled";
    default:
        return "pending";
    }
}

// --review: the page of the run's files, from what their workers reported.
bool WriteReviewOf(const SDefringePlan& plan, const std::vector<SResult>& results,
                   const std::string& dir, double wallSeconds)
{
    std::vector<SReviewEntry> entries;
    std::vector<std::string> unshown;
    for (size_t k = 0; k < results.size(); ++k) {
        const SDefringeJob& job = plan.vFiles[k].job;
        const SResult& r = results[k];
        SReviewEntry e;
        e.sInput = job.sInput == "-" ? "standard input" : job.sInput;
        e.sOutput = job.sOutput == "-" ? "standard output" : job.sOutput;
        // An image sent to standard output has no file to link to.
        if (job.sOutput != "-")
            e.sOutputLink = ReviewLink(CanonicalPath(dir), CanonicalPath(job.sOutput));
        e.eStatus = r.eStatus == SResult::eWritten     ? eReviewWritten
                    : r.eStatus == SResult::eSkipped   ? eReviewSkipped
                    : r.eStatus == SResult::eCancelled ? eReviewCancelled
                                                       : eReviewFailed;
        e.sMessage = r.sMessage;
        // Warnings join the message with "; ": a message "a" and warnings "b" and "c" give "a; b;
        // c".
        for (const std::string& w : r.vWarnings)
            e.sMessage += (e.sMessage.empty() ? "" : "; ") + w;
        e.nDpi = r.nDpi;
        e.sDpiSource = r.sDpiSource;
        e.nChanged = r.nChanged;
        e.nPixels = r.nPixels;
        e.dSeconds = r.dSeconds;
        // For a file that was not written the review step is left out, since its pictures are
        // discarded below.
        for (size_t i = 0; i < r.vSteps.size(); ++i)
            if (e.eStatus == eReviewWritten || r.vSteps[i].first != c_szReviewStep)
                AddReviewStep(&e, r.vSteps[i].first,
                              i < r.vStepSummaries.size() ? r.vStepSummaries[i] : "",
                              r.vSteps[i].second);
        if (e.eStatus != eReviewWritten)
            unshown.push_back(job.sReviewStem);
        entries.push_back(std::move(e));
    }
    DiscardReviewImages(dir, unshown);
    std::string error;
    if (WriteReviewPage(dir, entries, ReviewTimeNow(), &error, wallSeconds))
        return true;
    std::fprintf(stderr, "defringe: %s\n", error.c_str());
    return false;
}

// A worker from launch to end. A cancellation request may not be sent before the worker's "R", so
// one that comes earlier is held in bCancelPending until Handle sees bReady set.
struct SWorker {
    size_t nFile = 0;
    SWorkerProcess process;
    std::string sBuffer;
    bool bReady = false;
    bool bCancelPending = false;
    bool bEnded = false;
    SWorkerMessage result;  // the last of D, C or E
};

// One run over a plan, good for one call of Run. It keeps a reference to the plan, which has to
// outlive it, and a copy of the settings.
class CRun {
public:
    CRun(SDefringePlan& plan, const SRunSettings& settings)
        : m_plan(plan), m_settings(settings), m_progress(settings.eProgress, plan.vFiles.size()),
          m_vResults(plan.vFiles.size())
    {
    }
    ~CRun()
    {
        // Standard output is borrowed, not opened here, so it stays open.
        if (m_pReport && m_pReport != stdout)
            std::fclose(m_pReport);
    }

    int Run();

private:
    bool OpenReport();
    bool Launch(size_t file);
    void Handle(SWorker& worker, const std::string& line);
    void End(SWorker& worker);
    void Cancel();
    void Finished(size_t file);
    void PrintInOrder();
    void WriteReport(size_t file);
    std::string Summary(size_t file) const;
    FILE* SummaryStream() const;

    SDefringePlan& m_plan;
    SRunSettings m_settings;
    CProgress m_progress;
    std::vector<SResult> m_vResults;
    // Sized at the start of Run, before the first call of Finished.
    std::vector<bool> m_vFinished;
    std::vector<SWorker> m_vWorkers;
    // The first file whose messages are still to be printed; those before it are done.
    size_t m_nNextToPrint = 0;
    FILE* m_pReport = nullptr;
    // The count Cancel last took from g_nSignals. Launching, commit verdicts and results go by
    // this one.
    int m_nSignalsSeen = 0;
    // Set when a worker exits with eWorkerSetupBroken; no further file is started, but running
    // ones finish.
    bool m_bSetupBroken = false;
    uint64_t m_nPixelsWritten = 0;
    std::chrono::steady_clock::time_point m_tStart = std::chrono::steady_clock::now();
};

FILE* CRun::SummaryStream() const
{
    // Standard output may carry the report or an image.
    if (m_settings.sReport == "-")
        return stderr;
    // One file written to standard output moves the summaries of the whole run to stderr.
    for (const SPlannedFile& f : m_plan.vFiles)
        if (f.job.sOutput == "-")
            return stderr;
    return stdout;
}

bool CRun::OpenReport()
{
    if (m_settings.sReport.empty())
        return true;
    if (m_settings.sReport == "-") {
        m_pReport = stdout;
        return true;
    }
    // "e" opens the file close-on-exec, so that workers do not inherit it.
    m_pReport = std::fopen(m_settings.sReport.c_str(), "we");
    if (!m_pReport) {
        std::fprintf(stderr, "defringe: %s: %s\n", m_settings.sReport.c_str(),
                     std::strerror(errno));
        return false;
    }
    return true;
}

std::string CRun::Summary(size_t file) const
{
    const SDefringeJob& job = m_plan.vFiles[file].job;
    const SResult& r = m_vResults[file];
    char buffer[512];
    // 250 of 10000 pixels give 2.50 %; 24 million pixels in 2 s give 12.0 Mpx/s. A file without
    // pixels or time gives 0 instead of a division by zero.
    const double percent = r.nPixels ? 100.0 * static_cast<double>(r.nChanged) / r.nPixels : 0.0;
    const double speed = r.dSeconds > 0 ? r.nPixels / r.dSeconds / 1e6 : 0.0;
    std::snprintf(buffer, sizeof buffer, ": %llu pixels corrected (%.2f %%), %d dpi (%s), %.1f Mpx/s",
                  static_cast<unsigned long long>(r.nChanged), percent, r.nDpi,
                  r.sDpiSource.c_str(), speed);
    // The paths are added outside the fixed buffer, so long names are not cut.
    std::string line = job.sInput + " -> " + job.sOutput + buffer;
    for (const std::string& s : r.vSummaries)
        line += ", " + s;
    return line;
}

// Writes one JSON object per line and flushes it, in the order the files end, unlike the printed
// summaries. The step fields are inserted as they came from the worker, so they have to be valid
// JSON already.
void CRun::WriteReport(size_t file)
{
    if (!m_pReport)
        return;
    const SDefringeJob& job = m_plan.vFiles[file].job;
    const SResult& r = m_vResults[file];
    std::string line = "{\"input\":" + JsonString(job.sInput) +
                       ",\"output\":" + JsonString(job.sOutput);
    if (!job.sMask.empty())
        line += ",\"mask\":" + JsonString(job.sMask);
    line += ",\"status\":" + JsonString(StatusName(r.eStatus)) +
            ",\"message\":" + JsonString(r.sMessage);
    // A resolution of 0 means that none was reported, and becomes null.
    if (r.nDpi > 0)
        line += ",\"dpi\":" + std::to_string(r.nDpi) + ",\"dpi_source\":" + JsonString(r.sDpiSource);
    else
        line += ",\"dpi\":null,\"dpi_source\":null";
    char numbers[160];
    std::snprintf(numbers, sizeof numbers, ",\"pixels\":%llu,\"pixels_corrected\":%llu,\"seconds\":%.3f",
                  static_cast<unsigned long long>(r.nPixels),
                  static_cast<unsigned long long>(r.nChanged), r.dSeconds);
    line += numbers;
    line += ",\"steps\":{";
    for (size_t i = 0; i < r.vSteps.size(); ++i)
        line += (i ? "," : "") + JsonString(r.vSteps[i].first) + ":" + r.vSteps[i].second;
    line += "}}\n";
    m_progress.Clear();
    std::fputs(line.c_str(), m_pReport);
    std::fflush(m_pReport);
}

// Called once the file's result is filled in, also for files that never had a worker. The rate is
// all written pixels over the time since the run began, so it covers parallel workers together.
void CRun::Finished(size_t file)
{
    m_vFinished[file] = true;
    if (m_vResults[file].eStatus == SResult::eWritten) {
        m_nPixelsWritten += m_vResults[file].nPixels;
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m_tStart).count();
        if (seconds > 0)
            m_progress.SetRate(m_nPixelsWritten / seconds / 1e6);
    }
    m_progress.Finish(file);
    WriteReport(file);
    PrintInOrder();
}

// Summaries and messages follow the list's order, whatever the order in
// which the files end.
void CRun::PrintInOrder()
{
    // If files 0, 1 and 2 end in the order 2, 0, 1, the first end prints nothing, the second
    // prints file 0 and the third prints 1 and 2.
    while (m_nNextToPrint < m_vResults.size() && m_vFinished[m_nNextToPrint]) {
        const size_t k = m_nNextToPrint++;
        const SResult& r = m_vResults[k];
        const SDefringeJob& job = m_plan.vFiles[k].job;
        if (!m_settings.bQuiet)
            for (const std::string& w : r.vWarnings)
                m_progress.Print(stderr, "defringe: " + w);
        switch (r.eStatus) {
        case SResult::eWritten:
            if (!m_settings.bQuiet)
                m_progress.Print(SummaryStream(), Summary(k));
            break;
        case SResult::eSkipped:
            if (!m_settings.bQuiet)
                m_progress.Print(SummaryStream(),
                                 job.sInput + " -> " + job.sOutput + ": skipped, " + r.sMessage);
            break;
        // Failures are printed even when bQuiet is set.
        case SResult::eFailed:
            m_progress.Print(stderr, "defringe: " + r.sMessage);
            break;
        case SResult::eCancelled:
            // A file cancelled by this run's own signal gets no line of its own; Run prints one
            // for all. A cancellation from elsewhere is named here.
            if (!r.bCancelledHere)
                m_progress.Print(stderr, "defringe: " + r.sMessage);
            break;
        default:
            break;
        }
    }
}

// False when no process could be started; the file is then already finished as failed and holds no
// place among the workers.
bool CRun::Launch(size_t file)
{
    SWorker worker;
    worker.nFile = file;
    std::string error;
    m_progress.Start(file, m_plan.vFiles[file].job.sInput);
    if (!StartWorker(m_plan.vFiles[file].job, &worker.process, &error)) {
        m_vResults[file].eStatus = SResult::eFailed;
        m_vResults[file].sMessage = m_plan.vFiles[file].job.sInput + ": " + error;
        Finished(file);
        return false;
    }
    // A signal arriving during the start is not in m_nSignalsSeen yet; the next Cancel finds this
    // worker not ready and marks it.
    worker.bCancelPending = m_nSignalsSeen > 0;
    m_vWorkers.push_back(std::move(worker));
    return true;
}

// Takes one report line without its newline. A final report is just stored: End decides, since the
// exit status has to agree with it.
void CRun::Handle(SWorker& worker, const std::string& line)
{
    const SWorkerMessage m = ParseWorkerMessage(line);
    SResult& r = m_vResults[worker.nFile];
    switch (m.eKind) {
    case SWorkerMessage::eReady:
        worker.bReady = true;
        if (worker.bCancelPending) {
            RequestCancel(worker.process.nPid, nullptr);
            worker.bCancelPending = false;
        }
        break;
    case SWorkerMessage::eProgress:
        m_progress.Update(worker.nFile, m.nPercent);
        break;
    case SWorkerMessage::eInfo:
        r.nDpi = m.nDpi;
        r.sDpiSource = m.sText;
        break;
    case SWorkerMessage::eWarning:
        r.vWarnings.push_back(m.sText);
        break;
    case SWorkerMessage::eStep:
        r.vSteps.emplace_back(m.sText, m.sJson);
        r.vStepSummaries.push_back(m.sSummary);
        if (!m.sSummary.empty())
            r.vSummaries.push_back(m.sSummary);
        break;
    case SWorkerMessage::eCommitRequest:
        // The verdict is this process's: a request that came before it
        // abandons the file, one that comes after finds it in place.
        WriteToWorker(worker.process.nJobFd, m_nSignalsSeen > 0 ? "abandon\n" : "commit\n");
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

// Called when the report pipe ends. The job pipe is closed before the wait, so that a worker still
// reading from it sees its end instead of waiting while the parent waits for it.
void CRun::End(SWorker& worker)
{
    close(worker.process.nReportFd);
    close(worker.process.nJobFd);
    worker.process.nReportFd = worker.process.nJobFd = -1;
    worker.bEnded = true;
    const int status = Reap(worker.process.nPid);
    const SDefringeJob& job = m_plan.vFiles[worker.nFile].job;
    SResult& r = m_vResults[worker.nFile];
    // -1 for a worker ended by a signal, which equals none of the exit statuses below.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    bool normal = false;
    switch (worker.result.eKind) {
    case SWorkerMessage::eDone:
        normal = code == eWorkerDone;
        r.eStatus = SResult::eWritten;
        r.nChanged = worker.result.nChanged;
        r.nPixels = worker.result.nPixels;
        r.dSeconds = worker.result.dSeconds;
        break;
    case SWorkerMessage::eError:
        normal = code == eWorkerFailed || code == eWorkerSetupBroken;
        r.eStatus = SResult::eFailed;
        r.sMessage = worker.result.sText;
        if (code == eWorkerSetupBroken)
            m_bSetupBroken = true;
        break;
    case SWorkerMessage::eCancelled:
        normal = code == eWorkerCancelled;
        r.eStatus = SResult::eCancelled;
        r.bCancelledHere = m_nSignalsSeen > 0;
        r.sMessage = (job.sInput == "-" ? std::string("standard input") : job.sInput) +
                     ": cancelled";
        break;
    // No final report came. After a second signal the worker was most likely killed by Cancel, so
    // the file counts as cancelled rather than failed.
    default:
        if (m_nSignalsSeen >= 2) {
            r.eStatus = SResult::eCancelled;
            r.bCancelledHere = true;
            r.sMessage = job.sInput + ": cancelled";
        } else {
            r.eStatus = SResult::eFailed;
            r.sMessage = job.sInput + ": " + EndedAbnormally(status);
        }
        break;
    }
    if (normal)
        RemoveCancelSetOf(worker.process.nPid);
    if (!normal) {
        CleanUpAfter(worker.process.nPid, job);
        // A "D" followed by, say, exit status 1 lands here and turns from written into failed.
        if (r.eStatus == SResult::eWritten) {
            // It said done, but it did not end well: nothing is known for sure.
            r.eStatus = SResult::eFailed;
            r.sMessage = job.sInput + ": " + EndedAbnormally(status);
        }
    }
    Finished(worker.nFile);
}

// Acts on signals that came since the last call. From 0 to 1, ready workers get a request and the
// others are marked; at 2 or more they are killed, also when both signals arrive between two
// calls.
void CRun::Cancel()
{
    char drain[64];
    // The pipe is non-blocking, so this ends when it is empty. It is drained before the count is
    // read: a signal arriving in between leaves a byte that wakes poll again, and none is lost.
    while (read(g_aSignalPipe[0], drain, sizeof drain) > 0) {
    }
    const int signals = g_nSignals;
    if (signals == m_nSignalsSeen)
        return;
    const bool bFirst = m_nSignalsSeen == 0;
    m_nSignalsSeen = signals;
    for (SWorker& w : m_vWorkers) {
        if (w.bEnded)
            continue;
        if (signals >= 2)
            kill(w.process.nPid, SIGKILL);
        else if (bFirst && w.bReady)
            RequestCancel(w.process.nPid, nullptr);
        else if (bFirst)
            w.bCancelPending = true;
    }
}

// Returns the tool's exit status. Files the plan has already settled are finished first, without a
// worker; the rest go through the loop.
int CRun::Run()
{
    m_vFinished.assign(m_plan.vFiles.size(), false);
    if (!OpenReport())
        return c_nExitFailed;
    std::vector<size_t> toRun;
    for (size_t k = 0; k < m_plan.vFiles.size(); ++k) {
        const SPlannedFile& f = m_plan.vFiles[k];
        if (f.eState == SPlannedFile::eToRun) {
            toRun.push_back(k);
            continue;
        }
        m_vResults[k].eStatus =
            f.eState == SPlannedFile::eSkipped ? SResult::eSkipped : SResult::eFailed;
        m_vResults[k].sMessage = f.sMessage;
        Finished(k);
    }
    size_t nNext = 0;
    for (;;) {
        // Ended workers are dropped here and not in End, because the loop over vPoll below finds
        // workers by position.
        std::vector<SWorker> vRunning;
        for (SWorker& w : m_vWorkers)
            if (!w.bEnded)
                vRunning.push_back(std::move(w));
        m_vWorkers.swap(vRunning);
        // nJobs has to be at least 1, or no file is started. A failed launch adds no worker, so
        // the next file is tried at once.
        while (m_nSignalsSeen == 0 && !m_bSetupBroken && nNext < toRun.size() &&
               m_vWorkers.size() < m_settings.nJobs)
            Launch(toRun[nNext++]);
        if (m_vWorkers.empty())
            break;

        // Slot 0 is the signal pipe; slot i belongs to worker i - 1.
        std::vector<pollfd> vPoll;
        vPoll.push_back({g_aSignalPipe[0], POLLIN, 0});
        for (const SWorker& w : m_vWorkers)
            vPoll.push_back({w.process.nReportFd, POLLIN, 0});
        // Waits without a time limit. After EINTR the revents are still 0, so this pass just looks
        // at the signals.
        if (poll(vPoll.data(), vPoll.size(), -1) < 0 && errno != EINTR) {
            std::fprintf(stderr, "defringe: poll: %s\n", std::strerror(errno));
            for (SWorker& w : m_vWorkers)
                kill(w.process.nPid, SIGKILL);
            g_nSignals = 2;
        }
        // Before the reports, so that a commit request read in this pass gets a verdict that knows
        // of the newest signal.
        Cancel();
        for (size_t i = 1; i < vPoll.size(); ++i) {
            // A hang-up can come with data still in the pipe. Each pass reads one chunk, and the
            // end shows as an empty read afterwards, so the last report is handled before End.
            if (!(vPoll[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            SWorker& w = m_vWorkers[i - 1];
            bool eof = false;
            const std::string lines = ReadLines(w.process.nReportFd, &w.sBuffer, &eof);
            std::string::size_type p = 0, q;
            while ((q = lines.find('\n', p)) != std::string::npos) {
                Handle(w, lines.substr(p, q - p));
                p = q + 1;
            }
            if (eof)
                End(w);
        }
    }
    // Files never started: cancelled here, or stopped by a broken set-up.
    for (; nNext < toRun.size(); ++nNext) {
        SResult& r = m_vResults[toRun[nNext]];
        r.eStatus = SResult::eCancelled;
        // Keeps PrintInOrder from printing a line for each file that was not started.
        r.bCancelledHere = true;
        r.sMessage = "not started";
        Finished(toRun[nNext]);
    }
    m_progress.Clear();
    const bool reviewed =
        m_settings.sReview.empty() ||
        WriteReviewOf(m_plan, m_vResults, m_settings.sReview,
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - m_tStart).count());

    size_t counts[5] = {0, 0, 0, 0, 0};
    uint64_t pixels = 0;
    for (const SResult& r : m_vResults) {
        ++counts[r.eStatus];
        if (r.eStatus == SResult::eWritten)
            pixels += r.nPixels;
    }
    if (m_settings.bBatch && !m_settings.bQuiet) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m_tStart).count();
        char line[256];
        // n is where the next part begins: "12 written, 1 failed, 0 skipped" is followed by ", 2
        // cancelled" if there are any, then by the time and speed.
        int n = std::snprintf(line, sizeof line, "%zu written, %zu failed, %zu skipped",
                              counts[SResult::eWritten], counts[SResult::eFailed],
                              counts[SResult::eSkipped]);
        if (counts[SResult::eCancelled] > 0)
            n += std::snprintf(line + n, sizeof line - n, ", %zu cancelled",
                               counts[SResult::eCancelled]);
        std::snprintf(line + n, sizeof line - n, " in %.1f s (%.1f Mpx/s)", seconds,
                      seconds > 0 ? pixels / seconds / 1e6 : 0.0);
        std::fprintf(SummaryStream(), "%s\n", line);
        std::fflush(SummaryStream());
    }
    // Tested first, because a broken set-up also leaves the files not started counted as
    // cancelled.
    if (m_bSetupBroken)
        return c_nExitSetup;
    if (m_nSignalsSeen > 0) {
        if (!m_settings.bQuiet)
            std::fprintf(stderr, "defringe: cancelled\n");
        return c_nExitCancelled;
    }
    // Without a signal here, files can still have been cancelled from outside; that outranks
    // failures in the exit status.
    if (counts[SResult::eCancelled] > 0)
        return c_nExitCancelled;
    return counts[SResult::eFailed] > 0 || !reviewed ? c_nExitFailed : 0;
}

} // namespace

// Has to come before any worker is started, since writing to a dead one relies on SIGPIPE being
// ignored. False means that no pipe could be made and no handler is installed.
bool InstallDefringeSignals()
{
    // Non-blocking for both ends: the handler must not hang on a full pipe, nor Cancel on an empty
    // one.
    if (pipe2(g_aSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action;
    // The flags stay 0, without SA_RESTART, so a signal interrupts a blocking read or waitpid; the
    // callers retry on EINTR.
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    return true;
}

// True when the worker exits with eWorkerDone; otherwise *error holds its last error report or,
// without one, how it ended. This blocks until the worker has ended.
bool CheckDefringeSetup(const SDefringeJob& settings, std::string* error)
{
    SDefringeJob job = settings;
    job.bCheckOnly = 1;
    // Without "-" as the input, the worker gets /dev/null and leaves the standard input unread for
    // the run.
    job.sInput.clear();
    SWorkerProcess worker;
    if (!StartWorker(job, &worker, error))
        return false;
    std::string buffer, message;
    bool eof = false;
    while (!eof) {
        const std::string lines = ReadLines(worker.nReportFd, &buffer, &eof);
        std::string::size_type p = 0, q;
        while ((q = lines.find('\n', p)) != std::string::npos) {
            const SWorkerMessage m = ParseWorkerMessage(lines.substr(p, q - p));
            if (m.eKind == SWorkerMessage::eError)
                message = m.sText;
            p = q + 1;
        }
    }
    close(worker.nReportFd);
    close(worker.nJobFd);
    const int status = Reap(worker.nPid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == eWorkerDone)
        return true;
    if (!WIFEXITED(status))
        CleanUpAfter(worker.nPid, job);
    *error = message.empty() ? EndedAbnormally(status) : message;
    return false;
}

int RunDefringe(SDefringePlan& plan, const SRunSettings& settings)
{
    CRun run(plan, settings);
    return run.Run();
}

int DefringeWorkerMain() { return RunDefringeWorker(); }

} // namespace tools
} // namespace kel
