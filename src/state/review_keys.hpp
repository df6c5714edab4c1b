#pragma once
// Small pure rules of candidate review: candidate keys of captured posts, the
// normalised review text, the digest, and the normalisation of a provider's
// answer (decision word, reason). No state, no lock.
#include <cstddef>
#include <span>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "kit/json.hpp"

namespace state {

inline constexpr std::size_t kReviewTextMaxChars = 12'000;
inline constexpr std::size_t kReviewReasonMaxChars = 500;
inline constexpr std::size_t kReviewKeyPartMaxChars = 240;
inline constexpr std::size_t kReviewLinkMaxChars = 2'048;
inline constexpr std::string_view kCandidateReviewPromptVersion = "candidateReview.v1.1";
inline constexpr std::string_view kCandidateAlias = "candidate_1";

// Keys of a match that name the post, and keys that carry its text.
inline constexpr std::string_view kMatchIdKeys[] = {
    "id", "itemId", "item_id", "feedDedupeKey", "feed_dedupe_key", "notificationAlertKey", "notification_alert_key"};
inline constexpr std::string_view kMatchTextKeys[] = {"text", "messageText", "message_text", "previewText",
                                                      "preview_text"};
inline constexpr std::string_view kMatchKeywordKeys[] = {"keyword", "matchedKeyword", "matched_keyword"};
inline constexpr std::string_view kMatchLinkKeys[] = {"link", "url", "postUrl", "post_url"};

// SHA-256 of the bytes as 64 lower-case hex digits, nothing prefixed.
std::string stable_hash(std::string_view bytes);

// Runs of Unicode white space become one space (ends dropped); first 12,000 characters.
std::string normalized_ai_review_text(std::string_view text);

// For the first key whose value is a boolean, a number (as the JSON writer prints
// it) or a string that is not blank (then trimmed): that text; else nothing.
std::optional<std::string> match_item_string(const kit::json::Ordered& match,
                                             std::span<const std::string_view> keys);
std::optional<std::string> match_item_string(const kit::json::Value& match, std::span<const std::string_view> keys);

// Trimmed, first 500 characters.
std::string cap_ai_review_reason(std::string_view reason);

// "strong", "maybe", "weak" or "reject" (trimmed, ASCII case ignored); else nothing.
std::optional<std::string> normalize_candidate_review_decision(std::string_view decision);

// Trimmed, first 240 characters, every character other than an ASCII letter,
// digit, "-", "." or "_" replaced by "_".
std::string sanitize_candidate_key_part(std::string_view text);

// "<source word>:<sanitised group id>:".
std::string candidate_review_key_prefix(const config::GroupSource& source, std::string_view group_id);

// The prefix and "id:<sanitised id>" or "text:<digest of the normalised text>";
// nothing when the match has neither.
std::optional<std::string> candidate_review_key_for_match(std::string_view group_id,
                                                          const config::GroupSource& source,
                                                          const kit::json::Ordered& match);
std::optional<std::string> candidate_review_key_for_match(std::string_view group_id,
                                                          const config::GroupSource& source,
                                                          const kit::json::Value& match);

}  // namespace state
