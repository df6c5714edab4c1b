/*
 * Opens the SQLite history store, builds its tables and indexes, brings older item tables up to
 * the current columns, and trims old rows. open_database runs a fixed sequence: create parent
 * directories, refuse a path that exists but is not a regular file, create the file with mode 0600
 * if absent, open it, set the busy timeout and journal mode, run the schema script, add missing
 * item columns, stamp user_version, set up report verdicts, tighten permissions, then call
 * cleanup. Failures before the connection opens pass false as the OpenError flag; later ones take
 * their flags from the connection's last SQLite error.
 */
#include "source_history/schema.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "source_history/report_verdicts.hpp"

namespace source_history {

// Every statement is IF NOT EXISTS, so rerunning the script on an existing file leaves existing
// tables untouched; columns an older items table lacks are therefore added separately through
// kUpgradeColumns. ai_review_results allows one row per (candidate_key, review_key) pair.
const char* const kSchemaSql = R"SQL(
CREATE TABLE IF NOT EXISTS source_history_items (
  id TEXT PRIMARY KEY,
  source_kind TEXT NOT NULL,
  group_id TEXT NOT NULL,
  slot INTEGER,
  dedupe_key TEXT NOT NULL,
  dedupe_method TEXT NOT NULL,
  first_seen_ms INTEGER NOT NULL,
  last_seen_ms INTEGER NOT NULL,
  seen_count INTEGER NOT NULL,
  text TEXT,
  text_truncated INTEGER NOT NULL DEFAULT 0,
  link TEXT,
  link_truncated INTEGER NOT NULL DEFAULT 0,
  matched_keyword TEXT,
  matched_keyword_truncated INTEGER NOT NULL DEFAULT 0,
  raw_item_json TEXT,
  raw_item_json_truncated INTEGER NOT NULL DEFAULT 0,
  UNIQUE (source_kind, group_id, dedupe_method, dedupe_key)
);
CREATE INDEX IF NOT EXISTS source_history_items_group_last_seen_idx
  ON source_history_items (group_id, last_seen_ms);
CREATE INDEX IF NOT EXISTS source_history_items_last_seen_idx
  ON source_history_items (last_seen_ms);
CREATE UNIQUE INDEX IF NOT EXISTS source_history_items_dedupe_method_key_idx
  ON source_history_items (source_kind, group_id, dedupe_method, dedupe_key);

CREATE TABLE IF NOT EXISTS source_history_deleted_items (
  source_item_id TEXT PRIMARY KEY,
  deleted_at_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS source_history_deleted_items_deleted_at_idx
  ON source_history_deleted_items (deleted_at_ms);

CREATE TABLE IF NOT EXISTS candidate_review_intents (
  intent_id TEXT PRIMARY KEY,
  intent_hash TEXT NOT NULL,
  profile_id TEXT NOT NULL,
  intent_text TEXT NOT NULL,
  provider_id TEXT,
  model_id TEXT,
  prompt_version TEXT NOT NULL,
  strictness TEXT,
  review_preset_id TEXT,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  use_count INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS candidate_review_intents_profile_updated_idx
  ON candidate_review_intents (profile_id, updated_at_ms);
CREATE INDEX IF NOT EXISTS candidate_review_intents_hash_idx
  ON candidate_review_intents (intent_hash);

CREATE TABLE IF NOT EXISTS ai_review_results (
  review_id TEXT PRIMARY KEY,
  review_key TEXT NOT NULL,
  candidate_key TEXT NOT NULL,
  local_source_item_id TEXT,
  source_kind TEXT NOT NULL,
  group_id TEXT NOT NULL,
  profile_id TEXT NOT NULL,
  intent_hash TEXT NOT NULL,
  provider_id TEXT NOT NULL,
  model_id TEXT NOT NULL,
  prompt_version TEXT NOT NULL,
  generation_key TEXT NOT NULL,
  strictness TEXT,
  review_preset_id TEXT,
  status TEXT NOT NULL,
  decision TEXT,
  score INTEGER,
  confidence TEXT,
  reason TEXT,
  matched_facts_json TEXT,
  missing_info_json TEXT,
  risk_flags_json TEXT,
  vertical_fields_json TEXT,
  reviewed_at_ms INTEGER,
  created_at_ms INTEGER NOT NULL,
  updated_at_ms INTEGER NOT NULL,
  UNIQUE (candidate_key, review_key)
);
CREATE INDEX IF NOT EXISTS ai_review_results_local_source_updated_idx
  ON ai_review_results (local_source_item_id, updated_at_ms);
CREATE INDEX IF NOT EXISTS ai_review_results_candidate_updated_idx
  ON ai_review_results (source_kind, group_id, candidate_key, updated_at_ms);
CREATE INDEX IF NOT EXISTS ai_review_results_profile_updated_idx
  ON ai_review_results (profile_id, updated_at_ms);
CREATE INDEX IF NOT EXISTS ai_review_results_status_score_updated_idx
  ON ai_review_results (status, decision, score, updated_at_ms);
)SQL";

namespace {

// definition is the full column clause that is appended verbatim to ALTER TABLE ... ADD COLUMN.
struct ItemColumn {
    const char* name;
    const char* definition;
};

// Columns an older layout of source_history_items may lack, in the order they are checked.
constexpr ItemColumn kUpgradeColumns[] = {
    {"slot", "slot INTEGER"},
    {"text_truncated", "text_truncated INTEGER NOT NULL DEFAULT 0"},
    {"link_truncated", "link_truncated INTEGER NOT NULL DEFAULT 0"},
    {"matched_keyword", "matched_keyword TEXT"},
    {"matched_keyword_truncated", "matched_keyword_truncated INTEGER NOT NULL DEFAULT 0"},
    {"raw_item_json", "raw_item_json TEXT"},
    {"raw_item_json_truncated", "raw_item_json_truncated INTEGER NOT NULL DEFAULT 0"},
};

// Anything that already exists at the path counts as success. A new file is made with O_EXCL and
// mode 0600, so it starts owner-only; if another process creates it between stat and open, open
// fails with EEXIST and that strerror text is returned.
std::expected<void, std::string> create_file_if_missing(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return {};
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    ::close(fd);
    return {};
}

}  // namespace

// The chmod result is ignored, so a file we cannot chmod still opens.
void best_effort_user_only_permissions(const std::filesystem::path& path) { (void)::chmod(path.c_str(), 0600); }

std::expected<void, std::string> ensure_source_history_item_column(db::Connection& conn, std::string_view column,
                                                                   const std::string& definition) {
    auto info = conn.prepare("PRAGMA table_info(source_history_items)");
    if (!info) return std::unexpected(info.error());
    while (true) {
        auto row = info->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        if (info->column_text(1) == column) return {};
    }
    std::string sql = "ALTER TABLE source_history_items ADD COLUMN " + definition;
    return conn.exec(sql.c_str());
}

std::expected<db::Connection, OpenError> open_database(const std::filesystem::path& path, std::uint64_t now_ms,
                                                       std::uint64_t max_items) {
    auto system_failure = [](std::string message) { return std::unexpected(OpenError{std::move(message), false}); };
    std::error_code ec;
    // A bare file name such as "history.db" has no parent and skips directory creation.
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return system_failure(ec.message());
    }
    struct stat st {};
    // A failed stat means the path is missing and falls through to creation; only an existing
    // non-regular entry is rejected here.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return std::unexpected(OpenError{"not a regular file", true});
    }
    if (auto c = create_file_if_missing(path); !c) return system_failure(c.error());

    auto conn = db::Connection::open(path);
    if (!conn) return system_failure(conn.error());
    // Each failure below is judged by the code SQLite gave it.
    auto failure = [&](std::string message) {
        return std::unexpected(OpenError{std::move(message), conn->file_is_not_a_database(), conn->failed_on_lock()});
    };
    // Lets statements wait up to 250 ms on a lock held by another connection before failing with a
    // lock error.
    if (auto b = conn->set_busy_timeout(250); !b) return failure(b.error());
    {
        // The mode in force is read and not used.
        auto journal = conn->prepare("PRAGMA journal_mode = DELETE");
        if (!journal) return failure(journal.error());
        if (auto r = journal->step(); !r) return failure(r.error());
    }
    // The schema must run before the column checks, because ALTER TABLE needs source_history_items
    // to exist.
    if (auto s = conn->exec(kSchemaSql); !s) return failure(s.error());
    for (const auto& col : kUpgradeColumns) {
        if (auto r = ensure_source_history_item_column(*conn, col.name, col.definition); !r) return failure(r.error());
    }
    // user_version is rewritten on every open, whatever value the file held before.
    std::string version = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
    if (auto v = conn->exec(version.c_str()); !v) return failure(v.error());
    if (auto r = ensure_report_verdicts(*conn); !r) return failure(r.error());
    // Runs after the schema work so it also narrows an existing file that was created with wider
    // permissions.
    best_effort_user_only_permissions(path);
    if (auto c = cleanup(*conn, now_ms, max_items); !c) return failure(c.error());
    return std::move(*conn);
}

// Removes items and deletion markers older than the retention window, then trims items down to
// max_items. The cutoff is clamped at 0: if now_ms is smaller than kRetentionMs, the cutoff is 0
// and the age pass deletes only rows with negative timestamps.
std::expected<void, std::string> cleanup(db::Connection& conn, std::uint64_t now_ms, std::uint64_t max_items) {
    std::int64_t cutoff = db::to_sql_int(now_ms > kRetentionMs ? now_ms - kRetentionMs : 0);
    auto run = [&](const char* sql, std::int64_t param) -> std::expected<void, std::string> {
        auto st = conn.prepare(sql);
        if (!st) return std::unexpected(st.error());
        st->bind_int(1, param);
        return st->run();
    };
    if (auto r = run("DELETE FROM source_history_items WHERE last_seen_ms < ?1", cutoff); !r) return r;
    if (auto r = run("DELETE FROM source_history_deleted_items WHERE deleted_at_ms < ?1", cutoff); !r) return r;

    std::int64_t total = 0;
    {
        auto count = conn.prepare("SELECT COUNT(*) FROM source_history_items");
        if (!count) return std::unexpected(count.error());
        auto row = count->step();
        if (!row) return std::unexpected(row.error());
        // A missing count row leaves total at 0, so no trimming follows.
        if (*row) total = count->column_int(0);
    }
    // Example: 120 rows with max_items 100 gives excess 20, so the 20 rows with the smallest
    // last_seen_ms are deleted. With max_items 0, excess equals total and every item is deleted.
    std::int64_t excess = total - db::to_sql_int(max_items);
    if (excess > 0) {
        // Ordering by id after last_seen_ms makes the choice among equal timestamps deterministic.
        return run(
            "DELETE FROM source_history_items WHERE id IN ("
            "SELECT id FROM source_history_items ORDER BY last_seen_ms ASC, id ASC LIMIT ?1)",
            excess);
    }
    return {};
}

}  // namespace source_history
