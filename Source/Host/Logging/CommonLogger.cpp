#include "CommonLogger.h"

#include <log4cplus/configurator.h>
#include <log4cplus/hierarchy.h>
#include <log4cplus/loglevel.h>
#include <log4cplus/nullappender.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>

// libkellogstart, initialised before log4cplus (see LogStart.cpp).
extern "C" void kelLogStartDone();

namespace {

// log4cplus has started by the time this library is initialised: what
// libkellogstart set up for its start goes back to the process's own.
__attribute__((constructor)) void AfterLog4cplus() { kelLogStartDone(); }

constexpr const char* c_szLoggerName = "kel";

std::mutex& ConfigurationMutex()
{
    static std::mutex s_mutex;
    return s_mutex;
}

bool g_bConfigured = false;

// ERROR and above enabled, records discarded: kelError already prints every
// error on standard error, and a host that wants a log file names one.
void ApplyDefault()
{
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    root.removeAllAppenders();
    root.setLogLevel(log4cplus::ERROR_LOG_LEVEL);
    root.addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));
}

bool ApplyFile(const std::string& sFile, std::string* error)
{
    // log4cplus reads a missing file as an empty configuration; say so instead.
    if (!std::ifstream(sFile).is_open()) {
        if (error != nullptr)
            *error = "cannot read log configuration " + sFile + ": " + std::strerror(errno);
        return false;
    }
    try {
        log4cplus::PropertyConfigurator::doConfigure(sFile);
    } catch (const std::exception& exception) {
        if (error != nullptr)
            *error = "bad log configuration " + sFile + ": " + exception.what();
        return false;
    }
    return true;
}

// A host that never configures the log (stock lua5.1 loading the module)
// still gets the default instead of log4cplus's "no appenders" complaint and
// formatted DEBUG records, unless it set up log4cplus by itself.
bool ApplyDefaultIfUnconfigured()
{
    const std::lock_guard<std::mutex> guard(ConfigurationMutex());
    if (g_bConfigured || !log4cplus::Logger::getRoot().getAllAppenders().empty())
        return false;
    ApplyDefault();
    return true;
}

} // namespace

log4cplus::Logger CommonLogger()
{
    static const bool s_bDefaulted = ApplyDefaultIfUnconfigured();
    static_cast<void>(s_bDefaulted);
    return log4cplus::Logger::getInstance(c_szLoggerName);
}

namespace kel {

bool ConfigureLogging(const char* propertiesFile, std::string* error)
{
    const std::lock_guard<std::mutex> guard(ConfigurationMutex());
    if (g_bConfigured)
        return true;
    g_bConfigured = true;

    std::string sFile;
    if (propertiesFile != nullptr && *propertiesFile != '\0') {
        sFile = propertiesFile;
    } else if (const char* szVariable = std::getenv(c_szLogConfigVariable)) {
        sFile = szVariable;
    }
    if (sFile.empty()) {
        ApplyDefault();
        return true;
    }
    log4cplus::Logger::getDefaultHierarchy().resetConfiguration();
    if (ApplyFile(sFile, error))
        return true;
    ApplyDefault();
    return false;
}

} // namespace kel
