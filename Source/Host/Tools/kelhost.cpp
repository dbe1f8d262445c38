// kelhost: runs a Lua 5.1 script in a state prepared as the plug-ins expect
// it, after loading the installed plug-ins (or the ones named on the
// command line).
#include "Cancel.h"
#include "ScriptHost.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#ifndef KEL_VERSION
#define KEL_VERSION "unknown"
#endif

namespace {

// One usage line that names the script and its arguments, which CLI11's own
// line cannot (they are not options of ours).
class CKelhostFormatter : public CLI::Formatter {
public:
    std::string make_usage(const CLI::App*, std::string) const override
    {
        return "Usage: kelhost [OPTIONS] SCRIPT [ARGS...]\n";
    }
};

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Runs a Lua 5.1 script with kelbitmap requireable and the plug-ins registered.",
                 "kelhost"};
    app.formatter(std::make_shared<CKelhostFormatter>());
    std::vector<std::string> vPlugins;
    std::string sLogConfig;
    bool bNoPlugins = false;
    app.add_option("--plugin", vPlugins,
                   "Plug-in library to load and register (repeatable), instead of the "
                   "installed ones")
        ->type_name("PATH")
        ->allow_extra_args(false);
    app.add_flag("--no-plugins", bNoPlugins, "Do not load the installed plug-ins");
    app.add_option("--log-config", sLogConfig,
                   "log4cplus properties file (default: $KEL_LOG_CONFIG, else errors only)")
        ->type_name("FILE");
    app.set_version_flag("--version", std::string("kelhost ") + KEL_VERSION);
    app.footer("Without --plugin, every lib*.so in the installed plug-in folder is loaded\n"
               "(the build tree's, when run from there). The script sees arg[0] = SCRIPT\n"
               "and arg[1..] = ARGS; the exit status is the script's os.exit value, 0 when\n"
               "it ends, 1 on an error, 2 for a usage error.");
    // Everything from SCRIPT on belongs to the script, options included.
    app.prefix_command();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version are no error; every usage error exits 2.
        return app.exit(e) == 0 ? 0 : 2;
    }
    std::vector<std::string> vRest = app.remaining();
    if (vRest.empty()) {
        std::fprintf(stderr, "kelhost: no script given\nRun with --help for more information.\n");
        return 2;
    }
    // The first word that is not an option of ours must be the script.
    if (vRest.front().size() > 1 && vRest.front()[0] == '-') {
        std::fprintf(stderr, "kelhost: unknown option %s\nRun with --help for more information.\n",
                     vRest.front().c_str());
        return 2;
    }
    const std::string sScript = vRest.front();
    // The plug-ins' cancellation semaphore outlives them; it goes with us,
    // os.exit included.
    std::atexit(kel::tools::RemoveOwnCancelSemaphore);
    vRest.erase(vRest.begin());

    try {
        std::string sError;
        if (!kel::tools::ConfigureLog(sLogConfig, &sError))
            std::fprintf(stderr, "kelhost: %s\n", sError.c_str());
        if (vPlugins.empty() && !bNoPlugins) {
            // No plug-in folder at all is a host without plug-ins, not an error.
            const std::string sDir = kel::tools::DefaultPluginDir();
            if (!sDir.empty() && !kel::tools::ListPlugins(sDir, &vPlugins, &sError)) {
                std::fprintf(stderr, "kelhost: %s\n", sError.c_str());
                return 1;
            }
        }
        kel::tools::CScriptHost host;
        for (const std::string& sPlugin : vPlugins) {
            if (!host.LoadPlugin(sPlugin, &sError)) {
                std::fprintf(stderr, "kelhost: %s\n", sError.c_str());
                return 1;
            }
        }
        if (!host.RunScript(sScript, vRest, &sError)) {
            std::fflush(stdout);
            std::fprintf(stderr, "kelhost: %s\n", sError.c_str());
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kelhost: %s\n", e.what());
        return 1;
    }
    return 0;
}
