// The C++ side of the kelbitmap module: ownership of images across the Lua
// boundary, the LBitmap layout that plug-ins rely on, failures inside the
// bindings and the balance of the Lua stack.
#include "LBitmap.h"
#include "LuaBitmap.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <malloc.h>
#if defined(__SANITIZE_ADDRESS__)
// From the runtime; GCC installs no header for it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif
#include <memory>
#include <new>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using kel::test::CLuaState;

// The test images hold 1.2 MB of pixels each: freeing one shows clearly in
// the heap, beside Lua's small blocks.
constexpr unsigned c_nBigWidth = 1000;
constexpr unsigned c_nBigHeight = 400;
// 3 bytes times 1000 times 400 gives 1,200,000; the leading 3LL makes the product a long long. The
// threshold below is then 1,080,000, which leaves a tenth for blocks Lua allocates between two
// measurements.
constexpr long long c_nBigBytes = 3LL * c_nBigWidth * c_nBigHeight;
// What must come free with one image (Lua's own blocks come and go too).
constexpr long long c_nFreedAtLeast = c_nBigBytes * 9 / 10;

long long HeapInUse()
{
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's allocator does not fill in mallinfo2.
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
    // glibc counts blocks from its arenas in uordblks and blocks it mapped separately in hblkhd. A
    // big image can land in either, since the size from which malloc maps blocks moves as mapped
    // ones are freed, so only the sum is dependable.
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long long>(info.uordblks + info.hblkhd);
#endif
}

class LuaBitmapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The module must be registered before the require can find it. run returns an empty
        // string on success and the error text otherwise, hence the comparison with "".
        ASSERT_TRUE(kel::lua::OpenKelBitmap(m_lua));
        ASSERT_EQ(m_lua.run("kelbitmap = require 'kelbitmap'"), "");
    }

    // Calls global function name with the given chunk's values as arguments
    // and returns how many results it left; the stack must hold exactly those.
    int Call(const char* name, const char* arguments)
    {
        // The chunk yields the function followed by its arguments. For "method('get')" and "2, 1"
        // it leaves three values above top, so the argument count is 3 - 1 = 2. The second
        // lua_pcall consumes all three and leaves the results, which the caller has to remove.
        lua_State* L = m_lua;
        const int top = lua_gettop(L);
        const std::string chunk = std::string("return ") + name + ", " + arguments;
        EXPECT_EQ(luaL_loadstring(L, chunk.c_str()), 0) << chunk;
        EXPECT_EQ(lua_pcall(L, 0, LUA_MULTRET, 0), 0) << chunk;
        const int arguments_count = lua_gettop(L) - top - 1;
        EXPECT_EQ(lua_pcall(L, arguments_count, LUA_MULTRET, 0), 0) << chunk << ": " << lua_tostring(L, -1);
        return lua_gettop(L) - top;
    }

    // The image comes back in a unique_ptr, so each case shows where ownership passes to Lua: by
    // move into PushImage, or by release() for pushBitmap, which takes a raw pointer.
    static std::unique_ptr<BitmapBuffer> MakeImage(unsigned width = c_nBigWidth, unsigned height = c_nBigHeight)
    {
        return std::unique_ptr<BitmapBuffer>(new BitmapBuffer(
            width, height, static_cast<unsigned>(BitmapBuffer::DefaultStride(width, eImageFormatRGB24)),
            eImageFormatRGB24, 300, 0, nullptr, true));
    }

    CLuaState m_lua;
};

TEST_F(LuaBitmapTest, ModuleImagesPassThePluginChecks)
{
    lua_State* L = m_lua;
    ASSERT_EQ(m_lua.run("image = kelbitmap.new(8, 4, {resolution = 150})"), "");
    lua_getglobal(L, "image");
    const int top = lua_gettop(L);
    // testBitmap and checkBitmap must agree on the block. The self address and the exact userdata
    // size are part of the layout plug-ins work with, so a change to LBitmap that alters them
    // fails here. The last check shows that none of the lookups left a value on the stack.
    LBitmap* block = testBitmap(L, -1);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(checkBitmap(L, -1), block);
    EXPECT_EQ(block->m_nSelf, reinterpret_cast<std::intptr_t>(lua_touserdata(L, -1)));
    EXPECT_EQ(lua_objlen(L, -1), sizeof(LBitmap));
    EXPECT_EQ(block->format(), 3);
    ASSERT_NE(block->GetBitmapBuffer(), nullptr);
    EXPECT_EQ(block->GetBitmapBuffer()->Width(), 8u);
    EXPECT_EQ(block->GetBitmapBuffer()->Resolution(), 150);
    EXPECT_EQ(kel::lua::ToImage(L, -1), block->GetBitmapBuffer());
    EXPECT_EQ(lua_gettop(L), top);
}

TEST_F(LuaBitmapTest, PluginImagesGetTheMethodsAndAreFreedByGc)
{
    lua_State* L = m_lua;
    BitmapBuffer* image = MakeImage().release();
    image->Row(2)[12] = 200;  // red of pixel (4, 2)
    ASSERT_NE(pushBitmap(L, image), nullptr);
    lua_setglobal(L, "image");
    // The copy compares equal although it is another object, so == looks at the images and not at
    // their identity. The closing collection removes that copy before the heap is measured;
    // otherwise its 1.2 MB would blur the difference.
    EXPECT_EQ(m_lua.run("assert(image:width() == 1000 and image:height() == 400)\n"
                        "assert(image:get(4, 2) == 200)\n"
                        "assert(tostring(image) == 'kelbitmap image 1000x400 format 3 300 dpi')\n"
                        "assert(image:copy() == image)\n"
                        "collectgarbage()"),
              "");
    const long long withImage = HeapInUse();
    // In Lua 5.1 a userdata with a __gc is finalized in one cycle and its own block is released in
    // a later one, hence the two collections.
    EXPECT_EQ(m_lua.run("image = nil; collectgarbage(); collectgarbage()"), "");
    EXPECT_GE(withImage - HeapInUse(), c_nFreedAtLeast);
}

TEST_F(LuaBitmapTest, GcTwiceFreesOnceAndLeavesAFreedImage)
{
    lua_State* L = m_lua;
    std::unique_ptr<BitmapBuffer> owned = MakeImage();
    // The raw pointer is kept just for comparing addresses, as the unique_ptr is empty after the
    // move.
    BitmapBuffer* image = owned.get();
    LBitmap* block = kel::lua::PushImage(L, std::move(owned));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->GetBitmapBuffer(), image);
    lua_setglobal(L, "image");
    const long long withImage = HeapInUse();
    // The second __gc call must find the image gone and do nothing; a second delete would corrupt
    // the heap. A method called afterwards raises an error that names the cause.
    EXPECT_EQ(m_lua.run("local gc = getmetatable(image).__gc\n"
                        "gc(image); gc(image)\n"
                        "assert(tostring(image) == 'kelbitmap image (freed)')\n"
                        "local ok, message = pcall(image.width, image)\n"
                        "assert(not ok and message:find('image is freed', 1, true), message)"),
              "");
    EXPECT_GE(withImage - HeapInUse(), c_nFreedAtLeast);
    // The block may still be read here because the global keeps the userdata alive; only the
    // pixels behind it were freed.
    EXPECT_EQ(block->GetBitmapBuffer(), nullptr);
    lua_getglobal(L, "image");
    EXPECT_EQ(kel::lua::ToImage(L, -1), nullptr);
    lua_pop(L, 1);
}

TEST_F(LuaBitmapTest, PushImageOwnsTheImageUntilTheStateCloses)
{
    // The state lives on the heap so that reset() can close it in mid-test. Closing runs the
    // outstanding finalizers, though the image is still held by a global.
    auto lua = std::make_unique<CLuaState>();
    const int top = lua_gettop(*lua);
    ASSERT_NE(kel::lua::PushImage(*lua, MakeImage()), nullptr);
    EXPECT_EQ(lua_gettop(*lua), top + 1);
    // No require: PushImage registers the metatable itself.
    lua_setglobal(*lua, "image");
    EXPECT_EQ(lua->run("assert(image:width() == 1000); collectgarbage(); collectgarbage()"), "");
    const long long withImage = HeapInUse();
    // Confirms that the measurement sees the image at all, without which the difference below
    // would prove little.
    EXPECT_GT(withImage, c_nBigBytes);
    lua.reset();
    EXPECT_GE(withImage - HeapInUse(), c_nFreedAtLeast);
}

TEST_F(LuaBitmapTest, NullAndNonImagesPushAndGiveNothing)
{
    lua_State* L = m_lua;
    const int top = lua_gettop(L);
    // A null image pushes nothing, not even a nil, so a caller must test the result before using
    // the stack top.
    EXPECT_EQ(kel::lua::PushImage(L, nullptr), nullptr);
    EXPECT_EQ(lua_gettop(L), top);
    ASSERT_EQ(m_lua.run("freed = kelbitmap.new(1, 1); freed:free()"), "");
    // Beside plain values, the list has a userdata with a bare metatable, one of another library's
    // type, and an image already freed. ToImage must answer null for each without raising an
    // error, as no lua_pcall protects the call.
    const char* values[] = {"42", "'text'", "{}", "newproxy(true)", "io.stdout", "freed"};
    for (const char* value : values) {
        ASSERT_EQ(luaL_loadstring(L, (std::string("return ") + value).c_str()), 0);
        ASSERT_EQ(lua_pcall(L, 0, 1, 0), 0);
        EXPECT_EQ(kel::lua::ToImage(L, -1), nullptr) << value;
        EXPECT_EQ(lua_gettop(L), top + 1) << value;
        lua_pop(L, 1);
    }
}

// Every binding leaves exactly its results, on success and on failure.
TEST_F(LuaBitmapTest, StackHoldsExactlyTheResults)
{
    // method binds the global image as first argument, so that Call can treat a method like a
    // plain function. Call always puts a comma after the name, so methods without arguments get a
    // nil.
    ASSERT_EQ(m_lua.run("image = kelbitmap.new(3, 2)\n"
                        "function method(name) return function(...) return image[name](image, ...) end end"),
              "");
    const struct {
        const char* szName;
        const char* szArguments;
        int nResults;
    } cases[] = {
        {"kelbitmap.new", "4, 4", 1},
        {"kelbitmap.load", "'/nonexistent/kel.png'", 2},
        {"kelbitmap.load", "'/nonexistent/kel.png', {page = 2, keepkind = true}", 2},
        {"method('save')", "'/nonexistent/kel.png'", 2},
        {"method('get')", "2, 1", 3},
        {"method('set')", "2, 1, 9, 8, 7", 0},
        {"method('diff')", "image", 2},
        {"method('copy')", "nil", 1},
        {"method('free')", "nil", 0},
    };
    // A load or save that fails has to return its two values; a raised error would be reported by
    // the second lua_pcall in Call. lua_settop then drops the results, so the next row starts from
    // the same height.
    for (const auto& c : cases) {
        lua_State* L = m_lua;
        const int top = lua_gettop(L);
        EXPECT_EQ(Call(c.szName, c.szArguments), c.nResults) << c.szName << "(" << c.szArguments << ")";
        lua_settop(L, top);
    }
}

// Runs a chunk under a limit on the address space, so that large
// allocations inside the bindings fail for real.
class LuaBitmapMemoryTest : public LuaBitmapTest {
protected:
    // The base set-up comes first, so that the Lua state and the module exist before memory is
    // limited. Only the soft limit is lowered, since a process without privileges could not raise
    // a lowered hard limit again.
    void SetUp() override
    {
        LuaBitmapTest::SetUp();
        ASSERT_EQ(getrlimit(RLIMIT_AS, &m_saved), 0);
        rlimit limited = m_saved;
        // The limit is relative to what is already mapped: 512 << 20 is 536,870,912 bytes of room
        // for the test.
        limited.rlim_cur = CurrentAddressSpace() + (512u << 20);
        ASSERT_EQ(setrlimit(RLIMIT_AS, &limited), 0);
    }
    // The limit holds for the whole process and would otherwise make later tests fail.
    void TearDown() override { setrlimit(RLIMIT_AS, &m_saved); }

    static rlim_t CurrentAddressSpace()
    {
        // The first field of statm is the total size in pages, and std::stoull stops at the space
        // after it. For example, 25000 pages of 4096 bytes are 102,400,000 bytes.
        const std::string statm = kel::test::ReadFile("/proc/self/statm");
        return static_cast<rlim_t>(std::stoull(statm)) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    }

    rlimit m_saved;
};

TEST_F(LuaBitmapMemoryTest, AllocationFailuresBecomeLuaErrors)
{
    lua_State* L = m_lua;
    // With about 537 MB of room, 1.2 GB fails at once, a single image of 300 MB fits, and its copy
    // would need 600 MB in all. Freeing the image and making a small one then shows that the
    // bindings still work after a failure. The expected text is Lua's own message for a memory
    // error.
    const int top = lua_gettop(L);
    // 1.2 GB of pixels.
    EXPECT_EQ(m_lua.run("local ok, message = pcall(kelbitmap.new, 20000, 20000)\n"
                        "assert(not ok and message == 'not enough memory', message)\n"
                        "local image = kelbitmap.new(10000, 10000)  -- 300 MB fits once\n"
                        "ok, message = pcall(image.copy, image)\n"
                        "assert(not ok and message == 'not enough memory', message)\n"
                        "image:free()\n"
                        "assert(kelbitmap.new(100, 100):copy():width() == 100)"),
              "");
    EXPECT_EQ(lua_gettop(L), top);
}

TEST_F(LuaBitmapTest, OpenKelBitmapNeedsThePackageLibrary)
{
    // luaL_newstate opens no libraries, so there is no package table in which to register the
    // module. The refusal must leave the stack empty.
    lua_State* bare = luaL_newstate();
    ASSERT_NE(bare, nullptr);
    EXPECT_FALSE(kel::lua::OpenKelBitmap(bare));
    EXPECT_EQ(lua_gettop(bare), 0);
    lua_close(bare);
}

// A host or test harness may register an "LBitmap" table of its own first;
// the module fills it, so every image finds the methods and the __gc.
TEST(LuaBitmapRegistration, ModuleFillsAnEarlierLBitmapTable)
{
    CLuaState lua;
    // The registry keeps the table after the pop. The image pushed next gets this still empty
    // metatable, so it can find its methods later only if the module fills this very table and
    // does not replace it.
    luaL_newmetatable(lua, "LBitmap");
    lua_pop(lua, 1);
    pushBitmap(lua, new BitmapBuffer(c_nBigWidth, c_nBigHeight, 3 * c_nBigWidth, eImageFormatRGB24, 0, 0,
                                     nullptr, true));
    lua_setglobal(lua, "early");
    ASSERT_TRUE(kel::lua::OpenKelBitmap(lua));
    EXPECT_EQ(lua.run("require 'kelbitmap'\n"
                      "assert(early:width() == 1000)\n"
                      "assert(getmetatable(early) == getmetatable(kelbitmap.new(1, 1)))\n"
                      "collectgarbage()"),
              "");
    const long long withImage = HeapInUse();
    // Lua 5.1 looks for __gc when it collects a userdata, so a finalizer added after the image was
    // pushed still takes effect.
    EXPECT_EQ(lua.run("early = nil; collectgarbage(); collectgarbage()"), "");
    EXPECT_GE(withImage - HeapInUse(), c_nFreedAtLeast);
}

} // namespace
