// Routes whose handlers are not built yet answer like a path the API does not
// serve. Each function is removed from here when its handler file lands.
#include "server/routes.hpp"

namespace server {

Response handle_source_status(const Context&, std::string_view, bool, const std::optional<std::string>& origin) {
    return not_found(origin);
}

}  // namespace server
