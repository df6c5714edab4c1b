#include "ai/secrets.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>

#include "platform/ids.hpp"
#include "platform/libsecret_store.hpp"

namespace {

constexpr const char* kService = "Tallowby Deskwright AI";

// A store that can be told to refuse opening, reading or writing, or to keep a
// blank secret the next time it is given one.
class FaultyStore final : public platform::SecretStore {
public:
    bool refuse_open = false;
    bool refuse_read = false;
    bool refuse_write = false;
    bool blank_next_write = false;

    std::expected<void, std::string> open() override {
        if (refuse_open) return std::unexpected(std::string("no keyring daemon"));
        return {};
    }
    std::expected<std::optional<std::string>, std::string> get(const std::string& s, const std::string& a) override {
        if (refuse_read) return std::unexpected(std::string("collection is locked"));
        return inner.get(s, a);
    }
    std::expected<void, std::string> set(const std::string& s, const std::string& a, const std::string& v) override {
        if (refuse_write) return std::unexpected(std::string("collection is locked"));
        return inner.set(s, a, std::exchange(blank_next_write, false) ? std::string(" ") : v);
    }
    std::expected<void, std::string> remove(const std::string& s, const std::string& a) override {
        return inner.remove(s, a);
    }
    platform::MemorySecretStore inner;
};

TEST(ProviderSecrets, WriteStoresTheTrimmedKeyAndRestorePutsBackWhatWasThere) {
    platform::MemorySecretStore store;
    // A given key is stored trimmed, under the provider id, and read back.
    auto first = ai::write_provider_secret(store, "ai_1", "  sk-live  ");
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->previous, std::nullopt);
    EXPECT_EQ(store.get(kService, "ai_1").value(), std::optional<std::string>("sk-live"));
    EXPECT_EQ(ai::load_provider_secret(store, "ai_1"), "sk-live");

    // A second write notes the first key; taking it back restores that key.
    auto second = ai::write_provider_secret(store, "ai_1", "sk-rotated");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->previous, "sk-live");
    EXPECT_EQ(ai::load_provider_secret(store, "ai_1"), "sk-rotated");
    ai::restore_provider_secret(store, *second);
    EXPECT_EQ(ai::load_provider_secret(store, "ai_1"), "sk-live");
    // Taking back a write to an empty item removes it again.
    ai::restore_provider_secret(store, *first);
    EXPECT_FALSE(store.get(kService, "ai_1").value());

    // What was stored comes back exactly, even a secret that counts as none.
    ASSERT_TRUE(store.set(kService, "ai_blank", "   ").has_value());
    EXPECT_FALSE(ai::load_provider_secret(store, "ai_blank"));
    auto over_blank = ai::write_provider_secret(store, "ai_blank", "sk-x");
    ASSERT_TRUE(over_blank.has_value());
    ai::restore_provider_secret(store, *over_blank);
    EXPECT_EQ(store.get(kService, "ai_blank").value(), std::optional<std::string>("   "));
    ai::delete_provider_secret(store, "ai_blank");
    ai::delete_provider_secret(store, "ai_never_stored");
    EXPECT_FALSE(store.get(kService, "ai_blank").value());
}

// A failing store answers its error without the key and leaves the item as it was.
TEST(ProviderSecrets, StoreFailuresAreReportedWithoutTheKeyAndChangeNothing) {
    struct Case {
        bool FaultyStore::* fault;
        std::string error;
    };
    const Case cases[] = {
        {&FaultyStore::refuse_open, "Secure key storage is unavailable: no keyring daemon"},
        {&FaultyStore::refuse_read, "Secure key storage is unavailable: collection is locked"},
        {&FaultyStore::refuse_write, "Could not save API key securely: collection is locked"},
        {&FaultyStore::blank_next_write, "Could not verify saved API key in secure storage."},
    };
    for (const Case& c : cases) {
        FaultyStore store;
        ASSERT_TRUE(store.inner.set(kService, "ai_1", "sk-old").has_value());
        store.*c.fault = true;
        auto answer = ai::write_provider_secret(store, "ai_1", "sk-secret-1");
        ASSERT_FALSE(answer.has_value()) << c.error;
        EXPECT_EQ(answer.error(), c.error);
        EXPECT_EQ(store.inner.get(kService, "ai_1").value(), std::optional<std::string>("sk-old")) << c.error;
    }
}

// Needs a Secret Service on the session bus (scripts/test.sh starts an unlocked
// keyring, as for the store's own test); elsewhere it is skipped.
TEST(ProviderSecrets, KeysLiveInTheKeyringUnderTheProviderAccount) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    platform::LibsecretStore keyring(std::chrono::seconds(20));
    if (auto opened = keyring.open(); !opened) GTEST_SKIP() << "no usable keyring: " << opened.error();
    const std::string id = "ai_test_" + platform::random_hex(6);

    auto first = ai::write_provider_secret(keyring, id, " sk-keyring ");
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(keyring.get(kService, id).value(), std::optional<std::string>("sk-keyring"));
    EXPECT_EQ(ai::load_provider_secret(keyring, id), "sk-keyring");
    EXPECT_FALSE(ai::load_provider_secret(keyring, id + "_other"));

    auto second = ai::write_provider_secret(keyring, id, "sk-keyring-2");
    ASSERT_TRUE(second.has_value()) << second.error();
    ai::restore_provider_secret(keyring, *second);
    EXPECT_EQ(ai::load_provider_secret(keyring, id), "sk-keyring");
    ai::restore_provider_secret(keyring, *first);
    EXPECT_FALSE(ai::load_provider_secret(keyring, id));
}

}  // namespace
