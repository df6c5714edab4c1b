#pragma once
// Desktop commands of candidate review: the review intent of one local AI
// profile (recorded in the source history too), and the review switch, profile
// and feed order of one group.
#include <expected>
#include <optional>
#include <string>

#include "commands/result.hpp"
#include "kit/json.hpp"
#include "platform/app_handle.hpp"
#include "state/app_state.hpp"

namespace source_history {
class SourceHistoryManager;
}

namespace commands {

struct SaveCandidateReviewProfileInput {
    std::optional<std::string> profile_id;
    std::string intent_text;
    std::optional<std::string> provider_id;
    std::optional<std::string> strictness;
    std::optional<std::string> review_preset_id;
};

struct SetCandidateReviewSlotInput {
    std::string group_id;
    bool enabled = false;
    std::optional<std::string> profile_id;
    std::optional<std::string> sort_mode;
};

// Readers of the command arguments: an object (null members count as absent,
// unknown keys ignored) or an array of the members in order. The error is the
// reader's reason, e.g. "missing field `intentText`".
std::expected<SaveCandidateReviewProfileInput, std::string> read_save_candidate_review_profile_input(
    const kit::json::Ordered& value);
std::expected<SetCandidateReviewSlotInput, std::string> read_set_candidate_review_slot_input(
    const kit::json::Ordered& value);

// The requested profile id (trimmed; "profile_default" when absent or blank)
// when it names a live local profile of kind default or custom; else
// "AI profile is not available.".
std::expected<std::string, std::string> candidate_review_profile_id(
    const std::vector<config::AiLocalProfile>& profiles, const std::optional<std::string>& requested);

// Both answer the whole updated settings.
Result save_candidate_review_profile(
    const platform::AppHandle& app, const state::SharedState& shared,
    const source_history::SourceHistoryManager* history, const SaveCandidateReviewProfileInput& input);
Result set_candidate_review_slot(const platform::AppHandle& app, const state::SharedState& shared,
                                 const SetCandidateReviewSlotInput& input);

}  // namespace commands
