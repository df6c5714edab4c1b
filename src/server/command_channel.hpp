#pragma once
// The command channel's own rules (its two route handlers are declared with the
// other routes in server/routes.hpp).
#include <cstdint>
#include <optional>
#include <string>

namespace server {

// How long a command poll waits for a command: the `waitMs` query value as an
// unsigned decimal number with an optional "+", capped at 25,000 ms; 25,000 ms
// when the key is absent or its value is anything else.
std::uint64_t poll_wait_ms(const std::optional<std::string>& value);

}  // namespace server
