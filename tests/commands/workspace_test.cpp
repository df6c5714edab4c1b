/*
 * Tests the workspace commands (adding, editing and removing groups, standby, the active-window
 * limit, theme, browser and slot reorder) against a real shared state whose settings file lives in
 * a temporary folder for each test. The fixture fakes two installed browsers by putting stub
 * executables on a private PATH, pins the clock, and records emitted events and secrets in memory.
 * Each test seeds groups and slots directly under the shared lock, calls one command, then
 * compares the live settings, the file on disk, the runtime records and the event names. Some
 * tests place the settings path under a regular file so that the save fails, and check that a
 * failed save leaves memory, runtime records and events as they were.
 */
#include "commands/workspace.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/clock.hpp"
#include "platform/event_sink.hpp"
#include "platform/secret_store.hpp"

namespace {

namespace fs = std::filesystem;
using kit::json::Ordered;

// Builds a group URL of the form save_group accepts; a refusal case with another host shows that
// other prefixes are rejected.
std::string url(const std::string& name) { return "https://web.telegram.org/k/#@" + name; }

// Chrome and Firefox are "installed" (executables on a private PATH); Edge and Brave are not.
class WorkspaceCommands : public ::testing::Test {
protected:
    // Each test gets a folder named by process id and test name, so parallel runs and reruns don't
    // collide; remove_all first clears anything left by an earlier aborted run.
    void SetUp() override {
        dir = fs::temp_directory_path() / ("deskwright-ws-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "bin");
        for (const char* exe : {"google-chrome", "firefox"}) {
            // Each stub is a shell script that exits 0; owner_all makes it executable so that a
            // PATH lookup finds it.
            std::ofstream(dir / "bin" / exe) << "#!/bin/sh\nexit 0\n";
            fs::permissions(dir / "bin" / exe, fs::perms::owner_all);
        }
        // PATH is replaced, not extended, so only the two stubs can be found; the old value is
        // kept for TearDown, and stays empty if PATH was unset.
        if (const char* p = std::getenv("PATH")) old_path = p;
        ::setenv("PATH", (dir / "bin").c_str(), 1);
        // A pairing token is set before the shared state is built; nothing is written to disk
        // here, which is why the reorder test can check that the settings file does not exist yet.
        config::Config c;
        c.pairing_token = "token";
        shared = state::make_shared_state(dir / "config.json", dir / "ai-learning.json", c);
    }
    // Restores PATH and deletes the folder with an error_code overload, so a failed delete cannot
    // throw from teardown.
    void TearDown() override {
        ::setenv("PATH", old_path.c_str(), 1);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Copies the settings under the lock; the guard is a temporary, so the lock is released at the
    // end of the statement.
    config::Config live() { return (**shared->lock()).config; }
    // Reads the settings back from the file, for comparison with live().
    config::Config on_disk() { return config::load(dir / "config.json").config; }
    // Adds a group through the real command and returns its id, relying on save_group appending
    // the new group at the end of groups.
    std::string add(const std::string& name, std::optional<config::Browser> browser = std::nullopt) {
        auto r = commands::save_group(app, shared, std::nullopt, name, url(name), browser);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return live().groups.back().id;
    }
    // Seeds groups named g_<n> with non-standby slots numbered n straight into memory, with no
    // save and no events; gaps in the numbers let tests probe the lowest-free-slot rule.
    void set_slots(std::initializer_list<int> numbers) {
        auto g = shared->lock();
        auto& c = (**g).config;
        for (int n : numbers) {
            config::Group group;
            group.id = "g_" + std::to_string(n);
            group.name = "Group " + std::to_string(n);
            group.url = url("group" + std::to_string(n));
            group.source = config::GroupSource::telegram();
            c.groups.push_back(group);
            c.slots.push_back(config::SlotAssign{static_cast<std::uint8_t>(n), group.id, false});
        }
    }

    fs::path dir;
    std::string old_path;
    // Members are built in declaration order, so clock exists before scoped installs it, and
    // events and secrets exist before app takes them; commands stamp times from this fixed
    // 1'700'000'000'000 ms.
    platform::ManualClock clock{1'700'000'000'000ULL};
    platform::ScopedClock scoped{clock};
    platform::RecordingEventSink events;
    platform::MemorySecretStore secrets;
    platform::AppHandle app{events, secrets};
    state::SharedState shared;
};

TEST_F(WorkspaceCommands, AddGroupFillsTheLowestFreeSlot) {
    // Slots 1, 2 and 4 are taken, so the lowest free slot is 3.
    set_slots({1, 2, 4});
    (**shared->lock()).config.browser = config::Browser::Firefox;
    // A window of this group reported before the group was added.
    {
        auto g = shared->lock();
        // The heartbeat's URL is the lower-case form of the URL added below; the final checks show
        // it is matched and moved under slot 3.
        state::UntrackedHeartbeat u;
        u.at_ms = 5;
        u.group_url = url("fresh_one");
        u.source = "telegram";
        u.status = "ok";
        (**g).runtime.untracked.push_back(u);
    }
    // A blank name and a padded URL: the URL is trimmed but keeps its case, and the name is taken
    // from the URL's handle in lower case.
    auto r = commands::save_group(app, shared, std::nullopt, "   ", "  " + url("Fresh_One") + "  ", std::nullopt);
    ASSERT_TRUE(r) << r.error();
    const auto c = live();
    const auto& g = c.groups.back();
    EXPECT_EQ(g.name, "#@fresh_one");
    EXPECT_EQ(g.url, url("Fresh_One"));
    EXPECT_EQ(g.browser, config::Browser::Chrome);  // not the default browser setting
    EXPECT_EQ(g.created_at, clock.now_ms());
    EXPECT_EQ(c.slots.back().slot, 3);
    // No slot is parked because the active count stays under the limit.
    EXPECT_EQ((*r)["movedToStandby"], Ordered::array());
    EXPECT_EQ((*r)["config"], c.to_json());
    EXPECT_EQ(on_disk(), c);
    // A runtime-status event follows config-changed because the command also changed the runtime
    // records.
    EXPECT_EQ(events.names(), (std::vector<std::string>{"config-changed", "runtime-status"}));
    auto st = shared->lock();
    EXPECT_TRUE((**st).runtime.untracked.empty());
    // The at_ms of 5 now sits under slot 3, so the untracked entry was adopted, not just dropped.
    EXPECT_EQ((**st).runtime.heartbeats.at(3).at_ms, 5u);
}

TEST_F(WorkspaceCommands, AddGroupBeyondTheLimitParksTheHighestSlot) {
    // Eighteen active slots (1 to 17 and 19) leave only 18 free; adding a nineteenth active group
    // exceeds the limit of 18.
    set_slots({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 19});
    auto r = commands::save_group(app, shared, std::nullopt, "Newcomer", url("newcomer"), std::nullopt);
    ASSERT_TRUE(r) << r.error();
    // The new group fills slot 18, below the active slot 19, which is parked.
    EXPECT_EQ((*r)["movedToStandby"], Ordered::array({"Group 19"}));
    const auto c = live();
    EXPECT_EQ(c.slots.back().slot, 18);
    EXPECT_FALSE(c.slots.back().standby);
    // Index 17 is the eighteenth seeded slot, number 19, because seeding order is kept and the new
    // slot is appended after it.
    EXPECT_TRUE(c.slots[17].standby);
}

TEST_F(WorkspaceCommands, SaveGroupRefusals) {
    set_slots({1});
    struct Case {
        std::optional<std::string> id;
        std::string url;
        std::optional<config::Browser> browser;
        std::string error;
    };
    // Every case must fail without side effects; an empty error field means only the message's
    // opening words are checked.
    const Case cases[] = {
        {std::nullopt, "   ", std::nullopt, "Group URL is required."},
        {std::nullopt, "https://example.org/#@abc", std::nullopt, ""},  // the address sentence
        {std::nullopt, url("abc"), config::Browser::Brave, "Pick Chrome, Edge, or Firefox for this group."},
        {std::nullopt, url("abc"), config::Browser::System, "Pick Chrome, Edge, or Firefox for this group."},
        {std::nullopt, url("abc"), config::Browser::Edge, "Edge is not installed."},
        {std::string("g_missing"), url("abc"), std::nullopt, "Group not found."},
    };
    const auto before = live();
    for (const auto& c : cases) {
        // Every case passes the name "x"; only the id, URL and browser vary.
        auto r = commands::save_group(app, shared, c.id, "x", c.url, c.browser);
        ASSERT_FALSE(r) << c.url;
        if (!c.error.empty()) EXPECT_EQ(r.error(), c.error);
        else EXPECT_TRUE(r.error().starts_with("Paste a Telegram Web group URL ("));
    }
    // Refusals change nothing in memory and send no events.
    EXPECT_EQ(live(), before);
    EXPECT_TRUE(events.names().empty());
}

TEST_F(WorkspaceCommands, EditKeepsOrClearsReviewsByIdentity) {
    const std::string id = add("editable", config::Browser::Firefox);
    // The review key embeds the group id; the test checks it survives a rename and is cleared when
    // the URL changes.
    auto put_review = [&] {
        (**shared->lock()).runtime.candidate_reviews["telegram:" + id + ":id:m"] = {};
    };
    put_review();
    // Same URL, a new name and no browser argument: the name changes, the group's browser is kept
    // and the review stays.
    ASSERT_TRUE(commands::save_group(app, shared, id, "Renamed", url("editable"), std::nullopt));
    auto c = live();
    EXPECT_EQ(c.groups[0].name, "Renamed");
    EXPECT_EQ(c.groups[0].browser, config::Browser::Firefox);
    EXPECT_EQ((**shared->lock()).runtime.candidate_reviews.size(), 1u);
    // A changed URL clears the candidate reviews.
    ASSERT_TRUE(commands::save_group(app, shared, id, "Renamed", url("somewhere_else"), std::nullopt));
    EXPECT_TRUE((**shared->lock()).runtime.candidate_reviews.empty());
    // Editing reuses the group's slot rather than adding a second one.
    EXPECT_EQ(live().slots.size(), 1u);
}

TEST_F(WorkspaceCommands, StandbyAndLimit) {
    set_slots({1, 2, 3});
    // Lowering the limit to 2 while three slots are active parks the highest-numbered one.
    ASSERT_TRUE(commands::set_active_limit_override(app, shared, 2));
    auto c = live();
    EXPECT_TRUE(c.slots[2].standby);  // the highest active slot was parked
    // Already active: a no-op that succeeds even at the limit.
    EXPECT_TRUE(commands::set_standby(app, shared, "g_1", false));
    auto r = commands::set_standby(app, shared, "g_3", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Active window limit reached (2). Move another group to standby first.");
    // The limit is checked before the lookup: an unknown id gets the limit message while the limit
    // is full, and only gets "Group not found." once g_1 frees a place.
    EXPECT_EQ(commands::set_standby(app, shared, "g_9", false).error(),
              "Active window limit reached (2). Move another group to standby first.");
    ASSERT_TRUE(commands::set_standby(app, shared, "g_1", true));
    EXPECT_EQ(commands::set_standby(app, shared, "g_9", false).error(), "Group not found.");
    EXPECT_EQ(commands::set_standby(app, shared, "g_9", true).error(), "Group not found.");
    r = commands::set_standby(app, shared, "g_3", false);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["movedToStandby"], Ordered::array());

    // 0 and 19 lie just outside the allowed range of 1 to 18.
    for (std::uint8_t bad : {0, 19})
        EXPECT_EQ(commands::set_active_limit_override(app, shared, bad).error(), "Limit must be between 1 and 18.");
    // Passing nullopt clears the override both in memory and on disk.
    ASSERT_TRUE(commands::set_active_limit_override(app, shared, std::nullopt));
    EXPECT_FALSE(live().active_limit_override);
    EXPECT_FALSE(on_disk().active_limit_override);
}

TEST_F(WorkspaceCommands, ThemeAndBrowser) {
    // An unknown theme is refused before anything is saved or sent.
    EXPECT_EQ(commands::set_theme(app, shared, "Night").error(), "Unknown theme.");
    EXPECT_TRUE(events.names().empty());
    ASSERT_TRUE(commands::set_theme(app, shared, "day"));
    EXPECT_EQ(on_disk().theme, "day");
    EXPECT_EQ(events.names(), (std::vector<std::string>{"config-changed"}));

    // A browser with no stub on PATH is refused as not installed, while the system setting needs
    // none and is serialised as "system".
    EXPECT_EQ(commands::set_browser(app, shared, config::Browser::Brave).error(), "Brave is not installed.");
    auto r = commands::set_browser(app, shared, config::Browser::System);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["config"]["browser"], "system");
}

TEST_F(WorkspaceCommands, ReorderSavesTheCopyFirst) {
    set_slots({1, 2, 4});
    {
        auto g = shared->lock();
        (**g).runtime.heartbeats[4].status = "ok";
    }
    // A list that leaves out g_4 does not match the current groups and is refused before any save,
    // so the settings file still does not exist.
    EXPECT_EQ(commands::reorder_workspace_slots(app, shared, {"g_1", "g_2"}).error(),
              "Workspace order changed \u2014 refresh and try again.");
    EXPECT_FALSE(fs::exists(dir / "config.json"));

    // A failed save leaves order and runtime records as they were.
    std::ofstream(dir / "blocker") << "x";
    (**shared->lock()).config_path = dir / "blocker" / "config.json";
    const auto before = live();
    EXPECT_FALSE(commands::reorder_workspace_slots(app, shared, {"g_4", "g_1", "g_2"}));
    EXPECT_EQ(live(), before);
    // The heartbeat is still keyed by 4: runtime records are remapped only after a successful
    // save.
    EXPECT_TRUE((**shared->lock()).runtime.heartbeats.contains(4));
    EXPECT_TRUE(events.names().empty());

    (**shared->lock()).config_path = dir / "config.json";
    // g_4 moves to slot 1 and the slots are renumbered 1 to 3, closing the gap; the heartbeat
    // follows its group from 4 to 1.
    auto r = commands::reorder_workspace_slots(app, shared, {"g_4", "g_1", "g_2"});
    ASSERT_TRUE(r) << r.error();
    const auto c = live();
    EXPECT_EQ(c.slots[0].group_id, "g_4");
    EXPECT_EQ(c.slots[0].slot, 1);
    EXPECT_EQ(c.slots[2].slot, 3);
    EXPECT_EQ(on_disk(), c);
    EXPECT_EQ((**shared->lock()).runtime.heartbeats.at(1).status, "ok");
    EXPECT_EQ(events.names(), (std::vector<std::string>{"config-changed", "runtime-status"}));
}

// Every command that changes the settings, against a settings path that cannot
// be written (its folder is a regular file): the save's sentence is answered and
// nothing changes in memory or is sent. Once the path can be written the same
// call succeeds, and applies once.
TEST_F(WorkspaceCommands, AFailedSaveChangesNothingAndTheRetryAppliesOnce) {
    const fs::path blocker = dir / "blocker";
    const fs::path blocked = blocker / "config.json";
    std::ofstream(blocker) << "x";
    // Takes the message that config::save gives for a blocked path, so the expected error is not
    // hard-coded.
    const std::string save_error = config::save(blocked, config::Config{}).error();

    // What the runtime records hold that one of the commands would change.
    auto runtime_view = [&] {
        auto g = shared->lock();
        const auto& rt = (**g).runtime;
        // Counts each runtime collection, plus whether slot 3 has a heartbeat, which is enough to
        // see the runtime change any of the commands makes.
        return std::vector<std::size_t>{rt.untracked.size(), rt.commands.size(), rt.candidate_reviews.size(),
                                        rt.heartbeats.size(), rt.heartbeats.contains(3) ? 1u : 0u};
    };
    struct Case {
        const char* name;
        std::function<commands::Result()> run;
        std::function<void()> check_applied;
    };
    // Each case pairs a command with a check of its own effect, run only after the successful
    // retry.
    const Case cases[] = {
        {"add group", [&] { return commands::save_group(app, shared, std::nullopt, "Fresh", url("fresh"), std::nullopt); },
         [&] {
             // Four groups after the retry show that the failed attempt left no half-added group
             // behind.
             EXPECT_EQ(live().groups.size(), 4u) << "one group, not two";
             EXPECT_TRUE((**shared->lock()).runtime.untracked.empty());
         }},
        {"edit group", [&] { return commands::save_group(app, shared, std::string("g_2"), "Moved", url("elsewhere"), std::nullopt); },
         [&] { EXPECT_TRUE((**shared->lock()).runtime.candidate_reviews.empty()); }},
        {"remove group", [&] { return commands::remove_group(app, shared, "g_1"); },
         [&] { EXPECT_EQ((**shared->lock()).runtime.commands.size(), 1u); }},
        {"browser", [&] { return commands::set_browser(app, shared, config::Browser::Firefox); },
         [&] { EXPECT_EQ(live().browser, config::Browser::Firefox); }},
        {"theme", [&] { return commands::set_theme(app, shared, "day"); }, [&] { EXPECT_EQ(live().theme, "day"); }},
        {"standby", [&] { return commands::set_standby(app, shared, "g_3", true); },
         [&] { EXPECT_TRUE(live().slots[2].standby); }},
        {"limit", [&] { return commands::set_active_limit_override(app, shared, 1); },
         [&] { EXPECT_EQ(live().active_limit_override, 1); }},
        {"reorder", [&] { return commands::reorder_workspace_slots(app, shared, {"g_3", "g_1", "g_2"}); },
         [&] { EXPECT_EQ(live().slots[0].group_id, "g_3"); }},
    };
    // Each case starts from fresh state on the blocked path, with three slots and one of each
    // runtime record the commands touch.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::Config fresh;
        fresh.pairing_token = "token";
        // Replacing shared drops the previous case's state; the fixture's app and event recorder
        // are reused.
        shared = state::make_shared_state(blocked, dir / "ai-learning.json", fresh);
        set_slots({1, 2, 3});
        {
            auto g = shared->lock();
            auto& rt = (**g).runtime;
            state::UntrackedHeartbeat u;
            u.group_url = url("fresh");
            u.source = "telegram";
            rt.untracked.push_back(u);
            rt.candidate_reviews["telegram:g_2:id:m"] = {};
            rt.heartbeats[3].status = "ok";
        }
        // The previous retry saved through a folder at this path, so remove_all is needed before
        // the blocking file is recreated.
        fs::remove_all(blocker);
        std::ofstream(blocker) << "x";
        // Clears the events of the previous case's retry so that only this case's events are
        // checked.
        events.clear();
        const auto settings_before = live();
        const auto runtime_before = runtime_view();

        auto failed = c.run();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), save_error);
        EXPECT_EQ(live(), settings_before);
        EXPECT_EQ(runtime_view(), runtime_before);
        EXPECT_TRUE(events.names().empty());

        // With the file gone the save can create the folder, so the same call now succeeds.
        fs::remove(blocker);
        auto retried = c.run();
        ASSERT_TRUE(retried) << retried.error();
        c.check_applied();
        // The file on disk equals memory, so the retry was saved once and in full.
        EXPECT_EQ(config::load(blocked).config, live());
        EXPECT_FALSE(events.names().empty());
    }
}

TEST_F(WorkspaceCommands, RemoveGroup) {
    set_slots({1});
    // Removing an unknown id still succeeds, saves and sends both events.
    auto r = commands::remove_group(app, shared, "g_unknown");
    ASSERT_TRUE(r);
    EXPECT_EQ(live().groups.size(), 1u);
    EXPECT_EQ(events.names(), (std::vector<std::string>{"config-changed", "runtime-status"}));
    r = commands::remove_group(app, shared, "g_1");
    ASSERT_TRUE(r);
    EXPECT_TRUE(on_disk().groups.empty());
    // Removing a group queues a stop_monitoring runtime command.
    EXPECT_EQ((**shared->lock()).runtime.commands.at(0).type, "stop_monitoring");

    // After poisoning, the command's lock attempt fails and its message is returned as the
    // command's error.
    shared->poison();
    EXPECT_EQ(commands::remove_group(app, shared, "g_1").error(), "poisoned lock: another task failed inside");
}

}  // namespace
