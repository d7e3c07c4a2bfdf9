// Tests of the rollback journal and the pager: the byte format under truncation and bit
// flips, recovery of a file from its journal (also when interrupted), the overlay against a
// plain in-memory model, locks and the creation of new files. Plain checks that count
// failures; the exit status is non-zero when any failed.
#include <fcntl.h>
#include <sys/stat.h>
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

}  // namespace

int main() {
    test_format_roundtrip();
    test_truncated_journals();
    test_bit_flips_are_refused();
    test_malformed_sealed_journals();
    test_recovery_is_idempotent();
    test_damaged_journal_is_refused();
    test_pager_against_model();
    test_locks();
    test_create_and_publish();
    return zizozova::testing::report();
}
