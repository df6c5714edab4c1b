#pragma once
// The helper-command queue for the browser extension: the values shared by the
// queue operations (commands_queue.cpp, methods of AppState) and their callers,
// and the JSON form in which the extension receives a command.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "kit/json.hpp"
#include "state/records.hpp"

namespace state {

inline constexpr std::size_t kMaxPendingCommands = 20;
inline constexpr std::uint64_t kCommandLeaseMs = 15'000;
inline constexpr std::uint8_t kMaxCommandDeliveries = 3;
inline constexpr std::uint64_t kAcceptedExpiryMs = 45'000;
inline constexpr std::uint64_t kFinishedKeptMs = 60'000;
// Commands handed out per poll or report.
inline constexpr std::size_t kCommandClaimLimit = 10;

inline constexpr std::string_view kQueueFullMessage =
    "Too many queued changes \u2014 wait for the extension to pick them up.";
inline constexpr std::string_view kLeaseExpiredMessage = "Command timed out before the extension confirmed it.";
inline constexpr std::string_view kAcceptedExpiredMessage = "The extension accepted the command but did not finish it.";

// Who may collect a command. Two routes are equal when every member is equal,
// an absent member being equal only to an absent one.
struct CommandRoute {
    std::optional<std::string> group_id;
    std::optional<std::string> target;
    std::optional<std::string> instance_id;
    std::optional<config::Browser> target_browser;
    std::optional<std::uint64_t> tab_id;
    std::optional<std::uint64_t> window_id;

    bool operator==(const CommandRoute&) const = default;
};

CommandRoute route_of(const HelperCommand& command);

// A group's filter as the value of a "set_filter_profile" command: compact, keys
// in byte order, lookbackMs null when the filter has none.
std::string filter_profile_command_value(const config::AiFilterProfile& profile);

// "clear_feed", "focus_window", "stop_monitoring", "start_monitoring" and
// "set_filter_profile": they get the tab and window of the slot's last heartbeat.
bool is_window_command_kind(std::string_view kind);
// The seven kinds that address one extension instance.
bool is_extension_command_kind(std::string_view kind);

// The command in declaration order; absent members left out, never null.
kit::json::Ordered to_json(const HelperCommand& command);
// The answer form of a list of commands (keys in ascending byte order).
kit::json::Value commands_to_api_json(const std::vector<HelperCommand>& commands);

}  // namespace state
