// Candidate review end to end: the harness runs the real setup (its review
// worker included) with the Anthropic kind pointed at a fake provider; review
// is switched on through the commands, the extension reports posts over real
// HTTP, and the verdicts come back through query_report_matches.
// Binds the fixed candidate ports, so CTest runs it with the other RealPorts suites.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "config/config.hpp"
#include "support/fake_provider.hpp"
#include "support/loopback.hpp"

namespace {

using fake_provider::Answer;
using kit::json::Ordered;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
const std::string kGroupUrl = "https://web.telegram.org/k/#@review_road_flats";

Ordered report(Ordered matches) {
    return {{"groupUrl", kGroupUrl},     {"groupName", "Review road flats"}, {"source", "telegram"},
            {"status", "monitoring"},    {"browser", "firefox"},             {"extensionInstanceId", "review-1"},
            {"keywords", {"flat"}},      {"recentMatches", std::move(matches)}};
}

// Posts a source-status report to the extension API, which must take it.
void post_status(std::uint16_t port, const Ordered& body) {
    auto reply = loopback::exchange(
        port, loopback::request("POST", "/local/v1/source-status",
                                {std::string("X-Tallowby-Token: ") + kToken, "Content-Type: application/json"},
                                kit::json::dump(body)));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
}

std::string verdict(std::string_view decision, int score) {
    return std::string(R"({"id":"candidate_1","decision":")") + std::string(decision) + R"(","score":)" +
           std::to_string(score) +
           R"(,"confidence":"high","reason":"Reviewed","matchedFacts":[],"missingInfo":[],"riskFlags":[]})";
}

TEST(CandidateReviewRealPorts, ReportedPostsAreReviewedAndQueriedByVerdict) {
    fake_provider::FakeProvider fake;
    ASSERT_TRUE(fake.running());
    fake.play({Answer::messages(verdict("strong", 91)), Answer::messages(verdict("maybe", 62)),
               Answer::messages(verdict("reject", 4))});

    loopback::TempDir dir;
    config::Config settings;
    settings.pairing_token = kToken;
    ASSERT_TRUE(config::save(dir.path() / "config.json", settings));
    loopback::Harness harness(dir.path(), {"--ai-endpoint", "anthropic=" + fake.url("/v1")});
    ASSERT_TRUE(harness.running());
    ASSERT_TRUE(harness.next().has_value());  // ready

    auto ok = [&](std::string_view name, Ordered args) {
        auto answer = harness.command(name, std::move(args));
        EXPECT_TRUE(answer && (*answer)["ok"] == true) << name << ": " << (answer ? kit::json::dump(*answer) : "none");
        return answer ? (*answer)["value"] : Ordered();
    };
    const Ordered status = ok("get_runtime_status", Ordered::object());
    ASSERT_EQ(status["apiServer"]["running"], true);
    const auto port = status["apiServer"]["port"].get<std::uint16_t>();

    const Ordered providers = ok("save_ai_provider", {{"input", {{"kind", "anthropic"},
                                                                 {"label", "Claude"},
                                                                 {"model", "claude-road"},
                                                                 {"apiKey", "sk-ant-road"}}}});
    const std::string provider_id = providers[0]["id"];

    // The group is adopted by its first report, then review is switched on for it.
    post_status(port, report(Ordered::array()));
    const Ordered cfg = ok("get_config", Ordered::object());
    ASSERT_EQ(cfg["groups"].size(), 1u);
    const std::string group_id = cfg["groups"][0]["id"];
    ok("save_candidate_review_profile", {{"input", {{"intentText", "Whole flat in Lviv under 600 USD"}}}});
    ok("set_candidate_review_slot", {{"input", {{"groupId", group_id}, {"enabled", true}}}});

    Ordered matches = Ordered::array();
    for (int i = 0; i < 3; ++i)
        matches.push_back({{"id", "flat-" + std::to_string(i)},
                           {"text", "Two-room flat " + std::to_string(i) + ", 550 USD"},
                           {"keyword", "flat"},
                           {"link", "https://t.me/review_road_flats/" + std::to_string(i)}});
    post_status(port, report(matches));

    Ordered reviewed;
    ASSERT_TRUE(loopback::eventually(
        [&] {
            // The store may still be opening: "Source history is not ready." until then.
            auto answer = harness.command("query_report_matches", {{"input", {{"aiFilter", "reviewed"}}}});
            if (!answer || (*answer)["ok"] != true) return false;
            reviewed = (*answer)["value"];
            return reviewed["rows"].size() == 3;
        },
        20'000))
        << kit::json::dump(reviewed);
    // Ordered by class, then score.
    const std::pair<const char*, int> expected[] = {{"strong", 91}, {"maybe", 62}, {"reject", 4}};
    for (std::size_t i = 0; i < 3; ++i) {
        const Ordered& row = reviewed["rows"][i];
        EXPECT_EQ(row["aiDecision"], expected[i].first) << kit::json::dump(row);
        EXPECT_EQ(row["aiScore"], expected[i].second);
        EXPECT_EQ(row["aiStatus"], "reviewed");
        EXPECT_EQ(row["aiProviderId"], provider_id);
        EXPECT_EQ(row["aiModelId"], "claude-road");
        EXPECT_EQ(row["aiPromptVersion"], "candidateReview.v1.1");
        EXPECT_EQ(row["groupId"], group_id);
    }
    EXPECT_EQ(reviewed["summary"]["strong"], 1);
    EXPECT_EQ(reviewed["summary"]["reject"], 1);
    const Ordered strong_or_maybe = ok("query_report_matches", {{"input", {{"aiFilter", "strong_maybe"}}}});
    EXPECT_EQ(strong_or_maybe["rows"].size(), 2u);

    const auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& request : seen) {
        EXPECT_EQ(request.path, "/v1/messages");
        EXPECT_EQ(request.header("x-api-key"), "sk-ant-road");
        EXPECT_EQ(request.body.find("t.me"), std::string::npos);
    }
    // The worker stops with the harness.
    EXPECT_EQ(harness.wait_exit(), 0);
}

// A provider that echoes the key it was sent, in its error message and in a
// 20,000-character Retry-After: the provider test's error and the failed
// review's stored reason show it hidden and cut, and no output line or file of
// the run holds it.
TEST(CandidateReviewRealPorts, AnEchoedKeyReachesNoAnswerStoreOrOutput) {
    const std::string key = "sk-ant-echo-4f9c2e7a";
    fake_provider::FakeProvider fake;
    ASSERT_TRUE(fake.running());
    Answer limited = Answer::json(R"({"error":{"message":"Incorrect API key provided: )" + key + R"("}})", 429);
    limited.headers = {{"Retry-After", key + std::string(20'000, '7')}};
    fake.play({limited, Answer::json(R"({"error":{"message":"Incorrect API key provided: )" + key + R"("}})", 401)});

    loopback::TempDir dir;
    config::Config settings;
    settings.pairing_token = kToken;
    ASSERT_TRUE(config::save(dir.path() / "config.json", settings));
    loopback::Harness harness(dir.path(), {"--ai-endpoint", "anthropic=" + fake.url("/v1")});
    ASSERT_TRUE(harness.running());
    ASSERT_TRUE(harness.next().has_value());  // ready
    auto ok = [&](std::string_view name, Ordered args) {
        auto answer = harness.command(name, std::move(args));
        EXPECT_TRUE(answer && (*answer)["ok"] == true) << name << ": " << (answer ? kit::json::dump(*answer) : "none");
        return answer ? (*answer)["value"] : Ordered();
    };
    const auto port = ok("get_runtime_status", Ordered::object())["apiServer"]["port"].get<std::uint16_t>();

    const Ordered providers = ok("save_ai_provider", {{"input", {{"kind", "anthropic"},
                                                                 {"label", "Echo"},
                                                                 {"model", "claude-echo"},
                                                                 {"apiKey", key}}}});
    const Ordered health = ok("test_ai_provider", {{"providerId", providers[0]["id"]}});
    EXPECT_EQ(health["error"], "Provider returned HTTP 429: Incorrect API key provided: [key hidden] Retry after "
                               "[key hidden]" + std::string(488, '7') + "s.");

    post_status(port, report(Ordered::array()));
    const std::string group_id = ok("get_config", Ordered::object())["groups"][0]["id"];
    ok("save_candidate_review_profile", {{"input", {{"intentText", "Whole flat in Lviv"}}}});
    ok("set_candidate_review_slot", {{"input", {{"groupId", group_id}, {"enabled", true}}}});
    post_status(port, report(Ordered::array({{{"id", "flat-echo"},
                                             {"text", "Flat, 550 USD"},
                                             {"keyword", "flat"},
                                             {"link", "https://t.me/review_road_flats/9"}}})));
    Ordered failed;
    ASSERT_TRUE(loopback::eventually(
        [&] {
            auto answer = harness.command("query_report_matches", {{"input", {{"aiFilter", "failed"}}}});
            if (!answer || (*answer)["ok"] != true) return false;
            failed = (*answer)["value"];
            return failed["rows"].size() == 1;
        },
        20'000))
        << kit::json::dump(failed);
    EXPECT_EQ(failed["rows"][0]["aiReason"], "Provider returned HTTP 401: Incorrect API key provided: [key hidden]");

    EXPECT_EQ(harness.wait_exit(), 0);
    const auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].header("x-api-key"), key) << "the key was sent";
    for (const auto& line : harness.lines_) EXPECT_EQ(line.find(key), std::string::npos) << line;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        std::ifstream file(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.find(key), std::string::npos) << entry.path();
    }
}

}  // namespace
