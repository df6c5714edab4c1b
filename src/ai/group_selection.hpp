#pragma once
// Group suggestion: which of the workspace's Telegram groups suit a goal. Here
// are the command's input, the request prepared under the AppState lock, the
// prompts and the strict reading of one model answer into the draft the page
// shows. The provider calls are ai_control's (ai_control/ai_jobs.hpp).
//
// Prompts name each included slot's group by an alias "source_{n}", n being
// the slot's 1-based position in the slot list (every slot counts, included or
// not), with its name only through `safe_prompt_label`; never an id, an
// address or a monitor target. The model answers in aliases, which the reading
// maps back to group ids.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/providers.hpp"
#include "ai/recipe.hpp"
#include "kit/json.hpp"
#include "state/app_state.hpp"

namespace ai {

inline constexpr std::size_t kDefaultSuggestions = 8;
inline constexpr std::size_t kMaxSuggestions = 20;
inline constexpr std::size_t kMaxSuggestionReasonChars = 220;

// The suggestion command's `input`: an object or the array
// [providerId, goal, maxSuggestions?].
struct SuggestAiGroupsInput {
    std::optional<std::string> provider_id;
    std::string goal;
    std::optional<std::uint64_t> max_suggestions;  // none or 0: 8; at most 20 is used
};
std::expected<SuggestAiGroupsInput, std::string> read_suggest_groups_input(const kit::json::Ordered& value);

struct AiGroupSuggestion {
    std::string group_id;  // the real id, never the alias
    std::uint8_t score = 0;
    std::string relevance;  // "high", "medium" or "low"
    std::string reason;
};

struct AiGroupSelectionDraft {
    std::string id;  // "group_selection_" and 32 hex digits
    std::string provider_id;
    std::string goal;
    std::vector<AiGroupSuggestion> suggestions;  // in answer order
    std::vector<std::string> warnings;          // at most 10
    std::optional<ai::AiRecipeRef> recipe_ref;
    std::optional<ai::AiRunModelMetadata> model_metadata;

    // {"id", "providerId", "goal", "suggestions": [{"groupId", "score",
    // "relevance", "reason"}], "warnings", "recipeRef"?, "modelMetadata"?}.
    kit::json::Ordered to_json() const;
};

// One command's request; the aliases mean nothing outside it.
struct GroupSelectionRequest {
    AiProviderConfig provider;  // a copy of the chosen record
    std::string goal;           // trimmed
    std::size_t limit = kDefaultSuggestions;
    std::map<std::string, std::string> aliases;  // alias -> group id
    kit::json::Value workspace_sources;          // in slot-list order
    std::string user_prompt;                     // compact JSON
};

// Reads the slots, groups, heartbeats and launches of `state` (under its lock,
// read only) and chooses the provider. The first failure's sentence: the goal's,
// "Add at least one Telegram group before asking AI to suggest groups." (no
// slot), "Add at least one valid Telegram group before asking AI to suggest
// groups." (no slot holds a Telegram group), or the provider choice's.
std::expected<GroupSelectionRequest, std::string> prepare_group_selection_request(
    const state::AppState& state, const std::optional<std::string>& provider_id, std::string_view goal,
    std::optional<std::uint64_t> max_suggestions);

extern const std::string_view kGroupRankingSystemPrompt;
extern const std::string_view kGroupSelectionRepairSystemPrompt;

// The repair request: the contract, the goal, the limit, the repair rules, the
// workspace sources and the first reading's failure cut to 500 characters.
std::string group_selection_repair_user_prompt(const GroupSelectionRequest& request, std::string_view failure);

// One model answer read into a draft with a new id: suggestions whose alias is
// unknown (matched exactly after trimming), whose relevance is no grade, or
// whose group was already suggested are ignored and noted by a warning; one
// that yields nothing at all gets its own warning. The sentence of the first
// failure: the cut's, "Provider returned invalid group suggestion JSON: ...",
// "AI group suggestions are too large." or "Provider group suggestion shape is
// invalid: ...".
std::expected<AiGroupSelectionDraft, std::string> provider_group_selection_from_text(
    const AiProviderConfig& provider, std::string_view goal, std::size_t limit,
    const std::map<std::string, std::string>& aliases, std::string_view answer);

}  // namespace ai
