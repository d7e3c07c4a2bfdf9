// Sample indices of stored tables: the sorted set of those a database holds, and records
// with some of them taken out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/record.hpp"

namespace zizozova::core {

/// Appends every index of `record` to `out`, in the record's order.
RecordError append_record_indices(std::span<const std::byte> record,
                                  std::vector<std::uint64_t>& out);

/// Appends every index of `idxs` to `out`.
void append_indices(IndexView idxs, std::vector<std::uint64_t>& out);

/// Sorts `v` ascending and drops repeats.
void sort_unique(std::vector<std::uint64_t>& v);

/// The ascending union of two ascending, repeat-free sets.
std::vector<std::uint64_t> set_union(std::span<const std::uint64_t> a,
                                     std::span<const std::uint64_t> b);

/// What taking indices out of one record did.
struct Removal {
    std::size_t removed = 0;  ///< entries dropped
    std::size_t kept = 0;     ///< entries left
};

/// Writes into `out` the record of `record` without the entries whose index is in `drop`
/// (ascending, repeat-free), keeping the others in their order and their stored values
/// bit for bit. The index type becomes the narrowest that holds the largest index left,
/// the type a table that never held the dropped ones would have. `out` is left empty when
/// nothing is dropped or nothing is left.
RecordError remove_from_record(std::span<const std::byte> record,
                               std::span<const std::uint64_t> drop, std::vector<std::byte>& out,
                               Removal& result);

}  // namespace zizozova::core
