/*
 * Reads the inputs of the Reports-screen commands from JSON through RecordReader. An input can be
 * an object keyed by camelCase name or an array read by position, and a missing or null field
 * reads as absent. Each body reads its input, wraps any reader error with invalid_args, calls the
 * source-history store and turns the answer into ordered JSON. Exports first clean the file name,
 * then pick the Downloads folder or else the application data folder. They then try the plain name
 * and numbered names up to -999, creating each file exclusively so that no existing entry is
 * replaced.
 */
#include "commands/reports.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "config/config.hpp"
#include "kit/text.hpp"
#include "platform/paths.hpp"

namespace commands {
namespace {

using kit::json::Ordered;
namespace sh = source_history;

// ---- input reading ----------------------------------------------------------------

std::string describe(const Ordered& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    // Floats are tested before the general number case, so 1.5 reads as floating point and 3 as
    // integer; strings are quoted by dump, giving for example string "abc".
    if (v.is_number_float()) return "floating point `" + kit::json::dump(v) + "`";
    if (v.is_number()) return "integer `" + kit::json::dump(v) + "`";
    if (v.is_string()) return "string " + kit::json::dump(v);
    if (v.is_array()) return "sequence";
    return "map";
}

std::string invalid_type(const Ordered& v, std::string_view expected) {
    return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

// Looks fields up by key in an object, or by position in the record's array form.
class RecordReader {
public:
    // Keeps a reference to `v`, so the reader must not outlive the JSON value; field index i is
    // key fields[i] in an object and position i in an array.
    RecordReader(const Ordered& v, std::vector<std::string_view> fields) : v_(v), fields_(std::move(fields)) {}

    // Checks the outer shape; `exact` array forms must hold every field.
    std::expected<void, std::string> check(std::string_view record, bool exact) const {
        // An object passes here whatever keys it has; unknown keys are simply never looked up.
        if (v_.is_object()) return {};
        if (v_.is_array()) {
            // Arrays may never be longer than the field list and, when exact, not shorter; with
            // fields {profileId, limit}, [\"p\"] fails an exact check with invalid length 1 and 2
            // elements, while a non-exact reader takes it and reads limit as absent.
            if (v_.size() > fields_.size() || (exact && v_.size() < fields_.size())) {
                return std::unexpected("invalid length " + std::to_string(v_.size()) + ", expected struct " +
                                       std::string(record) + " with " + std::to_string(fields_.size()) +
                                       " elements");
            }
            return {};
        }
        return std::unexpected(invalid_type(v_, "struct " + std::string(record)));
    }

    // The field's value; nullptr when missing or null.
    const Ordered* get(std::size_t index) const {
        const Ordered* found = nullptr;
        if (v_.is_object()) {
            auto it = v_.find(std::string(fields_[index]));
            if (it != v_.end()) found = &*it;
        } else if (index < v_.size()) {
            // Positions past the end of a short array count as missing, just like keys absent from
            // an object.
            found = &v_[index];
        }
        // A null value reads the same as a missing one, so callers of get cannot tell the two
        // apart.
        return (found && !found->is_null()) ? found : nullptr;
    }

    std::string_view name(std::size_t index) const { return fields_[index]; }

    std::expected<std::optional<std::string>, std::string> text(std::size_t index) const {
        const Ordered* f = get(index);
        if (!f) return std::optional<std::string>{};
        if (!f->is_string()) return std::unexpected(invalid_type(*f, "a string"));
        return std::optional<std::string>(f->get<std::string>());
    }

    std::expected<std::optional<std::uint64_t>, std::string> u64(std::size_t index) const {
        const Ordered* f = get(index);
        if (!f) return std::optional<std::uint64_t>{};
        // kit::json::as_u64 decides what counts as an unsigned 64-bit number; anything it refuses,
        // a string for one, reports invalid type with expected u64.
        auto n = kit::json::as_u64(*f);
        if (!n) return std::unexpected(invalid_type(*f, "u64"));
        return std::optional<std::uint64_t>(*n);
    }

    std::expected<std::optional<std::vector<std::string>>, std::string> texts(std::size_t index) const {
        const Ordered* f = get(index);
        if (!f) return std::optional<std::vector<std::string>>{};
        if (!f->is_array()) return std::unexpected(invalid_type(*f, "a sequence"));
        std::vector<std::string> out;
        out.reserve(f->size());
        for (const Ordered& e : *f) {
            // The first non-string element fails the whole list, and the part already collected is
            // dropped.
            if (!e.is_string()) return std::unexpected(invalid_type(e, "a string"));
            out.push_back(e.get<std::string>());
        }
        return out;
    }

private:
    const Ordered& v_;
    std::vector<std::string_view> fields_;
};

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string invalid_args(std::string_view command, std::string_view reason) {
    return "invalid args `input` for command `" + std::string(command) + "`: " + std::string(reason);
}

Ordered optional_text_json(const std::optional<std::string>& v) { return v ? Ordered(*v) : Ordered(nullptr); }

template <typename T>
Ordered optional_number_json(const std::optional<T>& v) {
    // A present value is written as an unsigned 64-bit number; an absent one becomes JSON null.
    return v ? Ordered(static_cast<std::uint64_t>(*v)) : Ordered(nullptr);
}

// Optional text fields become null when absent; the other fields are copied as they are.
Ordered intent_record_json(const sh::SourceHistoryCandidateReviewIntentRecord& r) {
    Ordered o = Ordered::object();
    o["intentId"] = r.intent_id;
    o["intentHash"] = r.intent_hash;
    o["profileId"] = r.profile_id;
    o["intentText"] = r.intent_text;
    o["providerId"] = optional_text_json(r.provider_id);
    o["modelId"] = optional_text_json(r.model_id);
    o["promptVersion"] = r.prompt_version;
    o["strictness"] = optional_text_json(r.strictness);
    o["reviewPresetId"] = optional_text_json(r.review_preset_id);
    o["createdAtMs"] = r.created_at_ms;
    o["updatedAtMs"] = r.updated_at_ms;
    o["useCount"] = r.use_count;
    return o;
}

// ---- export files --------------------------------------------------------------------

bool is_export_name_char(char32_t c) {
    // Only ASCII letters, digits, '-', '.' and '_' pass; every other code point, non-ASCII letters
    // included, is replaced by clean_export_file_name.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

std::string os_error(int err) { return std::system_category().message(err); }

enum class CreateOutcome { Written, Exists, Failed };

// Creates `path` exclusively (an existing file or link, even a dangling one, is
// never opened) and writes every byte; a failed write removes the new file.
CreateOutcome write_new_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes,
                             std::string& error) {
    // O_CREAT with O_EXCL fails with EEXIST when anything already has the name, and O_NOFOLLOW
    // keeps a link from being followed; the mode 0666 is narrowed by the process umask.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        // Exists is kept apart from Failed so that the caller moves on to the next name instead of
        // giving up.
        if (errno == EEXIST) return CreateOutcome::Exists;
        error = os_error(errno);
        return CreateOutcome::Failed;
    }
    std::size_t done = 0;
    int write_errno = 0;
    // write may store fewer bytes than asked, so the loop resumes at `done`; EINTR retries, and
    // any other error stops with its errno kept. Empty bytes skip the loop and leave an empty
    // file.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            write_errno = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // A close failure counts only when writing succeeded, so the first error is the one reported.
    if (::close(fd) != 0 && write_errno == 0) write_errno = errno;
    if (write_errno != 0) {
        ::unlink(path.c_str());
        error = os_error(write_errno);
        return CreateOutcome::Failed;
    }
    return CreateOutcome::Written;
}

bool entry_exists(const std::filesystem::path& p) {
    struct stat st {};
    // lstat rather than stat, so a dangling link still counts as taken.
    return ::lstat(p.c_str(), &st) == 0;
}

// Suffixes -1 to -999 are tried after the plain name, 1000 names in all.
constexpr int kMaxExportNumber = 999;

}  // namespace

// ---- readers ------------------------------------------------------------------------------

std::expected<QueryReportMatchesInput, std::string> read_query_report_matches_input(const Ordered& v) {
    // Positions 0 to 4 are the text fields and 5 to 8 the numbers; the two loops below depend on
    // this order.
    RecordReader r(v, {"aiFilter", "profileId", "sourceKind", "groupId", "keyword", "fromMs", "toMs", "limit",
                       "offset"});
    // Not exact, so an array with fewer than nine values leaves the rest absent.
    if (auto c = r.check("QueryReportMatchesInput", false); !c) return std::unexpected(c.error());
    QueryReportMatchesInput in;
    std::optional<std::string>* texts[] = {&in.ai_filter, &in.profile_id, &in.source_kind, &in.group_id,
                                           &in.keyword};
    for (std::size_t i = 0; i < 5; ++i) {
        auto t = r.text(i);
        if (!t) return std::unexpected(t.error());
        *texts[i] = std::move(*t);
    }
    std::optional<std::uint64_t>* numbers[] = {&in.from_ms, &in.to_ms, &in.limit, &in.offset};
    for (std::size_t i = 0; i < 4; ++i) {
        auto n = r.u64(5 + i);
        if (!n) return std::unexpected(n.error());
        *numbers[i] = *n;
    }
    return in;
}

std::expected<DeleteReportMatchesInput, std::string> read_delete_report_matches_input(const Ordered& v) {
    // The array form holds one value: the list itself.
    RecordReader r(v, {"sourceItemIds"});
    if (auto c = r.check("DeleteReportMatchesInput", false); !c) return std::unexpected(c.error());
    auto ids = r.texts(0);
    if (!ids) return std::unexpected(ids.error());
    // A missing or null list becomes an empty one rather than an error.
    return DeleteReportMatchesInput{ids->value_or(std::vector<std::string>{})};
}

std::expected<std::optional<ListCandidateReviewIntentsInput>, std::string> read_list_candidate_review_intents_input(
    const Ordered& v) {
    // Null input is accepted as no input at all, which the body reads as no profile and a limit of
    // 0.
    if (v.is_null()) return std::optional<ListCandidateReviewIntentsInput>{};
    RecordReader r(v, {"profileId", "limit"});
    if (auto c = r.check("ListCandidateReviewIntentsInput", true); !c) return std::unexpected(c.error());
    ListCandidateReviewIntentsInput in;
    auto profile = r.text(0);
    if (!profile) return std::unexpected(profile.error());
    in.profile_id = std::move(*profile);
    auto limit = r.u64(1);
    if (!limit) return std::unexpected(limit.error());
    in.limit = *limit;
    return std::optional<ListCandidateReviewIntentsInput>(std::move(in));
}

std::expected<SaveReportExportInput, std::string> read_save_report_export_input(const Ordered& v) {
    RecordReader r(v, {"fileName", "bytes"});
    if (auto c = r.check("SaveReportExportInput", true); !c) return std::unexpected(c.error());
    SaveReportExportInput in;
    const Ordered* name = r.get(0);
    if (!name) {
        // A missing key and an explicit null are told apart: an object without the key reports the
        // missing field, while null reports invalid type null, expected a string.
        if (v.is_object() && !v.contains("fileName")) return std::unexpected(missing_field("fileName"));
        return std::unexpected(invalid_type(Ordered(nullptr), "a string"));
    }
    if (!name->is_string()) return std::unexpected(invalid_type(*name, "a string"));
    in.file_name = name->get<std::string>();
    const Ordered* bytes = r.get(1);
    if (!bytes) {
        if (v.is_object() && !v.contains("bytes")) return std::unexpected(missing_field("bytes"));
        return std::unexpected(invalid_type(Ordered(nullptr), "a sequence"));
    }
    if (!bytes->is_array()) return std::unexpected(invalid_type(*bytes, "a sequence"));
    in.bytes.reserve(bytes->size());
    for (const Ordered& b : *bytes) {
        // Each element must fit a byte: an integer outside 0..255, such as 300, reports invalid
        // value, integer `300`, expected u8; a non-integer such as "a" or 1.5 reports invalid
        // type.
        auto octet = kit::json::as_uint<std::uint8_t>(b);
        if (!octet) {
            if (b.is_number_integer() || b.is_number_unsigned()) {
                return std::unexpected("invalid value: " + describe(b) + ", expected u8");
            }
            return std::unexpected(invalid_type(b, "u8"));
        }
        in.bytes.push_back(*octet);
    }
    return in;
}

// ---- helpers --------------------------------------------------------------------------------

std::optional<std::string> clean_optional_report_string(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // A blank text such as "  " trims to empty and becomes absent, so the filter treats it as
    // unset.
    std::string t = kit::text::trim(*text);
    if (t.empty()) return std::nullopt;
    return t;
}

Ordered report_row_for_command(const sh::SourceHistoryReportRow& row, const GroupNameMap& group_names) {
    Ordered o = Ordered::object();
    o["sourceItemId"] = row.id;
    o["sourceKind"] = row.source_kind;
    o["groupId"] = row.group_id;
    auto name = group_names.find(row.group_id);
    // A group id missing from the map gets a null groupName rather than an error.
    o["groupName"] = name == group_names.end() ? Ordered(nullptr) : Ordered(name->second);
    o["slot"] = optional_number_json(row.slot);
    o["text"] = optional_text_json(row.text);
    o["link"] = optional_text_json(row.link);
    o["matchedKeyword"] = optional_text_json(row.matched_keyword);
    o["firstSeenMs"] = row.first_seen_ms;
    o["lastSeenMs"] = row.last_seen_ms;
    o["seenCount"] = row.seen_count;
    o["aiReviewId"] = optional_text_json(row.ai_review_id);
    o["aiStatus"] = optional_text_json(row.ai_status);
    o["aiDecision"] = optional_text_json(row.ai_decision);
    o["aiScore"] = optional_number_json(row.ai_score);
    o["aiConfidence"] = optional_text_json(row.ai_confidence);
    o["aiReason"] = optional_text_json(row.ai_reason);
    o["aiProfileId"] = optional_text_json(row.ai_profile_id);
    o["aiProviderId"] = optional_text_json(row.ai_provider_id);
    o["aiModelId"] = optional_text_json(row.ai_model_id);
    o["aiPromptVersion"] = optional_text_json(row.ai_prompt_version);
    o["aiReviewedAtMs"] = optional_number_json(row.ai_reviewed_at_ms);
    return o;
}

std::optional<std::string> clean_export_file_name(std::string_view file_name) {
    std::size_t sep = file_name.find_last_of("/\\");
    // Only the part after the last '/' or '\' is kept, so "a/b\c.csv" becomes "c.csv".
    std::string_view last = sep == std::string_view::npos ? file_name : file_name.substr(sep + 1);
    std::string valid = kit::text::to_valid_utf8(last);
    std::string_view trimmed = kit::text::trim_view(valid);
    std::string out;
    out.reserve(trimmed.size());
    std::size_t pos = 0;
    while (pos < trimmed.size()) {
        // decode_at reads one code point and advances pos; each code point that is not allowed
        // becomes one underscore even when it spans several bytes, so "résumé.csv" becomes
        // "r_sum_.csv".
        char32_t c = kit::text::decode_at(trimmed, pos);
        out += is_export_name_char(c) ? static_cast<char>(c) : '_';
    }
    // The extension check looks at the last four bytes of the cleaned name, ignoring ASCII case:
    // "Report.CSV" passes and "csv" is too short.
    if (out.size() < 4) return std::nullopt;
    std::string_view ext = std::string_view(out).substr(out.size() - 4);
    if (!kit::text::iequals_ascii(ext, ".csv") && !kit::text::iequals_ascii(ext, ".pdf")) return std::nullopt;
    return out;
}

// ---- bodies ---------------------------------------------------------------------------------

std::expected<Ordered, std::string> query_report_matches(const sh::SourceHistoryManager& history,
                                                         const Ordered& input, const GroupNamesFn& group_names) {
    auto in = read_query_report_matches_input(input);
    if (!in) return std::unexpected(invalid_args("query_report_matches", in.error()));

    // The order check needs both ends; a single bound is passed on as it is.
    if (in->from_ms && in->to_ms && *in->from_ms > *in->to_ms) {
        return std::unexpected(std::string("Report date range is invalid."));
    }
    // The word may be absent; only a word the filter parser refuses fails here.
    auto ai_filter = sh::report_ai_filter_from_word(in->ai_filter);
    if (!ai_filter) return std::unexpected(std::string("Report AI filter is invalid."));

    sh::SourceHistoryReportFilter filter;
    filter.profile_id = clean_optional_report_string(in->profile_id);
    if (auto kind = clean_optional_report_string(in->source_kind)) {
        // Only Telegram sources are reported.
        const auto source = config::GroupSource::from_source_text(*kind);
        if (!source) return std::unexpected(std::string("Report source kind is invalid."));
        if (source->kind == config::GroupSource::Kind::Facebook)
            return std::unexpected(std::string("Report source kind is unsupported."));
        // Stored in the source's storage form, not as the page spelled it.
        filter.source_kind = std::string(source->storage_text());
    }
    filter.group_id = clean_optional_report_string(in->group_id);
    filter.matched_keyword = clean_optional_report_string(in->keyword);
    filter.since_ms = in->from_ms;
    filter.until_ms = in->to_ms;
    filter.ai_filter = *ai_filter;
    // Limit defaults to 200 and offset to 0 only when absent; an explicit 0 is passed on.
    filter.limit = in->limit.value_or(200);
    filter.offset = in->offset.value_or(0);

    auto result = history.query_report_matches(std::move(filter));
    if (!result) return std::unexpected(result.error());

    // Fetched only after the store answered, so a failed query never calls group_names.
    auto names = group_names();
    if (!names) return std::unexpected(names.error());

    Ordered summary = Ordered::object();
    summary["all"] = result->summary.all;
    summary["reviewed"] = result->summary.reviewed;
    summary["strong"] = result->summary.strong;
    summary["maybe"] = result->summary.maybe;
    summary["weak"] = result->summary.weak;
    summary["reject"] = result->summary.reject;
    summary["unreviewed"] = result->summary.unreviewed;
    summary["failed"] = result->summary.failed;
    Ordered rows = Ordered::array();
    // Rows keep the order the store returned them in.
    for (const auto& row : result->rows) rows.push_back(report_row_for_command(row, *names));

    Ordered out = Ordered::object();
    out["summary"] = std::move(summary);
    out["rows"] = std::move(rows);
    out["hasMore"] = result->has_more;
    return out;
}

std::expected<Ordered, std::string> delete_report_matches(const sh::SourceHistoryManager& history,
                                                          const Ordered& input) {
    auto in = read_delete_report_matches_input(input);
    if (!in) return std::unexpected(invalid_args("delete_report_matches", in.error()));
    auto result = history.delete_report_matches(std::move(in->source_item_ids));
    if (!result) return std::unexpected(result.error());
    Ordered out = Ordered::object();
    out["deletedCount"] = result->deleted_count;
    return out;
}

std::expected<Ordered, std::string> list_candidate_review_intents(const sh::SourceHistoryManager& history,
                                                                  const Ordered& input) {
    auto in = read_list_candidate_review_intents_input(input);
    if (!in) return std::unexpected(invalid_args("list_candidate_review_intents", in.error()));
    std::optional<std::string> profile;
    std::uint64_t limit = 0;
    // With no input, or no limit given, the limit stays 0 and the profile absent; the store
    // decides what 0 means.
    if (*in) {
        profile = (*in)->profile_id;
        limit = (*in)->limit.value_or(0);
    }
    auto records = history.list_candidate_review_intents(std::move(profile), limit);
    if (!records) return std::unexpected(records.error());
    Ordered out = Ordered::array();
    for (const auto& r : *records) out.push_back(intent_record_json(r));
    return out;
}

ExportFolders default_export_folders() {
    // Each folder is looked up when the function is called, not when the struct is built.
    return ExportFolders{
        [] { return platform::downloads_dir(); },
        []() -> std::expected<std::filesystem::path, std::string> {
            if (auto d = platform::app_data_dir()) return *d;
            return std::unexpected(std::string("app data dir unavailable"));
        },
    };
}

std::expected<Ordered, std::string> save_report_export(const Ordered& input) {
    return save_report_export(input, default_export_folders());
}

std::expected<Ordered, std::string> save_report_export(const Ordered& input, const ExportFolders& folders) {
    auto in = read_save_report_export_input(input);
    if (!in) return std::unexpected(invalid_args("save_report_export", in.error()));

    auto name = clean_export_file_name(in->file_name);
    if (!name) return std::unexpected(std::string("Report exports must be CSV or PDF files."));

    std::filesystem::path folder;
    // An unset downloads_dir, or one answering nothing, falls back to app_data_dir; its error, or
    // a fixed sentence when it is unset too, becomes the answer.
    if (auto downloads = folders.downloads_dir ? folders.downloads_dir() : std::nullopt) {
        folder = *downloads;
    } else {
        auto data = folders.app_data_dir ? folders.app_data_dir()
                                         : std::expected<std::filesystem::path, std::string>(
                                               std::unexpected(std::string("app data dir unavailable")));
        if (!data) return std::unexpected(data.error());
        folder = *data;
    }
    std::error_code ec;
    // Succeeds when the folder already exists; only a real failure sets ec.
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());

    // "r.csv" -> "r-1.csv"; a name whose only dot leads (".csv") has no extension: ".csv-1".
    std::size_t dot = name->rfind('.');
    // The last dot splits the name, so "a.b.csv" has stem "a.b" and extension "csv" and next
    // becomes "a.b-1.csv".
    bool has_ext = dot != std::string::npos && dot != 0;
    std::string stem = has_ext ? name->substr(0, dot) : *name;
    std::string ext = has_ext ? name->substr(dot + 1) : std::string();

    // n = 0 tries the name unchanged, then "-1" up to "-999"; the first name that both lstat and
    // the exclusive create find free is used.
    for (int n = 0; n <= kMaxExportNumber; ++n) {
        std::string candidate = n == 0         ? *name
                                : has_ext      ? stem + "-" + std::to_string(n) + "." + ext
                                               : stem + "-" + std::to_string(n);
        std::filesystem::path path = folder / candidate;
        // Taken names are skipped before any open is tried.
        if (entry_exists(path)) continue;
        std::string error;
        switch (write_new_file(path, in->bytes, error)) {
            case CreateOutcome::Written: {
                Ordered out = Ordered::object();
                // The path is made valid UTF-8 before it goes into the JSON answer.
                out["path"] = kit::text::to_valid_utf8(path.string());
                return out;
            }
            case CreateOutcome::Exists: continue;  // appeared since the check: try the next name
            // Any failure other than a taken name ends the search at once with the system's error
            // text.
            case CreateOutcome::Failed: return std::unexpected(error);
        }
    }
    // Reached only when all 1000 names were taken.
    return std::unexpected("Could not find a free file name for " + *name + ".");
}

}  // namespace commands
