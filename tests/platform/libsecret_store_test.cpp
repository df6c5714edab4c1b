#include "platform/libsecret_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/ids.hpp"

namespace {

// Needs a Secret Service on the session bus (scripts/test.sh starts an
// unlocked keyring); elsewhere the test is skipped.
TEST(LibsecretStore, StoresReplacesReadsAndRemovesByServiceAndAccount) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    platform::LibsecretStore store(std::chrono::seconds(20));
    const std::string service = "Deskwright Test " + platform::random_hex(6);
    auto first = store.get(service, "prov_a");
    if (!first) GTEST_SKIP() << "no usable keyring: " << first.error();
    EXPECT_FALSE(first->has_value());

    ASSERT_TRUE(store.set(service, "prov_a", "sk-one").has_value());
    ASSERT_TRUE(store.set(service, "prov_b", "sk-other").has_value());
    EXPECT_EQ(store.get(service, "prov_a").value(), std::optional<std::string>("sk-one"));
    // Create-or-replace: the same service and account name one item.
    ASSERT_TRUE(store.set(service, "prov_a", "sk-two ünïcode").has_value());
    EXPECT_EQ(store.get(service, "prov_a").value(), std::optional<std::string>("sk-two ünïcode"));
    EXPECT_EQ(store.get(service + " other", "prov_a").value(), std::nullopt);

    ASSERT_TRUE(store.remove(service, "prov_a").has_value());
    EXPECT_EQ(store.get(service, "prov_a").value(), std::nullopt);
    EXPECT_EQ(store.get(service, "prov_b").value(), std::optional<std::string>("sk-other"));
    // Removing an absent item succeeds.
    EXPECT_TRUE(store.remove(service, "prov_a").has_value());
    EXPECT_TRUE(store.remove(service, "prov_b").has_value());
}

}  // namespace
