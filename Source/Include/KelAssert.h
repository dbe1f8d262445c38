// Always-on assertions of the plug-in family.
//
// A failed assertion is a programming error: the process reports it and stops.
// Unlike <cassert> this does not depend on NDEBUG, so release builds keep
// their invariant checks, and the message format is fixed:
//   "<file>:<line>: failed assertion `<expression>'\n"
#ifndef KEL_ASSERT_H
#define KEL_ASSERT_H

#include <cstdio>
#include <cstdlib>

namespace kel {

[[noreturn]] inline void AssertionFailed(const char* file, unsigned line, const char* expression)
{
    std::fprintf(stderr, "%s:%u: failed assertion `%s'\n", file, line, expression);
    std::fflush(stderr);
    std::abort();
}

} // namespace kel

#define KEL_ASSERT(expression)                                                   \
    (__builtin_expect(static_cast<bool>(expression), 1)                          \
         ? static_cast<void>(0)                                                  \
         : ::kel::AssertionFailed(__FILE__, static_cast<unsigned>(__LINE__), #expression))

#endif // KEL_ASSERT_H
