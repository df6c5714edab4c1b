/*
 * Builds, names, validates and reads the two records that say how an AI output was made: the
 * recipe reference and the provider/model label. `builtin` gives the two fixed references, and
 * `validate` decides whether a reference may be used. `model_metadata_from_provider` labels a
 * provider record using lowercase substring checks on its base address and model name. The
 * `to_json` writers spell each enumeration with the same strings that the two readers accept, so a
 * written record reads back equal. The readers go through `RecordReader`, so their failures are
 * worded like the settings reader's.
 */
#include "ai/recipe.hpp"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "ai/record_reader.hpp"
#include "kit/text.hpp"

namespace ai {
namespace {

using kit::json::Ordered;

// Every id failure gives this one sentence, so a refusal never says which id check failed.
constexpr std::string_view kInvalidId = "Invalid AI recipe id.";

// Plain byte substring search: case is not folded here, so each caller lowercases the text first.
// An empty needle list gives false.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

// ASCII only: each byte of a multibyte UTF-8 character fails, so an id with any non-ASCII letter
// is refused.
bool recipe_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

// The first matching row wins and the match is a substring anywhere in the name. A name holding
// both "gpt" and "claude" is Gpt. Example: "Qwen2.5-72B" lowercases to "qwen2.5-72b", which holds
// no gpt, o3, o4 or claude, so it is Qwen.
AiModelFamily family_of(std::string_view model) {
    const std::string m = kit::text::ascii_lower(model);
    if (contains_any(m, {"gpt", "o3", "o4"})) return AiModelFamily::Gpt;
    if (contains_any(m, {"claude"})) return AiModelFamily::Claude;
    if (contains_any(m, {"qwen"})) return AiModelFamily::Qwen;
    if (contains_any(m, {"llama"})) return AiModelFamily::Llama;
    if (contains_any(m, {"mistral", "mixtral"})) return AiModelFamily::Mistral;
    return AiModelFamily::Unknown;
}

// All three versions are 1 and the source is builtin, so both built references pass `validate`.
AiRecipeRef builtin(std::string id) { return AiRecipeRef{std::move(id), 1, 1, 1, AiRecipeSource::Builtin}; }

}  // namespace

// Any value other than Server reads as "builtin".
std::string_view recipe_source_name(AiRecipeSource s) { return s == AiRecipeSource::Server ? "server" : "builtin"; }

// Each named enumerator has its own case, and Unknown falls through to the shared return, as does
// any value outside the enumeration.
std::string_view model_family_name(AiModelFamily f) {
    switch (f) {
        case AiModelFamily::Gpt: return "gpt";
        case AiModelFamily::Claude: return "claude";
        case AiModelFamily::Qwen: return "qwen";
        case AiModelFamily::Llama: return "llama";
        case AiModelFamily::Mistral: return "mistral";
        case AiModelFamily::Unknown: break;
    }
    return "unknown";
}

// Same layout as `model_family_name`: Unknown and any value outside the enumeration read as
// "unknown".
std::string_view provider_kind_metadata_name(AiProviderKindMetadata k) {
    switch (k) {
        case AiProviderKindMetadata::OpenAi: return "openai";
        case AiProviderKindMetadata::Anthropic: return "anthropic";
        case AiProviderKindMetadata::OpenRouter: return "openrouter";
        case AiProviderKindMetadata::Ollama: return "ollama";
        case AiProviderKindMetadata::OpenAiCompatible: return "openaiCompatible";
        case AiProviderKindMetadata::Unknown: break;
    }
    return "unknown";
}

// Checks run on a trimmed view only, so the stored id keeps any surrounding spaces. The size limit
// counts bytes, which equals characters because only ASCII passes the character check.
std::expected<void, std::string> AiRecipeRef::validate() const {
    const std::string_view id = kit::text::trim_view(recipe_id);
    if (id.empty() || id.size() > 80) return std::unexpected(std::string(kInvalidId));
    const std::string lower = kit::text::ascii_lower(id);
    // Link and invite markers that no recipe id may hold.
    if (contains_any(lower, {"http://", "https://", "t.me", "telegram.me", "joinchat", "invite/", "+/"}))
        return std::unexpected(std::string(kInvalidId));
    // Markers with ":" or "/" would fail here anyway. "t.me" and "joinchat" are made of allowed
    // characters, though, so an id such as "t.me.recipe" is refused only by the marker check
    // above.
    if (!std::all_of(id.begin(), id.end(), recipe_id_char)) return std::unexpected(std::string(kInvalidId));
    // Zero is the default of each version field, so a reference built without setting its versions
    // fails here.
    if (recipe_version == 0 || schema_version == 0 || validation_version == 0)
        return std::unexpected(std::string("AI recipe versions must be positive."));
    // A "server" reference is accepted by `recipe_ref_from_json` but stops here.
    if (source != AiRecipeSource::Builtin)
        return std::unexpected(std::string("Server AI recipe refs are disabled in this build."));
    return {};
}

AiRecipeRef group_selection_recipe_ref() { return builtin("groupSelection.base"); }
AiRecipeRef filter_drafting_recipe_ref() { return builtin("filterDrafting.base"); }

// Only four kinds are handled. Any other kind value leaves `provider_kind` at its default,
// Unknown.
AiRunModelMetadata model_metadata_from_provider(const config::AiProviderConfig& provider) {
    AiRunModelMetadata m;
    switch (provider.kind) {
        case config::AiProviderKind::OpenAi: m.provider_kind = AiProviderKindMetadata::OpenAi; break;
        case config::AiProviderKind::Anthropic: m.provider_kind = AiProviderKindMetadata::Anthropic; break;
        case config::AiProviderKind::OpenRouter: m.provider_kind = AiProviderKindMetadata::OpenRouter; break;
        case config::AiProviderKind::OpenAiCompatible: {
            const std::string base = kit::text::ascii_lower(provider.base_url.value_or(""));
            const bool ollama =
                contains_any(base, {"ollama", "localhost:11434", "127.0.0.1:11434", "[::1]:11434", "::1:11434"});
            m.provider_kind = ollama ? AiProviderKindMetadata::Ollama : AiProviderKindMetadata::OpenAiCompatible;
            break;
        }
    }
    m.model_family = family_of(provider.model);
    return m;
}

// Keys are written in declaration order, and each is always present.
Ordered to_json(const AiRecipeRef& ref) {
    Ordered o = Ordered::object();
    o["recipeId"] = ref.recipe_id;
    o["recipeVersion"] = ref.recipe_version;
    o["schemaVersion"] = ref.schema_version;
    o["validationVersion"] = ref.validation_version;
    o["source"] = std::string(recipe_source_name(ref.source));
    return o;
}

Ordered to_json(const AiRunModelMetadata& metadata) {
    Ordered o = Ordered::object();
    o["providerKind"] = std::string(provider_kind_metadata_name(metadata.provider_kind));
    o["modelFamily"] = std::string(model_family_name(metadata.model_family));
    return o;
}

// Minimum 5 equals the member count, so the array form must hold all five members. Versions are
// read as 32-bit unsigned integers, and the source also accepts the one-key form {"server": null}.
std::expected<AiRecipeRef, std::string> recipe_ref_from_json(const Ordered& value) {
    ai::RecordReader r(value, "AiRecipeRef", {"recipeId", "recipeVersion", "schemaVersion", "validationVersion", "source"},
                       5);
    AiRecipeRef ref;
    ref.recipe_id = r.text("recipeId");
    ref.recipe_version = r.unsigned_int<std::uint32_t>("recipeVersion");
    ref.schema_version = r.unsigned_int<std::uint32_t>("schemaVersion");
    ref.validation_version = r.unsigned_int<std::uint32_t>("validationVersion");
    ref.source = r.enumeration<AiRecipeSource>(
        "source", {{"builtin", AiRecipeSource::Builtin}, {"server", AiRecipeSource::Server}}, true);
    // Members read after a failure hold defaults, so only the error is looked at once all reads
    // are done.
    if (r.error()) return std::unexpected(*r.error());
    return ref;
}

// Both members are required, the one-key form is accepted, and "unknown" is a valid stored value
// for each.
std::expected<AiRunModelMetadata, std::string> model_metadata_from_json(const Ordered& value) {
    ai::RecordReader r(value, "AiRunModelMetadata", {"providerKind", "modelFamily"}, 2);
    AiRunModelMetadata m;
    m.provider_kind = r.enumeration<AiProviderKindMetadata>("providerKind",
                                                            {{"openai", AiProviderKindMetadata::OpenAi},
                                                             {"anthropic", AiProviderKindMetadata::Anthropic},
                                                             {"openrouter", AiProviderKindMetadata::OpenRouter},
                                                             {"ollama", AiProviderKindMetadata::Ollama},
                                                             {"openaiCompatible", AiProviderKindMetadata::OpenAiCompatible},
                                                             {"unknown", AiProviderKindMetadata::Unknown}},
                                                            true);
    m.model_family = r.enumeration<AiModelFamily>("modelFamily",
                                                  {{"gpt", AiModelFamily::Gpt},
                                                   {"claude", AiModelFamily::Claude},
                                                   {"qwen", AiModelFamily::Qwen},
                                                   {"llama", AiModelFamily::Llama},
                                                   {"mistral", AiModelFamily::Mistral},
                                                   {"unknown", AiModelFamily::Unknown}},
                                                  true);
    if (r.error()) return std::unexpected(*r.error());
    return m;
}

}  // namespace ai
