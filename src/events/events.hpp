#pragma once
// The three interface events. Each emitter takes the AppState lock itself
// (callers release theirs first), builds the payload under it, hands it to the
// shell and releases the lock; a poisoned lock sends nothing.
#include <optional>
#include <string>

#include "platform/app_handle.hpp"
#include "state/app_state.hpp"

namespace events {

inline constexpr const char* kConfigChanged = "config-changed";
inline constexpr const char* kRuntimeStatus = "runtime-status";
inline constexpr const char* kApiServerStatus = "api-server-status";

// Credential-store service of AI provider keys (account: the provider id).
inline constexpr const char* kProviderSecretService = "Tallowby Deskwright AI";

// The stored key of a provider when it is neither empty nor white space only;
// nothing when absent, blank or unreadable.
std::optional<std::string> load_provider_secret(platform::SecretStore& secrets, const std::string& provider_id);

// "config-changed": the whole settings record, each provider's hasSecret read afresh.
void emit_config_changed(const platform::AppHandle& app, const state::SharedState& shared);
// "runtime-status": a fresh RuntimeSnapshot.
void emit_runtime_status(const platform::AppHandle& app, const state::SharedState& shared);
// "api-server-status": the ApiServerStatus.
void emit_api_server_status(const platform::AppHandle& app, const state::SharedState& shared);

}  // namespace events
