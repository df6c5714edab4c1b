/*
 * Pins, case by case, which texts the learning privacy checks flag and which profile ids they
 * accept. contains_forbidden_marker catches fixed marker words, link schemes and hosts, even
 * inside longer words. contains_forbidden_string also catches handles, phone-like numbers, long
 * digit runs and dot-separated tokens, and in every row here a marker hit is a string hit too.
 * check_profile_id trims its input and either returns the trimmed id or refuses it with one
 * message built from the noun it is given.
 */
#include "ai_learning/privacy.hpp"

#include <gtest/gtest.h>

namespace {

struct TextCase {
    const char* text;
    bool marker;  // contains_forbidden_marker
    bool string;  // contains_forbidden_string
};

TEST(LearningPrivacy, MarkersHandlesNumbersAndTokens) {
    // Parts of 9, 9 and 16 characters joined by dots: 9 + 1 + 9 + 1 + 16 = 36.
    const std::string token = "abcdefgh1.abcdefgh2.abcdefghij3_-xyz";  // three parts, 36 bytes
    const std::string short_part = "abcdefg.abcdefghijkl.abcdefghijklmn";  // a 7-letter part
    const std::string four_parts = "abcdefgh.abcdefgh.abcdefgh.abcdefgh";
    // Thresholds sit at the paired rows: a handle needs three characters after the @, a plus sign
    // four digits, and a bare digit run seven, even inside a word; the marker check flags none of
    // these.
    const std::vector<TextCase> cases = {
        {"Api-Key", true, true},
        {"access token", true, true},
        {"ID_TOKEN", true, true},
        {"Bearer:x", true, true},
        {"bearer", true, true},  // the squeezed list
        {"base url", true, true},
        {"HTTPS://example.org", true, true},
        {"see t.me/somewhere", true, true},
        {"budget.meeting", true, true},  // the short link host inside a longer word
        {"web.telegram.org/k/", true, true},
        {"#-100123", true, true},
        {"sk-proj", true, true},
        {"telemetry", true, true},
        {"bike lock", false, false},
        {"@ab", false, false},
        {"@abc", false, true},
        {"mail me@abc_", false, true},
        {"+123", false, false},
        {"+1234", false, true},
        {"order 123456", false, false},
        {"order 1234567", false, true},
        {"x1234567y", false, true},  // seven digits inside a word
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ai_learning::contains_forbidden_marker(c.text), c.marker) << c.text;
        EXPECT_EQ(ai_learning::contains_forbidden_string(c.text), c.string) << c.text;
    }
    // The token is found both when quoted inside brackets and when standing between spaces.
    EXPECT_TRUE(ai_learning::contains_forbidden_string("(\"" + token + "\")"));
    EXPECT_TRUE(ai_learning::contains_forbidden_string("see " + token + " here"));
    // One seven-character part, or a fourth part, is enough for the same shape not to count as a
    // token.
    EXPECT_FALSE(ai_learning::contains_forbidden_string(short_part));
    EXPECT_FALSE(ai_learning::contains_forbidden_string(four_parts));
}

TEST(LearningPrivacy, ProfileIdCheck) {
    const std::string noun = "AI profile id";
    // The refusal text is a fixed prefix plus the noun passed in, so the caller chooses how the id
    // is named.
    const std::string invalid = "Invalid AI learning AI profile id.";
    struct Case {
        std::string in;
        std::optional<std::string> out;  // none: refused
    };
    // Colons, dots and underscores are allowed and 128 characters is the longest accepted; a space
    // or slash inside, nothing left after trimming, 129 characters, an uppercase link scheme or
    // bytes outside ASCII are refused.
    const std::vector<Case> cases = {
        {"  p1 \t", "p1"},
        {"team:alpha.v2", "team:alpha.v2"},
        {"profile_0123456789abcdef0123456789abcdef", "profile_0123456789abcdef0123456789abcdef"},
        {std::string(128, 'a'), std::string(128, 'a')},
        {"p 1", std::nullopt},
        {"p/1", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {std::string(129, 'a'), std::nullopt},
        {"HTTP://x", std::nullopt},
        {"p\xc3\xa9", std::nullopt},
    };
    for (const auto& c : cases) {
        // Every refusal must carry the same message, whatever the reason.
        auto r = ai_learning::check_profile_id(c.in, noun);
        if (c.out) {
            ASSERT_TRUE(r.has_value()) << c.in;
            EXPECT_EQ(*r, *c.out);
        } else {
            ASSERT_FALSE(r.has_value()) << c.in;
            EXPECT_EQ(r.error(), invalid);
        }
    }
}

}  // namespace
