/*
 * Tests for building the candidate-review prompt and parsing its reply. The prompt tests check
 * compact, key-sorted JSON with a fixed frame, the trimming and caps applied to each candidate
 * field, and the order in which blank inputs are refused. The reply tests build a valid answer
 * with answer() and vary one key at a time. They check the exact error prefixes, the normalising
 * and capping of accepted answers, the rental fields, and the small text helpers.
 */
#include "ai/candidate_review.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kit/text.hpp"

namespace {

using kit::json::Ordered;

// A text of `n` copies of `piece`.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// A valid baseline with no optional fields set, so the bare candidate object holds only id and
// text.
ai::CandidateReviewPromptInput input() {
    ai::CandidateReviewPromptInput in;
    in.alias = "candidate_1";
    in.review_intent = "Two-room flat in Lviv under 600";
    in.text = "Flat for rent, 2 rooms, 550 USD";
    return in;
}

// On failure it records the error without aborting and returns a default Ordered, so a table loop
// still reaches its other cases.
Ordered prompt_of(const ai::CandidateReviewPromptInput& in) {
    auto prompt = ai::candidate_review_user_prompt(in);
    EXPECT_TRUE(prompt.has_value()) << (prompt ? "" : prompt.error());
    return prompt ? Ordered::parse(*prompt) : Ordered();
}

TEST(CandidateReviewPrompt, IsCompactSortedJsonWithTheFixedFrame) {
    auto in = input();
    in.matched_keyword = "flat";
    in.source_kind = "telegram";
    in.card_label = "Lviv flats";
    auto text = ai::candidate_review_user_prompt(in);
    ASSERT_TRUE(text.has_value()) << text.error();
    const Ordered prompt = Ordered::parse(*text);
    // Compact, with the keys of every object in byte order.
    EXPECT_EQ(kit::json::dump_sorted(prompt), *text);

    std::vector<std::string> keys;
    for (auto it = prompt.begin(); it != prompt.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"allowedTopLevelFields", "baseSchema", "candidate",
                                              "optionalRentalFields", "promptPayloadPolicy", "promptVersion",
                                              "reviewIntent", "rules", "scoreGuidance", "verticalRubrics"}));
    EXPECT_EQ(prompt["allowedTopLevelFields"].size(), 14u);
    EXPECT_EQ(prompt["allowedTopLevelFields"][0], "id");
    EXPECT_EQ(prompt["allowedTopLevelFields"][13], "costRisk");
    EXPECT_EQ(prompt["baseSchema"]["decision"], "strong | maybe | weak | reject");
    EXPECT_EQ(prompt["promptPayloadPolicy"].size(), 3u);
    EXPECT_EQ(prompt["rules"].size(), 8u);
    EXPECT_EQ(prompt["verticalRubrics"]["realEstate"].size(), 5u);
    EXPECT_EQ(prompt["promptVersion"], "candidateReview.v1.1");
    EXPECT_EQ(prompt["reviewIntent"], "Two-room flat in Lviv under 600");
    EXPECT_EQ(prompt["candidate"], Ordered::parse(R"({"cardLabel":"Lviv flats","id":"candidate_1",)"
                                                  R"("matchedKeyword":"flat","sourceKind":"telegram",)"
                                                  R"("text":"Flat for rent, 2 rooms, 550 USD"})"));
    // Non-ASCII is written as UTF-8, not escaped.
    in.text = "Квартира у Львові";
    EXPECT_NE(ai::candidate_review_user_prompt(in)->find("Квартира у Львові"), std::string::npos);
    // Pins the system prompt length, so any edit to its text fails here until this count is
    // updated.
    EXPECT_EQ(ai::kCandidateReviewSystemPrompt.size(), 949u);
}

TEST(CandidateReviewPrompt, CandidateObjectAndCaps) {
    struct Case {
        const char* name;
        std::function<void(ai::CandidateReviewPromptInput&)> change;
        std::function<void(const Ordered&)> check;
    };
    const std::vector<Case> cases = {
        {"bare candidate has only id and text", [](auto&) {},
         [](const Ordered& p) {
             EXPECT_EQ(p["candidate"], Ordered::parse(R"({"id":"candidate_1","text":"Flat for rent, 2 rooms, 550 USD"})"));
         }},
        {"alias trimmed", [](auto& in) { in.alias = "  candidate_1 \n"; },
         [](const Ordered& p) { EXPECT_EQ(p["candidate"]["id"], "candidate_1"); }},
        {"label with an address", [](auto& in) { in.card_label = "https://t.me/lviv_flats"; },
         [](const Ordered& p) { EXPECT_EQ(p["candidate"]["cardLabel"], "Workspace source 1"); }},
        {"empty label", [](auto& in) { in.card_label = ""; },
         [](const Ordered& p) { EXPECT_EQ(p["candidate"]["cardLabel"], "Workspace source 1"); }},
        {"blank keyword and kind left out",
         [](auto& in) {
             in.matched_keyword = " \t";
             in.source_kind = "";
         },
         [](const Ordered& p) {
             EXPECT_FALSE(p["candidate"].contains("matchedKeyword"));
             EXPECT_FALSE(p["candidate"].contains("sourceKind"));
         }},
        {"keyword and kind compacted and cut",
         [](auto& in) {
             // Compacted to "two rooms " (10 characters, counting the space before the k's), then
             // cut to 80 characters in all, leaving 70 k's. The source kind is cut to 40.
             in.matched_keyword = " two\n\nrooms " + repeat("k", 100);
             in.source_kind = repeat("s", 50);
         },
         [](const Ordered& p) {
             EXPECT_EQ(p["candidate"]["matchedKeyword"], "two rooms " + repeat("k", 70));
             EXPECT_EQ(p["candidate"]["sourceKind"], repeat("s", 40));
         }},
        {"intent of 1500 characters sent as its first 1000", [](auto& in) { in.review_intent = repeat("ж", 1500); },
         [](const Ordered& p) { EXPECT_EQ(p["reviewIntent"], repeat("ж", 1000)); }},
        {"text compacted and cut to 12000",
         [](auto& in) { in.text = "\x01 Big\t\tflat " + repeat("я", 13'000); },
         [](const Ordered& p) {
             EXPECT_EQ(p["candidate"]["text"], "Big flat " + repeat("я", 12'000 - 9));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto in = input();
        c.change(in);
        c.check(prompt_of(in));
    }
}

TEST(CandidateReviewPrompt, BlankInputsFailBeforeAnyCall) {
    struct Case {
        std::function<void(ai::CandidateReviewPromptInput&)> change;
        const char* error;
    };
    // A no-break space and a control character count as blank just like ASCII whitespace.
    const std::vector<Case> cases = {
        {[](auto& in) { in.alias = " \u00a0"; }, "Candidate alias is required."},
        {[](auto& in) { in.review_intent = "\t\x02\n"; }, "Candidate Review intent is required."},
        {[](auto& in) { in.text = ""; }, "Candidate text is required."},
        // The alias is checked first.
        {[](auto& in) { in = ai::CandidateReviewPromptInput{}; }, "Candidate alias is required."},
    };
    for (const auto& c : cases) {
        auto in = input();
        c.change(in);
        auto prompt = ai::candidate_review_user_prompt(in);
        ASSERT_FALSE(prompt.has_value());
        EXPECT_EQ(prompt.error(), c.error);
    }
}

// ---- the answer -----------------------------------------------------------------

// A valid answer with `changes` applied (a null value removes the key).
std::string answer(const Ordered& changes = Ordered::object()) {
    Ordered a = Ordered::parse(R"({"id":"candidate_1","decision":"strong","score":80,"confidence":"high",)"
                               R"("reason":"Whole flat in budget","matchedFacts":[{"field":"rent","value":"550",)"
                               R"("evidence":"550 USD"}],"missingInfo":["deposit"],"riskFlags":[]})");
    for (auto it = changes.begin(); it != changes.end(); ++it) {
        if (it.value().is_null() && it.key() != "housingArrangement") a.erase(it.key());
        else a[it.key()] = it.value();
    }
    return kit::json::dump(a);
}

// Gives an empty string when the reply parses, so an empty expected error means success.
std::string error_of(std::string_view reply) {
    auto r = ai::parse_candidate_review_response(reply, "candidate_1");
    return r ? std::string() : r.error();
}

TEST(CandidateReviewAnswer, RefusalsAndTheirSentences) {
    const std::string shape = "Candidate review shape is invalid: ";
    struct Case {
        std::string reply;
        std::string error;  // a prefix of the expected error
    };
    const std::vector<Case> cases = {
        {"I cannot help with that.", "Provider did not return a JSON object."},
        {answer({{"notes", "extra"}}), shape + "unknown field `notes`"},
        {answer({{"riskFlags", nullptr}}), shape + "missing field `riskFlags`"},
        {R"({"id":"candidate_1","id":"candidate_1","decision":"strong","score":80,"confidence":"high","reason":"",)"
         R"("matchedFacts":[],"missingInfo":[],"riskFlags":[]})",
         shape + "duplicate field `id`"},
        {R"({"id":"candidate_1","decision":"strong","score":80,"confidence":"high","reason":"",)"
         R"("matchedFacts":[{"field":"a","value":"b","evidence":"c","value":"d"}],"missingInfo":[],"riskFlags":[]})",
         shape + "duplicate field `value` at `matchedFacts[0]`"},
        {answer({{"score", 80.0}}), shape + "invalid type: floating point `80.0`"},
        {answer({{"score", "80"}}), shape + "invalid type: string \"80\""},
        {answer({{"score", 18446744073709551615ULL}}), shape + "invalid type"},
        {answer({{"reason", nullptr}}), shape + "missing field `reason`"},
        {answer({{"deposit", 5}}), shape + "invalid type: integer `5`, expected a string or null at `deposit`"},
        {answer({{"matchedFacts", Ordered::parse(R"([{"field":"a","value":"b"}])")}}),
         shape + "missing field `evidence` at `matchedFacts[0]`"},
        {answer({{"matchedFacts", Ordered::parse(R"([{"field":"a","value":"b","evidence":"c","note":"d"}])")}}),
         shape + "unknown field `note`, expected one of `field`, `value`, `evidence` at `matchedFacts[0]`"},
        {answer({{"matchedFacts", Ordered::parse(R"(["rent 550"])")}}), shape + "invalid type: string"},
        {answer({{"missingInfo", Ordered::parse(R"(["a",3])")}}), shape + "invalid type: integer `3`, expected a string at `missingInfo[1]`"},
        {"[1,2]", "Provider did not return a JSON object."},
        {answer({{"id", "Candidate_1"}}), "Candidate review id did not match the requested candidate."},
        {answer({{"decision", "good"}}), "Candidate review decision is invalid."},
        {answer({{"confidence", ""}}), "Candidate review confidence is invalid."},
        {answer({{"confidence", "sure"}}), "Candidate review confidence is invalid."},
        {answer({{"score", 101}}), "Candidate review score must be 0..100."},
        {answer({{"score", -1}}), "Candidate review score must be 0..100."},
        // The first failing check wins.
        {answer({{"id", "x"}, {"decision", "good"}, {"score", 500}}),
         "Candidate review id did not match the requested candidate."},
    };
    for (const auto& c : cases) {
        const std::string error = error_of(c.reply);
        if (c.error.empty()) {
            EXPECT_EQ(error, "") << c.reply;
            continue;
        }
        EXPECT_TRUE(error.starts_with(c.error)) << c.reply << "\n  gave: " << error;
    }
    // The expected alias is checked too, and a blank one is refused with the same sentence as the
    // prompt builder uses.
    EXPECT_EQ(ai::parse_candidate_review_response(answer(), " ").error(), "Candidate alias is required.");

    // The part that quotes the answer is cut like any provider-supplied error text.
    const std::string quoted = error_of(answer({{"score", std::string(20'000, '9')}}));
    EXPECT_TRUE(quoted.starts_with(shape + "invalid type: string \"999")) << quoted;
    EXPECT_EQ(kit::text::char_count(quoted), shape.size() + 500);
}

TEST(CandidateReviewAnswer, AcceptedAnswersAreNormalisedAndCapped) {
    // Text around the object, spaces around the id and the words.
    auto r = ai::parse_candidate_review_response(
        "Here is my review:\n" + answer({{"id", "  candidate_1 "}, {"decision", " STRONG "}, {"confidence", "High"},
                                         {"score", 100}, {"housingArrangement", nullptr}}) +
            "\nHope this helps.",
        " candidate_1");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->id, "candidate_1");
    EXPECT_EQ(r->decision, "strong");
    EXPECT_EQ(r->confidence, "high");
    EXPECT_EQ(r->score, 100);
    EXPECT_EQ(r->reason, "Whole flat in budget");
    EXPECT_EQ(r->matched_facts, (std::vector<ai::AiCandidateReviewFact>{{"rent", "550", "550 USD"}}));
    EXPECT_EQ(r->missing_info, std::vector<std::string>{"deposit"});
    // An explicit null and an absent rental key both give nullopt.
    EXPECT_FALSE(r->housing_arrangement);
    EXPECT_FALSE(r->rent_or_price);

    // Reasons: cut to 500; blank gives the empty reason and still succeeds.
    r = ai::parse_candidate_review_response(answer({{"reason", repeat("r", 600)}}), "candidate_1");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->reason, repeat("r", 500));
    r = ai::parse_candidate_review_response(answer({{"reason", " \n "}}), "candidate_1");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->reason, "");

    // Facts: at most 12 looked at, blank ones dropped, caps per text.
    Ordered facts = Ordered::array();
    facts.push_back({{"field", " "}, {"value", ""}, {"evidence", "\t"}});
    facts.push_back({{"field", ""}, {"value", ""}, {"evidence", "only evidence"}});
    facts.push_back({{"field", repeat("f", 90)}, {"value", repeat("v", 170)}, {"evidence", repeat("e", 250)}});
    for (int i = 0; i < 12; ++i) facts.push_back({{"field", "n" + std::to_string(i)}, {"value", "x"}, {"evidence", "y"}});
    // 13 entries in lists; the first blank, the thirteenth never looked at.
    Ordered missing = Ordered::array({" "});
    for (int i = 1; i < 13; ++i) missing.push_back("m" + std::to_string(i));
    r = ai::parse_candidate_review_response(
        answer({{"matchedFacts", facts}, {"missingInfo", missing}, {"riskFlags", {repeat("w", 200), "\x01"}}}),
        "candidate_1");
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->matched_facts.size(), 11u);
    EXPECT_EQ(r->matched_facts[0], (ai::AiCandidateReviewFact{"", "", "only evidence"}));
    EXPECT_EQ(r->matched_facts[1], (ai::AiCandidateReviewFact{repeat("f", 80), repeat("v", 160), repeat("e", 240)}));
    EXPECT_EQ(r->matched_facts.back().field, "n8");
    ASSERT_EQ(r->missing_info.size(), 11u);
    EXPECT_EQ(r->missing_info.front(), "m1");
    EXPECT_EQ(r->missing_info.back(), "m11");
    EXPECT_EQ(r->risk_flags, std::vector<std::string>{repeat("w", 180)});
}

TEST(CandidateReviewAnswer, RentalFields) {
    struct Case {
        Ordered changes;
        std::optional<std::string> housing, rent, deposit, agency, utilities, cost;
    };
    // An unlisted housing value or cost risk gives nullopt, not an error. A blank rentOrPrice
    // becomes "unknown", while a blank utilities becomes nullopt. agencyFee is cut to 120.
    const std::vector<Case> cases = {
        {{{"housingArrangement", "Entire_Apartment"}}, "entire_apartment", {}, {}, {}, {}, {}},
        {{{"housingArrangement", "studio"}}, {}, {}, {}, {}, {}, {}},
        {{{"rentOrPrice", " "}, {"deposit", "1 month"}, {"agencyFee", repeat("a", 200)}},
         {}, "unknown", "1 month", repeat("a", 120), {}, {}},
        {{{"utilities", " "}, {"costRisk", " HIGH "}}, {}, {}, {}, {}, {}, "high"},
        {{{"utilities", "Partial"}, {"costRisk", "extreme"}, {"deposit", nullptr}}, {}, {}, {}, {}, "partial", {}},
    };
    for (const auto& c : cases) {
        auto r = ai::parse_candidate_review_response(answer(c.changes), "candidate_1");
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->housing_arrangement, c.housing) << c.changes;
        EXPECT_EQ(r->rent_or_price, c.rent) << c.changes;
        EXPECT_EQ(r->deposit, c.deposit) << c.changes;
        EXPECT_EQ(r->agency_fee, c.agency) << c.changes;
        EXPECT_EQ(r->utilities, c.utilities) << c.changes;
        EXPECT_EQ(r->cost_risk, c.cost) << c.changes;
    }
}

TEST(CandidateReviewText, NormalisationHelpers) {
    // Whitespace runs collapse and the ends are trimmed before the cut. A control-only text gives
    // the fallback when one is passed, and an empty text with no fallback gives "".
    EXPECT_EQ(ai::normalize_review_string("  a\n\tb ", 10), "a b");
    EXPECT_EQ(ai::normalize_review_string("ab cd", 3), "ab ");  // a cut's trailing space stays
    EXPECT_EQ(ai::normalize_review_string(" \x01 ", 10, "unknown"), "unknown");
    EXPECT_EQ(ai::normalize_review_string("", 10), "");
    EXPECT_EQ(ai::candidate_review_optional_text(std::nullopt, 5), std::nullopt);
    EXPECT_EQ(ai::candidate_review_optional_text(std::string(" \n"), 5), std::nullopt);
    // The cap counts characters: six two-byte "ж" are cut to five.
    EXPECT_EQ(ai::candidate_review_optional_text(std::string("жжжжжж"), 5), "жжжжж");
    const std::string_view allowed[] = {"low", "high"};
    // Membership is tested after trimming and lowercasing; empty input gives nullopt.
    EXPECT_EQ(ai::normalize_candidate_review_allowed(std::string(" LOW "), allowed), "low");
    EXPECT_EQ(ai::normalize_candidate_review_allowed(std::string(""), allowed), std::nullopt);
    EXPECT_EQ(ai::normalize_candidate_review_confidence(" Medium"), "medium");
    EXPECT_EQ(ai::normalize_candidate_review_confidence("  "), std::nullopt);
    // A fact serialises its keys in the order field, value, evidence.
    EXPECT_EQ(ai::AiCandidateReviewFact({"f", "v", "e"}).to_json().dump(), R"({"field":"f","value":"v","evidence":"e"})");
}

}  // namespace
