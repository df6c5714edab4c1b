// The AI provider commands through the headless harness, with the provider
// kinds pointed at fake providers on 127.0.0.1 by --ai-endpoint. The harness
// binds the fixed API ports, so this suite runs alone.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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

// A save that fails (a directory stands where the settings' temporary file goes)
// leaves the key as it was: the provider test still sends the old key to the
// old address. Only a save that succeeds drops the key of a moved provider.
TEST(AiProviderHarnessRealPorts, AFailedSaveLeavesTheKeyringAsItWas) {
    fake_provider::FakeProvider fake;
    ASSERT_TRUE(fake.running());
    loopback::TempDir dir;
    loopback::Harness harness(dir.path());
    ASSERT_TRUE(harness.running());
    ASSERT_TRUE(harness.next().has_value());  // ready
    auto save = [&](const std::string& base, std::optional<std::string> key) {
        Ordered in = {{"id", "local"}, {"kind", "openAiCompatible"}, {"label", "Local"}, {"model", "m"}, {"baseUrl", base}};
        if (key) in["apiKey"] = *key;
        auto answer = harness.command("save_ai_provider", Ordered{{"input", in}});
        return answer ? *answer : Ordered("no answer");
    };
    // The request the provider test makes now: its path and Authorization header.
    auto probe = [&]() -> std::pair<std::string, std::string> {
        fake.play({Answer::chat(R"({"ok":true})")});
        const std::size_t before = fake.requests().size();
        auto health = harness.command("test_ai_provider", Ordered{{"providerId", "local"}});
        if (!health || fake.requests().size() != before + 1) return {"no request", ""};
        const auto seen = fake.requests().back();
        return {seen.path, seen.header("authorization").value_or("")};
    };
    const std::string old_base = fake.url("/old/v1");
    const std::string new_base = fake.url("/new/v1");
    ASSERT_EQ(save(old_base, "sk-old")["ok"], true);
    EXPECT_EQ(probe(), std::make_pair(std::string("/old/v1/chat/completions"), std::string("Bearer sk-old")));

    std::filesystem::create_directory(dir.path() / "config.json.tmp");
    struct Case {
        const char* what;
        std::string base;
        std::optional<std::string> key;
    };
    for (const Case& c : {Case{"key rotated", old_base, "sk-new"}, Case{"moved with a new key", new_base, "sk-new"},
                          Case{"moved without a key", new_base, std::nullopt}}) {
        const Ordered refused = save(c.base, c.key);
        EXPECT_EQ(refused["ok"], false) << c.what << ": " << kit::json::dump(refused);
        EXPECT_EQ(probe(), std::make_pair(std::string("/old/v1/chat/completions"), std::string("Bearer sk-old"))) << c.what;
    }

    std::filesystem::remove(dir.path() / "config.json.tmp");
    const Ordered moved = save(new_base, std::nullopt);
    ASSERT_EQ(moved["ok"], true) << kit::json::dump(moved);
    EXPECT_EQ(moved["value"][0]["hasSecret"], false);
    const auto [path, authorization] = probe();
    EXPECT_EQ(path, "/new/v1/chat/completions");
    EXPECT_EQ(authorization.find("sk-old"), std::string::npos) << authorization;
    EXPECT_EQ(harness.wait_exit(), 0);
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
