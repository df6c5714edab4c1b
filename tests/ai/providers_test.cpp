/*
 * Tests the provider settings rules: reading save input from JSON objects or positional arrays
 * with their error texts, building a stored config with trimmed fields, length limits and fresh or
 * kept ids, and choosing providers and defaults. The clock and id source are replaced for the
 * length of a test, so creation times and generated ids can be checked exactly.
 * build_provider_config takes the stored config or null, the parsed input and whether a secret
 * exists, and returns the config or one user-facing sentence. The selection and default-rule cases
 * trace a small list in which a disabled provider is marked as the default.
 */
#include "ai/providers.hpp"

#include <gtest/gtest.h>

#include "platform/clock.hpp"
#include "platform/ids.hpp"

namespace {

using config::AiProviderConfig;
using config::AiProviderKind;
using kit::json::Ordered;

// Fails the test at once through value() if the literal does not parse, so each case below can
// assume valid JSON.
Ordered parse(const char* text) { return kit::json::parse_lenient(text).value(); }

ai::SaveAiProviderInput input(AiProviderKind kind, std::string label = "Mine", std::string model = "gpt-4o-mini") {
    ai::SaveAiProviderInput in;
    in.kind = kind;
    in.label = std::move(label);
    in.model = std::move(model);
    return in;
}

// The unknown field "x" is ignored, and an explicit null reads the same as an absent optional
// field; enabled defaults to true and is_default to false.
TEST(SaveProviderInput, ReadsObjectsAndArraysWithTheirDefaults) {
    auto in = ai::read_save_provider_input(
        parse(R"({"kind": "openAiCompatible", "label": "L", "model": "m", "baseUrl": null, "apiKey": null, "x": [1]})"));
    ASSERT_TRUE(in.has_value()) << in.error();
    EXPECT_EQ(in->kind, AiProviderKind::OpenAiCompatible);
    EXPECT_FALSE(in->id);
    EXPECT_FALSE(in->base_url);
    EXPECT_FALSE(in->api_key);
    EXPECT_TRUE(in->enabled);
    EXPECT_FALSE(in->is_default);

    in = ai::read_save_provider_input(parse(R"([null, "anthropic", "L", "m", null, "sk-a", false, true])"));
    ASSERT_TRUE(in.has_value()) << in.error();
    EXPECT_EQ(in->kind, AiProviderKind::Anthropic);
    EXPECT_EQ(in->api_key, "sk-a");
    EXPECT_FALSE(in->enabled);
    EXPECT_TRUE(in->is_default);

    in = ai::read_save_provider_input(parse(R"(["p1", "openAi", "L", "m"])"));
    ASSERT_TRUE(in.has_value()) << in.error();
    EXPECT_EQ(in->id, "p1");
    EXPECT_TRUE(in->enabled);
}

// For a wrong label type the value 5 is quoted in the error, but a wrong apiKey type names only
// the field, so the supplied key never appears in the message.
TEST(SaveProviderInput, RefusalsNameTheFaultButNeverTheKey) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {R"({"label": "L", "model": "m"})", "missing field `kind`"},
        {R"({"kind": "OpenAI", "label": "L", "model": "m"})",
         "unknown variant `OpenAI`, expected one of `openAi`, `anthropic`, `openRouter`, `openAiCompatible`"},
        {R"({"kind": "openAi", "label": 5, "model": "m"})", "invalid type: integer `5`, expected a string"},
        {R"({"kind": "openAi", "label": "L", "model": "m", "enabled": null})",
         "invalid type: null, expected a boolean"},
        {R"(["p", "openAi", "L"])", "invalid length 3, expected struct SaveAiProviderInput with 8 elements"},
        {R"("openAi")", "invalid type: string \"openAi\", expected struct SaveAiProviderInput"},
        {R"({"kind": "openAi", "label": "L", "model": "m", "apiKey": 12345678})",
         "invalid type for `apiKey`, expected a string"},
    };
    for (const auto& [text, error] : cases) {
        auto in = ai::read_save_provider_input(parse(text));
        ASSERT_FALSE(in.has_value()) << text;
        EXPECT_EQ(in.error(), error) << text;
    }
}

TEST(BuildProviderConfig, NormalisesAndRefusesWithTheUserSentences) {
    platform::ManualClock clock(5'000);
    platform::ScopedClock pinned(clock);

    auto custom = input(AiProviderKind::OpenAiCompatible);
    custom.base_url = " http://127.0.0.1:11434/v1///";
    auto built = ai::build_provider_config(nullptr, custom, false);
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ(built->base_url, "http://127.0.0.1:11434/v1");
    EXPECT_TRUE(built->id.starts_with("ai_"));
    // A new id is "ai_" followed by 32 more characters, 35 in all, and created_at comes from the
    // pinned clock at 5000.
    EXPECT_EQ(built->id.size(), 35u);
    EXPECT_EQ(built->created_at, 5'000u);

    auto open_ai = input(AiProviderKind::OpenAi, "  Mine  ", "  gpt-4o  ");
    open_ai.base_url = "https://elsewhere.example/v1";
    // For a built-in kind any given base URL is dropped, and the third argument shows up as
    // has_secret.
    built = ai::build_provider_config(nullptr, open_ai, true);
    ASSERT_TRUE(built.has_value());
    EXPECT_FALSE(built->base_url);
    EXPECT_EQ(built->label, "Mine");
    EXPECT_EQ(built->model, "gpt-4o");
    EXPECT_TRUE(built->has_secret);

    std::string label80;
    // label80 holds 80 characters in 120 UTF-8 bytes: it is accepted at the end of the test, while
    // adding one "x" is refused.
    for (int i = 0; i < 40; ++i) label80 += "aé";
    struct Refusal {
        std::string label, model;
        AiProviderKind kind;
        std::optional<std::string> base_url;
        std::string error;
    };
    const std::vector<Refusal> refusals = {
        {" \t", "m", AiProviderKind::OpenAi, {}, "Provider label is required."},
        {label80 + "x", "m", AiProviderKind::OpenAi, {}, "Provider label is too long."},
        {"L", "  ", AiProviderKind::OpenAi, {}, "Model is required."},
        {"L", std::string(121, 'm'), AiProviderKind::OpenAi, {}, "Model name is too long."},
        {"L", "m", AiProviderKind::OpenAiCompatible, "///", "Base URL is required for a custom provider."},
        {"L", "m", AiProviderKind::OpenAiCompatible, std::nullopt, "Base URL is required for a custom provider."},
        {"L", "m", AiProviderKind::OpenAiCompatible, "HTTP://host", "Base URL must start with http:// or https://."},
        {"L", "m", AiProviderKind::OpenAiCompatible, "ftp://host", "Base URL must start with http:// or https://."},
        // Checked in the order label, model, address.
        {"", "", AiProviderKind::OpenAiCompatible, "", "Provider label is required."},
    };
    for (const auto& r : refusals) {
        auto in = input(r.kind, r.label, r.model);
        in.base_url = r.base_url;
        auto refused = ai::build_provider_config(nullptr, in, false);
        ASSERT_FALSE(refused.has_value()) << r.error;
        EXPECT_EQ(refused.error(), r.error);
    }
    // These are the largest values accepted: label80 as the label and a 120-character model, while
    // 121 characters is refused above.
    EXPECT_TRUE(ai::build_provider_config(nullptr, input(AiProviderKind::OpenAi, label80, std::string(120, 'm')), false));
}

TEST(BuildProviderConfig, IdsAreAcceptedTrimmedOrReplaced) {
    platform::SequentialIdSource ids;
    platform::ScopedIdSource scoped(ids);
    struct Case {
        std::optional<std::string> given;
        std::optional<std::string> kept;  // none: a fresh "ai_" id
    };
    // Kept ids use only letters, digits, hyphens and underscores and are at most 80 characters
    // after trimming; a space, a dot, a non-ASCII letter, 81 characters or an empty id each lead
    // to a fresh id.
    const std::vector<Case> cases = {
        {"my-provider_1", "my-provider_1"}, {"  spaced-id  ", "spaced-id"}, {"has space", std::nullopt},
        {"dot.id", std::nullopt},           {"naïve", std::nullopt},          {std::string(80, 'a'), std::string(80, 'a')},
        {std::string(81, 'a'), std::nullopt}, {"", std::nullopt},           {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto in = input(AiProviderKind::OpenAi);
        in.id = c.given;
        auto built = ai::build_provider_config(nullptr, in, false);
        ASSERT_TRUE(built.has_value());
        if (c.kept) EXPECT_EQ(built->id, *c.kept);
        else EXPECT_TRUE(built->id.starts_with("ai_") && built->id.size() == 35) << built->id;
    }
}

// When editing, the stored id and created_at win over the id in the input, and only updated_at
// takes the clock's 9000.
TEST(BuildProviderConfig, EditingKeepsIdAndCreationTime) {
    platform::ManualClock clock(9'000);
    platform::ScopedClock pinned(clock);
    AiProviderConfig stored;
    stored.id = "ai_stored";
    stored.created_at = 1'000;
    stored.updated_at = 2'000;
    auto in = input(AiProviderKind::Anthropic, "New", "claude-3-5-sonnet");
    in.id = "ai_other";
    auto built = ai::build_provider_config(&stored, in, false);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->id, "ai_stored");
    EXPECT_EQ(built->created_at, 1'000u);
    EXPECT_EQ(built->updated_at, 9'000u);
    EXPECT_EQ(built->label, "New");
}

TEST(ProviderRules, EndpointChangeSelectionAndDefault) {
    AiProviderConfig a;
    a.kind = AiProviderKind::OpenAiCompatible;
    a.base_url = "http://a";
    AiProviderConfig b = a;
    // An endpoint counts as changed when the base URL differs, including when one side has none,
    // or when the kind differs.
    EXPECT_FALSE(ai::endpoint_changed(a, b));
    b.base_url.reset();
    EXPECT_TRUE(ai::endpoint_changed(a, b));
    b = a;
    b.kind = AiProviderKind::OpenAi;
    EXPECT_TRUE(ai::endpoint_changed(a, b));

    auto make = [](std::string id, bool enabled, bool is_default) {
        AiProviderConfig p;
        p.id = std::move(id);
        p.enabled = enabled;
        p.is_default = is_default;
        return p;
    };
    // "off" is marked as the default but disabled, so the enabled default "two" is the one chosen
    // when nothing is requested.
    const std::vector<AiProviderConfig> list = {make("off", false, true), make("one", true, false),
                                                make("two", true, true)};
    struct Pick {
        std::optional<std::string> requested;
        std::string chosen_or_error;
    };
    // An unknown requested id falls back to the default choice, but naming a disabled provider is
    // an error rather than a fallback.
    for (const auto& p : std::vector<Pick>{{std::nullopt, "two"},
                                           {"one", "one"},
                                           {"unknown", "two"},
                                           {"off", "Selected AI provider is disabled."}}) {
        auto chosen = ai::select_provider(list, p.requested);
        EXPECT_EQ(chosen ? (*chosen)->id : chosen.error(), p.chosen_or_error);
    }
    // With no enabled default, the first enabled provider is chosen; with nothing enabled, the
    // user is told to set one up.
    EXPECT_EQ(ai::select_provider({make("a", true, false), make("b", true, false)}, std::nullopt).value()->id, "a");
    EXPECT_EQ(ai::select_provider({make("a", false, false)}, std::nullopt).error(), "Set up an AI provider first.");

    // The review provider follows the same choice, but a named provider that is
    // gone never hands the reviews to another one.
    for (const auto& p : std::vector<Pick>{{std::nullopt, "two"},
                                           {"  ", "two"},
                                           {" one ", "one"},
                                           {"unknown", "<none>"},
                                           {"off", "<none>"}}) {
        const AiProviderConfig* chosen = ai::select_review_provider(list, p.requested);
        EXPECT_EQ(chosen ? chosen->id : "<none>", p.chosen_or_error) << p.requested.value_or("<absent>");
    }
    EXPECT_EQ(ai::select_review_provider({make("a", false, true)}, std::nullopt), nullptr);

    // The default rule: exactly one enabled default is kept; otherwise the first
    // enabled provider becomes the only default.
    struct Rule {
        std::vector<AiProviderConfig> before;
        std::vector<bool> defaults_after;
    };
    // Tracing the rules: two enabled defaults keep only the first; a disabled default is cleared
    // and the first enabled provider "b" becomes the default; with nothing enabled no default
    // remains.
    const std::vector<Rule> rules = {
        {{make("a", true, false), make("b", true, true)}, {false, true}},
        {{make("a", true, true), make("b", true, true)}, {true, false}},
        {{make("a", false, true), make("b", true, false)}, {false, true}},
        {{make("a", false, true), make("b", false, false)}, {false, false}},
        {{make("a", true, false), make("b", true, false)}, {true, false}},
    };
    for (const auto& r : rules) {
        auto list_after = r.before;
        ai::apply_provider_default_rule(list_after);
        std::vector<bool> defaults;
        for (const auto& p : list_after) defaults.push_back(p.is_default);
        EXPECT_EQ(defaults, r.defaults_after);
    }
}

}  // namespace
