#pragma once
// The saved-matches report (one page joined with each item's latest AI review,
// verdict counts, a more-rows flag) and the delete that leaves tombstones.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "source_history/db.hpp"

namespace source_history {

// Rows selected by the item's latest review. The numbers are stable codes.
enum class ReportAiFilter : std::uint8_t {
    All = 0,
    Reviewed = 1,
    Strong = 2,
    Maybe = 3,
    StrongMaybe = 4,
    Weak = 5,
    Reject = 6,
    Unreviewed = 7,
    Failed = 8,
};

// The command word (trimmed, ASCII case ignored; absent or blank is All);
// nothing for a word outside the table.
std::optional<ReportAiFilter> report_ai_filter_from_word(const std::optional<std::string>& word);

struct SourceHistoryReportFilter {
    std::optional<std::string> source_kind;
    std::optional<std::string> group_id;
    std::optional<std::string> matched_keyword;
    std::optional<std::uint64_t> since_ms;
    std::optional<std::uint64_t> until_ms;
    std::optional<std::string> profile_id;
    ReportAiFilter ai_filter = ReportAiFilter::All;
    std::uint64_t limit = 0;  // 0 means 200; at most 500 rows come back
    std::uint64_t offset = 0;
};

struct SourceHistoryReportRow {
    std::string id;
    std::string source_kind;
    std::string group_id;
    std::optional<std::uint8_t> slot;
    std::optional<std::string> text;
    std::optional<std::string> link;
    std::optional<std::string> matched_keyword;
    std::uint64_t first_seen_ms = 0;
    std::uint64_t last_seen_ms = 0;
    std::uint64_t seen_count = 0;
    std::optional<std::string> ai_review_id;
    std::optional<std::string> ai_status;
    std::optional<std::string> ai_decision;
    std::optional<std::uint8_t> ai_score;
    std::optional<std::string> ai_confidence;
    std::optional<std::string> ai_reason;
    std::optional<std::string> ai_profile_id;
    std::optional<std::string> ai_provider_id;
    std::optional<std::string> ai_model_id;
    std::optional<std::string> ai_prompt_version;
    std::optional<std::uint64_t> ai_reviewed_at_ms;
};

struct SourceHistoryReportSummary {
    std::uint64_t all = 0;
    std::uint64_t reviewed = 0;
    std::uint64_t strong = 0;
    std::uint64_t maybe = 0;
    std::uint64_t weak = 0;
    std::uint64_t reject = 0;
    std::uint64_t unreviewed = 0;
    std::uint64_t failed = 0;
};

struct SourceHistoryReportResult {
    std::vector<SourceHistoryReportRow> rows;
    SourceHistoryReportSummary summary;
    bool has_more = false;
};

struct SourceHistoryDeleteResult {
    std::uint64_t deleted_count = 0;
};

inline constexpr std::size_t kMaxDeleteIds = 500;

// ---- statement building (pure; values only ever become parameters) ----------

// The `latest_ai_reviews` expression; appends the profile parameter when there is one.
std::string latest_ai_review_cte(const SourceHistoryReportFilter& filter, std::vector<db::Param>& params);
// "WHERE 1 = 1 ..." with one parameter per present filter value.
std::string source_report_where_clause(const SourceHistoryReportFilter& filter, std::vector<db::Param>& params);

// ---- worker side -------------------------------------------------------------

std::expected<SourceHistoryReportResult, std::string> query_source_history_report(
    db::Connection& conn, const SourceHistoryReportFilter& filter);
// Runs the row statement and reads its rows; the first unreadable row fails the query.
std::expected<std::vector<SourceHistoryReportRow>, std::string> query_source_history_report_rows(
    db::Connection& conn, const std::string& sql, const std::vector<db::Param>& params);
std::expected<SourceHistoryDeleteResult, std::string> delete_source_history_items(
    db::Connection& conn, const std::vector<std::string>& ids, std::uint64_t now_ms);

}  // namespace source_history
