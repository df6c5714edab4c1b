// Routes whose handlers are not built yet answer like a path the API does not
// serve. Each function is removed from here when its handler file lands.
#include "server/routes.hpp"

namespace server {

Response handle_command_poll(const Context&, std::string_view, const std::optional<std::string>& origin) {
    return not_found(origin);
}

Response handle_command_result(const Context&, std::string_view, const std::optional<std::string>& origin) {
    return not_found(origin);
}

}  // namespace server
