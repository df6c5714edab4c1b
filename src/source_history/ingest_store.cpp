#include "source_history/ingest_store.hpp"

#include <algorithm>

namespace source_history {
namespace {

constexpr const char* kTombstoneSql =
    "SELECT EXISTS(SELECT 1 FROM source_history_deleted_items WHERE source_item_id = ?1)";

// A later sighting refreshes the row. Text, keyword and raw JSON (with their
// flags) keep the stored values when the new sighting lacks them, so a report
// without text never erases a saved post. The link pair changes only for a
// non-NULL link that is at least as recent as the stored sighting (or fills a gap).
constexpr const char* kUpsertSql = R"SQL(
INSERT INTO source_history_items (
  id, source_kind, group_id, slot, dedupe_key, dedupe_method, first_seen_ms, last_seen_ms, seen_count,
  text, text_truncated, link, link_truncated, matched_keyword, matched_keyword_truncated,
  raw_item_json, raw_item_json_truncated)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)
ON CONFLICT(source_kind, group_id, dedupe_method, dedupe_key) DO UPDATE SET
  slot = excluded.slot,
  last_seen_ms = MAX(source_history_items.last_seen_ms, excluded.last_seen_ms),
  seen_count = source_history_items.seen_count + 1,
  text = COALESCE(excluded.text, source_history_items.text),
  text_truncated = CASE WHEN excluded.text IS NULL
    THEN source_history_items.text_truncated ELSE excluded.text_truncated END,
  matched_keyword = COALESCE(excluded.matched_keyword, source_history_items.matched_keyword),
  matched_keyword_truncated = CASE WHEN excluded.matched_keyword IS NULL
    THEN source_history_items.matched_keyword_truncated ELSE excluded.matched_keyword_truncated END,
  raw_item_json = COALESCE(excluded.raw_item_json, source_history_items.raw_item_json),
  raw_item_json_truncated = CASE WHEN excluded.raw_item_json IS NULL
    THEN source_history_items.raw_item_json_truncated ELSE excluded.raw_item_json_truncated END,
  link = CASE WHEN excluded.link IS NOT NULL AND (source_history_items.link IS NULL
      OR excluded.last_seen_ms >= source_history_items.last_seen_ms)
    THEN excluded.link ELSE source_history_items.link END,
  link_truncated = CASE WHEN excluded.link IS NOT NULL AND (source_history_items.link IS NULL
      OR excluded.last_seen_ms >= source_history_items.last_seen_ms)
    THEN excluded.link_truncated ELSE source_history_items.link_truncated END
)SQL";

}  // namespace

std::expected<void, std::string> write_ingest_batch(db::Connection& conn, const SourceHistoryIngestBatch& batch) {
    const std::string kind = normalize_source_kind(batch.source_kind);
    const std::string group = partition_group_id(batch.group_id);

    return db::in_transaction(conn, [&]() -> std::expected<void, std::string> {
        auto tombstone = conn.cached(kTombstoneSql);
        if (!tombstone) return std::unexpected(tombstone.error());
        auto upsert = conn.cached(kUpsertSql);
        if (!upsert) return std::unexpected(upsert.error());
        db::Statement& ts = **tombstone;
        db::Statement& up = **upsert;

        for (const SourceHistoryIngestItem& item : batch.items) {
            auto dedupe = dedupe_for_item(kind, group, item);
            if (!dedupe) continue;
            std::string id = local_source_item_id(kind, group, dedupe->method, dedupe->key);

            ts.reset();
            ts.bind_text(1, id);
            auto row = ts.step();
            if (!row) return std::unexpected(row.error());
            bool deleted = *row && ts.column_int(0) != 0;
            ts.reset();
            if (deleted) continue;

            up.reset();
            up.bind_text(1, id);
            up.bind_text(2, kind);
            up.bind_text(3, group);
            if (batch.slot) up.bind_int(4, *batch.slot);
            else up.bind_null(4);
            up.bind_text(5, dedupe->key);
            up.bind_text(6, dedupe->method);
            up.bind_time(7, item.observed_at_ms);
            up.bind_time(8, std::max(item.observed_at_ms, batch.observed_at_ms));
            up.bind_optional_text(9, item.text);
            up.bind_bool(10, item.text_truncated);
            up.bind_optional_text(11, item.link);
            up.bind_bool(12, item.link_truncated);
            up.bind_optional_text(13, item.matched_keyword);
            up.bind_bool(14, item.matched_keyword_truncated);
            up.bind_optional_text(15, item.raw_item_json);
            up.bind_bool(16, item.raw_item_json_truncated);
            if (auto r = up.run(); !r) return r;
        }
        return {};
    });
}

}  // namespace source_history
