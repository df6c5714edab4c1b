#pragma once
// Small pure helpers behind compaction, exposed for the worker and for tests.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/json.hpp"

namespace source_history::detail {

struct Capped {
    std::string text;
    bool truncated = false;
};

// The value as text (string as is, boolean "true"/"false", number as the JSON
// writer prints it), trimmed, cut to `bound` characters; nothing for a missing
// value, null, array or object, or an empty result.
std::optional<Capped> capped_field(const kit::json::Ordered* value, std::size_t bound);
Capped truncate_chars(std::string_view text, std::size_t bound);
// White-space runs become one space; the ends are dropped; case is kept.
std::string normalize_text(std::string_view text);
// A non-negative JSON integer, or a string of an optional "+" and decimal digits.
std::optional<std::uint64_t> value_to_u64(const kit::json::Ordered& value);
// As value_to_u64, or an RFC 3339 date-time with offset (milliseconds since the epoch, UTC).
std::optional<std::uint64_t> value_to_ms(const kit::json::Ordered& value);
std::optional<std::uint64_t> parse_rfc3339_ms(std::string_view text);
// Bounds a value below the top level of an item's raw JSON.
kit::json::Value sanitize_nested_raw_value(const kit::json::Ordered& value);

// The text trimmed of white space and cut to `bound` characters.
std::string trimmed_cut(std::string_view text, std::size_t bound);
// A copy of a null, boolean or number value (anything else becomes null).
kit::json::Value copy_scalar(const kit::json::Ordered& value);

inline constexpr std::size_t kRawJsonMaxBytes = 16384;

}  // namespace source_history::detail
