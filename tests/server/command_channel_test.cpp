// The command channel over real HTTP on a free loopback port: the long poll and
// the command results, with their refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "server/command_channel.hpp"
#include "server/routes.hpp"
#include "server/server.hpp"
#include "support/loopback.hpp"

namespace {

using kit::json::Ordered;
using loopback::request;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
constexpr const char* kExt = "chrome-extension://abcdefghijklmnop";
const std::string kGroupUrl = "https://web.telegram.org/k/#@group1";

// The table pins down how poll_wait_ms reads waitMs. A missing value, an empty one or any
// malformed one falls back to 25000. So do surrounding spaces, a lone "+", a fraction and a
// negative. A value above 25000 also falls back rather than being clamped: 99999 gives 25000,
// while 24999 and 25000 are kept. A leading "+" is accepted, so "+100" gives 100.
// 18446744073709551616 is 2^64 and does not fit in 64 bits, so it too gives the default.
TEST(CommandPollWait, WaitValues) {
    struct Case {
        std::optional<std::string> value;
        std::uint64_t wait;
    };
    const Case cases[] = {
        {std::nullopt, 25'000}, {"", 25'000},     {"abc", 25'000},  {"-5", 25'000},       {" 100", 25'000},
        {"+", 25'000},          {"100 ", 25'000}, {"1.5", 25'000},  {"99999", 25'000},    {"+100", 100},
        {"0", 0},               {"25000", 25'000}, {"24999", 24'999}, {"18446744073709551616", 25'000},
    };
    for (const auto& c : cases) EXPECT_EQ(server::poll_wait_ms(c.value), c.wait) << c.value.value_or("(none)");
}

// Each test gets its own server on a free loopback port. Its state holds the pairing token that
// every helper request sends, and one group bound to slot 1.
class CommandChannelTest : public ::testing::Test {
protected:
    platform::RecordingEventSink events;
    platform::MemorySecretStore secrets;
    // The Config is built by a lambda that is called at once, so the shared state starts with the
    // group and the slot already in place.
    state::SharedState shared = state::make_shared_state("/nonexistent/config.json", "/nonexistent/l.json", [] {
        config::Config c;
        c.pairing_token = kToken;
        config::Group g;
        g.id = "g_00000001";
        g.name = "Group 1";
        g.url = kGroupUrl;
        c.groups.push_back(g);
        c.slots.push_back(config::SlotAssign{1, g.id, false});
        return c;
    }());
    // ctx holds references to events, secrets and shared, so it has to be declared after them:
    // members are initialised in declaration order.
    server::Context ctx{{events, secrets}, shared, nullptr, server::kDefaultMaxConnections, {}};
    std::optional<server::ServerStart> started;
    std::uint16_t port = 0;

    void SetUp() override {
        // Port 0 lets the system pick a free port; the real one is read back from the result.
        auto s = server::start(ctx, 0);
        ASSERT_TRUE(s.has_value()) << s.error();
        port = s->port;
        // The ServerStart is kept in the fixture so that it lives as long as the test.
        started.emplace(std::move(*s));
    }

    // Sends the token and an extension Origin; the Origin is what lets the tests check the
    // Access-Control-Allow-Origin echo.
    loopback::Reply get(const std::string& target) {
        auto reply = loopback::exchange(
            port, request("GET", target, {std::string("X-Tallowby-Token: ") + kToken, std::string("Origin: ") + kExt}));
        EXPECT_TRUE(reply.has_value()) << target;
        // A failed exchange is already recorded by the EXPECT above, so an empty Reply is returned
        // and the test runs on to report its other checks.
        return reply.value_or(loopback::Reply{});
    }
    loopback::Reply post(const std::string& body) {
        auto reply = loopback::exchange(port, request("POST", "/local/v1/command-results",
                                                      {std::string("X-Tallowby-Token: ") + kToken}, body));
        EXPECT_TRUE(reply.has_value()) << body;
        return reply.value_or(loopback::Reply{});
    }

    // Queues a command straight into the shared state under its lock, without going through HTTP.
    // It returns the new id, or an empty string after recording a failure.
    std::string queue(std::string_view kind, std::string_view value, std::optional<std::string> target) {
        auto g = shared->lock();
        auto id = (*g)->queue_command(kind, value, target);
        EXPECT_TRUE(id.has_value());
        return id.value_or("");
    }
    // Registers an extension instance for a browser, so that commands aimed at that instance can
    // be queued.
    void add_instance(const std::string& id, config::Browser browser) {
        auto g = shared->lock();
        (*g)->record_extension_instance("telegram", id, browser, std::nullopt, std::nullopt, nullptr, nullptr, nullptr,
                                        nullptr);
    }
    // Returns a copy of the command with this id, found under the lock. An unknown id is a test
    // failure and yields a default command.
    state::HelperCommand command(const std::string& id) {
        auto g = shared->lock();
        for (const auto& c : (*g)->runtime.commands)
            if (c.id == id) return c;
        ADD_FAILURE() << "no command " << id;
        return {};
    }
};

// An unsupported source answers an empty list at once without claiming anything. Unknown sources
// are refused even with waitMs=0. The source name is accepted in upper case.
TEST_F(CommandChannelTest, PollSourcesAndImmediateAnswers) {
    queue("add_keyword", "lamp", std::nullopt);
    const auto t0 = std::chrono::steady_clock::now();
    // No waitMs is given, so the 25000 ms default would apply if this poll waited. The five-second
    // bound below shows that an unsupported source answers without waiting.
    auto facebook = get("/local/v1/commands?source=facebook");
    EXPECT_EQ(facebook.status, 200);
    EXPECT_EQ(facebook.body, R"({"commands":[],"ok":true})");
    EXPECT_EQ(facebook.header("Access-Control-Allow-Origin"), kExt);
    // query_value leaves %20 undecoded, so "tele%20gram" arrives as written and is refused like
    // any unknown name.
    for (const char* source : {"", "twitter", "tele%20gram"}) {
        auto refused = get(std::string("/local/v1/commands?waitMs=0&source=") + source);
        EXPECT_EQ(refused.status, 400) << source;
        EXPECT_EQ(refused.body, R"({"error":"unknown source"})");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // Nothing was claimed yet, so no event may have been emitted.
    EXPECT_TRUE(events.names().empty());

    // Claiming the queued command raises its attempts to 1 and emits exactly one runtime-status
    // event.
    auto claimed = get("/local/v1/commands?source=TELEGRAM&waitMs=0");
    ASSERT_EQ(claimed.status, 200);
    const Ordered list = claimed.json()["commands"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["type"], "add_keyword");
    EXPECT_EQ(list[0]["attempts"], 1);
    EXPECT_EQ(events.names(), std::vector<std::string>{"runtime-status"});

    // The command is already claimed, so this poll finds nothing. The event count stays at 1, so
    // an empty poll emits nothing.
    auto none = get("/local/v1/commands?waitMs=0");
    EXPECT_EQ(none.body, R"({"commands":[],"ok":true})");
    EXPECT_EQ(events.names().size(), 1u);
}

// A poll that is already waiting must be woken by a command queued while it waits, not left until
// its 20000 ms run out. The "+" prefix on waitMs is accepted, as the first test shows.
TEST_F(CommandChannelTest, WaitingPollDeliversACommandQueuedMeanwhile) {
    add_instance("instance-aaaa", config::Browser::Chrome);
    auto poll = std::async(std::launch::async, [&] {
        return get("/local/v1/commands?waitMs=+20000&browser=chrome&instanceId=instance-aaaa&extensionInstanceId=instance-bbbb");
    });
    // Gives the poll time to reach the server and start waiting. The check that follows proves the
    // poll has not answered early.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_EQ(poll.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    {
        auto g = shared->lock();
        ASSERT_TRUE((*g)->queue_instance_command("instance-aaaa", "kestrill_bot_refresh", ""));
    }
    const auto queued_at = std::chrono::steady_clock::now();
    ASSERT_EQ(poll.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // An answer within two seconds of queueing shows the wait was woken, since the poll's own wait
    // was 20000 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - queued_at, std::chrono::seconds(2));
    auto reply = poll.get();
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.json()["commands"][0]["instanceId"], "instance-aaaa");
    EXPECT_EQ(events.names(), std::vector<std::string>{"runtime-status"});
}

// A poll with nothing to deliver holds for its whole waitMs before answering empty.
TEST_F(CommandChannelTest, PollWithShortWaitAnswersEmptyAfterIt) {
    const auto t0 = std::chrono::steady_clock::now();
    auto reply = get("/local/v1/commands?waitMs=600");
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(reply.body, R"({"commands":[],"ok":true})");
    EXPECT_GE(took, std::chrono::milliseconds(600));
    EXPECT_LT(took, std::chrono::seconds(10));
}

// The command is queued for target "#@group1". Every case in the table is a result that must not
// apply to it, so the command has to stay Queued afterwards.
TEST_F(CommandChannelTest, ResultBodiesAndTheirAnswers) {
    const std::string id = queue("start_monitoring", "", "#@group1");
    struct Case {
        std::string body;
        int status;
        std::string answer;
    };
    // Two hundred nested brackets count as invalid JSON. "[]" parses but has no id. A numeric "id"
    // is refused even when "commandId" is present, so commandId is only read when the id key is
    // absent. A result for an unsupported source answers ok with unsupportedSource and is not
    // matched.
    const std::vector<Case> cases = {
        {"", 400, R"({"error":"invalid json"})"},
        {"{\"id\":", 400, R"({"error":"invalid json"})"},
        {std::string(200, '[') + std::string(200, ']'), 400, R"({"error":"invalid json"})"},
        {"[]", 400, R"({"error":"id and status are required"})"},
        {R"({"id":"","status":"started"})", 400, R"({"error":"id and status are required"})"},
        {R"({"id":")" + id + R"(","status":""})", 400, R"({"error":"id and status are required"})"},
        {R"({"id":)" + std::string("5") + R"(,"commandId":")" + id + R"(","status":"started"})", 400,
         R"({"error":"id and status are required"})"},
        {R"({"id":")" + id + R"(","status":7})", 400, R"({"error":"id and status are required"})"},
        {R"({"id":")" + id + R"(","status":"started","source":"twitter"})", 400, R"({"error":"unknown source"})"},
        {R"({"id":")" + id + R"(","status":"started","source":"facebook"})", 200,
         R"({"ok":true,"unsupportedSource":true})"},
        {R"({"id":"cmd_nope","status":"started"})", 200, R"({"matched":false,"ok":true})"},
        // Routed to chrome: a reporter without a browser does not match it.
        {R"({"id":")" + id + R"(","status":"started"})", 200, R"({"matched":false,"ok":true})"},
        {R"({"id":")" + id + R"(","status":"started","browser":"firefox"})", 200, R"({"matched":false,"ok":true})"},
        {R"({"id":")" + id + R"(","status":"started","browser":"chrome","target":"#@group2"})", 200,
         R"({"matched":false,"ok":true})"},
    };
    for (const auto& c : cases) {
        auto reply = post(c.body);
        EXPECT_EQ(reply.status, c.status) << c.body.substr(0, 80);
        EXPECT_EQ(reply.body, c.answer) << c.body.substr(0, 80);
    }
    // None of the table's results changed the command or emitted an event.
    EXPECT_EQ(command(id).status, state::HelperCommandStatus::Queued);
    EXPECT_TRUE(events.names().empty());

    // Without an `id` key the `commandId` is used; the browser may come from the user agent.
    const std::string message(300, 'm');
    // No browser field is sent, so "Chrome/120" in the user agent has to supply the browser for
    // the result to match the chrome-routed command.
    auto reply = post(R"({"commandId":")" + id +
                      R"(","status":"accepted","browserUserAgent":"Mozilla/5.0 Chrome/120","message":")" + message +
                      R"(","target":"#@group1"})");
    EXPECT_EQ(reply.body, R"({"matched":true,"ok":true})");
    const state::HelperCommand c = command(id);
    EXPECT_EQ(c.status, state::HelperCommandStatus::Accepted);
    // The 300-character message is stored cut down to 240 characters.
    EXPECT_EQ(c.message, std::string(240, 'm'));
    EXPECT_EQ(events.names(), std::vector<std::string>{"runtime-status"});
}

// With the state poisoned, both handlers still answer 200: the poll with an empty list and the
// result with matched:false. Neither emits an event.
TEST_F(CommandChannelTest, PoisonedStateClaimsNothingAndMatchesNothing) {
    const std::string id = queue("add_keyword", "lamp", std::nullopt);
    shared->poison();
    // The handlers are called directly here, without going through the HTTP server.
    auto poll = server::handle_command_poll(ctx, "/local/v1/commands?waitMs=0", std::nullopt);
    EXPECT_EQ(poll.status, 200);
    EXPECT_EQ(poll.body, R"({"commands":[],"ok":true})");
    auto result = server::handle_command_result(ctx, R"({"id":")" + id + R"(","status":"updated"})", std::nullopt);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, R"({"matched":false,"ok":true})");
    EXPECT_TRUE(events.names().empty());
}

// Bytes that are not valid UTF-8 in instanceId or browser still get a normal answer. The same kind
// of bytes in source are refused as an unknown source.
TEST_F(CommandChannelTest, InvalidTextInTheQueryIsHarmless) {
    auto reply = server::handle_command_poll(ctx, "/local/v1/commands?waitMs=0&instanceId=\xff\xfe&browser=\xc3", std::nullopt);
    EXPECT_EQ(reply.status, 200);
    auto bad_source = server::handle_command_poll(ctx, "/local/v1/commands?source=\xff", std::nullopt);
    EXPECT_EQ(bad_source.status, 400);
}

}  // namespace
