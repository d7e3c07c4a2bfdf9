// Merging several table records into one: the union of their pairs, sorted by value, in the
// widest index type among them. Works on the records' bytes; values stay in their 2-byte form.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/record.hpp"

namespace zizozova::core {

/// What merging a set of records takes: the validated layout of every input and the output's
/// type, entry count and byte size.
struct MergePlan {
    std::vector<RecordLayout> inputs;
    IndexType type = IndexType::uint16;
    std::size_t count = 0;
    std::size_t size = 0;  ///< bytes of the merged record
    /// Input that failed validation (meaningful only when plan_merge returns an error).
    std::size_t failed_input = 0;
};

/// Validates every record of `records` (as split_record) and sizes their merge. A single
/// input is merged into a copy of itself, byte for byte. Several inputs give a record of
/// the widest input type holding every pair of every input, ascending by value with NaN
/// last. Errors: the first input's RecordError (with `failed_input`), or
/// index_part_too_large when the union's index part would need 2**32 bytes or more.
RecordError plan_merge(std::span<const std::span<const std::byte>> records, MergePlan& plan);

/// Writes the merged record planned by plan_merge into `out` (exactly plan.size bytes).
/// Inputs that are each sorted are merged in one pass, equal values taken in input order;
/// when any input is out of order, the union is sorted from scratch (stable), so the result
/// is sorted either way. Returns count_mismatch, writing nothing, when `records` or `out`
/// does not match the plan.
RecordError merge_records(std::span<const std::span<const std::byte>> records,
                          const MergePlan& plan, std::span<std::byte> out);

}  // namespace zizozova::core
