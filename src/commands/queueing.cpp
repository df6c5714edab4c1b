/*
 * Both commands take the shared application state's lock, queue a command into that state and copy
 * its snapshot as JSON while still holding the lock. Only after the lock is released do they emit
 * the runtime status and answer with that snapshot. A term command of kind "start_monitoring"
 * needs a target. When that target maps to a slot, a standby slot is refused, and the slot's
 * window is launched unless it already reports or was just launched. Any error from the lock, the
 * launch or the queueing is answered as it is, and then no status is emitted.
 */
#include "commands/queueing.hpp"

#include "commands/windows.hpp"
#include "events/events.hpp"

namespace commands {

Result queue_term_command(const platform::AppHandle& app, const state::SharedState& shared, const std::string& kind,
                          const std::string& value, const std::optional<std::string>& target) {
    kit::json::Ordered snapshot;
    {
        // The guard lives only inside this block, so the status event below is sent after the lock
        // is released.
        auto guard = shared->lock();
        if (!guard) return std::unexpected(guard.error());
        state::AppState& s = **guard;
        if (kind == "start_monitoring") {
            if (!target) return std::unexpected(std::string("Target group is required."));
            // A target with no slot skips the window checks and goes straight to queueing.
            if (std::optional<std::uint8_t> slot = s.slot_for_target(*target)) {
                if (s.current_slot_status(*slot) == state::SlotStatus::Standby)
                    return std::unexpected("Window " + std::to_string(*slot) +
                                           " is on standby \u2014 activate it first.");
                // Monitoring needs an open window: open it unless it is already
                // reporting or was opened moments ago. A launch stays done even
                // when the command is then refused.
                if (!s.slot_has_fresh_heartbeat(*slot) && !s.slot_has_recent_launch(*slot)) {
                    if (auto launched = launch_and_record(s, *slot); !launched)
                        return std::unexpected(launched.error());
                }
            }
        }
        if (auto queued = s.queue_command(kind, value, target); !queued) return std::unexpected(queued.error());
        // Taken under the same lock as the queueing, so no other change can come between the two.
        snapshot = s.snapshot().to_json();
    }
    events::emit_runtime_status(app, shared);
    return snapshot;
}

Result queue_extension_command(const platform::AppHandle& app, const state::SharedState& shared,
                               const std::string& instance_id, const std::string& kind, const std::string& value) {
    kit::json::Ordered snapshot;
    {
        // Same order as above: lock, queue, snapshot, release, then emit; a failed lock or queue
        // answers without emitting.
        auto guard = shared->lock();
        if (!guard) return std::unexpected(guard.error());
        if (auto queued = (*guard)->queue_instance_command(instance_id, kind, value); !queued)
            return std::unexpected(queued.error());
        snapshot = (*guard)->snapshot().to_json();
    }
    events::emit_runtime_status(app, shared);
    return snapshot;
}

}  // namespace commands
