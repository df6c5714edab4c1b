/*
 * Turns a provider save request into a checked provider record and keeps the default flag
 * consistent across the list. read_save_provider_input reads the JSON fields.
 * build_provider_config trims and validates them, fixes the id and stamps the times, and
 * endpoint_changed says whether two records would reach a different address.
 * apply_provider_default_rule clears the flags and marks the first enabled provider unless exactly
 * one enabled provider is already the default.
 */
#include "ai/providers.hpp"

#include <algorithm>
#include <utility>

#include "ai/record_reader.hpp"
#include "kit/text.hpp"
#include "platform/ids.hpp"

namespace ai {

std::expected<SaveAiProviderInput, std::string> read_save_provider_input(const kit::json::Ordered& value) {
    // All fields are read before r.error() is checked, once.
    RecordReader r(value, "SaveAiProviderInput",
                   {"id", "kind", "label", "model", "baseUrl", "apiKey", "enabled", "isDefault"}, 4);
    SaveAiProviderInput in;
    in.id = r.optional_text("id");
    in.kind = r.enumeration<AiProviderKind>("kind", {{"openAi", AiProviderKind::OpenAi},
                                                     {"anthropic", AiProviderKind::Anthropic},
                                                     {"openRouter", AiProviderKind::OpenRouter},
                                                     {"openAiCompatible", AiProviderKind::OpenAiCompatible}});
    in.label = r.text("label");
    in.model = r.text("model");
    in.base_url = r.optional_text("baseUrl");
    in.api_key = r.optional_secret_text("apiKey");
    // An absent enabled means true; an absent isDefault means false.
    in.enabled = r.boolean_or("enabled", true);
    in.is_default = r.boolean_or("isDefault", false);
    if (r.error()) return std::unexpected(*r.error());
    return in;
}

bool is_valid_provider_id(std::string_view id) {
    // An id has 1 to kMaxProviderIdChars bytes, each an ASCII letter, digit, '_' or '-'.
    if (id.empty() || id.size() > kMaxProviderIdChars) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

std::optional<std::string> lookup_id(const SaveAiProviderInput& input) {
    if (!input.id) return std::nullopt;
    // Trimmed the same way build_provider_config trims before storing, so lookups match the stored
    // id.
    return kit::text::trim(*input.id);
}

std::expected<AiProviderConfig, std::string> build_provider_config(const AiProviderConfig* existing,
                                                                   SaveAiProviderInput input, bool has_secret) {
    const std::uint64_t now = config::now_ms();

    // Trimmed here, once: the stored id is also the key's account, so the
    // record, its deletion and its key always name the same text.
    std::string id;
    // An existing record's id wins over the input's. An invalid or blank candidate is replaced by
    // a fresh "ai_" id rather than refused.
    if (const std::string* candidate = existing ? &existing->id : (input.id ? &*input.id : nullptr)) {
        std::string trimmed = kit::text::trim(*candidate);
        if (is_valid_provider_id(trimmed)) id = std::move(trimmed);
    }
    if (id.empty()) id = platform::new_id("ai_");

    std::string label = kit::text::trim(input.label);
    if (label.empty()) return std::unexpected(std::string("Provider label is required."));
    // Counts characters, not bytes.
    if (kit::text::char_count(label) > kMaxProviderLabelChars)
        return std::unexpected(std::string("Provider label is too long."));

    std::string model = kit::text::trim(input.model);
    if (model.empty()) return std::unexpected(std::string("Model is required."));
    if (kit::text::char_count(model) > kMaxProviderModelChars)
        return std::unexpected(std::string("Model name is too long."));

    std::optional<std::string> base_url;
    // Other kinds drop any base_url given, since provider_base_url uses fixed endpoints for them.
    if (input.kind == AiProviderKind::OpenAiCompatible) {
        std::string url = kit::text::trim(input.base_url.value_or(""));
        while (!url.empty() && url.back() == '/') url.pop_back();
        if (url.empty()) return std::unexpected(std::string("Base URL is required for a custom provider."));
        if (!url.starts_with("http://") && !url.starts_with("https://"))
            return std::unexpected(std::string("Base URL must start with http:// or https://."));
        base_url = std::move(url);
    }

    AiProviderConfig record;
    record.id = std::move(id);
    record.kind = input.kind;
    record.label = std::move(label);
    record.model = std::move(model);
    record.base_url = std::move(base_url);
    record.enabled = input.enabled;
    record.is_default = input.is_default;
    record.has_secret = has_secret;
    // created_at survives an edit, while updated_at is stamped on every save.
    record.created_at = existing ? existing->created_at : now;
    record.updated_at = now;
    return record;
}

bool endpoint_changed(const AiProviderConfig& before, const AiProviderConfig& after) {
    if (before.kind != after.kind) return true;
    // A changed base_url counts only for openAiCompatible; other kinds never use it.
    return after.kind == AiProviderKind::OpenAiCompatible && before.base_url != after.base_url;
}

void apply_provider_default_rule(std::vector<AiProviderConfig>& providers) {
    // Only enabled providers with the flag count. Example: two enabled defaults both lose the flag
    // and the first enabled provider gets it. With no provider enabled, none is left default.
    const auto defaults = std::count_if(providers.begin(), providers.end(),
                                        [](const AiProviderConfig& p) { return p.enabled && p.is_default; });
    if (defaults == 1) return;
    for (auto& p : providers) p.is_default = false;
    auto first_enabled =
        std::find_if(providers.begin(), providers.end(), [](const AiProviderConfig& p) { return p.enabled; });
    if (first_enabled != providers.end()) first_enabled->is_default = true;
}

kit::json::Ordered providers_to_json(const std::vector<AiProviderConfig>& providers) {
    kit::json::Ordered list = kit::json::Ordered::array();
    for (const auto& p : providers) list.push_back(config::to_json(p));
    return list;
}

}  // namespace ai
