#pragma once
// Pairing, the pairing token and the local API server.
#include <cstdint>
#include <string>

#include "commands/result.hpp"
#include "platform/app_handle.hpp"
#include "server/server.hpp"
#include "state/app_state.hpp"

namespace commands {

// Approves the pending request with this id; the snapshot, or the expiry sentence.
Result approve_pairing(const platform::AppHandle& app, const state::SharedState& shared, const std::string& id);

// Drops the pending request when it has this id; the snapshot either way.
Result deny_pairing(const platform::AppHandle& app, const state::SharedState& shared, const std::string& id);

// A new pairing token (in force at once); the settings.
Result regenerate_token(const platform::AppHandle& app, const state::SharedState& shared);

// Restarts the server with `port` as the configured port; the settings. A
// failed start is not a failure of the command: the status shows it. When the
// bound port cannot be saved, the server keeps running on it and the status
// and "api-server-status" say so, but the settings keep their port and the
// command answers the save's error.
Result set_api_port(const server::Context& ctx, server::ServerSlot& slot, std::uint16_t port);

// Restarts the server with the configured port; JSON null. A bound port that
// differs from the configured one is saved as `set_api_port` saves it.
Result restart_api_server(const server::Context& ctx, server::ServerSlot& slot);

}  // namespace commands
