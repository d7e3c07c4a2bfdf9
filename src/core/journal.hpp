// The rollback journal beneath the database file: its byte format, the decision what a
// journal found at open means, and the pager that keeps a transaction's writes in memory
// until commit. POSIX file calls only, each through the table `OsCalls`; no Python.
//
// The pager's states (`Pager`):
//   closed      no descriptor, no lock, no overlay (`is_open()` false).
//   clean       open and locked (exclusive when writable, shared when read-only); the
//               overlay is empty and the file on disk is the committed state.
//   dirty       writable and the overlay holds a transaction's writes (`dirty()`); the file
//               on disk is still the committed state, byte for byte.
//   committing  inside `commit`: journal written, synced, sealed, synced (directory too), then
//               the overlay applied and synced, then the journal removed (directory synced).
//               A caller that asks the commit back after the removal gets the journal
//               written again the same way before the file is put back.
//   failed      a commit failed and the file could not be put back: the sealed journal stays
//               beside it and every later commit is refused until `close` (`failed()`).
//   unnamed     made by `create`: the file has no name until `publish`; its commits write no
//               journal (a crash drops the whole file).
//
// Invariants:
//   1. The file on disk changes only inside `commit` (and recovery at `open`), and only after a
//      sealed, synced journal holding the pre-transaction bytes of every page it will change
//      is durable beside it (named files only).
//   2. At every instant the file plus its journal give exactly the committed state or the
//      transaction's new state: recovery of a sealed journal gives the old one; no journal, or
//      an unsealed or empty one, means the file itself is the state.
//   3. A commit that returns an error leaves the old state, with the journal gone, when it
//      could roll back (`rolled_back`), else the sealed journal kept for the next open.
//   4. A journal is removed only after the file it restores is synced in its restored form.
//   5. While open, the process holds the flock that keeps other writers (and, during a
//      write, readers) out; a recovery runs only under the exclusive lock.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zizozova::core {

/// The system calls the journal and the pager make, so that a test can fail any one of
/// them. POSIX by default. Each has the POSIX call's contract (-1 and errno on failure).
struct OsCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*pread)(int fd, void* buf, std::size_t n, off_t offset);
    ssize_t (*pwrite)(int fd, const void* buf, std::size_t n, off_t offset);
    int (*fsync)(int fd);
    int (*ftruncate)(int fd, off_t length);
    int (*fstat)(int fd, struct stat* st);
    int (*unlink)(const char* path);
    int (*flock)(int fd, int operation);
    int (*linkat)(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags);
    int (*renameat2)(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                     unsigned flags);
};

/// The POSIX calls.
const OsCalls& posix_calls();
/// The calls in use.
const OsCalls& os_calls();
/// Replaces the calls in use (nullptr: POSIX again). For tests; not thread-safe against
/// pagers in use.
void set_os_calls(const OsCalls* calls);

inline constexpr std::uint32_t journal_page_size = 4096;
inline constexpr std::size_t journal_header_size = 56;  ///< the first format's header
inline constexpr std::size_t journal_record_header_size = 24;
/// The second format: the header also names the file it was written for, and each record
/// carries the CRC of every sector of its page as the transaction leaves it.
inline constexpr std::size_t journal_v2_header_size = 96;
inline constexpr std::uint32_t journal_sector_size = 512;

/// The little-endian integers of the journal's byte format, read from `p`.
inline std::uint32_t load_le32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
inline std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

/// What names one file: its device and inode, and its birth time where the file system keeps
/// one (zero when not). A file deleted and made again, or restored by copying, differs in at
/// least one of them on the file systems that keep birth times; one overwritten in place by a
/// copy does not, which is why a journal also records the content it expects (below).
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t birth_sec = 0;
    std::uint32_t birth_nsec = 0;
    bool operator==(const FileIdentity& o) const {
        return device == o.device && inode == o.inode && birth_sec == o.birth_sec &&
               birth_nsec == o.birth_nsec;
    }
    bool operator!=(const FileIdentity& o) const { return !(*this == o); }
};

/// The identity of the open file `fd`; false with errno set when it cannot be read.
bool identity_of(int fd, FileIdentity& out);

/// The journal's header. A journal is written whole in state "writing", synced, then its
/// header is rewritten as sealed and synced again; the database file is touched only after
/// that, so an unsealed journal means the file still holds its pre-transaction bytes.
struct JournalHeader {
    std::uint32_t version = 2;  ///< 1: the first format (no identity, no new-content CRCs)
    std::uint32_t page_size = journal_page_size;
    bool sealed = false;
    std::uint64_t nonce = 0;
    std::uint64_t original_length = 0;  ///< the file's length before the transaction
    std::uint64_t record_count = 0;
    std::uint64_t journal_length = 0;  ///< header plus every record, in bytes
    std::uint32_t records_crc = 0;     ///< CRC-32 over every record header, in order
    FileIdentity identity;             ///< the file the journal was written for (version 2)
    std::uint64_t new_length = 0;      ///< the file's length after the transaction (version 2)
};

/// One saved page: the pre-transaction bytes of the file at `offset`. Views into the journal
/// buffer it was read from. `new_crcs` (version 2) holds, little-endian, the CRC-32 of each
/// sector of those bytes' range as the transaction leaves it (zeros past its new end).
struct JournalRecord {
    std::uint64_t offset = 0;
    std::span<const std::uint8_t> bytes;
    std::span<const std::uint8_t> new_crcs;
};

enum class JournalVerdict {
    discard,   ///< unsealed or shorter than a header: the file was not touched; delete it
    rollback,  ///< sealed and intact: write every record back, truncate to the original length
    damaged,   ///< a sealed (or unreadable) journal that does not check: restore nothing
};

struct JournalPlan {
    JournalVerdict verdict = JournalVerdict::discard;
    std::uint32_t version = 0;
    std::uint64_t original_length = 0;
    std::uint64_t new_length = 0;
    FileIdentity identity;
    std::vector<JournalRecord> records;  ///< in increasing offset order (rollback only)
};

/// A page to journal in the second format: its offset, its pre-transaction bytes, and the
/// CRC of each sector of them as the transaction leaves them.
struct JournalPage {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> new_crcs;
};

/// CRC-32 (zlib's) of `bytes`, continuing from `crc`: the first format's checksum.
std::uint32_t crc32_of(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);
/// CRC-32C (Castagnoli) of `bytes`, continuing from `crc`: the second format's checksum (the
/// processor's instruction where it has one).
std::uint32_t crc32c_of(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

/// The header's bytes (its own CRC included).
std::array<std::uint8_t, journal_header_size> encode_journal_header(const JournalHeader& h);

/// Appends one record for the pre-transaction bytes at `offset` to `journal` and folds its
/// header into `records_crc`.
void append_journal_record(std::vector<std::uint8_t>& journal, std::uint64_t nonce,
                           std::uint64_t offset, std::span<const std::uint8_t> bytes,
                           std::uint32_t& records_crc);

/// Builds a whole journal (header in state "writing", then the records) for pages of a file
/// of `original_length` bytes. `pages` are (offset, bytes) in increasing offset order, each a
/// whole page clipped to the original length.
std::vector<std::uint8_t> build_journal(
    std::uint64_t nonce, std::uint64_t original_length, std::uint32_t page_size,
    const std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>>& pages);

/// Builds a whole journal in the second format (header in state "writing", then the
/// records): `h` gives the nonce, page size, lengths and identity; the counts and CRCs are
/// filled in.
std::vector<std::uint8_t> build_journal_v2(const JournalHeader& h,
                                           const std::vector<JournalPage>& pages);

/// The CRC-32C of each sector of `bytes` (the last one may be short).
std::vector<std::uint32_t> sector_crcs(std::span<const std::uint8_t> bytes);
/// The same for `length` bytes of which `data` holds the first and zeros the rest.
std::vector<std::uint32_t> sector_crcs_padded(std::span<const std::uint8_t> data,
                                              std::size_t length);

/// Marks a journal built by build_journal or build_journal_v2 as sealed (rewrites its header
/// in place).
void seal_journal(std::span<std::uint8_t> journal);

/// Whether `file`, as found, can be the file a second-format plan was written for: every
/// sector of every saved page holds its pre-transaction bytes or the transaction's. Plans of
/// the first format carry nothing to check and always match.
bool plan_matches(const JournalPlan& plan, std::span<const std::uint8_t> file);

/// What a journal found beside the file means. Never throws; any input is accepted. A record
/// is accepted only inside a sealed journal whose length, record count and checksums all
/// agree and whose records are whole pages of the original file in increasing order.
JournalPlan read_journal(std::span<const std::uint8_t> journal);

/// Applies a rollback plan to a file held in memory (the pager does the same on its fd).
void apply_rollback(const JournalPlan& plan, std::vector<std::uint8_t>& file);

enum class IoError {
    ok,
    os,                    ///< a system call failed; `err` holds errno, `op` what was being done
    locked,                ///< another process holds the file
    journal_damaged,       ///< the journal beside the file cannot be trusted; nothing was changed
    exists,                ///< the path appeared while a new file was being created
    journal_foreign,       ///< the journal was written for another file (or this one as it was
                           ///< before it was replaced or written without the journal); nothing
                           ///< was changed
    journal_not_regular,   ///< the journal's name holds a symlink, FIFO or other non-file
    recovery_needs_write,  ///< a reader found a journal but may not write the file
    other_process,         ///< the pager was opened by another process (this one made by fork)
    name_too_long,         ///< the file system cannot hold the journal's name
    closed,                ///< the pager is closed or its last commit left it unusable
    interrupted,           ///< the caller asked a commit back before it was final; undone
};

struct IoStatus {
    IoError code = IoError::ok;
    int err = 0;
    const char* op = "";
    /// For a failed commit: the file was restored to its pre-transaction bytes (false: the
    /// journal was left for the next open to recover, and the pager is closed).
    bool rolled_back = true;
    bool ok() const { return code == IoError::ok; }
};

/// What the sidecar journal's name adds to the database file's.
inline constexpr std::string_view journal_suffix = "-journal";

/// The sidecar journal's name for `path`: `path` + journal_suffix.
std::string journal_path_for(const std::string& path);

/// Whether the directory of `path` can hold its journal's name; false with `limit` set to the
/// longest name it holds (in bytes) when it cannot.
bool journal_name_fits(const std::string& path, long& limit);

/// Recovers `path` from its journal, if any. `rw_fd` is the file opened for writing; the
/// caller holds an exclusive lock on the file. Idempotent: a recovery interrupted at any
/// point leaves the journal in place, and running it again gives the same file. A journal
/// that does not belong to the file is refused (`journal_foreign`), or, with
/// `drop_foreign`, removed unapplied.
IoStatus recover_file(const std::string& path, int rw_fd, bool drop_foreign = false);

/// A database file with an in-memory overlay of the current transaction's writes. Reads see
/// the overlay first; the file itself changes only in commit, behind a rollback journal.
/// Holds an flock on the file while open: exclusive when writable, shared when read-only.
/// Not thread-safe.
class Pager {
public:
    Pager() = default;
    Pager(const Pager&) = delete;
    Pager& operator=(const Pager&) = delete;
    ~Pager();

    /// Opens the existing file at `path`, locks it and recovers it from a journal first.
    /// `replacing`: the caller is about to replace the whole content, so a journal written
    /// for another file is removed rather than refused.
    IoStatus open(const std::string& path, bool writable, bool replacing = false);
    /// Starts a new, still unnamed file in the directory of `path`; `publish` names it.
    IoStatus create(const std::string& path);
    /// Gives a created file its name (after syncing it); `exists` when the path appeared
    /// meanwhile, and the pager stays unnamed.
    /// With `replace`, renames it over whatever is at the path instead (for a file that
    /// replaces another whole, as a merge's output does).
    IoStatus publish(bool sync, bool replace = false);

    /// The bytes the overlay holds (a created file's writes stay there until a commit).
    std::size_t overlay_bytes() const { return pages_.size() * journal_page_size; }
    /// Gives the file these permission bits.
    IoStatus set_mode(mode_t mode);

    bool is_open() const { return fd_ >= 0; }
    /// Whether this process opened the pager (false in a child made by fork, where commits
    /// and publication are refused, so that its writes never leave its overlay, and close
    /// only lets go of the descriptor).
    bool owned() const;
    pid_t owner() const { return pid_; }
    bool writable() const { return writable_; }
    bool published() const { return published_; }
    const std::string& path() const { return path_; }
    dev_t device() const { return dev_; }
    ino_t inode() const { return ino_; }

    /// The logical length: the file as the transaction sees it.
    std::uint64_t size() const { return size_; }
    /// Copies up to out.size() bytes at `offset` into `out` and zero-fills the rest;
    /// `got` receives how many bytes lay before the logical end.
    IoStatus read(std::uint64_t offset, std::span<std::uint8_t> out, std::size_t& got);
    IoStatus write(std::uint64_t offset, std::span<const std::uint8_t> in);
    IoStatus truncate(std::uint64_t length);

    /// Whether the transaction changed anything.
    bool dirty() const;
    /// How many writes and truncations the pager was given since it was opened: a caller
    /// compares two readings to see whether anything was written in between.
    std::uint64_t changes() const { return changes_; }
    /// Makes the transaction's writes the file's content (journal, apply, sync, retire).
    /// On failure the file is rolled back and an error returned; the overlay stays, so that
    /// HDF5 can still be closed over it, until `discard`. When even the rollback failed, the
    /// journal stays for the next open and every later commit is refused.
    /// `interrupted`, when given, is asked once the file holds the new bytes and the journal
    /// can still undo them, and again once the journal is removed (after its directory's
    /// sync): true rolls the commit back (`IoError::interrupted`, the file as before, the
    /// overlay kept as after a failure), the second time by writing the journal again first;
    /// where that fails the commit stands (success). Nothing but returning follows the last
    /// question.
    IoStatus commit(bool sync, bool (*interrupted)() = nullptr);
    bool failed() const { return failed_; }
    /// Drops the transaction's writes.
    void discard();
    /// Drops the transaction and closes the file, releasing the lock.
    void close();

private:
    std::uint8_t* page_for_write(std::uint64_t index, IoStatus& st);
    IoStatus fill_from_file(std::uint64_t index, std::uint8_t* page) const;
    IoStatus rollback(const std::vector<std::uint8_t>& journal);
    IoStatus adopt(int fd, const std::string& path, bool writable, bool published);
    IoStatus adopt_or_fail(int fd, const std::string& path, bool writable);
    IoStatus name_temporary();
    IoStatus name_over();
    int create_journal(const std::string& jpath, IoStatus& st) const;
    /// Writes `journal` (built, not sealed) at `jpath`, syncs it, seals it (in place too),
    /// syncs it and its directory; on failure nothing is left at `jpath`.
    IoStatus write_journal(const std::string& jpath, std::vector<std::uint8_t>& journal,
                           bool sync) const;
    /// Removes the journal of a commit that is final (empties it where it cannot go).
    IoStatus remove_journal(const std::string& jpath, bool sync);

    int fd_ = -1;
    pid_t pid_ = 0;
    bool writable_ = false;
    bool published_ = false;
    bool failed_ = false;
    std::string path_;
    std::string temp_path_;  ///< a named temporary file when the system has no O_TMPFILE
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    FileIdentity identity_;
    mode_t mode_ = 0600;  ///< the file's permission bits, which its journal gets
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::uint64_t base_size_ = 0;  ///< the file's committed length
    std::uint64_t size_ = 0;       ///< the transaction's logical length
    std::uint64_t floor_ = 0;      ///< the shortest length truncated to in this transaction
    std::uint64_t nonce_ = 0;
    std::uint64_t changes_ = 0;
    std::map<std::uint64_t, std::unique_ptr<std::uint8_t[]>> pages_;
};

}  // namespace zizozova::core
