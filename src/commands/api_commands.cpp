#include "commands/api_commands.hpp"

#include <optional>
#include <utility>

#include "config/config.hpp"
#include "events/events.hpp"
#include "platform/ids.hpp"

namespace commands {
namespace {

// Takes the running server out of the slot and stops it; the slot's lock only.
std::expected<void, std::string> stop_running_server(server::ServerSlot& slot) {
    auto guard = slot.handle.lock();
    if (!guard) return std::unexpected(guard.error());
    std::optional<server::ServerHandle>& handle = **guard;
    if (handle) handle->shutdown();
    handle.reset();
    return {};
}

// Keeps a started server in the slot (taken inside the AppState lock by the callers).
void keep_in_slot(server::ServerSlot& slot, server::ServerHandle handle) {
    if (auto guard = slot.handle.lock()) **guard = std::move(handle);
}

Result settings_copy(const state::SharedState& shared) {
    auto guard = shared->lock();
    if (!guard) return std::unexpected(guard.error());
    return (*guard)->config.to_json();
}

}  // namespace

Result approve_pairing(const platform::AppHandle& app, const state::SharedState& shared, const std::string& id) {
    kit::json::Ordered snapshot;
    {
        auto guard = shared->lock();
        if (!guard) return std::unexpected(guard.error());
        if (auto approved = (*guard)->approve_pairing(id); !approved) return std::unexpected(approved.error());
        snapshot = (*guard)->snapshot().to_json();
    }
    events::emit_runtime_status(app, shared);
    return snapshot;
}

Result deny_pairing(const platform::AppHandle& app, const state::SharedState& shared, const std::string& id) {
    kit::json::Ordered snapshot;
    {
        auto guard = shared->lock();
        if (!guard) return std::unexpected(guard.error());
        auto& pending = (*guard)->runtime.pending_pairing;
        if (pending && pending->id == id) pending.reset();
        snapshot = (*guard)->snapshot().to_json();
    }
    events::emit_runtime_status(app, shared);
    return snapshot;
}

Result regenerate_token(const platform::AppHandle& app, const state::SharedState& shared) {
    kit::json::Ordered settings;
    {
        auto guard = shared->lock();
        if (!guard) return std::unexpected(guard.error());
        auto changed = (*guard)->change_settings([](state::AppState& s) -> std::expected<void, std::string> {
            s.config.pairing_token = platform::new_id("");
            s.config.token_created_at = config::now_ms();
            return {};
        });
        if (!changed) return std::unexpected(changed.error());
        settings = (*guard)->config.to_json();
    }
    events::emit_config_changed(app, shared);
    return settings;
}

namespace {

// Records a (re)start in the state as the setup step does. A started server goes
// into the slot, and the status records it whatever the save does. Its port
// goes into the settings (saved when it differs from `apiPort`, or always when
// the user chose a new port) all or nothing: a failed save leaves `apiPort` as
// it was and answers the save's error. A failed start is recorded with the port
// that was asked for.
std::expected<void, std::string> record_start(const server::Context& ctx, server::ServerSlot& slot,
                                              std::expected<server::ServerStart, std::string> started,
                                              std::uint16_t requested, bool save_always) {
    auto guard = ctx.shared->lock();
    if (!guard) {
        if (started) keep_in_slot(slot, std::move(started->handle));
        return std::unexpected(guard.error());
    }
    state::AppState& s = **guard;
    if (!started) {
        s.runtime.api_server = state::ApiServerStatus{false, requested, started.error()};
        return {};
    }
    const std::uint16_t bound = started->port;
    keep_in_slot(slot, std::move(started->handle));
    std::expected<void, std::string> saved;
    if (save_always || bound != s.config.api_port) {
        saved = s.change_settings([bound](state::AppState& st) -> std::expected<void, std::string> {
            st.config.api_port = bound;
            return {};
        });
    }
    // Set after the settings change, which puts the runtime records back when its save fails.
    s.runtime.api_server = state::ApiServerStatus{true, bound, std::nullopt};
    return saved;
}

}  // namespace

// The status event follows every (re)start; a failed save is then answered.
Result set_api_port(const server::Context& ctx, server::ServerSlot& slot, std::uint16_t port) {
    if (port < 1024) return std::unexpected(std::string("Pick a port of 1024 or higher."));
    if (auto stopped = stop_running_server(slot); !stopped) return std::unexpected(stopped.error());
    auto recorded = record_start(ctx, slot, server::start_with_fallback(ctx, port), port, /*save_always=*/true);
    events::emit_api_server_status(ctx.app, ctx.shared);
    if (!recorded) return std::unexpected(recorded.error());
    events::emit_config_changed(ctx.app, ctx.shared);
    return settings_copy(ctx.shared);
}

Result restart_api_server(const server::Context& ctx, server::ServerSlot& slot) {
    std::uint16_t configured = 0;
    {
        auto guard = ctx.shared->lock();
        if (!guard) return std::unexpected(guard.error());
        configured = (*guard)->config.api_port;
    }
    if (auto stopped = stop_running_server(slot); !stopped) return std::unexpected(stopped.error());
    auto recorded =
        record_start(ctx, slot, server::start_with_fallback(ctx, configured), configured, /*save_always=*/false);
    events::emit_api_server_status(ctx.app, ctx.shared);
    if (!recorded) return std::unexpected(recorded.error());
    return kit::json::Ordered(nullptr);
}

}  // namespace commands
