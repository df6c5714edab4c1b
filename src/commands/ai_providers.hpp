#pragma once
// Desktop commands of the AI providers: list, save and delete a provider, store
// the per-job modes, and test a provider.
//
// Keys are read, written and deleted with the AppState lock released; a
// settings change is kept only when it was saved; "config-changed" follows
// every successful change, sent after the lock is released.
#include <string>
#include <string_view>

#include "ai/provider_call.hpp"
#include "ai/providers.hpp"
#include "commands/result.hpp"
#include "config/config.hpp"
#include "platform/app_handle.hpp"
#include "state/app_state.hpp"

namespace commands {

// The provider list, each hasSecret read afresh from the credential store.
Result list_ai_providers(const platform::AppHandle& app, const state::SharedState& shared);

// Saves one provider (a new one, or the one whose id the input names) and
// answers the whole list. The key, when given, goes to the credential store;
// the first provider becomes the default; every candidate review is reset.
// All or nothing: a failed save puts the stored key back as it was, and a key
// that must go (another endpoint, a new provider's account) is deleted only
// after the save; a failing credential store answers its error and nothing changes.
Result save_ai_provider(const platform::AppHandle& app, const state::SharedState& shared,
                        ai::SaveAiProviderInput input);

// Deletes the provider with the trimmed id, and its key once the settings are
// saved; answers the whole list. "Unknown AI provider." / "AI provider not found.".
Result delete_ai_provider(const platform::AppHandle& app, const state::SharedState& shared, std::string_view id);

// Stores the three job modes as given and answers them.
Result set_ai_assistant_job_modes(const platform::AppHandle& app, const state::SharedState& shared,
                                  const config::AiAssistantJobModes& modes);

// Tests the stored provider with that exact id (enabled or not) and answers its
// AiProviderHealth; a failed test is an answer with ok false, not a failure.
// Runs on the command pool: the provider call blocks.
Result test_ai_provider(const state::SharedState& shared, const ai::ProviderAccess& access,
                        const std::string& provider_id);

}  // namespace commands
