#pragma once
// The three interface events. Each emitter takes the AppState lock itself
// (callers release theirs first), builds the payload under it, hands it to the
// shell and releases the lock; a poisoned lock sends nothing.
#include <cstdint>
#include <string>

#include "platform/app_handle.hpp"
#include "state/app_state.hpp"

namespace events {

inline constexpr const char* kConfigChanged = "config-changed";
inline constexpr const char* kRuntimeStatus = "runtime-status";
inline constexpr const char* kApiServerStatus = "api-server-status";

// "config-changed": the whole settings record, each provider's hasSecret read
// afresh from the credential store after the lock is released.
void emit_config_changed(const platform::AppHandle& app, const state::SharedState& shared);
// "runtime-status": a fresh RuntimeSnapshot.
void emit_runtime_status(const platform::AppHandle& app, const state::SharedState& shared);
// "runtime-status" taken by a caller that holds the AppState lock, so that it
// shows exactly what that hold recorded and leaves in that hold's order; sent
// by emit() once the lock is released. One that is never sent passes its turn
// when it ends.
class RuntimeStatusPicture {
public:
    explicit RuntimeStatusPicture(const state::AppState& app);  // under the lock
    ~RuntimeStatusPicture();
    RuntimeStatusPicture(const RuntimeStatusPicture&) = delete;
    RuntimeStatusPicture& operator=(const RuntimeStatusPicture&) = delete;

    void emit(const platform::AppHandle& app);  // after the lock, once

private:
    state::RuntimeSnapshot snapshot_;
    std::uint64_t turn_;
    bool passed_ = false;
};
// "api-server-status": the ApiServerStatus.
void emit_api_server_status(const platform::AppHandle& app, const state::SharedState& shared);

}  // namespace events
