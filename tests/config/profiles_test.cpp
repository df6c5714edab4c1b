// Local AI profiles: names, the rebuild, the operations and the state reply.
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "platform/clock.hpp"
#include "platform/ids.hpp"

using config::AiLocalProfile;
using config::AiLocalProfileKind;
using config::Config;

namespace {

constexpr std::uint64_t kNow = 1'700'000'000'000ULL;

// Builds a 40-character id from "profile_", padding 'a's and the digits of n, e.g. n = 12 gives
// thirty 'a's then "12"; these characters are lower-case hex, which the rebuild accepts.
std::string hex_id(int n) {
    std::string digits = std::to_string(n);
    return "profile_" + std::string(32 - digits.size(), 'a') + digits;
}

// Custom profiles are created at 5 and updated at 10 unless given otherwise; a set archived time
// marks the profile archived.
AiLocalProfile custom(int n, std::string name, std::uint64_t updated = 10, std::optional<std::uint64_t> archived = {}) {
    return AiLocalProfile{hex_id(n), std::move(name), AiLocalProfileKind::Custom, 5, updated, archived};
}

// The default profile is created at 1 and updated at 2, which the JSON test expects.
AiLocalProfile default_profile(std::string name = "Default") {
    return AiLocalProfile{"profile_default", std::move(name), AiLocalProfileKind::Default, 1, 2, {}};
}

std::vector<std::string> names(const std::vector<AiLocalProfile>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.name);
    return out;
}

// Always hands out the same id.
class StuckIds final : public platform::IdSource {
public:
    // A fixed value makes a second create collide with the first, reaching the unique-id failure.
    std::string uuid_hex() override { return std::string(12, 'a') + "4" + std::string(19, 'a'); }
};

// Pins the clock at kNow, so repaired and new profiles get created_at and updated_at equal to
// kNow.
class ProfilesTest : public ::testing::Test {
protected:
    platform::ManualClock clock_{kNow};
    platform::ScopedClock use_clock_{clock_};
};

}  // namespace

TEST(ConfigProfileNames, Normalisation) {
    const std::string msg_control = "Profile name cannot include control characters.";
    const std::string msg_required = "Profile name is required.";
    const std::string msg_long = "Profile name must be 60 characters or fewer.";
    const std::string msg_marker = "Profile name cannot include links, invite codes, tokens, or secrets.";
    struct Case {
        std::string in;
        std::string out;  // the name, or the message
        bool ok;
    };
    // Names are trimmed, inner runs of spaces, including no-break space, collapse to one space,
    // and length counts characters, not bytes: 59 x's plus a two-byte letter passes. Markers are
    // matched case-insensitively, yet "Bearer" on its own passes.
    const Case cases[] = {
        {"  Flats   in \u00A0 Berlin  ", "Flats in Berlin", true},
        {"Квартиры", "Квартиры", true},
        {std::string(60, 'x'), std::string(60, 'x'), true},
        {std::string(59, 'x') + "ё", std::string(59, 'x') + "ё", true},
        {std::string(61, 'x'), msg_long, false},
        {"   ", msg_required, false},
        {"", msg_required, false},
        {"tab\there", msg_control, false},
        {"line\nbreak", msg_control, false},
        {"del\x7f", msg_control, false},
        {"c1 \u0085 next line", msg_control, false},
        {"visit www.example.org", msg_marker, false},
        {"BEARER abc", msg_marker, false},
        {"Bearer", "Bearer", true},
        {"my api-key", msg_marker, false},
        {"API KEY", msg_marker, false},
        {"Access-Token", msg_marker, false},
        {"https://t.me/x", msg_marker, false},
        {"t.me/joinchat", msg_marker, false},
        {"facebook.com/groups", msg_marker, false},
        {"sk-live", msg_marker, false},
        {"service role", msg_marker, false},
        {"License Key", msg_marker, false},
        {"stripe_test", msg_marker, false},
        {"Payment Token", msg_marker, false},
        {"Weekend flats", "Weekend flats", true},
    };
    for (const auto& k : cases) {
        auto r = config::normalize_ai_profile_name(k.in);
        EXPECT_EQ(r.has_value(), k.ok) << k.in;
        EXPECT_EQ(r.has_value() ? *r : r.error(), k.out) << k.in;
    }
    // Hyphens, underscores, spaces and the ideographic space are all removed.
    EXPECT_EQ(config::strip_separator_chars("a-b_c d\u3000e"), "abcde");
    // The key is trimmed and lower-cased, keeping the single inner space.
    EXPECT_EQ(config::profile_name_key("  Flats HUNT "), "flats hunt");
}

TEST_F(ProfilesTest, RebuildFromEmptyOrDefaultlessList) {
    Config c;
    c.ai_local_profiles.clear();
    c.active_ai_profile_id = "profile_nothing";
    // An empty list gets a default profile stamped kNow, and an active id that names nothing falls
    // back to it; a second call reports no change.
    EXPECT_TRUE(c.ensure_ai_local_profiles());
    EXPECT_EQ(c.ai_local_profiles, (std::vector<AiLocalProfile>{
                                       {"profile_default", "Default", AiLocalProfileKind::Default, kNow, kNow, {}}}));
    EXPECT_EQ(c.active_ai_profile_id, "profile_default");
    EXPECT_FALSE(c.ensure_ai_local_profiles());

    Config d;
    d.ai_local_profiles = {custom(1, "One"), custom(2, "Two")};
    d.active_ai_profile_id = hex_id(2);
    // A list without a default gains one at the front, and the active id is kept because it names
    // a live profile.
    EXPECT_TRUE(d.ensure_ai_local_profiles());
    EXPECT_EQ(names(d.ai_local_profiles), (std::vector<std::string>{"Default", "One", "Two"}));
    EXPECT_EQ(d.active_ai_profile_id, hex_id(2));
}

TEST_F(ProfilesTest, RebuildKeepsOrMendsTheDefaultProfile) {
    Config c;
    // A profile with the default id but unknown kind, padded name and archive time is mended: kind
    // set to default, name normalised, archive cleared, and updated_at raised from 0 to its
    // created_at of 7.
    c.ai_local_profiles = {custom(1, "A"), AiLocalProfile{"profile_default", " Home  base ", AiLocalProfileKind::Unknown, 7, 0, 99}};
    c.ensure_ai_local_profiles();
    EXPECT_EQ(c.ai_local_profiles[0],
              (AiLocalProfile{"profile_default", "Home base", AiLocalProfileKind::Default, 7, 7, {}}));

    Config d;
    // A name that fails the checks is replaced by "Default", while the times are kept.
    d.ai_local_profiles = {default_profile("see https://example.org")};
    d.ensure_ai_local_profiles();
    EXPECT_EQ(d.ai_local_profiles[0].name, "Default");
    EXPECT_EQ(d.ai_local_profiles[0].created_at, 1u);

    // A profile of kind default under another id is the source; the id is fixed.
    Config e;
    e.ai_local_profiles = {AiLocalProfile{"profile_old", "Mine", AiLocalProfileKind::Default, 0, 0, {}}};
    e.ensure_ai_local_profiles();
    EXPECT_EQ(e.ai_local_profiles, (std::vector<AiLocalProfile>{
                                       {"profile_default", "Mine", AiLocalProfileKind::Default, kNow, kNow, {}}}));
}

TEST_F(ProfilesTest, RebuildDropsInvalidAndRepeatedProfiles) {
    Config c;
    AiLocalProfile upper = custom(3, "Upper hex");
    upper.id = "profile_" + std::string(32, 'A');
    AiLocalProfile zero = custom(4, "Zero times");
    zero.created_at = 0;
    zero.updated_at = 0;
    AiLocalProfile unknown = custom(5, "Unknown kind");
    unknown.kind = AiLocalProfileKind::Unknown;
    AiLocalProfile short_id = custom(6, "Short");
    short_id.id = "profile_123";
    c.ai_local_profiles = {
        default_profile(),
        custom(1, "Flats"),
        custom(2, "FLATS"),                  // same name key as a live profile
        custom(7, "flats", 10, 50),          // archived: names are not tested
        custom(1, "Repeated id"),
        custom(8, "default"),                // the default profile's name key
        custom(9, "tab\tname"),              // name fails
        upper, zero, unknown, short_id,
        default_profile("Second default"),
    };
    // Kept: the default, the first "Flats", the archived "flats", "Upper hex" and "Zero times".
    // Dropped: a live name-key duplicate, a repeated id, the default's name key, a bad name,
    // unknown kind, a short id and a second default.
    EXPECT_TRUE(c.ensure_ai_local_profiles());
    EXPECT_EQ(names(c.ai_local_profiles),
              (std::vector<std::string>{"Default", "Flats", "flats", "Upper hex", "Zero times"}));
    // Zero times are stamped with the clock.
    EXPECT_EQ(c.ai_local_profiles[4].created_at, kNow);
    EXPECT_EQ(c.ai_local_profiles[4].updated_at, kNow);

    // If the earlier of two same-named profiles is archived, both stay.
    Config d;
    d.ai_local_profiles = {default_profile(), custom(1, "Flats", 10, 3), custom(2, "flats")};
    // An archived earlier profile blocks no name, so nothing changes and false is returned.
    EXPECT_FALSE(d.ensure_ai_local_profiles());
    EXPECT_EQ(d.ai_local_profiles.size(), 3u);
}

TEST_F(ProfilesTest, RebuildCapsTheListAtOneHundred) {
    Config c;
    c.ai_local_profiles = {default_profile()};
    // 150 custom profiles after the default; the rebuild keeps the first 100 entries, so the last
    // one is P99.
    for (int i = 1; i <= 150; ++i) c.ai_local_profiles.push_back(custom(i, "P" + std::to_string(i)));
    c.ensure_ai_local_profiles();
    ASSERT_EQ(c.ai_local_profiles.size(), 100u);
    EXPECT_EQ(c.ai_local_profiles.back().name, "P99");
}

TEST_F(ProfilesTest, CreateAppendsWithoutSelecting) {
    platform::SequentialIdSource ids;
    platform::ScopedIdSource use(ids);
    Config c;
    auto id = c.create_ai_local_profile("  Weekend   flats ");
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_TRUE(id->starts_with("profile_"));
    // 40 characters: "profile_" plus 32.
    EXPECT_EQ(id->size(), 40u);
    EXPECT_EQ(c.ai_local_profiles.back(),
              (AiLocalProfile{*id, "Weekend flats", AiLocalProfileKind::Custom, kNow, kNow, {}}));
    // Creating a profile does not select it.
    EXPECT_EQ(c.active_ai_profile_id, "profile_default");

    // The duplicate test ignores case and also covers the default profile's name.
    EXPECT_EQ(c.create_ai_local_profile("WEEKEND FLATS").error(), "A profile with this name already exists.");
    EXPECT_EQ(c.create_ai_local_profile("default").error(), "A profile with this name already exists.");
    EXPECT_EQ(c.create_ai_local_profile("").error(), "Profile name is required.");
    // An archived profile's name is free.
    c.ai_local_profiles.push_back(custom(1, "Old", 10, 20));
    EXPECT_TRUE(c.create_ai_local_profile(" old ").has_value());
}

TEST_F(ProfilesTest, CreateRefusals) {
    Config full;
    full.ai_local_profiles = {default_profile()};
    // 99 custom profiles with odd i archived: archived profiles count toward the limit of 100 as
    // well.
    for (int i = 1; i <= 99; ++i) full.ai_local_profiles.push_back(custom(i, "P" + std::to_string(i), 10, i % 2 ? std::optional<std::uint64_t>(1) : std::nullopt));
    // The limit comes before the name is looked at.
    EXPECT_EQ(full.create_ai_local_profile("tab\there").error(), "Local profile limit reached.");

    StuckIds stuck;
    // With StuckIds installed the second create gets the same id and gives up, so the list holds
    // only the default and "First".
    platform::ScopedIdSource use(stuck);
    Config c;
    ASSERT_TRUE(c.create_ai_local_profile("First").has_value());
    EXPECT_EQ(c.create_ai_local_profile("Second").error(), "Could not create a unique AI profile id.");
    EXPECT_EQ(c.ai_local_profiles.size(), 2u);
}

TEST_F(ProfilesTest, Rename) {
    Config c;
    c.ai_local_profiles = {default_profile(), custom(1, "Flats"), custom(2, "Rooms"), custom(3, "Archived", 10, 4)};
    // Moving the clock shows that a rename stamps updated_at.
    clock_.set(kNow + 5);
    // The id is trimmed, and renaming to its own name in other case passes because the profile's
    // own id is left out of the duplicate test.
    ASSERT_TRUE(c.rename_ai_local_profile(" " + hex_id(1) + " ", "FLATS").has_value());
    EXPECT_EQ(c.ai_local_profiles[1].name, "FLATS");
    EXPECT_EQ(c.ai_local_profiles[1].updated_at, kNow + 5);
    EXPECT_EQ(c.rename_ai_local_profile(hex_id(1), "rooms").error(), "A profile with this name already exists.");
    EXPECT_EQ(c.rename_ai_local_profile(hex_id(9), "New").error(), "AI profile not found.");
    // The name is checked before the id.
    EXPECT_EQ(c.rename_ai_local_profile(hex_id(9), "www.x").error(),
              "Profile name cannot include links, invite codes, tokens, or secrets.");
    // Archived profiles skip the duplicate test; the default profile may be renamed.
    ASSERT_TRUE(c.rename_ai_local_profile(hex_id(3), "Rooms").has_value());
    ASSERT_TRUE(c.rename_ai_local_profile("profile_default", "Main").has_value());
    EXPECT_EQ(c.ai_local_profiles[0].name, "Main");
}

TEST_F(ProfilesTest, Select) {
    Config c;
    c.ai_local_profiles = {default_profile(), custom(1, "Flats"), custom(2, "Old", 10, 4)};
    // The id is trimmed before lookup.
    ASSERT_TRUE(c.select_ai_local_profile("  " + hex_id(1) + " ").has_value());
    EXPECT_EQ(c.active_ai_profile_id, hex_id(1));
    // Archived and unknown ids get the same refusal, and a refusal leaves the active id unchanged.
    EXPECT_EQ(c.select_ai_local_profile(hex_id(2)).error(), "AI profile is not available.");
    EXPECT_EQ(c.select_ai_local_profile("nope").error(), "AI profile is not available.");
    EXPECT_EQ(c.active_ai_profile_id, hex_id(1));
}

TEST_F(ProfilesTest, DeleteChecksAndEffects) {
    Config c;
    c.ai_local_profiles = {default_profile(), custom(1, "Flats"), custom(2, "Old", 10, 4)};
    c.active_ai_profile_id = hex_id(1);
    auto record = [](std::optional<std::string> profile, std::string id) {
        config::AiApplyHistoryRecord r;
        r.id = std::move(id);
        r.profile_id = std::move(profile);
        return r;
    };
    c.ai_apply_history = {record(hex_id(1), "a"), record(std::nullopt, "b"), record("profile_default", "c"),
                          record(hex_id(2), "d")};
    c.ai_candidate_review_profiles[hex_id(1)] = {"intent", {}, {}, {}, {}};

    // Validation also trims the id before checking.
    EXPECT_EQ(c.validate_delete_ai_local_profile(" profile_default ").error(), "Default profile cannot be deleted.");
    EXPECT_EQ(c.delete_ai_local_profile("profile_default").error(), "Default profile cannot be deleted.");
    EXPECT_EQ(c.delete_ai_local_profile(hex_id(7)).error(), "AI profile not found.");
    Config unknown_kind = c;
    unknown_kind.ai_local_profiles.push_back({"profile_legacy", "Legacy", AiLocalProfileKind::Unknown, 1, 1, {}});
    EXPECT_EQ(unknown_kind.validate_delete_ai_local_profile("profile_legacy").error(),
              "Only custom profiles can be deleted.");

    // Deleting the active profile resets the active id to the default and drops history records
    // naming it or naming no profile; records a and b go, c and d stay.
    ASSERT_TRUE(c.delete_ai_local_profile(" " + hex_id(1)).has_value());
    EXPECT_EQ(names(c.ai_local_profiles), (std::vector<std::string>{"Default", "Old"}));
    EXPECT_EQ(c.active_ai_profile_id, "profile_default");
    ASSERT_EQ(c.ai_apply_history.size(), 2u);
    EXPECT_EQ(c.ai_apply_history[0].id, "c");
    EXPECT_EQ(c.ai_apply_history[1].id, "d");
    EXPECT_TRUE(c.ai_candidate_review_profiles.contains(hex_id(1)));  // the repair never removes these

    // Archived custom profiles may be deleted too.
    ASSERT_TRUE(c.delete_ai_local_profile(hex_id(2)).has_value());
    // With both custom profiles gone, the archived list is empty.
    EXPECT_TRUE(c.ai_profile_state().archived_profiles.empty());
}

TEST_F(ProfilesTest, StateOrderAndJson) {
    Config c;
    c.ai_local_profiles = {default_profile(),      custom(3, "C", 20),      custom(1, "A", 30),
                           custom(2, "B", 20),     custom(4, "D", 1, 100), custom(5, "E", 1, 200),
                           custom(6, "F", 1, 100)};
    c.active_ai_profile_id = hex_id(1);
    auto s = c.ai_profile_state();
    // Live profiles follow the default by updated_at, newest first (A at 30); B and C tie at 20
    // and come out B then C.
    EXPECT_EQ(names(s.profiles), (std::vector<std::string>{"Default", "A", "B", "C"}));
    // Archived profiles are ordered by archived time, newest first (E at 200); D and F tie at 100
    // and come out D then F.
    EXPECT_EQ(names(s.archived_profiles), (std::vector<std::string>{"E", "D", "F"}));
    EXPECT_EQ(s.active_profile_id, hex_id(1));

    Config one;
    one.ai_local_profiles = {default_profile(), custom(4, "D", 1, 100)};
    // Keys are camelCase in a fixed order, archivedAt appears only on archived entries, and the
    // active id is the default because nothing else was selected.
    EXPECT_EQ(kit::json::dump(one.ai_profile_state().to_json()),
              R"({"profiles":[{"id":"profile_default","name":"Default","kind":"default","createdAt":1,"updatedAt":2}],)"
              R"("archivedProfiles":[{"id":")" + hex_id(4) +
                  R"(","name":"D","kind":"custom","createdAt":5,"updatedAt":1,"archivedAt":100}],)"
              R"("activeProfileId":"profile_default"})");
}

TEST(ConfigProfileNames, NonArchivedNameExists) {
    std::vector<AiLocalProfile> list = {default_profile(), custom(1, "Flats"), custom(2, "Old", 1, 2)};
    // The lookup normalises the name, so padding and case don't matter.
    EXPECT_TRUE(Config::non_archived_profile_name_exists(list, " FLATS "));
    // Leaving out the given id lets a profile keep its own name on rename.
    EXPECT_FALSE(Config::non_archived_profile_name_exists(list, "flats", hex_id(1)));
    // Archived names are not counted.
    EXPECT_FALSE(Config::non_archived_profile_name_exists(list, "old"));
}
