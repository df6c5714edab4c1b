#pragma once
// The application's only contact with the user's browsers: which of the five
// browser choices are installed, opening a group's address in a new window, and
// bringing an open group window to the front. Keeps no state; every call looks
// at the system afresh.
//
// Installation is found as an executable on PATH (absolute PATH entries only,
// first candidate name first, then PATH order), under these names:
//   chrome   google-chrome, google-chrome-stable        (Google's Debian package)
//   firefox  firefox, firefox-esr                       (Mozilla / Debian)
//   edge     microsoft-edge, microsoft-edge-stable      (Microsoft's Debian package)
//   brave    brave-browser, brave-browser-stable, brave (Brave's Debian package)
// The system default browser is opened through the desktop's URI launcher,
// `xdg-open`, found on PATH the same way. Processes are started with posix_spawn
// (never through a shell); each is reaped by a detached waiter thread of its own.
//
// Focusing a window needs scripting access to the browser's windows and tabs;
// the script for it is built here (see focus_script), but this platform has no
// such access, so focusing reports the window as not found and opening a slot
// starts a new window. Bringing a slot's window forward is asked of the paired
// extension in that browser instead (commands::focus_slot).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "kit/json.hpp"

namespace launcher {

inline constexpr std::uint8_t kDefaultBrowserLimit = 6;
inline constexpr std::string_view kUriLauncher = "xdg-open";

// One browser choice as the interface sees it.
struct BrowserInfo {
    config::Browser browser = config::Browser::System;
    std::string name;
    bool installed = false;
    bool new_window_guaranteed = false;
    std::uint8_t default_limit = kDefaultBrowserLimit;

    // {"browser","name","installed","newWindowGuaranteed","defaultLimit"}, in this order.
    kit::json::Ordered to_json() const;
    bool operator==(const BrowserInfo&) const = default;
};

enum class FocusOutcome { Focused, NotFound };

// "System default", "Chrome", "Firefox", "Edge", "Brave": used in BrowserInfo and
// in the launch messages.
std::string_view display_name(config::Browser browser);
// "Google Chrome", "Firefox", "Microsoft Edge", "Brave Browser": the application
// name the focusing script addresses and the focus messages name; empty for system.
std::string_view application_name(config::Browser browser);
// The executable names looked up on PATH (empty for system).
std::span<const std::string_view> executable_names(config::Browser browser);

// The first existing, executable regular file named `name` in an absolute PATH entry.
std::optional<std::filesystem::path> find_executable_on_path(std::string_view name);
// The browser's own executable; nothing for system or when it is not installed.
std::optional<std::filesystem::path> app_binary_path(config::Browser browser);

// The five choices in the order system, chrome, firefox, edge, brave.
std::vector<BrowserInfo> detect_browsers();
// The same list as a JSON array (the answer of get_browser_availability).
kit::json::Ordered browser_availability_json();

// Starts the browser on `address` ("--new-window" and the address; the system
// default through xdg-open) and returns once the process has started.
// Errors: "{name} is not installed.", "Failed to launch {name}: {os error text}".
std::expected<void, std::string> launch_new_window(config::Browser browser, std::string_view address);

// Hands `uri` to the desktop's URI launcher (xdg-open) as its only argument,
// with our standard streams, and returns once it has started (it is reaped in
// the background). The error is the operating system's text.
std::expected<void, std::string> open_with_uri_launcher(std::string_view uri);

// Errors: "Cannot focus the system default browser.", "Focusing a specific group
// window is supported for Chrome, Edge, and Brave. Use Open for Firefox.",
// "Group URL has no focus target.".
std::expected<FocusOutcome, std::string> focus_existing_group_window(config::Browser browser,
                                                                     std::string_view address);

// An AppleScript string literal: backslashes doubled, then double quotes escaped,
// the whole enclosed in double quotes.
std::string applescript_string(std::string_view text);
// The focusing script: finds the first tab (windows in order, tabs from 1) whose
// URL equals `group_url` or contains `needle`, selects it, un-minimises and raises
// its window, activates the application and returns "ok"; returns "not_found"
// when the application is not running (without starting it) or no tab matches.
std::string focus_script(std::string_view group_url, std::string_view needle, std::string_view application);

}  // namespace launcher
