#pragma once
// What the saved-matches report counts and orders by, kept inside the database
// file so that it stays right whoever writes the file: a table with, for every
// saved match that has AI reviews, one row with the verdict of its latest review
// of any profile and one row per reviewing profile with the verdict of that
// profile's latest review, each with copies of the match's filter columns; the
// triggers on the saved matches and the review results that keep it up to
// date; two indexes on the table, by verdict and by hour; an index on the
// review results that finds a match's latest review with one seek; and an
// index on the saved matches that counts and lists them by the report's filters.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "source_history/db.hpp"

namespace source_history {

inline constexpr const char* kReportVerdictsTable = "source_history_report_verdicts";

// The verdict codes stored. 0 to 5 are also the listing positions of the
// report; 6 and 7 both list as "anything else". Unreviewed is never stored: a
// match without a review in a scope has no row there.
enum class ReportVerdict : int {
    Strong = 0,
    Maybe = 1,
    Unreviewed = 2,
    Weak = 3,
    Reject = 4,
    Failed = 5,
    ReviewedOther = 6,  // status "reviewed" with another or no decision
    Other = 7,          // any other status
};
inline constexpr int kReportVerdictCount = 8;

// The last-seen time is copied as its hour (a match seen again within the same
// hour leaves its rows alone); a value that is not a non-negative integer has
// the hour -1. Rows of an hour that a date bound cuts through, or of hour -1,
// are checked against the match itself.
inline constexpr std::int64_t kReportHourMs = 3'600'000;

// SQL expression: the hour of the last-seen expression `last_seen`.
std::string report_hour_sql(std::string_view last_seen);

// Adds the table, the four indexes and the triggers when any of them is missing
// or differs, filled from the stored matches and reviews, in one transaction.
// Returns whether it built them.
std::expected<bool, std::string> ensure_report_verdicts(db::Connection& conn);

}  // namespace source_history
