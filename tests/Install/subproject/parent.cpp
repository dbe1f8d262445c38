// A parent project's code using the subproject's log.
#include <CommonLogger.h>

bool ParentLogs() { return CommonLogger().isEnabledFor(log4cplus::ERROR_LOG_LEVEL); }
