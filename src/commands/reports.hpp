#pragma once
// Desktop commands of the Reports screen: query and delete saved matches, list
// saved review intents, and save an export file the page built.
//
// Each body takes the command's `input` value exactly as the page sent it
// (camelCase keys, or the record's array form) and answers the command's JSON
// result or one sentence. A malformed input answers
// "invalid args `input` for command `<name>`: <reason>".
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kit/json.hpp"
#include "source_history/manager.hpp"

namespace commands {

// ---- input records -----------------------------------------------------------

struct QueryReportMatchesInput {
    std::optional<std::string> ai_filter;
    std::optional<std::string> profile_id;
    std::optional<std::string> source_kind;
    std::optional<std::string> group_id;
    std::optional<std::string> keyword;
    std::optional<std::uint64_t> from_ms;
    std::optional<std::uint64_t> to_ms;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
};

struct DeleteReportMatchesInput {
    std::vector<std::string> source_item_ids;
};

struct ListCandidateReviewIntentsInput {
    std::optional<std::string> profile_id;
    std::optional<std::uint64_t> limit;
};

struct SaveReportExportInput {
    std::string file_name;
    std::vector<std::uint8_t> bytes;
};

// Readers: the record, or the reason it was refused (wrong JSON type, out of
// range, missing required key, too many array values).
std::expected<QueryReportMatchesInput, std::string> read_query_report_matches_input(const kit::json::Ordered& v);
std::expected<DeleteReportMatchesInput, std::string> read_delete_report_matches_input(const kit::json::Ordered& v);
// null means no input at all.
std::expected<std::optional<ListCandidateReviewIntentsInput>, std::string> read_list_candidate_review_intents_input(
    const kit::json::Ordered& v);
std::expected<SaveReportExportInput, std::string> read_save_report_export_input(const kit::json::Ordered& v);

// ---- bodies --------------------------------------------------------------------

// Group id -> group name from the settings (a later group with the same id wins).
using GroupNameMap = std::unordered_map<std::string, std::string>;
// Builds the map under the application-state lock and releases it; a poisoned
// lock answers "poisoned lock: another task failed inside".
using GroupNamesFn = std::function<std::expected<GroupNameMap, std::string>()>;

// {"summary", "rows", "hasMore"}. The store is asked without any lock held;
// `group_names` is called only after it answered.
std::expected<kit::json::Ordered, std::string> query_report_matches(
    const source_history::SourceHistoryManager& history, const kit::json::Ordered& input,
    const GroupNamesFn& group_names);

// {"deletedCount": n}.
std::expected<kit::json::Ordered, std::string> delete_report_matches(
    const source_history::SourceHistoryManager& history, const kit::json::Ordered& input);

// A list of intent records; `input` may be null (no profile filter, default limit).
std::expected<kit::json::Ordered, std::string> list_candidate_review_intents(
    const source_history::SourceHistoryManager& history, const kit::json::Ordered& input);

// Where exports go: the Downloads folder, else the application data folder.
struct ExportFolders {
    std::function<std::optional<std::filesystem::path>()> downloads_dir;
    std::function<std::expected<std::filesystem::path, std::string>()> app_data_dir;
};
ExportFolders default_export_folders();

// {"path": full path of the written file}. Never replaces an existing file or link.
std::expected<kit::json::Ordered, std::string> save_report_export(const kit::json::Ordered& input,
                                                                   const ExportFolders& folders);
std::expected<kit::json::Ordered, std::string> save_report_export(const kit::json::Ordered& input);

// ---- helpers ---------------------------------------------------------------------

// Trimmed; absent when absent or blank.
std::optional<std::string> clean_optional_report_string(const std::optional<std::string>& text);
kit::json::Ordered report_row_for_command(const source_history::SourceHistoryReportRow& row,
                                          const GroupNameMap& group_names);
// The last path part, trimmed, every character but A-Z a-z 0-9 - . _ made "_";
// nothing unless it ends in .csv or .pdf (ASCII case ignored).
std::optional<std::string> clean_export_file_name(std::string_view file_name);

}  // namespace commands
