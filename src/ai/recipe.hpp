#pragma once
// The small records that tie an AI output to the way it was made: which prompt
// recipe produced it (`AiRecipeRef`) and which kind of provider and family of
// model answered (`AiRunModelMetadata`). Both jobs that draft something fill
// both into their drafts; learning events carry them too.
//
// The user's two AI choices kept in the settings live with the settings record:
// `config::AiAssistantJobModes` (a mode "manual" or "auto" for each of the
// three jobs; only stored and returned, no job consults it) and
// `config::AiLearningSettings` (the learning switch), with `config::to_json` and
// `config::ai_job_modes_from_json`.
//
// JSON: every member always written, keys in declaration order; `to_json` gives
// the value (compact for the page, pretty in files). The readers take a value
// parsed beforehand: an object with every member required (unknown keys
// skipped) or an array of all members in order; enumerations are their exact
// strings or the one-key form {"builtin": null}; versions are JSON integers
// from 0 to 4294967295; null is refused. A reader of text whose records must
// refuse a repeated key checks `kit::json::Document::duplicate_keys_under` first.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "kit/json.hpp"

namespace ai {

enum class AiRecipeSource : std::uint8_t { Builtin, Server };
enum class AiModelFamily : std::uint8_t { Gpt, Claude, Qwen, Llama, Mistral, Unknown };
// A label of its own, not the provider record's kind: adds "ollama" and "unknown".
enum class AiProviderKindMetadata : std::uint8_t { OpenAi, Anthropic, OpenRouter, Ollama, OpenAiCompatible, Unknown };

// "builtin", "server".
std::string_view recipe_source_name(AiRecipeSource s);
// "gpt", "claude", "qwen", "llama", "mistral", "unknown".
std::string_view model_family_name(AiModelFamily f);
// "openai", "anthropic", "openrouter", "ollama", "openaiCompatible", "unknown".
std::string_view provider_kind_metadata_name(AiProviderKindMetadata k);

struct AiRecipeRef {
    std::string recipe_id;
    std::uint32_t recipe_version = 0;
    std::uint32_t schema_version = 0;
    std::uint32_t validation_version = 0;
    AiRecipeSource source = AiRecipeSource::Builtin;

    bool operator==(const AiRecipeRef&) const = default;

    // The first failing check: the trimmed id must be 1 to 80 bytes of ASCII
    // letters, digits, ".", "-" or "_" holding no link or invite marker
    // ("Invalid AI recipe id."); every version at least 1 ("AI recipe versions
    // must be positive."); the source builtin ("Server AI recipe refs are
    // disabled in this build."). The reference itself is not changed.
    std::expected<void, std::string> validate() const;
};

// The two recipes this build makes: "groupSelection.base" and
// "filterDrafting.base", versions 1, 1, 1, source builtin.
AiRecipeRef group_selection_recipe_ref();
AiRecipeRef filter_drafting_recipe_ref();

struct AiRunModelMetadata {
    AiProviderKindMetadata provider_kind = AiProviderKindMetadata::Unknown;
    AiModelFamily model_family = AiModelFamily::Unknown;

    bool operator==(const AiRunModelMetadata&) const = default;
};

// From the record's kind (an openAiCompatible base address naming Ollama or its
// port 11434 on this computer gives "ollama") and its model name (gpt, o3 or o4;
// claude; qwen; llama; mistral or mixtral; else unknown). Never fails.
AiRunModelMetadata model_metadata_from_provider(const config::AiProviderConfig& provider);

// {"recipeId", "recipeVersion", "schemaVersion", "validationVersion", "source"}
kit::json::Ordered to_json(const AiRecipeRef& ref);
// {"providerKind", "modelFamily"}
kit::json::Ordered to_json(const AiRunModelMetadata& metadata);

std::expected<AiRecipeRef, std::string> recipe_ref_from_json(const kit::json::Ordered& value);
std::expected<AiRunModelMetadata, std::string> model_metadata_from_json(const kit::json::Ordered& value);

}  // namespace ai
