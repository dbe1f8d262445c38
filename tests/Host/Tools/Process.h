// Runs the tools as child processes for the tests.
#ifndef KEL_TEST_TOOLS_PROCESS_H
#define KEL_TEST_TOOLS_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace kel {
namespace test {

struct SRunResult {
    int nExit = -1;       // exit status, or 128 + signal
    std::string sOut;
    std::string sErr;
};

// Runs argv to its end with the given standard input.
SRunResult RunProcess(const std::vector<std::string>& argv, const std::string& input = "");

// A child whose standard input and output stay connected to the test, and
// whose standard error is collected.
class CChild {
public:
    explicit CChild(const std::vector<std::string>& argv);
    ~CChild();
    CChild(const CChild&) = delete;
    CChild& operator=(const CChild&) = delete;

    pid_t Pid() const { return m_nPid; }
    void Write(const std::string& text);
    // Reads standard output (or standard error) until it holds text or
    // timeoutSeconds pass; returns whether it appeared.
    bool WaitForOutput(const std::string& text, double timeoutSeconds);
    bool WaitForError(const std::string& text, double timeoutSeconds);
    // Closes standard input and collects everything up to the exit.
    SRunResult Finish();

private:
    bool WaitFor(bool error, const std::string& text, double timeoutSeconds);
    bool Pump(int timeoutMs);

    pid_t m_nPid = -1;
    int m_nIn = -1;
    int m_nOut = -1;
    int m_nErr = -1;
    std::string m_sOut;
    std::string m_sErr;
};

} // namespace test
} // namespace kel

#endif // KEL_TEST_TOOLS_PROCESS_H
