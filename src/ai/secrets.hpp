#pragma once
// Provider keys in the credential store: one item per provider, service
// "Tallowby Deskwright AI", account the provider's id exactly as stored.
//
// These calls block on the store: never make them under the AppState lock
// (copy the ids, release, then call). A key is never logged and never part of
// an error text.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "platform/secret_store.hpp"

namespace ai {

inline constexpr const char* kProviderSecretService = "Tallowby Deskwright AI";

// The stored key, as stored, when it is valid UTF-8 and not blank; nothing when
// absent, blank or unreadable (an unavailable store looks like an empty one).
std::optional<std::string> load_provider_secret(platform::SecretStore& secrets, const std::string& provider_id);

// Sets each provider's hasSecret to whether the store holds a key for it (the
// page's view; the settings file keeps the value last saved).
void refresh_has_secret(platform::SecretStore& secrets, std::vector<config::AiProviderConfig>& providers);

// A key written for a save that may still fail: what the provider's item held
// before, so that the write can be taken back.
struct WrittenProviderSecret {
    std::string provider_id;
    std::optional<std::string> previous;  // the item's secret as it was; none: there was no item
};

// Writes the key, trimmed (it must not be blank), as the provider's item and
// reads it back, after noting what the item held. On failure the item is as it
// was and the answer is "Secure key storage is unavailable: {}" (the store
// cannot be opened, or the item cannot be read), "Could not save API key
// securely: {}" or "Could not verify saved API key in secure storage.".
std::expected<WrittenProviderSecret, std::string> write_provider_secret(platform::SecretStore& secrets,
                                                                        const std::string& provider_id,
                                                                        std::string_view api_key);

// Puts the item back as it was before `written` (removes it when there was none);
// failures are ignored.
void restore_provider_secret(platform::SecretStore& secrets, const WrittenProviderSecret& written);

// Removes the stored key; every failure, a missing item included, is ignored.
void delete_provider_secret(platform::SecretStore& secrets, const std::string& provider_id);

}  // namespace ai
