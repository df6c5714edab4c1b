/*
 * Desktop commands that act on window slots: launching or focusing a slot's group, opening every
 * unopened slot in turn, faking a heartbeat, and opening an https link. Most bodies lock the
 * shared AppState, act on it through launch_and_record or queue_command, take a snapshot to
 * answer, release the lock and then emit the runtime status. open_slots instead takes the lock
 * once per step, and guards its whole run with the workspace-restore flag.
 */
#include "commands/windows.hpp"

#include <thread>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "events/events.hpp"
#include "kit/text.hpp"
#include "launcher/launcher.hpp"

namespace commands {
namespace {

using kit::json::Ordered;

std::string no_group_message(std::uint8_t slot) {
    return "No group assigned to window " + std::to_string(slot) + ".";
}

Ordered slot_numbers(const std::vector<std::uint8_t>& slots) {
    Ordered list = Ordered::array();
    for (auto n : slots) list.push_back(n);
    return list;
}

// Clears the workspace-restore flag on every way out of a run. A poisoned lock
// leaves it set: the state is no longer trusted.
class WorkspaceOpenGuard {
public:
    explicit WorkspaceOpenGuard(state::SharedState shared) : shared_(std::move(shared)) {}
    ~WorkspaceOpenGuard() {
        // Takes the lock itself, so it must be destroyed only after any guard of the same state in
        // the calling scope has been released.
        if (auto guard = shared_->lock()) (*guard)->runtime.workspace_restore_running = false;
    }
    WorkspaceOpenGuard(const WorkspaceOpenGuard&) = delete;
    WorkspaceOpenGuard& operator=(const WorkspaceOpenGuard&) = delete;

private:
    state::SharedState shared_;
};

}  // namespace

// Runs with the caller holding the AppState lock, so launcher calls happen under it. Answers true
// when an open window of the group was focused and false when a new one was launched; a failed or
// non-Focused focus attempt falls through to launching.
std::expected<bool, std::string> launch_and_record(state::AppState& s, std::uint8_t slot) {
    const config::SlotAssign* assign = s.config.find_slot(slot);
    if (!assign) return std::unexpected(no_group_message(slot));
    if (assign->standby)
        return std::unexpected("Window " + std::to_string(slot) + " is on standby \u2014 activate it first.");
    const config::Group* group = s.config.find_group(assign->group_id);
    if (!group) return std::unexpected(std::string("Group not found."));

    // A group without a browser is treated as Chrome, here and in focus_slot.
    const config::Browser browser = group->browser.value_or(config::Browser::Chrome);
    bool focused = false;
    auto outcome = launcher::focus_existing_group_window(browser, group->url);
    if (outcome && *outcome == launcher::FocusOutcome::Focused) {
        focused = true;
    } else if (auto launched = launcher::launch_new_window(browser, group->url); !launched) {
        return std::unexpected(launched.error());
    }
    // Recorded for either outcome with the time and the browser used, replacing any earlier launch
    // of the slot.
    s.runtime.slot_launches.insert_or_assign(slot, state::SlotLaunch{config::now_ms(), browser});
    return focused;
}

Result launch_slot(const platform::AppHandle& app, const state::SharedState& shared, std::uint8_t slot) {
    Ordered snapshot;
    {
        auto guard = shared->lock();
        if (!guard) return std::unexpected(guard.error());
        if (auto launched = launch_and_record(**guard, slot); !launched) return std::unexpected(launched.error());
        snapshot = (*guard)->snapshot().to_json();
    }
    // Emitted after the guard's block ends, with the lock released.
    events::emit_runtime_status(app, shared);
    return snapshot;
}

Result focus_slot(const platform::AppHandle& app, const state::SharedState& shared, std::uint8_t slot) {
    Ordered snapshot;
    {
        auto guard = shared->lock();
        if (!guard) return std::unexpected(guard.error());
        state::AppState& s = **guard;
        const config::Group* group = s.config.group_in_slot(slot);
        if (!group) return std::unexpected(no_group_message(slot));
        const config::Browser browser = group->browser.value_or(config::Browser::Chrome);
        // Rejected before any command is queued.
        if (browser == config::Browser::System)
            return std::unexpected(std::string("Cannot focus the system default browser."));

        // No browser's windows can be raised from here: the paired extension in
        // the group's browser brings its window forward when it claims this.
        std::optional<std::string> target = config::monitor_target_for_url(group->url);
        if (!target) return std::unexpected(std::string("Group URL has no monitor target to focus."));
        // Queued with an empty second argument and the monitor target; a failed queue answers its
        // error, and nothing is emitted.
        if (auto queued = s.queue_command("focus_window", "", target); !queued) return std::unexpected(queued.error());
        snapshot = s.snapshot().to_json();
    }
    events::emit_runtime_status(app, shared);
    return snapshot;
}

Result open_slots(const platform::AppHandle& app, const state::SharedState& shared, std::chrono::milliseconds pause) {
    // Held in an optional so it can be created under the first lock and reset before the final
    // emit; from its creation on, every return clears the flag.
    std::optional<WorkspaceOpenGuard> run_guard;
    {
        auto guard = shared->lock();
        if (!guard) return std::unexpected(guard.error());
        // The check and the set happen under one lock, so a second concurrent call sees the flag
        // and is refused.
        if ((*guard)->runtime.workspace_restore_running)
            return std::unexpected(std::string("Workspace restore is already running."));
        (*guard)->runtime.workspace_restore_running = true;
        run_guard.emplace(shared);
    }

    std::vector<std::uint8_t> skipped_active;
    std::vector<std::uint8_t> work;
    {
        auto guard = shared->lock();
        // Locals unwind innermost first, so this guard is released before run_guard's destructor
        // takes the lock again; the same holds for returns inside the loop.
        if (!guard) return std::unexpected(guard.error());
        const state::RuntimeSnapshot snap = (*guard)->snapshot();
        for (const auto& view : snap.slots) {
            // Only non-standby slots whose source kind is telegram take part: active ones are
            // reported as skipped, never-opened ones become work, and any other status is left out
            // of the report.
            if (view.standby || view.source_kind != "telegram") continue;
            if (view.status == "active") skipped_active.push_back(view.slot);
            else if (view.status == "never_opened") work.push_back(view.slot);
        }
    }

    std::vector<std::uint8_t> launched;
    std::vector<std::uint8_t> focused_existing;
    Ordered errors = Ordered::array();
    for (std::size_t i = 0; i < work.size(); ++i) {
        // The pause comes between launches, not before the first, so work of 3 slots sleeps twice.
        // No lock is held while sleeping, because each iteration takes its own guard after the
        // sleep.
        if (i > 0) std::this_thread::sleep_for(pause);
        auto guard = shared->lock();
        if (!guard) return std::unexpected(guard.error());
        const std::uint8_t slot = work[i];
        // The slot may have come alive or been launched during the pause.
        if ((*guard)->current_slot_status(slot) != state::SlotStatus::NeverOpened) continue;
        auto outcome = launch_and_record(**guard, slot);
        // A failed slot is listed with its error, and the run goes on with the next slot.
        if (!outcome) {
            Ordered error = Ordered::object();
            error["slot"] = slot;
            error["error"] = outcome.error();
            errors.push_back(std::move(error));
        } else if (*outcome) {
            focused_existing.push_back(slot);
        } else {
            launched.push_back(slot);
        }
    }

    Ordered report = Ordered::object();
    report["launched"] = slot_numbers(launched);
    report["focusedExisting"] = slot_numbers(focused_existing);
    report["skippedActive"] = slot_numbers(skipped_active);
    report["errors"] = std::move(errors);
    // Cleared before emitting, so the flag is already false when the status goes out.
    run_guard.reset();
    events::emit_runtime_status(app, shared);
    return report;
}

Result simulate_heartbeat(const platform::AppHandle& app, const state::SharedState& shared, std::uint8_t slot) {
    Ordered snapshot;
    {
        auto guard = shared->lock();
        if (!guard) return std::unexpected(guard.error());
        state::AppState& s = **guard;
        const config::Group* group = s.config.group_in_slot(slot);
        if (!group) return std::unexpected(no_group_message(slot));
        state::WindowReport report;
        report.group_url = group->url;
        // Recorded through the same path as a real heartbeat, marked simulated and active.
        report.source = "simulated";
        report.status = "active";
        report.message = "Simulated heartbeat (dev).";
        s.record_heartbeat_with_scope(slot, std::move(report));
        snapshot = s.snapshot().to_json();
    }
    events::emit_runtime_status(app, shared);
    return snapshot;
}

Result open_external(const std::string& url) {
    // Repaired to valid UTF-8 and trimmed before the scheme check, so surrounding spaces do not
    // reject a link.
    const std::string address = kit::text::trim(kit::text::to_valid_utf8(url));
    if (address.size() < 8 || !address.starts_with("https://"))
        return std::unexpected(std::string("Only https links can be opened."));
    if (auto opened = launcher::open_with_uri_launcher(address); !opened)
        return std::unexpected("Failed to open link: " + opened.error());
    // Success answers JSON null.
    return Ordered(nullptr);
}

}  // namespace commands
