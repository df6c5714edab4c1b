#pragma once
// The desktop app's credential store: generic secrets of the user's Secret
// Service keyring (libsecret), addressed by the attributes `service` and
// `account`. Calls block; each is cancelled after `timeout`, so a locked
// keyring that waits on a prompt cannot hold a caller forever. Never call it on
// the GTK thread.
#include <chrono>

#include "platform/secret_store.hpp"

namespace platform {

class LibsecretStore final : public SecretStore {
public:
    explicit LibsecretStore(std::chrono::milliseconds timeout = std::chrono::seconds(20)) : timeout_(timeout) {}

    std::expected<void, std::string> open() override;
    std::expected<std::optional<std::string>, std::string> get(const std::string& service,
                                                               const std::string& account) override;
    std::expected<void, std::string> set(const std::string& service, const std::string& account,
                                         const std::string& secret) override;
    std::expected<void, std::string> remove(const std::string& service, const std::string& account) override;

private:
    std::chrono::milliseconds timeout_;
};

}  // namespace platform
