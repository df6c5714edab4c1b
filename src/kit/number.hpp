#pragma once
// Reading whole numbers from outside text.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kit::number {

// An optional leading "+" followed by one or more ASCII digits whose value fits
// in 64 unsigned bits; nothing for anything else (no trimming, no minus sign,
// no decimal point, no empty text, no lone "+", no overflow).
std::optional<std::uint64_t> parse_plus_decimal_u64(std::string_view text);

}  // namespace kit::number
