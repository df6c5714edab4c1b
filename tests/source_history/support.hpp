/*
 * Gives the source history suites scratch folders and small helpers around a real database file.
 * TempDir creates a unique folder and removes it with its contents when destroyed, and OpenStore
 * opens a fresh store inside one before each test. wait_until backs start_ready, drain forces a
 * round trip through the manager's queue, and the scalar helpers and open_raw query the file
 * directly.
 */
#pragma once
// Shared fixtures for the source history suites: temp folders, real database
// files, polling with generous timeouts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "kit/json.hpp"
#include "source_history/db.hpp"
#include "source_history/manager.hpp"
#include "source_history/schema.hpp"

namespace sh_test {

class TempDir {
public:
    // mkdtemp fills in the trailing XXXXXX of the writable buffer and creates the folder, so the
    // returned pointer is the finished path.
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "deskwright-sh-XXXXXX").string();
        char* p = ::mkdtemp(tmpl.data());
        if (!p) throw std::runtime_error("mkdtemp failed");
        path_ = p;
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Polls `pred` every 5 ms for up to `timeout`.
inline bool wait_until(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts.
    return pred();
}

inline kit::json::Ordered json(const char* text) { return kit::json::Ordered::parse(text); }

inline source_history::SourceHistoryManager start_ready(
    const std::filesystem::path& path,
    source_history::SourceHistoryManager::Options options = source_history::SourceHistoryManager::Options{}) {
    auto m = source_history::SourceHistoryManager::start(path, std::move(options));
    // A manager that never leaves Opening, or that ends in another state, fails the test but is
    // still returned.
    EXPECT_TRUE(wait_until([&] { return m.readiness() != source_history::Readiness::Opening; }));
    EXPECT_EQ(m.readiness(), source_history::Readiness::Ready);
    return m;
}

// Every message queued before this returns has been served (the queue is FIFO).
inline void drain(const source_history::SourceHistoryManager& m) {
    // A read limited to one row is a cheap request whose answer must be awaited.
    auto r = m.list_candidate_review_intents(std::nullopt, 1);
    ASSERT_TRUE(r.has_value()) << r.error();
}

inline std::int64_t scalar_int(source_history::db::Connection& c, const std::string& sql) {
    auto st = c.prepare(sql);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error());
    if (!st) return -1;
    auto row = st->step();
    EXPECT_TRUE(row.has_value() && *row) << sql;
    if (!row || !*row) return -1;
    return st->column_int(0);
}

inline std::string scalar_text(source_history::db::Connection& c, const std::string& sql) {
    auto st = c.prepare(sql);
    if (!st) return "<prepare failed: " + st.error() + ">";
    auto row = st->step();
    if (!row || !*row) return "<no row>";
    // NULL is checked first, so it reads as <null> and is told apart from an empty text.
    if (st->column_type(0) == 5 /* SQLITE_NULL */) return "<null>";
    return st->column_text(0);
}

inline source_history::db::Connection open_raw(const std::filesystem::path& p) {
    auto c = source_history::db::Connection::open(p);
    if (!c) throw std::runtime_error(c.error());
    (void)c->set_busy_timeout(5000);
    return std::move(*c);
}

// A fresh database file opened directly (no worker), for the statement-level suites.
class OpenStore : public ::testing::Test {
public:
    static constexpr std::uint64_t kNow = 1'800'000'000'000ULL;

protected:
    void SetUp() override {
        auto c = source_history::open_database(dir_ / "h.sqlite", kNow);
        ASSERT_TRUE(c.has_value()) << c.error().message;
        conn_.emplace(std::move(*c));
    }
    source_history::db::Connection& conn() { return *conn_; }

    // dir_ is declared before conn_, so conn_ is destroyed first and the connection is gone before
    // the folder is removed.
    TempDir dir_;
    std::optional<source_history::db::Connection> conn_;
};

}  // namespace sh_test
