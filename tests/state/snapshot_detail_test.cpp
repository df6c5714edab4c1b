// The parts of the runtime picture that come from reports: the one-line detail
// texts (reader health first) and the review annotations of recent matches.
#include <gtest/gtest.h>

#include "platform/clock.hpp"
#include "state/app_state.hpp"

namespace {

using kit::json::Value;

config::Config one_slot_config() {
    config::Config c;
    config::Group g;
    g.id = "g_a";
    g.name = "Bikes";
    g.url = "https://web.telegram.org/k/#@bikes_here";
    g.source = config::GroupSource::telegram();
    c.groups.push_back(g);
    c.slots.push_back(config::SlotAssign{1, "g_a", false});
    c.ai_providers.push_back(config::AiProviderConfig{"p1", config::AiProviderKind::OpenAi, "P", "m", std::nullopt,
                                                      true, true, false, 0, 0});
    // No review slot entry is added, so review starts off for g_a.
    // RecentMatchesCarryReviewAnnotations relies on this.
    c.ai_candidate_review_profiles["profile_default"].intent_text = "road bike";
    return c;
}

class SnapshotDetail : public ::testing::Test {
protected:
    platform::ManualClock clock{1'700'000'000'000ULL};
    platform::ScopedClock scoped{clock};
    state::AppState app{"/nonexistent/config.json", "/nonexistent/ai-learning.json", one_slot_config()};

    void heartbeat(std::string status, std::optional<std::string> message = std::nullopt) {
        state::HeartbeatRecord h;
        h.status = std::move(status);
        h.source = "telegram";
        h.message = std::move(message);
        h.at_ms = clock.now_ms();
        // Each call replaces the heartbeat of slot 1 and stamps it with the current clock time.
        app.runtime.heartbeats[1] = h;
    }
    void reader_health(Value health) {
        state::SourceDetail d;
        d.match_mode = "any";
        // Reader texts are read from readerHealth inside diagnostics.
        d.diagnostics = Value{{"readerHealth", std::move(health)}};
        app.runtime.source_details[1] = d;
    }
    state::SlotView view() {
        // Takes a fresh snapshot on every call and expects exactly the one configured slot.
        auto snap = app.snapshot();
        EXPECT_EQ(snap.slots.size(), 1u);
        return snap.slots.at(0);
    }
};

TEST_F(SnapshotDetail, ReaderHealthTexts) {
    struct Case {
        Value health;
        const char* detail;
    };
    const Case cases[] = {
        {Value{{"readerState", "stale"}, {"extractorFailureReason", "x"}}, "Stale: no readable messages recently."},
        {Value{{"readerState", "broken"}, {"extractorFailureReason", "no_telegram_web"}},
         "Reader broken: Telegram Web is not detected."},
        {Value{{"readerState", "broken"}, {"extractorFailureReason", "no_message_containers"}},
         "Reader broken: Telegram DOM changed or no message containers found."},
        {Value{{"readerState", "broken"}}, "Reader broken: unknown."},
        {Value{{"readerState", "broken"}, {"extractorFailureReason", 5}}, "Reader broken: unknown."},
        {Value{{"readerState", "broken"}, {"extractorFailureReason", "selector_drift_detected"}},
         "Reader broken: selector drift detected."},
        {Value{{"readerState", "reading"}}, "Reading Telegram messages."},
        {Value{{"readerState", "waiting"}}, "Telegram Web connected, waiting for messages."},
        {Value{{"readerState", "degraded"}, {"extractorFailureReason", "dom_mutating_but_no_text"}},
         "Reader degraded: Telegram DOM is changing but no readable text is extracted."},
        {Value{{"readerState", "degraded"}, {"extractorFailureReason", "containers_without_readable_text"}},
         "Reader degraded: message containers found but no readable text."},
        {Value{{"readerState", "degraded"}, {"extractorFailureReason", "slow_page"}}, "Reader degraded: slow page."},
        // A state with a capital letter, an unknown state or no state gives no reader text.
        {Value{{"readerState", "Stale"}}, "Window is fine."},
        {Value{{"readerState", "sleeping"}}, "Window is fine."},
        {Value{{"readerState", 3}}, "Window is fine."},
        {Value::object(), "Window is fine."},
    };
    for (const auto& c : cases) {
        reader_health(c.health);
        // The heartbeat message is what remains when the reader state gives no text.
        heartbeat("ok", "Window is fine.");
        auto v = view();
        // Reader health never changes the status, which stays active in every case.
        EXPECT_EQ(v.status, "active") << c.health.dump();
        EXPECT_EQ(v.detail, c.detail) << c.health.dump();
    }
    // Without reader health and without a message an active slot says so plainly.
    app.runtime.source_details.clear();
    // Clearing the details removes reader health, and this heartbeat carries no message.
    heartbeat("monitoring");
    EXPECT_EQ(view().detail, "Monitoring active.");
}

TEST_F(SnapshotDetail, OpenedAndOtherStatuses) {
    reader_health(Value{{"readerState", "reading"}});
    // A fresh heartbeat that does not confirm: its message, else its status word.
    heartbeat("loading");
    // A non-confirming heartbeat without a message falls back to its status word.
    EXPECT_EQ(view().detail, "Extension reports: loading.");
    // The leading space stops " ok" from confirming. The status becomes opened, and the message
    // wins over the reader text.
    heartbeat(" ok", "Still loading the page");
    EXPECT_EQ(view().status, "opened");
    EXPECT_EQ(view().detail, "Still loading the page");
    // Only a launch record: the reader text, else the waiting sentence.
    app.runtime.heartbeats.clear();
    // With only a launch record, the reader text shows. Without reader health, the waiting
    // sentence shows instead.
    app.runtime.slot_launches[1] = state::SlotLaunch{clock.now_ms(), config::Browser::Chrome};
    EXPECT_EQ(view().detail, "Reading Telegram messages.");
    app.runtime.source_details.clear();
    EXPECT_EQ(view().detail, "Window opened \u2014 monitoring not confirmed until the extension reports in.");
    // Closed and standby windows ignore reader health.
    reader_health(Value{{"readerState", "reading"}});
    // "Window_Closed" in mixed case still counts as closed. Reader health is ignored.
    heartbeat("Window_Closed");
    EXPECT_EQ(view().status, "never_opened");
    EXPECT_EQ(view().detail, "Not opened yet. Use Open to launch its window.");
    // Standby changes only the detail sentence of the closed slot.
    app.config.slots[0].standby = true;
    EXPECT_EQ(view().detail, "On standby \u2014 not counted against the window limit.");
}

TEST_F(SnapshotDetail, RecentMatchesCarryReviewAnnotations) {
    state::SourceDetail d;
    d.match_mode = "any";
    // m0 carries its own aiScore of 1, which the record's score of 80 replaces. The last two
    // entries are not an object and have no key, respectively.
    d.recent_matches = Value::array({Value{{"id", "m0"}, {"text", "first"}, {"aiScore", 1}},
                                     Value{{"id", "m1"}, {"text", "second"}}, Value("not an object"),
                                     Value{{"keyword", "no key"}}});
    app.runtime.source_details[1] = d;
    heartbeat("ok");
    state::CandidateReviewRuntimeEntry reviewed;
    reviewed.status = state::CandidateReviewStatus::Reviewed;
    reviewed.score = 80;
    reviewed.decision = "strong";
    reviewed.reason = "fits";
    reviewed.reviewed_at_ms = 42;
    app.runtime.candidate_reviews["telegram:g_a:id:m0"] = reviewed;

    // Review off: only matches with a record are marked.
    auto matches = view().source->recent_matches.value();
    // Annotated keys are dumped in ascending order.
    EXPECT_EQ(matches[0].dump(),
              R"({"aiDecision":"strong","aiReason":"fits","aiReviewStatus":"reviewed","aiReviewedAtMs":42,"aiScore":80,"id":"m0","text":"first"})");
    EXPECT_EQ(matches[1].dump(), R"({"id":"m1","text":"second"})");
    EXPECT_EQ(matches[2], Value("not an object"));
    EXPECT_EQ(matches[3].dump(), R"({"keyword":"no key"})");

    // Review on: matches without a record (with or without a key) show "unscored" only.
    app.config.ai_candidate_review_slots["g_a"] = config::CandidateReviewSlotSettings{true, std::nullopt, std::nullopt};
    matches = view().source->recent_matches.value();
    EXPECT_EQ(matches[1].dump(), R"({"aiReviewStatus":"unscored","id":"m1","text":"second"})");
    EXPECT_EQ(matches[3].dump(), R"({"aiReviewStatus":"unscored","keyword":"no key"})");
    // A queued record adds its status and nothing it does not have.
    state::CandidateReviewRuntimeEntry queued;
    queued.status = state::CandidateReviewStatus::Queued;
    app.runtime.candidate_reviews["telegram:g_a:id:m1"] = queued;
    // Fields that the queued record leaves empty are not added.
    EXPECT_EQ(view().source->recent_matches.value()[1].dump(), R"({"aiReviewStatus":"queued","id":"m1","text":"second"})");

    // The stored detail is never touched.
    EXPECT_EQ(app.runtime.source_details[1].recent_matches.value(), d.recent_matches.value());
    // And the written snapshot keeps the annotated keys in ascending order.
    const std::string text = app.snapshot().serialize();
    // The serialized snapshot keeps the same ascending key order.
    EXPECT_NE(text.find(R"({"aiDecision":"strong","aiReason":"fits","aiReviewStatus":"reviewed")"), std::string::npos);
}

// The marked matches are made once and shared by later pictures until the
// matches, the review switch or a record of the group changes.
TEST_F(SnapshotDetail, MarkedMatchesAreReusedUntilTheirReviewStateChanges) {
    state::SourceDetail d;
    d.recent_matches = Value::array({Value{{"id", "m0"}, {"text", "first"}}, Value{{"id", "m1"}, {"text", "second"}}});
    app.runtime.source_details[1] = d;
    heartbeat("ok");
    app.runtime.candidate_reviews["telegram:g_a:id:m0"] = {};
    auto shown = [&] { return view().source->recent_matches; };

    const kit::json::Frozen first = shown();
    // m0 has a record, so the marked value is newly built rather than the reported value itself.
    EXPECT_FALSE(first.same_as(d.recent_matches));
    EXPECT_TRUE(shown().same_as(first));
    // Only records of g_a can force a rebuild, so this other group's record leaves the cache
    // alone.
    app.runtime.candidate_reviews["telegram:g_other:id:m1"] = {};  // another group's record
    EXPECT_TRUE(shown().same_as(first));

    // Changing through find_for_change moves g_a's version, so the next picture is rebuilt.
    app.runtime.candidate_reviews.find_for_change("telegram:g_a:id:m0")->status =
        state::CandidateReviewStatus::Reviewing;
    const kit::json::Frozen reviewing = shown();
    EXPECT_EQ(reviewing.value()[0]["aiReviewStatus"], "reviewing");
    app.config.ai_candidate_review_slots["g_a"].enabled = true;
    const kit::json::Frozen enabled = shown();
    EXPECT_EQ(enabled.value()[1]["aiReviewStatus"], "unscored");
    // Storing new matches also forces a rebuild, now with a single entry.
    d.recent_matches = Value::array({Value{{"id", "m0"}, {"text", "first"}}});
    app.runtime.source_details[1] = d;
    EXPECT_EQ(shown().value().size(), 1u);

    // Nothing to mark: the reported value itself.
    app.config.ai_candidate_review_slots["g_a"].enabled = false;
    app.runtime.candidate_reviews.clear();
    // With review off and no records, the picture shares the reported value itself.
    EXPECT_TRUE(shown().same_as(d.recent_matches));
}

TEST_F(SnapshotDetail, WrittenTextEqualsTheRecordForm) {
    state::SourceDetail d;
    // Non-ASCII text plus a quote and a backslash check escaping in both writers.
    d.keywords = {"bike", "\u0432\u0435\u043b\u043e\u0441\u0438\u043f\u0435\u0434", "quote \" and \\"};
    d.match_mode = "all";
    d.price_min = "10";
    d.lookback_ms = 5000;
    // Nested metrics with a null and a fractional number.
    d.metrics = Value{{"z", 1}, {"a", Value{{"y", nullptr}, {"b", 2.5}}}};
    d.diagnostics = Value{{"readerHealth", Value{{"readerState", "reading"}}}};
    d.recent_matches = Value::array({Value{{"id", "m0"}, {"text", "line\nbreak \u00e9"}}});
    app.runtime.source_details[1] = d;
    heartbeat("ok", "fine");
    app.runtime.slot_launches[1] = state::SlotLaunch{7, config::Browser::Chrome};
    // Queuing a command gives slot 1 a control entry to serialize, which is asserted right after
    // the snapshot.
    ASSERT_TRUE(app.queue_command("focus_window", "", std::string("#@bikes_here")));
    state::UntrackedHeartbeat u;
    u.at_ms = 3;
    u.group_url = "https://web.telegram.org/k/#@elsewhere";
    u.source = "telegram";
    u.status = "loading";
    app.runtime.untracked.push_back(u);
    app.record_extension_instance("telegram", std::string("instance-0001"), config::Browser::Edge,
                                  std::string("Work"), std::nullopt, Value{{"connected", true}}, nullptr,
                                  Value{{"enabled", false}}, Value::array({1, 2}));
    app.start_pairing("Ext", "chrome-extension://abc");
    // Slot 2 points at a group that is not in the config.
    app.config.slots.push_back(config::SlotAssign{2, "g_missing", true});

    const auto snap = app.snapshot();
    ASSERT_TRUE(snap.slots.at(0).control);
    // Direct serialization must equal dumping the JSON form, for a snapshot that has every part
    // filled.
    EXPECT_EQ(snap.serialize(), kit::json::dump(snap.to_json()));
    // An empty picture too.
    state::RuntimeSnapshot empty;
    // A default-constructed snapshot must agree as well.
    EXPECT_EQ(empty.serialize(), kit::json::dump(empty.to_json()));
}

}  // namespace
