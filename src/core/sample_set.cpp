// Listing and removing sample indices of table records.
#include "core/sample_set.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace zizozova::core {
namespace {

// Reads the index part of packed tables as 64-bit numbers, whatever their stored width, and
// rewrites a table without chosen indices. Lists gathered by the append functions keep order and
// repeats, so they need sort_unique before serving as input to set_union or as the drop set.
// Removal makes two passes, one to count and find the new width, one to copy.
template <class T>
void append_typed(const std::byte* data, std::size_t n, std::vector<std::uint64_t>& out) {
    const std::size_t at = out.size();
    out.resize(at + n);
    for (std::size_t i = 0; i < n; ++i) {
        T v;
        std::memcpy(&v, data + i * sizeof(T), sizeof(T));
        out[at + i] = v;
    }
}

bool contains(std::span<const std::uint64_t> sorted, std::uint64_t v) {
    return std::binary_search(sorted.begin(), sorted.end(), v);
}

}  // namespace

void append_indices(IndexView idxs, std::vector<std::uint64_t>& out) {
    switch (idxs.type) {
    case IndexType::uint16: append_typed<std::uint16_t>(idxs.data, idxs.size, out); break;
    case IndexType::uint32: append_typed<std::uint32_t>(idxs.data, idxs.size, out); break;
    // Every other type is read as 8-byte entries, so a new type of another width would need its
    // own case.
    default: append_typed<std::uint64_t>(idxs.data, idxs.size, out); break;
    }
}

RecordError append_record_indices(std::span<const std::byte> record,
                                  std::vector<std::uint64_t>& out) {
    RecordLayout layout;
    if (const RecordError e = split_record(record, layout); e != RecordError::ok) return e;
    if (layout.count)
        append_indices(IndexView{record.data() + layout.index_offset, layout.type, layout.count},
                       out);
    return RecordError::ok;
}

void sort_unique(std::vector<std::uint64_t>& v) {
    // std::unique drops only adjacent repeats, hence the sort first: {7, 3, 7} becomes {3, 7, 7},
    // then {3, 7}.
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

std::vector<std::uint64_t> set_union(std::span<const std::uint64_t> a,
                                     std::span<const std::uint64_t> b) {
    std::vector<std::uint64_t> out;
    out.reserve(a.size() + b.size());
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

RecordError remove_from_record(std::span<const std::byte> record,
                               std::span<const std::uint64_t> drop, std::vector<std::byte>& out,
                               Removal& result) {
    // `record` must not view the storage of `out`, which is cleared here and resized before the
    // input is last read.
    out.clear();
    result = Removal{};
    RecordLayout layout;
    if (const RecordError e = split_record(record, layout); e != RecordError::ok) return e;
    const IndexView idxs{record.data() + layout.index_offset, layout.type, layout.count};
    std::uint64_t largest = 0;
    // Only kept indices decide the new width. Dropping 70000 from the uint32 indices {5, 70000, 9}
    // leaves 9 as the largest, so uint16 suffices and 23 bytes shrink to 13.
    for (std::size_t i = 0; i < layout.count; ++i) {
        const std::uint64_t v = idxs.at(i);
        if (contains(drop, v)) {
            ++result.removed;
        } else {
            ++result.kept;
            largest = std::max(largest, v);
        }
    }
    // The counts tell the caller which case an empty `out` means: removed == 0 for an unchanged
    // record, kept == 0 with removals for one that lost everything.
    if (result.removed == 0 || result.kept == 0) return RecordError::ok;
    const IndexType type = narrowest_index_type(largest);
    const std::size_t width = width_of(type);
    out.resize(record_size(type, result.kept));
    // Fits 32 bits because neither the entry count nor the width exceeds that of the input record.
    const auto nbytes = static_cast<std::uint32_t>(result.kept * width);
    out[0] = static_cast<std::byte>(type);
    std::memcpy(out.data() + 1, &nbytes, 4);
    std::byte* idx_out = out.data() + record_header_size;
    std::byte* val_out = idx_out + nbytes;
    const std::byte* val_in = record.data() + layout.value_offset;
    std::size_t j = 0;
    for (std::size_t i = 0; i < layout.count; ++i) {
        const std::uint64_t v = idxs.at(i);
        // Must match the test of the first pass, so that `j` ends at exactly result.kept and fills
        // the buffer.
        if (contains(drop, v)) continue;
        // Little-endian: the low `width` bytes of the value are its narrower form.
        std::memcpy(idx_out + j * width, &v, width);
        std::memcpy(val_out + 2 * j, val_in + 2 * i, 2);
        ++j;
    }
    return RecordError::ok;
}

}  // namespace zizozova::core
