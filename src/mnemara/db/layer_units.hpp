// The unit counts layers were filed with, kept in the root attribute "units", and the checks
// that refuse a query the stored layers cannot answer.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mnemara/db/preproc.hpp"
#include "mnemara/db/stored_layers.hpp"

namespace zizozova::bind {
namespace nb = nanobind;

/// Adds the unit counts of the layers filed by an add (those with rows) to the record,
/// writing the attribute in the open transaction only when it changes. A record written by
/// someone else (not a JSON object of lists of counts) is left alone.
/// `known`, when given, holds the (layer, unit count) pairs already in the record: a caller
/// that writes many times in one transaction keeps it so that the attribute is read once.
using UnitsRecorded = std::set<std::pair<std::string, std::int64_t>>;
void record_units(nb::handle file, const std::vector<LayerPick>& layers,
                  UnitsRecorded* known = nullptr);

/// Drops the layers not in `remaining` (UTF-8 names) from the record, in the open transaction.
void forget_layers(nb::handle file, const std::unordered_set<std::string>& remaining);

/// Writes into `out` (an h5py.File) the union of the records of `sources` (h5py.Files), or
/// none when a source that holds tables has no record of ours (its widths are unknown).
void merge_unit_records(const std::vector<nb::object>& sources, nb::handle out);

/// The stored layers, from the table names and the record.
StoredLayers stored_layers(nb::handle file);

/// knn_query's check: ValueError for a layer of `layers` the file holds no tables of (naming
/// the stored layers), or whose unit count it cannot have been filed with: another count than
/// the record says, or fewer units than its highest stored unit. A read-only database keeps
/// what it learnt in its memo.
void check_query_layers(nb::handle self, const std::vector<LayerPick>& layers);

}  // namespace zizozova::bind
