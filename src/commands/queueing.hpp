#pragma once
// Queueing helper commands for the browser extension from the interface: term
// commands for a group (or all groups) and commands for one extension instance.
#include <optional>
#include <string>

#include "commands/result.hpp"
#include "platform/app_handle.hpp"
#include "state/app_state.hpp"

namespace commands {

// "start_monitoring" first opens the target's slot when it has neither a fresh
// heartbeat nor a recent launch. The snapshot.
Result queue_term_command(const platform::AppHandle& app, const state::SharedState& shared, const std::string& kind,
                          const std::string& value, const std::optional<std::string>& target);

// The snapshot.
Result queue_extension_command(const platform::AppHandle& app, const state::SharedState& shared,
                               const std::string& instance_id, const std::string& kind, const std::string& value);

}  // namespace commands
