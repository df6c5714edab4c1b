// Report commands: input reading, validation order, the answer records, export files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "commands/reports.hpp"
#include "kit/poison_mutex.hpp"
#include "source_history/support.hpp"

namespace sh = source_history;
using kit::json::Ordered;
using sh_test::json;
using sh_test::TempDir;

namespace {

// Wraps a fixed map in a group-name callback that always succeeds.
commands::GroupNamesFn names(commands::GroupNameMap map) {
    return [map] { return std::expected<commands::GroupNameMap, std::string>(map); };
}

// One batch with one Telegram item in slot 4, text "post <id>", keyword "rent", observed at `at`
// both as batch and item time.
sh::SourceHistoryIngestBatch batch(const std::string& group, const std::string& id, std::uint64_t at) {
    sh::SourceHistoryIngestBatch b;
    b.source_kind = "telegram";
    b.group_id = group;
    b.observed_at_ms = at;
    b.slot = 4;
    sh::SourceHistoryIngestItem item;
    item.source_item_id = id;
    item.text = "post " + id;
    item.matched_keyword = "rent";
    item.observed_at_ms = at;
    b.items.push_back(item);
    return b;
}

class ReportCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // Two stored items, g_1 at 1000 and g_gone at 2000, drained so they are in the store
        // before any query.
        history_.emplace(sh_test::start_ready(dir_ / "h.sqlite"));
        ASSERT_TRUE(history_->submit_ingest(batch("g_1", "a", 1000)));
        ASSERT_TRUE(history_->submit_ingest(batch("g_gone", "b", 2000)));
        sh_test::drain(*history_);
    }
    // "ok" on success, otherwise the error text; the name map is empty.
    std::string query_error(const char* input) {
        auto r = commands::query_report_matches(*history_, json(input), names({}));
        return r ? "ok" : r.error();
    }

    TempDir dir_;
    std::optional<sh::SourceHistoryManager> history_;
};

}  // namespace

TEST_F(ReportCommands, QueryAnswersRowsWithGroupNames) {
    // The source kind is trimmed and matched without case; a null aiFilter counts as absent.
    auto r = commands::query_report_matches(*history_, json(R"({"sourceKind": " Telegram ", "aiFilter": null})"),
                                            names({{"g_1", "Flats Berlin"}}));
    ASSERT_TRUE(r.has_value()) << r.error();
    std::vector<std::string> keys;
    for (auto it = r->begin(); it != r->end(); ++it) keys.push_back(it.key());
    // Answer keys come in this fixed order.
    EXPECT_EQ(keys, (std::vector<std::string>{"summary", "rows", "hasMore"}));
    EXPECT_EQ((*r)["summary"].dump(),
              R"({"all":2,"reviewed":0,"strong":0,"maybe":0,"weak":0,"reject":0,"unreviewed":2,"failed":0})");
    EXPECT_EQ((*r)["hasMore"], false);
    const Ordered& rows = (*r)["rows"];
    ASSERT_EQ(rows.size(), 2u);
    // Rows come newest first, so g_gone (seen at 2000) is before g_1; g_gone has no name in the
    // map and gets null.
    EXPECT_EQ(rows[0]["groupId"], "g_gone");
    EXPECT_TRUE(rows[0]["groupName"].is_null());
    const Ordered& row = rows[1];
    EXPECT_EQ(row["groupName"], "Flats Berlin");
    std::vector<std::string> row_keys;
    for (auto it = row.begin(); it != row.end(); ++it) row_keys.push_back(it.key());
    EXPECT_EQ(row_keys,
              (std::vector<std::string>{"sourceItemId", "sourceKind", "groupId", "groupName", "slot", "text", "link",
                                        "matchedKeyword", "firstSeenMs", "lastSeenMs", "seenCount", "aiReviewId",
                                        "aiStatus", "aiDecision", "aiScore", "aiConfidence", "aiReason",
                                        "aiProfileId", "aiProviderId", "aiModelId", "aiPromptVersion",
                                        "aiReviewedAtMs"}));
    // Fields come from the ingested batch: slot 4, no link, keyword "rent", last seen 1000, no AI
    // review yet.
    EXPECT_EQ(row["slot"], 4);
    EXPECT_TRUE(row["link"].is_null());
    EXPECT_EQ(row["matchedKeyword"], "rent");
    EXPECT_EQ(row["lastSeenMs"], 1000);
    EXPECT_TRUE(row["aiScore"].is_null());

    // Array form, missing values at the end count as absent.
    auto arr = commands::query_report_matches(*history_, json(R"(["all", null, null, " g_1 "])"), names({}));
    ASSERT_TRUE(arr.has_value()) << arr.error();
    EXPECT_EQ((*arr)["rows"].size(), 1u);
}

TEST_F(ReportCommands, QueryChecksInOrder) {
    // Checks run in order: date range, then AI filter, then source kind, so the first bad field
    // decides the error; an equal from and to is a valid range.
    EXPECT_EQ(query_error(R"({"fromMs": 5, "toMs": 4, "aiFilter": "nonsense", "sourceKind": "tg"})"),
              "Report date range is invalid.");
    EXPECT_EQ(query_error(R"({"fromMs": 5, "toMs": 5})"), "ok");
    // The filter is trimmed and matched without case, and "" counts as no filter; "strong-maybe"
    // is refused.
    EXPECT_EQ(query_error(R"({"aiFilter": "strong-maybe", "sourceKind": "tg"})"), "Report AI filter is invalid.");
    EXPECT_EQ(query_error(R"({"aiFilter": " StrongMaybe "})"), "ok");
    EXPECT_EQ(query_error(R"({"aiFilter": ""})"), "ok");
    // A known but unsupported kind is "unsupported" in any case, an unknown one "invalid"; a blank
    // kind counts as absent.
    EXPECT_EQ(query_error(R"({"sourceKind": "facebook"})"), "Report source kind is unsupported.");
    EXPECT_EQ(query_error(R"({"sourceKind": " FaceBook "})"), "Report source kind is unsupported.");
    EXPECT_EQ(query_error(R"({"sourceKind": "tg"})"), "Report source kind is invalid.");
    EXPECT_EQ(query_error(R"({"sourceKind": "  "})"), "ok");

    // Malformed input answers the reader's text after a prefix naming the argument and the
    // command; the array form takes exactly 9 elements.
    const std::pair<const char*, const char*> malformed[] = {
        {R"({"limit": -1})", "invalid type: integer `-1`, expected u64"},
        {R"({"limit": 2.5})", "invalid type: floating point `2.5`, expected u64"},
        {R"({"offset": "3"})", "invalid type: string \"3\", expected u64"},
        {R"({"groupId": 7})", "invalid type: integer `7`, expected a string"},
        {R"("all")", "invalid type: string \"all\", expected struct QueryReportMatchesInput"},
        {"[null,null,null,null,null,null,null,null,null,null]",
         "invalid length 10, expected struct QueryReportMatchesInput with 9 elements"},
    };
    for (const auto& [input, reason] : malformed) {
        EXPECT_EQ(query_error(input), std::string("invalid args `input` for command `query_report_matches`: ") + reason)
            << input;
    }
}

TEST_F(ReportCommands, QueryPassesStoreAndLockFailuresOn) {
    // A failing group-name callback passes its text on as the answer.
    auto poisoned = [] { return std::expected<commands::GroupNameMap, std::string>(std::unexpected(kit::kPoisonedLockMessage)); };
    auto r = commands::query_report_matches(*history_, json("{}"), poisoned);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");

    // The lock is taken only after the store answered: not at all when the store fails.
    bool asked = false;
    auto tracking = [&] {
        asked = true;
        return std::expected<commands::GroupNameMap, std::string>(commands::GroupNameMap{});
    };
    // Holding the worker while 64 batches are submitted keeps the store busy, so the query answers
    // "busy" and the callback stays unused.
    history_->hold_worker_for_test(true);
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(history_->submit_ingest(batch("g_1", "x" + std::to_string(i), 5)));
    auto busy = commands::query_report_matches(*history_, json("{}"), tracking);
    history_->hold_worker_for_test(false);
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error(), "Source history is busy.");
    EXPECT_FALSE(asked);
}

TEST_F(ReportCommands, DeleteAndListIntents) {
    auto q = commands::query_report_matches(*history_, json("{}"), names({}));
    ASSERT_TRUE(q.has_value());
    std::string id = (*q)["rows"][0]["sourceItemId"];

    auto del = [&](const char* input) {
        auto r = commands::delete_report_matches(*history_, json(input));
        return r ? kit::json::dump(*r) : r.error();
    };
    // An empty object or empty array selects nothing and is refused before the store is asked.
    EXPECT_EQ(del("{}"), "Select at least one saved match to delete.");
    EXPECT_EQ(del("[]"), "Select at least one saved match to delete.");
    EXPECT_EQ(del(R"({"sourceItemIds": [1]})"),
              "invalid args `input` for command `delete_report_matches`: invalid type: integer `1`, expected a string");
    EXPECT_EQ(del(R"({"sourceItemIds": ["local_source_item_none"]})"), R"({"deletedCount":0})");
    // The same id given twice, once padded, counts as one deleted row.
    EXPECT_EQ(del(("[[\"" + id + "\", \" " + id + " \"]]").c_str()), R"({"deletedCount":1})");

    auto list = [&](const char* input) {
        auto r = commands::list_candidate_review_intents(*history_, json(input));
        return r ? kit::json::dump(*r) : r.error();
    };
    // With nothing saved, a null input lists an empty array.
    EXPECT_EQ(list("null"), "[]");
    sh::SourceHistoryCandidateReviewIntentUpsert intent;
    intent.profile_id = "p";
    intent.intent_text = "two rooms";
    intent.prompt_version = "v1";
    intent.saved_at_ms = 9;
    ASSERT_TRUE(history_->save_candidate_review_intent(intent).has_value());
    // The profile id is trimmed; with limit 0 the single saved intent is listed with useCount 1
    // and a null provider, since none was set.
    auto listed = commands::list_candidate_review_intents(*history_, json(R"({"profileId": " p ", "limit": 0})"));
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    std::vector<std::string> keys;
    for (auto it = (*listed)[0].begin(); it != (*listed)[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"intentId", "intentHash", "profileId", "intentText", "providerId",
                                              "modelId", "promptVersion", "strictness", "reviewPresetId",
                                              "createdAtMs", "updatedAtMs", "useCount"}));
    EXPECT_TRUE((*listed)[0]["providerId"].is_null());
    EXPECT_EQ((*listed)[0]["useCount"], 1);
    // The array form takes exactly two elements and gives the same answer as the object form.
    EXPECT_EQ(list(R"(["p", null])"), kit::json::dump(*listed));
    EXPECT_EQ(list(R"(["p"])"),
              "invalid args `input` for command `list_candidate_review_intents`: invalid length 1, expected struct "
              "ListCandidateReviewIntentsInput with 2 elements");
    // Another profile's filter finds nothing.
    EXPECT_EQ(list(R"({"profileId": "other"})"), "[]");
}

// ---- export files ---------------------------------------------------------------------------

namespace {

// By default the bytes read back as "hi" from the written file.
Ordered export_input(const std::string& name, std::vector<int> bytes = {104, 105}) {
    Ordered in = Ordered::object();
    in["fileName"] = name;
    in["bytes"] = bytes;
    return in;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

TEST(ReportExport, FileNamesAreCleaned) {
    // Spaces and brackets become underscores, folder parts are dropped for both slash kinds, outer
    // spaces are trimmed, each two-byte character becomes one underscore and the extension's case
    // is kept; only .csv or .pdf endings pass.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"My Report (1).csv", "My_Report__1_.csv"},
        {"../../x.pdf", "x.pdf"},
        {"C:\\Users\\me\\r.CSV", "r.CSV"},
        {"  r\xC3\xA9sum\xC3\xA9.pdf  ", "r_sum_.pdf"},
        {".csv", ".csv"},
        {"report.csv.txt", std::nullopt},
        {"csv", std::nullopt},
        {"a/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(commands::clean_export_file_name(in), want) << in;
}

TEST(ReportExport, WritesIntoDownloadsWithNumberingAndNeverReplaces) {
    TempDir dir;
    auto downloads = dir / "Downloads";
    // Downloads is given, so the failing data-folder resolver is never used; a missing Downloads
    // folder is created.
    commands::ExportFolders folders{[&] { return std::optional<std::filesystem::path>(downloads); },
                                    [] { return std::expected<std::filesystem::path, std::string>(
                                             std::unexpected(std::string("no data dir"))); }};
    auto save = [&](const Ordered& in) {
        auto r = commands::save_report_export(in, folders);
        return r ? (*r)["path"].get<std::string>() : "error: " + r.error();
    };
    EXPECT_EQ(save(export_input("../../x.pdf")), (downloads / "x.pdf").string());
    EXPECT_EQ(read_file(downloads / "x.pdf"), "hi");

    std::ofstream(downloads / "r.csv") << "old";
    std::ofstream(downloads / "r-1.csv") << "old";
    // With r.csv and r-1.csv taken, the next free number is used and existing files are not
    // touched.
    EXPECT_EQ(save(export_input("r.csv")), (downloads / "r-2.csv").string());
    EXPECT_EQ(read_file(downloads / "r.csv"), "old");

    // A link (even a dangling one) counts as taken and is never followed.
    ASSERT_EQ(::symlink((dir / "elsewhere.csv").c_str(), (downloads / "l.csv").c_str()), 0);
    EXPECT_EQ(save(export_input("l.csv")), (downloads / "l-1.csv").string());
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.csv"));

    // For ".csv" the number goes after the whole name.
    EXPECT_EQ(save(export_input(".csv")), (downloads / ".csv").string());
    EXPECT_EQ(save(export_input(".csv")), (downloads / ".csv-1").string());

    EXPECT_EQ(save(export_input("report.csv.txt")), "error: Report exports must be CSV or PDF files.");
    // An empty byte list writes an empty file.
    EXPECT_EQ(save(export_input("z.csv", {})), (downloads / "z.csv").string());
    EXPECT_EQ(read_file(downloads / "z.csv"), "");

    // With full.pdf and full-1 to full-999 all taken, numbering gives up with this error.
    for (int n = 1; n <= 999; ++n) std::ofstream(downloads / ("full-" + std::to_string(n) + ".pdf"));
    std::ofstream(downloads / "full.pdf");
    EXPECT_EQ(save(export_input("full.pdf")), "error: Could not find a free file name for full.pdf.");
}

TEST(ReportExport, FallsBackToTheDataFolderAndReportsResolverErrors) {
    TempDir dir;
    auto data = dir / "data" / "com.tallowby.deskwright";
    // No Downloads folder, so the file goes into the data folder, which is created.
    commands::ExportFolders folders{[] { return std::optional<std::filesystem::path>(); },
                                    [&] { return std::expected<std::filesystem::path, std::string>(data); }};
    auto r = commands::save_report_export(export_input("a.csv"), folders);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ((*r)["path"], (data / "a.csv").string());

    commands::ExportFolders none{[] { return std::optional<std::filesystem::path>(); },
                                 [] { return std::expected<std::filesystem::path, std::string>(
                                          std::unexpected(std::string("app data dir unavailable"))); }};
    // The data-folder resolver's error text is the answer.
    EXPECT_EQ(commands::save_report_export(export_input("a.csv"), none).error(), "app data dir unavailable");

    // A folder that cannot be created answers the system's text.
    std::ofstream(dir / "file") << "x";
    // The data-folder resolver is left empty because a Downloads folder is given; creating a
    // folder under a plain file fails.
    commands::ExportFolders blocked{[&] { return std::optional<std::filesystem::path>(dir / "file" / "sub"); }, {}};
    auto b = commands::save_report_export(export_input("a.csv"), blocked);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error(), "Not a directory");
}

TEST(ReportExport, InputReading) {
    TempDir dir;
    commands::ExportFolders folders{[&] { return std::optional<std::filesystem::path>(dir.path()); }, {}};
    auto err = [&](const char* input) {
        auto r = commands::save_report_export(json(input), folders);
        return r ? std::string("ok") : r.error();
    };
    const std::string prefix = "invalid args `input` for command `save_report_export`: ";
    EXPECT_EQ(err(R"({"bytes": []})"), prefix + "missing field `fileName`");
    EXPECT_EQ(err(R"({"fileName": "a.csv"})"), prefix + "missing field `bytes`");
    // Each byte must fit 0 to 255 and be a number; the array form takes exactly two elements.
    EXPECT_EQ(err(R"({"fileName": "a.csv", "bytes": [256]})"), prefix + "invalid value: integer `256`, expected u8");
    EXPECT_EQ(err(R"({"fileName": "a.csv", "bytes": [-1]})"), prefix + "invalid value: integer `-1`, expected u8");
    EXPECT_EQ(err(R"({"fileName": "a.csv", "bytes": ["1"]})"), prefix + "invalid type: string \"1\", expected u8");
    EXPECT_EQ(err(R"(["a.csv"])"),
              prefix + "invalid length 1, expected struct SaveReportExportInput with 2 elements");
    EXPECT_EQ(err(R"(["b.csv", [1, 2]])"), "ok");
}
