// AI review records (checks, keys, bounded JSON, upsert) and saved review intents.
#include <gtest/gtest.h>

#include "kit/hash.hpp"
#include "kit/text.hpp"
#include "source_history/reviews.hpp"
#include "source_history/schema.hpp"
#include "support.hpp"

namespace sh = source_history;
using kit::json::Ordered;
using sh_test::json;
using sh_test::scalar_int;
using sh_test::scalar_text;
using sh_test::TempDir;

namespace {

// Builds a record that passes every check: status "reviewed" with a decision and a score of 80.
// Each failing case below changes only one or two of its fields.
sh::SourceHistoryAiReviewUpsert reviewed() {
    sh::SourceHistoryAiReviewUpsert r;
    r.candidate_key = "telegram:g_1:id:p1";
    r.local_source_item_id = "local_source_item_x";
    r.source_kind = "telegram";
    r.group_id = "g_1";
    r.profile_id = "profile";
    r.intent_hash = "ih";
    r.provider_id = "prov";
    r.model_id = "model";
    r.prompt_version = "candidateReview.v1.1";
    r.generation_key = "gen";
    r.status = "reviewed";
    r.decision = "strong";
    r.score = 80;
    r.confidence = "high";
    r.reason = "fits";
    r.reviewed_at_ms = 2000;
    r.recorded_at_ms = 2000;
    return r;
}

// Leaves strictness, preset and the other optional setup parts unset, so they enter the intent id
// digest as "<null>".
sh::SourceHistoryCandidateReviewIntentUpsert intent(const std::string& text, std::uint64_t at) {
    sh::SourceHistoryCandidateReviewIntentUpsert i;
    i.profile_id = "profile";
    i.intent_text = text;
    i.provider_id = "prov";
    i.prompt_version = "v1";
    i.saved_at_ms = at;
    return i;
}

}  // namespace

// Each case breaks one rule and expects that rule's message. The third case also blanks the
// generation key, yet still gets the model id message, so a blank generation key is not reported
// before it.
TEST(SourceHistoryReviews, SanitisingChecksInOrder) {
    struct Case {
        std::function<void(sh::SourceHistoryAiReviewUpsert&)> change;
        const char* error;
    };
    // A score of 101 is refused while 100 passes further down, so 100 is the inclusive upper
    // bound. A decision of only spaces counts as missing, like a reset score.
    const Case cases[] = {
        {[](auto& r) { r.candidate_key = "  "; }, "candidate key is required."},
        {[](auto& r) { r.group_id = ""; }, "group id is required."},
        {[](auto& r) { r.generation_key = " "; r.model_id = ""; }, "model id is required."},
        {[](auto& r) { r.status = "done"; }, "AI review status is invalid."},
        {[](auto& r) { r.status = ""; }, "AI review status is invalid."},
        {[](auto& r) { r.decision = "great"; }, "AI review decision is invalid."},
        {[](auto& r) { r.confidence = "certain"; }, "AI review confidence is invalid."},
        {[](auto& r) { r.score = 101; }, "AI review score is invalid."},
        {[](auto& r) { r.decision = "   "; }, "Reviewed AI results require decision and score."},
        {[](auto& r) { r.score.reset(); }, "Reviewed AI results require decision and score."},
    };
    // Every case starts from a fresh valid record, so only that case's change can cause the
    // failure.
    for (const auto& c : cases) {
        auto r = reviewed();
        c.change(r);
        auto s = sh::sanitize_ai_review(r);
        // The expected text is streamed with the assertion, so a case that wrongly passes still
        // shows which case it was.
        ASSERT_FALSE(s.has_value()) << c.error;
        EXPECT_EQ(s.error(), c.error);
    }

    // Trimming and lowercasing are applied to status, decision, confidence and source kind, and
    // the 800-character reason is cut to 500.
    auto r = reviewed();
    r.status = " Reviewed ";
    r.decision = "MAYBE";
    r.confidence = "High";
    r.score = 100;
    r.reason = std::string(800, 'r');
    r.source_kind = " Telegram ";
    auto s = sh::sanitize_ai_review(r);
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->status, "reviewed");
    EXPECT_EQ(s->decision, "maybe");
    EXPECT_EQ(s->confidence, "high");
    EXPECT_EQ(s->score, 100);
    EXPECT_EQ(s->reason->size(), 500u);
    EXPECT_EQ(s->source_kind, "telegram");

    // A failed review keeps whatever valid verdict it carries; a blank reason stays as empty text.
    auto f = reviewed();
    // Status matching ignores case here too. With status "failed", a missing decision is accepted
    // and the given score of 5 is kept.
    f.status = "FAILED";
    f.decision.reset();
    f.score = 5;
    f.reason = "   ";
    auto fs = sh::sanitize_ai_review(f);
    ASSERT_TRUE(fs.has_value()) << fs.error();
    EXPECT_EQ(fs->score, 5);
    EXPECT_EQ(fs->reason, "");
}

TEST(SourceHistoryReviews, KeysAndIds) {
    // Values are trimmed and then prefixed with their byte length: "fast" gives 4, and the
    // two-byte sequence gives 2, not 1.
    EXPECT_EQ(sh::canonical_value(" fast "), "4:fast");
    EXPECT_EQ(sh::canonical_value("\xC3\xA9"), "2:\xC3\xA9");
    EXPECT_EQ(sh::canonical_optional_key_part("preset", std::string(" fast ")), "preset:4:fast");
    // A blank value and an absent one get different markers, "<empty>" and "<null>", so they never
    // produce the same key.
    EXPECT_EQ(sh::canonical_optional_key_part("strictness", std::string("  ")), "strictness:<empty>");
    EXPECT_EQ(sh::canonical_optional_key_part("strictness", std::nullopt), "strictness:<null>");

    auto s = sh::sanitize_ai_review(reviewed());
    ASSERT_TRUE(s.has_value());
    // The key text joins a version tag with label:length:value parts for profile, intent hash,
    // provider, model and prompt version, then strictness and preset markers. The review key is
    // the digest of this text.
    std::string key_text = "v1|profile:7:profile|intent:2:ih|provider:4:prov|model:5:model|"
                           "prompt:20:candidateReview.v1.1|strictness:<null>|preset:<null>";
    EXPECT_EQ(s->review_key, kit::hash::digest_v1({key_text}));
    // The review id mixes in the candidate key (18 bytes) and the 64-character review key, so each
    // candidate gets its own id for the same setup.
    EXPECT_EQ(s->review_id, "review_" + kit::hash::digest_v1({"v1|candidate:18:telegram:g_1:id:p1|review:64:" +
                                                              s->review_key}));

    // Setting strictness to "" changes its part from "<null>" to "<empty>", so the key differs.
    auto empty = reviewed();
    empty.strictness = "";
    auto se = sh::sanitize_ai_review(empty);
    ASSERT_TRUE(se.has_value());
    EXPECT_NE(se->review_key, s->review_key);
    // The generation key, candidate and group are not part of the review key.
    auto other = reviewed();
    other.generation_key = "other";
    other.group_id = "g_2";
    other.candidate_key = "telegram:g_2:id:p9";
    EXPECT_EQ(sh::sanitize_ai_review(other)->review_key, s->review_key);
}

TEST(SourceHistoryReviews, ReviewJsonBounds) {
    Ordered facts = Ordered::array();
    // Twenty valid facts are built, but only the first 12 survive sanitising.
    for (int i = 0; i < 20; ++i) facts.push_back(json(R"({"field": " f ", "value": "v", "evidence": "e"})"));
    // Inside the first element: levels 1 to 3 are kept, level 4 disappears.
    facts[0] = json(R"({"l1": {"l2": {"l3": {"l4": 1}, "s": 1}}, "": "dropped", " k ": null})");
    // In the output, keys are trimmed and sorted and the empty key is dropped. Below three levels,
    // the nested object is replaced by {}, while the null value is kept.
    auto text = sh::sanitize_review_json_array(facts);
    Ordered out = Ordered::parse(text);
    ASSERT_EQ(out.size(), 12u);
    // " k " comes out as "k" and sorts before "l1". "s" stays beside "l3" at level 2.
    EXPECT_EQ(out[0].dump(), R"({"k":null,"l1":{"l2":{"l3":{},"s":1}}})");
    EXPECT_EQ(out[1]["field"], "f");

    // Objects keep their first 32 keys in ascending order.
    Ordered wide = Ordered::object();
    // Keys run from k100 to k139, so ascending order keeps k100 through k131.
    for (int i = 0; i < 40; ++i) wide["k" + std::to_string(100 + i)] = i;
    Ordered kept = Ordered::parse(sh::sanitize_review_json_object(wide));
    EXPECT_EQ(kept.size(), 32u);
    EXPECT_TRUE(kept.contains("k131"));
    EXPECT_FALSE(kept.contains("k132"));

    // A value of the wrong kind is not converted; the result is the empty container of the
    // expected kind.
    EXPECT_EQ(sh::sanitize_review_json_object(json("[1]")), "{}");
    EXPECT_EQ(sh::sanitize_review_json_array(json(R"({"a": 1})")), "[]");
    // Twelve strings of 500 characters of 3 bytes each exceed 16,384 bytes: replaced, not cut.
    Ordered big = Ordered::array();
    std::string euros;
    // Each string holds 500 three-byte characters, so twelve of them carry 18,000 bytes, over the
    // 16,384 limit. The whole array becomes "[]" rather than being shortened.
    for (int i = 0; i < 500; ++i) euros += "\xE2\x82\xAC";
    for (int i = 0; i < 12; ++i) big.push_back(euros);
    EXPECT_EQ(sh::sanitize_review_json_array(big), "[]");
}

TEST(SourceHistoryReviews, UpsertKeepsOneRowPerCandidateAndSetup) {
    TempDir dir;
    // The second argument is the clock in milliseconds, the same value used as kNow in the store
    // tests.
    auto conn = sh::open_database(dir / "h.sqlite", 1'800'000'000'000ULL);
    ASSERT_TRUE(conn.has_value());
    auto first = reviewed();
    first.matched_facts = json(R"([{"field": "rent", "value": "500", "evidence": "500 EUR"}])");
    first.vertical_fields = json(R"({"rentOrPrice": "500"})");
    ASSERT_TRUE(sh::store_ai_review(*conn, first).has_value());

    // Same candidate and setup as the first record, so it updates that row. The absent local item
    // id and review time keep their stored values, while decision and score are overwritten with
    // null.
    auto second = reviewed();
    second.local_source_item_id.reset();
    second.reviewed_at_ms.reset();
    second.status = "failed";
    second.decision.reset();
    second.score.reset();
    second.confidence.reset();
    second.reason = "provider timed out";
    second.recorded_at_ms = 3000;
    ASSERT_TRUE(sh::store_ai_review(*conn, second).has_value());

    EXPECT_EQ(scalar_int(*conn, "SELECT COUNT(*) FROM ai_review_results"), 1);
    // Reads one column of the single row; a SQL null comes back as "<null>".
    auto q = [&](const char* c) { return scalar_text(*conn, std::string("SELECT ") + c + " FROM ai_review_results"); };
    EXPECT_EQ(q("local_source_item_id"), "local_source_item_x");
    EXPECT_EQ(q("reviewed_at_ms"), "2000");
    // created_at_ms keeps the first record's recorded time, and updated_at_ms takes the second
    // record's 3000.
    EXPECT_EQ(q("created_at_ms"), "2000");
    EXPECT_EQ(q("updated_at_ms"), "3000");
    EXPECT_EQ(q("status"), "failed");
    EXPECT_EQ(q("decision"), "<null>");
    EXPECT_EQ(q("score"), "<null>");
    EXPECT_EQ(q("reason"), "provider timed out");
    // The second record carries no facts or fields, so both columns are reset to empty JSON rather
    // than kept.
    EXPECT_EQ(q("matched_facts_json"), "[]");
    EXPECT_EQ(q("vertical_fields_json"), "{}");

    // A different setup is a second row for the same candidate.
    auto third = reviewed();
    // Strictness is part of the review key, so this record gets a new key and a new row.
    third.strictness = "strict";
    ASSERT_TRUE(sh::store_ai_review(*conn, third).has_value());
    EXPECT_EQ(scalar_int(*conn, "SELECT COUNT(*) FROM ai_review_results"), 2);

    // A refused record writes nothing.
    auto bad = reviewed();
    // Even with a new candidate key that would add a row, sanitising fails first and the count
    // stays at 2.
    bad.candidate_key = "other";
    bad.status = "done";
    auto r = sh::store_ai_review(*conn, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "AI review status is invalid.");
    EXPECT_EQ(scalar_int(*conn, "SELECT COUNT(*) FROM ai_review_results"), 2);
}

TEST(SourceHistoryReviews, IntentsSaveCountAndList) {
    TempDir dir;
    auto conn = sh::open_database(dir / "h.sqlite", 1'800'000'000'000ULL);
    ASSERT_TRUE(conn.has_value());

    // Only the ends of the text are trimmed; inner spaces and the newline are kept. The hash is
    // taken over the text with white space collapsed to single spaces.
    auto a = sh::store_candidate_review_intent(*conn, intent("  two  rooms\nnear park ", 1000));
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_EQ(a->intent_text, "two  rooms\nnear park");
    EXPECT_EQ(a->intent_hash, kit::hash::sha256_hex("two rooms near park"));
    // The id digests profile, hash, provider, prompt version and three more parts; unset parts
    // appear as "<null>".
    EXPECT_EQ(a->intent_id, "candidate_review_intent_" +
                                kit::hash::digest_v1({"profile", a->intent_hash, "prov", "<null>", "v1", "<null>",
                                                      "<null>"}));
    EXPECT_EQ(a->use_count, 1u);
    // Only white space differs: same intent, counted up, newer time.
    auto b = sh::store_candidate_review_intent(*conn, intent("two rooms near park", 2000));
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->intent_id, a->intent_id);
    EXPECT_EQ(b->use_count, 2u);
    EXPECT_EQ(b->created_at_ms, 1000u);
    EXPECT_EQ(b->updated_at_ms, 2000u);
    EXPECT_EQ(b->intent_text, "two rooms near park");
    // A blank provider is absent, which is another setup.
    auto blank = intent("two rooms near park", 3000);
    // A provider of only spaces is stored as absent, and the digest then uses "<null>", giving a
    // new id.
    blank.provider_id = "  ";
    auto c = sh::store_candidate_review_intent(*conn, blank);
    ASSERT_TRUE(c.has_value());
    EXPECT_NE(c->intent_id, a->intent_id);
    EXPECT_FALSE(c->provider_id.has_value());

    // Intent text is cut to 1000 characters rather than refused.
    auto longer = sh::store_candidate_review_intent(*conn, intent(std::string(1200, 'x'), 4000));
    ASSERT_TRUE(longer.has_value());
    EXPECT_EQ(longer->intent_text.size(), 1000u);

    // Returns "stored" on success, so a case that wrongly passes shows up as a mismatched message.
    auto refuse = [&](sh::SourceHistoryCandidateReviewIntentUpsert i) {
        auto r = sh::store_candidate_review_intent(*conn, i);
        return r ? std::string("stored") : r.error();
    };
    EXPECT_EQ(refuse(intent("   ", 1)), "Candidate Review intent is empty.");
    auto no_profile = intent("x", 1);
    no_profile.profile_id = " ";
    EXPECT_EQ(refuse(no_profile), "profile_id is required.");
    auto no_prompt = intent("x", 1);
    no_prompt.prompt_version = "";
    EXPECT_EQ(refuse(no_prompt), "prompt_version is required.");

    // Listing: newest first; limit 0 means 20, anything above 50 is 50; profile filter trimmed.
    for (int i = 0; i < 60; ++i) {
        // All 60 share time 5000, so the listing order among them depends only on the id.
        auto other = intent("intent " + std::to_string(i), 5000);
        other.profile_id = "other";
        ASSERT_TRUE(sh::store_candidate_review_intent(*conn, other).has_value());
    }
    // With no profile filter, a limit of 0 falls back to 20 rows.
    auto all = sh::load_candidate_review_intents(*conn, std::nullopt, 0);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->size(), 20u);
    // A limit of 500 is clamped to 50.
    EXPECT_EQ(sh::load_candidate_review_intents(*conn, std::nullopt, 500)->size(), 50u);
    for (std::size_t i = 1; i < all->size(); ++i) {
        EXPECT_GT((*all)[i - 1].intent_id, (*all)[i].intent_id);  // equal times: id descending
    }
    // Profile "profile" has three rows: the merged a/b at 2000, the blank-provider intent at 3000
    // and the long one at 4000. Listed newest first, they run from 4000 to 2000.
    auto mine = sh::load_candidate_review_intents(*conn, std::string(" profile "), 0);
    ASSERT_TRUE(mine.has_value());
    ASSERT_EQ(mine->size(), 3u);
    EXPECT_EQ((*mine)[0].updated_at_ms, 4000u);
    EXPECT_EQ((*mine)[2].updated_at_ms, 2000u);
}
