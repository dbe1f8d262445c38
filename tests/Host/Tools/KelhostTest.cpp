// kelhost and kelcancel, driven as the separate programs people run.
#include "Process.h"
#include "ScriptHost.h"
#include "TestSupport.h"
#include "ToolPaths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kel {
namespace test {
namespace {

class KelhostTest : public ::testing::Test {
protected:
    // Writes body to a new file in the test's own folder and returns its path. The counter is
    // raised before use, so names run script1.lua, script2.lua, and a second script never replaces
    // one that is still needed.
    std::string Script(const std::string& body)
    {
        const std::string path = m_dir.file("script" + std::to_string(++m_nScripts) + ".lua");
        WriteFile(path, body);
        return path;
    }
    CTempDir m_dir;
    int m_nScripts = 0;
};

TEST_F(KelhostTest, RunsScriptWithArgLikeStockLua)
{
    // Prints five fields: the script's path, the length of arg, its entries, the number of varargs
    // and the first vararg. The parentheses around the last ... cut it to one value.
    const std::string script = Script(
        "io.write(arg[0], '|', #arg, '|', table.concat(arg, ','), '|', select('#', ...), "
        "'|', (...))\n");
    // Options after SCRIPT belong to the script.
    const SRunResult r =
        RunProcess({c_szKelhost, "--no-plugins", script, "a b", "--plugin", "x"});
    EXPECT_EQ(r.nExit, 0) << r.sErr;
    // Three arguments arrive: "a b" stays whole, and --plugin and x reach the script instead of
    // being taken as the host's own option.
    EXPECT_EQ(r.sOut, script + "|3|a b,--plugin,x|3|a b");
}

TEST_F(KelhostTest, ExitStatusComesFromTheScript)
{
    struct SCase {
        const char* szScript;
        int nExit;
        const char* szErr;
    };
    // The number given to os.exit passes through unchanged, while a runtime error and a syntax
    // error both end in 1 with Lua's message on standard error.
    const SCase cases[] = {
        {"local x = 1", 0, ""},
        {"os.exit(7)", 7, ""},
        {"os.exit(0)", 0, ""},
        {"error('boom')", 1, "boom"},
        {"local x = = 1", 1, "unexpected symbol"},
    };
    for (const SCase& c : cases) {
        const SRunResult r = RunProcess({c_szKelhost, Script(c.szScript)});
        EXPECT_EQ(r.nExit, c.nExit) << c.szScript << "\n" << r.sErr;
        EXPECT_NE(r.sErr.find(c.szErr), std::string::npos) << c.szScript << "\n" << r.sErr;
    }
    // An absent script is a failed run, status 1; status 2 is kept for a wrong command line.
    const SRunResult missing = RunProcess({c_szKelhost, m_dir.file("absent.lua")});
    EXPECT_EQ(missing.nExit, 1);
    EXPECT_NE(missing.sErr.find("absent.lua"), std::string::npos) << missing.sErr;
}

TEST_F(KelhostTest, KelbitmapIsRequireable)
{
    const std::string out = m_dir.file("tiny.png");
    // The script saves a picture and loads it again, so size, resolution and the pixel must
    // survive the trip through the file. With --no-plugins the module has to work without any
    // plug-in.
    const SRunResult r = RunProcess(
        {c_szKelhost, "--no-plugins",
         Script("local k = require 'kelbitmap'\n"
                "local img = k.new(3, 2, {resolution = 150})\n"
                "img:set(1, 1, 10, 20, 30)\n"
                "assert(img:save(arg[1]))\n"
                "local back = assert(k.load(arg[1]))\n"
                "io.write(back:width(), 'x', back:height(), ' ', back:resolution(), ' ',\n"
                "         table.concat({back:get(1, 1)}, ','))\n"),
         out});
    EXPECT_EQ(r.nExit, 0) << r.sErr;
    EXPECT_EQ(r.sOut, "3x2 150 10,20,30");
}

TEST_F(KelhostTest, LoadsAndRegistersThePlugin)
{
    const SRunResult r = RunProcess(
        {c_szKelhost, "--plugin", c_szPlugin, Script("io.write(type(FringeRemoval))")});
    EXPECT_EQ(r.nExit, 0) << r.sErr;
    // The whole output is compared: registration is reported once, ahead of anything the script
    // prints, and leaves a global function behind.
    EXPECT_EQ(r.sOut, "registered - FringeRemoval plug-in\nfunction");
}

TEST_F(KelhostTest, LoadsTheBuildTreesPluginsByDefault)
{
    const std::string script = Script("io.write(type(FringeRemoval))");
    const SRunResult r = RunProcess({c_szKelhost, script});
    EXPECT_EQ(r.nExit, 0) << r.sErr;
    // Searched for rather than compared whole, so further plug-ins in the default folder may print
    // lines of their own. The script writes no newline, so its output is whatever follows the last
    // one.
    EXPECT_NE(r.sOut.find("registered - FringeRemoval plug-in\n"), std::string::npos) << r.sOut;
    EXPECT_EQ(r.sOut.substr(r.sOut.rfind('\n') + 1), "function");

    // The same script as a control: without plug-ins the global is unset and its type is "nil", so
    // the function above came from a plug-in.
    const SRunResult none = RunProcess({c_szKelhost, "--no-plugins", script});
    EXPECT_EQ(none.nExit, 0) << none.sErr;
    EXPECT_EQ(none.sOut, "nil");
}

TEST_F(KelhostTest, ThePluginFolderGivesEveryLibSoInNameOrder)
{
    // Zeta is created before Alpha to show that the result is sorted. Each decoy misses part of
    // the rule: Beta.so lacks the lib prefix, libkelbitmap.so.1 and libGamma.so.bak do not end in
    // .so, and notes.txt has neither. Empty files suffice because listing does not load them.
    for (const char* name : {"libZeta.so", "libAlpha.so", "libkelbitmap.so.1", "notes.txt",
                             "Beta.so", "libGamma.so.bak"})
        WriteFile(m_dir.file(name), "");
    std::vector<std::string> plugins;
    std::string error;
    ASSERT_TRUE(kel::tools::ListPlugins(m_dir.path(), &plugins, &error)) << error;
    EXPECT_EQ(plugins, (std::vector<std::string>{m_dir.file("libAlpha.so"), m_dir.file("libZeta.so")}));

    const std::string absent = m_dir.file("absent");
    EXPECT_FALSE(kel::tools::ListPlugins(absent, &plugins, &error));
    EXPECT_NE(error.find("cannot read plug-in folder " + absent), std::string::npos) << error;
}

TEST_F(KelhostTest, PrintsItsVersionAndOneUsage)
{
    const SRunResult version = RunProcess({c_szKelhost, "--version"});
    EXPECT_EQ(version.nExit, 0);
    EXPECT_EQ(version.sOut.compare(0, 8, "kelhost "), 0) << version.sOut;
    const SRunResult help = RunProcess({c_szKelhost, "--help"});
    EXPECT_EQ(help.nExit, 0);
    const size_t first = help.sOut.find("Usage:");
    ASSERT_NE(first, std::string::npos) << help.sOut;
    // Searching from one past the first match finds a second usage text if the help is printed
    // twice.
    EXPECT_EQ(help.sOut.find("Usage:", first + 1), std::string::npos) << help.sOut;
    EXPECT_NE(help.sOut.find("SCRIPT [ARGS...]"), std::string::npos) << help.sOut;
}

TEST_F(KelhostTest, PluginErrorsNameTheFile)
{
    // The script would print, so empty standard output below proves that the host stopped before
    // running it.
    const std::string script = Script("print('not reached')");
    const std::string absent = m_dir.file("libAbsent.so");
    const SRunResult noFile = RunProcess({c_szKelhost, "--plugin", absent, script});
    EXPECT_EQ(noFile.nExit, 1);
    EXPECT_EQ(noFile.sOut, "");
    EXPECT_NE(noFile.sErr.find("cannot load plug-in " + absent), std::string::npos) << noFile.sErr;

    // This failure comes a step later than the absent file: the message is about the missing
    // register_in_engine symbol, not about loading.
    const SRunResult noSymbol = RunProcess({c_szKelhost, "--plugin", c_szNotAPlugin, script});
    EXPECT_EQ(noSymbol.nExit, 1);
    EXPECT_EQ(noSymbol.sOut, "");
    EXPECT_NE(noSymbol.sErr.find(std::string(c_szNotAPlugin) + " has no register_in_engine"),
              std::string::npos)
        << noSymbol.sErr;
}

TEST_F(KelhostTest, UsageErrorsExitTwo)
{
    EXPECT_EQ(RunProcess({c_szKelhost}).nExit, 2);
    EXPECT_EQ(RunProcess({c_szKelhost, "--bogus", Script("")}).nExit, 2);
    // The option stands last and so has no value.
    EXPECT_EQ(RunProcess({c_szKelhost, "--plugin"}).nExit, 2);
}

// A script whose CallBack prints every text and stops at the first progress
// text until the test says "go", so that the request lands mid-command.
const char* const c_szCancelScript = R"LUA(
local kelbitmap = require "kelbitmap"
local image = kelbitmap.new(300, 800)
function CallBack(text)
  io.write(text, "\n"); io.flush()
  if text == "FringeRemoval:%0" then io.read("*l") end
end
if arg[1] == "before" then io.write("waiting\n"); io.flush(); io.read("*l") end
local result = FringeRemoval(image)
io.write("result: ", tostring(result ~= nil), "\n")
)LUA";

// Covers a request made while the command runs and one made before it starts. In both the script
// blocks in io.read until "go" arrives, so the order of events is fixed without sleeping.
TEST_F(KelhostTest, KelcancelStopsARunningCommand)
{
    const std::string script = Script(c_szCancelScript);
    for (const char* when : {"during", "before"}) {
        SCOPED_TRACE(when);
        CChild child({c_szKelhost, "--plugin", c_szPlugin, script, when});
        // "waiting" is printed before FringeRemoval is called, "%0" by CallBack from inside it.
        const std::string mark = std::string(when) == "before" ? "waiting\n" : "FringeRemoval:%0\n";
        ASSERT_TRUE(child.WaitForOutput(mark, 30));
        // RunProcess returns only once kelcancel has exited, so the request is made before the
        // script is released.
        const SRunResult cancel = RunProcess({c_szKelcancel, std::to_string(child.Pid())});
        EXPECT_EQ(cancel.nExit, 0) << cancel.sErr;
        child.Write("go\n");
        const SRunResult r = child.Finish();
        EXPECT_EQ(r.nExit, 0) << r.sErr;
        // A cancelled command reports FALSE and returns nil, which the script prints as "result:
        // false". It raises no error, hence the exit status of 0.
        EXPECT_NE(r.sOut.find("FringeRemoval:FALSE\nresult: false\n"), std::string::npos) << r.sOut;
        EXPECT_EQ(r.sOut.find("FringeRemoval:OK"), std::string::npos) << r.sOut;
        // A request before the command is answered by its first poll.
        if (std::string(when) == "before") {
            EXPECT_EQ(r.sOut.find("FringeRemoval:%"), std::string::npos) << r.sOut;
        }
    }
}

TEST_F(KelhostTest, WithoutARequestTheCommandFinishes)
{
    // The control for the cancel test: the same script and the same pause without kelcancel,
    // showing that the pause alone does not stop the command.
    CChild child({c_szKelhost, "--plugin", c_szPlugin, Script(c_szCancelScript), "during"});
    ASSERT_TRUE(child.WaitForOutput("FringeRemoval:%0\n", 30));
    child.Write("go\n");
    const SRunResult r = child.Finish();
    EXPECT_EQ(r.nExit, 0) << r.sErr;
    EXPECT_NE(r.sOut.find("FringeRemoval:OK\nresult: true\n"), std::string::npos) << r.sOut;
}

TEST(KelcancelTest, RefusesBadTargets)
{
    // Above the kernel's largest process id.
    const SRunResult none = RunProcess({c_szKelcancel, "2147483647"});
    // A well-formed id without a process gives 1; text that cannot be an id gives 2.
    EXPECT_EQ(none.nExit, 1);
    EXPECT_NE(none.sErr.find("process 2147483647: no such process"), std::string::npos)
        << none.sErr;
    // 0 and -5 parse as numbers, but to kill() such values mean process groups, not one process,
    // so they must be refused too.
    for (const char* bad : {"", "12x", "-5", "0"}) {
        const SRunResult r = RunProcess({c_szKelcancel, bad});
        EXPECT_EQ(r.nExit, 2) << bad;
        EXPECT_NE(r.sErr.find("not a process id"), std::string::npos) << r.sErr;
    }
    EXPECT_EQ(RunProcess({c_szKelcancel}).nExit, 2);
    EXPECT_EQ(RunProcess({c_szKelcancel, "1", "2"}).nExit, 2);
}

} // namespace
} // namespace test
} // namespace kel
