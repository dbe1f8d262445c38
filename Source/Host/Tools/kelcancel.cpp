// kelcancel PID: asks the plug-in command running in process PID to stop.
#include "Cancel.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Turns the one argument into a process id, refusing anything but a whole positive number, and
// passes it to RequestCancel; exits 0 when the request was made, 1 when it failed, 2 on bad usage.
int main(int argc, char** argv)
{
    if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
        std::printf("Usage: kelcancel PID\n"
                    "Raises the cancellation semaphore of process PID: its running plug-in\n"
                    "command stops at its next progress point with the FALSE status.\n");
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "Usage: kelcancel PID\n");
        return 2;
    }
    char* end = nullptr;
    // strtol reports overflow only through errno and never clears it, so a stale value would
    // reject a good number.
    errno = 0;
    const long pid = std::strtol(argv[1], &end, 10);
    // "abc" leaves end at the start and "12x" leaves it on the x; the upper bound keeps the cast
    // to pid_t lossless.
    if (errno || end == argv[1] || *end || pid <= 0 || pid > 0x7fffffffL) {
        std::fprintf(stderr, "kelcancel: not a process id: %s\n", argv[1]);
        return 2;
    }
    std::string sError;
    const pid_t target = static_cast<pid_t>(pid);
    if (kel::tools::RequestCancel(target, &sError) != kel::tools::eCancelRequested) {
        std::fprintf(stderr, "kelcancel: %s\n", sError.c_str());
        return 1;
    }
    return 0;
}
