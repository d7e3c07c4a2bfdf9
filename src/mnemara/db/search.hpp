// Merging the layers' answers of a database search.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

namespace zizozova::bind {
namespace nb = nanobind;

/// The answer for a missing table: a new empty uint16 array and a new empty float32 array.
nb::object empty_answer();

/// One dict per query sample, stored index -> sum over layers of (position**2 * score),
/// the k best kept in first-appearance order. A layer with fewer answers than the first
/// contributes to the query samples it has answers for.
nb::object postproc(nb::dict res, std::int32_t k);
}  // namespace zizozova::bind
