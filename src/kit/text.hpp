#pragma once
// Text rules shared by every module: UTF-8 validity, Unicode trimming, cutting
// to a number of characters (Unicode scalar values), lower-casing.
#include <cstddef>
#include <string>
#include <string_view>

namespace kit::text {

bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD (one per maximal invalid subpart).
std::string to_valid_utf8(std::string_view s);

// Unicode White_Space property.
bool is_unicode_whitespace(char32_t cp);
// Removes Unicode White_Space at both ends. Input must be valid UTF-8.
std::string_view trim_view(std::string_view s);
std::string trim(std::string_view s);
bool is_blank(std::string_view s);

// Number of Unicode scalar values in valid UTF-8.
std::size_t char_count(std::string_view s);
// The first `n` characters; never splits one.
std::string cut_chars(std::string_view s, std::size_t n);
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string cut_bytes(std::string_view s, std::size_t max_bytes);

// Splits at runs of Unicode white space, drops empty pieces, joins with one space.
std::string collapse_whitespace(std::string_view s);

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
// Full Unicode lower-casing (ICU, root locale).
std::string unicode_lower(std::string_view s);

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix);

// Decodes one scalar value at `pos` of valid UTF-8 and advances `pos`.
char32_t decode_at(std::string_view s, std::size_t& pos);
void append_utf8(std::string& out, char32_t cp);

}  // namespace kit::text
