// The learning store file: reading, moving an unreadable file aside, atomic
// writes, the summary, clearing and the per-profile purge.
#include "ai_learning/store.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "ai_learning/support.hpp"

namespace {

using namespace learning_test;
using ai_learning::AiLearningStore;

class LearningStore : public StoreDir {};

TEST_F(LearningStore, WithoutAFileEverythingIsEmptyAndNothingIsCreated) {
    auto on = ai_learning::learning_summary(true, path, lock);
    ASSERT_TRUE(on.has_value());
    EXPECT_EQ(kit::json::dump(on->to_json()), R"({"enabled":true,"eventCount":0,"status":"new"})");
    auto off = ai_learning::learning_summary(false, path, lock);
    EXPECT_EQ(kit::json::dump(off->to_json()), R"({"enabled":false,"eventCount":0,"status":"off"})");
    EXPECT_EQ(kit::json::dump(ai_learning::clear_learning(path, lock)->to_json()), R"({"existed":false,"removed":false})");
    EXPECT_EQ(ai_learning::purge_profile_learning_events("p1", path, lock), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST_F(LearningStore, AnUnreadableStoreIsMovedAsideByTheSummaryButThePurgeLeavesIt) {
    struct Case {
        std::string text;
        std::string purge_error;  // empty: the purge succeeds with 0
    };
    const std::string corrupt = "AI learning store is corrupt.";
    const std::vector<Case> cases = {
        {"{not json", corrupt},
        {store_text({"{}"}), corrupt},
        {store_text({R"("just text")"}), corrupt},
        {R"({"schemaVersion":1})", corrupt},
        {store_text({general_event("e1", "p1")}, 2), "AI learning store schema is unsupported."},
        {R"({"events":[],"schemaVersion":1,"events":[]})", corrupt},
        {"{\"schemaVersion\":1,\"events\":[\"\xff\"]}", corrupt},  // not UTF-8
        {"", ""},
        {"  \n ", ""},
    };
    const std::regex aside(R"(ai-learning\.corrupt\.20260301T091502\.123Z\.[0-9a-f]{32}\.json)");
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        write_file(path, c.text);

        auto purged = ai_learning::purge_profile_learning_events("p1", path, lock);
        if (c.purge_error.empty()) {
            EXPECT_EQ(purged, 0u) << c.text;
        } else {
            ASSERT_FALSE(purged.has_value()) << c.text;
            EXPECT_EQ(purged.error(), c.purge_error);
        }
        EXPECT_EQ(read_file(path), c.text) << "the purge never touches an unreadable file";
        EXPECT_TRUE(others().empty());

        auto summary = ai_learning::learning_summary(true, path, lock);
        ASSERT_TRUE(summary.has_value());
        EXPECT_EQ(summary->event_count, 0u);
        EXPECT_FALSE(std::filesystem::exists(path)) << c.text;
        ASSERT_EQ(others().size(), 1u);
        EXPECT_TRUE(std::regex_match(others()[0], aside)) << others()[0];
        EXPECT_EQ(read_file(dir / others()[0]), c.text) << "moved aside, bytes intact";
    }
}

TEST_F(LearningStore, StatusFollowsTheSwitchAndTheCount) {
    auto events = [](std::size_t n) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(general_event("e" + std::to_string(i), std::nullopt));
        return out;
    };
    const std::vector<std::tuple<bool, std::size_t, const char*>> cases = {
        {true, 1, "learning"}, {true, 49, "learning"}, {true, 50, "personalized"}, {false, 200, "off"}};
    for (const auto& [enabled, n, status] : cases) {
        write_file(path, store_text(events(n)));
        auto s = ai_learning::learning_summary(enabled, path, lock);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->status, status);
        EXPECT_EQ(s->event_count, n);
        EXPECT_EQ(s->last_updated_at, "2026-01-01T00:00:00Z") << "computed with the switch off too";
    }
}

TEST_F(LearningStore, LastUpdatedIsTheLatestInstantWhateverTheOffset) {
    struct Case {
        std::vector<std::string> created;
        std::optional<std::string> last;
    };
    const std::vector<Case> cases = {
        {{"2026-01-01T10:00:00+02:00", "2026-01-01T09:00:00Z"}, "2026-01-01T09:00:00Z"},
        {{"2026-01-01T09:00:00Z", "2026-01-01T10:00:00+02:00"}, "2026-01-01T09:00:00Z"},
        {{"2026-01-01T09:00:00Z", "yesterday"}, "2026-01-01T09:00:00Z"},
        {{"2026-01-01T09:00:00.000Z", "2026-01-01T11:00:00+02:00"}, "2026-01-01T11:00:00+02:00"},  // same instant: later wins
        {{"2026-01-01T09:00:00.5Z", "2026-01-01T09:00:00.499Z"}, "2026-01-01T09:00:00.5Z"},
        {{"2026-02-30T09:00:00Z", "not a time"}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<std::string> events;
        for (std::size_t i = 0; i < c.created.size(); ++i)
            events.push_back(general_event("e" + std::to_string(i), std::nullopt, c.created[i]));
        write_file(path, store_text(events));
        auto s = ai_learning::learning_summary(true, path, lock);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->last_updated_at, c.last);
        EXPECT_EQ(s->to_json().contains("lastUpdatedAt"), c.last.has_value());
    }
}

TEST_F(LearningStore, PurgeRemovesOnlyTheProfilesEventsAndRewritesOnlyWhenSomethingWent) {
    const std::string hex = std::string(32, 'a');
    write_file(path, store_text({general_event("g1", "p1"), applied_event(hex, "p2"), general_event("g2", std::nullopt),
                                 applied_event(std::string(32, 'b'), "p1"), general_event("g3", "P1"),
                                 general_event("g4", "p2")}));
    ::chmod(path.c_str(), 0644);
    const std::string before = read_file(path);

    EXPECT_EQ(ai_learning::purge_profile_learning_events("p3", path, lock), 0u);
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(mode_of(path), 0644u) << "nothing removed, nothing written";

    EXPECT_EQ(ai_learning::purge_profile_learning_events("  p1 ", path, lock), 2u);
    auto store = ai_learning::parse_store(read_file(path));
    ASSERT_TRUE(store.has_value());
    std::vector<std::string> ids;
    for (const auto& e : store->events)
        ids.push_back(std::visit([](const auto& x) { return x.id; }, e));
    EXPECT_EQ(ids, (std::vector<std::string>{"ai_learn_" + hex, "g2", "g3", "g4"}));
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_TRUE(others().empty()) << "no temporary file is left";
}

TEST_F(LearningStore, PurgeRefusesABadIdBeforeTakingTheLock) {
    write_file(path, store_text({general_event("g1", "p1")}));
    lock.poison();
    for (std::string id : {std::string(129, 'a'), std::string("p 1"), std::string("p/1"), std::string(""),
                           std::string("https://x")}) {
        auto r = ai_learning::purge_profile_learning_events(id, path, lock);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "Invalid AI learning AI profile id.") << id;
    }
    const std::string poisoned = "poisoned lock: another task failed inside";
    EXPECT_EQ(ai_learning::purge_profile_learning_events("p1", path, lock).error(), poisoned);
    EXPECT_EQ(ai_learning::learning_summary(true, path, lock).error(), poisoned);
    EXPECT_EQ(ai_learning::clear_learning(path, lock).error(), poisoned);
    EXPECT_EQ(read_file(path), store_text({general_event("g1", "p1")}));
}

TEST_F(LearningStore, ClearRemovesOnlyTheStoreFile) {
    write_file(path, store_text({}));
    write_file(dir / "ai-learning.json.tmp", "left over");
    write_file(dir / "ai-learning.corrupt.20260101T000000.000Z.0123.json", "old");
    auto cleared = ai_learning::clear_learning(path, lock);
    ASSERT_TRUE(cleared.has_value());
    EXPECT_EQ(kit::json::dump(cleared->to_json()), R"({"existed":true,"removed":true})");
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(others().size(), 2u);
}

TEST_F(LearningStore, WritesArePrettyPrivateAtomicAndCreateTheFolder) {
    const auto nested = dir / "a" / "b" / "ai-learning.json";
    AiLearningStore store;
    store.events.push_back(*ai_learning::read_stored_event(kit::json::Ordered::parse(general_event("g1", "p1"))));
    ASSERT_TRUE(ai_learning::write_store_unlocked(nested, store).has_value());
    EXPECT_EQ(mode_of(nested), 0600u);
    EXPECT_FALSE(std::filesystem::exists(dir / "a" / "b" / "ai-learning.json.tmp"));
    const std::string text = read_file(nested);
    EXPECT_EQ(text.substr(0, 24), "{\n  \"schemaVersion\": 1,\n");
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(ai_learning::read_store_unlocked(nested), store);

    // An older file with wider permissions ends up private too.
    write_file(path, store_text({}));
    ::chmod(path.c_str(), 0644);
    ASSERT_TRUE(ai_learning::write_store_unlocked(path, store).has_value());
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST_F(LearningStore, TrimKeepsTheNewestFiveThousand) {
    AiLearningStore store;
    for (int i = 0; i < 6000; ++i) {
        ai_learning::AiLearningEvent e;
        e.id = "e" + std::to_string(i);
        store.events.push_back(e);
    }
    ai_learning::trim_store(store);
    ASSERT_EQ(store.events.size(), 5000u);
    EXPECT_EQ(std::get<ai_learning::AiLearningEvent>(store.events.front()).id, "e1000");
    EXPECT_EQ(std::get<ai_learning::AiLearningEvent>(store.events.back()).id, "e5999");
}

}  // namespace
