// defringe under faults: signals at random moments, and a sweep of
// address-space limits. Whatever happens, nothing is lost and nothing is
// left behind: a run ends 0 with complete, correct output, or 130 / 1 with
// no output (after 130, files that were complete before the request may
// stay, whole), no temporary file and no semaphore set of its processes.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <cstdio>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LoadTestSupport.h"
#include "TestSupport.h"

namespace {

using kel::test::CTempDir;
using kel::test::FolderEntries;
using kel::test::ReadFile;
using kel::test::RunChild;
using kel::test::SChildEnd;
using kel::test::SChildOptions;

// A page of dark strokes with coloured fringes, as a binary PPM.
std::string MakePage(unsigned width, unsigned height)
{
    std::string sFile = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    sFile.reserve(sFile.size() + static_cast<size_t>(width) * height * 3);
    for (unsigned y = 0; y < height; ++y) {
        for (unsigned x = 0; x < width; ++x) {
            const unsigned char ink = (x % 9 == 4 || y % 11 == 5) ? 30 : 245;
            sFile += static_cast<char>((x + 1) % 9 == 4 ? 40 : ink);
            sFile += static_cast<char>(ink);
            sFile += static_cast<char>((x + 8) % 9 == 4 ? 60 : ink);
        }
    }
    return sFile;
}

// The sets whose key names this folder (ftok's low 24 bits come from the
// folder; the top 8 from the process id).
std::vector<std::string> FolderSets(const std::string& folder)
{
    const std::string sSuffix = kel::test::CancelKeyText(folder, 0).substr(4);
    std::vector<std::string> vKeys;
    for (const std::string& sKey : kel::test::SemaphoreKeys())
        if (sKey.substr(4) == sSuffix)
            vKeys.push_back(sKey);
    return vKeys;
}

// One folder with the input and the reference result.
class CDefringeFixture {
public:
    CDefringeFixture(unsigned width, unsigned height)
    {
        kel::test::WriteFile(m_input.file("in.ppm"), MakePage(width, height));
        SChildEnd end = Run(m_reference.path(), {}, 0);
        if (!end.bExited || end.nCode != 0)
            throw std::runtime_error("reference run: " + end.describe());
        m_sOutput = ReadFile(m_reference.file("out.ppm"));
        m_sMask = ReadFile(m_reference.file("mask.ppm"));
    }

    // defringe -q --mask mask.ppm IN out.ppm in folder.
    SChildEnd Run(const std::string& folder, std::function<void(pid_t)> onStarted, unsigned long long limit,
                  double timeout = 60) const
    {
        SChildOptions options;
        options.vArgv = {KEL_TEST_DEFRINGE, "-q", "-j1", "--plugin", KEL_TEST_PLUGIN, "--mask", "mask.ppm",
                         m_input.file("in.ppm"), "out.ppm"};
        options.sFolder = folder;
        options.onStarted = std::move(onStarted);
        options.nAddressSpace = limit;
        options.dTimeout = timeout;
        return RunChild(options);
    }

    // "" when the folder holds what the run's end allows, else what is wrong.
    std::string CheckOutcome(const std::string& folder, const SChildEnd& end,
                             const std::vector<std::string>& setsBefore) const
    {
        std::string sWrong;
        const std::vector<std::string> vEntries = FolderEntries(folder);
        if (end.bExited && end.nCode == 0) {
            if (vEntries != std::vector<std::string>{"mask.ppm", "out.ppm"})
                sWrong += "entries after success: " + Join(vEntries) + "; ";
            else if (ReadFile(folder + "/out.ppm") != m_sOutput || ReadFile(folder + "/mask.ppm") != m_sMask)
                sWrong += "output differs from the reference; ";
        } else if (end.bExited && (end.nCode == 130 || end.nCode == 1)) {
            // Files complete before a cancellation stay (and must be whole).
            const bool bCompleteBefore = end.nCode == 130 &&
                                         vEntries == std::vector<std::string>{"mask.ppm", "out.ppm"} &&
                                         ReadFile(folder + "/out.ppm") == m_sOutput &&
                                         ReadFile(folder + "/mask.ppm") == m_sMask;
            if (!vEntries.empty() && !bCompleteBefore)
                sWrong += "left after exit " + std::to_string(end.nCode) + ": " + Join(vEntries) + "; ";
        } else {
            sWrong += "ended with " + end.describe() + "; ";
        }
        std::vector<std::string> vSets = FolderSets(folder);
        std::vector<std::string> vNew;
        std::set_difference(vSets.begin(), vSets.end(), setsBefore.begin(), setsBefore.end(),
                            std::back_inserter(vNew));
        if (!vNew.empty())
            sWrong += "semaphore sets left: " + Join(vNew) + "; ";
        return sWrong;
    }

    static std::string Join(const std::vector<std::string>& names)
    {
        std::string s;
        for (const std::string& name : names)
            s += (s.empty() ? "" : " ") + name;
        return s.empty() ? "(none)" : s;
    }

    const CTempDir& input() const { return m_input; }

private:
    CTempDir m_input;
    CTempDir m_reference;
    std::string m_sOutput;
    std::string m_sMask;
};

// Empties a folder for the next run, whatever the last one left.
void Clear(const std::string& folder)
{
    for (const std::string& name : FolderEntries(folder))
        std::remove((folder + "/" + name).c_str());
}

// Built twice: with KEL_DEFRINGE_FAULT_SIGNALS for the signals, else for the
// limits, which cannot run under AddressSanitizer (label no-asan).
#if defined(KEL_DEFRINGE_FAULT_SIGNALS)

TEST(DefringeFaultTest, SignalsAtRandomMomentsLoseNothingAndLeaveNothing)
{
    const CDefringeFixture fixture(1600, 1200);
    CTempDir folder;
    // How long a whole run takes, to spread the signals over it.
    const auto tStart = std::chrono::steady_clock::now();
    ASSERT_EQ(fixture.CheckOutcome(folder.path(), fixture.Run(folder.path(), {}, 0), FolderSets(folder.path())), "");
    const double dRun = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
    Clear(folder.path());

    struct SSignal {
        const char* szName;
        int nSignal;
        bool bGroup;  // to the whole process group, as a terminal's Ctrl-C
        bool bTwice;  // a second one 5 ms later: the workers are killed
    };
    const SSignal c_aSignals[] = {{"SIGINT", SIGINT, false, false},
                                  {"SIGTERM", SIGTERM, false, false},
                                  {"Ctrl-C", SIGINT, true, false},
                                  {"SIGTERM to the group", SIGTERM, true, false},
                                  {"Ctrl-C twice", SIGINT, true, true}};
    constexpr int c_nKinds = sizeof c_aSignals / sizeof c_aSignals[0];
    constexpr int c_nRuns = 50;
    const unsigned nSeed = 20261224;
    std::mt19937 random(nSeed);
    std::uniform_real_distribution<double> moment(0, dRun * 1.2);
    int nDone = 0, nCancelled = 0, nCancelledComplete = 0, nFailed = 0, nWrong = 0;
    for (int i = 0; i < c_nRuns; ++i) {
        const SSignal& signal = c_aSignals[i % c_nKinds];
        const double dAt = moment(random);
        const std::vector<std::string> vSetsBefore = FolderSets(folder.path());
        const SChildEnd end = fixture.Run(
            folder.path(),
            [&](pid_t pid) {
                // From the moment defringe handles the signal: before that
                // (while the loader maps its libraries, about 2 ms) a signal
                // ends it as it ends any program, with nothing written yet.
                kel::test::WaitUntilCatching(pid, signal.nSignal, 5);
                std::this_thread::sleep_for(std::chrono::duration<double>(dAt));
                kill(signal.bGroup ? -pid : pid, signal.nSignal);
                if (signal.bTwice) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    kill(-pid, signal.nSignal);
                }
            },
            0, 30);
        const std::string sWrong = fixture.CheckOutcome(folder.path(), end, vSetsBefore);
        EXPECT_EQ(sWrong, "") << signal.szName << " after " << dAt * 1000 << " ms: " << end.describe();
        if (!sWrong.empty())
            ++nWrong;
        else if (end.nCode == 0)
            ++nDone;
        else if (end.nCode == 130 && FolderEntries(folder.path()).empty())
            ++nCancelled;
        else if (end.nCode == 130)
            ++nCancelledComplete;
        else
            ++nFailed;
        Clear(folder.path());
    }
    std::cout << "[ figure ] " << c_nRuns << " runs of defringe (1600 x 1200 with mask, "
              << static_cast<int>(dRun * 1000) << " ms each), SIGINT/SIGTERM to the process or its group (or Ctrl-C twice) at random "
              << "moments once it handles them (seed " << nSeed << "): " << nDone << " complete and correct, " << nCancelled
              << " cancelled (130) with nothing written, " << nCancelledComplete
              << " cancelled (130) after both files were complete, " << nFailed << " failed (1) with nothing left, " << nWrong
              << " lost or left something" << std::endl;
}

#else

TEST(DefringeFaultTest, AddressSpaceSweepEndsInIdenticalBytesOrAClearError)
{
    const CDefringeFixture fixture(1200, 900);
    CTempDir folder;
    constexpr unsigned long long c_nMegabyte = 1000 * 1000;
    int nRuns = 0, nDone = 0, nRefused = 0, nWrong = 0;
    unsigned long long nSmallest = 0;
    for (unsigned long long nLimit = 8 * c_nMegabyte; nLimit <= 200 * c_nMegabyte; nLimit += 8 * c_nMegabyte) {
        ++nRuns;
        const std::vector<std::string> vSetsBefore = FolderSets(folder.path());
        const SChildEnd end = fixture.Run(folder.path(), {}, nLimit, 30);
        std::string sWrong = fixture.CheckOutcome(folder.path(), end, vSetsBefore);
        if (sWrong.empty() && end.nCode == 130)
            sWrong = "exit 130 without a signal";
        if (sWrong.empty() && end.nCode == 1) {
            // A clear message: one of defringe's own lines, or the loader's
            // when the program cannot start at all.
            const bool bClear = end.sErr.find("defringe") != std::string::npos || end.sErr.find("Error:") == 0;
            if (!bClear || end.sErr.find("terminate called") != std::string::npos ||
                end.sErr.find("by signal") != std::string::npos)
                sWrong = "unclear message: " + end.sErr;
        }
        const bool bLoader = end.bExited && end.nCode == 127 &&
                             end.sErr.find("error while loading shared libraries") != std::string::npos;
        if (bLoader)
            sWrong.clear();
        EXPECT_EQ(sWrong, "") << "limit " << nLimit / c_nMegabyte << " MB: " << end.describe();
        if (!sWrong.empty())
            ++nWrong;
        else if (end.nCode == 0) {
            ++nDone;
            if (nSmallest == 0)
                nSmallest = nLimit;
        } else
            ++nRefused;
        Clear(folder.path());
    }
    EXPECT_NE(nSmallest, 0u) << "never enough";
    std::cout << "[ figure ] " << nRuns << " runs of defringe (1200 x 900 with mask) under RLIMIT_AS from 8 to 200 MB: "
              << nDone << " identical to the unlimited run, " << nRefused
              << " ended 1 with a message (or 127 from the loader), " << nWrong
              << " ended otherwise or left something; smallest limit that worked: " << nSmallest / c_nMegabyte
              << " MB" << std::endl;
}

#endif

} // namespace
