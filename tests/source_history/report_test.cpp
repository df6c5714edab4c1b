// Saved-matches report (latest review, filters, order, counts, paging) and delete.
#include <gtest/gtest.h>

#include <algorithm>

#include "source_history/report.hpp"
#include "source_history/schema.hpp"
#include "support.hpp"

namespace sh = source_history;
using sh::ReportAiFilter;
using sh_test::scalar_int;
using sh_test::scalar_text;

namespace {

constexpr std::uint64_t kNow = sh_test::OpenStore::kNow;


// One row for ai_review_results. Timestamps default to 100 and the profile to p1. An empty
// review_id makes review() derive rv_<item>_<profile>.
struct Review {
    std::string item;
    std::string status;
    std::optional<std::string> decision;
    std::optional<int> score;
    std::string profile = "p1";
    std::optional<std::int64_t> reviewed_at = 100;
    std::int64_t updated_at = 100;
    std::int64_t created_at = 100;
    std::string review_id;
};

// Builds a review with every default except the verdict fields.
Review verdict(std::string item, std::string status, std::optional<std::string> decision, std::optional<int> score) {
    Review r;
    r.item = std::move(item);
    r.status = std::move(status);
    r.decision = std::move(decision);
    r.score = score;
    return r;
}

class Report : public sh_test::OpenStore {
protected:
    // Inserts an item whose dedupe key is its id, with slot 2, first_seen_ms 10, seen_count 1 and
    // text 'text of <id>', so tests can check these exact values in rows.
    void item(const std::string& id, std::int64_t last_seen, const std::string& group = "g_1",
              const std::string& kind = "telegram", std::optional<std::string> keyword = std::nullopt) {
        auto st = conn().prepare(
            "INSERT INTO source_history_items (id, source_kind, group_id, slot, dedupe_key, dedupe_method,"
            " first_seen_ms, last_seen_ms, seen_count, text, matched_keyword)"
            " VALUES (?1, ?2, ?3, 2, ?1, 'source_item_id', 10, ?4, 1, 'text of ' || ?1, ?5)");
        ASSERT_TRUE(st.has_value());
        st->bind_text(1, id);
        st->bind_text(2, kind);
        st->bind_text(3, group);
        st->bind_int(4, last_seen);
        st->bind_optional_text(5, keyword);
        ASSERT_TRUE(st->run().has_value());
    }

    // Writes review_id, review_key and candidate_key from the same value. A missing score or
    // reviewed_at is bound as NULL, so the latest-review ranking falls back to updated_at_ms.
    void review(const Review& r) {
        auto st = conn().prepare(
            "INSERT INTO ai_review_results (review_id, review_key, candidate_key, local_source_item_id, source_kind,"
            " group_id, profile_id, intent_hash, provider_id, model_id, prompt_version, generation_key, status,"
            " decision, score, reviewed_at_ms, created_at_ms, updated_at_ms)"
            " VALUES (?1, ?1, ?1, ?2, 'telegram', 'g_1', ?3, 'ih', 'prov', 'model', 'v1', 'gen', ?4, ?5, ?6, ?7, ?8,"
            " ?9)");
        ASSERT_TRUE(st.has_value());
        st->bind_text(1, r.review_id.empty() ? "rv_" + r.item + "_" + r.profile : r.review_id);
        st->bind_text(2, r.item);
        st->bind_text(3, r.profile);
        st->bind_text(4, r.status);
        st->bind_optional_text(5, r.decision);
        if (r.score) st->bind_int(6, *r.score);
        else st->bind_null(6);
        if (r.reviewed_at) st->bind_int(7, *r.reviewed_at);
        else st->bind_null(7);
        st->bind_int(8, r.created_at);
        st->bind_int(9, r.updated_at);
        ASSERT_TRUE(st->run().has_value());
    }

    // Records a failed query as a test failure but returns an empty result so the rest of the test
    // still runs.
    sh::SourceHistoryReportResult query(sh::SourceHistoryReportFilter f = {}) {
        auto r = sh::query_source_history_report(conn(), f);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
        return r.value_or(sh::SourceHistoryReportResult{});
    }

    // Joins row ids with commas, giving the empty string for no rows, so whole orderings compare
    // as one value.
    static std::string ids(const sh::SourceHistoryReportResult& r) {
        std::string out;
        for (const auto& row : r.rows) out += (out.empty() ? "" : ",") + row.id;
        return out;
    }

    // One item per verdict, plus ties, under profile p1.
    void verdict_fixture() {
        item("strong_lo", 500);
        item("strong_hi", 100);
        item("maybe", 900);
        item("un_old", 300);
        item("un_new", 800);
        // Equal last_seen_ms, so s.id DESC puts un_tie_b before un_tie_a.
        item("un_tie_a", 700);
        item("un_tie_b", 700);
        item("weak", 950);
        item("reject", 990);
        item("failed", 999);
        item("other", 1000);
        review(verdict("strong_lo", "reviewed", "strong", 60));
        review(verdict("strong_hi", "reviewed", "strong", 95));
        review(verdict("maybe", "reviewed", "maybe", 50));
        review(verdict("weak", "reviewed", "weak", 30));
        review(verdict("reject", "reviewed", "reject", 5));
        // failed and the pending review on other fall outside reviewed; other lands in the
        // residual bucket, the last segment.
        review(verdict("failed", "failed", std::nullopt, std::nullopt));
        review(verdict("other", "pending", std::nullopt, std::nullopt));
    }
};

}  // namespace

// Traces the All order: strong by score (95 then 60), maybe, the four unreviewed by recency, then
// weak, reject, failed and the residual other. reviewed is 5 because failed and pending are not
// counted.
TEST_F(Report, VerdictOrderAndSummary) {
    verdict_fixture();
    auto r = query();
    EXPECT_EQ(ids(r), "strong_hi,strong_lo,maybe,un_new,un_tie_b,un_tie_a,un_old,weak,reject,failed,other");
    EXPECT_FALSE(r.has_more);
    const auto& s = r.summary;
    EXPECT_EQ(s.all, 11u);
    EXPECT_EQ(s.reviewed, 5u);
    EXPECT_EQ(s.strong, 2u);
    EXPECT_EQ(s.maybe, 1u);
    EXPECT_EQ(s.weak, 1u);
    EXPECT_EQ(s.reject, 1u);
    EXPECT_EQ(s.unreviewed, 4u);
    EXPECT_EQ(s.failed, 1u);

    const auto& top = r.rows[0];
    EXPECT_EQ(top.ai_review_id, "rv_strong_hi_p1");
    EXPECT_EQ(top.ai_status, "reviewed");
    EXPECT_EQ(top.ai_decision, "strong");
    EXPECT_EQ(top.ai_score, 95);
    EXPECT_EQ(top.ai_profile_id, "p1");
    EXPECT_EQ(top.ai_reviewed_at_ms, 100u);
    EXPECT_EQ(top.slot, 2);
    EXPECT_EQ(top.text, "text of strong_hi");
    const auto& un = r.rows[3];
    // An item with no review gets every ai field empty through the LEFT JOIN.
    EXPECT_FALSE(un.ai_review_id || un.ai_status || un.ai_score || un.ai_reviewed_at_ms);
}

// Each filter returns only its own segments, while the summary stays computed over all 11 items.
TEST_F(Report, AiFiltersSelectRowsButNotTheSummary) {
    verdict_fixture();
    struct Case {
        ReportAiFilter filter;
        const char* ids;
    };
    const Case cases[] = {
        {ReportAiFilter::Reviewed, "strong_hi,strong_lo,maybe,weak,reject"},
        {ReportAiFilter::Strong, "strong_hi,strong_lo"},
        {ReportAiFilter::Maybe, "maybe"},
        {ReportAiFilter::StrongMaybe, "strong_hi,strong_lo,maybe"},
        {ReportAiFilter::Weak, "weak"},
        {ReportAiFilter::Reject, "reject"},
        // These two list the most recent first.
        {ReportAiFilter::Unreviewed, "un_new,un_tie_b,un_tie_a,un_old"},
        {ReportAiFilter::Failed, "failed"},
    };
    for (const auto& c : cases) {
        sh::SourceHistoryReportFilter f;
        f.ai_filter = c.filter;
        auto r = query(f);
        EXPECT_EQ(ids(r), c.ids) << static_cast<int>(c.filter);
        EXPECT_EQ(r.summary.all, 11u);
        EXPECT_EQ(r.summary.unreviewed, 4u);
    }
}

// Adds rows for the tie and residual rules: rev_nodec is reviewed with no decision, so it joins
// the residual bucket in All and the extra reviewed bucket under Reviewed; failed_scored has a
// score and an old last_seen.
TEST_F(Report, PagesAreCutAcrossVerdictsLikeOneOrderedList) {
    verdict_fixture();
    item("rev_nodec", 400);
    review(verdict("rev_nodec", "reviewed", std::nullopt, 70));
    item("strong_tie", 500);
    review(verdict("strong_tie", "reviewed", "strong", 60));  // same score and time as strong_lo: id decides
    item("failed_scored", 10);
    review(verdict("failed_scored", "failed", std::nullopt, 40));

    // In All, failed_scored (score 40) precedes failed (NULL score) because failed sorts by score
    // there, and rev_nodec (70) precedes other (NULL). Under Failed the order is by recency, so
    // failed (999) comes before failed_scored (10). strong_tie beats strong_lo on id DESC.
    const std::pair<ReportAiFilter, const char*> cases[] = {
        {ReportAiFilter::All,
         "strong_hi,strong_tie,strong_lo,maybe,un_new,un_tie_b,un_tie_a,un_old,weak,reject,failed_scored,failed,"
         "rev_nodec,other"},
        {ReportAiFilter::Reviewed, "strong_hi,strong_tie,strong_lo,maybe,weak,reject,rev_nodec"},
        {ReportAiFilter::StrongMaybe, "strong_hi,strong_tie,strong_lo,maybe"},
        {ReportAiFilter::Failed, "failed,failed_scored"},
    };
    for (const auto& [code, want] : cases) {
        sh::SourceHistoryReportFilter f;
        f.ai_filter = code;
        EXPECT_EQ(ids(query(f)), want) << static_cast<int>(code);
        // Every page size and offset gives a slice of the same list.
        std::string all = want;
        std::size_t total = std::count(all.begin(), all.end(), ',') + 1;
        for (std::uint64_t limit = 1; limit <= 4; ++limit) {
            std::string joined;
            // Offsets run past the end by up to two steps, so empty pages must come back with
            // has_more false.
            for (std::uint64_t offset = 0; offset < total + 2; offset += limit) {
                f.limit = limit;
                f.offset = offset;
                auto page = query(f);
                // has_more must be true exactly when rows remain after this page.
                EXPECT_EQ(page.has_more, offset + limit < total) << limit << " " << offset;
                if (!page.rows.empty()) joined += (joined.empty() ? "" : ",") + ids(page);
            }
            EXPECT_EQ(joined, want) << static_cast<int>(code) << " limit " << limit;
        }
    }
}

// As the cases show, the word is trimmed and read without case, with '+' or '_' allowed between
// the two verdicts but not '-'. A missing or blank word means All, and an unknown word gives
// nullopt.
TEST_F(Report, FilterWordsOfTheCommand) {
    const std::pair<std::optional<std::string>, std::optional<ReportAiFilter>> cases[] = {
        {std::nullopt, ReportAiFilter::All},
        {std::string("  "), ReportAiFilter::All},
        {std::string(" StrongMaybe "), ReportAiFilter::StrongMaybe},
        {std::string("STRONG+MAYBE"), ReportAiFilter::StrongMaybe},
        {std::string("strong_maybe"), ReportAiFilter::StrongMaybe},
        {std::string("strong-maybe"), std::nullopt},
        {std::string("Unreviewed"), ReportAiFilter::Unreviewed},
        {std::string("good"), std::nullopt},
    };
    for (const auto& [word, want] : cases) EXPECT_EQ(sh::report_ai_filter_from_word(word), want) << word.value_or("-");
}

TEST_F(Report, LatestReviewPerItemAndProfile) {
    item("i1", 10);
    item("i2", 20);
    item("i3", 30);
    // i1: a later reviewed_at wins over a later update.
    review({"i1", "reviewed", "weak", 10, "p1", 500, 100, 100, "a1"});
    review({"i1", "reviewed", "strong", 90, "p1", 400, 900, 900, "a2"});
    // i2: no reviewed_at -> updated_at stands in; ties go to updated, created, then the greater id.
    review({"i2", "reviewed", "maybe", 50, "p1", std::nullopt, 700, 100, "b1"});
    review({"i2", "reviewed", "reject", 5, "p1", 700, 700, 200, "b2"});
    review({"i2", "reviewed", "weak", 20, "p1", 700, 700, 200, "b3"});
    // i3: reviewed only under another profile.
    review({"i3", "reviewed", "strong", 99, "p2", 100, 100, 100, "c1"});
    // A review without an item id takes no part.
    review({"", "reviewed", "strong", 99, "p1", 9999, 9999, 9999, "orphan"});
    // Setting the item id to NULL leaves a review that matches no item, since the join compares it
    // with s.id.
    ASSERT_TRUE(conn().exec("UPDATE ai_review_results SET local_source_item_id = NULL WHERE review_id = 'orphan'")
                    .has_value());

    // Expected order: i3 carries p2's strong review, then i2 (weak, 20) before i1 (weak, 10). For
    // i2, b1's missing reviewed_at falls back to 700, tying b2 and b3. created_at 200 then drops
    // b1, and the greater id picks b3.
    auto all = query();
    EXPECT_EQ(ids(all), "i3,i2,i1");
    EXPECT_EQ(all.rows[1].ai_review_id, "b3");
    EXPECT_EQ(all.rows[2].ai_review_id, "a1");

    sh::SourceHistoryReportFilter f;
    // The padded profile is trimmed before use. Under p1, i3 has no review, so it counts as
    // unreviewed and strong drops to 0.
    f.profile_id = "  p1 ";
    auto mine = query(f);
    EXPECT_EQ(ids(mine), "i3,i2,i1");  // i3 unreviewed under p1 sorts before weak
    EXPECT_FALSE(mine.rows[0].ai_review_id.has_value());
    EXPECT_EQ(mine.summary.unreviewed, 1u);
    EXPECT_EQ(mine.summary.strong, 0u);
}

TEST_F(Report, ItemFiltersAndParameters) {
    // Four items spread over group, kind and keyword; d differs from a only by the keyword's case.
    item("a", 100, "g_1", "telegram", "rent");
    item("b", 200, "g_2", "telegram", "rent");
    item("c", 300, "g_1", "unknown", "sale");
    item("d", 400, "g_1", "telegram", "Rent");

    auto run = [&](sh::SourceHistoryReportFilter f) { return ids(query(f)); };
    sh::SourceHistoryReportFilter f;
    f.group_id = " g_1 ";
    // The group is trimmed; d, c and a come newest first.
    EXPECT_EQ(run(f), "d,c,a");
    f.matched_keyword = "rent";
    // Keyword matching is exact and case-sensitive, so d's 'Rent' and b's group leave only a.
    EXPECT_EQ(run(f), "a");
    f = {};
    f.source_kind = "tele gram!";  // normalised to "unknown"
    EXPECT_EQ(run(f), "c");
    f = {};
    f.since_ms = 200;
    f.until_ms = 300;
    // Both time bounds are inclusive: last_seen 200 and 300 are kept, and the summary counts only
    // these 2 items.
    EXPECT_EQ(run(f), "c,b");
    EXPECT_EQ(query(f).summary.all, 2u);

    // Filter values only ever travel as parameters.
    sh::SourceHistoryReportFilter evil;
    evil.group_id = "x' OR 1 = 1 --";
    evil.matched_keyword = "\"; DROP TABLE source_history_items; --";
    evil.profile_id = "p' OR '1'='1";
    evil.since_ms = UINT64_MAX;
    std::vector<sh::db::Param> params;
    std::string sql = sh::latest_ai_review_cte(evil, params);
    sql += sh::source_report_where_clause(evil, params);
    EXPECT_EQ(sql.find("OR 1"), std::string::npos);
    EXPECT_EQ(sql.find("DROP"), std::string::npos);
    // Four placeholders in statement order: the profile from the CTE first, then group, keyword
    // and since. since UINT64_MAX is bound as INT64_MAX.
    ASSERT_EQ(params.size(), 4u);
    EXPECT_EQ(std::get<std::string>(params[0]), "p' OR '1'='1");
    EXPECT_EQ(std::get<std::int64_t>(params[3]), INT64_MAX);
    // No item has the hostile group id, so both runs return nothing and the table keeps its 4
    // rows.
    EXPECT_EQ(run(evil), "");
    evil.since_ms.reset();
    EXPECT_EQ(run(evil), "");
    EXPECT_EQ(scalar_int(conn(), "SELECT COUNT(*) FROM source_history_items"), 4);

    std::vector<sh::db::Param> none;
    // An empty filter yields the bare clause and no parameters.
    EXPECT_EQ(sh::source_report_where_clause({}, none), "WHERE 1 = 1");
    EXPECT_TRUE(none.empty());
}

TEST_F(Report, PagingAndHasMore) {
    // Inserts 501 items i0001 to i0501 with last_seen_ms equal to their number, so the newest is
    // i0501.
    ASSERT_TRUE(conn()
                    .exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501)"
                          " INSERT INTO source_history_items (id, source_kind, group_id, dedupe_key, dedupe_method,"
                          " first_seen_ms, last_seen_ms, seen_count)"
                          " SELECT printf('i%04d', i), 'telegram', 'g_1', i, 'link', 0, i, 1 FROM n")
                    .has_value());
    auto page = [&](std::uint64_t limit, std::uint64_t offset) {
        sh::SourceHistoryReportFilter f;
        f.limit = limit;
        f.offset = offset;
        return query(f);
    };
    auto full = page(500, 0);
    EXPECT_EQ(full.rows.size(), 500u);
    // 501 rows under a 500 limit leave one over, so has_more is true; offset 1 then reads exactly
    // the remaining 500.
    EXPECT_TRUE(full.has_more);
    EXPECT_EQ(full.rows.front().id, "i0501");
    auto rest = page(500, 1);
    EXPECT_EQ(rest.rows.size(), 500u);
    EXPECT_FALSE(rest.has_more);
    // Limit 0 falls back to 200, and 1000 is capped at 500.
    EXPECT_EQ(page(0, 0).rows.size(), 200u);
    EXPECT_EQ(page(1000, 0).rows.size(), 500u);
    // An offset past every segment yields no rows, but the summary still counts all 501 items.
    auto past = page(10, UINT64_MAX);
    EXPECT_TRUE(past.rows.empty());
    EXPECT_FALSE(past.has_more);
    EXPECT_EQ(past.summary.all, 501u);
}

// Out-of-range stored values are read leniently: slot 300 and -1 become no slot, and negative
// seen_count and first_seen_ms read as 0. A text value in an integer column makes the whole query
// fail with the reader's error instead.
TEST_F(Report, RowReadingRules) {
    item("a", 1);
    ASSERT_TRUE(conn().exec("UPDATE source_history_items SET slot = 300, seen_count = -3, first_seen_ms = -1").has_value());
    auto r = query();
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_FALSE(r.rows[0].slot.has_value());
    EXPECT_EQ(r.rows[0].seen_count, 0u);
    EXPECT_EQ(r.rows[0].first_seen_ms, 0u);
    ASSERT_TRUE(conn().exec("UPDATE source_history_items SET slot = -1").has_value());
    EXPECT_FALSE(query().rows[0].slot.has_value());

    ASSERT_TRUE(conn().exec("UPDATE source_history_items SET seen_count = 'many'").has_value());
    auto bad = sh::query_source_history_report(conn(), {});
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().find("Invalid column type"), std::string::npos);
}

// Each rejected call leaves both tables untouched: more than 500 ids, an id with '/', one over 160
// characters or with non-ASCII bytes, and a list of nothing but blanks.
TEST_F(Report, DeleteValidation) {
    item("keep", 1);
    item("gone", 2);
    auto del = [&](std::vector<std::string> ids) {
        auto r = sh::delete_source_history_items(conn(), ids, kNow);
        return r ? "deleted " + std::to_string(r->deleted_count) : r.error();
    };
    EXPECT_EQ(del(std::vector<std::string>(501, "gone")), "Select 500 or fewer saved matches to delete.");
    EXPECT_EQ(del({"gone", "bad/id"}), "Saved match id is invalid.");
    EXPECT_EQ(del({"gone", std::string(161, 'a')}), "Saved match id is invalid.");
    EXPECT_EQ(del({"gone", "caf\xC3\xA9"}), "Saved match id is invalid.");
    EXPECT_EQ(del({"", "  ", "\t"}), "Select at least one saved match to delete.");
    EXPECT_EQ(del({}), "Select at least one saved match to delete.");
    EXPECT_EQ(scalar_int(conn(), "SELECT COUNT(*) FROM source_history_items"), 2);
    EXPECT_EQ(scalar_int(conn(), "SELECT COUNT(*) FROM source_history_deleted_items"), 0);

    // The limits themselves pass: 500 ids of 160 characters are accepted even though none exists.
    EXPECT_EQ(del(std::vector<std::string>(500, std::string(160, 'a'))), "deleted 0");
    // Ids are trimmed and blanks dropped, so the two spellings of gone delete one item, and
    // x.y:z-1_2 is a valid id with no item. The tombstone stores the given time.
    EXPECT_EQ(del({" gone ", "gone", "", "x.y:z-1_2"}), "deleted 1");
    EXPECT_EQ(scalar_text(conn(), "SELECT group_concat(source_item_id) FROM source_history_deleted_items"), "gone");
    EXPECT_EQ(scalar_int(conn(), "SELECT deleted_at_ms FROM source_history_deleted_items"),
              static_cast<std::int64_t>(kNow));
}

// Deleting an id with no item still removes reviews pointing to it, since the review count drops
// from 2 to 1, yet reports 0 and writes no tombstone.
TEST_F(Report, DeleteRemovesReviewsAndRefreshesTombstones) {
    item("a", 1);
    review(verdict("a", "reviewed", "strong", 90));
    review(verdict("ghost", "reviewed", "weak", 10));  // points to an id with no item
    auto r = sh::delete_source_history_items(conn(), {"ghost"}, kNow);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->deleted_count, 0u);
    EXPECT_EQ(scalar_int(conn(), "SELECT COUNT(*) FROM source_history_deleted_items"), 0);
    EXPECT_EQ(scalar_int(conn(), "SELECT COUNT(*) FROM ai_review_results"), 1);

    // A tombstone that already exists for a gets its time replaced with the new deletion time, and
    // a's review is removed as well.
    ASSERT_TRUE(conn().exec("INSERT INTO source_history_deleted_items VALUES ('a', 5)").has_value());
    r = sh::delete_source_history_items(conn(), {"a"}, kNow + 1);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->deleted_count, 1u);
    EXPECT_EQ(scalar_int(conn(), "SELECT deleted_at_ms FROM source_history_deleted_items WHERE source_item_id = 'a'"),
              static_cast<std::int64_t>(kNow + 1));
    EXPECT_EQ(scalar_int(conn(), "SELECT COUNT(*) FROM ai_review_results"), 0);
}

// A trigger aborts the second deletion. Its error text is passed through, the item, review and
// tombstone tables all keep their earlier state, and no transaction is left open.
TEST_F(Report, AFailingDeleteRollsBackEverything) {
    item("a", 1);
    item("b", 2);
    review(verdict("a", "reviewed", "strong", 90));
    ASSERT_TRUE(conn()
                    .exec("CREATE TRIGGER refuse_b BEFORE DELETE ON source_history_items WHEN OLD.id = 'b'"
                          " BEGIN SELECT RAISE(ABORT, 'refused'); END")
                    .has_value());
    auto r = sh::delete_source_history_items(conn(), {"a", "b"}, kNow);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "refused");
    EXPECT_FALSE(conn().in_transaction());
    EXPECT_EQ(scalar_int(conn(), "SELECT COUNT(*) FROM source_history_items"), 2);
    EXPECT_EQ(scalar_int(conn(), "SELECT COUNT(*) FROM ai_review_results"), 1);
    EXPECT_EQ(scalar_int(conn(), "SELECT COUNT(*) FROM source_history_deleted_items"), 0);
}
