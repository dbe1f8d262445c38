// Helpers of the messaging tests: a log appender that keeps what it gets, the
// script side of the callback channel, and a check that the Lua lock is free.
#ifndef KEL_MESSAGING_TEST_SUPPORT_H
#define KEL_MESSAGING_TEST_SUPPORT_H

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>

#include <string>
#include <vector>

#include "TestSupport.h"

namespace kel {
namespace test {

struct SLogRecord {
    int nLevel;
    std::string sMessage;
    std::string sFile;
    int nLine;
};

// Attaches an appender of its own to CommonLogger() at the given level, for
// its lifetime; the logger's level and additivity are restored afterwards.
class CLogRecorder {
public:
    explicit CLogRecorder(log4cplus::LogLevel level);
    ~CLogRecorder();
    CLogRecorder(const CLogRecorder&) = delete;
    CLogRecorder& operator=(const CLogRecorder&) = delete;
    const std::vector<SLogRecord>& records() const;

private:
    log4cplus::Logger m_logger;
    log4cplus::LogLevel m_nOldLevel;
    bool m_bOldAdditivity;
    log4cplus::SharedAppenderPtr m_pAppender;
};

// True when line nLine of the record's source file holds a KEL_LOG statement:
// the record carries the place of the statement that made it.
bool ComesFromLogStatement(const SLogRecord& record);

// Defines the global CallBack(text), which appends its text to the global
// table `received`.
void InstallRecordingCallBack(CLuaState& lua);
// The texts in `received`, byte for byte.
std::vector<std::string> ReceivedTexts(lua_State* L);

// True when another thread can take lock_for_Lua within a few seconds. When
// it cannot, this thread still holds the lock: it is released here so that the
// other thread can finish, and false is returned.
bool LuaLockIsFree();

} // namespace test
} // namespace kel

#endif // KEL_MESSAGING_TEST_SUPPORT_H
