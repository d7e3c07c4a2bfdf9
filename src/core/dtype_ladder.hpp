// The index type ladder: the unsigned widths in which tables store sample indices.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zizozova::core {

/// Position on the ladder; the value is also the type code of a table record.
enum class IndexType : std::uint8_t { uint16 = 0, uint32 = 1, uint64 = 2 };

inline constexpr std::size_t index_type_count = 3;

inline constexpr std::array<std::string_view, index_type_count> index_type_names = {
    "uint16", "uint32", "uint64"};

inline constexpr std::array<std::uint64_t, index_type_count> index_type_max = {
    0xFFFFull, 0xFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull};

inline constexpr std::array<std::size_t, index_type_count> index_type_width = {2, 4, 8};

constexpr std::size_t width_of(IndexType t) {
    return index_type_width[static_cast<std::size_t>(t)];
}
constexpr std::uint64_t max_of(IndexType t) { return index_type_max[static_cast<std::size_t>(t)]; }
constexpr std::string_view name_of(IndexType t) {
    return index_type_names[static_cast<std::size_t>(t)];
}

/// The type whose code is `code`, or nothing when the code is past the ladder.
std::optional<IndexType> index_type_from_code(std::uint64_t code);

/// The type of the given name, or nothing for any other name.
std::optional<IndexType> index_type_from_name(std::string_view name);

/// Narrowest type whose maximum is >= `value`. Every uint64 fits, so this never fails;
/// values below zero or above 2**64-1 are the binding's to classify.
IndexType narrowest_index_type(std::uint64_t value);

/// Same ladder test for a double: nothing when no type reaches it (above 2**64-1, or NaN).
/// The comparison is exact: 2**64-1 is not a double, so "<= max" becomes "< 2**64".
std::optional<IndexType> narrowest_index_type(double value);

}  // namespace zizozova::core
