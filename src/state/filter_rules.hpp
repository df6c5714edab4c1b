#pragma once
// Reading and checking a group's search filter as it travels to the browser
// extension: term lists of keyword texts and arrays, the readers of a filter
// profile's members (each with its alternative keys) and the validation of a
// whole profile text. Pure functions: no state, no lock.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json.hpp"

namespace state {

inline constexpr std::size_t kMaxFilterTerms = 200;
inline constexpr std::size_t kMaxFilterTermChars = 80;
inline constexpr std::size_t kMaxPriceTextChars = 32;
inline constexpr std::size_t kMaxFilterProfileBytes = 2000;
inline constexpr std::uint64_t kMaxLookbackMs = 86'400'000;  // 24 hours

// Alternative keys of the profile's term members, in the order they are tried.
inline constexpr std::string_view kKeywordKeyList[] = {"keywords", "words"};
inline constexpr std::string_view kNegativeKeywordKeyList[] = {"negativeKeywords", "negative_keywords",
                                                               "excludedWords"};
inline constexpr std::span<const std::string_view> kKeywordKeys{kKeywordKeyList};
inline constexpr std::span<const std::string_view> kNegativeKeywordKeys{kNegativeKeywordKeyList};

// Terms of a keyword text: split at ",", line feed and ";", each piece trimmed;
// empty pieces and "null"/"undefined" (any ASCII case) dropped; the first 200
// kept, each cut to 80 characters; duplicates kept.
std::vector<std::string> term_list_from_text(std::string_view text);

// Terms of a JSON array: the term list of every text element, joined in order
// (other elements skipped), of which the first `max_terms` are kept.
std::vector<std::string> term_list_from_array(const kit::json::Ordered& array,
                                              std::size_t max_terms = kMaxFilterTerms);

// The terms of the first key whose member is an array or a text (members of
// other types are passed over); nothing when no key has one.
std::optional<std::vector<std::string>> source_detail_terms(const kit::json::Ordered& profile,
                                                            std::span<const std::string_view> keys);

// The price text of the first key present, else of the second: a number as its
// JSON text, a text trimmed, anything else empty; cut to 32 characters.
std::string source_detail_price(const kit::json::Ordered& profile, std::string_view key,
                                std::string_view alternative_key);

// After trimming: empty is no bound; an optional "+" and digits fitting 64 bits
// is the bound; anything else is "Price filter must be a whole number.".
std::expected<std::optional<std::uint64_t>, std::string> parse_price_bound(std::string_view text);

// "lookbackMs", else "lookback_ms": a non-negative JSON integer or a text of an
// optional "+" and digits fitting 64 bits; nothing when neither reads.
std::optional<std::uint64_t> source_detail_lookback_ms(const kit::json::Ordered& profile);

// Checks a "set_filter_profile" value (not trimmed here); the first failure's
// sentence, in the documented order.
std::expected<void, std::string> validate_filter_profile_value(std::string_view profile_text);

}  // namespace state
