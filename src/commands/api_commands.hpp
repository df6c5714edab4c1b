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
// failed start is not a failure of the command: the status shows it.
Result set_api_port(const server::Context& ctx, server::ServerSlot& slot, std::uint16_t port);

// Restarts the server with the configured port; JSON null.
Result restart_api_server(const server::Context& ctx, server::ServerSlot& slot);

}  // namespace commands
