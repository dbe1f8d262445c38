// A minimal host for the kel plug-ins: everything a program must do before
// a script may call FringeRemoval, and nothing more.
//
//   minimal-host PLUGIN
//
// loads PLUGIN (libFringeRemoval.so), runs FringeRemoval on a small page
// with fringed strokes and prints how many pixels it corrected. Built
// against an installed prefix, with pkg-config or with find_package(kel).
#include <BitmapBuffer.h>
#include <CommonLogger.h>
#include <LBitmap.h>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Duty 1: the registry metatable "LBitmap". Every image the plug-in returns
// gets it; its __gc ends the image. It may run twice (a script can call it),
// so the pointer is cleared.
int ImageGc(lua_State* L)
{
    LBitmap* pBitmap = static_cast<LBitmap*>(luaL_checkudata(L, 1, KEL_LBITMAP_METATABLE));
    delete pBitmap->m_pBitmapBuffer;
    pBitmap->m_pBitmapBuffer = nullptr;
    return 0;
}

// Duty 2: the script's CallBack, which receives every status and progress
// text ("FringeRemoval:%12", "FringeRemoval:OK", ...).
int CallBack(lua_State* L)
{
    std::printf("CallBack: %s\n", luaL_checkstring(L, 1));
    return 0;
}

int OpenHost(lua_State* L)
{
    // Duty 3: the standard libraries; the plug-in's texts go through coroutine.
    luaL_openlibs(L);
    luaL_newmetatable(L, KEL_LBITMAP_METATABLE);
    lua_pushcfunction(L, ImageGc);
    lua_setfield(L, -2, "__gc");
    lua_pop(L, 1);
    lua_register(L, "CallBack", CallBack);
    return 0;
}

// A 300 dpi page of dark vertical strokes whose red and blue planes sit half
// a pixel either side of the green one, as a misregistered scanner leaves
// them: every stroke carries colour fringes.
BitmapBuffer* MakeFringedPage()
{
    const unsigned nWidth = 96, nHeight = 48;
    BitmapBuffer* pImage = new BitmapBuffer(nWidth, nHeight, nWidth * 3, eImageFormatRGB24, 300, 0,
                                            nullptr, true);
    unsigned char* pRows = pImage->Lock(0, nHeight);
    for (unsigned y = 0; y < nHeight; ++y) {
        unsigned char* pPixel = pRows + static_cast<size_t>(y) * pImage->Stride();
        for (unsigned x = 0; x < nWidth; ++x, pPixel += 3) {
            // Ink of a stroke from 4 to 7 in every 12 columns, in half pixels.
            auto Ink = [](int nHalf) {
                const int nAt = ((nHalf % 24) + 24) % 24;
                return nAt >= 8 && nAt < 14 ? 1 : 0;
            };
            const int nHalf = 2 * static_cast<int>(x);
            for (int c = 0; c < 3; ++c) {
                const int nShift = 1 - c;  // red half a pixel left, blue right
                const int nCover = Ink(nHalf + nShift) + Ink(nHalf + 1 + nShift);
                pPixel[c] = static_cast<unsigned char>(255 - nCover * 110);
            }
        }
    }
    pImage->Unlock(pRows);
    return pImage;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: minimal-host PLUGIN\n");
        return 2;
    }
    // The host configures the shared log once (here: the default, errors only).
    std::string sError;
    kel::ConfigureLogging(nullptr, &sError);

    lua_State* L = luaL_newstate();
    if (!L || lua_cpcall(L, OpenHost, nullptr) != 0) {
        std::fprintf(stderr, "minimal-host: cannot start Lua\n");
        return 1;
    }

    // Duty 4: the plug-in takes its lua_* symbols from us. Linking liblua as
    // a shared library exports them; a static liblua needs -Wl,-E.
    void* pLibrary = dlopen(argv[1], RTLD_NOW);
    lua_CFunction registerInEngine =
        pLibrary ? reinterpret_cast<lua_CFunction>(dlsym(pLibrary, "register_in_engine")) : nullptr;
    if (!registerInEngine) {
        std::fprintf(stderr, "minimal-host: cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }
    if (lua_cpcall(L, registerInEngine, nullptr) != 0) {
        std::fprintf(stderr, "minimal-host: %s\n", lua_tostring(L, -1));
        return 1;
    }

    // Duty 5: the plug-in takes the process-wide Lua lock around each text it
    // sends to CallBack. The lock is re-entrant, so a host that holds it
    // around its own calls into the state (as here) does not block it.
    lock_for_Lua();
    BitmapBuffer* pInput = MakeFringedPage();
    pushBitmap(L, pInput);  // the userdata now owns the input; it stays on the stack
    lua_getglobal(L, "FringeRemoval");
    lua_pushvalue(L, -2);
    const int nStatus = lua_pcall(L, 1, 1, 0);
    int nExit = 0;
    if (nStatus != 0) {
        std::fprintf(stderr, "minimal-host: %s\n", lua_tostring(L, -1));
        nExit = 1;
    } else if (LBitmap* pResult = testBitmap(L, -1)) {
        const BitmapBuffer& output = *pResult->GetBitmapBuffer();
        unsigned nChanged = 0;
        for (unsigned y = 0; y < pInput->Height(); ++y)
            for (unsigned x = 0; x < pInput->Width(); ++x)
                nChanged += std::memcmp(pInput->Row(y) + 3 * x, output.Row(y) + 3 * x, 3) != 0;
        std::printf("minimal-host: %u of %u pixels corrected\n", nChanged,
                    pInput->Width() * pInput->Height());
        nExit = nChanged > 0 ? 0 : 1;
    } else {
        std::fprintf(stderr, "minimal-host: FringeRemoval returned no image\n");
        nExit = 1;
    }
    lock_for_Lua_release();
    // Closing the state runs __gc on both images.
    lua_close(L);
    return nExit;
}
