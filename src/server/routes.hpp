#pragma once
// The routes behind the pairing token that the frame hands over to their own
// handlers. Each is one function; the frame has already checked the token and,
// for the POST routes, read the body (valid UTF-8, at most 65,536 bytes).
#include <optional>
#include <string>
#include <string_view>

#include "server/http.hpp"

namespace server {

// GET /local/v1/commands: the command long poll (the whole target, with its query).
Response handle_command_poll(const Context& ctx, std::string_view target, const std::optional<std::string>& origin);

// POST /local/v1/command-results.
Response handle_command_result(const Context& ctx, std::string_view body, const std::optional<std::string>& origin);

// POST /local/v1/source-status (is_source_status true) and POST /local/v1/window-heartbeat (false).
Response handle_source_status(const Context& ctx, std::string_view body, bool is_source_status,
                              const std::optional<std::string>& origin);

// The answer of a path the API does not serve: 404 {"error":"not found"}.
Response not_found(const std::optional<std::string>& origin);

}  // namespace server
