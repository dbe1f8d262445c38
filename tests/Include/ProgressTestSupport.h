// The progress throttle under a clock the tests set, and a cancellation
// semaphore set of the tests' own.
//
// Every test source that includes this header gets its own outProgress with
// its own two statics, as every plug-in library does.
#ifndef KEL_PROGRESS_TEST_SUPPORT_H
#define KEL_PROGRESS_TEST_SUPPORT_H

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <sys/types.h>

#include <string>

namespace kel {
namespace test {

// The throttle's clock: reads g_tNow and counts the reads.
extern boost::posix_time::ptime g_tNow;
extern int g_nClockReads;
boost::posix_time::ptime ProgressClock();

// Runs each test in a fresh folder, so that the key ftok(".", getpid()) names
// a set that nobody else uses; removes that set (and the folder) afterwards,
// also when the test fails.
class CCancelFolder {
public:
    CCancelFolder();
    ~CCancelFolder();
    CCancelFolder(const CCancelFolder&) = delete;
    CCancelFolder& operator=(const CCancelFolder&) = delete;

    const std::string& path() const { return m_sPath; }
    key_t key() const { return m_nKey; }
    // The set under key(), or -1 when there is none.
    int existingSet() const;
    // Raises a request the requester's way: opens (creating if need be) the
    // set and makes semaphore 0 non-zero.
    void raiseRequest(int value = 1) const;
    // Semaphore 0's value, -1 without a set.
    int value() const;

private:
    std::string m_sPath;
    std::string m_sOldPath;
    key_t m_nKey;
};

} // namespace test
} // namespace kel

#define KEL_PROGRESS_CLOCK() ::kel::test::ProgressClock()
#include "OutProgress.h"

#endif // KEL_PROGRESS_TEST_SUPPORT_H
