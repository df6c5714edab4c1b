// A soak of the report road on loopback: 18 windows report for 20 seconds while
// the same clients send malformed, oversized and deeply nested bodies, bodies
// that are not UTF-8, and wrong tokens. Afterwards the server still answers, the
// state lock is not poisoned, and every post of a valid report is stored once
// (posts dropped while the history queue was full are replayed at the end, as
// a live window resends them).
// Bounded in time and count; CTest labels it "soak".
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include <httplib.h>

#include "platform/event_sink.hpp"
#include "platform/ids.hpp"
#include "platform/secret_store.hpp"
#include "server/server.hpp"
#include "source_history/manager.hpp"
#include "state/app_state.hpp"

namespace {

using kit::json::Ordered;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 18;
constexpr auto kDuration = std::chrono::seconds(20);
constexpr int kMaxCycles = 400;  // per client, whatever the time
constexpr int kWindow = 20;      // posts repeated in each report, as a live window does
constexpr const char* kToken = "soak-token-0123456789abcdef012345";

class CountingSink final : public platform::EventSink {
public:
    void emit(std::string_view, std::string) override { count.fetch_add(1); }
    std::atomic<std::uint64_t> count{0};
};

std::string group_url(int c) { return "https://web.telegram.org/k/#@soak_group_" + std::to_string(c); }
std::string group_id(int c) { return "g_soak" + std::to_string(c); }
std::string post_id(int c, int n) { return "soak-" + std::to_string(c) + "-" + std::to_string(n); }

// A report of client c whose window ends with post `last` (posts 0..last exist).
std::string valid_report(int c, int last) {
    Ordered matches = Ordered::array();
    for (int n = std::max(0, last - kWindow + 1); n <= last; ++n)
        matches.push_back({{"id", post_id(c, n)},
                           {"text", "Soak post " + std::to_string(n) + " of window " + std::to_string(c) +
                                        ": a bicycle for sale, good condition \xE2\x80\x94 pick-up only."},
                           {"keyword", "bicycle"}});
    Ordered body = {{"slot", c + 1},
                    {"groupUrl", group_url(c)},
                    {"status", "active"},
                    {"browser", "chrome"},
                    {"extensionInstanceId", "soak-instance-" + std::to_string(c)},
                    {"keywords", {"bicycle"}},
                    {"metrics", {{"matchCount", last + 1}}},
                    {"readerHealth", {{"readerState", "reading"}, {"messagesSeenCount", last}}},
                    {"recentMatches", std::move(matches)}};
    return kit::json::dump(body);
}

struct Probe {
    std::string body;
    bool good_token = true;
    int expected_status;
};

// The hostile requests each client sends between its reports.
std::vector<Probe> hostile_probes(int c) {
    std::vector<Probe> probes;
    probes.push_back({"{\"groupUrl\":\"" + group_url(c) + "\",\"recentMatches\":[{\"id\":", true, 400});  // cut short
    probes.push_back({std::string(300, '[') + std::string(300, ']'), true, 400});                       // too deep
    probes.push_back({"{\"metrics\":" + std::string(70'000, ' ') + "1}", true, 400});                  // too large
    probes.push_back({std::string("{\"groupUrl\":\"\xff\xfe\"}"), true, 400});                          // not UTF-8
    probes.push_back({valid_report(c, 0), false, 401});                                                  // wrong token
    probes.push_back({R"({"source":"friendster"})", true, 400});
    // Accepted but odd: deep (within limits) diagnostics, duplicate keys, wrong forms.
    std::string nested = "{\"groupUrl\":\"" + group_url(c) + "\",\"status\":\"active\",\"diagnosticsSummary\":";
    for (int i = 0; i < 100; ++i) nested += "{\"a\":";
    nested += "1";
    for (int i = 0; i < 100; ++i) nested += "}";
    nested += "}";
    probes.push_back({nested, true, 200});
    probes.push_back({R"({"slot":"1","slot":1e300,"tabId":-5,"keywords":"x","recentMatches":{"id":1}})", true, 200});
    return probes;
}

long long count_rows(const std::filesystem::path& db, const char* sql) {
    sqlite3* conn = nullptr;
    long long n = -1;
    if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(conn, 5000);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(conn, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
            n = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
    }
    sqlite3_close(conn);
    return n;
}

TEST(ReportRoadSoak, ValidReportsSurviveHostileTraffic) {
    const auto dir = std::filesystem::temp_directory_path() / ("deskwright-soak-" + platform::random_hex(8));
    std::filesystem::create_directories(dir);
    config::Config settings;
    settings.pairing_token = kToken;
    for (int c = 0; c < kClients; ++c) {
        config::Group g;
        g.id = group_id(c);
        g.name = "Soak " + std::to_string(c);
        g.url = group_url(c);
        g.source = config::GroupSource::telegram();
        g.browser = config::Browser::Chrome;
        settings.groups.push_back(g);
        settings.slots.push_back(config::SlotAssign{static_cast<std::uint8_t>(c + 1), g.id, false});
    }
    CountingSink sink;
    platform::MemorySecretStore secrets;
    auto shared = state::make_shared_state(dir / "config.json", dir / "ai-learning.json", settings);
    const auto db = dir / "source-history.sqlite";
    auto history = std::make_shared<source_history::SourceHistoryManager>(source_history::SourceHistoryManager::start(db));
    for (int i = 0; i < 1000 && history->readiness() == source_history::Readiness::Opening; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(history->readiness(), source_history::Readiness::Ready);
    server::Context ctx{platform::AppHandle{sink, secrets}, shared, history, server::kDefaultMaxConnections, {}};
    auto started = server::start(ctx, 0);
    ASSERT_TRUE(started) << started.error();
    const std::uint16_t port = started->port;

    std::vector<int> posts(kClients, 0);          // posts made by each client
    std::vector<int> wrong_answers(kClients, 0);  // answers other than expected
    std::vector<int> failed_valid(kClients, 0);
    std::vector<std::string> first_wrong(kClients);
    const auto deadline = Clock::now() + kDuration;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            client.set_tcp_nodelay(true);
            client.set_read_timeout(30, 0);
            const httplib::Headers good{{"X-Tallowby-Token", kToken}};
            const httplib::Headers bad{{"X-Tallowby-Token", "not-the-token"}};
            const auto probes = hostile_probes(c);
            auto send = [&](const std::string& body, const httplib::Headers& h) {
                auto res = client.Post("/local/v1/source-status", h, body, "application/json");
                return res ? res->status : -1;
            };
            int last = -1;
            for (int cycle = 0; cycle < kMaxCycles && Clock::now() < deadline; ++cycle) {
                ++last;
                if (send(valid_report(c, last), good) != 200) ++failed_valid[c];
                const Probe& p = probes[static_cast<std::size_t>(cycle) % probes.size()];
                const int status = send(p.body, p.good_token ? good : bad);
                if (status != p.expected_status) {
                    if (wrong_answers[c]++ == 0)
                        first_wrong[c] = "probe " + std::to_string(cycle % probes.size()) + " answered " +
                                         std::to_string(status);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            // A few more reports of the final window, as a window that stays open sends them.
            for (int i = 0; i < 5; ++i) {
                if (send(valid_report(c, last), good) != 200) ++failed_valid[c];
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            posts[c] = last + 1;
        });
    }
    for (auto& t : clients) t.join();

    for (int c = 0; c < kClients; ++c) {
        EXPECT_EQ(failed_valid[c], 0) << "client " << c;
        EXPECT_EQ(wrong_answers[c], 0) << "client " << c << ": " << first_wrong[c];
    }

    // The server still answers and the state lock is healthy.
    httplib::Client probe("127.0.0.1", port);
    auto health = probe.Get("/local/v1/health", httplib::Headers{{"X-Tallowby-Token", kToken}});
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_FALSE(shared->is_poisoned());
    {
        auto guard = shared->lock();
        ASSERT_TRUE(guard);
        EXPECT_EQ((*guard)->config.groups.size(), static_cast<std::size_t>(kClients));  // nothing adopted
        EXPECT_EQ((*guard)->runtime.heartbeats.size(), static_cast<std::size_t>(kClients));
    }
    EXPECT_GT(sink.count.load(), 0u);

    // Under load the history queue (64 messages) may refuse a batch, by design; a
    // live window resends its recent posts with every report, so replay each
    // client's posts once more, calmly, waiting for the store between clients.
    {
        // A request through the same queue returns once every batch before it is stored.
        const auto drain = [&] {
            const auto until = Clock::now() + std::chrono::seconds(60);
            while (!history->list_candidate_review_intents(std::nullopt, 1).has_value() && Clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        };
        drain();
        httplib::Client replay("127.0.0.1", port);
        const httplib::Headers good{{"X-Tallowby-Token", kToken}};
        for (int c = 0; c < kClients; ++c) {
            for (int last = posts[c] - 1; last >= 0; last -= kWindow) {
                auto res = replay.Post("/local/v1/source-status", good, valid_report(c, last), "application/json");
                ASSERT_TRUE(res);
                ASSERT_EQ(res->status, 200);
            }
            drain();
        }
    }

    // Every post of a valid report is stored exactly once.
    long long expected = 0;
    for (int n : posts) expected += n;
    ASSERT_GT(expected, 0);
    const auto count_all = [&] { return count_rows(db, "SELECT COUNT(*) FROM source_history_items"); };
    const auto settle = Clock::now() + std::chrono::seconds(60);
    while (count_all() < expected && Clock::now() < settle) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(count_all(), expected);
    for (int c = 0; c < kClients; ++c) {
        const std::string sql = "SELECT COUNT(DISTINCT dedupe_key) FROM source_history_items WHERE group_id = '" +
                                group_id(c) + "' AND slot = " + std::to_string(c + 1);
        EXPECT_EQ(count_rows(db, sql.c_str()), posts[c]) << "client " << c;
    }

    started->handle.shutdown();
    history.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
