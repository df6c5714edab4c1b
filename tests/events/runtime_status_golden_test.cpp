// The runtime picture as the page receives it, byte for byte: the
// "runtime-status" payload and the get_runtime_status result for a varied
// workspace (reported details, desired filters, review marks on recent
// matches, untracked windows, commands, extension instances, a pending
// pairing), then again after the review records, the reports, the review
// switches and the slot order have changed. The expected texts are in
// tests/fixtures/runtime_status/golden.jsonl, one line per step.
//
// DESKWRIGHT_UPDATE_GOLDEN=1 rewrites that file from what the code gives now;
// only do so for an intended change of the picture, and read the diff.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/settings_commands.hpp"
#include "events/events.hpp"
#include "platform/clock.hpp"
#include "platform/event_sink.hpp"
#include "platform/ids.hpp"
#include "platform/secret_store.hpp"
#include "server/routes.hpp"

namespace {

namespace fs = std::filesystem;
using kit::json::Ordered;

// DESKWRIGHT_FIXTURES_DIR must be defined at build time; the golden file lives below it.
const fs::path kGolden = fs::path(DESKWRIGHT_FIXTURES_DIR) / "runtime_status" / "golden.jsonl";

// The source defaults to the Telegram kind; passing std::nullopt gives a group with no source at
// all.
config::Group group(std::string id, std::string name, std::string url, std::optional<config::Browser> browser,
                    std::optional<config::GroupSource> source = config::GroupSource::telegram()) {
    config::Group g;
    g.id = std::move(id);
    g.name = std::move(name);
    g.url = std::move(url);
    g.source = std::move(source);
    g.browser = browser;
    return g;
}

// The lookback is one hour: 60 × 60 × 1000 = 3,600,000 ms. price_min is kept as text.
config::AiFilterProfile lamp_filter() {
    config::AiFilterProfile p;
    p.keywords = {"lamp", "brass"};
    p.negative_keywords = {"broken"};
    p.match_mode = "all";
    p.price_min = "10";
    p.lookback_ms = 3'600'000;
    return p;
}

// Slots listed out of order; a Facebook group and a missing group give no view,
// a group without a monitor target still does.
config::Config workspace() {
    config::Config c;
    c.pairing_token = "t";
    c.groups.push_back(group("g_bikes", "Bikes", "https://web.telegram.org/k/#@bikes", config::Browser::Chrome));
    c.groups.push_back(group("g_lamps", "Lamps \u00e9", "https://web.telegram.org/k/#@lamps", config::Browser::Firefox));
    c.groups.push_back(group("g_chairs", "Chairs", "https://web.telegram.org/k/#@chairs", std::nullopt));
    c.groups.push_back(group("g_tables", "Tables", "https://web.telegram.org/k/#@tables", config::Browser::Edge));
    c.groups.push_back(group("g_quiet", "Quiet", "https://example.com/feed", config::Browser::Chrome, std::nullopt));
    c.groups.push_back(group("g_fb", "Market", "https://www.facebook.com/groups/market", config::Browser::Chrome,
                             config::GroupSource::facebook()));
    // Slots are pushed in the order 3, 1, 2, …, so any sorting in the picture must come from the
    // code under test. Slot 7 names a group that does not exist.
    c.slots.push_back(config::SlotAssign{3, "g_chairs", false});
    c.slots.push_back(config::SlotAssign{1, "g_bikes", false});
    c.slots.push_back(config::SlotAssign{2, "g_lamps", false});
    c.slots.push_back(config::SlotAssign{4, "g_tables", true});
    c.slots.push_back(config::SlotAssign{5, "g_quiet", false});
    c.slots.push_back(config::SlotAssign{6, "g_fb", false});
    c.slots.push_back(config::SlotAssign{7, "g_missing", false});
    c.ai_desired_profiles["g_lamps"] = lamp_filter();
    // Chairs gets a copy of the lamp filter with only its keywords replaced, so the two desired
    // filters differ in keywords alone.
    c.ai_desired_profiles["g_chairs"] = lamp_filter();
    c.ai_desired_profiles["g_chairs"].keywords = {"chair"};
    config::AiProviderConfig p;
    p.id = "p1";
    p.label = "P";
    p.model = "m1";
    p.enabled = true;
    p.is_default = true;
    c.ai_providers.push_back(p);
    c.ai_candidate_review_profiles["profile_default"].intent_text = "road bike under 500";
    // Candidate review is switched on only for bikes and lamps.
    c.ai_candidate_review_slots["g_bikes"] = config::CandidateReviewSlotSettings{true, std::nullopt, std::nullopt};
    c.ai_candidate_review_slots["g_lamps"] = config::CandidateReviewSlotSettings{true, std::nullopt, std::nullopt};
    return c;
}

// This report mixes types and spellings on purpose, so the golden text pins how each is
// normalised: a number among the keywords, numeric and string prices, a snake_case price key, a
// signed lookback string, an unknown nested object, extreme and negative metrics, padded strings,
// escapes and a control character, and recent matches that are strings, numbers, text-only entries
// or entries keyed by itemId.
const char* kBikesReport = R"({
  "slot": 1, "groupUrl": "https://web.telegram.org/k/#@bikes", "groupName": "Bikes", "source": "telegram",
  "status": "active", "browser": "chrome", "extensionInstanceId": "inst-bikes-0001",
  "browserLabel": "  Work Chrome ", "browserUserAgent": "Mozilla/5.0 Chrome/120",
  "keywords": ["bike", 7, "frame"], "negativeKeywords": ["kids"], "matchMode": "any",
  "priceMin": 250, "price_max": "900", "lookbackMs": "+1500",
  "kestrillBot": {"zeta": true, "alpha": {"b": [1, 2.5, -0.0], "a": null}},
  "metrics": {"matchCount": 6, "lastMatchAt": 1700000000123, "ratio": 0.1, "big": 18446744073709551615, "neg": -3},
  "diagnosticsSessionId": "  sess-1  ",
  "diagnosticsSummary": {"scans": 12, "note": "fine"},
  "readerHealth": {"readerState": "reading", "messagesSeenCount": 120},
  "deliverySettings": {"mode": "push", "b": 1},
  "relay": [1, "two", {"y": 2, "x": 1}],
  "telegramConnection": "connected",
  "recentMatches": [
    {"id": "m1", "text": "Road bike, aluminium frame, 54 cm", "keyword": "bike", "link": "https://t.me/bikes/1", "price": 450.75},
    {"id": "m2", "text": "Caf\u00e9 racer \u00e9 \ud83d\udeb2 \"quoted\"\nline\u0001", "nested": {"b": 1, "a": [true, null]}},
    {"messageText": "  Only   text  key \u00a0 here  "},
    "a string element",
    42,
    {"id": "m4", "text": "fourth post"},
    {"id": "m5", "text": "fifth post", "aiReviewStatus": "from the extension", "aiScore": "x"},
    {"itemId": 17, "text": "sixth post"}
  ]
})";

// The lamps report uses an uppercase matchMode, nests readerHealth under diagnostics, and includes
// a match (l3) that has no text.
const char* kLampsReport = R"({
  "slot": 2, "groupUrl": "https://web.telegram.org/k/#@lamps", "source": "telegram", "status": "monitoring",
  "browser": "firefox", "extensionInstanceId": "inst-lamps-0002", "keywords": ["lamp"], "matchMode": "ANY",
  "diagnostics": {"readerHealth": {"readerState": "broken", "extractorFailureReason": "selector_drift"}},
  "recentMatches": [{"id": "l1", "text": "Desk lamp"}, {"id": "l2", "text": "Floor lamp"}, {"id": "l3"}]
})";

// The bikes window a little later: one post gone, one new.
const char* kBikesLater = R"({
  "slot": 1, "groupUrl": "https://web.telegram.org/k/#@bikes", "source": "telegram", "status": "active",
  "browser": "chrome", "extensionInstanceId": "inst-bikes-0001", "keywords": ["bike"],
  "metrics": {"matchCount": 7},
  "recentMatches": [
    {"id": "m2", "text": "Caf\u00e9 racer"}, {"messageText": "Only text key here"}, {"id": "m4", "text": "fourth post"},
    {"id": "m7", "text": "seventh post \u2014 new"}
  ]
})";

class RuntimeStatusGolden : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory name carries the process id so that concurrent runs do not share files;
        // removing it first clears anything left by an earlier run with the same id.
        dir_ = fs::temp_directory_path() / ("deskwright-golden-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Unlike the other tests, the paths are real, so any state files written during the test
        // land in the temporary directory.
        shared_ = state::make_shared_state(dir_ / "config.json", dir_ / "ai-learning.json", workspace());
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing during teardown.
        fs::remove_all(dir_, ec);
    }

    void post(const char* body, bool status_report = true) {
        server::Context ctx{platform::AppHandle{sink_, secrets_}, shared_, nullptr, server::kDefaultMaxConnections, {}};
        auto r = server::handle_source_status(ctx, body, status_report, std::nullopt);
        // A failed ASSERT here returns only from post; the test goes on, but it is already marked
        // failed.
        ASSERT_EQ(r.status, 200) << r.body;
    }
    template <typename F>
    void with_state(F&& f) {
        // The guard lives only for the duration of f, so the post and picture calls that follow
        // can take the lock again.
        auto guard = shared_->lock();
        ASSERT_TRUE(guard);
        f(**guard);
    }
    // The payload of a fresh "runtime-status" event and the command's result,
    // which must be the same text.
    std::string picture() {
        // Clearing first ensures the one event that follows is this picture's.
        sink_.clear();
        events::emit_runtime_status(platform::AppHandle{sink_, secrets_}, shared_);
        const auto events = sink_.events();
        EXPECT_EQ(events.size(), 1u);
        auto result = commands::get_runtime_status(shared_);
        EXPECT_TRUE(result.has_value());
        // On failure an empty text is used instead, so the mismatch shows up as a text difference
        // rather than a crash.
        const std::string command_text = result ? kit::json::dump(*result) : std::string();
        const std::string event_text = events.empty() ? std::string() : events.back().second;
        EXPECT_EQ(event_text, command_text);
        return event_text;
    }

    // These members are constructed before SetUp creates the shared state, so the fixed clock and
    // the sequential ids are in place for every timestamp and id the state produces. That keeps
    // the golden bytes repeatable.
    platform::ManualClock clock_{1'700'000'000'000ULL};
    platform::ScopedClock scoped_clock_{clock_};
    platform::SequentialIdSource ids_;
    platform::ScopedIdSource scoped_ids_{ids_};
    platform::RecordingEventSink sink_;
    platform::MemorySecretStore secrets_;
    fs::path dir_;
    state::SharedState shared_;
};

// A missing file yields an empty list, and the size check then fails and names the path.
std::vector<std::string> golden_lines() {
    std::ifstream in(kGolden);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST_F(RuntimeStatusGolden, PictureIsByteIdenticalThroughEveryChange) {
    std::vector<std::string> seen;

    // ---- a varied workspace ----
    post(kLampsReport);  // queues l1 and l2 for review
    // The first review job gets a verdict whose label has a leading space and a score of 150. The
    // second fails with an error text. Advancing 5 ms between them gives the two records different
    // times.
    with_state([&](state::AppState& s) {
        auto first = s.claim_next_candidate_review_job();
        ASSERT_TRUE(first);
        EXPECT_TRUE(s.complete_candidate_review_job(*first, state::CandidateReviewVerdict{" Strong", 150, "Good"}));
        clock_.advance(5);
        auto second = s.claim_next_candidate_review_job();
        ASSERT_TRUE(second);
        EXPECT_TRUE(s.complete_candidate_review_job(*second, std::string("provider timed out")));
        // Review switched off afterwards: the records still mark their matches.
        s.config.ai_candidate_review_slots["g_lamps"].enabled = false;
        // The API server is shown as running on port 17872 with no error.
        s.runtime.api_server = state::ApiServerStatus{true, 17872, std::nullopt};
    });
    // A window whose URL matches no group, with a message containing escaped quotes, appears as an
    // untracked window.
    post(R"({"groupUrl": "https://web.telegram.org/k/#@unknown_group", "groupName": "Unknown", "status": "loading",
             "message": "still \"loading\"", "extensionInstanceId": "inst-other-0003", "browser": "edge"})");
    // These two are posted with status_report false, one for a numeric chat URL and one for slot 4
    // carrying only a status.
    post(R"({"groupUrl": "https://web.telegram.org/k/#-100200", "status": "window_closed"})", false);
    post(R"({"slot": 4, "groupUrl": "https://web.telegram.org/k/#@tables", "status": "ok"})", false);
    clock_.advance(100'000);  // the lamps window is no longer fresh: its desired filter shows
    post(kBikesReport);       // queues m1, m2 and the text-only post
    with_state([&](state::AppState& s) {
        auto job = s.claim_next_candidate_review_job();
        ASSERT_TRUE(job);
        // The next queued job is rejected with a low score.
        EXPECT_TRUE(s.complete_candidate_review_job(*job, state::CandidateReviewVerdict{"reject", 3, "Too small"}));
        // Commands are queued for the chairs and bikes windows, and a pairing is started with a
        // padded label.
        ASSERT_TRUE(s.queue_command("focus_window", "", std::string("#@chairs")));
        ASSERT_TRUE(s.queue_command("set_negative_keywords", "kids, scrap", std::string("#@bikes")));
        s.start_pairing("  My browser ", "chrome-extension://abcdef");
    });
    // The extra 7 ms gives the picture a time different from the last report's.
    clock_.advance(7);
    seen.push_back(picture());

    // ---- a job starts, a switch turns on, the bikes window reports again ----
    std::optional<state::CandidateReviewQueueItem> running;
    with_state([&](state::AppState& s) {
        // The job is claimed but left incomplete, so this picture shows it as running.
        running = s.claim_next_candidate_review_job();
        ASSERT_TRUE(running);
        s.config.ai_candidate_review_slots["g_lamps"].enabled = true;
    });
    clock_.advance(1'000);
    post(kBikesLater);
    seen.push_back(picture());

    // ---- a record of one group changes while the other stays as it was ----
    with_state([&](state::AppState& s) {
        // The job claimed in the previous step finishes now, changing one group's review record
        // while the other group's stays as it was.
        EXPECT_TRUE(s.complete_candidate_review_job(*running, state::CandidateReviewVerdict{"maybe", 40, "Fine"}));
    });
    seen.push_back(picture());

    // ---- the feed is cleared and the first two slots swap ----
    with_state([](state::AppState& s) {
        ASSERT_TRUE(s.queue_command("clear_feed", "", std::string("#@bikes")));
        // The slots are swapped on a copy of the config, which is then handed to
        // apply_reordered_config as a whole.
        config::Config reordered = s.config;
        for (auto& slot : reordered.slots) {
            if (slot.group_id == "g_bikes") slot.slot = 2;
            else if (slot.group_id == "g_lamps") slot.slot = 1;
        }
        s.apply_reordered_config(std::move(reordered));
    });
    seen.push_back(picture());

    // getenv is non-null for any set value, even "0", so merely setting the variable rewrites the
    // file.
    if (std::getenv("DESKWRIGHT_UPDATE_GOLDEN")) {
        fs::create_directories(kGolden.parent_path());
        std::ofstream out(kGolden, std::ios::trunc);
        for (const auto& line : seen) out << line << '\n';
        // The test is skipped so that an update run is never reported as a passing check.
        GTEST_SKIP() << "rewrote " << kGolden;
    }
    const auto expected = golden_lines();
    // The line count is checked first, so a missing or short file fails before the lines are
    // compared.
    ASSERT_EQ(expected.size(), seen.size()) << kGolden;
    // Steps are numbered from 1, one for each of the four pictures.
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], expected[i]) << "step " << i + 1;
}

}  // namespace
