// The AI provider commands through the headless harness, with the provider
// kinds pointed at fake providers on 127.0.0.1 by --ai-endpoint. The harness
// binds the fixed API ports, so this suite runs alone.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include "support/fake_provider.hpp"
#include "support/loopback.hpp"

namespace {

using kit::json::Ordered;
using fake_provider::Answer;

Ordered save_args(std::string kind, std::string key) {
    Ordered in = Ordered::object();
    in["kind"] = std::move(kind);
    in["label"] = "Through the harness";
    in["model"] = "model-h";
    in["apiKey"] = std::move(key);
    return Ordered::object({{"input", in}});
}

TEST(AiProviderHarnessRealPorts, EndpointsAreReplacedAndRequestsStayAsForTheRealAddress) {
    fake_provider::FakeProvider fake;
    ASSERT_TRUE(fake.running());
    loopback::TempDir dir;
    loopback::Harness harness(dir.path(), {"--ai-endpoint", "openAi=" + fake.url("/v1"), "--ai-endpoint",
                                           "anthropic=" + fake.url("/v1/")});
    ASSERT_TRUE(harness.running());
    ASSERT_TRUE(harness.next().has_value());  // ready

    auto saved = harness.command("save_ai_provider", save_args("openAi", "sk-harness-1"));
    ASSERT_TRUE(saved && (*saved)["ok"] == true) << (saved ? kit::json::dump(*saved) : "no answer");
    const std::string id = (*saved)["value"][0]["id"];
    EXPECT_EQ((*saved)["value"][0]["hasSecret"], true);
    // The event is written before the answer.
    bool changed = false;
    for (const auto& l : harness.skipped) changed = changed || (l.contains("event") && l["event"] == "config-changed");
    EXPECT_TRUE(changed);

    fake.play({Answer::chat(R"({"ok":true})"), Answer::messages("hello")});
    auto health = harness.command("test_ai_provider", Ordered::object({{"providerId", id}}));
    ASSERT_TRUE(health && (*health)["ok"] == true);
    EXPECT_EQ((*health)["value"]["ok"], true) << kit::json::dump(*health);
    EXPECT_EQ((*health)["value"]["selectedModel"], "model-h");

    auto anthropic = harness.command("save_ai_provider", save_args("anthropic", "sk-harness-2"));
    ASSERT_TRUE(anthropic && (*anthropic)["ok"] == true);
    const std::string anthropic_id = (*anthropic)["value"][1]["id"];
    health = harness.command("test_ai_provider", Ordered::object({{"providerId", anthropic_id}}));
    ASSERT_TRUE(health && (*health)["ok"] == true);
    EXPECT_EQ((*health)["value"]["ok"], true) << kit::json::dump(*health);
    EXPECT_EQ((*health)["value"]["structuredOutput"], false);

    const auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/v1/chat/completions");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-harness-1");
    EXPECT_EQ(seen[0].body,
              R"({"max_tokens":64,"messages":[{"content":"Return only the requested JSON. No markdown. No explanation.",)"
              R"("role":"system"},{"content":"Return exactly this JSON object: {\"ok\":true}","role":"user"}],)"
              R"("model":"model-h","response_format":{"type":"json_object"},"temperature":0.1})");
    EXPECT_EQ(seen[1].path, "/v1/messages");
    EXPECT_EQ(seen[1].header("x-api-key"), "sk-harness-2");
    EXPECT_EQ(seen[1].header("anthropic-version"), "2023-06-01");

    auto listed = harness.command("list_ai_providers");
    ASSERT_TRUE(listed && (*listed)["ok"] == true);
    EXPECT_EQ((*listed)["value"].size(), 2u);
    auto deleted = harness.command("delete_ai_provider", Ordered::object({{"id", id}}));
    ASSERT_TRUE(deleted && (*deleted)["ok"] == true);
    EXPECT_EQ((*deleted)["value"].size(), 1u);
    auto modes = harness.command(
        "set_ai_assistant_job_modes",
        Ordered::object({{"modes", {{"groupSelection", "manual"}, {"filterDrafting", "auto"}, {"candidateReview", "manual"}}}}));
    ASSERT_TRUE(modes && (*modes)["ok"] == true);
    EXPECT_EQ((*modes)["value"]["filterDrafting"], "auto");
    EXPECT_EQ(harness.wait_exit(), 0);

    std::ifstream file(dir.path() / "config.json");
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str().find("sk-harness"), std::string::npos);
    for (const auto& line : harness.lines_) EXPECT_EQ(line.find("sk-harness"), std::string::npos) << line;
}

TEST(AiProviderHarnessRealPorts, CaFileIsTrustedBesideTheSystemBundle) {
    loopback::TempDir dir;
    const auto tls = fake_provider::make_self_signed(dir.path());
    fake_provider::FakeProvider https(tls);
    ASSERT_TRUE(https.running());
    https.play({Answer::chat("over tls")});
    loopback::Harness harness(dir.path() / "config",
                              {"--ai-endpoint", "openRouter=" + https.url("/api/v1"), "--ai-ca-file", tls.cert.string()});
    ASSERT_TRUE(harness.running());
    ASSERT_TRUE(harness.next().has_value());
    auto saved = harness.command("save_ai_provider", save_args("openRouter", "sk-or"));
    ASSERT_TRUE(saved && (*saved)["ok"] == true);
    auto health = harness.command("test_ai_provider", Ordered::object({{"providerId", (*saved)["value"][0]["id"]}}));
    ASSERT_TRUE(health && (*health)["ok"] == true);
    EXPECT_EQ((*health)["value"]["ok"], true) << kit::json::dump(*health);
    ASSERT_EQ(https.requests().size(), 1u);
    EXPECT_EQ(https.requests()[0].path, "/api/v1/chat/completions");
    EXPECT_EQ(https.requests()[0].header("x-openrouter-title"), "tallowby Deskwright");
}

// Two test calls through the bridge to a provider that stays silent hold up
// neither a third call to a healthy one nor the quit: closing the input while
// they hang ends the harness within seconds, not after the transfer limit.
TEST(AiProviderHarnessRealPorts, HangingCallsHoldUpNeitherOtherCallsNorTheQuit) {
    fake_provider::FakeProvider silent, healthy;
    ASSERT_TRUE(silent.running() && healthy.running());
    Answer stalled = Answer::chat("late");
    stalled.stall = Answer::Stall::BeforeHead;
    stalled.stall_for = std::chrono::seconds(300);
    silent.play({stalled, stalled});
    healthy.play({Answer::chat(R"({"ok":true})")});

    loopback::TempDir dir;
    loopback::Harness harness(dir.path(), {"--bridge-port", "0"});
    ASSERT_TRUE(harness.running());
    auto ready = harness.next();
    ASSERT_TRUE(ready && ready->contains("bridge"));
    const std::string bridge_url = (*ready)["bridge"]["url"];
    const auto bridge_port = static_cast<std::uint16_t>(std::stoi(bridge_url.substr(bridge_url.rfind(':') + 1)));
    const std::string token = (*ready)["bridge"]["token"];

    auto save = [&](const fake_provider::FakeProvider& fake) {
        Ordered args = save_args("openAiCompatible", "");
        args["input"]["baseUrl"] = fake.url("/v1");
        auto saved = harness.command("save_ai_provider", args);
        EXPECT_TRUE(saved && (*saved)["ok"] == true) << (saved ? kit::json::dump(*saved) : "no answer");
        return saved ? (*saved)["value"].back()["id"].get<std::string>() : std::string();
    };
    const std::string silent_id = save(silent);
    const std::string healthy_id = save(healthy);

    auto bridged_test = [&](const std::string& id) {
        const std::string body = kit::json::dump(Ordered::object(
            {{"cmd", "test_ai_provider"}, {"args", Ordered::object({{"providerId", id}})}}));
        return std::async(std::launch::async, [=] {
            return loopback::exchange(bridge_port,
                                      loopback::request("POST", "/invoke", {"X-Bridge-Token: " + token}, body));
        });
    };
    auto first = bridged_test(silent_id);
    auto second = bridged_test(silent_id);
    ASSERT_TRUE(loopback::eventually([&] { return silent.requests().size() == 2; }));

    auto third = harness.command("test_ai_provider", Ordered::object({{"providerId", healthy_id}}));
    ASSERT_TRUE(third && (*third)["ok"] == true);
    EXPECT_EQ((*third)["value"]["ok"], true) << kit::json::dump(*third);
    EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "still hanging";
    EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "still hanging";

    EXPECT_EQ(harness.wait_exit(10'000), 0) << "the harness waited for the silent provider";
}

TEST(AiProviderHarnessRealPorts, BadFlagsAreRefused) {
    loopback::TempDir dir;
    for (const std::vector<std::string>& flags : {std::vector<std::string>{"--ai-endpoint", "openAiCompatible=http://x"},
                                                   std::vector<std::string>{"--ai-endpoint", "openAi"},
                                                   std::vector<std::string>{"--ai-ca-file"}}) {
        loopback::Harness harness(dir.path(), flags);
        ASSERT_TRUE(harness.running());
        EXPECT_EQ(harness.wait_exit(), 2);
    }
}

}  // namespace
