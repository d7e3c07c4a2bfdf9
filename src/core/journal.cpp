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
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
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
constexpr std::array<std::uint8_t, 8> journal_magic_v2 = {'Z', 'Z', 'V', 'J', 'R', 'N', 'L', '2'};
constexpr std::uint32_t record_tag = 0x52474150;     // "PAGR"
constexpr std::uint32_t record_tag_v2 = 0x32474150;  // "PAG2"
constexpr std::size_t v2_crc_at = journal_v2_header_size - 4;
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

/// The CRC of a second-format record: the nonce, the header without its CRC, the saved bytes
/// and the new-content CRCs.
std::uint32_t record_crc_v2(std::uint64_t nonce, const std::uint8_t* head,
                            std::span<const std::uint8_t> data,
                            std::span<const std::uint8_t> crcs) {
    std::uint8_t n[8];
    put64(n, nonce);
    std::uint32_t crc = crc32c_of({n, 8});
    crc = crc32c_of({head, 16}, crc);
    crc = crc32c_of({head + 20, 4}, crc);
    crc = crc32c_of(data, crc);
    return crc32c_of(crcs, crc);
}

std::size_t sectors_in(std::size_t n) {
    return (n + journal_sector_size - 1) / journal_sector_size;
}

/// Whether the file, read through `read_at(offset, out)` (zero-filled past its end), holds in
/// every sector of every saved page either the pre-transaction bytes or the transaction's,
/// and is at least as long as the shorter of its two lengths (what every moment of a commit
/// leaves). `read_at` returns false on a read error.
template <class Read>
bool matches_plan(const JournalPlan& plan, std::uint64_t file_size, Read&& read_at, bool& io_ok) {
    io_ok = true;
    if (plan.version < 2) return true;
    if (file_size < std::min(plan.original_length, plan.new_length)) return false;
    std::vector<std::uint8_t> page;
    for (const JournalRecord& r : plan.records) {
        page.assign(r.bytes.size(), 0);
        if (!read_at(r.offset, page)) {
            io_ok = false;
            return false;
        }
        for (std::size_t s = 0; s < sectors_in(r.bytes.size()); ++s) {
            const std::size_t at = s * journal_sector_size;
            const std::size_t n = std::min<std::size_t>(journal_sector_size, r.bytes.size() - at);
            const std::uint32_t now = crc32c_of({page.data() + at, n});
            if (now != crc32c_of(r.bytes.subspan(at, n)) && now != load_le32(&r.new_crcs[4 * s]))
                return false;
        }
    }
    return true;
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

/// Reads the whole journal at `jpath` without following a link or waiting on a FIFO.
/// ENOENT when there is none; ELOOP (a symlink) and EINVAL (a FIFO, a device, a directory)
/// mean the name holds something that is not a journal.
bool slurp(const std::string& jpath, std::vector<std::uint8_t>& out) {
    const int fd = os().open(jpath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
    if (fd < 0) return false;
    struct stat st {};
    if (os().fstat(fd, &st) != 0) {
        close_quietly(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        close_quietly(fd);
        errno = EINVAL;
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

namespace {

constexpr std::array<std::uint32_t, 256> crc32c_table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
        t[i] = c;
    }
    return t;
}();

std::uint32_t crc32c_soft(const std::uint8_t* p, std::size_t n, std::uint32_t crc) {
    std::uint32_t c = ~crc;
    for (; n; ++p, --n) c = crc32c_table[(c ^ *p) & 0xffu] ^ (c >> 8);
    return ~c;
}

#if defined(__x86_64__)
// The SSE 4.2 instruction computes this very CRC, eight bytes at a time: about seven times
// zlib's CRC-32 here, which matters since a commit checksums every sector it journals.
__attribute__((target("sse4.2"))) std::uint32_t crc32c_sse42(const std::uint8_t* p, std::size_t n,
                                                             std::uint32_t crc) {
    std::uint64_t c = ~crc;
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t v = 0;
        std::memcpy(&v, p, 8);
        c = __builtin_ia32_crc32di(c, v);
    }
    auto c32 = static_cast<std::uint32_t>(c);
    for (; n; ++p, --n) c32 = __builtin_ia32_crc32qi(c32, *p);
    return ~c32;
}
#endif

}  // namespace

std::uint32_t crc32c_of(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
#if defined(__x86_64__)
    static const bool sse42 = __builtin_cpu_supports("sse4.2");
    if (sse42) return crc32c_sse42(bytes.data(), bytes.size(), crc);
#endif
    return crc32c_soft(bytes.data(), bytes.size(), crc);
}

std::vector<std::uint32_t> sector_crcs_padded(std::span<const std::uint8_t> data,
                                              std::size_t length) {
    static const std::uint8_t zeros[journal_sector_size] = {};
    std::vector<std::uint32_t> out(sectors_in(length));
    for (std::size_t s = 0; s < out.size(); ++s) {
        const std::size_t at = s * journal_sector_size;
        const std::size_t n = std::min<std::size_t>(journal_sector_size, length - at);
        const std::size_t have = at < data.size() ? std::min(n, data.size() - at) : 0;
        std::uint32_t c = crc32c_of(data.subspan(at < data.size() ? at : 0, have));
        if (have < n) c = crc32c_of({zeros, n - have}, c);
        out[s] = c;
    }
    return out;
}

namespace {

/// The fields both formats share, at the same offsets, into `b` (magic, then 8 to 52).
void put_common_header(std::uint8_t* b, const std::array<std::uint8_t, 8>& magic,
                       const JournalHeader& h) {
    std::copy(magic.begin(), magic.end(), b);
    put32(b + 8, h.page_size);
    put32(b + 12, h.sealed ? state_sealed : state_writing);
    put64(b + 16, h.nonce);
    put64(b + 24, h.original_length);
    put64(b + 32, h.record_count);
    put64(b + 40, h.journal_length);
    put32(b + 48, h.records_crc);
}

std::vector<std::uint8_t> encode_journal_header_v2(const JournalHeader& h) {
    std::vector<std::uint8_t> b(journal_v2_header_size, 0);
    put_common_header(b.data(), journal_magic_v2, h);
    put32(&b[52], h.identity.birth_nsec);
    put64(&b[56], h.identity.device);
    put64(&b[64], h.identity.inode);
    put64(&b[72], static_cast<std::uint64_t>(h.identity.birth_sec));
    put64(&b[80], h.new_length);
    put32(&b[v2_crc_at], crc32c_of({b.data(), v2_crc_at}));
    return b;
}

}  // namespace

std::array<std::uint8_t, journal_header_size> encode_journal_header(const JournalHeader& h) {
    std::array<std::uint8_t, journal_header_size> b{};
    put_common_header(b.data(), journal_magic, h);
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

std::vector<std::uint32_t> sector_crcs(std::span<const std::uint8_t> bytes) {
    return sector_crcs_padded(bytes, bytes.size());
}

std::vector<std::uint8_t> build_journal_v2(const JournalHeader& h,
                                           const std::vector<JournalPage>& pages) {
    std::size_t total = journal_v2_header_size;
    for (const auto& p : pages)
        total += journal_record_header_size + p.bytes.size() + 4 * p.new_crcs.size();
    std::vector<std::uint8_t> j(journal_v2_header_size);
    j.reserve(total);
    std::uint32_t records_crc = 0;
    std::vector<std::uint8_t> crcs;
    for (const JournalPage& p : pages) {
        crcs.assign(4 * p.new_crcs.size(), 0);
        for (std::size_t i = 0; i < p.new_crcs.size(); ++i) put32(&crcs[4 * i], p.new_crcs[i]);
        std::uint8_t head[journal_record_header_size] = {};
        put32(head, record_tag_v2);
        put32(head + 4, static_cast<std::uint32_t>(p.bytes.size()));
        put64(head + 8, p.offset);
        put32(head + 20, static_cast<std::uint32_t>(p.new_crcs.size()));
        put32(head + 16, record_crc_v2(h.nonce, head, p.bytes, crcs));
        records_crc = crc32c_of({head, journal_record_header_size}, records_crc);
        j.insert(j.end(), head, head + journal_record_header_size);
        j.insert(j.end(), p.bytes.begin(), p.bytes.end());
        j.insert(j.end(), crcs.begin(), crcs.end());
    }
    JournalHeader full = h;
    full.version = 2;
    full.sealed = false;
    full.record_count = pages.size();
    full.journal_length = j.size();
    full.records_crc = records_crc;
    const auto head = encode_journal_header_v2(full);
    std::copy(head.begin(), head.end(), j.begin());
    return j;
}

void seal_journal(std::span<std::uint8_t> journal) {
    if (journal.size() >= journal_v2_header_size &&
        std::equal(journal_magic_v2.begin(), journal_magic_v2.end(), journal.begin())) {
        put32(&journal[12], state_sealed);
        put32(&journal[v2_crc_at], crc32c_of({journal.data(), v2_crc_at}));
        return;
    }
    if (journal.size() < journal_header_size) return;
    put32(&journal[12], state_sealed);
    put32(&journal[52], crc32_of({journal.data(), 52}));
}

bool plan_matches(const JournalPlan& plan, std::span<const std::uint8_t> file) {
    bool io_ok = true;
    return matches_plan(
        plan, file.size(),
        [&](std::uint64_t offset, std::vector<std::uint8_t>& out) {
            if (offset < file.size()) {
                const auto n = static_cast<std::size_t>(
                    std::min<std::uint64_t>(out.size(), file.size() - offset));
                std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(offset), n, out.begin());
            }
            return true;
        },
        io_ok);
}

namespace {

/// What differs between the two formats' layouts.
struct Format {
    std::uint32_t version;
    std::size_t header_size;
    std::size_t crc_at;  ///< where the header's own CRC lies (it covers the bytes before)
    std::uint32_t tag;   ///< each record's tag
    std::uint32_t (*crc)(std::span<const std::uint8_t>, std::uint32_t);  ///< its checksum
};
constexpr Format format_v1{1, journal_header_size, 52, record_tag, crc32_of};
constexpr Format format_v2{2, journal_v2_header_size, v2_crc_at, record_tag_v2, crc32c_of};

/// Reads a journal whose magic says it is of format `f`.
JournalPlan read_as(std::span<const std::uint8_t> j, const Format& f) {
    JournalPlan plan;
    const std::uint8_t* h = j.data();
    const bool v2 = f.version == 2;
    // Shorter than its header: killed while the header was being written, before any record
    // (a second-format header that already says sealed was cut afterwards: damage).
    if (j.size() < f.header_size) {
        if (v2 && j.size() >= 16 && load_le32(h + 12) != state_writing)
            plan.verdict = JournalVerdict::damaged;
        return plan;
    }
    plan.verdict = JournalVerdict::damaged;
    if (load_le32(h + f.crc_at) != f.crc({h, f.crc_at}, 0)) return plan;
    const std::uint32_t page_size = load_le32(h + 8);
    const std::uint32_t state = load_le32(h + 12);
    const std::uint64_t nonce = load_le64(h + 16);
    const std::uint64_t original = load_le64(h + 24);
    const std::uint64_t count = load_le64(h + 32);
    const std::uint64_t length = load_le64(h + 40);
    const std::uint32_t want_crc = load_le32(h + 48);
    if (!valid_page_size(page_size) || (v2 && load_le32(h + 88) != 0)) return plan;
    if (state == state_writing) {
        plan.verdict = JournalVerdict::discard;
        return plan;
    }
    if (state != state_sealed || length != j.size()) return plan;
    // Each record holds at least one byte (and its CRC), so a count above this cannot be right.
    const std::size_t min_record = journal_record_header_size + (v2 ? 5 : 1);
    if (count > (j.size() - f.header_size) / min_record) return plan;

    std::size_t pos = f.header_size;
    std::uint32_t crc = 0;
    std::uint64_t next_min = 0;          // offsets strictly increase: no page is restored twice
    std::vector<JournalRecord> records;  // kept only once every check passed
    records.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        if (j.size() - pos < journal_record_header_size) return plan;
        const std::uint8_t* r = j.data() + pos;
        const std::uint32_t n = load_le32(r + 4);
        const std::uint64_t offset = load_le64(r + 8);
        // The first format keeps the record header's last word zero; the second, the count
        // of new-content CRCs after the bytes.
        const std::uint32_t sectors = load_le32(r + 20);
        if (load_le32(r) != f.tag) return plan;
        if (offset % page_size != 0 || offset < next_min || offset >= original) return plan;
        if (n != std::min<std::uint64_t>(page_size, original - offset)) return plan;
        if (sectors != (v2 ? sectors_in(n) : 0)) return plan;
        const std::size_t body = std::size_t{n} + std::size_t{4} * sectors;
        if (j.size() - pos - journal_record_header_size < body) return plan;
        std::span<const std::uint8_t> data(r + journal_record_header_size, n);
        std::span<const std::uint8_t> crcs(data.data() + n, std::size_t{4} * sectors);
        const std::uint32_t want =
            v2 ? record_crc_v2(nonce, r, data, crcs) : record_crc(nonce, r, data);
        if (load_le32(r + 16) != want) return plan;
        crc = f.crc({r, journal_record_header_size}, crc);
        records.push_back({offset, data, crcs});
        next_min = offset + page_size;
        pos += journal_record_header_size + body;
    }
    if (pos != j.size() || crc != want_crc) return plan;
    plan.records = std::move(records);
    plan.verdict = JournalVerdict::rollback;
    plan.version = f.version;
    plan.original_length = original;
    if (v2) {
        plan.new_length = load_le64(h + 80);
        plan.identity.birth_nsec = load_le32(h + 52);
        plan.identity.device = load_le64(h + 56);
        plan.identity.inode = load_le64(h + 64);
        plan.identity.birth_sec = static_cast<std::int64_t>(load_le64(h + 72));
    }
    return plan;
}

}  // namespace

JournalPlan read_journal(std::span<const std::uint8_t> j) {
    auto is = [&](const std::array<std::uint8_t, 8>& magic) {
        return j.size() >= magic.size() && std::equal(magic.begin(), magic.end(), j.begin());
    };
    if (is(journal_magic_v2)) return read_as(j, format_v2);
    // Shorter than a first-format header: killed while it was being written.
    if (j.size() < journal_header_size) return {};
    if (!is(journal_magic)) {
        JournalPlan plan;
        plan.verdict = JournalVerdict::damaged;
        return plan;
    }
    return read_as(j, format_v1);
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

std::string journal_path_for(const std::string& path) { return path + std::string(journal_suffix); }

bool identity_of(int fd, FileIdentity& out) {
    struct stat st {};
    if (os().fstat(fd, &st) != 0) return false;
    out = {};
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
        out.birth_sec = sx.stx_btime.tv_sec;
        out.birth_nsec = sx.stx_btime.tv_nsec;
    }
    return true;
}

bool journal_name_fits(const std::string& path, long& limit) {
    const auto slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t need = journal_path_for(name).size();
    limit = ::pathconf(dir_of(path).c_str(), _PC_NAME_MAX);
    if (limit < 0) limit = NAME_MAX;  // unknown: the usual limit
    return need <= static_cast<std::size_t>(limit);
}

const OsCalls& posix_calls() { return posix_table; }
const OsCalls& os_calls() { return *g_calls; }
void set_os_calls(const OsCalls* calls) { g_calls = calls ? calls : &posix_table; }

IoStatus recover_file(const std::string& path, int rw_fd, bool drop_foreign) {
    const std::string jpath = journal_path_for(path);
    std::vector<std::uint8_t> j;
    if (!slurp(jpath, j)) {
        if (errno == ENOENT) return {};
        if (errno == ELOOP || errno == EINVAL)
            return {IoError::journal_not_regular, errno, "read the journal"};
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
        // A journal is applied only to the file it was written for: one deleted and made
        // again, restored from a copy or written without the journal since is refused.
        struct stat fs {};
        if (os().fstat(rw_fd, &fs) != 0) return os_error("stat");
        bool io_ok = true;
        const bool ours = matches_plan(
            plan, static_cast<std::uint64_t>(fs.st_size),
            [&](std::uint64_t offset, std::vector<std::uint8_t>& out) {
                return read_all(rw_fd, out.data(), out.size(), offset) >= 0;
            },
            io_ok);
        if (!io_ok) return os_error("read");
        if (!ours && !drop_foreign) return {IoError::journal_foreign, 0, "check the journal"};
        if (ours) {
            for (const JournalRecord& r : plan.records)
                if (!write_all(rw_fd, r.bytes.data(), r.bytes.size(), r.offset))
                    return os_error("restore the file from its journal");
            if (!truncate_fd(rw_fd, plan.original_length))
                return os_error("restore the file's length from its journal");
            if (!sync_fd(rw_fd)) return os_error("sync the restored file");
        }
    }
    // Only now, with the file restored and synced, may the journal go.
    if (os().unlink(jpath.c_str()) != 0 && errno != ENOENT) {
        IoStatus st = os_error("remove the journal");
        // The file is whole again, but only an opener who may write its directory can take
        // the journal away: the reader is told which access recovery needs.
        if (st.err == EACCES || st.err == EPERM || st.err == EROFS)
            st.code = IoError::recovery_needs_write;
        return st;
    }
    sync_dir(path);
    return {};
}

// ---- Pager ---------------------------------------------------------------------------

Pager::~Pager() { close(); }

IoStatus Pager::open(const std::string& path, bool writable, bool replacing) {
    close();
    long limit = 0;
    if (writable && !journal_name_fits(path, limit))
        return {IoError::name_too_long, ENAMETOOLONG, "name the journal"};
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
    const std::string jpath = journal_path_for(path);
    if (writable) {
        // A journal left by a writer that did not finish is recovered first.
        IoStatus st = lock(LOCK_EX);
        if (!st.ok()) return fail(st);
        if (journal_present(jpath)) {
            st = recover_file(path, fd, replacing);
            if (!st.ok()) return fail(st);
        }
        return adopt_or_fail(fd, path, writable);
    }
    // A reader shares the lock. One that finds a journal recovers it under the exclusive lock
    // and shares again; readers that find it together wait for that one and then read.
    // (Changing an flock drops the old lock first: a failed upgrade leaves none.)
    const timespec nap{0, 2'000'000};
    int quiet_misses = 0;
    for (int attempt = 0;; ++attempt) {
        IoStatus st = lock(LOCK_SH);
        const bool pending = journal_present(jpath);
        if (st.ok() && !pending) break;
        if (!st.ok()) {
            // Held exclusively: by a writer (refused at once, as without a journal), or by
            // a reader recovering the journal or looking for one (waited for).
            if (st.code != IoError::locked || attempt >= 2500 || (!pending && ++quiet_misses > 5))
                return fail(st);
            ::nanosleep(&nap, nullptr);
            continue;
        }
        st = lock(LOCK_EX);
        if (!st.ok()) {
            if (st.code != IoError::locked || attempt >= 2500) return fail(st);
            ::nanosleep(&nap, nullptr);
            continue;
        }
        const int rw = os().open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
        if (rw < 0) {
            IoStatus denied = os_error("open for recovery from its journal");
            if (errno == EACCES || errno == EPERM || errno == EROFS)
                denied.code = IoError::recovery_needs_write;
            return fail(denied);
        }
        st = recover_file(path, rw, replacing);
        close_quietly(rw);
        if (!st.ok()) return fail(st);
    }
    return adopt_or_fail(fd, path, writable);
}

IoStatus Pager::adopt_or_fail(int fd, const std::string& path, bool writable) {
    const IoStatus st = adopt(fd, path, writable, true);
    if (!st.ok()) close_quietly(fd);
    return st;
}

IoStatus Pager::adopt(int fd, const std::string& path, bool writable, bool published) {
    struct stat fs {};
    if (os().fstat(fd, &fs) != 0) return os_error("stat");
    if (!identity_of(fd, identity_)) return os_error("stat");
    fd_ = fd;
    pid_ = ::getpid();
    writable_ = writable;
    published_ = published;
    path_ = path;
    dev_ = fs.st_dev;
    ino_ = fs.st_ino;
    mode_ = fs.st_mode & 0666;
    uid_ = fs.st_uid;
    gid_ = fs.st_gid;
    base_size_ = size_ = floor_ = static_cast<std::uint64_t>(fs.st_size);
    nonce_ = fresh_nonce();
    return {};
}

int Pager::create_journal(const std::string& jpath, IoStatus& st) const {
    // Never through a link, never onto a FIFO or device, never onto a file with other names:
    // the journal holds the database's pages, so it gets no more access than the database.
    int jfd = os().open(jpath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        mode_ & 0600);
    if (jfd < 0 && errno == EEXIST) {
        // An emptied journal left by a commit that could not remove it, or something planted.
        jfd = os().open(jpath.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
        if (jfd < 0 && (errno == ELOOP || errno == ENXIO || errno == EISDIR)) {
            st = {IoError::journal_not_regular, errno, "create the journal"};
            return -1;
        }
        struct stat js {};
        if (jfd >= 0 && os().fstat(jfd, &js) == 0 && (!S_ISREG(js.st_mode) || js.st_nlink != 1)) {
            close_quietly(jfd);
            st = {IoError::journal_not_regular, EINVAL, "create the journal"};
            return -1;
        }
        if (jfd >= 0 && !truncate_fd(jfd, 0)) {
            close_quietly(jfd);
            jfd = -1;
        }
    }
    if (jfd < 0) {
        st = os_error("create the journal");
        return -1;
    }
    // The database's owner and group where this process may give them; group bits only with
    // the database's group.
    mode_t bits = mode_;
    if (::fchown(jfd, uid_, gid_) != 0 && ::fchown(jfd, static_cast<uid_t>(-1), gid_) != 0) {
        struct stat js {};
        if (os().fstat(jfd, &js) != 0 || js.st_gid != gid_) bits &= ~static_cast<mode_t>(0070);
    }
    ::fchmod(jfd, bits);
    return jfd;
}

IoStatus Pager::create(const std::string& path) {
    close();
    long limit = 0;
    if (!journal_name_fits(path, limit))
        return {IoError::name_too_long, ENAMETOOLONG, "name the journal"};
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
    const IoStatus st = adopt(fd, path, true, false);
    if (!st.ok()) {
        os().close(fd);
        if (!temp.empty()) os().unlink(temp.c_str());
        return st;
    }
    temp_path_ = temp;  // its mode: 0666 less the umask, as h5py's files get
    return {};
}

IoStatus Pager::set_mode(mode_t mode) {
    if (fd_ < 0) return {IoError::closed, 0, "chmod"};
    if (::fchmod(fd_, mode) != 0) return os_error("set the permissions of");
    mode_ = mode & 0666;
    return {};
}

IoStatus Pager::name_temporary() {
    const IoStatus exists{IoError::exists, EEXIST, "create"};
    if (os().linkat(AT_FDCWD, temp_path_.c_str(), AT_FDCWD, path_.c_str(), 0) == 0) {
        os().unlink(temp_path_.c_str());
        return {};
    }
    if (errno == EEXIST) return exists;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS)
        return os_error("name the new file");
    // No hard links here (FAT, exFAT, many FUSE and SMB mounts): a rename that refuses to
    // replace is just as atomic.
    if (os().renameat2(AT_FDCWD, temp_path_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) ==
        0)
        return {};
    if (errno == EEXIST) return exists;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return os_error("name the new file");
    // Nor that: look, then rename. A creator that names the path in between is replaced;
    // the file system offers nothing better.
    const int probe = os().open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
    if (probe >= 0 || errno != ENOENT) {
        if (probe >= 0) close_quietly(probe);
        return exists;
    }
    if (os().renameat2(AT_FDCWD, temp_path_.c_str(), AT_FDCWD, path_.c_str(), 0) != 0)
        return os_error("name the new file");
    return {};
}

bool Pager::owned() const { return fd_ < 0 || pid_ == ::getpid(); }

IoStatus Pager::name_over() {
    if (temp_path_.empty()) {
        // An unnamed file gets a temporary name first: rename moves names, not descriptors.
        const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
        std::mt19937_64 gen(fresh_nonce());
        for (int attempt = 0;; ++attempt) {
            char suffix[32];
            std::snprintf(suffix, sizeof suffix, ".%016llx.tmp",
                          static_cast<unsigned long long>(gen()));
            const std::string temp = path_ + suffix;
            if (os().linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) ==
                0) {
                temp_path_ = temp;
                break;
            }
            if (errno != EEXIST || attempt >= 100) return os_error("name the new file");
        }
    }
    // On failure the temporary name stays ours, removed at close.
    if (os().renameat2(AT_FDCWD, temp_path_.c_str(), AT_FDCWD, path_.c_str(), 0) != 0)
        return os_error("name the new file");
    temp_path_.clear();
    return {};
}

IoStatus Pager::publish(bool sync, bool replace) {
    if (fd_ < 0) return {IoError::closed, 0, "publish"};
    if (!owned()) return {IoError::other_process, 0, "publish"};
    if (published_) return {};
    if (sync && !sync_fd(fd_)) return os_error("sync");
    if (replace) {
        const IoStatus st = name_over();
        if (!st.ok()) return st;
    } else if (temp_path_.empty()) {
        const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
        if (os().linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) return {IoError::exists, EEXIST, "create"};
            return os_error("name the new file");
        }
    } else {
        const IoStatus st = name_temporary();
        if (!st.ok()) return st;
        temp_path_.clear();
    }
    // A journal at the new file's name belongs to a file that is gone; left, the next open
    // would weigh it against this one. The name is ours now (and locked), so it can go.
    // A failure here is met again, with its reason, at the first commit. (A replacing
    // caller holds the replaced file's lock and removes its journal itself.)
    if (!replace) os().unlink(journal_path_for(path_).c_str());
    if (sync) sync_dir(path_);
    published_ = true;
    return {};
}

void Pager::close() {
    pages_.clear();
    // In a child made by fork the descriptor shares the parent's open file and its lock:
    // closing it releases neither, and the parent's temporary file is not ours to remove.
    const bool mine = owned();
    if (fd_ >= 0) os().close(fd_);  // releases the flock
    fd_ = -1;
    if (mine && !temp_path_.empty()) os().unlink(temp_path_.c_str());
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
    ++changes_;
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
    if (length == size_) return {};  // h5py's file-object driver sets the length at every flush
    ++changes_;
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

IoStatus Pager::commit(bool sync, bool (*interrupted)()) {
    if (fd_ < 0 || failed_) return {IoError::closed, 0, "commit"};
    if (!owned()) return {IoError::other_process, 0, "commit"};
    if (!dirty()) return {};
    const std::string jpath = journal_path_for(path_);
    const std::uint64_t ps = journal_page_size;

    // The pre-transaction bytes of every page of [0, base_size_) that the overlay replaces or
    // a truncation cuts, each with the CRCs of its sectors as the commit leaves them. A file
    // nobody can see yet needs no journal: a crash drops it whole.
    std::vector<JournalPage> saved;
    const std::uint64_t committed_pages = (base_size_ + ps - 1) / ps;
    const std::uint64_t first_cut = floor_ < base_size_ ? floor_ / ps : committed_pages;
    if (published_) {
        auto save = [&](std::uint64_t index) -> bool {
            const std::uint64_t start = index * ps;
            JournalPage page;
            page.offset = start;
            page.bytes.resize(
                static_cast<std::size_t>(std::min<std::uint64_t>(ps, base_size_ - start)));
            const ssize_t r = read_all(fd_, page.bytes.data(), page.bytes.size(), start);
            if (r < 0) return false;
            page.bytes.resize(static_cast<std::size_t>(r));
            if (page.bytes.empty()) return true;
            // The new bytes: the overlay's page, else the file's below the cut; zeros past
            // the new end.
            const auto it = pages_.find(index);
            const std::uint64_t keep_to = it != pages_.end() ? size_ : floor_;
            const auto keep = static_cast<std::size_t>(
                keep_to > start ? std::min<std::uint64_t>(page.bytes.size(), keep_to - start) : 0);
            const std::uint8_t* from = it != pages_.end() ? it->second.get() : page.bytes.data();
            page.new_crcs = sector_crcs_padded({from, keep}, page.bytes.size());
            saved.push_back(std::move(page));
            return true;
        };
        auto it = pages_.begin();
        for (; it != pages_.end() && it->first < std::min(first_cut, committed_pages); ++it)
            if (!save(it->first)) return os_error("read");
        for (std::uint64_t index = first_cut; index < committed_pages; ++index)
            if (!save(index)) return os_error("read");
    }
    std::vector<std::uint8_t> journal;
    std::vector<std::uint8_t> unsealed;  // the journal's header before it was sealed
    bool journaled = false;
    if (!saved.empty()) {
        JournalHeader h;
        h.nonce = nonce_++;
        h.original_length = base_size_;
        h.page_size = journal_page_size;
        h.identity = identity_;
        h.new_length = size_;
        journal = build_journal_v2(h, saved);
        saved.clear();
        unsealed.assign(journal.begin(), journal.begin() + journal_v2_header_size);
        if (IoStatus jst = write_journal(jpath, journal, sync); !jst.ok()) return jst;
        journaled = true;
    }

    // Apply: the overlay's pages (whole up to the committed end, so that each sector goes at
    // once from its old bytes to its new ones), zeros where the transaction cut the file and
    // grew it again without writing there, then the final length. Every sector of a saved
    // page holds its old or its new bytes at every moment, which recovery checks.
    const char* op = nullptr;
    const std::uint64_t write_end = std::max(size_, base_size_);
    for (auto it = pages_.begin(); !op && it != pages_.end(); ++it) {
        const std::uint64_t start = it->first * ps;
        if (start >= size_) break;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(ps, write_end - start));
        if (!write_all(fd_, it->second.get(), n, start)) op = "write";
    }
    const std::uint64_t zero_end = std::min(size_, base_size_);
    if (floor_ < zero_end) {
        static const std::uint8_t zeros[journal_page_size] = {};
        for (std::uint64_t index = first_cut; !op && index * ps < zero_end; ++index) {
            if (pages_.count(index)) continue;
            const std::uint64_t from = std::max(floor_, index * ps);
            const std::uint64_t to = std::min((index + 1) * ps, base_size_);
            if (from < to && !write_all(fd_, zeros, static_cast<std::size_t>(to - from), from))
                op = "write";
        }
    }
    if (!op && !truncate_fd(fd_, size_)) op = "truncate";
    if (!op && sync && !sync_fd(fd_)) op = "sync";
    // The caller may take the commit back while the journal still undoes it.
    bool asked_back = !op && journaled && interrupted && interrupted();
    if (!op && !asked_back && journaled) {
        if (IoStatus rst = remove_journal(jpath, sync); !rst.ok()) return rst;
        // The journal's removal (and its directory's sync) takes the disk's time too: asked
        // once more after it, the journal is written again and undoes the commit as above.
        // Where it cannot be written again, the commit stands and the caller learns so.
        if (interrupted && interrupted()) {
            std::copy(unsealed.begin(), unsealed.end(), journal.begin());
            asked_back = write_journal(jpath, journal, sync).ok();
        }
    }
    if (asked_back) op = "commit";
    if (op) {
        IoStatus st = asked_back ? IoStatus{IoError::interrupted, EINTR, op} : os_error(op);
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
    pages_.clear();
    base_size_ = floor_ = size_;
    return {};
}

IoStatus Pager::write_journal(const std::string& jpath, std::vector<std::uint8_t>& journal,
                              bool sync) const {
    IoStatus jst;
    const int jfd = create_journal(jpath, jst);
    if (jfd < 0) return jst;
    bool ok = write_all(jfd, journal.data(), journal.size(), 0) && (!sync || sync_fd(jfd));
    const char* op = "write the journal";
    if (ok) {
        seal_journal(journal);
        ok = write_all(jfd, journal.data(), journal_v2_header_size, 0) && (!sync || sync_fd(jfd));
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
    return {};
}

IoStatus Pager::remove_journal(const std::string& jpath, bool sync) {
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
    return {};
}

}  // namespace zizozova::core
