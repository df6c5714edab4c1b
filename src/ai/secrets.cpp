/*
 * Reads, writes, restores and deletes provider API keys in the platform credential store, each
 * item under one service name with the provider's id as account. write_provider_secret notes the
 * item's earlier value in a WrittenProviderSecret before writing, so that restore_provider_secret
 * can undo the write later. It then reads the key back through load_provider_secret to confirm it.
 */
#include "ai/secrets.hpp"

#include "kit/text.hpp"

namespace ai {

std::optional<std::string> load_provider_secret(platform::SecretStore& secrets, const std::string& provider_id) {
    auto stored = secrets.get(kProviderSecretService, provider_id);
    // A failed store read and a missing item both give nothing, so callers cannot tell an
    // unavailable store from an empty one.
    if (!stored || !stored->has_value()) return std::nullopt;
    const std::string& key = **stored;
    if (!kit::text::is_valid_utf8(key) || kit::text::is_blank(key)) return std::nullopt;
    return key;
}

void refresh_has_secret(platform::SecretStore& secrets, std::vector<config::AiProviderConfig>& providers) {
    for (auto& provider : providers) provider.has_secret = load_provider_secret(secrets, provider.id).has_value();
}

std::expected<WrittenProviderSecret, std::string> write_provider_secret(platform::SecretStore& secrets,
                                                                        const std::string& provider_id,
                                                                        std::string_view api_key) {
    const std::string key = kit::text::trim(api_key);
    if (auto opened = secrets.open(); !opened)
        return std::unexpected("Secure key storage is unavailable: " + opened.error());
    auto previous = secrets.get(kProviderSecretService, provider_id);
    if (!previous) return std::unexpected("Secure key storage is unavailable: " + previous.error());
    WrittenProviderSecret written{provider_id, std::move(*previous)};
    if (auto set = secrets.set(kProviderSecretService, provider_id, key); !set)
        return std::unexpected("Could not save API key securely: " + set.error());
    // A key that is blank after trimming is still written. It then fails this read-back because
    // load_provider_secret rejects blanks, so the earlier item is put back and the verify sentence
    // is returned.
    if (!load_provider_secret(secrets, provider_id)) {
        restore_provider_secret(secrets, written);
        return std::unexpected(std::string("Could not verify saved API key in secure storage."));
    }
    return written;
}

void restore_provider_secret(platform::SecretStore& secrets, const WrittenProviderSecret& written) {
    if (written.previous) (void)secrets.set(kProviderSecretService, written.provider_id, *written.previous);
    else delete_provider_secret(secrets, written.provider_id);
}

void delete_provider_secret(platform::SecretStore& secrets, const std::string& provider_id) {
    (void)secrets.remove(kProviderSecretService, provider_id);
}

}  // namespace ai
