// The harness's test bridge: the built page and the real dispatcher over
// loopback HTTP, behind the run's token. The harness binds the API's fixed
// candidate ports, so CTest runs these with the other RealPorts suites.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/loopback.hpp"

namespace {

using kit::json::Ordered;
using namespace std::chrono_literals;

struct BridgedHarness {
    loopback::TempDir dir;
    loopback::Harness harness{dir.path(), {"--bridge-port", "0"}};
    std::uint16_t port = 0;
    std::string token;
    Ordered ready;

    BridgedHarness() {
        auto line = harness.next();
        if (!line) return;
        ready = *line;
        const std::string url = ready["bridge"]["url"];
        port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
        token = ready["bridge"]["token"];
    }

    std::optional<loopback::Reply> invoke(std::string_view body, std::string_view with_token) {
        return loopback::exchange(port, loopback::request("POST", "/invoke", {"X-Bridge-Token: " + std::string(with_token)},
                                                          body));
    }
    std::optional<loopback::Reply> invoke(std::string_view body) { return invoke(body, token); }
    std::optional<loopback::Reply> events(std::string_view query) {
        return loopback::exchange(port, loopback::request("GET", "/events" + std::string(query), {"X-Bridge-Token: " + token}));
    }
};

TEST(TestBridgeRealPorts, ServesThePageAndTheDispatcherBehindItsToken) {
    BridgedHarness h;
    ASSERT_NE(h.port, 0) << kit::json::dump(h.ready);
    EXPECT_EQ(h.ready["ready"], true);
    EXPECT_EQ(h.ready["configDir"], h.dir.path().string());
    EXPECT_EQ(h.ready["bridge"]["url"], "http://127.0.0.1:" + std::to_string(h.port));
    EXPECT_EQ(h.token.size(), 32u);

    // The page, as the app serves it: its policy names the nonce written into it.
    auto page = loopback::exchange(h.port, loopback::request("GET", "/"));
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->header("Content-Type"), "text/html");
    EXPECT_NE(page->body.find(R"(<div id="root"></div>)"), std::string::npos);
    const auto csp = page->header("Content-Security-Policy");
    ASSERT_TRUE(csp.has_value());
    const auto nonce_at = csp->find("'nonce-");
    ASSERT_NE(nonce_at, std::string::npos);
    EXPECT_NE(page->body.find("nonce=\"" + csp->substr(nonce_at + 7, 32) + "\""), std::string::npos);
    auto missing = loopback::exchange(h.port, loopback::request("GET", "/assets/none.js"));
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->status, 404);

    // Without the token, or with another, nothing reaches the dispatcher.
    for (const std::string& wrong : {std::string(), std::string("0123"), std::string(32, '0')}) {
        auto refused = h.invoke(R"({"cmd":"regenerate_token"})", wrong);
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->status, 401);
        EXPECT_EQ(refused->body, R"({"error":"unauthorized"})");
    }
    auto no_events = loopback::exchange(h.port, loopback::request("GET", "/events?after=0"));
    ASSERT_TRUE(no_events.has_value());
    EXPECT_EQ(no_events->status, 401);

    // The same answers as the harness's own lines.
    auto settings = h.invoke(R"({"cmd":"get_config"})");
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->status, 200);
    auto direct = h.harness.command("get_config");
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(settings->body, kit::json::dump(*direct)) << "nothing was regenerated without the token";

    struct Case {
        std::string body;
        std::string answer;
    };
    for (const Case& c : std::vector<Case>{
             {R"({"cmd":"get_configx"})", R"({"ok":false,"error":"Command get_configx not found"})"},
             {R"({"cmd":"launch_slot","args":{"slot":256}})", ""},
             {R"({"cmd":"get_config","cmd":"regenerate_token"})", R"({"ok":false,"error":"invalid bridge message: repeated key"})"},
             {"not json", ""},
         }) {
        auto reply = h.invoke(c.body);
        ASSERT_TRUE(reply.has_value()) << c.body;
        EXPECT_EQ(reply->status, 200) << c.body;
        EXPECT_EQ(reply->json()["ok"], false) << c.body;
        if (!c.answer.empty()) {
            EXPECT_EQ(reply->body, c.answer);
        }
    }
    auto slot = h.invoke(R"({"cmd":"launch_slot","args":{"slot":256}})");
    EXPECT_EQ(slot->json()["error"].get<std::string>().rfind("invalid args `slot` for command `launch_slot`: ", 0), 0u);

    h.harness.close_input();
    EXPECT_EQ(h.harness.wait_exit(), 0);
}

TEST(TestBridgeRealPorts, NumbersEventsAndAnswersAWaitingPollWhenOneComes) {
    BridgedHarness h;
    ASSERT_NE(h.port, 0);
    auto bad = h.events("?after=x");
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->status, 400);

    // A poll with nothing to hear waits; a command's events end the wait.
    auto waiting = std::async(std::launch::async, [&] { return h.events("?after=0"); });
    EXPECT_EQ(waiting.wait_for(500ms), std::future_status::timeout);
    auto regenerated = h.invoke(R"({"cmd":"regenerate_token"})");
    ASSERT_TRUE(regenerated.has_value());
    const std::string token = regenerated->json()["value"]["pairingToken"];
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    auto first = waiting.get();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->status, 200);
    const Ordered events = first->json()["events"];
    ASSERT_EQ(events.size(), 1u) << first->body;
    EXPECT_EQ(events[0]["seq"], 1);
    EXPECT_EQ(events[0]["event"], "config-changed");
    EXPECT_EQ(events[0]["payload"]["pairingToken"], token);

    // Every event is numbered in order, and still written on the harness's output.
    ASSERT_TRUE(h.invoke(R"({"cmd":"set_theme","args":{"theme":"day"}})").has_value());
    auto all = h.events("?after=0");
    ASSERT_TRUE(all.has_value());
    const Ordered both = all->json()["events"];
    ASSERT_EQ(both.size(), 2u) << all->body;
    EXPECT_EQ(both[1]["seq"], 2);
    EXPECT_EQ(both[1]["payload"]["theme"], "day");
    auto later = h.events("?after=1");
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->json()["events"].size(), 1u);
    auto line = h.harness.next_matching([](const Ordered& l) { return l.is_object() && l.contains("event"); });
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ((*line)["payload"]["pairingToken"], token);

    // End of input ends a waiting poll too: the harness does not hang on it.
    auto held = std::async(std::launch::async, [&] { return h.events("?after=2"); });
    std::this_thread::sleep_for(200ms);
    h.harness.close_input();
    EXPECT_EQ(h.harness.wait_exit(), 0);
    EXPECT_EQ(held.wait_for(10s), std::future_status::ready);
}

TEST(TestBridgeRealPorts, RefusesABadBridgePort) {
    loopback::TempDir dir;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--bridge-port", "x"}, {"--bridge-port", "70000"}, {"--bridge", "0"}}) {
        loopback::Harness harness(dir.path(), args);
        harness.close_input();
        EXPECT_EQ(harness.wait_exit(), 2) << args[0] << " " << args[1];
    }
}

}  // namespace
