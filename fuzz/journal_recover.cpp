// Fuzz target: the rollback journal's reader and the recovery decision. Two kinds of input,
// chosen by the first byte:
//  - raw bytes read as a journal: a rollback verdict is only given to the exact bytes the
//    writer would produce for those records (re-encoding them gives the input back);
//  - a described case: a file, the journal of a transaction over it (either format, sealed or
//    still being written), the file as the transaction left it (which the journal must
//    recognise as its own), and one damage to the journal (cut, bit
//    flip or byte overwrite). Recovery must then restore the original exactly, or refuse, or
//    (for a journal still being written, which means the file was not touched) discard it;
//    it never writes anything else.
#include <cstdint>
#include <vector>

#include "bytes.hpp"
#include "check.hpp"
#include "core/journal.hpp"

using namespace zizozova::core;

namespace {

void raw_journal(const std::uint8_t* data, std::size_t size) {
    const JournalPlan plan = read_journal({data, size});
    if (plan.verdict != JournalVerdict::rollback) {
        FUZZ_CHECK(plan.records.empty());
        return;
    }
    const std::uint32_t ps = load_le32(data + 8);
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> pages;
    for (const JournalRecord& r : plan.records) {
        FUZZ_CHECK(r.bytes.data() >= data && r.bytes.data() + r.bytes.size() <= data + size);
        FUZZ_CHECK(r.offset % ps == 0 && r.offset < plan.original_length);
        pages.emplace_back(r.offset, std::vector<std::uint8_t>(r.bytes.begin(), r.bytes.end()));
    }
    std::vector<std::uint8_t> again;
    if (plan.version == 2) {
        std::vector<JournalPage> v2;
        for (std::size_t i = 0; i < pages.size(); ++i) {
            JournalPage pg{pages[i].first, std::move(pages[i].second), {}};
            const auto& crcs = plan.records[i].new_crcs;
            for (std::size_t k = 0; k + 4 <= crcs.size(); k += 4)
                pg.new_crcs.push_back(load_le32(crcs.data() + k));
            v2.push_back(std::move(pg));
        }
        JournalHeader h;
        h.nonce = load_le64(data + 16);
        h.page_size = ps;
        h.original_length = plan.original_length;
        h.new_length = plan.new_length;
        h.identity = plan.identity;
        again = build_journal_v2(h, v2);
    } else {
        again = build_journal(load_le64(data + 16), plan.original_length, ps, pages);
    }
    seal_journal(again);
    FUZZ_CHECK(again.size() == size && std::equal(again.begin(), again.end(), data));
}

void described_case(fuzz::Bytes& in) {
    const std::uint32_t ps = 512u << in.upto(2);  // 512, 1024, 2048
    const std::size_t original_size = static_cast<std::size_t>(in.upto(6 * ps));
    std::vector<std::uint8_t> original(original_size);
    for (auto& b : original) b = in.take<std::uint8_t>();
    const std::size_t page_count = (original_size + ps - 1) / ps;

    // The transaction: some pages replaced, the file maybe grown or cut.
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> saved;
    std::vector<std::uint8_t> changed = original;
    for (std::size_t p = 0; p < page_count; ++p) {
        if (!in.flag()) continue;
        const std::size_t start = p * ps, end = std::min<std::size_t>(start + ps, original_size);
        saved.emplace_back(start,
                           std::vector<std::uint8_t>(original.begin() + static_cast<long>(start),
                                                     original.begin() + static_cast<long>(end)));
        for (std::size_t i = start; i < end; ++i)
            changed[i] = static_cast<std::uint8_t>(changed[i] ^ 0xA5);
    }
    const bool sealed = in.flag();
    const bool second_format = in.flag();
    const std::vector<std::uint8_t> result = [&] {
        std::vector<std::uint8_t> r = changed;
        r.resize(original_size + static_cast<std::size_t>(in.upto(3 * ps)), 0x11);
        return r;
    }();
    std::vector<std::uint8_t> journal;
    if (second_format) {
        std::vector<JournalPage> pages;
        for (auto& [offset, bytes] : saved) {
            const auto at = static_cast<std::ptrdiff_t>(offset);
            const std::vector<std::uint8_t> now(
                result.begin() + at,
                result.begin() + at + static_cast<std::ptrdiff_t>(bytes.size()));
            pages.push_back({offset, bytes, sector_crcs(now)});
        }
        JournalHeader h;
        h.nonce = in.take<std::uint64_t>();
        h.page_size = ps;
        h.original_length = original_size;
        h.new_length = result.size();
        journal = build_journal_v2(h, pages);
    } else {
        journal = build_journal(in.take<std::uint64_t>(), original_size, ps, saved);
    }
    if (sealed) {
        seal_journal(journal);
        changed = result;
    } else {
        changed = original;  // the file is touched only after the journal is sealed
    }

    // One damage to the journal.
    const int how = static_cast<int>(in.upto(3));
    bool cut_below_header = false;
    if (how == 1) {
        const auto n = static_cast<std::size_t>(in.upto(journal.size()));
        journal.resize(n);
        // Too short to say it was sealed: nothing to restore from.
        cut_below_header = second_format ? n < 16 : n < journal_header_size;
    } else if (how == 2 && !journal.empty()) {
        const auto at = static_cast<std::size_t>(in.upto(journal.size() * 8 - 1));
        journal[at / 8] = static_cast<std::uint8_t>(journal[at / 8] ^ (1u << (at % 8)));
    } else if (how == 3 && !journal.empty()) {
        const auto at = static_cast<std::size_t>(in.upto(journal.size() - 1));
        journal[at] = in.take<std::uint8_t>();
    }

    const JournalPlan plan = read_journal(journal);
    std::vector<std::uint8_t> file = changed;
    apply_rollback(plan, file);
    switch (plan.verdict) {
    case JournalVerdict::rollback:
        FUZZ_CHECK(file == original);
        // The file the journal was written for, as the transaction left it, is recognised.
        FUZZ_CHECK(plan_matches(plan, changed));
        break;
    case JournalVerdict::damaged: FUZZ_CHECK(file == changed); break;
    case JournalVerdict::discard:
        FUZZ_CHECK(file == changed);
        // Only a journal still being written (the file untouched), or one cut shorter than a
        // header (nothing left to restore from), is discarded.
        FUZZ_CHECK(!sealed || cut_below_header);
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] & 1) {
        raw_journal(data + 1, size - 1);
    } else {
        fuzz::Bytes in(data + 1, size - 1);
        described_case(in);
    }
    return 0;
}
