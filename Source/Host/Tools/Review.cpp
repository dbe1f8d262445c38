/*
 * Turns the outcome of a batch into an HTML page with pictures. One half compares an input with
 * its output and saves a reduced mask and two enlarged crops; LuaWriteReviewImages offers this to
 * Lua and returns the facts as a table. The other half takes such facts back as JSON in
 * AddReviewStep, gathers them in SReviewEntry records, and WriteReviewPage sorts and renders
 * these. The halves meet in the field names and the picture names, which must agree on both sides.
 * File names, messages and step texts go through HtmlEscape before they reach the page.
 */
#include "Review.h"

#include "DefringePlan.h"
#include "DefringeProtocol.h"
#include "ImageIO.h"
#include "LuaBitmap.h"
#include "Mask.h"

extern "C" {
#include <lauxlib.h>
}

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <set>
#include <sstream>

namespace kel {
namespace tools {

namespace {

// The same blue as the legend's swatch in EmitPage, #0066ff; change both together.
const unsigned char c_aFrame[3] = {0, 102, 255};

// The precondition for walking two images side by side in steps of three bytes. MakeThumbnail
// relies on it without testing it again, so their callers have to test first.
bool Comparable(const BitmapBuffer& before, const BitmapBuffer& after)
{
    return before.Format() == eImageFormatRGB24 && after.Format() == eImageFormatRGB24 &&
           before.Width() == after.Width() && before.Height() == after.Height();
}

bool Differs(const unsigned char* a, const unsigned char* b)
{
    return a[0] != b[0] || a[1] != b[1] || a[2] != b[2];
}

std::unique_ptr<BitmapBuffer> NewRGB(unsigned width, unsigned height)
{
    return std::make_unique<BitmapBuffer>(
        width, height, static_cast<unsigned>(BitmapBuffer::DefaultStride(width, eImageFormatRGB24)),
        eImageFormatRGB24, 0, 0, nullptr, false);
}

// The page reduced by scale in both directions: a block with a changed pixel
// becomes magenta, so that a single correction still shows; the others are
// their mean luminance, dimmed. A blue frame runs just outside the region.
std::unique_ptr<BitmapBuffer> MakeThumbnail(const BitmapBuffer& before, const BitmapBuffer& after,
                                            const SReviewRegion& region, unsigned scale)
{
    const unsigned width = before.Width(), height = before.Height();
    // Rounds up, so that a partial block at the right or bottom edge gets its own pixel: a width
    // of 1000 at scale 3 gives 334, the last block being one pixel wide. No block is empty, which
    // keeps the division by vCount below defined.
    const unsigned tw = (width + scale - 1) / scale, th = (height + scale - 1) / scale;
    auto thumb = NewRGB(tw, th);
    std::vector<uint64_t> vLuminance(tw);
    std::vector<uint32_t> vCount(tw);
    std::vector<char> vChanged(tw);
    for (unsigned ty = 0; ty < th; ++ty) {
        std::fill(vLuminance.begin(), vLuminance.end(), 0);
        std::fill(vCount.begin(), vCount.end(), 0);
        std::fill(vChanged.begin(), vChanged.end(), 0);
        const unsigned yEnd = std::min(height, (ty + 1) * scale);
        for (unsigned y = ty * scale; y < yEnd; ++y) {
            const unsigned char* b = before.Row(y);
            const unsigned char* a = after.Row(y);
            // x is not reset per block: it runs on across the row together with a and b, so each
            // block starts where the one before it ended.
            for (unsigned tx = 0, x = 0; tx < tw; ++tx) {
                const unsigned xEnd = std::min(width, x + scale);
                uint64_t luminance = 0;  // thousandths
                bool changed = false;
                // Adds the block's width on each of its rows, which ends as its area, also for
                // blocks cut off at the page's edge.
                vCount[tx] += xEnd - x;
                for (; x < xEnd; ++x, a += 3, b += 3) {
                    luminance += 299u * b[0] + 587u * b[1] + 114u * b[2];
                    changed |= Differs(a, b);
                }
                vLuminance[tx] += luminance;
                vChanged[tx] |= changed;
            }
        }
        unsigned char* t = thumb->Row(ty);
        for (unsigned tx = 0; tx < tw; ++tx, t += 3) {
            // Dividing once by the whole area keeps the rounding to a single step. For a 2 by 2
            // block of three white pixels and a black one the sum is 765000, divided by 4000 this
            // is 191, and MaskGrey makes it 231.
            if (vChanged[tx])
                std::memcpy(t, c_aMaskChanged, 3);
            else
                t[0] = t[1] = t[2] =
                    MaskGrey(static_cast<unsigned>(vLuminance[tx] / (1000u * uint64_t(vCount[tx]))));
        }
    }
    // Two pixels wide, so that it shows on a small thumbnail.
    for (long ring = 1; region.nChanged > 0 && ring <= 2; ++ring) {
        // Signed, because a region at the left or top edge puts the frame at -1 and -2, where
        // unsigned values would wrap around. At scale 4 a region from 100 to 227 covers thumbnail
        // columns 25 to 56, so its rings run through 24 and 57, then 23 and 58.
        const long x0 = static_cast<long>(region.nX / scale) - ring;
        const long y0 = static_cast<long>(region.nY / scale) - ring;
        const long x1 = static_cast<long>((region.nX + region.nWidth - 1) / scale) + ring;
        const long y1 = static_cast<long>((region.nY + region.nHeight - 1) / scale) + ring;
        // Drops the points beyond the thumbnail, so a region at the page's edge loses that side of
        // its frame. The frame is drawn last and covers magenta blocks that lie under it.
        auto plot = [&](long x, long y) {
            if (x >= 0 && y >= 0 && x < static_cast<long>(tw) && y < static_cast<long>(th))
                std::memcpy(thumb->Row(static_cast<unsigned>(y)) + 3 * x, c_aFrame, 3);
        };
        for (long x = x0; x <= x1; ++x) {
            plot(x, y0);
            plot(x, y1);
        }
        for (long y = y0; y <= y1; ++y) {
            plot(x0, y);
            plot(x1, y);
        }
    }
    return thumb;
}

// The region of image, every pixel repeated zoom times in both directions.
std::unique_ptr<BitmapBuffer> Enlarge(const BitmapBuffer& image, const SReviewRegion& region,
                                      unsigned zoom)
{
    // The region must lie inside the image; nothing here clips it. Integer division picks the
    // source pixel, so at zoom 4 the columns 0 to 3 all copy source column 0 and no colours are
    // mixed.
    auto crop = NewRGB(region.nWidth * zoom, region.nHeight * zoom);
    for (unsigned y = 0; y < crop->Height(); ++y) {
        const unsigned char* source = image.Row(region.nY + y / zoom) + 3 * region.nX;
        unsigned char* c = crop->Row(y);
        for (unsigned x = 0; x < crop->Width(); ++x, c += 3)
            std::memcpy(c, source + 3 * (x / zoom), 3);
    }
    return crop;
}

// Writes *error only on failure; error must not be null.
bool SavePng(const BitmapBuffer& image, const std::string& path, std::string* error)
{
    imageio::SSaveOptions options;
    options.eType = imageio::eFileTypePNG;
    imageio::SImageIOError failure;
    if (imageio::SaveImage(image, path, options, &failure))
        return true;
    *error = failure.sMessage;
    return false;
}

// Letters, digits, '-', '_' and '.', not first: safe as a file name and in a URL.
bool PlainName(const char* name)
{
    // Refusing a leading dot also rules out "." and "..", and a slash is not among the allowed
    // characters, so a name cannot lead out of the directory it is joined to.
    if (*name == '\0' || *name == '.')
        return false;
    for (; *name; ++name)
        if (!(std::isalnum(static_cast<unsigned char>(*name)) || *name == '-' || *name == '_' ||
              *name == '.'))
            return false;
    return true;
}

// ---- the page ----

void AppendUtf8(std::string& out, unsigned code)
{
    // Expects a code point up to 0x10FFFF that is no surrogate and does not check it; the JSON
    // reader refuses lone surrogates before it calls. For example 0x2421 takes the three-byte
    // branch and gives E2 90 A1.
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The length of the well-formed UTF-8 sequence at p (p < end, *p >= 0x80),
// or 0 when there is none.
size_t Utf8Length(const unsigned char* p, const unsigned char* end)
{
    const unsigned char c = p[0];
    size_t n = 0;
    // The narrower ranges shut out what a continuation test alone would let through: E0 and F0
    // with a low second byte would be overlong forms, and F4 above 8F would pass 0x10FFFF. C0, C1
    // and F5 upwards cannot start a sequence at all.
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0)
            lo = 0xA0;
        else if (c == 0xED)
            hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    // The length is tested first, so that p[1] is not read when the text ends after the lead byte.
    if (static_cast<size_t>(end - p) < n || p[1] < lo || p[1] > hi)
        return 0;
    for (size_t i = 2; i < n; ++i)
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    return n;
}

// 1234567 as "1 234 567", with narrow no-break spaces.
std::string Grouped(uint64_t value)
{
    std::string digits = std::to_string(value), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A space goes in where the number of digits still to come is a multiple of three: for
        // 1234567 before index 1, with six left, and index 4, with three left.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += "\u202F";
        out += digits[i];
    }
    return out;
}

std::string Fixed(double value, int decimals)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

double Share(const SReviewEntry& e)
{
    // An entry without pixels counts as 0. Dividing zero by zero would give a NaN, which compares
    // inconsistently and would break the sort in EmitPage.
    return e.nPixels ? static_cast<double>(e.nChanged) / static_cast<double>(e.nPixels) : 0.0;
}

// Failed, cancelled, written, skipped.
int Rank(EReviewStatus status)
{
    // The sort order is kept apart from the enum's own values, which EmitPage uses as an index
    // into its counts.
    switch (status) {
    case eReviewFailed: return 0;
    case eReviewCancelled: return 1;
    case eReviewWritten: return 2;
    default: return 3;
    }
}

// Besides being shown as text, these words complete the CSS classes "row-..." and "st-..." in
// AppendRow, so a changed word needs the same change in c_szStyle.
const char* StatusName(EReviewStatus status)
{
    switch (status) {
    case eReviewWritten: return "written";
    case eReviewFailed: return "failed";
    case eReviewCancelled: return "cancelled";
    default: return "skipped";
    }
}

// Embedded in the page, which therefore needs no files besides its pictures. Of the two
// image-rendering values a browser applies the last one it knows; both keep the enlarged pixels
// from being smoothed.
const char* const c_szStyle = R"CSS(
:root { color-scheme: light; }
body { margin: 18px 22px; font: 14px/1.4 system-ui, sans-serif; color: #1c1e21; background: #f4f4f1; }
h1 { font-size: 21px; margin: 0 0 6px; }
.totals { font-size: 16px; margin: 0 0 4px; }
.totals b { font-weight: 650; }
.totals .bad { color: #b71c1c; }
.legend { color: #555; margin: 0 0 14px; }
.swatch { display: inline-block; width: 11px; height: 11px; vertical-align: -1px; margin-right: 3px; }
table { border-collapse: collapse; background: #fff; box-shadow: 0 1px 3px rgba(0, 0, 0, .18); }
th, td { padding: 7px 9px; border-bottom: 1px solid #e3e3e3; vertical-align: top; text-align: left; }
th { position: sticky; top: 0; z-index: 1; background: #2f343b; color: #fff; font-weight: 600; white-space: nowrap; }
td.n, td.num { text-align: right; white-space: nowrap; font-variant-numeric: tabular-nums; }
td.n { color: #888; }
.name { font-weight: 600; overflow-wrap: anywhere; max-width: 24em; }
.sub { color: #666; font-size: 12px; overflow-wrap: anywhere; max-width: 24em; }
.status { display: inline-block; padding: 1px 8px; border-radius: 9px; font-size: 12px; font-weight: 700; color: #fff; }
.st-written { background: #2e7d32; }
.st-failed { background: #c62828; }
.st-cancelled { background: #e65100; }
.st-skipped { background: #757575; }
tr.row-failed td { background: #fdecea; }
tr.row-cancelled td { background: #fff3e0; }
td.message { color: #8e0000; font-weight: 600; overflow-wrap: anywhere; max-width: 48em; }
.step { margin-bottom: 4px; max-width: 22em; }
.step b { font-weight: 650; }
.crops { display: flex; gap: 8px; }
figure { margin: 0; }
figcaption { font-size: 12px; color: #555; text-align: center; }
img { display: block; border: 1px solid #c8c8c8; background: #fff;
      image-rendering: crisp-edges; image-rendering: pixelated; }
img.broken { outline: 3px solid #c62828; min-width: 40px; min-height: 40px; }
.none { color: #888; font-style: italic; }
a { color: inherit; }
)CSS";

// Marks the page once everything is in: data-images="loaded N" on the body,
// or "broken N" when pictures failed ("waiting N": lazy ones not yet
// scrolled to). A picture that fails to load gets a red outline.
const char* const c_szScript = R"JS(
document.addEventListener("error", function (event) {
  if (event.target.tagName === "IMG") event.target.className += " broken";
}, true);
addEventListener("load", function () {
  var images = document.images, loaded = 0, broken = 0, waiting = 0;
  for (var i = 0; i < images.length; ++i) {
    if (!images[i].complete) ++waiting;
    else if (images[i].naturalWidth > 0) ++loaded;
    else ++broken;
  }
  document.body.setAttribute("data-images", broken ? "broken " + broken
    : "loaded " + loaded + (waiting ? ", waiting " + waiting : ""));
});
)JS";

// Rows after these load their pictures as they are scrolled to: a batch of
// thousands of pages stays a page one can open.
constexpr size_t c_nEagerRows = 40;

void AppendImage(std::ostringstream& out, const std::string& src, unsigned width, unsigned height,
                 const std::string& alt, bool lazy)
{
    // The fixed width and height let the browser reserve the room beforehand, so that rows don't
    // jump when lazy pictures arrive. The closing quote of alt is part of both endings.
    out << "<img src=\"" << HtmlEscape(src) << "\" width=\"" << width << "\" height=\"" << height
        << "\" alt=\"" << HtmlEscape(alt) << (lazy ? "\" loading=\"lazy\">" : "\">");
}

void AppendSteps(std::ostringstream& out, const std::vector<SReviewStep>& steps)
{
    for (const SReviewStep& step : steps) {
        out << "<div class=\"step\"><b>" << HtmlEscape(step.sName) << "</b>";
        if (!step.sSummary.empty())
            out << " " << HtmlEscape(step.sSummary);
        if (!step.vFields.empty()) {
            out << "<div class=\"sub\">";
            // Joins the fields in the order of the JSON text, as in "radius 3; passes 2".
            for (size_t i = 0; i < step.vFields.size(); ++i)
                out << (i ? "; " : "") << HtmlEscape(step.vFields[i].first) << " "
                    << HtmlEscape(step.vFields[i].second);
            out << "</div>";
        }
        out << "</div>";
    }
}

// Writes one row of eight cells, matching the header in EmitPage. number is the row's place after
// sorting, counted from 1, and not the file's place in the batch. An entry without pictures fills
// the last two columns with one cell for its message.
void AppendRow(std::ostringstream& out, size_t number, const SReviewEntry& e)
{
    const char* status = StatusName(e.eStatus);
    out << "<tr class=\"row-" << status << "\"><td class=\"n\">" << number << "</td>";
    out << "<td><div class=\"name\">" << HtmlEscape(e.sInput) << "</div>";
    // Only a written output is linked. For another status the name is still shown, but as plain
    // text.
    if (!e.sOutputLink.empty() && e.eStatus == eReviewWritten)
        out << "<div class=\"sub\">&rarr; <a href=\"" << HtmlEscape(e.sOutputLink) << "\">"
            << HtmlEscape(e.sOutput) << "</a></div>";
    else if (!e.sOutput.empty())
        out << "<div class=\"sub\">&rarr; " << HtmlEscape(e.sOutput) << "</div>";
    out << "</td><td><span class=\"status st-" << status << "\">" << status << "</span></td>";
    out << "<td class=\"num\">";
    if (e.nDpi > 0) {
        out << e.nDpi;
        if (!e.sDpiSource.empty())
            out << "<div class=\"sub\">" << HtmlEscape(e.sDpiSource) << "</div>";
    } else {
        out << "&ndash;";
    }
    out << "</td><td class=\"num\">";
    // For a file that was not written a dash stands here, since a count of 0 would read as a
    // finished page without corrections.
    if (e.eStatus == eReviewWritten) {
        out << Grouped(e.nChanged) << "<div class=\"sub\">" << Fixed(100.0 * Share(e), 2)
            << " %";
        if (e.dSeconds > 0)
            out << " &middot; " << Fixed(e.dSeconds, 1) << " s";
        out << "</div>";
    } else {
        out << "&ndash;";
    }
    out << "</td><td>";
    AppendSteps(out, e.vSteps);
    out << "</td>";
    // e.images is used only when bImages is set. An empty message is replaced by the status word,
    // so that the wide cell is not blank.
    if (!e.bImages) {
        const std::string message = e.sMessage.empty() ? std::string(status) : e.sMessage;
        out << "<td colspan=\"2\" class=\"" << (e.eStatus == eReviewWritten ? "none" : "message")
            << "\">" << HtmlEscape(message) << "</td></tr>\n";
        return;
    }
    const SReviewImages& im = e.images;
    // Rows 1 to 40 load at once, row 41 is the first lazy one.
    const bool lazy = number > c_nEagerRows;
    out << "<td>";
    AppendImage(out, im.sMask, im.nMaskWidth, im.nMaskHeight, "changes in " + e.sInput, lazy);
    out << "</td><td>";
    // WriteReviewImages saves no crops when nothing changed. Testing one name is enough, because
    // ReviewImagesFromJson accepts the two names only together.
    if (im.sBefore.empty()) {
        out << "<span class=\"none\">nothing changed</span>";
    } else {
        out << "<div class=\"crops\"><figure>";
        AppendImage(out, im.sBefore, im.nCropWidth, im.nCropHeight, "input", lazy);
        out << "<figcaption>input</figcaption></figure><figure>";
        AppendImage(out, im.sAfter, im.nCropWidth, im.nCropHeight, "output", lazy);
        out << "<figcaption>output</figcaption></figure></div><div class=\"sub\">"
            << Grouped(im.region.nChanged) << " of " << im.region.nWidth << " &times; "
            << im.region.nHeight << " px at (" << im.region.nX << ", " << im.region.nY
            << "), enlarged " << im.nZoom << "&times;</div>";
    }
    if (!e.sMessage.empty())
        out << "<div class=\"sub\">" << HtmlEscape(e.sMessage) << "</div>";
    out << "</td></tr>\n";
}

} // namespace

// Finds the position of a window that covers the most changed pixels. Moving the window by one
// column or one row updates running counts instead of counting its area again, so the time grows
// with the size of the image and hardly with that of the window.
SReviewRegion FindMostChangedRegion(const BitmapBuffer& before, const BitmapBuffer& after,
                                    unsigned windowWidth, unsigned windowHeight)
{
    SReviewRegion best;
    const unsigned width = before.Width(), height = before.Height();
    if (!Comparable(before, after) || width == 0 || height == 0 || windowWidth == 0 ||
        windowHeight == 0)
        return best;
    // A window larger than the image shrinks to it; then the loops below stop at their first
    // position.
    const unsigned w = std::min(windowWidth, width), h = std::min(windowHeight, height);
    best.nWidth = w;
    best.nHeight = h;
    // columns[x]: changed pixels of column x within the window's rows; the
    // rows slide down one at a time, the window across each set of rows.
    // The rows in the window keep their changes in a ring, so that every
    // pixel is compared once.
    std::vector<uint32_t> columns(width, 0);
    std::vector<unsigned char> ring(static_cast<size_t>(h) * width);
    const auto enter = [&](unsigned y) {
        // Row y lives in slot y % h. With h = 3 the rows 0, 1 and 2 fill slots 0, 1 and 2, and row
        // 3 takes slot 0 again once row 0 has left.
        unsigned char* f = &ring[static_cast<size_t>(y % h) * width];
        const unsigned char* b = before.Row(y);
        const unsigned char* a = after.Row(y);
        for (unsigned x = 0; x < width; ++x, a += 3, b += 3) {
            f[x] = Differs(a, b);
            columns[x] += f[x];
        }
    };
    const auto leave = [&](unsigned y) {
        // Takes away just what enter added for this row, so y must still be in the ring; columns
        // cannot fall below zero then.
        const unsigned char* f = &ring[static_cast<size_t>(y % h) * width];
        for (unsigned x = 0; x < width; ++x)
            columns[x] -= f[x];
    };
    // Fills the first window; h is at most the height, so these rows exist.
    for (unsigned y = 0; y < h; ++y)
        enter(y);
    for (unsigned top = 0;; ++top) {
        uint64_t sum = 0;
        for (unsigned x = 0; x < w; ++x)
            sum += columns[x];
        for (unsigned left = 0;; ++left) {
            // Only a larger sum replaces the best, so of equal windows the topmost wins, and
            // within a row the leftmost.
            if (sum > best.nChanged) {
                best.nX = left;
                best.nY = top;
                best.nChanged = sum;
            }
            // Leaves before columns[left + w] would be read past the end: for width 5 and w = 3
            // the positions are 0, 1 and 2.
            if (left + w >= width)
                break;
            sum += columns[left + w];
            sum -= columns[left];
        }
        if (top + h >= height)
            break;
        leave(top);  // before its place in the ring is taken
        enter(top + h);
    }
    return best;
}

// Builds a name that PlainName accepts: a number, then the cleaned file name. The number comes
// from the index and keeps files of the same name from different folders apart. Index 0 with
// "/scans/page 1.tif" gives "0001-page_1"; from the ten-thousandth file on the number just grows
// longer.
std::string ReviewStem(size_t index, const std::string& input)
{
    char number[32];
    std::snprintf(number, sizeof number, "%04zu", index + 1);
    // Without a slash find_last_of returns npos, and adding 1 wraps to 0, which takes the whole
    // string.
    std::string name = input == "-" ? "stdin" : input.substr(input.find_last_of('/') + 1);
    const std::string::size_type dot = name.rfind('.');
    // Cuts only the last extension, so "a.tar.gz" becomes "a_tar". A dot in first place is no
    // extension: ".scan" keeps its text and becomes "_scan".
    if (dot != std::string::npos && dot > 0)
        name.erase(dot);
    std::string plain;
    for (const char c : name) {
        if (plain.size() >= 48)
            break;
        plain += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
    }
    // A path that ends in a slash leaves no name; the number alone then serves as the stem.
    return plain.empty() ? number : std::string(number) + "-" + plain;
}

// Removes the pictures of the given stems, the finished ones as well as temporary files left by an
// interrupted save. Results of unlink are ignored, since a picture that was never written is no
// error here.
void DiscardReviewImages(const std::string& dir, const std::vector<std::string>& stems)
{
    static const char* const c_aSuffixes[] = {"-mask.png", "-before.png", "-after.png"};
    const std::set<std::string> doomed(stems.begin(), stems.end());
    for (const std::string& stem : doomed)
        for (const char* suffix : c_aSuffixes)
            unlink((dir + "/" + stem + suffix).c_str());
    // The image library writes "." + name + ".XXXXXX" and renames it.
    DIR* d = opendir(dir.c_str());
    if (!d)
        return;
    // Paths are collected first and removed after closedir, so that the directory does not change
    // while it is being read.
    std::vector<std::string> leftovers;
    while (const dirent* e = readdir(d)) {
        const std::string entry = e->d_name;
        // Nine is the shortest possible length: the leading dot, one character of name and the
        // seven of ".XXXXXX". From ".0001-a-mask.png.Ab12Cd" the next step keeps
        // "0001-a-mask.png".
        if (entry.size() < 9 || entry[0] != '.' || entry[entry.size() - 7] != '.')
            continue;
        const std::string name = entry.substr(1, entry.size() - 8);
        for (const char* suffix : c_aSuffixes) {
            const size_t n = std::strlen(suffix);
            // The rest before the suffix must equal a stem exactly, so discarding "0001-a" does
            // not touch the files of "0001-ab".
            if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0 &&
                doomed.count(name.substr(0, name.size() - n)))
                leftovers.push_back(dir + "/" + entry);
        }
    }
    closedir(d);
    for (const std::string& path : leftovers)
        unlink(path.c_str());
}

// Saves the mask first, then the crops of the most changed region when there is a change. *images
// is assigned only at the end, so after a failure it still holds what the caller had, and *error
// holds the message.
bool WriteReviewImages(const BitmapBuffer& before, const BitmapBuffer& after,
                       const std::string& dir, const std::string& stem, SReviewImages* images,
                       std::string* error)
{
    if (!Comparable(before, after) || before.Width() == 0 || before.Height() == 0) {
        *error = "the input and the output images do not match";
        return false;
    }
    if (!PlainName(stem.c_str())) {
        *error = stem + ": not a plain file name";
        return false;
    }
    SReviewImages facts;
    facts.region = FindMostChangedRegion(before, after, c_nReviewWindow, c_nReviewWindow);
    const unsigned longest = std::max(before.Width(), before.Height());
    // Rounds up so that the longer side fits the limit: a page one pixel longer than twice the
    // limit gets scale 3. Small pages keep scale 1 and are not enlarged.
    const unsigned scale = std::max(1u, (longest + c_nReviewThumbnail - 1) / c_nReviewThumbnail);
    const auto thumb = MakeThumbnail(before, after, facts.region, scale);
    facts.sMask = stem + "-mask.png";
    facts.nMaskWidth = thumb->Width();
    facts.nMaskHeight = thumb->Height();
    if (!SavePng(*thumb, dir + "/" + facts.sMask, error))
        return false;
    // Without a change the crop names stay empty, which later tells the page to say so.
    if (facts.region.nChanged > 0) {
        const unsigned side = std::max(facts.region.nWidth, facts.region.nHeight);
        // The largest whole factor that keeps the longer side within the crop size, at most 16. A
        // region larger than the crop size would give 0 and is shown at 1. side is not zero, as
        // the images have been found non-empty.
        facts.nZoom = std::clamp(c_nReviewCrop / side, 1u, 16u);
        facts.nCropWidth = facts.region.nWidth * facts.nZoom;
        facts.nCropHeight = facts.region.nHeight * facts.nZoom;
        facts.sBefore = stem + "-before.png";
        facts.sAfter = stem + "-after.png";
        // Remembered for the clean-up, which removes the first crop only if this call has saved
        // it. The second crop is not tried after the first fails, so *error keeps the first
        // message.
        const bool bBefore =
            SavePng(*Enlarge(before, facts.region, facts.nZoom), dir + "/" + facts.sBefore, error);
        if (!bBefore ||
            !SavePng(*Enlarge(after, facts.region, facts.nZoom), dir + "/" + facts.sAfter, error)) {
            // No half set of pictures stays behind.
            unlink((dir + "/" + facts.sMask).c_str());
            if (bBefore)
                unlink((dir + "/" + facts.sBefore).c_str());
            return false;
        }
    }
    *images = facts;
    return true;
}

namespace {

// ---- reading the JSON of a step's fields ----

struct SJson {
    // Tells which field below is in use. Numbers stay as text, so that 64-bit counts lose no
    // digits and integers can be shown as they were written. Members keep their order and their
    // duplicates.
    enum EType { eNull, eBool, eNumber, eString, eArray, eObject } eType = eNull;
    std::string sText;  // number literal, string value, "true" or "false"
    std::vector<SJson> vItems;
    std::vector<std::pair<std::string, SJson>> vMembers;

    // The last of equal names, as JavaScript reads an object.
    const SJson* Member(const char* name) const
    {
        for (auto m = vMembers.rbegin(); m != vMembers.rend(); ++m)
            if (m->first == name)
                return &m->second;
        return nullptr;
    }
};

class CJsonReader {
public:
    // Keeps pointers into text and no copy, so text must outlive the reader.
    CJsonReader(const std::string& text) : m_p(text.data()), m_pEnd(text.data() + text.size()) {}

    // Reads one value and then accepts only white space, so "{} x" fails. When the result is
    // false, *value may be partly filled and is of no use.
    bool Document(SJson* value)
    {
        if (!Value(value, 0))
            return false;
        Space();
        return m_p == m_pEnd;
    }

private:
    // Bounds the recursion of Value and with it the stack; Readable, which recurses over the
    // result, is bounded by the same limit.
    static constexpr int c_nMaxDepth = 32;

    void Space()
    {
        while (m_p < m_pEnd && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r'))
            ++m_p;
    }

    // Moves on only when the whole word matches. What follows is left to the caller: "nullx" fails
    // because x is neither a separator nor the end.
    bool Literal(const char* word)
    {
        const size_t n = std::strlen(word);
        if (static_cast<size_t>(m_pEnd - m_p) < n || std::strncmp(m_p, word, n) != 0)
            return false;
        m_p += n;
        return true;
    }

    bool Hex4(unsigned* code)
    {
        if (m_pEnd - m_p < 4)
            return false;
        *code = 0;
        for (int i = 0; i < 4; ++i, ++m_p) {
            const char c = *m_p;
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0)
                return false;
            *code = *code * 16 + static_cast<unsigned>(digit);
        }
        return true;
    }

    // The caller has seen the opening quote. Characters are appended to *out, so it must start
    // empty.
    bool String(std::string* out)
    {
        ++m_p;  // the opening quote
        while (m_p < m_pEnd && *m_p != '"') {
            const unsigned char c = static_cast<unsigned char>(*m_p);
            if (c < 0x20)
                return false;
            // Bytes from 0x80 on are copied unchecked; malformed UTF-8 is dealt with later, in
            // HtmlEscape.
            if (c != '\\') {
                *out += static_cast<char>(c);
                ++m_p;
                continue;
            }
            // A backslash as the last character fails here, before the escape letter would be read
            // past the end.
            if (++m_p == m_pEnd)
                return false;
            const char e = *m_p++;
            switch (e) {
            case '"': *out += '"'; break;
            case '\\': *out += '\\'; break;
            case '/': *out += '/'; break;
            case 'b': *out += '\b'; break;
            case 'f': *out += '\f'; break;
            case 'n': *out += '\n'; break;
            case 'r': *out += '\r'; break;
            case 't': *out += '\t'; break;
            case 'u': {
                unsigned code = 0;
                if (!Hex4(&code))
                    return false;
                // Characters above 0xFFFF come as two escapes. D83D and DE00 give 0x10000 + (0x3D
                // << 10) + 0x200 = 0x1F600. A half without its partner is refused, since it has no
                // valid UTF-8 form.
                if (code >= 0xD800 && code <= 0xDBFF) {
                    unsigned low = 0;
                    if (!Literal("\\u") || !Hex4(&low) || low < 0xDC00 || low > 0xDFFF)
                        return false;
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                } else if (code >= 0xDC00 && code <= 0xDFFF) {
                    return false;
                }
                AppendUtf8(*out, code);
                break;
            }
            default:
                return false;
            }
        }
        if (m_p == m_pEnd)
            return false;
        ++m_p;
        return true;
    }

    // Checks the form and copies the literal without converting it.
    bool Number(std::string* out)
    {
        const char* start = m_p;
        if (m_p < m_pEnd && *m_p == '-')
            ++m_p;
        const char* digits = m_p;
        while (m_p < m_pEnd && std::isdigit(static_cast<unsigned char>(*m_p)))
            ++m_p;
        // At least one digit is needed here, after the point and after the exponent mark, so "-",
        // "1." and "1e+" fail. Characters that start no value also reach this method through
        // Value's default case and end here.
        if (m_p == digits)
            return false;
        if (m_p < m_pEnd && *m_p == '.') {
            const char* fraction = ++m_p;
            while (m_p < m_pEnd && std::isdigit(static_cast<unsigned char>(*m_p)))
                ++m_p;
            if (m_p == fraction)
                return false;
        }
        if (m_p < m_pEnd && (*m_p == 'e' || *m_p == 'E')) {
            ++m_p;
            if (m_p < m_pEnd && (*m_p == '+' || *m_p == '-'))
                ++m_p;
            const char* exponent = m_p;
            while (m_p < m_pEnd && std::isdigit(static_cast<unsigned char>(*m_p)))
                ++m_p;
            if (m_p == exponent)
                return false;
        }
        out->assign(start, m_p);
        return true;
    }

    // Parses one value and calls itself for the contents of arrays and objects. depth counts the
    // enclosing containers, with 0 for the document's own value.
    bool Value(SJson* value, int depth)
    {
        Space();
        if (m_p == m_pEnd || depth > c_nMaxDepth)
            return false;
        switch (*m_p) {
        case '{': {
            value->eType = SJson::eObject;
            ++m_p;
            Space();
            if (m_p < m_pEnd && *m_p == '}') {
                ++m_p;
                return true;
            }
            for (;;) {
                Space();
                std::string key;
                if (m_p == m_pEnd || *m_p != '"' || !String(&key))
                    return false;
                Space();
                if (m_p == m_pEnd || *m_p++ != ':')
                    return false;
                // The member is added first and then filled in place. The reference stays valid,
                // because the nested call adds only to the new member and not to this vector.
                value->vMembers.emplace_back(std::move(key), SJson());
                if (!Value(&value->vMembers.back().second, depth + 1))
                    return false;
                Space();
                if (m_p == m_pEnd)
                    return false;
                // After a comma the loop demands another member, so a trailing comma fails at the
                // closing brace. In an array the closing bracket likewise fails as a value.
                const char c = *m_p++;
                if (c == '}')
                    return true;
                if (c != ',')
                    return false;
            }
        }
        case '[': {
            value->eType = SJson::eArray;
            ++m_p;
            Space();
            if (m_p < m_pEnd && *m_p == ']') {
                ++m_p;
                return true;
            }
            for (;;) {
                value->vItems.emplace_back();
                if (!Value(&value->vItems.back(), depth + 1))
                    return false;
                Space();
                if (m_p == m_pEnd)
                    return false;
                const char c = *m_p++;
                if (c == ']')
                    return true;
                if (c != ',')
                    return false;
            }
        }
        case '"':
            value->eType = SJson::eString;
            return String(&value->sText);
        case 't':
        case 'f':
            value->eType = SJson::eBool;
            // The text is set from the first letter alone; Literal then checks the whole word, and
            // "tru" makes the document fail.
            value->sText = *m_p == 't' ? "true" : "false";
            return Literal(value->sText.c_str());
        case 'n':
            value->eType = SJson::eNull;
            return Literal("null");
        default:
            value->eType = SJson::eNumber;
            return Number(&value->sText);
        }
    }

    const char* m_p;
    const char* m_pEnd;
};

bool ParseJson(const std::string& text, SJson* value)
{
    // Strings and vectors may throw when memory runs out; that counts as unreadable text.
    try {
        return CJsonReader(text).Document(value);
    } catch (const std::exception&) {
        return false;
    }
}

// A number as people read it: integers as they are, others to four
// significant digits.
std::string ReadableNumber(const std::string& literal)
{
    // Integers skip the conversion to double, which would round large counts. Others are
    // shortened: "0.123456" becomes "0.1235", "2.0" becomes "2" and "1e3" becomes "1000".
    if (literal.find_first_of(".eE") == std::string::npos)
        return literal;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.4g", std::strtod(literal.c_str(), nullptr));
    return buffer;
}

std::string Readable(const SJson& value, bool nested)
{
    switch (value.eType) {
    case SJson::eNull: return "null";
    case SJson::eBool: return value.sText;
    case SJson::eNumber: return ReadableNumber(value.sText);
    // Quotes appear only inside arrays and objects, where a comma in a string could pass for a
    // separator. A field of its own is shown without them.
    case SJson::eString: return nested ? "\"" + value.sText + "\"" : value.sText;
    case SJson::eArray: {
        std::string out = "[";
        for (size_t i = 0; i < value.vItems.size(); ++i)
            out += (i ? ", " : "") + Readable(value.vItems[i], true);
        return out + "]";
    }
    case SJson::eObject: {
        std::string out = "{";
        for (size_t i = 0; i < value.vMembers.size(); ++i)
            out += (i ? ", " : "") + value.vMembers[i].first + ": " +
                   Readable(value.vMembers[i].second, true);
        return out + "}";
    }
    }
    return "";
}

// Accepts plain digits only, so "-1", "1.0" and "1e3" fail, as do a missing member and a value
// above limit. *out is written only on success.
bool JsonUnsigned(const SJson& object, const char* name, uint64_t limit, uint64_t* out)
{
    const SJson* v = object.Member(name);
    if (!v || v->eType != SJson::eNumber ||
        v->sText.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // strtoull reports overflow through errno and does not clear it on success. With UINT64_MAX as
    // the limit this is the only test that notices a number too large.
    errno = 0;
    const unsigned long long n = std::strtoull(v->sText.c_str(), nullptr, 10);
    if (errno != 0 || n > limit)
        return false;
    *out = n;
    return true;
}

// A missing optional name succeeds and leaves *out as it was. A name that is present must be a
// string accepted by PlainName, optional or not, because it becomes a link on the page.
bool JsonName(const SJson& object, const char* name, bool required, std::string* out)
{
    const SJson* v = object.Member(name);
    if (!v)
        return !required;
    if (v->eType != SJson::eString || !PlainName(v->sText.c_str()))
        return false;
    *out = v->sText;
    return true;
}

} // namespace

// The counterpart of the table built by LuaWriteReviewImages. The ten numbers and the mask's name
// are required, the crops' names are optional, and other members are ignored. *images changes only
// when everything has been read.
bool ReviewImagesFromJson(const std::string& json, SReviewImages* images)
{
    SJson object;
    if (!ParseJson(json, &object) || object.eType != SJson::eObject)
        return false;
    SReviewImages im;
    uint64_t n[11];
    const char* const numbers[] = {"maskwidth", "maskheight", "cropwidth", "cropheight", "zoom",
                                   "x",         "y",          "width",     "height"};
    // The position in numbers is the index in n that the assignments below use; a new name in the
    // middle shifts them. The limit keeps values within 32 bits, so that the casts lose nothing.
    for (size_t i = 0; i < 9; ++i)
        if (!JsonUnsigned(object, numbers[i], 0xFFFFFFFFu, &n[i]))
            return false;
    // The count of changed pixels may exceed 32 bits and is read on its own. One crop without the
    // other is refused, as the page shows them as a pair.
    if (!JsonUnsigned(object, "changed", UINT64_MAX, &n[9]) ||
        !JsonName(object, "mask", true, &im.sMask) ||
        !JsonName(object, "before", false, &im.sBefore) ||
        !JsonName(object, "after", false, &im.sAfter) || im.sBefore.empty() != im.sAfter.empty())
        return false;
    im.nMaskWidth = static_cast<unsigned>(n[0]);
    im.nMaskHeight = static_cast<unsigned>(n[1]);
    im.nCropWidth = static_cast<unsigned>(n[2]);
    im.nCropHeight = static_cast<unsigned>(n[3]);
    im.nZoom = static_cast<unsigned>(n[4]);
    im.region.nX = static_cast<unsigned>(n[5]);
    im.region.nY = static_cast<unsigned>(n[6]);
    im.region.nWidth = static_cast<unsigned>(n[7]);
    im.region.nHeight = static_cast<unsigned>(n[8]);
    im.region.nChanged = n[9];
    *images = im;
    return true;
}

// Turns each member of the object into a field with readable text, in the order of the JSON. An
// empty object gives a step without fields. On failure *step is untouched, which AddReviewStep
// relies on.
bool ReviewStepFromJson(const std::string& name, const std::string& summary,
                        const std::string& json, SReviewStep* step)
{
    SJson object;
    if (!ParseJson(json, &object) || object.eType != SJson::eObject)
        return false;
    SReviewStep s;
    s.sName = name;
    s.sSummary = summary;
    for (const auto& m : object.vMembers)
        s.vFields.emplace_back(m.first, Readable(m.second, false));
    *step = std::move(s);
    return true;
}

void AddReviewStep(SReviewEntry* entry, const std::string& name, const std::string& summary,
                   const std::string& json)
{
    // The step that made the pictures is not listed as a step; it becomes the entry's images. If
    // its JSON cannot be read, bImages is false and the row shows a message in place of the
    // pictures.
    if (name == c_szReviewStep) {
        entry->bImages = ReviewImagesFromJson(json, &entry->images);
        return;
    }
    SReviewStep step;
    // Unreadable fields cost only the fields; the step's name and summary still appear.
    if (!ReviewStepFromJson(name, summary, json, &step)) {
        step.sName = name;
        step.sSummary = summary;
    }
    entry->vSteps.push_back(std::move(step));
}

std::string ReviewTimeNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc;
    char buffer[64];
    // An empty result makes EmitPage leave out the time of the run.
    if (!gmtime_r(&now, &utc) || !std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M UTC", &utc))
        return "";
    return buffer;
}

// Makes a relative URL by dropping the common leading folders and climbing out of the rest of dir.
// From "/a/b/review" to "/a/out/x y.png" only "a" is common, which gives "../../out/x%20y.png".
// Both paths must start from the same place, and ".." within them is not resolved.
std::string ReviewLink(const std::string& dir, const std::string& target)
{
    const std::vector<std::string> from = SplitNonEmpty(dir, '/'), to = SplitNonEmpty(target, '/');
    size_t common = 0;
    // The last part of target is not counted as common, so the link still names something when
    // target is dir itself or a folder above it.
    while (common < from.size() && common + 1 < to.size() && from[common] == to[common])
        ++common;
    std::string path;
    for (size_t i = common; i < from.size(); ++i)
        path += "../";
    for (size_t i = common; i < to.size(); ++i)
        path += to[i] + (i + 1 < to.size() ? "/" : "");
    static const char c_szHex[] = "0123456789ABCDEF";
    std::string url;
    // Encodes byte by byte, so a character of two UTF-8 bytes gives two escapes. A colon is
    // encoded too and cannot make the first part look like a URL scheme.
    for (const char ch : path) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            url += ch;
        } else {
            url += '%';
            url += c_szHex[c >> 4];
            url += c_szHex[c & 15];
        }
    }
    return url;
}

// Serves for text between tags and for values in either kind of quotes. The result is well-formed
// UTF-8 whatever the bytes of a file name are.
std::string HtmlEscape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c >= 0x80) {
            const size_t n = Utf8Length(p, end);
            // Only the one bad byte is replaced, so the reading resumes right after it: C3 41
            // gives the replacement character and then "A".
            if (n == 0) {
                AppendUtf8(out, 0xFFFD);
                ++p;
            } else {
                out.append(reinterpret_cast<const char*>(p), n);
                p += n;
            }
            continue;
        }
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        case 0x7F: AppendUtf8(out, 0x2421); break;
        default:
            // Shows control characters as the symbols that Unicode keeps for them, in the same
            // order from 0x2400: a newline, 0x0A, becomes U+240A. DEL lies outside that row and
            // has its own case above.
            if (c < 0x20)
                AppendUtf8(out, 0x2400 + c);
            else
                out += static_cast<char>(c);
        }
        ++p;
    }
    return out;
}

namespace {

// The page, piece by piece, into sink(text) -> bool: a batch of many
// thousand files never has its whole page in memory.
template <typename TSink>
bool EmitPage(const std::vector<SReviewEntry>& entries, const std::string& generated,
              double wallSeconds, TSink&& sink)
{
    // Indexes are sorted instead of the entries, which are constant here and costly to copy.
    std::vector<size_t> order(entries.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // The share comes before the count: 50 of 1000 pixels, 5 %, precede 400 of 10000, 4 %. Entries
    // equal in everything keep the batch's order, as the sort is stable.
    std::stable_sort(order.begin(), order.end(), [&entries](size_t i, size_t j) {
        const SReviewEntry& a = entries[i];
        const SReviewEntry& b = entries[j];
        if (Rank(a.eStatus) != Rank(b.eStatus))
            return Rank(a.eStatus) < Rank(b.eStatus);
        if (Share(a) != Share(b))
            return Share(a) > Share(b);
        if (a.nChanged != b.nChanged)
            return a.nChanged > b.nChanged;
        return a.sInput < b.sInput;
    });
    size_t counts[4] = {0, 0, 0, 0};
    uint64_t changed = 0, pixels = 0, touched = 0;
    double seconds = 0;
    for (const SReviewEntry& e : entries) {
        // The status is the index, so the enum's values must stay within 0..3.
        ++counts[e.eStatus];
        // Only written files enter the sums; pixels of failed ones would lower the share of
        // corrected pixels.
        if (e.eStatus == eReviewWritten) {
            changed += e.nChanged;
            pixels += e.nPixels;
            touched += e.nChanged > 0;
            seconds += e.dSeconds;
        }
    }
    std::ostringstream out;
    const char* const files = entries.size() == 1 ? " file" : " files";
    out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        << "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        << "<title>defringe review: " << entries.size() << files << "</title>\n<style>"
        << c_szStyle << "</style>\n<script>" << c_szScript
        << "</script>\n</head>\n<body>\n<h1>defringe review</h1>\n";
    out << "<p class=\"totals\"><b>" << entries.size() << files << ":</b> "
        << counts[eReviewWritten] << " written, <span"
        << (counts[eReviewFailed] ? " class=\"bad\"><b>" : "><b>") << counts[eReviewFailed]
        << " failed</b></span>";
    if (counts[eReviewCancelled])
        out << ", " << counts[eReviewCancelled] << " cancelled";
    if (counts[eReviewSkipped])
        out << ", " << counts[eReviewSkipped] << " skipped";
    out << " &middot; " << Grouped(changed) << " pixels corrected ("
        << Fixed(pixels ? 100.0 * changed / pixels : 0.0, 2) << " %) on " << touched << " of "
        << counts[eReviewWritten] << (counts[eReviewWritten] == 1 ? " file" : " files");
    // A negative value means that the elapsed time is not known, and the sum of the files' times
    // stands in. The two differ when jobs overlap: four files of 3 s in two jobs sum to 12 s but
    // may take 6 s.
    if (wallSeconds >= 0)
        seconds = wallSeconds;
    if (seconds > 0)
        out << " &middot; " << Fixed(seconds, 1) << " s";
    out << "</p>\n<p class=\"legend\">Failed files first, then the largest share of corrected "
           "pixels. Masks: corrected pixels in <span class=\"swatch\" "
           "style=\"background:#f0f\"></span>magenta, the enlarged region framed in <span "
           "class=\"swatch\" style=\"background:#0066ff\"></span>blue.";
    if (!generated.empty())
        out << " Run " << HtmlEscape(generated) << ".";
    out << "</p>\n<table>\n<thead><tr><th>#</th><th>File</th><th>Status</th><th>dpi</th>"
           "<th>Corrected</th><th>Steps</th><th>Changes</th><th>Most-changed region</th>"
           "</tr></thead>\n<tbody>\n";
    for (size_t i = 0; i < order.size(); ++i) {
        AppendRow(out, i + 1, entries[order[i]]);
        // Tested after each row, so a piece exceeds 64 KiB by no more than its last row. Emptying
        // the stream also sets its position back, and the next piece counts from zero.
        if (out.tellp() > 65536) {
            if (!sink(out.str()))
                return false;
            out.str(std::string());
        }
    }
    out << "</tbody>\n</table>\n</body>\n</html>\n";
    return sink(out.str());
}

} // namespace

// This sink accepts every piece, so EmitPage's result needs no test.
std::string MakeReviewPage(const std::vector<SReviewEntry>& entries, const std::string& generated,
                           double wallSeconds)
{
    std::string page;
    EmitPage(entries, generated, wallSeconds, [&page](const std::string& text) {
        page += text;
        return true;
    });
    return page;
}

// Writes the page to a temporary file in the same directory and renames it over index.html. A
// browser thus finds either the previous page or the complete new one, and a failure leaves the
// previous page in place.
bool WriteReviewPage(const std::string& dir, const std::vector<SReviewEntry>& entries,
                     const std::string& generated, std::string* error, double wallSeconds)
{
    const std::string target = dir + "/index.html";
    std::string temp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temp = dir + "/.index.html." + std::to_string(getpid()) + "." + std::to_string(attempt) +
               ".tmp";
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a name already taken is worth another attempt. After any other error errno stays as
        // open set it, for the message below.
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        *error = target + ": " + std::strerror(errno);
        return false;
    }
    int failure = 0;
    try {
        EmitPage(entries, generated, wallSeconds, [fd, &failure](const std::string& text) {
            // Zero means success; any other result is reported below as an errno value. Returning
            // false stops EmitPage at the first failed piece.
            failure = WriteAll(fd, text);
            return failure == 0;
        });
    } catch (const std::exception&) {
        failure = ENOMEM;
    }
    // close can report a write error that came late, so it is checked before the rename. An
    // earlier failure keeps its own code.
    if (close(fd) != 0 && failure == 0)
        failure = errno;
    if (failure == 0 && rename(temp.c_str(), target.c_str()) != 0)
        failure = errno;
    if (failure != 0) {
        unlink(temp.c_str());
        *error = target + ": " + std::strerror(failure);
        return false;
    }
    return true;
}

namespace {

// What LuaWriteReviewImages pushes: plain data only, so that a Lua error on
// pushing leaves no C++ object behind.
struct SReviewResult {
    bool bOk = false;
    SReviewRegion region;
    unsigned nZoom = 0;
    bool bCrops = false;
    unsigned anSize[4] = {0, 0, 0, 0};  // mask and crop width and height
    // Of fixed size for the same reason; a longer message is cut.
    char szError[1024] = {};
};

void WriteFor(const BitmapBuffer& before, const BitmapBuffer& after, const char* dir,
              const char* stem, SReviewResult* result)
{
    // A C++ exception must not pass through Lua's C frames, so it ends here as a message. The
    // strings and the SReviewImages are gone when this function returns.
    try {
        SReviewImages images;
        std::string error;
        result->bOk = WriteReviewImages(before, after, dir, stem, &images, &error);
        if (result->bOk) {
            result->region = images.region;
            result->nZoom = images.nZoom;
            result->bCrops = !images.sBefore.empty();
            result->anSize[0] = images.nMaskWidth;
            result->anSize[1] = images.nMaskHeight;
            result->anSize[2] = images.nCropWidth;
            result->anSize[3] = images.nCropHeight;
        } else {
            std::snprintf(result->szError, sizeof result->szError, "%s", error.c_str());
        }
    } catch (const std::exception&) {
        result->bOk = false;
        std::snprintf(result->szError, sizeof result->szError, "%s/%s: not enough memory",
                      dir, stem);
    }
}

void SetNumber(lua_State* L, const char* name, double value)
{
    lua_pushnumber(L, value);
    // The table was on top before the number was pushed, so it is now at -2; setfield takes the
    // number off again.
    lua_setfield(L, -2, name);
}

} // namespace

// Takes the two images, the directory and the stem. Returns the table of facts, or nil and a
// message when saving fails; wrong arguments raise a Lua error instead.
int LuaWriteReviewImages(lua_State* L)
{
    const BitmapBuffer* before = kel::lua::ToImage(L, 1);
    const BitmapBuffer* after = kel::lua::ToImage(L, 2);
    // Must precede the check of the second image, which dereferences before.
    luaL_argcheck(L, before != nullptr && before->Format() == eImageFormatRGB24, 1,
                  "24-bit RGB image expected");
    luaL_argcheck(L, after != nullptr && Comparable(*before, *after), 2,
                  "24-bit RGB image of the size of #1 expected");
    const char* dir = luaL_checkstring(L, 3);
    const char* stem = luaL_checkstring(L, 4);
    // The last check that can raise an error on the arguments. Such an error may jump out without
    // running destructors, so no object that needs one exists in this function.
    luaL_argcheck(L, PlainName(stem), 4, "plain file name stem expected");
    SReviewResult result;
    WriteFor(*before, *after, dir, stem, &result);
    if (!result.bOk) {
        lua_pushnil(L);
        lua_pushstring(L, result.szError);
        return 2;
    }
    // Room for ten numbers and three names; without crops two places stay unused.
    lua_createtable(L, 0, 13);
    SetNumber(L, "maskwidth", result.anSize[0]);
    SetNumber(L, "maskheight", result.anSize[1]);
    SetNumber(L, "cropwidth", result.anSize[2]);
    SetNumber(L, "cropheight", result.anSize[3]);
    SetNumber(L, "x", result.region.nX);
    SetNumber(L, "y", result.region.nY);
    SetNumber(L, "width", result.region.nWidth);
    SetNumber(L, "height", result.region.nHeight);
    SetNumber(L, "changed", static_cast<double>(result.region.nChanged));
    SetNumber(L, "zoom", result.nZoom);
    // The names are built again from the stem and must match those of WriteReviewImages and the
    // suffixes in DiscardReviewImages.
    lua_pushfstring(L, "%s-mask.png", stem);
    lua_setfield(L, -2, "mask");
    // Leaving both names out is how the reader of the table learns that nothing changed.
    if (result.bCrops) {
        lua_pushfstring(L, "%s-before.png", stem);
        lua_setfield(L, -2, "before");
        lua_pushfstring(L, "%s-after.png", stem);
        lua_setfield(L, -2, "after");
    }
    return 1;
}

} // namespace tools
} // namespace kel
