// Where the built tools and fixtures are; set by tests/Host/Tools/CMakeLists.txt.
#ifndef KEL_TEST_TOOL_PATHS_H
#define KEL_TEST_TOOL_PATHS_H

namespace kel {
namespace test {

constexpr const char* c_szKelhost = KEL_TEST_KELHOST;
constexpr const char* c_szDefringe = KEL_TEST_DEFRINGE;
constexpr const char* c_szKelcancel = KEL_TEST_KELCANCEL;
constexpr const char* c_szPlugin = KEL_TEST_PLUGIN;
constexpr const char* c_szNotAPlugin = KEL_TEST_NOT_A_PLUGIN;
constexpr const char* c_szSamplePage = KEL_TEST_SAMPLE_PAGE;

} // namespace test
} // namespace kel

#endif // KEL_TEST_TOOL_PATHS_H
