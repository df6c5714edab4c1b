/*
 * Tests the candidate review commands against shared state built in a per-test temporary folder:
 * reading their inputs, saving the review profile and turning review on or off for one group.
 * SetUp gives the config two Telegram groups in slots 1 and 2, a disabled and an enabled default
 * provider, and an archived custom profile, then makes shared state that points at config.json in
 * that folder without writing it. A manual clock installed for the fixture's lifetime gives fixed
 * timestamps, and the recording sink shows which events each command sent. Tests that record
 * intents first start a source history store and wait until it is ready.
 */
#include "commands/candidate_review.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/clock.hpp"
#include "platform/event_sink.hpp"
#include "platform/secret_store.hpp"
#include "source_history/manager.hpp"

namespace {

using kit::json::Ordered;
using kit::json::Value;

// Label copies the id and the model is "model-" plus the id, so the enabled provider "p_on" has
// the model "model-p_on" that the recorded intent is later expected to name.
config::AiProviderConfig provider(std::string id, bool enabled, bool is_default) {
    config::AiProviderConfig p;
    p.id = std::move(id);
    p.label = p.id;
    p.model = "model-" + p.id;
    p.enabled = enabled;
    p.is_default = is_default;
    return p;
}

class CandidateReviewCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep the folders of parallel runs and of different tests apart;
        // removing first clears anything an earlier run left behind.
        dir = std::filesystem::temp_directory_path() /
              ("deskwright-cr-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        config::Config c;
        for (const char* id : {"g_a", "g_b"}) {
            config::Group g;
            g.id = id;
            g.name = id;
            g.url = std::string("https://web.telegram.org/k/#@group_") + id;
            g.source = config::GroupSource::telegram();
            c.groups.push_back(g);
        }
        // Slot numbers 1 and 2 are the keys the tests later use in runtime.source_details to give
        // each group a feed.
        c.slots.push_back(config::SlotAssign{1, "g_a", false});
        c.slots.push_back(config::SlotAssign{2, "g_b", false});
        // One provider is disabled and not default, the other enabled and default; a save without
        // a providerId records the intent with the enabled default one.
        c.ai_providers = {provider("p_off", false, false), provider("p_on", true, true)};
        // An archived custom profile (archived_at set), which both commands must refuse as not
        // available.
        config::AiLocalProfile archived;
        archived.id = "profile_archived";
        archived.name = "Old";
        archived.kind = config::AiLocalProfileKind::Custom;
        archived.created_at = archived.updated_at = 1;
        archived.archived_at = 2;
        c.ai_local_profiles.push_back(archived);
        // Nothing is written here: the refusal test expects config.json still not to exist after
        // its calls.
        shared = state::make_shared_state(dir / "config.json", dir / "ai-learning.json", c);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Reads the input the way the command layer would, marks the test failed if reading fails, and
    // returns a default input so the test can go on.
    commands::SaveCandidateReviewProfileInput profile_input(const char* json) {
        auto in = commands::read_save_candidate_review_profile_input(Ordered::parse(json));
        EXPECT_TRUE(in) << (in ? "" : in.error());
        return in.value_or(commands::SaveCandidateReviewProfileInput{});
    }
    commands::SetCandidateReviewSlotInput slot_input(const char* json) {
        auto in = commands::read_set_candidate_review_slot_input(Ordered::parse(json));
        EXPECT_TRUE(in) << (in ? "" : in.error());
        return in.value_or(commands::SetCandidateReviewSlotInput{});
    }
    config::Config live() { return (**shared->lock()).config; }
    config::Config on_disk() { return config::load(dir / "config.json").config; }

    std::filesystem::path dir;
    // Declared before `scoped` so the clock is built before ScopedClock takes it; the start value
    // is a fixed epoch-millisecond time.
    platform::ManualClock clock{1'700'000'000'000ULL};
    platform::ScopedClock scoped{clock};
    platform::RecordingEventSink events;
    platform::MemorySecretStore secrets;
    // Bound to the event sink and secret store declared just above it, so commands given `app`
    // send into `events`.
    platform::AppHandle app{events, secrets};
    state::SharedState shared;
};

TEST_F(CandidateReviewCommands, InputReaders) {
    // Object input needs intentText and checks its type, with serde-style error texts.
    EXPECT_EQ(commands::read_save_candidate_review_profile_input(Ordered::parse("{}")).error(),
              "missing field `intentText`");
    EXPECT_EQ(commands::read_save_candidate_review_profile_input(Ordered::parse(R"({"intentText":5})")).error(),
              "invalid type: integer `5`, expected a string");
    // Array input is positional: intent text second and strictness fourth in a five-element array;
    // a one-element array is refused.
    auto arr = commands::read_save_candidate_review_profile_input(Ordered::parse(R"([null,"x",null,"strict",null])"));
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->intent_text, "x");
    EXPECT_EQ(arr->strictness, "strict");
    EXPECT_FALSE(commands::read_save_candidate_review_profile_input(Ordered::parse(R"(["x"])")));
    EXPECT_EQ(commands::read_set_candidate_review_slot_input(Ordered::parse(R"({"groupId":"g"})")).error(),
              "missing field `enabled`");
    EXPECT_FALSE(commands::read_set_candidate_review_slot_input(Ordered::parse("null")));
}

TEST_F(CandidateReviewCommands, SaveProfileStoresNormalisesAndRecordsTheIntent) {
    auto history = source_history::SourceHistoryManager::start(dir / "source-history.sqlite");
    // Polls up to 1000 times 10 ms, about ten seconds, for the store to finish opening.
    for (int i = 0; i < 1000 && history.readiness() == source_history::Readiness::Opening; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(history.readiness(), source_history::Readiness::Ready);
    // No profileId is given, so the profile saved is "profile_default"; surrounding spaces are
    // trimmed, strictness is lowercased and the preset id is kept as given.
    auto result = commands::save_candidate_review_profile(
        app, shared, &history,
        profile_input(R"({"intentText":"  road bike  ","strictness":" STRICT ","reviewPresetId":"preset.v1"})"));
    ASSERT_TRUE(result) << result.error();
    const auto cfg = live();
    const auto& entry = cfg.ai_candidate_review_profiles.at("profile_default");
    EXPECT_EQ(entry.intent_text, "road bike");
    EXPECT_EQ(entry.strictness, "strict");
    EXPECT_EQ(entry.review_preset_id, "preset.v1");
    // The manual clock has not moved, so the saved time equals its current value.
    EXPECT_EQ(entry.updated_at_ms, clock.now_ms());
    EXPECT_EQ(on_disk().ai_candidate_review_profiles.at("profile_default"), entry);
    EXPECT_EQ((*result)["aiCandidateReviewProfiles"]["profile_default"]["intentText"], "road bike");
    // A successful save sends exactly these two events, in this order.
    EXPECT_EQ(events.names(), (std::vector<std::string>{"config-changed", "runtime-status"}));

    // The intent was recorded with the default enabled provider.
    auto intents = history.list_candidate_review_intents(std::nullopt, 0);
    ASSERT_TRUE(intents) << intents.error();
    ASSERT_EQ(intents->size(), 1u);
    EXPECT_EQ((*intents)[0].profile_id, "profile_default");
    EXPECT_EQ((*intents)[0].intent_text, "road bike");
    EXPECT_EQ((*intents)[0].provider_id, "p_on");
    EXPECT_EQ((*intents)[0].model_id, "model-p_on");

    // A disabled provider is accepted and stored, but the intent then names none.
    clock.advance(1000);
    ASSERT_TRUE(commands::save_candidate_review_profile(
        app, shared, &history, profile_input(R"({"intentText":"gravel bike","providerId":" p_off "})")));
    EXPECT_EQ(live().ai_candidate_review_profiles.at("profile_default").provider_id, "p_off");
    intents = history.list_candidate_review_intents(std::nullopt, 0);
    ASSERT_TRUE(intents);
    ASSERT_EQ(intents->size(), 2u);
    EXPECT_EQ((*intents)[0].intent_text, "gravel bike");
    EXPECT_FALSE((*intents)[0].provider_id);
    EXPECT_FALSE((*intents)[0].model_id);

    // A blank intent is saved but not recorded.
    ASSERT_TRUE(commands::save_candidate_review_profile(app, shared, &history, profile_input(R"({"intentText":"   "})")));
    EXPECT_EQ(history.list_candidate_review_intents(std::nullopt, 0)->size(), 2u);
}

// Each refused case leaves the profiles, the events and the disk untouched; no history store is
// passed.
TEST_F(CandidateReviewCommands, SaveProfileRefusals) {
    struct Case {
        const char* input;
        const char* error;
    };
    const Case cases[] = {
        {R"({"intentText":"x","profileId":"profile_archived"})", "AI profile is not available."},
        {R"({"intentText":"x","profileId":"Profile_Default"})", "AI profile is not available."},
        {R"({"intentText":"x","providerId":"my provider"})", "AI provider id is invalid."},
        {R"({"intentText":"x","providerId":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})",
         "AI provider id is invalid."},
        {R"({"intentText":"x","providerId":"p_missing"})", "AI provider not found."},
    };
    const auto before = live();
    for (const auto& c : cases) {
        auto r = commands::save_candidate_review_profile(app, shared, nullptr, profile_input(c.input));
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.error(), c.error) << c.input;
    }
    EXPECT_EQ(live().ai_candidate_review_profiles, before.ai_candidate_review_profiles);
    EXPECT_TRUE(events.names().empty());
    // No config.json proves the refusals wrote nothing, since SetUp never wrote it either.
    EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));
}

TEST_F(CandidateReviewCommands, SavingTheIntentRestartsEveryReview) {
    {
        // Review is on only for g_a; both slots get the same two recent matches, and an old
        // reviewed record exists for g_b.
        auto g = shared->lock();
        auto& st = **g;
        st.config.ai_candidate_review_slots["g_a"] = config::CandidateReviewSlotSettings{true, std::nullopt, std::nullopt};
        state::SourceDetail d;
        d.recent_matches = Value::array({Value{{"id", "m0"}, {"text", "a bike"}}, Value{{"id", "m1"}, {"text", "b"}}});
        st.runtime.source_details[1] = d;
        st.runtime.source_details[2] = d;
        state::CandidateReviewRuntimeEntry old;
        old.status = state::CandidateReviewStatus::Reviewed;
        st.runtime.candidate_reviews["telegram:g_b:id:old"] = old;
    }
    // Saving a new intent clears every review record and queues again the feeds of groups whose
    // review is on.
    ASSERT_TRUE(commands::save_candidate_review_profile(app, shared, nullptr, profile_input(R"({"intentText":"bikes"})")));
    auto g = shared->lock();
    const auto& rt = (**g).runtime;
    // Every old record is gone; the enabled group's feed is queued again.
    EXPECT_FALSE(rt.candidate_reviews.contains("telegram:g_b:id:old"));
    // Two queued items match the two recent matches in slot 1 (g_a); g_b's matches are not queued
    // because its review is off.
    ASSERT_EQ(rt.candidate_review_queue.size(), 2u);
    EXPECT_EQ(rt.candidate_review_queue[0].group_id, "g_a");
}

TEST_F(CandidateReviewCommands, SetSlotSwitchesReviewForOneGroup) {
    {
        // One recent match in slot 1 and a non-blank intent, so turning review on for g_a queues
        // exactly one item.
        auto g = shared->lock();
        state::SourceDetail d;
        d.recent_matches = Value::array({Value{{"id", "m0"}, {"text", "a bike"}}});
        (**g).runtime.source_details[1] = d;
        (**g).config.ai_candidate_review_profiles["profile_default"].intent_text = "bikes";
    }
    // Group id and sort mode are trimmed; no profile is given, so the stored profile stays empty.
    auto r = commands::set_candidate_review_slot(app, shared, slot_input(R"({"groupId":" g_a ","enabled":true,"sortMode":" time "})"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(live().ai_candidate_review_slots.at("g_a"),
              (config::CandidateReviewSlotSettings{true, std::nullopt, "time"}));
    EXPECT_EQ(on_disk().ai_candidate_review_slots.at("g_a"), live().ai_candidate_review_slots.at("g_a"));
    EXPECT_EQ(events.names(), (std::vector<std::string>{"config-changed", "runtime-status"}));
    EXPECT_EQ((**shared->lock()).runtime.candidate_review_queue.size(), 1u);

    // Off, keeping the earlier sort mode: the entry stays and pending reviews go.
    ASSERT_TRUE(commands::set_candidate_review_slot(app, shared, slot_input(R"({"groupId":"g_a","enabled":false})")));
    EXPECT_EQ(live().ai_candidate_review_slots.at("g_a"),
              (config::CandidateReviewSlotSettings{false, std::nullopt, "time"}));
    EXPECT_TRUE((**shared->lock()).runtime.candidate_review_queue.empty());
    EXPECT_TRUE((**shared->lock()).runtime.candidate_reviews.empty());

    // Off with nothing else left removes the entry.
    ASSERT_TRUE(commands::set_candidate_review_slot(app, shared, slot_input(R"({"groupId":"g_b","enabled":false})")));
    EXPECT_FALSE(live().ai_candidate_review_slots.contains("g_b"));

    struct Case {
        const char* input;
        const char* error;
    };
    // A blank group id reads as an unknown group; an archived profile and an unknown sort mode are
    // refused too.
    const Case cases[] = {
        {R"({"groupId":"  ","enabled":true})", "Group not found."},
        {R"({"groupId":"g_x","enabled":true})", "Group not found."},
        {R"({"groupId":"g_a","enabled":true,"profileId":"profile_archived"})", "AI profile is not available."},
        {R"({"groupId":"g_a","enabled":true,"sortMode":"AI"})", "Candidate Review sort mode is invalid."},
    };
    // Cleared so that only the refusals below are checked for events.
    events.clear();
    for (const auto& c : cases) {
        auto e = commands::set_candidate_review_slot(app, shared, slot_input(c.input));
        ASSERT_FALSE(e) << c.input;
        EXPECT_EQ(e.error(), c.error);
    }
    EXPECT_TRUE(events.names().empty());
}

// A settings path that cannot be written: the save's sentence, and nothing else
// happens (no settings or review change in memory, no intent in the store, no
// queued review, no event). Once the path can be written the call succeeds once.
TEST_F(CandidateReviewCommands, AFailedSaveChangesNothingElse) {
    auto history = source_history::SourceHistoryManager::start(dir / "source-history.sqlite");
    for (int i = 0; i < 1000 && history.readiness() == source_history::Readiness::Opening; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(history.readiness(), source_history::Readiness::Ready);
    // `blocker` is a plain file, so no folder can be made under it and saving to `blocked` must
    // fail; the error is taken from a direct save so the commands are checked for that exact text.
    const auto blocker = dir / "blocker";
    const auto blocked = blocker / "config.json";
    std::ofstream(blocker) << "x";
    const std::string save_error = config::save(blocked, config::Config{}).error();
    {
        auto g = shared->lock();
        auto& st = **g;
        // Points the shared state's config path at the unwritable file.
        st.config_path = blocked;
        st.config.ai_candidate_review_profiles["profile_default"].intent_text = "bikes";
        st.config.ai_candidate_review_slots["g_a"] = config::CandidateReviewSlotSettings{true, std::nullopt, std::nullopt};
        state::SourceDetail d;
        d.recent_matches = Value::array({Value{{"id", "m0"}, {"text", "a bike"}}});
        st.runtime.source_details[1] = d;
        // Queues g_a's one match, giving the queue the single item asserted below.
        st.enqueue_candidate_reviews_for_enabled_runtime_feeds();
        // An old review record that a failed save must not clear.
        st.runtime.candidate_reviews["telegram:g_b:id:old"] = {};
    }
    auto runtime_view = [&] {
        auto g = shared->lock();
        return std::pair((**g).runtime.candidate_review_queue.size(), (**g).runtime.candidate_reviews.size());
    };
    const auto settings_before = live();
    const auto runtime_before = runtime_view();
    ASSERT_EQ(runtime_before.first, 1u);

    auto profile = [&] {
        return commands::save_candidate_review_profile(app, shared, &history, profile_input(R"({"intentText":"road bikes"})"));
    };
    auto slot_off = [&] {
        return commands::set_candidate_review_slot(app, shared, slot_input(R"({"groupId":"g_a","enabled":false})"));
    };
    // Both commands run through the same checks: error text, unchanged settings and unchanged
    // queue and record counts.
    for (const auto& run : {std::function<commands::Result()>(profile), std::function<commands::Result()>(slot_off)}) {
        auto r = run();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), save_error);
        EXPECT_EQ(live(), settings_before);
        EXPECT_EQ(runtime_view(), runtime_before);
    }
    EXPECT_TRUE(events.names().empty());
    auto intents = history.list_candidate_review_intents(std::nullopt, 0);
    ASSERT_TRUE(intents) << intents.error();
    EXPECT_TRUE(intents->empty());

    // With the plain file gone, the folder can be made and the profile save goes through once,
    // recording one intent.
    std::filesystem::remove(blocker);
    ASSERT_TRUE(profile());
    EXPECT_EQ(history.list_candidate_review_intents(std::nullopt, 0)->size(), 1u);
    EXPECT_EQ(config::load(blocked).config.ai_candidate_review_profiles.at("profile_default").intent_text, "road bikes");
    // g_a keeps no profile or sort mode, so turning it off removes its entry.
    ASSERT_TRUE(slot_off());
    EXPECT_FALSE(live().ai_candidate_review_slots.contains("g_a")) << "off with nothing else left";
    EXPECT_TRUE((**shared->lock()).runtime.candidate_review_queue.empty());
    // Each successful call sends its own pair of events.
    EXPECT_EQ(events.names(),
              (std::vector<std::string>{"config-changed", "runtime-status", "config-changed", "runtime-status"}));
}

TEST_F(CandidateReviewCommands, PoisonedLockAnswersTheSentence) {
    // With the lock poisoned, both commands answer the lock's message and send no events.
    shared->poison();
    auto r = commands::set_candidate_review_slot(app, shared, slot_input(R"({"groupId":"g_a","enabled":true})"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
    auto s = commands::save_candidate_review_profile(app, shared, nullptr, profile_input(R"({"intentText":"x"})"));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "poisoned lock: another task failed inside");
    EXPECT_TRUE(events.names().empty());
}

}  // namespace
