#pragma once
// The candidate review call: one provider request for one captured post, its
// answer read strictly into a verdict (ai/candidate_review.hpp). A bad answer
// is a failed review; nothing is repaired, retried or stored here.
//
// Blocks for the provider call: run it with no lock held (the review worker
// calls it from its own thread).
#include <expected>
#include <string>

#include "ai/candidate_review.hpp"
#include "ai/provider_call.hpp"

namespace ai_control {

// The user prompt (its failures come before any network use), the provider
// call with the review's system prompt and a limit of 1200 tokens (its
// sentence unchanged on failure), then the answer read for the input's alias.
std::expected<ai::AiCandidateReviewResult, std::string> review_candidate(const ai::ProviderAccess& access,
                                                                         const config::AiProviderConfig& provider,
                                                                         const ai::CandidateReviewPromptInput& input);

}  // namespace ai_control
