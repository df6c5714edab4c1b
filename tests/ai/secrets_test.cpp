#include "ai/secrets.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/ids.hpp"
#include "platform/libsecret_store.hpp"

namespace {

constexpr const char* kService = "Tallowby Deskwright AI";

// A store that can be told to refuse opening, writing, or keeping what it was given.
class FaultyStore final : public platform::SecretStore {
public:
    bool refuse_open = false;
    bool refuse_write = false;
    bool forget_writes = false;

    std::expected<void, std::string> open() override {
        if (refuse_open) return std::unexpected(std::string("no keyring daemon"));
        return {};
    }
    std::expected<std::optional<std::string>, std::string> get(const std::string& s, const std::string& a) override {
        return inner.get(s, a);
    }
    std::expected<void, std::string> set(const std::string& s, const std::string& a, const std::string& v) override {
        if (refuse_write) return std::unexpected(std::string("collection is locked"));
        if (forget_writes) return {};
        return inner.set(s, a, v);
    }
    std::expected<void, std::string> remove(const std::string& s, const std::string& a) override {
        return inner.remove(s, a);
    }
    platform::MemorySecretStore inner;
};

TEST(ProviderSecrets, ReconcileWritesTrimmedKeysKeepsOrDropsThem) {
    platform::MemorySecretStore store;
    // A given key is stored trimmed, under the provider id, and read back.
    EXPECT_EQ(ai::reconcile_provider_secret(store, "ai_1", false, false, std::string("  sk-live  ")), true);
    EXPECT_EQ(store.get(kService, "ai_1").value(), std::optional<std::string>("sk-live"));
    EXPECT_EQ(ai::load_provider_secret(store, "ai_1"), "sk-live");

    // No key and the same endpoint: the stored key stays, whatever flag came in.
    EXPECT_EQ(ai::reconcile_provider_secret(store, "ai_1", true, false, std::nullopt), true);
    EXPECT_EQ(ai::reconcile_provider_secret(store, "ai_1", true, false, std::string(" \t ")), true);
    EXPECT_TRUE(ai::load_provider_secret(store, "ai_1"));

    // No key and another endpoint (or a new provider): the stored key goes.
    EXPECT_EQ(ai::reconcile_provider_secret(store, "ai_1", true, true, std::nullopt), false);
    EXPECT_FALSE(ai::load_provider_secret(store, "ai_1"));

    // A blank stored secret counts as none.
    ASSERT_TRUE(store.set(kService, "ai_blank", "   ").has_value());
    EXPECT_FALSE(ai::load_provider_secret(store, "ai_blank"));
    ai::delete_provider_secret(store, "ai_blank");
    ai::delete_provider_secret(store, "ai_never_stored");
    EXPECT_FALSE(store.get(kService, "ai_blank").value());
}

TEST(ProviderSecrets, StoreFailuresAreReportedWithoutTheKey) {
    FaultyStore store;
    store.refuse_open = true;
    auto answer = ai::reconcile_provider_secret(store, "ai_1", false, false, std::string("sk-secret-1"));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Secure key storage is unavailable: no keyring daemon");

    store.refuse_open = false;
    store.refuse_write = true;
    answer = ai::reconcile_provider_secret(store, "ai_1", false, false, std::string("sk-secret-1"));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Could not save API key securely: collection is locked");

    store.refuse_write = false;
    store.forget_writes = true;
    answer = ai::reconcile_provider_secret(store, "ai_1", false, false, std::string("sk-secret-1"));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Could not verify saved API key in secure storage.");
}

// Needs a Secret Service on the session bus (scripts/test.sh starts an unlocked
// keyring, as for the store's own test); elsewhere it is skipped.
TEST(ProviderSecrets, KeysLiveInTheKeyringUnderTheProviderAccount) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    platform::LibsecretStore keyring(std::chrono::seconds(20));
    if (auto opened = keyring.open(); !opened) GTEST_SKIP() << "no usable keyring: " << opened.error();
    const std::string id = "ai_test_" + platform::random_hex(6);

    EXPECT_EQ(ai::reconcile_provider_secret(keyring, id, false, false, std::string(" sk-keyring ")), true);
    EXPECT_EQ(keyring.get(kService, id).value(), std::optional<std::string>("sk-keyring"));
    EXPECT_EQ(ai::load_provider_secret(keyring, id), "sk-keyring");
    EXPECT_FALSE(ai::load_provider_secret(keyring, id + "_other"));

    EXPECT_EQ(ai::reconcile_provider_secret(keyring, id, true, true, std::nullopt), false);
    EXPECT_FALSE(ai::load_provider_secret(keyring, id));
    ai::delete_provider_secret(keyring, id);
}

}  // namespace
