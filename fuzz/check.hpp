// Checks for the fuzz targets: a failed property aborts, so libFuzzer keeps the input as a
// crash. Unlike assert, these survive NDEBUG.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>

#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

namespace fuzz {

inline std::uint32_t bits_of(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
}

inline bool is_nan(float v) { return v != v; }

}  // namespace fuzz
