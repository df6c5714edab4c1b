#pragma once
// Recording how the user edited an AI filter draft before applying it: the
// filter as drafted and as applied are sanitised, compared and stored as one
// applied event, identified by a hash of its content so that the same edit of
// the same draft is stored once.
//
// Nothing here ever reaches the user: the command that applies a draft drops
// whatever the recording answers.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai_learning/records.hpp"
#include "ai_learning/store.hpp"

namespace ai_learning {

// One filter as the apply knows it; prices are texts, empty for no bound.
struct NewAiLearningFilterSnapshot {
    std::vector<std::string> keywords;
    std::vector<std::string> negative_keywords;
    std::string match_mode;
    std::string price_min;
    std::string price_max;
    std::optional<std::uint64_t> lookback_ms;
    std::optional<std::string> confidence;
};

struct NewAiLearningSelectedSource {
    std::string group_id;
    SourceKind source_kind = SourceKind::Unknown;
};

struct NewAiFilterDraftAppliedEvent {
    std::string profile_id;
    std::string draft_id;
    std::string intent_text;  // never stored
    std::vector<std::string> selected_group_ids;
    std::vector<NewAiLearningSelectedSource> selected_sources;
    NewAiLearningFilterSnapshot ai_draft;
    NewAiLearningFilterSnapshot applied_filter;
};

inline constexpr std::size_t kMaxTerms = 32;
inline constexpr std::size_t kMaxTermChars = 80;
inline constexpr std::size_t kMaxSelectedGroups = 100;
inline constexpr std::size_t kMaxEventBytes = 4096;
inline constexpr std::uint64_t kMaxLookbackMs = 86'400'000;
inline constexpr std::uint64_t kIdSeedFirst = 0x68d5fa7126429c2dULL;
inline constexpr std::uint64_t kIdSeedSecond = 0x9e3779b97f4a7c15ULL;

// true: recorded; false: not recorded (learning off, no usable draft id or
// filter, or the same event already stored); or an error text.
std::expected<bool, std::string> record_filter_draft_applied_event(bool enabled, const std::filesystem::path& path,
                                                                   StoreLock& lock, NewAiFilterDraftAppliedEvent input);

// ---- the steps, each usable on its own ----------------------------------------------------

// The store update of a recording, with the store lock held by the caller:
// appends the event unless an applied event with its id is stored, keeps the
// newest events and writes the file. true: written; false: already stored.
std::expected<bool, std::string> store_filter_draft_applied_event_unlocked(const std::filesystem::path& path,
                                                                           AiFilterDraftAppliedEvent event);

// Builds the event the recording would store at `created_at` (steps before the
// store is touched): none when it would not be recorded, or the error.
std::expected<std::optional<AiFilterDraftAppliedEvent>, std::string> build_filter_draft_applied_event(
    const NewAiFilterDraftAppliedEvent& input, std::string created_at);

std::expected<void, std::string> validate_filter_draft_applied_event(const AiFilterDraftAppliedEvent& event);
std::expected<void, std::string> validate_filter_snapshot(const AiLearningFilterSnapshot& snapshot);
AiLearningFilterSnapshot sanitize_filter_snapshot(const NewAiLearningFilterSnapshot& input);

// Terms compacted and capped at 80 characters, unsafe ones and repeats (by
// term_key) dropped, at most 32, in input order.
std::vector<std::string> sanitize_terms(const std::vector<std::string>& terms);
// The terms of `other` whose key no term of `base` has.
std::vector<std::string> term_delta_added(const std::vector<std::string>& base, const std::vector<std::string>& other);
// Compacted, ASCII letters lower-cased.
std::string term_key(std::string_view text);
// White-space runs collapsed to one space, ends dropped.
std::string compact_whitespace(std::string_view text);

std::optional<std::string> sanitize_learning_text(std::string_view text, std::size_t max_chars);
std::optional<std::string> sanitize_learning_identifier(std::string_view text);
// A plain positive whole number of at most 24 digits; none otherwise.
std::optional<std::uint64_t> meaningful_price_bound(std::string_view text);
std::expected<void, std::string> validate_short_safe_string(std::string_view text, std::size_t max_chars,
                                                            std::string_view noun);
std::expected<void, std::string> validate_learning_safe_group_id(std::string_view text);

// Seeded 64-bit FNV-1a over the parts, each followed by a 0xff byte.
std::uint64_t stable_learning_context_hash(std::uint64_t seed, const std::vector<std::string_view>& parts);

}  // namespace ai_learning
