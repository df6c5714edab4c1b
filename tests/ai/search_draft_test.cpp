// The filter draft: reading a model answer into a draft, the draft's
// validation and normalisation, and the draft as the page sends it back.
#include "ai/search_draft.hpp"

#include <gtest/gtest.h>

#include "ai/group_selection.hpp"
#include "ai/job_answer.hpp"

namespace {

using kit::json::Ordered;

// g_bikes has a web.telegram.org URL, which the validator accepts as a monitor target. g_web has
// an example.org URL, which it refuses for that reason.
std::vector<config::Group> groups() {
    config::Group bikes;
    bikes.id = "g_bikes";
    bikes.url = "https://web.telegram.org/k/#@bikes_market";
    config::Group web;
    web.id = "g_web";
    web.url = "https://example.org/group";
    return {bikes, web};
}

// An OpenAiCompatible provider at localhost:11434 with a qwen model, so drafts read through it
// carry ollama/qwen metadata.
config::AiProviderConfig provider() {
    config::AiProviderConfig p;
    p.id = "prov";
    p.kind = config::AiProviderKind::OpenAiCompatible;
    p.base_url = "http://localhost:11434/v1";
    p.model = "qwen2.5";
    return p;
}

// The goal and the selection {"g_bikes"} come from the caller and not from the answer, which is
// why drafts read here always hold g_bikes.
std::expected<ai::AiSearchDraft, std::string> read_answer(std::string_view answer) {
    return ai::provider_draft_from_text(groups(), provider(), "road bikes", {"g_bikes"}, answer);
}

// A valid answer with one member replaced (or removed, for a null `value`).
std::string answer_with(std::string key, std::optional<Ordered> value) {
    Ordered a = {{"title", "Bikes"}, {"keywords", Ordered::array({"bike"})}, {"excludedWords", Ordered::array()},
                 {"matchMode", "any"}};
    // A present value replaces or adds the key, so Ordered(nullptr) tests a JSON null. nullopt
    // removes the key, which tests a missing field.
    if (value) a[key] = *value;
    else a.erase(key);
    return kit::json::dump(a);
}

// Prices and the look-back in a model answer must be JSON integers. A string, a negative value or
// a value written with a fraction point is refused, even 100.0. A null title or null notes is
// refused, and any key outside the listed eight names them all in the error.
TEST(ProviderDraftFromText, ShapeRulesOfTheAnswer) {
    struct Case {
        const char* what;
        std::string answer;
        std::string error;  // "" for a draft
    };
    const std::vector<Case> cases = {
        {"valid", answer_with("notes", Ordered::array()), ""},
        {"extra key", answer_with("selectedGroups", Ordered::array()),
         "Provider draft shape is invalid: unknown field `selectedGroups`, expected one of `title`, `keywords`, "
         "`excludedWords`, `matchMode`, `minPrice`, `maxPrice`, `lookbackMs`, `notes`"},
        {"fractional price", answer_with("minPrice", 99.5),
         "Provider draft shape is invalid: `minPrice`: invalid type: floating point `99.5`, expected a whole number "
         "from 0 to 18446744073709551615"},
        {"whole but written with a fraction", R"({"title":"t","keywords":["a"],"excludedWords":[],"matchMode":"any","maxPrice":100.0})",
         "Provider draft shape is invalid: `maxPrice`: invalid type: floating point `100.0`, expected a whole number "
         "from 0 to 18446744073709551615"},
        {"price as text", answer_with("minPrice", "100"),
         "Provider draft shape is invalid: `minPrice`: invalid type: string \"100\", expected a whole number from 0 "
         "to 18446744073709551615"},
        {"negative look-back", answer_with("lookbackMs", -1),
         "Provider draft shape is invalid: `lookbackMs`: invalid type: integer `-1`, expected a whole number from 0 "
         "to 18446744073709551615"},
        {"no excluded words", answer_with("excludedWords", std::nullopt),
         "Provider draft shape is invalid: missing field `excludedWords`"},
        {"null title", answer_with("title", nullptr), "Provider draft shape is invalid: `title`: invalid type: null, expected a string"},
        {"null notes", answer_with("notes", nullptr),
         "Provider draft shape is invalid: `notes`: invalid type: null, expected a sequence of strings"},
        {"keyword not a text", answer_with("keywords", Ordered::array({"a", 3})),
         "Provider draft shape is invalid: `keywords`: invalid type: integer `3`, expected a string"},
        {"not JSON", "{title: 1}", "Provider returned invalid draft JSON: "},
        {"no object", "sorry", "Provider did not return a JSON object."},
        {"too large", answer_with("notes", Ordered::array({std::string(12'000, 'n')})), "AI draft is too large."},
        {"validation", answer_with("matchMode", "some"), "Match mode must be any or all."},
    };
    // Errors are matched with starts_with, because the "not JSON" message goes on with the
    // parser's own text after the colon.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The "validation" case passes the shape checks and then fails with the validator's own
        // message, so reading an answer also validates the draft.
        auto draft = read_answer(c.answer);
        if (c.error.empty()) {
            EXPECT_TRUE(draft.has_value()) << draft.error();
        } else {
            ASSERT_FALSE(draft.has_value());
            EXPECT_TRUE(draft.error().starts_with(c.error)) << draft.error();
        }
    }
}

// The answer is wrapped in a ```json fence and still read. "bike;Bike" splits on ';' and collapses
// to one "bike". The blank note is dropped, and the first five remaining notes are joined with
// spaces. Confidence defaults to "medium".
TEST(ProviderDraftFromText, BuildsTheDraftFromTheAnswer) {
    // "title" given twice: the second counts. Null prices are none.
    auto draft = read_answer(R"(```json {"title":"first","title":"  Bikes ","keywords":["bike;Bike","frame"],)"
                             R"("excludedWords":["kids"],"matchMode":"any","minPrice":null,"lookbackMs":86400000,)"
                             R"("notes":["one"," ","two","three","four","five","six","seven"]} ```)");
    ASSERT_TRUE(draft.has_value()) << draft.error();
    EXPECT_EQ(draft->title, "Bikes");
    EXPECT_EQ(draft->filter_profile.keywords, (std::vector<std::string>{"bike", "frame"}));
    EXPECT_EQ(draft->filter_profile.negative_keywords, std::vector<std::string>{"kids"});
    EXPECT_EQ(draft->filter_profile.price_min, "");
    EXPECT_EQ(draft->filter_profile.price_max, "");
    EXPECT_EQ(draft->filter_profile.lookback_ms, 86'400'000u);
    EXPECT_EQ(draft->explanation, "one two three four five");
    EXPECT_EQ(draft->confidence, "medium");
    EXPECT_TRUE(draft->warnings.empty());
    EXPECT_EQ(draft->group_ids, std::vector<std::string>{"g_bikes"});
    EXPECT_EQ(draft->provider_id, "prov");
    ASSERT_TRUE(draft->model_metadata.has_value());
    EXPECT_EQ(kit::json::dump(ai::to_json(*draft->model_metadata)),
              R"({"providerKind":"ollama","modelFamily":"qwen"})");

    // Worked cut: each of the three 300-char notes is cut to 240, then the joined text is cut to
    // 500 in total: 240 + 1 + 240 + 1 + 18 = 500.
    auto long_notes = read_answer(answer_with("notes", Ordered::array({std::string(300, 'a'), std::string(300, 'b'),
                                                                        std::string(300, 'c')})));
    ASSERT_TRUE(long_notes.has_value());
    EXPECT_EQ(long_notes->explanation, std::string(240, 'a') + " " + std::string(240, 'b') + " " + std::string(18, 'c'));
    // When every note is blank, a fixed reminder replaces the explanation rather than leaving it
    // empty.
    auto blank_notes = read_answer(answer_with("notes", Ordered::array({" ", ""})));
    ASSERT_TRUE(blank_notes.has_value());
    EXPECT_EQ(blank_notes->explanation, "Review selected groups and filters before applying.");
}

// A baseline that passes validation against groups(), so each case below changes one thing and
// gets one refusal.
ai::AiSearchDraft valid_draft() {
    ai::AiSearchDraft d;
    d.id = "draft_1";
    d.provider_id = "prov";
    d.goal = "road bikes";
    d.title = "Bikes";
    d.group_ids = {"g_bikes"};
    d.filter_profile.keywords = {"bike"};
    d.confidence = "medium";
    return d;
}

// The recipe case also clears the groups, yet its error wins, so recipe versions are checked
// before groups. The size check, listed first, comes first of all.
TEST(ValidateAiDraft, RefusalsInTheirOrder) {
    struct Case {
        const char* what;
        void (*change)(ai::AiSearchDraft&);
        std::string error;
    };
    const std::vector<Case> cases = {
        {"too large", [](ai::AiSearchDraft& d) { d.explanation = std::string(12'000, 'x'); }, "AI draft is too large."},
        {"recipe version 0 before anything else",
         [](ai::AiSearchDraft& d) {
             d.recipe_ref = ai::filter_drafting_recipe_ref();
             d.recipe_ref->schema_version = 0;
             d.group_ids.clear();
         },
         "AI recipe versions must be positive."},
        {"no group", [](ai::AiSearchDraft& d) { d.group_ids.clear(); }, "AI draft must select at least one group."},
        {"padded id is not trimmed here", [](ai::AiSearchDraft& d) { d.group_ids = {" g_bikes"}; },
         "AI draft selected an unknown group."},
        {"no monitor target", [](ai::AiSearchDraft& d) { d.group_ids = {"g_web"}; },
         "AI draft selected a group without a valid monitor target."},
        {"twice", [](ai::AiSearchDraft& d) { d.group_ids = {"g_bikes", "g_bikes"}; }, "AI draft selected the same group twice."},
        {"term too long", [](ai::AiSearchDraft& d) { d.filter_profile.keywords = {std::string(81, 'k')}; },
         "search term is too long."},
        {"excluded term too long", [](ai::AiSearchDraft& d) { d.filter_profile.negative_keywords = {std::string(81, 'k')}; },
         "excluded term is too long."},
        {"no keyword", [](ai::AiSearchDraft& d) { d.filter_profile.keywords = {" , ;"}; },
         "AI draft must include at least one search keyword."},
        {"match mode", [](ai::AiSearchDraft& d) { d.filter_profile.match_mode = "some"; }, "Match mode must be any or all."},
        {"price", [](ai::AiSearchDraft& d) { d.filter_profile.price_max = "12.5"; }, "Price filters must be whole numbers."},
        {"inverted prices",
         [](ai::AiSearchDraft& d) {
             d.filter_profile.price_min = "500";
             d.filter_profile.price_max = "100";
         },
         "Min price cannot be greater than max price."},
        {"look-back", [](ai::AiSearchDraft& d) { d.filter_profile.lookback_ms = 86'400'001; },
         "History lookback must be 24 hours or less."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy per case keeps one case's change from carrying into the next.
        ai::AiSearchDraft d = valid_draft();
        c.change(d);
        auto valid = ai::validate_ai_draft(groups(), d);
        ASSERT_FALSE(valid.has_value());
        EXPECT_EQ(valid.error(), c.error);
    }
}

// validate_ai_draft edits the draft in place on success: it trims, lowercases the match mode and
// confidence, and applies caps and defaults. The asserts below read the changed fields.
TEST(ValidateAiDraft, NormalisesWhatItKeeps) {
    ai::AiSearchDraft d = valid_draft();
    d.title = "   ";
    d.confidence = " HIGH ";
    d.explanation = "  " + std::string(600, 'e');
    d.filter_profile.match_mode = " ALL ";
    // The sign and padding show that price_min is kept as trimmed text ("+100"), while it still
    // compares equal to max "100".
    d.filter_profile.price_min = " +100 ";
    d.filter_profile.price_max = "100";
    d.filter_profile.lookback_ms = 86'400'000;
    // Warnings are trimmed, blanks dropped, each cut to 240 chars and the list cut to 10: "a", 240
    // 'w', then w0 through w7, so index 9 is "w7".
    d.warnings = {" a ", "  ", std::string(300, 'w')};
    for (int i = 0; i < 12; ++i) d.warnings.push_back("w" + std::to_string(i));
    ASSERT_TRUE(ai::validate_ai_draft(groups(), d).has_value());
    EXPECT_EQ(d.title, "Search draft");
    EXPECT_EQ(d.confidence, "high");
    EXPECT_EQ(d.explanation, std::string(500, 'e'));
    EXPECT_EQ(d.filter_profile.match_mode, "all");
    EXPECT_EQ(d.filter_profile.price_min, "+100");
    ASSERT_EQ(d.warnings.size(), 10u);
    EXPECT_EQ(d.warnings[0], "a");
    EXPECT_EQ(d.warnings[1], std::string(240, 'w'));
    EXPECT_EQ(d.warnings[9], "w7");

    // A title over 90 chars is cut to 90, and a confidence outside the known words falls back to
    // "medium".
    d.title = std::string(120, 't');
    d.confidence = "urgent";
    ASSERT_TRUE(ai::validate_ai_draft(groups(), d).has_value());
    EXPECT_EQ(d.title, std::string(90, 't'));
    EXPECT_EQ(d.confidence, "medium");
}

TEST(ReadSearchDraft, ObjectAndArrayForms) {
    const Ordered profile = {{"keywords", Ordered::array({"bike"})}};
    // The object form leaves out groupIds, which reads as an empty list. A null recipeRef reads as
    // none, the unknown key is ignored, and the missing match mode defaults to "any".
    Ordered object = {{"id", "draft_1"}, {"providerId", "p"}, {"goal", "g"}, {"title", "t"},
                      {"filterProfile", profile}, {"confidence", "low"}, {"explanation", "e"},
                      {"recipeRef", nullptr}, {"unknown", 1}};
    auto read = ai::read_search_draft(object);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_TRUE(read->group_ids.empty());
    EXPECT_FALSE(read->recipe_ref.has_value());
    EXPECT_EQ(read->filter_profile.match_mode, "any");

    // The positional form puts group ids fifth. Eight elements are enough here, while seven are
    // refused in the table below.
    Ordered array = Ordered::array({"draft_1", "p", "g", "t", Ordered::array({"g_bikes"}), profile, "low", "e"});
    read = ai::read_search_draft(array);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->group_ids, std::vector<std::string>{"g_bikes"});

    struct Case {
        const char* what;
        Ordered value;
        std::string error;
    };
    Ordered no_profile = object;
    no_profile.erase("filterProfile");
    Ordered bad_price = object;
    // Inside a stored draft, prices must be strings, the opposite of a model answer, where they
    // must be integers.
    bad_price["filterProfile"]["priceMin"] = 5000;
    Ordered bad_recipe = object;
    // A recipe object with only recipeId is refused, naming recipeVersion as the first missing
    // field.
    bad_recipe["recipeRef"] = {{"recipeId", "x"}};
    const std::vector<Case> cases = {
        {"seven values", Ordered::array({"d", "p", "g", "t", Ordered::array(), profile, "low"}),
         "invalid length 7, expected struct AiSearchDraft with 11 elements"},
        {"no filter profile", no_profile, "missing field `filterProfile`"},
        {"price as number", bad_price, "invalid type: integer `5000`, expected a string"},
        {"partial recipe", bad_recipe, "missing field `recipeVersion`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto refused = ai::read_search_draft(c.value);
        ASSERT_FALSE(refused.has_value());
        // The errors are matched with find, because the reader can wrap the inner message with
        // context.
        EXPECT_NE(refused.error().find(c.error), std::string::npos) << refused.error();
    }
}

// Length is counted in UTF-8 bytes after trimming, and no-break and ideographic spaces count as
// blank. "abc" (3 bytes) is refused while two Cyrillic letters (4 bytes) pass. 1000 'x' pass and
// 334 euro signs (3 bytes each, 1002 bytes) are refused.
TEST(CheckedGoal, CountsBytesAfterTrimming) {
    EXPECT_EQ(ai::checked_goal(" abc ").error(), "Describe what you want to find.");
    EXPECT_EQ(ai::checked_goal("\u00a0\u3000").error(), "Describe what you want to find.");
    EXPECT_EQ(*ai::checked_goal(" \u0434\u043e "), "\u0434\u043e");  // two Cyrillic letters: 4 bytes
    EXPECT_EQ(ai::checked_goal(std::string(1000, 'x'))->size(), 1000u);
    std::string long_goal;
    for (int i = 0; i < 334; ++i) long_goal += "\u20ac";  // 1002 bytes
    EXPECT_EQ(ai::checked_goal(long_goal).error(), "Search request is too long.");
}

}  // namespace
