// A reader that turns fuzz input into typed values, front to back; past the end it yields
// zeros, so every input is a valid program for the target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace fuzz {

class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : p_(data), left_(size) {}

    template <class T> T take() {
        static_assert(std::is_trivially_copyable_v<T>);
        unsigned char raw[sizeof(T)] = {};
        const std::size_t n = left_ < sizeof(T) ? left_ : sizeof(T);
        if (n) std::memcpy(raw, p_, n);
        p_ += n;
        left_ -= n;
        T v;
        std::memcpy(&v, raw, sizeof(T));
        return v;
    }

    /// A value in [0, bound] (bound inclusive).
    std::uint64_t upto(std::uint64_t bound) {
        const std::uint64_t r = bound <= 0xFF ? take<std::uint8_t>()
                              : bound <= 0xFFFF ? take<std::uint16_t>()
                              : bound <= 0xFFFFFFFF ? take<std::uint32_t>()
                                                    : take<std::uint64_t>();
        return bound == UINT64_MAX ? r : r % (bound + 1);
    }

    bool flag() { return (take<std::uint8_t>() & 1) != 0; }

    /// Any float32 bit pattern: NaNs, infinities, subnormals and signed zeros included.
    float any_float() {
        const std::uint32_t b = take<std::uint32_t>();
        float v;
        std::memcpy(&v, &b, 4);
        return v;
    }

    std::size_t left() const { return left_; }

private:
    const std::uint8_t* p_;
    std::size_t left_;
};

}  // namespace fuzz
