#pragma once
// AI candidate-review results and saved candidate-review intents.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json.hpp"
#include "source_history/db.hpp"

namespace source_history {

// One finished review as the review worker hands it over; checked and bounded by the store.
struct SourceHistoryAiReviewUpsert {
    std::string candidate_key;
    std::optional<std::string> local_source_item_id;
    std::string source_kind;
    std::string group_id;
    std::string profile_id;
    std::string intent_hash;
    std::string provider_id;
    std::string model_id;
    std::string prompt_version;
    std::string generation_key;
    std::optional<std::string> strictness;
    std::optional<std::string> review_preset_id;
    std::string status;  // "reviewed" or "failed"
    std::optional<std::string> decision;
    std::optional<std::uint8_t> score;
    std::optional<std::string> confidence;
    std::optional<std::string> reason;
    kit::json::Ordered matched_facts = kit::json::Ordered::array();
    kit::json::Ordered missing_info = kit::json::Ordered::array();
    kit::json::Ordered risk_flags = kit::json::Ordered::array();
    kit::json::Ordered vertical_fields = kit::json::Ordered::object();
    std::optional<std::uint64_t> reviewed_at_ms;
    std::uint64_t recorded_at_ms = 0;
};

// The same record after the checks, with its keys and the JSON written as bounded texts.
struct SanitizedAiReviewUpsert {
    std::string review_id;
    std::string review_key;
    std::string candidate_key;
    std::optional<std::string> local_source_item_id;
    std::string source_kind;
    std::string group_id;
    std::string profile_id;
    std::string intent_hash;
    std::string provider_id;
    std::string model_id;
    std::string prompt_version;
    std::string generation_key;
    std::optional<std::string> strictness;
    std::optional<std::string> review_preset_id;
    std::string status;
    std::optional<std::string> decision;
    std::optional<std::uint8_t> score;
    std::optional<std::string> confidence;
    std::optional<std::string> reason;
    std::string matched_facts_json;
    std::string missing_info_json;
    std::string risk_flags_json;
    std::string vertical_fields_json;
    std::optional<std::uint64_t> reviewed_at_ms;
    std::uint64_t recorded_at_ms = 0;
};

struct SourceHistoryCandidateReviewIntentUpsert {
    std::string profile_id;
    std::string intent_text;
    std::optional<std::string> provider_id;
    std::optional<std::string> model_id;
    std::string prompt_version;
    std::optional<std::string> strictness;
    std::optional<std::string> review_preset_id;
    std::uint64_t saved_at_ms = 0;
};

struct SourceHistoryCandidateReviewIntentRecord {
    std::string intent_id;
    std::string intent_hash;
    std::string profile_id;
    std::string intent_text;
    std::optional<std::string> provider_id;
    std::optional<std::string> model_id;
    std::string prompt_version;
    std::optional<std::string> strictness;
    std::optional<std::string> review_preset_id;
    std::uint64_t created_at_ms = 0;
    std::uint64_t updated_at_ms = 0;
    std::uint64_t use_count = 0;
};

// ---- checks and keys (pure) ------------------------------------------------

std::expected<SanitizedAiReviewUpsert, std::string> sanitize_ai_review(const SourceHistoryAiReviewUpsert& review);
std::expected<std::optional<std::uint8_t>, std::string> validate_ai_review_score(std::optional<std::uint8_t> score);
std::expected<std::optional<std::string>, std::string> normalize_ai_review_confidence(
    const std::optional<std::string>& confidence);
// Trimmed and cut to 500 characters, kept even when empty.
std::optional<std::string> normalize_optional_report_metadata(const std::optional<std::string>& text);

std::optional<kit::json::Value> sanitize_review_json_value(const kit::json::Ordered& value, int depth);
std::string sanitize_review_json_array(const kit::json::Ordered& value);
std::string sanitize_review_json_object(const kit::json::Ordered& value);
// Compact, keys sorted; the fallback when writing fails or exceeds 16,384 bytes.
std::string serialize_bounded_review_json(const kit::json::Value& value, std::string_view fallback);

// "<byte length>:<text>" of the trimmed text cut to 2,048 characters.
std::string canonical_value(std::string_view text);
std::string canonical_optional_key_part(std::string_view label, const std::optional<std::string>& text);
std::string source_history_ai_review_key(const SanitizedAiReviewUpsert& review);
std::string source_history_ai_review_id(std::string_view candidate_key, std::string_view review_key);

// ---- worker side -----------------------------------------------------------

// Checks the record and upserts its row; the error is the check's sentence or SQLite's text.
std::expected<void, std::string> store_ai_review(db::Connection& conn, const SourceHistoryAiReviewUpsert& review);
std::expected<SourceHistoryCandidateReviewIntentRecord, std::string> store_candidate_review_intent(
    db::Connection& conn, const SourceHistoryCandidateReviewIntentUpsert& intent);
// Newest first; limit 0 means 20, at most 50.
std::expected<std::vector<SourceHistoryCandidateReviewIntentRecord>, std::string> load_candidate_review_intents(
    db::Connection& conn, const std::optional<std::string>& profile_id, std::uint64_t limit);
// One row of the twelve intent columns, in record order.
std::expected<SourceHistoryCandidateReviewIntentRecord, std::string> candidate_review_intent_from_row(
    const db::Statement& row);

}  // namespace source_history
