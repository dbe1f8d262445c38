// What defringe's parent and its workers say to each other.
//
// The parent starts `defringe --worker` with four descriptors besides the
// standard ones:
//   3  worker -> parent: reports, one line each (below)
//   4  parent -> worker: the job as "key=value" lines ended by an empty line,
//      later the verdict on committing the outputs: "commit" or "abandon"
//   5  the parent's standard output, for an output named "-"
// Reports:
//   "R"                            ready: a cancellation request may be sent now
//   "P <percent>"                  progress over the whole file (load, filter, save)
//   "I <dpi> <source>"             the resolution the filter works with, and where it
//                                  came from: option, file or assumed
//   "W <text>"                     a warning, one line
//   "S <name>\t<summary>\t<json>"  a step's report (defringe.step in the script)
//   "K"                            every output is written to its temporary file;
//                                  waiting for the verdict on fd 4
//   "D <changed> <pixels> <s>"     done, outputs in place; seconds for the whole file
//   "C"                            cancelled: nothing written
//   "E <message>"                  failed: one line naming the file and the fault
// Temporary files are named ".defringe-<worker pid>.*" (and the image library's
// own "..defringe-<worker pid>.*") in the folders of the outputs and in the
// temporary folder, so that the parent can remove them after a worker that did
// not end normally.
#ifndef KEL_TOOLS_DEFRINGE_PROTOCOL_H
#define KEL_TOOLS_DEFRINGE_PROTOCOL_H

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace kel {
namespace tools {

constexpr const char* c_szWorkerMode = "--worker";
constexpr int c_nWorkerReportFd = 3;
constexpr int c_nWorkerJobFd = 4;
constexpr int c_nWorkerStdoutFd = 5;

// Worker exit statuses.
enum EWorkerExit {
    eWorkerDone = 0,
    eWorkerFailed = 1,
    eWorkerSetupBroken = 3,  // the plug-in or the log configuration
    eWorkerCancelled = 130
};

// Everything a worker needs for one file. A new setting is a member here and
// one line in ForEachJobField; the script sees it as job.<key>.
struct SDefringeJob {
    std::string sInput;     // "-": standard input
    std::string sOutput;    // "-": standard output
    std::string sMask;      // empty: no mask
    std::string sSaveType;  // png, tiff, jpeg or pnm; empty: the input's own type
    std::string sMaskType;  // the same; empty: as the output
    int nDpi = 0;           // the resolution the filter works with; 0: the file's own
    int bStrip = 0;         // write no metadata records
    int nQuality = 0;       // JPEG quality 1 to 100; 0: the input's, else the default
    std::string sCompression;  // TIFF compression name; empty: the input's, else the default
    std::string sPlugin;
    std::string sRegister = "auto";  // ChannelRegistration first: auto, on or off
    std::string sRegistrationPlugin;  // where it is: beside sPlugin
    int bProtectColour = 0;           // the filter's protect-colour variant
    std::string sLogConfig;
    int bCheckOnly = 0;     // load the plug-in and stop: the parent's set-up check
    std::string sReview;      // --review: the folder of the page's pictures; empty: none
    std::string sReviewStem;  // the file's pictures are <stem>-mask.png, ...
    int nCodecThreads = 1;    // threads the image encoders may use
    int bSharedCpus = 0;      // other workers run at once, on the same CPUs
};

template <typename TJob, typename TVisitor>
void ForEachJobField(TJob& job, TVisitor&& visit)
{
    visit("input", job.sInput);
    visit("output", job.sOutput);
    visit("mask", job.sMask);
    visit("type", job.sSaveType);
    visit("masktype", job.sMaskType);
    visit("dpi", job.nDpi);
    visit("strip", job.bStrip);
    visit("quality", job.nQuality);
    visit("compression", job.sCompression);
    visit("plugin", job.sPlugin);
    visit("register", job.sRegister);
    visit("registrationplugin", job.sRegistrationPlugin);
    visit("protectcolour", job.bProtectColour);
    visit("logconfig", job.sLogConfig);
    visit("checkonly", job.bCheckOnly);
    visit("review", job.sReview);
    visit("reviewstem", job.sReviewStem);
    visit("codecthreads", job.nCodecThreads);
    visit("sharedcpus", job.bSharedCpus);
}

// "key=value" lines, newlines and backslashes escaped, an empty line last.
std::string SerializeJob(const SDefringeJob& job);
// Reads what SerializeJob wrote from fd; false on a short or malformed job.
bool ReadJob(int fd, SDefringeJob* job, std::string* error);

struct SWorkerMessage {
    enum EKind {
        eReady,
        eProgress,
        eInfo,
        eWarning,
        eStep,
        eCommitRequest,
        eDone,
        eCancelled,
        eError,
        eInvalid
    } eKind = eInvalid;
    int nPercent = 0;
    int nDpi = 0;
    uint64_t nChanged = 0;
    uint64_t nPixels = 0;
    double dSeconds = 0;
    std::string sText;     // warning, error, dpi source, step name
    std::string sSummary;  // step
    std::string sJson;     // step fields
};

SWorkerMessage ParseWorkerMessage(const std::string& line);

// Writes one report line (newlines in it become spaces).
void WriteWorkerLine(int fd, std::string line);

// Writes all of [data, data + size) to fd, again after a signal. 0, or the
// errno of the failure (EIO when fd took nothing).
int WriteAll(int fd, const char* data, size_t size);
inline int WriteAll(int fd, const std::string& text) { return WriteAll(fd, text.data(), text.size()); }

// The prefix of every temporary file of worker pid, without the folder.
std::string WorkerTemporaryPrefix(pid_t pid);

// JSON string literal for text (UTF-8 passed through, controls escaped).
std::string JsonString(const std::string& text);

} // namespace tools
} // namespace kel

#endif // KEL_TOOLS_DEFRINGE_PROTOCOL_H
