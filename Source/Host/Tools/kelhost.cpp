// kelhost: runs a Lua 5.1 script in a state prepared as the plug-ins expect
// it, after loading the plug-ins named on the command line.
#include "Cancel.h"
#include "ScriptHost.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    CLI::App app{"Runs a Lua 5.1 script with kelbitmap requireable and the given plug-ins "
                 "registered.",
                 "kelhost"};
    std::vector<std::string> vPlugins;
    std::string sLogConfig;
    app.add_option("--plugin", vPlugins, "Plug-in library to load and register (repeatable)")
        ->type_name("PATH")
        ->allow_extra_args(false);
    app.add_option("--log-config", sLogConfig,
                   "log4cplus properties file (default: $KEL_LOG_CONFIG, else errors only)")
        ->type_name("FILE");
    app.footer("Usage: kelhost [--plugin PATH]... [--log-config FILE] SCRIPT [ARGS...]\n"
               "The script sees arg[0] = SCRIPT and arg[1..] = ARGS; the exit status is the\n"
               "script's os.exit value, 0 when it ends, 1 on an error.\n");
    // Everything from SCRIPT on belongs to the script, options included.
    app.prefix_command();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help is no error; every usage error exits 2.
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
