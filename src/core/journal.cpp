// The rollback journal's byte format and recovery decision, and the pager over the database
// file. All integers in the journal are little-endian.
#include "core/journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

namespace zizozova::core {
namespace {

int posix_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int posix_renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                    unsigned flags) {
    return ::renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
}

constexpr OsCalls posix_table = {posix_open, ::close,     ::pread,        ::pwrite,
                                 ::fsync,    ::ftruncate, ::fstat,        ::unlink,
                                 ::flock,    ::linkat,    posix_renameat2};
const OsCalls* g_calls = &posix_table;

const OsCalls& os() { return *g_calls; }

/// Closes `fd` keeping errno (a failed close of a file already synced changes nothing).
void close_quietly(int fd) {
    const int saved = errno;
    os().close(fd);
    errno = saved;
}

constexpr std::array<std::uint8_t, 8> journal_magic = {'Z', 'Z', 'V', 'J', 'R', 'N', 'L', '1'};
constexpr std::uint32_t record_tag = 0x52474150;  // "PAGR"
constexpr std::uint32_t state_writing = 0;
constexpr std::uint32_t state_sealed = 1;

void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

/// The CRC of a record: the journal's nonce, the record's first 16 header bytes, its data.
std::uint32_t record_crc(std::uint64_t nonce, const std::uint8_t* head,
                         std::span<const std::uint8_t> data) {
    std::uint8_t n[8];
    put64(n, nonce);
    std::uint32_t crc = crc32_of({n, 8});
    crc = crc32_of({head, 16}, crc);
    return crc32_of(data, crc);
}

bool valid_page_size(std::uint32_t ps) {
    return ps >= 512 && ps <= (1u << 20) && (ps & (ps - 1)) == 0;
}

IoStatus os_error(const char* op, int err = errno) {
    IoStatus st;
    st.code = IoError::os;
    st.err = err;
    st.op = op;
    return st;
}

/// pwrite until every byte is written (a short write is not an error, only a partial step).
bool write_all(int fd, const std::uint8_t* p, std::size_t n, std::uint64_t offset) {
    while (n) {
        const ssize_t w = os().pwrite(fd, p, n, static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) {
            errno = EIO;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
        offset += static_cast<std::uint64_t>(w);
    }
    return true;
}

/// pread until `n` bytes or the end of the file; returns the bytes read or -1.
ssize_t read_all(int fd, std::uint8_t* p, std::size_t n, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t r = os().pread(fd, p + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        done += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

std::string dir_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

/// Makes a name that appeared or disappeared in `path`'s directory durable.
bool sync_dir(const std::string& path) {
    const int d = os().open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (d < 0) return false;
    const int rc = os().fsync(d);
    close_quietly(d);
    return rc == 0;
}

bool sync_fd(int fd) {
    while (os().fsync(fd) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

bool truncate_fd(int fd, std::uint64_t length) {
    if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        errno = EFBIG;
        return false;
    }
    while (os().ftruncate(fd, static_cast<off_t>(length)) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

/// Reads the whole journal at `jpath`; false with errno set when it cannot be read.
bool slurp(const std::string& jpath, std::vector<std::uint8_t>& out) {
    const int fd = os().open(jpath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
    if (fd < 0) return false;
    struct stat st {};
    if (os().fstat(fd, &st) != 0) {
        close_quietly(fd);
        return false;
    }
    out.resize(static_cast<std::size_t>(st.st_size));
    const ssize_t got = read_all(fd, out.data(), out.size(), 0);
    close_quietly(fd);
    if (got < 0) return false;
    out.resize(static_cast<std::size_t>(got));
    return true;
}

/// Whether anything is at the journal's name (a name that cannot be opened counts: the
/// recovery that follows reports why).
bool journal_present(const std::string& jpath) {
    const int fd = os().open(jpath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
    if (fd < 0) return errno != ENOENT;
    close_quietly(fd);
    return true;
}

std::uint64_t fresh_nonce() {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

}  // namespace

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
    uLong c = crc;
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    while (n) {  // zlib takes the length as uInt
        const auto step = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
        c = ::crc32(c, p, step);
        p += step;
        n -= step;
    }
    return static_cast<std::uint32_t>(c);
}

std::array<std::uint8_t, journal_header_size> encode_journal_header(const JournalHeader& h) {
    std::array<std::uint8_t, journal_header_size> b{};
    std::copy(journal_magic.begin(), journal_magic.end(), b.begin());
    put32(&b[8], h.page_size);
    put32(&b[12], h.sealed ? state_sealed : state_writing);
    put64(&b[16], h.nonce);
    put64(&b[24], h.original_length);
    put64(&b[32], h.record_count);
    put64(&b[40], h.journal_length);
    put32(&b[48], h.records_crc);
    put32(&b[52], crc32_of({b.data(), 52}));
    return b;
}

void append_journal_record(std::vector<std::uint8_t>& journal, std::uint64_t nonce,
                           std::uint64_t offset, std::span<const std::uint8_t> bytes,
                           std::uint32_t& records_crc) {
    std::uint8_t head[journal_record_header_size] = {};
    put32(head, record_tag);
    put32(head + 4, static_cast<std::uint32_t>(bytes.size()));
    put64(head + 8, offset);
    put32(head + 16, record_crc(nonce, head, bytes));
    records_crc = crc32_of({head, journal_record_header_size}, records_crc);
    journal.insert(journal.end(), head, head + journal_record_header_size);
    journal.insert(journal.end(), bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> build_journal(
    std::uint64_t nonce, std::uint64_t original_length, std::uint32_t page_size,
    const std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>>& pages) {
    std::size_t total = journal_header_size;
    for (const auto& p : pages) total += journal_record_header_size + p.second.size();
    std::vector<std::uint8_t> j(journal_header_size);
    j.reserve(total);
    std::uint32_t crc = 0;
    for (const auto& [offset, bytes] : pages) append_journal_record(j, nonce, offset, bytes, crc);
    JournalHeader h;
    h.page_size = page_size;
    h.nonce = nonce;
    h.original_length = original_length;
    h.record_count = pages.size();
    h.journal_length = j.size();
    h.records_crc = crc;
    const auto head = encode_journal_header(h);
    std::copy(head.begin(), head.end(), j.begin());
    return j;
}

void seal_journal(std::span<std::uint8_t> journal) {
    if (journal.size() < journal_header_size) return;
    put32(&journal[12], state_sealed);
    put32(&journal[52], crc32_of({journal.data(), 52}));
}

JournalPlan read_journal(std::span<const std::uint8_t> j) {
    JournalPlan plan;
    // Shorter than a header: killed while the header was being written, before any record.
    if (j.size() < journal_header_size) return plan;
    const std::uint8_t* h = j.data();
    plan.verdict = JournalVerdict::damaged;
    if (!std::equal(journal_magic.begin(), journal_magic.end(), h)) return plan;
    if (load_le32(h + 52) != crc32_of({h, 52})) return plan;
    const std::uint32_t page_size = load_le32(h + 8);
    const std::uint32_t state = load_le32(h + 12);
    const std::uint64_t nonce = load_le64(h + 16);
    const std::uint64_t original = load_le64(h + 24);
    const std::uint64_t count = load_le64(h + 32);
    const std::uint64_t length = load_le64(h + 40);
    const std::uint32_t want_crc = load_le32(h + 48);
    if (!valid_page_size(page_size)) return plan;
    if (state == state_writing) {
        plan.verdict = JournalVerdict::discard;
        return plan;
    }
    if (state != state_sealed || length != j.size()) return plan;
    // Each record holds at least one byte, so a count above this cannot be right.
    if (count > (j.size() - journal_header_size) / (journal_record_header_size + 1)) return plan;

    std::size_t pos = journal_header_size;
    std::uint32_t crc = 0;
    std::uint64_t next_min = 0;          // offsets strictly increase: no page is restored twice
    std::vector<JournalRecord> records;  // kept only once every check passed
    records.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        if (j.size() - pos < journal_record_header_size) return plan;
        const std::uint8_t* r = j.data() + pos;
        const std::uint32_t n = load_le32(r + 4);
        const std::uint64_t offset = load_le64(r + 8);
        if (load_le32(r) != record_tag || load_le32(r + 20) != 0) return plan;
        if (offset % page_size != 0 || offset < next_min || offset >= original) return plan;
        if (n != std::min<std::uint64_t>(page_size, original - offset)) return plan;
        if (j.size() - pos - journal_record_header_size < n) return plan;
        std::span<const std::uint8_t> data(r + journal_record_header_size, n);
        if (load_le32(r + 16) != record_crc(nonce, r, data)) return plan;
        crc = crc32_of({r, journal_record_header_size}, crc);
        records.push_back({offset, data});
        next_min = offset + page_size;
        pos += journal_record_header_size + n;
    }
    if (pos != j.size() || crc != want_crc) return plan;
    plan.records = std::move(records);
    plan.verdict = JournalVerdict::rollback;
    plan.original_length = original;
    return plan;
}

void apply_rollback(const JournalPlan& plan, std::vector<std::uint8_t>& file) {
    if (plan.verdict != JournalVerdict::rollback) return;
    for (const JournalRecord& r : plan.records) {
        const auto end = static_cast<std::size_t>(r.offset + r.bytes.size());
        if (file.size() < end) file.resize(end, 0);
        std::copy(r.bytes.begin(), r.bytes.end(),
                  file.begin() + static_cast<std::ptrdiff_t>(r.offset));
    }
    file.resize(static_cast<std::size_t>(plan.original_length), 0);
}

std::string journal_path_for(const std::string& path) { return path + "-journal"; }

const OsCalls& posix_calls() { return posix_table; }
const OsCalls& os_calls() { return *g_calls; }
void set_os_calls(const OsCalls* calls) { g_calls = calls ? calls : &posix_table; }

IoStatus recover_file(const std::string& path, int rw_fd) {
    const std::string jpath = journal_path_for(path);
    std::vector<std::uint8_t> j;
    if (!slurp(jpath, j)) {
        if (errno == ENOENT) return {};
        return os_error("read the journal");
    }
    const JournalPlan plan = read_journal(j);
    if (plan.verdict == JournalVerdict::damaged) {
        IoStatus st;
        st.code = IoError::journal_damaged;
        st.op = "check the journal";
        return st;
    }
    if (plan.verdict == JournalVerdict::rollback) {
        for (const JournalRecord& r : plan.records)
            if (!write_all(rw_fd, r.bytes.data(), r.bytes.size(), r.offset))
                return os_error("restore the file from its journal");
        if (!truncate_fd(rw_fd, plan.original_length))
            return os_error("restore the file's length from its journal");
        if (!sync_fd(rw_fd)) return os_error("sync the restored file");
    }
    // Only now, with the file restored and synced, may the journal go.
    if (os().unlink(jpath.c_str()) != 0 && errno != ENOENT) return os_error("remove the journal");
    sync_dir(path);
    return {};
}

// ---- Pager ---------------------------------------------------------------------------

Pager::~Pager() { close(); }

IoStatus Pager::open(const std::string& path, bool writable) {
    close();
    const int fd = os().open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC, 0);
    if (fd < 0) return os_error("open");
    auto fail = [&](IoStatus st) {
        close_quietly(fd);
        return st;
    };
    auto lock = [&](int how) {
        while (os().flock(fd, how | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno == EWOULDBLOCK) {
                IoStatus st;
                st.code = IoError::locked;
                st.err = EWOULDBLOCK;
                st.op = "lock";
                return st;
            }
            return os_error("lock");
        }
        return IoStatus{};
    };
    IoStatus st = lock(writable ? LOCK_EX : LOCK_SH);
    if (!st.ok()) return fail(st);
    if (journal_present(journal_path_for(path))) {
        // A journal left by a writer that did not finish: recover under an exclusive lock
        // (a reader upgrades, then goes back to sharing).
        if (!writable) {
            st = lock(LOCK_EX);
            if (!st.ok()) return fail(st);
            const int rw = os().open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
            if (rw < 0) return fail(os_error("open for recovery from its journal"));
            st = recover_file(path, rw);
            close_quietly(rw);
            if (!st.ok()) return fail(st);
            st = lock(LOCK_SH);
            if (!st.ok()) return fail(st);
        } else {
            st = recover_file(path, fd);
            if (!st.ok()) return fail(st);
        }
    }
    struct stat fs {};
    if (os().fstat(fd, &fs) != 0) return fail(os_error("stat"));
    fd_ = fd;
    writable_ = writable;
    published_ = true;
    path_ = path;
    dev_ = fs.st_dev;
    ino_ = fs.st_ino;
    base_size_ = size_ = floor_ = static_cast<std::uint64_t>(fs.st_size);
    nonce_ = fresh_nonce();
    return {};
}

IoStatus Pager::create(const std::string& path) {
    close();
    const std::string dir = dir_of(path);
    int fd = os().open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    std::string temp;
    if (fd < 0) {
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return os_error("create");
        // No unnamed files here: a named temporary beside the target (left behind if killed).
        std::mt19937_64 gen(fresh_nonce());
        for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
            char suffix[32];
            std::snprintf(suffix, sizeof suffix, ".%016llx.tmp",
                          static_cast<unsigned long long>(gen()));
            temp = path + suffix;
            fd = os().open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0 && errno != EEXIST) return os_error("create");
        }
        if (fd < 0) return os_error("create", EEXIST);
    }
    if (os().flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const IoStatus st = os_error("lock");
        os().close(fd);
        if (!temp.empty()) os().unlink(temp.c_str());
        return st;
    }
    struct stat fs {};
    if (os().fstat(fd, &fs) != 0) {
        const IoStatus st = os_error("stat");
        os().close(fd);
        if (!temp.empty()) os().unlink(temp.c_str());
        return st;
    }
    fd_ = fd;
    writable_ = true;
    published_ = false;
    path_ = path;
    temp_path_ = temp;
    dev_ = fs.st_dev;
    ino_ = fs.st_ino;
    base_size_ = size_ = floor_ = 0;
    nonce_ = fresh_nonce();
    return {};
}

IoStatus Pager::publish(bool sync) {
    if (fd_ < 0) return {IoError::closed, 0, "publish"};
    if (published_) return {};
    if (sync && !sync_fd(fd_)) return os_error("sync");
    if (temp_path_.empty()) {
        const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
        if (os().linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) return {IoError::exists, EEXIST, "create"};
            return os_error("name the new file");
        }
    } else {
        if (os().linkat(AT_FDCWD, temp_path_.c_str(), AT_FDCWD, path_.c_str(), 0) != 0) {
            if (errno == EEXIST) return {IoError::exists, EEXIST, "create"};
            return os_error("name the new file");
        }
        os().unlink(temp_path_.c_str());
        temp_path_.clear();
    }
    if (sync) sync_dir(path_);
    published_ = true;
    return {};
}

void Pager::close() {
    pages_.clear();
    if (fd_ >= 0) os().close(fd_);  // releases the flock
    fd_ = -1;
    if (!temp_path_.empty()) os().unlink(temp_path_.c_str());
    temp_path_.clear();
    base_size_ = size_ = floor_ = 0;
    writable_ = published_ = failed_ = false;
}

IoStatus Pager::fill_from_file(std::uint64_t index, std::uint8_t* page) const {
    // Only bytes below both the committed length and any truncation of this transaction
    // come from the file; the rest of a page reads as zeros.
    const std::uint64_t start = index * journal_page_size;
    const std::uint64_t limit = std::min(base_size_, floor_);
    std::memset(page, 0, journal_page_size);
    if (start >= limit) return {};
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(journal_page_size, limit - start));
    if (read_all(fd_, page, n, start) < 0) return os_error("read");
    return {};
}

std::uint8_t* Pager::page_for_write(std::uint64_t index, IoStatus& st) {
    auto it = pages_.find(index);
    if (it != pages_.end()) return it->second.get();
    auto page = std::make_unique<std::uint8_t[]>(journal_page_size);
    st = fill_from_file(index, page.get());
    if (!st.ok()) return nullptr;
    return pages_.emplace(index, std::move(page)).first->second.get();
}

IoStatus Pager::read(std::uint64_t offset, std::span<std::uint8_t> out, std::size_t& got) {
    got = 0;
    if (fd_ < 0) return {IoError::closed, 0, "read"};
    const std::size_t n =
        offset >= size_
            ? 0
            : static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - offset));
    std::size_t done = 0;
    while (done < n) {
        const std::uint64_t at = offset + done;
        const std::uint64_t index = at / journal_page_size;
        const auto in_page = static_cast<std::size_t>(at % journal_page_size);
        const std::size_t step = std::min(n - done, journal_page_size - in_page);
        auto it = pages_.find(index);
        if (it != pages_.end()) {
            std::memcpy(out.data() + done, it->second.get() + in_page, step);
        } else {
            const std::uint64_t limit = std::min(base_size_, floor_);
            std::size_t from_file = 0;
            if (at < limit)
                from_file = static_cast<std::size_t>(std::min<std::uint64_t>(step, limit - at));
            if (from_file) {
                const ssize_t r = read_all(fd_, out.data() + done, from_file, at);
                if (r < 0) return os_error("read");
                from_file = static_cast<std::size_t>(r);
            }
            std::memset(out.data() + done + from_file, 0, step - from_file);
        }
        done += step;
    }
    std::memset(out.data() + n, 0, out.size() - n);
    got = n;
    return {};
}

IoStatus Pager::write(std::uint64_t offset, std::span<const std::uint8_t> in) {
    if (fd_ < 0) return {IoError::closed, 0, "write"};
    if (!writable_) return os_error("write", EBADF);
    if (in.size() > std::numeric_limits<std::uint64_t>::max() - offset)
        return os_error("write", EFBIG);
    std::size_t done = 0;
    while (done < in.size()) {
        const std::uint64_t at = offset + done;
        const std::uint64_t index = at / journal_page_size;
        const auto in_page = static_cast<std::size_t>(at % journal_page_size);
        const std::size_t step = std::min(in.size() - done, journal_page_size - in_page);
        IoStatus st;
        std::uint8_t* page = page_for_write(index, st);
        if (!page) return st;
        std::memcpy(page + in_page, in.data() + done, step);
        done += step;
    }
    size_ = std::max(size_, offset + in.size());
    return {};
}

IoStatus Pager::truncate(std::uint64_t length) {
    if (fd_ < 0) return {IoError::closed, 0, "truncate"};
    if (!writable_) return os_error("truncate", EBADF);
    if (length < size_) {
        // Bytes past the new end must read as zeros if the file grows again.
        const std::uint64_t first_gone = (length + journal_page_size - 1) / journal_page_size;
        pages_.erase(pages_.lower_bound(first_gone), pages_.end());
        if (length % journal_page_size) {
            auto it = pages_.find(length / journal_page_size);
            if (it != pages_.end()) {
                const auto keep = static_cast<std::size_t>(length % journal_page_size);
                std::memset(it->second.get() + keep, 0, journal_page_size - keep);
            }
        }
        floor_ = std::min(floor_, length);
    }
    size_ = length;
    return {};
}

bool Pager::dirty() const { return !pages_.empty() || size_ != base_size_ || floor_ != base_size_; }

void Pager::discard() {
    pages_.clear();
    size_ = floor_ = base_size_;
}

IoStatus Pager::rollback(const std::vector<std::uint8_t>& journal) {
    const JournalPlan plan = read_journal(journal);
    for (const JournalRecord& r : plan.records)
        if (!write_all(fd_, r.bytes.data(), r.bytes.size(), r.offset)) return os_error("roll back");
    if (!truncate_fd(fd_, base_size_)) return os_error("roll back");
    if (!sync_fd(fd_)) return os_error("roll back");
    return {};
}

IoStatus Pager::commit(bool sync) {
    if (fd_ < 0 || failed_) return {IoError::closed, 0, "commit"};
    if (!dirty()) return {};
    const std::string jpath = journal_path_for(path_);
    const std::uint64_t ps = journal_page_size;

    // The pre-transaction bytes of every page of [0, base_size_) that the overlay replaces or
    // a truncation cuts. A file nobody can see yet needs no journal: a crash drops it whole.
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> saved;
    if (published_) {
        const std::uint64_t committed_pages = (base_size_ + ps - 1) / ps;
        const std::uint64_t first_cut = floor_ < base_size_ ? floor_ / ps : committed_pages;
        auto save = [&](std::uint64_t index) -> bool {
            const std::uint64_t start = index * ps;
            std::vector<std::uint8_t> bytes(
                static_cast<std::size_t>(std::min<std::uint64_t>(ps, base_size_ - start)));
            const ssize_t r = read_all(fd_, bytes.data(), bytes.size(), start);
            if (r < 0) return false;
            bytes.resize(static_cast<std::size_t>(r));
            if (bytes.empty()) return true;
            saved.emplace_back(start, std::move(bytes));
            return true;
        };
        auto it = pages_.begin();
        for (; it != pages_.end() && it->first < std::min(first_cut, committed_pages); ++it)
            if (!save(it->first)) return os_error("read");
        for (std::uint64_t index = first_cut; index < committed_pages; ++index)
            if (!save(index)) return os_error("read");
    }
    std::vector<std::uint8_t> journal;
    bool journaled = false;
    if (!saved.empty()) {
        journal = build_journal(nonce_++, base_size_, journal_page_size, saved);
        saved.clear();
        const int jfd = os().open(jpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (jfd < 0) return os_error("create the journal");
        bool ok = write_all(jfd, journal.data(), journal.size(), 0) && (!sync || sync_fd(jfd));
        const char* op = "write the journal";
        if (ok) {
            seal_journal(journal);
            ok = write_all(jfd, journal.data(), journal_header_size, 0) && (!sync || sync_fd(jfd));
            op = "seal the journal";
        }
        if (ok && sync && !sync_dir(path_)) {
            ok = false;
            op = "sync the journal's directory";
        }
        const int saved_errno = errno;
        os().close(jfd);
        if (!ok) {
            // The file is untouched: dropping the journal is all the rollback there is.
            os().unlink(jpath.c_str());
            return os_error(op, saved_errno);
        }
        journaled = true;
    }

    // Apply: cut first where the transaction truncated below the committed end (so the cut
    // range reads as zeros), then the overlay's pages, then the final length.
    const char* op = nullptr;
    if (floor_ < base_size_ && !truncate_fd(fd_, floor_)) op = "truncate";
    for (auto it = pages_.begin(); !op && it != pages_.end(); ++it) {
        const std::uint64_t start = it->first * ps;
        if (start >= size_) break;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(ps, size_ - start));
        if (!write_all(fd_, it->second.get(), n, start)) op = "write";
    }
    if (!op && !truncate_fd(fd_, size_)) op = "truncate";
    if (!op && sync && !sync_fd(fd_)) op = "sync";
    if (op) {
        IoStatus st = os_error(op);
        if (journaled) {
            if (!rollback(journal).ok()) {
                // Leave the journal: the next open restores the file.
                st.rolled_back = false;
                failed_ = true;
                return st;
            }
            os().unlink(jpath.c_str());
            if (sync) sync_dir(path_);
        } else if (!published_ || !truncate_fd(fd_, base_size_)) {
            st.rolled_back = false;
            failed_ = true;
        }
        return st;
    }
    if (journaled) {
        if (os().unlink(jpath.c_str()) != 0) {
            // A journal that cannot be removed would undo this commit at the next open;
            // emptying it makes it mean nothing.
            const int e = errno;
            const int jfd = os().open(jpath.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0);
            const bool emptied = jfd >= 0 && truncate_fd(jfd, 0) && (!sync || sync_fd(jfd));
            if (jfd >= 0) os().close(jfd);
            if (!emptied) {
                IoStatus st = os_error("remove the journal", e);
                st.rolled_back = false;
                failed_ = true;
                return st;
            }
        }
        if (sync) sync_dir(path_);
    }
    pages_.clear();
    base_size_ = floor_ = size_;
    return {};
}

}  // namespace zizozova::core
