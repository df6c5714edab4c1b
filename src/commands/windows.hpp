#pragma once
// Putting the workspace's groups on the screen: opening and focusing a slot's
// window, opening every never-opened slot in one paced run, opening an outside
// link, and recording a heartbeat without an extension (a development aid).
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "commands/result.hpp"
#include "platform/app_handle.hpp"
#include "state/app_state.hpp"

namespace commands {

// The pause between two launches of a workspace run.
inline constexpr std::chrono::milliseconds kWorkspaceLaunchPause{2'000};

// With the AppState lock held by the caller: brings the slot's group window to
// the front, or launches a new one in the group's browser, and records the
// launch. True when an existing window was focused, false when one was launched.
std::expected<bool, std::string> launch_and_record(state::AppState& s, std::uint8_t slot);

// The snapshot after launching (or focusing) the slot's window.
Result launch_slot(const platform::AppHandle& app, const state::SharedState& shared, std::uint8_t slot);

// Asks the paired extension in the group's browser to bring the slot's window
// to the front (a queued "focus_window"); the snapshot.
Result focus_slot(const platform::AppHandle& app, const state::SharedState& shared, std::uint8_t slot);

// One run over the active, never-opened slots, `pause` apart without the lock;
// the WorkspaceReport. One run at a time.
Result open_slots(const platform::AppHandle& app, const state::SharedState& shared,
                  std::chrono::milliseconds pause = kWorkspaceLaunchPause);

// Records an "active" heartbeat for the slot as the extension would; the snapshot.
Result simulate_heartbeat(const platform::AppHandle& app, const state::SharedState& shared, std::uint8_t slot);

// Opens an https link in the system's browser; JSON null.
Result open_external(const std::string& url);

}  // namespace commands
