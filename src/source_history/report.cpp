#include "source_history/report.hpp"

#include <algorithm>
#include <unordered_set>

#include "kit/text.hpp"
#include "source_history/ingest.hpp"

namespace source_history {
namespace {

constexpr std::uint64_t kDefaultPage = 200;
constexpr std::uint64_t kMaxPage = 500;
constexpr std::size_t kFilterTextBound = 240;
constexpr std::size_t kMaxDeleteIdBytes = 160;

// The trimmed text when present and not blank.
std::optional<std::string_view> present(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    std::string_view t = kit::text::trim_view(*s);
    if (t.empty()) return std::nullopt;
    return t;
}

// Fixed SQL: which latest-review verdicts the AI filter keeps (never built from input).
const char* ai_filter_condition(ReportAiFilter f) {
    switch (f) {
        case ReportAiFilter::All: return nullptr;
        case ReportAiFilter::Reviewed: return "ai.status = 'reviewed'";
        case ReportAiFilter::Strong: return "ai.status = 'reviewed' AND ai.decision = 'strong'";
        case ReportAiFilter::Maybe: return "ai.status = 'reviewed' AND ai.decision = 'maybe'";
        case ReportAiFilter::StrongMaybe: return "ai.status = 'reviewed' AND ai.decision IN ('strong', 'maybe')";
        case ReportAiFilter::Weak: return "ai.status = 'reviewed' AND ai.decision = 'weak'";
        case ReportAiFilter::Reject: return "ai.status = 'reviewed' AND ai.decision = 'reject'";
        case ReportAiFilter::Unreviewed: return "ai.review_id IS NULL";
        case ReportAiFilter::Failed: return "ai.status = 'failed'";
    }
    return nullptr;
}

constexpr const char* kVerdictOrder =
    " ORDER BY CASE"
    " WHEN ai.status = 'reviewed' AND ai.decision = 'strong' THEN 0"
    " WHEN ai.status = 'reviewed' AND ai.decision = 'maybe' THEN 1"
    " WHEN ai.review_id IS NULL THEN 2"
    " WHEN ai.status = 'reviewed' AND ai.decision = 'weak' THEN 3"
    " WHEN ai.status = 'reviewed' AND ai.decision = 'reject' THEN 4"
    " WHEN ai.status = 'failed' THEN 5"
    " ELSE 6 END ASC, ai.score DESC, s.last_seen_ms DESC, s.id DESC";
constexpr const char* kRecentOrder = " ORDER BY s.last_seen_ms DESC, s.id DESC";

constexpr const char* kJoin =
    " FROM source_history_items s LEFT JOIN latest_ai_reviews ai ON ai.local_source_item_id = s.id ";

constexpr const char* kSummarySelect =
    "SELECT COUNT(*),"
    " COALESCE(SUM(CASE WHEN ai.status = 'reviewed' THEN 1 ELSE 0 END), 0),"
    " COALESCE(SUM(CASE WHEN ai.status = 'reviewed' AND ai.decision = 'strong' THEN 1 ELSE 0 END), 0),"
    " COALESCE(SUM(CASE WHEN ai.status = 'reviewed' AND ai.decision = 'maybe' THEN 1 ELSE 0 END), 0),"
    " COALESCE(SUM(CASE WHEN ai.status = 'reviewed' AND ai.decision = 'weak' THEN 1 ELSE 0 END), 0),"
    " COALESCE(SUM(CASE WHEN ai.status = 'reviewed' AND ai.decision = 'reject' THEN 1 ELSE 0 END), 0),"
    " COALESCE(SUM(CASE WHEN ai.review_id IS NULL THEN 1 ELSE 0 END), 0),"
    " COALESCE(SUM(CASE WHEN ai.status = 'failed' THEN 1 ELSE 0 END), 0)";

constexpr const char* kRowSelect =
    "SELECT s.id, s.source_kind, s.group_id, s.slot, s.text, s.link, s.matched_keyword,"
    " s.first_seen_ms, s.last_seen_ms, s.seen_count, ai.review_id, ai.status, ai.decision, ai.score,"
    " ai.confidence, ai.reason, ai.profile_id, ai.provider_id, ai.model_id, ai.prompt_version,"
    " ai.reviewed_at_ms";

std::expected<std::optional<std::uint8_t>, std::string> small_int_at(const db::Statement& row, int col) {
    auto v = row.optional_int_at(col);
    if (!v) return std::unexpected(v.error());
    if (!*v || **v < 0 || **v > 255) return std::optional<std::uint8_t>{};
    return std::optional<std::uint8_t>(static_cast<std::uint8_t>(**v));
}

std::expected<SourceHistoryReportRow, std::string> read_report_row(const db::Statement& row) {
    SourceHistoryReportRow r;
    std::pair<int, std::string*> texts[] = {{0, &r.id}, {1, &r.source_kind}, {2, &r.group_id}};
    for (auto& [col, target] : texts) {
        auto t = row.text_at(col);
        if (!t) return std::unexpected(t.error());
        *target = std::move(*t);
    }
    std::pair<int, std::optional<std::string>*> optional_texts[] = {
        {4, &r.text},          {5, &r.link},           {6, &r.matched_keyword}, {10, &r.ai_review_id},
        {11, &r.ai_status},    {12, &r.ai_decision},   {14, &r.ai_confidence},  {15, &r.ai_reason},
        {16, &r.ai_profile_id}, {17, &r.ai_provider_id}, {18, &r.ai_model_id},  {19, &r.ai_prompt_version}};
    for (auto& [col, target] : optional_texts) {
        auto t = row.optional_text_at(col);
        if (!t) return std::unexpected(t.error());
        *target = std::move(*t);
    }
    auto slot = small_int_at(row, 3);
    if (!slot) return std::unexpected(slot.error());
    r.slot = *slot;
    auto score = small_int_at(row, 13);
    if (!score) return std::unexpected(score.error());
    r.ai_score = *score;
    std::pair<int, std::uint64_t*> ints[] = {{7, &r.first_seen_ms}, {8, &r.last_seen_ms}, {9, &r.seen_count}};
    for (auto& [col, target] : ints) {
        auto v = row.int_at(col);
        if (!v) return std::unexpected(v.error());
        *target = db::from_sql_int(*v);
    }
    auto reviewed = row.optional_int_at(20);
    if (!reviewed) return std::unexpected(reviewed.error());
    if (*reviewed) r.ai_reviewed_at_ms = db::from_sql_int(**reviewed);
    return r;
}

bool is_delete_id_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
}

}  // namespace

std::optional<ReportAiFilter> report_ai_filter_from_word(const std::optional<std::string>& word) {
    auto w = present(word);
    if (!w) return ReportAiFilter::All;
    struct Entry {
        const char* word;
        ReportAiFilter filter;
    };
    static constexpr Entry kWords[] = {
        {"all", ReportAiFilter::All},
        {"reviewed", ReportAiFilter::Reviewed},
        {"strong", ReportAiFilter::Strong},
        {"maybe", ReportAiFilter::Maybe},
        {"strongmaybe", ReportAiFilter::StrongMaybe},
        {"strong+maybe", ReportAiFilter::StrongMaybe},
        {"strong_maybe", ReportAiFilter::StrongMaybe},
        {"weak", ReportAiFilter::Weak},
        {"reject", ReportAiFilter::Reject},
        {"unreviewed", ReportAiFilter::Unreviewed},
        {"failed", ReportAiFilter::Failed},
    };
    for (const Entry& e : kWords) {
        if (kit::text::iequals_ascii(*w, e.word)) return e.filter;
    }
    return std::nullopt;
}

std::string latest_ai_review_cte(const SourceHistoryReportFilter& filter, std::vector<db::Param>& params) {
    std::string sql =
        "latest_ai_reviews AS ("
        "SELECT * FROM ("
        "SELECT r.*, ROW_NUMBER() OVER ("
        "PARTITION BY r.local_source_item_id"
        " ORDER BY COALESCE(r.reviewed_at_ms, r.updated_at_ms) DESC, r.updated_at_ms DESC,"
        " r.created_at_ms DESC, r.review_id DESC) AS ai_rank"
        " FROM ai_review_results r WHERE r.local_source_item_id IS NOT NULL";
    if (auto profile = present(filter.profile_id)) {
        sql += " AND profile_id = ?";
        params.emplace_back(kit::text::cut_chars(*profile, kFilterTextBound));
    }
    sql += ") WHERE ai_rank = 1)";
    return sql;
}

std::string source_report_where_clause(const SourceHistoryReportFilter& filter, std::vector<db::Param>& params) {
    std::string sql = "WHERE 1 = 1";
    if (auto kind = present(filter.source_kind)) {
        sql += " AND s.source_kind = ?";
        params.emplace_back(normalize_source_kind(kit::text::cut_chars(*kind, 32)));
    }
    if (auto group = present(filter.group_id)) {
        sql += " AND s.group_id = ?";
        params.emplace_back(kit::text::cut_chars(*group, kFilterTextBound));
    }
    if (auto keyword = present(filter.matched_keyword)) {
        sql += " AND s.matched_keyword = ?";
        params.emplace_back(kit::text::cut_chars(*keyword, kFilterTextBound));
    }
    if (filter.since_ms) {
        sql += " AND s.last_seen_ms >= ?";
        params.emplace_back(db::to_sql_int(*filter.since_ms));
    }
    if (filter.until_ms) {
        sql += " AND s.last_seen_ms <= ?";
        params.emplace_back(db::to_sql_int(*filter.until_ms));
    }
    return sql;
}

std::expected<std::vector<SourceHistoryReportRow>, std::string> query_source_history_report_rows(
    db::Connection& conn, const std::string& sql, const std::vector<db::Param>& params) {
    // Report statements vary with the filter, so they are prepared per query rather than cached.
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(st.error());
    db::Statement& q = *st;
    q.bind_all(params);
    std::vector<SourceHistoryReportRow> rows;
    while (true) {
        auto more = q.step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto row = read_report_row(q);
        if (!row) return std::unexpected(row.error());
        rows.push_back(std::move(*row));
    }
    return rows;
}

std::expected<SourceHistoryReportResult, std::string> query_source_history_report(
    db::Connection& conn, const SourceHistoryReportFilter& filter) {
    std::vector<db::Param> params;
    std::string with = "WITH " + latest_ai_review_cte(filter, params) + " ";
    std::string where = source_report_where_clause(filter, params);

    SourceHistoryReportResult result;
    {
        auto st = conn.prepare(with + kSummarySelect + kJoin + where);
        if (!st) return std::unexpected(st.error());
        db::Statement& q = *st;
        q.bind_all(params);
        auto row = q.step();
        if (!row) return std::unexpected(row.error());
        if (*row) {
            std::uint64_t* counts[] = {&result.summary.all,    &result.summary.reviewed, &result.summary.strong,
                                       &result.summary.maybe,  &result.summary.weak,     &result.summary.reject,
                                       &result.summary.unreviewed, &result.summary.failed};
            for (int i = 0; i < 8; ++i) {
                auto v = q.int_at(i);
                if (!v) return std::unexpected(v.error());
                *counts[i] = db::from_sql_int(*v);
            }
        }
    }

    std::string sql = with + kRowSelect + kJoin + where;
    if (const char* cond = ai_filter_condition(filter.ai_filter)) {
        sql += " AND (";
        sql += cond;
        sql += ")";
    }
    bool recent_order =
        filter.ai_filter == ReportAiFilter::Unreviewed || filter.ai_filter == ReportAiFilter::Failed;
    sql += recent_order ? kRecentOrder : kVerdictOrder;
    sql += " LIMIT ? OFFSET ?";
    std::uint64_t page = filter.limit == 0 ? kDefaultPage : std::min(filter.limit, kMaxPage);
    params.emplace_back(static_cast<std::int64_t>(page + 1));
    params.emplace_back(db::to_sql_int(filter.offset));

    auto rows = query_source_history_report_rows(conn, sql, params);
    if (!rows) return std::unexpected(rows.error());
    result.has_more = rows->size() > page;
    if (result.has_more) rows->resize(page);
    result.rows = std::move(*rows);
    return result;
}

std::expected<SourceHistoryDeleteResult, std::string> delete_source_history_items(
    db::Connection& conn, const std::vector<std::string>& ids, std::uint64_t now_ms) {
    if (ids.size() > kMaxDeleteIds) {
        return std::unexpected("Select " + std::to_string(kMaxDeleteIds) + " or fewer saved matches to delete.");
    }
    std::vector<std::string> taken;
    std::unordered_set<std::string> seen;
    for (const std::string& raw : ids) {
        std::string_view id = kit::text::trim_view(raw);
        if (id.empty()) continue;
        if (id.size() > kMaxDeleteIdBytes || !std::all_of(id.begin(), id.end(), is_delete_id_byte)) {
            return std::unexpected(std::string("Saved match id is invalid."));
        }
        if (seen.emplace(id).second) taken.emplace_back(id);
    }
    if (taken.empty()) return std::unexpected(std::string("Select at least one saved match to delete."));

    const std::int64_t now = db::to_sql_int(now_ms);
    return db::in_transaction(conn, [&]() -> std::expected<SourceHistoryDeleteResult, std::string> {
        auto tombstone = conn.cached(
            "INSERT INTO source_history_deleted_items (source_item_id, deleted_at_ms)"
            " SELECT ?1, ?2 WHERE EXISTS (SELECT 1 FROM source_history_items WHERE id = ?1)"
            " ON CONFLICT(source_item_id) DO UPDATE SET deleted_at_ms = excluded.deleted_at_ms");
        if (!tombstone) return std::unexpected(tombstone.error());
        auto reviews = conn.cached("DELETE FROM ai_review_results WHERE local_source_item_id = ?1");
        if (!reviews) return std::unexpected(reviews.error());
        auto item = conn.cached("DELETE FROM source_history_items WHERE id = ?1");
        if (!item) return std::unexpected(item.error());

        SourceHistoryDeleteResult result;
        for (const std::string& id : taken) {
            (*tombstone)->reset();
            (*tombstone)->bind_text(1, id);
            (*tombstone)->bind_int(2, now);
            if (auto r = (*tombstone)->run(); !r) return std::unexpected(r.error());
            (*reviews)->reset();
            (*reviews)->bind_text(1, id);
            if (auto r = (*reviews)->run(); !r) return std::unexpected(r.error());
            (*item)->reset();
            (*item)->bind_text(1, id);
            if (auto r = (*item)->run(); !r) return std::unexpected(r.error());
            result.deleted_count += static_cast<std::uint64_t>(conn.changes());
        }
        return result;
    });
}

}  // namespace source_history
