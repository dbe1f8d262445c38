// The review page of a defringe batch: DIR/index.html with one row per file,
// a thumbnail of what changed and the most-changed region of the page, input
// beside output, enlarged without smoothing.
//
// The worker writes a file's pictures (it holds both images); the parent
// collects every file's facts and writes the page once, at the end. The page
// is self-contained: relative links to the pictures beside it, inline style,
// no fonts or scripts from anywhere else.
#ifndef KEL_TOOLS_REVIEW_H
#define KEL_TOOLS_REVIEW_H

#include "BitmapBuffer.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <lua.h>
}

namespace kel {
namespace tools {

// The window whose content the page shows enlarged, and how much of it changed.
struct SReviewRegion {
    unsigned nX = 0;
    unsigned nY = 0;
    unsigned nWidth = 0;
    unsigned nHeight = 0;
    uint64_t nChanged = 0;
};

// Side of the square window that FindMostChangedRegion looks for, in pixels.
constexpr unsigned c_nReviewWindow = 64;
// Longest side of the change thumbnail and of an enlarged crop, in pixels.
constexpr unsigned c_nReviewThumbnail = 240;
constexpr unsigned c_nReviewCrop = 256;

// The windowWidth x windowHeight window (clipped to the image) that holds
// the most pixels differing between before and after; of equal windows the
// first in reading order. Both must be 24-bit RGB images of one size; for any
// other pair the region is empty. Memory grows with the width only.
SReviewRegion FindMostChangedRegion(const BitmapBuffer& before, const BitmapBuffer& after,
                                    unsigned windowWidth, unsigned windowHeight);

// Removes from dir the pictures of the files with these stems, and what a
// worker that was killed while writing them left behind: for files that did
// not end written, whose pictures the page does not show.
void DiscardReviewImages(const std::string& dir, const std::vector<std::string>& stems);

// What WriteReviewImages wrote, relative to the review folder.
struct SReviewImages {
    std::string sMask;         // the change thumbnail
    unsigned nMaskWidth = 0;
    unsigned nMaskHeight = 0;
    std::string sBefore;       // enlarged crops; empty when nothing changed
    std::string sAfter;
    unsigned nCropWidth = 0;
    unsigned nCropHeight = 0;
    unsigned nZoom = 0;        // image pixels to crop pixels
    SReviewRegion region;
};

// A file name stem for the pictures of file number index (from 0) of a
// batch: unique within the batch, and plain enough for any file system and
// URL ("0007-scan_01"; standard input, "-", is "0001-stdin").
std::string ReviewStem(size_t index, const std::string& input);

// Writes <stem>-mask.png (the page dimmed to grey, changed pixels magenta,
// the region framed in blue, scaled to fit c_nReviewThumbnail) and, when
// something changed, <stem>-before.png and <stem>-after.png (the region of
// each image, enlarged by nearest neighbour to about c_nReviewCrop) into dir.
// Returns false with a message naming the file when the images do not match
// or a picture cannot be written.
bool WriteReviewImages(const BitmapBuffer& before, const BitmapBuffer& after,
                       const std::string& dir, const std::string& stem, SReviewImages* images,
                       std::string* error);

// One row of the page.
enum EReviewStatus { eReviewWritten, eReviewFailed, eReviewCancelled, eReviewSkipped };

struct SReviewStep {
    std::string sName;
    std::string sSummary;
    std::vector<std::pair<std::string, std::string>> vFields;  // name, value as text
};

struct SReviewEntry {
    std::string sInput;
    std::string sOutput;
    std::string sOutputLink;   // the output as a URL relative to the page; empty: none
    EReviewStatus eStatus = eReviewWritten;
    std::string sMessage;      // why it failed, or a warning
    int nDpi = 0;              // the resolution the filter used; 0: unknown
    std::string sDpiSource;    // where it came from ("file", "--dpi", ...)
    uint64_t nChanged = 0;
    uint64_t nPixels = 0;
    double dSeconds = 0;
    std::vector<SReviewStep> vSteps;
    bool bImages = false;
    SReviewImages images;
};

// The table of LuaWriteReviewImages as a JSON object (a step's fields) back
// into facts; false when it is not one of them.
bool ReviewImagesFromJson(const std::string& json, SReviewImages* images);

// A step's report (name, summary, fields as a JSON object) as the page shows
// it: one field per member, nested values as compact text. False when json
// is not an object.
bool ReviewStepFromJson(const std::string& name, const std::string& summary,
                        const std::string& json, SReviewStep* step);

// The name of the step that carries the pictures' facts; the page shows it
// as pictures, not among the steps.
constexpr const char* c_szReviewStep = "review";

// Adds a step's report to entry: the pictures' facts for the review step,
// one more item of the steps column for any other (its summary alone when
// json cannot be read).
void AddReviewStep(SReviewEntry* entry, const std::string& name, const std::string& summary,
                   const std::string& json);

// The present time as the page shows when a batch ran: "2026-12-24 04:05 UTC".
std::string ReviewTimeNow();

// The URL of target relative to folder dir, both absolute paths without "."
// or ".." ("../out/p%2001.png"): every byte but letters, digits, "-._~" and
// "/" percent-encoded.
std::string ReviewLink(const std::string& dir, const std::string& target);

// Text with &, <, >, " and ' as entities, control characters as their
// visible pictures (a line feed as U+240A) and bytes that are not UTF-8 as
// U+FFFD: safe in element content and in quoted attributes.
std::string HtmlEscape(const std::string& text);

// The page for entries: failed and cancelled files first, then the others
// with the largest share of corrected pixels first. generated, when not
// empty, is shown as the time the batch ran; wallSeconds, when not negative,
// as how long it took (else the files' own times, added up).
std::string MakeReviewPage(const std::vector<SReviewEntry>& entries,
                           const std::string& generated, double wallSeconds = -1);

// Writes dir/index.html through a temporary file renamed into place, row by
// row: the whole page is never in memory.
bool WriteReviewPage(const std::string& dir, const std::vector<SReviewEntry>& entries,
                     const std::string& generated, std::string* error, double wallSeconds = -1);

// The worker's Lua function defringe.review(before, after, dir, stem): writes
// the pictures and returns their facts as a table {mask, maskwidth,
// maskheight, before, after, cropwidth, cropheight, zoom, x, y, width, height,
// changed} (no before and after when nothing changed), or nil and a message
// when a picture cannot be written. The worker reports the table as the
// step "review"; ReviewImagesFromJson reads it back in the parent.
int LuaWriteReviewImages(lua_State* L);

} // namespace tools
} // namespace kel

#endif // KEL_TOOLS_REVIEW_H
