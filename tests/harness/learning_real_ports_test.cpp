// The learning and local-profile commands answered by the headless harness,
// as the page sends them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ai_learning/support.hpp"
#include "config/config.hpp"
#include "support/loopback.hpp"

namespace {

using kit::json::Ordered;

// The profile is created, renamed, made active, then deleted while still active, and the
// deletion's answer falls back to "profile_default". The learning commands run in between on a
// directory that never had a learning file, which is why the summary shows zero events and the
// clear reports nothing existed.
TEST(LearningHarnessRealPorts, TheEightCommandsAnswer) {
    loopback::TempDir dir;
    loopback::Harness harness(dir.path());
    ASSERT_TRUE(harness.running());
    ASSERT_TRUE(harness.next().has_value());  // ready

    // Failures are recorded with EXPECT rather than ASSERT, so one refused command does not stop
    // the remaining checks. The helper returns only the "value" part, or an empty Ordered when no
    // answer came back at all.
    auto ok = [&](std::string_view name, const char* args) -> Ordered {
        auto answer = harness.command(name, Ordered::parse(args));
        EXPECT_TRUE(answer && (*answer)["ok"] == true) << name << ": " << (answer ? kit::json::dump(*answer) : "none");
        return answer ? (*answer)["value"] : Ordered();
    };

    EXPECT_EQ(ok("list_ai_local_profiles", "{}")["activeProfileId"], "profile_default");
    const Ordered created = ok("create_ai_local_profile", R"({"input":{"name":"Bikes"}})");
    ASSERT_EQ(created["profiles"].size(), 2u);
    // The new profile is the second entry, after the default one. Its generated id is carried into
    // every later command.
    const std::string id = created["profiles"][1]["id"];
    ok("rename_ai_local_profile", (R"({"input":{"profileId":")" + id + R"(","name":"Cycles"}})").c_str());
    // Selection takes its input as an array holding the id, while rename and delete take an object
    // with a profileId field.
    EXPECT_EQ(ok("select_ai_local_profile", (R"({"input":[")" + id + R"("]})").c_str())["activeProfileId"], id);
    // The whole dump is compared, so the exact field names, their order and the new-store values
    // (eventCount 0, status "new") are all fixed by this check.
    EXPECT_EQ(kit::json::dump(ok("set_ai_learning_enabled", R"({"enabled":true})")),
              R"({"settings":{"enabled":true},"summary":{"enabled":true,"eventCount":0,"status":"new"}})");
    EXPECT_EQ(kit::json::dump(ok("get_ai_learning_summary", "{}")), R"({"enabled":true,"eventCount":0,"status":"new"})");
    EXPECT_EQ(kit::json::dump(ok("clear_ai_learning", "{}")), R"({"existed":false,"removed":false})");
    EXPECT_EQ(ok("delete_ai_local_profile", (R"({"input":{"profileId":")" + id + R"("}})").c_str())["activeProfileId"],
              "profile_default");

    // An input without profileId is answered with an ok:false line rather than dropped. The error
    // text names both the missing field and the command.
    auto refused = harness.command("rename_ai_local_profile", Ordered::parse(R"({"input":{}})"));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(kit::json::dump(*refused),
              R"({"ok":false,"error":"invalid args `input` for command `rename_ai_local_profile`: missing field `profileId`"})");
    EXPECT_EQ(harness.wait_exit(), 0);
}

// A deletion whose save fails keeps the profile and its learning events; the
// same deletion, once the settings can be written, removes both.
TEST(LearningHarnessRealPorts, AProfileDeletionThatCannotBeSavedKeepsItsEvents) {
    const std::string profile = "profile_0123456789abcdef0123456789abcdef";
    loopback::TempDir dir;
    config::Config settings;
    settings.ai_local_profiles.push_back({profile, "Bikes", config::AiLocalProfileKind::Custom, 10, 10, std::nullopt});
    ASSERT_TRUE(config::save(dir.path() / "config.json", settings).has_value());
    // Both events carry the profile's id. After the successful deletion, the summary's event count
    // drops to 0.
    const std::string events = learning_test::store_text(
        {learning_test::applied_event(std::string(32, 'a'), profile), learning_test::general_event("g1", profile)});
    learning_test::write_file(dir.path() / "ai-learning.json", events);

    loopback::Harness harness(dir.path());
    ASSERT_TRUE(harness.running());
    ASSERT_TRUE(harness.next().has_value());  // ready
    const Ordered remove = Ordered::parse(R"({"input":{"profileId":")" + profile + R"("}})");
    // A directory occupying config.json.tmp is what makes the settings save fail here. Removing it
    // later lets the identical deletion go through.
    std::filesystem::create_directory(dir.path() / "config.json.tmp");
    auto refused = harness.command("delete_ai_local_profile", remove);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ((*refused)["ok"], false) << kit::json::dump(*refused);
    // The learning file is byte-for-byte unchanged, so the profile's events are not removed ahead
    // of a failed settings save.
    EXPECT_EQ(learning_test::read_file(dir.path() / "ai-learning.json"), events);
    auto listed = harness.command("list_ai_local_profiles");
    ASSERT_TRUE(listed.has_value());
    // Two profiles remain: the default one and the profile whose deletion was refused.
    EXPECT_EQ((*listed)["value"]["profiles"].size(), 2u) << kit::json::dump(*listed);

    std::filesystem::remove(dir.path() / "config.json.tmp");
    auto deleted = harness.command("delete_ai_local_profile", remove);
    ASSERT_TRUE(deleted.has_value());
    EXPECT_EQ((*deleted)["ok"], true) << kit::json::dump(*deleted);
    EXPECT_EQ(kit::json::dump((*harness.command("get_ai_learning_summary"))["value"]["eventCount"]), "0");
    EXPECT_EQ(harness.wait_exit(), 0);
}

// An apply writes its learning event with the state lock released: while the
// learning file is being read (a pipe stands in for it, and the test holds its
// writing end back), the extension API still answers and the apply has not.
TEST(LearningHarnessRealPorts, AnApplyWritesTheLearningFileWithTheStateLockReleased) {
    const std::string profile = "profile_0123456789abcdef0123456789abcdef";
    loopback::TempDir dir;
    config::Config settings;
    config::Group g;
    g.id = "g_one";
    g.name = "Bikes";
    g.url = "https://web.telegram.org/k/#@g_one_chat";
    settings.groups.push_back(g);
    settings.slots = {{1, "g_one", false}};
    // Learning is enabled and the custom profile made active, matching the draftProfileId carried
    // by the apply below.
    settings.ai_learning.enabled = true;
    settings.ai_local_profiles.push_back({profile, "Bikes", config::AiLocalProfileKind::Custom, 10, 10, std::nullopt});
    settings.active_ai_profile_id = profile;
    ASSERT_TRUE(config::save(dir.path() / "config.json", settings).has_value());

    loopback::Harness harness(dir.path());
    ASSERT_TRUE(harness.running());
    ASSERT_TRUE(harness.next().has_value());  // ready
    auto status = harness.command("get_runtime_status");
    ASSERT_TRUE(status && (*status)["ok"] == true);
    const auto port = (*status)["value"]["apiServer"]["port"].get<std::uint16_t>();
    // No pairing token was set in the saved settings, so the one the harness holds is read back
    // for the health request.
    const std::string token = (*harness.command("get_config"))["value"]["pairingToken"];
    auto health = [&] {
        return loopback::exchange(port, loopback::request("GET", "/local/v1/health", {"X-Tallowby-Token: " + token}));
    };

    const auto store = dir.path() / "ai-learning.json";
    // ai-learning.json is replaced by a FIFO. A reader opening it blocks until a writer appears,
    // and its reads block until the test writes, so the apply stays inside its read for as long as
    // the test chooses.
    ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0);
    // The apply is sent as a raw line so the test can go on before it answers. Its answer is
    // picked out later with next_matching.
    ASSERT_TRUE(harness.send_line(
        R"({"cmd":"apply_ai_search_draft","args":{"input":{"draft":{"id":"draft_1","providerId":"p","goal":"bikes",)"
        R"("title":"Bikes","groupIds":["g_one"],"filterProfile":{"keywords":["bike","lock"]},"confidence":"high",)"
        R"("explanation":"e","warnings":[]},"draftInstanceId":"shown-1","learningContext":{"draftId":"shown-1",)"
        R"("draftProfileId":")" + profile + R"(","draftIntentText":"bikes","originalFilterProfile":{"keywords":["bike"]}}}}})"));
    // The apply is reading the learning file once the pipe has a reader.
    int writer = -1;
    // On a FIFO, a non-blocking open for writing fails while nobody holds it open for reading.
    // Success therefore means the apply has reached the learning file.
    ASSERT_TRUE(loopback::eventually([&] {
        writer = ::open(store.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return writer >= 0;
    }));
    // The API answering here, while the apply is still blocked on the pipe, shows the state lock
    // is not held during the read.
    auto answered = health();
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->status, 200);
    const auto is_answer = [](const Ordered& l) { return l.is_object() && l.contains("ok"); };
    EXPECT_FALSE(harness.next_matching(is_answer, 200).has_value()) << "answered before its learning event was written";

    // A valid empty store is written through the pipe. Closing the writer gives the reader
    // end-of-file, so it can finish.
    const std::string empty_store = R"({"schemaVersion":1,"events":[]})";
    EXPECT_EQ(::write(writer, empty_store.data(), empty_store.size()), static_cast<ssize_t>(empty_store.size()));
    ::close(writer);
    auto applied = harness.next_matching(is_answer);
    ASSERT_TRUE(applied.has_value());
    EXPECT_EQ((*applied)["value"]["success"], true) << kit::json::dump(*applied);
    auto summary = harness.command("get_ai_learning_summary");
    ASSERT_TRUE(summary.has_value());
    // The single event is the apply's own, added to the empty store it read from the pipe.
    EXPECT_EQ((*summary)["value"]["eventCount"], 1) << kit::json::dump(*summary);
    EXPECT_EQ(harness.wait_exit(), 0);
}

}  // namespace
