#include "events/events.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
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
// emitter takes a turn number under the lock and its event is handed to the
// shell when the turns before it are done. Whichever emitter finds the next
// turn's event ready hands it over, and those after it that are ready too,
// waking only their emitters: the order never waits for a sleeping emitter to
// wake up and take its turn. Each emitter returns once its own event is handed over.
class DeliveryTurns {
public:
    // Called with the AppState lock held, which orders the turns.
    std::uint64_t take() { return issued_.fetch_add(1, std::memory_order_relaxed); }

    // Runs `deliver` in turn, on this thread or another emitter's, and returns
    // when it has run; the turn passes on whatever it does.
    void in_turn(std::uint64_t turn, const std::function<void()>& deliver) {
        Waiting me;
        me.deliver = &deliver;
        std::unique_lock lock(mutex_);
        ready_.emplace(turn, &me);
        if (!delivering_) {
            delivering_ = true;
            for (auto next = ready_.find(done_); next != ready_.end(); next = ready_.find(done_)) {
                Waiting* waiting = next->second;
                ready_.erase(next);
                lock.unlock();
                try {
                    (*waiting->deliver)();
                } catch (...) {
                }
                lock.lock();
                ++done_;
                // Its emitter cannot return (and drop `waiting`) before this lock is released.
                waiting->delivered = true;
                waiting->wake.notify_one();
            }
            delivering_ = false;
        }
        me.wake.wait(lock, [&] { return me.delivered; });
    }

private:
    struct Waiting {
        const std::function<void()>* deliver = nullptr;
        std::condition_variable wake;
        bool delivered = false;
    };

    std::atomic<std::uint64_t> issued_{0};
    std::mutex mutex_;
    std::uint64_t done_ = 0;
    bool delivering_ = false;
    // Events whose turn has not come yet, by turn; each lives on its emitter's
    // stack until it has run.
    std::map<std::uint64_t, Waiting*> ready_;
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

RuntimeStatusPicture::RuntimeStatusPicture(const state::AppState& app)
    : snapshot_(app.snapshot()), turn_(turns().take()) {}

RuntimeStatusPicture::~RuntimeStatusPicture() {
    if (!passed_) turns().in_turn(turn_, [] {});
}

void RuntimeStatusPicture::emit(const platform::AppHandle& app) {
    if (passed_) return;
    passed_ = true;
    std::string payload;
    try {
        payload = snapshot_.serialize();
    } catch (...) {
    }
    turns().in_turn(turn_, [&] { deliver(app.events, kRuntimeStatus, std::move(payload)); });
}

void emit_runtime_status(const platform::AppHandle& app, const state::SharedState& shared) {
    auto guard = shared->lock();
    if (!guard) return;
    RuntimeStatusPicture picture(**guard);
    guard->release();
    picture.emit(app);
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
