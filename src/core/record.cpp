// Table record encode / decode.
#include "core/record.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <vector>

// Converts between index and value arrays and the packed bytes of a table, and replays grouped
// merges with the precision loss that storing causes. split_record checks a buffer and reports
// where its parts lie; encode_record writes the same parts into a buffer sized by record_size.
// Multi-byte fields are copied in host byte order, so the assertion below has to hold.
static_assert(std::endian::native == std::endian::little,
              "records are little-endian; this build assumes a little-endian host");

namespace zizozova::core {

// Sets the fields of `out` only after every check has passed, so an error leaves the default empty
// layout. For 23 bytes with width 4 and a byte count of 12, 18 - 12 = 6 value bytes remain, and 12
// / 4 = 6 / 2 = 3 entries.
RecordError split_record(std::span<const std::byte> record, RecordLayout& out) {
    out = RecordLayout{};
    if (record.empty()) return RecordError::ok;
    const auto type = index_type_from_code(static_cast<std::uint8_t>(record[0]));
    if (!type) return RecordError::unknown_type_code;
    if (record.size() < record_header_size) return RecordError::truncated_header;
    std::uint32_t nbytes;
    std::memcpy(&nbytes, record.data() + 1, 4);
    const std::size_t width = width_of(*type);
    if (nbytes % width != 0) return RecordError::index_part_not_whole;
    const std::size_t rest = record.size() - record_header_size;
    // Must precede the subtraction below, which would wrap around in unsigned arithmetic.
    if (nbytes > rest) return RecordError::index_part_too_long;
    const std::size_t value_bytes = rest - nbytes;
    if (value_bytes % 2 != 0) return RecordError::value_part_odd;
    const std::size_t count = nbytes / width;
    if (value_bytes / 2 != count) return RecordError::count_mismatch;
    out.type = *type;
    out.count = count;
    out.index_offset = record_header_size;
    out.value_offset = record_header_size + nbytes;
    return RecordError::ok;
}

std::size_t record_size(IndexType type, std::size_t count) {
    const std::size_t per = width_of(type) + 2;
    // Dividing the limit rather than multiplying the count keeps the test itself from overflowing.
    // 0 can signal failure because a real size is at least 5.
    if (count > (std::numeric_limits<std::size_t>::max() - record_header_size) / per) return 0;
    return record_header_size + count * per;
}

RecordError encode_record(IndexView idxs, std::span<const float> vals, std::span<std::byte> out) {
    const std::size_t n = idxs.size;
    const std::size_t width = width_of(idxs.type);
    if (vals.size() != n) return RecordError::count_mismatch;
    if (!fits_record(idxs.type, n)) return RecordError::index_part_too_large;
    if (out.size() != record_size(idxs.type, n)) return RecordError::count_mismatch;
    const auto nbytes = static_cast<std::uint32_t>(n * width);
    out[0] = static_cast<std::byte>(idxs.type);
    std::memcpy(out.data() + 1, &nbytes, 4);
    // An empty table may carry a null index pointer, which memcpy must not receive even for zero
    // bytes.
    if (nbytes) std::memcpy(out.data() + record_header_size, idxs.data, nbytes);
    std::byte* dst = out.data() + record_header_size + nbytes;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t h = truncate_float(vals[i]);
        std::memcpy(dst + 2 * i, &h, 2);
    }
    return RecordError::ok;
}

void decode_values(const std::byte* src, std::span<float> out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint16_t h;
        std::memcpy(&h, src + 2 * i, 2);
        out[i] = restore_float(h);
    }
}

bool merge_groups_as_records(IndexView idxs, std::span<const float> vals,
                             std::span<const std::uint64_t> pending_idx,
                             std::span<const float> pending_vals, std::span<const std::size_t> ends,
                             IndexOut out_idx, std::span<float> out_vals) {
    const std::size_t m = pending_idx.size(), total = vals.size() + m;
    // Ascending ends that finish at m keep every subspan below in range; equal neighbours are
    // allowed and give an empty group.
    if (idxs.size != vals.size() || pending_vals.size() != m || out_idx.size != total ||
        out_vals.size() != total || ends.empty() || ends.back() != m ||
        !std::is_sorted(ends.begin(), ends.end()))
        return false;
    const std::size_t width = width_of(out_idx.type);
    // Every group but the last goes into one of two scratch pairs, alternately: each merge
    // reads the other.
    std::vector<std::byte> scratch_idx[2];
    std::vector<float> scratch_vals[2];
    IndexView in = idxs;
    std::span<const float> in_vals = vals;
    std::size_t from = 0;
    for (std::size_t g = 0; g < ends.size(); ++g) {
        const std::size_t to = ends[g], n = in.size + (to - from);
        IndexOut out = out_idx;
        std::span<float> out_v = out_vals;
        // The last group goes straight to the caller's buffers. With 10 entries and ends {2, 5},
        // group 0 fills scratch pair 0 with 12 entries and group 1 writes all 15 to the output.
        if (g + 1 < ends.size()) {
            scratch_idx[g % 2].resize(n * width);
            scratch_vals[g % 2].resize(n);
            out = IndexOut{scratch_idx[g % 2].data(), out_idx.type, n};
            out_v = scratch_vals[g % 2];
        }
        merge_sorted_pending(in, in_vals, pending_idx.subspan(from, to - from),
                             pending_vals.subspan(from, to - from), out, out_v);
        // Has to run before the next round, whose merge compares pending values with these
        // shortened ones; 0.1f, for example, becomes 0.099609375.
        keep_record_precision(out_v);
        in = IndexView{out.data, out.type, n};
        in_vals = out_v;
        from = to;
    }
    return true;
}

}  // namespace zizozova::core
