// The kelbitmap Lua module: host images for Lua 5.1 scripts.
//
// Every image is a full userdata holding one LBitmap (Source/Include/LBitmap.h)
// under the registry metatable "LBitmap", so images made here and images a
// plug-in returns through pushBitmap are the same kind of value. Each userdata
// owns its BitmapBuffer; the metatable's __gc deletes it.
//
// Script interface (coordinates are 0-based, TIFF pages 1-based):
//   kelbitmap.load(path [, {keepkind, keepdepth, page, maxpixels, maxwidth, maxheight}])
//       -> image | nil, message          (the file type is found from the content;
//        keepdepth keeps 16-bit colour as formats 11, 12 and 1-bit pages bilevel)
//   kelbitmap.pages(path) -> count | nil, message
//   kelbitmap.save(path, {image, ...} [, save options]) -> true, warnings | nil, message
//       (several pages into one TIFF; other types take one)
//   kelbitmap.new(width, height [, {format, resolution, stride}]) -> image
//       (format 3 and zero pixels by default, stride the 4-byte aligned one)
//   image:save(path [, {type, quality, compression, strip}]) -> true, warnings | nil, message
//       (type "png", "tiff", "jpeg" or "pnm", else by the path's extension;
//        quality 1..100 for JPEG and JPEG in TIFF; compression 0..9 for PNG, or
//        "none", "lzw", "deflate", "packbits", "jpeg", "g3", "g4" for TIFF;
//        unset, the source's own encoding; strip: no records but the
//        orientation; warnings: a table of what had to change)
//   image:width() height() stride() format() resolution() yresolution() bpp()
//   image:metadata() -> table of what the image carries (a copy)
//   image:rgb() -> the 24-bit RGB view for the plug-ins (the image itself
//       when it is one), nil for pages without colour
//   image:merge(view, result) -> warning | nil: the commands' result taken
//       back into the image in its own kind (PageMerge.h)
//   image:get(x, y) -> r, g, b [, a]    (grey and bilevel pixels as v, v, v)
//   image:set(x, y, r, g, b [, a])      (grey images: v, or r == g == b)
//   image:diff(other [, tolerance]) -> pixels differing by more than
//       tolerance in some sample, largest difference of any sample
//   image:copy() -> image    image:free()    tostring(image)    image == other
// Misuse raises "bad argument #n" errors (an unknown option too); files that
// cannot be read or written give nil and a message naming the file.
#ifndef KEL_LUA_BITMAP_H
#define KEL_LUA_BITMAP_H

#include "BitmapBuffer.h"

#include <memory>

extern "C" {
#include <lua.h>
}

class LBitmap;

// Opens the module: registers the "LBitmap" metatable, sets the global
// kelbitmap and returns the module table. The entry point of kelbitmap.so.
extern "C" int luaopen_kelbitmap(lua_State* L);

namespace kel {
namespace lua {

// Name of the module and of its global table.
constexpr const char* c_szModuleName = "kelbitmap";

// Makes require "kelbitmap" work in L without a shared object, by putting
// luaopen_kelbitmap into package.preload. Raises no Lua error: returns false
// when L has no package library or memory ran out.
bool OpenKelBitmap(lua_State* L);

// Pushes a new image userdata that owns image, with the module's metatable
// (registered on first use, so the module need not be required). Raises no
// Lua error: returns the LBitmap block, or null with nothing pushed and the
// image deleted when image is null or Lua ran out of memory.
LBitmap* PushImage(lua_State* L, std::unique_ptr<BitmapBuffer> image);

// The image of the image userdata at index, or null for any other value or a
// freed image. Raises no Lua error; the userdata keeps ownership.
BitmapBuffer* ToImage(lua_State* L, int index);

} // namespace lua
} // namespace kel

#endif // KEL_LUA_BITMAP_H
