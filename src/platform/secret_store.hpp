#pragma once
// The credential store: generic secrets addressed by (service, account).
// libsecret in the app; memory in tests and the harness default.
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace platform {

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // Reaches the store without reading or writing an item; the store's own
    // description when it cannot be opened at all. Writers ask first, so that an
    // unreachable store and a refused write are told apart.
    virtual std::expected<void, std::string> open() { return {}; }
    // The stored secret; nothing when absent or when the store cannot be read.
    virtual std::expected<std::optional<std::string>, std::string> get(const std::string& service,
                                                                       const std::string& account) = 0;
    virtual std::expected<void, std::string> set(const std::string& service, const std::string& account,
                                                 const std::string& secret) = 0;
    // Removing an absent item succeeds.
    virtual std::expected<void, std::string> remove(const std::string& service, const std::string& account) = 0;
};

class MemorySecretStore final : public SecretStore {
public:
    std::expected<std::optional<std::string>, std::string> get(const std::string& service,
                                                               const std::string& account) override {
        std::lock_guard lock(mutex_);
        auto it = items_.find({service, account});
        if (it == items_.end()) return std::optional<std::string>{};
        return std::optional<std::string>{it->second};
    }
    std::expected<void, std::string> set(const std::string& service, const std::string& account,
                                         const std::string& secret) override {
        std::lock_guard lock(mutex_);
        items_[{service, account}] = secret;
        return {};
    }
    std::expected<void, std::string> remove(const std::string& service, const std::string& account) override {
        std::lock_guard lock(mutex_);
        items_.erase({service, account});
        return {};
    }

private:
    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
};

}  // namespace platform
