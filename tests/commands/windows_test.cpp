// The window and queueing commands against fake browsers: small scripts on a
// private PATH that write their name and arguments to a log file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/queueing.hpp"
#include "commands/windows.hpp"
#include "platform/event_sink.hpp"
#include "platform/secret_store.hpp"
#include "state/app_state.hpp"

namespace fs = std::filesystem;
using config::Browser;
using kit::json::Ordered;

namespace {

// The address of group n; group_target is its fragment, which names the window in queued commands.
std::string group_url(int n) { return "https://web.telegram.org/k/#@group" + std::to_string(n); }
std::string group_target(int n) { return "#@group" + std::to_string(n); }
// Gives each slot number a matching group id.
std::string group_id(int n) { return "g_0000000" + std::to_string(n); }

// Polls every 20 ms until the deadline, then checks one last time, so a condition that becomes
// true right at the timeout still passes.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(20'000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

class WindowCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp creates a folder with a unique name, so parallel runs do not share fake programs
        // or logs.
        char templ[] = "/tmp/deskwright-windows-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        root_ = templ;
        fs::create_directories(root_ / "bin");
        log_ = root_ / "launches.log";
        // The user's PATH is saved for TearDown; the new PATH holds only the fakes, so an
        // uninstalled browser such as Firefox reports as not installed.
        if (const char* p = std::getenv("PATH")) saved_path_ = p;
        ::setenv("PATH", (root_ / "bin").c_str(), 1);
        ::setenv("DESKWRIGHT_FAKE_LOG", log_.c_str(), 1);
        // Only Chrome and the link opener exist at first; tests add or remove fakes to make
        // launches succeed or fail.
        install("google-chrome");
        install("xdg-open");
    }
    // Restores the environment before the folder goes away; the error_code overload keeps a failed
    // removal from throwing in TearDown.
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        ::unsetenv("DESKWRIGHT_FAKE_LOG");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // A fake program that logs "<name> <arguments>" and ends.
    void install(const std::string& name) {
        const fs::path p = root_ / "bin" / name;
        std::ofstream(p) << "#!/bin/sh\nprintf '%s %s\\n' \"${0##*/}\" \"$*\" >> \"$DESKWRIGHT_FAKE_LOG\"\n";
        // owner_all includes execute permission, which the shell needs to run the script.
        fs::permissions(p, fs::perms::owner_all);
    }

    // Returns the logged lines in launch order; a log that was never written gives an empty list.
    std::vector<std::string> launches() const {
        std::ifstream in(log_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Launched programs write to the log on their own time, so callers wait here for at least n
    // lines instead of reading once.
    bool launched_count(std::size_t n) const {
        return eventually([&] { return launches().size() >= n; });
    }

    // Slot n gets group n, so slot numbers, ids, addresses and targets all line up. A browser of
    // nullopt leaves the choice to the code under test, and standby marks the slot as on standby.
    void add_slot(int n, std::optional<Browser> browser = std::nullopt, bool standby = false) {
        auto g = shared_->lock();
        config::Group group;
        group.id = group_id(n);
        group.name = "Group " + std::to_string(n);
        group.url = group_url(n);
        group.browser = browser;
        (*g)->config.groups.push_back(group);
        (*g)->config.slots.push_back(config::SlotAssign{static_cast<std::uint8_t>(n), group.id, standby});
    }

    // Stores a heartbeat stamped at_ms for slot n; tests pass now or an older time to make a slot
    // look alive.
    void beat(int n, std::uint64_t at_ms) {
        auto g = shared_->lock();
        (*g)->runtime.heartbeats[static_cast<std::uint8_t>(n)] = state::HeartbeatRecord{{}, {}, "ok", "telegram", {}, at_ms};
    }

    // Counts the status events sent to the page, which tells which commands announced a change and
    // which failed quietly.
    std::size_t runtime_events() const {
        std::size_t n = 0;
        for (const auto& name : events_.names()) n += name == "runtime-status";
        return n;
    }

    // Finds slot n in a snapshot's slots array, or an empty value when it is absent.
    Ordered slot_view(const Ordered& snapshot, int n) {
        for (const auto& v : snapshot["slots"])
            if (v["slot"] == n) return v;
        return Ordered();
    }

    fs::path root_;
    fs::path log_;
    std::string saved_path_;
    platform::RecordingEventSink events_;
    platform::MemorySecretStore secrets_;
    // events_ and secrets_ are declared before app_, so they are constructed first and exist when
    // app_ takes them.
    platform::AppHandle app_{events_, secrets_};
    state::SharedState shared_ = state::make_shared_state("/nonexistent/config.json", "/nonexistent/l.json", {});
};

// Slots: 1 and 2 launch, 3 fails, 4 already has a launch record and is left out, 5 is on standby
// and is left out, and 6 is skipped as active.
TEST_F(WindowCommandsTest, WorkspaceRunOpensNeverOpenedSlotsInOrderAndReports) {
    add_slot(1);
    add_slot(2);
    add_slot(3, Browser::Firefox);  // not installed on this PATH
    add_slot(4);
    add_slot(5, std::nullopt, /*standby=*/true);
    add_slot(6);
    beat(6, config::now_ms());  // active when the run begins
    {
        auto g = shared_->lock();
        (*g)->runtime.slot_launches[4] = state::SlotLaunch{config::now_ms(), Browser::Chrome};  // opened: left alone
    }

    const auto started = std::chrono::steady_clock::now();
    // 300 ms is the pause between launch attempts.
    auto report = commands::open_slots(app_, shared_, std::chrono::milliseconds(300));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(report.has_value()) << report.error();
    EXPECT_EQ(kit::json::dump(*report),
              R"({"launched":[1,2],"focusedExisting":[],"skippedActive":[6],"errors":[{"slot":3,"error":"Firefox is not installed."}]})");
    EXPECT_GE(took, std::chrono::milliseconds(600));  // two pauses between three slots
    ASSERT_TRUE(launched_count(2));
    EXPECT_EQ(launches(), (std::vector<std::string>{"google-chrome --new-window " + group_url(1),
                                                    "google-chrome --new-window " + group_url(2)}));
    // One status event covers the whole run, not one per slot.
    EXPECT_EQ(runtime_events(), 1u);

    auto g = shared_->lock();
    // The running flag is cleared once the run ends, so a later run can start.
    EXPECT_FALSE((*g)->runtime.workspace_restore_running);
    EXPECT_EQ((*g)->runtime.slot_launches.at(1).browser, Browser::Chrome);
    // A failed launch leaves no launch record, so slot 3 still counts as never opened.
    EXPECT_FALSE((*g)->runtime.slot_launches.contains(3));
    EXPECT_EQ((*g)->current_slot_status(1), state::SlotStatus::Opened);
}

// A slot whose heartbeat arrives during the pause is dropped from the run without appearing in any
// list of the report.
TEST_F(WindowCommandsTest, SlotThatComesAliveDuringAPauseIsSkippedSilently) {
    add_slot(1);
    add_slot(2);
    add_slot(3);
    std::atomic<bool> stop{false};
    // Waits for slot 1's log line, which lands during the 1500 ms pause, then makes slot 2 alive;
    // stop lets it give up early if the run ends first.
    std::thread watcher([&] {
        // As soon as slot 1's window is launched, slot 2's window reports in.
        eventually([&] { return stop.load() || !launches().empty(); });
        beat(2, config::now_ms());
    });
    auto report = commands::open_slots(app_, shared_, std::chrono::milliseconds(1500));
    stop = true;
    watcher.join();
    ASSERT_TRUE(report.has_value()) << report.error();
    EXPECT_EQ(kit::json::dump(*report), R"({"launched":[1,3],"focusedExisting":[],"skippedActive":[],"errors":[]})");
}

TEST_F(WindowCommandsTest, OneRunAtATime) {
    add_slot(1);
    {
        auto g = shared_->lock();
        (*g)->runtime.workspace_restore_running = true;
    }
    // Refused while a run is marked running, with no launch and no event.
    EXPECT_EQ(commands::open_slots(app_, shared_, {}).error(), "Workspace restore is already running.");
    EXPECT_TRUE(launches().empty());
    EXPECT_EQ(runtime_events(), 0u);
    {
        auto g = shared_->lock();
        (*g)->runtime.workspace_restore_running = false;
    }
    ASSERT_TRUE(commands::open_slots(app_, shared_, {}).has_value());
    auto again = commands::open_slots(app_, shared_, {});
    // Slot 1 now has a launch record, so the second run launches nothing.
    ASSERT_TRUE(again.has_value());  // the flag was cleared; slot 1 is now "opened"
    EXPECT_EQ((*again)["launched"], Ordered::array());

    // Poisoning makes the next lock fail with the message checked below.
    shared_->poison();
    EXPECT_EQ(commands::open_slots(app_, shared_, {}).error(), "poisoned lock: another task failed inside");
}

TEST_F(WindowCommandsTest, LaunchAndFocusSlot) {
    add_slot(1);
    add_slot(2, Browser::Firefox);
    add_slot(3, std::nullopt, /*standby=*/true);
    // Each refusal happens before anything changes, so no status event is sent.
    EXPECT_EQ(commands::launch_slot(app_, shared_, 9).error(), "No group assigned to window 9.");
    EXPECT_EQ(commands::launch_slot(app_, shared_, 3).error(), "Window 3 is on standby \u2014 activate it first.");
    EXPECT_EQ(commands::launch_slot(app_, shared_, 2).error(), "Firefox is not installed.");
    EXPECT_EQ(runtime_events(), 0u);

    // A successful launch returns the new snapshot, with the slot marked opened and one event
    // sent.
    auto snapshot = commands::launch_slot(app_, shared_, 1);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    EXPECT_EQ(slot_view(*snapshot, 1)["status"], "opened");
    EXPECT_EQ(runtime_events(), 1u);
    ASSERT_TRUE(launched_count(1));

    EXPECT_EQ(commands::focus_slot(app_, shared_, 9).error(), "No group assigned to window 9.");
    EXPECT_EQ(runtime_events(), 1u);
}

// No browser's windows can be raised from here: focusing asks the paired
// extension in the group's browser, the way it is asked for any window command,
// and never starts a browser.
TEST_F(WindowCommandsTest, FocusAsksTheExtensionInTheGroupsBrowser) {
    // Firefox is installed here only to show that focusing still starts nothing; the log is
    // checked for that at the end.
    install("firefox");
    // Each pair is the group's chosen browser and the browser whose extension should receive the
    // request; no choice means Chrome.
    const std::pair<std::optional<Browser>, Browser> cases[] = {
        {std::nullopt, Browser::Chrome},
        {Browser::Chrome, Browser::Chrome},
        {Browser::Edge, Browser::Edge},
        {Browser::Brave, Browser::Brave},
        {Browser::Firefox, Browser::Firefox},
    };
    int n = 0;
    for (const auto& [chosen, expected] : cases) {
        SCOPED_TRACE(config::browser_name(expected));
        add_slot(++n, chosen);
        auto focused = commands::focus_slot(app_, shared_, static_cast<std::uint8_t>(n));
        ASSERT_TRUE(focused.has_value()) << focused.error();
        const Ordered view = slot_view(*focused, n);
        EXPECT_EQ(view["control"]["kind"], "focus_window");
        EXPECT_EQ(view["control"]["state"], "queued");
        EXPECT_EQ(view["control"]["label"], "Focusing...");
        EXPECT_EQ(runtime_events(), static_cast<std::size_t>(n));

        // Only the extension of that browser collects it.
        auto g = shared_->lock();
        // Claiming from every other browser must come back empty before the expected one claims,
        // so a wrong route cannot pass.
        for (Browser other : {Browser::Chrome, Browser::Edge, Browser::Brave, Browser::Firefox}) {
            if (other == expected) continue;
            EXPECT_TRUE((*g)->claim_commands_for_route("telegram", {}, other, 10).empty());
        }
        // The 10 is the most commands one claim takes; a single focus request is expected.
        const auto claimed = (*g)->claim_commands_for_route("telegram", {}, expected, 10);
        ASSERT_EQ(claimed.size(), 1u);
        EXPECT_EQ(claimed[0].type, "focus_window");
        EXPECT_EQ(claimed[0].value, "");
        EXPECT_EQ(claimed[0].target, group_target(n));
    }

    // The system default browser has no extension to ask; an address without a
    // monitor target names no window. Neither queues anything nor tells the page.
    add_slot(++n, Browser::System);
    EXPECT_EQ(commands::focus_slot(app_, shared_, static_cast<std::uint8_t>(n)).error(),
              "Cannot focus the system default browser.");
    {
        auto g = shared_->lock();
        (*g)->config.groups.back().url = "https://example.org/feed";
        (*g)->config.groups.back().browser = Browser::Edge;
    }
    EXPECT_EQ(commands::focus_slot(app_, shared_, static_cast<std::uint8_t>(n)).error(),
              "Group URL has no monitor target to focus.");
    // Five events and five stored commands, one for each browser in the table: the two refusals
    // added neither.
    EXPECT_EQ(runtime_events(), 5u);
    {
        auto g = shared_->lock();
        EXPECT_EQ((*g)->runtime.commands.size(), 5u);
    }
    // Gives any started program time to write its line before the log is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(launches().empty());
}

TEST_F(WindowCommandsTest, SimulatedHeartbeatMakesTheSlotActive) {
    add_slot(1);
    // Checks the slot before anything changes.
    EXPECT_EQ(commands::simulate_heartbeat(app_, shared_, 4).error(), "No group assigned to window 4.");
    auto snapshot = commands::simulate_heartbeat(app_, shared_, 1);
    ASSERT_TRUE(snapshot.has_value());
    const Ordered view = slot_view(*snapshot, 1);
    EXPECT_EQ(view["status"], "active");
    EXPECT_EQ(view["detail"], "Simulated heartbeat (dev).");
    EXPECT_EQ(runtime_events(), 1u);
    auto g = shared_->lock();
    // The heartbeat is recorded as simulated, which is how it can be told apart from one sent by
    // an extension.
    EXPECT_EQ((*g)->runtime.heartbeats.at(1).source, "simulated");
}

TEST_F(WindowCommandsTest, OpenExternalTakesHttpsOnly) {
    // The scheme must be lowercase https with a full "://"; "HTTPS" and "https:/" are refused as
    // well.
    for (const char* url : {"http://example.com", "HTTPS://example.com", "ftp://x", "https:/", "", "javascript:1"})
        EXPECT_EQ(commands::open_external(url).error(), "Only https links can be opened.") << url;
    // Surrounding whitespace is trimmed, but the inner space is passed on to the opener unchanged.
    auto opened = commands::open_external("  https://example.com/a b  ");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_TRUE(opened->is_null());
    ASSERT_TRUE(launched_count(1));
    EXPECT_EQ(launches()[0], "xdg-open https://example.com/a b");

    // Without the opener, the operating system's error text becomes the answer.
    fs::remove(root_ / "bin" / "xdg-open");
    EXPECT_EQ(commands::open_external("https://example.com").error(),
              "Failed to open link: No such file or directory (os error 2)");
}

TEST_F(WindowCommandsTest, StartMonitoringOpensTheWindowFirstWhenNeeded) {
    add_slot(1);
    add_slot(2);
    add_slot(3, std::nullopt, /*standby=*/true);
    // start_monitoring needs a target, and it accepts the full group address or just its fragment.
    EXPECT_EQ(commands::queue_term_command(app_, shared_, "start_monitoring", "", std::nullopt).error(),
              "Target group is required.");
    EXPECT_EQ(commands::queue_term_command(app_, shared_, "start_monitoring", "", group_target(3)).error(),
              "Window 3 is on standby \u2014 activate it first.");

    // Never opened: launched, then queued.
    auto first = commands::queue_term_command(app_, shared_, "start_monitoring", "", group_url(1));
    // The window was never opened, so it is launched and then the command is queued; the label
    // shows the queued start.
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(slot_view(*first, 1)["control"]["label"], "Starting...");
    ASSERT_TRUE(launched_count(1));

    // A heartbeat 30 seconds old: only queued.
    beat(2, config::now_ms() - 30'000);
    // A heartbeat 30 seconds old still counts for this check, so no second window is launched.
    ASSERT_TRUE(commands::queue_term_command(app_, shared_, "start_monitoring", "", group_target(2)).has_value());
    // Standby does not stop a stop.
    ASSERT_TRUE(commands::queue_term_command(app_, shared_, "stop_monitoring", "", group_target(3)).has_value());
    // The wait lets any unexpected launch reach the log before it is counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(launches().size(), 1u);
    EXPECT_EQ(runtime_events(), 3u);

    // A launch that fails is the answer, and nothing is queued.
    fs::remove(root_ / "bin" / "google-chrome");
    {
        // With no heartbeat, launch record or queued command left, slot 1 reads as never opened
        // again, so the missing Chrome is hit.
        auto g = shared_->lock();
        (*g)->runtime.heartbeats.clear();
        (*g)->runtime.slot_launches.clear();
        (*g)->runtime.commands.clear();
    }
    EXPECT_EQ(commands::queue_term_command(app_, shared_, "start_monitoring", "", group_target(1)).error(),
              "Chrome is not installed.");
    auto g = shared_->lock();
    EXPECT_TRUE((*g)->runtime.commands.empty());
}

TEST_F(WindowCommandsTest, ExtensionCommandsForOneInstance) {
    {
        // Records one extension instance in Edge, so commands for it are routed to Edge.
        auto g = shared_->lock();
        (*g)->record_extension_instance("telegram", "instance-1234", Browser::Edge, std::nullopt, std::nullopt,
                                        nullptr, nullptr, nullptr, nullptr);
    }
    // Only the exact strings "true" and "false" are accepted; "True" is refused like "yes", and
    // neither refusal sends an event.
    for (const char* value : {"yes", "True"})
        EXPECT_EQ(commands::queue_extension_command(app_, shared_, "instance-1234", "set_relay_enabled", value).error(),
                  "Value must be true or false.");
    EXPECT_EQ(runtime_events(), 0u);
    auto snapshot = commands::queue_extension_command(app_, shared_, "instance-1234", "set_relay_enabled", "true");
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    EXPECT_EQ(runtime_events(), 1u);
    auto g = shared_->lock();
    ASSERT_EQ((*g)->runtime.commands.size(), 1u);
    // The queued command takes the browser of the instance it was sent to.
    EXPECT_EQ((*g)->runtime.commands[0].target_browser, Browser::Edge);
}

}  // namespace
