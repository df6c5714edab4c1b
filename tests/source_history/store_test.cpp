// The database file: creation, permissions, schema, upgrade, retention cleanup, error codes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "source_history/manager.hpp"
#include "source_history/schema.hpp"
#include "support.hpp"

namespace sh = source_history;
using sh_test::open_raw;
using sh_test::scalar_int;
using sh_test::scalar_text;
using sh_test::TempDir;

namespace {

// A fixed clock in milliseconds, far enough past the epoch that the 90-day age cutoff is positive.
constexpr std::uint64_t kNow = 1'800'000'000'000ULL;

// Returns only the permission bits. A failed stat is reported through EXPECT, but the function
// still returns the masked, zeroed mode.
unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
}

// Fills only the columns without defaults, reusing the id as the dedupe key. The first and last
// seen times are both last_seen, which cleanup orders by.
void insert_item(sh::db::Connection& c, const std::string& id, std::int64_t last_seen) {
    auto st = c.prepare(
        "INSERT INTO source_history_items (id, source_kind, group_id, dedupe_key, dedupe_method, first_seen_ms,"
        " last_seen_ms, seen_count) VALUES (?1, 'telegram', 'g', ?1, 'source_item_id', ?2, ?2, 1)");
    ASSERT_TRUE(st.has_value());
    st->bind_text(1, id);
    st->bind_int(2, last_seen);
    ASSERT_TRUE(st->run().has_value());
}

}  // namespace

TEST(SourceHistoryStore, OpenCreatesFoldersAndAPrivateFileWithTheSchema) {
    TempDir dir;
    // The two missing parent folders show that open_database creates intermediate directories.
    auto path = dir / "a/b/source-history.sqlite";
    auto conn = sh::open_database(path, kNow);
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    EXPECT_EQ(mode_of(path), 0600u);
    // user_version 3 is the current schema level, and the journal mode is "delete" rather than
    // WAL.
    EXPECT_EQ(scalar_int(*conn, "PRAGMA user_version"), 3);
    EXPECT_EQ(scalar_text(*conn, "PRAGMA journal_mode"), "delete");
    // The four tables and ten indexes of the store, and the report's verdict table,
    // the four indexes and the eight triggers that keep it.
    EXPECT_EQ(scalar_text(*conn, "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master"
                                 " WHERE type = 'table' ORDER BY name)"),
              "ai_review_results candidate_review_intents source_history_deleted_items source_history_items"
              " source_history_report_verdicts");
    // Automatic indexes from PRIMARY KEY or UNIQUE constraints are excluded, leaving the ten store
    // indexes plus the four report indexes.
    EXPECT_EQ(scalar_int(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name NOT LIKE "
                                "'sqlite_autoindex%'"),
              14);
    EXPECT_EQ(scalar_int(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), 8);
}

TEST(SourceHistoryStore, AnExistingFileGetsMode0600AtEveryStart) {
    TempDir dir;
    auto path = dir / "source-history.sqlite";
    { ASSERT_TRUE(sh::open_database(path, kNow).has_value()); }
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    // Starting the manager on the existing file narrows the mode back to 0600.
    auto manager = sh_test::start_ready(path);
    EXPECT_EQ(mode_of(path), 0600u);
}

TEST(SourceHistoryStore, OlderLayoutGetsTheMissingColumnsAndKeepsItsRows) {
    TempDir dir;
    auto path = dir / "source-history.sqlite";
    {
        auto c = open_raw(path);
        // Recreates the version-1 items table without the raw item JSON columns, with one row, so
        // opening must upgrade it.
        ASSERT_TRUE(c.exec("CREATE TABLE source_history_items (id TEXT PRIMARY KEY, source_kind TEXT NOT NULL,"
                           " group_id TEXT NOT NULL, slot INTEGER, dedupe_key TEXT NOT NULL,"
                           " dedupe_method TEXT NOT NULL, first_seen_ms INTEGER NOT NULL,"
                           " last_seen_ms INTEGER NOT NULL, seen_count INTEGER NOT NULL, text TEXT,"
                           " text_truncated INTEGER NOT NULL DEFAULT 0, link TEXT,"
                           " link_truncated INTEGER NOT NULL DEFAULT 0, matched_keyword TEXT,"
                           " matched_keyword_truncated INTEGER NOT NULL DEFAULT 0);"
                           "INSERT INTO source_history_items (id, source_kind, group_id, dedupe_key, dedupe_method,"
                           " first_seen_ms, last_seen_ms, seen_count, text) VALUES"
                           " ('old', 'telegram', 'g', 'k', 'link', 1, 1799999999000, 4, 'kept');"
                           "PRAGMA user_version = 1;")
                        .has_value());
    }
    auto conn = sh::open_database(path, kNow);
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    EXPECT_EQ(scalar_int(*conn, "PRAGMA user_version"), 3);
    // The added columns take null and 0 for existing rows, and the old text survives.
    EXPECT_EQ(scalar_text(*conn, "SELECT raw_item_json FROM source_history_items WHERE id = 'old'"), "<null>");
    EXPECT_EQ(scalar_int(*conn, "SELECT raw_item_json_truncated FROM source_history_items WHERE id = 'old'"), 0);
    EXPECT_EQ(scalar_text(*conn, "SELECT text FROM source_history_items WHERE id = 'old'"), "kept");

    // A second check of a present column changes nothing; the name is compared exactly.
    ASSERT_TRUE(sh::ensure_source_history_item_column(*conn, "raw_item_json", "raw_item_json TEXT").has_value());
    auto dup = sh::ensure_source_history_item_column(*conn, "RAW_ITEM_JSON", "raw_item_json TEXT");
    ASSERT_FALSE(dup.has_value());
    EXPECT_NE(dup.error().find("duplicate column"), std::string::npos);
}

TEST(SourceHistoryStore, CleanupKeepsTheNewest50000WithTheIdTieBreak) {
    TempDir dir;
    auto conn = sh::open_database(dir / "h.sqlite", kNow);
    ASSERT_TRUE(conn.has_value());
    // 50,003 rows, all younger than 90 days; the three oldest times are shared by
    // four rows ("a" and "b" at the same oldest time, "c" next, "d" after it).
    ASSERT_TRUE(conn->exec("BEGIN").has_value());
    insert_item(*conn, "b", 1'799'000'000'000LL);
    insert_item(*conn, "a", 1'799'000'000'000LL);
    insert_item(*conn, "c", 1'799'000'000'001LL);
    insert_item(*conn, "d", 1'799'000'000'002LL);
    // The recursive CTE yields 1 to 49999. Those rows fall after "d" in time, so "a" to "d" are
    // the four oldest.
    ASSERT_TRUE(conn->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 49999)"
                           " INSERT INTO source_history_items (id, source_kind, group_id, dedupe_key, dedupe_method,"
                           " first_seen_ms, last_seen_ms, seen_count)"
                           " SELECT 'x' || i, 'telegram', 'g', 'x' || i, 'link', 0, 1799500000000 + i, 1 FROM n")
                    .has_value());
    ASSERT_TRUE(conn->exec("COMMIT").has_value());
    ASSERT_EQ(scalar_int(*conn, "SELECT COUNT(*) FROM source_history_items"), 50003);

    // With the default cap of 50,000, three rows must go: "a" and "b" at the oldest time, then
    // "c", leaving "d".
    ASSERT_TRUE(sh::cleanup(*conn, kNow).has_value());
    EXPECT_EQ(scalar_int(*conn, "SELECT COUNT(*) FROM source_history_items"), 50000);
    EXPECT_EQ(scalar_text(*conn, "SELECT group_concat(id) FROM (SELECT id FROM source_history_items"
                                 " WHERE id IN ('a', 'b', 'c', 'd') ORDER BY id)"),
              "d");
}

TEST(SourceHistoryStore, CleanupByAgeAndWithAnEarlyClock) {
    TempDir dir;
    auto conn = sh::open_database(dir / "h.sqlite", kNow);
    ASSERT_TRUE(conn.has_value());
    // The age cutoff is now minus the retention span; rows exactly at the cutoff are kept.
    const std::int64_t cutoff = static_cast<std::int64_t>(kNow - sh::kRetentionMs);
    insert_item(*conn, "old", cutoff - 1);
    insert_item(*conn, "edge", cutoff);
    insert_item(*conn, "zero", 0);
    // Deleted-item markers are rows of id and time; one is very old and one is far in the future.
    ASSERT_TRUE(conn->exec("INSERT INTO source_history_deleted_items VALUES ('t_old', 1), ('t_new', 9000000000000)")
                    .has_value());

    // A clock before 90 days after the epoch uses the cutoff 0: nothing goes by age,
    // while the count cap still applies.
    ASSERT_TRUE(sh::cleanup(*conn, sh::kRetentionMs - 1, 2).has_value());
    EXPECT_EQ(scalar_text(*conn, "SELECT group_concat(id) FROM (SELECT id FROM source_history_items ORDER BY id)"),
              "edge,old");
    EXPECT_EQ(scalar_int(*conn, "SELECT COUNT(*) FROM source_history_deleted_items"), 2);

    // At kNow with the default cap, "old" is one millisecond past the cutoff and goes, and the
    // marker at time 1 goes too.
    ASSERT_TRUE(sh::cleanup(*conn, kNow).has_value());
    EXPECT_EQ(scalar_text(*conn, "SELECT group_concat(id) FROM source_history_items"), "edge");
    EXPECT_EQ(scalar_text(*conn, "SELECT group_concat(source_item_id) FROM source_history_deleted_items"), "t_new");
}

TEST(SourceHistoryStore, ErrorCodes) {
    // These cases show how error text maps to codes. An "ai review" phrase in any case is mapped
    // when it comes with a word such as "invalid" or "required". "Reviewed AI results" lacks that
    // phrase, and plain I/O errors fall to "unknown".
    const std::pair<const char*, const char*> cases[] = {
        {"UNIQUE constraint failed: source_history_items.id", "sqlite_constraint"},
        {"ON CONFLICT clause does not match", "sqlite_constraint"},
        {"database is locked", "sqlite_busy"},
        {"no such table: source_history_items", "sqlite_schema"},
        {"database schema is locked: main", "sqlite_schema"},
        {"disk I/O error", "unknown"},
        {"AI review status is invalid.", "invalid_ai_review"},
        {"Reviewed AI results require decision and score.", "unknown"},
        {"ai review text without the words", "unknown"},
        {"AI REVIEW REQUIRED", "invalid_ai_review"},
    };
    for (const auto& [text, code] : cases) {
        EXPECT_EQ(sh::sanitized_source_history_error_message(text), code) << text;
    }
}
