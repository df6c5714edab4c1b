#pragma once
// Where interface events go: the web view bridge in the app, stdout lines in the
// harness, a recorder in tests.
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

class EventSink {
public:
    virtual ~EventSink() = default;
    // `payload_json` is the compact JSON text of the event's payload.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
};

class NullEventSink final : public EventSink {
public:
    void emit(std::string_view, std::string) override {}
};

// Keeps every event in order; thread-safe.
class RecordingEventSink final : public EventSink {
public:
    void emit(std::string_view event, std::string payload_json) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), std::move(payload_json));
    }
    std::vector<std::pair<std::string, std::string>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> names() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& e : events_) out.push_back(e.first);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace platform
