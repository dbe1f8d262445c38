// The FringeRemoval command, for the plug-in and for tools that register it
// in a Lua state of their own.
#ifndef FRINGE_REMOVAL_COMMAND_H
#define FRINGE_REMOVAL_COMMAND_H

extern "C" {
#include <lua.h>
}

// The body of a lua_CFunction: FringeRemoval([...,] image) with its texts
// under the name "FringeRemoval"; bProtectColour switches the filter to the
// protect-colour variant (CImageFringeRemoval::SetProtectColour). Returns the
// number of Lua results (1, the new image, or 0).
int kelFringeRemovalCommand(lua_State* L, bool bProtectColour);

#endif // FRINGE_REMOVAL_COMMAND_H
