// Images as Lua values: every image userdata block holds exactly one LBitmap,
// and its metatable is the host's, kept in the registry under "LBitmap".
//
// The stack functions are file-local, so every library that includes this
// header carries its own copy.
#ifndef KEL_LBITMAP_H
#define KEL_LBITMAP_H

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <log4cplus/loglevel.h>

#include <climits>
#include <cstdint>
#include <new>

#include "BitmapBuffer.h"
#include "OutputStuff.h"

// Name of the host's image metatable in the Lua registry.
#define KEL_LBITMAP_METATABLE "LBitmap"

// The content of an image userdata. It owns nothing: the host's metatable
// decides the image's end.
class LBitmap {
public:
    explicit LBitmap(BitmapBuffer* image) : m_pBitmapBuffer(image), m_nSelf(0) {}

    // The image's format number, -1 without an image.
    int format() const { return m_pBitmapBuffer != nullptr ? static_cast<int>(m_pBitmapBuffer->Format()) : -1; }
    BitmapBuffer* GetBitmapBuffer() const { return m_pBitmapBuffer; }

    BitmapBuffer* m_pBitmapBuffer;  // null: no image
    std::intptr_t m_nSelf;          // address of the userdata block holding this LBitmap
};

// Pushes a new image userdata for image and returns its block; pushes nothing
// and returns null when image is null.
static inline LBitmap* pushBitmap(lua_State* L, BitmapBuffer* image)
{
    if (image == nullptr)
        return nullptr;
    void* pBlock = lua_newuserdata(L, sizeof(LBitmap));
    LBitmap* pBitmap = new (pBlock) LBitmap(image);
    pBitmap->m_nSelf = reinterpret_cast<std::intptr_t>(pBlock);
    KEL_LOG(log4cplus::DEBUG_LOG_LEVEL, "pushBitmap : " << pBitmap->m_nSelf);
    KEL_LOG(log4cplus::DEBUG_LOG_LEVEL, "pushBitmap image : " << static_cast<const void*>(image));
    KEL_LOG(log4cplus::DEBUG_LOG_LEVEL, "pushBitmap image w,h: " << image->Width() << " " << image->Height());
    lua_getfield(L, LUA_REGISTRYINDEX, KEL_LBITMAP_METATABLE);
    lua_setmetatable(L, -2);
    return pBitmap;
}

// The image userdata at index. Anything else raises the Lua argument error
// ("bad argument #n ..."), which unwinds the caller at once: call it only
// where no C++ object with a destructor is alive in the calling frames.
static inline LBitmap* checkBitmap(lua_State* L, int index)
{
    luaL_checktype(L, index, LUA_TUSERDATA);
    LBitmap* pBitmap = static_cast<LBitmap*>(luaL_checkudata(L, index, KEL_LBITMAP_METATABLE));
    if (pBitmap == nullptr)
        kelError("##err_argumrnt_not_LBitmap##");
    return pBitmap;
}

// The userdata block (or light userdata pointer) at index, whatever its
// metatable; reports and returns null for any other value.
static inline LBitmap* toBitmap(lua_State* L, int index)
{
    LBitmap* pBitmap = static_cast<LBitmap*>(lua_touserdata(L, index));
    if (pBitmap == nullptr)
        kelError("##err_argumrnt_not_LBitmap##");
    return pBitmap;
}

// Tells Lua's collector about the pixel memory of an image that a userdata
// now owns. Lua sees only the small block, so without this a script that
// makes many images would pile them up between collections.
static inline void accountBitmap(lua_State* L, const BitmapBuffer& image)
{
    const std::uint64_t nKilobytes = (static_cast<std::uint64_t>(image.Stride()) * image.Height()) >> 10;
    if (nKilobytes > 0)
        lua_gc(L, LUA_GCSTEP, static_cast<int>(nKilobytes < INT_MAX ? nKilobytes : INT_MAX));
}

// The image userdata at index, or null for any other value; raises nothing
// and reports nothing. The stack is left as it was.
static inline LBitmap* testBitmap(lua_State* L, int index)
{
    if (lua_type(L, index) != LUA_TUSERDATA || !lua_getmetatable(L, index))
        return nullptr;
    lua_getfield(L, LUA_REGISTRYINDEX, KEL_LBITMAP_METATABLE);
    const bool bIsImage = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
    return bIsImage ? static_cast<LBitmap*>(lua_touserdata(L, index)) : nullptr;
}

#endif // KEL_LBITMAP_H
