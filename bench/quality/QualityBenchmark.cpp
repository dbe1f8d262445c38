// Quality of fringe removal on simulated scans, with and without channel
// registration first.
//
//   bench_quality PAGE_1200DPI.png [--defringe PATH] [--cases a,b,...] [--quick] [--no-timing]
//
// The page (bench/quality/render-page.sh) is rendered at 1200 dpi on white.
// Each case simulates a scanner at 200, 300 or 600 dpi: every plane is
// sampled over its own pixel aperture, red and blue displaced by the case's
// shift (constant, or drifting down the page), then optical blur, a paper
// tone, sensor noise and optionally JPEG q75 with 4:2:0 chroma. The same
// simulation without displacement and noise is the ground truth. For each
// way of cleaning the scan it prints:
//   removed %   excess chroma removed within 2 px of dark neutral strokes,
//               sum over those pixels of max(0, C*ab(image) - C*ab(truth)),
//               compared with the scan's
//   worse >3    coloured pixels (truth C*ab >= 15) whose Delta E76 against
//               the truth grew by more than 3
//   mean dE     mean Delta E76 against the truth, whole page
// The ways: "off" (FringeRemoval alone), "auto" (ChannelRegistration, then
// FringeRemoval), "protect" (auto with the filter's protect-colour
// decision).
//
// KEL_QUALITY_BANDS=1 adds what was measured in every band to auto's line;
// KEL_QUALITY_DUMP=DIR writes each output with the coloured pixels it made
// worse in magenta, as DIR/<case>-<way>.png.
//
// Without --defringe the commands run in this process through a Lua state
// with both plug-ins loaded; with it, each way is a run of that defringe
// (--register off / auto, --protect-colour) on PNG files.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include "BitmapBuffer.h"
#include "FringeRemovalCommand.h"
#include "ImageIO.h"
#include "LuaBitmap.h"
#include "ScriptHost.h"
#include "TestRandom.h"

namespace {

using Image = std::unique_ptr<BitmapBuffer>;
using FShift = std::function<void(double yFraction, double* dx, double* dy)>;

// One row of the test table in main. szId is what --cases matches and what names the dump files,
// while szName is only printed. Green has no shift of its own because Simulate keeps it in place,
// so red and blue are displacements relative to green, in pixels of the simulated scan and not of
// the 1200 dpi page.
struct SCase {
    const char* szId;
    const char* szName;
    int nDpi;
    FShift red, blue;
    bool bJpeg;
    double dTargetRemoved;  // the figure the case must reach, % (0: none)
};

// Wraps a fixed displacement in the FShift form, ignoring the position down the page. The lambda
// must capture by value, since dx and dy are gone by the time Simulate calls it.
FShift Constant(double dx, double dy)
{
    return [=](double, double* x, double* y) {
        *x = dx;
        *y = dy;
    };
}

// Reproducible noise (splitmix64, sum of four uniforms ~ Gaussian).
class CNoise {
public:
    explicit CNoise(uint64_t seed) : m_random(seed) {}
    // Four uniforms on 0 to 1 sum to a mean of 2 and a variance of 4/12 = 1/3, so subtracting 2
    // and multiplying by the root of 3 gives mean 0 and variance 1. Unlike a true Gaussian the
    // result is bounded, at about 3.46 either way.
    double next()
    {
        double s = 0;
        for (int i = 0; i < 4; ++i)
            s += m_random.uniform();
        return (s - 2.0) * std::sqrt(3.0);  // unit variance
    }

private:
    kel::test::CRandom m_random;
};

// Rows are packed at 3 bytes per pixel with no padding. Code that walks an image still goes
// through Row(), because loaded images may have another stride.
Image NewImage(unsigned w, unsigned h, int dpi)
{
    return Image(new BitmapBuffer(w, h, w * 3, eImageFormatRGB24, dpi, 0, nullptr, true));
}

// The scanner: each plane sampled over its pixel's aperture on the 1200 dpi
// page, displaced by its shift; blur; paper tone; noise; bytes.
Image Simulate(const BitmapBuffer& page, int dpi, const FShift& red, const FShift& blue, bool bNoise)
{
    // Page pixels per scan pixel along one axis: 6 at 200 dpi, 4 at 300 and 2 at 600. The division
    // is integral, so dpi has to divide 1200 for the simulated scale to be exact.
    const int f = 1200 / dpi;
    // Page pixels that do not fill a whole aperture are dropped at the right and bottom: a page
    // 9921 wide gives 2480 pixels at 300 dpi.
    const unsigned W = page.Width() / f, H = page.Height() / f;
    const double c_aTone[3] = {0.965, 0.95, 0.91};  // paper a little yellow
    const double c_dBlur = 0.55;                     // optics, sigma in pixels
    std::vector<float> plane(static_cast<size_t>(W) * H), blurred(plane.size());
    Image out = NewImage(W, H, dpi);
    // The seed depends on the resolution alone, so scans of one page at the same dpi get identical
    // noise and differ just by their shift. At 300 dpi it is 293103.
    CNoise noise(static_cast<uint64_t>(dpi) * 977 + 3);
    // Reads channel c at a fractional page position, where whole numbers fall exactly on pixels.
    // The page must be at least 2 pixels wide and high, since the right and lower neighbours are
    // read as well.
    auto hires = [&](int c, double u, double v) {
        // Bilinear on the 1200 dpi page, edges clamped.
        u = std::min(std::max(u, 0.0), page.Width() - 1.001);
        // The 1.001 keeps the truncated index at most Height() - 2, so that Row(iv + 1) exists:
        // with 100 rows v stops at 98.999, which gives iv = 98 and a last row of 99. The clamp on
        // u does the same for the r0[3] and r1[3] reads.
        v = std::min(std::max(v, 0.0), page.Height() - 1.001);
        const int iu = static_cast<int>(u), iv = static_cast<int>(v);
        const double fu = u - iu, fv = v - iv;
        const unsigned char* r0 = page.Row(iv) + 3 * iu + c;
        const unsigned char* r1 = page.Row(iv + 1) + 3 * iu + c;
        return (r0[0] * (1 - fu) + r0[3] * fu) * (1 - fv) + (r1[0] * (1 - fu) + r1[3] * fu) * fv;
    };
    // Gaussian kernel for the blur.
    std::vector<double> kernel;
    // Two pixels each way are enough for this sigma: the weights come to about 0.722 in the
    // centre, 0.138 at distance 1 and 0.001 at distance 2.
    const int R = 2;
    double sum = 0;
    for (int i = -R; i <= R; ++i) {
        kernel.push_back(std::exp(-0.5 * i * i / (c_dBlur * c_dBlur)));
        sum += kernel.back();
    }
    // With the weights summing to 1, flat areas keep their level through the blur, and the paper
    // tone applied later comes out as specified.
    for (double& k : kernel)
        k /= sum;
    for (int c = 0; c < 3; ++c) {
        for (unsigned y = 0; y < H; ++y) {
            // These stay 0 for green, the fixed reference plane. Red and blue ask for their shift
            // once per row, at the row's centre as a fraction of the height, which is how a
            // drifting case changes down the page.
            double dx = 0, dy = 0;
            if (c == 0)
                red((y + 0.5) / H, &dx, &dy);
            else if (c == 2)
                blue((y + 0.5) / H, &dx, &dy);
            // The plane shows the page moved by (dx, dy).
            for (unsigned x = 0; x < W; ++x) {
                double s = 0;
                // Averages the f x f page samples under one scan pixel. The shift is subtracted
                // because a plane moved down by dy shows what lay dy higher: at 300 dpi with dy =
                // 1, row 10 averages page rows 36 to 39 instead of 40 to 43. A dx of 0.2 is 0.8 of
                // a page pixel, hence the interpolation in hires.
                for (int j = 0; j < f; ++j)
                    for (int i = 0; i < f; ++i)
                        s += hires(c, (x - dx) * f + i, (y - dy) * f + j);
                plane[static_cast<size_t>(y) * W + x] = static_cast<float>(s / (f * f));
            }
        }
        // Separable blur, edges clamped.
        std::vector<float> tmp(plane.size());
        // Horizontal pass, from plane into tmp. It needs a buffer of its own, because writing back
        // in place would feed already blurred neighbours into the next sums.
        for (unsigned y = 0; y < H; ++y)
            for (unsigned x = 0; x < W; ++x) {
                double s = 0;
                for (int i = -R; i <= R; ++i) {
                    const int xx = std::min(std::max(static_cast<int>(x) + i, 0), static_cast<int>(W) - 1);
                    s += kernel[i + R] * plane[static_cast<size_t>(y) * W + xx];
                }
                tmp[static_cast<size_t>(y) * W + x] = static_cast<float>(s);
            }
        // Vertical pass, which must read tmp and not plane so that both directions are blurred.
        // Tone, noise and rounding follow in the same loop, so nothing is rounded to bytes before
        // the end.
        for (unsigned y = 0; y < H; ++y)
            for (unsigned x = 0; x < W; ++x) {
                double s = 0;
                for (int i = -R; i <= R; ++i) {
                    const int yy = std::min(std::max(static_cast<int>(y) + i, 0), static_cast<int>(H) - 1);
                    s += kernel[i + R] * tmp[static_cast<size_t>(yy) * W + x];
                }
                // The noise has a sigma of 2 levels and is added after the blur, so it stays
                // independent from pixel to pixel. White paper comes out near 246, 242, 232.
                // Without bNoise the generator is not advanced at all.
                double v = s * c_aTone[c] + (bNoise ? 2.0 * noise.next() : 0.0);
                out->Row(y)[3 * x + c] = static_cast<unsigned char>(std::min(255.0, std::max(0.0, std::floor(v + 0.5))));
            }
    }
    return out;
}

// Deep copy with the same stride and format as the source, which is what allows a single memcpy
// over whole rows, padding included.
Image Copy(const BitmapBuffer& image)
{
    Image out(new BitmapBuffer(image.Width(), image.Height(), image.Stride(), image.Format(), image.Resolution(),
                               image.YResolution(), nullptr, false));
    std::memcpy(out->Data(), image.Data(), static_cast<size_t>(image.Stride()) * image.Height());
    return out;
}

// Creates a private working directory under TMPDIR, or under /tmp when that is unset or empty.
// mkdtemp overwrites the X characters in place, so it must be given the string's own buffer.
std::string TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kel-quality-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return pattern;
}

// Ends the program on failure, so callers use the result without a null check.
Image Load(const std::string& path)
{
    kel::imageio::SImageIOError error;
    Image image = kel::imageio::LoadImage(path, kel::imageio::SLoadOptions(), &error);
    if (!image) {
        std::fprintf(stderr, "%s\n", error.sMessage.c_str());
        std::exit(1);
    }
    return image;
}

// A quality of 0 leaves the writer's default in place; ThroughJpeg is the caller that sets one. As
// in Load, a failure ends the program.
void Save(const BitmapBuffer& image, const std::string& path, int quality = 0)
{
    kel::imageio::SSaveOptions options;
    if (quality > 0)
        options.nJpegQuality = quality;
    kel::imageio::SImageIOError error;
    if (!kel::imageio::SaveImage(image, path, options, &error)) {
        std::fprintf(stderr, "%s\n", error.sMessage.c_str());
        std::exit(1);
    }
}

// JPEG q75 (4:2:0 chroma) and back.
Image ThroughJpeg(const BitmapBuffer& image, const std::string& dir)
{
    // The file is deleted as soon as it has been read back, because main removes the directory
    // with rmdir, which succeeds only on an empty one.
    const std::string path = dir + "/jpeg.jpg";
    Save(image, path, 75);
    Image back = Load(path);
    std::remove(path.c_str());
    return back;
}

// ---- Colour metrics ---------------------------------------------------------

struct SLab {
    double L, a, b;
};

// Decodes an sRGB byte to linear light from 0 to 1. The straight segment covers bytes 0 to 10,
// since 0.04045 * 255 is about 10.3.
double Linear(int v)
{
    const double c = v / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// The CIE Lab curve: a cube root with a straight line near zero, where the root would be
// infinitely steep. Black gives 16/116, which the L formula turns into 116 * 16/116 - 16 = 0.
double LabF(double t)
{
    return t > 216.0 / 24389.0 ? std::cbrt(t) : (24389.0 / 27.0 * t + 16.0) / 116.0;
}

// Converts RGB bytes to Lab. The constructor tabulates the 256 possible channel values, so that a
// page of millions of pixels needs no pow call per channel; build one converter per pass over an
// image, not one per pixel.
class CLab {
public:
    CLab()
    {
        for (int i = 0; i < 256; ++i)
            m_aLinear[i] = Linear(i);
    }
    SLab operator()(const unsigned char* p) const
    {
        const double r = m_aLinear[p[0]], g = m_aLinear[p[1]], b = m_aLinear[p[2]];
        // The divisors are the sums of the matrix rows, that is, the D65 white point. Equal red,
        // green and blue therefore give X = Y = Z and a chroma of practically 0, and 255, 255, 255
        // gives L = 100.
        const double X = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / 0.95047;
        const double Y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
        const double Z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / 1.08883;
        const double fx = LabF(X), fy = LabF(Y), fz = LabF(Z);
        return {116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
    }

private:
    double m_aLinear[256];
};

double Chroma(const SLab& c) { return std::sqrt(c.a * c.a + c.b * c.b); }
double DeltaE(const SLab& p, const SLab& q)
{
    return std::sqrt((p.L - q.L) * (p.L - q.L) + (p.a - q.a) * (p.a - q.a) + (p.b - q.b) * (p.b - q.b));
}

// What the truth says about each pixel.
struct SZones {
    // The vectors are row by row without padding, with pixel (x, y) at index y * W + x, whatever
    // the stride of the images compared with them.
    unsigned W = 0, H = 0;
    std::vector<SLab> truth;
    std::vector<char> fringe;    // within 2 px of a dark neutral stroke, away from colour
    std::vector<char> coloured;  // truth C*ab >= 15
};

// Classifies pixels from the truth alone, so one set of zones serves the scan and all its cleaned
// versions. A chroma from 8 up to 15 counts as neither neutral stroke nor colour.
SZones Zones(const BitmapBuffer& truth)
{
    const CLab lab;
    SZones z;
    z.W = truth.Width();
    z.H = truth.Height();
    const size_t n = static_cast<size_t>(z.W) * z.H;
    z.truth.resize(n);
    std::vector<char> stroke(n), colour(n);
    for (unsigned y = 0; y < z.H; ++y)
        for (unsigned x = 0; x < z.W; ++x) {
            const size_t i = static_cast<size_t>(y) * z.W + x;
            z.truth[i] = lab(truth.Row(y) + 3 * x);
            // Paper is slightly yellow: neutral means near the paper-to-ink line.
            stroke[i] = z.truth[i].L < 50 && Chroma(z.truth[i]) < 8;
            colour[i] = Chroma(z.truth[i]) >= 15;
        }
    // Grows a mask by r pixels in a square, so r = 2 marks 5 x 5 around a set pixel, cut off at
    // the borders. The result goes to a separate mask; growing in place would let newly set pixels
    // spread further.
    auto dilate = [&](const std::vector<char>& in, int r) {
        std::vector<char> out(n);
        for (unsigned y = 0; y < z.H; ++y)
            for (unsigned x = 0; x < z.W; ++x) {
                if (!in[static_cast<size_t>(y) * z.W + x])
                    continue;
                for (int dy = -r; dy <= r; ++dy)
                    for (int dx = -r; dx <= r; ++dx) {
                        const int xx = static_cast<int>(x) + dx, yy = static_cast<int>(y) + dy;
                        if (xx >= 0 && yy >= 0 && xx < static_cast<int>(z.W) && yy < static_cast<int>(z.H))
                            out[static_cast<size_t>(yy) * z.W + xx] = 1;
                    }
            }
        return out;
    };
    const std::vector<char> nearStroke = dilate(stroke, 2), nearColour = dilate(colour, 2);
    z.fringe.resize(n);
    // The stroke pixels themselves belong to the zone. Surroundings of real colour are left out,
    // because chroma there may be genuine and must not be counted as fringe; fringe and coloured
    // therefore never overlap.
    for (size_t i = 0; i < n; ++i)
        z.fringe[i] = nearStroke[i] && !nearColour[i];
    z.coloured = colour;
    return z;
}

struct SScore {
    double dExcess = 0;    // fringe chroma above the truth's
    long nWorse = 0;       // coloured pixels made worse by > 3 (set against the scan)
    double dMeanDE = 0;
    std::vector<float> vDE;  // Delta E per coloured pixel, to compare with the scan's
};

// Measures one image against the truth. The image must have the size the zones were made for, as
// the loops run over z.W and z.H.
SScore Score(const BitmapBuffer& image, const SZones& z)
{
    const CLab lab;
    SScore s;
    double sum = 0;
    for (unsigned y = 0; y < z.H; ++y)
        for (unsigned x = 0; x < z.W; ++x) {
            const size_t i = static_cast<size_t>(y) * z.W + x;
            const SLab p = lab(image.Row(y) + 3 * x);
            const double de = DeltaE(p, z.truth[i]);
            sum += de;
            // Clipped at 0 per pixel, so that a pixel left greyer than the truth cannot cancel out
            // fringe remaining elsewhere.
            if (z.fringe[i])
                s.dExcess += std::max(0.0, Chroma(p) - Chroma(z.truth[i]));
            // Appended in row order, so entry k is the k-th coloured pixel of the zones. Worse and
            // the dump in main rely on this to pair the entries of two scores.
            if (z.coloured[i])
                s.vDE.push_back(static_cast<float>(de));
        }
    s.dMeanDE = sum / (static_cast<double>(z.W) * z.H);
    return s;
}

// Both scores must come from the same zones, or the indices would pair different pixels. The limit
// is strict: from a Delta E of 4.0 in the scan, 7.5 in the output counts as worse and 7.0 does
// not.
long Worse(const SScore& out, const SScore& scan)
{
    long n = 0;
    for (size_t i = 0; i < out.vDE.size(); ++i)
        n += out.vDE[i] > scan.vDE[i] + 3.0f;
    return n;
}

// ---- The ways of cleaning a scan ----------------------------------------------

double Seconds(const std::function<void()>& fn)
{
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}


class CWays {
public:
    virtual ~CWays() = default;
    // "off", "auto", "protect"; null when the way is not available.
    // *seconds: the wall time of the cleaning itself (the commands, or the
    // defringe process), without this program's own copies and files.
    virtual Image Run(const std::string& way, const BitmapBuffer& scan, std::string* summary, double* seconds) = 0;
    // Ask this before calling Run with "auto" or "protect". Both implementations accept "off", and
    // the timing part of main runs it without asking.
    virtual bool Has(const std::string& way) const = 0;
};

// Both plug-ins in one Lua state, called as a host script calls them.
class CInProcess : public CWays {
public:
    CInProcess(const std::string& fringe, const std::string& registration)
    {
        std::string error;
        if (!m_host.LoadPlugin(fringe, &error) || !m_host.LoadPlugin(registration, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(1);
        }
        // CallBack is the global that LuaCallBack in OutputStuff.h calls with a status text. Here
        // the last text is simply kept in status.
        Lua("function CallBack(text) status = text end");
        // Calls the command function directly with true as its second argument and gives it a
        // global name of its own, so Run can start it from a Lua chunk just like FringeRemoval. A
        // lambda without captures converts to the plain function pointer Lua expects.
        lua_pushcfunction(m_host.State(), [](lua_State* L) { return kelFringeRemovalCommand(L, true); });
        lua_setglobal(m_host.State(), "FringeRemovalProtectColour");
    }
    bool Has(const std::string&) const override { return true; }
    Image Run(const std::string& way, const BitmapBuffer& scan, std::string* summary, double* seconds) override
    {
        lua_State* L = m_host.State();
        // The Lua state gets its own copy, since main uses the same scan again for the next way.
        // Copying and pushing happen before the clock starts.
        kel::lua::PushImage(L, Copy(scan));
        lua_setglobal(L, "scan");
        *seconds = Seconds([&] {
            if (way == "off")
                Lua("out = FringeRemoval(scan)");
            else if (way == "auto")
                Lua("local c = os.clock() local r, t = ChannelRegistration(scan) found = t "
                    "registering = os.clock() - c out = FringeRemoval(r)");
            else
                Lua("local r, t = ChannelRegistration(scan) found = t out = FringeRemovalProtectColour(r)");
        });
        // Formatting stays outside the timed part. The summary reads the global found, which the
        // chunks for auto and protect set from the second result of ChannelRegistration.
        if (way != "off") {
            Lua("summary = string.format('red %+.2f/%+.2f blue %+.2f/%+.2f px in %d of %d bands', "
                "found.red.x, found.red.y, found.blue.x, found.blue.y, found.applied, #found.bands) "
                "if os.getenv('KEL_QUALITY_BANDS') then for k, b in ipairs(found.bands) do "
                "summary = summary .. string.format('\\n    band %d: red %+.2f/%+.2f c%.2f n%d %s, blue %+.2f/%+.2f c%.2f n%d %s', k, "
                "b.red.x, b.red.y, b.red.confidence, b.red.tiles, b.red.applied and 'A' or '-', "
                "b.blue.x, b.blue.y, b.blue.confidence, b.blue.tiles, b.blue.applied and 'A' or '-') end end");
            // The pointer from lua_tostring is valid only while the string is reachable in Lua, so
            // the text is copied before the pop.
            lua_getglobal(L, "summary");
            *summary = lua_tostring(L, -1);
            lua_pop(L, 1);
            // Only the auto chunk sets registering. After a protect run this reads what the last
            // auto run left, or 0 if there was none, so the caller should read m_dRegistering
            // right after "auto".
            lua_getglobal(L, "registering");
            m_dRegistering = lua_tonumber(L, -1);
            lua_pop(L, 1);
        }
        // The image belongs to the Lua state, so it is copied before the globals are cleared and
        // collected below.
        lua_getglobal(L, "out");
        Image result = Copy(*kel::lua::ToImage(L, -1));
        lua_pop(L, 1);
        // Drops the images of this run and collects them now, outside the timed part, so that
        // their release does not fall into the next measurement.
        Lua("scan, out, found = nil collectgarbage()");
        return result;
    }

private:
    // Runs a chunk and ends the program on a Lua error, with the message luaL_dostring leaves on
    // the stack. The chunks return nothing, so the stack keeps its height.
    void Lua(const char* chunk)
    {
        lua_State* L = m_host.State();
        if (luaL_dostring(L, chunk) != 0) {
            std::fprintf(stderr, "lua: %s\n", lua_tostring(L, -1));
            std::exit(1);
        }
    }
    kel::tools::CScriptHost m_host;

public:
    double m_dRegistering = 0;  // processor seconds of the last ChannelRegistration
};

// Runs of the defringe tool on PNG files.
class CDefringe : public CWays {
public:
    CDefringe(const std::string& tool, const std::string& dir) : m_sTool(tool), m_sDir(dir)
    {
        // The options a tool supports are read from its help text. If the command gives no output,
        // both flags stay false and just "off" is offered.
        const std::string help = Capture(m_sTool + " --help 2>&1");
        m_bRegister = help.find("--register") != std::string::npos;
        m_bProtect = help.find("--protect-colour") != std::string::npos;
    }
    bool Has(const std::string& way) const override
    {
        return way == "off" || (way == "auto" && m_bRegister) || (way == "protect" && m_bProtect);
    }
    Image Run(const std::string& way, const BitmapBuffer& scan, std::string* summary, double* seconds) override
    {
        // The names are fixed, so runs must follow one another and not overlap.
        const std::string in = m_sDir + "/scan.png", out = m_sDir + "/out.png";
        Save(scan, in);
        std::string options = "-j 1";
        // A tool that does not list --register is run without it, since "off" must work with such
        // a tool too.
        if (way == "off")
            options += m_bRegister ? " --register off" : "";
        else if (way == "auto")
            options += " --register auto";
        else
            options += " --register auto --protect-colour";
        *seconds = Seconds([&] { *summary = Capture(m_sTool + " " + options + " " + in + " " + out + " 2>&1"); });
        // Strips the final line breaks so that the text fits into main's table row; line breaks
        // inside it remain.
        while (!summary->empty() && summary->back() == '\n')
            summary->pop_back();
        // The tool's exit status is not examined: a run that wrote no readable output is noticed
        // here, where Load ends the program. Removing out.png afterwards matters for that, as a
        // leftover would pass for the result of the next run.
        Image result = Load(out);
        std::remove(in.c_str());
        std::remove(out.c_str());
        return result;
    }

    // Returns what the command writes to standard output, or an empty text if it cannot be
    // started. Callers add 2>&1 to get the error messages as well. Reading to the end before
    // pclose lets the command finish its output.
    static std::string Capture(const std::string& command)
    {
        std::string text;
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr)
            return text;
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            text.append(buffer, n);
        pclose(pipe);
        return text;
    }

private:
    std::string m_sTool, m_sDir;
    bool m_bRegister = false, m_bProtect = false;
};

// Takes the vector by value because it sorts it. The vector must not be empty; with an even count
// the upper of the two middle values is returned.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// An A4 page at 300 dpi (2480 x 3508) tiled from a scan (repeated, not
// mirrored: a mirror would turn the shift round).
Image A4From(const BitmapBuffer& tile)
{
    // The last tile of a row is cut to what is left: with tiles 1000 wide, copies start at 0, 1000
    // and 2000 and the third takes 480 pixels. Rows wrap round with y % Height(), so the tile must
    // not be empty.
    const unsigned W = 2480, H = 3508;
    Image out = NewImage(W, H, 300);
    for (unsigned y = 0; y < H; ++y)
        for (unsigned x = 0; x < W; x += tile.Width())
            std::memcpy(out->Row(y) + 3 * x, tile.Row(y % tile.Height()), 3 * std::min(tile.Width(), W - x));
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PAGE_1200DPI.png [--defringe PATH] [--cases a,b] [--no-timing]\n", argv[0]);
        return 2;
    }
    std::string sDefringe, sCases;
    bool bTiming = true;
    // An option that needs a value but stands last fails the i + 1 < argc test and ends up as
    // unknown. The list for --cases is wrapped in commas for the whole-word search further down.
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--defringe" && i + 1 < argc)
            sDefringe = argv[++i];
        else if (a == "--cases" && i + 1 < argc)
            sCases = "," + std::string(argv[++i]) + ",";
        else if (a == "--no-timing")
            bTiming = false;
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    const Image page = Load(argv[1]);
    const std::string dir = TempDir();
    std::unique_ptr<CWays> ways;
    if (sDefringe.empty())
        ways.reset(new CInProcess(KEL_BENCH_FRINGE_PLUGIN, KEL_BENCH_REGISTRATION_PLUGIN));
    else
        ways.reset(new CDefringe(sDefringe, dir));

    // The shift goes from 0.4 px at the top to 1.6 px at the bottom. Blue mirrors it, so the
    // distance between red and blue grows from 0.8 to 3.2 px vertically.
    const FShift drift = [](double t, double* dx, double* dy) {
        *dx = 0.2;
        *dy = 0.4 + 1.2 * t;
    };
    const FShift driftBlue = [](double t, double* dx, double* dy) {
        *dx = -0.2;
        *dy = -(0.4 + 1.2 * t);
    };
    // Red and blue are displaced in opposite directions, so their mutual offset is twice the shift
    // given in the name. The last row has a target of 0, which selects the damage checks instead
    // of a removal target.
    const SCase c_aCases[] = {
        {"300", "300 dpi, red/blue +-1 px down, 0.2 across", 300, Constant(0.2, 1), Constant(-0.2, -1), false, 90},
        {"300half", "300 dpi, +-0.5 px down, 0.1 across", 300, Constant(0.1, 0.5), Constant(-0.1, -0.5), false, 75},
        {"200", "200 dpi, +-2 px down, 0.2 across", 200, Constant(0.2, 2), Constant(-0.2, -2), false, 90},
        {"drift", "300 dpi, drifting 0.4 -> 1.6 px down the page", 300, drift, driftBlue, false, 80},
        {"jpeg", "300 dpi, +-1 px, then JPEG q75 4:2:0", 300, Constant(0.2, 1), Constant(-0.2, -1), true, 45},
        {"600", "600 dpi, +-1 px down, 0.2 across", 600, Constant(0.2, 1), Constant(-0.2, -1), false, 85},
        {"registered", "300 dpi, registered (no shift)", 300, Constant(0, 0), Constant(0, 0), false, 0},
    };
    // The order matters: protect is judged against the figures auto left behind in the same case,
    // so auto has to run first.
    const char* c_aWays[] = {"off", "auto", "protect"};
    std::printf("Quality on simulated scans of %s (%s)\n", argv[1],
                sDefringe.empty() ? "plug-ins in process" : sDefringe.c_str());
    std::printf("%-48s %-8s %9s %9s %8s  %s\n", "case", "way", "removed%", "worse>3", "mean dE", "measured / note");
    for (const SCase& test : c_aCases) {
        // The commas on both sides make ids match as a whole, so ",300," is not found in
        // ",300half,". An id that matches no case selects nothing.
        if (!sCases.empty() && sCases.find("," + std::string(test.szId) + ",") == std::string::npos)
            continue;
        // The truth passes through the same aperture, blur and tone as the scan, so what differs
        // between them is the shift, the noise and, where used, the JPEG step.
        const Image truth = Simulate(*page, test.nDpi, Constant(0, 0), Constant(0, 0), false);
        Image scan = Simulate(*page, test.nDpi, test.red, test.blue, true);
        if (test.bJpeg)
            scan = ThroughJpeg(*scan, dir);
        const SZones zones = Zones(*truth);
        const SScore before = Score(*scan, zones);
        std::printf("%-48s %-8s %9s %9s %8.3f  fringe zone %ld px, coloured %zu px\n", test.szName, "scan", "-", "-",
                    before.dMeanDE, static_cast<long>(std::count(zones.fringe.begin(), zones.fringe.end(), 1)),
                    before.vDE.size());
        double dRemovedOff = 0, dRemovedAuto = 0, dProtectCut = 0, dProtectLoss = 0;
        bool bProtect = false;
        long nWorseOff = 0, nWorseAuto = 0;
        for (const char* way : c_aWays) {
            if (!ways->Has(way)) {
                std::printf("%-48s %-8s %9s %9s %8s  not available\n", "", way, "n/a", "n/a", "n/a");
                continue;
            }
            std::string summary;
            double dSeconds = 0;
            const Image out = ways->Run(way, *scan, &summary, &dSeconds);
            const SScore after = Score(*out, zones);
            // An excess of 2000 in the scan and 300 afterwards gives 85 %. The figure is negative
            // if cleaning added chroma, and it needs a scan excess above 0, hence a page with dark
            // neutral strokes.
            const double dRemoved = 100.0 * (before.dExcess - after.dExcess) / before.dExcess;
            const long nWorse = Worse(after, before);
            if (const char* dump = std::getenv("KEL_QUALITY_DUMP")) {
                // The output, with the coloured pixels it made worse in magenta.
                Image map = Copy(*out);
                // Position in vDE, which has entries for coloured pixels only. It must advance for
                // each of them, marked or not, in the same row order that Score used.
                size_t k = 0;
                for (unsigned y = 0; y < zones.H; ++y)
                    for (unsigned x = 0; x < zones.W; ++x) {
                        const size_t i = static_cast<size_t>(y) * zones.W + x;
                        if (!zones.coloured[i])
                            continue;
                        if (after.vDE[k] > before.vDE[k] + 3.0f) {
                            unsigned char* q = map->Row(y) + 3 * x;
                            q[0] = 255, q[1] = 0, q[2] = 255;
                        }
                        ++k;
                    }
                Save(*map, std::string(dump) + "/" + test.szId + "-" + way + ".png");
            }
            if (std::strcmp(way, "off") == 0) {
                dRemovedOff = dRemoved;
                nWorseOff = nWorse;
            } else if (std::strcmp(way, "auto") == 0) {
                dRemovedAuto = dRemoved;
                nWorseAuto = nWorse;
            } else {
                // With 200 pixels made worse by auto and 130 by protect the cut is 35 %. It is set
                // to 0 when auto damaged nothing, which avoids the division by zero.
                dProtectCut = nWorseAuto > 0 ? 100.0 * (nWorseAuto - nWorse) / nWorseAuto : 0.0;
                dProtectLoss = dRemovedAuto - dRemoved;
                bProtect = true;
                char note[128];
                std::snprintf(note, sizeof note, "vs auto: %.1f %% less damage, %+.2f points of removal", dProtectCut,
                              -dProtectLoss);
                summary = note + (summary.empty() ? "" : "; " + summary);
            }
            std::printf("%-48s %-8s %9.1f %9ld %8.3f  %s\n", "", way, dRemoved, nWorse, after.dMeanDE, summary.c_str());
        }
        // Shifted cases are judged by how much auto removes. The registered case has nothing to
        // realign, so there auto must do no more damage than off, and protect, if it ran, must
        // save damage without losing much removal.
        if (test.dTargetRemoved > 0)
            std::printf("%-48s target: auto removes >= %.0f %% -> %s\n", "", test.dTargetRemoved,
                        dRemovedAuto >= test.dTargetRemoved ? "met" : "NOT met");
        else {
            std::printf("%-48s target: auto damages no more than off (%ld vs %ld) -> %s\n", "", nWorseAuto, nWorseOff,
                        nWorseAuto <= nWorseOff ? "met" : "NOT met");
            if (bProtect)
                std::printf("%-48s target: protect cuts damage >= 30 %% (%.1f %%) losing <= 2 points (%.2f) -> %s\n", "",
                            dProtectCut, dProtectLoss, dProtectCut >= 30 && dProtectLoss <= 2 ? "met" : "NOT met");
        }
        (void)dRemovedOff;
        // Shows the finished case at once even when the output goes to a pipe or a file, as a case
        // can take a while.
        std::fflush(stdout);
    }

    if (bTiming) {
        // Wall time on an A4 page at 300 dpi, off and auto alternating: a
        // misregistered scan, and a registered one (where auto only measures).
        for (int registered = 0; registered < 2; ++registered) {
            const Image tile = registered ? Simulate(*page, 300, Constant(0, 0), Constant(0, 0), true)
                                          : Simulate(*page, 300, Constant(0.2, 1), Constant(-0.2, -1), true);
            const Image a4 = A4From(*tile);
            if (const char* dump = std::getenv("KEL_QUALITY_DUMP"))
                Save(*a4, std::string(dump) + (registered ? "/a4-registered.png" : "/a4-300dpi.png"));
            std::vector<double> vOff, vAuto, vRegistering;
            std::string summary;
            double dSeconds = 0;
            // Alternating the two ways spreads a slow spell of the machine over both, and the
            // median then ignores single outliers.
            for (int round = 0; round < 5; ++round) {
                ways->Run("off", *a4, &summary, &dSeconds);
                vOff.push_back(dSeconds);
                if (ways->Has("auto")) {
                    ways->Run("auto", *a4, &summary, &dSeconds);
                    vAuto.push_back(dSeconds);
                    // The cast is valid because an empty sDefringe is exactly the condition under
                    // which ways was made as a CInProcess. The value read belongs to the auto run
                    // just above.
                    if (sDefringe.empty())
                        vRegistering.push_back(static_cast<CInProcess&>(*ways).m_dRegistering);
                }
            }
            std::printf("%sA4 300 dpi (2480 x 3508), %s, median of 5 %s: off %.3f s", registered ? "" : "\n",
                        registered ? "registered" : "+-1 px", sDefringe.empty() ? "command runs" : "defringe runs (PNG in and out)",
                        Median(vOff));
            if (!vAuto.empty())
                std::printf(", auto %.3f s: %+.1f %% (target <= +30 %%) -> %s", Median(vAuto),
                            100.0 * (Median(vAuto) / Median(vOff) - 1.0),
                            Median(vAuto) <= 1.3 * Median(vOff) ? "met" : "NOT met");
            if (!vRegistering.empty())
                std::printf("; ChannelRegistration alone %.3f s", Median(vRegistering));
            std::printf("\n");
        }
    }
    // Works because the JPEG step and the defringe runs delete their own files; rmdir does not
    // remove a directory with anything left in it.
    rmdir(dir.c_str());
    return 0;
}
