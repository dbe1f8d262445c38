// defringe --review as people run it: one file, a folder that cannot be
// one, and Ctrl-C in the middle of a batch.
#include "Process.h"
#include "TestSupport.h"
#include "ToolTestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kel {
namespace test {
namespace {

// The path of the sample page is set by the build through a macro.
constexpr const char* c_szSamplePage = KEL_TEST_SAMPLE_PAGE;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class ReviewToolTest : public CDefringeFixture {};

TEST_F(ReviewToolTest, OneFileMakesAPageOfOneRow)
{
    // None of these three folders exists yet, so the tool has to create the whole path.
    const std::string review = m_dir.file("deep/er/review");
    const SRunResult r =
        Defringe({"-q", "--review", review, c_szSamplePage, m_dir.file("out.png")});
    ASSERT_EQ(r.nExit, 0) << r.sErr;
    EXPECT_EQ(FolderEntries(review),
              (std::vector<std::string>{"0001-sample-page-after.png", "0001-sample-page-before.png",
                                        "0001-sample-page-mask.png", "index.html"}));
    const std::string html = ReadFile(review + "/index.html");
    EXPECT_NE(html.find("<b>1 file:</b> 1 written"), std::string::npos) << html;
    // The resolution cell shows 300 and, below it, that the value came from the file.
    EXPECT_NE(html.find(">300<div class=\"sub\">file</div>"), std::string::npos);
}

TEST_F(ReviewToolTest, AFolderThatCannotBeIsRefusedBeforeAnyFile)
{
    const std::string file = m_dir.file("plain");
    WriteFile(file, "x");
    const std::string out = m_dir.file("out.png");
    // Neither a plain file nor a path below one can become a folder.
    for (const std::string& review : {file, file + "/below"}) {
        const SRunResult r = Defringe({"--review", review, c_szSamplePage, out});
        EXPECT_EQ(r.nExit, 2) << review;
        // rfind with position 0 matches only at the very start, so the message must begin with
        // this text.
        EXPECT_EQ(r.sErr.rfind("defringe: --review: ", 0), 0u) << r.sErr;
        EXPECT_EQ(std::count(r.sErr.begin(), r.sErr.end(), '\n'), 1) << r.sErr;
        // No output means that the folder was checked before the page was processed.
        EXPECT_FALSE(FileExists(out));
    }
}

TEST_F(ReviewToolTest, PicturesThatCannotBeWrittenFailTheFile)
{
    // A folder where a picture should go.
    const std::string review = m_dir.file("review");
    // With -p this creates the review folder too, so only the one picture is blocked.
    ASSERT_EQ(RunProcess({"/bin/mkdir", "-p", review + "/0001-sample-page-after.png"}).nExit, 0);
    const std::string out = m_dir.file("out.png");
    const SRunResult r = Defringe({"-q", "--review", review, c_szSamplePage, out});
    // Exit code 1 stands for a file that failed, as opposed to 2 above for a refused command line.
    EXPECT_EQ(r.nExit, 1) << r.sErr;
    EXPECT_EQ(r.sErr.rfind(std::string("defringe: ") + c_szSamplePage + ": review: ", 0), 0u)
        << r.sErr;
    EXPECT_FALSE(FileExists(out));
    // What remains is the blocking folder and the page, which is written even though its only file
    // failed.
    EXPECT_EQ(FolderEntries(review),
              (std::vector<std::string>{"0001-sample-page-after.png", "index.html"}));
    const std::string html = ReadFile(review + "/index.html");
    EXPECT_NE(html.find("<span class=\"bad\"><b>1 failed</b>"), std::string::npos) << html;
    EXPECT_EQ(html.find("<img "), std::string::npos);
}

TEST_F(ReviewToolTest, CtrlCStillWritesThePageOfWhatFinished)
{
    // The sample page first, then a page large enough to be stopped.
    const std::string large = MakeLargePage(m_dir, 6000, 8000);
    ASSERT_FALSE(large.empty());

    const std::string later = m_dir.file("later.png");
    WriteFile(later, ReadFile(c_szSamplePage));
    const std::string review = m_dir.file("review");
    // One job at a time fixes the order: when the large page is under way, the sample is finished
    // and the last file has not begun.
    CChild child(Tool({"--progress", "-j", "1", "--dpi", "600", "-o", m_dir.file("out"), "--review", review,
                       c_szSamplePage, large, later}));
    // The signal must wait for this progress line; sent earlier, it could arrive before the
    // sample's pictures are complete.
    ASSERT_TRUE(child.WaitForError("large.ppm: 20%", 120)) << child.Finish().sErr;
    kill(child.Pid(), SIGINT);
    const SRunResult r = child.Finish();
    // 130 is 128 plus 2, the number of SIGINT, the usual code for a run ended by Ctrl-C.
    EXPECT_EQ(r.nExit, 130) << r.sErr;
    // The finished file's pictures and the page; nothing half-written.
    EXPECT_EQ(FolderEntries(review),
              (std::vector<std::string>{"0001-sample-page-after.png", "0001-sample-page-before.png",
                                        "0001-sample-page-mask.png", "index.html"}));
    const std::string html = ReadFile(review + "/index.html");
    // Both the interrupted page and the one never begun count as cancelled, not as failed.
    EXPECT_NE(html.find("<b>3 files:</b> 1 written, <span><b>0 failed</b></span>, 2 cancelled"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("0001-sample-page-after.png"), std::string::npos);
    EXPECT_NE(html.find(large + "</div>"), std::string::npos);
    EXPECT_NE(html.find("not started"), std::string::npos);
}

} // namespace
} // namespace test
} // namespace kel
