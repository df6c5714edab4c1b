#pragma once
// AI provider records: what the page sends to save one, the rules that turn it
// into a stored record, which provider a job uses, and which one is the
// default. The record itself (`config::AiProviderConfig`) and its JSON forms
// live with the settings; its key lives in the credential store
// (ai/secrets.hpp), never in the record.
//
// Nothing here locks, reads a key or touches the network.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "kit/json.hpp"

namespace ai {

using config::AiProviderConfig;
using config::AiProviderKind;

inline constexpr std::size_t kMaxProviderIdChars = 80;
inline constexpr std::size_t kMaxProviderLabelChars = 80;
inline constexpr std::size_t kMaxProviderModelChars = 120;

// What the page sends to save a provider. The key is handed to the credential
// store by the saving command and dropped; it never reaches a record.
struct SaveAiProviderInput {
    std::optional<std::string> id;  // absent: a new provider
    AiProviderKind kind = AiProviderKind::OpenAi;
    std::string label;
    std::string model;
    std::optional<std::string> base_url;
    std::optional<std::string> api_key;  // absent: keep whatever key is stored
    bool enabled = true;                 // a saved provider is enabled unless told otherwise
    bool is_default = false;
};

// Reads the saving command's `input`: an object (unknown keys ignored; null
// reads as absent for id, baseUrl and apiKey) or the array
// [id, kind, label, model, baseUrl?, apiKey?, enabled?, isDefault?].
// A refusal never repeats the key.
std::expected<SaveAiProviderInput, std::string> read_save_provider_input(const kit::json::Ordered& value);

// 1 to 80 ASCII letters, digits, "_" or "-"; the text is taken as it is.
bool is_valid_provider_id(std::string_view id);

// The id a save looks its record up by: the input's id trimmed, when there is one.
std::optional<std::string> lookup_id(const SaveAiProviderInput& input);

// Validates the input into a record. `existing` is the stored record being
// edited (nullptr for a new provider); `has_secret` becomes the record's
// hasSecret. The id is the existing record's, else the input's, trimmed, when
// it is a valid provider id, else "ai_" and 32 new hex digits (a refused id is
// never reported). Label and model are trimmed and capped at 80 and 120
// characters; an openAiCompatible provider keeps its base address trimmed and
// without trailing "/", the other kinds none. Editing keeps createdAt;
// updatedAt is now. The first failure, checked in the order label, model, base
// address, is one of the user-facing sentences.
std::expected<AiProviderConfig, std::string> build_provider_config(const AiProviderConfig* existing,
                                                                   SaveAiProviderInput input, bool has_secret);

// The provider now talks to another server: its kind changed, or both are
// openAiCompatible and the base addresses differ (one absent counts).
bool endpoint_changed(const AiProviderConfig& before, const AiProviderConfig& after);

// Which provider a job uses is a rule on the settings' provider list
// (config/config.hpp), so that the runtime state can apply it too.
using config::select_provider;
using config::select_review_provider;

// Keeps exactly one enabled default: when the number of providers that are both
// enabled and default is not 1, the first enabled provider becomes the only
// default (none when no provider is enabled).
void apply_provider_default_rule(std::vector<AiProviderConfig>& providers);

// The provider list as the commands answer it (compact record form, in order).
kit::json::Ordered providers_to_json(const std::vector<AiProviderConfig>& providers);

}  // namespace ai
