// The FringeRemoval plug-in: registration with the host's Lua state and the
// FringeRemoval(image) command.
extern "C" {
#include <lua.h>
}

#include <iostream>

#include "FringeRemovalCommand.h"

#define KEL_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

KEL_PLUGIN_EXPORT int register_in_engine(lua_State* L);
KEL_PLUGIN_EXPORT int l_FringeRemoval(lua_State* L);

// FringeRemoval([...,] image): the filtered copy of the last argument, or
// nothing after a FAIL or FALSE status. A value that is not an image raises
// the usual "bad argument" error and sends no status.
int l_FringeRemoval(lua_State* L)
{
    return kelFringeRemovalCommand(L, false);
}

int register_in_engine(lua_State* L)
{
    lua_pushcclosure(L, l_FringeRemoval, 0);
    lua_setfield(L, LUA_GLOBALSINDEX, "FringeRemoval");
    std::cout << "registered - FringeRemoval plug-in" << std::endl;
    return 0;
}
