/*
 * Pins down how filter-profile text is read and judged. It covers term lists from text or JSON
 * arrays with trimming and caps, key fallbacks for terms, prices and look-back, and whole-number
 * price bounds. It also covers validation, which checks size, JSON shape, terms, match mode,
 * prices and look-back in that order, each with its own sentence.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/json.hpp"
#include "state/filter_rules.hpp"

using kit::json::Ordered;
using Terms = std::vector<std::string>;

namespace {

Ordered J(const std::string& text) { return Ordered::parse(text); }

// numbered_terms(3) gives "t0,t1,t2"; another separator can be passed.
std::string numbered_terms(int n, const char* sep = ",") {
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (i) out += sep;
        out += "t" + std::to_string(i);
    }
    return out;
}

// json_array_of_terms(2) gives ["t0","t1"]: each element is a quoted t-number, with a comma before
// every element but the first.
std::string json_array_of_terms(int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? ",\"t" : "\"t") + std::to_string(i) + "\"";
    return out + "]";
}

}  // namespace

// Terms lose outer Unicode white space, and empty pieces are dropped. Whole terms equal to null or
// undefined in any case are dropped, while longer words containing them stay, and duplicates are
// kept.
TEST(FilterTerms, FromText) {
    struct Case {
        std::string text;
        Terms want;
    };
    const Case cases[] = {
        {"", {}},
        {" a , b;c\nd ", {"a", "b", "c", "d"}},
        {"a,,;\n ,b", {"a", "b"}},
        {"null,NULL, Undefined ,undefinedX,nullable", {"undefinedX", "nullable"}},
        {"dup,dup", {"dup", "dup"}},
        {"\u00a0rent\u3000\r\n2 rooms", {"rent", "2 rooms"}},  // Unicode trimming, CR trimmed
        {"a|b c", {"a|b c"}},                                // only , ; and line feed split
    };
    for (const auto& c : cases) EXPECT_EQ(state::term_list_from_text(c.text), c.want) << c.text;

    // A term is cut to 80 characters rather than 80 bytes: 100 x's become 80, and 100 two-byte
    // characters become 80 characters, which is 160 bytes.
    const std::string long_term(100, 'x');
    EXPECT_EQ(state::term_list_from_text(long_term), Terms{std::string(80, 'x')});
    std::string wide;
    for (int i = 0; i < 100; ++i) wide += "\u00e9";
    Terms cut = state::term_list_from_text(wide);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].size(), 160u);  // 80 two-byte characters

    // Only the first 200 of 250 terms are kept, so the last one is t199.
    Terms many = state::term_list_from_text(numbered_terms(250));
    ASSERT_EQ(many.size(), 200u);
    EXPECT_EQ(many.front(), "t0");
    EXPECT_EQ(many.back(), "t199");
}

// String elements are split like text. Numbers, objects, null and nested arrays are skipped, and a
// null inside a string is dropped as it is in text.
TEST(FilterTerms, FromArray) {
    EXPECT_EQ(state::term_list_from_array(J(R"(["a, b", 5, {"x":"y"}, null, ["c"], "d;null"])")),
              (Terms{"a", "b", "d"}));
    EXPECT_EQ(state::term_list_from_array(J(R"("a,b")")), Terms{});  // not an array
    // Each element keeps at most 200 terms before the join; the join is capped too.
    Ordered two = Ordered::array({numbered_terms(250), "extra"});
    // The first element is cut to 200 terms before the join, so with a cap of 1000 the join holds
    // those 200 plus "extra", 201 in all. The default cap stops at 200, and a cap of 201 takes 201
    // of 300.
    Terms joined = state::term_list_from_array(two, 1000);
    ASSERT_EQ(joined.size(), 201u);
    EXPECT_EQ(joined[199], "t199");
    EXPECT_EQ(joined[200], "extra");
    EXPECT_EQ(state::term_list_from_array(two).size(), 200u);
    EXPECT_EQ(state::term_list_from_array(J(json_array_of_terms(300)), 201).size(), 201u);
}

// Keys are tried in list order, and a value of the wrong type falls through to the next key, so
// keywords 5 gives way to words. A present empty array ends the search with no terms. Neither a
// lone null nor a non-object profile yields any list.
TEST(FilterProfileReaders, TermsFallThroughWrongTypes) {
    EXPECT_EQ(state::source_detail_terms(J(R"({"keywords":5,"words":"a,b"})"), state::kKeywordKeys),
              (Terms{"a", "b"}));
    EXPECT_EQ(state::source_detail_terms(J(R"({"keywords":[],"words":"a"})"), state::kKeywordKeys), Terms{});
    EXPECT_EQ(state::source_detail_terms(J(R"({"keywords":null})"), state::kKeywordKeys), std::nullopt);
    EXPECT_EQ(state::source_detail_terms(J(R"({"excludedWords":["x"],"negative_keywords":{"a":1}})"),
                                         state::kNegativeKeywordKeys),
              Terms{"x"});
    // negative_keywords comes before excludedWords in the key list, so it wins when both are
    // usable.
    EXPECT_EQ(state::source_detail_terms(J(R"({"negative_keywords":"y","excludedWords":"x"})"),
                                         state::kNegativeKeywordKeys),
              Terms{"y"});
    EXPECT_EQ(state::source_detail_terms(J("[1]"), state::kKeywordKeys), std::nullopt);
    // Terms found under a fallback key are capped at 200 as well.
    auto capped = state::source_detail_terms(J(R"({"words":)" + json_array_of_terms(300) + "}"), state::kKeywordKeys);
    ASSERT_TRUE(capped.has_value());
    EXPECT_EQ(capped->size(), 200u);
}

// A price text is trimmed, a number is written as its text, and negatives pass here; booleans,
// arrays and absence give an empty text.
TEST(FilterProfileReaders, Price) {
    struct Case {
        const char* profile;
        const char* want_min;
    };
    const Case cases[] = {
        {R"({"priceMin":" 100 "})", "100"},
        {R"({"priceMin":100})", "100"},
        {R"({"priceMin":12.5})", "12.5"},
        {R"({"priceMin":-3})", "-3"},
        {R"({"price_min":"7"})", "7"},
        {R"({"priceMin":null,"price_min":"7"})", ""},  // the first key present wins, even null
        {R"({"priceMin":true})", ""},
        {R"({"priceMin":[1]})", ""},
        {R"({})", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(state::source_detail_price(J(c.profile), "priceMin", "price_min"), c.want_min) << c.profile;
    // A long price is cut to 32 characters: 40 nines become 32.
    EXPECT_EQ(state::source_detail_price(J(R"({"priceMax":")" + std::string(40, '9') + "\"}"), "priceMax", "price_max"),
              std::string(32, '9'));
}

// A bound is digits with an optional leading plus, after trimming, and blank means no bound.
// 18446744073709551615 is the largest uint64, so one more overflows and is refused. A lone sign,
// negatives, decimals, suffixes and inner spaces are refused too.
TEST(FilterProfileReaders, PriceBound) {
    using R = std::expected<std::optional<std::uint64_t>, std::string>;
    const R none = std::optional<std::uint64_t>{};
    const R bad = std::unexpected(std::string("Price filter must be a whole number."));
    struct Case {
        std::string text;
        R want;
    };
    const Case cases[] = {
        {"", none},
        {"   ", none},
        {"0", std::optional<std::uint64_t>{0}},
        {" +250 ", std::optional<std::uint64_t>{250}},
        {"18446744073709551615", std::optional<std::uint64_t>{UINT64_MAX}},
        {"18446744073709551616", bad},
        {"+", bad},
        {"-", bad},
        {"-5", bad},
        {"1.5", bad},
        {"12k", bad},
        {"1 000", bad},
    };
    for (const auto& c : cases) EXPECT_EQ(state::parse_price_bound(c.text), c.want) << "'" << c.text << "'";
}

// Look-back takes a non-negative whole number, or an untrimmed text of digits with an optional
// plus. A value that does not qualify falls through to lookback_ms, and if neither qualifies there
// is no look-back.
TEST(FilterProfileReaders, Lookback) {
    struct Case {
        const char* profile;
        std::optional<std::uint64_t> want;
    };
    const Case cases[] = {
        {R"({"lookbackMs":3600000})", 3600000},
        {R"({"lookbackMs":"3600000"})", 3600000},
        {R"({"lookbackMs":"+5"})", 5},
        {R"({"lookbackMs":" 5"})", std::nullopt},  // texts are not trimmed
        {R"({"lookbackMs":-1,"lookback_ms":9})", 9},
        {R"({"lookbackMs":1.5,"lookback_ms":"9"})", 9},
        {R"({"lookbackMs":"x","lookback_ms":true})", std::nullopt},
        {R"({"lookbackMs":-1})", std::nullopt},
        {R"({"lookbackMs":0})", 0},
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(state::source_detail_lookback_ms(J(c.profile)), c.want) << c.profile;
}

// Each profile must give exactly its sentence or pass. A term text of 250 terms passes because
// text is cut to 200 silently, while an array of 201 fails. A null negativeKeywords hides
// excludedWords, and a non-text matchMode leaves match_mode unchecked.
TEST(FilterProfileValidation, MessagesInOrder) {
    const std::string kw201 = R"({"keywords":)" + json_array_of_terms(201) + "}";
    struct Case {
        std::string profile;
        const char* error;  // nullptr: valid
    };
    // Match mode must be exactly any or all, untrimmed. Prices must be whole, so 12.0 fails as a
    // number; equal bounds pass and a min above the max fails. Look-back allows up to 86,400,000
    // ms (24 times 3,600,000), so 86,400,001 fails, and a negative lookbackMs is skipped in favour
    // of lookback_ms.
    const Case cases[] = {
        {"{}", nullptr},
        {R"({"keywords":["rent"],"negativeKeywords":"agency","matchMode":"all","priceMin":"+100","priceMax":100,"lookbackMs":86400000})",
         nullptr},
        {"not json", "Filter profile must be valid JSON."},
        {"", "Filter profile must be valid JSON."},
        {R"({"a":1} x)", "Filter profile must be valid JSON."},
        {"[]", "Filter profile must be an object."},
        {"\"text\"", "Filter profile must be an object."},
        {kw201, "Use 200 search terms or fewer."},
        {R"({"words":)" + json_array_of_terms(201) + "}", "Use 200 search terms or fewer."},
        // A present "keywords" of another type hides "words".
        {R"({"keywords":5,"words":)" + json_array_of_terms(201) + "}", nullptr},
        {R"({"keywords":")" + numbered_terms(250) + "\"}", nullptr},
        {R"({"keywords":)" + json_array_of_terms(200) + "}", nullptr},
        {R"({"excludedWords":)" + json_array_of_terms(201) + "}", "Use 200 excluded words or fewer."},
        {R"({"negativeKeywords":null,"excludedWords":)" + json_array_of_terms(201) + "}", nullptr},
        {R"({"matchMode":"ANY"})", "Match mode must be any or all."},
        {R"({"matchMode":" any"})", "Match mode must be any or all."},
        {R"({"matchMode":""})", "Match mode must be any or all."},
        {R"({"matchMode":1,"match_mode":"bad"})", nullptr},
        {R"({"match_mode":"bad"})", "Match mode must be any or all."},
        {R"({"priceMin":"1.5"})", "Price filter must be a whole number."},
        {R"({"priceMax":"-1"})", "Price filter must be a whole number."},
        {R"({"priceMax":12.0})", "Price filter must be a whole number."},
        {R"({"priceMin":"abc","priceMax":"1"})", "Price filter must be a whole number."},
        {R"({"priceMin":"+5","priceMax":"5"})", nullptr},
        {R"({"priceMin":"6","priceMax":"5"})", "Min price cannot be greater than max price."},
        {R"({"priceMin":"6"})", nullptr},
        {R"({"lookbackMs":86400001})", "History lookback must be 24 hours or less."},
        {R"({"lookbackMs":"86400001"})", "History lookback must be 24 hours or less."},
        {R"({"lookbackMs":-5})", nullptr},
        {R"({"lookbackMs":-5,"lookback_ms":86400001})", "History lookback must be 24 hours or less."},
        // Order: keywords before match mode before prices before look-back.
        {R"({"lookbackMs":99999999,"priceMin":"x","matchMode":"x","keywords":)" + json_array_of_terms(201) + "}",
         "Use 200 search terms or fewer."},
        {R"({"lookbackMs":99999999,"priceMin":"x","matchMode":"x"})", "Match mode must be any or all."},
        {R"({"lookbackMs":99999999,"priceMin":"9","priceMax":"1"})", "Min price cannot be greater than max price."},
    };
    // Without an expected error the case must pass. With one, ASSERT_FALSE stops before
    // got.error() could be read from a success.
    for (const auto& c : cases) {
        auto got = state::validate_filter_profile_value(c.profile);
        if (c.error == nullptr) {
            EXPECT_TRUE(got.has_value()) << c.profile << " -> " << (got ? "" : got.error());
        } else {
            ASSERT_FALSE(got.has_value()) << c.profile;
            EXPECT_EQ(got.error(), c.error) << c.profile;
        }
    }
}

// The limit is 2,000 bytes of the raw text, checked before parsing and without trimming.
TEST(FilterProfileValidation, SizeIsCheckedInBytesBeforeParsing) {
    std::string at_limit = R"({"keywords":")";
    // The prefix {"keywords":" is 13 bytes and the closing quote and brace are 2, so 1,985 a's
    // make exactly 2,000.
    at_limit += std::string(2000 - at_limit.size() - 2, 'a');
    at_limit += "\"}";
    ASSERT_EQ(at_limit.size(), 2000u);
    EXPECT_TRUE(state::validate_filter_profile_value(at_limit).has_value());
    std::string over = at_limit;
    // Inserting before the closing quote keeps the JSON valid, so the only fault at 2,001 bytes is
    // the size.
    over.insert(over.size() - 2, "a");
    EXPECT_EQ(state::validate_filter_profile_value(over).error(), "Filter profile is too large.");
    // 2,001 bytes of garbage is "too large", not "invalid JSON".
    EXPECT_EQ(state::validate_filter_profile_value(std::string(2001, '{')).error(), "Filter profile is too large.");
    // Not trimmed: white space counts towards the size.
    EXPECT_EQ(state::validate_filter_profile_value("{}" + std::string(1999, ' ')).error(), "Filter profile is too large.");
}
