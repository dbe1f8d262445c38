// kel_cancel_key FOLDER PID: prints the key of the cancellation semaphore
// set of process PID with the current directory FOLDER, as ipcs shows keys
// (0x and eight hex digits), so that scripts need not re-derive ftok.
#include <cstdio>
#include <cstdlib>

#include "CancelSemaphore.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "Usage: kel_cancel_key FOLDER PID\n");
        return 2;
    }
    const key_t key = kel::cancel::Key(argv[1], static_cast<pid_t>(std::atol(argv[2])));
    if (key == static_cast<key_t>(-1)) {
        std::perror(argv[1]);
        return 1;
    }
    std::printf("0x%08x\n", static_cast<unsigned>(key));
    return 0;
}
