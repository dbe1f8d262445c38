// The review page as a browser shows it: headless Chromium renders it, the
// screenshot must show a page (not a blank or an error), and every picture
// the page names must load, in the browser and through ImageIO.
#include "ImageIO.h"
#include "Process.h"
#include "TestSupport.h"
#include "ToolTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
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
        const auto image = test::LoadImageFile(dir + "/" + src);
        if (!image)
            continue;
        EXPECT_EQ(std::to_string(image->Width()), Attribute(tag, "width")) << src;
        EXPECT_EQ(std::to_string(image->Height()), Attribute(tag, "height")) << src;
        ++count;
    }
    return count;
}

// Every link of the page (to the outputs) leads, relative to the page, to
// an image. Returns the number of links.
size_t ExpectEveryLinkLoads(const std::string& dir, const std::string& html)
{
    size_t count = 0;
    for (std::string::size_type at = html.find("<a "); at != std::string::npos;
         at = html.find("<a ", at + 1)) {
        const std::string href = Attribute(html.substr(at, html.find('>', at) - at), "href");
        EXPECT_EQ(href.find(':'), std::string::npos) << href;
        EXPECT_NE(href[0], '/') << href;
        std::string path;
        for (size_t i = 0; i < href.size(); ++i) {
            if (href[i] == '%' && i + 2 < href.size()) {
                path += static_cast<char>(std::stoi(href.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                path += href[i];
            }
        }
        if (test::LoadImageFile(dir + "/" + path))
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
        // Not root, and a system that gives Chromium no sandbox: nothing to
        // render with here.
        if (r.nExit != 0 && r.sErr.find("No usable sandbox") != std::string::npos)
            GTEST_SKIP() << "chromium cannot start its sandbox here";
        ASSERT_EQ(r.nExit, 0) << r.sErr;
        // The page's own check: every picture complete with a size.
        EXPECT_NE(r.sOut.find("data-images=\"loaded " + std::to_string(pictures) + "\""),
                  std::string::npos)
            << r.sOut.substr(0, 2000);
        const auto image = test::LoadImageFile(shot);
        ASSERT_TRUE(image);
        ExpectAPage(*image);
        if (const char* keep = std::getenv("KEL_REVIEW_SCREENSHOT"))
            test::WriteFile(keep, test::ReadFile(shot));
    }

    CTempDir m_work;
};

TEST_F(ReviewBrowserTest, ShowsABatchAsDefringeWroteIt)
{
    // Two corrected pages (one under a name that is markup), a page with
    // nothing to correct, a file that fails.
    const std::string in = m_work.file("in");
    ASSERT_EQ(RunProcess({"/bin/mkdir", in}).nExit, 0);
    const std::string page = test::ReadFile(c_szSamplePage);
    const std::string hostile = in + "/<img src=http:x onerror=alert(1)> & 'q'.png";
    test::WriteFile(in + "/a.png", page);
    test::WriteFile(hostile, page);
    test::WriteFile(in + "/bad.png", page.substr(0, page.size() / 3));
    BitmapBuffer white(300, 200, 900, eImageFormatRGB24, 300, 0, nullptr, false);
    std::memset(white.Data(), 255, 900 * 200);
    imageio::SImageIOError ioError;
    ASSERT_TRUE(imageio::SaveImage(white, in + "/white.png", imageio::SSaveOptions(), &ioError));

    const std::string dir = m_work.file("review");
    const SRunResult r = RunProcess({c_szDefringe, "--plugin", c_szPlugin, "-q", "-j", "2", "-o",
                                     m_work.file("out"), "--review", dir, in + "/a.png", hostile,
                                     in + "/bad.png", in + "/white.png"});
    EXPECT_EQ(r.nExit, 1) << r.sErr;
    const std::string html = test::ReadFile(dir + "/index.html");
    ASSERT_FALSE(html.empty());
    // The failure first, the unchanged page last; the markup only as text.
    const std::string::size_type bad = html.find(in + "/bad.png</div>");
    const std::string::size_type a = html.find(in + "/a.png</div>");
    const std::string::size_type odd =
        html.find("&lt;img src=http:x onerror=alert(1)&gt; &amp; &#39;q&#39;.png</div>");
    const std::string::size_type blank = html.find(in + "/white.png</div>");
    ASSERT_NE(bad, std::string::npos) << html;
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(odd, std::string::npos);
    ASSERT_NE(blank, std::string::npos);
    EXPECT_LT(bad, a);
    EXPECT_LT(bad, odd);
    EXPECT_LT(std::max(a, odd), blank);
    EXPECT_EQ(html.find("<img src=http"), std::string::npos);
    EXPECT_NE(html.find("truncated file"), std::string::npos);
    // 2 x (thumbnail, input, output) and the unchanged page's thumbnail.
    ASSERT_EQ(ExpectEveryPictureLoads(dir, html), 7u);
    EXPECT_EQ(ExpectEveryLinkLoads(dir, html), 3u);  // the outputs written
    ExpectRendered(dir, 7);
    if (HasFatalFailure() || IsSkipped())
        return;

    // The page's own check sees a picture that is gone.
    const std::string::size_type crop = html.find("-after.png\"");
    ASSERT_NE(crop, std::string::npos);
    const std::string::size_type start = html.rfind('"', crop - 1) + 1;
    ASSERT_EQ(unlink((dir + "/" + html.substr(start, crop + 10 - start)).c_str()), 0);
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
