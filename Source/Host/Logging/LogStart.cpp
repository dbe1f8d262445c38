// libkellogstart: prepares the process for log4cplus's own start-up.
//
// log4cplus starts a pool of four threads from a static initialiser, when the
// library is loaded, with the default stack of every thread (8 MiB under the
// usual stack limit). Under a tight address-space limit that fails, and the
// std::system_error it throws ends the process through std::terminate
// ("terminate called after throwing ..."), before any code of ours runs.
//
// This library is a dependency of libkellog that log4cplus knows nothing of,
// linked after it: the loader initialises it before log4cplus (a dependency
// later in the breadth-first load order, with no dependency between the two,
// starts first). Its constructor gives the threads started meanwhile a small
// stack (they only wait for asynchronous appends, which the host never
// configures) and installs a terminate handler that turns a failed start into
// one "Error:" line and exit status 1. libkellog's constructor, which runs
// after log4cplus's, restores both (kelLogStartDone). Both settings are the
// process's: a host that starts threads of its own on another thread while it
// loads the library gives them the small stack too.
#include <pthread.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <exception>

#define KEL_LOG_START_EXPORT extern "C" __attribute__((visibility("default")))

KEL_LOG_START_EXPORT void kelLogStartDone();

namespace {

// Enough for the pool's waits and for an appender run on a pool thread.
constexpr std::size_t c_nStartStack = 256 * 1024;

std::size_t g_nSavedStack = 0;  // 0: the default was left alone
std::terminate_handler g_pSavedTerminate = nullptr;
bool g_bActive = false;

[[noreturn]] void LoggingCouldNotStart()
{
    const char* szWhat = "unknown failure";
    try {
        if (const std::exception_ptr pException = std::current_exception())
            std::rethrow_exception(pException);
    } catch (const std::exception& exception) {
        szWhat = exception.what();
    } catch (...) {
    }
    std::fprintf(stderr, "Error:the logging library (log4cplus) could not start: %s\n", szWhat);
    std::fflush(stderr);
    _exit(1);
}

__attribute__((constructor)) void BeforeLog4cplus()
{
    g_bActive = true;
    g_pSavedTerminate = std::set_terminate(LoggingCouldNotStart);
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) != 0)
        return;
    std::size_t nStack = 0;
    if (pthread_attr_getstacksize(&attr, &nStack) == 0 && nStack > c_nStartStack &&
        pthread_attr_setstacksize(&attr, c_nStartStack) == 0 && pthread_setattr_default_np(&attr) == 0)
        g_nSavedStack = nStack;
    pthread_attr_destroy(&attr);
}

} // namespace

void kelLogStartDone()
{
    if (!g_bActive)
        return;
    g_bActive = false;
    std::set_terminate(g_pSavedTerminate);
    if (g_nSavedStack == 0)
        return;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) != 0)
        return;
    if (pthread_attr_setstacksize(&attr, g_nSavedStack) == 0)
        pthread_setattr_default_np(&attr);
    pthread_attr_destroy(&attr);
    g_nSavedStack = 0;
}
