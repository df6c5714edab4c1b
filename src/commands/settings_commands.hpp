#pragma once
// Reading the settings and the runtime picture.
#include "commands/result.hpp"
#include "platform/app_handle.hpp"
#include "state/app_state.hpp"

namespace commands {

// The settings, each AI provider's hasSecret read from the credential store
// after the lock is released.
Result get_config(const platform::AppHandle& app, const state::SharedState& shared);

// A fresh RuntimeSnapshot.
Result get_runtime_status(const state::SharedState& shared);

}  // namespace commands
