#pragma once
// The two AI jobs that ask a provider for a draft: group suggestion and filter
// drafting. Each asks once and, when the answer cannot be read (or, for a
// filter, fails validation), asks once more with a repair request that carries
// the reading's failure but not the answer itself; never a third time. A
// failed first call ends the job with the call's sentence unchanged.
//
// They block for up to two provider timeouts: run them on the command pool with
// no lock held, on a copy of what they need.
#include <expected>
#include <string>

#include "ai/group_selection.hpp"
#include "ai/provider_call.hpp"
#include "ai/search_draft.hpp"
#include "config/config.hpp"

namespace ai_control {

// Repair failures: "AI group suggestion repair failed: {call's sentence}",
// "AI group suggestions were invalid after one repair attempt: {reading's}".
std::expected<ai::AiGroupSelectionDraft, std::string> suggest_groups_with_provider_call(
    const ai::ProviderAccess& access, const ai::GroupSelectionRequest& request);

// Checks the request against `settings` (a copy), then asks. Repair failures:
// "AI draft repair failed: {call's sentence}", "AI draft was invalid after one
// repair attempt: {reading's}".
std::expected<ai::AiSearchDraft, std::string> draft_search_profile_with_provider_call(
    const ai::ProviderAccess& access, const config::Config& settings, const ai::DraftAiSearchInput& input);

}  // namespace ai_control
