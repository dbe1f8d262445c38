/*
 * Gives the messaging tests their view of the log, the script and the Lua lock. A CLogRecorder
 * puts a recording appender on the common logger for as long as it lives, and ReceivedTexts reads
 * what the CallBack from InstallRecordingCallBack stored in the script. LuaLockIsFree tries the
 * lock from a second thread.
 */
#include "MessagingTestSupport.h"

#include <log4cplus/spi/loggingevent.h>

#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "BitmapBuffer.h"
#include "CommonLogger.h"

namespace kel {
namespace test {

namespace {

class CRecordingAppender : public log4cplus::Appender {
public:
    // log4cplus wants this call in the derived destructor, while close() can still be reached by
    // virtual dispatch.
    ~CRecordingAppender() override { destructorImpl(); }
    void close() override {}
    std::vector<SLogRecord> m_vRecords;

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override
    {
        m_vRecords.push_back({event.getLogLevel(), event.getMessage(), event.getFile(), event.getLine()});
    }
};

} // namespace

CLogRecorder::CLogRecorder(log4cplus::LogLevel level)
    : m_logger(CommonLogger()),
      m_nOldLevel(m_logger.getLogLevel()),
      m_bOldAdditivity(m_logger.getAdditivity()),
      m_pAppender(new CRecordingAppender())
{
    m_logger.addAppender(m_pAppender);
    // Without additivity the records do not go on to the appenders of parent loggers.
    m_logger.setAdditivity(false);
    m_logger.setLogLevel(level);
}

CLogRecorder::~CLogRecorder()
{
    m_logger.removeAppender(m_pAppender);
    m_logger.setAdditivity(m_bOldAdditivity);
    m_logger.setLogLevel(m_nOldLevel);
}

const std::vector<SLogRecord>& CLogRecorder::records() const
{
    return static_cast<const CRecordingAppender&>(*m_pAppender).m_vRecords;
}

bool ComesFromLogStatement(const SLogRecord& record)
{
    std::istringstream source(ReadFile(record.sFile));
    std::string sLine;
    // Lines count from 1, like __LINE__; a number past the end of the file gives false.
    for (int n = 1; std::getline(source, sLine); ++n) {
        if (n == record.nLine)
            return sLine.find("KEL_LOG(") != std::string::npos;
    }
    return false;
}

void InstallRecordingCallBack(CLuaState& lua)
{
    lua.run("received = {} function CallBack(text) received[#received + 1] = text end");
}

std::vector<std::string> ReceivedTexts(lua_State* L)
{
    std::vector<std::string> texts;
    lua_getglobal(L, "received");
    if (lua_istable(L, -1)) {
        const int nCount = static_cast<int>(lua_objlen(L, -1));
        for (int i = 1; i <= nCount; ++i) {
            lua_rawgeti(L, -1, i);
            size_t nLength = 0;
            // Taking the length as well keeps zero bytes inside a text.
            const char* szText = lua_tolstring(L, -1, &nLength);
            texts.emplace_back(szText != nullptr ? std::string(szText, nLength) : std::string("(not a string)"));
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 1);
    return texts;
}

bool LuaLockIsFree()
{
    auto taken = std::make_shared<std::promise<void>>();
    std::future<void> future = taken->get_future();
    // A thread of its own is needed, because a lock that the caller already holds may let the same
    // thread in again.
    std::thread worker([taken] {
        lock_for_Lua();
        taken->set_value();
        lock_for_Lua_release();
    });
    const bool bFree = future.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // The worker must get the lock before the join can end. If the lock is held twice, it is
    // released after each of two 100 ms waits, and the third wait succeeds.
    if (!bFree) {
        // Held by this thread, perhaps several times over.
        while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
            lock_for_Lua_release();
    }
    worker.join();
    return bFree;
}

} // namespace test
} // namespace kel
