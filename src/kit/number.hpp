#pragma once
// Whole numbers: reading them from outside text, and saturating arithmetic.
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace kit::number {

// An optional leading "+" followed by one or more ASCII digits whose value fits
// in 64 unsigned bits; nothing for anything else (no trimming, no minus sign,
// no decimal point, no empty text, no lone "+", no overflow).
std::optional<std::uint64_t> parse_plus_decimal_u64(std::string_view text);

// Unsigned arithmetic that stops at the ends of the range instead of wrapping.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

}  // namespace kit::number
