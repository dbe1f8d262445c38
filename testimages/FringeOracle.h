// The plain whole-image implementation of the fringe correction: the oracle
// the filter is tested against, and its peer in the benchmarks.
//
// It works on the complete image in memory with direct loops, without rings,
// lag or bands, and follows the rules of the correction literally (every
// sample converted to doubles, extremes truncated at every update, full
// sorts).
#ifndef FRINGE_ORACLE_H
#define FRINGE_ORACLE_H

#include "FringeTestImages.h"

namespace fringetest {

// The filtered image; with bProtectColour, the variant in which a dark
// sample counts only when its own chroma is below the coloured threshold.
SImage ReferenceFilter(const SImage& input, unsigned resolution, bool bProtectColour = false);

} // namespace fringetest

#endif // FRINGE_ORACLE_H
