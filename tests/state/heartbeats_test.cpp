// Slot status, window heartbeats and extension instances against a pinned clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/heartbeats.hpp"
#include "state_fixture.hpp"

namespace {

using config::Browser;
using state::HelperCommandStatus;
using state::SlotStatus;
using state_test::group_id;
using state_test::group_target;
using state_test::group_url;

// Fixture for the slot tests; `state_`, `clock_`, `add_slot` and `beat` come from `StateTest`, and
// `beat` records a heartbeat for a slot at the pinned clock's current time.
class HeartbeatTest : public state_test::StateTest {
protected:
    // Narrows the slot number to `std::uint8_t` before the lookup, so the tests keep to small slot
    // numbers; an unconfigured slot gives `std::nullopt`.
    std::optional<SlotStatus> status(int n) { return state_.current_slot_status(static_cast<std::uint8_t>(n)); }
};

// Confirming words match without regard to case but as the whole text: a leading or trailing
// space, a longer word such as "okay", or the empty string all fail. The closed word follows the
// same rule.
TEST_F(HeartbeatTest, StatusWords) {
    for (const char* w : {"ok", "OK", "Alive", "GREEN", "active", "Monitoring"})
        EXPECT_TRUE(state::heartbeat_confirms(w)) << w;
    for (const char* w : {"", " ok", "ok ", "opened", "okay", "window_closed"})
        EXPECT_FALSE(state::heartbeat_confirms(w)) << w;
    EXPECT_TRUE(state::heartbeat_reports_closed("Window_Closed"));
    EXPECT_FALSE(state::heartbeat_reports_closed(" window_closed"));
}

// A heartbeat stays fresh up to an age of exactly 90 000 ms. Once it is stale, a slot falls back
// to `Opened` if any launch was recorded, and to `NeverOpened` if none was. A standby slot reports
// `Standby` in every case.
TEST_F(HeartbeatTest, StatusRuleAtTheFreshnessBoundary) {
    add_slot(1);
    add_slot(2);
    add_slot(3, std::nullopt, /*standby=*/true);
    // Slot 9 was never added, so there is no status at all rather than `NeverOpened`.
    EXPECT_EQ(status(9), std::nullopt);
    EXPECT_EQ(status(1), SlotStatus::NeverOpened);

    const auto t0 = clock_.now_ms();
    beat(1, "OK");
    beat(2, "OK");
    beat(3, "OK");
    // The launch is 500 000 ms old, far past the 120 000 ms recent-launch window, so slot 2 shows
    // that an old launch record still yields `Opened` once the heartbeat is stale.
    state_.runtime.slot_launches[2] = state::SlotLaunch{t0 - 500'000, Browser::Chrome};
    // Standby outranks a fresh confirming heartbeat.
    EXPECT_EQ(status(3), SlotStatus::Standby);

    struct Case {
        std::uint64_t at;
        SlotStatus slot1;  // no launch record
        SlotStatus slot2;  // an old launch record
    };
    // The two cases sit on either side of the limit: an age of 90 000 still reads `Active` for
    // both slots, while 90 001 drops slot 1 to `NeverOpened` and slot 2 to `Opened`.
    for (const Case& c : {Case{t0 + 90'000, SlotStatus::Active, SlotStatus::Active},
                          Case{t0 + 90'001, SlotStatus::NeverOpened, SlotStatus::Opened}}) {
        clock_.set(c.at);
        EXPECT_EQ(status(1), c.slot1) << c.at - t0;
        EXPECT_EQ(status(2), c.slot2) << c.at - t0;
        EXPECT_EQ(status(3), SlotStatus::Standby);
        // The freshness query agrees with the status rule: it is true exactly when the age is at
        // most 90 000 ms.
        EXPECT_EQ(state_.slot_has_fresh_heartbeat(1), c.at - t0 <= 90'000);
    }

    // A clock before the heartbeat counts as age 0.
    clock_.set(t0 - 5);
    // A clock stepped back behind the stored heartbeat leaves the slot `Active` instead of
    // treating it as stale.
    EXPECT_EQ(status(1), SlotStatus::Active);
}

// The recent-launch window is inclusive at 120 000 ms. After it ends, the launch record still
// gives `Opened` when there is no heartbeat.
TEST_F(HeartbeatTest, RecentLaunchBoundaryAndOtherWords) {
    add_slot(1);
    const auto t0 = clock_.now_ms();
    state_.runtime.slot_launches[1] = state::SlotLaunch{t0, Browser::Chrome};
    clock_.set(t0 + 120'000);
    EXPECT_TRUE(state_.slot_has_recent_launch(1));
    clock_.set(t0 + 120'001);
    EXPECT_FALSE(state_.slot_has_recent_launch(1));
    EXPECT_EQ(status(1), SlotStatus::Opened);

    // Neither confirming nor closing: opened while fresh.
    beat(1, " ok");
    // " ok" is not trimmed, so it neither confirms nor closes; a fresh heartbeat of that kind
    // yields `Opened`, not `Active`.
    EXPECT_EQ(status(1), SlotStatus::Opened);
    beat(1, "opened");
    EXPECT_EQ(status(1), SlotStatus::Opened);

    // A closed window forgets its launch, now and after the heartbeat ages.
    beat(1, "Window_Closed");
    // A closing heartbeat erases the slot's launch record.
    EXPECT_FALSE(state_.runtime.slot_launches.contains(1));
    // The closing heartbeat is fresh, yet the slot reads `NeverOpened` at once.
    EXPECT_EQ(status(1), SlotStatus::NeverOpened);
    clock_.advance(200'000);
    // With the launch record gone, 200 000 ms later there is nothing to fall back to, so the
    // status stays `NeverOpened`.
    EXPECT_EQ(status(1), SlotStatus::NeverOpened);
}

// Addresses with a target match through that target. An address without a target matches only its
// exact text, so a trailing space misses. Target lookup trims its input and never falls back to a
// bare address.
TEST_F(HeartbeatTest, SlotLookupByNumberAddressAndTarget) {
    add_slot(1);
    add_slot(2);
    // A group whose address has no target matches by exact text only.
    state_.config.groups.push_back(state_test::make_group(3));
    state_.config.groups.back().url = "https://web.telegram.org/k/";
    state_.config.slots.push_back(config::SlotAssign{3, group_id(3), false});

    EXPECT_EQ(state_.match_slot_by_url("https://web.telegram.org/k/#@GROUP2/"), 2);
    EXPECT_EQ(state_.match_slot_by_url("https://web.telegram.org/k/"), 3);
    EXPECT_EQ(state_.match_slot_by_url("https://web.telegram.org/k/ "), std::nullopt);
    EXPECT_EQ(state_.slot_for_target(" #@Group2 "), 2);
    // A full group address is also accepted as a target and resolves to its slot.
    EXPECT_EQ(state_.slot_for_target(group_url(1)), 1);
    // Group 3's bare address has no target, so target lookup finds nothing even though URL
    // matching did.
    EXPECT_EQ(state_.slot_for_target("https://web.telegram.org/k/"), std::nullopt);
    EXPECT_EQ(state_.slot_for_target("#@nobody"), std::nullopt);

    // Slot 7 does not exist: the address decides.
    state::WindowReport r{group_url(2), std::nullopt, "telegram", "ok", std::nullopt, std::nullopt, std::nullopt,
                          std::nullopt};
    // The report names a slot that is not configured, so its address decides and the match reports
    // slot 2.
    EXPECT_EQ(state_.record_heartbeat_with_scope(7, r), (state::HeartbeatMatch{true, 2}));
    // An existing slot number wins over the address.
    EXPECT_EQ(state_.record_heartbeat_with_scope(1, r), (state::HeartbeatMatch{true, 1}));
    // The stored heartbeat keeps the report's source text.
    EXPECT_EQ(state_.runtime.heartbeats.at(1).source, "telegram");
}

// Reports that match no slot go into a bounded list of 20. Each report becomes its own entry even
// when the address repeats, and the oldest entry is dropped first.
TEST_F(HeartbeatTest, UntrackedWindowsKeepTheNewestTwentyWithoutMerging) {
    add_slot(1);
    for (int i = 0; i < 21; ++i) {
        state::WindowReport r{"https://web.telegram.org/k/#@stranger", "Name " + std::to_string(i), "telegram",
                              "alive", std::nullopt, state::SourceDetail{}, std::nullopt, std::nullopt};
        // No slot number and an address that no group uses, so the report is unmatched.
        EXPECT_FALSE(state_.record_heartbeat_with_scope(std::nullopt, r).matched);
        // Gives each report its own timestamp.
        clock_.advance(1);
    }
    ASSERT_EQ(state_.runtime.untracked.size(), 20u);
    // 21 reports against a cap of 20 evict only "Name 0", the first one sent.
    EXPECT_EQ(state_.runtime.untracked.front().group_name, "Name 1");
    EXPECT_EQ(state_.runtime.untracked.back().group_name, "Name 20");
    // Unmatched reports leave no source detail or heartbeat behind, even when a `SourceDetail` was
    // supplied.
    EXPECT_TRUE(state_.runtime.source_details.empty());
    EXPECT_TRUE(state_.runtime.heartbeats.empty());
}

// A confirming heartbeat removes only the start commands aimed at its own slot's target, even
// after they were claimed. Other commands keep their queue order.
TEST_F(HeartbeatTest, ConfirmingHeartbeatWithdrawsStartCommandsOfItsTarget) {
    add_slot(1);
    add_slot(2);
    auto queue = [&](const char* kind, int n) {
        // `value()` throws if the queue refuses the command, which fails the test at that point.
        return state_.queue_command(kind, "", group_target(n)).value();
    };
    const std::string start1 = queue("start_monitoring", 1);
    const std::string stop1 = queue("stop_monitoring", 1);
    const std::string start2 = queue("start_monitoring", 2);
    state_.claim_commands_for_route("telegram", std::nullopt, Browser::Chrome, 10);  // all sent now
    // "opened" does not confirm, so all three commands stay.
    beat(1, "opened");
    EXPECT_EQ(state_.runtime.commands.size(), 3u);
    beat(1, "Alive");
    std::vector<std::string> left;
    for (const auto& c : state_.runtime.commands) left.push_back(c.id);
    // Only start1 is gone: stop1 has the same target but another kind, and start2 has another
    // target.
    EXPECT_EQ(left, (std::vector<std::string>{stop1, start2}));
    (void)start1;
}

// While a keyword command for the slot is queued, or for 60 000 ms after it succeeds, its value
// replaces the reported keywords. Fields the command does not cover still come from the report.
TEST_F(HeartbeatTest, PendingTermCommandsOverrideTheReportedKeywords) {
    add_slot(1);
    state::SourceDetail reported;
    reported.keywords = {"reported"};
    reported.negative_keywords = {"also reported"};

    // The empty value stands for an empty keyword list, which is why the reported keywords are
    // replaced by nothing.
    const std::string id = state_.queue_command("set_keywords", "", group_target(1)).value();
    // Only keywords are overridden; negative keywords come through from the report unchanged.
    beat(1, "ok", reported);
    EXPECT_TRUE(state_.runtime.source_details.at(1).keywords.empty());
    EXPECT_EQ(state_.runtime.source_details.at(1).negative_keywords, reported.negative_keywords);

    // The result text "updated" counts as success and starts the 60 000 ms hold.
    ASSERT_TRUE(state_.record_command_result_for_source("telegram", id, std::nullopt, "updated", std::nullopt,
                                                        std::nullopt, Browser::Chrome));
    // Exactly 60 000 ms after the result the override still holds; one millisecond later the
    // reported keywords return.
    clock_.advance(60'000);
    beat(1, "ok", reported);
    EXPECT_TRUE(state_.runtime.source_details.at(1).keywords.empty());
    clock_.advance(1);
    beat(1, "ok", reported);
    EXPECT_EQ(state_.runtime.source_details.at(1).keywords, reported.keywords);

    // A failed command has no effect.
    const std::string failed = state_.queue_command("set_negative_keywords", "x", group_target(1)).value();
    // The result "nope" counts as a failure, so this command never overrides the report.
    ASSERT_TRUE(state_.record_command_result_for_source("telegram", failed, std::nullopt, "nope", std::nullopt,
                                                        std::nullopt, Browser::Chrome));
    beat(1, "ok", reported);
    EXPECT_EQ(state_.runtime.source_details.at(1).negative_keywords, reported.negative_keywords);
}

// Among profile commands for a slot, addressed by group id or by target, the newest
// `updated_at_ms` wins. On a tie, the one queued later wins.
TEST_F(HeartbeatTest, LatestProfileCommandWinsByUpdateTimeThenQueueOrder) {
    add_slot(1);
    auto profile_command = [&](std::string id, std::string value, std::uint64_t updated, bool by_group) {
        state::HelperCommand c;
        c.id = std::move(id);
        c.type = "set_filter_profile";
        c.value = std::move(value);
        // The two forms of addressing are both tested, since a slot may be reached by group id or
        // by target.
        if (by_group) c.group_id = group_id(1);
        else c.target = group_target(1);
        c.updated_at_ms = updated;
        state_.runtime.commands.push_back(c);
    };
    const auto now = clock_.now_ms();
    profile_command("cmd_a", R"({"keywords":["newer"]})", now - 10, true);
    profile_command("cmd_b", R"({"keywords":["older"]})", now - 20, false);
    beat(1, "ok", state::SourceDetail{});
    // cmd_a at now-10 is newer than cmd_b at now-20, so its keywords win even though cmd_b was
    // queued after it.
    EXPECT_EQ(state_.runtime.source_details.at(1).keywords, std::vector<std::string>{"newer"});

    // cmd_c ties with cmd_a at now-10 and comes later in the queue, so it wins.
    profile_command("cmd_c", R"({"keywords":["tie, later"],"priceMax":"+9"})", now - 10, false);
    beat(1, "ok", state::SourceDetail{});
    // One keyword string holding a comma is split and trimmed into two keywords.
    EXPECT_EQ(state_.runtime.source_details.at(1).keywords, (std::vector<std::string>{"tie", "later"}));
    // `priceMax` is kept as the text given, plus sign included.
    EXPECT_EQ(state_.runtime.source_details.at(1).price_max, "+9");

    // A value that is not JSON leaves the report as it is.
    profile_command("cmd_d", "not json", now, false);
    // cmd_d is the newest but not JSON. The report stands as sent, and the older commands are not
    // used in its place.
    state::SourceDetail reported;
    reported.keywords = {"as reported"};
    beat(1, "ok", reported);
    EXPECT_EQ(state_.runtime.source_details.at(1).keywords, reported.keywords);
}

// When a desired profile exists for a group, a confirming heartbeat whose stored filter differs
// queues one `set_filter_profile`. No second one is queued while a pending command already covers
// the slot.
TEST_F(HeartbeatTest, DesiredProfileIsSentAgainUntilTheWindowAppliesIt) {
    add_slot(1);
    config::AiFilterProfile desired;
    desired.keywords = {"lamp"};
    state_.config.ai_desired_profiles[group_id(1)] = desired;

    // A confirming heartbeat without any stored filter queues the profile.
    beat(1, "ok");
    ASSERT_EQ(state_.runtime.commands.size(), 1u);
    const state::HelperCommand& c = state_.runtime.commands[0];
    EXPECT_EQ(c.type, "set_filter_profile");
    EXPECT_EQ(c.group_id, group_id(1));
    // The keys come out in alphabetical order; an unset look-back becomes null, the match mode
    // defaults to "any", and the prices default to empty strings.
    EXPECT_EQ(c.value,
              R"({"keywords":["lamp"],"lookbackMs":null,"matchMode":"any","negativeKeywords":[],"priceMax":"","priceMin":""})");
    // The slot already shows the profile on its way: not queued twice.
    state::SourceDetail other;
    other.keywords = {"chair"};
    other.match_mode = "any";
    // The report says "chair", but the pending profile command overrides the stored detail to
    // "lamp", so the slot already matches and nothing new is queued.
    beat(1, "ok", other);
    EXPECT_EQ(state_.runtime.commands.size(), 1u);
    EXPECT_EQ(state_.runtime.source_details.at(1).keywords, std::vector<std::string>{"lamp"});

    // An unconfirmed heartbeat never re-syncs.
    state_.runtime.commands.clear();
    // "loading" does not confirm, so a differing filter is left alone.
    beat(1, "loading", other);
    EXPECT_TRUE(state_.runtime.commands.empty());

    // Look-back: absent only matches absent.
    state::SourceDetail same;
    same.keywords = {"lamp"};
    same.match_mode = "any";
    same.lookback_ms = 1000;
    // Desired has no look-back and the report has 1000 ms, so they differ and the profile is
    // queued again.
    beat(1, "ok", same);
    EXPECT_EQ(state_.runtime.commands.size(), 1u);
    state_.runtime.commands.clear();
    same.lookback_ms.reset();
    // Both look-backs are now absent, so the profiles match and nothing is queued.
    beat(1, "ok", same);
    EXPECT_TRUE(state_.runtime.commands.empty());

    // A full queue drops the re-sync silently.
    for (int i = 0; i < 20; ++i) (void)state_.queue_command("add_keyword", "t" + std::to_string(i), std::nullopt);
    // Twenty queued commands fill the queue, so the re-sync is not added and no error surfaces.
    beat(1, "ok", other);
    EXPECT_EQ(state_.runtime.commands.size(), 20u);
}

// Instance ids are trimmed and must pass a character and length check. The source is lower-cased
// but not trimmed; labels are capped at 80 bytes and user agents at 240. Slot bindings accept ids
// up to 128 characters.
TEST_F(HeartbeatTest, ExtensionInstancesAndSlotBindings) {
    add_slot(1);
    auto record = [&](std::optional<std::string> id, std::optional<std::string> label,
                      std::optional<std::string> agent) {
        state_.record_extension_instance("TeleGram ", id, Browser::Edge, label, agent, kit::json::Value{{"on", true}},
                                         nullptr, kit::json::Value(1), kit::json::Value("x"));
    };
    record("seven77", std::nullopt, std::nullopt);
    record("bad id!", std::nullopt, std::nullopt);
    record(std::nullopt, std::nullopt, std::nullopt);
    state_.remember_slot_instance(1, "seven77");
    state_.remember_slot_instance(1, "with space inside");
    // None of the three ids was recorded, and neither binding was kept.
    EXPECT_TRUE(state_.runtime.extension_instances.empty());
    EXPECT_TRUE(state_.runtime.slot_instances.empty());

    record("  inst@host:1.2_x-y  ", std::string(100, 'L'), "  agent");
    ASSERT_EQ(state_.runtime.extension_instances.size(), 1u);
    const state::ExtensionInstance& e = state_.runtime.extension_instances.at("inst@host:1.2_x-y");
    // "TeleGram " becomes "telegram ": lower-cased, with its trailing space kept.
    EXPECT_EQ(e.source, "telegram ");
    EXPECT_EQ(e.browser_label, std::string(80, 'L'));
    // Unlike the id, the user agent keeps its leading spaces.
    EXPECT_EQ(e.browser_user_agent, "  agent");
    EXPECT_EQ(e.last_seen_at_ms, clock_.now_ms());
    EXPECT_EQ(e.kestrill_bot.value(), (kit::json::Value{{"on", true}}));

    // The same id updates the existing entry. A blank label clears the stored one, and an
    // over-long agent is cut rather than refused.
    record("inst@host:1.2_x-y", "   ", std::string(300, 'u'));
    const state::ExtensionInstance& again = state_.runtime.extension_instances.at("inst@host:1.2_x-y");
    EXPECT_FALSE(again.browser_label);
    EXPECT_EQ(again.browser_user_agent->size(), 240u);
    EXPECT_EQ(state_.runtime.extension_instances.size(), 1u);

    // Before any binding, slot 1 has no live browser.
    EXPECT_EQ(state_.live_slot_browser(1), std::nullopt);
    // The id is trimmed before it is bound.
    state_.remember_slot_instance(1, " inst@host:1.2_x-y ");
    state_.remember_slot_instance(9, "inst@host:1.2_x-y");  // the slot need not exist
    EXPECT_EQ(state_.runtime.slot_instances.at(1), "inst@host:1.2_x-y");
    // The slot's live browser comes from the bound instance's recorded browser.
    EXPECT_EQ(state_.live_slot_browser(1), Browser::Edge);
    // 128 characters is the longest id a binding accepts; 129 is refused.
    std::string longest(128, 'a');
    state_.remember_slot_instance(2, longest);
    state_.remember_slot_instance(3, longest + "a");
    EXPECT_TRUE(state_.runtime.slot_instances.contains(2));
    EXPECT_FALSE(state_.runtime.slot_instances.contains(3));
}

// A group learns its browser only while it has none. Brave, System, none, an unknown slot, and a
// slot already set to a browser are all refused. After Firefox is learned, later calls return
// false.
TEST_F(HeartbeatTest, GroupsLearnTheirBrowserOnce) {
    add_slot(1);
    add_slot(2, Browser::Chrome);
    EXPECT_FALSE(state_.remember_slot_browser(1, Browser::Brave));
    EXPECT_FALSE(state_.remember_slot_browser(1, Browser::System));
    EXPECT_FALSE(state_.remember_slot_browser(1, std::nullopt));
    EXPECT_FALSE(state_.remember_slot_browser(9, Browser::Chrome));
    EXPECT_FALSE(state_.remember_slot_browser(2, Browser::Edge));
    EXPECT_TRUE(state_.remember_slot_browser(1, Browser::Firefox));
    // Slot 1 belongs to the first configured group, so that is where the learned browser lands.
    EXPECT_EQ(state_.config.groups[0].browser, Browser::Firefox);
    EXPECT_FALSE(state_.remember_slot_browser(1, Browser::Chrome));
}

// The snapshot carries the slot's status name and detail text, plus a control label that reflects
// a queued stop even while the slot is active.
TEST_F(HeartbeatTest, SnapshotShowsStatusDetailAndControl) {
    add_slot(1);
    (void)state_.queue_command("stop_monitoring", "", group_target(1));
    beat(1, "ok");
    auto view = state_.snapshot().slots.at(0);
    EXPECT_EQ(view.status, "active");
    EXPECT_EQ(view.detail, "Monitoring active.");
    ASSERT_TRUE(view.control);
    EXPECT_EQ(view.control->label, "Stopping...");
    // The snapshot's status text is the same name that `slot_status_name` gives for the current
    // status.
    EXPECT_EQ(state::slot_status_name(*state_.current_slot_status(1)), view.status);
}

}  // namespace
