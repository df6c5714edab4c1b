/*
 * Exercises the AI candidate review path of AppState. A group's generation (provider, profile and
 * intent) is resolved from the config. Matches in a slot's SourceDetail are collected into queue
 * items and submitted into runtime.candidate_review_queue, subject to a per-report cap, a
 * per-group cap and a whole-queue cap. Queued items are then claimed as jobs and completed with
 * either a verdict or an error text. Every submit, claim and completion also changes the keyed
 * record in runtime.candidate_reviews, so the tests check the queue and the records together. A
 * ManualClock installed through ScopedClock fixes now(), which lets timestamps be compared
 * exactly. The last test checks that CandidateReviewRecords keeps a version per group key prefix,
 * and that this version moves only when that group's records change.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/clock.hpp"
#include "state/app_state.hpp"
#include "state/review_keys.hpp"

namespace {

using kit::json::Value;
using state::CandidateReviewStatus;

// Gives each test group its own page address, built from a handle.
std::string url_of(const std::string& name) { return "https://web.telegram.org/k/#@" + name; }

// The label is copied from the id. The model defaults to m1, which CollectBuildsItemsFromMatches
// expects in items. Changing the model alters the generation key.
config::AiProviderConfig provider(std::string id, bool enabled, bool is_default, std::string model = "m1") {
    config::AiProviderConfig p;
    p.id = std::move(id);
    p.label = p.id;
    p.model = std::move(model);
    p.enabled = enabled;
    p.is_default = is_default;
    return p;
}

// Five Telegram groups g_a..g_e in slots 1..5, review on for all of them with
// the default profile and one enabled default provider.
config::Config review_config() {
    config::Config c;
    const char* names[] = {"g_a", "g_b", "g_c", "g_d", "g_e"};
    // Slots start at 1, so g_a sits in slot 1 and g_e in slot 5. Any higher slot number, such as
    // 9, has no group.
    std::uint8_t slot = 1;
    for (const char* id : names) {
        config::Group g;
        g.id = id;
        g.name = std::string("Group ") + id;
        g.url = url_of(std::string("group_") + id);
        g.source = config::GroupSource::telegram();
        c.groups.push_back(g);
        c.slots.push_back(config::SlotAssign{slot++, g.id, false});
        // Review is enabled with both optional settings unset. Each group therefore falls back to
        // profile_default and the default provider, which is the outcome the "base" case expects.
        c.ai_candidate_review_slots[g.id] = config::CandidateReviewSlotSettings{true, std::nullopt, std::nullopt};
    }
    c.ai_providers.push_back(provider("p1", true, true));
    // This intent appears verbatim in queued items. It is long enough to pass the minimum length
    // that the intent cases probe.
    c.ai_candidate_review_profiles["profile_default"].intent_text = "road bike under 500";
    return c;
}

// Produces count matches with ids from prefix+first to prefix+(first+count-1). For example,
// detail_with(2, "m", 3) gives m3 and m4. Each link is padded with spaces so the tests can see it
// trimmed.
state::SourceDetail detail_with(int count, const std::string& prefix, int first = 0) {
    state::SourceDetail d;
    d.match_mode = "any";
    Value matches = Value::array();
    for (int i = first; i < first + count; ++i) {
        matches.push_back(Value{{"id", prefix + std::to_string(i)},
                                {"text", "post number " + std::to_string(i)},
                                {"keyword", "bike"},
                                {"link", " https://t.me/x/" + std::to_string(i) + " "}});
    }
    d.recent_matches = std::move(matches);
    return d;
}

class ReviewQueue : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so the clock is installed before app is
    // constructed and stays installed for the fixture's lifetime.
    platform::ManualClock clock{1'700'000'000'000ULL};
    platform::ScopedClock scoped{clock};
    // The state is built from review_config(). The two file paths are not expected to exist.
    state::AppState app{"/nonexistent/config.json", "/nonexistent/ai-learning.json", review_config()};

    std::uint64_t now() const { return clock.now_ms(); }
    std::vector<state::CandidateReviewQueueItem> collect(std::uint8_t slot, const state::SourceDetail& d) {
        // Items are stamped with the clock's current time, which is what queued_at_ms is compared
        // against.
        return app.collect_candidate_review_candidates_for_slot(slot, d, now());
    }
    std::size_t queued_for(const std::string& group) const {
        std::size_t n = 0;
        // Adds the bool directly: each matching queue entry counts as one.
        for (const auto& q : app.runtime.candidate_review_queue) n += q.group_id == group;
        return n;
    }
    const state::CandidateReviewRuntimeEntry* record(const std::string& key) const {
        auto it = app.runtime.candidate_reviews.find(key);
        // Returns nullptr for an absent key so that tests can assert a record was removed.
        return it == app.runtime.candidate_reviews.end() ? nullptr : &it->second;
    }
};

TEST_F(ReviewQueue, GenerationConditions) {
    struct Case {
        const char* name;
        std::function<void(config::Config&)> change;
        std::optional<std::string> provider;  // none: no generation
    };
    const Case cases[] = {
        {"base", [](config::Config&) {}, "p1"},
        {"review off", [](config::Config& c) { c.ai_candidate_review_slots["g_a"].enabled = false; }, std::nullopt},
        {"no review entry", [](config::Config& c) { c.ai_candidate_review_slots.erase("g_a"); }, std::nullopt},
        {"intent of 2 characters",
         [](config::Config& c) { c.ai_candidate_review_profiles["profile_default"].intent_text = "  ab  "; },
         std::nullopt},
        {"intent of 3 characters",
         [](config::Config& c) { c.ai_candidate_review_profiles["profile_default"].intent_text = "abc"; }, "p1"},
        {"named provider disabled",
         [](config::Config& c) {
             // A disabled provider named by the profile yields no generation at all. It does not
             // fall back to p1.
             c.ai_providers.push_back(provider("p2", false, false));
             c.ai_candidate_review_profiles["profile_default"].provider_id = "p2";
         },
         std::nullopt},
        {"named provider unknown",
         [](config::Config& c) { c.ai_candidate_review_profiles["profile_default"].provider_id = "nope"; },
         std::nullopt},
        {"named provider trimmed",
         [](config::Config& c) { c.ai_candidate_review_profiles["profile_default"].provider_id = " p1 "; }, "p1"},
        {"blank provider id uses the default",
         [](config::Config& c) {
             // With a blank provider id, d is the default but is disabled. That leaves f, the
             // enabled default, which wins over e even though e comes first.
             c.ai_providers = {provider("d", false, true), provider("e", true, false), provider("f", true, true)};
             c.ai_candidate_review_profiles["profile_default"].provider_id = "   ";
         },
         "f"},
        {"first enabled without a default",
         [](config::Config& c) { c.ai_providers = {provider("d", false, true), provider("e", true, false)}; }, "e"},
        {"no enabled provider", [](config::Config& c) { c.ai_providers = {provider("d", false, true)}; },
         std::nullopt},
        {"archived profile falls back to the default profile",
         [](config::Config& c) {
             config::AiLocalProfile p;
             p.id = "profile_x";
             p.name = "X";
             p.kind = config::AiLocalProfileKind::Custom;
             // A set archived_at marks the profile as archived. The slot that points at it then
             // uses profile_default instead.
             p.archived_at = 5;
             c.ai_local_profiles.push_back(p);
             c.ai_candidate_review_slots["g_a"].profile_id = "profile_x";
         },
         "p1"},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh config so that one case's change cannot leak into the
        // next.
        app.config = review_config();
        c.change(app.config);
        auto g = app.candidate_review_generation_for_group("g_a");
        // Compares the chosen provider id, or nullopt when there is no generation, against the
        // expected value.
        EXPECT_EQ(g ? std::optional<std::string>(g->provider.id) : std::nullopt, c.provider) << c.name;
        // Without a generation nothing is collected.
        auto items = collect(1, detail_with(2, "m"));
        // Collection succeeds exactly when a generation exists. The "2 characters" case shows the
        // intent is trimmed before its length is checked: "  ab  " becomes "ab", while "abc"
        // passes.
        EXPECT_EQ(items.empty(), !c.provider.has_value()) << c.name;
    }
}

TEST_F(ReviewQueue, GenerationKeyFollowsTheSetup) {
    const auto base = app.candidate_review_generation_for_group("g_a")->generation_key;
    // The key always has 64 characters. Two groups with the same setup share the same key.
    EXPECT_EQ(base.size(), 64u);
    EXPECT_EQ(app.candidate_review_generation_for_group("g_b")->generation_key, base);  // same setup
    // White space inside the intent does not change it; the words do.
    app.config.ai_candidate_review_profiles["profile_default"].intent_text = "  road   bike\nunder 500 ";
    // Runs of spaces, a newline and surrounding blanks all collapse, so the key still matches the
    // base key.
    EXPECT_EQ(app.candidate_review_generation_for_group("g_a")->generation_key, base);
    app.config.ai_candidate_review_profiles["profile_default"].intent_text = "road bike under 600";
    EXPECT_NE(app.candidate_review_generation_for_group("g_a")->generation_key, base);
    // The config is reset between checks so that exactly one field differs from the base setup
    // each time.
    app.config = review_config();
    app.config.ai_candidate_review_profiles["profile_default"].strictness = "strict";
    EXPECT_NE(app.candidate_review_generation_for_group("g_a")->generation_key, base);
    app.config = review_config();
    app.config.ai_providers[0].model = "m2";
    EXPECT_NE(app.candidate_review_generation_for_group("g_a")->generation_key, base);
}

TEST_F(ReviewQueue, CollectBuildsItemsFromMatches) {
    auto items = collect(1, detail_with(1, "m"));
    ASSERT_EQ(items.size(), 1u);
    const auto& it = items[0];
    // Candidate keys take the form telegram:<group id>:id:<match id>.
    EXPECT_EQ(it.candidate_key, "telegram:g_a:id:m0");
    EXPECT_EQ(it.group_id, "g_a");
    EXPECT_EQ(it.text, "post number 0");
    EXPECT_EQ(it.matched_keyword, "bike");
    EXPECT_EQ(it.card_label, "Group g_a");
    // The padded link from detail_with comes back with its surrounding spaces removed.
    EXPECT_EQ(it.link, "https://t.me/x/0");
    EXPECT_EQ(it.provider_id, "p1");
    EXPECT_EQ(it.model_id, "m1");
    EXPECT_EQ(it.profile_id, "profile_default");
    EXPECT_EQ(it.intent_text, "road bike under 500");
    EXPECT_EQ(it.prompt_version, "candidateReview.v1.1");
    // candidate_1 is the alias of the first item in the report.
    EXPECT_EQ(it.candidate_alias, "candidate_1");
    EXPECT_EQ(it.queued_at_ms, now());
    ASSERT_TRUE(it.local_source_item_id);
    EXPECT_TRUE(it.local_source_item_id->starts_with("local_source_item_"));

    // Matches without a key or without text are passed over; duplicates in one report count once.
    state::SourceDetail d;
    // Of these five entries, only the first "y" yields an item. The rest have no text, blank text
    // with no id, are not an object, or repeat the key "y".
    d.recent_matches = Value::array({Value{{"id", "x"}}, Value{{"text", "   "}}, Value("plain"),
                                     Value{{"id", "y"}, {"text", "a"}}, Value{{"id", "y"}, {"text", "b"}}});
    items = collect(1, d);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].candidate_key, "telegram:g_a:id:y");
    // An object in place of an array yields nothing, and so does a slot with no group.
    d.recent_matches = Value::object();
    EXPECT_TRUE(collect(1, d).empty());
    EXPECT_TRUE(collect(9, detail_with(1, "m")).empty());  // no such slot
}

TEST_F(ReviewQueue, ReportCapAndGroupCap) {
    const auto ten = detail_with(10, "m");
    auto first = collect(1, ten);
    ASSERT_EQ(first.size(), 3u);
    // Three items are accepted. The report cap already cut the ten matches down to three.
    EXPECT_EQ(app.submit_candidate_review_queue_items(first), 3u);
    EXPECT_EQ(queued_for("g_a"), 3u);

    // The next report offers the next three; the group already has three queued,
    // so they are set aside (and their records removed) but still counted.
    auto second = collect(1, ten);
    // m0 to m2 are already queued, so collection passes over them and offers m3 onward.
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[0].candidate_key, "telegram:g_a:id:m3");
    // The return value counts all three offered items, even though none of them joined the queue.
    EXPECT_EQ(app.submit_candidate_review_queue_items(second), 3u);
    EXPECT_EQ(queued_for("g_a"), 3u);
    // The group cap keeps the jobs already queued and drops the newcomers, not the other way
    // round.
    EXPECT_EQ(app.runtime.candidate_review_queue.front().candidate_key, "telegram:g_a:id:m0");
    EXPECT_EQ(record("telegram:g_a:id:m3"), nullptr);
    ASSERT_NE(record("telegram:g_a:id:m0"), nullptr);
    EXPECT_EQ(record("telegram:g_a:id:m0")->status, CandidateReviewStatus::Queued);

    // Submitting the same items again accepts nothing.
    EXPECT_EQ(app.submit_candidate_review_queue_items(first), 0u);
}

TEST_F(ReviewQueue, FiveJobsOfOneGroupKeepThree) {
    std::vector<state::CandidateReviewQueueItem> items;
    for (int i = 0; i < 5; ++i) {
        // Each call is a separate report holding only mi, so the per-report cap never applies
        // here.
        auto one = collect(1, detail_with(1, "m", i));
        items.push_back(one.at(0));
    }
    // All five count as accepted. Only the first three of the group stay queued; m3 and m4 lose
    // their records.
    EXPECT_EQ(app.submit_candidate_review_queue_items(items), 5u);
    EXPECT_EQ(app.runtime.candidate_review_queue.size(), 3u);
    EXPECT_NE(record("telegram:g_a:id:m2"), nullptr);
    EXPECT_EQ(record("telegram:g_a:id:m3"), nullptr);
    EXPECT_EQ(record("telegram:g_a:id:m4"), nullptr);
}

TEST_F(ReviewQueue, WholeQueueKeepsTheNewestTwelve) {
    for (std::uint8_t slot = 1; slot <= 4; ++slot) {
        // Four groups times three items fills the queue to 12.
        auto items = collect(slot, detail_with(3, "m"));
        ASSERT_EQ(app.submit_candidate_review_queue_items(items), 3u);
    }
    ASSERT_EQ(app.runtime.candidate_review_queue.size(), 12u);
    const std::string oldest = app.runtime.candidate_review_queue.front().candidate_key;
    EXPECT_EQ(oldest, "telegram:g_a:id:m0");
    // Slot 5 adds g_e's m0. The queue stays at 12 by evicting its oldest entry, g_a's m0, whose
    // record is removed as well.
    EXPECT_EQ(app.submit_candidate_review_queue_items(collect(5, detail_with(1, "m"))), 1u);
    EXPECT_EQ(app.runtime.candidate_review_queue.size(), 12u);
    EXPECT_EQ(app.runtime.candidate_review_queue.front().candidate_key, "telegram:g_a:id:m1");
    EXPECT_EQ(app.runtime.candidate_review_queue.back().candidate_key, "telegram:g_e:id:m0");
    EXPECT_EQ(record(oldest), nullptr);
}

TEST_F(ReviewQueue, CompletionNormalisesTheVerdict) {
    struct Case {
        state::CandidateReviewOutcome outcome;
        CandidateReviewStatus status;
        std::optional<std::uint8_t> score;
        std::optional<std::string> decision;
        std::optional<std::string> reason;
    };
    const Case cases[] = {
        {state::CandidateReviewVerdict{"strong", 150, "fits"}, CandidateReviewStatus::Reviewed, 100, "strong", "fits"},
        {state::CandidateReviewVerdict{" Strong", 80, "  ok  "}, CandidateReviewStatus::Reviewed, 80, "strong", "ok"},
        {state::CandidateReviewVerdict{"excellent", 7, std::string(600, 'r')}, CandidateReviewStatus::Reviewed, 7,
         std::nullopt, std::string(500, 'r')},
        {std::string("provider timed out"), CandidateReviewStatus::Failed, std::nullopt, std::nullopt,
         "provider timed out"},
    };
    int i = 0;
    for (const auto& c : cases) {
        // i++ gives a new match id each round (c0, c1 and so on), so records from earlier rounds
        // cannot block collection.
        auto items = collect(1, detail_with(1, "c", i++));
        ASSERT_EQ(app.submit_candidate_review_queue_items(items), 1u);
        auto job = app.claim_next_candidate_review_job();
        ASSERT_TRUE(job);
        // Claiming moves the record from Queued to Reviewing.
        EXPECT_EQ(record(job->candidate_key)->status, CandidateReviewStatus::Reviewing);
        // The clock advances so that updated_at_ms can be shown to be set at completion rather
        // than at queueing.
        clock.advance(10);
        ASSERT_TRUE(app.complete_candidate_review_job(*job, c.outcome));
        const auto* r = record(job->candidate_key);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->score, c.score);
        EXPECT_EQ(r->decision, c.decision);
        EXPECT_EQ(r->reason, c.reason);
        EXPECT_EQ(r->updated_at_ms, now());
        // reviewed_at_ms is set only for Reviewed results. Failures leave it empty.
        EXPECT_EQ(r->reviewed_at_ms, c.status == CandidateReviewStatus::Reviewed ? std::optional(now()) : std::nullopt);
    }
}

TEST_F(ReviewQueue, ChangedSetupMakesACompletionStale) {
    app.submit_candidate_review_queue_items(collect(1, detail_with(1, "m")));
    auto job = app.claim_next_candidate_review_job();
    ASSERT_TRUE(job);
    // The intent is edited while the provider works on the job.
    app.config.ai_candidate_review_profiles["profile_default"].intent_text = "gravel bike";
    // The generation changed, so the completion is refused. The record keeps Reviewing and gets no
    // score.
    EXPECT_FALSE(app.complete_candidate_review_job(*job, state::CandidateReviewVerdict{"strong", 90, "x"}));
    EXPECT_EQ(record(job->candidate_key)->status, CandidateReviewStatus::Reviewing);
    EXPECT_FALSE(record(job->candidate_key)->score);

    // The same match is offered again under the new generation, replacing the record.
    auto again = collect(1, detail_with(1, "m"));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(app.submit_candidate_review_queue_items(again), 1u);
    // The new submission replaces the stale record and sets it back to Queued.
    EXPECT_EQ(record(job->candidate_key)->status, CandidateReviewStatus::Queued);
    // Turning review off also makes the old job's completion stale.
    app.config.ai_candidate_review_slots["g_a"].enabled = false;
    // Claiming still works after the switch is turned off. Only the completion is refused.
    auto next = app.claim_next_candidate_review_job();
    ASSERT_TRUE(next);
    EXPECT_FALSE(app.complete_candidate_review_job(*next, std::string("late")));
}

TEST_F(ReviewQueue, CompletionPrunesTheGroupTo200Records) {
    app.submit_candidate_review_queue_items(collect(1, detail_with(1, "m")));
    auto job = app.claim_next_candidate_review_job();
    ASSERT_TRUE(job);
    for (int i = 0; i < 200; ++i) {
        state::CandidateReviewRuntimeEntry e;
        e.status = CandidateReviewStatus::Reviewed;
        // Timestamps run from 1000 to 1199, all older than the completion time. old0 is therefore
        // the oldest record, and the completed one is the newest.
        e.updated_at_ms = 1000 + static_cast<std::uint64_t>(i);
        app.runtime.candidate_reviews["telegram:g_a:id:old" + std::to_string(i)] = e;
    }
    app.runtime.candidate_reviews["telegram:g_b:id:other"] = {};  // another group is not counted
    ASSERT_TRUE(app.complete_candidate_review_job(*job, state::CandidateReviewVerdict{"maybe", 50, "x"}));
    EXPECT_EQ(record("telegram:g_a:id:old0"), nullptr);  // the oldest went
    EXPECT_NE(record("telegram:g_a:id:old1"), nullptr);
    EXPECT_NE(record(job->candidate_key), nullptr);
    EXPECT_NE(record("telegram:g_b:id:other"), nullptr);
    // After pruning, 200 g_a records remain, including the completed one, plus the single g_b
    // record: 201 in total.
    EXPECT_EQ(app.runtime.candidate_reviews.size(), 201u);
}

TEST_F(ReviewQueue, ClaimDiscardsStaleJobsAndEmptiesWithoutRecords) {
    app.submit_candidate_review_queue_items(collect(1, detail_with(2, "m")));
    app.runtime.candidate_reviews.erase("telegram:g_a:id:m0");  // stale: its record went away
    // The claim discards the stale m0 from the queue and returns m1, which leaves the queue empty.
    auto job = app.claim_next_candidate_review_job();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->candidate_key, "telegram:g_a:id:m1");
    EXPECT_TRUE(app.runtime.candidate_review_queue.empty());
    EXPECT_FALSE(app.claim_next_candidate_review_job());

    app.submit_candidate_review_queue_items(collect(2, detail_with(2, "m")));
    // With every record gone, each queued job of g_b is stale. The claim returns nothing and
    // empties the queue.
    app.runtime.candidate_reviews.clear();
    EXPECT_FALSE(app.claim_next_candidate_review_job());
    EXPECT_TRUE(app.runtime.candidate_review_queue.empty());
}

TEST_F(ReviewQueue, ClearDropAndEnqueueFromRuntime) {
    // This queues m0 to m2 of g_a, and the next line queues m0 of g_b.
    app.submit_candidate_review_queue_items(collect(1, detail_with(3, "m")));
    app.submit_candidate_review_queue_items(collect(2, detail_with(1, "m")));
    // The claim takes the front of the queue, g_a's m0, which is then completed as weak.
    auto job = app.claim_next_candidate_review_job();
    ASSERT_TRUE(job);
    ASSERT_TRUE(app.complete_candidate_review_job(*job, state::CandidateReviewVerdict{"weak", 10, "x"}));

    // Dropping keeps the finished review of g_a and the jobs of g_b.
    app.drop_pending_candidate_reviews_for_group("g_a");
    EXPECT_EQ(queued_for("g_a"), 0u);
    EXPECT_EQ(queued_for("g_b"), 1u);
    EXPECT_NE(record("telegram:g_a:id:m0"), nullptr);
    // m1 was only queued, so dropping removed its record.
    EXPECT_EQ(record("telegram:g_a:id:m1"), nullptr);

    // Clearing removes everything of the group.
    app.clear_candidate_reviews_for_group("g_a");
    EXPECT_EQ(record("telegram:g_a:id:m0"), nullptr);
    app.clear_candidate_reviews_for_group("g_b");
    EXPECT_TRUE(app.runtime.candidate_review_queue.empty());
    EXPECT_TRUE(app.runtime.candidate_reviews.empty());

    // Re-queueing from the runtime uses each slot's stored detail.
    app.runtime.source_details[1] = detail_with(5, "m");
    app.runtime.source_details[3] = detail_with(1, "m");
    // Slot 1 holds five matches, but the report cap lets three through.
    EXPECT_EQ(app.enqueue_candidate_reviews_for_group_from_runtime("g_a"), 3u);
    // g_b's slot 2 has no stored detail. The detail in slot 3 belongs to g_c.
    EXPECT_EQ(app.enqueue_candidate_reviews_for_group_from_runtime("g_b"), 0u);  // no detail
    EXPECT_EQ(app.enqueue_candidate_reviews_for_group_from_runtime("nope"), 0u);
    app.clear_all_candidate_reviews();
    // Four in total: three from slot 1 (g_a) and one from slot 3 (g_c). Review is enabled for
    // every group.
    EXPECT_EQ(app.enqueue_candidate_reviews_for_enabled_runtime_feeds(), 4u);
    app.clear_all_candidate_reviews();
    EXPECT_TRUE(app.runtime.candidate_reviews.empty());
    EXPECT_TRUE(app.runtime.candidate_review_queue.empty());
}

}  // namespace

namespace {

// Every way of changing the records moves the version of the changed key's
// group, and of that group alone (clearing moves every group's).
TEST(CandidateReviewRecords, ChangesMoveTheVersionOfTheirGroupOnly) {
    // The trailing colon in each prefix keeps g_a from matching g_ab.
    const std::string a = "telegram:g_a:", b = "telegram:g_b:";
    struct Case {
        const char* what;
        std::function<void(state::CandidateReviewRecords&)> change;
        bool moves_a;
        bool moves_b;
    };
    // find_for_change on an existing key moves its group's version, but a plain find does not.
    // erase_if here removes only telegram:g_b:id:2.
    const Case cases[] = {
        {"insert", [](auto& r) { r["telegram:g_a:id:new"] = {}; }, true, false},
        {"change", [](auto& r) { r.find_for_change("telegram:g_b:id:1")->score = 7; }, false, true},
        {"erase", [](auto& r) { EXPECT_TRUE(r.erase("telegram:g_a:id:1")); }, true, false},
        {"erase nothing", [](auto& r) { EXPECT_FALSE(r.erase("telegram:g_a:id:none")); }, false, false},
        {"change nothing", [](auto& r) { EXPECT_EQ(r.find_for_change("telegram:g_a:id:none"), nullptr); }, false, false},
        {"erase_if", [](auto& r) { r.erase_if([](const auto& kv) { return kv.first.ends_with(":2"); }); }, false, true},
        {"clear", [](auto& r) { r.clear(); }, true, true},
        // A group id that starts like another is another group.
        {"longer group", [](auto& r) { r["telegram:g_ab:id:1"] = {}; }, false, false},
        {"read", [](auto& r) { EXPECT_NE(r.find("telegram:g_a:id:1"), r.end()); }, false, false},
    };
    for (const auto& c : cases) {
        // Each case gets fresh records holding one g_a key and two g_b keys.
        state::CandidateReviewRecords records;
        records["telegram:g_a:id:1"] = {};
        records["telegram:g_b:id:1"] = {};
        records["telegram:g_b:id:2"] = {};
        // Versions are read before the change so that each case compares against its own starting
        // point.
        const auto va = records.version(a), vb = records.version(b);
        c.change(records);
        EXPECT_EQ(records.version(a) != va, c.moves_a) << c.what;
        EXPECT_EQ(records.version(b) != vb, c.moves_b) << c.what;
    }
}

}  // namespace
