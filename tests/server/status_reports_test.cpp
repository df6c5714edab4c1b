// The status-report handler on its own: answers, what is recorded, what is
// claimed, and which events leave in which order.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/clock.hpp"
#include "platform/event_sink.hpp"
#include "platform/secret_store.hpp"
#include "server/routes.hpp"

namespace {

using kit::json::Value;

// Each test gets its own temporary folder and a state with one Telegram group in slot 1. The clock
// is declared before the ScopedClock built from it, so it exists first and outlives it.
class StatusReports : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder name joins the process id and the running test's name, so no two tests or
        // runs share settings files.
        dir = std::filesystem::temp_directory_path() /
              ("deskwright-status-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clearing first removes whatever an earlier run with the same id and test name left
        // behind.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        config::Config c;
        c.pairing_token = "t";
        config::Group g;
        g.id = "g_one";
        g.name = "One";
        g.url = "https://web.telegram.org/k/#@group_one";
        g.source = config::GroupSource::telegram();
        c.groups.push_back(g);
        // Slot 1 holds "g_one", so a report for its address matches slot 1 and an adopted group
        // takes slot 2.
        c.slots.push_back(config::SlotAssign{1, "g_one", false});
        // The config file is not written here. The heartbeat test expects config.json to be
        // absent, so only a settings change creates it.
        shared = state::make_shared_state(dir / "config.json", dir / "ai-learning.json", c);
    }
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Every call builds a fresh Context over the same event sink and shared state, so recorded
    // events add up across calls. Passing false takes the heartbeat path.
    server::Response post(const std::string& body, bool status_report = true) {
        server::Context ctx{platform::AppHandle{events, secrets}, shared, nullptr, server::kDefaultMaxConnections, {}};
        return server::handle_source_status(ctx, body, status_report, std::string("chrome-extension://abc"));
    }
    // The state under the lock, held until unlock() (or the next st()).
    state::AppState& st() {
        // Dropping the old guard first means the fixture never asks for the lock while it still
        // holds it.
        guard_holder.reset();
        // The guard lives in guard_holder, so the returned reference stays usable until unlock()
        // or the next st().
        return *guard_holder.emplace(shared->lock().value());
    }
    // Each test calls this before post(), so the handler does not meet a lock the fixture still
    // holds.
    void unlock() { guard_holder.reset(); }

    std::filesystem::path dir;
    platform::ManualClock clock{1'700'000'000'000ULL};
    platform::ScopedClock scoped{clock};
    platform::RecordingEventSink events;
    platform::MemorySecretStore secrets;
    state::SharedState shared;
    std::optional<kit::PoisonMutex<state::AppState>::Guard> guard_holder;
};

// Bad JSON and unknown sources get 400. A padded " Facebook " is a known source and gets 200,
// flagged unsupported, with no commands.
TEST_F(StatusReports, RefusedBodies) {
    struct Case {
        const char* body;
        int status;
        const char* answer;
    };
    const Case cases[] = {
        {"{", 400, R"({"error":"invalid json"})"},
        {"", 400, R"({"error":"invalid json"})"},
        {R"({"source":"twitter"})", 400, R"({"error":"unknown source"})"},
        {R"({"source":""})", 400, R"({"error":"unknown source"})"},
        {R"({"source":" Facebook "})", 200, R"({"commands":[],"matchedSlot":null,"ok":true,"unsupportedSource":true})"},
    };
    // The queued command lets the test show afterwards that none of these bodies claimed it.
    ASSERT_TRUE(st().queue_command("add_keyword", "bike", std::nullopt));
    unlock();
    for (const auto& c : cases) {
        auto r = post(c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.answer) << c.body;
    }
    // Nothing was claimed or sent.
    EXPECT_EQ(st().runtime.commands.at(0).status, state::HelperCommandStatus::Queued);
    unlock();
    EXPECT_TRUE(events.names().empty());
}

// A report whose address and slot match slot 1 claims the queued command and records heartbeat,
// instance, keywords and browser.
TEST_F(StatusReports, MatchedReportAnswersItsSlotAndClaimsCommands) {
    ASSERT_TRUE(st().queue_command("add_keyword", "bike", std::nullopt));
    unlock();
    auto r = post(R"({"slot":1,"groupUrl":"https://web.telegram.org/k/#@group_one","status":"ok",
                     "extensionInstanceId":"instance-0001","browser":"chrome","keywords":["bike"]})");
    ASSERT_EQ(r.status, 200);
    auto answer = Value::parse(r.body);
    EXPECT_EQ(answer["matchedSlot"], 1);
    EXPECT_EQ(answer["ok"], true);
    ASSERT_EQ(answer["commands"].size(), 1u);
    EXPECT_EQ(answer["commands"][0]["status"], "sent");
    // The prefix pins the key order of the answer: "commands" comes first, and in each command
    // "attempts" comes first, at 1 after one claim.
    EXPECT_TRUE(r.body.starts_with(R"({"commands":[{"attempts":1,)"));
    // The group's browser was learned from the report: a settings change.
    EXPECT_EQ(events.names(), (std::vector<std::string>{"config-changed", "runtime-status"}));

    auto& s = st();
    EXPECT_EQ(s.runtime.heartbeats.at(1).status, "ok");
    EXPECT_EQ(s.runtime.slot_instances.at(1), "instance-0001");
    EXPECT_EQ(s.runtime.source_details.at(1).keywords, (std::vector<std::string>{"bike"}));
    EXPECT_TRUE(s.runtime.extension_instances.contains("instance-0001"));
    EXPECT_EQ(s.config.groups[0].browser, config::Browser::Chrome);
    unlock();
    // The learned browser was a settings change, so it was saved to disk.
    EXPECT_TRUE(std::filesystem::exists(dir / "config.json"));
}

// A status report for an unknown address adopts it into the next free slot, 2, and records
// config-changed before runtime-status.
TEST_F(StatusReports, AdoptionSendsConfigChangedFirst) {
    auto r = post(R"({"groupUrl":"https://web.telegram.org/k/#@brand_new","groupName":"Brand new","status":"monitoring",
                     "browser":"firefox"})");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(Value::parse(r.body)["matchedSlot"], 2);
    EXPECT_EQ(events.names(), (std::vector<std::string>{"config-changed", "runtime-status"}));
    // Reading the file back shows the adoption was saved, not only kept in memory.
    auto saved = config::load(dir / "config.json").config;
    ASSERT_EQ(saved.groups.size(), 2u);
    EXPECT_EQ(saved.groups[1].name, "Brand new");
    EXPECT_EQ(saved.groups[1].browser, config::Browser::Firefox);
}

TEST_F(StatusReports, FailedSaveAnswers500AndSendsNothing) {
    // The settings folder is a file: the save cannot create it.
    std::ofstream(dir / "blocker") << "x";
    // The folder part of this path is a regular file, so creating it during the save fails.
    st().config_path = dir / "blocker" / "config.json";
    unlock();
    auto r = post(R"({"groupUrl":"https://web.telegram.org/k/#@brand_new","status":"ok"})");
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body.starts_with(R"({"error":)"));
    EXPECT_TRUE(events.names().empty());
    // Two groups in memory show the adoption happened before the save failed. The 500 answer and
    // the empty event list show nothing was announced.
    EXPECT_EQ(st().config.groups.size(), 2u);  // the change stays in memory
}

// Even with forceAdd, a heartbeat never adds a group and never learns a browser. It only records
// status where a slot already matches.
TEST_F(StatusReports, HeartbeatNeverAdoptsOrChangesSettings) {
    auto r = post(R"({"groupUrl":"https://web.telegram.org/k/#@brand_new","status":"ok","forceAdd":true,
                     "browser":"chrome","slot":1})",
                  false);
    ASSERT_EQ(r.status, 200);
    // Slot 1 exists, so the heartbeat is recorded there; its group's browser is not learned.
    EXPECT_EQ(Value::parse(r.body)["matchedSlot"], 1);
    auto r2 = post(R"({"groupUrl":"https://web.telegram.org/k/#@other_one","status":"ok","forceAdd":true})", false);
    // An address with no group and no slot matches nothing and is kept among the untracked
    // entries.
    EXPECT_EQ(Value::parse(r2.body)["matchedSlot"], nullptr);
    auto& s = st();
    EXPECT_EQ(s.config.groups.size(), 1u);
    EXPECT_FALSE(s.config.groups[0].browser);
    EXPECT_EQ(s.runtime.untracked.size(), 1u);
    unlock();
    // With no settings change there is no save, yet each heartbeat still records one
    // runtime-status.
    EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));
    EXPECT_EQ(events.names(), (std::vector<std::string>{"runtime-status", "runtime-status"}));
}

TEST_F(StatusReports, ReportsWithoutAGroup) {
    // An empty address records the instance, claims, and sends an event only when it claimed.
    auto r = post(R"({"groupUrl":"","extensionInstanceId":"instance-0002"})");
    // With nothing queued, nothing is claimed, so no event is recorded. The instance id is still
    // stored.
    EXPECT_EQ(r.body, R"({"commands":[],"matchedSlot":null,"ok":true})");
    EXPECT_TRUE(events.names().empty());
    EXPECT_TRUE(st().runtime.extension_instances.contains("instance-0002"));
    // A queued command gives the next report something to claim.
    ASSERT_TRUE(st().queue_command("add_keyword", "bike", std::nullopt));
    unlock();
    // "[]" is a Telegram report with every key absent: the claim still runs.
    r = post("[]");
    EXPECT_EQ(Value::parse(r.body)["commands"].size(), 1u);
    // A claim records exactly one runtime-status and no config-changed.
    EXPECT_EQ(events.names(), (std::vector<std::string>{"runtime-status"}));
}

TEST_F(StatusReports, PoisonedStateAnswers500) {
    // After poisoning, taking the lock fails. The handler answers a fixed 500 body and records no
    // event.
    shared->poison();
    auto r = post(R"({"groupUrl":"https://web.telegram.org/k/#@group_one"})");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"error":"state unavailable"})");
    EXPECT_TRUE(events.names().empty());
}

}  // namespace
