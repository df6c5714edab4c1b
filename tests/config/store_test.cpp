// Loading with repairs and migrations, keeping unreadable files, atomic save.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>

#include "config/config.hpp"
#include "config/config_test_util.hpp"
#include "platform/clock.hpp"

using config::Config;
using config_test::read_file;
using config_test::TempDir;
using config_test::write_file;

namespace {

// Fixed clock reading shared by the tests that install ManualClock; loads stamp it into
// token_created_at and new default profiles, and preserve_unreadable puts its decimal digits into
// the kept file's name.
constexpr std::uint64_t kNow = 1'700'000'000'000ULL;

// 32 lowercase hex digits with a '4' in the thirteenth place (12 + 1 + 19), the undashed form of a
// version-4 UUID; a freshly generated token matches, while kept tokens such as "abc", " " or "t"
// do not.
bool is_v4_token(const std::string& t) { return std::regex_match(t, std::regex("[0-9a-f]{12}4[0-9a-f]{19}")); }

// The number goes into both id and timestamp, so after loading, the ids alone show which records a
// trim kept and in what order.
config::AiApplyHistoryRecord apply_record(int n) {
    config::AiApplyHistoryRecord r;
    r.id = "ai_apply_" + std::to_string(n);
    r.timestamp = std::to_string(n);
    r.mode = "manual";
    r.provider_id = "ai_x";
    r.next_profile = kit::json::Ordered::object();
    r.result.success = true;
    return r;
}

// The 07777 mask drops the file-type bits and keeps only permission, setuid, setgid and sticky
// bits, so the result compares directly with 0600; if stat fails, the zeroed struct yields 0.
mode_t file_mode(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

}  // namespace

// One settings file that needs every repair and migration, compared whole with
// the file the start-up write-back produces (token masked: it is random).
TEST(ConfigLoad, EveryRepairMatchesExpectedFile) {
    // ScopedClock installs the manual clock for this test's scope, so every time the loader reads
    // comes out as kNow.
    platform::ManualClock clock(kNow);
    platform::ScopedClock use(clock);
    TempDir dir;
    write_file(dir / "config.json", config_test::fixture("every-repair.json"));

    auto loaded = config::load(dir / "config.json");
    EXPECT_FALSE(loaded.unreadable_file);
    EXPECT_TRUE(is_v4_token(loaded.config.pairing_token)) << loaded.config.pairing_token;
    EXPECT_EQ(loaded.config.token_created_at, kNow);

    // Saving is the start-up write-back; the fixture is then compared byte for byte with the
    // pretty form, whose "key": "value" spacing the masking regex relies on.
    ASSERT_TRUE(config::save(dir / "config.json", loaded.config).has_value());
    std::string written = read_file(dir / "config.json");
    written = std::regex_replace(written, std::regex("\"pairingToken\": \"[0-9a-f]{32}\""), "\"pairingToken\": \"<token>\"");
    std::string expected = config_test::fixture("every-repair.expected.json");
    if (!expected.empty() && expected.back() == '\n') expected.pop_back();  // the file form has no final newline
    EXPECT_EQ(written, expected);

    // What was written reads back to the same record, and a second load changes nothing.
    auto again = config::load(dir / "config.json");
    EXPECT_EQ(again.config, loaded.config);
}

TEST(ConfigLoad, MissingFileGivesRepairedDefaults) {
    platform::ManualClock clock(kNow);
    platform::ScopedClock use(clock);
    TempDir dir;
    // The parent folder is missing too; a missing file is not treated as unreadable, it only
    // yields repaired defaults.
    auto loaded = config::load(dir / "absent" / "config.json");
    EXPECT_FALSE(loaded.unreadable_file);
    const Config& c = loaded.config;
    EXPECT_TRUE(is_v4_token(c.pairing_token));
    EXPECT_EQ(c.token_created_at, kNow);
    EXPECT_EQ(c.api_port, 17872);
    EXPECT_EQ(c.theme, "night");
    ASSERT_EQ(c.ai_local_profiles.size(), 1u);
    EXPECT_EQ(c.ai_local_profiles[0],
              (config::AiLocalProfile{"profile_default", "Default", config::AiLocalProfileKind::Default, kNow, kNow, {}}));
    EXPECT_EQ(c.active_ai_profile_id, "profile_default");
    EXPECT_EQ(c.ai_candidate_review_profiles, config::default_candidate_review_profiles());

    // Config is built while the manual clock is still installed, so the equality shows that the
    // loaded record differs from a plain default only in the two token fields.
    Config expected;
    expected.pairing_token = c.pairing_token;
    expected.token_created_at = kNow;
    EXPECT_EQ(c, expected);
}

TEST(ConfigLoad, UnreadableFilesFallBackToDefaultsAndAreFlagged) {
    platform::ManualClock clock(kNow);
    platform::ScopedClock use(clock);
    // Every text here must be flagged: empty input, an unterminated object, text after the object,
    // a non-object root, a null where a string belongs, a group entry the loader rejects, bytes
    // that are not UTF-8, and a repeated key.
    const std::string bad_cases[] = {
        "",
        "{\"theme\": \"day\"",
        "{\"theme\": \"day\"} trailing",
        "[]",
        "{\"theme\": null}",
        "{\"groups\": [{\"id\": \"g\", \"name\": \"n\", \"url\": \"u\"}]}",
        std::string("{\"theme\": \"d\xff\"}"),  // not UTF-8
        "{\"pairingToken\": \"kept?\", \"pairingToken\": \"no\"}",
    };
    // A fresh folder for each case keeps one case's file from leaking into the next.
    for (const auto& text : bad_cases) {
        TempDir dir;
        write_file(dir / "config.json", text);
        auto loaded = config::load(dir / "config.json");
        EXPECT_TRUE(loaded.unreadable_file) << text;
        EXPECT_TRUE(is_v4_token(loaded.config.pairing_token)) << text;
        EXPECT_EQ(loaded.config.theme, "night") << text;
    }
}

TEST(ConfigLoad, TokenPortAndThemeRepairs) {
    platform::ManualClock clock(kNow);
    platform::ScopedClock use(clock);
    struct Case {
        const char* text;
        bool new_token;
        std::uint64_t token_time;
        std::uint16_t port;
        const char* theme;
    };
    // Worked repairs: an empty token is replaced and its time reset to kNow even though 9 was
    // given; a non-empty token, even a single space, is kept with its own time, and a missing
    // tokenCreatedAt reads 0; port 0 becomes 17872 while 80 stays; only the exact "day" survives
    // as theme, so "Day", "day " and "dusk" fall back to "night".
    const Case cases[] = {
        {R"({"pairingToken": "", "tokenCreatedAt": 9})", true, kNow, 17872, "night"},
        {R"({"pairingToken": "abc", "tokenCreatedAt": 0})", false, 0, 17872, "night"},
        {R"({"pairingToken": " ", "tokenCreatedAt": 3})", false, 3, 17872, "night"},
        {R"({"pairingToken": "t", "apiPort": 0})", false, 0, 17872, "night"},
        {R"({"pairingToken": "t", "apiPort": 80})", false, 0, 80, "night"},
        {R"({"pairingToken": "t", "theme": "day"})", false, 0, 17872, "day"},
        {R"({"pairingToken": "t", "theme": "Day"})", false, 0, 17872, "night"},
        {R"({"pairingToken": "t", "theme": "day "})", false, 0, 17872, "night"},
        {R"({"pairingToken": "t", "theme": "dusk"})", false, 0, 17872, "night"},
    };
    for (const auto& k : cases) {
        TempDir dir;
        write_file(dir / "config.json", k.text);
        auto c = config::load(dir / "config.json").config;
        // A kept token never matches the v4 pattern, so the else branch shows the original text
        // was not regenerated.
        if (k.new_token) EXPECT_TRUE(is_v4_token(c.pairing_token)) << k.text;
        else EXPECT_FALSE(is_v4_token(c.pairing_token)) << k.text;
        EXPECT_EQ(c.token_created_at, k.token_time) << k.text;
        EXPECT_EQ(c.api_port, k.port) << k.text;
        EXPECT_EQ(c.theme, k.theme) << k.text;
    }
}

TEST(ConfigLoad, KeepsTheNewestFiftyApplyRecords) {
    TempDir dir;
    Config c;
    c.pairing_token = "t";
    // Sixty records are stored; loading keeps the last fifty by position, so the first ten (ids 1
    // to 10) are dropped and ai_apply_11 comes first.
    for (int i = 1; i <= 60; ++i) c.ai_apply_history.push_back(apply_record(i));
    ASSERT_TRUE(config::save(dir / "config.json", c).has_value());
    auto loaded = config::load(dir / "config.json").config;
    ASSERT_EQ(loaded.ai_apply_history.size(), 50u);
    EXPECT_EQ(loaded.ai_apply_history.front().id, "ai_apply_11");
    EXPECT_EQ(loaded.ai_apply_history.back().id, "ai_apply_60");
}

TEST(ConfigLoad, WithoutGroupsTheGroupKeyedMapsEmpty) {
    TempDir dir;
    write_file(dir / "config.json", R"({"pairingToken": "t",
        "aiDesiredProfiles": {"g_1": {}}, "aiCandidateReviewSlots": {"g_1": {"enabled": true}}})");
    // Both maps are keyed by group id, and entries for ids that are not among the record's groups
    // are removed; with no groups at all, nothing remains.
    auto c = config::load(dir / "config.json").config;
    EXPECT_TRUE(c.ai_desired_profiles.empty());
    EXPECT_TRUE(c.ai_candidate_review_slots.empty());
}

TEST(ConfigMigration, OpenRouterCustomProvidersBecomeOpenRouter) {
    struct Case {
        config::AiProviderKind kind;
        const char* base;
        bool migrated;
    };
    // Matching ignores case, surrounding spaces and trailing slashes, but the path must be exactly
    // /api/v1, and only the OpenAiCompatible kind is migrated; an OpenAi provider on the same URL
    // is left alone.
    const Case cases[] = {
        {config::AiProviderKind::OpenAiCompatible, "https://openrouter.ai/api/v1", true},
        {config::AiProviderKind::OpenAiCompatible, " HTTPS://OPENROUTER.AI/API/V1// ", true},
        {config::AiProviderKind::OpenAiCompatible, "https://openrouter.ai/api/v2", false},
        {config::AiProviderKind::OpenAiCompatible, "https://openrouter.ai/api/v1/chat", false},
        {config::AiProviderKind::OpenAi, "https://openrouter.ai/api/v1", false},
    };
    for (const auto& k : cases) {
        Config c;
        // Only kind and base URL vary between cases; every other field stays fixed.
        c.ai_providers.push_back({"ai_1", k.kind, "l", "m", k.base, true, false, false, 1, 2});
        Config before = c;
        // The return value says whether anything changed, and a false result must leave the whole
        // record equal to the copy taken before.
        EXPECT_EQ(c.migrate_openrouter_custom_providers(), k.migrated) << k.base;
        if (k.migrated) {
            EXPECT_EQ(c.ai_providers[0].kind, config::AiProviderKind::OpenRouter);
            EXPECT_FALSE(c.ai_providers[0].base_url.has_value());
        } else {
            EXPECT_EQ(c, before) << k.base;
        }
    }
}

TEST(ConfigRepair, CandidateReviewProfileValues) {
    using Opt = std::optional<std::string>;
    struct Case {
        Opt in;
        Opt provider;      // expected providerId for input `in`
        Opt strictness;    // expected strictness for input `in`
        Opt preset;        // expected reviewPresetId for input `in`
    };
    // Lengths straddle the limit: an 80-character id is kept, while an 81-character provider id is
    // dropped and an 81-character preset id is cut to 80.
    const std::string p80(80, 'p'), p81(81, 'p');
    // The same input feeds all three fields: provider ids are trimmed and rejected if they contain
    // '.', ':', '/' or non-ASCII letters; strictness accepts only "strict" or "normal", trimmed
    // and lowercased; preset ids allow "a.b:c" but reject URL-like text and non-ASCII.
    const Case cases[] = {
        {" ai_1-x ", "ai_1-x", std::nullopt, "ai_1-x"},
        {"  STRICT ", "STRICT", "strict", "STRICT"},
        {"Normal", "Normal", "normal", "Normal"},
        {"", std::nullopt, std::nullopt, std::nullopt},
        {p80, p80, std::nullopt, p80},
        {p81, std::nullopt, std::nullopt, p80},
        {"a.b:c", std::nullopt, std::nullopt, "a.b:c"},
        {"https://x", std::nullopt, std::nullopt, std::nullopt},
        {"a://b", std::nullopt, std::nullopt, std::nullopt},
        {"ключ", std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& k : cases) {
        Config c;
        config::CandidateReviewProfileSettings s;
        s.provider_id = k.in;
        s.strictness = k.in;
        s.review_preset_id = k.in;
        s.updated_at_ms = 42;
        c.ai_candidate_review_profiles = {{"profile_x", s}};
        // With an empty group set, slots are not exercised here; the repair still adds the
        // "profile_default" entry and leaves updated_at_ms as it was.
        c.repair_candidate_review_settings({});
        const auto& r = c.ai_candidate_review_profiles.at("profile_x");
        const std::string label = k.in.value_or("<none>");
        EXPECT_EQ(r.provider_id, k.provider) << label;
        EXPECT_EQ(r.strictness, k.strictness) << label;
        EXPECT_EQ(r.review_preset_id, k.preset) << label;
        EXPECT_EQ(r.updated_at_ms, 42u);
        EXPECT_TRUE(c.ai_candidate_review_profiles.contains("profile_default"));
    }
}

TEST(ConfigRepair, CandidateReviewIntentAndSlots) {
    Config c;
    // The two custom profiles differ only in their last field (5 versus empty); a slot pointing at
    // the first loses its profile reference, while the second stays referable.
    c.ai_local_profiles.push_back({"profile_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "Old", config::AiLocalProfileKind::Custom, 1, 1, 5});
    c.ai_local_profiles.push_back({"profile_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "Live", config::AiLocalProfileKind::Custom, 1, 1, {}});
    // 2 spaces, 999 'x', two two-byte 'ё' and 2 spaces: trimming and cutting to 1000 characters
    // keeps one 'ё', giving 1001 bytes, so the limit counts characters, not bytes.
    std::string long_intent = "  " + std::string(999, 'x') + "ёё  ";
    c.ai_candidate_review_profiles = {{"profile_default", {long_intent, {}, {}, {}, {}}}};
    // Expected outcomes: " time " and the padded profile id are trimmed; "Time" is dropped because
    // the mode check is case-sensitive; a blank profile id and an unknown profile both become
    // empty; g_removed disappears because it is not in the group set passed in.
    c.ai_candidate_review_slots = {
        {"g_archived", {true, "profile_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "time"}},
        {"g_live", {false, " profile_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb ", " time "}},
        {"g_blank", {true, "  ", "Time"}},
        {"g_unknown", {true, "profile_cccccccccccccccccccccccccccccccc", "ai"}},
        {"g_removed", {true, {}, {}}},
    };
    EXPECT_TRUE(c.repair_candidate_review_settings({"g_archived", "g_live", "g_blank", "g_unknown"}));
    EXPECT_EQ(c.ai_candidate_review_profiles.at("profile_default").intent_text, std::string(999, 'x') + "ё");
    using S = config::CandidateReviewSlotSettings;
    std::map<std::string, S> expected = {
        {"g_archived", {true, {}, "time"}},
        {"g_live", {false, "profile_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "time"}},
        {"g_blank", {true, {}, {}}},
        {"g_unknown", {true, {}, "ai"}},
    };
    EXPECT_EQ(c.ai_candidate_review_slots, expected);
    // A clean record reports no change.
    EXPECT_FALSE(c.repair_candidate_review_settings({"g_archived", "g_live", "g_blank", "g_unknown"}));
    // The current-groups variant keys on the record's own groups.
    c.groups.push_back({"g_live", "Live", "https://web.telegram.org/a/#@live_group", {}, {}, 1});
    EXPECT_TRUE(c.repair_candidate_review_settings_for_current_groups());
    EXPECT_EQ(c.ai_candidate_review_slots.size(), 1u);
}

// ---- save ---------------------------------------------------------------------------

TEST(ConfigSave, WritesFileFormWithMode0600AndCreatesFolders) {
    TempDir dir;
    const auto path = dir / "a" / "b" / "config.json";
    Config c;
    c.pairing_token = "tok";
    // Missing folders a/b are created on the way.
    ASSERT_TRUE(config::save(path, c).has_value());
    EXPECT_EQ(read_file(path), c.serialize_pretty());
    EXPECT_EQ(file_mode(path), 0600u);
    // The save writes to config.json.tmp and renames it, so no temporary file may remain
    // afterwards.
    EXPECT_FALSE(std::filesystem::exists(dir / "a" / "b" / "config.json.tmp"));
    EXPECT_EQ(config::load(path).config, c);

    // Overwriting keeps 0600 even when the previous file was wider.
    ::chmod(path.c_str(), 0644);
    c.theme = "day";
    ASSERT_TRUE(config::save(path, c).has_value());
    EXPECT_EQ(file_mode(path), 0600u);
    EXPECT_EQ(config::load(path).config.theme, "day");
}

TEST(ConfigSave, StaleTemporaryFileDoesNotBlockTheSave) {
    TempDir dir;
    // A leftover temporary file with mode 0400 cannot be opened for writing in place, yet the save
    // must still succeed and leave no .tmp behind.
    write_file(dir / "config.json.tmp", "half a file from a crash");
    ::chmod((dir / "config.json.tmp").c_str(), 0400);
    Config c;
    c.pairing_token = "tok";
    ASSERT_TRUE(config::save(dir / "config.json", c).has_value());
    EXPECT_EQ(read_file(dir / "config.json"), c.serialize_pretty());
    EXPECT_FALSE(std::filesystem::exists(dir / "config.json.tmp"));
}

TEST(ConfigSave, FileSystemFailuresReturnOsErrorTextAndKeepTheOldFile) {
    TempDir dir;
    // A regular file where a folder should be: creating the folder fails.
    write_file(dir / "not-a-dir", "x");
    // Errors read "<system message> (os error N)"; a regular file used as a folder gives ENOTDIR,
    // number 20.
    auto r = config::save(dir / "not-a-dir" / "config.json", Config{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Not a directory (os error 20)");

    // A folder sitting on the target path: the final rename fails, the old content stays.
    std::filesystem::create_directories(dir / "config.json" / "inner");
    r = config::save(dir / "config.json", Config{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Is a directory (os error 21)");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "config.json" / "inner"));
}

TEST(ConfigSave, PermissionDeniedNamesErrorThirteen) {
    // Root bypasses the 0500 mode, so the write would succeed and the test would prove nothing.
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
    TempDir dir;
    std::filesystem::create_directories(dir / "locked");
    ::chmod((dir / "locked").c_str(), 0500);
    auto r = config::save(dir / "locked" / "config.json", Config{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Permission denied (os error 13)");
}

TEST(ConfigSave, TemporaryNameReplacesTheExtension) {
    TempDir dir;
    // A path without an extension still writes beside itself and renames once.
    ASSERT_TRUE(config::save(dir / "settings", Config{}).has_value());
    EXPECT_TRUE(std::filesystem::exists(dir / "settings"));
    // The temporary name for an extensionless path would be settings.json.tmp; its absence shows
    // the rename consumed it.
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.tmp"));
}

// ---- keeping an unreadable file -----------------------------------------------------------

TEST(ConfigPreserve, UnreadableFileIsMovedAsideBeforeTheWriteBack) {
    platform::ManualClock clock(kNow);
    platform::ScopedClock use(clock);
    TempDir dir;
    const auto path = dir / "config.json";
    const std::string broken = "{\"groups\": [ {\"id\": \"g_1\", \"name\": \"precious\"";
    write_file(path, broken);

    // Loading only flags the file; moving it aside is a separate call that must come before the
    // save, or the write-back would overwrite the broken content.
    auto loaded = config::load(path);
    ASSERT_TRUE(loaded.unreadable_file);
    auto kept = config::preserve_unreadable(path, kNow);
    ASSERT_TRUE(kept.has_value()) << kept.error();
    // The kept name is the original file name plus ".unreadable-" and the millisecond time passed
    // in.
    EXPECT_EQ(*kept, dir / "config.json.unreadable-1700000000000");
    EXPECT_EQ(read_file(*kept), broken);
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_TRUE(config::save(path, loaded.config).has_value());

    // A second unreadable file in the same millisecond gets a name of its own.
    write_file(path, "garbage");
    // Same path, same time: the second copy needs a distinct name so the first stays intact.
    auto second = config::preserve_unreadable(path, kNow);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*second, *kept);
    EXPECT_EQ(read_file(*second), "garbage");
    EXPECT_EQ(read_file(*kept), broken);

    // Nothing to move: an error, nothing created.
    auto none = config::preserve_unreadable(dir / "missing.json", kNow);
    EXPECT_FALSE(none.has_value());
}
