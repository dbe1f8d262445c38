/*
 * Checks which configuration the shared logger ends up with: the built-in default, a named file, a
 * file named by an environment variable, or the first of several. A case prepares its files in a
 * temporary folder, then makes its logging calls inside an EXPECT_EXIT statement, where
 * CHILD_CHECK turns a false condition into exit code 1 and EndChild finishes the process.
 * LogOneRecord must come last among the logger calls of such a statement, because it shuts
 * log4cplus down before it reads the file. The final case instead examines the test process
 * itself, its default thread stack and its terminate handler.
 */
#include "CommonLogger.h"

#include <gtest/gtest.h>
#include <log4cplus/loglevel.h>
#include <log4cplus/nullappender.h>

#include <pthread.h>
#include <sys/resource.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "TestSupport.h"

// log4cplus is configured once per process, so every case runs in a child
// process of its own (re-executed, so that no logger state is inherited)
// and reports a failure as its exit code with a line on standard error.
namespace {

using kel::test::CTempDir;
using kel::test::ReadFile;
using kel::test::WriteFile;

// The folder of the test run in progress: a child runs the test afresh with
// a folder of its own, and leaves through EndChild, which removes it.
std::string g_sFolder;

// std::exit does not unwind the stack, so the destructor of the fixture's CTempDir would not run
// in the child. That is why the folder's path is kept in a global and removed here by hand.
[[noreturn]] void EndChild(int code)
{
    // The overload with an error code keeps a failed removal from throwing, which would replace
    // the exit code the parent waits for.
    std::error_code ignored;
    std::filesystem::remove_all(g_sFolder, ignored);
    std::exit(code);
}

// A gtest expectation that fails in the child would not fail the parent's test, so conditions
// there are checked with this macro. The do-while makes it one statement, usable with a semicolon
// after an if. The condition's own text goes to standard error, where the parent shows it.
#define CHILD_CHECK(condition)                                               \
    do {                                                                     \
        if (!(condition)) {                                                  \
            std::cerr << "failed: " #condition << std::endl;                 \
            EndChild(1);                                                     \
        }                                                                    \
    } while (false)

class CommonLoggerTest : public ::testing::Test {
protected:
    // This runs again in each re-executed child, before the test body, so the child too starts
    // without the variable and with its own folder in g_sFolder.
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // A value set in the developer's shell would otherwise steer the cases that call
        // ConfigureLogging without a file.
        unsetenv(kel::c_szLogConfigVariable);
        g_sFolder = m_folder.path();
    }

    // A configuration that writes every record from DEBUG on, message only,
    // to the file `log` in the temporary folder.
    std::string WriteConfiguration(const std::string& name)
    {
        // The log's name is the configuration's path with ".log" added: "named" logs to
        // "named.log". The cases depend on this when they build the log's path from the returned
        // one.
        const std::string sPath = m_folder.file(name);
        WriteFile(sPath,
                  "log4cplus.rootLogger=DEBUG, file\n"
                  "log4cplus.appender.file=log4cplus::FileAppender\n"
                  "log4cplus.appender.file.File=" + m_folder.file(name + ".log") + "\n"
                  "log4cplus.appender.file.layout=log4cplus::PatternLayout\n"
                  "log4cplus.appender.file.layout.ConversionPattern=%p %m%n\n");
        return sPath;
    }

    CTempDir m_folder;
};

// Writes one DEBUG record and returns the content of logFile once log4cplus
// has closed its files.
std::string LogOneRecord(const char* message, const std::string& logFile)
{
    // forcedLog skips the level check, so what arrives in the file proves the appender and its
    // layout; levels are tested separately with isEnabledFor. The fixed source name and line let a
    // layout that prints them be compared.
    CommonLogger().forcedLog(log4cplus::DEBUG_LOG_LEVEL, message, "Source.cpp", 12);
    log4cplus::Logger::shutdown();
    return ReadFile(logFile);
}

// The default: ERROR and above enabled, DEBUG not, records discarded.
void CheckDefault()
{
    // WARN is the level directly below ERROR, so the pair pins the threshold exactly. The appender
    // is looked up at the root logger, from which "kel" inherits.
    const log4cplus::Logger logger = CommonLogger();
    CHILD_CHECK(logger.isEnabledFor(log4cplus::ERROR_LOG_LEVEL));
    CHILD_CHECK(logger.isEnabledFor(log4cplus::FATAL_LOG_LEVEL));
    CHILD_CHECK(!logger.isEnabledFor(log4cplus::WARN_LOG_LEVEL));
    CHILD_CHECK(!logger.isEnabledFor(log4cplus::DEBUG_LOG_LEVEL));
    const log4cplus::SharedAppenderPtrList appenders = log4cplus::Logger::getRoot().getAllAppenders();
    CHILD_CHECK(appenders.size() == 1);
    CHILD_CHECK(dynamic_cast<log4cplus::NullAppender*>(appenders[0].get()) != nullptr);
}

TEST_F(CommonLoggerTest, HandsOutTheOneSharedLogger)
{
    // The level is set through one call's result and read through another's, which works only if
    // both refer to the same logger. The change stays in the child and cannot disturb other cases.
    EXPECT_EXIT(
        {
            CHILD_CHECK(CommonLogger().getName() == "kel");
            CommonLogger().setLogLevel(log4cplus::WARN_LOG_LEVEL);
            CHILD_CHECK(CommonLogger().getLogLevel() == log4cplus::WARN_LOG_LEVEL);
            EndChild(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The pattern "^$" matches only when the child wrote nothing at all to standard error, whereas the
// empty pattern used elsewhere accepts anything.
TEST_F(CommonLoggerTest, UnconfiguredHostGetsTheDefaultSilently)
{
    // No "no appenders" complaint from log4cplus on standard error.
    EXPECT_EXIT(
        {
            CheckDefault();
            CommonLogger().forcedLog(log4cplus::ERROR_LOG_LEVEL, "discarded", __FILE__, __LINE__);
            EndChild(0);
        },
        ::testing::ExitedWithCode(0), "^$");
}

TEST_F(CommonLoggerTest, DefaultWithoutFileOrVariable)
{
    // A null and an empty file name both mean that no file was given. Success must leave the error
    // string as it was, and the error pointer may be null.
    EXPECT_EXIT(
        {
            std::string sError = "untouched";
            CHILD_CHECK(kel::ConfigureLogging(nullptr, &sError));
            CHILD_CHECK(sError == "untouched");
            CheckDefault();
            CHILD_CHECK(kel::ConfigureLogging("", nullptr));
            CheckDefault();
            EndChild(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(CommonLoggerTest, ConfiguresFromTheNamedFile)
{
    const std::string sConfiguration = WriteConfiguration("named");
    // The logger is used before it is configured, which shows that falling back to the default
    // does not use up the one configuration allowed.
    EXPECT_EXIT(
        {
            CHILD_CHECK(CommonLogger().isEnabledFor(log4cplus::ERROR_LOG_LEVEL));  // before: the default
            CHILD_CHECK(kel::ConfigureLogging(sConfiguration.c_str(), nullptr));
            CHILD_CHECK(CommonLogger().isEnabledFor(log4cplus::DEBUG_LOG_LEVEL));
            CHILD_CHECK(LogOneRecord("kept", sConfiguration + ".log") == "DEBUG kept\n");
            EndChild(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(CommonLoggerTest, VariableNamesTheFileWhenNoneIsGiven)
{
    const std::string sFromVariable = WriteConfiguration("variable");
    const std::string sGiven = WriteConfiguration("given");
    // The child repeats the body from the start, so it sets the variable again, to the path in its
    // own folder.
    setenv(kel::c_szLogConfigVariable, sFromVariable.c_str(), 1);
    EXPECT_EXIT(
        {
            CHILD_CHECK(kel::ConfigureLogging(nullptr, nullptr));
            CHILD_CHECK(LogOneRecord("by variable", sFromVariable + ".log") == "DEBUG by variable\n");
            EndChild(0);
        },
        ::testing::ExitedWithCode(0), "");
    // log4cplus opens a FileAppender's file while it is being configured, so the absence of the
    // variable's log shows that its configuration was not applied.
    EXPECT_EXIT(
        {
            CHILD_CHECK(kel::ConfigureLogging(sGiven.c_str(), nullptr));
            CHILD_CHECK(LogOneRecord("given wins", sGiven + ".log") == "DEBUG given wins\n");
            CHILD_CHECK(!kel::test::FileExists(sFromVariable + ".log"));
            EndChild(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(CommonLoggerTest, UnreadableFileIsReportedAndTheDefaultHolds)
{
    const std::string sMissing = m_folder.file("missing.properties");
    EXPECT_EXIT(
        {
            std::string sError;
            CHILD_CHECK(!kel::ConfigureLogging(sMissing.c_str(), &sError));
            CHILD_CHECK(sError.find(sMissing) != std::string::npos);
            CHILD_CHECK(sError.find("No such file") != std::string::npos);
            CheckDefault();
            EndChild(0);
        },
        ::testing::ExitedWithCode(0), "");
    setenv(kel::c_szLogConfigVariable, sMissing.c_str(), 1);
    // The same failure by way of the variable: the message must still name the path, although the
    // caller passed none.
    EXPECT_EXIT(
        {
            std::string sError;
            CHILD_CHECK(!kel::ConfigureLogging(nullptr, &sError));
            CHILD_CHECK(sError.find(sMissing) != std::string::npos);
            CheckDefault();
            EndChild(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(CommonLoggerTest, ConfiguresOnlyOnce)
{
    const std::string sFirst = WriteConfiguration("first");
    const std::string sSecond = WriteConfiguration("second");
    // The later calls report success without effect, and the second log file is never created.
    EXPECT_EXIT(
        {
            CHILD_CHECK(kel::ConfigureLogging(sFirst.c_str(), nullptr));
            CHILD_CHECK(kel::ConfigureLogging(sSecond.c_str(), nullptr));
            CHILD_CHECK(kel::ConfigureLogging(nullptr, nullptr));
            CHILD_CHECK(LogOneRecord("first only", sFirst + ".log") == "DEBUG first only\n");
            CHILD_CHECK(!kel::test::FileExists(sSecond + ".log"));
            EndChild(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ExampleConfigurationTest, ExampleWritesDebugRecordsToAFile)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CTempDir folder;
    g_sFolder = folder.path();
    const std::string sExample = std::string(KEL_SOURCE_DIR) + "/examples/log4cplus.properties";
    ASSERT_TRUE(kel::test::FileExists(sExample));
    // The child moves into the temporary folder because the example's log is expected there as
    // kel.log; this keeps it out of the folder the tests were started from.
    EXPECT_EXIT(
        {
            CHILD_CHECK(chdir(folder.path().c_str()) == 0);
            CHILD_CHECK(kel::ConfigureLogging(sExample.c_str(), nullptr));
            const std::string sLog = LogOneRecord("example record", folder.file("kel.log"));
            CHILD_CHECK(sLog.find("DEBUG kel Source.cpp:12 - example record\n") != std::string::npos);
            EndChild(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// libkellogstart gives log4cplus's start-up threads a small stack and a
// terminate handler of its own; once libkellog is loaded, both are the
// process's own again.
TEST(LogStartTest, ThreadStackAndTerminateHandlerAreTheProcessesOwnAfterLoading)
{
    CommonLogger();
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_default_np(&attr), 0);
    size_t nStack = 0;
    ASSERT_EQ(pthread_attr_getstacksize(&attr, &nStack), 0);
    pthread_attr_destroy(&attr);
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_STACK, &limit), 0);
    // glibc takes the default thread stack from the soft stack limit at program start. The mask
    // rounds the limit down to 4096 bytes, so 1000001 becomes 999424. With an unlimited stack
    // glibc picks a size of its own, and only the check against 256 KiB below applies.
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > 256 * 1024) {
        EXPECT_GE(nStack, static_cast<size_t>(limit.rlim_cur) & ~static_cast<size_t>(0xfff));
    }
    EXPECT_GT(nStack, 256u * 1024u);
    // This is the handler libstdc++ installs at start-up, so finding it means no other one was
    // left in place.
    EXPECT_EQ(std::get_terminate(), &__gnu_cxx::__verbose_terminate_handler);
}

} // namespace
