#include "events/events.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "ai/secrets.hpp"
#include "kit/json.hpp"

namespace events {
namespace {

// The shell's delivery may fail; the event is then dropped and the state is
// not affected either way.
void deliver(platform::EventSink& sink, const char* name, std::string payload) {
    try {
        sink.emit(name, std::move(payload));
    } catch (...) {
    }
}

// Events leave in the order in which their emitters got the AppState lock. The
// payload is taken under the lock, but writing it (a runtime picture can be half
// a megabyte) happens after the lock is released and in parallel, so every
// emitter takes a turn number under the lock and hands its text to the shell
// when the turns before it are done.
class DeliveryTurns {
public:
    // Called with the AppState lock held.
    std::uint64_t take() {
        std::lock_guard lock(mutex_);
        return issued_++;
    }
    // Runs `deliver` in turn; the turn passes on whatever it does.
    template <typename F>
    void in_turn(std::uint64_t turn, F&& deliver) {
        std::unique_lock lock(mutex_);
        turn_done_.wait(lock, [&] { return done_ == turn; });
        lock.unlock();
        try {
            deliver();
        } catch (...) {
        }
        lock.lock();
        ++done_;
        lock.unlock();
        turn_done_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_done_;
    std::uint64_t issued_ = 0;
    std::uint64_t done_ = 0;
};

DeliveryTurns& turns() {
    static DeliveryTurns t;
    return t;
}

}  // namespace

void emit_config_changed(const platform::AppHandle& app, const state::SharedState& shared) {
    auto guard = shared->lock();
    if (!guard) return;
    config::Config copy = (*guard)->config;
    const std::uint64_t turn = turns().take();
    guard->release();
    // The store may block: it is read on the copy, with the lock released.
    ai::refresh_has_secret(app.secrets, copy.ai_providers);
    std::string payload;
    try {
        payload = copy.serialize();
    } catch (...) {
    }
    turns().in_turn(turn, [&] { deliver(app.events, kConfigChanged, std::move(payload)); });
}

void emit_runtime_status(const platform::AppHandle& app, const state::SharedState& shared) {
    auto guard = shared->lock();
    if (!guard) return;
    state::RuntimeSnapshot snapshot = (*guard)->snapshot();
    const std::uint64_t turn = turns().take();
    guard->release();
    std::string payload;
    try {
        payload = snapshot.serialize();
    } catch (...) {
    }
    turns().in_turn(turn, [&] { deliver(app.events, kRuntimeStatus, std::move(payload)); });
}

void emit_api_server_status(const platform::AppHandle& app, const state::SharedState& shared) {
    auto guard = shared->lock();
    if (!guard) return;
    state::ApiServerStatus status = (*guard)->runtime.api_server;
    const std::uint64_t turn = turns().take();
    guard->release();
    turns().in_turn(turn, [&] { deliver(app.events, kApiServerStatus, kit::json::dump(status.to_json())); });
}

}  // namespace events
