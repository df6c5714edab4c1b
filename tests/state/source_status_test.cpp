// Source-status reports against the runtime state: slot resolution, adoption of
// unknown Telegram groups, the ignore window after a removal, and the workspace
// changes that move or drop slot-keyed records.
#include <gtest/gtest.h>

#include "state/state_fixture.hpp"

namespace {

using state_test::group_id;
using state_test::group_target;
using state_test::group_url;
using state_test::kStart;

// Drives AppState::record_source_status_with_scope through report. Its defaults describe a
// confirming monitoring report from a telegram Chrome window named New group, with no slot number
// and no detail.
class SourceStatus : public state_test::StateTest {
protected:
    // A slot, when given and present, is tried before the address. force is passed through
    // unchanged, and in these tests it lets an opened report or an ignored target be adopted.
    state::SourceStatusOutcome report(std::string url, std::string status = "monitoring",
                                      std::string source = "telegram", bool force = false,
                                      std::optional<std::string> name = "New group",
                                      std::optional<config::Browser> browser = config::Browser::Chrome,
                                      std::optional<std::uint8_t> slot = std::nullopt,
                                      std::optional<state::SourceDetail> detail = std::nullopt) {
        state::WindowReport r;
        r.group_url = std::move(url);
        r.group_name = std::move(name);
        r.source = std::move(source);
        r.status = std::move(status);
        r.detail = std::move(detail);
        return state_.record_source_status_with_scope(slot, std::move(r), browser, force);
    }
    // Exact url comparison. The returned pointer points into config.groups and stays valid only
    // until that vector changes.
    const config::Group* group_with_url(const std::string& url) const {
        for (const auto& g : state_.config.groups)
            if (g.url == url) return &g;
        return nullptr;
    }
};

// Each case starts from an empty workspace and reports one address once. Adoption needs a
// web.telegram.org address with a target, a source word of telegram in any case, and a confirming
// status, or opened when forced. A leading space in the status or the source defeats it. A
// rejected telegram report is kept as one untracked entry, but a report whose source contradicts
// the address is dropped entirely.
TEST_F(SourceStatus, AdoptionConditions) {
    const std::string url = group_url(7);
    struct Case {
        const char* name;
        std::string url;
        std::string status;
        std::string source;
        bool force;
        bool adopted;
        std::size_t untracked;  // entries left behind when not adopted
    };
    const Case cases[] = {
        {"confirming window", url, "monitoring", "telegram", false, true, 0},
        {"confirming in capitals", url, "ALIVE", "TELEGRAM", false, true, 0},
        {"opened without force", url, "opened", "telegram", false, false, 1},
        {"opened with force", url, "opened", "telegram", true, true, 0},
        {"Opened with force", url, "Opened", "telegram", true, true, 0},
        {"loading with force", url, "loading", "telegram", true, false, 1},
        {"padded confirming word", url, " ok", "telegram", false, false, 1},
        {"source word with a space", url, "ok", " telegram", false, false, 1},
        {"address without target", "https://web.telegram.org/k/", "ok", "telegram", false, false, 1},
        {"other host", "https://example.org/#@group7", "ok", "telegram", false, false, 1},
        {"source contradicts the address", url, "ok", "facebook", true, false, 0},
    };
    // Clearing these four collections keeps each case independent of the one before.
    for (const auto& c : cases) {
        state_.config.groups.clear();
        state_.config.slots.clear();
        state_.runtime.untracked.clear();
        state_.runtime.heartbeats.clear();
        auto out = report(c.url, c.status, c.source, c.force);
        EXPECT_EQ(out.matched, c.adopted) << c.name;
        EXPECT_EQ(out.config_changed, c.adopted) << c.name;
        EXPECT_EQ(state_.config.groups.size(), c.adopted ? 1u : 0u) << c.name;
        EXPECT_EQ(state_.runtime.untracked.size(), c.untracked) << c.name;
        // An adopted group lands in slot 1, the lowest free number in an empty workspace, and its
        // report becomes that slot's heartbeat.
        if (c.adopted) {
            EXPECT_EQ(out.slot, 1) << c.name;
            EXPECT_TRUE(state_.runtime.heartbeats.contains(1)) << c.name;
        }
    }
}

// Slots 1, 2 and 4 are taken and the limit is 1. Adoption still takes slot 3, the lowest free
// number, because the active limit does not block it.
TEST_F(SourceStatus, AdoptedGroupTakesTheLowestFreeSlotWhateverTheLimit) {
    add_slot(1);
    add_slot(2);
    add_slot(4);
    state_.config.active_limit_override = 1;  // already exceeded
    // An earlier untracked heartbeat of the same window goes away with the adoption.
    report(group_url(9), "loading");
    ASSERT_EQ(state_.runtime.untracked.size(), 1u);

    // The name is padded and 100 characters long; the stored name is trimmed and cut to 80
    // characters. The report's Firefox becomes the group's browser.
    auto out = report(group_url(9), "ok", "telegram", false, "  " + std::string(100, 'n') + "  ",
                      config::Browser::Firefox);
    ASSERT_TRUE(out.matched);
    EXPECT_TRUE(out.config_changed);
    EXPECT_EQ(out.slot, 3);
    const config::Group* g = group_with_url(group_url(9));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->name, std::string(80, 'n'));
    EXPECT_EQ(g->browser, config::Browser::Firefox);
    EXPECT_EQ(g->source, config::GroupSource::telegram());
    // created_at is the pinned clock, and the id is g_ followed by eight more characters.
    EXPECT_EQ(g->created_at, kStart);
    EXPECT_TRUE(g->id.starts_with("g_"));
    EXPECT_EQ(g->id.size(), 10u);
    const config::SlotAssign& s = state_.config.slots.back();
    EXPECT_EQ(s.group_id, g->id);
    EXPECT_EQ(s.slot, 3);
    EXPECT_FALSE(s.standby);
    // The earlier loading report for this address has left untracked, and slot 3's heartbeat holds
    // the confirming report.
    EXPECT_TRUE(state_.runtime.untracked.empty());
    EXPECT_EQ(state_.runtime.heartbeats.at(3).status, "ok");
}

TEST_F(SourceStatus, AdoptedNameAndBrowserFallbacks) {
    // The address is stored with its surrounding spaces trimmed. A blank or absent name falls back
    // to the address target. The group's browser becomes Chrome both when the report says Brave
    // and when it gives none.
    auto out = report(" https://web.telegram.org/k/#-1001234567 ", "ok", "telegram", false, "   ", config::Browser::Brave);
    ASSERT_TRUE(out.matched);
    const auto& g = state_.config.groups.at(0);
    EXPECT_EQ(g.name, "#-1001234567");
    EXPECT_EQ(g.url, "https://web.telegram.org/k/#-1001234567");
    EXPECT_EQ(g.browser, config::Browser::Chrome);
    report(group_url(5), "ok", "telegram", false, std::nullopt, std::nullopt);
    EXPECT_EQ(state_.config.groups.at(1).name, group_target(5));
    EXPECT_EQ(state_.config.groups.at(1).browser, config::Browser::Chrome);
}

// Removal queues a stop_monitoring command for the group's target and ignores that target until
// 300,000 ms later. At 299,999 ms a plain confirming report is dropped, leaving no untracked entry
// and no heartbeat. A forced report is adopted under a fresh id and clears the ignore entry.
TEST_F(SourceStatus, RemovedGroupIsIgnoredForFiveMinutesUnlessForced) {
    add_slot(1);
    ASSERT_TRUE(state_.remove_group_and_queue_disconnect(group_id(1)));
    EXPECT_TRUE(state_.config.groups.empty());
    EXPECT_EQ(state_.runtime.ignored_targets.at(group_target(1)), kStart + 300'000);
    ASSERT_EQ(state_.runtime.commands.size(), 1u);
    EXPECT_EQ(state_.runtime.commands[0].type, "stop_monitoring");
    EXPECT_EQ(state_.runtime.commands[0].target, group_target(1));

    clock_.advance(299'999);
    auto out = report(group_url(1), "ok");
    EXPECT_FALSE(out.matched);
    EXPECT_TRUE(state_.runtime.untracked.empty());
    EXPECT_TRUE(state_.runtime.heartbeats.empty());
    EXPECT_TRUE(state_.config.groups.empty());

    // Forced with a confirming status: adopted again under a new id, and the ignore window ends.
    out = report(group_url(1), "ok", "telegram", true);
    ASSERT_TRUE(out.matched);
    ASSERT_EQ(state_.config.groups.size(), 1u);
    EXPECT_NE(state_.config.groups[0].id, group_id(1));
    EXPECT_FALSE(state_.runtime.ignored_targets.contains(group_target(1)));
}

// At exactly 300,000 ms the ignore entry has expired: the report is adopted and the entry is
// removed.
TEST_F(SourceStatus, IgnoreWindowEndsAfterFiveMinutes) {
    add_slot(1);
    ASSERT_TRUE(state_.remove_group_and_queue_disconnect(group_id(1)));
    clock_.advance(300'000);
    auto out = report(group_url(1), "ok");
    EXPECT_TRUE(out.matched);
    EXPECT_FALSE(state_.runtime.ignored_targets.contains(group_target(1)));
}

// A slot number that exists beats the address. A report with group 1's address and slot 3 is
// recorded for slot 3, and group 3, which had no browser, learns Chrome; that counts as a config
// change. A later report naming another browser leaves the learned one in place. An unknown slot
// number falls back to matching by address.
TEST_F(SourceStatus, SlotNumberWinsAndBrowserIsLearnedOnce) {
    add_slot(1);
    add_slot(3);
    auto out = report(group_url(1), "ok", "telegram", false, std::nullopt, config::Browser::Chrome, 3);
    ASSERT_TRUE(out.matched);
    EXPECT_EQ(out.slot, 3);
    EXPECT_TRUE(out.config_changed);  // group 3 had no browser
    // groups[1] is group 3, because add_slot appends groups in call order.
    EXPECT_EQ(state_.config.groups[1].browser, config::Browser::Chrome);
    out = report(group_url(3), "ok", "telegram", false, std::nullopt, config::Browser::Firefox);
    EXPECT_EQ(out.slot, 3);
    EXPECT_FALSE(out.config_changed);
    EXPECT_EQ(state_.config.groups[1].browser, config::Browser::Chrome);
    // A slot number that does not exist falls back to the address.
    out = report(group_url(1), "ok", "telegram", false, std::nullopt, std::nullopt, 9);
    EXPECT_EQ(out.slot, 1);
}

// One provider entry, a default review profile with intent text, and review settings for group 1
// are set up. Five matching messages in the detail produce three review items, which are returned
// in the outcome rather than queued. All five matches are still kept in the slot's source detail.
TEST_F(SourceStatus, ReportWithDetailCollectsReviewJobs) {
    add_slot(1);
    state_.config.ai_providers.push_back(config::AiProviderConfig{"p", config::AiProviderKind::OpenAi, "P", "m",
                                                                   std::nullopt, true, true, false, 0, 0});
    state_.config.ai_candidate_review_profiles["profile_default"].intent_text = "bikes";
    state_.config.ai_candidate_review_slots[group_id(1)] = config::CandidateReviewSlotSettings{true, {}, {}};
    state::SourceDetail d;
    d.match_mode = "any";
    kit::json::Value matches = kit::json::Value::array();
    for (int i = 0; i < 5; ++i) matches.push_back({{"id", "m" + std::to_string(i)}, {"text", "bike"}});
    d.recent_matches = std::move(matches);
    auto out = report(group_url(1), "ok", "telegram", false, std::nullopt, std::nullopt, 1, d);
    EXPECT_EQ(out.review_items.size(), 3u);
    EXPECT_TRUE(state_.runtime.candidate_review_queue.empty());  // the caller submits them
    EXPECT_EQ(state_.runtime.source_details.at(1).recent_matches.value().size(), 5u);
    // Without a detail there are no jobs.
    EXPECT_TRUE(report(group_url(1), "ok", "telegram", false, std::nullopt, std::nullopt, 1).review_items.empty());
}

// Three untracked reports are made: group 2 at kStart, group 2 again 5,000 ms later through a
// differently written address (capitals, /a/ and a trailing slash), and group 3. Adopting for slot
// 2 takes both group 2 entries and keeps group 3's. The newest entry, opened at kStart + 5,000,
// becomes the slot's heartbeat with its own report time and no tab id.
TEST_F(SourceStatus, SavedGroupTakesOverTheNewestUntrackedHeartbeat) {
    report(group_url(2), "loading", "telegram", false, "first");
    clock_.advance(5'000);
    report("https://web.telegram.org/a/#@GROUP2/", "opened", "telegram", false, "second");
    report(group_url(3), "loading");
    ASSERT_EQ(state_.runtime.untracked.size(), 3u);
    clock_.advance(5'000);
    add_slot(2);
    state_.adopt_untracked_for_slot(2);
    ASSERT_EQ(state_.runtime.untracked.size(), 1u);
    EXPECT_EQ(state_.runtime.untracked[0].group_url, group_url(3));
    const auto& h = state_.runtime.heartbeats.at(2);
    EXPECT_EQ(h.status, "opened");
    EXPECT_EQ(h.at_ms, kStart + 5'000);
    EXPECT_FALSE(h.tab_id);
    // A slot without such entries keeps what it had.
    state_.adopt_untracked_for_slot(9);
    state_.adopt_untracked_for_slot(2);
    EXPECT_EQ(state_.runtime.heartbeats.at(2).status, "opened");
}

// Each slot-keyed runtime record is tagged with its slot number before the groups are reordered to
// 3, 1, 2. Applying the new config moves every record with its group, so slot 1 now holds what
// slot 3 had. The record for slot 7, which had no group, is dropped.
TEST_F(SourceStatus, ReorderMovesSlotRecordsWithTheirGroups) {
    add_slot(1);
    add_slot(2);
    add_slot(3);
    for (std::uint8_t n = 1; n <= 3; ++n) {
        state_.runtime.heartbeats[n].status = "hb" + std::to_string(n);
        state_.runtime.source_details[n].match_mode = "d" + std::to_string(n);
        state_.runtime.slot_launches[n].launched_at_ms = n;
        state_.runtime.slot_instances[n] = "instance-" + std::to_string(n);
    }
    state_.runtime.heartbeats[7].status = "orphan";
    // The reorder works on a copy, and the applied copy becomes the live config unchanged.
    config::Config next = state_.config;
    ASSERT_TRUE(next.reorder_slots_by_group_ids({group_id(3), group_id(1), group_id(2)}));
    state_.apply_reordered_config(next);
    EXPECT_EQ(state_.config, next);
    EXPECT_EQ(state_.runtime.heartbeats.at(1).status, "hb3");
    EXPECT_EQ(state_.runtime.heartbeats.at(2).status, "hb1");
    EXPECT_EQ(state_.runtime.source_details.at(3).match_mode, "d2");
    EXPECT_EQ(state_.runtime.slot_launches.at(1).launched_at_ms, 3u);
    EXPECT_EQ(state_.runtime.slot_instances.at(2), "instance-1");
    EXPECT_FALSE(state_.runtime.heartbeats.contains(7));
}

// After twenty queued add_keyword commands, the removal is refused with the message below. The
// config, slot 1's heartbeat and the ignore list stay as they were.
TEST_F(SourceStatus, RemovalRefusedByAFullQueueChangesNothing) {
    add_slot(1);
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(state_.queue_command("add_keyword", "term" + std::to_string(i), std::nullopt));
    state_.runtime.heartbeats[1].status = "ok";
    const auto before = state_.config;
    auto r = state_.remove_group_and_queue_disconnect(group_id(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Too many queued changes \u2014 wait for the extension to pick them up.");
    EXPECT_EQ(state_.config, before);
    EXPECT_TRUE(state_.runtime.heartbeats.contains(1));
    EXPECT_TRUE(state_.runtime.ignored_targets.empty());
}

// Removing group 1 drops its group and slot entry, its desired AI profile and review settings,
// every runtime record keyed by slot 1, and candidate reviews whose key carries its id. Slot 2's
// heartbeat stays.
TEST_F(SourceStatus, RemovalDropsEverythingKeyedByTheGroup) {
    add_slot(1);
    add_slot(2);
    state_.config.ai_desired_profiles[group_id(1)] = {};
    state_.config.ai_candidate_review_slots[group_id(1)] = {};
    state_.runtime.heartbeats[1].status = "ok";
    state_.runtime.source_details[1] = {};
    state_.runtime.slot_launches[1] = {};
    state_.runtime.slot_instances[1] = "instance-1";
    state_.runtime.heartbeats[2].status = "ok";
    state_.runtime.candidate_reviews["telegram:" + group_id(1) + ":id:x"] = {};
    ASSERT_TRUE(state_.remove_group_and_queue_disconnect(group_id(1)));
    EXPECT_EQ(state_.config.groups.size(), 1u);
    EXPECT_EQ(state_.config.slots.size(), 1u);
    EXPECT_EQ(state_.config.slots[0].slot, 2);
    EXPECT_TRUE(state_.config.ai_desired_profiles.empty());
    EXPECT_TRUE(state_.config.ai_candidate_review_slots.empty());
    EXPECT_FALSE(state_.runtime.heartbeats.contains(1));
    EXPECT_TRUE(state_.runtime.heartbeats.contains(2));
    EXPECT_TRUE(state_.runtime.source_details.empty());
    EXPECT_TRUE(state_.runtime.slot_launches.empty());
    EXPECT_TRUE(state_.runtime.slot_instances.empty());
    EXPECT_TRUE(state_.runtime.candidate_reviews.empty());

    // An id that no group has succeeds and changes nothing else.
    const auto before = state_.config;
    const auto commands = state_.runtime.commands.size();
    ASSERT_TRUE(state_.remove_group_and_queue_disconnect("g_missing"));
    EXPECT_EQ(state_.config, before);
    EXPECT_EQ(state_.runtime.commands.size(), commands);
}

}  // namespace
