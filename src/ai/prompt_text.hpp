#pragma once
// Text rules of the AI prompts and of the model text shown to the user: the
// privacy filter that keeps addresses, invite codes, group identifiers and keys
// out of prompts, safe group labels, sanitising with a fixed fallback,
// placeholder detection, whitespace compaction, keyword terms, price bounds and
// job warnings.
//
// Pure functions of valid UTF-8 text; caps count characters (Unicode scalar
// values) and never split one. The AI learning store has marker lists of its
// own; these are for prompts and model answers only.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ai {

inline constexpr std::size_t kMaxWarnings = 10;
inline constexpr std::size_t kMaxTermChars = 80;
inline constexpr std::size_t kMaxTerms = 200;
inline constexpr std::size_t kMaxPromptLabelChars = 80;
inline constexpr std::size_t kMaxWarningChars = 180;
inline constexpr std::string_view kHiddenWarning =
    "AI returned a warning that was hidden because it included private source details.";

// True when the text holds private source metadata: a web or Telegram address,
// an invite path, a group identifier key, a token or key marker (matched in the
// ASCII lower-cased text), an "@" followed by 3 or more of [A-Za-z0-9_], a "+"
// followed by 4 or more of [A-Za-z0-9], or a run of 7 or more ASCII digits.
bool contains_forbidden_prompt_metadata(std::string_view text);

// Control characters (U+0000..U+001F, U+007F..U+009F) become spaces; runs of
// white space become one space; no white space at either end.
std::string compact_control_whitespace(std::string_view text);

// True when the compacted text, stripped of quotes, brackets and white space at
// both ends and ASCII lower-cased, is empty or a stand-in word such as "todo",
// "n/a", "none" or "short reason".
bool placeholder_like_ai_text(std::string_view text);

// A group name fit for a prompt: compacted and cut to 80 characters, or
// "Workspace source {n}" when it is blank or holds private metadata.
std::string safe_prompt_label(std::string_view label, std::uint64_t n);

// Model text fit to show: compacted and cut to `cap` characters, or a copy of
// `fallback` when it is blank, a placeholder or holds private metadata.
std::string sanitize_ai_text(std::string_view text, std::size_t cap, std::string_view fallback);

// Appends the sanitised warning (cap 180, fallback kHiddenWarning) unless the
// list holds 10 already, the text is a placeholder, or the same text is in it.
void push_sanitized_warning(std::vector<std::string>& warnings, std::string_view text);

// Splits each text at line feeds, commas and semicolons, trims the pieces,
// drops empty ones and repeats (compared fully lower-cased), keeping the first
// spelling in order. "{label} term is too long." for a piece over 80
// characters; "Use 200 {label} terms or fewer." for more than 200 terms.
std::expected<std::vector<std::string>, std::string> normalize_terms(const std::vector<std::string>& terms,
                                                                     std::string_view label);

// No bound for a blank text; else an optional "+" and digits that fit 64 bits,
// or "Price filters must be whole numbers.".
std::expected<std::optional<std::uint64_t>, std::string> parse_price_bound(std::string_view text);

// "any": the match mode of a filter that names none.
std::string default_match_mode();

}  // namespace ai
