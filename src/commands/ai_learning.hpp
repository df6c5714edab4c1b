#pragma once
// Desktop commands of the AI learning store (the switch, the summary,
// clearing) and the learning step of an applied AI filter draft.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ai_learning/recording.hpp"
#include "commands/result.hpp"
#include "config/config.hpp"
#include "platform/app_handle.hpp"
#include "state/app_state.hpp"

namespace commands {

// Saves the switch, then answers {"settings": {"enabled"}, "summary": ...}.
Result set_ai_learning_enabled(const platform::AppHandle& app, const state::SharedState& shared, bool enabled);
Result get_ai_learning_summary(const state::SharedState& shared);
// {"existed", "removed"}; the switch is not involved.
Result clear_ai_learning(const state::SharedState& shared);

// A copy of the filter with the confidence; nothing is checked here.
ai_learning::NewAiLearningFilterSnapshot filter_profile_learning_snapshot(const config::AiFilterProfile& profile,
                                                                         std::optional<std::string> confidence);

// What a successful draft application knows, copied from its input before the
// draft was checked, and what it applied.
struct AppliedDraftLearning {
    struct Context {
        std::string draft_id;
        std::string draft_profile_id;
        std::string draft_intent_text;
        config::AiFilterProfile original_filter_profile;
    };
    std::optional<std::string> draft_instance_id;
    std::optional<Context> context;               // the page's learning context, when it sent one
    std::optional<std::string> draft_confidence;  // the draft's confidence text as sent
    config::AiFilterProfile applied_profile;
    std::vector<std::string> applied_group_ids;   // in the order applied
};

// The learning step of an apply, run under the AppState lock after the
// settings were saved: records the applied event when the draft instance is
// the one the context names, the context's profile is the active one and that
// profile exists unarchived. The apply must drop the answer (it is given for
// tests): learning never fails the user's action.
std::expected<bool, std::string> record_applied_draft_learning(state::AppState& locked,
                                                               const AppliedDraftLearning& applied);

}  // namespace commands
