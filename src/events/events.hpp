#pragma once
// The three interface events. Each emitter takes the AppState lock itself
// (callers release theirs first), builds the payload under it, hands it to the
// shell and releases the lock; a poisoned lock sends nothing.
#include <string>

#include "platform/app_handle.hpp"
#include "state/app_state.hpp"

namespace events {

inline constexpr const char* kConfigChanged = "config-changed";
inline constexpr const char* kRuntimeStatus = "runtime-status";
inline constexpr const char* kApiServerStatus = "api-server-status";

// "config-changed": the whole settings record, each provider's hasSecret read
// afresh from the credential store after the lock is released.
void emit_config_changed(const platform::AppHandle& app, const state::SharedState& shared);
// "runtime-status": a fresh RuntimeSnapshot.
void emit_runtime_status(const platform::AppHandle& app, const state::SharedState& shared);
// "api-server-status": the ApiServerStatus.
void emit_api_server_status(const platform::AppHandle& app, const state::SharedState& shared);

}  // namespace events
