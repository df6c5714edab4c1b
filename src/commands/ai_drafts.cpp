/*
 * Reads the apply-draft input from JSON and runs the three AI-draft commands against the shared
 * AppState. The two provider commands copy what they need while holding the AppState lock, inside
 * an immediately invoked lambda, so the guard is gone before run_ai_blocking makes the provider
 * call. The apply command applies the draft and saves it in one change_settings callback, and
 * prepares an optional learning event while the lock is still held. After the lock is released it
 * writes that event, then emits the config and status events.
 */
#include "commands/ai_drafts.hpp"

#include <optional>
#include <utility>

#include "ai/record_reader.hpp"
#include "ai_control/ai_jobs.hpp"
#include "ai_control/draft_apply.hpp"
#include "commands/run_ai_blocking.hpp"
#include "events/events.hpp"

namespace commands {
namespace {

using kit::json::Ordered;

// All four fields are read before the reader's recorded error is checked once, so a bad field
// anywhere yields that error rather than a partial Context.
std::expected<AppliedDraftLearning::Context, std::string> read_learning_context(const Ordered& value) {
    ai::RecordReader r(value, "AiApplyLearningContext",
                       {"draftId", "draftProfileId", "draftIntentText", "originalFilterProfile"}, 4);
    AppliedDraftLearning::Context c;
    c.draft_id = r.text("draftId");
    c.draft_profile_id = r.text("draftProfileId");
    c.draft_intent_text = r.text("draftIntentText");
    c.original_filter_profile = r.record("originalFilterProfile", ai::read_filter_profile);
    if (r.error()) return std::unexpected(*r.error());
    return c;
}

}  // namespace

std::expected<ApplyAiSearchDraftInput, std::string> read_apply_search_draft_input(const Ordered& value) {
    // draft is read as a record, while draftInstanceId and learningContext may be absent and then
    // stay nullopt.
    ai::RecordReader r(value, "ApplyAiSearchDraftInput", {"draft", "draftInstanceId", "learningContext"}, 1);
    ApplyAiSearchDraftInput in;
    in.draft = r.record("draft", ai::read_search_draft);
    in.draft_instance_id = r.optional_text("draftInstanceId");
    in.learning_context = r.optional_record("learningContext", read_learning_context);
    if (r.error()) return std::unexpected(*r.error());
    return in;
}

Result suggest_ai_groups(const state::SharedState& shared, const ai::ProviderAccess& access,
                         const ai::SuggestAiGroupsInput& input) {
    // The return type is spelled out because the lambda returns both a lock error and the prepared
    // request; the guard dies when the lambda returns.
    std::expected<ai::GroupSelectionRequest, std::string> request = [&] {
        auto guard = shared->lock();
        if (!guard) return std::expected<ai::GroupSelectionRequest, std::string>(std::unexpect, guard.error());
        return ai::prepare_group_selection_request(**guard, input.provider_id, input.goal, input.max_suggestions);
    }();
    if (!request) return std::unexpected(request.error());
    return run_ai_blocking("AI group suggestion task", [&]() -> Result {
        auto draft = ai_control::suggest_groups_with_provider_call(access, *request);
        if (!draft) return std::unexpected(draft.error());
        return draft->to_json();
    });
}

Result draft_ai_search_profile(const state::SharedState& shared, const ai::ProviderAccess& access,
                               const ai::DraftAiSearchInput& input) {
    std::expected<config::Config, std::string> settings = [&] {
        auto guard = shared->lock();
        if (!guard) return std::expected<config::Config, std::string>(std::unexpect, guard.error());
        // A copy of the whole Config, so the provider call works on a snapshot that later settings
        // changes cannot alter.
        return std::expected<config::Config, std::string>((*guard)->config);
    }();
    if (!settings) return std::unexpected(settings.error());
    return run_ai_blocking("AI draft task", [&]() -> Result {
        auto draft = ai_control::draft_search_profile_with_provider_call(access, *settings, input);
        if (!draft) return std::unexpected(draft.error());
        return draft->to_json();
    });
}

Result apply_ai_search_draft(const platform::AppHandle& app, const state::SharedState& shared,
                             ApplyAiSearchDraftInput input) {
    // What the learning step needs of the input, as the page sent it.
    AppliedDraftLearning learning;
    // These are taken before the draft is moved into apply_search_draft inside the callback below,
    // which is why confidence is read here rather than after the apply.
    learning.draft_instance_id = std::move(input.draft_instance_id);
    learning.context = std::move(input.learning_context);
    learning.draft_confidence = input.draft.confidence;

    ai_control::AiApplyResult result;
    std::optional<PendingLearningEvent> learning_event;
    {
        auto guard = shared->lock();
        if (!guard) return std::unexpected(guard.error());
        state::AppState& s = **guard;
        // When the callback returns an error nothing is saved, so a refused draft leaves no trace
        // in the settings.
        auto saved = s.change_settings([&](state::AppState& locked) -> std::expected<void, std::string> {
            result = ai_control::apply_search_draft(locked, std::move(input.draft));
            // A refused draft changed nothing worth keeping and saves nothing.
            if (!result.success) return std::unexpected(result.rejected_reason.value_or(std::string()));
            return {};
        });
        // A refused draft also makes saved an error, but that case must fall through. For example,
        // success false yields saved as an error, no early return, the events are emitted and the
        // answer is result.to_json() with success false.
        if (result.success && !saved) return std::unexpected(saved.error());
        if (result.success) {
            // The profile falls back to an empty AiFilterProfile when the result carries none.
            learning.applied_profile = result.applied_profile.value_or(config::AiFilterProfile{});
            learning.applied_group_ids = result.applied_group_ids;
            // Recording never fails the user's action.
            if (auto pending = prepare_applied_draft_learning(s, learning); pending && *pending)
                learning_event.emplace(std::move(**pending));
        }
    }
    // The learning file is written with the AppState lock released, and before
    // the events: their emitters take AppState, never under the store lock.
    if (learning_event) (void)std::move(*learning_event).write();
    // These run for refused drafts as well as applied ones, after the learning write.
    events::emit_config_changed(app, shared);
    events::emit_runtime_status(app, shared);
    return result.to_json();
}

}  // namespace commands
