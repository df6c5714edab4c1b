/*
 * Checks the recipe reference rules, the model metadata derived from a provider config, and the
 * job-mode and filter-profile readers and writers. Each test runs a table of cases through the ai
 * and config functions and compares the results with exact strings. The only shared helper is
 * parse, which turns JSON text into kit::json::Ordered. Error messages are compared whole, so
 * their wording and the order in which checks run are both fixed by these tests.
 */
#include "ai/recipe.hpp"

#include <gtest/gtest.h>

#include "ai/filter_profile.hpp"

namespace {

using ai::AiModelFamily;
using ai::AiProviderKindMetadata;
using ai::AiRecipeRef;
using ai::AiRecipeSource;
using kit::json::Ordered;

// Unwraps the lenient parse with value(), so each literal below must parse; the tests then
// exercise the readers, not the parser.
Ordered parse(const char* text) { return kit::json::parse_lenient(text).value(); }

// The order shows in the table: the "filterDrafting.base", 0, 1, 1, Server case fails on versions
// rather than on its Server source, so versions are checked before the source.
TEST(RecipeRef, ValidationChecksIdThenVersionsThenSource) {
    const std::string invalid = "Invalid AI recipe id.";
    struct Case {
        AiRecipeRef ref;
        // An empty string means validate() must succeed, which lets the loop compare one string
        // for both outcomes.
        std::string error;  // empty: valid
    };
    // The length bound is exact: 80 'a' passes and 81 fails. Surrounding spaces are allowed, but a
    // blank id, a non-ASCII letter, '+', '/' and an inner space are all refused.
    const std::vector<Case> cases = {
        {ai::filter_drafting_recipe_ref(), ""},
        {ai::group_selection_recipe_ref(), ""},
        {{"  filterDrafting.base ", 1, 1, 1, AiRecipeSource::Builtin}, ""},
        {{std::string(80, 'a'), 1, 1, 1, AiRecipeSource::Builtin}, ""},
        {{std::string(81, 'a'), 1, 1, 1, AiRecipeSource::Builtin}, invalid},
        {{"", 1, 1, 1, AiRecipeSource::Builtin}, invalid},
        {{"   ", 1, 1, 1, AiRecipeSource::Builtin}, invalid},
        {{"recipé", 1, 1, 1, AiRecipeSource::Builtin}, invalid},
        {{"JoinChat.base", 1, 1, 1, AiRecipeSource::Builtin}, invalid},
        {{"a+/b", 1, 1, 1, AiRecipeSource::Builtin}, invalid},
        {{"recipe two", 1, 1, 1, AiRecipeSource::Builtin}, invalid},
        {{"recipe/two", 1, 1, 1, AiRecipeSource::Builtin}, invalid},
        {{"somet.me.base", 1, 1, 1, AiRecipeSource::Builtin}, invalid},
        {{"x.Telegram.Me", 1, 1, 1, AiRecipeSource::Builtin}, invalid},
        {{"filterDrafting.base", 0, 1, 1, AiRecipeSource::Server}, "AI recipe versions must be positive."},
        {{"filterDrafting.base", 1, 1, 0, AiRecipeSource::Builtin}, "AI recipe versions must be positive."},
        {{"filterDrafting.base", 1, 1, 1, AiRecipeSource::Server}, "Server AI recipe refs are disabled in this build."},
    };
    for (const auto& c : cases) {
        // The ternary turns success into an empty string, so a valid ref that was expected to fail
        // shows up as a mismatch against the expected message.
        auto valid = c.ref.validate();
        EXPECT_EQ(valid ? std::string() : valid.error(), c.error) << c.ref.recipe_id;
    }
}

// The writer emits keys in a fixed order with the source as the lowercase string "builtin". The
// reader also accepts extra keys, the {"server":null} form of the source, and a five-element
// positional array.
TEST(RecipeRef, JsonFormsReadAndWrite) {
    EXPECT_EQ(kit::json::dump(ai::to_json(ai::group_selection_recipe_ref())),
              R"({"recipeId":"groupSelection.base","recipeVersion":1,"schemaVersion":1,"validationVersion":1,"source":"builtin"})");
    auto read = ai::recipe_ref_from_json(
        parse(R"({"recipeId":"r","recipeVersion":2,"schemaVersion":0,"validationVersion":4294967295,"source":{"server":null},"extra":[1]})"));
    ASSERT_TRUE(read.has_value()) << read.error();
    // Reading does not apply validate(): schemaVersion 0 is kept, and 4294967295, the largest
    // unsigned 32-bit value, is the top of the accepted range.
    EXPECT_EQ(*read, (AiRecipeRef{"r", 2, 0, 4294967295u, AiRecipeSource::Server}));
    read = ai::recipe_ref_from_json(parse(R"(["r", 1, 1, 1, "builtin"])"));
    ASSERT_TRUE(read.has_value()) << read.error();

    // Refused inputs: -1, 4294967296 (one past the 32-bit range), a fraction, a numeric string, a
    // capitalised source name, a source object holding a non-null value, a null or absent source,
    // and a four-element array.
    for (const char* bad : {R"({"recipeId":"r","recipeVersion":-1,"schemaVersion":1,"validationVersion":1,"source":"builtin"})",
                            R"({"recipeId":"r","recipeVersion":4294967296,"schemaVersion":1,"validationVersion":1,"source":"builtin"})",
                            R"({"recipeId":"r","recipeVersion":1.5,"schemaVersion":1,"validationVersion":1,"source":"builtin"})",
                            R"({"recipeId":"r","recipeVersion":"1","schemaVersion":1,"validationVersion":1,"source":"builtin"})",
                            R"({"recipeId":"r","recipeVersion":1,"schemaVersion":1,"validationVersion":1,"source":"Builtin"})",
                            R"({"recipeId":"r","recipeVersion":1,"schemaVersion":1,"validationVersion":1,"source":{"builtin":1}})",
                            R"({"recipeId":"r","recipeVersion":1,"schemaVersion":1,"validationVersion":1,"source":null})",
                            R"({"recipeId":"r","recipeVersion":1,"schemaVersion":1,"validationVersion":1})",
                            R"(["r", 1, 1, 1])"})
        EXPECT_FALSE(ai::recipe_ref_from_json(parse(bad)).has_value()) << bad;
    // With several fields missing, the message names recipeVersion, the first missing one after
    // recipeId.
    EXPECT_EQ(ai::recipe_ref_from_json(parse(R"({"recipeId":"r"})")).error(), "missing field `recipeVersion`");
}

// The base URL only changes the kind for OpenAiCompatible. Host case is ignored, port 11434 on
// localhost or [::1] gives Ollama, port 11435 does not, and a host containing "ollama" also gives
// Ollama. An OpenAi provider on port 11434 stays OpenAi.
TEST(ModelMetadata, DerivedFromProviderKindAddressAndModel) {
    struct Case {
        config::AiProviderKind kind;
        std::optional<std::string> base_url;
        std::string model;
        AiProviderKindMetadata provider_kind;
        AiModelFamily family;
    };
    using K = config::AiProviderKind;
    // Family matching ignores case. "llama-gpt" is expected as Gpt, so a gpt match wins over a
    // llama match. Names that match no family, including an empty one, give Unknown.
    const std::vector<Case> cases = {
        {K::OpenAiCompatible, "http://LOCALHOST:11434/v1", "m", AiProviderKindMetadata::Ollama, AiModelFamily::Unknown},
        {K::OpenAiCompatible, "http://localhost:11435/v1", "m", AiProviderKindMetadata::OpenAiCompatible, AiModelFamily::Unknown},
        {K::OpenAiCompatible, "http://[::1]:11434", "m", AiProviderKindMetadata::Ollama, AiModelFamily::Unknown},
        {K::OpenAiCompatible, "https://my-ollama.example", "m", AiProviderKindMetadata::Ollama, AiModelFamily::Unknown},
        {K::OpenAiCompatible, std::nullopt, "m", AiProviderKindMetadata::OpenAiCompatible, AiModelFamily::Unknown},
        {K::OpenAi, "http://127.0.0.1:11434", "GPT-4o-mini", AiProviderKindMetadata::OpenAi, AiModelFamily::Gpt},
        {K::Anthropic, std::nullopt, "claude-3-5-sonnet", AiProviderKindMetadata::Anthropic, AiModelFamily::Claude},
        {K::OpenRouter, std::nullopt, "o3-mini", AiProviderKindMetadata::OpenRouter, AiModelFamily::Gpt},
        {K::OpenRouter, std::nullopt, "cato4ever", AiProviderKindMetadata::OpenRouter, AiModelFamily::Gpt},
        {K::OpenRouter, std::nullopt, "Qwen2.5-Coder", AiProviderKindMetadata::OpenRouter, AiModelFamily::Qwen},
        {K::OpenRouter, std::nullopt, "codellama:13b", AiProviderKindMetadata::OpenRouter, AiModelFamily::Llama},
        {K::OpenRouter, std::nullopt, "Mixtral-8x7B", AiProviderKindMetadata::OpenRouter, AiModelFamily::Mistral},
        {K::OpenRouter, std::nullopt, "llama-gpt", AiProviderKindMetadata::OpenRouter, AiModelFamily::Gpt},
        {K::OpenRouter, std::nullopt, "deepseek-r1", AiProviderKindMetadata::OpenRouter, AiModelFamily::Unknown},
        {K::OpenRouter, std::nullopt, "", AiProviderKindMetadata::OpenRouter, AiModelFamily::Unknown},
    };
    for (const auto& c : cases) {
        // A fresh config per case keeps fields set by earlier cases from leaking into later ones.
        config::AiProviderConfig p;
        p.kind = c.kind;
        p.base_url = c.base_url;
        p.model = c.model;
        const auto m = ai::model_metadata_from_provider(p);
        // Both the model and the URL go into the failure output, because the table varies both.
        EXPECT_EQ(m.provider_kind, c.provider_kind) << c.model << " " << c.base_url.value_or("-");
        EXPECT_EQ(m.model_family, c.family) << c.model;
    }
    const ai::AiRunModelMetadata m{AiProviderKindMetadata::OpenAiCompatible, AiModelFamily::Unknown};
    // The JSON spelling of the kind is "openaiCompatible", and the round trip through
    // model_metadata_from_json must return an equal value.
    EXPECT_EQ(kit::json::dump(ai::to_json(m)), R"({"providerKind":"openaiCompatible","modelFamily":"unknown"})");
    EXPECT_EQ(ai::model_metadata_from_json(ai::to_json(m)).value(), m);
    // The pair "openAi"/"gpt" is refused as a whole. The value is tested as a boolean only, so any
    // failure satisfies the check.
    EXPECT_FALSE(ai::model_metadata_from_json(parse(R"({"providerKind":"openAi","modelFamily":"gpt"})")));
}

TEST(JobModesAndFilterProfile, ValueReadersAndTheSortedValueWriter) {
    // The array form is read by position. The object {"manual": null} reads as Manual and a plain
    // "auto" reads as Auto. A two-element array is refused, so the count must match.
    auto modes = config::ai_job_modes_from_json(parse(R"(["auto", {"manual": null}, "auto"])"));
    ASSERT_TRUE(modes.has_value()) << modes.error();
    EXPECT_EQ(modes->filter_drafting, config::AiJobMode::Manual);
    EXPECT_EQ(modes->candidate_review, config::AiJobMode::Auto);
    EXPECT_FALSE(config::ai_job_modes_from_json(parse(R"(["auto", "auto"])")));

    config::AiFilterProfile profile;
    profile.keywords = {"flat"};
    profile.lookback_ms = 0;
    // filter_profile_value writes keys in alphabetical order, while config::to_json below keeps
    // declaration order. Both write empty prices as "" and lookbackMs 0 as a number.
    EXPECT_EQ(kit::json::dump(ai::filter_profile_value(profile)),
              R"({"keywords":["flat"],"lookbackMs":0,"matchMode":"any","negativeKeywords":[],"priceMax":"","priceMin":""})");
    EXPECT_EQ(kit::json::dump(config::to_json(profile)),
              R"({"keywords":["flat"],"negativeKeywords":[],"matchMode":"any","priceMin":"","priceMax":"","lookbackMs":0})");
    // The array form needs only its first two entries, keywords then negative keywords. The
    // look-back is then left empty, while a bare string is refused.
    auto read = ai::read_filter_profile(parse(R"([["flat"], ["room"]])"));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->negative_keywords, std::vector<std::string>{"room"});
    EXPECT_FALSE(read->lookback_ms);
    EXPECT_FALSE(ai::read_filter_profile(parse(R"("flat")")));
}

}  // namespace
