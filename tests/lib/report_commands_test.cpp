// The report commands through the dispatcher of a real setup: the store that
// start-up opened answers them, and group names come from the settings.
#include <gtest/gtest.h>

#include "lib/setup.hpp"
#include "source_history/ingest.hpp"
#include "source_history/manager.hpp"
#include "support/loopback.hpp"

namespace {

using kit::json::Ordered;

// Each test gets a new temporary folder, an event sink that records what it receives, an in-memory
// secret store, and an App built by app_setup over them; the app member is empty until SetUp fills
// it.
class ReportCommandsThroughSetup : public ::testing::Test {
protected:
    loopback::TempDir tmp;
    platform::RecordingEventSink events;
    platform::MemorySecretStore secrets;
    std::unique_ptr<lib::App> app;

    void SetUp() override {
        lib::SetupOptions options;
        // The candidate function ignores the configured port it is passed and offers only port 0,
        // so the system picks a free port and these tests never compete for the fixed ports.
        options.port_candidates = [](std::uint16_t) { return std::vector<std::uint16_t>{0}; };
        auto made = lib::app_setup(tmp.path(), events, secrets, options);
        // A fatal failure in SetUp stops gtest from running the test body, so every test may use
        // app without checking it.
        ASSERT_TRUE(made.has_value()) << made.error();
        app = std::move(*made);
        // The store opens on its worker without holding up start-up.
        ASSERT_TRUE(loopback::eventually(
            [&] { return app->source_history->readiness() == source_history::Readiness::Ready; }));
    }
    // Forwards a command name and its arguments to the app's dispatcher, the same route the front
    // ends use, and hands back its result or its error sentence.
    lib::CommandResult call(const std::string& name, Ordered args) {
        return app->dispatcher->call(name, std::move(args));
    }
};

// Runs one match through the whole path: save a group, ingest a match under its id, find it with a
// query that names the group, delete it, and query again to see nothing left.
TEST_F(ReportCommandsThroughSetup, QueryNamesGroupsFromTheSettingsAndDeleteRemovesRows) {
    Ordered group = Ordered::object();
    group["name"] = "Flats North";
    group["url"] = "https://web.telegram.org/a/#-100123";
    // save_group does not take an id; the id it generates is read back from get_config, because
    // the ingest batch refers to the group only by id.
    auto saved = call("save_group", group);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    auto settings = call("get_config", Ordered::object());
    ASSERT_TRUE(settings.has_value());
    // The test treats the first listed group as the one it has just saved.
    const std::string group_id = (*settings)["groups"][0]["id"];

    Ordered match = Ordered::object();
    match["id"] = "post-1";
    match["text"] = "Two rooms, 900 EUR";
    match["matchedKeyword"] = "rooms";
    Ordered matches = Ordered::array();
    matches.push_back(match);
    // The batch carries the source name, the group id and the match objects, but no group name;
    // the group name the query returns has to come from the settings.
    auto batch = source_history::SourceHistoryIngestBatch::from_recent_matches("telegram", group_id, 1, matches);
    ASSERT_TRUE(batch.has_value());
    // submit_ingest only queues the batch for the store's worker, so the row can appear some time
    // after this call returns.
    ASSERT_TRUE(app->source_history->submit_ingest(std::move(*batch)));

    Ordered query = Ordered::object();
    query["input"] = Ordered::object();
    Ordered rows;
    // The query is polled until it returns a row, because the ingest is written on the worker; an
    // answer that is an error or has no rows counts as not yet.
    ASSERT_TRUE(loopback::eventually([&] {
        auto answer = call("query_report_matches", query);
        if (!answer || (*answer)["rows"].empty()) return false;
        rows = (*answer)["rows"];
        return true;
    }));
    ASSERT_EQ(rows.size(), 1u);
    // The group name is looked up from the saved settings when the query runs, since the batch
    // held only the id.
    EXPECT_EQ(rows[0]["groupName"], "Flats North");
    EXPECT_EQ(rows[0]["text"], "Two rooms, 900 EUR");

    Ordered del = Ordered::object();
    del["input"] = Ordered::object();
    // The delete takes the sourceItemId the query reported, not the post id that went into the
    // batch.
    del["input"]["sourceItemIds"] = Ordered::array({rows[0]["sourceItemId"]});
    auto deleted = call("delete_report_matches", del);
    ASSERT_TRUE(deleted.has_value()) << deleted.error();
    EXPECT_EQ((*deleted)["deletedCount"], 1);
    // The query is not polled here: once delete_report_matches has answered, the row is already
    // gone.
    auto after = call("query_report_matches", query);
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE((*after)["rows"].empty());
}

// Refusals reach the caller as plain sentences in the result's error, whether the command body or
// the argument reader refuses.
TEST_F(ReportCommandsThroughSetup, RefusalsComeBackAsSentences) {
    Ordered bad_range = Ordered::object();
    bad_range["input"] = Ordered::object();
    // fromMs 10 is later than toMs 9, so the range runs backwards and the command refuses it.
    bad_range["input"]["fromMs"] = 10;
    bad_range["input"]["toMs"] = 9;
    auto r = call("query_report_matches", bad_range);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Report date range is invalid.");

    // Without an input key the argument reader refuses, and its sentence names the missing field.
    auto missing = call("delete_report_matches", Ordered::object());
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("input"), std::string::npos) << missing.error();

    // With no input at all this command still answers, with an array.
    auto intents = call("list_candidate_review_intents", Ordered::object());
    ASSERT_TRUE(intents.has_value()) << intents.error();
    EXPECT_TRUE(intents->is_array());
}

// Records whose input may be given as a positional array reach their readers
// in that form through the dispatcher; the reader judges the array's length.
TEST_F(ReportCommandsThroughSetup, RecordsInArrayFormReachTheirReaders) {
    // save_group answers with the saved settings under config, so the new group id can be taken
    // from the reply itself.
    auto saved = call("save_group", {{"name", "Flats"}, {"url", "https://web.telegram.org/a/#-100123"}});
    ASSERT_TRUE(saved.has_value()) << saved.error();
    const std::string group_id = (*saved)["config"]["groups"][0]["id"];
    // Nine nulls give the query record one element for each of its nine fields; adding a tenth
    // makes the array too long.
    const Ordered nine_nulls = Ordered::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
    Ordered ten_nulls = nine_nulls;
    ten_nulls.push_back(nullptr);

    struct Case {
        std::string command;
        Ordered input;
        std::string error;  // empty: answered with a result
    };
    // Builds the sentence the dispatcher gives when it cannot read input: the command's name, then
    // the reader's own reason.
    const auto refused = [](const std::string& command, const std::string& reason) {
        return "invalid args `input` for command `" + command + "`: " + reason;
    };
    // Accepted and refused shapes sit side by side. An eight-element query array is answered, ten
    // elements are refused, and an array of two is refused for both the two-field intents record
    // (when empty) and the five-field profile record.
    const Case cases[] = {
        {"query_report_matches", Ordered::array({"all", nullptr, " telegram ", nullptr, nullptr, 0, 10, 5}), ""},
        {"query_report_matches", nine_nulls, ""},
        {"query_report_matches", nullptr,
         refused("query_report_matches", "invalid type: null, expected struct QueryReportMatchesInput")},
        {"query_report_matches", ten_nulls,
         refused("query_report_matches", "invalid length 10, expected struct QueryReportMatchesInput with 9 elements")},
        {"delete_report_matches", Ordered::array({Ordered::array({"local_source_item_none"})}), ""},
        {"list_candidate_review_intents", Ordered::array({nullptr, 5}), ""},
        {"list_candidate_review_intents", Ordered::array(),
         refused("list_candidate_review_intents",
                 "invalid length 0, expected struct ListCandidateReviewIntentsInput with 2 elements")},
        // Read in full, then refused by the body for its name.
        {"save_report_export", Ordered::array({"report.txt", Ordered::array({104, 105})}),
         "Report exports must be CSV or PDF files."},
        {"save_report_export", "a.csv",
         refused("save_report_export", "invalid type: string \"a.csv\", expected struct SaveReportExportInput")},
        {"save_report_export", Ordered::array({"report.csv", Ordered::array({256})}),
         refused("save_report_export", "invalid value: integer `256`, expected u8")},
        {"save_candidate_review_profile", Ordered::array({nullptr, "road bikes", nullptr, "strict", nullptr}), ""},
        {"save_candidate_review_profile", Ordered::array({nullptr, "road bikes"}),
         refused("save_candidate_review_profile",
                 "invalid length 2, expected struct SaveCandidateReviewProfileInput with 5 elements")},
        {"set_candidate_review_slot", Ordered::array({group_id, true, nullptr, "time"}), ""},
        {"set_candidate_review_slot", Ordered::array({group_id, "yes", nullptr, nullptr}),
         refused("set_candidate_review_slot", "invalid type: string \"yes\", expected a boolean")},
    };
    for (const auto& c : cases) {
        // Each case's value is sent as the input key of the arguments, exactly as the front ends
        // send it.
        auto answer = call(c.command, {{"input", c.input}});
        if (c.error.empty()) {
            // gtest builds the streamed message only when the check fails, so answer.error() is
            // read only when there is no value.
            EXPECT_TRUE(answer.has_value()) << c.command << " " << kit::json::dump(c.input) << ": " << answer.error();
        } else {
            // An unexpected success stops the loop, because comparing error() on a result that
            // holds a value is not valid.
            ASSERT_FALSE(answer.has_value()) << c.command << " " << kit::json::dump(c.input);
            EXPECT_EQ(answer.error(), c.error);
        }
    }
    // The accepted cases had effects: the profile sent with a null first element is stored as
    // profile_default with strictness strict, and the slot's fourth element is stored as its
    // sortMode.
    auto settings = call("get_config", Ordered::object());
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ((*settings)["aiCandidateReviewProfiles"]["profile_default"]["strictness"], "strict");
    EXPECT_EQ((*settings)["aiCandidateReviewSlots"][group_id]["sortMode"], "time");
}

}  // namespace
