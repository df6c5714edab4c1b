// The local AI profile commands through the dispatcher: the input readers'
// texts, the operations, the repair that stays saved when an operation is
// refused, and the learning purge that comes before a deletion.
#include "commands/ai_profiles.hpp"

#include <gtest/gtest.h>

#include "ai_learning/support.hpp"
#include "commands/app_fixture.hpp"

namespace {

using kit::json::Ordered;
using learning_test::applied_event;
using learning_test::general_event;
using learning_test::read_file;
using learning_test::store_text;
using learning_test::write_file;

using command_test::kArchived;
using command_test::kCustom;

// Builds the starting settings for most tests. It holds two custom profiles: kCustom, which is
// live and active, and kArchived, which list_ai_local_profiles reports under archivedProfiles. It
// also holds group g1, whose candidate review slot names kCustom, and three apply records owned by
// kCustom, by no profile, and by profile_default.
config::Config with_profiles() {
    config::Config c;
    c.ai_local_profiles.push_back({kCustom, "Flats", config::AiLocalProfileKind::Custom, 10, 10, std::nullopt});
    c.ai_local_profiles.push_back({kArchived, "Old", config::AiLocalProfileKind::Custom, 5, 5, 7});
    c.active_ai_profile_id = kCustom;
    config::Group flats;
    flats.id = "g1";
    flats.name = "Flats";
    flats.url = "https://web.telegram.org/k/#@flats";
    c.groups.push_back(flats);
    c.ai_candidate_review_slots["g1"] = config::CandidateReviewSlotSettings{true, kCustom, std::nullopt};
    // Each owner gives its record a distinct id, "ai_apply_" plus the owner or "none": for example
    // ai_apply_none for the empty owner. The deletion test relies on these ids to tell which
    // records survived.
    for (const std::optional<std::string>& owner : {std::optional<std::string>(kCustom), std::optional<std::string>(),
                                                    std::optional<std::string>("profile_default")}) {
        config::AiApplyHistoryRecord r;
        r.id = "ai_apply_" + owner.value_or("none");
        r.profile_id = owner;
        r.timestamp = "1";
        r.mode = "manual";
        r.next_profile = Ordered::object();
        c.ai_apply_history.push_back(r);
    }
    return c;
}

// Collects each entry's "id" in array order, so the tests compare both membership and ordering of
// the profile lists.
std::vector<std::string> ids_of(const Ordered& profiles) {
    std::vector<std::string> out;
    for (const auto& p : profiles) out.push_back(p["id"]);
    return out;
}

// All helpers used below come from AppFixture: start, call, error_of, live, on_disk, events, tmp,
// learning_path and app.
class AiProfileCommands : public command_test::AppFixture {};

// Starts from the fixture's default settings, so only one profile exists. Every case must leave
// that count unchanged.
TEST_F(AiProfileCommands, ReadersAnswerTheJsonReadersTexts) {
    start();
    struct Case {
        const char* command;
        const char* args;
        std::string reason;  // after "invalid args `input` for command `{command}`: "
    };
    // The input is read either as an object keyed by exact field name or as an array in field
    // order. A wrong-case key such as "Name" or "profileid" counts as missing. Extra object keys
    // are accepted, which is why the last case gets past reading.
    const std::vector<Case> cases = {
        {"create_ai_local_profile", R"({"input":{}})", "missing field `name`"},
        {"create_ai_local_profile", R"({"input":{"Name":"x"}})", "missing field `name`"},
        {"create_ai_local_profile", R"({"input":{"name":5}})", "invalid type: integer `5`, expected a string"},
        {"create_ai_local_profile", R"({"input":{"name":null}})", "invalid type: null, expected a string"},
        {"create_ai_local_profile", R"({"input":[]})",
         "invalid length 0, expected struct AiLocalProfileNameInput with 1 element"},
        {"create_ai_local_profile", R"({"input":["a","b"]})", "invalid length 2, expected fewer elements in array"},
        {"create_ai_local_profile", R"({"input":"x"})",
         "invalid type: string \"x\", expected struct AiLocalProfileNameInput"},
        {"create_ai_local_profile", R"({"input":null})", "invalid type: null, expected struct AiLocalProfileNameInput"},
        {"create_ai_local_profile", R"({})", "command create_ai_local_profile missing required key input"},
        {"rename_ai_local_profile", R"({"input":{}})", "missing field `profileId`"},
        {"rename_ai_local_profile", R"({"input":{"name":"x"}})", "missing field `profileId`"},
        {"rename_ai_local_profile", R"({"input":{"profileId":"p"}})", "missing field `name`"},
        {"rename_ai_local_profile", R"({"input":["p"]})",
         "invalid length 1, expected struct AiLocalProfileRenameInput with 2 elements"},
        {"rename_ai_local_profile", R"({"input":["p",3]})", "invalid type: integer `3`, expected a string"},
        {"select_ai_local_profile", R"({"input":{"profileid":"p"}})", "missing field `profileId`"},
        {"select_ai_local_profile", R"({"input":[]})",
         "invalid length 0, expected struct AiLocalProfileIdInput with 1 element"},
        {"delete_ai_local_profile", R"({"input":[true]})", "invalid type: boolean `true`, expected a string"},
        {"delete_ai_local_profile", R"({"input":{"profileId":"p","x":1,"y":2}})", ""},  // read; refused later
    };
    for (const auto& c : cases) {
        const std::string error = error_of(c.command, c.args);
        // An empty reason means the input was read and only the operation refused it. In that case
        // the error just must not be an argument error.
        if (c.reason.empty()) {
            EXPECT_EQ(error.find("invalid args"), std::string::npos) << error;
            continue;
        }
        // The full text is the dispatcher's fixed prefix with the command name, followed by the
        // case's reason.
        EXPECT_EQ(error, "invalid args `input` for command `" + std::string(c.command) + "`: " + c.reason) << c.args;
    }
    EXPECT_EQ(live().ai_local_profiles.size(), 1u) << "a refused input runs nothing";
}

// Steps run in order and share state, so each expectation depends on the ones before it.
TEST_F(AiProfileCommands, CreateRenameSelectDelete) {
    start(with_profiles());
    struct Step {
        const char* command;
        std::string args;
        std::string error;  // empty: succeeds
    };
    const std::string created = "Bikes";
    // Trace: the default, kCustom and kArchived make three profiles. "Bikes" makes four, and "old"
    // makes five, since its only match is archived. Renaming kArchived to "Flats" succeeds even
    // though live kCustom has that name. Renaming the default to "flats" then clashes, so the name
    // check ignores case and surrounding spaces.
    const std::vector<Step> steps = {
        {"create_ai_local_profile", R"({"input":["Bikes"]})", ""},
        {"create_ai_local_profile", R"({"input":{"name":"  bikes "}})", "A profile with this name already exists."},
        {"create_ai_local_profile", R"({"input":{"name":"old"}})", ""},  // only an archived profile has it
        {"create_ai_local_profile", R"({"input":{"name":"see www.x"}})",
         "Profile name cannot include links, invite codes, tokens, or secrets."},
        {"rename_ai_local_profile", R"({"input":{"profileId":")" + kArchived + R"(","name":"Flats"}})", ""},
        {"rename_ai_local_profile", R"({"input":{"profileId":"profile_default","name":"flats"}})",
         "A profile with this name already exists."},
        {"rename_ai_local_profile", R"({"input":{"profileId":"nope","name":"x"}})", "AI profile not found."},
        {"select_ai_local_profile", R"({"input":{"profileId":")" + kArchived + R"("}})", "AI profile is not available."},
        {"select_ai_local_profile", R"({"input":["  profile_default "]})", ""},
        {"delete_ai_local_profile", R"({"input":{"profileId":" profile_default "}})", "Default profile cannot be deleted."},
        {"delete_ai_local_profile", R"({"input":{"profileId":"profile_00000000000000000000000000000000"}})",
         "AI profile not found."},
    };
    // Events are cleared per step so each step's announcements are checked alone.
    for (const auto& s : steps) {
        events.clear();
        auto r = call(s.command, Ordered::parse(s.args));
        // A success must send exactly one config-changed, answer with the same JSON as the live
        // profile state, and have been saved. A refusal sends nothing.
        if (s.error.empty()) {
            ASSERT_TRUE(r.has_value()) << s.args << ": " << r.error();
            EXPECT_EQ(events.names(), std::vector<std::string>{"config-changed"});
            EXPECT_EQ(kit::json::dump(*r), kit::json::dump(live().ai_profile_state().to_json()));
            EXPECT_EQ(on_disk().ai_local_profiles, live().ai_local_profiles) << "saved";
        } else {
            ASSERT_FALSE(r.has_value()) << s.args;
            EXPECT_EQ(r.error(), s.error);
            EXPECT_TRUE(events.names().empty());
        }
    }
    const config::Config c = live();
    EXPECT_EQ(c.active_ai_profile_id, "profile_default");
    // Five profiles come from the three at the start plus the two successful creates.
    EXPECT_EQ(c.ai_local_profiles.size(), 5u);
    // Index 2 is kArchived, after the default and kCustom.
    EXPECT_EQ(c.ai_local_profiles[2].name, "Flats") << "the archived profile took a live name";

    // Deleting the active custom profile makes the default active and drops
    // its apply records and those without a profile.
    ASSERT_TRUE(call("select_ai_local_profile", Ordered::parse(R"({"input":[")" + kCustom + R"("]})")).has_value());
    // kCustom is made active again first, so its deletion has to move the active id to the
    // default.
    auto deleted = call("delete_ai_local_profile", Ordered::parse(R"({"input":{"profileId":")" + kCustom + R"("}})"));
    ASSERT_TRUE(deleted.has_value()) << deleted.error();
    EXPECT_EQ((*deleted)["activeProfileId"], "profile_default");
    std::vector<std::string> history;
    for (const auto& r : on_disk().ai_apply_history) history.push_back(r.id);
    // The records owned by kCustom and by no profile are dropped. Only the default's record is
    // left on disk.
    EXPECT_EQ(history, std::vector<std::string>{"ai_apply_profile_default"});
    EXPECT_EQ(live().ai_candidate_review_slots.at("g1").profile_id, std::nullopt)
        << "the group's review no longer names the deleted profile";

    // An archived custom profile can be deleted.
    auto archived = call("delete_ai_local_profile", Ordered::parse(R"({"input":[")" + kArchived + R"("]})"));
    ASSERT_TRUE(archived.has_value()) << archived.error();
    // kArchived was the only archived profile. The live list still begins with the default.
    EXPECT_TRUE((*archived)["archivedProfiles"].empty());
    EXPECT_EQ(ids_of((*archived)["profiles"]).front(), "profile_default");
}

// A refused operation must still leave the repaired active id saved.
TEST_F(AiProfileCommands, ARepairStaysSavedWhenTheOperationIsRefused) {
    start(with_profiles());
    const std::vector<std::pair<const char*, std::string>> refused = {
        {"select_ai_local_profile", R"({"input":["profile_gone"]})"},
        {"create_ai_local_profile", R"({"input":[""]})"},
        {"rename_ai_local_profile", R"({"input":["nope","x"]})"},
        {"delete_ai_local_profile", R"({"input":["profile_default"]})"},
    };
    for (const auto& [command, args] : refused) {
        // The active id names nothing: every profile command repairs it first.
        (**app->shared->lock()).config.active_ai_profile_id = "profile_gone";
        events.clear();
        // Each argument set is refused for its own reason: an unknown id, an empty name, an
        // unknown profile to rename, or the default profile.
        auto r = call(command, Ordered::parse(args));
        ASSERT_FALSE(r.has_value()) << command;
        // Checked both in memory and on disk, yet no event is sent because the operation itself
        // failed.
        EXPECT_EQ(live().active_ai_profile_id, "profile_default") << command;
        EXPECT_EQ(on_disk().active_ai_profile_id, "profile_default") << command << ": the repair was saved";
        EXPECT_TRUE(events.names().empty());
    }
}

// A list with nothing to repair must neither write the settings file nor send an event.
TEST_F(AiProfileCommands, ListSavesAndAnnouncesOnlyARepair) {
    start(with_profiles());
    // The raw file text is kept so the comparison catches any rewrite, not just changed values.
    const std::string before = read_file(tmp.path() / "config.json");
    auto listed = call("list_ai_local_profiles");
    ASSERT_TRUE(listed.has_value());
    // The default comes first, then kCustom. The archived profile is listed separately.
    EXPECT_EQ(ids_of((*listed)["profiles"]), (std::vector<std::string>{"profile_default", kCustom}));
    EXPECT_EQ(ids_of((*listed)["archivedProfiles"]), std::vector<std::string>{kArchived});
    EXPECT_EQ((*listed)["activeProfileId"], kCustom);
    EXPECT_TRUE(events.names().empty());
    EXPECT_EQ(read_file(tmp.path() / "config.json"), before);

    (**app->shared->lock()).config.active_ai_profile_id = "profile_gone";
    listed = call("list_ai_local_profiles");
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ((*listed)["activeProfileId"], "profile_default");
    // The repair alone causes one config-changed and a save.
    EXPECT_EQ(events.names(), std::vector<std::string>{"config-changed"});
    EXPECT_EQ(on_disk().active_ai_profile_id, "profile_default");
}

TEST_F(AiProfileCommands, DeletePurgesTheProfilesLearning) {
    start(with_profiles());
    // The setting is checked to be off, so the purge below cannot depend on learning being
    // enabled.
    ASSERT_FALSE(live().ai_learning.enabled) << "purged whether learning is on or off";
    const std::string other = applied_event(std::string(32, 'b'), "profile_default");
    // Four events: two tied to kCustom, one with no profile, and one applied under the default.
    write_file(learning_path(), store_text({general_event("g1", kCustom), applied_event(std::string(32, 'a'), kCustom),
                                            general_event("g2", std::nullopt), other}));
    auto r = call("delete_ai_local_profile", Ordered::parse(R"({"input":[")" + kCustom + R"("]})"));
    ASSERT_TRUE(r.has_value()) << r.error();
    auto store = ai_learning::parse_store(read_file(learning_path()));
    ASSERT_TRUE(store.has_value());
    // The two kCustom events are removed. The profile-less event and `other` remain, in that
    // order.
    ASSERT_EQ(store->events.size(), 2u);
    // The kept event re-serializes to exactly its written text.
    EXPECT_EQ(kit::json::dump(ai_learning::to_json(store->events[1])), other);

    // A store that cannot be parsed keeps the profile, in memory and on disk.
    write_file(learning_path(), "{broken");
    // The store is read before anything changes, so the refusal leaves the profile in memory and
    // on disk. It also leaves the store file untouched.
    auto refused = call("delete_ai_local_profile", Ordered::parse(R"({"input":[")" + kArchived + R"("]})"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "AI learning store is corrupt.");
    EXPECT_NE(live().ai_profile_state().archived_profiles.size(), 0u);
    EXPECT_EQ(on_disk().ai_local_profiles, live().ai_local_profiles);
    EXPECT_EQ(read_file(learning_path()), "{broken");
}

// A deletion that cannot be saved, or whose events cannot be written out of
// the store, keeps the profile and its events alike; nothing is announced.
TEST_F(AiProfileCommands, ADeletionThatCannotFinishKeepsTheProfileAndItsEvents) {
    start(with_profiles());
    // Both events belong to kCustom, so a completed deletion empties the store.
    const std::string stored = store_text({general_event("g1", kCustom), applied_event(std::string(32, 'a'), kCustom)});
    write_file(learning_path(), stored);
    const config::Config before = live();
    struct Case {
        const char* what;
        std::filesystem::path blocked;  // a directory where a temporary file goes
    };
    // Each case makes one temporary file path a directory so that write fails. The other step is
    // left able to run.
    for (const Case& c : {Case{"settings save fails", tmp.path() / "config.json.tmp"},
                          Case{"learning write fails", tmp.path() / "ai-learning.json.tmp"}}) {
        SCOPED_TRACE(c.what);
        // Removed right after the call, so the next case and the final deletion can write
        // normally.
        std::filesystem::create_directory(c.blocked);
        auto r = call("delete_ai_local_profile", Ordered::parse(R"({"input":[")" + kCustom + R"("]})"));
        std::filesystem::remove(c.blocked);
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().find("os error"), std::string::npos) << r.error();
        // Whichever write fails, memory, saved profiles and store text all equal their state
        // before the call.
        EXPECT_EQ(live(), before);
        EXPECT_EQ(on_disk().ai_local_profiles, before.ai_local_profiles);
        EXPECT_EQ(read_file(learning_path()), stored);
        EXPECT_TRUE(events.names().empty());
    }
    // With nothing blocked, the same deletion finishes: the store is empty and one profile fewer
    // is saved.
    ASSERT_TRUE(call("delete_ai_local_profile", Ordered::parse(R"({"input":[")" + kCustom + R"("]})")).has_value());
    EXPECT_EQ(ai_learning::parse_store(read_file(learning_path()))->events.size(), 0u);
    EXPECT_EQ(on_disk().ai_local_profiles.size(), before.ai_local_profiles.size() - 1);
}

TEST_F(AiProfileCommands, AFailedSaveChangesNothing) {
    start(with_profiles());
    const config::Config before = live();
    // The settings file is replaced by a non-empty directory, so writing config.json fails with an
    // OS error.
    std::filesystem::remove(tmp.path() / "config.json");
    std::filesystem::create_directories(tmp.path() / "config.json" / "in-the-way");
    auto r = call("create_ai_local_profile", Ordered::parse(R"({"input":["Bikes"]})"));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("os error"), std::string::npos) << r.error();
    // The created profile must not stay in memory when it could not be saved, and nothing is
    // announced.
    EXPECT_EQ(live(), before);
    EXPECT_TRUE(events.names().empty());
}

}  // namespace
