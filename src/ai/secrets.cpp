#include "ai/secrets.hpp"

#include "kit/text.hpp"

namespace ai {

std::optional<std::string> load_provider_secret(platform::SecretStore& secrets, const std::string& provider_id) {
    auto stored = secrets.get(kProviderSecretService, provider_id);
    if (!stored || !stored->has_value()) return std::nullopt;
    const std::string& key = **stored;
    if (!kit::text::is_valid_utf8(key) || kit::text::is_blank(key)) return std::nullopt;
    return key;
}

void refresh_has_secret(platform::SecretStore& secrets, std::vector<config::AiProviderConfig>& providers) {
    for (auto& provider : providers) provider.has_secret = load_provider_secret(secrets, provider.id).has_value();
}

std::expected<bool, std::string> reconcile_provider_secret(platform::SecretStore& secrets,
                                                           const std::string& provider_id, bool had_secret,
                                                           bool drop_stored_key,
                                                           const std::optional<std::string>& api_key) {
    const std::string key = api_key && kit::text::is_valid_utf8(*api_key) ? kit::text::trim(*api_key) : std::string();
    if (key.empty()) {
        if (!drop_stored_key) return had_secret;
        delete_provider_secret(secrets, provider_id);
        return false;
    }
    if (auto opened = secrets.open(); !opened)
        return std::unexpected("Secure key storage is unavailable: " + opened.error());
    if (auto written = secrets.set(kProviderSecretService, provider_id, key); !written)
        return std::unexpected("Could not save API key securely: " + written.error());
    if (!load_provider_secret(secrets, provider_id))
        return std::unexpected(std::string("Could not verify saved API key in secure storage."));
    return true;
}

void delete_provider_secret(platform::SecretStore& secrets, const std::string& provider_id) {
    (void)secrets.remove(kProviderSecretService, provider_id);
}

}  // namespace ai
