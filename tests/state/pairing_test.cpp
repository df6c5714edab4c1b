/*
 * Pairing requests on `AppState` are tested under a manual clock. `start_pairing` keeps a single
 * pending request under a generated id, and `approve_pairing` and `poll_pairing` both expire it
 * once 120 000 ms have passed since creation. An approved poll hands the current token out once
 * and then the request is gone. Command-level tests go through shared state to check which events
 * are emitted and how a poisoned lock refuses every command.
 */
#include <gtest/gtest.h>

#include <string>

#include "commands/api_commands.hpp"
#include "commands/settings_commands.hpp"
#include "events/events.hpp"
#include "platform/clock.hpp"
#include "platform/event_sink.hpp"
#include "platform/secret_store.hpp"
#include "state/app_state.hpp"

namespace {

using state::PairingPoll;

// Fixed start time, so creation times and expiry points can be compared exactly.
constexpr std::uint64_t kStart = 1'700'000'000'000ULL;

class PairingTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so the manual clock exists and is installed before
    // `AppState` is created.
    platform::ManualClock clock{kStart};
    platform::ScopedClock use_clock{clock};
    // The config is supplied directly with a fixed 32-character token, so nothing is read from the
    // paths.
    state::AppState s{"/nonexistent/config.json", "/nonexistent/ai-learning.json", [] {
                          config::Config c;
                          c.pairing_token = "0123456789abcdef0123456789abcdef";
                          return c;
                      }()};
};

// An age of exactly 120 000 ms still approves. The second request is created at kStart+120 000, so
// kStart+240 001 is one millisecond past its expiry.
TEST_F(PairingTest, ApprovalAtExactlyTheExpiryAgeSucceedsOneMillisecondLaterFails) {
    const std::string id = s.start_pairing("Ext", "chrome-extension://abc");
    clock.set(kStart + 120'000);
    EXPECT_TRUE(s.approve_pairing(id).has_value());

    const std::string second = s.start_pairing("Ext", "chrome-extension://abc");
    clock.set(kStart + 120'000 + 120'001);
    auto refused = s.approve_pairing(second);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "This connection request has expired \u2014 click Connect in the extension again.");
    EXPECT_FALSE(s.runtime.pending_pairing.has_value()) << "an expired request is removed by the call that finds it";
}

// Expiry is checked before the id, so at 120 001 ms even a poll for another id removes the
// request.
TEST_F(PairingTest, PollExpiresAfter120000MillisecondsWhateverIdIsAsked) {
    const std::string id = s.start_pairing("Ext", "chrome-extension://abc");
    clock.set(kStart + 120'000);
    EXPECT_EQ(s.poll_pairing(id).kind, PairingPoll::Kind::Pending);
    clock.set(kStart + 120'001);
    EXPECT_EQ(s.poll_pairing("pr_other").kind, PairingPoll::Kind::Gone);
    EXPECT_FALSE(s.runtime.pending_pairing.has_value());
    EXPECT_EQ(s.poll_pairing(id).kind, PairingPoll::Kind::Gone);
}

// Approval does not extend the request's life; after 120 001 ms it is gone without handing out the
// token.
TEST_F(PairingTest, ApprovedRequestNeverHandsOutTheTokenAfterExpiry) {
    const std::string id = s.start_pairing("Ext", "chrome-extension://abc");
    ASSERT_TRUE(s.approve_pairing(id).has_value());
    clock.set(kStart + 120'001);
    EXPECT_EQ(s.poll_pairing(id).kind, PairingPoll::Kind::Gone);
}

// Only one request is pending at a time; a new one replaces the old, whose id then reads as gone.
TEST_F(PairingTest, SecondRequestReplacesTheFirst) {
    const std::string first = s.start_pairing("One", "chrome-extension://one");
    const std::string second = s.start_pairing("Two", "moz-extension://two");
    EXPECT_NE(first, second);
    EXPECT_EQ(s.poll_pairing(first).kind, PairingPoll::Kind::Gone);
    EXPECT_FALSE(s.approve_pairing(first).has_value());
    ASSERT_TRUE(s.runtime.pending_pairing.has_value());
    EXPECT_EQ(s.runtime.pending_pairing->id, second);
    EXPECT_EQ(s.poll_pairing(second).kind, PairingPoll::Kind::Pending);
    EXPECT_TRUE(s.approve_pairing(second).has_value());
    EXPECT_TRUE(s.approve_pairing(second).has_value()) << "approving twice succeeds again";
}

// The token is read at poll time, so a token changed after approval is the one handed out. The
// second poll finds nothing.
TEST_F(PairingTest, ApprovedPollHandsTheCurrentTokenOutOnce) {
    const std::string id = s.start_pairing("Ext", "chrome-extension://abc");
    ASSERT_TRUE(s.approve_pairing(id).has_value());
    s.config.pairing_token = "fedcba9876543210fedcba9876543210";  // regenerated between approval and poll
    PairingPoll first = s.poll_pairing(id);
    EXPECT_EQ(first.kind, PairingPoll::Kind::Approved);
    EXPECT_EQ(first.token, "fedcba9876543210fedcba9876543210");
    EXPECT_EQ(s.poll_pairing(id).kind, PairingPoll::Kind::Gone);
}

// An id that does not match leaves the pending request untouched.
TEST_F(PairingTest, WrongIdLeavesThePendingRequestInPlace) {
    const std::string id = s.start_pairing("Ext", "chrome-extension://abc");
    EXPECT_EQ(s.poll_pairing(id + "x").kind, PairingPoll::Kind::Gone);
    EXPECT_EQ(s.poll_pairing(" " + id).kind, PairingPoll::Kind::Gone) << "ids are compared byte for byte";
    EXPECT_FALSE(s.approve_pairing("pr_nope").has_value());
    ASSERT_TRUE(s.runtime.pending_pairing.has_value());
    EXPECT_EQ(s.poll_pairing(id).kind, PairingPoll::Kind::Pending);
}

// A blank name becomes "Browser extension", and surrounding white space, including ideographic
// space and tab, is trimmed. Names are cut to 120 bytes without splitting a character, so 100
// two-byte characters become 60. Origins are cut to 120 bytes but not trimmed.
TEST_F(PairingTest, RequestFieldsFollowTheNameAndOriginRules) {
    struct Case {
        std::string name, origin, want_name, want_origin;
    };
    const std::string hundred_multibyte = [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "\xC3\xA9";  // é
        return s;
    }();
    const std::string sixty_multibyte = hundred_multibyte.substr(0, 120);
    const std::string long_origin = "  chrome-extension://" + std::string(200, 'a');
    const Case cases[] = {
        {"   ", "chrome-extension://x", "Browser extension", "chrome-extension://x"},
        {"\u3000 Ext \t", "chrome-extension://x", "Ext", "chrome-extension://x"},
        {hundred_multibyte, "chrome-extension://x", sixty_multibyte, "chrome-extension://x"},
        {"Ext", long_origin, "Ext", long_origin.substr(0, 120)},
    };
    for (const auto& c : cases) {
        const std::string id = s.start_pairing(c.name, c.origin);
        ASSERT_TRUE(s.runtime.pending_pairing.has_value());
        const auto& p = *s.runtime.pending_pairing;
        EXPECT_EQ(p.name, c.want_name);
        EXPECT_EQ(p.origin, c.want_origin);
        EXPECT_EQ(p.id, id);
        EXPECT_EQ(p.created_at_ms, kStart);
        EXPECT_FALSE(p.approved);
        // The id is "pr_" followed by 32 lowercase hex digits, 35 characters in all.
        ASSERT_EQ(id.size(), 35u);
        EXPECT_EQ(id.substr(0, 3), "pr_");
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 3), std::string::npos);
    }
}

// Deny removes the request only when the id matches, but it emits "runtime-status" either way. A
// later approval of the denied id fails with the expired message and emits nothing.
TEST(PairingCommands, DenyDropsOnlyTheMatchingRequestAndAlwaysEmits) {
    platform::RecordingEventSink events;
    platform::MemorySecretStore secrets;
    platform::AppHandle app{events, secrets};
    auto shared = state::make_shared_state("/nonexistent/config.json", "/nonexistent/l.json", config::Config{});
    std::string id;
    // The guard holds the lock only inside the `if`, so the commands below can take it again.
    if (auto g = shared->lock()) id = (*g)->start_pairing("Ext", "chrome-extension://abc");

    auto wrong = commands::deny_pairing(app, shared, "pr_wrong");
    ASSERT_TRUE(wrong.has_value());
    EXPECT_EQ((*wrong)["pendingPairing"]["id"], id);
    EXPECT_EQ(events.names(), std::vector<std::string>{"runtime-status"});

    auto right = commands::deny_pairing(app, shared, id);
    ASSERT_TRUE(right.has_value());
    EXPECT_TRUE((*right)["pendingPairing"].is_null());
    EXPECT_EQ(events.names().size(), 2u);

    auto approve = commands::approve_pairing(app, shared, id);
    ASSERT_FALSE(approve.has_value());
    EXPECT_EQ(approve.error(), std::string(state::kPairingExpiredMessage));
    EXPECT_EQ(events.names().size(), 2u) << "a failed approval sends no event";
}

// An exception thrown while a guard is held poisons the shared state. Afterwards every command
// returns the same error, and the event emitters send nothing.
TEST(PairingCommands, PoisonedLockRefusesCommandsAndSilencesEvents) {
    platform::RecordingEventSink events;
    platform::MemorySecretStore secrets;
    platform::AppHandle app{events, secrets};
    auto shared = state::make_shared_state("/nonexistent/config.json", "/nonexistent/l.json", config::Config{});
    try {
        auto g = shared->lock();
        throw std::runtime_error("a task fails while holding the lock");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(shared->is_poisoned());
    const std::string poisoned = "poisoned lock: another task failed inside";
    EXPECT_EQ(commands::approve_pairing(app, shared, "pr_x").error(), poisoned);
    EXPECT_EQ(commands::deny_pairing(app, shared, "pr_x").error(), poisoned);
    EXPECT_EQ(commands::regenerate_token(app, shared).error(), poisoned);
    EXPECT_EQ(commands::get_config(app, shared).error(), poisoned);
    EXPECT_EQ(commands::get_runtime_status(shared).error(), poisoned);
    events::emit_runtime_status(app, shared);
    events::emit_config_changed(app, shared);
    events::emit_api_server_status(app, shared);
    EXPECT_TRUE(events.events().empty());
}

}  // namespace
