/*
 * Finds browsers as executables on PATH, starts them with posix_spawn, and builds the script text
 * for focusing a group window. Every launch takes the same path: pick the executable (xdg-open for
 * the system choice, otherwise the browser's first name found), refuse an address that could be
 * read as a switch, spawn with a controlled descriptor set and signal state, then hand the pid to
 * a detached waiter thread. detect_browsers and browser_availability_json probe PATH afresh on
 * each call and share no state with the launch functions. Focusing checks the choice and the group
 * address, then runs the built script through a runner that answers NotFound.
 */
#include "launcher/launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

// POSIX leaves this declaration to the program. The child inherits this process's environment as
// it stands when posix_spawn is called.
extern char** environ;

namespace launcher {
namespace {

using config::Browser;

// Gives the order of the list detect_browsers returns, and so the order of the array the page
// receives.
constexpr std::array<Browser, 5> kBrowserOrder = {Browser::System, Browser::Chrome, Browser::Firefox, Browser::Edge,
                                                  Browser::Brave};

// Names are tried in this order. The first name found anywhere on PATH wins, even when a later
// name sits in an earlier PATH directory.
constexpr std::string_view kChromeNames[] = {"google-chrome", "google-chrome-stable"};
constexpr std::string_view kFirefoxNames[] = {"firefox", "firefox-esr"};
constexpr std::string_view kEdgeNames[] = {"microsoft-edge", "microsoft-edge-stable"};
constexpr std::string_view kBraveNames[] = {"brave-browser", "brave-browser-stable", "brave"};

// "No such file or directory (os error 2)": the operating system's text and number.
std::string os_error_text(int err) {
    // Example: err = 2 gives the standard message for ENOENT followed by " (os error 2)".
    // generic_category maps errno values to their standard texts.
    return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// Used both for spawn failures and for a refused address, so every such failure reaches the page
// with the same message shape.
std::string launch_failure(Browser browser, int err) {
    return "Failed to launch " + std::string(display_name(browser)) + ": " + os_error_text(err);
}

// Owns one posix_spawn file-actions object. Destroy runs only when init succeeded, and copying is
// deleted because two owners would destroy the same object twice.
class FileActions {
public:
    // ok_ records whether init succeeded. spawn checks it before any use of get().
    FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions() {
        if (ok_) posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

// Follows the same ownership rule as FileActions, applied to spawn attributes.
class SpawnAttributes {
public:
    SpawnAttributes() { ok_ = posix_spawnattr_init(&attr_) == 0; }
    ~SpawnAttributes() {
        if (ok_) posix_spawnattr_destroy(&attr_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    bool ok() const { return ok_; }
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_{};
    bool ok_ = false;
};

// Starts `exe` with `args` (argv[0] is the executable's path). The child gets no
// descriptor of ours beyond 0..2 (a browser outlives us and must not hold our
// sockets or database), an empty signal mask and default SIGPIPE.
// Returns the child's pid or the errno of the failure.
std::expected<pid_t, int> spawn(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                bool discard_output) {
    FileActions actions;
    SpawnAttributes attributes;
    // The init return codes are not kept, so ENOMEM is reported for a failure of either object.
    if (!actions.ok() || !attributes.ok()) return std::unexpected(ENOMEM);
    // rc chains the setup steps. Each step runs only while every earlier one returned 0, and the
    // first nonzero error number is returned unchanged.
    int rc = 0;
    if (discard_output) {
        // When discarding, the child's stdout and stderr go to /dev/null. Stdin always stays ours,
        // and so do stdout and stderr when nothing is discarded.
        rc = posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        if (rc == 0) rc = posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    // Closes every descriptor from 3 upwards in the child. Whatever the opens above placed on 1
    // and 2 lies below that range and survives.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
    // Both sets are built unconditionally, but they only take effect through the flags set below.
    sigset_t empty_mask, default_signals;
    sigemptyset(&empty_mask);
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    if (rc == 0) rc = posix_spawnattr_setsigmask(attributes.get(), &empty_mask);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(attributes.get(), &default_signals);
    // Without these flags, posix_spawn ignores the mask and the default set configured above.
    if (rc == 0) rc = posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc != 0) return std::unexpected(rc);

    // exe_text and args must outlive posix_spawn, because argv holds pointers into their buffers.
    const std::string exe_text = exe.string();
    std::vector<char*> argv;
    // Reserves one extra entry for the executable path as argv[0] and one for the terminating
    // null. Example: two args give four entries.
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(exe_text.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    // exe_text is already a full path from the PATH lookup, so posix_spawn is used rather than
    // posix_spawnp and no further search happens. The call returns an error number instead of
    // setting errno.
    rc = posix_spawn(&pid, exe_text.c_str(), actions.get(), attributes.get(), argv.data(), environ);
    if (rc != 0) return std::unexpected(rc);
    return pid;
}

// One detached thread per child: it waits for the child's exit so that no zombie
// is left behind, ignoring the status. It holds no shared state.
void reap_in_background(pid_t pid) {
    try {
        // The thread captures pid by value, so nothing ties it to the caller's stack after detach.
        std::thread([pid] {
            int status = 0;
            // Retries only on EINTR. Any other failure, such as ECHILD, ends the loop, and the
            // status is discarded.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread could be started; the launch itself has succeeded and stands.
    }
}

// An address is handed to the browser as one argument. One that begins with "-"
// would be read as a command-line switch, so it is refused; a NUL would cut it.
bool is_safe_address_argument(std::string_view address) {
    // Refuses an empty address, one starting with "-" such as "--flag", and any text holding a NUL
    // byte. Anything else passes unchanged, whatever its scheme.
    return !address.empty() && address.front() != '-' && address.find('\0') == std::string_view::npos;
}

// This platform offers no scripting of other applications' windows and tabs, so
// no window can be found and raised: every attempt ends as not found, and the
// browser is never started by it.
std::expected<FocusOutcome, std::string> run_focus_script(std::string_view /*application*/,
                                                         const std::string& /*script*/) {
    // Answers NotFound for every application and script. focus_existing_group_window therefore
    // yields NotFound whenever its own checks pass.
    return FocusOutcome::NotFound;
}

}  // namespace

// kit::json::Ordered keeps insertion order, so the key order the page sees follows these
// assignments.
kit::json::Ordered BrowserInfo::to_json() const {
    kit::json::Ordered out = kit::json::Ordered::object();
    // browser_name gives the configuration identifier of the choice, while name holds its display
    // label.
    out["browser"] = std::string(config::browser_name(browser));
    out["name"] = name;
    out["installed"] = installed;
    out["newWindowGuaranteed"] = new_window_guaranteed;
    out["defaultLimit"] = default_limit;
    return out;
}

std::string_view display_name(Browser browser) { return config::browser_label(browser); }

// The System choice gets an empty name. The return after the switch covers values outside the
// listed enumerators.
std::string_view application_name(Browser browser) {
    switch (browser) {
        case Browser::System: return "";
        case Browser::Chrome: return "Google Chrome";
        case Browser::Firefox: return "Firefox";
        case Browser::Edge: return "Microsoft Edge";
        case Browser::Brave: return "Brave Browser";
    }
    return "";
}

// The spans point at the namespace-scope arrays above, so they stay valid for the whole run.
std::span<const std::string_view> executable_names(Browser browser) {
    switch (browser) {
        case Browser::System: return {};
        case Browser::Chrome: return kChromeNames;
        case Browser::Firefox: return kFirefoxNames;
        case Browser::Edge: return kEdgeNames;
        case Browser::Brave: return kBraveNames;
    }
    return {};
}

std::optional<std::filesystem::path> find_executable_on_path(std::string_view name) {
    // A name holding a slash is refused, so the lookup never resolves a path the caller spelled
    // out.
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    const char* path_env = std::getenv("PATH");
    // An unset PATH finds nothing; no default search path is assumed.
    if (path_env == nullptr) return std::nullopt;
    std::string_view rest(path_env);
    // substr(0, npos) yields the whole remaining text, so the last entry is examined before the
    // loop breaks. Example: "/usr/local/bin::bin:/usr/bin" checks /usr/local/bin/NAME, skips the
    // empty and the relative entries, then checks /usr/bin/NAME.
    while (true) {
        const std::size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        // Empty and relative entries would resolve against the working directory.
        if (!dir.empty() && dir.front() == '/') {
            std::filesystem::path candidate = std::filesystem::path(dir) / name;
            struct stat st {};
            // stat follows symbolic links, so a link to an executable regular file qualifies.
            // access checks execute permission for the real user.
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> app_binary_path(Browser browser) {
    for (std::string_view name : executable_names(browser)) {
        if (auto found = find_executable_on_path(name)) return found;
    }
    return std::nullopt;
}

std::vector<BrowserInfo> detect_browsers() {
    std::vector<BrowserInfo> out;
    out.reserve(kBrowserOrder.size());
    for (Browser b : kBrowserOrder) {
        // System is always reported as installed. It is the only choice without a guaranteed new
        // window, because xdg-open receives no --new-window switch.
        const bool system = b == Browser::System;
        out.push_back(BrowserInfo{b, std::string(display_name(b)), system || app_binary_path(b).has_value(), !system,
                                  kDefaultBrowserLimit});
    }
    return out;
}

kit::json::Ordered browser_availability_json() {
    kit::json::Ordered list = kit::json::Ordered::array();
    // Probes PATH once per browser on each call; nothing is cached.
    for (const BrowserInfo& info : detect_browsers()) list.push_back(info.to_json());
    return list;
}

std::expected<void, std::string> launch_new_window(Browser browser, std::string_view address) {
    std::optional<std::filesystem::path> exe;
    std::vector<std::string> args;
    if (browser == Browser::System) {
        exe = find_executable_on_path(kUriLauncher);
        // A missing xdg-open is reported as a launch failure with ENOENT, not as an uninstalled
        // browser.
        if (!exe) return std::unexpected(launch_failure(browser, ENOENT));
        args = {std::string(address)};
    } else {
        exe = app_binary_path(browser);
        if (!exe) return std::unexpected(std::string(display_name(browser)) + " is not installed.");
        args = {"--new-window", std::string(address)};
    }
    // The address is checked only after the executable is found, so a missing browser is reported
    // ahead of a refused address.
    if (!is_safe_address_argument(address)) return std::unexpected(launch_failure(browser, EINVAL));
    // Browser output is discarded, while xdg-open keeps our standard streams.
    auto pid = spawn(*exe, args, /*discard_output=*/browser != Browser::System);
    if (!pid) return std::unexpected(launch_failure(browser, pid.error()));
    // The function returns as soon as the process has started; the child's exit status is never
    // inspected.
    reap_in_background(*pid);
    return {};
}

std::expected<void, std::string> open_with_uri_launcher(std::string_view uri) {
    const std::optional<std::filesystem::path> exe = find_executable_on_path(kUriLauncher);
    if (!exe) return std::unexpected(os_error_text(ENOENT));
    if (!is_safe_address_argument(uri)) return std::unexpected(os_error_text(EINVAL));
    auto pid = spawn(*exe, {std::string(uri)}, /*discard_output=*/false);
    if (!pid) return std::unexpected(os_error_text(pid.error()));
    reap_in_background(*pid);
    return {};
}

std::expected<FocusOutcome, std::string> focus_existing_group_window(Browser browser, std::string_view address) {
    // Checks run in a fixed order: the System choice, then Firefox, then the focus target. The
    // first one that fails decides the error.
    if (browser == Browser::System) return std::unexpected(std::string("Cannot focus the system default browser."));
    if (browser == Browser::Firefox) {
        return std::unexpected("Focusing a specific group window is supported for Chrome, Edge, and Brave. Use Open for " +
                               std::string(display_name(browser)) + ".");
    }
    // The needle is the monitor target that the configuration derives from the group address. An
    // address without one cannot be focused.
    const std::optional<std::string> needle = config::monitor_target_for_url(address);
    if (!needle) return std::unexpected(std::string("Group URL has no focus target."));
    const std::string_view application = application_name(browser);
    // The application name both tells the runner whom to address and is embedded, quoted, inside
    // the script.
    return run_focus_script(application, focus_script(address, *needle, application));
}

// Backslashes are doubled first, so the backslashes that the second pass adds before quotes are
// not doubled again. Example: a\"b becomes a\\"b, then "a\\\"b".
std::string applescript_string(std::string_view text) {
    std::string doubled;
    doubled.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\\') doubled += "\\\\";
        else doubled += c;
    }
    std::string out = "\"";
    for (char c : doubled) {
        if (c == '"') out += "\\\"";
        else out += c;
    }
    out += '"';
    return out;
}

// Every value enters the script only through applescript_string, so quotes or backslashes in an
// address cannot end a literal.
std::string focus_script(std::string_view group_url, std::string_view needle, std::string_view application) {
    const std::string app = applescript_string(application);
    std::string s;
    s += "set groupUrl to " + applescript_string(group_url) + "\n";
    s += "set needle to " + applescript_string(needle) + "\n";
    s += "tell application \"System Events\"\n";
    // The script asks System Events first. The tell block addressed to the application is reached
    // only while its process exists.
    s += "\tif not (exists process " + app + ") then return \"not_found\"\n";
    s += "end tell\n";
    s += "tell application " + app + "\n";
    s += "\trepeat with w in windows\n";
    // tabIndex counts tabs from 1, because active tab index takes a 1-based position rather than
    // the tab object.
    s += "\t\tset tabIndex to 0\n";
    s += "\t\trepeat with t in tabs of w\n";
    s += "\t\t\tset tabIndex to tabIndex + 1\n";
    s += "\t\t\tset tabUrl to \"\"\n";
    // Reading a tab's URL can fail. The try leaves tabUrl empty, so that tab does not match on the
    // address and the loop goes on.
    s += "\t\t\ttry\n";
    s += "\t\t\t\tset tabUrl to URL of t\n";
    s += "\t\t\tend try\n";
    // A tab matches on exact equality with the group address or on containing the needle. The
    // first match in window and tab order wins.
    s += "\t\t\tif tabUrl is groupUrl or tabUrl contains needle then\n";
    s += "\t\t\t\tset active tab index of w to tabIndex\n";
    s += "\t\t\t\ttry\n";
    // A failure to un-minimise is ignored, so the window is still raised and the application
    // activated.
    s += "\t\t\t\t\tset minimized of w to false\n";
    s += "\t\t\t\tend try\n";
    // Index 1 puts the window in front of the application's other windows, and activate then
    // brings the application forward.
    s += "\t\t\t\tset index of w to 1\n";
    s += "\t\t\t\tactivate\n";
    s += "\t\t\t\treturn \"ok\"\n";
    s += "\t\t\tend if\n";
    s += "\t\tend repeat\n";
    s += "\tend repeat\n";
    s += "end tell\n";
    s += "return \"not_found\"\n";
    return s;
}

}  // namespace launcher
