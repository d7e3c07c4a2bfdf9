// Per-row argmax, and the per-row m strongest units, over the supported element types.
#include "core/unit_select.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zizozova::core {
namespace {

template <class T> inline T load(const std::byte* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

template <class T, class Conv>
void argmax_typed(const Strided2D& a, std::int64_t* unit, double* value, Conv conv) {
    for (std::size_t r = 0; r < a.rows; ++r) {
        const std::byte* row = a.base + static_cast<std::ptrdiff_t>(r) * a.row_stride;
        auto best = conv(load<T>(row));
        std::size_t at = 0;
        if (!(best != best)) {
            for (std::size_t c = 1; c < a.cols; ++c) {
                const auto x = conv(load<T>(row + static_cast<std::ptrdiff_t>(c) * a.col_stride));
                if (x != x) {  // NaN wins at its first position
                    best = x;
                    at = c;
                    break;
                }
                if (x > best) {
                    best = x;
                    at = c;
                }
            }
        }
        unit[r] = static_cast<std::int64_t>(at);
        value[r] = static_cast<double>(best);
    }
}

template <class T> void argmax_plain(const Strided2D& a, std::int64_t* unit, double* value) {
    argmax_typed<T>(a, unit, value, [](T v) { return v; });
}

#if defined(__SSE2__)
/// Rows of contiguous float32, four lanes at a time: the maximum first, then its first
/// position. A row holding NaN is left to the scalar loop, which stops at the first NaN.
/// Returns false for such a row.
bool argmax_row_f32(const std::byte* row, std::size_t n, std::int64_t& unit, double& value) {
    const auto at_col = [row](std::size_t c) { return load<float>(row + 4 * c); };
    const auto lanes_at = [row](std::size_t c) {
        return _mm_loadu_ps(reinterpret_cast<const float*>(row + 4 * c));  // any alignment
    };
    __m128 m0 = _mm_set1_ps(-std::numeric_limits<float>::infinity()), m1 = m0;
    __m128 nan = _mm_setzero_ps();
    std::size_t c = 0;
    for (; c + 8 <= n; c += 8) {
        const __m128 x0 = lanes_at(c), x1 = lanes_at(c + 4);
        nan = _mm_or_ps(nan, _mm_cmpunord_ps(x0, x1));
        m0 = _mm_max_ps(m0, x0);
        m1 = _mm_max_ps(m1, x1);
    }
    if (_mm_movemask_ps(nan) != 0) return false;
    float lanes[4];
    _mm_storeu_ps(lanes, _mm_max_ps(m0, m1));
    float best = lanes[0];
    for (int i = 1; i < 4; ++i) best = lanes[i] > best ? lanes[i] : best;
    for (; c < n; ++c) {
        const float x = at_col(c);
        if (x != x) return false;
        best = x > best ? x : best;
    }
    // Equal maxima: the lowest position, as NumPy; -0.0 equals 0.0, so it is found too.
    const __m128 b = _mm_set1_ps(best);
    std::size_t at = 0;
    for (; at + 4 <= n; at += 4)
        if (const int hit = _mm_movemask_ps(_mm_cmpeq_ps(lanes_at(at), b)); hit != 0) {
            at += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hit)));
            break;
        }
    while (at < n && !(at_col(at) == best)) ++at;
    if (at >= n) return false;  // cannot happen: best is one of the row's values
    unit = static_cast<std::int64_t>(at);
    value = static_cast<double>(at_col(at));
    return true;
}
#endif

void argmax_float32(const Strided2D& a, std::int64_t* unit, double* value) {
#if defined(__SSE2__)
    if (a.col_stride == static_cast<std::ptrdiff_t>(sizeof(float))) {
        for (std::size_t r = 0; r < a.rows; ++r) {
            const std::byte* row = a.base + static_cast<std::ptrdiff_t>(r) * a.row_stride;
            if (argmax_row_f32(row, a.cols, unit[r], value[r])) continue;
            Strided2D one = a;
            one.base = row;
            one.rows = 1;
            argmax_plain<float>(one, unit + r, value + r);
        }
        return;
    }
#endif
    argmax_plain<float>(a, unit, value);
}

}  // namespace

float half_to_float(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exp = (h >> 10) & 0x1Fu;
    std::uint32_t mant = h & 0x3FFu;
    std::uint32_t bits;
    if (exp == 0) {
        if (mant == 0) {
            bits = sign;
        } else {  // subnormal: renormalise
            int e = -1;
            do {
                ++e;
                mant <<= 1;
            } while ((mant & 0x400u) == 0);
            bits =
                sign | (static_cast<std::uint32_t>(127 - 15 - e) << 23) | ((mant & 0x3FFu) << 13);
        }
    } else if (exp == 0x1F) {
        bits = sign | 0x7F800000u | (mant << 13);
    } else {
        bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

namespace {

std::size_t elem_size(ElemKind k) {
    switch (k) {
    case ElemKind::int8:
    case ElemKind::uint8:
    case ElemKind::boolean: return 1;
    case ElemKind::int16:
    case ElemKind::uint16:
    case ElemKind::float16: return 2;
    case ElemKind::int32:
    case ElemKind::uint32:
    case ElemKind::float32: return 4;
    case ElemKind::int64:
    case ElemKind::uint64:
    case ElemKind::float64: return 8;
    }
    return 1;
}

/// Threads for a selection over `bytes` bytes of `rows` rows. One core reads a large array
/// well below the memory's pace, so a few threads share its rows; each takes at least
/// `min_bytes`, for which starting a thread costs little. Bounded by the cores this process
/// may run on.
std::size_t workers_for(std::size_t bytes, std::size_t rows) {
    constexpr std::size_t min_bytes = std::size_t{2} << 20, max_workers = 4;
    std::size_t n = std::min({bytes / min_bytes, rows, max_workers});
    if (n <= 1) return 1;
#if defined(__linux__)
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        return std::min(n, static_cast<std::size_t>(std::max(CPU_COUNT(&allowed), 1)));
#endif
    return std::min(n, std::max<std::size_t>(std::thread::hardware_concurrency(), 1));
}

void argmax_serial(const Strided2D& a, std::int64_t* unit, double* value) {
    switch (a.kind) {
    case ElemKind::int8: argmax_plain<std::int8_t>(a, unit, value); break;
    case ElemKind::uint8: argmax_plain<std::uint8_t>(a, unit, value); break;
    case ElemKind::int16: argmax_plain<std::int16_t>(a, unit, value); break;
    case ElemKind::uint16: argmax_plain<std::uint16_t>(a, unit, value); break;
    case ElemKind::int32: argmax_plain<std::int32_t>(a, unit, value); break;
    case ElemKind::uint32: argmax_plain<std::uint32_t>(a, unit, value); break;
    case ElemKind::int64: argmax_plain<std::int64_t>(a, unit, value); break;
    case ElemKind::uint64: argmax_plain<std::uint64_t>(a, unit, value); break;
    case ElemKind::float32: argmax_float32(a, unit, value); break;
    case ElemKind::float64: argmax_plain<double>(a, unit, value); break;
    case ElemKind::float16:
        argmax_typed<std::uint16_t>(a, unit, value,
                                    [](std::uint16_t h) { return half_to_float(h); });
        break;
    case ElemKind::boolean:
        argmax_typed<std::uint8_t>(a, unit, value, [](std::uint8_t b) { return b != 0 ? 1 : 0; });
        break;
    }
}

/// Runs `fn(part, from)` over `a`'s rows in contiguous slices, sharing them among threads
/// when the array is large (see workers_for); the last slice runs on this thread, and a
/// thread that cannot start leaves its slice to this one. Returns once every slice is done.
template <class Fn> void for_row_slices(const Strided2D& a, Fn fn) {
    // As read: a broadcast view may read far more than it holds.
    const std::size_t size = elem_size(a.kind), max = std::numeric_limits<std::size_t>::max();
    const std::size_t bytes = a.cols <= max / a.rows / size ? a.rows * a.cols * size : max;
    const std::size_t workers = workers_for(bytes, a.rows);
    if (workers <= 1) {
        fn(a, std::size_t{0});
        return;
    }
    const auto slice = [&](std::size_t w) {
        const std::size_t from = a.rows * w / workers, to = a.rows * (w + 1) / workers;
        Strided2D part = a;
        part.base = a.base + static_cast<std::ptrdiff_t>(from) * a.row_stride;
        part.rows = to - from;
        return std::pair{part, from};
    };
    std::vector<std::thread> started;
    std::size_t w = 0;
    try {
        started.reserve(workers - 1);
        for (; w + 1 < workers; ++w) {
            const auto [part, from] = slice(w);
            started.emplace_back(fn, part, from);
        }
    } catch (...) {  // std::system_error or std::bad_alloc: no (further) thread
    }
    for (; w < workers; ++w) {
        const auto [part, from] = slice(w);
        fn(part, from);
    }
    for (std::thread& t : started) t.join();
}

/// The m strongest elements of one row seen so far, strongest first: `nans_` NaNs in unit
/// order, then values descending, equal values in unit order. Elements are offered in unit
/// order, so a newcomer goes behind every kept element it does not beat.
template <class V> class Kept {
public:
    explicit Kept(std::size_t m) : m_(m), v_(m), at_(m) {}
    void reset() { n_ = nans_ = 0; }
    bool full() const { return n_ == m_; }
    /// All m kept are NaN: nothing later can enter.
    bool closed() const { return nans_ == m_; }
    /// The weakest kept value; only when full() and not closed() (then it is no NaN).
    V weakest() const { return v_[m_ - 1]; }

    void offer(V x, std::size_t c) {
        const bool is_nan = x != x;
        if (n_ == m_ && (closed() || (!is_nan && !(x > v_[m_ - 1])))) return;
        // Full: the weakest drops out, its slot taken by the shift.
        std::size_t i = n_ < m_ ? n_++ : m_ - 1;
        if (is_nan) {
            for (; i > nans_; --i) move_down(i);
            ++nans_;
        } else {
            for (; i > nans_ && v_[i - 1] < x; --i) move_down(i);
        }
        v_[i] = x;
        at_[i] = c;
    }

    void write(std::int64_t* unit, double* value) const {
        for (std::size_t i = 0; i < n_; ++i) {
            unit[i] = static_cast<std::int64_t>(at_[i]);
            value[i] = static_cast<double>(v_[i]);
        }
    }

private:
    void move_down(std::size_t i) {
        v_[i] = v_[i - 1];
        at_[i] = at_[i - 1];
    }
    std::size_t m_, n_ = 0, nans_ = 0;
    std::vector<V> v_;
    std::vector<std::size_t> at_;
};

template <class T, class Conv>
void top_typed(const Strided2D& a, std::size_t m, std::int64_t* unit, double* value, Conv conv) {
    Kept<decltype(conv(T{}))> kept(m);
    for (std::size_t r = 0; r < a.rows; ++r) {
        const std::byte* row = a.base + static_cast<std::ptrdiff_t>(r) * a.row_stride;
        kept.reset();
        for (std::size_t c = 0; c < a.cols && !kept.closed(); ++c)
            kept.offer(conv(load<T>(row + static_cast<std::ptrdiff_t>(c) * a.col_stride)), c);
        kept.write(unit + r * m, value + r * m);
    }
}

template <class T> void top_plain(const Strided2D& a, std::size_t m, std::int64_t* u, double* v) {
    top_typed<T>(a, m, u, v, [](T x) { return x; });
}

#if defined(__SSE2__)
/// One row of contiguous float32: once m are kept, four lanes at a time are compared with
/// the weakest kept, and only a group where some lane beats it (or is NaN) is offered.
void top_row_f32(const std::byte* row, std::size_t n, Kept<float>& kept) {
    const auto at_col = [row](std::size_t c) { return load<float>(row + 4 * c); };
    std::size_t c = 0;
    for (; c < n && !kept.full(); ++c) kept.offer(at_col(c), c);
    while (c + 4 <= n && !kept.closed()) {
        const __m128 weakest = _mm_set1_ps(kept.weakest());
        for (; c + 4 <= n; c += 4) {
            const __m128 x = _mm_loadu_ps(reinterpret_cast<const float*>(row + 4 * c));
            if (_mm_movemask_ps(_mm_or_ps(_mm_cmpgt_ps(x, weakest), _mm_cmpunord_ps(x, x)))) break;
        }
        if (c + 4 > n) break;
        for (std::size_t l = 0; l < 4; ++l) kept.offer(at_col(c + l), c + l);
        c += 4;
    }
    for (; c < n && !kept.closed(); ++c) kept.offer(at_col(c), c);
}
#endif

void top_float32(const Strided2D& a, std::size_t m, std::int64_t* unit, double* value) {
#if defined(__SSE2__)
    if (a.col_stride == static_cast<std::ptrdiff_t>(sizeof(float))) {
        Kept<float> kept(m);
        for (std::size_t r = 0; r < a.rows; ++r) {
            kept.reset();
            top_row_f32(a.base + static_cast<std::ptrdiff_t>(r) * a.row_stride, a.cols, kept);
            kept.write(unit + r * m, value + r * m);
        }
        return;
    }
#endif
    top_plain<float>(a, m, unit, value);
}

void top_serial(const Strided2D& a, std::size_t m, std::int64_t* unit, double* value) {
    switch (a.kind) {
    case ElemKind::int8: top_plain<std::int8_t>(a, m, unit, value); break;
    case ElemKind::uint8: top_plain<std::uint8_t>(a, m, unit, value); break;
    case ElemKind::int16: top_plain<std::int16_t>(a, m, unit, value); break;
    case ElemKind::uint16: top_plain<std::uint16_t>(a, m, unit, value); break;
    case ElemKind::int32: top_plain<std::int32_t>(a, m, unit, value); break;
    case ElemKind::uint32: top_plain<std::uint32_t>(a, m, unit, value); break;
    case ElemKind::int64: top_plain<std::int64_t>(a, m, unit, value); break;
    case ElemKind::uint64: top_plain<std::uint64_t>(a, m, unit, value); break;
    case ElemKind::float32: top_float32(a, m, unit, value); break;
    case ElemKind::float64: top_plain<double>(a, m, unit, value); break;
    case ElemKind::float16:
        top_typed<std::uint16_t>(a, m, unit, value,
                                 [](std::uint16_t h) { return half_to_float(h); });
        break;
    case ElemKind::boolean:
        top_typed<std::uint8_t>(a, m, unit, value, [](std::uint8_t b) { return b != 0 ? 1 : 0; });
        break;
    }
}

}  // namespace

void argmax_rows(const Strided2D& a, std::int64_t* unit, double* value) {
    if (a.cols == 0 || a.rows == 0) return;
    for_row_slices(a, [unit, value](const Strided2D& part, std::size_t from) {
        argmax_serial(part, unit + from, value + from);
    });
}

bool top_units_rows(const Strided2D& a, std::size_t m, std::int64_t* unit, double* value) {
    if (m == 0 || m > a.cols) return false;
    if (a.rows == 0) return true;
    for_row_slices(a, [m, unit, value](const Strided2D& part, std::size_t from) {
        top_serial(part, m, unit + from * m, value + from * m);
    });
    return true;
}

}  // namespace zizozova::core
