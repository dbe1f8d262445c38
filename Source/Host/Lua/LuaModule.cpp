// The kelbitmap module table: kelbitmap.load, kelbitmap.new, image:save and
// the module's entry points.
//
// Each function reads and checks its arguments first (raising argument
// errors while no C++ object is alive), then does the C++ work in a noexcept
// helper that reports by status and message, and raises or returns only
// after that helper's frame is gone.
#include "LuaBitmap.h"
#include "LuaBitmapInternal.h"

#include "ImageIO.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <vector>

extern "C" {
#include <lauxlib.h>
}

namespace kel {
namespace lua {
namespace {

using namespace kel::imageio;
using detail::CheckInteger;
using detail::IsInteger;
using detail::RaiseIntegerError;

// Raised past by longjmp, so it must own nothing.
static_assert(std::is_trivially_destructible<SLoadOptions>::value, "SLoadOptions must stay plain");

// Largest integer a Lua number holds exactly.
constexpr lua_Number c_dMaxExactInteger = 9007199254740992.0;

// A path without zero bytes, which the system would cut short.
const char* CheckPath(lua_State* L, int arg)
{
    // The explicit length lets the check compare with strlen: "a\0b" has length 3 but strlen 1 and
    // is refused. The returned pointer belongs to Lua and stays valid because the string remains
    // an argument on the stack.
    size_t length = 0;
    const char* path = luaL_checklstring(L, arg, &length);
    luaL_argcheck(L, std::strlen(path) == length, arg, "path contains a zero byte");
    luaL_argcheck(L, length > 0, arg, "path is empty");
    return path;
}

// Writes "<path>: <fault>" for the exception being handled.
void DescribeException(const char* path, const char* fallback, char* message) noexcept
{
    // Rethrowing the current exception lets the catch blocks of several helpers share this sorting
    // by type. It must be called from inside a catch block, since a bare throw with no exception
    // in flight ends the process. snprintf cuts a text that is too long and still terminates it.
    try {
        throw;
    } catch (const std::bad_alloc&) {
        std::snprintf(message, detail::c_nMessageSize, "%s: not enough memory", path);
    } catch (const std::exception& e) {
        std::snprintf(message, detail::c_nMessageSize, "%s: %s", path, e.what());
    } catch (...) {
        std::snprintf(message, detail::c_nMessageSize, "%s: %s", path, fallback);
    }
}

// --- Option tables -------------------------------------------------------------------------

// The entry of the null-terminated list names that equals key, or null.
const char* FindName(const char* const* names, const char* key)
{
    // Returns the list's own pointer rather than key, so the result does not depend on the
    // lifetime of a Lua string.
    for (; *names != nullptr; ++names)
        if (std::strcmp(*names, key) == 0)
            return *names;
    return nullptr;
}

// Accepts nil or a table whose keys are all among names (null-terminated):
// a misspelt option is an error, not a silent default.
void CheckOptionNames(lua_State* L, int arg, const char* const* names)
{
    if (lua_isnoneornil(L, arg))
        return;
    luaL_checktype(L, arg, LUA_TTABLE);
    // The nil key starts the traversal. In each round the value is popped and the key stays on top
    // for the next lua_next. The key's type is tested before lua_tostring, because that call would
    // turn a number key into a string in place and confuse lua_next. arg must be a positive index,
    // as the pushes here would shift a relative one.
    lua_pushnil(L);
    while (lua_next(L, arg) != 0) {
        lua_pop(L, 1);
        if (lua_type(L, -1) != LUA_TSTRING)
            luaL_argerror(L, arg, "option names must be strings");
        const char* key = lua_tostring(L, -1);
        if (FindName(names, key) == nullptr)
            luaL_argerror(L, arg, lua_pushfstring(L, "unknown option '%s'", key));
    }
}

// Pushes option name of the table at arg (nil when there is no table) and
// tells whether it is set.
bool PushOption(lua_State* L, int arg, const char* name)
{
    // Exactly one value is pushed on both paths, so callers pop once whether or not the option was
    // set.
    if (lua_isnoneornil(L, arg)) {
        lua_pushnil(L);
        return false;
    }
    lua_getfield(L, arg, name);
    return !lua_isnil(L, -1);
}

// The fallback is not checked against low and high. Callers use this to tell "unset" from a real
// value: quality has the range 1 to 100 and the fallback -1.
lua_Number IntegerOption(lua_State* L, int arg, const char* name, lua_Number low, lua_Number high,
                         lua_Number fallback)
{
    lua_Number value = fallback;
    if (PushOption(L, arg, name)) {
        // lua_tonumber also converts numeric strings, so the type test that follows is what
        // refuses "90" where 90 is expected.
        value = lua_tonumber(L, -1);
        if (lua_type(L, -1) != LUA_TNUMBER || !IsInteger(value, low, high)) {
            // The name is built in a plain array because RaiseIntegerError leaves by longjmp,
            // which would skip the destructor of a std::string.
            char what[64];
            std::snprintf(what, sizeof what, "option '%s'", name);
            RaiseIntegerError(L, arg, what, low, high);
        }
    }
    // Removes the option's value or the nil that stood for it, leaving the stack as it was on
    // entry.
    lua_pop(L, 1);
    return value;
}

bool BooleanOption(lua_State* L, int arg, const char* name, bool fallback)
{
    // Only true and false are accepted. Lua counts 0 as true, so converting any value would let
    // strip = 0 switch the option on.
    bool value = fallback;
    if (PushOption(L, arg, name)) {
        if (!lua_isboolean(L, -1))
            luaL_argerror(L, arg, lua_pushfstring(L, "option '%s' must be a boolean", name));
        value = lua_toboolean(L, -1) != 0;
    }
    lua_pop(L, 1);
    return value;
}

// --- kelbitmap.load --------------------------------------------------------------------------

const char* const c_aszLoadOptions[] = {"keepkind", "keepdepth", "page", "maxpixels", "maxwidth", "maxheight",
                                        nullptr};

void ReadLoadOptions(lua_State* L, int arg, SLoadOptions* options)
{
    // Names are checked before any value is read, so a misspelt option is reported even when the
    // others are valid. The limits pass their current values as fallbacks, so an unset one keeps
    // the default that SLoadOptions was built with.
    CheckOptionNames(L, arg, c_aszLoadOptions);
    options->bKeepKind = BooleanOption(L, arg, "keepkind", false);
    options->bKeepDepth = BooleanOption(L, arg, "keepdepth", false);
    // Pages count from 1 for scripts, from 0 in the file API.
    options->nPage = static_cast<unsigned>(IntegerOption(L, arg, "page", 1, UINT_MAX, 1)) - 1;
    // The upper bound is 2^53. Above it a double skips integers, so the limit stored could differ
    // from the one the script wrote.
    options->limits.nMaxPixels = static_cast<uint64_t>(
        IntegerOption(L, arg, "maxpixels", 1, c_dMaxExactInteger, static_cast<lua_Number>(options->limits.nMaxPixels)));
    options->limits.nMaxWidth =
        static_cast<unsigned>(IntegerOption(L, arg, "maxwidth", 1, UINT_MAX, options->limits.nMaxWidth));
    options->limits.nMaxHeight =
        static_cast<unsigned>(IntegerOption(L, arg, "maxheight", 1, UINT_MAX, options->limits.nMaxHeight));
}

// Loads path into block; on failure writes the message and returns false.
bool LoadInto(LBitmap* block, const char* path, const SLoadOptions& options, char* message) noexcept
{
    // No exception may leave this helper, since its caller is a C function called by Lua. The
    // error object and the image pointer are destroyed on return, before Load calls Lua again.
    try {
        SImageIOError error;
        std::unique_ptr<BitmapBuffer> image = LoadImage(path, options, &error);
        if (!image) {
            detail::CopyMessage(message, error.sMessage.c_str());
            return false;
        }
        // Ownership passes from the unique_ptr to the userdata, whose __gc deletes the image from
        // then on.
        detail::AttachImage(block, image.release());
        return true;
    } catch (...) {
        DescribeException(path, "cannot be loaded", message);
    }
    return false;
}

int Load(lua_State* L)
{
    const char* path = CheckPath(L, 1);
    SLoadOptions options;
    ReadLoadOptions(L, 2, &options);
    // Creating the userdata can raise Lua's memory error, so it happens before any C++ object
    // exists. If loading fails, the empty userdata stays below nil and the message; returning 2
    // hands over just those two, and the collector takes the rest.
    LBitmap* block = detail::NewImageUserdata(L);
    char message[detail::c_nMessageSize];
    if (!LoadInto(block, path, options, message)) {
        lua_pushnil(L);
        lua_pushstring(L, message);
        return 2;
    }
    // Dereferences the attached image, so it must come after LoadInto has succeeded.
    accountBitmap(L, *block->GetBitmapBuffer());
    return 1;
}

// kelbitmap.pages(path) -> count | nil, message
bool CountPages(const char* path, unsigned* pages, char* message) noexcept
{
    // The count is written only on success and the message only on failure, so the caller must
    // look at the result before using either.
    try {
        SImageInfo info;
        SImageIOError error;
        if (ReadImageInfo(path, &info, &error)) {
            *pages = info.nPages;
            return true;
        }
        detail::CopyMessage(message, error.sMessage.c_str());
    } catch (...) {
        DescribeException(path, "cannot be read", message);
    }
    return false;
}

int Pages(lua_State* L)
{
    const char* path = CheckPath(L, 1);
    unsigned pages = 0;
    char message[detail::c_nMessageSize];
    if (!CountPages(path, &pages, message)) {
        lua_pushnil(L);
        lua_pushstring(L, message);
        return 2;
    }
    // A double holds any 32-bit count exactly.
    lua_pushnumber(L, pages);
    return 1;
}

// --- kelbitmap.new ---------------------------------------------------------------------------

const char* const c_aszNewOptions[] = {"format", "resolution", "stride", nullptr};

// Bounds both sides so that the casts to unsigned in New cannot overflow.
constexpr lua_Number c_dMaxSide = INT_MAX;

// The two failures are kept apart because New raises different errors for them: an argument error
// with the message for bad geometry, a plain error for lack of memory.
enum ECreateStatus { eCreateOk, eCreateInvalid, eCreateNoMemory };

// Gives block a new zero-filled image; an indexed image gets a grey palette.
ECreateStatus CreateInto(LBitmap* block, unsigned width, unsigned height, unsigned stride,
                         ImageFormat format, int resolution, char* message) noexcept
{
    try {
        // Entry i becomes (i, i, i, 255), so a pixel's index is also its grey level: index 128
        // shows as opaque mid grey. The table is filled for any format but handed over for indexed
        // images only.
        kel_palette grey;
        grey.nEntries = 256;
        for (unsigned i = 0; i < 256; ++i) {
            const unsigned char v = static_cast<unsigned char>(i);
            grey.aEntries[i] = {v, v, v, 255};
        }
        const kel_palette* palette = format == eImageFormatIndexed8 ? &grey : nullptr;
        // If the constructor throws, new releases the memory and AttachImage is not reached, so
        // the block stays empty and the userdata can still be collected.
        detail::AttachImage(block, new BitmapBuffer(width, height, stride, format, resolution, 0, palette, true));
        return eCreateOk;
    } catch (const std::bad_alloc&) {
        // This handler must precede the one for std::exception, its base class. It leaves message
        // unwritten, and New uses a fixed text for this status.
        return eCreateNoMemory;
    } catch (const std::exception& e) {
        detail::CopyMessage(message, e.what());
    } catch (...) {
        detail::CopyMessage(message, "impossible geometry");
    }
    return eCreateInvalid;
}

int New(lua_State* L)
{
    const unsigned width = static_cast<unsigned>(CheckInteger(L, 1, "width", 1, c_dMaxSide));
    const unsigned height = static_cast<unsigned>(CheckInteger(L, 2, "height", 1, c_dMaxSide));
    CheckOptionNames(L, 3, c_aszNewOptions);
    // The range check admits every number from 0 to the last format, so the one value in between
    // that has no pixels needs its own check before the cast to ImageFormat.
    const lua_Number formatNumber = IntegerOption(L, 3, "format", 0, c_nLastImageFormat, eImageFormatRGB24);
    luaL_argcheck(L, formatNumber != eImageFormatUnknown, 3, "format 7 has no pixels");
    const ImageFormat format = static_cast<ImageFormat>(static_cast<int>(formatNumber));
    const int resolution = static_cast<int>(IntegerOption(L, 3, "resolution", 0, INT_MAX, 0));
    // Sizes are computed in 64 bits because a permitted width can exceed 32 bits once multiplied:
    // 2147483647 pixels of 3 bytes need 6442450941 bytes, more than UINT_MAX. The check on the
    // usual stride refuses such a width before anything is narrowed.
    const uint64_t rowBytes = BitmapBuffer::RowBytes(width, format);
    const uint64_t usualStride = BitmapBuffer::DefaultStride(width, format);
    luaL_argcheck(L, usualStride <= UINT_MAX, 1, "width is too large for the format");
    // A stride may not be shorter than one row of pixels. For 5 RGB24 pixels a row takes 15 bytes
    // and the default is 16, so 15 is accepted and 14 raises an error.
    const unsigned stride = static_cast<unsigned>(IntegerOption(
        L, 3, "stride", static_cast<lua_Number>(rowBytes), UINT_MAX, static_cast<lua_Number>(usualStride)));
    // Made only after all arguments are checked, and before the C++ work, so that the new image
    // has an owner as soon as it exists.
    LBitmap* block = detail::NewImageUserdata(L);
    char message[detail::c_nMessageSize];
    switch (CreateInto(block, width, height, stride, format, resolution, message)) {
    case eCreateOk:
        break;
    // The only status for which CreateInto has filled message.
    case eCreateInvalid:
        return luaL_argerror(L, 1, message);
    case eCreateNoMemory:
        return luaL_error(L, "not enough memory");
    }
    accountBitmap(L, *block->GetBitmapBuffer());
    return 1;
}

// --- image:save ------------------------------------------------------------------------------

const char* const c_aszSaveOptions[] = {"type", "quality", "compression", "strip", nullptr};

// The save options as plain values; the strings stay on the Lua stack.
struct SSaveRequest {
    EFileType eType;           // unknown: by extension
    int nQuality;              // -1: the source's, else the default
    int nPngLevel;             // -1: the default
    // Points into the compression table, not at the script's string.
    const char* szTiffCompression;  // null: the source's, else the default
    bool bStrip;
};

// This and the two lookups below are wrapped so that a C++ exception cannot cross Lua's frames. A
// throw counts as "not found", which the callers already handle.
EFileType FileTypeByName(const char* name) noexcept
{
    try {
        return FileTypeFromName(name);
    } catch (...) {
        return eFileTypeUnknown;
    }
}

const SCompressionEntry* FindCompressionByName(const char* name) noexcept
{
    try {
        return FindCompression(name);
    } catch (...) {
        return nullptr;
    }
}

EFileType FileTypeOfPath(const char* path) noexcept
{
    try {
        return FileTypeFromExtension(path);
    } catch (...) {
        return eFileTypeUnknown;
    }
}

// An option that does not fit the file type is a mistake worth reporting.
void CheckOptionFits(lua_State* L, int arg, bool given, bool fits, const char* option,
                     const char* typeName)
{
    // The error is raised only for an option the script really set; defaults pass for every file
    // type.
    if (given && !fits)
        luaL_argerror(L, arg, lua_pushfstring(L, "option '%s' applies to %s files only", option, typeName));
}

void ReadSaveOptions(lua_State* L, int arg, const char* path, SSaveRequest* request,
                     const char* const* names = c_aszSaveOptions)
{
    // The stack is left balanced on each normal return. path serves only to find the file type
    // when no type option is given.
    CheckOptionNames(L, arg, names);
    request->eType = eFileTypeUnknown;
    if (PushOption(L, arg, "type")) {
        const char* name = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "";
        request->eType = FileTypeByName(name);
        if (request->eType == eFileTypeUnknown)
            luaL_argerror(L, arg, "option 'type' must be \"png\", \"tiff\", \"jpeg\" or \"pnm\"");
    }
    lua_pop(L, 1);
    // An explicit type wins over the extension: "a.png" with type "tiff" is checked as TIFF. A
    // type found from the extension is used for these checks alone; request->eType stays unknown
    // and the file API decides again.
    const EFileType type = request->eType != eFileTypeUnknown ? request->eType : FileTypeOfPath(path);
    // With no known type the file API reports the extension; skip the checks.
    const bool known = type != eFileTypeUnknown;

    request->bStrip = BooleanOption(L, arg, "strip", false);
    // JPEG files, and TIFF files whose compression is JPEG.
    request->nQuality = static_cast<int>(IntegerOption(L, arg, "quality", 1, 100, -1));
    // The fallback -1 lies outside 1 to 100, so a value of 0 or more means that the script gave a
    // quality. For TIFF it is accepted here whatever the compression is.
    CheckOptionFits(L, arg, request->nQuality >= 0, !known || type == eFileTypeJPEG || type == eFileTypeTIFF,
                    "quality", "JPEG and TIFF");

    // Unset is -1 because 0 is a valid PNG level. At most one of these two fields is set, as the
    // option is either a number or a name.
    request->nPngLevel = -1;
    request->szTiffCompression = nullptr;
    if (PushOption(L, arg, "compression")) {
        // The Lua type picks the meaning: 6 is a PNG level, while "6" is looked up as a TIFF
        // compression name and refused if not found. The number is popped and read again through
        // IntegerOption, which checks range and wholeness and pops its own copy, so returning
        // early leaves nothing behind.
        if (lua_type(L, -1) == LUA_TNUMBER) {
            lua_pop(L, 1);
            request->nPngLevel = static_cast<int>(IntegerOption(L, arg, "compression", 0, 9, -1));
            CheckOptionFits(L, arg, true, !known || type == eFileTypePNG, "compression level", "PNG");
            return;
        }
        const char* name = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "";
        // The table's own text outlives the Lua string.
        const SCompressionEntry* entry = FindCompressionByName(name);
        request->szTiffCompression = entry != nullptr ? entry->pName : nullptr;
        if (request->szTiffCompression == nullptr)
            luaL_argerror(L, arg, "option 'compression' must be a PNG level 0 to 9 or "
                                  "\"none\", \"lzw\", \"deflate\", \"packbits\", \"jpeg\", \"g3\" or \"g4\"");
        CheckOptionFits(L, arg, true, !known || type == eFileTypeTIFF, "compression", "TIFF");
    }
    lua_pop(L, 1);
}

// Room for the warnings of one save: a few texts, joined by newlines.
constexpr size_t c_nWarningsSize = 2048;

// Copies only what the script set, so the other fields keep the defaults of SSaveOptions. Building
// the options may allocate and throw, so the callers do it inside their try blocks.
SSaveOptions OptionsOf(const SSaveRequest& request)
{
    SSaveOptions options;
    options.eType = request.eType;
    if (request.nQuality >= 0)
        options.nJpegQuality = request.nQuality;
    if (request.nPngLevel >= 0)
        options.nPngCompression = request.nPngLevel;
    if (request.szTiffCompression != nullptr)
        options.sTiffCompression = request.szTiffCompression;
    options.bStrip = request.bStrip;
    return options;
}

// Joins texts with newlines into warnings (c_nWarningsSize bytes).
void JoinWarnings(const std::vector<std::string>& changes, char* warnings)
{
    // "a" and "b" become "a\nb", which PushSaved splits again. Text beyond 2047 characters is cut,
    // and a warning that itself contains a newline would come out as two.
    std::string joined;
    for (const std::string& change : changes)
        joined += (joined.empty() ? "" : "\n") + change;
    std::snprintf(warnings, c_nWarningsSize, "%s", joined.c_str());
}

bool SaveFrom(const BitmapBuffer* const* pages, size_t count, const char* path, const SSaveRequest& request,
              char* message, char* warnings) noexcept
{
    // Cleared before anything can fail, so the buffer is a valid empty string on every path.
    warnings[0] = '\0';
    try {
        const SSaveOptions options = OptionsOf(request);
        SImageIOError error;
        std::vector<std::string> changes;
        // The vector copies the pointers, not the images; the userdata keep owning those
        // throughout the save.
        if (SaveImages(std::vector<const BitmapBuffer*>(pages, pages + count), path, options, &error, &changes)) {
            JoinWarnings(changes, warnings);
            return true;
        }
        detail::CopyMessage(message, error.sMessage.c_str());
    } catch (...) {
        DescribeException(path, "cannot be saved", message);
    }
    return false;
}

// Pushes true and the table of warnings (one text each, maybe none).
int PushSaved(lua_State* L, const char* warnings)
{
    // Everything from here on may raise Lua's memory error, which is why the warnings arrive as
    // plain characters and not as a vector of strings.
    lua_pushboolean(L, 1);
    lua_newtable(L);
    int n = 0;
    const char* p = warnings;
    // With "a\nb" the first round takes one character and steps over the newline; the second finds
    // no newline, takes the rest and stops at the terminator. An empty buffer gives an empty
    // table.
    while (*p != '\0') {
        const char* end = std::strchr(p, '\n');
        const size_t length = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
        lua_pushlstring(L, p, length);
        lua_rawseti(L, -2, ++n);
        p += length + (end != nullptr ? 1 : 0);
    }
    return 2;
}

// kelbitmap.save(path, {page, ...} [, options]) -> true, warnings | nil, message
constexpr int c_nMaxSavePages = 65535;

int SaveModule(lua_State* L)
{
    const char* path = CheckPath(L, 1);
    luaL_checktype(L, 2, LUA_TTABLE);
    // The count is Lua's length of the table. A hole inside that length reads as nil and is
    // reported below as a page that is not an image.
    const int count = static_cast<int>(lua_objlen(L, 2));
    luaL_argcheck(L, count >= 1, 2, "at least one page expected");
    luaL_argcheck(L, count <= c_nMaxSavePages, 2, "too many pages");
    SSaveRequest request;
    ReadSaveOptions(L, 3, path, &request);
    // The page pointers live in a Lua userdata, so that an error leaks nothing.
    const BitmapBuffer** pages =
        static_cast<const BitmapBuffer**>(lua_newuserdata(L, sizeof(const BitmapBuffer*) * static_cast<size_t>(count)));
    for (int i = 1; i <= count; ++i) {
        lua_rawgeti(L, 2, i);
        const BitmapBuffer* page = ToImage(L, -1);
        if (page == nullptr)
            luaL_argerror(L, 2, lua_pushfstring(L, "page %d is not an image", i));
        // The pointer outlives the pop because the table, still an argument, keeps a reference to
        // the image's userdata.
        pages[i - 1] = page;
        lua_pop(L, 1);
    }
    char message[detail::c_nMessageSize];
    char warnings[c_nWarningsSize];
    if (!SaveFrom(pages, static_cast<size_t>(count), path, request, message, warnings)) {
        lua_pushnil(L);
        lua_pushstring(L, message);
        return 2;
    }
    return PushSaved(L, warnings);
}

// --- kelbitmap.writer: a file written page by page ------------------------------------------

constexpr const char* c_szWriterMetatable = "kelbitmap.writer";
// The save options plus "pages". Writer passes this list to ReadSaveOptions, which checks the
// names but does not read the extra one.
const char* const c_aszWriterOptions[] = {"type", "quality", "compression", "strip", "pages", nullptr};

struct SWriterBlock {
    // Also null from the creation of the block until OpenWriter succeeds, so every user must test
    // it.
    CImageWriter* pWriter;  // null once committed or collected
};

// Raises an argument error for any other value, but accepts a writer that is already finished. The
// callers deal with the null pointer themselves.
SWriterBlock* CheckWriter(lua_State* L, int index)
{
    return static_cast<SWriterBlock*>(luaL_checkudata(L, index, c_szWriterMetatable));
}

enum EWriterStatus { eWriterOk, eWriterFailed };

EWriterStatus OpenWriter(SWriterBlock* block, const char* path, const SSaveRequest& request, unsigned pages,
                         char* message) noexcept
{
    try {
        // The unique_ptr holds the writer until Open has succeeded, so a failure or an exception
        // destroys it and leaves block->pWriter null.
        std::unique_ptr<CImageWriter> writer(new CImageWriter());
        SImageIOError error;
        if (!writer->Open(path, OptionsOf(request), &error, pages)) {
            detail::CopyMessage(message, error.sMessage.c_str());
            return eWriterFailed;
        }
        block->pWriter = writer.release();
        return eWriterOk;
    } catch (...) {
        DescribeException(path, "cannot be written", message);
    }
    return eWriterFailed;
}

// A failure leaves the writer in its block, so the script can still call discard or commit
// afterwards.
EWriterStatus AddPage(CImageWriter& writer, const BitmapBuffer& page, char* message, char* warnings) noexcept
{
    warnings[0] = '\0';
    try {
        SImageIOError error;
        std::vector<std::string> changes;
        if (writer.Add(page, &error, &changes)) {
            JoinWarnings(changes, warnings);
            return eWriterOk;
        }
        detail::CopyMessage(message, error.sMessage.c_str());
    } catch (...) {
        // The block does not keep the path, so a fixed name takes its place in the message.
        DescribeException("image writer", "cannot take the page", message);
    }
    return eWriterFailed;
}

EWriterStatus CommitWriter(SWriterBlock* block, char* message) noexcept
{
    // The writer is taken out of the block before Commit runs. Whether that succeeds, fails or
    // throws, it is destroyed on return and the block is left empty, so a second commit raises
    // "writer is committed". The pointer must not be null; WriterCommit checks that.
    std::unique_ptr<CImageWriter> writer(block->pWriter);
    block->pWriter = nullptr;
    try {
        SImageIOError error;
        if (writer->Commit(&error))
            return eWriterOk;
        detail::CopyMessage(message, error.sMessage.c_str());
    } catch (...) {
        DescribeException("image writer", "cannot be finished", message);
    }
    return eWriterFailed;
}

// kelbitmap.writer(path [, {type, quality, compression, strip, pages}]) -> writer | nil, message
int Writer(lua_State* L)
{
    const char* path = CheckPath(L, 1);
    SSaveRequest request;
    ReadSaveOptions(L, 2, path, &request, c_aszWriterOptions);
    // Read separately because SSaveRequest has no field for it; unset, 0 is passed to Open.
    const unsigned pages = static_cast<unsigned>(IntegerOption(L, 2, "pages", 0, 65535, 0));
    SWriterBlock* block = static_cast<SWriterBlock*>(lua_newuserdata(L, sizeof(SWriterBlock)));
    // Must be set before the metatable: from then on __gc may run on this block, and it would
    // delete whatever the fresh memory contained.
    block->pWriter = nullptr;
    // Found only if RegisterWriterMetatable has run, which luaopen_kelbitmap does before it
    // publishes the function.
    luaL_getmetatable(L, c_szWriterMetatable);
    lua_setmetatable(L, -2);
    char message[detail::c_nMessageSize];
    if (OpenWriter(block, path, request, pages, message) != eWriterOk) {
        lua_pushnil(L);
        lua_pushstring(L, message);
        return 2;
    }
    return 1;
}

// writer:add(image) -> true, warnings | nil, message
int WriterAdd(lua_State* L)
{
    SWriterBlock* block = CheckWriter(L, 1);
    const BitmapBuffer* page = detail::CheckImage(L, 2);
    // Without this check a committed or discarded writer would be dereferenced through null below.
    luaL_argcheck(L, block->pWriter != nullptr, 1, "writer is committed");
    char message[detail::c_nMessageSize];
    char warnings[c_nWarningsSize];
    if (AddPage(*block->pWriter, *page, message, warnings) != eWriterOk) {
        lua_pushnil(L);
        lua_pushstring(L, message);
        return 2;
    }
    return PushSaved(L, warnings);
}

// writer:commit() -> true | nil, message: the file goes into place.
int WriterCommit(lua_State* L)
{
    SWriterBlock* block = CheckWriter(L, 1);
    luaL_argcheck(L, block->pWriter != nullptr, 1, "writer is committed");
    char message[detail::c_nMessageSize];
    if (CommitWriter(block, message) != eWriterOk) {
        lua_pushnil(L);
        lua_pushstring(L, message);
        return 2;
    }
    lua_pushboolean(L, 1);
    return 1;
}

// An uncommitted file is discarded; safe to run twice.
int WriterCollect(lua_State* L)
{
    SWriterBlock* block = CheckWriter(L, 1);
    // Serves as both __gc and discard, so after an explicit discard the collector calls it again.
    // The first call clears the pointer, and deleting null does nothing.
    CImageWriter* writer = block->pWriter;
    block->pWriter = nullptr;
    delete writer;
    return 0;
}

int WriterPages(lua_State* L)
{
    SWriterBlock* block = CheckWriter(L, 1);
    // A finished writer reports 0 pages instead of raising an error, unlike add and commit.
    lua_pushnumber(L, block->pWriter != nullptr ? block->pWriter->Pages() : 0);
    return 1;
}

const luaL_Reg c_aWriterMethods[] = {{"add", WriterAdd},         {"commit", WriterCommit},
                                     {"discard", WriterCollect}, {"pages", WriterPages},
                                     {nullptr, nullptr}};

void RegisterWriterMetatable(lua_State* L)
{
    // If the registry already has this metatable, the existing one is pushed and its fields are
    // set again, so opening the module twice in one state works.
    luaL_newmetatable(L, c_szWriterMetatable);
    lua_pushcfunction(L, WriterCollect);
    lua_setfield(L, -2, "__gc");
    // Methods go into a table of their own under __index, where writer:add finds them, while __gc
    // stays in the metatable itself. luaL_register with a null name fills the table on top of the
    // stack.
    lua_newtable(L);
    luaL_register(L, nullptr, c_aWriterMethods);
    lua_setfield(L, -2, "__index");
    lua_pop(L, 1);
}

// --- Entry points ----------------------------------------------------------------------------

const luaL_Reg c_aModuleFunctions[] = {
    {"load", Load}, {"new", New}, {"pages", Pages}, {"save", SaveModule}, {"writer", Writer}, {nullptr, nullptr}};

int OpenPreload(lua_State* L)
{
    // If package is not a table, its value stays on top and fails the second test as well, so one
    // error covers both a missing library and a missing preload table.
    lua_getfield(L, LUA_GLOBALSINDEX, "package");
    if (lua_istable(L, -1))
        lua_getfield(L, -1, "preload");
    if (!lua_istable(L, -1))
        return luaL_error(L, "no package library");
    // require looks in package.preload first, so it calls this function without searching for a
    // shared object. The module is not opened until then.
    lua_pushcfunction(L, luaopen_kelbitmap);
    lua_setfield(L, -2, c_szModuleName);
    return 0;
}

} // namespace

namespace detail {

int SaveMethod(lua_State* L)
{
    // The one image pointer is passed to SaveFrom by address, as an array of one page. The
    // userdata at argument 1 keeps the image alive meanwhile.
    const BitmapBuffer* image = CheckImage(L, 1);
    const char* path = CheckPath(L, 2);
    SSaveRequest request;
    ReadSaveOptions(L, 3, path, &request);
    char message[c_nMessageSize];
    char warnings[c_nWarningsSize];
    if (!SaveFrom(&image, 1, path, request, message, warnings)) {
        lua_pushnil(L);
        lua_pushstring(L, message);
        return 2;
    }
    return PushSaved(L, warnings);
}

} // namespace detail

bool OpenKelBitmap(lua_State* L)
{
    // lua_cpcall runs OpenPreload in protected mode, so a missing library or a memory error comes
    // back as a nonzero status with an error value on the stack. That value is popped to leave the
    // stack as it was.
    if (lua_cpcall(L, OpenPreload, nullptr) == 0)
        return true;
    lua_pop(L, 1);
    return false;
}

} // namespace lua
} // namespace kel

extern "C" int luaopen_kelbitmap(lua_State* L)
{
    // Both metatables are registered before the functions that need them become reachable.
    // luaL_register with a name then sets the global table and package.loaded, and leaves the
    // table on the stack as the result.
    kel::lua::detail::RegisterImageMetatable(L);
    kel::lua::RegisterWriterMetatable(L);
    luaL_register(L, kel::lua::c_szModuleName, kel::lua::c_aModuleFunctions);
    return 1;
}
