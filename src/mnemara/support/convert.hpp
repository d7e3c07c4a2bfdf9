// Python arguments to C++ values: one implementation of each rule. The exception each
// caller raises for a value outside its rule is that caller's own (Table.add, DB.add,
// get_dtype and the table flush differ by contract), so the rules return what they found
// and leave the raising to the caller where the callers disagree.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>

namespace zizozova::bind {
namespace nb = nanobind;

/// The UTF-8 of a str; nothing for anything else, or for text that has none (a lone
/// surrogate), with no error left set.
std::optional<std::string> utf8(nb::handle text);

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
/// the 32-bit range.
std::int32_t to_count(nb::handle k);

/// A search's count, converted by to_count when first needed and then kept: a database
/// search asks every table for the same count, and converts it only once it searches one.
class Count {
public:
    explicit Count(nb::handle k) : k_(k) {}
    std::int32_t get() {
        if (!known_) {
            value_ = to_count(k_);
            known_ = true;
        }
        return value_;
    }

private:
    nb::handle k_;
    std::int32_t value_ = 0;
    bool known_ = false;
};

/// TypeError "<what> must be str or None, got <type>." unless `v` is text or None.
void require_text(nb::handle v, const char* what);

}  // namespace zizozova::bind
