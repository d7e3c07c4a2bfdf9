// Filing and querying recordings (what a Recorder call returns), read through their Python
// attributes: the database never includes the recorder's own unit.
#pragma once

#include <nanobind/nanobind.h>

#include <vector>

#include "mnemara/db/preproc.hpp"

namespace zizozova::bind {
namespace nb = nanobind;

/// Whether `obj` is a zizozova.Recording (a subclass counts).
bool is_recording(nb::handle obj);

/// A recording's entries checked and copied out: its batch size and one LayerPick per entry,
/// `per_row` picks per row. Raises TypeError / ValueError for anything malformed (lengths,
/// element types, shapes, units outside the entry's unit count, a per-row count other than
/// `per_row`) before anything is filed; the picks are copies, so later Python code cannot
/// change them.
struct RecordingPicks {
    Py_ssize_t batch_size = 0;
    std::vector<LayerPick> layers;
};
RecordingPicks recording_picks(nb::handle recording, std::size_t per_row);

/// The picks of a recording given to a query of database `self`: as many per row as the
/// database files; rows as its entries hold them (one for a one-dimensional entry, as the
/// query of the NumPy activations reduces it). ValueError for a recording without entries.
RecordingPicks recording_query(nb::handle self, nb::handle recording);

/// DB.add_recording, DB.recorder and DB.add_batches, added to the DB class.
void bind_recorded(nb::handle db);

}  // namespace zizozova::bind
