// One running copy per settings folder, with the real harness: a second copy
// on a folder in use is refused before it touches anything, a copy started
// while the previous one quits comes up with everything that one
// acknowledged, a killed copy frees its folder at once (even while a program
// it started runs on), and copies on two folders run side by side.
// Binds the fixed candidate ports, so CTest runs it with the other RealPorts suites.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "config/config.hpp"
#include "support/loopback.hpp"

namespace {

using kit::json::Ordered;
namespace fs = std::filesystem;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// Reads the whole file as bytes. A file that does not exist yet reads as an empty string, and the
// wait for the pid file below depends on that.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every entry of the folder, with the bytes and modification time of files.
std::map<std::string, std::string> folder_state(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        std::error_code ec;
        // Passing the error_code keeps the listing from throwing on an entry whose time cannot be
        // read. Directories record only their time, and regular files also record their contents.
        // Because each key is a full path, an added or removed entry also changes the map.
        std::string state = std::to_string(entry.last_write_time(ec).time_since_epoch().count());
        if (entry.is_regular_file()) state += " " + read_file(entry.path());
        out[entry.path().string()] = std::move(state);
    }
    return out;
}

// Records a non-fatal failure when the answer is missing or not ok, and then returns an empty
// value, so the test goes on and can report later failures too.
Ordered ok_value(loopback::Harness& h, std::string_view cmd, Ordered args = Ordered::object()) {
    auto answer = h.command(cmd, std::move(args));
    EXPECT_TRUE(answer && (*answer)["ok"] == true) << cmd << ": " << (answer ? kit::json::dump(*answer) : "no answer");
    return answer && (*answer)["ok"] == true ? (*answer)["value"] : Ordered();
}

// Ready means the first line within the 20'000 timeout is an object with "ready" true; any other
// first line, or none at all, counts as not ready.
bool ready(loopback::Harness& h) {
    auto line = h.next(20'000);
    return line && line->is_object() && (*line)["ready"] == true;
}

// Keeps the groups in their stored order, so the comparisons also check the order.
std::vector<std::string> group_names(const Ordered& settings) {
    std::vector<std::string> names;
    for (const auto& g : settings["groups"]) names.push_back(g["name"].get<std::string>());
    return names;
}

TEST(FolderLockRealPorts, ASecondCopyIsRefusedBeforeItTouchesAnything) {
    loopback::TempDir dir, logs;
    loopback::Harness first(dir.path());
    ASSERT_TRUE(ready(first));
    ok_value(first, "save_group", {{"name", "Kept group"}, {"url", "https://web.telegram.org/k/#@kept_group"}});
    // Once its history store has opened, the first copy writes nothing more.
    ASSERT_TRUE(loopback::eventually([&] {
        auto answer = first.command("query_report_matches", {{"input", Ordered::object()}});
        return answer && (*answer)["ok"] == true;
    }));
    // The snapshot is taken only after the history store answers, so anything that changes
    // afterwards can only have come from the second copy.
    const auto before = folder_state(dir.path());

    // The second copy's stderr goes to a file in a separate folder, so writing that log cannot
    // change the folder being compared.
    loopback::Harness second(dir.path(), {}, logs.path() / "second.err");
    EXPECT_FALSE(second.next(20'000).has_value()) << "no ready line";
    // Refusal exits with code 101 and prints the single sentence naming the folder, with no ready
    // line before it.
    EXPECT_EQ(second.wait_exit(), 101);
    EXPECT_EQ(read_file(logs.path() / "second.err"),
              "Another copy of Deskwright is running on " + dir.path().string() + ".\n");
    EXPECT_EQ(folder_state(dir.path()), before);

    // The refused attempt left the first copy working, with its saved group intact.
    EXPECT_EQ(group_names(ok_value(first, "get_config")), std::vector<std::string>{"Kept group"});
    EXPECT_EQ(first.wait_exit(), 0);
}

TEST(FolderLockRealPorts, ACopyStartedWhileThePreviousQuitsKeepsEverythingItAcknowledged) {
    loopback::TempDir dir;
    config::Config settings;
    settings.pairing_token = kToken;
    ASSERT_TRUE(config::save(dir.path() / "config.json", settings));

    auto first = std::make_unique<loopback::Harness>(dir.path());
    ASSERT_TRUE(ready(*first));
    // The port is needed to post the report over HTTP as an extension would.
    const auto port = ok_value(*first, "get_runtime_status")["apiServer"]["port"].get<std::uint16_t>();
    // Acknowledged: posts in a report, a group, a new token.
    Ordered matches = Ordered::array();
    // Five matches are posted; the summary check near the end of the test expects exactly 5, so
    // every post must survive the restart.
    for (int i = 0; i < 5; ++i)
        matches.push_back({{"id", "post-" + std::to_string(i)}, {"text", "Bike " + std::to_string(i)}, {"keyword", "bike"}});
    const Ordered report = {{"groupUrl", "https://web.telegram.org/k/#@restart_group"},
                            {"groupName", "Restart group"},
                            {"source", "telegram"},
                            {"status", "monitoring"},
                            {"browser", "firefox"},
                            {"extensionInstanceId", "restart-instance"},
                            {"keywords", {"bike"}},
                            {"recentMatches", matches}};
    // Posting a report for a group the settings do not have yet adds "Restart group"; it is listed
    // before the group saved by command afterwards.
    auto reply = loopback::exchange(port, loopback::request("POST", "/local/v1/source-status",
                                                            {std::string("X-Tallowby-Token: ") + kToken,
                                                             "Content-Type: application/json"},
                                                            kit::json::dump(report)));
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->status, 200) << reply->body;
    ok_value(*first, "save_group", {{"name", "Added group"}, {"url", "https://web.telegram.org/k/#@added_group"}});
    const std::string token = ok_value(*first, "regenerate_token")["pairingToken"].get<std::string>();
    ASSERT_NE(token, kToken);

    // Quit, and start again at once: the new copy waits for the old one.
    first->close_input();
    loopback::Harness second(dir.path());
    ASSERT_TRUE(ready(second));
    // When the second copy reports ready, the first must already have exited, so the second waited
    // for the folder to be let go instead of starting alongside the first.
    EXPECT_TRUE(first->has_exited()) << "the second copy started only once the first had let go";
    EXPECT_EQ(first->wait_exit(), 0);

    const Ordered kept = ok_value(second, "get_config");
    EXPECT_EQ(group_names(kept), (std::vector<std::string>{"Restart group", "Added group"}));
    EXPECT_EQ(kept["pairingToken"], token);
    std::string all;
    // Retried, because the history store may not answer yet right after the ready line.
    ASSERT_TRUE(loopback::eventually([&] {
        auto answer = second.command("query_report_matches", {{"input", Ordered::object()}});
        all = answer ? kit::json::dump(*answer) : "no answer";
        return answer && (*answer)["ok"] == true && (*answer)["value"]["summary"]["all"] == 5;
    })) << all;
    EXPECT_EQ(second.wait_exit(), 0);
}

TEST(FolderLockRealPorts, AKilledCopyFreesTheFolderAtOnceEvenWithAProgramItStartedRunning) {
    loopback::TempDir dir, bin;
    // The "browser" the copy starts goes on running after the copy is killed.
    {
        std::ofstream script(bin.path() / "xdg-open");
        // The script starts a 60-second sleep in the background, writes that sleep's pid to a file
        // next to itself ($0.pid), and exits while the sleep keeps running.
        script << "#!/bin/sh\nsleep 60 &\necho $! > \"$0.pid\"\n";
    }
    fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
    // PATH is changed only around the harness's construction, so the fake launcher is found first
    // by the copy started there, and the test process gets its own PATH back straight after.
    const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.path().string() + ":" + saved_path).c_str(), 1);
    loopback::Harness first(dir.path());
    ::setenv("PATH", saved_path.c_str(), 1);
    ASSERT_TRUE(ready(first));
    ok_value(first, "open_external", {{"url", "https://example.org/"}});
    const fs::path pid_file = bin.path() / "xdg-open.pid";
    // Waits until the script has written the pid, so the background sleep exists before the copy
    // is killed.
    ASSERT_TRUE(loopback::eventually([&] { return !read_file(pid_file).empty(); }));
    const pid_t browser = static_cast<pid_t>(std::stol(read_file(pid_file)));

    // The second copy must come up while the sleep started by the killed copy is still alive, so
    // the folder lock does not wait for that child to exit.
    first.kill_now();
    loopback::Harness second(dir.path());
    const bool started = ready(second);
    ::kill(browser, SIGKILL);
    ASSERT_TRUE(started);
    ok_value(second, "get_config");
    EXPECT_EQ(second.wait_exit(), 0);
}

TEST(FolderLockRealPorts, CopiesOnTwoFoldersRunSideBySide) {
    loopback::TempDir one, two;
    loopback::Harness a(one.path()), b(two.path());
    ASSERT_TRUE(ready(a));
    ASSERT_TRUE(ready(b));
    ok_value(a, "save_group", {{"name", "Group A"}, {"url", "https://web.telegram.org/k/#@group_a"}});
    ok_value(b, "save_group", {{"name", "Group B"}, {"url", "https://web.telegram.org/k/#@group_b"}});
    const Ordered api_a = ok_value(a, "get_runtime_status")["apiServer"];
    const Ordered api_b = ok_value(b, "get_runtime_status")["apiServer"];
    EXPECT_EQ(api_a["running"], true);
    EXPECT_EQ(api_b["running"], true);
    // Each copy binds its own port from the candidates.
    EXPECT_NE(api_a["port"], api_b["port"]);
    EXPECT_EQ(a.wait_exit(), 0);
    EXPECT_EQ(b.wait_exit(), 0);
    // The settings are read from disk after both copies exit, and each folder holds only the group
    // saved through its own copy.
    EXPECT_EQ(group_names(config::load(one.path() / "config.json").config.to_json()),
              std::vector<std::string>{"Group A"});
    EXPECT_EQ(group_names(config::load(two.path() / "config.json").config.to_json()),
              std::vector<std::string>{"Group B"});
}

}  // namespace
