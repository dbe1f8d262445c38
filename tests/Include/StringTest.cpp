#include "OutputStuff.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Buffers start as `before` (NULs written out where they matter) followed by
// sentinels; `after` is the whole buffer as it must be left.
constexpr size_t c_nBuffer = 12;

std::string Buffer(const std::string& content)
{
    return content + std::string(c_nBuffer - content.size(), '#');
}

struct SCopyCase {
    const char* szSource;
    unsigned long nSize;
    std::string sAfter;
    unsigned long nResult;
};

TEST(StringTest, StrlcpyCopiesBoundedAndReturnsTheSourceLength)
{
    using namespace std::string_literals;
    const SCopyCase cases[] = {
        {"abc", 4, "abc\0"s, 3},       // tight fit
        {"abcd", 4, "abc\0"s, 4},      // one too many: cut
        {"abc", 0, "", 3},             // nothing written at all
        {"abc", 1, "\0"s, 3},
        {"", 0, "", 0},
        {"", 1, "\0"s, 0},
        {"abc", 2, "a\0"s, 3},
        {"ab", 10, "ab\0"s, 2},        // room to spare: the rest is not touched
        {"abcdefghijklmnop", 12, "abcdefghijk\0"s, 16},
    };
    for (const SCopyCase& c : cases) {
        std::string sBuffer = Buffer("");
        EXPECT_EQ(kel::strlcpy(&sBuffer[0], c.szSource, c.nSize), c.nResult) << c.szSource << ", " << c.nSize;
        EXPECT_EQ(sBuffer, Buffer(c.sAfter)) << c.szSource << ", " << c.nSize;
    }
}

struct SAppendCase {
    std::string sBefore;
    const char* szSource;
    unsigned long nSize;
    std::string sAfter;
    unsigned long nResult;
};

TEST(StringTest, StrlcatAppendsBoundedAndReturnsTheLengthItTriedToCreate)
{
    using namespace std::string_literals;
    const SAppendCase cases[] = {
        {"ab\0"s, "cd", 5, "abcd\0"s, 4},        // tight fit
        {"ab\0"s, "cde", 5, "abcd\0"s, 5},       // cut by one
        {"ab\0"s, "cdefgh", 5, "abcd\0"s, 8},
        {"abcd\0"s, "xy", 5, "abcd\0"s, 6},      // full destination: only its terminator
        {"abcdef"s, "xy", 3, "abcdef"s, 5},      // no NUL within size: nothing written
        {"abc\0"s, "xy", 3, "abc\0"s, 5},        // NUL exactly at size: still none within
        {"\0"s, "xy", 0, "\0"s, 2},              // size 0
        {"\0"s, "xy", 1, "\0"s, 2},
        {"\0"s, "abc", 4, "abc\0"s, 3},
        {"a\0"s, "", 2, "a\0"s, 1},
        {"a\0"s, "bc", 10, "abc\0"s, 3},
    };
    for (const SAppendCase& c : cases) {
        std::string sBuffer = Buffer(c.sBefore);
        EXPECT_EQ(kel::strlcat(&sBuffer[0], c.szSource, c.nSize), c.nResult)
            << '"' << c.sBefore << "\" + " << c.szSource << ", " << c.nSize;
        EXPECT_EQ(sBuffer, Buffer(c.sAfter)) << '"' << c.sBefore << "\" + " << c.szSource << ", " << c.nSize;
    }
}

} // namespace
