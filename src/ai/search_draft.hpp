#pragma once
// The filter draft (`AiSearchDraft`): what the drafting job returns for the
// user to review, and what the page sends back to be applied. Here are its JSON
// forms, its validation against the workspace's groups (run again by the
// apply), and the pure parts of the drafting job: the command's input, the
// request checks, the prompts and the reading of one model answer. The provider
// calls are ai_control's (ai_control/ai_jobs.hpp).
//
// Prompts never carry a group's id, name or address: each selected group is an
// alias "source_1", "source_2", ... in request order with its slot number,
// standby flag, source kind and browser label.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/filter_profile.hpp"
#include "ai/providers.hpp"
#include "ai/recipe.hpp"
#include "config/config.hpp"
#include "kit/json.hpp"

namespace ai {

struct AiSearchDraft {
    std::string id;  // "draft_" and 32 hex digits
    std::string provider_id;
    std::string goal;
    std::string title;
    std::vector<std::string> group_ids;
    AiFilterProfile filter_profile;
    std::string confidence;  // "high", "medium" or "low" once validated
    std::string explanation;
    std::vector<std::string> warnings;
    std::optional<ai::AiRecipeRef> recipe_ref;
    std::optional<ai::AiRunModelMetadata> model_metadata;

    // {"id", "providerId", "goal", "title", "groupIds", "filterProfile",
    // "confidence", "explanation", "warnings", "recipeRef"?, "modelMetadata"?}:
    // the reply to the page and the form whose size the validation measures.
    kit::json::Ordered to_json() const;
};

// The draft as the page sends it back: an object (id, providerId, goal, title,
// filterProfile, confidence and explanation required; groupIds and warnings
// empty when missing; recipeRef and modelMetadata none when missing or null;
// other keys ignored) or the array of 8 to 11 members in field order.
std::expected<AiSearchDraft, std::string> read_search_draft(const kit::json::Ordered& value);

// Checks the draft against the configured groups and normalises it in place
// (terms, match mode, price texts, title, explanation, confidence, warnings).
// The first failing check's sentence; group ids are compared exactly.
std::expected<void, std::string> validate_ai_draft(const std::vector<config::Group>& groups, AiSearchDraft& draft);

// The drafting command's `input`: an object or the array
// [providerId, groupIds, goal].
struct DraftAiSearchInput {
    std::optional<std::string> provider_id;
    std::vector<std::string> group_ids;
    std::string goal;
};
std::expected<DraftAiSearchInput, std::string> read_draft_search_input(const kit::json::Ordered& value);

// A drafting request that passed its checks.
struct DraftRequest {
    AiProviderConfig provider;  // a copy of the chosen record
    std::string goal;           // trimmed
    // The request's ids, trimmed: the draft carries these, so that an id sent
    // with blanks around it does not fail the draft's validation.
    std::vector<std::string> group_ids;
    kit::json::Value source_context;  // one entry per group, in request order
    std::string user_prompt;          // compact JSON
};

// The request checks in order (goal, at least one group, each group: blank,
// repeated, unknown, not in a slot, no monitor target), then the provider
// choice; the first failure's sentence.
std::expected<DraftRequest, std::string> prepare_draft_request(const config::Config& settings,
                                                               const DraftAiSearchInput& input);

extern const std::string_view kDraftingSystemPrompt;
extern const std::string_view kDraftRepairSystemPrompt;

// The repair request: the output contract, the goal, the repair rules, the
// source context and the first reading's failure cut to 500 characters.
std::string draft_repair_user_prompt(std::string_view goal, const kit::json::Value& source_context,
                                     std::string_view failure);

// One model answer read into a validated draft with a new id, or the sentence
// of the first failure (the cut, "Provider returned invalid draft JSON: ...",
// "AI draft is too large.", "Provider draft shape is invalid: ..." or the
// validation's).
std::expected<AiSearchDraft, std::string> provider_draft_from_text(const std::vector<config::Group>& groups,
                                                                   const AiProviderConfig& provider,
                                                                   std::string_view goal,
                                                                   const std::vector<std::string>& group_ids,
                                                                   std::string_view answer);

}  // namespace ai
