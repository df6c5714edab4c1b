/*
 * Covers the event emitters, using a recording sink, an in-memory secret store, a store whose
 * every read and write fails, and a sink whose every emit throws. The fixture holds shared state
 * with three AI providers whose stored has_secret flags are the opposite of what their secrets
 * will show, so a payload that merely copied the config would fail. The tests check four things:
 * config-changed recomputes hasSecret from the store without writing it back; the event still goes
 * out when the store cannot be read; runtime-status is exactly the state's snapshot serialization;
 * and a throwing sink leaves the lock usable.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "commands/settings_commands.hpp"
#include "events/events.hpp"
#include "platform/clock.hpp"

namespace {

using kit::json::Ordered;

// Label and model are fixed; has_secret is only the stored flag, which the tests expect the
// payload to override.
config::AiProviderConfig provider(std::string id, bool has_secret) {
    config::AiProviderConfig p;
    p.id = std::move(id);
    p.label = "Provider";
    p.model = "model";
    p.has_secret = has_secret;
    return p;
}

// Every get and set fails with the same error, while remove succeeds.
class UnreadableSecrets final : public platform::SecretStore {
public:
    std::expected<std::optional<std::string>, std::string> get(const std::string&, const std::string&) override {
        return std::unexpected(std::string("keyring locked"));
    }
    std::expected<void, std::string> set(const std::string&, const std::string&, const std::string&) override {
        return std::unexpected(std::string("keyring locked"));
    }
    std::expected<void, std::string> remove(const std::string&, const std::string&) override { return {}; }
};

// Every delivery throws, so the emitters must contain the exception themselves.
class ThrowingSink final : public platform::EventSink {
public:
    void emit(std::string_view, std::string) override { throw std::runtime_error("page gone"); }
};

class EventsTest : public ::testing::Test {
protected:
    platform::RecordingEventSink events;
    platform::MemorySecretStore secrets;
    // An immediately invoked lambda lets the member initializer build the Config in place.
    state::SharedState shared = state::make_shared_state("/nonexistent/config.json", "/nonexistent/l.json", [] {
        config::Config c;
        c.ai_providers = {provider("ai_with_key", false), provider("ai_blank_key", true), provider("ai_no_key", true)};
        return c;
    }());

    // at() makes a missing event fail loudly instead of reading past the end of the list.
    Ordered payload(std::size_t i) const { return kit::json::parse_lenient(events.events().at(i).second).value(); }
};

TEST_F(EventsTest, ConfigChangedRefreshesHasSecretFromTheStoreWithoutTouchingTheSettings) {
    // Three cases: a real key; a key made only of whitespace, including a no-break space; and a
    // key stored under a different service. The expected hasSecret values are true, false, false.
    ASSERT_TRUE(secrets.set("Tallowby Deskwright AI", "ai_with_key", "sk-123").has_value());
    ASSERT_TRUE(secrets.set("Tallowby Deskwright AI", "ai_blank_key", " \t\u00a0").has_value());
    ASSERT_TRUE(secrets.set("Another service", "ai_no_key", "sk-elsewhere").has_value());
    events::emit_config_changed({events, secrets}, shared);
    ASSERT_EQ(events.names(), std::vector<std::string>{"config-changed"});
    const Ordered providers = payload(0)["aiProviders"];
    ASSERT_EQ(providers.size(), 3u);
    EXPECT_EQ(providers[0]["hasSecret"], true);
    EXPECT_EQ(providers[1]["hasSecret"], false);
    EXPECT_EQ(providers[2]["hasSecret"], false);
    // The stored flags must stay as the fixture set them: provider 0 still false and provider 2
    // still true.
    auto guard = shared->lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_FALSE((*guard)->config.ai_providers[0].has_secret);
    EXPECT_TRUE((*guard)->config.ai_providers[2].has_secret);
}

TEST_F(EventsTest, ConfigChangedIsStillSentWhenTheStoreCannotBeRead) {
    UnreadableSecrets locked;
    // Every get fails, yet exactly one event must still be recorded.
    events::emit_config_changed({events, locked}, shared);
    ASSERT_EQ(events.names().size(), 1u);
    const Ordered sent = payload(0);
    for (const auto& p : sent["aiProviders"]) EXPECT_EQ(p["hasSecret"], false);

    // The command path must treat the unreadable store the same way, reporting no secret for any
    // provider.
    auto answer = commands::get_config({events, locked}, shared);
    ASSERT_TRUE(answer.has_value());
    for (const auto& p : (*answer)["aiProviders"]) EXPECT_EQ(p["hasSecret"], false);
}

TEST_F(EventsTest, RuntimeAndServerStatusPayloads) {
    // A fixed clock keeps the time the same between the emitted payload and the snapshot taken
    // afterwards, so the two texts can match byte for byte.
    platform::ManualClock clock{1'700'000'000'000ULL};
    platform::ScopedClock use_clock{clock};
    if (auto g = shared->lock()) (*g)->runtime.api_server = {true, 17873, std::nullopt};
    events::emit_runtime_status({events, secrets}, shared);
    events::emit_api_server_status({events, secrets}, shared);
    ASSERT_EQ(events.names(), (std::vector<std::string>{"runtime-status", "api-server-status"}));
    std::string snapshot;
    if (auto g = shared->lock()) snapshot = (*g)->snapshot().serialize();
    EXPECT_EQ(events.events()[0].second, snapshot);
    // The exact text pins both the key order and a null error.
    EXPECT_EQ(events.events()[1].second, R"({"running":true,"port":17873,"error":null})");
}

TEST_F(EventsTest, FailedDeliveryIsDroppedAndLeavesTheLockUsable) {
    ThrowingSink broken;
    events::emit_runtime_status({broken, secrets}, shared);
    events::emit_config_changed({broken, secrets}, shared);
    // Both emits must have swallowed the throw without poisoning the mutex, so a later lock still
    // succeeds.
    EXPECT_FALSE(shared->is_poisoned());
    EXPECT_TRUE(shared->lock().has_value());
}

}  // namespace
