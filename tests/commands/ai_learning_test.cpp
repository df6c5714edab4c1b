// The learning commands through the dispatcher, and the learning step of an
// applied draft with the conditions under which it records.
#include "commands/ai_learning.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "ai_learning/support.hpp"
#include "commands/app_fixture.hpp"

namespace {

using kit::json::Ordered;
using learning_test::general_event;
using learning_test::read_file;
using learning_test::store_text;
using learning_test::write_file;

using command_test::kArchived;
using command_test::kCustom;

// Each group's name is its id, so the names add nothing beyond the ids.
config::Group group(std::string id, std::string url, std::optional<config::GroupSource> source) {
    config::Group g;
    g.id = std::move(id);
    g.name = g.id;
    g.url = std::move(url);
    g.source = std::move(source);
    return g;
}

// The three groups cover the source kinds. g_tg has a Telegram address and no source, g_fb has a
// Telegram address but a Facebook source, and g_odd has neither. kCustom is the active profile.
config::Config settings() {
    config::Config c;
    c.groups = {group("g_tg", "https://web.telegram.org/k/#@bikes_here", std::nullopt),
                group("g_fb", "https://web.telegram.org/k/#@other", config::GroupSource::facebook()),
                group("g_odd", "https://example.org/x", std::nullopt)};
    c.ai_local_profiles.push_back({kCustom, "Bikes", config::AiLocalProfileKind::Custom, 10, 10, std::nullopt});
    c.ai_local_profiles.push_back({kArchived, "Old", config::AiLocalProfileKind::Custom, 5, 5, 7});
    c.active_ai_profile_id = kCustom;
    return c;
}

class AiLearningCommands : public command_test::AppFixture {};

// The status is "off" while disabled and "new" once enabled with no events. Switching off keeps
// the event file and its count. Clearing reports whether a file existed and was removed, so a
// second clear reports false for both.
TEST_F(AiLearningCommands, SwitchSummaryAndClear) {
    start(settings());
    auto summary = call("get_ai_learning_summary");
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(kit::json::dump(*summary), R"({"enabled":false,"eventCount":0,"status":"off"})");

    auto on = call("set_ai_learning_enabled", Ordered::parse(R"({"enabled":true})"));
    ASSERT_TRUE(on.has_value()) << on.error();
    EXPECT_EQ(kit::json::dump(*on),
              R"({"settings":{"enabled":true},"summary":{"enabled":true,"eventCount":0,"status":"new"}})");
    EXPECT_EQ(events.names(), std::vector<std::string>{"config-changed"});
    EXPECT_TRUE(on_disk().ai_learning.enabled);

    // The store is written directly with one event so that the summary has something to count.
    // lastUpdatedAt comes from that event's time.
    write_file(learning_path(), store_text({general_event("e1", std::nullopt, "2026-01-01T09:00:00Z")}));
    auto off = call("set_ai_learning_enabled", Ordered::parse(R"({"enabled":false})"));
    ASSERT_TRUE(off.has_value());
    EXPECT_EQ(kit::json::dump((*off)["summary"]),
              R"({"enabled":false,"eventCount":1,"status":"off","lastUpdatedAt":"2026-01-01T09:00:00Z"})");
    EXPECT_TRUE(std::filesystem::exists(learning_path())) << "switching off keeps the events";

    EXPECT_EQ(kit::json::dump(*call("clear_ai_learning")), R"({"existed":true,"removed":true})");
    EXPECT_EQ(kit::json::dump(*call("clear_ai_learning")), R"({"existed":false,"removed":false})");
    EXPECT_EQ(error_of("set_ai_learning_enabled", R"({"enabled":"yes"})"),
              "invalid args `enabled` for command `set_ai_learning_enabled`: invalid type: string \"yes\", expected a boolean");
}

// With the learning lock poisoned, each learning command fails with the same text, yet the switch
// is still saved to disk. No event is emitted.
TEST_F(AiLearningCommands, APoisonedLearningLockFailsTheCommandsButTheSwitchIsSaved) {
    start(settings());
    std::shared_ptr<state::AiLearningLock> lock = (**app->shared->lock()).ai_learning_lock;
    lock->poison();
    const std::string poisoned = "poisoned lock: another task failed inside";
    EXPECT_EQ(error_of("get_ai_learning_summary", "{}"), poisoned);
    EXPECT_EQ(error_of("clear_ai_learning", "{}"), poisoned);
    EXPECT_EQ(error_of("set_ai_learning_enabled", R"({"enabled":true})"), poisoned);
    EXPECT_TRUE(on_disk().ai_learning.enabled);
    EXPECT_TRUE(events.names().empty());
}

// Builds an applied draft whose applied profile differs from the drafted one by an added "lock"
// keyword and a max price of 300. Its groups include g_missing, which is absent from the settings.
commands::AppliedDraftLearning applied(const std::string& profile) {
    commands::AppliedDraftLearning a;
    a.draft_instance_id = "draft_1";
    config::AiFilterProfile drafted;
    drafted.keywords = {"bike"};
    a.context = commands::AppliedDraftLearning::Context{"draft_1", profile, "a bike", drafted};
    a.draft_confidence = "medium";
    a.applied_profile = drafted;
    a.applied_profile.keywords.push_back("lock");
    a.applied_profile.price_max = "300";
    a.applied_group_ids = {"g_tg", "g_fb", "g_missing", "g_odd"};
    return a;
}

TEST_F(AiLearningCommands, AnApplyRecordsOnlyForTheDraftAndTheActiveLiveProfile) {
    config::Config c = settings();
    c.ai_learning.enabled = true;
    start(c);
    // The apply's learning step: prepared under the AppState lock, written after it.
    auto record = [&](const commands::AppliedDraftLearning& a) -> std::expected<bool, std::string> {
        // The guard lives only inside this immediately invoked lambda, so the state lock is
        // released before write runs.
        auto pending = [&] {
            auto guard = app->shared->lock();
            return commands::prepare_applied_draft_learning(**guard, a);
        }();
        // An error from prepare is passed on as is. An empty result means there is nothing to
        // record, which gives false.
        if (!pending) return std::unexpected(pending.error());
        if (!*pending) return false;
        return std::move(**pending).write();
    };
    struct Case {
        const char* what;
        std::function<void(commands::AppliedDraftLearning&)> change;
    };
    // Each change breaks one condition of recording: a draft instance id must be present, a
    // context must be present, the context's draftId must equal that instance id, and the
    // context's profile must be the active live profile.
    const std::vector<Case> not_recorded = {
        {"no draft instance", [](auto& a) { a.draft_instance_id.reset(); }},
        {"no context", [](auto& a) { a.context.reset(); }},
        {"another draft", [](auto& a) { a.draft_instance_id = "draft_2"; }},
        {"another profile", [](auto& a) { a.context->draft_profile_id = "profile_default"; }},
    };
    for (const auto& c : not_recorded) {
        auto a = applied(kCustom);
        c.change(a);
        EXPECT_EQ(record(a), false) << c.what;
    }
    // None of these cases created the learning file.
    EXPECT_FALSE(std::filesystem::exists(learning_path()));

    ASSERT_EQ(record(applied(kCustom)), true);
    // The same edit of the same draft is stored once.
    EXPECT_EQ(record(applied(kCustom)), false);
    auto store = ai_learning::parse_store(read_file(learning_path()));
    ASSERT_TRUE(store.has_value());
    ASSERT_EQ(store->events.size(), 1u);
    const auto& e = std::get<ai_learning::AiFilterDraftAppliedEvent>(store->events[0]);
    EXPECT_EQ(e.profile_id, kCustom);
    // The ids keep g_missing, while the sources skip it because no group has that id. g_fb counts
    // as "unknown" despite its Telegram address, as does g_odd.
    EXPECT_EQ(e.selected_group_ids, (std::vector<std::string>{"g_tg", "g_fb", "g_missing", "g_odd"}));
    EXPECT_EQ(kit::json::dump(ai_learning::to_json(e.selected_sources)),
              R"([{"groupId":"g_tg","sourceKind":"telegram"},{"groupId":"g_fb","sourceKind":"unknown"},)"
              R"({"groupId":"g_odd","sourceKind":"unknown"}])");
    EXPECT_EQ(e.ai_draft.confidence, "medium");
    // The applied filter has no confidence of its own, and its max price string "300" is stored as
    // the number 300.
    EXPECT_EQ(e.applied_filter.confidence, std::nullopt);
    EXPECT_EQ(e.applied_filter.price_max, 300u);

    // An archived profile records nothing, even when it is named active.
    (**app->shared->lock()).config.active_ai_profile_id = kArchived;
    // kArchived is made the active profile, and the apply still records nothing.
    EXPECT_EQ(record(applied(kArchived)), false);
}

// A prepared event holds the store lock from before the state lock is
// released: a second apply's event waits for it and lands after it.
TEST_F(AiLearningCommands, EventsOfTwoAppliesAreStoredInTheirOrder) {
    config::Config c = settings();
    c.ai_learning.enabled = true;
    start(c);
    // Prepares the pending event under the state lock. As described above, the store lock it takes
    // outlasts the state guard.
    auto prepare = [&](const commands::AppliedDraftLearning& a) {
        auto guard = app->shared->lock();
        return commands::prepare_applied_draft_learning(**guard, a);
    };
    auto first = prepare(applied(kCustom));
    ASSERT_TRUE(first.has_value() && first->has_value());
    // The extra "helmet" keyword makes this a different edit, so it is not dropped as a repeat.
    commands::AppliedDraftLearning later = applied(kCustom);
    later.applied_profile.keywords.push_back("helmet");
    auto second = std::async(std::launch::async, [&]() -> std::expected<bool, std::string> {
        auto pending = prepare(later);
        if (!pending) return std::unexpected(pending.error());
        if (!*pending) return false;
        return std::move(**pending).write();
    });
    // After 200 ms the second apply is still blocked, waiting for the store lock that the first
    // pending event holds.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // Writing the first event releases the store lock, and the second apply then prepares and
    // writes its own event.
    ASSERT_EQ(std::move(**first).write(), true);
    ASSERT_EQ(second.get(), true);

    auto store = ai_learning::parse_store(read_file(learning_path()));
    ASSERT_TRUE(store.has_value());
    ASSERT_EQ(store->events.size(), 2u);
    // Events are stored in the order the applies were prepared: the first without "helmet", the
    // second with it.
    EXPECT_EQ(std::get<ai_learning::AiFilterDraftAppliedEvent>(store->events[0]).applied_filter.keywords,
              (std::vector<std::string>{"bike", "lock"}));
    EXPECT_EQ(std::get<ai_learning::AiFilterDraftAppliedEvent>(store->events[1]).applied_filter.keywords,
              (std::vector<std::string>{"bike", "lock", "helmet"}));
}

}  // namespace
