// Helpers of the tool tests: defringe run as a child, the folders and images
// it leaves.
#ifndef KEL_TEST_TOOL_TEST_SUPPORT_H
#define KEL_TEST_TOOL_TEST_SUPPORT_H

#include "BitmapBuffer.h"
#include "Process.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <string>
#include <vector>

namespace kel {
namespace test {

// The CPUs this process may use (its affinity mask).
std::vector<int> OwnCpus();

// The image in a file; a test failure (and null) when it does not load.
std::unique_ptr<BitmapBuffer> LoadImageFile(const std::string& path);

// The sample page tiled to width x height, saved as dir/large.ppm (PNM: no
// resolution). "" and a test failure when it could not be made.
std::string MakeLargePage(const CTempDir& dir, unsigned width, unsigned height);

// A test of the defringe program with the built plug-in, in a folder of its own.
class CDefringeFixture : public ::testing::Test {
protected:
    // args as a command line of defringe with the built plug-in.
    static std::vector<std::string> Tool(std::vector<std::string> args);
    static SRunResult Defringe(std::vector<std::string> args, const std::string& input = "")
    {
        return RunProcess(Tool(std::move(args)), input);
    }
    CTempDir m_dir;
};

} // namespace test
} // namespace kel

#endif // KEL_TEST_TOOL_TEST_SUPPORT_H
