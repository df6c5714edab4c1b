#pragma once
// The status words of window heartbeats, compared as whole texts with ASCII
// capitals made small and nothing trimmed.
#include <cstdint>
#include <string_view>

namespace state {

// A heartbeat this old or younger still counts for its slot's status.
inline constexpr std::uint64_t kFreshHeartbeatMs = 90'000;

// "ok", "alive", "green", "active" or "monitoring": the window is being read.
bool heartbeat_confirms(std::string_view status);
// "window_closed": the window was closed.
bool heartbeat_reports_closed(std::string_view status);

}  // namespace state
