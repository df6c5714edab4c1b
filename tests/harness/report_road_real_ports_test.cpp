// The report road end to end: the harness runs the real setup, the extension
// reports over real HTTP, and the settings file, the events and the history
// database show what a report leaves behind.
// Binds the fixed candidate ports, so CTest runs it with the other RealPorts suites.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <set>
#include <string>

#include "config/config.hpp"
#include "support/loopback.hpp"

namespace {

using kit::json::Ordered;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
const std::string kAdoptedUrl = "https://web.telegram.org/k/#@road_test_group";

struct Rows {
    long long count = 0;
    long long max_seen = 0;
    bool readable = false;  // the table exists
};

// Counts the stored posts of a group, reading the database file directly.
Rows stored_rows(const std::filesystem::path& db, const std::string& group_id) {
    Rows rows;
    if (!std::filesystem::exists(db)) return rows;
    sqlite3* conn = nullptr;
    if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(conn);
        return rows;
    }
    sqlite3_busy_timeout(conn, 2000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn, "SELECT COUNT(*), COALESCE(MAX(seen_count), 0) FROM source_history_items WHERE group_id = ?1",
                           -1, &stmt, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(stmt, 1, group_id.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(stmt) == SQLITE_ROW) {
            rows.readable = true;
            rows.count = sqlite3_column_int64(stmt, 0);
            rows.max_seen = sqlite3_column_int64(stmt, 1);
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(conn);
    return rows;
}

// The texts of a group's stored posts, in byte order.
std::set<std::string> stored_texts(const std::filesystem::path& db, const std::string& group_id) {
    std::set<std::string> texts;
    sqlite3* conn = nullptr;
    if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(conn, 2000);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(conn, "SELECT text FROM source_history_items WHERE group_id = ?1", -1, &stmt,
                               nullptr) == SQLITE_OK) {
            sqlite3_bind_text(stmt, 1, group_id.c_str(), -1, SQLITE_TRANSIENT);
            while (sqlite3_step(stmt) == SQLITE_ROW)
                texts.insert(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(conn);
    return texts;
}

class ReportRoadRealPorts : public ::testing::Test {
protected:
    void SetUp() override {
        config::Config settings;
        settings.pairing_token = kToken;
        ASSERT_TRUE(config::save(dir.path() / "config.json", settings));
        harness.emplace(dir.path());
        ASSERT_TRUE(harness->running());
        auto ready = harness->next();
        ASSERT_TRUE(ready && (*ready)["ready"] == true);
        auto status = harness->command("get_runtime_status");
        ASSERT_TRUE(status && (*status)["ok"] == true);
        ASSERT_EQ((*status)["value"]["apiServer"]["running"], true);
        port = (*status)["value"]["apiServer"]["port"].get<std::uint16_t>();
        // The store opens on its own thread; a batch that arrives before it is
        // ready is dropped by design, so the test waits for its table.
        ASSERT_TRUE(loopback::eventually([&] { return stored_rows(db(), "").readable; }));
    }
    std::filesystem::path db() const { return dir.path() / "source-history.sqlite"; }

    std::optional<loopback::Reply> post(const Ordered& body, const char* path = "/local/v1/source-status") {
        return post_text(kit::json::dump(body), path);
    }
    std::optional<loopback::Reply> post_text(const std::string& body, const char* path = "/local/v1/source-status") {
        return loopback::exchange(port, loopback::request("POST", path,
                                                          {std::string("X-Tallowby-Token: ") + kToken,
                                                           "Content-Type: application/json"},
                                                          body));
    }
    static Ordered report(std::string status, bool force = false) {
        Ordered matches = Ordered::array();
        for (int i = 0; i < 3; ++i)
            matches.push_back({{"id", "post-" + std::to_string(i)}, {"text", "Road bike number " + std::to_string(i)},
                               {"keyword", "bike"}});
        Ordered body = {{"groupUrl", kAdoptedUrl},  {"groupName", "Road test group"},
                        {"source", "telegram"},     {"status", std::move(status)},
                        {"browser", "firefox"},     {"extensionInstanceId", "road-instance-1"},
                        {"keywords", {"bike"}},     {"recentMatches", std::move(matches)}};
        if (force) body["forceAdd"] = true;
        return body;
    }
    // Names of the events written since the last call, in order.
    std::vector<std::string> events_since() {
        std::vector<std::string> names;
        while (auto line = harness->next(300)) harness->skipped.push_back(*line);
        for (const auto& l : harness->skipped)
            if (l.is_object() && l.contains("event")) names.push_back(l["event"].get<std::string>());
        harness->skipped.clear();
        return names;
    }
    config::Config settings_file() { return config::load(dir.path() / "config.json").config; }

    loopback::TempDir dir;
    std::optional<loopback::Harness> harness;
    std::uint16_t port = 0;
};

TEST_F(ReportRoadRealPorts, AdoptionHistoryRemovalAndForcedReadoption) {
    events_since();

    // An unknown Telegram group that confirms monitoring is adopted into the lowest free slot.
    auto reply = post(report("monitoring"));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(reply->json()["matchedSlot"], 1);
    EXPECT_EQ(events_since(), (std::vector<std::string>{"config-changed", "runtime-status"}));
    auto settings = settings_file();
    ASSERT_EQ(settings.groups.size(), 1u);
    const std::string first_id = settings.groups[0].id;
    EXPECT_EQ(settings.groups[0].url, kAdoptedUrl);
    EXPECT_EQ(settings.groups[0].name, "Road test group");
    EXPECT_EQ(settings.groups[0].browser, config::Browser::Firefox);
    ASSERT_EQ(settings.slots.size(), 1u);
    EXPECT_EQ(settings.slots[0].slot, 1);

    // Its recent matches reach the database without the answer waiting for them
    // (normally within milliseconds; the bound is generous for loaded machines).
    ASSERT_TRUE(loopback::eventually([&] { return stored_rows(db(), first_id).count == 3; }, 5'000));
    EXPECT_EQ(stored_rows(db(), first_id).max_seen, 1);

    // A repeat sighting raises the seen count.
    reply = post(report("monitoring"));
    ASSERT_TRUE(reply && reply->status == 200);
    EXPECT_EQ(events_since(), (std::vector<std::string>{"runtime-status"}));
    ASSERT_TRUE(loopback::eventually([&] { return stored_rows(db(), first_id).max_seen == 2; }, 5'000));
    EXPECT_EQ(stored_rows(db(), first_id).count, 3);

    // Removed: the extension is told to stop, and the window is silenced.
    auto removed = harness->command("remove_group", {{"id", first_id}});
    ASSERT_TRUE(removed && (*removed)["ok"] == true) << kit::json::dump(*removed);

    // A Facebook report answers unsupported and claims nothing (the stop command stays queued).
    Ordered facebook = report("monitoring");
    facebook["source"] = "facebook";
    reply = post(facebook);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, R"({"commands":[],"matchedSlot":null,"ok":true,"unsupportedSource":true})");
    Ordered unknown = report("monitoring");
    unknown["source"] = "myspace";
    reply = post(unknown);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, R"({"error":"unknown source"})");

    // Within the ignore window a report leaves no trace, but it collects the stop command.
    events_since();
    reply = post(report("monitoring"));
    ASSERT_TRUE(reply && reply->status == 200);
    const Ordered answer = reply->json();
    EXPECT_EQ(answer["matchedSlot"], nullptr);
    ASSERT_EQ(answer["commands"].size(), 1u);
    EXPECT_EQ(answer["commands"][0]["type"], "stop_monitoring");
    auto status = harness->command("get_runtime_status");
    ASSERT_TRUE(status);
    EXPECT_TRUE((*status)["value"]["slots"].empty());
    EXPECT_TRUE((*status)["value"]["untracked"].empty());
    EXPECT_TRUE(settings_file().groups.empty());

    // forceAdd adopts it again under a new id.
    reply = post(report("monitoring", true));
    ASSERT_TRUE(reply && reply->status == 200);
    EXPECT_EQ(reply->json()["matchedSlot"], 1);
    settings = settings_file();
    ASSERT_EQ(settings.groups.size(), 1u);
    EXPECT_NE(settings.groups[0].id, first_id);
    EXPECT_EQ(settings.groups[0].url, kAdoptedUrl);

    EXPECT_EQ(harness->wait_exit(), 0);
}

TEST_F(ReportRoadRealPorts, WindowHeartbeatRecordsWithoutAdopting) {
    auto reply = post(report("monitoring", true), "/local/v1/window-heartbeat");
    ASSERT_TRUE(reply && reply->status == 200) << (reply ? reply->body : "no reply");
    EXPECT_EQ(reply->json()["matchedSlot"], nullptr);
    auto status = harness->command("get_runtime_status");
    ASSERT_TRUE(status);
    EXPECT_TRUE((*status)["value"]["slots"].empty());
    ASSERT_EQ((*status)["value"]["untracked"].size(), 1u);
    EXPECT_EQ((*status)["value"]["untracked"][0]["groupUrl"], kAdoptedUrl);
    EXPECT_TRUE(settings_file().groups.empty());
    EXPECT_EQ(harness->wait_exit(), 0);
}

// A browser's JSON.stringify of a text cut inside an emoji writes half of a
// surrogate pair as an escape. The report keeps its other posts and the
// window's status, and the half reads as U+FFFD; so does a command line.
TEST_F(ReportRoadRealPorts, HalfAnEmojiInAPostCostsNothingElse) {
    const std::string fffd = "\xEF\xBF\xBD";
    std::string body = kit::json::dump(report("monitoring"));
    const auto put = [&](const std::string& text, const std::string& with) {
        const auto at = body.find(text);
        ASSERT_NE(at, std::string::npos) << text;
        body.replace(at, text.size(), with);
    };
    put("Road bike number 0", R"(cut emoji \ud83d)");
    put("Road bike number 1", R"(\ude00 low half first, then a whole one \ud83d\ude00)");
    auto reply = post_text(body);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(reply->json()["matchedSlot"], 1);
    const auto groups = settings_file().groups;
    ASSERT_EQ(groups.size(), 1u);
    const std::set<std::string> want = {"cut emoji " + fffd,
                                        fffd + " low half first, then a whole one \xF0\x9F\x98\x80",
                                        "Road bike number 2"};
    std::set<std::string> texts;
    EXPECT_TRUE(loopback::eventually([&] { return (texts = stored_texts(db(), groups[0].id)) == want; }, 5'000))
        << texts.size() << " stored";

    ASSERT_TRUE(harness->send_line(R"({"cmd":"save_group","args":{"name":"Cut \ud83d","url":"https://web.telegram.org/k/#@cut_group"}})"));
    auto saved = harness->next_matching([](const Ordered& l) { return l.is_object() && l.contains("ok"); });
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ((*saved)["ok"], true) << kit::json::dump(*saved);
    ASSERT_EQ(settings_file().groups.size(), 2u);
    EXPECT_EQ(settings_file().groups[1].name, "Cut " + fffd);
    EXPECT_EQ(harness->wait_exit(), 0);
}

}  // namespace
