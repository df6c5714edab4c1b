#include "source_history/report_verdicts.hpp"

#include <string>
#include <vector>

namespace source_history {
namespace {

// The report shows each match with its latest review: by review time (update
// time when there is none), then update time, creation time and id, all
// descending. One definition serves the triggers and the first fill; the review
// index below answers it with one seek, without sorting.
std::string latest_review_rowid(const std::string& item, const std::string& profile = {}) {
    std::string sql = "(SELECT b.rowid FROM ai_review_results b WHERE b.local_source_item_id = " + item;
    // "+" keeps the lookup on the per-item index, where the profile is a key column.
    if (!profile.empty()) sql += " AND +b.profile_id = " + profile;
    return sql +
           " ORDER BY COALESCE(b.reviewed_at_ms, b.updated_at_ms) DESC, b.updated_at_ms DESC,"
           " b.created_at_ms DESC, b.review_id DESC LIMIT 1)";
}

// The verdict code of review row `r`.
std::string verdict_of(const std::string& r) {
    return "CASE WHEN " + r + ".status = 'reviewed' THEN CASE " + r +
           ".decision WHEN 'strong' THEN 0 WHEN 'maybe' THEN 1 WHEN 'weak' THEN 3 WHEN 'reject' THEN 4 ELSE 6 END"
           " WHEN " +
           r + ".status = 'failed' THEN 5 ELSE 7 END";
}

const std::string kTable = kReportVerdictsTable;

// Writes the row of one scope for match row `m` from its latest review in that
// scope, when there is one: `profile` empty for every profile, else the
// profile's expression (a trigger's value, or "r.profile_id" to write one row
// per reviewing profile). `where` selects `m` (and the reviews to walk).
std::string put_row(const std::string& m, const std::string& from, const std::string& where,
                    const std::string& profile) {
    const bool one_profile = !profile.empty();
    return "INSERT INTO " + kTable +
           " (item_id, per_profile, profile_id, verdict, score, hour, source_kind, group_id, matched_keyword)\n"
           "SELECT " +
           m + ".id, " + (one_profile ? "1, r.profile_id" : "0, ''") + ", " + verdict_of("r") + ", r.score, " +
           report_hour_sql(m + ".last_seen_ms") + ", " + m + ".source_kind, " + m + ".group_id, " + m +
           ".matched_keyword FROM " + from + "ai_review_results r WHERE " + where + " AND r.rowid = " +
           latest_review_rowid(m + ".id", one_profile ? profile : "") +
           "\nON CONFLICT (item_id, per_profile, profile_id) DO UPDATE SET verdict = excluded.verdict,"
           " score = excluded.score, hour = excluded.hour, source_kind = excluded.source_kind,"
           " group_id = excluded.group_id, matched_keyword = excluded.matched_keyword;\n";
}

// A review of `item` under `profile` changed: its match's row of every profile
// and of that profile follow the latest reviews, and go once none is left.
std::string refresh_review_rows(const std::string& item, const std::string& profile, bool may_be_gone) {
    std::string sql;
    if (may_be_gone) {
        sql += "DELETE FROM " + kTable + " WHERE item_id = " + item +
               " AND (per_profile = 0 AND profile_id = '' AND NOT EXISTS (SELECT 1 FROM ai_review_results b"
               " WHERE b.local_source_item_id = " +
               item + ") OR per_profile = 1 AND profile_id = " + profile +
               " AND NOT EXISTS (SELECT 1 FROM ai_review_results b WHERE b.local_source_item_id = " + item +
               " AND +b.profile_id = " + profile + "));\n";
    }
    const std::string match = "s.id = " + item;
    sql += put_row("s", "source_history_items s, ", match, "");
    sql += put_row("s", "source_history_items s, ", match, profile);
    return sql;
}

// Every row of match row `m` (NEW of a trigger on the matches): one for every
// profile and one per profile that reviewed it.
std::string put_match(const std::string& m) {
    return put_row(m, "", m + ".id IS NOT NULL", "") +
           put_row(m, "", "r.local_source_item_id = " + m + ".id", "r.profile_id");
}

struct Object {
    std::string name;
    std::string sql;
};

// The table, the indexes, then the triggers; the stored text of each is
// compared with this one, so a missing or changed object is rebuilt.
std::vector<Object> objects() {
    const std::string hour_changed =
        report_hour_sql("NEW.last_seen_ms") + " IS NOT " + report_hour_sql("OLD.last_seen_ms");
    return {
        {kTable, "CREATE TABLE " + kTable +
                     " (\n"
                     "  item_id TEXT NOT NULL,\n"
                     "  per_profile INTEGER NOT NULL,\n"
                     "  profile_id TEXT NOT NULL,\n"
                     "  verdict INTEGER NOT NULL,\n"
                     "  score INTEGER,\n"
                     "  hour INTEGER NOT NULL,\n"
                     "  source_kind TEXT,\n"
                     "  group_id TEXT,\n"
                     "  matched_keyword TEXT,\n"
                     "  PRIMARY KEY (item_id, per_profile, profile_id)\n"
                     ") WITHOUT ROWID"},
        {"source_history_report_latest_review_idx",
         "CREATE INDEX source_history_report_latest_review_idx ON ai_review_results (local_source_item_id,"
         " COALESCE(reviewed_at_ms, updated_at_ms), updated_at_ms, created_at_ms, review_id, profile_id)"},
        {"source_history_report_verdicts_order_idx",
         "CREATE INDEX source_history_report_verdicts_order_idx ON " + kTable +
             " (per_profile, profile_id, verdict, score, hour, source_kind, group_id, matched_keyword)"},
        // Counts a scope's rows hour by hour, so the unreviewed matches' list
        // can pass over hours whose matches are all reviewed.
        {"source_history_report_verdicts_hour_idx",
         "CREATE INDEX source_history_report_verdicts_hour_idx ON " + kTable +
             " (per_profile, profile_id, hour, source_kind, group_id, matched_keyword)"},
        {"source_history_items_report_idx",
         "CREATE INDEX source_history_items_report_idx ON source_history_items"
         " (source_kind, last_seen_ms, group_id, matched_keyword)"},
        {"source_history_report_review_insert",
         "CREATE TRIGGER source_history_report_review_insert AFTER INSERT ON ai_review_results\n"
         "WHEN NEW.local_source_item_id IS NOT NULL BEGIN\n" +
             refresh_review_rows("NEW.local_source_item_id", "NEW.profile_id", false) + "END"},
        // A review that stays with its match and profile (a repeated review's upsert).
        {"source_history_report_review_update",
         "CREATE TRIGGER source_history_report_review_update AFTER UPDATE OF status, decision, score,"
         " reviewed_at_ms, updated_at_ms, created_at_ms, review_id ON ai_review_results\n"
         "WHEN NEW.local_source_item_id IS NOT NULL AND NEW.local_source_item_id IS OLD.local_source_item_id"
         " AND NEW.profile_id IS OLD.profile_id BEGIN\n" +
             refresh_review_rows("NEW.local_source_item_id", "NEW.profile_id", false) + "END"},
        // A review that moves to another match or profile.
        {"source_history_report_review_move",
         "CREATE TRIGGER source_history_report_review_move AFTER UPDATE OF local_source_item_id, profile_id"
         " ON ai_review_results\n"
         "WHEN NEW.local_source_item_id IS NOT OLD.local_source_item_id OR NEW.profile_id IS NOT OLD.profile_id"
         " BEGIN\n" +
             refresh_review_rows("OLD.local_source_item_id", "OLD.profile_id", true) +
             refresh_review_rows("NEW.local_source_item_id", "NEW.profile_id", false) + "END"},
        {"source_history_report_review_delete",
         "CREATE TRIGGER source_history_report_review_delete AFTER DELETE ON ai_review_results\n"
         "WHEN OLD.local_source_item_id IS NOT NULL BEGIN\n" +
             refresh_review_rows("OLD.local_source_item_id", "OLD.profile_id", true) + "END"},
        // Only a match that already has reviews (stored before it, or kept while
        // it was away) gets rows here; one seek tells.
        {"source_history_report_item_insert",
         "CREATE TRIGGER source_history_report_item_insert AFTER INSERT ON source_history_items\n"
         "WHEN EXISTS (SELECT 1 FROM ai_review_results b WHERE b.local_source_item_id = NEW.id) BEGIN\n" +
             put_match("NEW") + "END"},
        // A match seen again within the same hour leaves its rows alone.
        {"source_history_report_item_update",
         "CREATE TRIGGER source_history_report_item_update AFTER UPDATE OF source_kind, group_id,"
         " matched_keyword, last_seen_ms ON source_history_items\n"
         "WHEN NEW.id IS OLD.id AND (" +
             hour_changed +
             " OR NEW.source_kind IS NOT OLD.source_kind OR NEW.group_id IS NOT OLD.group_id"
             " OR NEW.matched_keyword IS NOT OLD.matched_keyword) BEGIN\n"
             "UPDATE " +
             kTable + " SET hour = " + report_hour_sql("NEW.last_seen_ms") +
             ", source_kind = NEW.source_kind, group_id = NEW.group_id, matched_keyword = NEW.matched_keyword"
             " WHERE item_id = NEW.id;\nEND"},
        {"source_history_report_item_rename",
         "CREATE TRIGGER source_history_report_item_rename AFTER UPDATE OF id ON source_history_items\n"
         "WHEN NEW.id IS NOT OLD.id BEGIN\n"
         "DELETE FROM " +
             kTable + " WHERE item_id = OLD.id;\n" + put_match("NEW") + "END"},
        {"source_history_report_item_delete",
         "CREATE TRIGGER source_history_report_item_delete AFTER DELETE ON source_history_items BEGIN\n"
         "DELETE FROM " +
             kTable + " WHERE item_id = OLD.id;\nEND"},
    };
}

// The first fill: the rows the triggers would have written.
std::string fill_sql() {
    const std::string match = "r.local_source_item_id = s.id";
    return put_row("s", "source_history_items s, ", "s.id IS NOT NULL", "") +
           put_row("s", "source_history_items s, ", match, "r.profile_id");
}

std::expected<bool, std::string> all_present(db::Connection& conn, const std::vector<Object>& wanted) {
    auto st = conn.prepare("SELECT sql FROM sqlite_master WHERE name = ?1");
    if (!st) return std::unexpected(st.error());
    for (const Object& o : wanted) {
        st->reset();
        st->bind_text(1, o.name);
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row || st->column_text(0) != o.sql) return false;
    }
    return true;
}

const char* kind_of(const Object& o) {
    if (o.sql.starts_with("CREATE TRIGGER")) return "TRIGGER";
    if (o.sql.starts_with("CREATE INDEX")) return "INDEX";
    return "TABLE";
}

}  // namespace

std::string report_hour_sql(std::string_view last_seen) {
    std::string x(last_seen);
    return "(CASE WHEN typeof(" + x + ") = 'integer' AND " + x + " >= 0 THEN " + x + " / " +
           std::to_string(kReportHourMs) + " ELSE -1 END)";
}

std::expected<bool, std::string> ensure_report_verdicts(db::Connection& conn) {
    const std::vector<Object> wanted = objects();
    auto present = all_present(conn, wanted);
    if (!present) return std::unexpected(present.error());
    if (*present) return false;

    return db::in_transaction(conn, [&]() -> std::expected<bool, std::string> {
        for (auto it = wanted.rbegin(); it != wanted.rend(); ++it) {
            std::string drop = std::string("DROP ") + kind_of(*it) + " IF EXISTS " + it->name;
            if (auto r = conn.exec(drop.c_str()); !r) return std::unexpected(r.error());
        }
        // The table and the review index the fill reads through, the rows, then
        // the other indexes (one sort each instead of trees grown row by row)
        // and the triggers.
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            if (auto r = conn.exec(wanted[i].sql.c_str()); !r) return std::unexpected(r.error());
            if (i == 1) {
                if (auto f = conn.exec(fill_sql().c_str()); !f) return std::unexpected(f.error());
            }
        }
        return true;
    });
}

}  // namespace source_history
