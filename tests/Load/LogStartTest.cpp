// Loading the plug-in and logging under an address-space limit. log4cplus
// starts threads when it is loaded; where that failed, the process ended in
// std::terminate ("terminate called after throwing ... std::system_error").
// Every run must end with exit 0, or exit 1 and a message; never a signal.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "LoadTestSupport.h"
#include "TestSupport.h"

namespace {

using kel::test::RunChild;
using kel::test::SChildEnd;
using kel::test::SChildOptions;

constexpr unsigned long long c_nMegabyte = 1000 * 1000;
// The limit under which all of them used to abort.
constexpr unsigned long long c_nFaultLimit = 42 * c_nMegabyte;

// Registers the plug-in, filters a small image and logs a DEBUG record
// (through pushBitmap) when the log is configured for it.
const char c_szScript[] =
    "local plugin = ...\n"
    "local kelbitmap = require 'kelbitmap'\n"
    "if plugin then assert(package.loadlib(plugin, 'register_in_engine'))() end\n"
    "function CallBack() end\n"
    "local image = kelbitmap.new(16, 16)\n"
    "assert(FringeRemoval(image), 'no result')\n"
    "print('filtered')\n";

struct SHost {
    const char* szName;
    std::vector<std::string> vArgv;  // the script file and its argument follow
};

std::vector<SHost> Hosts()
{
    std::vector<SHost> vHosts;
#ifdef KEL_TEST_LUA5_1
    vHosts.push_back({"lua5.1", {KEL_TEST_LUA5_1}});
#endif
#ifdef KEL_TEST_LUAJIT
    vHosts.push_back({"luajit", {KEL_TEST_LUAJIT}});
#endif
    vHosts.push_back({"kelhost", {KEL_TEST_KELHOST, "--plugin", KEL_TEST_PLUGIN}});
    return vHosts;
}

SChildEnd RunHost(const SHost& host, const std::string& script, unsigned long long limit,
                  const std::vector<std::string>& environment = {})
{
    SChildOptions options;
    options.vArgv = host.vArgv;
    options.vArgv.push_back(script);
    if (host.vArgv.size() == 1)
        options.vArgv.push_back(KEL_TEST_PLUGIN);
    options.vEnvironment = environment;
    options.vEnvironment.push_back(std::string("LUA_CPATH=") + KEL_TEST_LUA_MODULE_DIR + "/?.so");
    options.nAddressSpace = limit;
    options.dTimeout = 30;
    return RunChild(options);
}

TEST(LogStartTest, HostsLoadThePluginAndFilterUnderTheLimitThatAborted)
{
    kel::test::CTempDir folder;
    const std::string sScript = folder.file("filter.lua");
    kel::test::WriteFile(sScript, c_szScript);
    for (const SHost& host : Hosts()) {
        SCOPED_TRACE(host.szName);
        const SChildEnd end = RunHost(host, sScript, c_nFaultLimit);
        EXPECT_TRUE(end.bExited && end.nCode == 0) << end.describe();
        EXPECT_NE(end.sOut.find("filtered"), std::string::npos) << end.sOut;
        EXPECT_EQ(end.sErr.find("terminate called"), std::string::npos) << end.sErr;
    }
}

TEST(LogStartTest, LoggingWorksUnderTheLimit)
{
    kel::test::CTempDir folder;
    const std::string sScript = folder.file("filter.lua");
    kel::test::WriteFile(sScript, c_szScript);
    const std::string sConfiguration = folder.file("log.properties");
    const std::string sLog = folder.file("kel.log");
    kel::test::WriteFile(sConfiguration,
                         "log4cplus.rootLogger=DEBUG, file\n"
                         "log4cplus.appender.file=log4cplus::FileAppender\n"
                         "log4cplus.appender.file.File=" + sLog + "\n"
                         "log4cplus.appender.file.layout=log4cplus::PatternLayout\n"
                         "log4cplus.appender.file.layout.ConversionPattern=%p %m%n\n");
    const SHost host = {"kelhost", {KEL_TEST_KELHOST, "--plugin", KEL_TEST_PLUGIN, "--log-config", sConfiguration}};
    const SChildEnd end = RunHost(host, sScript, c_nFaultLimit);
    ASSERT_TRUE(end.bExited && end.nCode == 0) << end.describe();
    EXPECT_NE(kel::test::ReadFile(sLog).find("DEBUG pushBitmap image w,h: 16 16\n"), std::string::npos)
        << kel::test::ReadFile(sLog);
}

// From too small to enough: each run ends 0 (and did the work) or 1 with a
// message (127 with the loader's message below what the program needs to
// start at all). Prints the smallest limit that worked.
TEST(LogStartTest, SweepOfLimitsEndsInSuccessOrAClearError)
{
    kel::test::CTempDir folder;
    const std::string sScript = folder.file("filter.lua");
    kel::test::WriteFile(sScript, c_szScript);
    for (const SHost& host : Hosts()) {
        SCOPED_TRACE(host.szName);
        unsigned long long nSmallest = 0;
        int nRuns = 0, nFailedClearly = 0;
        for (unsigned long long nLimit = 4 * c_nMegabyte; nLimit <= 64 * c_nMegabyte; nLimit += 4 * c_nMegabyte) {
            const SChildEnd end = RunHost(host, sScript, nLimit);
            ++nRuns;
            SCOPED_TRACE(nLimit);
            ASSERT_TRUE(end.bExited) << end.describe();
            if (end.nCode == 0) {
                EXPECT_NE(end.sOut.find("filtered"), std::string::npos);
                if (nSmallest == 0)
                    nSmallest = nLimit;
            } else {
                ++nFailedClearly;
                // 127: the system's loader could not even map the program.
                const bool bLoader = end.nCode == 127 &&
                                     end.sErr.find("error while loading shared libraries") != std::string::npos;
                EXPECT_TRUE(end.nCode == 1 || bLoader) << end.describe();
                EXPECT_FALSE(end.sErr.empty()) << "no message";
                EXPECT_EQ(end.sErr.find("terminate called"), std::string::npos) << end.sErr;
            }
        }
        EXPECT_NE(nSmallest, 0u) << "never worked";
        std::cout << "[ figure ] " << host.szName << ": " << nRuns << " limits from 4 MB to 64 MB, "
                  << nFailedClearly << " ended with a message (exit 1, or 127 from the loader), 0 by a signal; smallest that worked: "
                  << nSmallest / c_nMegabyte << " MB" << std::endl;
    }
}

} // namespace
