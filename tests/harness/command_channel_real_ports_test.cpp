// The command channel end to end: the page queues through the harness's
// dispatcher, the extension collects and confirms over real HTTP.
// Binds the fixed candidate ports, so CTest runs it with the other RealPorts suites.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "config/config.hpp"
#include "support/loopback.hpp"

namespace {

using kit::json::Ordered;

// The same token goes into the saved settings and into the X-Tallowby-Token header of every HTTP
// request below, so the polls and confirmations are made as the paired extension.
constexpr const char* kToken = "fedcba9876543210fedcba9876543210";
const std::string kGroupUrl = "https://web.telegram.org/k/#@group1";

// Scans the snapshot's "slots" array for the entry whose "slot" is 1 and returns it, or an empty
// value when there is none; callers index straight into the result.
Ordered slot_one(const Ordered& snapshot) {
    for (const auto& v : snapshot["slots"])
        if (v["slot"] == 1) return v;
    return Ordered();
}

// Follows one command through every state, seen from both sides: queued by the page, handed to an
// extension poll that was already waiting, then confirmed as accepted and then as started.
TEST(CommandChannelRealPorts, StartMonitoringTravelsFromThePageToTheExtensionAndBack) {
    loopback::TempDir dir;
    config::Config settings;
    settings.pairing_token = kToken;
    config::Group group;
    group.id = "g_00000001";
    group.name = "Group 1";
    group.url = kGroupUrl;
    group.source = config::GroupSource::telegram();
    settings.groups.push_back(group);
    settings.slots.push_back(config::SlotAssign{1, group.id, false});
    // The settings are written before the harness starts, so it comes up with one group, and slot
    // 1 is assigned to that group.
    ASSERT_TRUE(config::save(dir.path() / "config.json", settings));

    loopback::Harness harness(dir.path());
    ASSERT_TRUE(harness.running());
    // The first line the harness prints is its ready line; it is read here so that the next line
    // read is the answer to the first command.
    ASSERT_TRUE(harness.next().has_value());
    auto status = harness.command("get_runtime_status");
    ASSERT_TRUE(status && (*status)["ok"] == true);
    ASSERT_EQ((*status)["value"]["apiServer"]["running"], true);
    // The port is read from the runtime status, not fixed, because the server binds one of several
    // candidate ports.
    const auto port = (*status)["value"]["apiServer"]["port"].get<std::uint16_t>();

    // The window reports in (without an extension), so start monitoring only queues.
    auto simulated = harness.command("simulate_heartbeat", {{"slot", 1}});
    ASSERT_TRUE(simulated && (*simulated)["ok"] == true) << kit::json::dump(*simulated);
    EXPECT_EQ(slot_one((*simulated)["value"])["status"], "active");

    const std::string auth = std::string("X-Tallowby-Token: ") + kToken;
    auto poll = [&](const std::string& query) {
        return loopback::exchange(port, loopback::request("GET", "/local/v1/commands?" + query, {auth}));
    };
    // The long poll runs on its own thread with waitMs=20000; it must still be pending half a
    // second later, which shows the server holds the request open while the queue is empty.
    auto waiting = std::async(std::launch::async, [&] { return poll("source=telegram&browser=chrome&waitMs=20000"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    // The target "#@group1" is the fragment of kGroupUrl, the URL of the group assigned to slot 1.
    auto queued = harness.command("queue_term_command", {{"kind", "start_monitoring"}, {"value", ""}, {"target", "#@group1"}});
    const auto queued_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(queued && (*queued)["ok"] == true) << kit::json::dump(*queued);
    // Right after queueing, before any extension has seen the command, the slot's control label
    // already reads "Starting...".
    EXPECT_EQ(slot_one((*queued)["value"])["control"]["label"], "Starting...");

    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The held poll must finish within a second of the queueing, so queueing wakes the waiting
    // request instead of leaving it until its 20 s deadline.
    EXPECT_LE(std::chrono::steady_clock::now() - queued_at, std::chrono::seconds(1));
    auto delivered = waiting.get();
    ASSERT_TRUE(delivered.has_value());
    ASSERT_EQ(delivered->status, 200);
    const Ordered commands = delivered->json()["commands"];
    ASSERT_EQ(commands.size(), 1u) << delivered->body;
    const Ordered& c = commands[0];
    EXPECT_EQ(c["type"], "start_monitoring");
    // Being handed out marks the command as sent with one attempt, and it carries the browser
    // named in the poll's query.
    EXPECT_EQ(c["status"], "sent");
    EXPECT_EQ(c["attempts"], 1);
    EXPECT_EQ(c["target"], "#@group1");
    EXPECT_EQ(c["targetBrowser"], "chrome");
    const std::string id = c["id"];

    // The claim was announced, and an immediate second poll finds nothing.
    // (The event may have come out before the queueing's answer line.)
    const auto shows_sent = [](const Ordered& l) {
        return l.is_object() && l.contains("event") && l["event"] == "runtime-status" &&
               slot_one(l["payload"])["control"]["state"] == "sent";
    };
    // If the sent event came out before the queueing's answer, the harness has already put it in
    // skipped; otherwise next_matching reads on until it finds it.
    const bool seen = std::any_of(harness.skipped.begin(), harness.skipped.end(), shows_sent);
    EXPECT_TRUE(seen || harness.next_matching(shows_sent).has_value());
    // waitMs=0 makes the poll answer at once. The empty list shows the command is handed out only
    // once and is not sent again.
    auto second = poll("waitMs=0&browser=chrome");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->body, R"({"commands":[],"ok":true})");

    // Builds a confirmation for the delivered command's id with the given status word; the target,
    // browser and source match the ones it was delivered with.
    auto result = [&](const std::string& word) {
        return loopback::exchange(
            port, loopback::request("POST", "/local/v1/command-results", {auth},
                                    R"({"id":")" + id + R"(","status":")" + word +
                                        R"(","target":"#@group1","browser":"chrome","source":"telegram"})"));
    };
    auto accepted = result("accepted");
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->body, R"({"matched":true,"ok":true})");
    auto now = harness.command("get_runtime_status");
    ASSERT_TRUE(now && (*now)["ok"] == true);
    // "accepted" moves the control state on but keeps the "Starting..." label; only "started"
    // below changes the label.
    EXPECT_EQ(slot_one((*now)["value"])["control"]["state"], "accepted");
    EXPECT_EQ(slot_one((*now)["value"])["control"]["label"], "Starting...");

    auto started = result("started");
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->body, R"({"matched":true,"ok":true})");
    now = harness.command("get_runtime_status");
    ASSERT_TRUE(now && (*now)["ok"] == true);
    const Ordered control = slot_one((*now)["value"])["control"];
    // After "started" the control is acked, labelled "Started", and records the command's id and
    // kind.
    EXPECT_EQ(control["state"], "acked");
    EXPECT_EQ(control["label"], "Started");
    EXPECT_EQ(control["commandId"], id);
    EXPECT_EQ(control["kind"], "start_monitoring");

    EXPECT_EQ(harness.wait_exit(), 0);
}

// No settings are written first, so the harness starts on an empty folder.
TEST(CommandChannelRealPorts, RefusedQueueingAnswersTheSentence) {
    loopback::TempDir dir;
    loopback::Harness harness(dir.path());
    ASSERT_TRUE(harness.running());
    ASSERT_TRUE(harness.next().has_value());
    struct Case {
        Ordered args;
        std::string error;
    };
    // Each answer is compared as a whole dumped string, so the error sentence must match exactly
    // and no other field may appear. The 81-character term is refused while the 80-character one
    // below is accepted, so 80 is the longest term allowed.
    const Case cases[] = {
        {{{"kind", "launch"}, {"value", ""}}, "Unknown command."},
        {{{"kind", "add_keyword"}, {"value", std::string(81, 'x')}}, "Term is too long."},
        {{{"kind", "set_keywords"}, {"value", std::string(501, 'x')}}, "Terms list is too long."},
        {{{"kind", "start_monitoring"}, {"value", ""}}, "Target group is required."},
    };
    for (const auto& c : cases) {
        auto answer = harness.command("queue_term_command", c.args);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(kit::json::dump(*answer), R"({"ok":false,"error":")" + c.error + "\"}");
    }
    // An extension command aimed at instance id "bad" is refused with its own sentence.
    auto ext = harness.command("queue_extension_command", {{"instanceId", "bad"}, {"kind", "kestrill_bot_refresh"}, {"value", ""}});
    ASSERT_TRUE(ext.has_value());
    EXPECT_EQ((*ext)["error"], "Extension instance is invalid.");
    auto accepted = harness.command("queue_term_command", {{"kind", "add_keyword"}, {"value", std::string(80, 'x')}});
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ((*accepted)["ok"], true);
    auto browsers = harness.command("get_browser_availability");
    ASSERT_TRUE(browsers.has_value());
    // Five browser entries are reported, and "system" comes first.
    ASSERT_EQ((*browsers)["value"].size(), 5u);
    EXPECT_EQ((*browsers)["value"][0]["browser"], "system");
    EXPECT_EQ(harness.wait_exit(), 0);
}

}  // namespace
