// The units_per_sample setting: under how many of its strongest units a sample is filed per
// layer. Chosen when a file is created and kept in the root attribute "units_per_sample" (an
// int64 scalar) only when above 1, so files of one unit per sample stay as they always were.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>

namespace zizozova::bind {
namespace nb = nanobind;

/// The DB keyword's value: 0 for None, else an integer (any with __index__, not a bool) from
/// 1 to 2**63-1: TypeError for another type, ValueError outside that range. Changes nothing.
std::int64_t units_per_sample_argument(nb::handle value);

/// What `file` (an h5py.File) stores: 1 when the attribute is absent; ValueError for a value
/// that is not an integer of at least 1.
std::int64_t stored_units_per_sample(nb::handle file);

/// At open, with the file's `version` already read: writes the setting into a file being
/// initialised (in its first transaction: the caller commits), refuses an explicit `requested`
/// other than what an existing file stores (ValueError), and notes the setting on `self`.
void open_units_per_sample(nb::handle self, nb::handle file, std::int64_t requested,
                           bool initialising);

/// The setting as the handle noted it at open (read from the file for a handle that was not
/// opened by DB.__init__).
std::size_t units_per_sample_of(nb::handle self);

/// The read-only property DB.units_per_sample.
nb::object units_per_sample_get(nb::handle self);

}  // namespace zizozova::bind
