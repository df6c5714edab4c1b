#pragma once
// Slot status, window heartbeats and extension instances: the values shared by
// the runtime state's recording operations (heartbeats.cpp) and their callers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "state/heartbeat_words.hpp"
#include "state/records.hpp"

namespace state {

// A slot's status word, in this order.
enum class SlotStatus : std::uint8_t { Standby, NeverOpened, Opened, Active };
// "standby", "never_opened", "opened", "active".
std::string_view slot_status_name(SlotStatus s);

// A launch this old or younger is recent (start monitoring does not launch again).
inline constexpr std::uint64_t kRecentLaunchMs = 120'000;
// Keyword and filter commands acknowledged this recently still show on the slot.
inline constexpr std::uint64_t kRecentAckMs = 60'000;
inline constexpr std::size_t kUntrackedKept = 20;
inline constexpr std::size_t kBrowserLabelChars = 80;
inline constexpr std::size_t kUserAgentChars = 240;
inline constexpr std::size_t kMatchModeChars = 500;

// The trimmed id when it is 8 to 128 bytes of ASCII letters, digits, "-", ".",
// ":", "@" and "_"; nothing otherwise (an unusable id counts as absent).
std::optional<std::string> usable_instance_id(std::string_view id);

// What a window heartbeat (or the heartbeat part of a status report) carries.
struct WindowReport {
    std::string group_url;                  // as reported, not trimmed
    std::optional<std::string> group_name;  // kept only for an untracked window
    std::string source;                     // the source kind text as reported
    std::string status;                     // the status word as reported
    std::optional<std::string> message;
    std::optional<SourceDetail> detail;     // the filter and mirror part, when the report had one
    std::optional<std::uint64_t> tab_id;
    std::optional<std::uint64_t> window_id;
};

// Whether a report was recorded for a slot, and which one (0 when not matched).
struct HeartbeatMatch {
    bool matched = false;
    std::uint8_t slot = 0;

    bool operator==(const HeartbeatMatch&) const = default;
};

}  // namespace state
