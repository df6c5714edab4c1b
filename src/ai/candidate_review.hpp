#pragma once
// The candidate review job without its call: the prompts that ask a model
// whether one captured post (the candidate) fits the user's review intent, and
// the strict reading of its answer into a capped verdict. The call itself is
// `ai_control::review_candidate`.
//
// The prompt names the candidate only by its alias ("candidate_1"); its link,
// group id and group address never go in, and its card label (the group's
// name) goes through the privacy filter. The intent and the post text are sent
// as written, compacted and cut to 1000 and 12,000 characters.
//
// The answer must be exactly one JSON object of the answer shape: a key outside
// it, a key given twice, a missing required key or a value of the wrong JSON
// type refuses the whole answer; there is no repair call. Values are then
// checked and capped (caps count characters and never split one).
//
// Pure functions: no lock, no network.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json.hpp"

namespace ai {

// Sent as the system prompt, byte for byte.
inline constexpr std::string_view kCandidateReviewSystemPrompt =
    "You review one captured marketplace candidate for tallowby. Use only the current candidate and review intent "
    "supplied in the prompt. Return JSON only. No markdown. No extra fields. Allowed top-level fields are exactly "
    "id, decision, score, confidence, reason, matchedFacts, missingInfo, riskFlags, housingArrangement, rentOrPrice, "
    "deposit, agencyFee, utilities, and costRisk. Base fields are generic. Rental fields are optional vertical "
    "fields and may be omitted or set to unknown. decision must be strong, maybe, weak, or reject. score must be 0 "
    "to 100. confidence must be high, medium, or low. Keep score broadly aligned with decision: strong usually "
    "75-100, maybe 50-74, weak 25-49, reject 0-24. For rental candidates, housing arrangement outranks price fit. If "
    "the intent asks for an apartment, flat, unit, or place, assume a whole apartment/unit unless the intent "
    "explicitly allows a room, bedroom, roommate, roommate share, or shared apartment.";

inline constexpr std::size_t kReviewIntentPromptChars = 1000;
inline constexpr std::size_t kCandidateTextPromptChars = 12'000;

// What the caller hands over besides the provider.
struct CandidateReviewPromptInput {
    std::string alias;  // the model must echo it as `id`
    std::string review_intent;
    std::string text;
    std::optional<std::string> matched_keyword;
    std::optional<std::string> source_kind;
    std::optional<std::string> card_label;
};

// One matched fact; the three texts may be empty, never all of them.
struct AiCandidateReviewFact {
    std::string field;     // at most 80 characters
    std::string value;     // at most 160
    std::string evidence;  // at most 240

    bool operator==(const AiCandidateReviewFact&) const = default;
    // {"field", "value", "evidence"}, each a string.
    kit::json::Ordered to_json() const;
};

// The checked verdict.
struct AiCandidateReviewResult {
    std::string id;          // the trimmed alias
    std::string decision;    // "strong", "maybe", "weak" or "reject"
    std::string confidence;  // "high", "medium" or "low"
    std::string reason;      // at most 500 characters; may be empty
    std::vector<AiCandidateReviewFact> matched_facts;  // at most 12
    std::vector<std::string> missing_info;             // at most 12, each 1 to 180 characters
    std::vector<std::string> risk_flags;               // likewise
    // Rental fields, each absent unless the model gave a usable value.
    std::optional<std::string> housing_arrangement;  // entire_apartment, room, roommate_share, sublet, lease_takeover, unclear
    std::optional<std::string> rent_or_price;        // at most 120 characters; "unknown" for a blank text
    std::optional<std::string> deposit;              // as rent_or_price
    std::optional<std::string> agency_fee;           // as rent_or_price
    std::optional<std::string> utilities;            // included, excluded, partial, unknown
    std::optional<std::string> cost_risk;            // low, medium, high, unknown
    std::uint8_t score = 0;                          // 0 to 100
};

// The user prompt: compact JSON, keys of every object in byte order. Fails
// before any network use with "Candidate alias is required.", "Candidate Review
// intent is required." or "Candidate text is required.".
std::expected<std::string, std::string> candidate_review_user_prompt(const CandidateReviewPromptInput& input);

// Reads the model's reply for the candidate `alias`. Failures, in the order
// they are checked: "Candidate alias is required."; the extraction's sentence
// when the reply holds no JSON object; "Candidate review shape is invalid: {}"
// (what was wrong, and where); "Candidate review id did not match the requested
// candidate."; "Candidate review decision is invalid."; "Candidate review
// confidence is invalid."; "Candidate review score must be 0..100.". A rental
// value, fact or list entry that cannot be used is dropped, never an error.
std::expected<AiCandidateReviewResult, std::string> parse_candidate_review_response(std::string_view reply,
                                                                                   std::string_view alias);

// Compacted and cut to `cap` characters; when that is blank, `fallback` (or the
// empty text). A trailing space left by the cut stays.
std::string normalize_review_string(std::string_view text, std::size_t cap,
                                    std::optional<std::string_view> fallback = std::nullopt);
// Absent stays absent; otherwise compacted and cut, absent when blank.
std::optional<std::string> candidate_review_optional_text(const std::optional<std::string>& text, std::size_t cap);
// Absent stays absent; otherwise trimmed and ASCII lower-cased, kept only when
// it is one of `allowed` exactly.
std::optional<std::string> normalize_candidate_review_allowed(const std::optional<std::string>& text,
                                                              std::span<const std::string_view> allowed);
// "high", "medium" or "low" (trimmed, ASCII case ignored); else absent.
std::optional<std::string> normalize_candidate_review_confidence(std::string_view text);

}  // namespace ai
