// Merging the layers' answers of a database search.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/score_merge.hpp"

namespace zizozova::bind {
namespace nb = nanobind;

/// The answer for a missing table: a new empty uint16 array and a new empty float32 array.
nb::object empty_answer();

/// The merger's kept entries as a dict, stored index -> merged score (Python float).
nb::dict scores_dict(const core::ScoreMerger& merger);

/// One dict per query sample, stored index -> sum over layers of (position**2 * score),
/// the k best kept in first-appearance order. A layer with fewer answers than the first
/// contributes to the query samples it has answers for.
nb::object postproc(nb::dict res, std::int32_t k);

/// The same merge, written best first into `rows` x max(k, 0) slots (indices, scores),
/// padded with -1 / -inf; OverflowError for an index above 2**63-1. Layer l of `res` holds
/// `per_row[l]` answers per query sample (row-major), each weighted `weights[l]`.
void postproc_ranked(nb::dict res, std::int32_t k, std::size_t rows,
                     std::span<const std::size_t> per_row, std::span<const float> weights,
                     std::int64_t* out_idx, float* out_score);
}  // namespace zizozova::bind
