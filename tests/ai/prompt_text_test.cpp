/*
 * Checks the text helpers that guard what is sent to a model and what comes back from one:
 * detecting forbidden metadata, building fallback labels, spotting placeholder answers, sanitising
 * answer text and warnings, compacting whitespace, normalising term lists and parsing price
 * bounds. Each test calls a free function in ai directly with literal inputs and compares the
 * result, so the tests share no state and may run in any order.
 */
#include "ai/prompt_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(PromptText, ForbiddenMetadataMarkersAndRuns) {
    struct Case {
        std::string text;
        bool forbidden;
    };
    const std::vector<Case> cases = {
        {"Flats @kyiv_rent", true},     {"Flats @ab", false},       {"mail me: anna@example.com", true},
        {"A+ flats", false},            {"Join +AbC1", true},       {"+123", false},
        {"+1234", true},                {"123456 654321", false},   {"id 1234567", true},
        {"-100123", false},             {"HTTPS://rent.example", true}, {"Flats Group_ID 5", true},
        {"my GroupId", true},           {"Квартиры Киев", false},   {"see t.me/flats", true},
        {"TELEGRAM.ME/x", true},        {"web.telegram.org/k", true}, {"tg://resolve", true},
        {"JoinChat link", true},        {"my Invite/abc", true},    {"facebook.com/groups/1", true},
        {"fbid 5", true},               {"access_token x", true},   {"ActivationToken", true},
        {"License key", true},          {"supabase", true},         {"service_role", true},
        {"anonKey", true},              {"key sk-abc", true},       {"www.site", true},
        {"Plain flats in Lviv", false}, {"@_a_", true},             {"@+_-", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ai::contains_forbidden_prompt_metadata(c.text), c.forbidden) << c.text;
}

TEST(PromptText, SafeLabelsCompactCutOrFallBack) {
    EXPECT_EQ(ai::safe_prompt_label("Flats @kyiv_rent", 2), "Workspace source 2");
    // Only spaces, a tab and control characters: nothing remains after compaction, so the numbered
    // fallback is used.
    EXPECT_EQ(ai::safe_prompt_label(" \t\x01\x7f ", 4), "Workspace source 4");
    EXPECT_EQ(ai::safe_prompt_label("  Flats\tin\nKyiv  ", 1), "Flats in Kyiv");
    EXPECT_EQ(ai::safe_prompt_label("Квартиры Киев", 1), "Квартиры Киев");
    const std::string hundred(100, 'x');
    // 100 characters are cut to 80, the label length limit.
    EXPECT_EQ(ai::safe_prompt_label(hundred, 1), std::string(80, 'x'));
    // A cut may end in a space; it is not trimmed again.
    EXPECT_EQ(ai::safe_prompt_label(std::string(79, 'a') + " bcd", 1), std::string(79, 'a') + " ");
    // Multi-byte characters count once and are never split.
    EXPECT_EQ(ai::safe_prompt_label(std::string(), 3), "Workspace source 3");
    // Each ж is two bytes in UTF-8, so 90 of them are 180 bytes, and the label keeps 80
    // characters, 160 bytes.
    std::string cyr;
    for (int i = 0; i < 90; ++i) cyr += "ж";
    std::string cyr80;
    for (int i = 0; i < 80; ++i) cyr80 += "ж";
    EXPECT_EQ(ai::safe_prompt_label(cyr, 1), cyr80);
}

TEST(PromptText, PlaceholdersAreWholeStandInWords) {
    for (const char* text : {"[TODO]", "N/A", "(none)", "\"Short   Note\"", "<placeholder>", "", "  ", "[ 'todo' ]",
                             "{null}", "`tbd`", "Reason"})
        EXPECT_TRUE(ai::placeholder_like_ai_text(text)) << text;
    for (const char* text : {"todo list", "no", "nothing", "short notes"})
        EXPECT_FALSE(ai::placeholder_like_ai_text(text)) << text;
}

TEST(PromptText, SanitisedModelTextAndWarnings) {
    const std::string fallback = "AI suggested this source for the intent.";
    EXPECT_EQ(ai::sanitize_ai_text("see https://x.example", 220, fallback), fallback);
    EXPECT_EQ(ai::sanitize_ai_text("note", 220, fallback), fallback);
    EXPECT_EQ(ai::sanitize_ai_text("  ", 220, fallback), fallback);
    EXPECT_EQ(ai::sanitize_ai_text(std::string(300, 'r'), 220, fallback), std::string(220, 'r'));
    // The literal is split so the escape ends at \x01; written together, \x01f would be read as
    // one hex escape.
    EXPECT_EQ(ai::sanitize_ai_text(" Good\x01" "fit\n here ", 220, fallback), "Good fit here");

    std::vector<std::string> warnings;
    ai::push_sanitized_warning(warnings, "Prices look high");
    ai::push_sanitized_warning(warnings, "Prices look high");
    ai::push_sanitized_warning(warnings, "todo");
    ai::push_sanitized_warning(warnings, "see t.me/a");
    ai::push_sanitized_warning(warnings, "see www.b");
    EXPECT_EQ(warnings, (std::vector<std::string>{"Prices look high", std::string(ai::kHiddenWarning)}));
    // Two warnings are already held, so of these twenty only numbers 0 to 7 fit under the cap of
    // ten.
    for (int i = 0; i < 20; ++i) ai::push_sanitized_warning(warnings, "warning number " + std::to_string(i));
    EXPECT_EQ(warnings.size(), 10u);
    EXPECT_EQ(warnings.back(), "warning number 7");
}

TEST(PromptText, CompactionReplacesControlCharactersAndCollapsesSpace) {
    // NEL (U+0085), DEL, U+009F encoded as \xc2\x9f and ideographic spaces all turn into spaces,
    // runs collapse to one, and the ends are trimmed.
    EXPECT_EQ(ai::compact_control_whitespace("\x01 a\u0085b\x7f\xc2\x9f c\u3000\u3000d  "), "a b c d");
    EXPECT_EQ(ai::compact_control_whitespace("\n\t"), "");
}

TEST(PromptText, TermsAreSplitTrimmedAndDeduplicated) {
    auto terms = ai::normalize_terms({"Rent, rent ;RENT", "flat\nFlat", "", " \r"}, "search");
    ASSERT_TRUE(terms.has_value());
    EXPECT_EQ(*terms, (std::vector<std::string>{"Rent", "flat"}));
    // Full lower-casing decides what repeats.
    terms = ai::normalize_terms({"КВАРТИРА;квартира"}, "search");
    ASSERT_TRUE(terms.has_value());
    EXPECT_EQ(terms->size(), 1u);

    EXPECT_TRUE(ai::normalize_terms({std::string(80, 'a')}, "search").has_value());
    EXPECT_EQ(ai::normalize_terms({std::string(81, 'a')}, "search").error(), "search term is too long.");

    std::vector<std::string> many;
    // "T0" and "t0" fold together, so these 500 entries hold 200 distinct terms, exactly the
    // limit; the count is taken after deduplication.
    for (int i = 0; i < 300; ++i) many.push_back("T0");
    for (int i = 0; i < 200; ++i) many.push_back("t" + std::to_string(i));
    ASSERT_TRUE(ai::normalize_terms(many, "excluded").has_value());
    many.push_back("one more");
    EXPECT_EQ(ai::normalize_terms(many, "excluded").error(), "Use 200 excluded terms or fewer.");
}

TEST(PromptText, PriceBounds) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> value;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"", std::nullopt, true},       {"  ", std::nullopt, true},
        {" 1200 ", 1200, true},         {"+5", 5, true},
        {"18446744073709551615", 18446744073709551615ULL, true},
        {"-5", std::nullopt, false},    {"+", std::nullopt, false},
        {"12.5", std::nullopt, false},  {"1,000", std::nullopt, false},
        {"1 000", std::nullopt, false}, {"18446744073709551616", std::nullopt, false},
    };
    // Blank input means no bound; otherwise only an optional "+" and digits within the unsigned
    // 64-bit range are accepted, with one message for every failure.
    for (const auto& c : cases) {
        auto parsed = ai::parse_price_bound(c.text);
        ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
        if (c.ok) EXPECT_EQ(*parsed, c.value) << c.text;
        else EXPECT_EQ(parsed.error(), "Price filters must be whole numbers.");
    }
    EXPECT_EQ(ai::default_match_mode(), "any");
}

}  // namespace
