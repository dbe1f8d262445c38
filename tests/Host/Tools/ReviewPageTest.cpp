// The review page as a browser shows it: headless Chromium renders it, the
// screenshot must show a page (not a blank or an error), and every picture
// the page names must load, in the browser and through ImageIO.
#include "ImageIO.h"
#include "Process.h"
#include "Review.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kel {
namespace tools {
namespace {

using test::CTempDir;
using test::RunProcess;
using test::SRunResult;

constexpr const char* c_szDefringe = KEL_TEST_DEFRINGE;
constexpr const char* c_szPlugin = KEL_TEST_PLUGIN;
constexpr const char* c_szSamplePage = KEL_TEST_SAMPLE_PAGE;
constexpr const char* c_szChromium = KEL_TEST_CHROMIUM;
constexpr const char* c_szBrowserScript = KEL_TEST_REVIEW_BROWSER;
constexpr unsigned c_nShotWidth = 1400;
constexpr unsigned c_nShotHeight = 1000;

std::unique_ptr<BitmapBuffer> Load(const std::string& path)
{
    imageio::SImageIOError error;
    auto image = imageio::LoadImage(path, imageio::SLoadOptions(), &error);
    EXPECT_TRUE(image) << error.sMessage;
    return image;
}

std::string Attribute(const std::string& tag, const std::string& name)
{
    const std::string key = " " + name + "=\"";
    const std::string::size_type at = tag.find(key);
    if (at == std::string::npos)
        return "";
    const std::string::size_type start = at + key.size();
    return tag.substr(start, tag.find('"', start) - start);
}

// Every <img> of the page: its file loads through ImageIO and has the size
// the page reserves for it. Returns the number of pictures.
size_t ExpectEveryPictureLoads(const std::string& dir, const std::string& html)
{
    size_t count = 0;
    for (std::string::size_type at = html.find("<img "); at != std::string::npos;
         at = html.find("<img ", at + 1)) {
        const std::string tag = html.substr(at, html.find('>', at) - at);
        const std::string src = Attribute(tag, "src");
        EXPECT_FALSE(src.empty()) << tag;
        EXPECT_EQ(src.find('/'), std::string::npos) << src;
        EXPECT_EQ(src.find(':'), std::string::npos) << src;
        const auto image = Load(dir + "/" + src);
        if (!image)
            continue;
        EXPECT_EQ(std::to_string(image->Width()), Attribute(tag, "width")) << src;
        EXPECT_EQ(std::to_string(image->Height()), Attribute(tag, "height")) << src;
        ++count;
    }
    return count;
}

// A rendered page has text, rules, badges and pictures: many colours and a
// spread of brightness; the change thumbnails bring magenta.
void ExpectAPage(const BitmapBuffer& shot)
{
    EXPECT_EQ(shot.Width(), c_nShotWidth);
    EXPECT_EQ(shot.Height(), c_nShotHeight);
    std::set<uint32_t> colours;
    double sum = 0, squares = 0;
    uint64_t magenta = 0;
    for (unsigned y = 0; y < shot.Height(); ++y)
        for (unsigned x = 0; x < shot.Width(); ++x) {
            const unsigned char* p = shot.Row(y) + 3 * x;
            if (colours.size() < 5000)
                colours.insert(p[0] << 16 | p[1] << 8 | p[2]);
            const double v = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
            sum += v;
            squares += v * v;
            magenta += p[0] > 200 && p[1] < 80 && p[2] > 200;
        }
    const double n = static_cast<double>(shot.Width()) * shot.Height();
    const double variance = squares / n - (sum / n) * (sum / n);
    EXPECT_GT(colours.size(), 100u);
    EXPECT_GT(variance, 100.0);
    EXPECT_GT(magenta, 20u);
}

class ReviewBrowserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (*c_szChromium == '\0' || access(c_szChromium, X_OK) != 0)
            GTEST_SKIP() << "chromium is not installed";
    }

    // Renders dir/index.html, checks what the browser saw and returns the
    // screenshot. KEL_REVIEW_SCREENSHOT names a file to keep it in.
    void ExpectRendered(const std::string& dir, size_t pictures)
    {
        const std::string shot = m_work.file("screenshot.png");
        const SRunResult r =
            RunProcess({"/bin/bash", c_szBrowserScript, c_szChromium, dir + "/index.html", shot,
                        std::to_string(c_nShotWidth), std::to_string(c_nShotHeight)});
        ASSERT_EQ(r.nExit, 0) << r.sErr;
        // The page's own check: every picture complete with a size.
        EXPECT_NE(r.sOut.find("data-images=\"loaded " + std::to_string(pictures) + "\""),
                  std::string::npos)
            << r.sOut.substr(0, 2000);
        const auto image = Load(shot);
        ASSERT_TRUE(image);
        ExpectAPage(*image);
        if (const char* keep = std::getenv("KEL_REVIEW_SCREENSHOT"))
            test::WriteFile(keep, test::ReadFile(shot));
    }

    CTempDir m_work;
};

TEST_F(ReviewBrowserTest, ShowsTheSamplePageAndAFailure)
{
    const std::string dir = m_work.file("review");
    ASSERT_EQ(RunProcess({"/bin/mkdir", dir}).nExit, 0);
    const std::string output = m_work.file("sample-page.png");
    const SRunResult r =
        RunProcess({c_szDefringe, "--plugin", c_szPlugin, "-q", c_szSamplePage, output});
    ASSERT_EQ(r.nExit, 0) << r.sErr;
    const auto before = Load(c_szSamplePage);
    const auto after = Load(output);
    ASSERT_TRUE(before && after);

    std::vector<SReviewEntry> entries(3);
    std::string error;
    entries[0].sInput = c_szSamplePage;
    entries[0].sOutput = output;
    entries[0].nDpi = before->Resolution();
    entries[0].sDpiSource = "file";
    entries[0].nPixels = uint64_t(before->Width()) * before->Height();
    ASSERT_TRUE(WriteReviewImages(*before, *after, dir, ReviewStem(0, c_szSamplePage),
                                  &entries[0].images, &error))
        << error;
    entries[0].nChanged = 0;
    for (unsigned y = 0; y < before->Height(); ++y)
        for (unsigned x = 0; x < before->Width(); ++x)
            entries[0].nChanged +=
                std::memcmp(before->Row(y) + 3 * x, after->Row(y) + 3 * x, 3) != 0;
    entries[0].bImages = true;
    // An unchanged copy, and a file that failed under a hostile name.
    entries[1] = entries[0];
    entries[1].sInput = "copy <of> the page.png";
    entries[1].nChanged = 0;
    ASSERT_TRUE(WriteReviewImages(*before, *before, dir, ReviewStem(1, entries[1].sInput),
                                  &entries[1].images, &error))
        << error;
    entries[2].sInput = "</td><img src=http://127.0.0.1:9/x.png>.png";
    entries[2].eStatus = eReviewFailed;
    entries[2].sMessage = entries[2].sInput + ": truncated file";
    ASSERT_TRUE(WriteReviewPage(dir, entries, "2026-12-24 04:00 UTC", &error)) << error;

    const std::string html = test::ReadFile(dir + "/index.html");
    ASSERT_EQ(ExpectEveryPictureLoads(dir, html), 4u);  // 2 thumbnails, 2 crops
    ExpectRendered(dir, 4);

    // The page's check sees a picture that is gone.
    ASSERT_EQ(unlink((dir + "/" + entries[0].images.sAfter).c_str()), 0);
    const SRunResult broken =
        RunProcess({"/bin/bash", c_szBrowserScript, c_szChromium, dir + "/index.html",
                    m_work.file("broken.png"), "800", "600"});
    ASSERT_EQ(broken.nExit, 0) << broken.sErr;
    EXPECT_NE(broken.sOut.find("data-images=\"broken 1\""), std::string::npos)
        << broken.sOut.substr(0, 2000);
}

} // namespace
} // namespace tools
} // namespace kel
