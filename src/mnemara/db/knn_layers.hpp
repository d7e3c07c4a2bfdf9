// Which entries of a query's activation mapping knn_query looks up, and each one's weight in
// the merge: the caller's choice of layers and weights, checked before anything is read.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>
#include <vector>

namespace zizozova::bind {
namespace nb = nanobind;

/// The layers queried, in the mapping's order, with their weights.
struct QueryLayers {
    std::vector<std::pair<nb::object, nb::object>> items;  ///< (name, array)
    std::vector<float> weights;                            ///< one per item
};

/// `layers`: None (every entry of `acts`) or an iterable of names, each a key of `acts`,
/// none twice. `weights`: "position2" (1, 4, 9, ... by position among the layers queried),
/// "uniform" (all 1), a mapping from each layer queried (and no other name) to a weight, or
/// an iterable of one weight per layer queried; a weight is a finite number of at least 0.
/// Raises TypeError for a wrong kind of argument or weight, ValueError for a wrong name,
/// count or value; what the caller's objects raise passes through.
QueryLayers query_layers(nb::handle acts, nb::handle layers, nb::handle weights);

}  // namespace zizozova::bind
