// The C++ tests' one harness: plain checks that report and count failures (they do not
// depend on assert, so they run in release builds too).
#pragma once

#include <cstdio>

namespace zizozova::testing {

inline int failures = 0;
inline int checks = 0;

inline void check(bool ok, const char* what, const char* file, int line) {
    ++checks;
    if (!ok) {
        ++failures;
        std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    }
}

/// Prints the count and returns the exit status: non-zero when any check failed.
inline int report() {
    std::printf("%d checks, %d failed\n", checks, failures);
    return failures == 0 ? 0 : 1;
}

}  // namespace zizozova::testing

#define CHECK(...) \
    ::zizozova::testing::check(static_cast<bool>(__VA_ARGS__), #__VA_ARGS__, __FILE__, __LINE__)
