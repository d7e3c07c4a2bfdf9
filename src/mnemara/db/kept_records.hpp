// The records the last commit on a file wrote, kept for the next block or add on it so that
// it starts from them instead of reading them back; dropped whenever the file may have
// changed since.
#pragma once

#include <nanobind/nanobind.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/journal.hpp"

namespace zizozova::bind {
namespace nb = nanobind;

/// One journaled file's kept records, owned by its store. The store passes what it knows of
/// the file: `commits`, the number of commits tried on it so far (each, whatever its outcome,
/// makes the kept records stale); its pager, whose count of writes shows one through h5py;
/// `fs_path`, to see a change made by anyone else.
class KeptRecords {
public:
    /// After the commit that made `commits` what it is: keeps `records` (key -> bytes) beside
    /// those kept before when that commit was the only one since, up to 64 MB. Flushes `file`
    /// first (HDF5 may still write right after a commit) and raises only what that raised
    /// (a signal handler's error, nothing kept); without them calls read from the file.
    void keep(nb::handle file, const core::Pager& pager, std::uint64_t commits,
              const std::string& fs_path,
              const std::vector<std::pair<nb::object, nb::object>>& records);
    /// The kept record of `key`, taken out, while no commit was tried since.
    std::optional<nb::object> take(nb::handle key, std::uint64_t commits);
    /// Drops them all when the file may have changed since they were kept: another commit, a
    /// write through `file` (flushed to see it), the file on disk changed.
    void drop_if_stale(nb::handle file, const core::Pager& pager, std::uint64_t commits,
                       const std::string& fs_path);
    void forget() noexcept;

private:
    nb::dict records_;
    std::size_t bytes_ = 0;
    std::uint64_t kept_at_ = 0;  // `commits` when kept
    std::uint64_t changes_ = 0;  // the pager's count of writes then
    struct stat file_state_ {};  // the file on disk then
};

}  // namespace zizozova::bind
