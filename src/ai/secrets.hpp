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

// Brings the store in line with a save and answers the provider's new hasSecret.
// A key that is not blank after trimming is written trimmed and read back
// (true; "Secure key storage is unavailable: {}", "Could not save API key
// securely: {}" or "Could not verify saved API key in secure storage." on
// failure). A blank or absent key removes the stored one when `drop_stored_key`
// (the endpoint changed, or the provider is new) and answers false; otherwise
// it answers `had_secret`.
std::expected<bool, std::string> reconcile_provider_secret(platform::SecretStore& secrets,
                                                           const std::string& provider_id, bool had_secret,
                                                           bool drop_stored_key,
                                                           const std::optional<std::string>& api_key);

// Removes the stored key; every failure, a missing item included, is ignored.
void delete_provider_secret(platform::SecretStore& secrets, const std::string& provider_id);

}  // namespace ai
