// The requester's side of the plug-ins' cancellation protocol.
//
// A plug-in command polls one System V semaphore under the key
// ftok(<its current directory>, <its process id>) before every band and stops
// when semaphore 0 is non-zero. A requester raises it from outside: the key
// comes from /proc/PID/cwd, which names the same directory as the target's ".".
#ifndef KEL_TOOLS_CANCEL_H
#define KEL_TOOLS_CANCEL_H

#include <sys/types.h>

#include <string>

namespace kel {
namespace tools {

enum ECancelResult {
    eCancelRequested = 0,  // semaphore 0 of the target's set is now 1
    eCancelNoProcess,      // no process with that id
    eCancelNotPermitted,   // the process or its semaphore set belongs to someone else
    eCancelFailed          // any other system failure
};

// Raises the cancellation semaphore of process pid. The set is opened without
// IPC_CREAT first; when it does not exist yet it is created (mode 0600), so a
// request made before the target's first poll waits for that poll. On failure
// *error (when given) receives one line naming the process and the fault.
ECancelResult RequestCancel(pid_t pid, std::string* error);

// For a process that runs plug-in commands itself: takes back a request
// pending under this process's own key (the set is left alone when absent).
// Returns whether one was pending.
bool TakeOwnCancelRequest();

// Removes the set under this process's own key, which the plug-ins create
// and never remove, so that finished processes leave no sets behind.
void RemoveOwnCancelSemaphore();

} // namespace tools
} // namespace kel

#endif // KEL_TOOLS_CANCEL_H
