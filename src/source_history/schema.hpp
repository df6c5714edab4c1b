#pragma once
// The database file: creation, schema, upgrade of older layouts, retention.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "source_history/db.hpp"

namespace source_history {

inline constexpr std::uint64_t kRetentionMs = 7'776'000'000ULL;  // 90 days
inline constexpr std::uint64_t kMaxStoredItems = 50'000;
inline constexpr int kSchemaVersion = 3;

// The four tables and ten indexes, as one batch of statements.
extern const char* const kSchemaSql;

// Why opening failed.
struct OpenError {
    std::string message;  // the SQLite layer's (or the system's) text
    // The file holds nothing SQLite can use as a database (garbage, a header
    // only, a malformed file, a directory), as opposed to a failure of the
    // moment (locked, no permission, full disk), which leaves the file as it is.
    bool unusable_file = false;
    // Another connection holds a lock on the file (busy or locked): the same
    // open can succeed once that lock is let go.
    bool locked = false;
};

// Creates the parent folders and (exclusively, mode 0600) a missing file, opens
// the connection with its settings, applies the schema, adds the columns older
// layouts lack, sets user_version, adds the report's verdict table and triggers
// when the file lacks them, resets the mode to 0600 and runs a cleanup at
// `now_ms` with `max_items`.
std::expected<db::Connection, OpenError> open_database(const std::filesystem::path& path, std::uint64_t now_ms,
                                                       std::uint64_t max_items = kMaxStoredItems);

// Adds `definition` to source_history_items unless a column named exactly `column` exists.
std::expected<void, std::string> ensure_source_history_item_column(db::Connection& conn, std::string_view column,
                                                                   const std::string& definition);

// Sets the file's mode to 0600; failures are ignored.
void best_effort_user_only_permissions(const std::filesystem::path& path);

// Removes items and tombstones older than 90 days, then the oldest items
// (last_seen_ms, then id) beyond `max_items`. Each statement stands alone.
std::expected<void, std::string> cleanup(db::Connection& conn, std::uint64_t now_ms,
                                         std::uint64_t max_items = kMaxStoredItems);

}  // namespace source_history
