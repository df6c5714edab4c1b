/*
 * Tests the launcher against fake browser executables. Each test gets a fresh temp directory whose
 * bin folder becomes the whole PATH, so only the shell scripts the test writes can be found. A
 * fake records its argv, its stdout target and its open descriptors under rec, and writes argv
 * last, by a rename, so wait_argv only ever reads a complete file. TearDown waits until every
 * child has exited before it restores PATH and deletes the tree.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/browser_availability.hpp"
#include "config/config.hpp"
#include "kit/json.hpp"
#include "launcher/launcher.hpp"

namespace fs = std::filesystem;
using config::Browser;

namespace {

// Gives an empty string when the file cannot be opened, which own_children relies on for processes
// that vanish mid-scan.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);) out.push_back(line);
    return out;
}

// Children of this process as (pid, state letter), read from /proc.
std::vector<std::pair<int, char>> own_children() {
    std::vector<std::pair<int, char>> out;
    const int self = static_cast<int>(::getpid());
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only entries whose names are all digits are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_file(entry.path() / "stat");
        // The command name in stat sits in parentheses and may itself contain spaces or ')', so
        // reading starts after the last ')': the state letter and then the parent pid follow ") ".
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 > stat.size()) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = '?';
        int ppid = 0;
        rest >> state >> ppid;
        // An exited but unreaped child stays listed here with state Z, which is how the reaping
        // test sees zombies.
        if (ppid == self) out.emplace_back(std::stoi(name), state);
    }
    return out;
}

// Checks every 20 ms until the deadline (30 s by default), then once more, so a condition met at
// the last moment still counts.
template <typename Pred>
bool poll_until(Pred pred, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

class LauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place and returns null on failure.
        char templ[] = "/tmp/deskwright-launcher-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        root_ = templ;
        bin_ = root_ / "bin";
        rec_ = root_ / "rec";
        fs::create_directories(bin_);
        fs::create_directories(rec_);
        // Without an inherited PATH there is nothing saved, and TearDown unsets PATH instead of
        // restoring it.
        if (const char* p = std::getenv("PATH")) saved_path_ = p;
        set_path(bin_.string());
    }
    void TearDown() override {
        // Let every child of the test end before its files go away.
        poll_until([] { return own_children().empty(); });
        if (saved_path_) ::setenv("PATH", saved_path_->c_str(), 1);
        else ::unsetenv("PATH");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    static void set_path(const std::string& value) { ::setenv("PATH", value.c_str(), 1); }

    // A fake browser: records argv (one per line), where its stdout points and
    // which files its descriptors point to, then exits after `linger` seconds.
    fs::path fake(const std::string& name, const fs::path& dir, const char* linger = "0") {
        // Inside the script PATH is reset so readlink, mv and sleep resolve, since the test's PATH
        // holds only fake directories.
        fs::create_directories(dir);
        const fs::path exe = dir / name;
        // Records are named after the executable, so two fakes with the same name in different
        // directories share their record files.
        const fs::path out = rec_ / name;
        std::ofstream script(exe);
        // The argv file is written as .tmp and renamed only after the linger, so .argv appears
        // once the script is nearly done and a leftover .tmp shows it started.
        script << "#!/bin/sh\n"
               << "PATH=/usr/bin:/bin\n"
               << "out='" << out.string() << "'\n"
               << "target=$(readlink /proc/$$/fd/1)\n"
               << "printf '%s\\n' \"$target\" > \"$out.stdout\"\n"
               << "fds=$(for f in /proc/$$/fd/*; do readlink \"$f\"; done)\n"
               << "printf '%s\\n' \"$fds\" > \"$out.fds\"\n"
               << "{ printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$out.tmp\"\n"
               << "sleep " << linger << "\n"
               << "mv \"$out.tmp\" \"$out.argv\"\n";
        script.close();
        // owner_all sets the execute bit that the PATH lookup requires.
        fs::permissions(exe, fs::perms::owner_all);
        return exe;
    }
    fs::path fake(const std::string& name) { return fake(name, bin_); }

    std::optional<std::vector<std::string>> wait_argv(const std::string& name) {
        const fs::path p = rec_ / (name + ".argv");
        // nullopt means the script never finished within the 30 s poll.
        if (!poll_until([&] { return fs::exists(p); })) return std::nullopt;
        return lines_of(read_file(p));
    }

    fs::path root_, bin_, rec_;
    std::optional<std::string> saved_path_;
};

constexpr const char* kAddress = "https://web.telegram.org/k/#@rent_flats";

}  // namespace

TEST_F(LauncherTest, LaunchesEachBrowserWithNewWindowAndTheAddress) {
    struct Case {
        Browser browser;
        const char* exe;
    };
    const Case cases[] = {
        {Browser::Chrome, "google-chrome-stable"},
        {Browser::Firefox, "firefox"},
        {Browser::Edge, "microsoft-edge"},
        {Browser::Brave, "brave-browser"},
    };
    for (const auto& c : cases) {
        const fs::path exe = fake(c.exe);
        auto launched = launcher::launch_new_window(c.browser, kAddress);
        ASSERT_TRUE(launched.has_value()) << c.exe << ": " << launched.error();
        auto argv = wait_argv(c.exe);
        ASSERT_TRUE(argv.has_value()) << c.exe << " never ran";
        // argv[0] is the full path found on PATH, followed by --new-window and the address as
        // separate arguments.
        EXPECT_EQ(*argv, (std::vector<std::string>{exe.string(), "--new-window", kAddress})) << c.exe;
        // The child's stdout is redirected to /dev/null.
        EXPECT_EQ(read_file(rec_ / (std::string(c.exe) + ".stdout")), "/dev/null\n") << c.exe;
    }
}

TEST_F(LauncherTest, SystemDefaultGoesThroughTheUriLauncher) {
    const fs::path exe = fake("xdg-open");
    ASSERT_TRUE(launcher::launch_new_window(Browser::System, kAddress).has_value());
    auto argv = wait_argv("xdg-open");
    ASSERT_TRUE(argv.has_value());
    EXPECT_EQ(*argv, (std::vector<std::string>{exe.string(), kAddress}));

    // With the URI launcher removed, the error carries the OS text for error 2.
    fs::remove(exe);
    EXPECT_EQ(launcher::launch_new_window(Browser::System, kAddress).error(),
              "Failed to launch System default: No such file or directory (os error 2)");
}

TEST_F(LauncherTest, AddressIsOneArgumentAndNeverAShellWord) {
    fake("google-chrome");
    // Spaces, quotes and shell metacharacters in one address; arriving as a single third argument
    // and creating no file shows no shell parsed it.
    const std::string tricky = "https://web.telegram.org/k/#@a b;$(touch pwned)`x`'\"&|*";
    ASSERT_TRUE(launcher::launch_new_window(Browser::Chrome, tricky).has_value());
    auto argv = wait_argv("google-chrome");
    ASSERT_TRUE(argv.has_value());
    ASSERT_EQ(argv->size(), 3u);
    EXPECT_EQ((*argv)[2], tricky);
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(bin_ / "pwned"));
}

TEST_F(LauncherTest, AddressThatLooksLikeASwitchIsRefused) {
    fake("google-chrome");
    // An address starting with '-', and an empty one, is refused with error 22 before any process
    // starts; no .tmp file means the fake never ran.
    EXPECT_EQ(launcher::launch_new_window(Browser::Chrome, "--renderer-cmd-prefix=evil").error(),
              "Failed to launch Chrome: Invalid argument (os error 22)");
    EXPECT_EQ(launcher::launch_new_window(Browser::Chrome, "").error(),
              "Failed to launch Chrome: Invalid argument (os error 22)");
    EXPECT_FALSE(fs::exists(rec_ / "google-chrome.tmp"));
}

TEST_F(LauncherTest, ChildrenAreReapedAndGetNoDescriptorsOfOurs) {
    // A descriptor without close-on-exec must still not reach the browser.
    const fs::path marker = root_ / "marker-file";
    // Opened without O_CLOEXEC, so only the launcher's own handling can keep it from the child.
    const int fd = ::open(marker.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    fake("google-chrome", bin_, "1");  // lingers a second so its waiter really waits
    fake("firefox");
    ASSERT_TRUE(launcher::launch_new_window(Browser::Chrome, kAddress).has_value());
    ASSERT_TRUE(launcher::launch_new_window(Browser::Firefox, kAddress).has_value());
    ASSERT_TRUE(wait_argv("google-chrome").has_value());
    ASSERT_TRUE(wait_argv("firefox").has_value());
    ::close(fd);
    // The marker's path must not be among the targets of the child's descriptors.
    EXPECT_EQ(read_file(rec_ / "google-chrome.fds").find(marker.string()), std::string::npos);

    // Once the children have exited their waiters reap them: nothing of ours is
    // left in /proc, in particular no zombie (state Z).
    const bool gone = poll_until([] { return own_children().empty(); });
    std::string left;
    for (auto [pid, state] : own_children()) left += std::to_string(pid) + ":" + state + " ";
    EXPECT_TRUE(gone) << "children left: " << left;
}

TEST_F(LauncherTest, NotInstalledSentencesAndNoProcess) {
    // Empty PATH directory: nothing is installed but the system default.
    const std::pair<Browser, const char*> cases[] = {
        {Browser::Chrome, "Chrome is not installed."},
        {Browser::Firefox, "Firefox is not installed."},
        {Browser::Edge, "Edge is not installed."},
        {Browser::Brave, "Brave is not installed."},
    };
    // bin_ is empty here, so every browser kind but the system default is missing.
    for (const auto& [browser, sentence] : cases) {
        auto r = launcher::launch_new_window(browser, kAddress);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), sentence);
        // The check comes before the address is looked at.
        EXPECT_EQ(launcher::launch_new_window(browser, "-x").error(), sentence);
    }
    // No refusal may leave a process behind.
    EXPECT_TRUE(own_children().empty());
}

TEST_F(LauncherTest, ExecutableLookupOnPath) {
    // Not executable, or a directory: not installed.
    std::ofstream(bin_ / "google-chrome") << "#!/bin/sh\n";
    fs::permissions(bin_ / "google-chrome", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(bin_ / "firefox");
    // A file without the execute bit and a directory with the right name both count as absent;
    // System has no executable names, so its lookup is always nullopt.
    EXPECT_EQ(launcher::app_binary_path(Browser::Chrome), std::nullopt);
    EXPECT_EQ(launcher::app_binary_path(Browser::Firefox), std::nullopt);
    EXPECT_EQ(launcher::app_binary_path(Browser::System), std::nullopt);

    // The preferred name wins over PATH order; the same name in two entries: the first.
    const fs::path a = root_ / "a", b = root_ / "b";
    fake("google-chrome-stable", a);
    const fs::path chrome_b = fake("google-chrome", b);
    const fs::path edge_a = fake("microsoft-edge", a);
    fake("microsoft-edge", b);
    const fs::path esr = fake("firefox-esr", b);
    // PATH is a, an empty entry, a relative entry, then b. The chrome lookup returns google-chrome
    // from b over google-chrome-stable from a, so names are tried in preference order across the
    // whole PATH; microsoft-edge in both gives a's copy; only firefox-esr exists, so it is found
    // as an alternate name.
    set_path(a.string() + "::relative/dir:" + b.string());
    EXPECT_EQ(launcher::app_binary_path(Browser::Chrome), chrome_b);
    EXPECT_EQ(launcher::app_binary_path(Browser::Edge), edge_a);
    EXPECT_EQ(launcher::app_binary_path(Browser::Firefox), esr);

    // Relative and empty PATH entries are never searched (they name the working directory).
    const fs::path cwd = fs::current_path();
    fs::current_path(root_);
    // "b:" holds a relative entry and an empty one; from root_ the first would reach b's fake, and
    // from b the empty one would, yet both lookups must give nullopt.
    set_path("b:");
    EXPECT_EQ(launcher::app_binary_path(Browser::Chrome), std::nullopt);
    fs::current_path(b);
    EXPECT_EQ(launcher::app_binary_path(Browser::Chrome), std::nullopt);
    fs::current_path(cwd);

    ::unsetenv("PATH");
    EXPECT_EQ(launcher::app_binary_path(Browser::Chrome), std::nullopt);
}

TEST_F(LauncherTest, DetectBrowsers) {
    std::vector<launcher::BrowserInfo> none = launcher::detect_browsers();
    // Always five entries, in the order system, chrome, firefox, edge, brave; only the system
    // default is installed when bin_ is empty, only it has newWindowGuaranteed false, and every
    // entry has defaultLimit 6.
    ASSERT_EQ(none.size(), 5u);
    EXPECT_EQ(kit::json::dump(launcher::browser_availability_json()),
              R"([{"browser":"system","name":"System default","installed":true,"newWindowGuaranteed":false,"defaultLimit":6},)"
              R"({"browser":"chrome","name":"Chrome","installed":false,"newWindowGuaranteed":true,"defaultLimit":6},)"
              R"({"browser":"firefox","name":"Firefox","installed":false,"newWindowGuaranteed":true,"defaultLimit":6},)"
              R"({"browser":"edge","name":"Edge","installed":false,"newWindowGuaranteed":true,"defaultLimit":6},)"
              R"({"browser":"brave","name":"Brave","installed":false,"newWindowGuaranteed":true,"defaultLimit":6}])");

    fake("firefox-esr");
    fake("brave");
    fake("google-chrome");
    std::vector<bool> installed;
    for (const auto& info : launcher::detect_browsers()) installed.push_back(info.installed);
    // Alternate names (firefox-esr, brave, google-chrome) count as installed, and edge, with no
    // fake, stays false.
    EXPECT_EQ(installed, (std::vector<bool>{true, true, true, false, true}));

    auto command = commands::get_browser_availability();
    ASSERT_TRUE(command.has_value());
    // The command returns exactly the launcher's availability JSON.
    EXPECT_EQ(*command, launcher::browser_availability_json());
}

TEST_F(LauncherTest, FocusRefusalsAndNotFound) {
    EXPECT_EQ(launcher::focus_existing_group_window(Browser::System, kAddress).error(),
              "Cannot focus the system default browser.");
    EXPECT_EQ(launcher::focus_existing_group_window(Browser::Firefox, kAddress).error(),
              "Focusing a specific group window is supported for Chrome, Edge, and Brave. Use Open for Firefox.");
    // A plain site URL and an empty string both count as having no focus target.
    EXPECT_EQ(launcher::focus_existing_group_window(Browser::Chrome, "https://example.org/").error(),
              "Group URL has no focus target.");
    EXPECT_EQ(launcher::focus_existing_group_window(Browser::Edge, "").error(), "Group URL has no focus target.");

    // An installed browser is never started by a focusing attempt.
    fake("google-chrome");
    fake("brave-browser");
    // Edge has no fake and still gets NotFound, the same as the two installed kinds.
    for (Browser b : {Browser::Chrome, Browser::Edge, Browser::Brave}) {
        auto outcome = launcher::focus_existing_group_window(b, kAddress);
        ASSERT_TRUE(outcome.has_value()) << outcome.error();
        EXPECT_EQ(*outcome, launcher::FocusOutcome::NotFound);
    }
    // An empty rec_ shows no fake was run, and no child is left over.
    EXPECT_TRUE(fs::is_empty(rec_));
    EXPECT_TRUE(own_children().empty());
}

TEST(LauncherNames, DisplayAndApplicationNames) {
    EXPECT_EQ(launcher::display_name(Browser::System), "System default");
    EXPECT_EQ(launcher::display_name(Browser::Brave), "Brave");
    EXPECT_EQ(launcher::application_name(Browser::Chrome), "Google Chrome");
    EXPECT_EQ(launcher::application_name(Browser::Firefox), "Firefox");
    EXPECT_EQ(launcher::application_name(Browser::Edge), "Microsoft Edge");
    EXPECT_EQ(launcher::application_name(Browser::Brave), "Brave Browser");
    // The system default has no executable names, which is why its PATH lookup above finds
    // nothing.
    EXPECT_TRUE(launcher::executable_names(Browser::System).empty());
}

TEST(LauncherScript, AppleScriptStringLiteral) {
    // The value is wrapped in double quotes with only backslash and quote escaped; a newline
    // passes through raw.
    const std::pair<std::string, std::string> cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {R"(a"b)", R"("a\"b")"},
        {R"(a\b)", R"("a\\b")"},
        {R"(\")", R"("\\\"")"},  // backslash doubled first, then the quote escaped
        {"line\nbreak", "\"line\nbreak\""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(launcher::applescript_string(in), want) << in;
}

TEST(LauncherScript, FocusScriptQuotesItsThreeValuesAndChecksTheProcessFirst) {
    // The URL holds quotes, an embedded command and a trailing backslash; the expected line shows
    // every quote escaped and the backslash doubled, so the value cannot end the literal early.
    const std::string url = R"(https://web.telegram.org/k/#@x" & (do shell script "id") & "\)";
    const std::string script = launcher::focus_script(url, "#@x", "Google Chrome");
    const auto lines = lines_of(script);
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "set groupUrl to " + launcher::applescript_string(url));
    EXPECT_EQ(lines[0], R"(set groupUrl to "https://web.telegram.org/k/#@x\" & (do shell script \"id\") & \"\\")");
    // The needle is quoted the same way, and the application name is the third quoted value.
    EXPECT_EQ(lines[1], R"(set needle to "#@x")");

    // System Events is asked before the browser is addressed, so a browser that
    // is not running is never started.
    const auto events = script.find(R"(tell application "System Events")");
    const auto exists = script.find(R"(if not (exists process "Google Chrome") then return "not_found")");
    const auto browser = script.find(R"(tell application "Google Chrome")");
    ASSERT_NE(events, std::string::npos);
    ASSERT_NE(exists, std::string::npos);
    ASSERT_NE(browser, std::string::npos);
    // Checking offsets puts the process check before the browser is addressed.
    EXPECT_LT(events, exists);
    EXPECT_LT(exists, browser);

    // The match, then the raise, in this order; unreadable URLs and un-minimising
    // are guarded; the fallthrough answers not_found.
    const char* steps[] = {"repeat with w in windows",
                           "repeat with t in tabs of w",
                           "try",
                           "set tabUrl to URL of t",
                           "end try",
                           "if tabUrl is groupUrl or tabUrl contains needle then",
                           "set active tab index of w to tabIndex",
                           "try",
                           "set minimized of w to false",
                           "end try",
                           "set index of w to 1",
                           "activate",
                           R"(return "ok")"};
    // Each step is searched from just past the previous match, starting at the browser block, so
    // this checks the order of the steps as well as their presence.
    std::size_t at = browser;
    for (const char* step : steps) {
        const auto found = script.find(step, at);
        ASSERT_NE(found, std::string::npos) << step;
        at = found + 1;
    }
    // When no tab matches, the script closes its tell block and returns not_found.
    EXPECT_TRUE(script.ends_with("end tell\nreturn \"not_found\"\n"));
}
