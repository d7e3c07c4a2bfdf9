// Records kept from the last commit on a file, and when they no longer hold.
#include "mnemara/db/kept_records.hpp"

#include "mnemara/support/errors.hpp"

namespace zizozova::bind {
namespace {

/// Bytes of kept records beyond which a commit's records are not kept.
constexpr std::size_t kept_records_limit = std::size_t{64} << 20;

bool same_file_state(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

void KeptRecords::forget() noexcept {
    if (records_.is_valid() && PyDict_GET_SIZE(records_.ptr()) != 0) PyDict_Clear(records_.ptr());
    bytes_ = 0;
}

void KeptRecords::keep(nb::handle file, const core::Pager& pager, std::uint64_t commits,
                       const std::string& fs_path,
                       const std::vector<std::pair<nb::object, nb::object>>& records) {
    // A flush right after a commit may still write (HDF5 settling its free-space records):
    // done here, so that the count compared later sees only what came after. It runs Python
    // code, so signal handlers: their errors are the caller's to raise.
    try {
        file.attr("flush")();
    } catch (nb::python_error&) {
        forget();
        throw;
    }
    try {
        // Records kept before still hold when this commit was the only one since.
        if (kept_at_ + 1 != commits) forget();
        kept_at_ = commits;
        changes_ = pager.changes();
        if (::stat(fs_path.c_str(), &file_state_) != 0) return forget();
        for (const auto& [key, record] : records) {
            if (!PyBytes_CheckExact(record.ptr())) continue;
            const auto n = static_cast<std::size_t>(PyBytes_GET_SIZE(record.ptr()));
            if (PyObject* old = PyDict_GetItemWithError(records_.ptr(), key.ptr()))
                bytes_ -= static_cast<std::size_t>(PyBytes_GET_SIZE(old));
            else if (PyErr_Occurred())
                raise_pending();
            if (bytes_ + n > kept_records_limit) return forget();
            if (PyDict_SetItem(records_.ptr(), key.ptr(), record.ptr()) != 0) raise_pending();
            bytes_ += n;
        }
    } catch (...) {  // kept records only save reads: the commit stands without them
        PyErr_Clear();
        forget();
    }
}

std::optional<nb::object> KeptRecords::take(nb::handle key, std::uint64_t commits) {
    if (PyDict_GET_SIZE(records_.ptr()) == 0) return std::nullopt;
    if (kept_at_ != commits) {
        forget();
        return std::nullopt;
    }
    PyObject* rec = PyDict_GetItemWithError(records_.ptr(), key.ptr());
    if (!rec) {
        if (PyErr_Occurred()) raise_pending();
        return std::nullopt;
    }
    nb::object out = nb::borrow(rec);
    bytes_ -= static_cast<std::size_t>(PyBytes_GET_SIZE(rec));
    if (PyDict_DelItem(records_.ptr(), key.ptr()) != 0) raise_pending();
    return out;
}

void KeptRecords::drop_if_stale(nb::handle file, const core::Pager& pager, std::uint64_t commits,
                                const std::string& fs_path) {
    if (PyDict_GET_SIZE(records_.ptr()) == 0) return;
    if (kept_at_ != commits) return forget();
    // A write through the h5py.File (the handle's db.file, which every handle on the file
    // shares) reaches the pager at the latest when HDF5 flushes.
    try {
        file.attr("flush")();
    } catch (nb::python_error&) {
        forget();
        throw;
    }
    struct stat now {};
    if (pager.changes() != changes_ || ::stat(fs_path.c_str(), &now) != 0 ||
        !same_file_state(now, file_state_))
        forget();
}

}  // namespace zizozova::bind
