#pragma once
// Desktop commands of the AI drafts: suggesting groups for a goal, drafting a
// filter (both on the command pool: they call a provider) and applying a
// reviewed filter draft to the workspace.
#include <optional>
#include <string>

#include "ai/group_selection.hpp"
#include "ai/provider_call.hpp"
#include "ai/search_draft.hpp"
#include "commands/ai_learning.hpp"
#include "commands/result.hpp"
#include "kit/json.hpp"
#include "platform/app_handle.hpp"
#include "state/app_state.hpp"

namespace commands {

// The apply command's `input`: an object or the array of 1 to 3 members.
struct ApplyAiSearchDraftInput {
    ai::AiSearchDraft draft;
    std::optional<std::string> draft_instance_id;  // the page's id of the draft it shows
    // {draftId, draftProfileId, draftIntentText, originalFilterProfile}, or the
    // array of the four; only the learning step reads it.
    std::optional<AppliedDraftLearning::Context> learning_context;
};
std::expected<ApplyAiSearchDraftInput, std::string> read_apply_search_draft_input(const kit::json::Ordered& value);

// Prepares the request under the AppState lock, then asks the provider with
// the lock released; answers the AiGroupSelectionDraft.
Result suggest_ai_groups(const state::SharedState& shared, const ai::ProviderAccess& access,
                         const ai::SuggestAiGroupsInput& input);

// Copies the settings under the lock, then checks the request and asks the
// provider with the lock released; answers the AiSearchDraft.
Result draft_ai_search_profile(const state::SharedState& shared, const ai::ProviderAccess& access,
                               const ai::DraftAiSearchInput& input);

// Applies the draft and saves the settings as one all-or-nothing change: a
// failed save leaves no desired filter, queued command or audit record behind
// and answers the save's sentence. After a saved apply the learning event is
// built under the lock and written to the learning file once the lock is
// released; its outcome never changes the answer. A refused draft is an answer
// (success false), not a failure; "config-changed" and "runtime-status" follow both.
Result apply_ai_search_draft(const platform::AppHandle& app, const state::SharedState& shared,
                             ApplyAiSearchDraftInput input);

}  // namespace commands
