// Examining and routing one request of the extension API, in a fixed order:
// origin, pre-flight, token, pairing routes, token check, routes.
#include <openssl/crypto.h>

#include <string>

#include "events/events.hpp"
#include "kit/text.hpp"
#include "server/http.hpp"
#include "server/routes.hpp"

namespace server {
namespace {

using kit::json::Value;

constexpr std::string_view kPairPath = "/local/v1/pair";
constexpr std::string_view kPairPollPrefix = "/local/v1/pair/";
constexpr std::string_view kAppName = "deskwright";
constexpr std::string_view kAppVersion = "0.1.0";

Value error_body(std::string_view message) { return Value{{"error", std::string(message)}}; }

// Equal only when both are the same length and the same bytes; the time taken
// does not depend on where they differ.
bool token_matches(const std::string& expected, const std::optional<std::string>& provided) {
    // An empty expected token never matches, so while no pairing token is set, or the state lock
    // fails in expected_token, every route behind the check answers 401. A length mismatch returns
    // before any byte is compared.
    if (expected.empty() || !provided || provided->size() != expected.size()) return false;
    return CRYPTO_memcmp(expected.data(), provided->data(), expected.size()) == 0;
}

std::string expected_token(const Context& ctx) {
    auto guard = ctx.shared->lock();
    // A failed lock gives an empty token, which token_matches always refuses.
    if (!guard) return {};
    return (*guard)->config.pairing_token;
}

std::optional<std::string> provided_token(const Request& request) {
    // X-Tallowby-Token wins when both headers are present. Authorization counts only with the
    // exact prefix "Bearer ": "Bearer abc" gives "abc", while "bearer abc" gives no token.
    if (const std::string* value = request.header("X-Tallowby-Token")) return *value;
    if (const std::string* auth = request.header("Authorization")) {
        constexpr std::string_view kBearer = "Bearer ";
        if (auth->size() >= kBearer.size() && std::string_view(*auth).substr(0, kBearer.size()) == kBearer)
            return auth->substr(kBearer.size());
    }
    return std::nullopt;
}

Response preflight(const std::optional<std::string>& origin) {
    Response r;
    r.status = 204;
    // Without an extension origin the 204 carries no CORS headers, so a browser will not let a
    // page's request follow.
    if (origin) {
        r.headers.push_back({"Access-Control-Allow-Origin", *origin});
        r.headers.push_back({"Access-Control-Allow-Headers", "Content-Type, X-Tallowby-Token, Authorization"});
        r.headers.push_back({"Access-Control-Allow-Methods", "GET, POST, OPTIONS"});
    }
    return r;
}

// The "name" of a pairing request body when it is a JSON object holding a string there.
std::string pairing_name(Request& request) {
    std::string text;
    // At most 4,096 bytes are read. A longer body is cut and then usually fails to parse, which
    // leaves the name empty.
    if (request.body) request.body->read(kMaxPairingBodyBytes, text);  // failures ignored: what was read is used
    // Bad UTF-8 or JSON gives an empty name, but pairing still starts.
    if (!kit::text::is_valid_utf8(text)) return {};
    auto doc = kit::json::parse(text);
    if (!doc || !doc->value.is_object()) return {};
    auto it = doc->value.find("name");
    if (it == doc->value.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

Response pairing_start(const Context& ctx, Request& request, const std::optional<std::string>& origin) {
    // With no origin there is no echo header on this 403.
    if (!origin) return json_response(403, error_body("pairing requires a browser extension origin"), std::nullopt);
    const std::string name = pairing_name(request);
    std::string id;
    {
        // The guard lives only in this block, so emit_runtime_status runs without the state lock
        // held.
        auto guard = ctx.shared->lock();
        if (!guard) return json_response(500, error_body("state unavailable"), origin);
        id = (*guard)->start_pairing(name, *origin);
    }
    events::emit_runtime_status(ctx.app, ctx.shared);
    return json_response(200, Value{{"ok", true}, {"pairingId", id}, {"status", "pending"}}, origin);
}

Response pairing_poll(const Context& ctx, std::string_view id, const std::optional<std::string>& origin) {
    state::PairingPoll poll;
    {
        auto guard = ctx.shared->lock();
        if (!guard) return json_response(500, error_body("state unavailable"), origin);
        poll = (*guard)->poll_pairing(id);
    }
    // Gone, and any kind not listed, falls through to the 404 below.
    switch (poll.kind) {
        case state::PairingPoll::Kind::Pending: return json_response(200, Value{{"status", "pending"}}, origin);
        case state::PairingPoll::Kind::Approved:
            events::emit_runtime_status(ctx.app, ctx.shared);
            return json_response(200, Value{{"status", "approved"}, {"token", poll.token}}, origin);
        case state::PairingPoll::Kind::Gone: break;
    }
    return json_response(404, Value{{"status", "gone"}}, origin);
}

Response health(const Context& ctx, const std::optional<std::string>& origin) {
    std::uint16_t port = 0;
    // If the lock fails, the port is reported as 0.
    if (auto guard = ctx.shared->lock()) port = (*guard)->runtime.api_server.port;
    return json_response(
        200, Value{{"app", kAppName}, {"ok", true}, {"port", port}, {"version", kAppVersion}}, origin);
}

Response body_error(const std::optional<std::string>& origin) {
    return json_response(400, error_body("body too large or unreadable"), origin);
}

}  // namespace

// Linear scan that returns the first match. "origin" and "ORIGIN" both find an "Origin" header.
const std::string* Request::header(std::string_view name) const {
    for (const auto& h : headers)
        if (kit::text::iequals_ascii(h.name, name)) return &h.value;
    return nullptr;
}

bool is_extension_origin(std::string_view origin) {
    return origin.starts_with("chrome-extension://") || origin.starts_with("moz-extension://");
}

Response json_response(int status, const Value& object, const std::optional<std::string>& origin) {
    Response r;
    r.status = status;
    r.body = kit::json::dump(object);
    r.headers.push_back({"Content-Type", "application/json"});
    if (origin) r.headers.push_back({"Access-Control-Allow-Origin", *origin});
    return r;
}

Response not_found(const std::optional<std::string>& origin) {
    return json_response(404, error_body("not found"), origin);
}

std::optional<std::string> read_limited_body(Request& request) {
    std::string text;
    // With no body the route gets an empty text rather than an error.
    if (!request.body) return text;
    // One byte past the limit tells a body of exactly 65,536 bytes from a longer one.
    const bool ended = request.body->read(kMaxBodyBytes + 1, text);
    // A body of exactly 65,536 bytes ends within the 65,537 asked for and is kept. One of 65,537
    // bytes or more exceeds kMaxBodyBytes. A failed read reports not ended, so it is refused as
    // well.
    if (text.size() > kMaxBodyBytes || !ended) return std::nullopt;
    if (!kit::text::is_valid_utf8(text)) return std::nullopt;
    return text;
}

// Only the first piece whose name equals `key` counts, and names are not decoded. A key without
// "=" gives an empty value, and a target without "?" gives none. Example: "/x?a=1&b=%40%23" with
// key "b" gives "@#".
std::optional<std::string> query_value(std::string_view target, std::string_view key) {
    const auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(q + 1);
    while (true) {
        const auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        const auto eq = piece.find('=');
        std::string_view name = piece.substr(0, eq);
        if (name == key) {
            std::string value(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
            // Each pass rebuilds the whole value for one escape: "%40%23" becomes "%40#" after the
            // first pass and "@#" after the second.
            for (auto [from, to] : {std::pair{std::string_view("%23"), '#'}, std::pair{std::string_view("%40"), '@'}}) {
                std::string out;
                std::size_t pos = 0;
                for (auto hit = value.find(from); hit != std::string::npos; hit = value.find(from, pos)) {
                    out.append(value, pos, hit - pos);
                    out += to;
                    pos = hit + from.size();
                }
                out.append(value, pos);
                value = std::move(out);
            }
            return value;
        }
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

Response handle_request(const Context& ctx, Request& request) {
    std::optional<std::string> origin;
    if (const std::string* value = request.header("Origin"); value && is_extension_origin(*value)) origin = *value;

    // Pre-flight is answered for any path, before the token is looked at.
    if (request.method == "OPTIONS") return preflight(origin);

    const std::string expected = expected_token(ctx);
    const std::optional<std::string> provided = provided_token(request);

    const std::string_view target = request.target;
    // Path is the target without its query. "/local/v1/commands?wait=1" routes as
    // "/local/v1/commands".
    const std::string_view path = target.substr(0, target.find('?'));
    const std::string& method = request.method;

    // The pairing routes need no token. The exact path starts pairing, while "/local/v1/pair/abc"
    // polls id "abc". A wrong method gives 404, not 405.
    if (path == kPairPath) return method == "POST" ? pairing_start(ctx, request, origin) : not_found(origin);
    if (path.starts_with(kPairPollPrefix))
        return method == "GET" ? pairing_poll(ctx, path.substr(kPairPollPrefix.size()), origin) : not_found(origin);

    // Without the right token every other request gets 401, unknown paths included, so 404 only
    // reaches callers with a valid token.
    if (!token_matches(expected, provided)) return json_response(401, error_body("unauthorized"), origin);

    if (method == "GET") {
        if (path == "/local/v1/health") return health(ctx, origin);
        if (path == "/local/v1/commands") return handle_command_poll(ctx, target, origin);
    } else if (method == "POST") {
        // Source status and heartbeat share a handler; the flag tells them apart.
        const bool source_status = path == "/local/v1/source-status";
        const bool heartbeat = path == "/local/v1/window-heartbeat";
        const bool result = path == "/local/v1/command-results";
        if (source_status || heartbeat || result) {
            auto body = read_limited_body(request);
            // An oversized, unreadable or non-UTF-8 body is refused with 400 before any route
            // handler runs.
            if (!body) return body_error(origin);
            if (result) return handle_command_result(ctx, *body, origin);
            return handle_source_status(ctx, *body, source_status, origin);
        }
    }
    return not_found(origin);
}

}  // namespace server
