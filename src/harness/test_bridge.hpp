#pragma once
// The harness's test bridge: a loopback HTTP endpoint that lets the built page,
// opened in an ordinary browser, call the real dispatcher and hear its events.
// A test tool only: the desktop app carries no such endpoint.
//
//   GET /, GET /<file>          the built page's files, as the app serves them
//   POST /invoke                {"cmd": NAME, "args": {...}} -> {"ok": true, "value": V} | {"ok": false, "error": E}
//   GET /events?after=N         {"events": [{"seq": S, "event": NAME, "payload": P}, ...]}: every event
//                               numbered above N, waiting up to 25 s for the first one
//
// /invoke and /events need the header X-Bridge-Token with the run's token (else 401).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "kit/json.hpp"
#include "lib/dispatcher.hpp"
#include "platform/event_sink.hpp"
#include "webassets/assets.hpp"

namespace httplib {
class Server;
}

namespace harness {

// Numbers every interface event (1, 2, … in emission order), keeps the latest
// ones for the page's long polls and hands each on to `next`.
class EventLog final : public platform::EventSink {
public:
    static constexpr std::size_t kKept = 10000;

    explicit EventLog(platform::EventSink& next) : next_(next) {}
    void emit(std::string_view event, std::string payload_json) override;

    // {"events": [...]} with the kept events numbered above `after`; waits up
    // to `wait` for one when there is none yet (or until closed).
    kit::json::Ordered since(std::uint64_t after, std::chrono::milliseconds wait);
    // Wakes every waiting poll: it answers what it has.
    void close();

private:
    struct Entry {
        std::uint64_t seq;
        std::string event;
        std::string payload_json;
    };
    platform::EventSink& next_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Entry> entries_;
    std::uint64_t last_seq_ = 0;
    bool closed_ = false;
};

class TestBridge {
public:
    static constexpr std::chrono::seconds kLongPoll{25};

    // Listens on 127.0.0.1:`port` (0: any free port) with a fresh random token.
    static std::expected<std::unique_ptr<TestBridge>, std::string> start(std::uint16_t port,
                                                                         lib::Dispatcher& dispatcher, EventLog& events,
                                                                         const webassets::Table& page);
    ~TestBridge();
    TestBridge(const TestBridge&) = delete;
    TestBridge& operator=(const TestBridge&) = delete;

    // "http://127.0.0.1:PORT"
    std::string url() const;
    const std::string& token() const { return token_; }
    // {"url": ..., "token": ...}, as the harness's ready line carries it.
    kit::json::Ordered description() const;
    // Ends the waiting polls and stops listening; later requests are refused.
    void stop();

private:
    TestBridge(EventLog& events, std::string token);
    void route();

    EventLog& events_;
    std::string token_;
    std::uint16_t port_ = 0;
    std::unique_ptr<httplib::Server> server_;
    std::thread listener_;
};

}  // namespace harness
