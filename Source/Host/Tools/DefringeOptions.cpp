/*
 * Turns the command line into an SDefringeOptions, and maps between file types, names and
 * extensions through the image library's table. The option definitions tie each argument to a
 * field; numeric ones arrive as text, and their validators convert them and store the result
 * themselves. Once parsing has succeeded, rules that span several options are checked, and a
 * broken one is thrown as the same kind of exception as a bad value. Help, version and usage
 * errors therefore leave through one handler, which yields an exit status instead of -1.
 */
#include "DefringeOptions.h"

#include "CpuCount.h"
#include "ImageIO.h"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <unistd.h>
#include <map>
#include <sstream>

#ifndef KEL_VERSION
// A build may define its own value, which must be a string, since --version appends it to a
// std::string.
#define KEL_VERSION "unknown"
#endif

namespace kel {
namespace tools {

namespace {

// Both limits are long to suit WholeNumber, and small enough that the later casts to int and
// unsigned lose nothing.
constexpr long c_nMaxDpi = 100000;
constexpr long c_nMaxJobs = 1024;

// The canonical name of a type named by any of its names, or empty
// (the image library's one table of file types).
std::string CanonicalType(const std::string& name)
{
    // The unknown type is sorted out first, so the table is asked for an entry only when the name
    // was recognised.
    const imageio::EFileType type = imageio::FileTypeFromName(name);
    return type == imageio::eFileTypeUnknown ? std::string() : imageio::FileTypeEntry(type)->pName;
}

// Accepts plain decimal digits only, within low to high inclusive. Signs, spaces and trailing
// letters, some of which strtol would let through, are refused; leading zeros are not, so "007"
// gives 7.
bool WholeNumber(const std::string& text, long low, long high, long* value)
{
    // The empty text needs its own test, because the digit loop would pass it and strtol would
    // make it 0. Twelve digits at most keep the number within a 64-bit long; where long is
    // narrower strtol clamps to its maximum, which the range check still refuses.
    if (text.empty() || text.size() > 12)
        return false;
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    *value = std::strtol(text.c_str(), nullptr, 10);
    // *value has been written even when the number is out of range, so callers pass a local and
    // copy it on only after true.
    return *value >= low && *value <= high;
}

// A validator whose message says what is wanted; no description in --help.
CLI::Validator Wanted(std::function<bool(std::string&)> accept, std::string wanted)
{
    // CLI11 takes an empty string from a validator as success and any other text as the error
    // message.
    return CLI::Validator(
        [accept, wanted](std::string& value) -> std::string {
            // accept may rewrite its argument, so it works on a copy and a refused value is quoted
            // in the message as the user typed it.
            std::string copy = value;
            if (accept(copy)) {
                value = copy;
                return std::string();
            }
            return "expected " + wanted + ", got '" + value + "'";
        },
        "");
}

// Words of text in lines of at most width characters.
std::string Wrap(const std::string& text, size_t width)
{
    // Finished lines collect in out, while line holds the one being filled. Splitting on white
    // space means that line breaks and repeated spaces in the text are not kept.
    std::string out, line, word;
    std::istringstream words(text);
    while (words >> word) {
        // The 1 is the space before the word. With width 10, "aa bbb cccc d" breaks before "cccc",
        // as 6 + 1 + 4 is 11, giving "aa bbb" and "cccc d". A word longer than width gets a line
        // of its own, uncut.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    // The last line carries no newline; callers that need one add it.
    return out + line;
}

// Descriptions start at this column and are wrapped to the 79 - 24 = 55 characters that remain.
// The same constant is given to the formatter as its column width, so the two stay in step.
constexpr size_t c_nHelpColumn = 24;
constexpr size_t c_nHelpWidth = 79;

// One usage block: the two forms, then the options, wrapped for a terminal.
class CFormatter : public CLI::Formatter {
public:
    std::string make_option_desc(const CLI::Option* option) const override
    {
        return Wrap(option->get_description(), c_nHelpWidth - c_nHelpColumn);
    }
    std::string make_description(const CLI::App* app) const override
    {
        return Wrap(app->get_description(), c_nHelpWidth) + "\n";
    }
    std::string make_footer(const CLI::App* app) const override
    {
        return Wrap(app->get_footer(), c_nHelpWidth) + "\n";
    }
    // Replaces the usage line the library would build, ignoring both arguments, so a change to the
    // positional arguments or to -o has to be made here by hand too.
    std::string make_usage(const CLI::App*, std::string) const override
    {
        return "Usage: defringe [OPTIONS] INPUT OUTPUT\n"
               "       defringe [OPTIONS] -o DIR [--base DIR] [--files-from FILE] [INPUT...]\n";
    }
};

} // namespace

std::string ExtensionOfType(const std::string& type)
{
    const imageio::EFileType known = imageio::FileTypeFromName(type);
    // A type the table does not know becomes its own extension, "abc" giving ".abc", so the result
    // is never empty.
    return known == imageio::eFileTypeUnknown ? "." + type : imageio::FileTypeEntry(known)->pExtension;
}

std::string TypeOfName(const std::string& path)
{
    // The directory part is cut off first, so that a dot in it is not taken for an extension:
    // "scans.png/page" has no type.
    const std::string::size_type slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string::size_type dot = name.rfind('.');
    // A name whose only dot is its first character, such as ".png", is a hidden file without an
    // extension. Otherwise the last dot counts, so "a.png.tiff" is looked up as "tiff".
    if (dot == std::string::npos || dot == 0)
        return std::string();
    return CanonicalType(name.substr(dot + 1));
}

// Returns -1 when the program should go on with *o, otherwise the exit status: 0 after help or
// version, c_nExitUsage after an error. Fields may already have been set when an error is found,
// so *o is of use only after -1.
int ParseDefringeOptions(int argc, char** argv, SDefringeOptions* o)
{
    const unsigned cpus = UsableCpuCount();
    CLI::App app{"Removes colour fringes (coloured pixels along dark, neutral detail such as "
                 "text) from 24-bit RGB images: PNG, TIFF, JPEG and PNM.",
                 "defringe"};
    app.formatter(std::make_shared<CFormatter>());
    // The width belongs to the formatter object, so it is set after CFormatter has been installed.
    app.get_formatter()->column_width(c_nHelpColumn);
    // These only give the library somewhere to put the raw text; the numbers go into *o from the
    // validators. The options refer to them, so they must live until parse has run.
    std::string sDpi, sJobs, sShard, sQuality;
    app.add_option("files", o->vFiles, "INPUT OUTPUT; with -o, the inputs")->type_name("");

    // Where the outputs go.
    app.add_option("-o,--output-dir", o->sOutDir,
                   "Batch mode: write each output below DIR (created as needed)")
        ->type_name("DIR");
    app.add_option("--base", o->sBase,
                   "Keep each input's path relative to DIR below -o; inputs outside DIR are "
                   "refused")
        ->type_name("DIR");
    app.add_option("--files-from", o->sFilesFrom,
                   "Read input names from FILE, one a line (- for standard input)")
        ->type_name("FILE");
    app.add_flag("-0,--null", o->bNulSeparated, "Names in --files-from end with NUL, not newline");
    app.add_flag("--skip-existing", o->bSkipExisting,
                 "Leave outputs that are already there alone (reported as skipped)");
    app.add_option("--shard", sShard,
                   "Only the K-th of N parts of the input list (for job arrays)")
        ->type_name("K/N")
        ->check(Wanted(
            [o](std::string& v) {
                // "2/4" gives k = 2 and n = 4; "5/4" fails on k > n, and "1/2/3" because "2/3" is
                // not all digits. Both fields are stored only after every test has passed, and the
                // part number counts from 1.
                const std::string::size_type slash = v.find('/');
                long k = 0, n = 0;
                if (slash == std::string::npos ||
                    !WholeNumber(v.substr(0, slash), 1, 1000000, &k) ||
                    !WholeNumber(v.substr(slash + 1), 1, 1000000, &n) || k > n)
                    return false;
                o->nShard = static_cast<unsigned>(k);
                o->nShards = static_cast<unsigned>(n);
                return true;
            },
            "K/N with whole numbers 1 <= K <= N"));

    // What is written.
    app.add_option("--format", o->sFormat,
                   "Output type: png, tiff, jpeg or pnm. Default: as the output is named (in "
                   "batch mode: as the input; with - as output: the input's type)")
        ->type_name("TYPE")
        ->check(Wanted(
            [](std::string& v) {
                const std::string type = CanonicalType(v);
                if (type.empty())
                    return false;
                v = type;
                return true;
            },
            "png, tiff, jpeg or pnm"));
    app.add_option("--dpi", sDpi,
                   "Resolution the filter works with. Default: the file's, else 72 (with a "
                   "warning). The output keeps the file's own")
        ->type_name("N")
        ->check(Wanted(
            [o](std::string& v) {
                long n = 0;
                if (!WholeNumber(v, 1, c_nMaxDpi, &n))
                    return false;
                o->job.nDpi = static_cast<int>(n);
                return true;
            },
            "a whole number of dots per inch from 1 to " + std::to_string(c_nMaxDpi)));
    // The callback runs only when the flag is given; without it bStrip keeps the value the
    // caller's structure came with.
    app.add_flag_callback("--strip", [o] { o->job.bStrip = 1; },
                          "Write no metadata (ICC profile, Exif, XMP, IPTC, text, tags); the orientation stays");
    app.add_option("--quality", sQuality,
                   "JPEG quality of JPEG outputs and JPEG-compressed TIFF pages. Default: the input's")
        ->type_name("N")
        ->check(Wanted(
            [o](std::string& v) {
                long n = 0;
                if (!WholeNumber(v, 1, 100, &n))
                    return false;
                o->job.nQuality = static_cast<int>(n);
                return true;
            },
            "a whole number from 1 to 100"));
    // The help text and the error message both take their names from the image library, so neither
    // needs editing when its list changes.
    app.add_option("--compression", o->job.sCompression,
                   "TIFF compression of TIFF outputs: " + imageio::CompressionNames() + ". Default: the input's")
        ->type_name("NAME")
        ->check(Wanted(
            [](std::string& v) {
                const imageio::SCompressionEntry* entry = imageio::FindCompression(v);
                if (entry == nullptr)
                    return false;
                v = entry->pName;
                return true;
            },
            imageio::CompressionNames()));
    app.add_option("--mask", o->sMask, "Also write a picture of the corrected pixels (one file)")
        ->type_name("FILE");
    app.add_option("--mask-dir", o->sMaskDir,
                   "Batch mode: write <name>-mask pictures below DIR, as the outputs")
        ->type_name("DIR");

    // How it runs and reports.
    app.add_option("-j,--jobs", sJobs,
                   "Files processed at once. Default and 0: the CPUs this process may use (" +
                       std::to_string(cpus) + " here)")
        ->type_name("N")
        ->check(Wanted(
            [o, cpus](std::string& v) {
                long n = 0;
                if (!WholeNumber(v, 0, c_nMaxJobs, &n))
                    return false;
                // An explicit 0 is replaced by the CPU count here; leaving the option out is dealt
                // with after parsing.
                o->nJobs = n == 0 ? cpus : static_cast<unsigned>(n);
                return true;
            },
            "a whole number of files at once from 0 (the CPUs this process may use) to " +
                std::to_string(c_nMaxJobs)));
    app.add_option("--report", o->sReport,
                   "Write one JSON object per input to FILE as each ends (- for standard output)")
        ->type_name("FILE");
    app.add_option("--review", o->sReview,
                   "Also write DIR/index.html, a page with pictures of what changed in each "
                   "file (DIR created as needed)")
        ->type_name("DIR");
    app.add_flag("--progress", o->bProgress,
                 "Progress lines on standard error even when it is no terminal");
    app.add_flag("--no-progress", o->bNoProgress, "No progress; summaries and errors stay");
    app.add_flag("-q,--quiet", o->bQuiet, "Errors only: no progress, summaries or totals");
    app.add_option("--log-config", o->job.sLogConfig,
                   "log4cplus properties file (default: $KEL_LOG_CONFIG, else errors only)")
        ->type_name("FILE");
    // The match is exact, so "Auto" or "ON" is a usage error.
    app.add_option("--register", o->job.sRegister,
                   "Re-register red and blue against green before the filter: auto (where "
                   "confident, the default), on (always) or off (the filter alone)")
        ->type_name("MODE")
        ->check(CLI::IsMember({"auto", "on", "off"}));
    app.add_flag("--protect-colour", o->job.bProtectColour,
                 "A dark sample counts as neutral detail only when its own chroma is low: thin "
                 "coloured lines and dark coloured text are not greyed");
    app.add_option("--plugin", o->job.sPlugin,
                   "Plug-in library (default: the one installed with defringe)")
        ->type_name("PATH");
    // The library ends parsing for --version and --help by throwing, so both reach the handler
    // below and skip the checks between options.
    app.set_version_flag("--version", std::string("defringe ") + KEL_VERSION,
                         "Print the version and exit");
    app.set_help_flag("-h,--help", "Print this help and exit");
    app.footer("Exit status: 0 every file written or skipped, 1 a file failed, 2 usage error, "
               "3 broken set-up (plug-in, log configuration), 130 cancelled.");
    try {
        app.parse(argc, argv);
        // Reached with 0 when -j was not given and the field started at 0, so that later code
        // finds the real number of jobs.
        if (o->nJobs == 0)
            o->nJobs = cpus;
        if (!o->BatchMode()) {
            // This count has to be checked first, as the tests below index vFiles[0] and
            // vFiles[1].
            if (o->vFiles.size() != 2)
                throw CLI::ValidationError("files", "expected INPUT OUTPUT, or -o DIR INPUT...");
            // count tells whether the option was given at all, so it also catches flags and values
            // that happen to equal the default.
            for (const char* batchOnly :
                 {"--mask-dir", "--base", "--files-from", "--skip-existing", "--shard"})
                if (app.count(batchOnly) > 0)
                    throw CLI::ValidationError(batchOnly, "only with -o DIR");
            if (o->sMask == "-")
                throw CLI::ValidationError("--mask", "expected a file name, got '-'");
            // Both would go to standard output, and the JSON lines would end up inside the image
            // data.
            if (o->vFiles[1] == "-" && o->sReport == "-")
                throw CLI::ValidationError("--report", "standard output carries the image; name a file");
            // Without this the program would sit waiting for image bytes typed at the keyboard;
            // the next test likewise keeps binary data off the screen.
            if (o->vFiles[0] == "-" && isatty(STDIN_FILENO))
                throw CLI::ValidationError("-", "standard input is a terminal; redirect it, or name the input");
            if (o->vFiles[1] == "-" && isatty(STDOUT_FILENO))
                throw CLI::ValidationError("-", "standard output is a terminal; redirect it, or name the output");
        } else {
            // One mask file cannot serve many inputs, so batch mode takes a directory instead.
            if (!o->sMask.empty())
                throw CLI::ValidationError("--mask", "only for one file; use --mask-dir DIR with -o");
            // Either source of inputs is enough, and both may be given together.
            if (o->vFiles.empty() && o->sFilesFrom.empty())
                throw CLI::ValidationError("files", "expected inputs, or --files-from FILE");
        }
        // From here on the rules hold in both modes.
        if (o->bNulSeparated && o->sFilesFrom.empty())
            throw CLI::ValidationError("-0", "only with --files-from");
        if (o->bQuiet && o->bProgress)
            throw CLI::ValidationError("--progress", "not with --quiet");
    } catch (const CLI::ParseError& e) {
        // Help and version are no error; every usage error exits 2.
        return app.exit(e) == 0 ? 0 : c_nExitUsage;
    }
    return -1;
}

} // namespace tools
} // namespace kel
