// The report read through the verdict table answers exactly what the earlier
// statements (report_reference.hpp) answer: same counts, rows, order and
// more-rows flag for every filter and page; also after writers that know
// nothing of the table, and after a file written without it is opened.
#include <gtest/gtest.h>

#include <functional>

#include "report_reference.hpp"
#include "source_history/ingest_store.hpp"
#include "source_history/report.hpp"
#include "source_history/report_verdicts.hpp"
#include "source_history/reviews.hpp"
#include "source_history/schema.hpp"
#include "support.hpp"

namespace sh = source_history;
using sh::ReportAiFilter;
using sh_test::open_raw;
using sh_test::scalar_int;
using sh_test::TempDir;

namespace {

// Every offset below is a multiple of this hour or one off it, so the data lands on, just before
// and just after hour boundaries whatever the hour's length is.
constexpr std::int64_t H = sh::kReportHourMs;
constexpr std::int64_t T0 = 1'800'000'000'000;  // an hour boundary
// Serves as the clock for opening, deleting and cleaning up. It is 100,000,000 ms after T0, and
// every match time the generator makes is at most T0, so all generated matches lie before it.
constexpr std::uint64_t kOpenAt = 1'800'100'000'000;

// Deterministic test data (splitmix64).
class Rng {
public:
    // The seed fixes the whole sequence, so one seed gives the same matches and reviews on every
    // run and a failing comparison reproduces.
    explicit Rng(std::uint64_t seed) : s_(seed) {}
    std::uint64_t next() {
        // Each call first advances the state by a fixed step and then mixes a copy of it. The
        // state itself is only ever incremented.
        std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // n must be nonzero, since n = 0 would divide by zero; pick therefore needs a non-empty
    // vector.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    template <typename T>
    const T& pick(const std::vector<T>& v) {
        // Repeated entries weight the draw: with kinds {telegram, telegram, telegram, unknown},
        // three draws in four give "telegram".
        return v[below(v.size())];
    }
    // Uses one draw and emits its ten lowest hex digits, least significant first. For example, a
    // draw ending in 0x2f starts the string with "f2".
    std::string hex() {
        static const char* digits = "0123456789abcdef";
        std::string out;
        std::uint64_t v = next();
        for (int i = 0; i < 10; ++i, v >>= 4) out += digits[v & 15];
        return out;
    }

private:
    std::uint64_t s_;
};

// An absent value prints as "-". Strings print as they are, and numbers are widened to uint64
// first, so -1 prints as 18446744073709551615. Both answers go through the same rendering, so they
// still compare equal.
template <typename T>
std::string opt(const std::optional<T>& v) {
    if (!v) return "-";
    if constexpr (std::is_same_v<T, std::string>) return *v;
    else return std::to_string(static_cast<std::uint64_t>(*v));
}

// Every field is joined with '|' in a fixed order. EXPECT_EQ on the strings then compares every
// column, and the failure message shows the first row that differs.
std::string describe(const sh::SourceHistoryReportRow& r) {
    return r.id + "|" + r.source_kind + "|" + r.group_id + "|" + opt(r.slot) + "|" + opt(r.text) + "|" + opt(r.link) +
           "|" + opt(r.matched_keyword) + "|" + std::to_string(r.first_seen_ms) + "|" + std::to_string(r.last_seen_ms) +
           "|" + std::to_string(r.seen_count) + "|" + opt(r.ai_review_id) + "|" + opt(r.ai_status) + "|" +
           opt(r.ai_decision) + "|" + opt(r.ai_score) + "|" + opt(r.ai_confidence) + "|" + opt(r.ai_reason) + "|" +
           opt(r.ai_profile_id) + "|" + opt(r.ai_provider_id) + "|" + opt(r.ai_model_id) + "|" +
           opt(r.ai_prompt_version) + "|" + opt(r.ai_reviewed_at_ms);
}

// An error becomes text, so an error on one side and rows on the other compare unequal instead of
// throwing. The summary line carries all eight counts and the more/last flag, and one line per row
// follows in order, so a difference in order shows up as well.
std::string describe(const std::expected<sh::SourceHistoryReportResult, std::string>& r) {
    if (!r) return "error: " + r.error();
    const auto& s = r->summary;
    std::string out = "summary " + std::to_string(s.all) + " " + std::to_string(s.reviewed) + " " +
                      std::to_string(s.strong) + " " + std::to_string(s.maybe) + " " + std::to_string(s.weak) + " " +
                      std::to_string(s.reject) + " " + std::to_string(s.unreviewed) + " " + std::to_string(s.failed) +
                      (r->has_more ? " more\n" : " last\n");
    for (const auto& row : r->rows) out += describe(row) + "\n";
    return out;
}

// Only used as the failure message, naming the filter whose answers differ; the AI filter prints
// as its enum's integer.
std::string describe(const sh::SourceHistoryReportFilter& f) {
    return "ai=" + std::to_string(static_cast<int>(f.ai_filter)) + " profile=" + opt(f.profile_id) +
           " kind=" + opt(f.source_kind) + " group=" + opt(f.group_id) + " keyword=" + opt(f.matched_keyword) +
           " since=" + opt(f.since_ms) + " until=" + opt(f.until_ms) + " limit=" + std::to_string(f.limit) +
           " offset=" + std::to_string(f.offset);
}

// Plain inserts, as any writer of the file may make them.
void insert_item(sh::db::Connection& c, const std::string& id, const std::string& kind, const std::string& group,
                 const std::optional<std::string>& keyword, std::int64_t last_seen) {
    // The id doubles as the dedupe key and seeds the text and link. first_seen is fixed at 5,
    // seen_count at 2 and slot at 1, so among these rows only kind, group, keyword and last_seen
    // vary.
    auto st = c.prepare(
        "INSERT INTO source_history_items (id, source_kind, group_id, slot, dedupe_key, dedupe_method,"
        " first_seen_ms, last_seen_ms, seen_count, text, link, matched_keyword)"
        " VALUES (?1, ?2, ?3, 1, ?1, 'source_item_id', 5, ?4, 2, 'text ' || ?1, 'https://t.me/c/1/' || ?1, ?5)");
    // ASSERT in a void helper returns from the helper only. The calling test goes on but is marked
    // failed.
    ASSERT_TRUE(st.has_value()) << st.error();
    st->bind_text(1, id);
    st->bind_text(2, kind);
    st->bind_text(3, group);
    st->bind_int(4, last_seen);
    st->bind_optional_text(5, keyword);
    auto r = st->run();
    ASSERT_TRUE(r.has_value()) << r.error();
}

// Brace initialisation follows this field order, so {..., 50, 100, 100, 100} sets score,
// reviewed_at, updated_at and created_at in turn. updated_at comes before created_at here, while
// the insert binds them the other way round.
struct ReviewRow {
    std::string review_id;
    std::optional<std::string> item;
    std::string profile;
    std::string status;
    std::optional<std::string> decision;
    std::optional<std::int64_t> score;
    std::optional<std::int64_t> reviewed_at;
    std::int64_t updated_at;
    std::int64_t created_at;
};

void insert_review(sh::db::Connection& c, const ReviewRow& r) {
    // All rows share the review key 'k', kind 'telegram' and group 'g'. The candidate key equals
    // the review id, and the provider is derived from the profile. ?8 fills created_at_ms and ?9
    // fills updated_at_ms, in the column list's order.
    auto st = c.prepare(
        "INSERT INTO ai_review_results (review_id, review_key, candidate_key, local_source_item_id, source_kind,"
        " group_id, profile_id, intent_hash, provider_id, model_id, prompt_version, generation_key, status,"
        " decision, score, confidence, reason, reviewed_at_ms, created_at_ms, updated_at_ms)"
        " VALUES (?1, 'k', ?1, ?2, 'telegram', 'g', ?3, 'ih', 'prov-' || ?3, 'model', 'v1', 'gen', ?4, ?5, ?6,"
        " 'high', 'why ' || ?1, ?7, ?8, ?9)");
    ASSERT_TRUE(st.has_value()) << st.error();
    st->bind_text(1, r.review_id);
    st->bind_optional_text(2, r.item);
    st->bind_text(3, r.profile);
    st->bind_text(4, r.status);
    st->bind_optional_text(5, r.decision);
    // A missing score binds SQL NULL rather than 0, so "no score" and score 0 stay different in
    // the data.
    if (r.score) st->bind_int(6, *r.score);
    else st->bind_null(6);
    if (r.reviewed_at) st->bind_int(7, *r.reviewed_at);
    else st->bind_null(7);
    st->bind_int(8, r.created_at);
    st->bind_int(9, r.updated_at);
    auto res = st->run();
    ASSERT_TRUE(res.has_value()) << res.error();
}

// Matches spread over a few days with many equal times, several on and next to
// hour boundaries, a few before the epoch; reviews under three profiles with
// every status and decision, equal scores and times, some for missing matches
// and some without a match at all.
std::vector<std::string> generate(sh::db::Connection& c, std::uint64_t seed, std::size_t items, std::size_t reviews) {
    // All calls draw from one stream in a fixed order. Adding or reordering a draw changes every
    // row that follows for the same seed.
    Rng rng(seed);
    const std::vector<std::string> kinds = {"telegram", "telegram", "telegram", "unknown"};
    const std::vector<std::string> groups = {"g_1", "g_2", "g_3"};
    const std::vector<std::optional<std::string>> keywords = {std::nullopt, "rent", "rent", "Rent", "sale"};
    const std::vector<std::int64_t> offsets = {0, 1, H - 1, H, H + 1, 2 * H, 3 * H - 1, 5 * H + 17, 30 * H};
    std::vector<std::string> ids;
    // EXPECT rather than ASSERT keeps going after a failed BEGIN, so the function still reaches
    // its return of ids.
    EXPECT_TRUE(c.exec("BEGIN").has_value());
    for (std::size_t i = 0; i < items; ++i) {
        std::string id = "i" + rng.hex();
        // One item in four gets T0 minus k half hours, with k from 0 to 71. For example, k = 3
        // gives T0 - 3H/2, in the middle of an hour. The rest get T0 minus one of the offsets.
        std::int64_t last_seen = rng.below(4) == 0 ? T0 - static_cast<std::int64_t>(rng.below(3 * 24)) * H / 2
                                                   : T0 - rng.pick(offsets);
        // About one item in forty is overridden: half get exactly 0, the other half a time from 0
        // down to -(3H-1).
        if (rng.below(40) == 0) last_seen = rng.below(2) ? 0 : -static_cast<std::int64_t>(rng.below(3 * H));
        insert_item(c, id, rng.pick(kinds), rng.pick(groups), rng.pick(keywords), last_seen);
        ids.push_back(id);
    }
    // Duplicates weight the draws. Half the reviews go to p1, and four statuses in six are
    // "reviewed". The decisions include no decision at all and "odd", which is none of the four
    // verdict names.
    const std::vector<std::string> profiles = {"p1", "p1", "p2", "p3"};
    const std::vector<std::string> statuses = {"reviewed", "reviewed", "reviewed", "reviewed", "failed", "pending"};
    const std::vector<std::optional<std::string>> decisions = {"strong", "maybe", "weak", "reject", std::nullopt,
                                                               "odd"};
    const std::vector<std::optional<std::int64_t>> scores = {std::nullopt, 0, 10, 50, 50, 90, 100};
    const std::vector<std::int64_t> times = {100, 200, 200, 300, 400};
    for (std::size_t n = 0; n < reviews; ++n) {
        ReviewRow r;
        r.review_id = "rv" + rng.hex();
        // One review in twenty has no match, one in twenty names an id never inserted, and the
        // rest pick a real id. Several reviews can therefore share one match and profile.
        std::size_t where = rng.below(20);
        if (where == 0) r.item = std::nullopt;
        else if (where == 1) r.item = "missing" + rng.hex();
        else r.item = rng.pick(ids);
        r.profile = rng.pick(profiles);
        r.status = rng.pick(statuses);
        r.decision = rng.pick(decisions);
        r.score = rng.pick(scores);
        // Two thirds of the reviews get a reviewed time. This is drawn apart from the status, so a
        // pending review may carry a time and a reviewed one may lack it.
        if (rng.below(3) != 0) r.reviewed_at = rng.pick(times);
        r.updated_at = rng.pick(times);
        r.created_at = rng.pick(times);
        insert_review(c, r);
    }
    EXPECT_TRUE(c.exec("COMMIT").has_value());
    return ids;
}

sh::SourceHistoryReportFilter filter_of(ReportAiFilter ai, std::optional<std::string> profile,
                                        const sh::SourceHistoryReportFilter& items, std::uint64_t limit,
                                        std::uint64_t offset) {
    // Keeps the item filter's text and time fields and overrides only the AI filter, profile and
    // paging.
    sh::SourceHistoryReportFilter f = items;
    f.ai_filter = ai;
    f.profile_id = std::move(profile);
    f.limit = limit;
    f.offset = offset;
    return f;
}

// Item filters worth telling apart: each text filter, and time bounds inside,
// on and next to hour boundaries.
std::vector<sh::SourceHistoryReportFilter> item_filters() {
    // Builds a default filter and applies one setter. Wrapping the generic lambdas in
    // std::function fixes their parameter to the filter type.
    auto f = [](std::function<void(sh::SourceHistoryReportFilter&)> set) {
        sh::SourceHistoryReportFilter out;
        set(out);
        return out;
    };
    // Converts signed test times to the filter's unsigned time fields.
    auto t = [](std::int64_t v) { return static_cast<std::uint64_t>(v); };
    // The padded " g_2 " and the differently cased "Rent" check that both answers treat spaces and
    // case alike, whatever that treatment is.
    return {
        {},
        f([](auto& x) { x.source_kind = "telegram"; }),
        f([](auto& x) { x.group_id = " g_2 "; }),
        f([](auto& x) { x.matched_keyword = "rent"; }),
        f([](auto& x) {
            x.source_kind = "telegram";
            x.group_id = "g_1";
            x.matched_keyword = "Rent";
        }),
        f([&](auto& x) { x.since_ms = t(T0 - H); }),
        f([&](auto& x) { x.until_ms = t(T0 - 2 * H - 1); }),
        f([&](auto& x) {
            x.since_ms = t(T0 - 3 * H + 1);
            x.until_ms = t(T0 - H);
        }),
        f([&](auto& x) {
            x.since_ms = t(T0 - H);
            x.until_ms = t(T0 - 1);
        }),
        f([&](auto& x) {
            // Equal bounds give a window of one instant, exactly on an hour boundary.
            x.since_ms = t(T0 - H);
            x.until_ms = t(T0 - H);
        }),
        f([&](auto& x) {
            // A lower bound of 0 lets through only matches whose times are not negative. A later
            // step removes all times at or below 0 so the bound holds for every match there; the
            // last filter's bound, UINT64_MAX, is above any signed time.
            x.since_ms = 0;
            x.until_ms = t(T0);
        }),
        f([&](auto& x) {
            x.source_kind = "telegram";
            x.since_ms = t(T0 - 2 * 24 * H + 12345);
            x.until_ms = t(T0 + 5);
        }),
        f([&](auto& x) {
            x.matched_keyword = "sale";
            x.since_ms = t(T0 - 5 * H - 16);
        }),
        f([&](auto& x) { x.since_ms = UINT64_MAX; }),
    };
}

// All nine AI filters.
const ReportAiFilter kAllAiFilters[] = {
    ReportAiFilter::All,  ReportAiFilter::Reviewed, ReportAiFilter::Strong,     ReportAiFilter::Maybe,
    ReportAiFilter::StrongMaybe, ReportAiFilter::Weak, ReportAiFilter::Reject, ReportAiFilter::Unreviewed,
    ReportAiFilter::Failed};

// "nobody" is a profile no review uses; " p2 " is padded like the group filter.
const std::optional<std::string> kProfiles[] = {std::nullopt, std::string("p1"), std::string(" p2 "),
                                                std::string("nobody")};

// Both ways of answering `f` agree; returns the number of rows shown.
std::size_t expect_same(sh::db::Connection& c, const sh::SourceHistoryReportFilter& f) {
    // The reference query runs the earlier statements, and the second query reads the verdict
    // table.
    auto reference = report_reference::query(c, f);
    auto ours = sh::query_source_history_report(c, f);
    EXPECT_EQ(describe(ours), describe(reference)) << describe(f);
    // Returns 0 on an error too, so the paging loops stop there instead of running on.
    return ours ? ours->rows.size() : 0;
}

// Every AI filter, profile and item filter on whole lists, then page by page
// for a few of them.
void expect_same_everywhere(sh::db::Connection& c) {
    // 9 AI filters × 4 profiles × 14 item filters gives 504 comparisons at limit 500.
    for (ReportAiFilter ai : kAllAiFilters) {
        for (const auto& profile : kProfiles) {
            for (const auto& items : item_filters()) expect_same(c, filter_of(ai, profile, items, 500, 0));
        }
    }
    sh::SourceHistoryReportFilter recent;
    recent.source_kind = "telegram";
    recent.since_ms = static_cast<std::uint64_t>(T0 - 4 * H);
    for (ReportAiFilter ai : kAllAiFilters) {
        for (const auto& profile : {std::optional<std::string>{}, std::optional<std::string>("p1")}) {
            for (const auto& items : {sh::SourceHistoryReportFilter{}, recent}) {
                // Pages of 7 cross every boundary between verdicts; single rows at the start.
                for (std::uint64_t offset = 0;; offset += 7) {
                    if (expect_same(c, filter_of(ai, profile, items, 7, offset)) == 0) break;
                }
                for (std::uint64_t offset = 0; offset < 12; ++offset) {
                    expect_same(c, filter_of(ai, profile, items, 1, offset));
                }
                expect_same(c, filter_of(ai, profile, items, 0, 3));
                expect_same(c, filter_of(ai, profile, items, 1000, 0));
            }
        }
    }
}

// The verdict table's rows, in key order.
std::string verdict_rows(sh::db::Connection& c) {
    // SQLite's quote() keeps NULL, text and numbers apart, so a time stored as text does not match
    // the same digits stored as a number. Ordering by the key makes two tables with the same rows
    // print the same.
    auto st = c.prepare(
        "SELECT item_id, per_profile, profile_id, verdict, quote(score), hour, quote(source_kind), quote(group_id),"
        " quote(matched_keyword) FROM source_history_report_verdicts ORDER BY 1, 2, 3");
    if (!st) return st.error();
    std::string out;
    // value_or(false) ends the loop on an error as well as at the last row.
    while (st->step().value_or(false)) {
        for (int i = 0; i < 9; ++i) out += st->column_text(i) + (i < 8 ? "|" : "\n");
    }
    return out;
}

// The table as the triggers left it equals the table built afresh from the
// matches and reviews.
void expect_verdicts_match_a_rebuild(sh::db::Connection& c) {
    // The rows must be read before the drop. The test expects ensure_report_verdicts to return
    // true when it had to build the table, and later checks run against the rebuilt table.
    std::string kept = verdict_rows(c);
    ASSERT_TRUE(c.exec("DROP TABLE source_history_report_verdicts").has_value());
    auto built = sh::ensure_report_verdicts(c);
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_TRUE(*built);
    EXPECT_EQ(kept, verdict_rows(c));
}

class ReportEquivalence : public sh_test::OpenStore {};

// A batch of posts seen at one time with one keyword, all in group g_ingest, slot 2.
sh::SourceHistoryIngestBatch sighting(std::vector<std::string> post_ids, std::uint64_t at,
                                      std::optional<std::string> keyword) {
    sh::SourceHistoryIngestBatch b;
    b.source_kind = "telegram";
    b.group_id = "g_ingest";
    b.slot = 2;
    b.observed_at_ms = at;
    for (auto& id : post_ids) {
        sh::SourceHistoryIngestItem item;
        item.source_item_id = id;
        item.text = "post " + id;
        item.matched_keyword = keyword;
        item.observed_at_ms = at;
        b.items.push_back(std::move(item));
    }
    return b;
}

// Only a "reviewed" status gets a reviewed time, while the recorded time is always set.
sh::SourceHistoryAiReviewUpsert upsert(const std::string& candidate, std::optional<std::string> item,
                                       const std::string& profile, const std::string& status,
                                       std::optional<std::string> decision, std::optional<std::uint8_t> score,
                                       std::uint64_t at) {
    sh::SourceHistoryAiReviewUpsert r;
    r.candidate_key = candidate;
    r.local_source_item_id = std::move(item);
    r.source_kind = "telegram";
    r.group_id = "g_ingest";
    r.profile_id = profile;
    r.intent_hash = "ih";
    r.provider_id = "prov";
    r.model_id = "model";
    r.prompt_version = "v1";
    r.generation_key = "gen";
    r.status = status;
    r.decision = std::move(decision);
    r.score = score;
    if (status == "reviewed") r.reviewed_at_ms = at;
    r.recorded_at_ms = at;
    return r;
}

}  // namespace

TEST_F(ReportEquivalence, EveryFilterAndPageAnswersAsBefore) {
    // Seed 7, with 420 matches and 760 reviews.
    generate(conn(), 7, 420, 760);
    // These two counts check that the seeded data reaches per-profile rows and rows whose hour is
    // -1 before the comparisons are trusted.
    EXPECT_GT(scalar_int(conn(), "SELECT COUNT(*) FROM source_history_report_verdicts WHERE per_profile = 1"), 200);
    EXPECT_GT(scalar_int(conn(), "SELECT COUNT(*) FROM source_history_report_verdicts WHERE hour = -1"), 3);
    expect_same_everywhere(conn());
    expect_verdicts_match_a_rebuild(conn());
}

// Writers that know nothing of the verdict table: the store's own statements
// (ingest, review upsert, delete, cleanup) and plain statements on both tables.
TEST_F(ReportEquivalence, WritersThatKnowNothingOfTheTableKeepItRight) {
    std::vector<std::string> ids = generate(conn(), 11, 160, 260);
    const std::string group = sh::partition_group_id("g_ingest");
    // Recomputes the id the ingest writer gives a post, so a review can name a post before the
    // post is stored.
    auto ingest_id = [&](const std::string& post) {
        return sh::local_source_item_id("telegram", group, "source_item_id", sh::hash_parts({post}));
    };
    // After each change, the table is checked against a rebuild, then 3 AI filters × 4 profiles ×
    // 14 item filters are compared. The next step's writes start from the rebuilt table.
    auto step = [&](const char* what, const std::function<void()>& change) {
        SCOPED_TRACE(what);
        change();
        expect_verdicts_match_a_rebuild(conn());
        for (ReportAiFilter ai : {ReportAiFilter::All, ReportAiFilter::Reviewed, ReportAiFilter::Unreviewed}) {
            for (const auto& profile : kProfiles) {
                for (const auto& items : item_filters()) expect_same(conn(), filter_of(ai, profile, items, 500, 0));
            }
        }
    };
    // ASSERT inside the lambda returns only from the lambda, so a failed write is recorded and the
    // step goes on.
    auto ok = [](const std::expected<void, std::string>& r) { ASSERT_TRUE(r.has_value()) << r.error(); };

    step("new posts, and reviews for them before and after they are stored", [&] {
        // This review names post a before post a is stored; the next line stores it.
        ok(sh::store_ai_review(conn(), upsert("c_a", ingest_id("a"), "p1", "reviewed", "strong", 70, T0 - 10)));
        ok(sh::write_ingest_batch(conn(), sighting({"a", "b", "c", "d"}, T0 - 2 * H + 5, "rent")));
        ok(sh::store_ai_review(conn(), upsert("c_b", ingest_id("b"), "p2", "failed", std::nullopt, std::nullopt, T0)));
        ok(sh::store_ai_review(conn(), upsert("c_c", ingest_id("c"), "p1", "reviewed", "maybe", 40, T0)));
    });
    step("the same posts seen again within the hour and in the next one", [&] {
        ok(sh::write_ingest_batch(conn(), sighting({"a", "b"}, T0 - 2 * H + 9, std::nullopt)));
        ok(sh::write_ingest_batch(conn(), sighting({"c", "d"}, T0 - H + 1, "sale")));
    });
    step("repeated reviews: a new verdict, a failure, a review moved to another post", [&] {
        ok(sh::store_ai_review(conn(), upsert("c_c", ingest_id("c"), "p1", "reviewed", "reject", 5, T0 + 1)));
        // Without an item the review for c_a loses its match, and c_b below moves to a generated
        // match.
        ok(sh::store_ai_review(conn(), upsert("c_a", std::nullopt, "p1", "failed", std::nullopt, std::nullopt, T0)));
        ok(sh::store_ai_review(conn(), upsert("c_b", ids[3], "p2", "reviewed", "weak", 20, T0 + 2)));
    });
    step("deleting saved matches with their reviews", [&] {
        // "missing" is an id no match has, so the delete also gets an id it cannot find.
        auto r = sh::delete_source_history_items(conn(), {ids[0], ids[1], ingest_id("c"), "missing"}, kOpenAt);
        ASSERT_TRUE(r.has_value()) << r.error();
    });
    step("retention cleanup of the oldest", [&] { ok(sh::cleanup(conn(), kOpenAt, 120)); });
    step("plain updates of matches: times across hours, keywords, ids", [&] {
        // The rowid remainders pick spread-out subsets. One third of the matches move forward by
        // 3600000 ms, and another third by 1 ms.
        ok(conn().exec("UPDATE source_history_items SET last_seen_ms = last_seen_ms + 3600000"
                       " WHERE rowid % 3 = 0"));
        ok(conn().exec("UPDATE source_history_items SET last_seen_ms = last_seen_ms + 1 WHERE rowid % 3 = 1"));
        ok(conn().exec("UPDATE source_history_items SET matched_keyword = 'sale' WHERE rowid % 5 = 0"));
        // Renaming an id leaves the reviews that named it without a match.
        ok(conn().exec("UPDATE source_history_items SET id = id || '_renamed' WHERE rowid % 7 = 0"));
        ok(conn().exec("UPDATE source_history_items SET source_kind = 'unknown', group_id = 'g_2'"
                       " WHERE rowid % 11 = 0"));
    });
    step("plain changes of reviews: profile, post, status, times, deletes", [&] {
        ok(conn().exec("UPDATE ai_review_results SET profile_id = 'p3' WHERE rowid % 4 = 0"));
        // Every ninth review is pointed at the lowest id, so several reviews pile onto one match.
        ok(conn().exec("UPDATE ai_review_results SET local_source_item_id = (SELECT id FROM source_history_items"
                       " ORDER BY id LIMIT 1) WHERE rowid % 9 = 0"));
        ok(conn().exec("UPDATE ai_review_results SET local_source_item_id = NULL WHERE rowid % 13 = 0"));
        ok(conn().exec("UPDATE ai_review_results SET status = 'failed', updated_at_ms = updated_at_ms + 1000"
                       " WHERE rowid % 6 = 0"));
        ok(conn().exec("DELETE FROM ai_review_results WHERE rowid % 8 = 0"));
    });
    step("no match left from before the epoch: a lower time bound of 0 holds for every match", [&] {
        // Removes the zero and negative times the generator made, and then asserts the smallest
        // time left is at least 1.
        ok(conn().exec("DELETE FROM source_history_items WHERE last_seen_ms <= 0"));
        EXPECT_GE(scalar_int(conn(), "SELECT MIN(last_seen_ms) FROM source_history_items"), 1);
    });
    step("plain deletes and re-inserts of matches that keep their reviews", [&] {
        ok(conn().exec("DELETE FROM source_history_items WHERE rowid % 4 = 0"));
        // Re-inserts one match per id that reviews still name but no match has, at T0 minus the
        // review's rowid. GROUP BY 1 keeps a single row when several reviews share an id. slot,
        // text, link and keyword are left out of the insert.
        ok(conn().exec("INSERT INTO source_history_items (id, source_kind, group_id, dedupe_key, dedupe_method,"
                       " first_seen_ms, last_seen_ms, seen_count) SELECT local_source_item_id, 'telegram', 'g_1',"
                       " local_source_item_id, 'link', 1, 1800000000000 - rowid, 1 FROM ai_review_results"
                       " WHERE local_source_item_id IS NOT NULL"
                       " AND local_source_item_id NOT IN (SELECT id FROM source_history_items) GROUP BY 1"));
    });
    // Deep pages of the unreviewed list, which passes over whole hours.
    for (const auto& profile : kProfiles) {
        // Pages of 7 until the first empty page, for each of the four profiles.
        for (std::uint64_t offset = 0;; offset += 7) {
            if (expect_same(conn(), filter_of(ReportAiFilter::Unreviewed, profile, {}, 7, offset)) == 0) break;
        }
    }
}

// The unreviewed list passes over the hours at its top by counting the verdict
// rows of each hour: a reviewed match whose last-seen time has a fraction has no
// hour there, and a text time sorts above every number.
TEST_F(ReportEquivalence, UnreviewedListWithTimesThatHaveNoHour) {
    // old0 shares T0's hour with top and fraction; old1 to old5 step back one hour each.
    insert_item(conn(), "top", "telegram", "g_1", "rent", T0 + 10);
    insert_item(conn(), "fraction", "telegram", "g_1", "rent", T0 + 5);
    for (int i = 0; i < 6; ++i) insert_item(conn(), "old" + std::to_string(i), "telegram", "g_1", "rent", T0 - i * H);
    for (const char* item : {"top", "fraction", "old1"}) {
        // Each row is a strong p1 review with score 50, and all three times are 100.
        insert_review(conn(), {std::string("rv_") + item, item, "p1", "reviewed", "strong", 50, 100, 100, 100});
    }
    auto page_through = [&](const char* what) {
        SCOPED_TRACE(what);
        for (const auto& profile : kProfiles) {
            // Eight matches, read with limits 1 and 3 at offsets 0 to 7.
            for (std::uint64_t limit : {1, 3}) {
                for (std::uint64_t offset = 0; offset < 8; ++offset) {
                    expect_same(conn(), filter_of(ReportAiFilter::Unreviewed, profile, {}, limit, offset));
                }
            }
        }
    };
    // Adding 0.5 stores a real number, T0 + 5.5. The assert then confirms the row without a
    // profile has hour -1.
    ASSERT_TRUE(conn().exec("UPDATE source_history_items SET last_seen_ms = last_seen_ms + 0.5 WHERE id = 'fraction'"));
    ASSERT_EQ(scalar_int(conn(), "SELECT hour FROM source_history_report_verdicts WHERE item_id = 'fraction'"
                                 " AND per_profile = 0"),
              -1);
    page_through("a reviewed match in the newest hour with a fraction");
    // 'soon' is not numeric, so SQLite keeps it as text in the integer column.
    ASSERT_TRUE(conn().exec("UPDATE source_history_items SET last_seen_ms = 'soon' WHERE id = 'old4'"));
    page_through("an unreviewed match with a text time");
}

// A time with a fraction in the last millisecond of an hour belongs to that
// hour: an unreviewed match there, between hours whose matches are all
// reviewed, is neither passed over unseen nor left out of the list.
TEST_F(ReportEquivalence, UnreviewedMatchInTheLastMillisecondOfAnHour) {
    // newest and middle are reviewed, while edge and oldest are not.
    insert_item(conn(), "newest", "telegram", "g_1", "rent", T0 + 2 * H + 10);
    insert_item(conn(), "edge", "telegram", "g_1", "rent", T0 + 2 * H - 1);
    insert_item(conn(), "middle", "telegram", "g_1", "rent", T0 + H + 10);
    insert_item(conn(), "oldest", "telegram", "g_1", "rent", T0 + 10);
    for (const char* item : {"newest", "middle"}) {
        insert_review(conn(), {std::string("rv_") + item, item, "p1", "reviewed", "strong", 50, 100, 100, 100});
    }
    // edge becomes T0 + 2H - 0.5. That is still below T0 + 2H, so it falls in middle's hour and
    // not in newest's.
    ASSERT_TRUE(conn().exec("UPDATE source_history_items SET last_seen_ms = last_seen_ms + 0.5 WHERE id = 'edge'"));
    for (const auto& profile : kProfiles) {
        // With four matches, limit 1 at offsets 0 to 4 visits each position and one past the end.
        for (std::uint64_t offset = 0; offset < 5; ++offset) {
            expect_same(conn(), filter_of(ReportAiFilter::Unreviewed, profile, {}, 1, offset));
        }
    }
}

// A file written before the verdict table existed gets it once at open, filled
// from what the file holds, and answers as before.
TEST(ReportVerdictsUpgrade, AFileWrittenWithoutTheTableGetsItOnce) {
    TempDir dir;
    auto path = dir / "source-history.sqlite";
    {
        // A plain connection: the schema is written by hand and the version set to 3, with no
        // verdict table. The assert checks that no triggers exist yet.
        auto c = open_raw(path);
        ASSERT_TRUE(c.exec(sh::kSchemaSql).has_value());
        ASSERT_TRUE(c.exec("PRAGMA user_version = 3").has_value());
        generate(c, 23, 300, 500);
        EXPECT_EQ(scalar_int(c, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), 0);
    }
    // Opening the file is expected to add 8 triggers and leave user_version at 3. The next ensure
    // then returns false because nothing is missing.
    auto conn = sh::open_database(path, kOpenAt);
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    EXPECT_EQ(scalar_int(*conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'"), 8);
    EXPECT_EQ(scalar_int(*conn, "PRAGMA user_version"), 3);
    auto again = sh::ensure_report_verdicts(*conn);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(*again);
    expect_same_everywhere(*conn);
    expect_verdicts_match_a_rebuild(*conn);
}

TEST(ReportVerdictsUpgrade, AnOlderLayoutGetsItsColumnsAndTheTable) {
    TempDir dir;
    auto path = dir / "source-history.sqlite";
    {
        auto c = open_raw(path);
        // This layout lacks columns such as slot and matched_keyword. old1 and old2 have last_seen
        // times one millisecond apart and first_seen 1.
        ASSERT_TRUE(c.exec("CREATE TABLE source_history_items (id TEXT PRIMARY KEY, source_kind TEXT NOT NULL,"
                           " group_id TEXT NOT NULL, dedupe_key TEXT NOT NULL, dedupe_method TEXT NOT NULL,"
                           " first_seen_ms INTEGER NOT NULL, last_seen_ms INTEGER NOT NULL,"
                           " seen_count INTEGER NOT NULL, text TEXT, link TEXT);"
                           "INSERT INTO source_history_items VALUES ('old1', 'telegram', 'g_1', 'k1', 'link', 1,"
                           " 1799990000000, 1, 'first', NULL), ('old2', 'telegram', 'g_2', 'k2', 'link', 1,"
                           " 1799990000001, 1, 'second', NULL);")
                        .has_value());
    }
    auto conn = sh::open_database(path, kOpenAt);
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    // The review is added after open with a plain insert, so only the table's own upkeep can
    // account for it.
    insert_review(*conn, {"r1", "old2", "p1", "reviewed", "strong", 80, 10, 10, 10});
    expect_same_everywhere(*conn);
    expect_verdicts_match_a_rebuild(*conn);
}

// A missing or changed object is rebuilt with the rest; a build that knows
// nothing of the table opens the file as it always did and its writes keep it right.
TEST(ReportVerdictsUpgrade, AnObjectThatIsMissingOrChangedIsRebuilt) {
    TempDir dir;
    auto path = dir / "source-history.sqlite";
    {
        // A full open, then the drop of one trigger.
        auto c = sh::open_database(path, kOpenAt);
        ASSERT_TRUE(c.has_value());
        generate(*c, 31, 120, 200);
        ASSERT_TRUE(c->exec("DROP TRIGGER source_history_report_item_update").has_value());
    }
    {
        auto c = open_raw(path);
        // What the earlier open does: schema, columns, version; then its writes.
        ASSERT_TRUE(c.exec(sh::kSchemaSql).has_value());
        ASSERT_TRUE(c.exec("PRAGMA user_version = 3").has_value());
        // This delete runs while the item-update trigger is gone.
        ASSERT_TRUE(c.exec("DELETE FROM ai_review_results WHERE rowid % 3 = 0").has_value());
        // ensure is expected to return true because an object is missing, and the rebuild
        // comparison then checks the table's rows.
        auto built = sh::ensure_report_verdicts(c);
        ASSERT_TRUE(built.has_value()) << built.error();
        EXPECT_TRUE(*built);
        expect_verdicts_match_a_rebuild(c);

        // Replaces the order index with a different definition under the same name. ensure is
        // expected to notice and return true again.
        ASSERT_TRUE(c.exec("DROP INDEX source_history_report_verdicts_order_idx;"
                           "CREATE INDEX source_history_report_verdicts_order_idx"
                           " ON source_history_report_verdicts (verdict)")
                        .has_value());
        built = sh::ensure_report_verdicts(c);
        ASSERT_TRUE(built.has_value()) << built.error();
        EXPECT_TRUE(*built);
        expect_same_everywhere(c);
    }
}
