// The worker side of defringe: one file, in a process of its own, running
// the embedded script defringe_worker.lua. The conversation with the parent
// is described in DefringeProtocol.h.
#ifndef KEL_TOOLS_DEFRINGE_JOB_H
#define KEL_TOOLS_DEFRINGE_JOB_H

#include "DefringeProtocol.h"

#include <string>

extern "C" {
#include <lua.h>
}

namespace kel {
namespace tools {

// Reads the job from c_nWorkerJobFd, runs it, reports on c_nWorkerReportFd;
// returns an EWorkerExit.
int RunDefringeWorker();

// The Lua value at index as JSON (what defringe.step sends): numbers,
// strings, booleans, and tables of them (arrays when the keys are 1..n).
// Raises no Lua error; false with *error for anything else.
bool LuaValueToJson(lua_State* L, int index, std::string* json, std::string* error);

// A message from a Lua error in the worker without the script's position
// ("defringe worker:32: "), naming the file (name) when it does not already.
std::string CleanWorkerMessage(const char* message, const std::string& name);

} // namespace tools
} // namespace kel

#endif // KEL_TOOLS_DEFRINGE_JOB_H
