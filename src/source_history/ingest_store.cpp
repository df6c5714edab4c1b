#include "source_history/ingest_store.hpp"

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

namespace source_history {
namespace {

constexpr const char* kTombstoneSql =
    "SELECT EXISTS(SELECT 1 FROM source_history_deleted_items WHERE source_item_id = ?1)";

// A later sighting refreshes the row. Text, keyword and raw JSON (with their
// flags) keep the stored values when the new sighting lacks them, so a report
// without text never erases a saved post. The link pair changes only for a
// non-NULL link that is at least as recent as the stored sighting (or fills a gap).
// Rows are written in the order given; a post that comes twice merges with itself.
constexpr const char* kUpsertHead = R"SQL(
INSERT INTO source_history_items (
  id, source_kind, group_id, slot, dedupe_key, dedupe_method, first_seen_ms, last_seen_ms, seen_count,
  text, text_truncated, link, link_truncated, matched_keyword, matched_keyword_truncated,
  raw_item_json, raw_item_json_truncated)
VALUES )SQL";

constexpr const char* kUpsertTail = R"SQL(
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

constexpr int kParamsPerRow = 16;
// Rows per statement: the largest power of two not above the rows left. Each
// statement that fires the report's triggers on the saved matches keeps a
// statement journal of the pages it changes, so one statement per row would
// copy the batch's hot pages once per row.
constexpr std::size_t kMaxRowsPerStatement = 64;

// The upsert of `rows` rows, a power of two up to kMaxRowsPerStatement.
const std::string& upsert_sql(std::size_t rows) {
    static const std::vector<std::string> kByPower = [] {
        std::vector<std::string> out;
        for (std::size_t n = 1; n <= kMaxRowsPerStatement; n *= 2) {
            std::string sql = kUpsertHead;
            for (std::size_t r = 0; r < n; ++r) {
                int base = static_cast<int>(r) * kParamsPerRow;
                sql += r == 0 ? "(" : ",\n(";
                for (int k = 1; k <= kParamsPerRow; ++k) {
                    sql += "?" + std::to_string(base + k) + (k == kParamsPerRow ? ")" : ", ");
                    if (k == 8) sql += "1, ";  // seen_count of a new row
                }
            }
            out.push_back(sql + kUpsertTail);
        }
        return out;
    }();
    return kByPower[static_cast<std::size_t>(std::countr_zero(rows))];
}

struct Row {
    std::string id;
    DedupeKey dedupe;
    const SourceHistoryIngestItem* item;
};

}  // namespace

std::expected<void, std::string> write_ingest_batch(db::Connection& conn, const SourceHistoryIngestBatch& batch) {
    const std::string kind = normalize_source_kind(batch.source_kind);
    const std::string group = partition_group_id(batch.group_id);

    return db::in_transaction(conn, [&]() -> std::expected<void, std::string> {
        auto tombstone = conn.cached(kTombstoneSql);
        if (!tombstone) return std::unexpected(tombstone.error());
        db::Statement& ts = **tombstone;

        std::vector<Row> rows;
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
            rows.push_back({std::move(id), std::move(*dedupe), &item});
        }

        for (std::size_t done = 0; done < rows.size();) {
            std::size_t n = kMaxRowsPerStatement;
            while (n > rows.size() - done) n /= 2;
            auto upsert = conn.cached(upsert_sql(n));
            if (!upsert) return std::unexpected(upsert.error());
            db::Statement& up = **upsert;
            for (std::size_t r = 0; r < n; ++r) {
                const Row& row = rows[done + r];
                const SourceHistoryIngestItem& item = *row.item;
                const int b = static_cast<int>(r) * kParamsPerRow;
                up.bind_text(b + 1, row.id);
                up.bind_text(b + 2, kind);
                up.bind_text(b + 3, group);
                if (batch.slot) up.bind_int(b + 4, *batch.slot);
                else up.bind_null(b + 4);
                up.bind_text(b + 5, row.dedupe.key);
                up.bind_text(b + 6, row.dedupe.method);
                up.bind_time(b + 7, item.observed_at_ms);
                up.bind_time(b + 8, std::max(item.observed_at_ms, batch.observed_at_ms));
                up.bind_optional_text(b + 9, item.text);
                up.bind_bool(b + 10, item.text_truncated);
                up.bind_optional_text(b + 11, item.link);
                up.bind_bool(b + 12, item.link_truncated);
                up.bind_optional_text(b + 13, item.matched_keyword);
                up.bind_bool(b + 14, item.matched_keyword_truncated);
                up.bind_optional_text(b + 15, item.raw_item_json);
                up.bind_bool(b + 16, item.raw_item_json_truncated);
            }
            if (auto r = up.run(); !r) return r;
            done += n;
        }
        return {};
    });
}

}  // namespace source_history
