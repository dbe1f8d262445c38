// The road of a page through the 24-bit RGB plug-ins: the RGB view the
// commands take, and the merge of their result back into the page's own kind.
//
//   8-bit colour (RGB, BGR, RGBX, RGBA, ...)  the view holds the colour samples;
//       the merge writes the result's colour back, alpha stays exactly.
//   16-bit colour (formats 11, 12)  the view holds v8 = (255 v + 32767) / 65535;
//       a pixel the commands changed gets its new 8-bit value x 257 in every
//       colour sample, every other sample keeps its 16-bit value; alpha stays.
//   palette  the view holds the colours; an unchanged result keeps the page
//       as it is, a changed one turns it into 24-bit RGB (with a warning).
//   grey, 16-bit grey, bilevel  no view: a neutral pixel never passes the
//       filter's chroma gate, so such pages go through untouched.
#ifndef KEL_PAGE_MERGE_H
#define KEL_PAGE_MERGE_H

#include "BitmapBuffer.h"
#include "BitmapMetadata.h"

#include <memory>
#include <string>

namespace kel {

// A copy of image's metadata (null when it has none).
SBitmapMetadata* kelCopyMetadata(const BitmapBuffer& image);

// Whether the page has colour for the plug-ins to work on.
bool kelHasColourView(const BitmapBuffer& page);

// The 24-bit RGB view of page (its geometry and resolution, no metadata);
// null when the page has no colour. Throws std::bad_alloc.
std::unique_ptr<BitmapBuffer> kelMakeRgbView(const BitmapBuffer& page);

// Merges result (the commands' output for view) into page. Returns null when
// the page took the result in place, else the page's replacement (which
// carries the page's metadata); *warning gets what had to change, or stays
// empty. False, with *warning saying why, when view or result do not fit.
bool kelMergeFiltered(BitmapBuffer& page, const BitmapBuffer& view, const BitmapBuffer& result,
                      std::unique_ptr<BitmapBuffer>* replacement, std::string* warning);

} // namespace kel

#endif // KEL_PAGE_MERGE_H
