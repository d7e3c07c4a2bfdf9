// The table record: a 5-byte header (type code, index byte count) followed by the index
// part and the value part (upper 16 bits of each little-endian float32).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/dtype_ladder.hpp"
#include "core/table_core.hpp"

namespace zizozova::core {

inline constexpr std::size_t record_header_size = 5;

enum class RecordError {
    ok,
    unknown_type_code,     ///< byte 0 is past the ladder
    truncated_header,      ///< a non-empty buffer shorter than its header
    index_part_not_whole,  ///< the index byte count is not a multiple of the width
    index_part_too_long,   ///< the index byte count runs past the buffer
    value_part_odd,        ///< the value part has an odd number of bytes
    count_mismatch,        ///< index and value parts hold different numbers of entries
    index_part_too_large,  ///< the index part would need 2**32 bytes or more
};

/// Where the parts of a record lie.
struct RecordLayout {
    IndexType type = IndexType::uint16;
    std::size_t count = 0;  ///< entries
    std::size_t index_offset = record_header_size;
    std::size_t value_offset = record_header_size;
};

/// Validates `record` and locates its parts. The empty buffer is the empty uint16 table;
/// any other buffer must be exactly 5 + N + 2 * N / width bytes.
RecordError split_record(std::span<const std::byte> record, RecordLayout& out);

/// Byte length of the record of `count` entries of type `type` (0 when too large for size_t).
std::size_t record_size(IndexType type, std::size_t count);

/// Whether `count` indices of `type` fit a record: its header counts the index part's bytes
/// in 32 bits.
inline bool fits_record(IndexType type, std::size_t count) {
    return count <= 0xFFFFFFFFull / width_of(type);
}

/// Writes the record of `idxs` / `vals` (same length) into `out`, which must hold exactly
/// record_size(idxs.type, idxs.size) bytes.
RecordError encode_record(IndexView idxs, std::span<const float> vals, std::span<std::byte> out);

/// Restores `out.size()` float32 values from their 2-byte record units at `src`.
void decode_values(const std::byte* src, std::span<float> out);

/// The upper half of a float32 (what a record keeps), and back.
inline std::uint16_t truncate_float(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, 4);
    return static_cast<std::uint16_t>(b >> 16);
}
inline float restore_float(std::uint16_t h) {
    const std::uint32_t b = static_cast<std::uint32_t>(h) << 16;
    float v;
    std::memcpy(&v, &b, 4);
    return v;
}

/// Cuts every value to what a record keeps of it, in place: the values a table read back
/// from its record holds.
inline void keep_record_precision(std::span<float> vals) {
    for (float& v : vals) v = restore_float(truncate_float(v));
}

/// What a table becomes when its pending pairs arrive in groups and it is written after each
/// one and read back: group g (pending pairs [ends[g-1], ends[g]), ends ascending, the last
/// the pending count) is merged as merge_sorted_pending merges into what the groups before it
/// left, and every value is then cut to the record's precision. The order of equal values
/// depends on when values were cut (a later pair sorts against cut values), so this is not
/// one merge of all groups. Output as merge_sorted_pending's, into `out_idx`/`out_vals` of
/// the whole size; false, writing nothing, when the sizes or the ends do not agree.
bool merge_groups_as_records(IndexView idxs, std::span<const float> vals,
                             std::span<const std::uint64_t> pending_idx,
                             std::span<const float> pending_vals, std::span<const std::size_t> ends,
                             IndexOut out_idx, std::span<float> out_vals);

}  // namespace zizozova::core
