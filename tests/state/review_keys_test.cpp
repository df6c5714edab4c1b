/*
 * Tests build candidate review keys from match JSON. The first usable id key gives
 * "source:group:id:value"; otherwise a hash of the whitespace-normalised text gives
 * "source:group:text:hash", and no key exists without either. The group and id parts are sanitised
 * and cut to length. Decision words, reasons and review text are normalised or capped.
 */
#include "state/review_keys.hpp"

#include <gtest/gtest.h>

#include <string>

using kit::json::Ordered;

namespace {

// Parses JSON text into an ordered value for the cases below.
Ordered J(const char* text) { return Ordered::parse(text); }

// Keys are tried in the order of `kMatchIdKeys`. A string is trimmed, and a number or bool is
// turned into text. Blank strings and null fall through to the next key; arrays, objects and a
// non-object input give no value.
TEST(ReviewKeys, MatchItemStringTakesFirstUsableKey) {
    struct Case {
        const char* match;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {R"({"id":"  abc  "})", "abc"},
        {R"({"id":"   ","itemId":"x"})", "x"},
        {R"({"id":null,"itemId":7})", "7"},
        {R"({"id":true})", "true"},
        {R"({"id":1.5})", "1.5"},
        {R"({"id":[1],"item_id":{"a":1}})", std::nullopt},
        {R"({"other":"x"})", std::nullopt},
        {R"([1,2])", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(state::match_item_string(J(c.match), state::kMatchIdKeys), c.want) << c.match;
    }
}

TEST(ReviewKeys, KeysByIdAndByNormalisedText) {
    auto tg = config::GroupSource::telegram();
    EXPECT_EQ(state::candidate_review_key_for_match("g_1", tg, J(R"({"id":"m-1","text":"x"})")),
              "telegram:g_1:id:m-1");
    // Same id in two groups gives two keys.
    EXPECT_NE(state::candidate_review_key_for_match("g_1", tg, J(R"({"id":"m"})")),
              state::candidate_review_key_for_match("g_2", tg, J(R"({"id":"m"})")));
    // Posts differing only in white space share a text key.
    auto a = state::candidate_review_key_for_match("g", tg, J(R"({"messageText":"buy  a\n bike "})"));
    auto b = state::candidate_review_key_for_match("g", tg, J(R"({"messageText":"buy a bike"})"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    EXPECT_EQ(*a, "telegram:g:text:" + state::stable_hash("buy a bike"));
    // No id and no text: no key.
    EXPECT_FALSE(state::candidate_review_key_for_match("g", tg, J(R"({"text":"   "})")));
    EXPECT_FALSE(state::candidate_review_key_for_match("g", tg, J(R"("text")")));
}

// Characters outside the allowed set become "_", so " a/b c " turns into "a_b_c" after trimming.
// The part is cut to 240 characters, and each multi-byte character yields a single "_".
TEST(ReviewKeys, GroupAndIdPartsAreSanitisedAndCut) {
    auto tg = config::GroupSource::telegram();
    EXPECT_EQ(state::candidate_review_key_prefix(tg, " a/b c "), "telegram:a_b_c:");
    EXPECT_EQ(state::candidate_review_key_prefix(config::GroupSource::facebook(), "g"), "facebook:g:");
    EXPECT_EQ(state::candidate_review_key_prefix(config::GroupSource{config::GroupSource::Kind::Other, "mastodon"}, "g"),
              "mastodon:g:");
    std::string long_id(300, 'x');
    EXPECT_EQ(state::candidate_review_key_prefix(tg, long_id), "telegram:" + std::string(240, 'x') + ":");
    // A multi-byte character becomes one "_".
    EXPECT_EQ(state::sanitize_candidate_key_part("\xC3\xA9t\xC3\xA9"), "_t_");
    auto key = state::candidate_review_key_for_match("g", tg, J(R"({"id":"a:b@c"})"));
    EXPECT_EQ(key, "telegram:g:id:a_b_c");
}

// Decisions are trimmed and lower-cased, and must be a known word. Reasons are trimmed and capped
// at 500, review text at 12 000. The hash of "abc" is pinned so that any change to the text keys
// shows up here.
TEST(ReviewKeys, DecisionAndReasonNormalisation) {
    EXPECT_EQ(state::normalize_candidate_review_decision(" Strong"), "strong");
    EXPECT_EQ(state::normalize_candidate_review_decision("REJECT\n"), "reject");
    EXPECT_EQ(state::normalize_candidate_review_decision("excellent"), std::nullopt);
    EXPECT_EQ(state::normalize_candidate_review_decision(""), std::nullopt);
    std::string reason = "  " + std::string(600, 'r') + "  ";
    EXPECT_EQ(state::cap_ai_review_reason(reason), std::string(500, 'r'));
    EXPECT_EQ(state::normalized_ai_review_text(std::string(13000, 'a')).size(), 12000u);
    EXPECT_EQ(state::stable_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
