// The index type ladder.
#include "core/dtype_ladder.hpp"

#include <cmath>

namespace zizozova::core {

std::optional<IndexType> index_type_from_code(std::uint64_t code) {
    // Checked at full 64-bit width before the cast: a code of 256 would otherwise wrap to 0 and
    // pass as uint16.
    if (code >= index_type_count) return std::nullopt;
    return static_cast<IndexType>(code);
}

std::optional<IndexType> index_type_from_name(std::string_view name) {
    // The match is exact and case-sensitive; a name's position is its enum value, so both must
    // keep the same order.
    for (std::size_t i = 0; i < index_type_count; ++i)
        if (index_type_names[i] == name) return static_cast<IndexType>(i);
    return std::nullopt;
}

IndexType narrowest_index_type(std::uint64_t value) {
    if (value <= index_type_max[0]) return IndexType::uint16;
    if (value <= index_type_max[1]) return IndexType::uint32;
    return IndexType::uint64;
}

std::optional<IndexType> narrowest_index_type(double value) {
    if (std::isnan(value)) return std::nullopt;  // sorts after every maximum
    // No lower bound is tested, so -1.0 also gives uint16, while 65535.5 moves up to uint32.
    if (value <= 65535.0) return IndexType::uint16;
    if (value <= 4294967295.0) return IndexType::uint32;
    if (value < 18446744073709551616.0) return IndexType::uint64;
    return std::nullopt;
}

}  // namespace zizozova::core
