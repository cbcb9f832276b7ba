// Exact conversions from floating point to integers.
//
// Every conversion truncates toward zero and saturates at the bounds of the
// target type; a value that is not a number gives 0. A plain cast of an
// out-of-range value is undefined behaviour, so the library never uses one.
#ifndef PARVEX_COMMON_NUMERIC_H
#define PARVEX_COMMON_NUMERIC_H

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace parvex {

template <typename Int, typename Float>
constexpr Int saturate_cast(Float value) {
    static_assert(std::is_integral_v<Int> && std::is_floating_point_v<Float>);
    if (value != value) return 0;  // not a number
    // The bounds as exact floating-point values: the lowest bound of a signed
    // type is a power of two, and so is one past the highest bound of any type.
    constexpr Float lowest = static_cast<Float>(std::numeric_limits<Int>::lowest());
    constexpr Float past_highest =
        static_cast<Float>(std::numeric_limits<Int>::max() / 2 + 1) * static_cast<Float>(2);
    if (value >= past_highest) return std::numeric_limits<Int>::max();
    if (std::is_signed_v<Int> ? value < lowest : value <= static_cast<Float>(-1)) {
        return std::numeric_limits<Int>::lowest();
    }
    return static_cast<Int>(value);  // in range: truncates toward zero
}

}  // namespace parvex

#endif  // PARVEX_COMMON_NUMERIC_H
