// Python arguments to C++ values: one implementation of each rule. The exception each
// caller raises for a value outside its rule is that caller's own (Table.add, DB.add,
// get_dtype and the table flush differ by contract), so the rules return what they found
// and leave the raising to the caller where the callers disagree.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>

namespace zizozova::bind {
namespace nb = nanobind;

/// Where an integer falls against the sample index range 0 .. 2**64-1.
struct IndexRange {
    enum Kind { negative, in_range, too_large } kind;
    std::uint64_t value;  ///< when in_range
};

/// `o` as an int: `o` itself when it is one, else the result of its __index__ (which may
/// run caller code); nothing when it has no __index__.
std::optional<nb::object> as_index(nb::handle o);

/// The range of an int object (`as_int` must be an int).
IndexRange index_range(nb::handle as_int);

/// The interpreter's float(v), with one-element NumPy arrays read through .item().
double to_double(nb::handle v);

/// A search's count k as a 32-bit integer: TypeError for a non-number, OverflowError outside
/// the 32-bit range. Searches convert it once.
std::int32_t to_count(nb::handle k);

/// TypeError "<what> must be str or None, got <type>." unless `v` is text or None.
void require_text(nb::handle v, const char* what);

}  // namespace zizozova::bind
