// The database file's own rules, written once for the store, the database and the merge:
// the format's version text, the settings new files get, the names an older release left.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>

namespace zizozova::bind::file_format {
namespace nb = nanobind;

/// The root attribute "version" a database is initialised with; never compared afterwards.
inline constexpr const char* version = "0.0.1";

/// What the release before the journal appended to a table's name while it staged a write;
/// a dataset of such a name is an interrupted writer's leftover, never a table.
inline constexpr const char* staging_suffix = "~pending";

inline bool is_staging_name(std::string_view name) {
    const std::string_view suffix = staging_suffix;
    return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

/// The file-creation settings new database files get unless the caller sets them: creation
/// order tracking (new-style groups, which stay flat with millions of tables), a persistent
/// free-space manager (space of replaced records is reused across sessions). The library
/// then writes the oldest formats that hold these (superblock version 2, read by HDF5 1.10
/// and later); a newer lower bound would add the superblock's write-in-progress flag, which
/// a killed writer leaves set and which then refuses every later open.
inline void add_creation_defaults(nb::dict kw) {
    if (!kw.contains("track_order")) kw["track_order"] = true;
    if (!kw.contains("fs_strategy")) kw["fs_strategy"] = "fsm";
    if (!kw.contains("fs_persist")) kw["fs_persist"] = true;
}

/// The file-access setting every open gets unless the caller gives `libver`: a lower bound of
/// the 1.8 format, so that the tables written get version 2 object headers, which can leave
/// out the modification times and the attribute bookkeeping a table never uses (about half
/// of a small table's bytes). The superblock stays at version 2 (no write-in-progress flag);
/// the upper bound stays the library's latest, so files others wrote in newer formats open.
/// Tables already in a file keep their headers until they are rewritten. (Records stay
/// contiguous: inside the object header they would save about 15 bytes more per table, but
/// HDF5 would then serve table data from its metadata cache.)
inline void add_access_defaults(nb::dict kw) {
    if (!kw.contains("libver")) kw["libver"] = nb::make_tuple("v108", "latest");
}

}  // namespace zizozova::bind::file_format
