/*
 * Runs the two draft-producing AI jobs through one shared helper. Each job supplies its prompts
 * and error prefixes in a JobTexts, a reading lambda that turns an answer into a draft, and a
 * repair-prompt lambda built from the reading's failure. ask_with_one_repair makes the first
 * provider call and returns the first readable draft. Otherwise it makes one repair call and reads
 * that answer the same way. Both lambdas capture the job's request by reference, so they are used
 * only while the helper runs.
 */
#include "ai_control/ai_jobs.hpp"

#include <functional>
#include <string_view>


namespace ai_control {
namespace {

// The per-job wording: the first and repair system prompts, and the prefixes put before a failed
// repair call's sentence or a still-unreadable repaired answer's sentence.
struct JobTexts {
    std::string_view system_prompt;
    std::string_view repair_system_prompt;
    std::string_view repair_failed;   // followed by the repair call's sentence
    std::string_view still_invalid;   // followed by the repaired reading's sentence
};

// Turns a provider answer into a draft or a failure sentence. That sentence feeds the repair
// prompt after the first reading, and follows still_invalid after the second.
template <typename Draft>
using Reading = std::function<std::expected<Draft, std::string>(std::string_view answer)>;

// The first call, its reading, and at most one repair.
template <typename Draft>
std::expected<Draft, std::string> ask_with_one_repair(const ai::ProviderAccess& access,
                                                      const ai::AiProviderConfig& provider, const JobTexts& texts,
                                                      const std::string& user_prompt, const Reading<Draft>& read,
                                                      const std::function<std::string(std::string_view)>& repair_prompt) {
    auto answer = ai::call_provider_with_system_prompt_and_max_tokens(access, provider, texts.system_prompt,
                                                                      user_prompt, ai::kJobMaxTokens);
    // A failed first call is returned as it is, with no prefix and no second call.
    if (!answer) return std::unexpected(answer.error());
    auto first = read(*answer);
    if (first) return first;

    // The repair request is built only from the first reading's failure sentence; the first answer
    // itself is not passed on.
    auto repaired = ai::call_provider_with_system_prompt_and_max_tokens(
        access, provider, texts.repair_system_prompt, repair_prompt(first.error()), ai::kJobMaxTokens);
    if (!repaired) return std::unexpected(std::string(texts.repair_failed) + repaired.error());
    auto second = read(*repaired);
    if (!second) return std::unexpected(std::string(texts.still_invalid) + second.error());
    return second;
}

}  // namespace

std::expected<ai::AiGroupSelectionDraft, std::string> suggest_groups_with_provider_call(
    const ai::ProviderAccess& access, const ai::GroupSelectionRequest& request) {
    const JobTexts texts{ai::kGroupRankingSystemPrompt, ai::kGroupSelectionRepairSystemPrompt,
                         "AI group suggestion repair failed: ",
                         "AI group suggestions were invalid after one repair attempt: "};
    return ask_with_one_repair<ai::AiGroupSelectionDraft>(
        access, request.provider, texts, request.user_prompt,
        [&](std::string_view answer) {
            return ai::provider_group_selection_from_text(request.provider, request.goal, request.limit,
                                                          request.aliases, answer);
        },
        [&](std::string_view failure) { return ai::group_selection_repair_user_prompt(request, failure); });
}

std::expected<ai::AiSearchDraft, std::string> draft_search_profile_with_provider_call(
    const ai::ProviderAccess& access, const config::Config& settings, const ai::DraftAiSearchInput& input) {
    // A request that fails preparation ends the job before any provider call.
    auto request = ai::prepare_draft_request(settings, input);
    if (!request) return std::unexpected(request.error());
    const JobTexts texts{ai::kDraftingSystemPrompt, ai::kDraftRepairSystemPrompt, "AI draft repair failed: ",
                         "AI draft was invalid after one repair attempt: "};
    return ask_with_one_repair<ai::AiSearchDraft>(
        access, request->provider, texts, request->user_prompt,
        [&](std::string_view answer) {
            return ai::provider_draft_from_text(settings.groups, request->provider, request->goal,
                                                request->group_ids, answer);
        },
        [&](std::string_view failure) {
            return ai::draft_repair_user_prompt(request->goal, request->source_context, failure);
        });
}

}  // namespace ai_control
