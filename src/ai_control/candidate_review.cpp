/*
 * Runs one candidate review as three ordered steps: build the user prompt, make one provider call
 * with the review system prompt and kJobMaxTokens, then parse the answer for the input's alias.
 */
#include "ai_control/candidate_review.hpp"

namespace ai_control {

std::expected<ai::AiCandidateReviewResult, std::string> review_candidate(const ai::ProviderAccess& access,
                                                                         const config::AiProviderConfig& provider,
                                                                         const ai::CandidateReviewPromptInput& input) {
    auto prompt = ai::candidate_review_user_prompt(input);
    if (!prompt) return std::unexpected(prompt.error());
    auto answer = ai::call_provider_with_system_prompt_and_max_tokens(access, provider, ai::kCandidateReviewSystemPrompt,
                                                                      *prompt, ai::kJobMaxTokens);
    if (!answer) return std::unexpected(answer.error());
    // A parse failure becomes the review's failure, with no second call.
    return ai::parse_candidate_review_response(*answer, input.alias);
}

}  // namespace ai_control
