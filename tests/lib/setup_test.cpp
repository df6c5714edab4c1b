// The setup step and the API-server commands, with candidate ports chosen by
// the test (system-chosen or occupied ones), through the dispatcher.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <sstream>

#include "config/config.hpp"
#include "lib/setup.hpp"
#include "platform/clock.hpp"
#include "source_history/db.hpp"
#include "source_history/ingest.hpp"
#include "source_history/manager.hpp"
#include "support/loopback.hpp"

namespace {

using kit::json::Ordered;

// A missing file gives an empty string, which the parse in saved_config then reports as a failure.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Creates the parent folders first, so tests can write into folders that do not exist yet.
void write_file(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A settings file that cannot be parsed is recorded as a non-fatal failure and read as a default
// Config, so the test goes on to its other checks.
config::Config saved_config(const std::filesystem::path& dir) {
    auto parsed = config::Config::parse(read_file(dir / "config.json"));
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error());
    return parsed.value_or(config::Config{});
}

// The candidates vector is read each time the server starts, not only in set_up, so a test can
// change it before set_api_port or restart_api_server to steer the next bind.
class SetupTest : public ::testing::Test {
protected:
    loopback::TempDir tmp;
    platform::RecordingEventSink events;
    platform::MemorySecretStore secrets;
    // The ports the next start tries; 0 lets the system choose a free one.
    std::vector<std::uint16_t> candidates{0};
    std::unique_ptr<lib::App> app;

    // Takes the folder as a parameter so tests can start in nested new folders or start twice in
    // the same one.
    void set_up(const std::filesystem::path& dir) {
        lib::SetupOptions options;
        // The lambda captures this, so later changes to candidates reach restarts triggered by
        // commands.
        options.port_candidates = [this](std::uint16_t) { return candidates; };
        auto made = lib::app_setup(dir, events, secrets, options);
        ASSERT_TRUE(made.has_value()) << made.error();
        app = std::move(*made);
    }
    Ordered status() {
        auto snapshot = app->dispatcher->call("get_runtime_status", Ordered::object());
        EXPECT_TRUE(snapshot.has_value());
        // If the status call fails, the check fails and an empty object stands in, so indexing
        // apiServer still works.
        return snapshot.value_or(Ordered::object())["apiServer"];
    }
    lib::CommandResult call(const std::string& name, Ordered args = Ordered::object()) {
        return app->dispatcher->call(name, std::move(args));
    }
};

// The folder is three levels below one that exists, so setup has to create the whole path before
// it writes config.json.
TEST_F(SetupTest, FirstRunCreatesTheFolderAndSettingsAndRecordsTheBoundPort) {
    const auto dir = tmp.path() / "not" / "there" / "yet";
    set_up(dir);
    ASSERT_TRUE(std::filesystem::exists(dir / "config.json"));
    const Ordered api = status();
    EXPECT_EQ(api["running"], true);
    EXPECT_TRUE(api["error"].is_null());
    const auto bound = api["port"].get<std::uint16_t>();
    EXPECT_EQ(saved_config(dir).api_port, bound) << "a bound port other than apiPort is written back";
    EXPECT_TRUE(events.events().empty()) << "no event at start-up";
    const config::Config saved = saved_config(dir);
    // A new settings file gets a 32-character pairing token.
    EXPECT_EQ(saved.pairing_token.size(), 32u);
    // Start-up does not create ai-learning.json.
    EXPECT_FALSE(std::filesystem::exists(dir / "ai-learning.json"));
}

TEST_F(SetupTest, StartsTheSourceHistoryStoreOnItsFileInTheFolder) {
    const auto dir = tmp.path() / "history";
    set_up(dir);
    ASSERT_NE(app->source_history, nullptr) << "the store is started before the server and the commands";
    // Opening the store happens on its worker, so readiness is polled with a 30-second limit.
    EXPECT_TRUE(loopback::eventually([&] {
        return app->source_history->readiness() == source_history::Readiness::Ready;
    }, 30'000));
    EXPECT_TRUE(std::filesystem::exists(dir / "source-history.sqlite"));
}

// The quit path of both front ends: the batches already queued are written
// before the process ends, for no longer than the limit.
TEST_F(SetupTest, QuittingWritesTheQueuedReportsWithinItsLimit) {
    set_up(tmp.path());
    ASSERT_TRUE(loopback::eventually([&] {
        return app->source_history->readiness() == source_history::Readiness::Ready;
    }, 30'000));
    const auto& history = *app->source_history;
    // The ASSERTs inside this lambda return only from the lambda, not from the test.
    auto submit = [&](const char* id) {
        auto batch = source_history::SourceHistoryIngestBatch::from_recent_matches(
            "telegram", "g_1", 1, Ordered::array({Ordered{{"id", id}, {"text", "Two rooms"}}}));
        ASSERT_TRUE(batch.has_value());
        ASSERT_TRUE(history.submit_ingest(std::move(*batch)));
    };
    // Read through a connection of our own: the rows are on disk, not only queued.
    auto stored = [&]() -> std::int64_t {
        auto c = source_history::db::Connection::open(tmp.path() / "source-history.sqlite");
        if (!c) return -1;
        auto count = c->prepare("SELECT COUNT(*) FROM source_history_items");
        if (!count || !count->step().value_or(false)) return -1;
        return count->column_int(0);
    };

    // A store that is slow for a moment is waited for.
    history.hold_worker_for_test(true);
    for (const char* id : {"post-1", "post-2"}) submit(id);
    // The worker is released after 50 ms, while finish_history is still waiting within its
    // 20-second limit.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        history.hold_worker_for_test(false);
    });
    // finish_history blocks until the queued batches are written or the limit runs out.
    app->finish_history(std::chrono::seconds(20));
    // The thread is joined before counting, so the worker is no longer held when the rows are
    // read.
    release.join();
    EXPECT_EQ(stored(), 2);

    // A stuck store holds quit up only so long; what it had not written is dropped.
    history.hold_worker_for_test(true);
    submit("post-3");
    const auto started = std::chrono::steady_clock::now();
    app->finish_history(std::chrono::milliseconds(100));
    // The 5-second bound allows for slow machines and still shows that quit did not wait for the
    // held worker.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << "a stuck store holds quit up only so long";
    history.hold_worker_for_test(false);
    // The count stays at 2 even after the worker is released: the batch that was not written by
    // the limit is not written later either.
    EXPECT_EQ(stored(), 2);
}

TEST_F(SetupTest, AllCandidatesBusyLeavesTheServerDownAndTheSettingsAlone) {
    // Each holder keeps a system-chosen port busy, and those two ports are the only candidates.
    loopback::PortHolder a, b;
    candidates = {a.port(), b.port()};
    config::Config c;
    c.pairing_token = "0123456789abcdef0123456789abcdef";
    c.api_port = 18000;
    // The pre-written settings set api_port to 18000, which is not among the candidates.
    write_file(tmp.path() / "config.json", c.serialize_pretty());
    set_up(tmp.path());
    const Ordered api = status();
    EXPECT_EQ(api["running"], false);
    // While the server is down, the status shows the configured port, and the file keeps it.
    EXPECT_EQ(api["port"], 18000);
    EXPECT_EQ(api["error"].get<std::string>().rfind("Could not start the local Helper API on ports ", 0), 0u);
    EXPECT_EQ(saved_config(tmp.path()).api_port, 18000);
    // The lock on the server slot succeeds, and the optional inside it is empty: no server object
    // exists.
    auto guard = app->server_slot->handle.lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_FALSE((**guard).has_value());
}

TEST_F(SetupTest, AnUnreadableSettingsFileIsKeptBesideTheRepairedOne) {
    // The manual clock stands at 1'700'000'000'123 ms, and that number becomes the suffix of the
    // kept file's name.
    platform::ManualClock clock{1'700'000'000'123ULL};
    platform::ScopedClock use_clock{clock};
    const std::string broken = "{\"theme\": \"day\", \"groups\": [ truncated";
    write_file(tmp.path() / "config.json", broken);
    set_up(tmp.path());
    const auto kept = tmp.path() / "config.json.unreadable-1700000000123";
    ASSERT_TRUE(std::filesystem::exists(kept));
    EXPECT_EQ(read_file(kept), broken);
    // The settings written back after the repair use the default theme, night.
    EXPECT_EQ(saved_config(tmp.path()).theme, "night") << "the written-back file holds the repaired defaults";

    // A readable file is never moved.
    app.reset();
    set_up(tmp.path());
    std::size_t kept_files = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
        kept_files += e.path().filename().string().find(".unreadable-") != std::string::npos ? 1 : 0;
    // The second start reads the repaired file and sets nothing aside, so there is still just one
    // kept file.
    EXPECT_EQ(kept_files, 1u);
}

// A settings file edited by hand, with half an emoji written as an escape,
// is read with its groups (the half as U+FFFD), not set aside.
TEST_F(SetupTest, HalfAnEmojiInTheSettingsFileCostsNothingElse) {
    config::Config settings;
    settings.groups.push_back(config::Group{"g-1", "Cut CUT_HERE", "https://t.me/cut_group", std::nullopt,
                                            std::nullopt, 1'700'000'000'000ULL});
    settings.groups.push_back(config::Group{"g-2", "Whole group", "https://t.me/whole_group", std::nullopt,
                                            std::nullopt, 1'700'000'000'000ULL});
    std::string text = settings.serialize_pretty();
    const auto at = text.find("CUT_HERE");
    ASSERT_NE(at, std::string::npos);
    // Replaces the eight characters of CUT_HERE with the escape for a lone high surrogate, which
    // the reader turns into U+FFFD.
    text.replace(at, 8, R"(\ud83d)");
    write_file(tmp.path() / "config.json", text);
    set_up(tmp.path());
    for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
        EXPECT_EQ(e.path().filename().string().find(".unreadable-"), std::string::npos) << e.path();
    const config::Config saved = saved_config(tmp.path());
    ASSERT_EQ(saved.groups.size(), 2u);
    // The three bytes EF BF BD are the UTF-8 encoding of U+FFFD.
    EXPECT_EQ(saved.groups[0].name, "Cut \xEF\xBF\xBD");
    EXPECT_EQ(saved.groups[1].name, "Whole group");
    auto listed = call("get_config");
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ((*listed)["groups"].size(), 2u);
}

TEST_F(SetupTest, SetApiPortRestartsOnTheCandidatesAndSavesTheBoundPort) {
    set_up(tmp.path());
    const auto first = status()["port"].get<std::uint16_t>();

    // Ports below 1024 are refused with a sentence; 70000 is refused because it is above the
    // largest port number, 65535.
    auto low = call("set_api_port", {{"port", 1023}});
    ASSERT_FALSE(low.has_value());
    EXPECT_EQ(low.error(), "Pick a port of 1024 or higher.");
    EXPECT_FALSE(call("set_api_port", {{"port", 70000}}).has_value());

    events.clear();
    // The requested 18000 is not a candidate; the server binds a system-chosen port, and that
    // bound port is what is saved and returned.
    auto moved = call("set_api_port", {{"port", 18000}});
    ASSERT_TRUE(moved.has_value()) << moved.error();
    const auto bound = status()["port"].get<std::uint16_t>();
    EXPECT_EQ((*moved)["apiPort"], bound);
    EXPECT_EQ(saved_config(tmp.path()).api_port, bound);
    // The server restarts first and the settings are saved second, so the two events arrive in
    // that order.
    EXPECT_EQ(events.names(), (std::vector<std::string>{"api-server-status", "config-changed"}));
    // The old port is checked only if it differs from the new one, since the system may hand out
    // the same port again.
    if (first != bound) {
        EXPECT_FALSE(loopback::exchange(first, loopback::request("GET", "/local/v1/pair/x")).has_value())
            << "the old server is stopped";
    }

    // Every candidate taken: the command succeeds, the status tells.
    loopback::PortHolder a, b;
    candidates = {a.port(), b.port()};
    events.clear();
    // With both candidates held the command still succeeds; its reply keeps the previous bound
    // port, while the status shows the requested 18001 and running false.
    auto failed = call("set_api_port", {{"port", 18001}});
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ((*failed)["apiPort"], bound) << "settings unchanged";
    const Ordered api = status();
    EXPECT_EQ(api["running"], false);
    EXPECT_EQ(api["port"], 18001);
    EXPECT_EQ(events.names(), (std::vector<std::string>{"api-server-status", "config-changed"}));

    // Restart on free ports again: null, only the server status event.
    candidates = {0};
    events.clear();
    auto restarted = call("restart_api_server");
    ASSERT_TRUE(restarted.has_value());
    EXPECT_TRUE(restarted->is_null());
    EXPECT_EQ(status()["running"], true);
    EXPECT_EQ(events.names(), std::vector<std::string>{"api-server-status"});
    EXPECT_EQ(saved_config(tmp.path()).api_port, status()["port"].get<std::uint16_t>());
}

// The server is restarted before the settings are saved: when the save fails,
// the status and its event tell what really runs, the settings keep their port
// in memory, and the command answers the save's sentence.
TEST_F(SetupTest, ServerRestartsWithAnUnwritableSettingsFile) {
    set_up(tmp.path());
    const auto blocker = tmp.path() / "blocker";
    const auto blocked = blocker / "config.json";
    // A plain file named blocker means blocker/config.json cannot be created; saving a default
    // Config there gives the exact sentence the commands are expected to return.
    write_file(blocker, "x");
    const std::string save_error = config::save(blocked, config::Config{}).error();
    // A configured port the system never hands out for port 0, so every restart saves.
    const std::uint16_t configured = 1024;
    {
        // The path and the in-memory port are changed while the shared lock is held; the block
        // ends the lock before any command runs.
        auto guard = app->shared->lock();
        (**guard).config_path = blocked;
        (**guard).config.api_port = configured;
    }
    // Reads the port held in the in-memory settings, not the one in the file.
    auto live_port = [&] { return (**app->shared->lock()).config.api_port; };

    for (const char* command : {"set_api_port", "restart_api_server"}) {
        SCOPED_TRACE(command);
        events.clear();
        // set_api_port gets a port argument; restart_api_server is called without one.
        const auto failed = std::string(command) == "set_api_port" ? call(command, {{"port", 18000}}) : call(command);
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error(), save_error);
        const Ordered api = status();
        EXPECT_EQ(api["running"], true);
        const auto running = api["port"].get<std::uint16_t>();
        // The in-memory settings keep the configured 1024 although the new server runs on another
        // port, because the save failed.
        EXPECT_EQ(live_port(), configured);
        EXPECT_EQ(events.names(), std::vector<std::string>{"api-server-status"});
        const std::string token = saved_config(tmp.path()).pairing_token;
        // A health request with the current token that answers 200 shows the restarted server is
        // live on the reported port.
        auto health = loopback::exchange(running, loopback::request("GET", "/local/v1/health", {"X-Tallowby-Token: " + token}));
        ASSERT_TRUE(health.has_value());
        EXPECT_EQ(health->status, 200) << "the new server runs";
    }

    // With the blocking file gone, the next save succeeds, sends both events, and updates memory
    // and the file to the bound port.
    std::filesystem::remove(blocker);
    events.clear();
    auto moved = call("set_api_port", {{"port", 18000}});
    ASSERT_TRUE(moved.has_value()) << moved.error();
    const auto bound = status()["port"].get<std::uint16_t>();
    EXPECT_EQ(live_port(), bound);
    EXPECT_EQ((*moved)["apiPort"], bound);
    EXPECT_EQ(config::load(blocked).config.api_port, bound);
    EXPECT_EQ(events.names(), (std::vector<std::string>{"api-server-status", "config-changed"}));
}

TEST_F(SetupTest, RegenerateTokenTakesEffectAtOnce) {
    set_up(tmp.path());
    const auto port = status()["port"].get<std::uint16_t>();
    const std::string before = saved_config(tmp.path()).pairing_token;
    auto health = [&](const std::string& token) {
        auto r = loopback::exchange(port, loopback::request("GET", "/local/v1/health", {"X-Tallowby-Token: " + token}));
        return r ? r->status : 0;
    };
    EXPECT_EQ(health(before), 200);

    events.clear();
    // Two regenerations in a row must give two different tokens, each saved and each announced by
    // a config-changed event.
    auto first = call("regenerate_token");
    auto second = call("regenerate_token");
    ASSERT_TRUE(first && second);
    const std::string t1 = (*first)["pairingToken"], t2 = (*second)["pairingToken"];
    EXPECT_NE(t1, before);
    EXPECT_NE(t1, t2);
    EXPECT_EQ(t2.size(), 32u);
    // The token contains only lowercase hexadecimal digits.
    EXPECT_EQ(t2.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(saved_config(tmp.path()).pairing_token, t2);
    EXPECT_EQ(events.names(), (std::vector<std::string>{"config-changed", "config-changed"}));
    // The running server refuses the replaced token at once, without a restart.
    EXPECT_EQ(health(t1), 401);
    EXPECT_EQ(health(t2), 200);
}

}  // namespace
