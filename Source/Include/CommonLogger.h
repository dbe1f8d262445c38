// The host's shared log (libkellog).
//
// Plug-ins fetch the logger afresh for every use and never configure it; the
// host configures log4cplus once at start-up with kel::ConfigureLogging.
#ifndef KEL_COMMON_LOGGER_H
#define KEL_COMMON_LOGGER_H

#include <log4cplus/logger.h>

#include <string>

// A fresh handle to the host's one shared logger.
log4cplus::Logger CommonLogger();

namespace kel {

// Environment variable naming a log4cplus properties file.
constexpr const char* c_szLogConfigVariable = "KEL_LOG_CONFIG";

// Configures log4cplus for the process, once: from propertiesFile when it is
// given, else from the file named by KEL_LOG_CONFIG, else the default (see
// the README: ERROR and above enabled, records discarded). Returns false and
// sets *error when the named file cannot be read; the default then holds.
// Later calls change nothing and return true. A host that never calls it
// gets the default at its first CommonLogger(), unless it has given the root
// logger appenders of its own.
bool ConfigureLogging(const char* propertiesFile, std::string* error);

} // namespace kel

#endif // KEL_COMMON_LOGGER_H
