// Another program holding source-history.sqlite (a database browser the user
// opened, say) while the app runs: the harness starts on a locked file, the
// extension reports over real HTTP, and every post the app acknowledged is in
// the database, in order, once the lock is let go.
// Binds the fixed candidate ports, so CTest runs it with the other RealPorts suites.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "lib/setup.hpp"
#include "source_history/db.hpp"
#include "source_history/schema.hpp"
#include "support/loopback.hpp"

namespace {

using kit::json::Ordered;
namespace db = source_history::db;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// A second connection to the file, as another program would hold it.
class OtherProgram {
public:
    explicit OtherProgram(const std::filesystem::path& path) : conn_(*db::Connection::open(path)) {
        (void)conn_.set_busy_timeout(10'000);
    }
    bool lock() { return conn_.exec("BEGIN EXCLUSIVE").has_value(); }
    bool release() { return conn_.exec("ROLLBACK").has_value(); }
    // "text seen_count" of every saved match, in the order the rows were first written.
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        auto st = conn_.prepare("SELECT text || ' ' || seen_count FROM source_history_items ORDER BY rowid");
        while (st && st->step().value_or(false)) out.push_back(st->column_text(0));
        return out;
    }

private:
    db::Connection conn_;
};

class HistoryLockRealPorts : public ::testing::Test {
protected:
    void SetUp() override {
        config::Config settings;
        settings.pairing_token = kToken;
        ASSERT_TRUE(config::save(dir.path() / "config.json", settings));
        // The store of an earlier run.
        ASSERT_TRUE(source_history::open_database(db_path(), 1'800'000'000'000ULL).has_value());
        other.emplace(db_path());
    }
    std::filesystem::path db_path() const { return dir.path() / "source-history.sqlite"; }

    void start_harness() {
        harness.emplace(dir.path());
        ASSERT_TRUE(harness->running());
        auto ready = harness->next();
        ASSERT_TRUE(ready && (*ready)["ready"] == true);
        auto status = harness->command("get_runtime_status");
        ASSERT_TRUE(status && (*status)["ok"] == true);
        ASSERT_EQ((*status)["value"]["apiServer"]["running"], true);
        port = (*status)["value"]["apiServer"]["port"].get<std::uint16_t>();
    }

    // Report `n` sees the post every report sees, with the text of this
    // report, and a post of its own.
    void report(int n) {
        Ordered matches = Ordered::array();
        matches.push_back({{"id", "post-0"}, {"text", "version " + std::to_string(n)}, {"keyword", "bike"}});
        matches.push_back({{"id", "post-" + std::to_string(n)}, {"text", "own " + std::to_string(n)}, {"keyword", "bike"}});
        Ordered body = {{"groupUrl", "https://web.telegram.org/k/#@lock_test_group"},
                        {"groupName", "Lock test group"},
                        {"source", "telegram"},
                        {"status", "monitoring"},
                        {"browser", "firefox"},
                        {"extensionInstanceId", "lock-instance-1"},
                        {"keywords", {"bike"}},
                        {"recentMatches", std::move(matches)}};
        auto reply = loopback::exchange(port, loopback::request("POST", "/local/v1/source-status",
                                                                {std::string("X-Tallowby-Token: ") + kToken,
                                                                 "Content-Type: application/json"},
                                                                kit::json::dump(body)));
        ASSERT_TRUE(reply.has_value());
        ASSERT_EQ(reply->status, 200) << reply->body;
        EXPECT_EQ(reply->json()["matchedSlot"], 1);
    }

    // The saved matches as the page's report query answers them: the count, or the error.
    std::string queried() {
        auto answer = harness->command("query_report_matches", {{"input", Ordered::object()}});
        if (!answer) return "<no answer>";
        if ((*answer)["ok"] != true) return (*answer)["error"].get<std::string>();
        return std::to_string((*answer)["value"]["summary"]["all"].get<int>());
    }

    // What the rows must be once reports 1..n are written.
    static std::vector<std::string> written_through(int n) {
        std::vector<std::string> rows = {"version " + std::to_string(n) + " " + std::to_string(n)};
        for (int i = 1; i <= n; ++i) rows.push_back("own " + std::to_string(i) + " 1");
        return rows;
    }

    loopback::TempDir dir;
    std::optional<OtherProgram> other;
    std::optional<loopback::Harness> harness;
    std::uint16_t port = 0;
};

TEST_F(HistoryLockRealPorts, ALockedFileLosesNoAcknowledgedPost) {
    // Locked across the start: reports are acknowledged, the page hears "not ready".
    ASSERT_TRUE(other->lock());
    const auto started = std::chrono::steady_clock::now();
    start_harness();
    for (int n = 1; n <= 3; ++n) report(n);
    EXPECT_EQ(queried(), "Source history is not ready.");
    std::this_thread::sleep_until(started + std::chrono::milliseconds(1500));
    ASSERT_TRUE(other->release());
    EXPECT_TRUE(loopback::eventually([&] { return queried() == "4"; }, 20'000)) << queried();
    EXPECT_EQ(other->rows(), written_through(3));

    // Locked while running: a burst of reports waits behind the lock, in order.
    ASSERT_TRUE(other->lock());
    for (int n = 4; n <= 8; ++n) report(n);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(other->release());
    EXPECT_TRUE(loopback::eventually([&] { return other->rows().size() == 9; }, 20'000));
    EXPECT_EQ(other->rows(), written_through(8));
    EXPECT_EQ(queried(), "9");

    // Quitting while the file is locked waits no longer than the quit's limit
    // (with room for a loaded machine) and leaves nothing half-written.
    ASSERT_TRUE(other->lock());
    report(9);
    const auto quit = std::chrono::steady_clock::now();
    EXPECT_EQ(harness->wait_exit(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - quit, lib::kQuitHistoryLimit + std::chrono::seconds(3));
    ASSERT_TRUE(other->release());
    EXPECT_EQ(other->rows(), written_through(8));
}

}  // namespace
