// The channel registration's move, done by the tool itself: red and blue
// of a page moved in place by the shifts ChannelRegistration measured, on
// the CPUs the worker was given, with no second copy of the page.
#ifndef KEL_TOOLS_REGISTER_PLANES_H
#define KEL_TOOLS_REGISTER_PLANES_H

#include <functional>
#include <vector>

#include "BitmapBuffer.h"
#include "ChannelShift.h"

struct lua_State;

namespace kel {
namespace tools {

enum EMoveEnd { eMoveDone, eMoveCancelled, eMoveFailed };

// Moves the red and blue samples of page (24-bit RGB, or 16-bit RGB or
// RGBA) in place as vBands says (each band's top, rows, and each plane's
// applied shift, as ChannelShift's Bands() give them), on up to nThreads
// threads, each a part of the rows. The bytes are those CChannelShift's
// Resample (Resample16) writes into a copy. cancelled is asked before every
// band of every part, from any of the threads; once it says yes the move
// stops (the page is then partly moved). *pFailure names a failure.
EMoveEnd MovePlanesInPlace(BitmapBuffer& page, const std::vector<SRegistrationBand>& vBands, unsigned nThreads,
                           const std::function<bool()>& cancelled, const char** pFailure) noexcept;

// Measures the shifts of page (24-bit RGB) into *pShift as the plug-in's
// measuring pass does (Create with the page's size and resolution, Measure
// for every band, Plan), the bands' tiles spread over up to nThreads
// threads: the same figures, bit for bit, for any number of them.
// cancelled is asked before every piece of work, from any of the threads;
// once it says yes the measurement stops. *pFailure names a failure.
EMoveEnd MeasureShifts(const BitmapBuffer& page, CChannelShift::EMode mode, unsigned nThreads,
                       const std::function<bool()>& cancelled, CChannelShift* pShift,
                       const char** pFailure) noexcept;

// defringe.measureplanes(view, mode) -> measured | false (cancelled) | nil,
// message: ChannelRegistration({ mode = mode, measure = true }, view)'s
// table (mode "auto" or "on") for a 24-bit RGB view, measured on the
// codecs' threads.
int MeasurePlanes(lua_State* L);

// defringe.registerplanes(page, measured) -> true | false (cancelled) |
// nil, message: moves the red and blue samples of a 24-bit or 16-bit colour
// page in place by the shifts ChannelRegistration measured on its 24-bit
// view (measured: its table), with the codecs' threads. A 16-bit page is
// moved in 16-bit precision with the same kernel, so that nothing of it but
// what the registration moved loses its low bits.
int RegisterPlanes(lua_State* L);

} // namespace tools
} // namespace kel

#endif // KEL_TOOLS_REGISTER_PLANES_H
