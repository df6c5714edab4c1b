// Group suggestion, filter drafting and applying a draft through the headless
// harness's own lines and through its test bridge (the page's road), with the
// OpenAI-style kind pointed at a fake provider by --ai-endpoint. The harness
// binds the fixed API ports, so this suite runs alone.
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "support/fake_provider.hpp"
#include "support/loopback.hpp"

namespace {

using fake_provider::Answer;
using kit::json::Ordered;

TEST(AiDraftsHarnessRealPorts, TheThreeCommandsAnswerThroughTheHarnessAndTheBridge) {
    fake_provider::FakeProvider fake;
    ASSERT_TRUE(fake.running());
    loopback::TempDir dir;
    config::Config settings;
    for (const auto& [id, name] : {std::pair{"g_one", "Bikes north"}, std::pair{"g_two", "Bikes south"}}) {
        config::Group g;
        g.id = id;
        g.name = name;
        g.url = std::string("https://web.telegram.org/k/#@") + id + "_chat";
        settings.groups.push_back(g);
    }
    settings.slots = {{1, "g_one", false}, {2, "g_two", false}};
    ASSERT_TRUE(config::save(dir.path() / "config.json", settings).has_value());

    loopback::Harness harness(dir.path(), {"--ai-endpoint", "openAi=" + fake.url("/v1"), "--bridge-port", "0"});
    ASSERT_TRUE(harness.running());
    auto ready = harness.next();
    ASSERT_TRUE(ready.has_value());
    const std::string url = (*ready)["bridge"]["url"];
    const auto bridge_port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    const std::string token = (*ready)["bridge"]["token"];
    auto invoke = [&](const std::string& cmd, Ordered args) -> Ordered {
        const std::string body = kit::json::dump(Ordered{{"cmd", cmd}, {"args", std::move(args)}});
        auto reply = loopback::exchange(
            bridge_port, loopback::request("POST", "/invoke", {"X-Bridge-Token: " + token}, body));
        return reply ? reply->json() : Ordered("no reply");
    };

    Ordered provider = {{"kind", "openAi"}, {"label", "Fake"}, {"model", "gpt-4o-mini"}, {"apiKey", "sk-harness"}};
    auto saved = harness.command("save_ai_provider", Ordered{{"input", provider}});
    ASSERT_TRUE(saved && (*saved)["ok"] == true) << (saved ? kit::json::dump(*saved) : "no answer");
    ASSERT_TRUE(harness.command("simulate_heartbeat", Ordered{{"slot", 2}}).has_value());

    fake.play({Answer::chat(R"({"suggestions":[{"groupId":"source_2","score":90,"relevance":"high","reason":"Fits"}]})"),
               Answer::chat(R"({"title":"Bikes","keywords":["bike"],"excludedWords":[],"matchMode":"any"})")});
    auto suggested = harness.command("suggest_ai_groups", Ordered{{"input", {{"goal", "bikes"}}}});
    ASSERT_TRUE(suggested && (*suggested)["ok"] == true) << (suggested ? kit::json::dump(*suggested) : "no answer");
    EXPECT_EQ((*suggested)["value"]["suggestions"][0]["groupId"], "g_two");

    const Ordered drafted = invoke("draft_ai_search_profile",
                                   {{"input", {{"groupIds", Ordered::array({"g_one", "g_two"})}, {"goal", "bikes"}}}});
    ASSERT_EQ(drafted["ok"], true) << kit::json::dump(drafted);
    EXPECT_EQ(drafted["value"]["groupIds"], Ordered::array({"g_one", "g_two"}));

    harness.skipped.clear();
    const Ordered applied = invoke("apply_ai_search_draft", {{"input", {{"draft", drafted["value"]}}}});
    ASSERT_EQ(applied["ok"], true) << kit::json::dump(applied);
    EXPECT_EQ(applied["value"]["success"], true) << kit::json::dump(applied);
    EXPECT_EQ(applied["value"]["queuedCommands"], 1);
    EXPECT_EQ(applied["value"]["pendingDeliveryGroups"], 1);
    // Its events reach the harness's output too, in order.
    std::vector<std::string> names;
    while (names.size() < 2) {
        auto line = harness.next();
        ASSERT_TRUE(line.has_value());
        if (line->contains("event") && ((*line)["event"] == "config-changed" || (*line)["event"] == "runtime-status"))
            names.push_back((*line)["event"]);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"config-changed", "runtime-status"}));

    const auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& request : seen) {
        EXPECT_EQ(request.path, "/v1/chat/completions");
        EXPECT_EQ(request.header("authorization"), "Bearer sk-harness");
        EXPECT_EQ(request.body.find("g_one"), std::string::npos);
        EXPECT_EQ(request.body.find("web.telegram.org"), std::string::npos);
    }
    EXPECT_EQ(harness.wait_exit(), 0);
    EXPECT_EQ(config::load(dir.path() / "config.json").config.ai_apply_history.size(), 1u);
}

// The AI commands read their records from the parsed arguments: a key given
// twice keeps its last value, through the harness's lines and the bridge alike.
TEST(AiDraftsHarnessRealPorts, RepeatedKeysInAiArgumentsKeepTheirLastValue) {
    loopback::TempDir dir;
    config::Config settings;
    config::Group g;
    g.id = "g_one";
    g.name = "Bikes";
    g.url = "https://web.telegram.org/k/#@g_one_chat";
    settings.groups.push_back(g);
    settings.slots = {{1, "g_one", false}};
    ASSERT_TRUE(config::save(dir.path() / "config.json", settings).has_value());

    loopback::Harness harness(dir.path(), {"--bridge-port", "0"});
    ASSERT_TRUE(harness.running());
    auto ready = harness.next();
    ASSERT_TRUE(ready.has_value());
    const std::string url = (*ready)["bridge"]["url"];
    const auto bridge_port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    const std::string token = (*ready)["bridge"]["token"];
    auto line = [&](const std::string& text) -> Ordered {
        if (!harness.send_line(text)) return Ordered("not sent");
        auto answer = harness.next_matching([](const Ordered& l) { return l.is_object() && l.contains("ok"); });
        return answer ? *answer : Ordered("no answer");
    };

    const Ordered created = line(R"({"cmd":"create_ai_local_profile","args":{"input":{"name":"First","name":"Second"}}})");
    ASSERT_EQ(created["ok"], true) << kit::json::dump(created);
    EXPECT_EQ(created["value"]["profiles"][1]["name"], "Second");

    const Ordered modes = line(R"({"cmd":"set_ai_assistant_job_modes","args":{"modes":{"groupSelection":"manual",)"
                               R"("filterDrafting":"manual","candidateReview":"manual","groupSelection":"auto"}}})");
    ASSERT_EQ(modes["ok"], true) << kit::json::dump(modes);
    EXPECT_EQ(kit::json::dump(modes["value"]), R"({"groupSelection":"auto","filterDrafting":"manual","candidateReview":"manual"})");

    const std::string apply =
        R"({"cmd":"apply_ai_search_draft","args":{"input":{"draft":{"id":"draft_1","providerId":"p","goal":"bikes",)"
        R"("title":"Old title","groupIds":["g_one"],"filterProfile":{"keywords":["old"],"matchMode":"any",)"
        R"("keywords":["new"]},"confidence":"high","explanation":"e","warnings":[],"title":"New title"}}}})";
    auto reply = loopback::exchange(bridge_port, loopback::request("POST", "/invoke", {"X-Bridge-Token: " + token}, apply));
    ASSERT_TRUE(reply.has_value());
    const Ordered applied = reply->json();
    ASSERT_EQ(applied["ok"], true) << reply->body;
    EXPECT_EQ(applied["value"]["success"], true) << reply->body;

    EXPECT_EQ(harness.wait_exit(), 0);
    const config::Config stored = config::load(dir.path() / "config.json").config;
    EXPECT_EQ(stored.ai_assistant_job_modes.group_selection, config::AiJobMode::Auto);
    ASSERT_EQ(stored.ai_apply_history.size(), 1u);
    EXPECT_EQ(stored.ai_apply_history[0].draft_title, "New title");
    EXPECT_EQ(stored.ai_desired_profiles.at("g_one").keywords, std::vector<std::string>{"new"});
}

}  // namespace
