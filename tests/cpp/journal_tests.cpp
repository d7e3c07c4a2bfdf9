// Tests of the rollback journal and the pager: the byte format under truncation and bit
// flips, recovery of a file from its journal (also when interrupted), the overlay against a
// plain in-memory model, locks, the creation of new files, and every system call of a commit,
// a close, a recovery and a creation failed in turn. Plain checks that count failures; the
// exit status is non-zero when any failed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "core/journal.hpp"

using namespace zizozova::core;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Pages = std::vector<std::pair<std::uint64_t, Bytes>>;

Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

/// The journal of a transaction over `file` that replaces the pages at `indices`.
Bytes journal_for(const Bytes& file, std::uint32_t ps, std::initializer_list<std::uint64_t> indices,
                  bool sealed) {
    Pages pages;
    for (std::uint64_t i : indices) {
        const std::size_t start = i * ps, end = std::min<std::size_t>(start + ps, file.size());
        pages.emplace_back(start, Bytes(file.begin() + static_cast<long>(start),
                                        file.begin() + static_cast<long>(end)));
    }
    Bytes j = build_journal(7, file.size(), ps, pages);
    if (sealed) seal_journal(j);
    return j;
}

struct TempDir {
    std::string path;
    TempDir() {
        char templ[] = "/tmp/journal_tests.XXXXXX";
        path = mkdtemp(templ);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (const dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            out.emplace_back(e->d_name);
    ::closedir(d);
    return out;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// --- format -------------------------------------------------------------------------------

void test_format_roundtrip() {
    std::mt19937_64 rng(1);
    const Bytes file = random_bytes(rng, 512 * 3 + 100);
    const Bytes unsealed = journal_for(file, 512, {0, 3}, false);
    CHECK(read_journal(unsealed).verdict == JournalVerdict::discard);
    const Bytes j = journal_for(file, 512, {0, 3}, true);
    const JournalPlan plan = read_journal(j);
    CHECK(plan.verdict == JournalVerdict::rollback);
    CHECK(plan.original_length == file.size());
    CHECK(plan.records.size() == 2);
    CHECK(plan.records[1].offset == 1536 && plan.records[1].bytes.size() == 100);
    // Rolling back a file whose saved pages were overwritten and which grew restores it.
    Bytes damaged = file;
    for (std::size_t i = 0; i < 512; ++i) damaged[i] ^= 0x5a;
    damaged.resize(file.size() + 5000, 1);
    for (std::size_t i = 1536; i < file.size(); ++i) damaged[i] = 0;
    apply_rollback(plan, damaged);
    CHECK(damaged == file);
    // An empty record set still restores the length.
    Bytes empty_j = build_journal(3, 10, 4096, {});
    seal_journal(empty_j);
    CHECK(read_journal(empty_j).verdict == JournalVerdict::rollback);
}

void test_truncated_journals() {
    std::mt19937_64 rng(2);
    const Bytes file = random_bytes(rng, 512 * 4);
    const Bytes sealed = journal_for(file, 512, {1, 2}, true);
    const Bytes writing = journal_for(file, 512, {1, 2}, false);
    int wrong = 0;
    for (std::size_t n = 0; n < sealed.size(); ++n) {
        const auto s = read_journal({sealed.data(), n}).verdict;
        const auto w = read_journal({writing.data(), n}).verdict;
        // A prefix too short for a header holds nothing to restore; a longer prefix of a
        // sealed journal was cut after it was durable and is refused; a prefix of one still
        // being written means the file was not touched.
        const auto want_sealed =
            n < journal_header_size ? JournalVerdict::discard : JournalVerdict::damaged;
        wrong += s != want_sealed;
        wrong += w != JournalVerdict::discard;
    }
    CHECK(wrong == 0);
    Bytes longer = sealed;
    longer.push_back(0);
    CHECK(read_journal(longer).verdict == JournalVerdict::damaged);
}

void test_bit_flips_are_refused() {
    std::mt19937_64 rng(3);
    const Bytes file = random_bytes(rng, 512 * 2 + 7);
    const Bytes j = journal_for(file, 512, {0, 2}, true);
    int accepted = 0;
    for (std::size_t i = 0; i < j.size(); ++i)
        for (int bit = 0; bit < 8; ++bit) {
            Bytes flipped = j;
            flipped[i] ^= static_cast<std::uint8_t>(1u << bit);
            const auto v = read_journal(flipped).verdict;
            // The one flip that can turn a sealed journal into an unsealed one also breaks
            // the header CRC, so every flip must be refused.
            accepted += v != JournalVerdict::damaged;
        }
    CHECK(accepted == 0);
}

void test_malformed_sealed_journals() {
    std::mt19937_64 rng(4);
    const Bytes file = random_bytes(rng, 4096 * 3);
    const std::uint32_t ps = 4096;
    auto sealed = [&](Pages pages, std::uint64_t length) {
        Bytes j = build_journal(9, length, ps, pages);
        seal_journal(j);
        return read_journal(j).verdict;
    };
    const Bytes page(file.begin(), file.begin() + 4096);
    CHECK(sealed({{0, page}}, file.size()) == JournalVerdict::rollback);
    CHECK(sealed({{4096, page}, {0, page}}, file.size()) == JournalVerdict::damaged);  // order
    CHECK(sealed({{0, page}, {0, page}}, file.size()) == JournalVerdict::damaged);     // twice
    CHECK(sealed({{100, page}}, file.size()) == JournalVerdict::damaged);     // not page-aligned
    CHECK(sealed({{8192, page}}, 8192) == JournalVerdict::damaged);           // past the end
    CHECK(sealed({{0, Bytes(10)}}, file.size()) == JournalVerdict::damaged);  // short page
    JournalHeader h;
    h.page_size = 1000;  // not a power of two
    h.sealed = true;
    h.journal_length = journal_header_size;
    const auto head = encode_journal_header(h);
    CHECK(read_journal(head).verdict == JournalVerdict::damaged);
}

// --- recovery on disk ---------------------------------------------------------------------

void test_recovery_is_idempotent() {
    TempDir dir;
    const std::string path = dir.path + "/db.h5", jpath = journal_path_for(path);
    std::mt19937_64 rng(5);
    const Bytes original = random_bytes(rng, 4096 * 5 + 300);
    const Bytes j = journal_for(original, 4096, {0, 2, 5}, true);
    // The transaction had overwritten the saved pages and grown the file.
    Bytes changed = original;
    for (std::size_t i = 0; i < 4096; ++i) changed[i] = 0;
    for (std::size_t i = 8192; i < 12288; ++i) changed[i] = 1;
    changed.resize(original.size() + 9000, 2);
    const JournalPlan plan = read_journal(j);
    // Recovery killed after each number of records written back, then run again.
    for (std::size_t k = 0; k <= plan.records.size(); ++k) {
        Bytes partial = changed;
        for (std::size_t r = 0; r < k; ++r)
            std::copy(plan.records[r].bytes.begin(), plan.records[r].bytes.end(),
                      partial.begin() + static_cast<long>(plan.records[r].offset));
        write_file(path, partial);
        write_file(jpath, j);
        const int fd = ::open(path.c_str(), O_RDWR);
        CHECK(recover_file(path, fd).ok());
        ::close(fd);
        CHECK(read_file(path) == original);
        CHECK(!exists(jpath));
    }
    // Through the pager's open, read-only too.
    write_file(path, changed);
    write_file(jpath, j);
    Pager reader;
    CHECK(reader.open(path, false).ok());
    CHECK(reader.size() == original.size());
    reader.close();
    CHECK(read_file(path) == original && !exists(jpath));
}

void test_damaged_journal_is_refused() {
    TempDir dir;
    const std::string path = dir.path + "/db.h5", jpath = journal_path_for(path);
    std::mt19937_64 rng(6);
    const Bytes original = random_bytes(rng, 4096 * 2);
    Bytes j = journal_for(original, 4096, {1}, true);
    j[journal_header_size + journal_record_header_size + 10] ^= 1;
    Bytes changed = original;
    changed[5000] ^= 0xff;
    write_file(path, changed);
    write_file(jpath, j);
    for (bool writable : {false, true}) {
        Pager p;
        const IoStatus st = p.open(path, writable);
        CHECK(st.code == IoError::journal_damaged);
        CHECK(!p.is_open());
    }
    CHECK(read_file(path) == changed);  // nothing written
    CHECK(read_file(jpath) == j);       // the evidence kept
    // An unsealed journal: the file is as it was; the journal goes.
    write_file(jpath, journal_for(original, 4096, {1}, false));
    write_file(path, original);
    Pager p;
    CHECK(p.open(path, true).ok());
    CHECK(!exists(jpath) && read_file(path) == original);
}

// --- the pager ----------------------------------------------------------------------------

void test_pager_against_model() {
    TempDir dir;
    const std::string path = dir.path + "/db.h5";
    std::mt19937_64 rng(7);
    Bytes model = random_bytes(rng, 10000);
    write_file(path, model);
    Pager p;
    CHECK(p.open(path, true).ok());
    int mismatches = 0;
    for (int step = 0; step < 3000; ++step) {
        const int op = static_cast<int>(rng() % 20);
        if (op < 12) {
            const std::uint64_t off = rng() % (model.size() + 9000);
            const Bytes data = random_bytes(rng, 1 + rng() % 9000);
            CHECK(p.write(off, data).ok());
            if (model.size() < off + data.size()) model.resize(off + data.size(), 0);
            std::copy(data.begin(), data.end(), model.begin() + static_cast<long>(off));
        } else if (op < 14) {
            const std::uint64_t len = rng() % (model.size() + 5000);
            CHECK(p.truncate(len).ok());
            model.resize(len, 0);
        } else if (op < 19) {
            const std::uint64_t off = rng() % (model.size() + 100);
            Bytes out(1 + rng() % 10000, 0xee);
            std::size_t got = 0;
            CHECK(p.read(off, out, got).ok());
            const std::size_t want =
                off >= model.size() ? 0 : std::min(out.size(), model.size() - off);
            mismatches += got != want;
            for (std::size_t i = 0; i < out.size(); ++i)
                mismatches += out[i] != (i < want ? model[off + i] : 0);
        } else {
            const bool keep = rng() % 4 != 0;
            if (keep) {
                CHECK(p.commit(false).ok());
                mismatches += read_file(path) != model;
            } else {
                p.discard();
                model = read_file(path);
            }
        }
        mismatches += p.size() != model.size();
    }
    CHECK(mismatches == 0);
    CHECK(p.commit(true).ok());
    CHECK(read_file(path) == model);
    CHECK(!exists(journal_path_for(path)));
}

void test_locks() {
    TempDir dir;
    const std::string path = dir.path + "/db.h5";
    write_file(path, Bytes(100, 1));
    {
        Pager w, other;
        CHECK(w.open(path, true).ok());
        CHECK(other.open(path, true).code == IoError::locked);
        CHECK(other.open(path, false).code == IoError::locked);
    }
    {
        Pager r1, r2, w;
        CHECK(r1.open(path, false).ok());
        CHECK(r2.open(path, false).ok());
        CHECK(w.open(path, true).code == IoError::locked);
        std::size_t got = 0;
        Bytes out(10);
        CHECK(r1.read(0, out, got).ok() && got == 10 && out[0] == 1);
        CHECK(r1.write(0, out).code == IoError::os);  // read-only
    }
    Pager missing;
    const IoStatus st = missing.open(dir.path + "/none.h5", false);
    CHECK(st.code == IoError::os && st.err == ENOENT);
}

void test_create_and_publish() {
    TempDir dir;
    const std::string path = dir.path + "/new.h5";
    Pager p;
    CHECK(p.create(path).ok());
    CHECK(!exists(path));  // nothing to see until named
    const Bytes data(5000, 3);
    CHECK(p.write(0, data).ok());
    CHECK(p.commit(true).ok());
    CHECK(!exists(path) && !exists(journal_path_for(path)));
    CHECK(p.publish(true).ok());
    CHECK(read_file(path) == data);
    // A second transaction over the named file is journaled and committed.
    CHECK(p.write(10, Bytes(3, 9)).ok());
    CHECK(p.commit(true).ok());
    Bytes want = data;
    want[10] = want[11] = want[12] = 9;
    CHECK(read_file(path) == want);
    p.close();
    // The path taken meanwhile: publishing says so and leaves the other file alone.
    Pager q;
    CHECK(q.create(path).ok());
    CHECK(q.write(0, Bytes(10, 4)).ok());
    CHECK(q.commit(false).ok());
    CHECK(q.publish(false).code == IoError::exists);
    q.close();
    CHECK(read_file(path) == want);
}

// --- every system call failed once ---------------------------------------------------------

/// The seam's test double: counts the calls and fails the one numbered `fail_at` (from 0) with
/// `fail_errno`, or, for a short count, lets a read or write do half its bytes.
struct Injector {
    enum class Kind { eio, enospc, short_count };
    static inline int calls = 0;
    static inline int fail_at = -1;
    static inline Kind kind = Kind::eio;
    static inline std::vector<std::string> names;

    /// Whether this call is the one to fail (errno set); `can_be_short` for reads and writes.
    static bool fail(const char* name, bool can_be_short, bool& halve) {
        halve = false;
        names.emplace_back(name);
        if (calls++ != fail_at) return false;
        if (kind == Kind::short_count) {
            halve = can_be_short;
            return false;
        }
        errno = kind == Kind::eio ? EIO : ENOSPC;
        return true;
    }
    static bool fail(const char* name) {
        bool halve = false;
        return fail(name, false, halve);
    }

    static int open(const char* path, int flags, mode_t mode) {
        return fail("open") ? -1 : posix_calls().open(path, flags, mode);
    }
    static int close(int fd) {
        // A failed close still releases the descriptor, as Linux's does.
        const bool f = fail("close");
        posix_calls().close(fd);
        return f ? -1 : 0;
    }
    static ssize_t pread(int fd, void* buf, std::size_t n, off_t offset) {
        bool halve = false;
        if (fail("pread", true, halve)) return -1;
        return posix_calls().pread(fd, buf, halve && n > 1 ? n / 2 : n, offset);
    }
    static ssize_t pwrite(int fd, const void* buf, std::size_t n, off_t offset) {
        bool halve = false;
        if (fail("pwrite", true, halve)) return -1;
        return posix_calls().pwrite(fd, buf, halve && n > 1 ? n / 2 : n, offset);
    }
    static int fsync(int fd) { return fail("fsync") ? -1 : posix_calls().fsync(fd); }
    static int ftruncate(int fd, off_t length) {
        return fail("ftruncate") ? -1 : posix_calls().ftruncate(fd, length);
    }
    static int fstat(int fd, struct stat* st) {
        return fail("fstat") ? -1 : posix_calls().fstat(fd, st);
    }
    static int unlink(const char* path) { return fail("unlink") ? -1 : posix_calls().unlink(path); }
    static int flock(int fd, int op) { return fail("flock") ? -1 : posix_calls().flock(fd, op); }
    static int linkat(int a, const char* b, int c, const char* d, int e) {
        return fail("linkat") ? -1 : posix_calls().linkat(a, b, c, d, e);
    }
    static int renameat2(int a, const char* b, int c, const char* d, unsigned e) {
        return fail("renameat2") ? -1 : posix_calls().renameat2(a, b, c, d, e);
    }
    static constexpr OsCalls table = {open,  close,  pread, pwrite, fsync,    ftruncate,
                                      fstat, unlink, flock, linkat, renameat2};

    /// Runs `body` with call `at` failing as `k` (-1: none); returns how many calls it made.
    template <class F> static int run(int at, Kind k, F&& body) {
        calls = 0;
        fail_at = at;
        kind = k;
        names.clear();
        set_os_calls(&table);
        body();
        set_os_calls(nullptr);
        return calls;
    }
};

const char* kind_name(Injector::Kind k) {
    switch (k) {
    case Injector::Kind::eio: return "EIO";
    case Injector::Kind::enospc: return "ENOSPC";
    default: return "short count";
    }
}

/// Whether the journal beside `path` would change anything at the next open.
bool journal_pending(const std::string& path) {
    if (!exists(journal_path_for(path))) return false;
    return read_journal(read_file(journal_path_for(path))).verdict != JournalVerdict::discard;
}

/// Files left in `dir` besides the database and its journal (temporaries must not stay).
int strays(const std::string& dir, const std::string& path) {
    int n = 0;
    for (const std::string& name : list_dir(dir))
        n += dir + "/" + name != path && dir + "/" + name != journal_path_for(path);
    return n;
}

Bytes g_old;  // the committed file of every scenario

void lay_out_old(const std::string& path) {
    write_file(path, g_old);
    ::unlink(journal_path_for(path).c_str());
}

/// The transaction of the commit and close scenarios: two pages overwritten, one partly,
/// the file grown (commit) or cut (close). False when a write failed (its pages are read
/// from the file), after which the store drops the transaction.
bool change(Pager& p, bool cut) {
    if (!p.write(4096 + 10, Bytes(5000, 0x11)).ok()) return false;
    if (!p.write(4096 * 4, Bytes(100, 0x22)).ok()) return false;
    if (cut) return p.truncate(4096 * 3 + 50).ok();
    return p.write(g_old.size() + 3000, Bytes(9000, 0x33)).ok();
}

Bytes changed(bool cut) {
    Bytes b = g_old;
    std::fill(b.begin() + 4096 + 10, b.begin() + 4096 + 10 + 5000, 0x11);
    std::fill(b.begin() + 4096 * 4, b.begin() + 4096 * 4 + 100, 0x22);
    if (cut) {
        b.resize(4096 * 3 + 50);
    } else {
        b.resize(g_old.size() + 3000 + 9000, 0);
        std::fill(b.end() - 9000, b.end(), 0x33);
    }
    return b;
}

int outcome(const IoStatus& st) { return st.ok() ? 1 : st.rolled_back ? 0 : -1; }

void test_every_call_failed_once() {
    std::mt19937_64 rng(11);
    g_old = random_bytes(rng, 4096 * 6 + 700);
    struct Case {
        const char* name;
        void (*prepare)(const std::string&);
        /// What the pager reported: 1 success, 0 a failure that left the old state and no
        /// journal, -1 a failure that left the journal for the next open.
        int (*body)(const std::string&, Pager&);
        Bytes before, want;
    };
    const Bytes grown = changed(false), cut = changed(true);
    // Recovery: the file torn mid-commit, its sealed journal beside it.
    auto torn = [](const std::string& path) {
        Bytes t = changed(false);
        std::copy(g_old.begin(), g_old.begin() + 4096, t.begin());  // one page restored
        write_file(path, t);
        write_file(journal_path_for(path), journal_for(g_old, 4096, {1, 2, 4}, true));
    };
    std::vector<Case> cases = {
        {"commit", lay_out_old,
         [](const std::string& path, Pager& p) {
             if (!p.open(path, true).ok()) return 0;
             if (!change(p, false)) {
                 p.discard();
                 return 0;
             }
             return outcome(p.commit(true));
         },
         g_old, grown},
        {"close", lay_out_old,
         [](const std::string& path, Pager& p) {
             if (!p.open(path, true).ok()) return 0;
             const int r = change(p, true) ? outcome(p.commit(true)) : 0;
             p.close();
             return r;
         },
         g_old, cut},
        {"recovery (writer)", torn,
         [](const std::string& path, Pager& p) { return p.open(path, true).ok() ? 1 : -1; }, g_old,
         g_old},
        {"recovery (reader)", torn,
         [](const std::string& path, Pager& p) { return p.open(path, false).ok() ? 1 : -1; }, g_old,
         g_old},
        {"create", [](const std::string& path) { ::unlink(path.c_str()); },
         [](const std::string& path, Pager& p) {
             if (!p.create(path).ok()) return 0;
             if (!p.write(0, g_old).ok()) return 0;
             // A new file's failed commit leaves nothing at the path: the store drops it.
             if (!p.commit(true).ok()) return 0;
             return p.publish(true).ok() ? 1 : 0;
         },
         Bytes{}, g_old},
    };
    const Injector::Kind kinds[] = {Injector::Kind::eio, Injector::Kind::enospc,
                                    Injector::Kind::short_count};
    int tried = 0, wrong = 0;
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.path + "/db.h5";
        const bool creating = std::string(c.name) == "create";
        const Bytes& before = c.before;
        c.prepare(path);
        int total = 0;
        {
            Pager p;
            total = Injector::run(-1, Injector::Kind::eio, [&] { c.body(path, p); });
            p.close();
        }
        CHECK(total > 5);
        for (int at = 0; at < total; ++at)
            for (Injector::Kind k : kinds) {
                c.prepare(path);
                Pager p;
                int reported = 0;
                Injector::run(at, k, [&] { reported = c.body(path, p); });
                const std::string failed_call = at < static_cast<int>(Injector::names.size())
                                                    ? Injector::names[static_cast<std::size_t>(at)]
                                                    : "?";
                ++tried;
                bool ok = true;
                const bool present = exists(path);
                const Bytes now = present ? read_file(path) : Bytes{};
                // What the pager reported is what is on disk (a kept journal aside).
                if (reported == 1) ok = ok && present && now == c.want && !journal_pending(path);
                if (reported == 0 && !creating) ok = ok && now == before && !journal_pending(path);
                if (reported == 0 && creating) ok = ok && !present;
                // Not rolled back: the journal stays for the next open (or the file is already
                // the old state, when the failure came after a recovery finished).
                if (reported == -1) ok = ok && (journal_pending(path) || now == before);
                // Handles still open stay usable: a retry of the same work commits it.
                if (p.is_open() && !p.failed() && p.writable() && reported == 0 &&
                    std::string(c.name) == "commit") {
                    p.discard();
                    ok = ok && change(p, false) && p.commit(true).ok() && read_file(path) == c.want;
                }
                p.close();
                ok = ok && strays(dir.path, path) == 0;
                // A later open recovers to exactly the old or the new state.
                if (exists(path)) {
                    Pager later;
                    ok = ok && later.open(path, true).ok();
                    later.close();
                    const Bytes after = read_file(path);
                    ok = ok && (after == before || after == c.want) &&
                         !exists(journal_path_for(path));
                    if (reported == 1) ok = ok && after == c.want;
                }
                if (!ok) {
                    ++wrong;
                    std::fprintf(stderr,
                                 "%s: call %d (%s) failed with %s: reported %d, wrong state\n",
                                 c.name, at, failed_call.c_str(), kind_name(k), reported);
                }
            }
    }
    std::printf("injected-error table: %d cases, %d wrong\n", tried, wrong);
    CHECK(wrong == 0);
}

// --- the second format: identity and the content a journal expects -------------------------

/// A second-format journal over `file` for the pages at `indices`, whose new content is
/// `after`'s.
Bytes journal_v2_for(const Bytes& file, const Bytes& after, std::uint32_t ps,
                     std::initializer_list<std::uint64_t> indices, bool sealed) {
    std::vector<JournalPage> pages;
    for (std::uint64_t i : indices) {
        JournalPage pg;
        pg.offset = i * ps;
        const std::size_t end = std::min<std::size_t>(pg.offset + ps, file.size());
        pg.bytes.assign(file.begin() + static_cast<long>(pg.offset),
                        file.begin() + static_cast<long>(end));
        Bytes now(pg.bytes.size(), 0);
        for (std::size_t k = 0; k < now.size() && pg.offset + k < after.size(); ++k)
            now[k] = after[pg.offset + k];
        pg.new_crcs = sector_crcs(now);
        pages.push_back(std::move(pg));
    }
    JournalHeader h;
    h.nonce = 5;
    h.page_size = ps;
    h.original_length = file.size();
    h.new_length = after.size();
    h.identity = {1, 2, 3, 4};
    Bytes j = build_journal_v2(h, pages);
    if (sealed) seal_journal(j);
    return j;
}

/// CRC-32C bit by bit, as its definition gives it.
std::uint32_t crc32c_reference(const Bytes& b, std::size_t from, std::size_t n) {
    std::uint32_t c = 0xffffffffu;
    for (std::size_t i = from; i < from + n; ++i) {
        c ^= b[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
    }
    return ~c;
}

void test_crc32c() {
    const std::string check = "123456789";
    CHECK(crc32c_of({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}) ==
          0xE3069283u);
    std::mt19937_64 rng(17);
    const Bytes b = random_bytes(rng, 5000);
    int wrong = 0;
    for (std::size_t from : {0, 1, 3, 8, 13})
        for (std::size_t n : {0, 1, 7, 8, 9, 63, 512, 4000}) {
            const std::span<const std::uint8_t> part(b.data() + from, n);
            wrong += crc32c_of(part) != crc32c_reference(b, from, n);
            // Continued in two pieces, as the record CRCs are built.
            wrong +=
                crc32c_of(part.subspan(n / 2), crc32c_of(part.first(n / 2))) != crc32c_of(part);
        }
    CHECK(wrong == 0);
    // Sectors of a page whose tail is zeros, without the zeros in memory.
    Bytes padded(1300, 0);
    std::copy(b.begin(), b.begin() + 700, padded.begin());
    CHECK(sector_crcs_padded({b.data(), 700}, 1300) == sector_crcs(padded));
}

void test_v2_format_checks() {
    std::mt19937_64 rng(12);
    const Bytes file = random_bytes(rng, 512 * 4 + 77);
    Bytes after = file;
    for (std::size_t i = 600; i < 900; ++i) after[i] ^= 0x3c;
    after.resize(512 * 2 + 10);
    const Bytes j = journal_v2_for(file, after, 512, {1, 2, 4}, true);
    const JournalPlan plan = read_journal(j);
    CHECK(plan.verdict == JournalVerdict::rollback && plan.version == 2);
    CHECK(plan.identity == (FileIdentity{1, 2, 3, 4}));
    CHECK(plan.new_length == after.size() && plan.records.size() == 3);
    CHECK(plan.records[2].bytes.size() == 77 && plan.records[2].new_crcs.size() == 4);
    CHECK(read_journal(journal_v2_for(file, after, 512, {1}, false)).verdict ==
          JournalVerdict::discard);
    // Every prefix: too short to say it is sealed, or still being written, means untouched;
    // a cut sealed journal is refused. Every bit flip is refused.
    const Bytes writing = journal_v2_for(file, after, 512, {1, 2, 4}, false);
    int wrong = 0;
    for (std::size_t n = 0; n < j.size(); ++n) {
        const auto want = n < 16 ? JournalVerdict::discard : JournalVerdict::damaged;
        wrong += read_journal({j.data(), n}).verdict != want;
        wrong += read_journal({writing.data(), n}).verdict != JournalVerdict::discard;
    }
    for (std::size_t i = 0; i < j.size(); ++i)
        for (int bit = 0; bit < 8; ++bit) {
            Bytes flipped = j;
            flipped[i] ^= static_cast<std::uint8_t>(1u << bit);
            // The magic's last byte turning '2' into a '3' or '0' is simply not a journal;
            // turning it into '1' gives a first-format header whose CRC fails.
            wrong += read_journal(flipped).verdict != JournalVerdict::damaged;
        }
    CHECK(wrong == 0);
    // The content check: the old file, the new one, any mix of their sectors match; a
    // sector of anything else, or a file shorter than both lengths, does not.
    CHECK(plan_matches(plan, file));
    CHECK(plan_matches(plan, after));
    Bytes mix = file;
    std::copy(after.begin() + 512, after.begin() + 1024, mix.begin() + 512);
    CHECK(plan_matches(plan, mix));
    Bytes other = file;
    other[1500] ^= 1;
    CHECK(!plan_matches(plan, other));
    CHECK(!plan_matches(plan, Bytes(file.begin(), file.begin() + 700)));
    Bytes torn_sector = file;  // half a sector new: neither
    for (std::size_t i = 600; i < 700; ++i) torn_sector[i] = after[i];
    CHECK(!plan_matches(plan, torn_sector));
}

/// Runs `commit` of the given transaction in a child that dies at system call `at` (or
/// never); returns false when the child did not reach that call.
bool crash_child_at(const std::string& path, bool cut, int at) {
    static int die_at = -1;
    static int count = 0;
    die_at = at;
    count = 0;
    const pid_t pid = ::fork();
    if (pid == 0) {
        struct Dying {
            static bool now() { return count++ == die_at; }
            static int open(const char* p, int f, mode_t m) {
                if (now()) ::_exit(0);
                return posix_calls().open(p, f, m);
            }
            static int close(int fd) {
                if (now()) ::_exit(0);
                return posix_calls().close(fd);
            }
            static ssize_t pread(int fd, void* b, std::size_t n, off_t o) {
                if (now()) ::_exit(0);
                return posix_calls().pread(fd, b, n, o);
            }
            static ssize_t pwrite(int fd, const void* b, std::size_t n, off_t o) {
                if (now()) ::_exit(0);
                return posix_calls().pwrite(fd, b, n, o);
            }
            static int fsync(int fd) {
                if (now()) ::_exit(0);
                return posix_calls().fsync(fd);
            }
            static int ftruncate(int fd, off_t l) {
                if (now()) ::_exit(0);
                return posix_calls().ftruncate(fd, l);
            }
            static int fstat(int fd, struct stat* st) {
                if (now()) ::_exit(0);
                return posix_calls().fstat(fd, st);
            }
            static int unlink(const char* p) {
                if (now()) ::_exit(0);
                return posix_calls().unlink(p);
            }
            static int flock(int fd, int op) {
                if (now()) ::_exit(0);
                return posix_calls().flock(fd, op);
            }
            static int linkat(int a, const char* b, int c, const char* d, int e) {
                if (now()) ::_exit(0);
                return posix_calls().linkat(a, b, c, d, e);
            }
            static int renameat2(int a, const char* b, int c, const char* d, unsigned e) {
                if (now()) ::_exit(0);
                return posix_calls().renameat2(a, b, c, d, e);
            }
        };
        static constexpr OsCalls dying = {Dying::open,   Dying::close,    Dying::pread,
                                          Dying::pwrite, Dying::fsync,    Dying::ftruncate,
                                          Dying::fstat,  Dying::unlink,   Dying::flock,
                                          Dying::linkat, Dying::renameat2};
        Pager p;
        if (!p.open(path, true).ok() || !change(p, cut)) ::_exit(3);
        set_os_calls(&dying);
        const bool ok = p.commit(true).ok();
        set_os_calls(nullptr);
        ::_exit(ok ? 2 : 3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void test_killed_at_every_call_of_a_commit() {
    std::mt19937_64 rng(13);
    g_old = random_bytes(rng, 4096 * 6 + 700);
    TempDir dir;
    const std::string path = dir.path + "/db.h5";
    int wrong = 0, killed = 0;
    for (bool cut : {false, true}) {
        const Bytes want = changed(cut);
        for (int at = 0;; ++at) {
            lay_out_old(path);
            if (!crash_child_at(path, cut, at)) break;
            ++killed;
            Pager later;
            wrong += !later.open(path, true).ok();
            later.close();
            const Bytes after = read_file(path);
            wrong += (after != g_old && after != want) || exists(journal_path_for(path));
        }
    }
    std::printf("killed at each call of a commit: %d kills, %d wrong\n", killed, wrong);
    CHECK(killed > 20);
    CHECK(wrong == 0);
}

/// A file left by a commit killed after applying its pages (its journal still beside it).
void leave_hot_journal(const std::string& path) {
    lay_out_old(path);
    {
        Pager p;
        CHECK(p.open(path, true).ok() && change(p, false));
        Injector::run(-1, Injector::Kind::eio, [&] { CHECK(p.commit(true).ok()); });
    }
    // The commit's last unlink is the journal's removal: die there.
    int unlink_at = -1;
    for (std::size_t i = 0; i < Injector::names.size(); ++i)
        if (Injector::names[i] == "unlink") unlink_at = static_cast<int>(i);
    lay_out_old(path);
    CHECK(unlink_at > 0 && crash_child_at(path, false, unlink_at));
    CHECK(journal_pending(path) && read_file(path) == changed(false));
}

void test_journal_of_another_file_is_refused() {
    std::mt19937_64 rng(14);
    g_old = random_bytes(rng, 4096 * 6 + 700);
    TempDir dir;
    const std::string path = dir.path + "/db.h5", jpath = journal_path_for(path);
    auto refused = [&](const char* what, bool writable) {
        const Bytes file = read_file(path), journal = read_file(jpath);
        Pager p;
        const IoStatus st = p.open(path, writable);
        const bool ok = st.code == IoError::journal_foreign && !p.is_open() &&
                        read_file(path) == file && read_file(jpath) == journal;
        if (!ok) std::fprintf(stderr, "not refused: %s\n", what);
        return ok;
    };
    // Deleted and made again (a new database at the same path).
    leave_hot_journal(path);
    ::unlink(path.c_str());
    write_file(path, random_bytes(rng, 3000));
    CHECK(refused("a new file at the path", true));
    CHECK(refused("a new file at the path, read-only", false));
    // Restored in place from a backup of an older state (same inode, same birth).
    leave_hot_journal(path);
    Bytes backup = g_old;
    for (std::size_t i = 4096; i < 4096 * 3; ++i) backup[i] ^= 0x77;
    write_file(path, backup);
    CHECK(refused("a backup copied over the file", true));
    // Written in place by something that did not know of the journal.
    leave_hot_journal(path);
    Bytes written = changed(false);
    written[4096 * 4 + 3] ^= 1;
    write_file(path, written);
    CHECK(refused("a page written without the journal", true));
    // Opened to be replaced whole ('w'): the stale journal goes, unapplied.
    {
        Pager p;
        CHECK(p.open(path, true, true).ok());
        CHECK(!exists(jpath) && read_file(path) == written);
    }
    // The file copied elsewhere with its journal recovers there, as where it was.
    leave_hot_journal(path);
    TempDir other;
    const std::string copy = other.path + "/copy.h5";
    write_file(copy, read_file(path));
    write_file(journal_path_for(copy), read_file(jpath));
    {
        Pager p;
        CHECK(p.open(copy, false).ok());
    }
    CHECK(read_file(copy) == g_old && !exists(journal_path_for(copy)));
    // A new file published at the path takes the place of the stale journal.
    ::unlink(path.c_str());
    CHECK(exists(jpath));
    {
        Pager p;
        CHECK(p.create(path).ok() && p.write(0, Bytes(100, 5)).ok() && p.commit(true).ok());
        CHECK(p.publish(true).ok());
    }
    CHECK(!exists(jpath) && read_file(path) == Bytes(100, 5));
}

/// The calls POSIX makes, except that fsync notes the journal's mode and owner first.
struct Watch {
    static inline std::string jpath;
    static inline mode_t mode = 0;
    static inline bool seen = false;
    static int fsync(int fd) {
        struct stat st {};
        if (::lstat(jpath.c_str(), &st) == 0) {
            mode = st.st_mode & 07777;
            seen = true;
        }
        return posix_calls().fsync(fd);
    }
};

void test_sidecar_is_never_followed() {
    TempDir dir;
    const std::string path = dir.path + "/db.h5", jpath = journal_path_for(path);
    const std::string victim = dir.path + "/victim";
    std::mt19937_64 rng(15);
    g_old = random_bytes(rng, 4096 * 6 + 700);
    auto commit_refused = [&](const char* what) {
        lay_out_old(path);
        Pager p;
        CHECK(p.open(path, true).ok());
        // Planted after the open, between the open and a commit.
        if (std::string(what) == "symlink") CHECK(::symlink(victim.c_str(), jpath.c_str()) == 0);
        if (std::string(what) == "dangling") {
            ::unlink(victim.c_str());
            CHECK(::symlink(victim.c_str(), jpath.c_str()) == 0);
        }
        if (std::string(what) == "fifo") CHECK(::mkfifo(jpath.c_str(), 0600) == 0);
        if (std::string(what) == "hard link") CHECK(::link(victim.c_str(), jpath.c_str()) == 0);
        CHECK(change(p, false));
        const IoStatus st = p.commit(true);
        const bool ok =
            st.code == IoError::journal_not_regular && st.rolled_back && read_file(path) == g_old;
        if (!ok) std::fprintf(stderr, "not refused: a %s as the journal\n", what);
        CHECK(ok);
        p.close();
        ::unlink(jpath.c_str());
    };
    write_file(victim, Bytes(10, 7));
    commit_refused("symlink");
    CHECK(read_file(victim) == Bytes(10, 7));
    commit_refused("hard link");
    CHECK(read_file(victim) == Bytes(10, 7));
    commit_refused("dangling");
    CHECK(!exists(victim));
    commit_refused("fifo");
    // Found at open: refused at once (a FIFO does not block the open), nothing written.
    for (const char* kind : {"fifo", "symlink"}) {
        write_file(victim, Bytes(10, 7));
        lay_out_old(path);
        if (std::string(kind) == "fifo")
            CHECK(::mkfifo(jpath.c_str(), 0600) == 0);
        else
            CHECK(::symlink(victim.c_str(), jpath.c_str()) == 0);
        for (bool writable : {false, true}) {
            Pager p;
            CHECK(p.open(path, writable).code == IoError::journal_not_regular);
        }
        CHECK(read_file(path) == g_old && read_file(victim) == Bytes(10, 7));
        ::unlink(jpath.c_str());
    }
    // The journal gets the database's permission bits, not the umask's.
    for (mode_t bits : {mode_t{0600}, mode_t{0640}, mode_t{0644}}) {
        lay_out_old(path);
        CHECK(::chmod(path.c_str(), bits) == 0);
        OsCalls watching = posix_calls();
        watching.fsync = Watch::fsync;
        Watch::jpath = jpath;
        Watch::seen = false;
        const mode_t old_mask = ::umask(0);
        Pager p;
        CHECK(p.open(path, true).ok() && change(p, false));
        set_os_calls(&watching);
        CHECK(p.commit(true).ok());
        set_os_calls(nullptr);
        ::umask(old_mask);
        CHECK(Watch::seen && Watch::mode == bits);
    }
}

/// POSIX, but for a file system without unnamed files or hard links (FAT, many FUSE and SMB
/// mounts), optionally without a rename that refuses to replace either.
struct NoLinks {
    static inline bool no_noreplace = false;
    static int open(const char* p, int f, mode_t m) {
        if ((f & O_TMPFILE) == O_TMPFILE) {
            errno = EOPNOTSUPP;
            return -1;
        }
        return posix_calls().open(p, f, m);
    }
    static int linkat(int, const char*, int, const char*, int) {
        errno = EPERM;
        return -1;
    }
    static int renameat2(int a, const char* b, int c, const char* d, unsigned flags) {
        if (flags && no_noreplace) {
            errno = EINVAL;
            return -1;
        }
        return posix_calls().renameat2(a, b, c, d, flags);
    }
};

void test_creation_without_unnamed_files_or_links() {
    OsCalls fat = posix_calls();
    fat.open = NoLinks::open;
    fat.linkat = NoLinks::linkat;
    fat.renameat2 = NoLinks::renameat2;
    for (bool no_noreplace : {false, true}) {
        NoLinks::no_noreplace = no_noreplace;
        TempDir dir;
        const std::string path = dir.path + "/new.h5";
        set_os_calls(&fat);
        {
            Pager p;
            CHECK(p.create(path).ok());
            CHECK(p.write(0, Bytes(5000, 3)).ok() && p.commit(true).ok());
            CHECK(!exists(path));
            CHECK(p.publish(true).ok());
            CHECK(p.write(10, Bytes(3, 9)).ok() && p.commit(true).ok());  // journaled now
        }
        Bytes want(5000, 3);
        want[10] = want[11] = want[12] = 9;
        CHECK(read_file(path) == want && list_dir(dir.path).size() == 1);
        // The path taken meanwhile: refused, the other file untouched, no temporary left.
        {
            Pager q;
            CHECK(q.create(path).ok() && q.write(0, Bytes(10, 4)).ok() && q.commit(false).ok());
            CHECK(q.publish(false).code == IoError::exists);
        }
        set_os_calls(nullptr);
        CHECK(read_file(path) == want && list_dir(dir.path).size() == 1);
    }
}

/// POSIX, but the database file may not be opened for writing (a reader without write access).
struct ReadOnlyAccess {
    static int open(const char* p, int f, mode_t m) {
        if ((f & O_ACCMODE) != O_RDONLY && std::string(p).find("-journal") == std::string::npos) {
            errno = EACCES;
            return -1;
        }
        return posix_calls().open(p, f, m);
    }
};

void test_reader_without_write_access_is_told() {
    std::mt19937_64 rng(18);
    g_old = random_bytes(rng, 4096 * 6 + 700);
    TempDir dir;
    const std::string path = dir.path + "/db.h5";
    leave_hot_journal(path);
    const Bytes torn = read_file(path);
    OsCalls denied = posix_calls();
    denied.open = ReadOnlyAccess::open;
    set_os_calls(&denied);
    {
        Pager p;
        const IoStatus st = p.open(path, false);
        CHECK(st.code == IoError::recovery_needs_write && st.err == EACCES && !p.is_open());
    }
    set_os_calls(nullptr);
    CHECK(read_file(path) == torn && journal_pending(path));  // left for one who may write
    // Without a journal, the same reader reads.
    lay_out_old(path);
    set_os_calls(&denied);
    {
        Pager p;
        CHECK(p.open(path, false).ok() && p.size() == g_old.size());
    }
    set_os_calls(nullptr);
}

void test_readers_wait_for_one_recovery() {
    std::mt19937_64 rng(16);
    g_old = random_bytes(rng, 4096 * 6 + 700);
    TempDir dir;
    const std::string path = dir.path + "/db.h5";
    int wrong = 0;
    for (int round = 0; round < 5; ++round) {
        leave_hot_journal(path);
        int go[2];
        CHECK(::pipe(go) == 0);
        std::vector<pid_t> readers;
        for (int r = 0; r < 6; ++r) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(go[1]);
                char c;
                if (::read(go[0], &c, 1) != 0) ::_exit(4);  // all start together at EOF
                Pager p;
                if (!p.open(path, false).ok()) ::_exit(1);
                Bytes got(g_old.size() + 10);
                std::size_t n = 0;
                if (!p.read(0, got, n).ok() || n != g_old.size()) ::_exit(2);
                got.resize(n);
                ::_exit(got == g_old ? 0 : 3);
            }
            readers.push_back(pid);
        }
        ::close(go[0]);
        ::close(go[1]);
        for (pid_t pid : readers) {
            int status = 0;
            ::waitpid(pid, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                std::fprintf(stderr, "reader: %d\n", status);
            wrong += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        }
        wrong += exists(journal_path_for(path));
    }
    CHECK(wrong == 0);
}

}  // namespace

bool g_asked = false;
bool ask_back() {
    g_asked = true;
    return true;
}
bool let_through() {
    g_asked = true;
    return false;
}

void test_commit_asked_back_before_it_is_final() {
    TempDir dir;
    const std::string path = dir.path + "/db.h5";
    std::mt19937_64 rng(11);
    const Bytes before = random_bytes(rng, 20000);
    write_file(path, before);
    Pager p;
    CHECK(p.open(path, true).ok());
    const Bytes data = random_bytes(rng, 9000);
    CHECK(p.write(3000, data).ok() && p.truncate(15000).ok());
    g_asked = false;
    const IoStatus st = p.commit(true, &ask_back);
    // Undone by the journal: the file as it was, no journal, the overlay kept for HDF5.
    CHECK(g_asked && st.code == IoError::interrupted && st.rolled_back && !p.failed());
    CHECK(read_file(path) == before && !exists(journal_path_for(path)));
    p.discard();
    CHECK(p.size() == before.size());
    // The pager goes on: the same writes commit when let through.
    CHECK(p.write(3000, data).ok());
    g_asked = false;
    CHECK(p.commit(true, &let_through).ok() && g_asked);
    Bytes after = before;
    std::copy(data.begin(), data.end(), after.begin() + 3000);
    CHECK(read_file(path) == after && !exists(journal_path_for(path)));
}

// Asked back at the second question, once the journal is gone: written again, it undoes the
// commit; where it cannot be written again, the commit stands.
int g_asks = 0;
bool g_refuse_second_journal = false, g_refuse_journal = false;
std::string g_jpath;
bool ask_back_after_removal() {
    ++g_asks;
    if (g_asks == 1) return false;
    CHECK(!exists(g_jpath));  // asked once the removal is done
    g_refuse_journal = g_refuse_second_journal;
    return true;
}
int refusing_open(const char* path, int flags, mode_t mode) {
    if (g_refuse_journal && g_jpath == path && (flags & O_CREAT)) {
        errno = ENOSPC;
        return -1;
    }
    return ::open(path, flags, mode);
}

void test_commit_asked_back_after_the_journal_went() {
    TempDir dir;
    const std::string path = dir.path + "/db.h5";
    g_jpath = journal_path_for(path);
    std::mt19937_64 rng(12);
    const Bytes before = random_bytes(rng, 20000);
    write_file(path, before);
    const Bytes data = random_bytes(rng, 9000);
    // The file the commit leaves: its first 15,000 bytes with `data` at 3,000.
    Bytes after(before.begin(), before.begin() + 3000);
    after.insert(after.end(), data.begin(), data.end());
    after.insert(after.end(), before.begin() + 12000, before.begin() + 15000);
    for (bool refuse : {false, true}) {
        write_file(path, before);
        Pager p;
        CHECK(p.open(path, true).ok());
        CHECK(p.write(3000, data).ok() && p.truncate(15000).ok());
        g_asks = 0;
        g_refuse_second_journal = refuse;
        OsCalls calls = posix_calls();
        calls.open = refusing_open;
        set_os_calls(&calls);
        const IoStatus st = p.commit(true, &ask_back_after_removal);
        set_os_calls(nullptr);
        g_refuse_journal = false;
        CHECK(g_asks == 2 && !exists(g_jpath) && !p.failed());
        if (!refuse) {
            CHECK(st.code == IoError::interrupted && st.rolled_back);
            CHECK(read_file(path) == before);
            p.discard();
            CHECK(p.size() == before.size());
            // The pager goes on: the same writes commit when let through.
            CHECK(p.write(3000, data).ok() && p.truncate(15000).ok());
            CHECK(p.commit(true, &let_through).ok());
        } else {
            CHECK(st.ok());  // too late to undo: the caller learns that the commit is final
            CHECK(!p.dirty() && p.size() == after.size());
        }
        CHECK(read_file(path) == after && !exists(g_jpath));
        p.close();
        Pager again;  // a later open finds the file as the commit left it
        CHECK(again.open(path, false).ok() && again.size() == after.size());
    }
}

// The count of changes tells a caller whether anything was written between two readings: a
// length set to what it already is (h5py's file-object driver does so at every flush) is no
// change, a write or a real truncation is, committed or not.
void test_changes_count_writes() {
    TempDir dir;
    const std::string path = dir.path + "/count.h5";
    Pager p;
    CHECK(p.create(path).ok());
    CHECK(p.write(0, Bytes(5000, 3)).ok());
    CHECK(p.commit(false).ok() && p.publish(false).ok());
    const std::uint64_t before = p.changes();
    CHECK(p.truncate(p.size()).ok());
    CHECK(p.changes() == before && !p.dirty());
    CHECK(p.write(10, Bytes(3, 9)).ok());
    CHECK(p.changes() == before + 1);
    CHECK(p.truncate(100).ok());
    CHECK(p.changes() == before + 2);
    p.close();
}

int main() {
    test_changes_count_writes();
    test_commit_asked_back_before_it_is_final();
    test_commit_asked_back_after_the_journal_went();
    test_format_roundtrip();
    test_truncated_journals();
    test_bit_flips_are_refused();
    test_malformed_sealed_journals();
    test_recovery_is_idempotent();
    test_damaged_journal_is_refused();
    test_pager_against_model();
    test_locks();
    test_create_and_publish();
    test_every_call_failed_once();
    test_crc32c();
    test_v2_format_checks();
    test_killed_at_every_call_of_a_commit();
    test_journal_of_another_file_is_refused();
    test_sidecar_is_never_followed();
    test_creation_without_unnamed_files_or_links();
    test_readers_wait_for_one_recovery();
    test_reader_without_write_access_is_told();
    return zizozova::testing::report();
}
