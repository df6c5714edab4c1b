// The extension API over real HTTP on 127.0.0.1 (a free port of the system's
// choosing, so these run in parallel with everything else).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "server/server.hpp"
#include "support/loopback.hpp"

namespace {

using kit::json::Ordered;
using loopback::request;

// Every authenticated request below sends this exact value; the table cases cut it to 31
// characters or add a 32nd to check that a prefix or an extension never matches.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr const char* kExt = "chrome-extension://abcdefghijklmnop";

class ApiServerTest : public ::testing::Test {
protected:
    // Records emitted events, so a test can check what the server reported and in what order.
    platform::RecordingEventSink events;
    platform::MemorySecretStore secrets;
    // The state begins from a config whose only change is the pairing token, so the token checks
    // below match this constant.
    state::SharedState shared = state::make_shared_state("/nonexistent/config.json", "/nonexistent/l.json", [] {
        config::Config c;
        c.pairing_token = kToken;
        return c;
    }());
    // Holds the running server for shutdown; it stays empty if start failed, and SetUp has then
    // already stopped the test.
    std::optional<server::ServerStart> started;
    std::uint16_t port = 0;

    void SetUp() override {
        // Port 0 lets the system choose a free port, and the chosen port is read back from the
        // start result.
        auto s = server::start(server::Context{{events, secrets}, shared, nullptr, server::kDefaultMaxConnections, {}}, 0);
        ASSERT_TRUE(s.has_value()) << s.error();
        port = s->port;
        started.emplace(std::move(*s));
        // Marks the API server as running on this port in the shared runtime state; if the lock
        // yields nothing, the step is skipped.
        if (auto g = shared->lock()) (*g)->runtime.api_server = {true, port, std::nullopt};
    }

    // A failed exchange is reported but returns a default Reply, so the remaining checks in a test
    // still run and fail on their own.
    loopback::Reply send(const std::string& raw, bool head = false) {
        auto reply = loopback::exchange(port, raw, head);
        EXPECT_TRUE(reply.has_value()) << raw.substr(0, 200);
        return reply.value_or(loopback::Reply{});
    }
    loopback::Reply get(const std::string& target, const std::vector<std::string>& headers = {}) {
        return send(request("GET", target, headers));
    }
    loopback::Reply post(const std::string& target, const std::string& body, const std::vector<std::string>& headers = {}) {
        return send(request("POST", target, headers, body));
    }
    std::string health_body() const {
        // The expected health answer byte for byte, keys in alphabetical order, with the port of
        // this run filled in.
        return R"({"app":"deskwright","ok":true,"port":)" + std::to_string(port) + R"(,"version":"0.1.0"})";
    }
    // Used after hostile input to show that the state was not poisoned and that a normal
    // authenticated request still succeeds.
    void expect_healthy() {
        EXPECT_FALSE(shared->is_poisoned());
        EXPECT_EQ(get("/local/v1/health", {std::string("X-Tallowby-Token: ") + kToken}).status, 200);
    }
};

// Header names match in any case and values are trimmed of spaces, but the Bearer scheme is
// case-sensitive and takes exactly one space. When X-Tallowby-Token is present it decides alone,
// even when empty; with two copies the first one counts.
TEST_F(ApiServerTest, TokenMatrix) {
    const std::string t = kToken;
    struct Case {
        std::vector<std::string> headers;
        int status;
    };
    const Case cases[] = {
        {{}, 401},
        {{"X-Tallowby-Token: " + t}, 200},
        {{"x-tallowby-token: " + t}, 200},
        {{"X-Tallowby-Token:    " + t + "  "}, 200},
        {{"Authorization: Bearer " + t}, 200},
        {{"authorization: Bearer " + t}, 200},
        {{"Authorization: bearer " + t}, 401},
        {{"Authorization: Bearer  " + t}, 401},
        {{"Authorization: Bearer"}, 401},
        {{"Authorization: " + t}, 401},
        {{"X-Tallowby-Token: wrong", "Authorization: Bearer " + t}, 401},
        // An empty X header is still the provided token: a right bearer token does not rescue it.
        {{"X-Tallowby-Token:", "Authorization: Bearer " + t}, 401},
        {{"X-Tallowby-Token:   ", "Authorization: Bearer " + t}, 401},
        {{"X-Tallowby-Token:"}, 401},
        // Header values are compared as sent, never percent-decoded.
        {{"X-Tallowby-Token: %30" + t.substr(1)}, 401},
        {{"Authorization: Bearer %30" + t.substr(1)}, 401},
        {{"X-Tallowby-Token: " + t.substr(0, 31)}, 401},
        {{"X-Tallowby-Token: " + t + "0"}, 401},
        {{"X-Tallowby-Token: " + t.substr(0, 30) + "\xff\xfe"}, 401},
        {{"X-Tallowby-Token: " + t, "X-Tallowby-Token: wrong"}, 200},
    };
    for (const auto& c : cases) {
        auto reply = get("/local/v1/health", c.headers);
        // Only the first header is printed, which is enough to tell the cases apart.
        EXPECT_EQ(reply.status, c.status) << (c.headers.empty() ? "(none)" : c.headers[0]);
        // A refusal always has the same body, whatever was wrong with the token.
        EXPECT_EQ(reply.body, c.status == 200 ? health_body() : R"({"error":"unauthorized"})");
    }
    // Paths compare exactly once the token passes.
    for (const std::string path : {"/local/v1/health/", "/LOCAL/V1/HEALTH", "/local/v1/healthz", "/"}) {
        // With the token, a trailing slash, other letter case, a suffix, or the root are all not
        // found; without it they are 401, so the token is checked before the route.
        EXPECT_EQ(get(path, {"X-Tallowby-Token: " + t}).body, R"({"error":"not found"})") << path;
        EXPECT_EQ(get(path).status, 401) << path;
    }
    // The query string is dropped before the path is compared.
    EXPECT_EQ(get("/local/v1/health?x=1", {"X-Tallowby-Token: " + t}).status, 200);
}

// An empty configured token never matches, not even an empty header or a Bearer value with nothing
// after it.
TEST_F(ApiServerTest, AnEmptySettingsTokenRefusesEvenAnEmptyHeader) {
    if (auto g = shared->lock()) (*g)->config.pairing_token.clear();
    EXPECT_EQ(get("/local/v1/health", {"X-Tallowby-Token:"}).status, 401);
    EXPECT_EQ(get("/local/v1/health", {"Authorization: Bearer "}).status, 401);
}

// Only origins with a lowercase chrome-extension or moz-extension scheme are allowed. The origin
// is compared as sent, so percent escapes pass after the scheme but not in it.
TEST_F(ApiServerTest, PreflightAndOriginMatrix) {
    const std::string cors_headers = "Content-Type, X-Tallowby-Token, Authorization";
    struct Case {
        std::optional<std::string> origin;
        bool allowed;
    };
    const Case cases[] = {
        {std::string(kExt), true},
        {std::string("moz-extension://1234-5678"), true},
        {std::string("Chrome-Extension://abc"), false},
        {std::string("chrome-extension://a%41b+c"), true},
        {std::string("%63hrome-extension://abc"), false},
        {std::string("https://example.org"), false},
        {std::string("null"), false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> headers;
        if (c.origin) headers.push_back("Origin: " + *c.origin);
        // A preflight gets 204 with no body for any path, so the CORS answer is given before
        // routing.
        auto pre = send(request("OPTIONS", "/no/such/path", headers));
        EXPECT_EQ(pre.status, 204);
        EXPECT_TRUE(pre.body.empty());
        // An allowed origin is echoed exactly, and a refused one gets no CORS header at all.
        EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), c.allowed ? c.origin : std::nullopt);
        EXPECT_EQ(pre.header("Access-Control-Allow-Headers"),
                  c.allowed ? std::optional<std::string>(cors_headers) : std::nullopt);
        EXPECT_EQ(pre.header("Access-Control-Allow-Methods"),
                  c.allowed ? std::optional<std::string>("GET, POST, OPTIONS") : std::nullopt);

        // Every other answer echoes exactly an extension origin, and carries one Content-Type.
        auto refused = get("/local/v1/health", headers);
        // No token was sent, so this is 401, yet an allowed origin still gets its CORS header, so
        // the extension can read the refusal.
        EXPECT_EQ(refused.status, 401);
        EXPECT_EQ(refused.header("Access-Control-Allow-Origin"), c.allowed ? c.origin : std::nullopt);
        // One Content-Type header, so a refusal does not add a second one.
        EXPECT_EQ(refused.header_count("Content-Type"), 1u);

        auto pair = post("/local/v1/pair", R"({"name":"Ext"})", headers);
        // Pairing needs no token but does need an extension origin; a refusal is 403 and has no
        // CORS header.
        EXPECT_EQ(pair.status, c.allowed ? 200 : 403);
        if (!c.allowed) {
            EXPECT_EQ(pair.body, R"({"error":"pairing requires a browser extension origin"})");
            EXPECT_FALSE(pair.header("Access-Control-Allow-Origin").has_value());
        }
    }
}

// Covers the pairing flow: the request stores a trimmed name and the origin, polling with the id
// gives pending, then approved with the token once, then gone.
TEST_F(ApiServerTest, PairingStartPollAndNotFoundForms) {
    auto start = post("/local/v1/pair", R"({"name":"  Chrome helper  "})", {std::string("Origin: ") + kExt});
    ASSERT_EQ(start.status, 200);
    const std::string id = start.json()["pairingId"].get<std::string>();
    EXPECT_EQ(start.body, R"({"ok":true,"pairingId":")" + id + R"(","status":"pending"})");
    // The id is 35 characters long, and its first three characters form the fixed prefix that the
    // escaped form in the poll below replaces.
    EXPECT_EQ(id.size(), 35u);
    // By the time the answer is read, exactly one runtime-status event has been recorded.
    EXPECT_EQ(events.names(), std::vector<std::string>{"runtime-status"}) << "emitted before the answer";
    if (auto g = shared->lock()) {
        EXPECT_EQ((*g)->runtime.pending_pairing->name, "Chrome helper");
        EXPECT_EQ((*g)->runtime.pending_pairing->origin, kExt);
    }

    // A poll ignores its query string.
    EXPECT_EQ(get("/local/v1/pair/" + id + "?instanceId=x").body, R"({"status":"pending"})");
    // The id is matched byte for byte, so an escaped spelling of its prefix is an unknown id.
    EXPECT_EQ(get("/local/v1/pair/pr%5F" + id.substr(3)).body, R"({"status":"gone"})") << "the id is never decoded";
    EXPECT_EQ(get("/local/v1/pair").body, R"({"error":"not found"})");
    // An empty id after the slash is an unknown pairing: gone, with status 404.
    EXPECT_EQ(get("/local/v1/pair/").body, R"({"status":"gone"})");
    EXPECT_EQ(get("/local/v1/pair/").status, 404);
    // Polling is GET only, and starting a pairing is POST only; other methods fall through to not
    // found.
    EXPECT_EQ(post("/local/v1/pair/" + id, "{}").body, R"({"error":"not found"})");
    EXPECT_EQ(send(request("PUT", "/local/v1/pair", {}, std::string("{}"))).body, R"({"error":"not found"})");

    {
        auto g = shared->lock();
        // Approves the pairing in the state directly, as the desktop side would.
        ASSERT_TRUE(g && (*g)->approve_pairing(id).has_value());
    }
    auto approved = get("/local/v1/pair/" + id);
    EXPECT_EQ(approved.body, std::string(R"({"status":"approved","token":")") + kToken + "\"}");
    // The token is handed out once; the next poll finds the pairing gone.
    EXPECT_EQ(get("/local/v1/pair/" + id).body, R"({"status":"gone"})");

    // Bodies that give no usable name still pair, as "Browser extension".
    for (const std::string body : {"not json", R"({"name":42})", "[1,2]", R"({"name":"a","name":null})", ""}) {
        ASSERT_EQ(post("/local/v1/pair", body, {std::string("Origin: ") + kExt}).status, 200) << body;
        auto g = shared->lock();
        ASSERT_TRUE(g.has_value());
        EXPECT_EQ((*g)->runtime.pending_pairing->name, "Browser extension") << body;
    }
}

// A throw while the lock guard is held leaves the state poisoned for every later request.
TEST_F(ApiServerTest, PoisonedStateAnswersPairingWith500AndTokenRoutesWith401) {
    try {
        auto g = shared->lock();
        throw std::runtime_error("fails inside");
    } catch (const std::runtime_error&) {
    }
    const std::string origin = std::string("Origin: ") + kExt;
    // Pairing needs the state, so it answers 500 with this body.
    EXPECT_EQ(post("/local/v1/pair", "{}", {origin}).body, R"({"error":"state unavailable"})");
    EXPECT_EQ(get("/local/v1/pair/pr_x").status, 500);
    // The configured token cannot be read, so a token that would otherwise match is refused.
    EXPECT_EQ(get("/local/v1/health", {std::string("X-Tallowby-Token: ") + kToken}).status, 401);
    // A preflight needs no state and still succeeds.
    EXPECT_EQ(send(request("OPTIONS", "/local/v1/health", {origin})).status, 204);
}

TEST_F(ApiServerTest, BodyLimitsAndMalformedBodiesNeverCrashOrPoison) {
    const std::string token = std::string("X-Tallowby-Token: ") + kToken;
    const std::string too_large = R"({"error":"body too large or unreadable"})";
    // Exactly 65,536 bytes is accepted; one byte more is refused.
    const std::string exact(65'536, ' ');
    EXPECT_NE(post("/local/v1/source-status", exact, {token}).body, too_large);
    EXPECT_EQ(post("/local/v1/source-status", exact + " ", {token}).body, too_large);
    // Invalid UTF-8 in a body gets the same refusal as an oversized one.
    EXPECT_EQ(post("/local/v1/window-heartbeat", "{\"slot\":\"\xff\xfe\"}", {token}).body, too_large);
    EXPECT_EQ(post("/local/v1/command-results", "caf\xc3", {token}).body, too_large);

    // Chunked bodies are limited the same way.
    auto chunked = [&](std::size_t size) {
        std::string raw = "POST /local/v1/source-status HTTP/1.1\r\nHost: x\r\n" + token +
                          "\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (std::size_t sent = 0; sent < size; sent += 4096) {
            const std::size_t n = std::min<std::size_t>(4096, size - sent);
            char len[16];
            std::snprintf(len, sizeof(len), "%zx\r\n", n);
            raw += len + std::string(n, ' ') + "\r\n";
        }
        raw += "0\r\n\r\n";
        return send(raw).body;
    };
    EXPECT_NE(chunked(65'536), too_large);
    EXPECT_EQ(chunked(65'537), too_large);

    // Deep nesting: refused as JSON without recursion, whatever the route.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    // At 200,000 bytes this is refused for size, while 60,000 bytes of nesting below is under the
    // limit and is handled without the size error.
    EXPECT_EQ(post("/local/v1/source-status", deep, {token}).body, too_large);
    EXPECT_NE(post("/local/v1/source-status", std::string(30'000, '[') + std::string(30'000, ']'), {token}).body,
              too_large);
    // Pairing reads only the first 4,096 bytes and treats anything unusable as no name, so deep
    // nesting there still pairs.
    EXPECT_EQ(post("/local/v1/pair", deep, {std::string("Origin: ") + kExt}).status, 200);
    const std::string deep_named = R"({"name":)" + std::string(5'000, '[') + std::string(5'000, ']') + "}";
    EXPECT_EQ(post("/local/v1/pair", deep_named, {std::string("Origin: ") + kExt}).status, 200);
    {
        auto g = shared->lock();
        ASSERT_TRUE(g.has_value());
        EXPECT_EQ((*g)->runtime.pending_pairing->name, "Browser extension");
    }

    // A pairing name cut inside a character by the 4,096-byte read counts as no name.
    const std::string cut = R"({"name":")" + std::string(4'086, 'a') + "\xc3\xa9\"}";
    EXPECT_EQ(post("/local/v1/pair", cut, {std::string("Origin: ") + kExt}).status, 200);
    expect_healthy();
}

TEST_F(ApiServerTest, OddMethodsTargetsAndHeadersGetTheFrameAnswers) {
    const std::string token = std::string("X-Tallowby-Token: ") + kToken;
    for (const std::string method : {"PUT", "DELETE", "PATCH", "TRACE"}) {
        // Without a token, any method is 401, so the token is checked before the method.
        EXPECT_EQ(send(request(method, "/local/v1/health")).status, 401) << method;
        EXPECT_EQ(send(request(method, "/local/v1/health", {token}, std::string("{}"))).body, R"({"error":"not found"})")
            << method;
    }
    // HEAD is not routed as GET; the true flag tells the reader to expect no body.
    EXPECT_EQ(send(request("HEAD", "/local/v1/health", {token}), true).status, 404);
    // A body on GET is read and ignored.
    EXPECT_EQ(send(request("GET", "/local/v1/health", {token}, std::string("{\"unexpected\":true}"))).status, 200);
    EXPECT_EQ(send(request("POST", "/local/v1/health", {token}, std::string("{}"))).status, 404);
    // Bytes that are not ASCII, and an absolute-form target, are compared as sent and match no
    // route.
    EXPECT_EQ(send(request("GET", "/local/v1/\xff\xfe/health", {token})).status, 404);
    EXPECT_EQ(send(request("GET", "http://127.0.0.1/local/v1/health", {token})).status, 404);
    // Invalid bytes in the origin are not echoed raw; the allowed origin comes back with those
    // bytes replaced.
    EXPECT_EQ(send(request("GET", "/local/v1/health", {token, "Origin: chrome-extension://\xff\xfe"}))
                  .header("Access-Control-Allow-Origin"),
              "chrome-extension://\xef\xbf\xbd\xef\xbf\xbd");

    auto unknown = send("FROB /local/v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
    // An unknown method is refused as malformed before the token is looked at, since no token was
    // sent.
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.body, R"({"error":"bad request"})");
    auto garbage = send("\x01\x02\x03 nonsense\r\n\r\n");
    EXPECT_GE(garbage.status, 400);
    // A 20,000-character target goes past the 8 KiB line limit; even that refusal carries one
    // Content-Type.
    EXPECT_EQ(send(request("GET", "/" + std::string(20'000, 'a'), {token})).header_count("Content-Type"), 1u);

    // Answers are whole JSON objects even when a range is asked for.
    EXPECT_EQ(send(request("GET", "/local/v1/health", {token, "Range: bytes=0-3"})).body, health_body());
    expect_healthy();
}

// Pipelined requests are answered in order from bytes read ahead, and a refusal that leaves a body
// unread ends the connection.
TEST_F(ApiServerTest, KeepAliveServesSeveralRequestsAndAnUnreadBodyClosesTheConnection) {
    const std::string token = std::string("X-Tallowby-Token: ") + kToken;
    const int fd = loopback::connect_to(port);
    ASSERT_GE(fd, 0);
    // Carries bytes read past one reply into the next read_reply call.
    std::string leftover;
    // Two requests in one write: the second is served from bytes read ahead.
    ASSERT_TRUE(loopback::send_all(fd, request("GET", "/local/v1/health", {token}) +
                                           request("GET", "/local/v1/pair/pr_none")));
    auto first = loopback::read_reply(fd, leftover);
    auto second = loopback::read_reply(fd, leftover);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(second->body, R"({"status":"gone"})");

    // Refused without reading its body: the body's bytes must never be taken for a request.
    const std::string smuggled = request("GET", "/local/v1/pair/pr_smuggled");
    // The POST has no token, and its body is itself a full request; that request must never be
    // answered.
    ASSERT_TRUE(loopback::send_all(fd, request("POST", "/local/v1/source-status", {}, smuggled)));
    auto refused = loopback::read_reply(fd, leftover);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->header("Connection"), "close");
    // Nothing followed the refusal, so the embedded request was not served.
    EXPECT_TRUE(leftover.empty());
    EXPECT_TRUE(loopback::peer_closes(fd, 10'000));
    ::close(fd);
}

// Sends `raw` on a fresh connection and reads one answer; `closes` tells
// whether the server ended the connection after it.
struct Exchanged {
    // Empty if the connection failed or no complete reply arrived.
    std::optional<loopback::Reply> reply;
    // True once the peer ends the connection or a read fails.
    bool closes = false;
    std::string after;  // bytes that followed the answer
};
// Reads one reply, then keeps reading until 3 seconds pass with no data or the connection ends, so
// anything answered after the refusal ends up in after.
Exchanged exchange_and_watch(std::uint16_t port, const std::string& raw) {
    Exchanged out;
    const int fd = loopback::connect_to(port);
    if (fd < 0) return out;
    loopback::send_all(fd, raw);
    out.reply = loopback::read_reply(fd, out.after);
    if (out.reply) {
        char buf[4096];
        while (loopback::wait_fd(fd, POLLIN, 3'000)) {
            const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                out.closes = true;
                break;
            }
            out.after.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

// The head limits are 8 KiB for one line and 64 KiB in all; framing that could be read two ways is
// 400. Each case appends a second request, and the connection must close with that request
// unanswered.
TEST_F(ApiServerTest, OversizedHeadsAndAmbiguousFramingAreRefusedAndClosed) {
    const std::string token = std::string("X-Tallowby-Token: ") + kToken;
    const std::string report = R"({"groupUrl":""})";
    const std::string follow = request("GET", "/local/v1/pair/pr_smuggled");
    std::string many_lines;
    // Each line is about 105 bytes, far under 8 KiB, but 700 of them come to about 73,500 bytes,
    // past 64 KiB.
    for (int i = 0; i < 700; ++i) many_lines += "X-Filler-" + std::to_string(i) + ": " + std::string(90, 'f') + "\r\n";
    const std::string get_head = "GET /local/v1/health HTTP/1.1\r\nHost: x\r\n" + token + "\r\n";
    const std::string post_head = "POST /local/v1/source-status HTTP/1.1\r\nHost: x\r\n" + token + "\r\n";
    const std::string too_large = R"({"error":"request header fields too large"})";
    const std::string bad = R"({"error":"bad request"})";
    struct Case {
        const char* name;
        std::string raw;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"one header line past 8 KiB", get_head + "X-Long: " + std::string(9'000, 'a') + "\r\n\r\n", 431, too_large},
        {"a request line past 8 KiB", request("GET", "/local/v1/health?pad=" + std::string(9'000, 'a'), {token}), 431,
         too_large},
        {"a head past 64 KiB in short lines", get_head + many_lines + "\r\n", 431, too_large},
        {"two different lengths",
         post_head + "Content-Length: " + std::to_string(report.size()) +
             "\r\nContent-Length: " + std::to_string(report.size() + follow.size()) + "\r\n\r\n" + report + follow,
         400, bad},
        {"chunked and a length",
         post_head + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + follow, 400, bad},
        {"a length and then chunked",
         post_head + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + follow, 400, bad},
        {"a length with another coding",
         post_head + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nabcde" + follow, 400, bad},
        {"a coding that does not end in chunked", post_head + "Transfer-Encoding: gzip\r\n\r\n" + follow, 400, bad},
    };
    for (const auto& c : cases) {
        auto got = exchange_and_watch(port, c.raw);
        ASSERT_TRUE(got.reply.has_value()) << c.name;
        EXPECT_EQ(got.reply->status, c.status) << c.name;
        EXPECT_EQ(got.reply->body, c.body) << c.name;
        EXPECT_EQ(got.reply->header("Connection"), "close") << c.name;
        EXPECT_TRUE(got.closes) << c.name;
        EXPECT_EQ(got.after, "") << c.name << ": nothing after the refusal is answered";
    }

    // The same length twice is one length; a chunked body with a trailer is read.
    auto same_twice = exchange_and_watch(port, post_head + "Content-Length: " + std::to_string(report.size()) +
                                                   "\r\nContent-Length: " + std::to_string(report.size()) +
                                                   "\r\n\r\n" + report);
    ASSERT_TRUE(same_twice.reply.has_value());
    EXPECT_EQ(same_twice.reply->status, 200) << same_twice.reply->body;
    const std::string result = R"({"id":"cmd_none","status":"done"})";
    char size[16];
    // The chunk size is written in hex, as chunked framing requires.
    std::snprintf(size, sizeof(size), "%zx", result.size());
    auto trailer = exchange_and_watch(port, "POST /local/v1/command-results HTTP/1.1\r\nHost: x\r\n" + token +
                                                "\r\nTransfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + result +
                                                "\r\n0\r\nX-Checksum: 1234\r\nX-Other: x\r\n\r\n" + follow);
    ASSERT_TRUE(trailer.reply.has_value());
    // The command id is unknown, so the result is accepted but matches nothing.
    EXPECT_EQ(trailer.reply->body, R"({"matched":false,"ok":true})");
    EXPECT_FALSE(trailer.closes) << "the connection stays usable";
    // The trailer fields are consumed, so the appended request is parsed and answered on the same
    // connection.
    EXPECT_NE(trailer.after.find(R"({"status":"gone"})"), std::string::npos) << "the next request is served";
    expect_healthy();
}

// A body is taken from the bytes that came with its head, or read as it comes;
// either way the bytes after it are the next request.
TEST_F(ApiServerTest, ABodyThatCameWithItsHeadOrAfterItIsReadUpToItsEnd) {
    const std::string token = std::string("X-Tallowby-Token: ") + kToken;
    const std::string body = R"({"id":"cmd_none","status":"done"})";
    const std::string post = request("POST", "/local/v1/command-results", {token}, body);
    const std::string health = request("GET", "/local/v1/health", {token});
    const std::string result = R"({"matched":false,"ok":true})";
    const int fd = loopback::connect_to(port);
    ASSERT_GE(fd, 0);
    std::string leftover;
    // Holds back none of the body, half of it, or all of it. The 100 ms pause makes the rest come
    // in a later read, and one connection is reused for all three rounds.
    for (const std::size_t held_back : {std::size_t{0}, body.size() / 2, body.size()}) {
        const std::size_t split = post.size() - held_back;
        ASSERT_TRUE(loopback::send_all(fd, post.substr(0, split)));
        std::this_thread::sleep_for(std::chrono::milliseconds(held_back ? 100 : 0));
        // The health request follows the body at once, so bytes past the body's end must be kept
        // for the next request.
        ASSERT_TRUE(loopback::send_all(fd, post.substr(split) + health));
        auto answer = loopback::read_reply(fd, leftover);
        auto next = loopback::read_reply(fd, leftover);
        ASSERT_TRUE(answer && next) << held_back;
        EXPECT_EQ(answer->body, result) << held_back;
        EXPECT_EQ(next->body, health_body()) << held_back;
    }
    ::close(fd);
}

// After Expect: 100-continue, a 100 interim answer comes before the body is sent, and the final
// answer follows on the same connection.
TEST_F(ApiServerTest, AClientThatExpectsContinueIsToldToSendItsBody) {
    const std::string body = R"({"id":"cmd_none","status":"done"})";
    const int fd = loopback::connect_to(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(loopback::send_all(fd, "POST /local/v1/command-results HTTP/1.1\r\nHost: x\r\nX-Tallowby-Token: " +
                                           std::string(kToken) + "\r\nExpect: 100-continue\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n\r\n"));
    std::string leftover;
    auto go_on = loopback::read_reply(fd, leftover);
    ASSERT_TRUE(go_on.has_value());
    EXPECT_EQ(go_on->status, 100);
    ASSERT_TRUE(loopback::send_all(fd, body));
    auto answer = loopback::read_reply(fd, leftover);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, R"({"matched":false,"ok":true})");
    ::close(fd);
}

TEST_F(ApiServerTest, PathsCompareExactlyIncludingAFragment) {
    const std::string token = std::string("X-Tallowby-Token: ") + kToken;
    // A fragment stays part of the path, and an escaped # is not decoded, so neither matches the
    // health route.
    for (const std::string target : {"/local/v1/health#frag", "/local/v1/health#", "/local/v1/health%23frag"}) {
        auto reply = get(target, {token});
        EXPECT_EQ(reply.status, 404) << target;
        EXPECT_EQ(reply.body, R"({"error":"not found"})") << target;
    }
    // After a question mark the # belongs to the query, which is dropped, so the route matches.
    EXPECT_EQ(get("/local/v1/health?x=1#frag", {token}).status, 200) << "a fragment inside the query is the query's";
}

// The head arrives one line per pause of up to 500 ms, which is 20 seconds at most over 40 lines.
// A close between 2 and 9 seconds shows a deadline on the whole head that new lines do not reset.
TEST_F(ApiServerTest, AHeadThatTricklesIsCutAtItsDeadline) {
    const int fd = loopback::connect_to(port);
    ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(loopback::send_all(fd, "GET /local/v1/health HTTP/1.1\r\n"));
    bool closed = false;
    for (int line = 0; line < 40 && !closed; ++line) {
        // A failed send also means the server closed the connection.
        if (!loopback::send_all(fd, "X-Line-" + std::to_string(line) + ": x\r\n")) closed = true;
        else closed = loopback::peer_closes(fd, 500);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(closed) << "a head that never ends is not kept open";
    EXPECT_LT(took, std::chrono::seconds(9));
    EXPECT_GE(took, std::chrono::seconds(2)) << "a head is given a few seconds";
    ::close(fd);
    expect_healthy();
}

// Shutdown must return within 3 seconds and end the idle connection within 5, and starting again
// on the same port shows it was released.
TEST_F(ApiServerTest, ShutdownReleasesThePortAndEndsIdleConnections) {
    const int idle = loopback::connect_to(port);
    ASSERT_GE(idle, 0);
    // The server still answers before the stop; pr_x is an unknown pairing and gets 404.
    ASSERT_EQ(get("/local/v1/pair/pr_x").status, 404);
    const auto before = std::chrono::steady_clock::now();
    started->handle.shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
    EXPECT_TRUE(loopback::peer_closes(idle, 5'000)) << "an idle keep-alive connection ends soon after the stop";
    ::close(idle);
    started->handle.shutdown();  // a second shutdown does nothing
    auto again = server::start(server::Context{{events, secrets}, shared, nullptr, server::kDefaultMaxConnections, {}}, port);
    EXPECT_TRUE(again.has_value()) << "the port is free again";
}

}  // namespace
