#include "candidate_review_worker/worker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "ai/secrets.hpp"
#include "platform/event_sink.hpp"
#include "platform/secret_store.hpp"
#include "source_history/support.hpp"
#include "support/fake_provider.hpp"

namespace {

using fake_provider::Answer;
using kit::json::Ordered;
using kit::json::Value;
namespace crw = candidate_review_worker;

constexpr const char* kProviderId = "anthropic_main";
constexpr const char* kKey = "sk-ant-worker-test";
const std::string kGroupUrl = "https://web.telegram.org/k/#@lviv_flats";

config::Config review_settings() {
    config::Config c;
    config::Group g;
    g.id = "g_lviv";
    g.name = "Lviv flats";
    g.url = kGroupUrl;
    g.source = config::GroupSource::telegram();
    c.groups.push_back(g);
    c.slots.push_back(config::SlotAssign{1, g.id, false});
    c.ai_candidate_review_slots[g.id] = config::CandidateReviewSlotSettings{true, std::nullopt, std::nullopt};
    c.ai_candidate_review_profiles["profile_default"].intent_text = "Whole two-room flat in Lviv under 600 USD";
    config::AiProviderConfig p;
    p.id = kProviderId;
    p.kind = config::AiProviderKind::Anthropic;
    p.label = "Claude";
    p.model = "claude-test-model";
    p.enabled = true;
    p.is_default = true;
    c.ai_providers.push_back(p);
    return c;
}

// A model answer for the candidate.
std::string verdict(std::string_view decision, int score, std::string_view extra = "") {
    return std::string(R"({"id":"candidate_1","decision":")") + std::string(decision) + R"(","score":)" +
           std::to_string(score) + R"(,"confidence":"medium","reason":"Looks )" + std::string(decision) +
           R"(","matchedFacts":[{"field":"rent","value":"550","evidence":"550 USD"}],"missingInfo":["deposit"],)"
           R"("riskFlags":[])" + std::string(extra) + "}";
}

// Records each event with the number of requests the fake had seen by then,
// so the order of events and provider calls can be read off.
class StampingSink final : public platform::EventSink {
public:
    explicit StampingSink(const fake_provider::FakeProvider& fake) : fake_(fake) {}
    void emit(std::string_view event, std::string) override {
        std::lock_guard lock(mutex_);
        stamps_.emplace_back(std::string(event), fake_.requests().size());
    }
    std::vector<std::pair<std::string, std::size_t>> stamps() const {
        std::lock_guard lock(mutex_);
        return stamps_;
    }

private:
    const fake_provider::FakeProvider& fake_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::size_t>> stamps_;
};

// Holds each answer back until the test lets it through: the provider has
// answered, but the worker has not seen it yet.
class GatedTransport final : public ai::Transport {
public:
    explicit GatedTransport(std::shared_ptr<ai::Transport> inner) : inner_(std::move(inner)) {}
    ai::HttpOutcome post(const ai::HttpRequest& request) override {
        ai::HttpOutcome outcome = inner_->post(request);
        std::unique_lock lock(mutex_);
        answered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        return outcome;
    }
    void wait_answered() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return answered_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::shared_ptr<ai::Transport> inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool answered_ = false;
    bool open_ = false;
};

struct StoredReview {
    std::string candidate_key, status, decision, score, confidence, reason, facts, missing, risks, vertical,
        reviewed_at, local_item, provider, model, prompt_version;
};

class ReviewWorker : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fake.running());
        ASSERT_TRUE(secrets.set(ai::kProviderSecretService, kProviderId, kKey).has_value());
        shared = state::make_shared_state(dir / "config.json", dir / "ai-learning.json", review_settings());
        history.emplace(sh_test::start_ready(dir / "source-history.sqlite"));
        endpoints.anthropic = fake.url("/v1");
    }

    // The slot reports `count` posts; review jobs are queued for them.
    std::size_t queue_posts(int count) {
        Value matches = Value::array();
        for (int i = 0; i < count; ++i)
            matches.push_back({{"id", "post-" + std::to_string(i)},
                               {"text", "Two-room flat number " + std::to_string(i) + ", 550 USD"},
                               {"keyword", "flat"},
                               {"link", "https://t.me/lviv_flats/" + std::to_string(100 + i)}});
        state::SourceDetail detail;
        detail.recent_matches = kit::json::Frozen(std::move(matches));
        auto guard = shared->lock();
        (*guard)->runtime.source_details[1] = std::move(detail);
        return (*guard)->enqueue_candidate_reviews_for_group_from_runtime("g_lviv");
    }

    crw::Context context(std::shared_ptr<ai::Transport> via = nullptr) {
        return crw::Context{platform::AppHandle{events, secrets}, shared, *history, via ? via : transport, endpoints};
    }

    // The rows of ai_review_results once every hand-over so far was served.
    std::vector<StoredReview> stored() {
        sh_test::drain(*history);
        auto conn = sh_test::open_raw(dir / "source-history.sqlite");
        auto st = conn.prepare(
            "SELECT candidate_key, status, decision, score, confidence, reason, matched_facts_json, missing_info_json,"
            " risk_flags_json, vertical_fields_json, reviewed_at_ms, local_source_item_id, provider_id, model_id,"
            " prompt_version FROM ai_review_results ORDER BY candidate_key");
        EXPECT_TRUE(st.has_value());
        std::vector<StoredReview> rows;
        while (st && st->step().value_or(false)) {
            auto text = [&](int c) { return st->column_type(c) == 5 /* NULL */ ? std::string("<null>") : st->column_text(c); };
            rows.push_back({text(0), text(1), text(2), text(3), text(4), text(5), text(6), text(7), text(8), text(9),
                            text(10), text(11), text(12), text(13), text(14)});
        }
        return rows;
    }

    // The review record of the candidate "post-{n}" in the runtime state.
    std::optional<state::CandidateReviewRuntimeEntry> record(int n) {
        auto guard = shared->lock();
        const std::string key = "telegram:g_lviv:id:post-" + std::to_string(n);
        auto it = (*guard)->runtime.candidate_reviews.find(key);
        if (it == (*guard)->runtime.candidate_reviews.end()) return std::nullopt;
        return it->second;
    }

    sh_test::TempDir dir;
    fake_provider::FakeProvider fake;
    StampingSink events{fake};
    platform::MemorySecretStore secrets;
    state::SharedState shared;
    std::optional<source_history::SourceHistoryManager> history;
    std::shared_ptr<ai::Transport> transport = ai::make_curl_transport();
    ai::Endpoints endpoints;
};

TEST_F(ReviewWorker, ThreeQueuedJobsAreReviewedOneAfterAnotherAndStored) {
    fake.play({Answer::messages(verdict("strong", 88)), Answer::messages("Sure:\n" + verdict("weak", 30) + "\nDone."),
               Answer::messages(verdict("reject", 5, R"(,"housingArrangement":"room","costRisk":"High")"))});
    ASSERT_EQ(queue_posts(3), 3u);
    {
        auto worker = crw::Worker::start(context());
        ASSERT_TRUE(worker.has_value()) << worker.error();
        ASSERT_TRUE(sh_test::wait_until([&] { return events.stamps().size() >= 6; }));
    }

    const auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 3u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].path, "/v1/messages");
        EXPECT_EQ(seen[i].header("x-api-key"), kKey);
        EXPECT_EQ(seen[i].header("anthropic-version"), "2023-06-01");
        EXPECT_EQ(seen[i].header("authorization"), std::nullopt);
        const Ordered body = Ordered::parse(seen[i].body);
        EXPECT_EQ(body["model"], "claude-test-model");
        EXPECT_EQ(body["max_tokens"], 1200);
        EXPECT_EQ(body["system"], std::string(ai::kCandidateReviewSystemPrompt));
        const Ordered prompt = Ordered::parse(body["messages"][0]["content"].get<std::string>());
        EXPECT_EQ(prompt["candidate"]["id"], "candidate_1");
        EXPECT_EQ(prompt["candidate"]["text"], "Two-room flat number " + std::to_string(i) + ", 550 USD");
        EXPECT_EQ(prompt["candidate"]["cardLabel"], "Lviv flats");
        EXPECT_EQ(prompt["candidate"]["sourceKind"], "telegram");
        EXPECT_EQ(prompt["reviewIntent"], "Whole two-room flat in Lviv under 600 USD");
        // The post's link and the group's address never reach the provider.
        EXPECT_EQ(seen[i].body.find("t.me"), std::string::npos);
        EXPECT_EQ(seen[i].body.find("g_lviv"), std::string::npos);
    }

    // One event before each review (the job in progress) and one after it.
    using Stamp = std::pair<std::string, std::size_t>;
    EXPECT_EQ(events.stamps(), (std::vector<Stamp>{{"runtime-status", 0}, {"runtime-status", 1},
                                                   {"runtime-status", 1}, {"runtime-status", 2},
                                                   {"runtime-status", 2}, {"runtime-status", 3}}));

    const auto rows = stored();
    ASSERT_EQ(rows.size(), 3u);
    const std::pair<const char*, const char*> expected[] = {{"strong", "88"}, {"weak", "30"}, {"reject", "5"}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].candidate_key, "telegram:g_lviv:id:post-" + std::to_string(i));
        EXPECT_EQ(rows[i].status, "reviewed");
        EXPECT_EQ(rows[i].decision, expected[i].first);
        EXPECT_EQ(rows[i].score, expected[i].second);
        EXPECT_EQ(rows[i].confidence, "medium");
        EXPECT_EQ(rows[i].facts, R"([{"evidence":"550 USD","field":"rent","value":"550"}])");
        EXPECT_EQ(rows[i].missing, R"(["deposit"])");
        EXPECT_EQ(rows[i].risks, "[]");
        EXPECT_NE(rows[i].reviewed_at, "<null>");
        EXPECT_NE(rows[i].local_item, "<null>");
        EXPECT_EQ(rows[i].provider, kProviderId);
        EXPECT_EQ(rows[i].model, "claude-test-model");
        EXPECT_EQ(rows[i].prompt_version, "candidateReview.v1.1");
        const auto rec = record(static_cast<int>(i));
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->status, state::CandidateReviewStatus::Reviewed);
        EXPECT_EQ(rec->decision, expected[i].first);
    }
    EXPECT_EQ(rows[0].vertical, "{}");
    EXPECT_EQ(rows[2].vertical, R"({"costRisk":"high","housingArrangement":"room"})");
}

TEST_F(ReviewWorker, AJobThatGoesStaleWhileTheProviderWorksLeavesNoResult) {
    const std::vector<std::pair<const char*, std::function<void(state::AppState&)>>> changes = {
        {"review switched off", [](state::AppState& s) { s.config.ai_candidate_review_slots["g_lviv"].enabled = false; }},
        {"intent edited",
         [](state::AppState& s) { s.config.ai_candidate_review_profiles["profile_default"].intent_text = "A room"; }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        shared = state::make_shared_state(dir / "config.json", dir / "ai-learning.json", review_settings());
        const std::size_t requests_before = fake.requests().size();
        const std::size_t events_before = events.stamps().size();
        fake.play({Answer::messages(verdict("strong", 90))});
        ASSERT_EQ(queue_posts(1), 1u);

        auto gate = std::make_shared<GatedTransport>(transport);
        const crw::Context ctx = context(gate);
        auto pass = std::async(std::launch::async, [&] { return crw::run_once(ctx); });
        gate->wait_answered();
        if (auto guard = shared->lock()) change(**guard);
        gate->open();

        EXPECT_FALSE(pass.get());
        EXPECT_EQ(fake.requests().size(), requests_before + 1);
        EXPECT_EQ(events.stamps().size(), events_before + 1);  // only the claim's event
        EXPECT_TRUE(stored().empty());
        ASSERT_TRUE(record(0));
        EXPECT_EQ(record(0)->status, state::CandidateReviewStatus::Reviewing);
    }
}

TEST_F(ReviewWorker, FailedReviewsAreRecordedAsFailedWithTheirSentence) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::size_t requests;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"provider without a key", [&] { (void)secrets.remove(ai::kProviderSecretService, kProviderId); }, 0,
         std::string(ai::kNeedsKeyMessage)},
        {"provider answering prose", [&] { fake.play({Answer::messages("The candidate looks fine to me.")}); }, 1,
         "Provider did not return a JSON object."},
        {"provider answering an extra key",
         [&] { fake.play({Answer::messages(verdict("maybe", 60, R"(,"notes":"x")"))}); }, 1,
         "Candidate review shape is invalid: unknown field `notes`, expected one of `id`, `decision`, `score`, "
         "`confidence`, `reason`, `matchedFacts`, `missingInfo`, `riskFlags`, `housingArrangement`, `rentOrPrice`, "
         "`deposit`, `agencyFee`, `utilities`, `costRisk`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shared = state::make_shared_state(dir / "config.json", dir / "ai-learning.json", review_settings());
        ASSERT_TRUE(secrets.set(ai::kProviderSecretService, kProviderId, kKey).has_value());
        {
            auto conn = sh_test::open_raw(dir / "source-history.sqlite");
            ASSERT_TRUE(conn.exec("DELETE FROM ai_review_results").has_value());
        }
        const std::size_t requests_before = fake.requests().size();
        const std::size_t events_before = events.stamps().size();
        c.arrange();
        ASSERT_EQ(queue_posts(1), 1u);

        EXPECT_TRUE(crw::run_once(context()));
        EXPECT_EQ(fake.requests().size(), requests_before + c.requests);
        EXPECT_EQ(events.stamps().size(), events_before + 2);
        const auto rows = stored();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].status, "failed");
        EXPECT_EQ(rows[0].reason, c.reason);
        EXPECT_EQ(rows[0].decision, "<null>");
        EXPECT_EQ(rows[0].score, "<null>");
        EXPECT_EQ(rows[0].confidence, "<null>");
        EXPECT_EQ(rows[0].reviewed_at, "<null>");
        EXPECT_EQ(rows[0].facts, "[]");
        EXPECT_EQ(rows[0].missing, "[]");
        EXPECT_EQ(rows[0].risks, "[]");
        EXPECT_EQ(rows[0].vertical, "{}");
        const auto rec = record(0);
        ASSERT_TRUE(rec);
        EXPECT_EQ(rec->status, state::CandidateReviewStatus::Failed);
        EXPECT_EQ(rec->reason, c.reason);
        EXPECT_FALSE(rec->score);
        EXPECT_FALSE(rec->decision);
        // Not retried: the queue is empty and the next pass does nothing.
        EXPECT_FALSE(crw::run_once(context()));
        EXPECT_EQ(fake.requests().size(), requests_before + c.requests);
    }
}

TEST_F(ReviewWorker, PassesThatFindNothingToDoChangeNothing) {
    // An empty queue.
    EXPECT_FALSE(crw::run_once(context()));
    // A poisoned state lock: the queued job stays where it is.
    ASSERT_EQ(queue_posts(1), 1u);
    shared->poison();
    EXPECT_FALSE(crw::run_once(context()));
    EXPECT_TRUE(events.stamps().empty());
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_TRUE(stored().empty());
}

TEST_F(ReviewWorker, StoppingGivesUpTheCallInFlightAndDropsItsOutcome) {
    Answer stalled = Answer::messages(verdict("strong", 90));
    stalled.stall = Answer::Stall::BeforeHead;
    stalled.stall_for = std::chrono::seconds(60);
    fake.play({stalled});
    ASSERT_EQ(queue_posts(1), 1u);
    auto running = crw::Worker::start(context());
    ASSERT_TRUE(running.has_value()) << running.error();
    std::unique_ptr<crw::Worker> worker = std::move(*running);
    ASSERT_TRUE(sh_test::wait_until([&] { return fake.requests().size() == 1; }));

    const auto started = std::chrono::steady_clock::now();
    worker.reset();
    // Far less than the provider's stall: the exchange was given up, not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(events.stamps().size(), 1u);
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(record(0)->status, state::CandidateReviewStatus::Reviewing);
}

TEST(ReviewWorkerRecords, InputAndHistoryRecordOfAJob) {
    state::CandidateReviewQueueItem job;
    job.candidate_key = "facebook:g1:id:7";
    job.group_id = "g1";
    job.source = config::GroupSource::facebook();
    job.local_source_item_id = "item_1";
    job.intent_text = "A flat";
    job.text = "Flat, 500";
    job.matched_keyword = "flat";
    job.card_label = "Group one";
    job.link = "https://facebook.example/groups/1/posts/7";
    job.provider_id = "p1";
    job.model_id = "m1";
    job.profile_id = "profile_default";
    job.intent_hash = std::string(64, 'a');
    job.generation_key = std::string(64, 'b');
    job.strictness = "strict";

    const ai::CandidateReviewPromptInput in = crw::review_input(job);
    EXPECT_EQ(in.alias, "candidate_1");
    EXPECT_EQ(in.review_intent, "A flat");
    EXPECT_EQ(in.text, "Flat, 500");
    EXPECT_EQ(in.matched_keyword, "flat");
    EXPECT_EQ(in.source_kind, "facebook");
    EXPECT_EQ(in.card_label, "Group one");
    auto prompt = ai::candidate_review_user_prompt(in);
    ASSERT_TRUE(prompt.has_value());
    EXPECT_EQ(prompt->find("facebook.example"), std::string::npos);

    ai::AiCandidateReviewResult result;
    result.decision = "maybe";
    result.confidence = "low";
    result.score = 55;
    result.cost_risk = "medium";
    auto reviewed = crw::history_record(job, result, 1234);
    EXPECT_EQ(reviewed.status, "reviewed");
    EXPECT_EQ(reviewed.source_kind, "facebook");
    EXPECT_EQ(reviewed.reason, "");
    EXPECT_EQ(reviewed.vertical_fields, Ordered::parse(R"({"costRisk":"medium"})"));
    EXPECT_EQ(reviewed.reviewed_at_ms, 1234u);
    EXPECT_EQ(reviewed.recorded_at_ms, 1234u);
    EXPECT_EQ(reviewed.strictness, "strict");
    EXPECT_EQ(reviewed.local_source_item_id, "item_1");

    auto failed = crw::history_record(job, std::unexpected(std::string("Provider returned HTTP 500")), 99);
    EXPECT_EQ(failed.status, "failed");
    EXPECT_EQ(failed.reason, "Provider returned HTTP 500");
    EXPECT_FALSE(failed.decision || failed.score || failed.confidence || failed.reviewed_at_ms);
    EXPECT_EQ(failed.recorded_at_ms, 99u);
    EXPECT_EQ(failed.vertical_fields, Ordered::object());
    EXPECT_EQ(failed.matched_facts, Ordered::array());
}

}  // namespace
