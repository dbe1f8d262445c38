/*
 * Checks that kelError writes its line to standard error and to the log, and that KEL_LOG leaves
 * its message unformatted while the level is off. ReportError captures standard error around one
 * call, while a CLogRecorder made before that call holds the log records to compare. The
 * recorder's level decides whether a record is expected.
 */
#include "OutputStuff.h"

#include <gtest/gtest.h>
#include <log4cplus/loglevel.h>

#include <ostream>
#include <string>

#include "MessagingTestSupport.h"

namespace {

using kel::test::CLogRecorder;

// The size test comes first because the subtraction would wrap round for an s shorter than tail.
bool EndsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string ReportError(const char* text, const char* detail)
{
    ::testing::internal::CaptureStderr();
    kelError(text, detail);
    return ::testing::internal::GetCapturedStderr();
}

TEST(KelErrorTest, WritesOneLineAndOneErrorRecord)
{
    struct SCase {
        const char* szText;
        const char* szDetail;
        const char* szLine;
    };
    // A null detail adds nothing, while a non-null one is trimmed at both ends and quoted, even
    // when nothing is left of it. The text itself is not trimmed: "  spaced  " with " d " gives
    // three spaces before the quote, two from the text and one separator.
    const SCase cases[] = {
        {"String too long", nullptr, "Error:String too long"},
        {"bad input", "  bad\n", "Error:bad input \"bad\""},
        {"x", " \t\r\n\v\f", "Error:x \"\""},
        {"x", "", "Error:x \"\""},
        {"x", "in  side", "Error:x \"in  side\""},
        {"  spaced  ", nullptr, "Error:  spaced  "},
        {"  spaced  ", " d ", "Error:  spaced   \"d\""},
        {"", nullptr, "Error:"},
    };
    for (const SCase& c : cases) {
        // A fresh recorder for each case keeps the expected count at one record.
        CLogRecorder recorder(log4cplus::ERROR_LOG_LEVEL);
        EXPECT_EQ(ReportError(c.szText, c.szDetail), std::string(c.szLine) + "\n");
        ASSERT_EQ(recorder.records().size(), 1u) << c.szLine;
        const kel::test::SLogRecord& record = recorder.records()[0];
        EXPECT_EQ(record.nLevel, 40000);
        EXPECT_EQ(record.sMessage, c.szLine);
        EXPECT_TRUE(EndsWith(record.sFile, "OutputStuff.h")) << record.sFile;
        EXPECT_TRUE(kel::test::ComesFromLogStatement(record)) << record.sFile << ":" << record.nLine;
    }
}

TEST(KelErrorTest, DisabledErrorLevelStillWritesTheLine)
{
    CLogRecorder recorder(log4cplus::FATAL_LOG_LEVEL);
    EXPECT_EQ(ReportError("String too long", nullptr), "Error:String too long\n");
    EXPECT_EQ(ReportError("bad", " detail "), "Error:bad \"detail\"\n");
    EXPECT_TRUE(recorder.records().empty());
}

// Counts how often it is formatted.
struct SCountedValue {
    int* pFormatted;
};

std::ostream& operator<<(std::ostream& out, const SCountedValue& value)
{
    ++*value.pFormatted;
    return out << "value";
}

TEST(LogStatementTest, FormatsOnlyWhenTheLevelIsEnabled)
{
    int nFormatted = 0;
    {
        CLogRecorder recorder(log4cplus::INFO_LOG_LEVEL);
        KEL_LOG(log4cplus::DEBUG_LOG_LEVEL, "a " << SCountedValue{&nFormatted} << ' ' << 5);
        EXPECT_EQ(nFormatted, 0);
        EXPECT_TRUE(recorder.records().empty());
    }
    {
        CLogRecorder recorder(log4cplus::DEBUG_LOG_LEVEL);
        // This must stay directly above the KEL_LOG statement, whose line it computes.
        const int nLine = __LINE__ + 1;
        KEL_LOG(log4cplus::DEBUG_LOG_LEVEL, "a " << SCountedValue{&nFormatted} << ' ' << 5);
        EXPECT_EQ(nFormatted, 1);
        ASSERT_EQ(recorder.records().size(), 1u);
        EXPECT_EQ(recorder.records()[0].nLevel, 10000);
        EXPECT_EQ(recorder.records()[0].sMessage, "a value 5");
        EXPECT_EQ(recorder.records()[0].sFile, __FILE__);
        EXPECT_EQ(recorder.records()[0].nLine, nLine);
    }
}

} // namespace
