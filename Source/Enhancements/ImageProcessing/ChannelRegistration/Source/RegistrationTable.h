// The table of what ChannelRegistration measured, as scripts see it: made
// by the plug-in's command and by a host that measures with CChannelShift
// itself, so that both give the same table.
#ifndef KEL_REGISTRATION_TABLE_H
#define KEL_REGISTRATION_TABLE_H

extern "C" {
#include <lua.h>
}

#include <algorithm>

#include "ChannelShift.h"

namespace kel {
namespace registration {
namespace detail {

inline void SetNumber(lua_State* L, const char* key, double value)
{
    lua_pushnumber(L, value);
    lua_setfield(L, -2, key);
}

// { x, y, confidence, tiles, measured, confident, applied = {x, y} | false }
inline void PushPlane(lua_State* L, const SPlaneShift& s)
{
    lua_createtable(L, 0, 7);
    SetNumber(L, "x", s.dX);
    SetNumber(L, "y", s.dY);
    SetNumber(L, "confidence", s.dConfidence);
    SetNumber(L, "tiles", s.nTiles);
    lua_pushboolean(L, s.bMeasured);
    lua_setfield(L, -2, "measured");
    lua_pushboolean(L, s.bConfident);
    lua_setfield(L, -2, "confident");
    if (s.bApplied) {
        lua_createtable(L, 0, 2);
        SetNumber(L, "x", s.dAppliedX);
        SetNumber(L, "y", s.dAppliedY);
    } else {
        lua_pushboolean(L, 0);
    }
    lua_setfield(L, -2, "applied");
}

// { bands = n, x, y (means of the applied shifts), ymin, ymax }
inline void PushSummary(lua_State* L, const CChannelShift& shift, int plane)
{
    unsigned nBands = 0;
    double dX = 0, dY = 0, dMin = 0, dMax = 0;
    for (const SRegistrationBand& band : shift.Bands()) {
        const SPlaneShift& s = band.aPlanes[plane];
        if (!s.bApplied)
            continue;
        dMin = nBands == 0 ? s.dAppliedY : std::min(dMin, s.dAppliedY);
        dMax = nBands == 0 ? s.dAppliedY : std::max(dMax, s.dAppliedY);
        dX += s.dAppliedX;
        dY += s.dAppliedY;
        ++nBands;
    }
    lua_createtable(L, 0, 5);
    SetNumber(L, "bands", nBands);
    SetNumber(L, "x", nBands > 0 ? dX / nBands : 0.0);
    SetNumber(L, "y", nBands > 0 ? dY / nBands : 0.0);
    SetNumber(L, "ymin", dMin);
    SetNumber(L, "ymax", dMax);
}

} // namespace detail

// The table of what was measured: { mode, bandheight, bands = { { top,
// rows, red, blue }... }, applied (bands that change), red, blue
// (summaries) }. szMode: "auto" or "on". Raises Lua's memory error: for a
// protected call.
inline void PushMeasured(lua_State* L, const CChannelShift& shift, const char* szMode)
{
    using namespace detail;
    lua_createtable(L, 0, 6);
    lua_pushstring(L, szMode);
    lua_setfield(L, -2, "mode");
    SetNumber(L, "bandheight", shift.BandHeight());
    unsigned nApplied = 0;
    lua_createtable(L, static_cast<int>(shift.BandCount()), 0);
    for (unsigned k = 0; k < shift.BandCount(); ++k) {
        const SRegistrationBand& band = shift.Bands()[k];
        lua_createtable(L, 0, 4);
        SetNumber(L, "top", band.nTop);
        SetNumber(L, "rows", band.nRows);
        PushPlane(L, band.aPlanes[0]);
        lua_setfield(L, -2, "red");
        PushPlane(L, band.aPlanes[1]);
        lua_setfield(L, -2, "blue");
        lua_rawseti(L, -2, static_cast<int>(k) + 1);
        if (shift.Changes(k))
            ++nApplied;
    }
    lua_setfield(L, -2, "bands");
    SetNumber(L, "applied", nApplied);
    PushSummary(L, shift, 0);
    lua_setfield(L, -2, "red");
    PushSummary(L, shift, 1);
    lua_setfield(L, -2, "blue");
}

} // namespace registration
} // namespace kel

#endif // KEL_REGISTRATION_TABLE_H
