// Fuzz target: the record reader on arbitrary bytes. Every input is either refused with the
// error code that names what is wrong with it, or split into parts that lie inside it and
// decode without touching a byte outside them.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/record.hpp"
#include "check.hpp"

using namespace zizozova::core;

namespace {

std::uint32_t count_field(const std::uint8_t* d) {
    std::uint32_t n;
    std::memcpy(&n, d + 1, 4);
    return n;
}

/// What each refusal claims about the input, checked against the input itself.
void check_refusal(RecordError e, const std::uint8_t* d, std::size_t size) {
    FUZZ_CHECK(size > 0);  // the empty buffer is the empty table
    if (e == RecordError::unknown_type_code) {
        FUZZ_CHECK(d[0] >= index_type_count);
        return;
    }
    FUZZ_CHECK(d[0] < index_type_count);
    if (e == RecordError::truncated_header) {
        FUZZ_CHECK(size < record_header_size);
        return;
    }
    FUZZ_CHECK(size >= record_header_size);
    const std::size_t w = width_of(static_cast<IndexType>(d[0]));
    const std::uint64_t n = count_field(d), rest = size - record_header_size;
    switch (e) {
    case RecordError::index_part_not_whole: FUZZ_CHECK(n % w != 0); break;
    case RecordError::index_part_too_long: FUZZ_CHECK(n > rest); break;
    case RecordError::value_part_odd: FUZZ_CHECK(n <= rest && (rest - n) % 2 != 0); break;
    case RecordError::count_mismatch:
        FUZZ_CHECK(n % w == 0 && n <= rest && (rest - n) / 2 != n / w);
        break;
    default: FUZZ_CHECK(!"split_record returned a code it never should");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::byte> record(reinterpret_cast<const std::byte*>(data), size);
    RecordLayout lay;
    lay.count = 12345;  // split_record must reset the layout on every path
    const RecordError e = split_record(record, lay);
    if (e != RecordError::ok) {
        check_refusal(e, data, size);
        FUZZ_CHECK(lay.count == 0 && lay.type == IndexType::uint16);
        return 0;
    }
    if (size == 0) {
        FUZZ_CHECK(lay.count == 0 && lay.type == IndexType::uint16);
        return 0;
    }
    const std::size_t w = width_of(lay.type);
    FUZZ_CHECK(data[0] == static_cast<std::uint8_t>(lay.type));
    FUZZ_CHECK(count_field(data) == lay.count * w);
    FUZZ_CHECK(lay.index_offset == record_header_size);
    FUZZ_CHECK(lay.value_offset == record_header_size + lay.count * w);
    FUZZ_CHECK(record_size(lay.type, lay.count) == size);

    // Exact-size output: a write past the last value is a heap overflow under ASan.
    std::unique_ptr<float[]> vals(new float[lay.count ? lay.count : 1]);
    decode_values(record.data() + lay.value_offset, std::span<float>(vals.get(), lay.count));
    const IndexView idxs{record.data() + lay.index_offset, lay.type, lay.count};
    for (std::size_t i = 0; i < lay.count; ++i) {
        // A value keeps exactly its stored upper half; the lower half is zero.
        std::uint16_t h;
        std::memcpy(&h, data + lay.value_offset + 2 * i, 2);
        FUZZ_CHECK(fuzz::bits_of(vals[i]) == static_cast<std::uint32_t>(h) << 16);
        FUZZ_CHECK(truncate_float(vals[i]) == h);
        std::uint64_t raw = 0;
        std::memcpy(&raw, data + lay.index_offset + w * i, w);
        FUZZ_CHECK(idxs.at(i) == raw);
    }
    return 0;
}
