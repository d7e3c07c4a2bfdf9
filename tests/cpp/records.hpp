// Table records for the C++ tests, built through the core's own encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "check.hpp"
#include "core/record.hpp"

namespace zizozova::testing {

using Bytes = std::vector<std::byte>;

/// The record of the given pairs, in the given order and index type (each index cut to the
/// type's width, as a table of that type stores it).
inline Bytes record_of(core::IndexType t, const std::vector<std::uint64_t>& idx,
                       const std::vector<float>& vals) {
    const std::size_t w = core::width_of(t);
    Bytes raw(idx.size() * w);
    for (std::size_t i = 0; i < idx.size(); ++i) std::memcpy(raw.data() + i * w, &idx[i], w);
    Bytes out(core::record_size(t, idx.size()));
    CHECK(core::encode_record(core::IndexView{raw.data(), t, idx.size()}, vals, out) ==
          core::RecordError::ok);
    return out;
}

}  // namespace zizozova::testing
