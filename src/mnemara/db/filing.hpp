// Filing reduced layers into the database's tables: the one way every add reaches them.
#pragma once

#include <nanobind/nanobind.h>

#include <vector>

#include "mnemara/db/preproc.hpp"

namespace zizozova::bind {
namespace nb = nanobind;

/// `idx` as DB.add takes it (the first sample's index, or one index per sample) for a batch
/// of `bsize` rows: a list of sample indices, each an integer from 0 to 2**64-1. Raises
/// ValueError / TypeError in DB.add's words; changes nothing.
nb::object sample_index_list(nb::handle idx, Py_ssize_t bsize);

/// Files the picks of `layers` for the samples of `seq` (a list from sample_index_list): row
/// r of a layer, for each of its `per_row` picks, puts the pair (seq[r], value) in the table
/// of that unit. Runs inside the handle's open DB.transaction() block, else in a block of its
/// own that commits before it returns: all of it is filed or, when it raises, none of it
/// (memory and file as before the call). The caller holds the handle's lock.
void file_picks(nb::handle self, nb::handle seq, std::vector<LayerPick>& layers);

}  // namespace zizozova::bind
