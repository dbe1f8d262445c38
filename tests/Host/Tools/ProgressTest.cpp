// What defringe shows while it works, written to a file instead of a terminal.
#include "Progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace kel {
namespace tools {
namespace {

// Returns everything written so far. The flush and rewind are needed because the same FILE was
// just used for writing.
std::string Content(FILE* file)
{
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[256];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    return text;
}

TEST(ProgressTest, PlainLinesEveryTenPercent)
{
    FILE* file = std::tmpfile();
    ASSERT_TRUE(file);
    CProgress progress(CProgress::eModeLines, 1, file);
    progress.Start(0, "scan.png");
    // A line appears when a new ten is reached: 10 prints, 12 does not, 38 prints 30%, 40 prints
    // 40%, 96 prints 90% and 98 nothing. The jump from 12 to 38 leaves 20% out, and neither 0 nor
    // Finish adds a line.
    for (int percent : {0, 2, 8, 10, 12, 38, 40, 96, 98})
        progress.Update(0, percent);
    progress.Finish(0);
    EXPECT_EQ(Content(file), "scan.png: 10%\nscan.png: 30%\nscan.png: 40%\nscan.png: 90%\n");
    std::fclose(file);
}

TEST(ProgressTest, QuietWritesNothing)
{
    FILE* file = std::tmpfile();
    ASSERT_TRUE(file);
    CProgress progress(CProgress::eModeQuiet, 2, file);
    progress.Start(0, "a.png");
    progress.Update(0, 50);
    progress.Finish(0);
    EXPECT_EQ(Content(file), "");
    std::fclose(file);
}

TEST(ProgressTest, BarShowsFilesAndOverallProgress)
{
    // Quiet mode keeps stderr clean while BarLine is asked for its text directly.
    CProgress single(CProgress::eModeQuiet, 1, stderr);
    single.Start(0, "dir/scan.png");
    single.Update(0, 50);
    EXPECT_EQ(single.BarLine(80), "dir/scan.png [###############...............] 50%");

    CProgress batch(CProgress::eModeQuiet, 4, stderr);
    batch.Start(0, "in/a.png");
    batch.Finish(0);
    batch.Start(1, "in/b.png");
    batch.Update(1, 40);
    batch.Start(2, "in/c.png");
    batch.Update(2, 20);
    // Unstarted files count as 0: (100 + 40 + 20 + 0) / 4 is 40%, which fills 8 of 20 cells. Only
    // the finished file counts in 1/4.
    EXPECT_EQ(batch.BarLine(80), "[########............] 40% 1/4 files | b.png 40% c.png 20%");
    // Never wider than the terminal, which would wrap and break the redraw.
    EXPECT_EQ(batch.BarLine(30), "[########............] 40% 1/");
}

TEST(ProgressTest, BarIsClearedBeforeOtherLines)
{
    FILE* bar = std::tmpfile();
    FILE* out = std::tmpfile();
    ASSERT_TRUE(bar && out);
    CProgress progress(CProgress::eModeBar, 1, bar);
    progress.Start(0, "a.png");
    progress.Print(out, "a.png -> b.png: 3 pixels corrected");
    progress.Clear();
    const std::string text = Content(bar);
    // The sequence is four characters long: carriage return, then the escape that erases to the
    // line's end. Its last occurrence must close the text, so no bar is drawn after Clear.
    EXPECT_EQ(text.rfind("\r\033[K"), text.size() - 4) << text;
    EXPECT_NE(text.find("a.png [....."), std::string::npos) << text;
    EXPECT_EQ(Content(out), "a.png -> b.png: 3 pixels corrected\n");
    std::fclose(bar);
    std::fclose(out);
}

} // namespace
} // namespace tools
} // namespace kel
