// Recording an applied filter draft: the sanitising, the edit delta, the
// content-derived id, de-duplication and the store update.
#include "ai_learning/recording.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "ai_learning/support.hpp"

namespace {

using namespace learning_test;
namespace al = ai_learning;

// Builds a snapshot with only keywords and match mode set; every other field keeps its default
// unless a test sets it.
al::NewAiLearningFilterSnapshot snapshot(std::vector<std::string> keywords, std::string match_mode = "any") {
    al::NewAiLearningFilterSnapshot s;
    s.keywords = std::move(keywords);
    s.match_mode = std::move(match_mode);
    return s;
}

// The worked example: profile p1, draft d1, group g1 (telegram), drafted
// "bike", applied "bike" and "lock".
al::NewAiFilterDraftAppliedEvent example() {
    al::NewAiFilterDraftAppliedEvent in;
    in.profile_id = "p1";
    in.draft_id = "d1";
    in.intent_text = "a bike for my commute";
    in.selected_group_ids = {"g1"};
    in.selected_sources = {{"g1", al::SourceKind::Telegram}};
    in.ai_draft = snapshot({"bike"});
    in.applied_filter = snapshot({"bike", "lock"});
    return in;
}

// The builder answers in two layers, an error for invalid input or a value that may still hold no
// event; this helper flags either as a failure and returns a default event so the test can go on.
al::AiFilterDraftAppliedEvent built(const al::NewAiFilterDraftAppliedEvent& in) {
    auto e = al::build_filter_draft_applied_event(in, "2026-03-01T09:15:02.123Z");
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error());
    EXPECT_TRUE(e && e->has_value());
    return e && *e ? **e : al::AiFilterDraftAppliedEvent{};
}

// StoreDir supplies the store path, its lock, the directory, a clock and others(), used to look
// for leftover files; record returns true when an event was written and false when nothing was
// recorded.
class LearningRecordingFile : public StoreDir {
protected:
    std::expected<bool, std::string> record(al::NewAiFilterDraftAppliedEvent in, bool enabled = true) {
        return al::record_filter_draft_applied_event(enabled, path, lock, std::move(in));
    }
};

TEST(LearningRecording, WorkedExampleId) {
    // With seed 0 and no input the hash is pinned to a fixed value, anchoring the worked id
    // checked below.
    EXPECT_EQ(al::stable_learning_context_hash(0, {}), 0xcbf29ce484222325ULL);
    const auto e = built(example());
    // The id is ai_learn_ followed by 32 hex digits derived from the event's content.
    EXPECT_EQ(e.id, "ai_learn_5896d5b30ca6491e59e2fc1e83159906");
    EXPECT_EQ(e.edit_delta.added_keywords, std::vector<std::string>{"lock"});
    // Strong because the applied filter added a keyword; applying the draft unchanged gives
    // Medium, as EditDeltaAndSignal shows.
    EXPECT_EQ(e.signal_strength, al::SignalStrength::Strong);
    // The written form leaves out the intent text and the empty removedKeywords list, yet writes
    // all four change flags even when false.
    EXPECT_EQ(kit::json::dump(al::to_json(e)),
              R"({"id":"ai_learn_5896d5b30ca6491e59e2fc1e83159906","schemaVersion":1,"eventType":"filterDraftApplied",)"
              R"("origin":"user_action","profileId":"p1","createdAt":"2026-03-01T09:15:02.123Z","source":"ai_assistance",)"
              R"("selectedGroupIds":["g1"],"selectedSources":[{"groupId":"g1","sourceKind":"telegram"}],)"
              R"("aiDraft":{"keywords":["bike"],"matchMode":"any"},"appliedFilter":{"keywords":["bike","lock"],"matchMode":"any"},)"
              R"("editDelta":{"addedKeywords":["lock"],"matchModeChanged":false,"priceMinChanged":false,"priceMaxChanged":false,"lookbackChanged":false},)"
              R"("signalStrength":"strong"})");

    // The time and the intent text do not name the event; the selection does.
    auto again = example();
    again.intent_text = "something else";
    // A padded profile id names the same event, so the id is computed after trimming.
    again.profile_id = "  p1 ";
    EXPECT_EQ(built(again).id, e.id);
    auto other_groups = example();
    // Adding g2 to the selection alone changes the id.
    other_groups.selected_group_ids = {"g1", "g2"};
    EXPECT_NE(built(other_groups).id, e.id);
}

TEST_F(LearningRecordingFile, OneEventPrivateNoTemporaryAndASecondIdenticalApplyChangesNothing) {
    ASSERT_EQ(record(example()), true);
    const std::string first = read_file(path);
    // A fresh store file gets mode 0600 and leaves no temporary file beside it.
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_TRUE(others().empty()) << "no temporary file";
    auto store = al::parse_store(first);
    ASSERT_TRUE(store.has_value());
    ASSERT_EQ(store->events.size(), 1u);
    const auto& e = std::get<al::AiFilterDraftAppliedEvent>(store->events[0]);
    EXPECT_EQ(e.id, "ai_learn_5896d5b30ca6491e59e2fc1e83159906");
    EXPECT_EQ(e.created_at, "2026-03-01T09:15:02.123Z");
    // The intent text is emptied before storing, so neither the field nor any of its words reach
    // the file.
    EXPECT_TRUE(e.intent_text.empty()) << "the goal text is never stored";
    EXPECT_EQ(first.find("commute"), std::string::npos);

    // A minute later the creation time would differ, but the id ignores time, so the second apply
    // is a duplicate and returns false.
    clock.advance(60'000);
    ::chmod(path.c_str(), 0640);  // a rewrite would make it 0600 again
    EXPECT_EQ(record(example()), false);
    EXPECT_EQ(read_file(path), first);
    EXPECT_EQ(mode_of(path), 0640u) << "the file was not rewritten";
}

TEST_F(LearningRecordingFile, NothingIsRecordedWithoutASignalOrWithLearningOff) {
    auto off = example();
    off.profile_id = "p 1";
    // With learning off the call returns false before validating anything, so even an invalid
    // profile id is no error.
    EXPECT_EQ(record(off, false), false) << "learning off checks nothing";

    std::vector<al::NewAiFilterDraftAppliedEvent> inputs;
    // Draft ids the identifier sanitiser refuses make the call record nothing and return false,
    // unlike a bad profile id, which is an error.
    for (const char* draft : {"draft one", "d:1", "", "d/1"}) {
        auto in = example();
        in.draft_id = draft;
        inputs.push_back(in);
    }
    // The applied filter keeps no keywords; a match mode change, a confidence, a zero price and a
    // zero lookback do not make it recordable.
    auto only_mode = example();
    only_mode.applied_filter = snapshot({}, "all");
    only_mode.applied_filter.confidence = "high";
    only_mode.applied_filter.price_min = "0";
    only_mode.applied_filter.lookback_ms = 0;
    inputs.push_back(only_mode);
    // Every applied term is one the sanitiser drops, so no keywords remain.
    auto unsafe_only = example();
    unsafe_only.applied_filter = snapshot({"https://t.me/x", "@bikeshop", "+1234", "order 1234567"});
    inputs.push_back(unsafe_only);
    for (auto& in : inputs) EXPECT_EQ(record(in), false) << in.draft_id;
    // None of these calls created the store file or any other file.
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST_F(LearningRecordingFile, ErrorsLeaveTheStoreUnchanged) {
    // One stored event to compare against: every failure below must leave these bytes exactly as
    // they were.
    write_file(path, store_text({general_event("g1", "p1")}));
    const std::string before = read_file(path);
    struct Case {
        std::function<void(al::NewAiFilterDraftAppliedEvent&)> change;
        std::string error;
    };
    const std::string long_term = std::string(76, 'x') + std::string(4, 'y');
    // Each case changes the worked example once and must fail with its message; the last term is
    // 44 + 1 + 36 = 81 characters, so the cut to 80 drops only its final character, and the cut
    // term is refused with an error rather than dropped.
    const std::vector<Case> cases = {
        {[](auto& in) { in.profile_id = "p 1"; }, "Invalid AI learning AI profile id."},
        {[](auto& in) { in.profile_id = "p/1"; }, "Invalid AI learning AI profile id."},
        {[](auto& in) { in.profile_id = ""; }, "Invalid AI learning AI profile id."},
        {[](auto& in) { in.profile_id = std::string(129, 'p'); }, "Invalid AI learning AI profile id."},
        {[](auto& in) { in.ai_draft.lookback_ms = 90'000'000; }, "AI learning filter lookback is out of range."},
        {[](auto& in) {
             // The minimum is above the maximum, which is refused even though both bounds parse.
             in.ai_draft.price_min = "500";
             in.ai_draft.price_max = "100";
         },
         "AI learning filter price bounds are invalid."},
        {[&](auto& in) {
             // Every term is 80 characters and distinct: far above 4,096 bytes.
             for (auto* s : {&in.ai_draft, &in.applied_filter}) {
                 s->keywords.clear();
                 // The numeric prefix keeps terms distinct: indices 0 to 9 give 79 characters and
                 // 10 to 31 give 80, 2,550 bytes per snapshot and 5,100 for both.
                 for (int i = 0; i < 32; ++i) s->keywords.push_back(std::to_string(i) + std::string(78, 'k'));
             }
         },
         "AI learning event is too large."},
        {[](auto& in) {
             // Cut to 80 characters, the term ends in a token the whole term hid.
             in.applied_filter.keywords = {std::string(44, 'w') + " abcdefghij.abcdefghij.abcdefghijkl:x"};
         },
         "Invalid AI learning search."},
    };
    for (const auto& c : cases) {
        auto in = example();
        c.change(in);
        auto r = record(in);
        ASSERT_FALSE(r.has_value()) << c.error;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(read_file(path), before);
    }
    // A poisoned lock fails the call with the lock's own message and nothing is written.
    lock.poison();
    EXPECT_EQ(record(example()).error(), "poisoned lock: another task failed inside");
    EXPECT_EQ(read_file(path), before);
}

TEST(LearningRecording, Sanitisers) {
    // Terms compare ignoring case and repeated spaces; the first spelling wins, so Bike stays and
    // the later variants go.
    EXPECT_EQ(al::sanitize_terms({"Bike", "bike ", "BIKE", "bike  rack", "bike rack"}),
              (std::vector<std::string>{"Bike", "bike rack"}));
    std::vector<std::string> many;
    // 33 distinct terms go in; the sanitiser keeps 32.
    for (int i = 0; i < 33; ++i) many.push_back("term" + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i));
    EXPECT_EQ(al::sanitize_terms(many).size(), 32u);
    // Links, handles, phone-like numbers, seven-digit runs, tokens and control characters are
    // dropped; @ab and order 123456 stay just under the handle and digit thresholds.
    EXPECT_EQ(al::sanitize_terms({"see https://x.org", "@bikeshop", "+1234", "order 1234567",
                                  "abcdefghij.abcdefghij.abcdefghijkl", "@ab", "order 123456", "a\x01b"}),
              (std::vector<std::string>{"@ab", "order 123456"}));
    // An over-long term is cut to 80 characters, not dropped.
    EXPECT_EQ(al::sanitize_terms({std::string(100, 'z')}), std::vector<std::string>{std::string(80, 'z')});

    // A bound must be plain digits after trimming, above zero and within 64 bits: 007 reads as 7,
    // 0 gives no bound, and one past the largest 64-bit value fails while the largest itself is
    // kept.
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> prices = {
        {"0", std::nullopt},     {"1 000", std::nullopt}, {"12.5", std::nullopt}, {"+5", std::nullopt},
        {"-3", std::nullopt},    {"", std::nullopt},      {"007", 7},             {" 250 ", 250},
        {std::string(25, '1'), std::nullopt},             {"18446744073709551616", std::nullopt},
        {"18446744073709551615", 18446744073709551615ULL}};
    for (const auto& [text, bound] : prices) EXPECT_EQ(al::meaningful_price_bound(text), bound) << text;

    struct SnapCase {
        std::string mode;
        std::optional<std::string> confidence;
        std::string want_mode;
        std::optional<std::string> want_confidence;
    };
    // Match mode is trimmed and compared ignoring case, and anything unknown or empty becomes any;
    // confidence is trimmed but case-sensitive, so High is dropped while " low " becomes low.
    const std::vector<SnapCase> snaps = {
        {"ALL", "medium", "all", "medium"}, {" all ", "High", "all", std::nullopt},
        {"some", "very high", "any", std::nullopt}, {"", std::nullopt, "any", std::nullopt},
        {"any", " low ", "any", "low"}};
    for (const auto& c : snaps) {
        auto in = snapshot({"x"}, c.mode);
        in.confidence = c.confidence;
        const auto s = al::sanitize_filter_snapshot(in);
        EXPECT_EQ(s.match_mode, c.want_mode) << c.mode;
        EXPECT_EQ(s.confidence, c.want_confidence);
    }

    EXPECT_EQ(al::sanitize_learning_identifier("  draft-1.v_2 "), "draft-1.v_2");
    for (const char* bad : {"draft one", "d:1", "", "d/1", "d\x01", "www.x"})
        EXPECT_EQ(al::sanitize_learning_identifier(bad), std::nullopt) << bad;
    // A bad group id, by contrast, comes back as an error message.
    EXPECT_EQ(al::validate_learning_safe_group_id("g:1").error(), "Invalid AI learning group id.");
    EXPECT_TRUE(al::validate_learning_safe_group_id("g_0001").has_value());
}

TEST(LearningRecording, EditDeltaAndSignal) {
    auto in = example();
    // Keywords compare ignoring case, so Bike matches bike, lock is the only addition and helmet
    // the only removal.
    in.ai_draft = snapshot({"bike", "helmet"});
    in.applied_filter = snapshot({"Bike", "lock"});
    auto e = built(in);
    EXPECT_EQ(e.edit_delta.added_keywords, std::vector<std::string>{"lock"});
    EXPECT_EQ(e.edit_delta.removed_keywords, std::vector<std::string>{"helmet"});
    EXPECT_EQ(e.signal_strength, al::SignalStrength::Strong);

    // An unchanged draft leaves an empty delta and a Medium signal, and the empty keyword lists
    // are left out of the JSON.
    in.applied_filter = in.ai_draft;
    e = built(in);
    EXPECT_EQ(e.edit_delta, al::AiLearningFilterEditDelta{});
    EXPECT_EQ(e.signal_strength, al::SignalStrength::Medium);
    EXPECT_EQ(kit::json::dump(al::to_json(e.edit_delta)),
              R"({"matchModeChanged":false,"priceMinChanged":false,"priceMaxChanged":false,"lookbackChanged":false})");

    // A price change alone counts as an edit and makes the signal Strong.
    in.applied_filter.price_min = "200";
    e = built(in);
    EXPECT_TRUE(e.edit_delta.price_min_changed);
    EXPECT_FALSE(e.edit_delta.price_max_changed);
    EXPECT_EQ(e.signal_strength, al::SignalStrength::Strong);
}

TEST(LearningRecording, SelectedGroupsAndSources) {
    auto in = example();
    in.selected_group_ids = {"g1", "G1", "bad id", "g2"};
    in.selected_sources = {{"G1", al::SourceKind::Telegram}, {"g3", al::SourceKind::Telegram},
                           {"g2", al::SourceKind::Unknown}, {"g2", al::SourceKind::Telegram}, {"g1", al::SourceKind::Telegram}};
    auto e = built(in);
    // G1 and the id with a space are gone; sources keep input order, only ids exactly equal to a
    // kept group and the first entry per id, so G1 and g3 drop, g2 Unknown stays, the second g2 is
    // a repeat and g1 comes last.
    EXPECT_EQ(e.selected_group_ids, (std::vector<std::string>{"g1", "g2"}));
    EXPECT_EQ(e.selected_sources, (std::vector<al::AiLearningSelectedSource>{{"g2", al::SourceKind::Unknown},
                                                                             {"g1", al::SourceKind::Telegram}}));

    in.selected_group_ids.clear();
    // 150 ids are capped at the first 100, so the last one kept is g99.
    for (int i = 0; i < 150; ++i) in.selected_group_ids.push_back("g" + std::to_string(i));
    in.selected_sources.clear();
    // Identical one-keyword snapshots, so only the group cap is exercised.
    in.applied_filter = snapshot({"x"});
    in.ai_draft = snapshot({"x"});
    auto r = al::build_filter_draft_applied_event(in, "2026-03-01T09:15:02.123Z");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ((*r)->selected_group_ids.size(), 100u);
    EXPECT_EQ((*r)->selected_group_ids.back(), "g99");
}

TEST_F(LearningRecordingFile, AFullStoreDropsItsOldestEvent) {
    std::vector<std::string> events;
    // General events with no profile, oldest first, e0 to e5999.
    for (int i = 0; i < 6000; ++i) events.push_back(general_event("e" + std::to_string(i), std::nullopt));
    write_file(path, store_text(events));
    // The summary counts all 6000, so reading imposes no cap; only a write trims.
    EXPECT_EQ(al::learning_summary(true, path, lock)->event_count, 6000u) << "read in full";
    // Adding one makes 6001; keeping the newest 5000 drops e0 to e1000, so e1001 comes first and
    // the new event last.
    ASSERT_EQ(record(example()), true);
    auto store = al::parse_store(read_file(path));
    ASSERT_TRUE(store.has_value());
    ASSERT_EQ(store->events.size(), 5000u);
    EXPECT_EQ(std::get<al::AiLearningEvent>(store->events.front()).id, "e1001");
    EXPECT_TRUE(std::holds_alternative<al::AiFilterDraftAppliedEvent>(store->events.back()));
}

// Marks a file immutable: not even root may rename over it.
bool set_immutable(const std::filesystem::path& p, bool on) {
    // Returns false when the file cannot be opened or its attribute flags cannot be read or set.
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    // Read, change one bit, write back, so the file's other attribute flags are kept.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

TEST_F(LearningRecordingFile, AFailedReplaceKeepsTheOldFileAndItsEvents) {
    ASSERT_EQ(record(example()), true);
    const std::string before = read_file(path);
    // Skips rather than fails where the flag cannot be set.
    if (!set_immutable(path, true)) GTEST_SKIP() << "this file system cannot mark a file immutable";
    auto other = example();
    // A different draft id makes a new event, so the store really has to be replaced.
    other.draft_id = "d2";
    auto r = record(other);
    // The flag is cleared before any assertion can return early, so the file can still be removed
    // afterwards.
    set_immutable(path, false);
    ASSERT_FALSE(r.has_value());
    // The failed replace reports the operating system error, keeps the old bytes, removes its
    // temporary file and leaves the earlier event readable.
    EXPECT_NE(r.error().find("os error"), std::string::npos) << r.error();
    EXPECT_EQ(read_file(path), before);
    EXPECT_TRUE(others().empty()) << "the temporary file is removed";
    EXPECT_EQ(al::learning_summary(true, path, lock)->event_count, 1u);
}

TEST_F(LearningRecordingFile, AStoreThatCannotBeToldIsNeverWrittenOver) {
    // A link to itself: its state cannot be read, and replacing it would lose
    // whatever the user pointed it at.
    std::filesystem::create_symlink(path.filename(), path);
    // The write fails with an operating system error instead of replacing the link.
    auto r = record(example());
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("os error 40"), std::string::npos) << r.error();
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    // A purge through the same link fails as well.
    auto purged = al::purge_profile_learning_events("p1", path, lock);
    ASSERT_FALSE(purged.has_value()) << "the purge cannot say the profile's events are gone";
    // The summary still answers, with no events, and the link survives both calls.
    EXPECT_EQ(al::learning_summary(true, path, lock)->event_count, 0u);
    EXPECT_TRUE(std::filesystem::is_symlink(path));
}

}  // namespace
