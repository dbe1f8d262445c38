// defringe on collections: file lists, kept trees, resumed runs, reports,
// shards, standard input and output, the set-up's exit status, and refusals
// made before any file is decoded.
#include "CpuCount.h"
#include "DefringeJob.h"
#include "DefringePlan.h"
#include "ImageIO.h"
#include "Process.h"
#include "TestSupport.h"
#include "ToolTestSupport.h"
#include "ToolPaths.h"

#include <gtest/gtest.h>

extern "C" {
#include <lauxlib.h>
#include <lualib.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace kel {
namespace test {
namespace {

using tools::SplitFileList;

// Some checks use programs a machine may lack; the cases ask here and skip instead of failing.
bool HaveTool(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// Empty lines are dropped, so sizes count real lines of output.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// Every regular file below dir, relative to it, sorted.
std::vector<std::string> FilesBelow(const std::string& dir)
{
    // find receives a backslash and a zero, which it prints as a NUL after each name. Names are
    // split at NUL because one case uses a file name with a newline in it.
    const SRunResult r =
        RunProcess({"/usr/bin/find", dir, "-type", "f", "-printf", "%P\\0"});
    std::vector<std::string> names = SplitFileList(r.sOut, true);
    std::sort(names.begin(), names.end());
    return names;
}

class DefringeBatchTest : public CDefringeFixture {
protected:
    void SetUp() override
    {
        // The size check stops the set-up if the sample was not read, since cases cut it to half
        // or to 500 bytes to make broken pages. The reference is a plain single-file run, against
        // which batch results are compared byte for byte.
        m_sPage = ReadFile(c_szSamplePage);
        ASSERT_GT(m_sPage.size(), 1000u);
        m_sReference = m_dir.file("reference.png");
        ASSERT_EQ(Defringe({"-q", c_szSamplePage, m_sReference}).nExit, 0);
    }
    // Every file gets the same page, so all outputs should equal the one reference. The folder is
    // whatever precedes the last slash: root "scans" and name "box1/p01.png" give "scans/box1". A
    // slash is always present because one is put after root.
    void MakeTree(const std::string& root, const std::vector<std::string>& names)
    {
        for (const std::string& name : names) {
            const std::string path = root + "/" + name;
            ASSERT_EQ(RunProcess({"/bin/mkdir", "-p", path.substr(0, path.rfind('/'))}).nExit, 0);
            WriteFile(path, m_sPage);
        }
    }
    std::string m_sPage;
    std::string m_sReference;
};

TEST_F(DefringeBatchTest, BaseKeepsTheTreeBelowANewOutputFolder)
{
    // Five boxes of pages with the same names: flattened, they would collide.
    const std::string scans = m_dir.file("scans");
    std::vector<std::string> names;
    // The loops produce the names already in sorted order, so they can be compared directly with
    // the sorted result of FilesBelow.
    for (int box = 1; box <= 5; ++box)
        for (int page = 1; page <= 2; ++page)
            names.push_back("box" + std::to_string(box) + "/p0" + std::to_string(page) + ".png");
    MakeTree(scans, names);
    // Three jobs at once give the files a chance to finish out of order, which is what makes the
    // check on the order of summaries below worthwhile.
    std::vector<std::string> args = {"-j", "3", "-o", m_dir.file("new/a/b/c"), "--base", scans};
    for (const std::string& n : names)
        args.push_back(scans + "/" + n);
    const SRunResult r = Defringe(args);
    ASSERT_EQ(r.nExit, 0) << r.sErr;
    EXPECT_EQ(FilesBelow(m_dir.file("new/a/b/c")), names);
    for (const std::string& n : names)
        EXPECT_EQ(ReadFile(m_dir.file("new/a/b/c/" + n)), ReadFile(m_sReference)) << n;
    // Summaries follow the list's order, the totals close the batch.
    const std::vector<std::string> lines = Lines(r.sOut);
    ASSERT_EQ(lines.size(), names.size() + 1) << r.sOut;
    // rfind with position 0 looks at the start of the string alone, so comparing its result with 0
    // means "begins with".
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(lines[i].rfind(scans + "/" + names[i] + " -> ", 0), 0u) << lines[i];
    EXPECT_EQ(lines.back().rfind("10 written, 0 failed, 0 skipped in ", 0), 0u) << lines.back();

    // Without --base the names collide: refused before anything is written.
    const SRunResult flat = Defringe({"-o", m_dir.file("flat"), scans + "/box1/p01.png",
                                      scans + "/box2/p01.png"});
    // Status 2 refuses the command as a whole. The input outside the base folder further down
    // gives 1 instead: one file failed and the rest were processed.
    EXPECT_EQ(flat.nExit, 2);
    EXPECT_NE(flat.sErr.find("would both be written to " + m_dir.file("flat") + "/p01.png"),
              std::string::npos)
        << flat.sErr;
    EXPECT_FALSE(FileExists(m_dir.file("flat/p01.png")));

    // An input outside --base is refused by name; the others go on.
    const SRunResult outside = Defringe({"-o", m_dir.file("o2"), "--base", scans + "/box1",
                                         scans + "/box1/p01.png", scans + "/box2/p02.png"});
    EXPECT_EQ(outside.nExit, 1);
    EXPECT_NE(outside.sErr.find("defringe: " + scans + "/box2/p02.png: not below the --base folder"),
              std::string::npos)
        << outside.sErr;
    EXPECT_TRUE(FileExists(m_dir.file("o2/p01.png")));
    EXPECT_EQ(FilesBelow(m_dir.file("o2")).size(), 1u);
}

TEST_F(DefringeBatchTest, FilesFromWithNulSeparatedNamesAndAResumedRun)
{
    const std::string scans = m_dir.file("scans");
    const std::vector<std::string> names = {"plain.png", "with space.png", "new\nline.png",
                                            "deep/er/x.png"};
    MakeTree(scans, names);
    // The NUL is appended as a character; the string literal "\0" would append nothing, as it
    // counts as empty.
    std::string list;
    for (const std::string& n : names)
        list += scans + "/" + n + '\0';
    WriteFile(m_dir.file("list"), list);
    const std::string out = m_dir.file("out");
    const std::string report = m_dir.file("report.jsonl");
    // The list arrives on standard input here; the rerun below reads the same bytes from a file.
    const SRunResult r = Defringe({"--files-from", "-", "-0", "-o", out, "--base", scans,
                                   "--report", report},
                                  list);
    ASSERT_EQ(r.nExit, 0) << r.sErr;
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(FilesBelow(out), sorted);

    // A rerun with --skip-existing rewrites nothing and says so.
    std::map<std::string, ino_t> before;
    // The inode number identifies the file behind a name. An output replaced by a newly created
    // file would normally get another number, so equal numbers show that the old files stayed in
    // place.
    for (const std::string& n : names) {
        struct stat st;
        ASSERT_EQ(stat((out + "/" + n).c_str(), &st), 0);
        before[n] = st.st_ino;
    }
    const SRunResult again = Defringe({"--files-from", m_dir.file("list"), "-0", "-o", out,
                                       "--base", scans, "--skip-existing", "--report", report});
    ASSERT_EQ(again.nExit, 0) << again.sErr;
    for (const std::string& n : names) {
        struct stat st;
        ASSERT_EQ(stat((out + "/" + n).c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, before[n]) << n;
    }
    EXPECT_NE(again.sOut.find("0 written, 0 failed, 4 skipped in "), std::string::npos)
        << again.sOut;
    // An empty list is nothing to do, not an error.
    const SRunResult empty = Defringe({"--files-from", "-", "-o", out});
    EXPECT_EQ(empty.nExit, 0) << empty.sErr;
    EXPECT_EQ(empty.sOut.rfind("0 written, 0 failed, 0 skipped in ", 0), 0u) << empty.sOut;
    // The test for jq stands this late so that the checks above still run on a machine without it.
    if (!HaveTool("/usr/bin/jq"))
        GTEST_SKIP() << "jq is not installed";
    const SRunResult statuses =
        RunProcess({"/usr/bin/jq", "-r", ".status", report});
    ASSERT_EQ(statuses.nExit, 0) << statuses.sErr;
    // Four entries and no more: the second run began the report anew instead of adding to the four
    // from the first run, which used the same path.
    EXPECT_EQ(Lines(statuses.sOut), std::vector<std::string>(4, "skipped"));
}

TEST_F(DefringeBatchTest, ReportHasAnObjectPerInputThatJqReads)
{
    if (!HaveTool("/usr/bin/jq"))
        GTEST_SKIP() << "jq is not installed";
    const std::string scans = m_dir.file("scans");
    MakeTree(scans, {"a.png", "b.png"});
    // Half a page begins like an image but cannot be decoded to the end, so it yields a failed
    // entry.
    WriteFile(scans + "/bad.png", m_sPage.substr(0, m_sPage.size() / 2));
    // A page without a resolution: PNM carries none.
    imageio::SImageIOError error;
    auto image = imageio::LoadImage(c_szSamplePage, imageio::SLoadOptions(), &error);
    ASSERT_TRUE(image) << error.sMessage;
    ASSERT_TRUE(imageio::SaveImage(*image, scans + "/c.ppm", imageio::SSaveOptions(), &error));
    const std::string out = m_dir.file("out");
    MakeTree(out, {"b.png"});  // already there, skipped
    // The four inputs cover the outcomes side by side: written, skipped, failed, and written with
    // an assumed resolution. One failure is enough for exit status 1, though the others are
    // completed.
    const SRunResult r =
        Defringe({"-o", out, "--skip-existing", "--report", "-", scans + "/a.png",
                  scans + "/b.png", scans + "/bad.png", scans + "/c.ppm"});
    EXPECT_EQ(r.nExit, 1) << r.sErr;
    // Standard output holds the report alone; summaries and totals go aside.
    const std::string report = m_dir.file("report.jsonl");
    WriteFile(report, r.sOut);
    // jq turns each object into one line of plain fields. Null values print as "null", a message
    // counts as present when its length is above zero (the length of null is 0), and keys lists
    // the steps in sorted order.
    const SRunResult parsed = RunProcess(
        {"/usr/bin/jq", "-r",
         "[.input, .status, (.dpi|tostring), (.dpi_source|tostring), (.pixels_corrected|tostring), "
         "(.seconds|type), (.message|length > 0|tostring), (.steps|keys|join(\",\"))] | join(\" \")",
         report});
    ASSERT_EQ(parsed.nExit, 0) << parsed.sErr << r.sOut;
    std::vector<std::string> lines = Lines(parsed.sOut);
    // The report's order is not relied on. Sorted by path the entries are a.png, b.png, bad.png
    // and c.ppm, as a dot sorts before a letter.
    std::sort(lines.begin(), lines.end());
    // The expected count is taken from a single run and not written into the test. From a summary
    // such as "x -> y: 123 pixels corrected" the text after the first ": " is kept, then cut at
    // the next space, which leaves 123.
    const SRunResult single = Defringe({c_szSamplePage, m_dir.file("x.png")});
    const std::string changed = single.sOut.substr(single.sOut.find(": ") + 2);
    const std::string n = changed.substr(0, changed.find(' '));
    ASSERT_EQ(lines.size(), 4u) << parsed.sOut;
    // Registered first by default: the register step comes with the fringe one.
    EXPECT_EQ(lines[0], scans + "/a.png written 300 file " + n + " number false fringe,register");
    // The line ends in a space because a skipped file has no steps, so the last field is empty.
    EXPECT_EQ(lines[1], scans + "/b.png skipped null null 0 number true ");
    EXPECT_EQ(lines[2].rfind(scans + "/bad.png failed null null 0 number true", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3].rfind(scans + "/c.ppm written 72 assumed ", 0), 0u) << lines[3];
    // The warning and the dpi in the summary.
    EXPECT_NE(r.sErr.find("defringe: " + scans + "/c.ppm: no resolution in the file; filtered as "
                          "72 dpi"),
              std::string::npos)
        << r.sErr;
    EXPECT_NE(r.sErr.find(scans + "/a.png -> " + out + "/a.png: " + n +
                          " pixels corrected ("),
              std::string::npos)
        << r.sErr;
    EXPECT_NE(r.sErr.find(", 300 dpi (file), "), std::string::npos) << r.sErr;
    EXPECT_NE(r.sErr.find(", 72 dpi (assumed), "), std::string::npos) << r.sErr;
    EXPECT_NE(r.sErr.find("2 written, 1 failed, 1 skipped in "), std::string::npos) << r.sErr;
}

TEST_F(DefringeBatchTest, ShardsSplitTheListWithoutOverlap)
{
    if (!HaveTool("/usr/bin/jq"))
        GTEST_SKIP() << "jq is not installed";
    const std::string scans = m_dir.file("scans");
    std::vector<std::string> names;
    // Seven does not divide by three, so the parts must differ in size: 3, 2 and 2. That is where
    // the bounds of 2 and 3 below come from.
    for (int i = 0; i < 7; ++i)
        names.push_back("p" + std::to_string(i) + ".png");
    MakeTree(scans, names);
    std::string list;
    for (const std::string& n : names)
        list += scans + "/" + n + "\n";
    WriteFile(m_dir.file("list"), list);
    // A multiset keeps duplicates. With a plain set, an input handed to two shards would go
    // unnoticed in the final comparison.
    std::multiset<std::string> seen;
    for (int k = 1; k <= 3; ++k) {
        const std::string report = m_dir.file("r" + std::to_string(k));
        const SRunResult r = Defringe({"-q", "--files-from", m_dir.file("list"), "-o",
                                       m_dir.file("out"), "--shard",
                                       std::to_string(k) + "/3", "--report", report});
        ASSERT_EQ(r.nExit, 0) << r.sErr;
        const SRunResult inputs = RunProcess({"/usr/bin/jq", "-r", ".input", report});
        const std::vector<std::string> mine = Lines(inputs.sOut);
        EXPECT_GE(mine.size(), 2u);
        EXPECT_LE(mine.size(), 3u);
        seen.insert(mine.begin(), mine.end());
        // Deterministic: the same shard twice is the same part.
        const SRunResult twice = Defringe({"-q", "--files-from", m_dir.file("list"), "-o",
                                           m_dir.file("out2"), "--shard",
                                           std::to_string(k) + "/3", "--report", report + "b"});
        ASSERT_EQ(twice.nExit, 0);
        EXPECT_EQ(Lines(RunProcess({"/usr/bin/jq", "-r", ".input", report + "b"}).sOut).size(),
                  mine.size());
    }
    // The lambda is called on the spot, which lets the expected collection be const.
    const std::multiset<std::string> all = [&] {
        std::multiset<std::string> s;
        for (const std::string& n : names)
            s.insert(scans + "/" + n);
        return s;
    }();
    EXPECT_EQ(seen, all);
    // The three runs share one output folder, and together they must fill it with one file per
    // input.
    EXPECT_EQ(FilesBelow(m_dir.file("out")).size(), names.size());
    // K has to lie between 1 and N and both must be numbers. 0/3 and 4/3 fall just outside, 1/0
    // has no parts, and the last two are incomplete.
    for (const char* bad : {"0/3", "4/3", "1/0", "x", "1/"})
        EXPECT_EQ(Defringe({"--files-from", m_dir.file("list"), "-o", m_dir.file("o"),
                            "--shard", bad})
                      .nExit,
                  2)
            << bad;
}

TEST_F(DefringeBatchTest, StandardInputAndOutput)
{
    const SRunResult in = Defringe({"-", m_dir.file("from-stdin.png")}, m_sPage);
    ASSERT_EQ(in.nExit, 0) << in.sErr;
    EXPECT_EQ(ReadFile(m_dir.file("from-stdin.png")), ReadFile(m_sReference));
    // The image on standard output, the summary aside.
    const SRunResult out = Defringe({c_szSamplePage, "-"});
    ASSERT_EQ(out.nExit, 0) << out.sErr;
    // The strings are compared inside EXPECT_TRUE so that a failure does not print two whole
    // images to the terminal.
    EXPECT_TRUE(out.sOut == ReadFile(m_sReference));
    EXPECT_NE(out.sErr.find("pixels corrected"), std::string::npos) << out.sErr;
    // Both, the type from --format.
    const SRunResult both = Defringe({"-q", "--format", "tiff", "-", "-"}, m_sPage);
    ASSERT_EQ(both.nExit, 0) << both.sErr;
    ASSERT_GT(both.sOut.size(), 4u);
    // "II*" and a NUL open a little-endian TIFF file. The length 4 is given because the literal
    // would otherwise end at its NUL. The size check above comes first, so that substr has four
    // bytes to take.
    EXPECT_EQ(both.sOut.substr(0, 4), std::string("II*\0", 4));
    // A bad page on standard input is named as such; nothing is written.
    const SRunResult bad = Defringe({"-", m_dir.file("bad.png")}, m_sPage.substr(0, 500));
    EXPECT_EQ(bad.nExit, 1);
    EXPECT_EQ(bad.sErr.rfind("defringe: standard input: ", 0), 0u) << bad.sErr;
    EXPECT_FALSE(FileExists(m_dir.file("bad.png")));
    // Standard input is one file, not part of a batch.
    EXPECT_EQ(Defringe({"-o", m_dir.file("o"), "-"}, m_sPage).nExit, 2);
}

TEST_F(DefringeBatchTest, BrokenSetUpExitsThreeBeforeAnyFile)
{
    const std::string out = m_dir.file("out.png");
    const std::string unreadable = m_dir.file("absent.properties");
    // Each row is a whole command line, program included, and goes to RunProcess directly so that
    // the row itself chooses the plug-in. The last row is a batch: the broken plug-in must stop it
    // before the output folder is created.
    const std::vector<std::vector<std::string>> cases = {
        {c_szDefringe, "--plugin", m_dir.file("absent.so"), c_szSamplePage, out},
        {c_szDefringe, "--plugin", c_szNotAPlugin, c_szSamplePage, out},
        {c_szDefringe, "--plugin", c_szPlugin, "--log-config", unreadable, c_szSamplePage, out},
        {c_szDefringe, "--plugin", c_szNotAPlugin, "-o", m_dir.file("o"), c_szSamplePage},
    };
    for (const auto& args : cases) {
        const SRunResult r = RunProcess(args);
        // Status 3 sets a broken set-up apart from a failed file (1) and a refused command line
        // (2), so a calling script can tell them apart.
        EXPECT_EQ(r.nExit, 3) << args[2] << "\n" << r.sErr;
        // One newline means one message, however many files or jobs the run would have had.
        EXPECT_EQ(std::count(r.sErr.begin(), r.sErr.end(), '\n'), 1) << r.sErr;
        EXPECT_EQ(r.sErr.rfind("defringe: ", 0), 0u) << r.sErr;
        EXPECT_FALSE(FileExists(out));
        EXPECT_FALSE(FileExists(m_dir.file("o")));
    }
}

TEST_F(DefringeBatchTest, ProgressLinesOnlyWhenAsked)
{
    const SRunResult plain = Defringe({c_szSamplePage, m_dir.file("a.png")});
    ASSERT_EQ(plain.nExit, 0) << plain.sErr;
    EXPECT_EQ(plain.sErr, "");
    EXPECT_NE(plain.sOut.find("pixels corrected"), std::string::npos);
    const SRunResult asked = Defringe({"--progress", c_szSamplePage, m_dir.file("b.png")});
    ASSERT_EQ(asked.nExit, 0) << asked.sErr;
    // The whole file's progress: the filter's share ends before the save's.
    EXPECT_NE(asked.sErr.find("sample-page.png: 10%"), std::string::npos) << asked.sErr;
    EXPECT_NE(asked.sErr.find("sample-page.png: 90%"), std::string::npos) << asked.sErr;
    const SRunResult none = Defringe({"--no-progress", "-o", m_dir.file("o"), c_szSamplePage});
    ASSERT_EQ(none.nExit, 0) << none.sErr;
    EXPECT_EQ(none.sErr, "");
    // One line for the file and one for the totals: -o makes the run a batch even with a single
    // input.
    EXPECT_EQ(Lines(none.sOut).size(), 2u) << none.sOut;
    const SRunResult quiet = Defringe({"-q", "-o", m_dir.file("q"), c_szSamplePage});
    ASSERT_EQ(quiet.nExit, 0) << quiet.sErr;
    // Joining the two streams checks in one step that neither has any text.
    EXPECT_EQ(quiet.sOut + quiet.sErr, "");
}

TEST(DefringeCpuTest, DefaultJobsFollowAffinityAndQuota)
{
    // The two numbers are the CPU time allowed and the period it is allowed in. Their quotient is
    // rounded up: 150000 / 100000 = 1.5 gives 2, and 50000 / 100000 = 0.5 gives 1, so a small
    // quota never comes out as zero. Zero means that no limit is known, as for "max" or an empty
    // text.
    EXPECT_EQ(tools::CpusOfCgroup2Max("max 100000"), 0u);
    EXPECT_EQ(tools::CpusOfCgroup2Max("200000 100000"), 2u);
    EXPECT_EQ(tools::CpusOfCgroup2Max("150000 100000"), 2u);
    EXPECT_EQ(tools::CpusOfCgroup2Max("50000 100000"), 1u);
    EXPECT_EQ(tools::CpusOfCgroup2Max(""), 0u);
    // The older form keeps quota and period apart and marks "no limit" with -1.
    EXPECT_EQ(tools::CpusOfCgroup1Quota("-1", "100000"), 0u);
    EXPECT_EQ(tools::CpusOfCgroup1Quota("300000", "100000"), 3u);
    EXPECT_GE(tools::UsableCpuCount(), 1u);
    if (!HaveTool("/usr/bin/taskset"))
        GTEST_SKIP() << "taskset is not installed";
    // --help tells the default it would use.
    const SRunResult one = RunProcess({"/usr/bin/taskset", "-c", "0", c_szDefringe, "--help"});
    ASSERT_EQ(one.nExit, 0) << one.sErr;
    EXPECT_NE(one.sOut.find("(1 here)"), std::string::npos) << one.sOut;
    // Binding to CPUs 0 and 1 makes sense only where two are online and this process may use two.
    if (sysconf(_SC_NPROCESSORS_ONLN) >= 2 && tools::UsableCpuCount() >= 2) {
        const SRunResult two =
            RunProcess({"/usr/bin/taskset", "-c", "0,1", c_szDefringe, "--help"});
        EXPECT_NE(two.sOut.find("(2 here)"), std::string::npos) << two.sOut;
    }
}

TEST(DefringePlanTest, CanonicalNamesMeetWhetherOrNotTheFilesExist)
{
    CTempDir dir;
    ASSERT_EQ(RunProcess({"/bin/mkdir", "-p", dir.file("real/sub")}).nExit, 0);
    ASSERT_EQ(symlink(dir.file("real").c_str(), dir.file("link").c_str()), 0);
    WriteFile(dir.file("real/there.png"), "x");
    using tools::CanonicalPath;
    // The folder is put into canonical form first, as the temporary folder may itself lie behind a
    // symbolic link; the expected paths are then built on the result.
    const std::string real = CanonicalPath(dir.file("real"));
    EXPECT_EQ(CanonicalPath(dir.file("link/there.png")), real + "/there.png");
    // The link leads to real, then sub/.. cancels out, which leaves real/absent.png although no
    // such file exists. In the next line not even the folders exist, and new/er/.. still shortens
    // to new. Two spellings of one future output can therefore be recognised as the same.
    EXPECT_EQ(CanonicalPath(dir.file("link/sub/../absent.png")), real + "/absent.png");
    EXPECT_EQ(CanonicalPath(dir.file("real/./new/er/../x.png")), real + "/new/x.png");
    // Split at newlines, the empty line is dropped and spaces stay in the name. Split at NUL, a
    // newline belongs to the name. The length 5 is needed because the text contains a NUL, and its
    // last name counts without a terminator.
    EXPECT_EQ(SplitFileList("a\n\nb c\n", false), (std::vector<std::string>{"a", "b c"}));
    EXPECT_EQ(SplitFileList(std::string("a\nb\0c", 5), true),
              (std::vector<std::string>{"a\nb", "c"}));
}

TEST_F(DefringeBatchTest, HelpIsOneBlockAndBadValuesSayWhatIsWanted)
{
    const SRunResult help = Defringe({"--help"});
    ASSERT_EQ(help.nExit, 0);
    size_t usages = 0;
    // No line exceeds 79 characters, so the text fits an 80-column terminal. The comparison adds 1
    // for each line with "Usage:", and the total must be one.
    for (const std::string& line : Lines(help.sOut)) {
        EXPECT_LE(line.size(), 79u) << line;
        usages += line.find("Usage:") != std::string::npos;
    }
    EXPECT_EQ(usages, 1u) << help.sOut;
    const std::string in = c_szSamplePage;
    const std::string out = m_dir.file("x.png");
    // Each row pairs arguments with the beginning of the expected message. Two rows quote the
    // rejected value as well, while the others stop earlier, so the rest of their text is left
    // open.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--dpi", "abc", in, out},
         "--dpi: expected a whole number of dots per inch from 1 to 100000, got 'abc'"},
        {{"--dpi", "0", in, out}, "--dpi: expected a whole number of dots per inch"},
        {{"--jobs", "many", in, out},
         "--jobs: expected a whole number of files at once from 0"},
        {{"--format", "bmp", in, out}, "--format: expected png, tiff, jpeg or pnm, got 'bmp'"},
        {{"-o", "o", "--shard", "4/3", in}, "--shard: expected K/N with whole numbers"},
    };
    for (const auto& c : cases) {
        const SRunResult r = Defringe(c.first);
        EXPECT_EQ(r.nExit, 2);
        EXPECT_EQ(r.sErr.rfind(c.second, 0), 0u) << r.sErr;
    }
}

TEST(DefringeStepTest, FieldsBecomeJson)
{
    lua_State* L = luaL_newstate();
    ASSERT_TRUE(L);
    // The table mixes the supported kinds: nested sequences, a string with quotes and a newline to
    // be escaped, a boolean, whole and fractional numbers, and an empty table. No Lua library is
    // opened, as the chunk consists of literals.
    ASSERT_EQ(luaL_dostring(L, "return { shifts = { {0.5, -1}, {2, 3} }, name = 'a \"b\"\\n', "
                               "ok = true, n = 3, nested = { deeper = { x = 1.25 } }, empty = {} }"),
              0);
    std::string json, error;
    ASSERT_TRUE(tools::LuaValueToJson(L, -1, &json, &error)) << error;
    if (!HaveTool("/usr/bin/jq")) {
        // GTEST_SKIP returns from the test at once, so the state has to be closed before it.
        lua_close(L);
        GTEST_SKIP() << "jq is not installed";
    }
    // Lua visits table keys in no fixed order, so jq sorts them with -S before the comparison.
    // Parsing by jq also proves the text to be valid JSON. An empty table becomes {}, a sequence
    // becomes an array.
    const SRunResult r = RunProcess(
        {"/usr/bin/jq", "-c", "-S", "."}, json);
    EXPECT_EQ(r.sOut, "{\"empty\":{},\"n\":3,\"name\":\"a \\\"b\\\"\\n\",\"nested\":{\"deeper\":{\"x\":1.25}},"
                      "\"ok\":true,\"shifts\":[[0.5,-1],[2,3]]}\n")
        << json;
    // Removes the first table, so that index -1 below refers to the new one alone.
    lua_settop(L, 0);
    ASSERT_EQ(luaL_dostring(L, "return { f = function() end }"), 0);
    // A function has no JSON form, so the conversion is refused with a message that lists what is
    // accepted.
    EXPECT_FALSE(tools::LuaValueToJson(L, -1, &json, &error));
    EXPECT_EQ(error, "fields must be numbers, strings, booleans or tables of them");
    lua_close(L);
}

} // namespace
} // namespace test
} // namespace kel
