// Pieces shared by the two halves of the kelbitmap module: the image
// userdata (LuaBitmap.cpp) and the module functions and files (LuaModule.cpp).
//
// Functions here that take a lua_State may raise Lua errors; they are called
// only from lua_CFunction frames that hold no C++ objects with destructors.
#ifndef KEL_LUA_BITMAP_INTERNAL_H
#define KEL_LUA_BITMAP_INTERNAL_H

#include "BitmapBuffer.h"
#include "LBitmap.h"

#include <cmath>
#include <cstddef>

extern "C" {
#include <lua.h>
}

namespace kel {
namespace lua {
namespace detail {

// Registry key of the image metatable, shared with the plug-ins.
constexpr const char* c_szMetatableName = KEL_LBITMAP_METATABLE;

// Room for a message that names a file: a path of PATH_MAX and its fault.
constexpr size_t c_nMessageSize = 4096 + 256;

// Copies text into buffer (c_nMessageSize bytes), always terminated.
void CopyMessage(char* buffer, const char* text);

// Pushes the "LBitmap" metatable, registering and filling it when the
// registry has none yet.
void PushImageMetatable(lua_State* L);
// Registers (or refills) the "LBitmap" metatable and pops it.
void RegisterImageMetatable(lua_State* L);

// Pushes a new image userdata with no image yet (m_nSelf holds its address,
// the metatable is set). Raises only Lua's memory error. Creating the
// userdata before the image means that an image, once attached, always has
// an owner whose __gc frees it.
LBitmap* NewImageUserdata(lua_State* L);
// Hands image over to the userdata block, which must hold none.
void AttachImage(LBitmap* block, BitmapBuffer* image);

// An integer argument from low to high; raises "name must be an integer
// from low to high" otherwise.
lua_Number CheckInteger(lua_State* L, int arg, const char* name, lua_Number low, lua_Number high);
// Raises that same argument error.
[[noreturn]] void RaiseIntegerError(lua_State* L, int arg, const char* name, lua_Number low,
                                    lua_Number high);

inline bool IsInteger(lua_Number value, lua_Number low, lua_Number high)
{
    return value >= low && value <= high && std::floor(value) == value;
}

// The image of the image userdata at index; raises an argument error for
// any other value and for a freed image.
BitmapBuffer* CheckImage(lua_State* L, int index);

// image:save, implemented beside kelbitmap.load.
int SaveMethod(lua_State* L);

} // namespace detail
} // namespace lua
} // namespace kel

#endif // KEL_LUA_BITMAP_INTERNAL_H
