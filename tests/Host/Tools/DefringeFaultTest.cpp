// defringe when things go wrong: cancellation from outside and during the
// save, killed workers, file size limits, collisions between outputs, masks
// and inputs, inputs that are not files, and refusals made before decoding.
#include "CancelSemaphore.h"
#include "DefringeJob.h"
#include "ImageIO.h"
#include "Process.h"
#include "TestSupport.h"
#include "ToolTestSupport.h"
#include "ToolPaths.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kel {
namespace test {
namespace {

void MakeDir(const std::string& dir) { ASSERT_EQ(RunProcess({"/bin/mkdir", "-p", dir}).nExit, 0); }

// The worker defringe started, found by its parent's id.
pid_t FindWorker(pid_t parent, double timeoutSeconds)
{
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<int>(timeoutSeconds * 1000));
    while (std::chrono::steady_clock::now() < end) {
        for (const std::string& name : FolderEntries("/proc")) {
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::ifstream status("/proc/" + name + "/status");
            std::string line;
            while (std::getline(status, line))
                if (line.compare(0, 5, "PPid:") == 0) {
                    if (std::stol(line.substr(5)) == parent)
                        return static_cast<pid_t>(std::stol(name));
                    break;
                }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// Whether a semaphore set exists under the plug-in's key for pid in folder.
bool SemaphoreLeft(const std::string& folder, pid_t pid)
{
    const key_t key = kel::cancel::Key(folder.c_str(), pid);
    return key != -1 && kel::cancel::OpenSet(key) >= 0;
}

// argv run with folder as the current directory (sh execs it: same pid).
std::vector<std::string> InFolder(const std::string& folder, std::vector<std::string> argv,
                                  const std::string& before = "")
{
    argv.insert(argv.begin(),
                {"/bin/sh", "-c", before + "cd \"$0\" && exec \"$@\"", folder});
    return argv;
}

class DefringeFaultTest : public CDefringeFixture {};

TEST_F(DefringeFaultTest, WorkerCancelledFromOutsideReachesTheExitStatus)
{
    const std::string large = MakeLargePage(m_dir, 4000, 6000);
    const std::string out = m_dir.file("out");
    MakeDir(out);
    CChild child(Tool({"--progress", "--dpi", "600", large, out + "/large.png"}));
    ASSERT_TRUE(child.WaitForError("large.ppm: 10%", 120)) << child.Finish().sErr;
    const pid_t worker = FindWorker(child.Pid(), 10);
    ASSERT_GT(worker, 0);
    const SRunResult cancel = RunProcess({c_szKelcancel, std::to_string(worker)});
    ASSERT_EQ(cancel.nExit, 0) << cancel.sErr;
    const SRunResult r = child.Finish();
    EXPECT_EQ(r.nExit, 130) << r.sErr;
    EXPECT_NE(r.sErr.find("defringe: " + large + ": cancelled"), std::string::npos) << r.sErr;
    EXPECT_EQ(r.sOut.find("pixels corrected"), std::string::npos) << r.sOut;
    EXPECT_TRUE(FolderEntries(out).empty());
}

TEST_F(DefringeFaultTest, CtrlCDuringTheSaveAbandonsTheFile)
{
    const std::string large = MakeLargePage(m_dir, 4000, 6000);
    const std::string out = m_dir.file("out");
    MakeDir(out);
    // 90 % is reached when the filter is done and the save begins.
    CChild child(Tool({"--progress", "--mask", out + "/mask.png", large, out + "/large.png"}));
    ASSERT_TRUE(child.WaitForError("large.ppm: 90%", 120)) << child.Finish().sErr;
    kill(child.Pid(), SIGINT);
    const SRunResult r = child.Finish();
    EXPECT_EQ(r.nExit, 130) << r.sErr;
    EXPECT_EQ(r.sErr.find("written before"), std::string::npos) << r.sErr;
    EXPECT_EQ(r.sOut.find("pixels corrected"), std::string::npos) << r.sOut;
    EXPECT_TRUE(FolderEntries(out).empty());
}

TEST_F(DefringeFaultTest, KilledWorkersLeaveNoTemporaryFileOrSemaphore)
{
    const std::string large = MakeLargePage(m_dir, 4000, 6000);
    const std::string out = m_dir.file("out");
    MakeDir(out);
    // SIGKILL in the middle of the save.
    {
        CChild child(InFolder(m_dir.path(), Tool({"--progress", large, out + "/large.png"})));
        ASSERT_TRUE(child.WaitForError("large.ppm: 90%", 120)) << child.Finish().sErr;
        const pid_t worker = FindWorker(child.Pid(), 10);
        ASSERT_GT(worker, 0);
        // The save of this page takes a fraction of a second on the codec
        // threads: the kill comes at once.
        kill(worker, SIGKILL);
        const SRunResult r = child.Finish();
        EXPECT_EQ(r.nExit, 1) << r.sErr;
        EXPECT_NE(r.sErr.find("worker ended by signal 9"), std::string::npos) << r.sErr;
        EXPECT_TRUE(FolderEntries(out).empty());
        EXPECT_FALSE(SemaphoreLeft(m_dir.path(), worker));
    }
    // SIGTERM to the whole process group is a cancellation.
    {
        // setsid makes defringe (same pid) the leader of a group of its own.
        std::vector<std::string> argv =
            InFolder(m_dir.path(), Tool({"--progress", "--dpi", "600", large, out + "/large.png"}));
        argv.insert(argv.begin(), "/usr/bin/setsid");
        CChild child(argv);
        ASSERT_TRUE(child.WaitForError("large.ppm: 10%", 120)) << child.Finish().sErr;
        const pid_t worker = FindWorker(child.Pid(), 10);
        ASSERT_GT(worker, 0);
        ASSERT_EQ(getpgid(child.Pid()), child.Pid());
        kill(-child.Pid(), SIGTERM);
        const SRunResult r = child.Finish();
        EXPECT_EQ(r.nExit, 130) << r.sErr;
        EXPECT_TRUE(FolderEntries(out).empty());
        EXPECT_FALSE(SemaphoreLeft(m_dir.path(), worker));
    }
}

TEST_F(DefringeFaultTest, FileSizeLimitIsAClearErrorAndLeavesNothing)
{
    const std::string out = m_dir.file("out");
    MakeDir(out);
    // 200 blocks of 512 bytes: far less than the uncompressed page.
    const SRunResult r = RunProcess(
        InFolder(m_dir.path(), Tool({"--format", "pnm", c_szSamplePage, out + "/page.ppm"}),
                 "ulimit -f 200; "));
    EXPECT_EQ(r.nExit, 1) << r.sErr;
    EXPECT_EQ(r.sErr.rfind("defringe: " + std::string(c_szSamplePage) + ": " + out + "/page.ppm: ", 0),
              0u)
        << r.sErr;
    EXPECT_NE(r.sErr.find("File too large"), std::string::npos) << r.sErr;
    EXPECT_NE(r.sErr.find("the limit on the size of files (ulimit -f) was reached"),
              std::string::npos)
        << r.sErr;
    EXPECT_EQ(r.sErr.find("signal"), std::string::npos) << r.sErr;
    EXPECT_EQ(std::count(r.sErr.begin(), r.sErr.end(), '\n'), 1) << r.sErr;
    EXPECT_TRUE(FolderEntries(out).empty());
}

TEST_F(DefringeFaultTest, OutputAndMaskAreCommittedTogether)
{
    const std::string out = m_dir.file("out");
    MakeDir(out);
    const std::string old = "the previous output";
    WriteFile(out + "/page.png", old);
    // The compressed output fits under the limit, the uncompressed mask does not.
    const SRunResult r = RunProcess(InFolder(
        m_dir.path(), Tool({"--mask", out + "/mask.ppm", c_szSamplePage, out + "/page.png"}),
        "ulimit -f 800; "));
    EXPECT_EQ(r.nExit, 1) << r.sErr;
    EXPECT_NE(r.sErr.find(out + "/mask.ppm"), std::string::npos) << r.sErr;
    EXPECT_EQ(ReadFile(out + "/page.png"), old);
    EXPECT_EQ(FolderEntries(out), std::vector<std::string>{"page.png"});
}

TEST_F(DefringeFaultTest, CollisionsBetweenOutputsMasksAndInputsAreRefused)
{
    const std::string page = ReadFile(c_szSamplePage);
    const std::string work = m_dir.file("work");
    MakeDir(work + "/out");
    WriteFile(work + "/in.png", page);
    WriteFile(work + "/x.png", page);
    WriteFile(work + "/x-mask.png", page);
    ASSERT_EQ(symlink("out", (work + "/link").c_str()), 0);
    ASSERT_EQ(symlink("out/m.png", (work + "/to-come.png").c_str()), 0);
    const std::vector<std::vector<std::string>> cases = {
        {"--mask", "./m.png", "in.png", "m.png"},
        {"--mask", "to-come.png", "in.png", "out/m.png"},
        {"--mask", "link/m.png", "in.png", "out/./m.png"},
        {"--mask", "out/../m.png", "in.png", "m.png"},
        {"-j1", "-o", "out", "--mask-dir", "out", "x.png", "x-mask.png"},
        {"-j1", "-o", "out", "--mask-dir", "link", "x.png", "x-mask.png"},
        {"-o", "out", "x.png", "link/../x.png"},
        {"--report", "link/x.png", "-o", "out", "x.png"},
        {"--report", "x.png", "-o", "out", "x.png"},
    };
    for (const auto& args : cases) {
        const SRunResult r = RunProcess(InFolder(work, Tool(args)));
        std::string line;
        for (const std::string& a : args)
            line += a + " ";
        EXPECT_EQ(r.nExit, 2) << line << "\n" << r.sErr;
        EXPECT_NE(r.sErr.find("defringe: "), std::string::npos) << line;
        EXPECT_TRUE(FolderEntries(work + "/out").empty()) << line;
        EXPECT_FALSE(FileExists(work + "/m.png")) << line;
        EXPECT_EQ(ReadFile(work + "/x-mask.png"), page) << line;
    }
    // A write onto an input (its own or another's) is refused for that file.
    const std::vector<std::vector<std::string>> inputs = {
        {"in.png", "link/../in.png"},
        {"--mask", "x.png", "x.png", "out/x.png"},
        {"-o", ".", "--mask-dir", ".", "x.png"},
    };
    for (const auto& args : inputs) {
        const SRunResult r = RunProcess(InFolder(work, Tool(args)));
        EXPECT_EQ(r.nExit, 1) << args[0] << "\n" << r.sErr;
        EXPECT_NE(r.sErr.find("would overwrite the input"), std::string::npos) << r.sErr;
        EXPECT_EQ(ReadFile(work + "/in.png"), page);
        EXPECT_EQ(ReadFile(work + "/x.png"), page);
        EXPECT_EQ(ReadFile(work + "/x-mask.png"), page);
    }
}

TEST_F(DefringeFaultTest, InputsThatAreNotRegularFilesAreRefusedAtOnce)
{
    const std::string fifo = m_dir.file("fifo.png");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string out = m_dir.file("out");
    for (const std::string& input : {fifo, std::string("/dev/zero"), m_dir.path()}) {
        const auto start = std::chrono::steady_clock::now();
        const SRunResult r =
            RunProcess({"/usr/bin/timeout", "20", c_szDefringe, "--plugin", c_szPlugin, "-o",
                        out, input, c_szSamplePage});
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("refusing %s took %.3f s\n", input.c_str(), seconds);
        EXPECT_EQ(r.nExit, 1) << input << "\n" << r.sErr;
        EXPECT_NE(r.sErr.find("defringe: " + input + ": not a regular file"), std::string::npos)
            << r.sErr;
        EXPECT_TRUE(FileExists(out + "/sample-page.png"));
    }
}

TEST_F(DefringeFaultTest, RefusalsComeBeforeDecoding)
{
    // 35 megapixels at 600 dpi: decoding and filtering it takes seconds.
    const std::string large = MakeLargePage(m_dir, 5000, 7000);
    const std::string other = m_dir.file("other");
    MakeDir(other);
    ASSERT_EQ(symlink(large.c_str(), (other + "/large.ppm").c_str()), 0);
    const std::string odd = m_dir.file("large.xyz");
    ASSERT_EQ(link(large.c_str(), odd.c_str()), 0);
    WriteFile(m_dir.file("file"), "not a folder");
    MakeDir(m_dir.file("folder/large.ppm"));
    const std::vector<std::vector<std::string>> cases = {
        {"-o", m_dir.file("file/sub"), large},          // the folder cannot be made
        {"-o", m_dir.file("o1"), odd},                  // unknown output type
        {"-o", m_dir.file("o2"), large, other + "/large.ppm"},  // collision
        {"-o", m_dir.file("folder"), large},            // the output is a folder
        {large, m_dir.file("absent/out.png")},          // no such folder
        {large, m_dir.file("out.bmp")},                 // unknown output type
    };
    for (const auto& args : cases) {
        std::vector<std::string> full = {"--dpi", "600"};
        full.insert(full.end(), args.begin(), args.end());
        const auto start = std::chrono::steady_clock::now();
        const SRunResult r = Defringe(full);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("refused in %.3f s: %s\n", seconds, r.sErr.c_str());
        EXPECT_NE(r.nExit, 0) << r.sErr;
        EXPECT_NE(r.sErr.find("defringe: "), std::string::npos);
        EXPECT_EQ(r.sOut.find("pixels corrected"), std::string::npos);
        // A bound far below the time decoding and filtering would take.
        EXPECT_LT(seconds, 3.0) << r.sErr;
    }
}

TEST(DefringeWorkerMessageTest, ScriptPositionsGiveWayToTheFileName)
{
    using tools::CleanWorkerMessage;
    EXPECT_EQ(CleanWorkerMessage("defringe worker:32: mask: not enough memory", "scan.png"),
              "scan.png: mask: not enough memory");
    EXPECT_EQ(CleanWorkerMessage("scan.png: mask: not enough memory", "scan.png"),
              "scan.png: mask: not enough memory");
    EXPECT_EQ(CleanWorkerMessage("out.png: truncated file", "scan.png"),
              "scan.png: out.png: truncated file");
    EXPECT_EQ(CleanWorkerMessage(nullptr, "scan.png"), "scan.png: unknown error");
}

// Outputs are written as cp writes them: a FIFO or device is written into, not
// replaced; a symlink is written through (the file it leads to is replaced in
// that file's folder, a FIFO or our own standard output written into) and
// stays a link.
TEST_F(DefringeFaultTest, OutputsThatAreSymlinksAreWrittenThrough)
{
    const std::string work = m_dir.file("work");
    MakeDir(work + "/other");
    WriteFile(work + "/in.png", ReadFile(c_szSamplePage));
    ASSERT_EQ(RunProcess(InFolder(work, Tool({"-q", "--register", "off", "in.png", "plain.png"}))).nExit, 0);
    const std::string expected = ReadFile(work + "/plain.png");
    WriteFile(work + "/target.png", "old");
    ASSERT_EQ(symlink("target.png", (work + "/link.png").c_str()), 0);
    ASSERT_EQ(symlink("other/new.png", (work + "/dangling.png").c_str()), 0);
    ASSERT_EQ(mkfifo((work + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("fifo", (work + "/fifo.png").c_str()), 0);
    ASSERT_EQ(symlink("/proc/self/fd/1", (work + "/out.png").c_str()), 0);

    for (const char* link : {"link.png", "dangling.png"}) {
        const SRunResult r = RunProcess(InFolder(work, Tool({"-q", "--register", "off", "in.png", link})));
        EXPECT_EQ(r.nExit, 0) << link << "\n" << r.sErr;
        struct stat st;
        ASSERT_EQ(lstat((work + "/" + link).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
        EXPECT_EQ(ReadFile(work + "/" + link), expected) << link;
    }
    EXPECT_EQ(FolderEntries(work + "/other"), std::vector<std::string>{"new.png"});
    // A link to a file still to come is no output already there.
    MakeDir(work + "/resume");
    ASSERT_EQ(symlink("../other/later.png", (work + "/resume/in.png").c_str()), 0);
    const SRunResult resumed =
        RunProcess(InFolder(work, Tool({"-q", "--register", "off", "--skip-existing", "-o", "resume", "in.png"})));
    EXPECT_EQ(resumed.nExit, 0) << resumed.sErr;
    EXPECT_EQ(ReadFile(work + "/other/later.png"), expected);

    // The FIFO by its link and by its own name.
    for (const char* name : {"fifo.png", "fifo"}) {
        SRunResult fromFifo;
        // Bounded: a FIFO replaced by a file would keep the reader waiting.
        std::thread reader([&] { fromFifo = RunProcess({"/usr/bin/timeout", "20", "/bin/cat", work + "/fifo"}); });
        const SRunResult r =
            RunProcess(InFolder(work, Tool({"-q", "--register", "off", "--format", "png", "in.png", name})));
        if (r.nExit != 0)  // the reader still waits for a writer
            std::ofstream(work + "/fifo").close();
        reader.join();
        EXPECT_EQ(r.nExit, 0) << name << "\n" << r.sErr;
        EXPECT_EQ(fromFifo.sOut, expected) << name;
        struct stat st;
        EXPECT_TRUE(lstat((work + "/fifo").c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << name;
    }
    // A device (a null device of our own, where we may make one) stays one.
    if (mknod((work + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
        const SRunResult r = RunProcess(InFolder(work, Tool({"-q", "--format", "png", "in.png", "null"})));
        EXPECT_EQ(r.nExit, 0) << r.sErr;
        struct stat st;
        EXPECT_TRUE(lstat((work + "/null").c_str(), &st) == 0 && S_ISCHR(st.st_mode));
        unlink((work + "/null").c_str());
    }

    const SRunResult out = RunProcess(InFolder(work, Tool({"--register", "off", "in.png", "out.png"})));
    EXPECT_EQ(out.nExit, 0) << out.sErr;
    EXPECT_EQ(out.sOut, expected);
    EXPECT_NE(out.sErr.find("pixels corrected"), std::string::npos) << out.sErr;
    // A mask cannot share standard output with the image.
    const SRunResult mask = RunProcess(InFolder(work, Tool({"--mask", "out.png", "in.png", "x.png"})));
    EXPECT_EQ(mask.nExit, 2) << mask.sErr;
    EXPECT_NE(mask.sErr.find("--mask: out.png is standard output"), std::string::npos) << mask.sErr;
    // A loop of links leads nowhere: refused before work, the links left as they are.
    ASSERT_EQ(symlink("loop.png", (work + "/loop.png").c_str()), 0);
    ASSERT_EQ(symlink("b.png", (work + "/a.png").c_str()), 0);
    ASSERT_EQ(symlink("a.png", (work + "/b.png").c_str()), 0);
    for (const char* name : {"loop.png", "a.png"}) {
        const SRunResult r = RunProcess(InFolder(work, Tool({"-q", "in.png", name})));
        EXPECT_EQ(r.nExit, 1) << name << "\n" << r.sErr;
        EXPECT_NE(r.sErr.find("Too many levels of symbolic links"), std::string::npos) << r.sErr;
        struct stat st;
        EXPECT_TRUE(lstat((work + "/" + name).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << name;
    }
    EXPECT_EQ(FolderEntries(work), (std::vector<std::string>{"a.png", "b.png", "dangling.png", "fifo", "fifo.png",
                                                       "in.png", "link.png", "loop.png", "other", "out.png",
                                                       "plain.png", "resume", "target.png"}));
}

} // namespace
} // namespace test
} // namespace kel
