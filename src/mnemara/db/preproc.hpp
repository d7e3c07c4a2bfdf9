// Reducing activation arrays to (samples, units) and picking each sample's strongest units.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <vector>

namespace zizozova::bind {

namespace nb = nanobind;

/// One layer of an activation mapping, reduced: for each row its `per_row` strongest units
/// and their values, row-major (row r's picks at [r * per_row, (r + 1) * per_row)), strongest
/// first.
struct LayerPick {
    nb::object name;                 ///< the mapping's key, as given
    nb::object name_text;            ///< the key as text (verbatim, or format(key))
    std::vector<std::int64_t> unit;  ///< rows * per_row
    std::vector<double> value;       ///< the value at each `unit`
    std::size_t units = 0;           ///< units per row of the reduced array
    std::size_t per_row = 1;         ///< picks per row
    std::size_t rows() const { return per_row ? unit.size() / per_row : 0; }
};

/// Checks that `arr` is a NumPy array and `preproc` is text, reduces `arr` by the stored
/// preprocessor rule and picks every row's strongest unit, or its `units_per_sample`
/// strongest (all of a row's units when it has fewer; NaN first, then by value, equal
/// values in unit order). Raises TypeError / ValueError / AssertionError as the database's
/// add and search report them; changes nothing.
LayerPick reduce_layer(nb::handle name, nb::handle arr, nb::handle preproc,
                       std::size_t units_per_sample = 1);

/// TypeError unless the stored preprocessor `p` (None read as "") is text: NumPy values
/// written by other tools would otherwise fail later with a message that names nothing.
void require_stored_preprocessor(nb::handle p);

/// The preprocessor reduction alone: a 1-D array becomes one row, a 2-D array is returned
/// as it is, three or more axes follow "image" (flatten per sample) or "text" (maximum over
/// the middle axes).
nb::object preprocess(nb::handle arr, nb::handle preproc);

}  // namespace zizozova::bind
