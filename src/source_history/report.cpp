#include "source_history/report.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <unordered_set>

#include "kit/text.hpp"
#include "source_history/ingest.hpp"
#include "source_history/report_verdicts.hpp"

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

// Filter values as they are bound: texts trimmed and cut, the source kind
// normalised, times capped at the largest signed value.
struct ItemFilter {
    std::optional<std::string> source_kind;
    std::optional<std::string> group_id;
    std::optional<std::string> matched_keyword;
    std::optional<std::int64_t> since;
    std::optional<std::int64_t> until;
};

ItemFilter item_filter(const SourceHistoryReportFilter& f) {
    ItemFilter out;
    if (auto kind = present(f.source_kind)) out.source_kind = normalize_source_kind(kit::text::cut_chars(*kind, 32));
    if (auto group = present(f.group_id)) out.group_id = kit::text::cut_chars(*group, kFilterTextBound);
    if (auto keyword = present(f.matched_keyword)) out.matched_keyword = kit::text::cut_chars(*keyword, kFilterTextBound);
    if (f.since_ms) out.since = db::to_sql_int(*f.since_ms);
    if (f.until_ms) out.until = db::to_sql_int(*f.until_ms);
    return out;
}

std::optional<std::string> review_profile(const SourceHistoryReportFilter& f) {
    auto profile = present(f.profile_id);
    if (!profile) return std::nullopt;
    return kit::text::cut_chars(*profile, kFilterTextBound);
}

// Which rows of the verdict table describe the latest reviews the report shows:
// those of every profile, or those of one.
struct Scope {
    std::int64_t per_profile;
    std::string profile_id;
};

Scope scope_of(const std::optional<std::string>& profile) {
    return profile ? Scope{1, *profile} : Scope{0, ""};
}

constexpr const char* kVerdicts = " FROM source_history_report_verdicts d";

// " AND {alias}.column = ?" for each text filter present, in filter order.
std::string text_conditions(const ItemFilter& f, const char* alias, std::vector<db::Param>& params) {
    std::string sql;
    std::pair<const char*, const std::optional<std::string>*> texts[] = {
        {".source_kind = ?", &f.source_kind}, {".group_id = ?", &f.group_id}, {".matched_keyword = ?", &f.matched_keyword}};
    for (const auto& [condition, value] : texts) {
        if (!*value) continue;
        sql += std::string(" AND ") + alias + condition;
        params.emplace_back(**value);
    }
    return sql;
}

// " AND s.last_seen_ms >= ? AND s.last_seen_ms <= ?" for the bounds present.
std::string time_conditions(const ItemFilter& f, std::vector<db::Param>& params) {
    std::string sql;
    if (f.since) {
        sql += " AND s.last_seen_ms >= ?";
        params.emplace_back(*f.since);
    }
    if (f.until) {
        sql += " AND s.last_seen_ms <= ?";
        params.emplace_back(*f.until);
    }
    return sql;
}

// The hours of a last-seen range: rows of an hour outside [lowest, highest]
// (other than -1) are certainly out of it, rows of an hour inside
// [lowest_whole, highest_whole] certainly in it.
struct HourRange {
    std::int64_t lowest = 0;
    std::int64_t highest = INT64_MAX;
    std::int64_t lowest_whole = 0;
    std::int64_t highest_whole = INT64_MAX;
};

HourRange hour_range(const ItemFilter& f) {
    constexpr std::int64_t h = kReportHourMs;
    HourRange r;
    if (f.since) {
        r.lowest = *f.since / h;
        r.lowest_whole = r.lowest + (*f.since % h != 0 ? 1 : 0);
    }
    if (f.until) {
        r.highest = *f.until / h;
        r.highest_whole = r.highest - (*f.until % h != h - 1 ? 1 : 0);
    }
    return r;
}

// Conditions on the verdict table's rows `d` that every row of a match the
// filter keeps meets: the copied filter columns, and an hour the last-seen
// range can hold.
std::string copied_prefilter(const ItemFilter& f, std::vector<db::Param>& params) {
    std::string sql = text_conditions(f, "d", params);
    if (f.since || f.until) {
        HourRange r = hour_range(f);
        sql += " AND (d.hour = -1 OR d.hour BETWEEN ? AND ?)";
        params.insert(params.end(), {r.lowest, r.highest});
    }
    return sql;
}

// The filter on the verdict table's rows alone: rows whose hour lies wholly
// inside the last-seen range count without more ado; rows of an hour that a
// bound cuts through (and rows without an hour) are checked against the match.
std::string copied_conditions(const ItemFilter& f, std::vector<db::Param>& params) {
    std::string sql = copied_prefilter(f, params);
    if (!f.since && !f.until) return sql;
    HourRange r = hour_range(f);
    sql += " AND (d.hour BETWEEN ? AND ? OR EXISTS (SELECT 1 FROM source_history_items s WHERE s.id = d.item_id";
    params.insert(params.end(), {r.lowest_whole, r.highest_whole});
    return sql + time_conditions(f, params) + "))";
}

// The filter without the time bounds that every stored match meets (the
// Reports screen asks for matches up to now, most often over a range that
// holds them all): dropping them changes no answer and spares each row their
// test. Two index seeks tell.
std::expected<SourceHistoryReportFilter, std::string> without_bounds_every_match_meets(
    db::Connection& conn, const SourceHistoryReportFilter& filter) {
    if (!filter.since_ms && !filter.until_ms) return filter;
    const ItemFilter f = item_filter(filter);
    auto st = conn.prepare(
        "SELECT (SELECT MIN(last_seen_ms) FROM source_history_items) >= ?1,"
        " (SELECT MAX(last_seen_ms) FROM source_history_items) <= ?2");
    if (!st) return std::unexpected(st.error());
    if (f.since) st->bind_int(1, *f.since);
    if (f.until) st->bind_int(2, *f.until);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    SourceHistoryReportFilter out = filter;
    if (*row && st->column_int(0) == 1) out.since_ms.reset();
    if (*row && st->column_int(1) == 1) out.until_ms.reset();
    return out;
}

using VerdictCounts = std::array<std::uint64_t, kReportVerdictCount>;

// The rows of one verdict that share a score (absent: no score).
struct ScoreGroup {
    int verdict;
    std::optional<std::int64_t> score;
    std::uint64_t rows;
};

struct Counts {
    std::uint64_t matches = 0;        // every match the filter keeps
    VerdictCounts verdicts{};         // those with a latest review in the scope, by verdict
    std::vector<ScoreGroup> scores;   // the same rows by verdict and score
    bool other_scores = false;        // a score that is not an integer: no groups to skip by
};

// One statement: the number of filtered matches (from the matches' report
// index, or without a condition from the smallest index's page counts), then
// the verdict counts by score (one stretch of the verdict index, in its order).
std::expected<Counts, std::string> read_counts(db::Connection& conn, const SourceHistoryReportFilter& filter,
                                               const Scope& scope) {
    const ItemFilter f = item_filter(filter);
    std::vector<db::Param> params;
    std::string sql = "SELECT -1, NULL, COUNT(*) FROM source_history_items s";
    if (f.source_kind || f.group_id || f.matched_keyword || f.since || f.until) {
        sql += " " + source_report_where_clause(filter, params);
    }
    sql += std::string(" UNION ALL SELECT d.verdict, d.score, COUNT(*)") + kVerdicts +
           " WHERE d.per_profile = ? AND d.profile_id = ?";
    params.emplace_back(scope.per_profile);
    params.emplace_back(scope.profile_id);
    sql += copied_conditions(f, params) + " GROUP BY d.verdict, d.score";

    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->bind_all(params);
    Counts out;
    while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return out;
        std::int64_t verdict = st->column_int(0);
        std::uint64_t n = db::from_sql_int(st->column_int(2));
        if (verdict == -1) {
            out.matches = n;
        } else if (verdict >= 0 && verdict < kReportVerdictCount) {
            out.verdicts[static_cast<std::size_t>(verdict)] += n;
            auto score = st->optional_int_at(1);
            if (score) out.scores.push_back({static_cast<int>(verdict), *score, n});
            else out.other_scores = true;
        }
    }
}

std::uint64_t at(const VerdictCounts& c, ReportVerdict v) { return c[static_cast<std::size_t>(v)]; }

SourceHistoryReportSummary summary_of(const Counts& c) {
    SourceHistoryReportSummary s;
    s.all = c.matches;
    s.strong = at(c.verdicts, ReportVerdict::Strong);
    s.maybe = at(c.verdicts, ReportVerdict::Maybe);
    s.weak = at(c.verdicts, ReportVerdict::Weak);
    s.reject = at(c.verdicts, ReportVerdict::Reject);
    s.failed = at(c.verdicts, ReportVerdict::Failed);
    s.reviewed = s.strong + s.maybe + s.weak + s.reject + at(c.verdicts, ReportVerdict::ReviewedOther);
    std::uint64_t reviewed_in_scope = 0;
    for (std::uint64_t n : c.verdicts) reviewed_in_scope += n;
    s.unreviewed = c.matches > reviewed_in_scope ? c.matches - reviewed_in_scope : 0;
    return s;
}

// The report lists matches by the verdict of their latest review: strong,
// maybe, unreviewed, weak, reject, failed, anything else; within one verdict by
// score (highest first, none last), then most recent, then id. Each verdict is
// read by a statement of its own that walks the verdict index and stops after
// the page; the counts, read first in the same read transaction, say how many
// rows each verdict holds, so the page is cut exactly as one ordered list would be.
struct Segment {
    const char* verdicts;  // codes for "d.verdict IN (...)"; empty: matches without a review
    bool by_score;
    std::uint64_t rows;
};

std::vector<Segment> segments_for(ReportAiFilter f, const VerdictCounts& c, std::uint64_t unreviewed) {
    const Segment strong{"0", true, at(c, ReportVerdict::Strong)};
    const Segment maybe{"1", true, at(c, ReportVerdict::Maybe)};
    const Segment weak{"3", true, at(c, ReportVerdict::Weak)};
    const Segment reject{"4", true, at(c, ReportVerdict::Reject)};
    const Segment none{"", false, unreviewed};
    switch (f) {
        case ReportAiFilter::All:
            return {strong, maybe, none, weak, reject, {"5", true, at(c, ReportVerdict::Failed)},
                    {"6, 7", true, at(c, ReportVerdict::ReviewedOther) + at(c, ReportVerdict::Other)}};
        case ReportAiFilter::Reviewed:
            return {strong, maybe, weak, reject, {"6", true, at(c, ReportVerdict::ReviewedOther)}};
        case ReportAiFilter::Strong: return {strong};
        case ReportAiFilter::Maybe: return {maybe};
        case ReportAiFilter::StrongMaybe: return {strong, maybe};
        case ReportAiFilter::Weak: return {weak};
        case ReportAiFilter::Reject: return {reject};
        case ReportAiFilter::Unreviewed: return {none};
        case ReportAiFilter::Failed: return {{"5", false, at(c, ReportVerdict::Failed)}};
    }
    return {};
}

// A page that starts deep inside a verdict listed by score: the score groups
// wholly before the offset are passed over in the verdict index by a condition
// on the score instead of being looked up match by match.
struct ScoreStart {
    std::string condition;             // empty: start at the segment's first row
    std::optional<std::int64_t> from;  // bound for the condition's placeholder, when it has one
    std::uint64_t passed = 0;          // rows the condition leaves out
};

ScoreStart score_start(const Counts& c, const Segment& seg, std::uint64_t skip) {
    if (!*seg.verdicts || !seg.by_score || c.other_scores || skip == 0) return {};
    std::map<std::int64_t, std::uint64_t, std::greater<>> scored;
    for (const ScoreGroup& g : c.scores) {
        // Verdict codes are single digits in the segment's list.
        if (g.score && std::strchr(seg.verdicts, '0' + g.verdict)) scored[*g.score] += g.rows;
    }
    ScoreStart out;
    for (const auto& [score, rows] : scored) {
        if (out.passed + rows > skip) {
            if (out.passed == 0) return {};
            out.condition = " AND (d.score <= ? OR d.score IS NULL)";
            out.from = score;
            return out;
        }
        out.passed += rows;
    }
    // Rows without a score come last.
    if (out.passed > 0) out.condition = " AND d.score IS NULL";
    return out;
}

// Where the list of matches without a review in the scope starts. Its newest
// matches are often all reviewed: whole hours at its top whose matches are all
// reviewed (or whose unreviewed ones all fall before the page) are passed over
// by a bound on the last-seen time, found by comparing, hour range by hour
// range, the matches the filter keeps with the scope's rows of those hours.
struct RecencyStart {
    std::optional<std::int64_t> below;  // list only matches last seen before this time
    std::uint64_t passed = 0;           // unreviewed matches the bound leaves out
};

std::expected<RecencyStart, std::string> unreviewed_start(db::Connection& conn, const SourceHistoryReportFilter& filter,
                                                          const Scope& scope, std::uint64_t skip) {
    const ItemFilter f = item_filter(filter);
    std::vector<db::Param> where_params;
    const std::string where = source_report_where_clause(filter, where_params);
    // A last-seen time that is not an integer sorts above every integer (text)
    // or has no hour: the bound is only used when the newest one is an integer
    // (below the largest, so every range has an end past its last time).
    auto top = conn.prepare("SELECT m, typeof(m) FROM (SELECT MAX(s.last_seen_ms) AS m FROM source_history_items s " +
                            where + ")");
    if (!top) return std::unexpected(top.error());
    top->bind_all(where_params);
    auto top_row = top->step();
    if (!top_row) return std::unexpected(top_row.error());
    if (!*top_row || top->column_text(1) != "integer" || top->column_int(0) < 0 ||
        top->column_int(0) == INT64_MAX) {
        return RecencyStart{};
    }
    const std::int64_t newest = top->column_int(0);

    // The matches of an hour range (times from its first millisecond up to,
    // not including, the next range's: a time with a fraction belongs to the
    // hour it falls in), the scope's rows of those hours, and its rows without
    // an hour whose match falls in the range (a last-seen time with a fraction).
    std::string sql = "SELECT (SELECT COUNT(*) FROM source_history_items s " + where +
                      " AND s.last_seen_ms >= ? AND s.last_seen_ms < ?), (SELECT COUNT(*)" + kVerdicts +
                      " WHERE d.per_profile = ? AND d.profile_id = ? AND d.hour BETWEEN ? AND ?";
    std::vector<db::Param> rows_params;
    sql += copied_conditions(f, rows_params) + "), (SELECT COUNT(*)" + kVerdicts +
           " WHERE d.per_profile = ? AND d.profile_id = ? AND d.hour = -1";
    std::vector<db::Param> fraction_params;
    sql += text_conditions(f, "d", fraction_params) +
           " AND EXISTS (SELECT 1 FROM source_history_items s WHERE s.id = d.item_id"
           " AND s.last_seen_ms >= ? AND s.last_seen_ms < ?";
    std::vector<db::Param> time_params;
    sql += time_conditions(f, time_params) + "))";
    auto counts = conn.prepare(sql);
    if (!counts) return std::unexpected(counts.error());

    constexpr std::int64_t h = kReportHourMs;
    const std::int64_t newest_hour = newest / h;
    // The unreviewed matches of hours low..high; none when the rows outnumber
    // the matches (the bound is then not used below them).
    auto unreviewed_in = [&](std::int64_t low, std::int64_t high) -> std::expected<std::optional<std::uint64_t>, std::string> {
        const std::int64_t from_ms = low * h;
        const std::int64_t until_ms = high == newest_hour ? newest + 1 : (high + 1) * h;
        std::vector<db::Param> params = where_params;
        params.insert(params.end(), {from_ms, until_ms, scope.per_profile, scope.profile_id, low, high});
        params.insert(params.end(), rows_params.begin(), rows_params.end());
        params.insert(params.end(), {scope.per_profile, scope.profile_id});
        params.insert(params.end(), fraction_params.begin(), fraction_params.end());
        params.insert(params.end(), {from_ms, until_ms});
        params.insert(params.end(), time_params.begin(), time_params.end());
        counts->reset();
        counts->bind_all(params);
        auto row = counts->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<std::uint64_t>{};
        const std::int64_t matches = counts->column_int(0);
        const std::int64_t reviewed = counts->column_int(1) + counts->column_int(2);
        if (reviewed > matches) return std::optional<std::uint64_t>{};
        return std::optional<std::uint64_t>(static_cast<std::uint64_t>(matches - reviewed));
    };

    // From the newest hour down, ranges of doubling length while they are
    // passed over; then halves of the first range that was not, each upper
    // half counted once and the lower one known to hold the page's start.
    RecencyStart out;
    std::int64_t high = newest_hour;
    std::int64_t span = 1;
    std::int64_t low = 0;
    while (true) {
        low = std::max<std::int64_t>(0, high - span + 1);
        auto unreviewed = unreviewed_in(low, high);
        if (!unreviewed) return std::unexpected(unreviewed.error());
        if (!*unreviewed) return out;
        if (**unreviewed + out.passed > skip) break;
        out.passed += **unreviewed;
        out.below = low * h;
        if (low == 0) return out;
        high = low - 1;
        span = std::min<std::int64_t>(span * 2, std::int64_t{1} << 40);
    }
    while (low < high) {
        const std::int64_t mid = low + (high - low + 1) / 2;
        auto unreviewed = unreviewed_in(mid, high);
        if (!unreviewed) return std::unexpected(unreviewed.error());
        if (!*unreviewed) return out;
        if (**unreviewed + out.passed > skip) {
            low = mid;
        } else {
            out.passed += **unreviewed;
            out.below = mid * h;
            high = mid - 1;
        }
    }
    return out;
}

constexpr const char* kRowSelect =
    "SELECT s.id, s.source_kind, s.group_id, s.slot, s.text, s.link, s.matched_keyword,"
    " s.first_seen_ms, s.last_seen_ms, s.seen_count, ai.review_id, ai.status, ai.decision, ai.score,"
    " ai.confidence, ai.reason, ai.profile_id, ai.provider_id, ai.model_id, ai.prompt_version,"
    " ai.reviewed_at_ms";

// One verdict's stretch of the page: first the matches in report order, cut by
// LIMIT and OFFSET, then their columns and latest reviews. A reviewed verdict
// walks the verdict index in score order ("CROSS JOIN" keeps it the outer
// loop; the copied columns skip rows before the match is looked up); matches
// without a review walk the matches by recency, below the bound where the
// unreviewed ones begin.
std::string segment_sql(const std::string& with, const std::string& where, const std::string& prefilter,
                        const Segment& seg) {
    std::string page;
    if (*seg.verdicts) {
        page = std::string("SELECT s.rowid AS rid, s.id AS id, d.score AS score, s.last_seen_ms AS last_seen_ms") +
               kVerdicts +
               " CROSS JOIN source_history_items s ON s.id = d.item_id " + where +
               " AND d.per_profile = ? AND d.profile_id = ? AND d.verdict IN (" + seg.verdicts + ")" + prefilter;
    } else {
        page = "SELECT s.rowid AS rid, s.id AS id, NULL AS score, s.last_seen_ms AS last_seen_ms"
               " FROM source_history_items s " +
               where + " AND NOT EXISTS (SELECT 1" + kVerdicts +
               " WHERE d.item_id = s.id AND d.per_profile = ? AND d.profile_id = ?)" + prefilter;
    }
    const char* inner = seg.by_score ? " ORDER BY d.score DESC, s.last_seen_ms DESC, s.id DESC"
                                     : " ORDER BY s.last_seen_ms DESC, s.id DESC";
    const char* outer = seg.by_score ? " ORDER BY p.score DESC, p.last_seen_ms DESC, p.id DESC"
                                     : " ORDER BY p.last_seen_ms DESC, p.id DESC";
    return with + "page AS (" + page + inner + " LIMIT ? OFFSET ?) " + kRowSelect +
           " FROM page p JOIN source_history_items s ON s.rowid = p.rid"
           " LEFT JOIN latest_ai_reviews ai ON ai.local_source_item_id = s.id" +
           outer;
}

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
    if (auto profile = review_profile(filter)) {
        // "+" keeps the planner on the per-item index: looking reviews up by
        // profile would scan all of a profile's reviews for every item.
        sql += " AND +b.profile_id = ?";
        params.emplace_back(std::move(*profile));
    }
    sql +=
        " ORDER BY COALESCE(b.reviewed_at_ms, b.updated_at_ms) DESC, b.updated_at_ms DESC,"
        " b.created_at_ms DESC, b.review_id DESC LIMIT 1))";
    return sql;
}

std::string source_report_where_clause(const SourceHistoryReportFilter& filter, std::vector<db::Param>& params) {
    const ItemFilter f = item_filter(filter);
    std::string sql = "WHERE 1 = 1" + text_conditions(f, "s", params);
    return sql + time_conditions(f, params);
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
    db::Connection& conn, const SourceHistoryReportFilter& requested) {
    const Scope scope = scope_of(review_profile(requested));
    const std::uint64_t page = requested.limit == 0 ? kDefaultPage : std::min(requested.limit, kMaxPage);

    // One read transaction: the counts and the page come from the same snapshot.
    return db::in_transaction(conn, [&]() -> std::expected<SourceHistoryReportResult, std::string> {
        auto kept = without_bounds_every_match_meets(conn, requested);
        if (!kept) return std::unexpected(kept.error());
        const SourceHistoryReportFilter& filter = *kept;
        auto counts = read_counts(conn, filter, scope);
        if (!counts) return std::unexpected(counts.error());
        SourceHistoryReportResult result;
        result.summary = summary_of(*counts);

        std::vector<db::Param> params;
        const std::string with = "WITH " + latest_ai_review_cte(filter, params) + ", ";
        const std::string where = source_report_where_clause(filter, params);
        params.emplace_back(scope.per_profile);
        params.emplace_back(scope.profile_id);
        std::vector<db::Param> prefilter_params;
        const std::string prefilter = copied_prefilter(item_filter(filter), prefilter_params);

        // One row beyond the page tells whether more follow.
        std::uint64_t skip = filter.offset;
        std::uint64_t wanted = page + 1;
        for (const Segment& seg : segments_for(filter.ai_filter, counts->verdicts, result.summary.unreviewed)) {
            if (wanted == 0) break;
            if (skip >= seg.rows) {
                skip -= seg.rows;
                continue;
            }
            std::vector<db::Param> seg_params = params;
            std::string seg_prefilter;
            std::uint64_t passed = 0;
            if (*seg.verdicts) {
                const ScoreStart start = score_start(*counts, seg, skip);
                seg_params.insert(seg_params.end(), prefilter_params.begin(), prefilter_params.end());
                if (start.from) seg_params.emplace_back(*start.from);
                seg_prefilter = prefilter + start.condition;
                passed = start.passed;
            } else {
                auto start = unreviewed_start(conn, filter, scope, skip);
                if (!start) return std::unexpected(start.error());
                if (start->below) {
                    seg_prefilter = " AND s.last_seen_ms < ?";
                    seg_params.emplace_back(*start->below);
                }
                passed = start->passed;
            }
            seg_params.emplace_back(static_cast<std::int64_t>(wanted));
            seg_params.emplace_back(db::to_sql_int(skip - passed));
            auto rows =
                query_source_history_report_rows(conn, segment_sql(with, where, seg_prefilter, seg), seg_params);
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
