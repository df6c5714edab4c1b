#pragma once
// What the group-suggestion and filter-drafting jobs share: the rule on the
// user's goal, the road from a model's answer text to a parsed JSON object of
// bounded size, and the strict member checks of the answer records (any key
// that is no member is an error, null is refused, and every error names the
// member it is about).
#include <cstddef>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json.hpp"

namespace ai {

inline constexpr std::size_t kMinGoalBytes = 4;
inline constexpr std::size_t kMaxGoalBytes = 1000;
// Parsed answers and filter drafts, measured as compact JSON.
inline constexpr std::size_t kMaxDraftJsonBytes = 12'000;
// How much of a failed reading the repair request carries.
inline constexpr std::size_t kMaxValidationErrorChars = 500;

// The goal trimmed of Unicode white space, 4 to 1000 bytes: else
// "Describe what you want to find." / "Search request is too long.".
std::expected<std::string, std::string> checked_goal(std::string_view goal);

// `prefix` followed by a reason that quotes the model's answer (a parser's
// reason, a shape error naming a key or a value), the reason cut to
// kMaxErrorDetailChars as every provider-supplied part of an error is.
std::string answer_failure(std::string_view prefix, std::string_view reason);

// The JSON object in a model answer (`extract_json_object`, whose sentences
// pass unchanged), parsed (a repeated key keeps its last value): else
// answer_failure(`invalid_json_prefix`, the parser's reason); `too_large` when
// its compact form is longer than 12,000 bytes.
std::expected<kit::json::Ordered, std::string> parse_answer_object(std::string_view answer,
                                                                   std::string_view invalid_json_prefix,
                                                                   std::string_view too_large);

// "unknown field `k`, expected one of `a`, `b`" for the first key of `object`
// that is not one of `members`; none when every key is one.
std::optional<std::string> unknown_field(const kit::json::Ordered& object,
                                         std::initializer_list<std::string_view> members);
std::optional<std::string> unknown_field(const kit::json::Ordered& object, std::span<const std::string_view> members);

// "`field`: invalid type: <what was found>, expected <expected>".
std::string invalid_field(std::string_view field, const kit::json::Ordered& found, std::string_view expected);

// `list`, the value of the member `field`, as an array of strings.
std::expected<std::vector<std::string>, std::string> string_list_field(const kit::json::Ordered& list,
                                                                       std::string_view field);

}  // namespace ai
