#pragma once
// The frame of the extension API: requests as the route handlers see them, the
// shared answer and body helpers, and the request handler that examines and
// routes every request (origin, pre-flight, token, pairing, routes).
//
// Nothing here depends on the HTTP library; server.cpp adapts it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json.hpp"
#include "platform/app_handle.hpp"
#include "state/app_state.hpp"

namespace source_history {
class SourceHistoryManager;
}

namespace server {

// The source-history handle passed on to the status-report route (null until
// the store is wired in).
using HistoryHandle = std::shared_ptr<source_history::SourceHistoryManager>;

// Ports tried by a start, in order, for a configured port.
using PortCandidates = std::function<std::vector<std::uint16_t>(std::uint16_t configured_port)>;

inline constexpr std::size_t kDefaultMaxConnections = 128;

// What the server and each of its request threads hold.
struct Context {
    platform::AppHandle app;
    state::SharedState shared;
    HistoryHandle history;
    // Connections open at once. At the cap a newcomer takes the place of the
    // connection that has waited longest for a request, once that one has
    // waited a moment; until then, or while every connection is being served,
    // newcomers wait in the listening socket's queue.
    std::size_t max_connections = kDefaultMaxConnections;
    // Empty: config::api_port_candidates. Tests inject their own list.
    PortCandidates port_candidates;
};

struct Header {
    std::string name;
    std::string value;
};

// A request body, read on demand and never all at once.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    // Appends the body to `out`, stopping once `max_bytes` bytes have been
    // appended. True when the body ended within the limit; false when reading
    // failed or was stopped at the limit.
    virtual bool read(std::size_t max_bytes, std::string& out) = 0;
};

struct Request {
    std::string method;
    std::string target;           // raw, with its query
    std::vector<Header> headers;  // in arrival order; values valid UTF-8, blanks around removed
    BodyReader* body = nullptr;   // null: no body

    // The value of the first header with this name (ASCII case ignored).
    const std::string* header(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::vector<Header> headers;
    std::string body;  // empty for 204
};

inline constexpr std::size_t kMaxBodyBytes = 65'536;
inline constexpr std::size_t kMaxPairingBodyBytes = 4'096;

// Status, the compact JSON text of `object` (keys in ascending byte order),
// Content-Type application/json and, for an extension origin, the echo header.
Response json_response(int status, const kit::json::Value& object, const std::optional<std::string>& origin);

// The body as text: at most 65,536 bytes of valid UTF-8; none when reading
// fails, the bytes are not valid UTF-8 or the body is longer.
std::optional<std::string> read_limited_body(Request& request);

// The value of query key `key` in `target` ("%23" -> "#", then "%40" -> "@"; nothing else decoded).
std::optional<std::string> query_value(std::string_view target, std::string_view key);

// True for "chrome-extension://..." and "moz-extension://..." (case-sensitive).
bool is_extension_origin(std::string_view origin);

// Examines, routes and answers one request.
Response handle_request(const Context& ctx, Request& request);

}  // namespace server
