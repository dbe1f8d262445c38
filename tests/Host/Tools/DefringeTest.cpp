// defringe as people run it: single files, batches, usage errors, Ctrl-C.
#include "ImageIO.h"
#include "Process.h"
#include "TestSupport.h"
#include "ToolTestSupport.h"
#include "ToolPaths.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kel {
namespace test {
namespace {

// Counts the pixels whose three bytes differ at the same place in both pictures; one changed
// channel counts as much as three. The loops follow a's size, so b must be at least as wide and as
// high.
uint64_t DifferingPixels(const BitmapBuffer& a, const BitmapBuffer& b)
{
    uint64_t n = 0;
    for (unsigned y = 0; y < a.Height(); ++y)
        for (unsigned x = 0; x < a.Width(); ++x)
            n += std::memcmp(a.Row(y) + 3 * x, b.Row(y) + 3 * x, 3) != 0;
    return n;
}

class DefringeTest : public CDefringeFixture {};

TEST_F(DefringeTest, CorrectsTheSamplePage)
{
    const std::string out = m_dir.file("sample-page-defringed.png");
    const std::string mask = m_dir.file("sample-page-mask.png");
    // The quick start's command: the plug-in is found beside the tool.
    const SRunResult r = RunProcess({c_szDefringe, "--mask", mask, c_szSamplePage, out});
    ASSERT_EQ(r.nExit, 0) << r.sErr;
    const auto input = LoadImageFile(c_szSamplePage);
    const auto output = LoadImageFile(out);
    const auto picture = LoadImageFile(mask);
    // The pictures are dereferenced from here on, so a failed load has to end the test.
    ASSERT_TRUE(input && output && picture);
    EXPECT_EQ(output->Width(), input->Width());
    EXPECT_EQ(output->Height(), input->Height());
    EXPECT_EQ(output->Resolution(), 300);
    EXPECT_EQ(picture->Resolution(), 300);
    EXPECT_EQ(picture->Width(), input->Width());
    const uint64_t changed = DifferingPixels(*input, *output);
    // The summary counts the same pixels the mask marks in magenta: the
    // filter's corrections. The channels were registered first, which moves
    // more pixels than those.
    uint64_t magenta = 0;
    for (unsigned y = 0; y < picture->Height(); ++y)
        for (unsigned x = 0; x < picture->Width(); ++x) {
            const unsigned char* p = picture->Row(y) + 3 * x;
            // The comparison adds 0 or 1. PNG stores pixels without loss, so marked pixels can be
            // matched by exact value.
            magenta += p[0] == 255 && p[1] == 0 && p[2] == 255;
        }
    // Without this floor a run that corrected nothing would pass the next two checks, with zero on
    // both sides.
    EXPECT_GT(magenta, 1000u);
    EXPECT_GE(changed, magenta);
    // Matching from the input path up to the bracket pins the exact count: the ": " before the
    // number keeps 1234 from being found inside 51234.
    EXPECT_NE(r.sOut.find(std::string(c_szSamplePage) + " -> " + out + ": " +
                          std::to_string(magenta) + " pixels corrected ("),
              std::string::npos)
        << r.sOut;
    // Not a terminal: plain progress lines, no bar.
    EXPECT_EQ(r.sErr.find('\r'), std::string::npos) << r.sErr;
}

// The two runs differ only in --dpi, so an ignored option would give equal pictures and fail the
// last check.
TEST_F(DefringeTest, DpiConfiguresTheFilterButTheOutputKeepsTheFilesResolution)
{
    const std::string own = m_dir.file("own.png");
    const std::string at600 = m_dir.file("at600.png");
    ASSERT_EQ(Defringe({"--quiet", c_szSamplePage, own}).nExit, 0);
    const SRunResult r = Defringe({"--quiet", "--dpi", "600", c_szSamplePage, at600});
    ASSERT_EQ(r.nExit, 0) << r.sErr;
    EXPECT_EQ(r.sOut, "");
    EXPECT_EQ(r.sErr, "");
    const auto a = LoadImageFile(own);
    const auto b = LoadImageFile(at600);
    ASSERT_TRUE(a && b);
    // 600 must reach the filter only; written into the file, it would change the page's printed
    // size.
    EXPECT_EQ(b->Resolution(), 300);
    // A 9 x 9 window decides differently from the 5 x 5 one of 300 dpi.
    EXPECT_GT(DifferingPixels(*a, *b), 0u);
}

TEST_F(DefringeTest, BatchGoesOnPastACorruptFile)
{
    const std::string page = ReadFile(c_szSamplePage);
    ASSERT_GT(page.size(), 1000u);
    const std::string in = m_dir.file("in");
    const std::string out = m_dir.file("out");
    // Only the input folder is made here; the output folder and its masks folder are left for the
    // tool to create.
    ASSERT_EQ(RunProcess({"/bin/mkdir", in}).nExit, 0);
    WriteFile(in + "/a.png", page);
    // Half the bytes keep the PNG signature but lose the end of the picture data.
    WriteFile(in + "/bad.png", page.substr(0, page.size() / 2));
    WriteFile(in + "/c.png", page);
    // The reference for the batch: its outputs must equal this single run byte for byte, so
    // running two jobs may not influence a result.
    const std::string single = m_dir.file("single.png");
    ASSERT_EQ(Defringe({"-q", in + "/a.png", single}).nExit, 0);

    const SRunResult r = Defringe({"--jobs", "2", "-o", out, "--mask-dir", out + "/masks",
                                   in + "/a.png", in + "/bad.png", in + "/c.png"});
    EXPECT_EQ(r.nExit, 1);
    EXPECT_NE(r.sErr.find("defringe: " + in + "/bad.png: "), std::string::npos) << r.sErr;
    EXPECT_EQ(r.sErr.find("defringe: " + in + "/a.png"), std::string::npos) << r.sErr;
    EXPECT_EQ(r.sErr.find("defringe: " + in + "/c.png"), std::string::npos) << r.sErr;
    // The failed input leaves neither a partial output nor a mask, while its neighbours on both
    // sides get both.
    EXPECT_FALSE(FileExists(out + "/bad.png"));
    EXPECT_EQ(ReadFile(out + "/a.png"), ReadFile(single));
    EXPECT_EQ(ReadFile(out + "/c.png"), ReadFile(single));
    EXPECT_TRUE(FileExists(out + "/masks/a-mask.png"));
    EXPECT_TRUE(FileExists(out + "/masks/c-mask.png"));
    EXPECT_FALSE(FileExists(out + "/masks/bad-mask.png"));
    EXPECT_EQ(ReadFile(in + "/a.png"), page);
}

TEST_F(DefringeTest, FormatRenamesBatchOutputs)
{
    const std::string out = m_dir.file("out");
    const SRunResult r = Defringe({"-q", "--format", "tiff", "-o", out, c_szSamplePage});
    ASSERT_EQ(r.nExit, 0) << r.sErr;
    const std::string tif = out + "/sample-page.tif";
    ASSERT_TRUE(FileExists(tif));
    imageio::SImageInfo info;
    imageio::SImageIOError error;
    ASSERT_TRUE(imageio::ReadImageInfo(tif, &info, &error)) << error.sMessage;
    EXPECT_EQ(info.eType, imageio::eFileTypeTIFF);
    EXPECT_EQ(info.nResolution, 300);
}

TEST_F(DefringeTest, RefusesToOverwriteItsInput)
{
    const std::string page = ReadFile(c_szSamplePage);
    const std::string in = m_dir.file("page.png");
    WriteFile(in, page);
    // Both arguments name one file, but the second spells it with "/./", so comparing the two
    // strings would not reveal the clash.
    const SRunResult r = Defringe({in, m_dir.path() + "/./page.png"});
    // A refused overwrite counts as a failed file, status 1, and not as a usage error, status 2.
    EXPECT_EQ(r.nExit, 1);
    EXPECT_NE(r.sErr.find("defringe: " + in + ": output would overwrite the input"),
              std::string::npos)
        << r.sErr;
    EXPECT_EQ(ReadFile(in), page);
}

TEST_F(DefringeTest, UsageErrorsExitTwo)
{
    const std::string in = c_szSamplePage;
    const std::string out = m_dir.file("x.png");
    // Beyond missing, surplus and malformed arguments, the list holds combinations: --mask
    // together with -o, --mask-dir without -o, one input twice in a batch, where both results
    // would get the same name, and a mask that is also the output.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {in},
        {in, out, out},
        {"--bogus", in, out},
        {"--jobs", "1025", in, out},
        {"--jobs", "two", in, out},
        {"--dpi", "0", in, out},
        {"--dpi", "many", in, out},
        {"--format", "bmp", in, out},
        {"-o", m_dir.path(), "--mask", out, in},
        {"--mask-dir", m_dir.path(), in, out},
        {"-o", m_dir.path(), in, in},
        {"--mask", out, in, out},
    };
    for (const auto& args : cases) {
        const SRunResult r = Defringe(args);
        std::string line;
        for (const std::string& a : args)
            line += a + " ";
        EXPECT_EQ(r.nExit, 2) << line << "\n" << r.sErr;
        EXPECT_FALSE(r.sErr.empty()) << line;
        // All cases share this path and none may write it; a file left by one case would make the
        // following ones fail as well.
        EXPECT_FALSE(FileExists(out)) << line;
    }
    EXPECT_EQ(Defringe({"--help"}).nExit, 0);
    const SRunResult version = Defringe({"--version"});
    EXPECT_EQ(version.nExit, 0);
    // rfind with position 0 can match only at the very start, so this tests a prefix.
    EXPECT_EQ(version.sOut.rfind("defringe ", 0), 0u) << version.sOut;
}

TEST_F(DefringeTest, MissingInputIsOneClearLine)
{
    const std::string absent = m_dir.file("absent.png");
    const std::string out = m_dir.file("out.png");
    const SRunResult r = Defringe({absent, out});
    EXPECT_EQ(r.nExit, 1);
    EXPECT_EQ(r.sErr.rfind("defringe: " + absent + ": ", 0), 0u) << r.sErr;
    // Together with the prefix check this allows the error line alone, with no usage text after
    // it.
    EXPECT_EQ(std::count(r.sErr.begin(), r.sErr.end(), '\n'), 1) << r.sErr;
    EXPECT_FALSE(FileExists(out));
}

TEST_F(DefringeTest, CtrlCCancelsAndWritesNothing)
{
    // Big enough that the filter runs for a while.
    const std::string large = MakeLargePage(m_dir, 6000, 8000);
    // Only the output and the mask are directed here, so the emptiness check at the end also
    // catches temporary files under other names.
    const std::string outDir = m_dir.file("out");
    ASSERT_EQ(RunProcess({"/bin/mkdir", outDir}).nExit, 0);
    const std::string out = outDir + "/large.png";
    // RunProcess would return only after the exit; the signal needs a child that is still running
    // and its process id.
    CChild child(
        {c_szDefringe, "--plugin", c_szPlugin, "--progress", "--dpi", "600", "--mask",
         outDir + "/mask.png", large, out});
    // The 10% line proves that work is under way before the signal goes out. On failure, Finish
    // waits for the exit so that the message holds the complete error output.
    ASSERT_TRUE(child.WaitForError("large.ppm: 10%", 120)) << child.Finish().sErr;
    kill(child.Pid(), SIGINT);
    const SRunResult r = child.Finish();
    // 130 is 128 + 2, SIGINT's number. ExitCode gives the same value whether the tool exits with
    // 130 itself or dies from the signal.
    EXPECT_EQ(r.nExit, 130) << r.sErr;
    EXPECT_EQ(r.sErr.find("large.ppm: 90%"), std::string::npos) << r.sErr;
    EXPECT_EQ(r.sOut.find("pixels corrected"), std::string::npos) << r.sOut;
    EXPECT_TRUE(FolderEntries(outDir).empty());
}

} // namespace
} // namespace test
} // namespace kel
