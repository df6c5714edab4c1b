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

// The report lists items by the verdict of their latest review: strong, maybe,
// unreviewed, weak, reject, failed, anything else; within one verdict by score
// (highest first, none last), then most recent, then id. One statement ordered
// by a computed verdict would have to join and sort every item for each page.
// Instead each verdict is read by a statement of its own whose order an index
// can deliver, so the planner walks that index and stops after the page. The
// summary, read first in the same read transaction, says how many rows each
// verdict holds, so the page is cut exactly as one ordered statement would cut it.
//
// Conditions and orders are fixed SQL; filter values only ever travel as parameters.
// `review_id` is the review table's primary key and always written, so a NULL
// `ai.review_id` means the item has no latest review.
constexpr const char* kStrong = "ai.status = 'reviewed' AND ai.decision = 'strong'";
constexpr const char* kMaybe = "ai.status = 'reviewed' AND ai.decision = 'maybe'";
constexpr const char* kUnreviewed = "ai.review_id IS NULL";
constexpr const char* kWeak = "ai.status = 'reviewed' AND ai.decision = 'weak'";
constexpr const char* kReject = "ai.status = 'reviewed' AND ai.decision = 'reject'";
constexpr const char* kFailed = "ai.status = 'failed'";
constexpr const char* kOtherVerdict =
    "ai.review_id IS NOT NULL AND ai.status <> 'failed'"
    " AND NOT (ai.status = 'reviewed' AND COALESCE(ai.decision, '') IN ('strong', 'maybe', 'weak', 'reject'))";
constexpr const char* kReviewedOther =
    "ai.status = 'reviewed' AND COALESCE(ai.decision, '') NOT IN ('strong', 'maybe', 'weak', 'reject')";

constexpr const char* kByScore = "ai.score DESC, s.last_seen_ms DESC, s.id DESC";
// Also the by-score order of unreviewed items, which have no score.
constexpr const char* kByRecency = "s.last_seen_ms DESC, s.id DESC";

struct Segment {
    const char* condition;
    const char* order;
    std::uint64_t rows;
};

std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The verdicts an AI filter selects, in listing order, with their row counts.
std::vector<Segment> segments_for(ReportAiFilter f, const SourceHistoryReportSummary& c) {
    const Segment strong{kStrong, kByScore, c.strong};
    const Segment maybe{kMaybe, kByScore, c.maybe};
    const Segment weak{kWeak, kByScore, c.weak};
    const Segment reject{kReject, kByScore, c.reject};
    switch (f) {
        case ReportAiFilter::All: {
            std::uint64_t known = c.strong + c.maybe + c.unreviewed + c.weak + c.reject + c.failed;
            return {strong, maybe, {kUnreviewed, kByRecency, c.unreviewed}, weak, reject,
                    {kFailed, kByScore, c.failed}, {kOtherVerdict, kByScore, minus(c.all, known)}};
        }
        case ReportAiFilter::Reviewed: {
            std::uint64_t known = c.strong + c.maybe + c.weak + c.reject;
            return {strong, maybe, weak, reject, {kReviewedOther, kByScore, minus(c.reviewed, known)}};
        }
        case ReportAiFilter::Strong: return {strong};
        case ReportAiFilter::Maybe: return {maybe};
        case ReportAiFilter::StrongMaybe: return {strong, maybe};
        case ReportAiFilter::Weak: return {weak};
        case ReportAiFilter::Reject: return {reject};
        case ReportAiFilter::Unreviewed: return {{kUnreviewed, kByRecency, c.unreviewed}};
        case ReportAiFilter::Failed: return {{kFailed, kByRecency, c.failed}};
    }
    return {};
}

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
    // A review is its item's latest when it is the first of the item's reviews
    // (of the chosen profile) by review time, update time, creation time and id,
    // all descending. Looked up per item through the index on
    // (local_source_item_id, updated_at_ms); reviews without an item never match.
    std::string sql =
        "latest_ai_reviews AS ("
        "SELECT r.* FROM ai_review_results r WHERE r.rowid = ("
        "SELECT b.rowid FROM ai_review_results b"
        " WHERE b.local_source_item_id = r.local_source_item_id";
    if (auto profile = present(filter.profile_id)) {
        // "+" keeps the planner on the per-item index: looking reviews up by
        // profile would scan all of a profile's reviews for every item.
        sql += " AND +b.profile_id = ?";
        params.emplace_back(kit::text::cut_chars(*profile, kFilterTextBound));
    }
    sql +=
        " ORDER BY COALESCE(b.reviewed_at_ms, b.updated_at_ms) DESC, b.updated_at_ms DESC,"
        " b.created_at_ms DESC, b.review_id DESC LIMIT 1))";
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
    const std::string with = "WITH " + latest_ai_review_cte(filter, params) + " ";
    const std::string where = source_report_where_clause(filter, params);
    const std::uint64_t page = filter.limit == 0 ? kDefaultPage : std::min(filter.limit, kMaxPage);

    // One read transaction: the counts and the page come from the same snapshot.
    return db::in_transaction(conn, [&]() -> std::expected<SourceHistoryReportResult, std::string> {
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

        // One row beyond the page tells whether more follow.
        std::uint64_t skip = filter.offset;
        std::uint64_t wanted = page + 1;
        for (const Segment& seg : segments_for(filter.ai_filter, result.summary)) {
            if (wanted == 0) break;
            if (skip >= seg.rows) {
                skip -= seg.rows;
                continue;
            }
            std::string sql = with + kRowSelect + kJoin + where + " AND (" + seg.condition + ") ORDER BY " +
                              seg.order + " LIMIT ? OFFSET ?";
            std::vector<db::Param> seg_params = params;
            seg_params.emplace_back(static_cast<std::int64_t>(wanted));
            seg_params.emplace_back(db::to_sql_int(skip));
            auto rows = query_source_history_report_rows(conn, sql, seg_params);
            if (!rows) return std::unexpected(rows.error());
            wanted -= std::min<std::uint64_t>(wanted, rows->size());
            skip = 0;
            for (auto& r : *rows) result.rows.push_back(std::move(r));
        }
        result.has_more = result.rows.size() > page;
        if (result.has_more) result.rows.resize(page);
        return result;
    });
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
