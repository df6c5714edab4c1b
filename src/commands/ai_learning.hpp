#pragma once
// Desktop commands of the AI learning store (the switch, the summary,
// clearing) and the learning step of an applied AI filter draft.
#include <expected>
#include <filesystem>
#include <memory>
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

// An applied event built under the AppState lock, holding the learning store's
// lock, which was taken there too. Written after AppState is released, the
// file keeps neither the extension nor the page waiting; the store lock, taken
// while AppState was held, keeps the events of two applies in their order.
class PendingLearningEvent {
public:
    PendingLearningEvent(std::filesystem::path path, std::shared_ptr<state::AiLearningLock> lock,
                         state::AiLearningLock::Guard guard, ai_learning::AiFilterDraftAppliedEvent event);
    // Stores the event (false: the store holds it already) and releases the
    // store lock. Never call it with the AppState lock held.
    std::expected<bool, std::string> write() &&;

private:
    std::filesystem::path path_;
    std::shared_ptr<state::AiLearningLock> lock_;  // outlives guard_
    state::AiLearningLock::Guard guard_;
    ai_learning::AiFilterDraftAppliedEvent event_;
};

// The learning step of an apply, under the AppState lock once the settings are
// saved: when learning is on, the draft instance is the one the context names,
// the context's profile is the active one and that profile exists unarchived,
// builds the applied event and takes the store lock. None when nothing is to be
// recorded; the error of the event's checks or of a poisoned store lock. The
// apply drops errors (they are given for tests): learning never fails the
// user's action.
std::expected<std::optional<PendingLearningEvent>, std::string> prepare_applied_draft_learning(
    state::AppState& locked, const AppliedDraftLearning& applied);

}  // namespace commands
