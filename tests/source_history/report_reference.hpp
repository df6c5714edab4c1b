/*
 * Answers a saved-matches report query in two passes over the same filtered join of items and
 * their latest review. A summary query counts rows per verdict. The full ordered list is then
 * treated as a chain of verdict segments whose sizes come from those counts. The offset walks that
 * chain by arithmetic, so only segments overlapping the requested page are queried, each with its
 * own condition, order, LIMIT and OFFSET. The CTE text and the WHERE text share one parameter
 * vector, so they must be built in the order they appear in the final SQL.
 */
#pragma once
// The saved-matches report as it was computed before the verdict table existed:
// every query works out each match's latest review from the review results
// themselves. Kept as a copy, not shared with the store, so that it stays the
// yardstick: the equivalence suite compares the store's answers with it, and
// the source history benchmark times it as the baseline.
#include <algorithm>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "kit/text.hpp"
#include "source_history/db.hpp"
#include "source_history/ingest.hpp"
#include "source_history/report.hpp"

namespace report_reference {

namespace sh = source_history;

// Treats a missing value and one that is empty after trimming alike, so a blank filter field adds
// no condition. The returned view points into the caller's string, so it lives only as long as the
// filter.
inline std::optional<std::string_view> present(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    std::string_view t = kit::text::trim_view(*s);
    if (t.empty()) return std::nullopt;
    return t;
}

// Keeps a review row only when its rowid is the one the inner subquery ranks first for the same
// item, giving at most one review per item. Ranking uses reviewed_at_ms, or updated_at_ms when
// that is NULL, then updated_at_ms, created_at_ms and review_id, all descending. Its placeholder
// must be pushed before where_clause adds its own, because the CTE comes first in the statement
// text.
inline std::string latest_ai_review_cte(const sh::SourceHistoryReportFilter& filter,
                                        std::vector<sh::db::Param>& params) {
    std::string sql =
        "latest_ai_reviews AS ("
        "SELECT r.* FROM ai_review_results r WHERE r.rowid = ("
        "SELECT b.rowid FROM ai_review_results b"
        " WHERE b.local_source_item_id = r.local_source_item_id";
    // With a profile, the latest review is chosen among that profile's reviews only, so an item
    // reviewed only under another profile shows as unreviewed. The unary plus on the column stops
    // SQLite from using an index for this term.
    if (auto profile = present(filter.profile_id)) {
        sql += " AND +b.profile_id = ?";
        params.emplace_back(kit::text::cut_chars(*profile, 240));
    }
    sql +=
        " ORDER BY COALESCE(b.reviewed_at_ms, b.updated_at_ms) DESC, b.updated_at_ms DESC,"
        " b.created_at_ms DESC, b.review_id DESC LIMIT 1))";
    return sql;
}

// Values never enter the text. Each present filter appends one placeholder and pushes its value,
// so params and ? marks stay in step. The always-true start lets every filter begin with AND.
inline std::string where_clause(const sh::SourceHistoryReportFilter& filter, std::vector<sh::db::Param>& params) {
    std::string sql = "WHERE 1 = 1";
    if (auto kind = present(filter.source_kind)) {
        sql += " AND s.source_kind = ?";
        // The kind is cut to 32 characters and passed through normalize_source_kind, so the
        // comparison uses the normalised form rather than the raw word.
        params.emplace_back(sh::normalize_source_kind(kit::text::cut_chars(*kind, 32)));
    }
    if (auto group = present(filter.group_id)) {
        sql += " AND s.group_id = ?";
        params.emplace_back(kit::text::cut_chars(*group, 240));
    }
    if (auto keyword = present(filter.matched_keyword)) {
        sql += " AND s.matched_keyword = ?";
        params.emplace_back(kit::text::cut_chars(*keyword, 240));
    }
    // Both bounds are inclusive and test last_seen_ms. The unsigned values go through to_sql_int
    // before binding.
    if (filter.since_ms) {
        sql += " AND s.last_seen_ms >= ?";
        params.emplace_back(sh::db::to_sql_int(*filter.since_ms));
    }
    if (filter.until_ms) {
        sql += " AND s.last_seen_ms <= ?";
        params.emplace_back(sh::db::to_sql_int(*filter.until_ms));
    }
    return sql;
}

// Each condition selects one verdict bucket of the joined latest review. kUnreviewed also matches
// items whose only reviews belong to a profile other than the filtered one.
inline constexpr const char* kStrong = "ai.status = 'reviewed' AND ai.decision = 'strong'";
inline constexpr const char* kMaybe = "ai.status = 'reviewed' AND ai.decision = 'maybe'";
inline constexpr const char* kUnreviewed = "ai.review_id IS NULL";
inline constexpr const char* kWeak = "ai.status = 'reviewed' AND ai.decision = 'weak'";
inline constexpr const char* kReject = "ai.status = 'reviewed' AND ai.decision = 'reject'";
inline constexpr const char* kFailed = "ai.status = 'failed'";
// Catches every joined review the named buckets leave: pending or other statuses, and reviewed
// rows whose decision is NULL or unlisted. COALESCE turns a NULL decision into '' so NOT IN yields
// true, whereas NULL IN (...) is NULL and would drop the row.
inline constexpr const char* kOtherVerdict =
    "ai.review_id IS NOT NULL AND ai.status <> 'failed'"
    " AND NOT (ai.status = 'reviewed' AND COALESCE(ai.decision, '') IN ('strong', 'maybe', 'weak', 'reject'))";
inline constexpr const char* kReviewedOther =
    "ai.status = 'reviewed' AND COALESCE(ai.decision, '') NOT IN ('strong', 'maybe', 'weak', 'reject')";
// SQLite puts NULL scores last in descending order, so unscored rows follow scored ones.
// last_seen_ms and then id break ties, keeping the order total so that pages never overlap.
inline constexpr const char* kByScore = "ai.score DESC, s.last_seen_ms DESC, s.id DESC";
inline constexpr const char* kByRecency = "s.last_seen_ms DESC, s.id DESC";

// One slice of the overall ordered list: the SQL condition choosing its rows, their order, and how
// many rows the summary says it holds, which lets query skip it without running it.
struct Segment {
    const char* condition;
    const char* order;
    std::uint64_t rows;
};

// Saturating subtraction, so a residual bucket reads 0 rather than wrapping if its named parts add
// up past the total.
inline std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The segment order returned here is the report's order. Residual buckets are sized by subtraction
// from the summary: in the test fixture all is 11 and the named buckets sum to 10, so the other
// bucket holds 1 row.
inline std::vector<Segment> segments_for(sh::ReportAiFilter f, const sh::SourceHistoryReportSummary& c) {
    using sh::ReportAiFilter;
    const Segment strong{kStrong, kByScore, c.strong};
    const Segment maybe{kMaybe, kByScore, c.maybe};
    const Segment weak{kWeak, kByScore, c.weak};
    const Segment reject{kReject, kByScore, c.reject};
    switch (f) {
        case ReportAiFilter::All: {
            std::uint64_t known = c.strong + c.maybe + c.unreviewed + c.weak + c.reject + c.failed;
            // Failed rows sort by score here but by recency under the Failed filter, so an older
            // failure with a score comes first in All and last in Failed.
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
    // An enum value outside the cases gives no segments, so the report returns the summary with no
    // rows.
    return {};
}

// LEFT JOIN keeps items without a latest review; their ai columns are NULL, which is what
// kUnreviewed tests.
inline constexpr const char* kJoin =
    " FROM source_history_items s LEFT JOIN latest_ai_reviews ai ON ai.local_source_item_id = s.id ";

// Eight columns in the order of the counts array in query. reviewed counts only status 'reviewed',
// so failed and pending reviews fall outside it. COALESCE gives 0 instead of NULL when no row
// passes the filter.
inline constexpr const char* kSummarySelect =
    "SELECT COUNT(*),"
    " COALESCE(SUM(CASE WHEN ai.status = 'reviewed' THEN 1 ELSE 0 END), 0),"
    " COALESCE(SUM(CASE WHEN ai.status = 'reviewed' AND ai.decision = 'strong' THEN 1 ELSE 0 END), 0),"
    " COALESCE(SUM(CASE WHEN ai.status = 'reviewed' AND ai.decision = 'maybe' THEN 1 ELSE 0 END), 0),"
    " COALESCE(SUM(CASE WHEN ai.status = 'reviewed' AND ai.decision = 'weak' THEN 1 ELSE 0 END), 0),"
    " COALESCE(SUM(CASE WHEN ai.status = 'reviewed' AND ai.decision = 'reject' THEN 1 ELSE 0 END), 0),"
    " COALESCE(SUM(CASE WHEN ai.review_id IS NULL THEN 1 ELSE 0 END), 0),"
    " COALESCE(SUM(CASE WHEN ai.status = 'failed' THEN 1 ELSE 0 END), 0)";

inline constexpr const char* kRowSelect =
    "SELECT s.id, s.source_kind, s.group_id, s.slot, s.text, s.link, s.matched_keyword,"
    " s.first_seen_ms, s.last_seen_ms, s.seen_count, ai.review_id, ai.status, ai.decision, ai.score,"
    " ai.confidence, ai.reason, ai.profile_id, ai.provider_id, ai.model_id, ai.prompt_version,"
    " ai.reviewed_at_ms";

inline std::expected<sh::SourceHistoryReportResult, std::string> query(sh::db::Connection& conn,
                                                                        const sh::SourceHistoryReportFilter& filter) {
    std::vector<sh::db::Param> params;
    const std::string with = "WITH " + report_reference::latest_ai_review_cte(filter, params) + " ";
    const std::string where = where_clause(filter, params);
    // A limit of 0 means 200 rows; anything above 500 is cut to 500.
    const std::uint64_t page = filter.limit == 0 ? 200 : std::min<std::uint64_t>(filter.limit, 500);

    // Summary and row queries share one transaction so the segment sizes used for skipping match
    // the rows the later queries read.
    return sh::db::in_transaction(conn, [&]() -> std::expected<sh::SourceHistoryReportResult, std::string> {
        sh::SourceHistoryReportResult result;
        {
            // The summary uses only the item filters, not ai_filter, so its counts are the same
            // for every AI filter.
            auto st = conn.prepare(with + kSummarySelect + kJoin + where);
            if (!st) return std::unexpected(st.error());
            st->bind_all(params);
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (*row) {
                std::uint64_t* counts[] = {&result.summary.all,    &result.summary.reviewed, &result.summary.strong,
                                           &result.summary.maybe,  &result.summary.weak,     &result.summary.reject,
                                           &result.summary.unreviewed, &result.summary.failed};
                for (int i = 0; i < 8; ++i) *counts[i] = sh::db::from_sql_int(st->column_int(i));
            }
        }
        std::uint64_t skip = filter.offset;
        // One row beyond the page is fetched so has_more can be decided without another count.
        std::uint64_t wanted = page + 1;
        for (const Segment& seg : report_reference::segments_for(filter.ai_filter, result.summary)) {
            if (wanted == 0) break;
            // A segment fully covered by the remaining offset is skipped without a query. Example:
            // offset 3 over strong (2), maybe (1), unreviewed (4) leaves skip 1 after strong and 0
            // after maybe, and unreviewed is read from OFFSET 0.
            if (skip >= seg.rows) {
                skip -= seg.rows;
                continue;
            }
            std::string sql = with + kRowSelect + kJoin + where + " AND (" + seg.condition + ") ORDER BY " +
                              seg.order + " LIMIT ? OFFSET ?";
            // Each segment gets a copy of the shared parameters with its LIMIT and OFFSET appended
            // last, matching the trailing placeholders.
            std::vector<sh::db::Param> seg_params = params;
            seg_params.emplace_back(static_cast<std::int64_t>(wanted));
            seg_params.emplace_back(sh::db::to_sql_int(skip));
            auto rows = sh::query_source_history_report_rows(conn, sql, seg_params);
            if (!rows) return std::unexpected(rows.error());
            wanted -= std::min<std::uint64_t>(wanted, rows->size());
            // After the first queried segment the offset is used up, so later segments start at
            // their first row.
            skip = 0;
            for (auto& r : *rows) result.rows.push_back(std::move(r));
        }
        // Resizing to page drops the extra look-ahead row.
        result.has_more = result.rows.size() > page;
        if (result.has_more) result.rows.resize(page);
        return result;
    });
}

}  // namespace report_reference
