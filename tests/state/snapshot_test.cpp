/*
 * Tests that AppState::snapshot turns config and runtime records into its JSON view. They cover
 * the fixed key order at the top level and in each slot view, and which slots get a view. They
 * check how heartbeat age, launches, standby and reader health choose status and detail, and which
 * browser and command each view shows. Each test fills s.config and s.runtime directly, then reads
 * a freshly built snapshot through snap or view. The fixture installs a ManualClock set to kNow,
 * so every age in the assertions is measured from that one fixed instant.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/clock.hpp"
#include "state/app_state.hpp"

namespace {

using kit::json::Ordered;
using state::HelperCommandStatus;

// Every heartbeat, launch and command time below is written as an offset from this value, so the
// age limits can be hit to the millisecond.
constexpr std::uint64_t kNow = 1'700'000'000'000ULL;

// The target is appended after the /a/ path; the slot views are expected to report that suffix
// back as monitorTarget, for example "#@flats" for one_slot. created_at is fixed at 1.
config::Group group(std::string id, std::string name, std::string target,
                    std::optional<config::Browser> browser = std::nullopt) {
    config::Group g;
    g.id = std::move(id);
    g.name = std::move(name);
    g.url = "https://web.telegram.org/a/" + target;
    g.browser = browser;
    g.created_at = 1;
    return g;
}

// Member order matters: clock is built first, use_clock then installs it for the fixture's
// lifetime, and only then is s constructed, with paths under /nonexistent and a default Config.
class SnapshotTest : public ::testing::Test {
protected:
    platform::ManualClock clock{kNow};
    platform::ScopedClock use_clock{clock};
    state::AppState s{"/nonexistent/config.json", "/nonexistent/ai-learning.json", config::Config{}};

    // Builds a new snapshot on every call, so each assertion sees the state and the clock as they
    // are at that moment.
    Ordered snap() const { return s.snapshot().to_json(); }
    // Scans the slots array for the entry whose slot field equals slot; when none matches, a
    // default-constructed Ordered is returned.
    Ordered view(std::uint8_t slot) const {
        const Ordered all = snap();
        for (const auto& v : all["slots"])
            if (v["slot"] == slot) return v;
        return Ordered();
    }
    // Replaces the whole workspace with group g_00000001 (Flats, target #@flats) in slot 1;
    // standby goes to the slot assignment and browser to the group.
    void one_slot(bool standby = false, std::optional<config::Browser> browser = std::nullopt) {
        s.config.groups = {group("g_00000001", "Flats", "#@flats", browser)};
        s.config.slots = {{1, "g_00000001", standby}};
    }
    // Overwrites the slot's heartbeat with a telegram-sourced record at time at. The status word
    // is stored verbatim, so tests can pass padded or mixed-case words.
    void heartbeat(std::uint8_t slot, std::string status, std::uint64_t at, std::optional<std::string> message = {}) {
        state::HeartbeatRecord h;
        h.status = std::move(status);
        h.source = "telegram";
        h.message = std::move(message);
        h.at_ms = at;
        s.runtime.heartbeats[slot] = h;
    }
};

// With nothing configured, the text must list slots, untracked, extensionInstances, apiServer,
// pendingPairing, effectiveLimit, activeCount and generatedAt in that order. The API server's
// error is copied through, effectiveLimit defaults to 18, and generatedAt equals the pinned clock.
TEST_F(SnapshotTest, EmptyStateWritesEveryKeyInOrder) {
    s.runtime.api_server = {false, 80, std::string("Could not start")};
    EXPECT_EQ(s.snapshot().serialize(),
              R"({"slots":[],"untracked":[],"extensionInstances":[],)"
              R"("apiServer":{"running":false,"port":80,"error":"Could not start"},)"
              R"("pendingPairing":null,"effectiveLimit":18,"activeCount":0,"generatedAt":1700000000000})");
}

// A group with no heartbeat, launch, source detail or command. Its browser falls back to chrome
// because neither the slot nor the group sets one, its status is never_opened, and lastOpenedAt,
// source and control are null.
TEST_F(SnapshotTest, SlotViewKeysOrderAndNulls) {
    one_slot();
    const Ordered v = view(1);
    std::vector<std::string> keys;
    // Iterating the Ordered object yields keys in stored order, so the comparison checks order as
    // well as names.
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"slot", "groupId", "name", "url", "sourceKind", "monitorTarget", "browser",
                                              "status", "detail", "standby", "lastOpenedAt", "lastHeartbeatAt", "source",
                                              "control"}));
    EXPECT_EQ(v["monitorTarget"], "#@flats");
    EXPECT_EQ(v["sourceKind"], "telegram");
    EXPECT_EQ(v["browser"], "chrome");
    EXPECT_EQ(v["status"], "never_opened");
    EXPECT_EQ(v["detail"], "Not opened yet. Use Open to launch its window.");
    EXPECT_TRUE(v["lastOpenedAt"].is_null());
    EXPECT_TRUE(v["source"].is_null());
    EXPECT_TRUE(v["control"].is_null());
}

// Seven assignments are listed out of order: three telegram groups, one slot naming a missing
// group, a facebook group, an Other-kind group, and g_plain, whose url has no target. Only slots
// 1, 2, 3 and 7 get views, sorted by slot number. g_plain keeps the default source, so it gets a
// view, but its monitorTarget is null.
TEST_F(SnapshotTest, SlotsSortedViewsOnlyForTelegramGroupsAndCountsFromSettings) {
    auto facebook = group("g_fb", "FB", "#@fbgroup");
    facebook.source = config::GroupSource::facebook();
    auto custom = group("g_custom", "Custom", "#@custom");
    custom.source = config::GroupSource{config::GroupSource::Kind::Other, "forum"};
    auto no_target = group("g_plain", "Plain", "");
    no_target.url = "https://example.org/somewhere";
    s.config.groups = {group("g_1", "One", "#@one"), group("g_2", "Two", "#@two"), group("g_3", "Three", "#@three"),
                       facebook, custom, no_target};
    s.config.slots = {{3, "g_3", false}, {1, "g_1", false}, {2, "g_2", true},  {9, "g_missing", false},
                      {5, "g_fb", false}, {6, "g_custom", false}, {7, "g_plain", false}};
    const Ordered out = snap();
    std::vector<int> order;
    for (const auto& v : out["slots"]) order.push_back(v["slot"].get<int>());
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 7}));
    EXPECT_TRUE(view(7)["monitorTarget"].is_null());
    // Six, because only slot 2 of the seven entries is on standby; the missing group and the
    // non-telegram groups still count.
    EXPECT_EQ(out["activeCount"], 6) << "every non-standby entry counts, with or without a view";

    // The override maps straight to effectiveLimit, with two exceptions: no override gives the
    // default 18, and 0 is raised to 1. 40 passes unchanged.
    for (auto [limit, want] : {std::pair<std::optional<std::uint8_t>, int>{std::nullopt, 18}, {0, 1}, {40, 40}}) {
        s.config.active_limit_override = limit;
        EXPECT_EQ(snap()["effectiveLimit"], want);
    }
}

// An ok heartbeat exactly 90,000 ms old still makes the slot active. One millisecond older it no
// longer counts, so status falls back to never_opened until a launch record makes it opened.
TEST_F(SnapshotTest, StatusAndDetailFollowHeartbeatAgeWordsAndLaunches) {
    one_slot();
    heartbeat(1, "ok", kNow - 90'000);
    EXPECT_EQ(view(1)["status"], "active");
    EXPECT_EQ(view(1)["detail"], "Monitoring active.");

    heartbeat(1, "ok", kNow - 90'001);
    EXPECT_EQ(view(1)["status"], "never_opened");
    // A launch 500,000 ms old, far past the heartbeat limit, still yields opened and fills
    // lastOpenedAt; launch age is not checked here.
    s.runtime.slot_launches[1] = {kNow - 500'000, config::Browser::Firefox};
    EXPECT_EQ(view(1)["status"], "opened");
    EXPECT_EQ(view(1)["detail"], "Window opened \u2014 monitoring not confirmed until the extension reports in.");
    EXPECT_EQ(view(1)["lastOpenedAt"], kNow - 500'000);

    // A fresh heartbeat reporting Window_Closed sends status back to never_opened even though a
    // launch is recorded, yet its time still shows as lastHeartbeatAt.
    heartbeat(1, "Window_Closed", kNow - 10);
    EXPECT_EQ(view(1)["status"], "never_opened");
    EXPECT_EQ(view(1)["lastHeartbeatAt"], kNow - 10);

    // A word outside the confirming set keeps status opened and is quoted in the detail. When the
    // heartbeat carries a message, that message becomes the detail instead.
    heartbeat(1, "loading", kNow - 10);
    EXPECT_EQ(view(1)["status"], "opened");
    EXPECT_EQ(view(1)["detail"], "Extension reports: loading.");
    heartbeat(1, " ok", kNow - 10, "Reader starting");
    EXPECT_EQ(view(1)["detail"], "Reader starting");

    // A message on a heartbeat stamped exactly kNow also replaces the fixed active text.
    heartbeat(1, "ALIVE", kNow, "Fine");
    EXPECT_EQ(view(1)["detail"], "Fine");

    // Standby overrides every heartbeat-derived status and detail.
    s.config.slots[0].standby = true;
    EXPECT_EQ(view(1)["status"], "standby");
    EXPECT_EQ(view(1)["detail"], "On standby \u2014 not counted against the window limit.");
}

// With a fresh monitoring heartbeat, the readerHealth object inside the slot's source-detail
// diagnostics decides the detail. broken and degraded give "Reader <state>: <reason>." with
// underscores turned into spaces. no_telegram_web has its own wording, and a missing or non-string
// reason reads unknown. waiting has its own sentence. An unknown word, including a differently
// cased one, or a non-string state leaves Monitoring active.
TEST_F(SnapshotTest, ReaderHealthMessages) {
    one_slot();
    heartbeat(1, "monitoring", kNow);
    struct Case {
        Ordered health;
        std::string want;
    };
    const Case cases[] = {
        {{{"readerState", "broken"}}, "Reader broken: unknown."},
        {{{"readerState", "broken"}, {"extractorFailureReason", "selector_lost_after_update"}},
         "Reader broken: selector lost after update."},
        {{{"readerState", "broken"}, {"extractorFailureReason", "no_telegram_web"}},
         "Reader broken: Telegram Web is not detected."},
        {{{"readerState", "degraded"}, {"extractorFailureReason", 5}}, "Reader degraded: unknown."},
        {{{"readerState", "waiting"}}, "Telegram Web connected, waiting for messages."},
        {{{"readerState", "Stale"}}, "Monitoring active."},
        {{{"readerState", 3}}, "Monitoring active."},
    };
    for (const auto& c : cases) {
        state::SourceDetail d;
        // Converts the Ordered case literal into the Value the diagnostics field holds. Each case
        // overwrites the previous detail, so cases do not leak into each other.
        d.diagnostics = kit::json::Value{{"readerHealth", kit::json::to_sorted(c.health)}};
        s.runtime.source_details[1] = d;
        EXPECT_EQ(view(1)["detail"], c.want) << kit::json::dump(c.health);
    }
}

// Slot 1 is bound to a live instance that reports firefox, while the group itself is set to edge.
// The instance's browser shows only while the slot has a fresh confirming heartbeat and is not on
// standby; otherwise the group's browser shows.
TEST_F(SnapshotTest, BrowserIsTheLiveInstancesOnlyWhileTheWindowIsOpen) {
    one_slot(false, config::Browser::Edge);
    state::ExtensionInstance instance;
    instance.instance_id = "instance-1";
    instance.source = "telegram";
    instance.browser = config::Browser::Firefox;
    s.runtime.extension_instances[instance.instance_id] = instance;
    s.runtime.slot_instances[1] = "instance-1";
    EXPECT_EQ(view(1)["browser"], "edge") << "never opened: the group's browser";
    heartbeat(1, "ok", kNow);
    EXPECT_EQ(view(1)["browser"], "firefox");
    s.config.slots[0].standby = true;
    EXPECT_EQ(view(1)["browser"], "edge");
}

TEST_F(SnapshotTest, ControlShowsTheLatestWindowCommandOfTheSlot) {
    one_slot();
    // Every command built here targets #@flats, the one_slot target, so it matches slot 1 by
    // target unless a group id is set.
    auto command = [](std::string id, std::string type, HelperCommandStatus status, std::uint64_t updated,
                      std::optional<std::string> result = {}) {
        state::HelperCommand c;
        c.id = std::move(id);
        c.type = std::move(type);
        c.target = "#@flats";
        c.status = status;
        c.updated_at_ms = updated;
        c.result = std::move(result);
        return c;
    };
    // An acked stop_monitoring command with result already_stopped is shown when its update is
    // 60,000 ms old. It is hidden once the clock moves one millisecond further.
    s.runtime.commands = {command("cmd_a", "stop_monitoring", HelperCommandStatus::Acked, kNow - 60'000, "already_stopped")};
    EXPECT_EQ(view(1)["control"]["label"], "Stopped");
    EXPECT_EQ(view(1)["control"]["state"], "acked");
    clock.set(kNow + 1);
    EXPECT_TRUE(view(1)["control"].is_null());
    // Moving back to kNow makes the later commands be judged from the same instant.
    clock.set(kNow);

    // A failed command's label follows its result: window_not_found has its own label, and any
    // other result reads Command failed.
    s.runtime.commands = {command("cmd_f", "clear_feed", HelperCommandStatus::Failed, kNow, "window_not_found")};
    EXPECT_EQ(view(1)["control"]["label"], "Window not found");
    s.runtime.commands = {command("cmd_f", "clear_feed", HelperCommandStatus::Failed, kNow, "crashed")};
    EXPECT_EQ(view(1)["control"]["label"], "Command failed");

    // cmd_3 is the newest, but set_keywords never shows. Between the two commands stamped 5, the
    // later one in the list wins, so the control shows cmd_2 with the focus label and a null
    // message.
    s.runtime.commands = {command("cmd_1", "start_monitoring", HelperCommandStatus::Queued, 5),
                          command("cmd_2", "focus_window", HelperCommandStatus::Sent, 5),
                          command("cmd_3", "set_keywords", HelperCommandStatus::Queued, 9)};
    const Ordered control = view(1)["control"];
    EXPECT_EQ(control["commandId"], "cmd_2") << "equal times: the later one in the queue; keyword commands never show";
    EXPECT_EQ(control["label"], "Focusing...");
    EXPECT_TRUE(control["message"].is_null());

    // A group id naming another group excludes this command, even though its target matches and it
    // is the newest.
    auto other_group = command("cmd_g", "set_filter_profile", HelperCommandStatus::Queued, 50);
    other_group.group_id = "g_elsewhere";  // a group id decides, the target is not looked at
    s.runtime.commands.push_back(other_group);
    EXPECT_EQ(view(1)["control"]["commandId"], "cmd_2");
}

// With no report, source shows the group's desired AI filter profile and null metrics. A source
// detail plus a fresh heartbeat switches to the reported keywords and metrics. Once the heartbeat
// is stale, the desired keywords, match mode and lookback come back, while metrics still come from
// the report.
TEST_F(SnapshotTest, SourceIsTheReportWhileFreshOtherwiseTheDesiredFilter) {
    one_slot();
    config::AiFilterProfile desired;
    desired.keywords = {"flat"};
    desired.match_mode = "all";
    desired.lookback_ms = 3'600'000;
    s.config.ai_desired_profiles["g_00000001"] = desired;
    EXPECT_EQ(view(1)["source"]["keywords"], Ordered::array({"flat"}));
    EXPECT_TRUE(view(1)["source"]["metrics"].is_null());

    state::SourceDetail reported;
    reported.keywords = {"room"};
    reported.match_mode = "any";
    reported.metrics = kit::json::Value{{"z", 1}, {"a", 2}};
    s.runtime.source_details[1] = reported;
    heartbeat(1, "ok", kNow);
    EXPECT_EQ(view(1)["source"]["keywords"], Ordered::array({"room"}));
    // The metrics were given z before a; the dump lists a first.
    EXPECT_EQ(kit::json::dump(view(1)["source"]["metrics"]), R"({"a":2,"z":1})");

    heartbeat(1, "ok", kNow - 90'001);
    const Ordered source = view(1)["source"];
    EXPECT_EQ(source["keywords"], Ordered::array({"flat"}));
    EXPECT_EQ(source["matchMode"], "all");
    EXPECT_EQ(source["lookbackMs"], 3'600'000);
    EXPECT_EQ(source["metrics"]["a"], 2) << "the mirrored values stay the report's";
}

// The request is started at kNow. It shows up to 120,000 ms later and is hidden one millisecond
// after that, though it stays in runtime. Approving it hides it at once.
TEST_F(SnapshotTest, PendingPairingShownOnlyWhileUnapprovedAndYoung) {
    const std::string id = s.start_pairing("Ext", "chrome-extension://abc");
    clock.set(kNow + 120'000);
    EXPECT_EQ(snap()["pendingPairing"]["id"], id);
    EXPECT_EQ(snap()["pendingPairing"]["approved"], false);
    clock.set(kNow + 120'001);
    EXPECT_TRUE(snap()["pendingPairing"].is_null());
    EXPECT_TRUE(s.runtime.pending_pairing.has_value()) << "the snapshot never removes a request";
    clock.set(kNow);
    ASSERT_TRUE(s.approve_pairing(id).has_value());
    EXPECT_TRUE(snap()["pendingPairing"].is_null());
}

// Expected order: the facebook instance before all telegram ones. Within telegram come the
// instance with no browser, then chrome, then the two edge instances ordered by id.
TEST_F(SnapshotTest, ExtensionInstancesSortBySourceBrowserLabelThenId) {
    auto add = [&](std::string id, std::string source, std::optional<config::Browser> b) {
        state::ExtensionInstance e;
        e.instance_id = id;
        e.source = std::move(source);
        e.browser = b;
        s.runtime.extension_instances[id] = e;
    };
    add("zz-instance", "telegram", config::Browser::Edge);
    add("bb-instance", "telegram", std::nullopt);
    add("aa-instance", "telegram", config::Browser::Edge);
    add("cc-instance", "facebook", config::Browser::Firefox);
    add("dd-instance", "telegram", config::Browser::Chrome);
    std::vector<std::string> order;
    const Ordered all = snap();
    for (const auto& e : all["extensionInstances"]) order.push_back(e["instanceId"].get<std::string>());
    EXPECT_EQ(order, (std::vector<std::string>{"cc-instance", "bb-instance", "dd-instance", "aa-instance", "zz-instance"}));
    // Index 1 is bb-instance, the one with no browser; both its browser and its kestrillBot field
    // serialize as null.
    const Ordered first = snap()["extensionInstances"][1];
    EXPECT_TRUE(first["browser"].is_null());
    EXPECT_TRUE(first["kestrillBot"].is_null());
}

}  // namespace
