/*
 * StateTest installs the manual clock and a sequential id source before its AppState is built, and
 * both stay installed for the test's lifetime. Its helpers add group n in slot n, record a
 * heartbeat or an extension instance, and look up a queued command. The free functions derive a
 * group's id, address and target from its number alone, so tests name groups only by n.
 */
#pragma once
// A runtime state with a small workspace, a pinned clock and predictable ids,
// for the tests of the command queue and the heartbeat recording.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "platform/clock.hpp"
#include "platform/ids.hpp"
#include "state/app_state.hpp"

namespace state_test {

inline constexpr std::uint64_t kStart = 1'700'000'000'000ULL;

// "https://web.telegram.org/k/#@group<n>" and its target "#@group<n>".
inline std::string group_url(int n) { return "https://web.telegram.org/k/#@group" + std::to_string(n); }
inline std::string group_target(int n) { return "#@group" + std::to_string(n); }
// The result is ten characters long only for n from 0 to 9.
inline std::string group_id(int n) { return "g_0000000" + std::to_string(n); }

// The browser stays unset unless one is given, which lets tests check whether a report teaches it;
// created_at is left at its default.
inline config::Group make_group(int n, std::optional<config::Browser> browser = std::nullopt) {
    config::Group g;
    g.id = group_id(n);
    g.name = "Group " + std::to_string(n);
    g.url = group_url(n);
    g.source = config::GroupSource::telegram();
    g.browser = browser;
    return g;
}

class StateTest : public ::testing::Test {
protected:
    // Members are initialized in declaration order, so both scopes are in place before state_ is
    // constructed, and state_ sees the pinned clock and ids.
    StateTest() : clock_(kStart), scoped_clock_(clock_), scoped_ids_(ids_), state_("/nonexistent/config.json", "/nonexistent/ai-learning.json", config::Config{}) {}

    // Group n in slot n (active unless `standby`).
    void add_slot(int n, std::optional<config::Browser> browser = std::nullopt, bool standby = false) {
        state_.config.groups.push_back(make_group(n, browser));
        state_.config.slots.push_back(config::SlotAssign{static_cast<std::uint8_t>(n), group_id(n), standby});
    }

    // A heartbeat for slot n, recorded now.
    state::HeartbeatMatch beat(int n, std::string status = "ok", std::optional<state::SourceDetail> detail = {}) {
        state::WindowReport r;
        r.group_url = group_url(n);
        r.source = "telegram";
        r.status = std::move(status);
        r.detail = std::move(detail);
        return state_.record_heartbeat_with_scope(static_cast<std::uint8_t>(n), std::move(r));
    }

    // Registers a telegram instance with only an id and a browser; every remaining optional and
    // pointer argument is left empty.
    void add_instance(const std::string& id, std::optional<config::Browser> browser) {
        state_.record_extension_instance("telegram", id, browser, std::nullopt, std::nullopt, nullptr, nullptr, nullptr,
                                         nullptr);
    }

    // The result points into runtime.commands and stays valid until that vector changes; it is
    // null when no command has the id.
    const state::HelperCommand* command(const std::string& id) const {
        for (const auto& c : state_.runtime.commands)
            if (c.id == id) return &c;
        return nullptr;
    }

    platform::ManualClock clock_;
    platform::ScopedClock scoped_clock_;
    platform::SequentialIdSource ids_;
    platform::ScopedIdSource scoped_ids_;
    state::AppState state_;
};

}  // namespace state_test
