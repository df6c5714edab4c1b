#pragma once
// What the learning store refuses to keep: addresses, invites, handles,
// phone-like numbers, tokens and key names. These lists are the store's own;
// the AI prompt filter keeps separate ones.
#include <expected>
#include <string>
#include <string_view>

namespace ai_learning {

// True when the ASCII-lower-cased text holds a marker, or the same text without
// white space, "-" and "_" holds a squeezed key name.
bool contains_forbidden_marker(std::string_view text);

// A marker, or something that looks like a handle ("@" + 3 word characters), an
// invite code or phone number ("+" + 4 letters or digits), seven digits in a row,
// or a token (three dot-separated parts of at least 8 bytes, 32 bytes in all).
bool contains_forbidden_string(std::string_view text);

// "Invalid AI learning {noun}."
std::string invalid_text(std::string_view noun);

// The trimmed id when it is 1 to 128 bytes of ASCII letters, digits, ".", "-",
// ":" and "_" without a marker; else invalid_text(noun).
std::expected<std::string, std::string> check_profile_id(std::string_view text, std::string_view noun);

// U+0000..U+001F and U+007F..U+009F, except tab, line feed and carriage return.
bool contains_control_char(std::string_view text);

}  // namespace ai_learning
