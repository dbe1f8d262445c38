// Progress texts to the host script, throttled, with the cancellation poll.
//
// File-local on purpose: the two statics belong to the one library (or test)
// that includes this header and live as long as it is loaded.
#ifndef KEL_OUT_PROGRESS_H
#define KEL_OUT_PROGRESS_H

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/thread_time.hpp>

#include <sstream>

#include "OutputStuff.h"

// The clock of the throttle. A test may define it before including this
// header to run the 10 seconds without waiting for them.
#ifndef KEL_PROGRESS_CLOCK
#define KEL_PROGRESS_CLOCK() boost::get_system_time()
#endif

// Polls for cancellation, then sends text + ":%" + percent when the
// percentage changed or 10 whole seconds have passed since the last progress
// text. False when cancellation was requested (nothing is sent then).
// Not for two threads at once: the statics are not locked.
static inline bool outProgress(lua_State* L, const char* text, int percent)
{
    static int old = -1;
    if (Canceled())
        return false;
    static boost::posix_time::ptime timeout = KEL_PROGRESS_CLOCK();
    const bool bSend = percent != old || (KEL_PROGRESS_CLOCK() - timeout).total_seconds() >= 10;
    if (bSend) {
        std::ostringstream message;
        message << text << ":%" << percent;
        LuaCallBack(L, message.str().c_str());
        old = percent;
        timeout = KEL_PROGRESS_CLOCK();
    }
    return true;
}

#endif // KEL_OUT_PROGRESS_H
