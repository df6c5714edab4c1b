/*
 * Numbers each interface event, keeps the latest for HTTP long polls and serves them, with command
 * calls and the built page, on a loopback port. EventLog::emit stores an event under its mutex,
 * wakes the waiting polls and then passes the event on to the next sink outside the lock.
 * TestBridge::start registers the routes, binds the port and runs the accept loop on a thread of
 * its own. Every route but the page checks the token, and /events blocks in EventLog::since. stop
 * closes the log before stopping the server, so no poll is left waiting once the listener is
 * joined.
 */
#include "harness/test_bridge.hpp"

#include <httplib.h>
#include <openssl/crypto.h>

#include "kit/number.hpp"
#include "lib/bridge.hpp"
#include "platform/ids.hpp"

namespace harness {
namespace {

// Requests with a larger body are refused by the server before any handler runs.
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;  // an export's bytes travel as a JSON array
// Each open /events poll holds one worker for up to kLongPoll, so the pool has to leave room for
// /invoke calls alongside the polls.
constexpr std::size_t kThreads = 16;                 // a page holds one long poll and a few calls

void json_answer(httplib::Response& res, int status, const kit::json::Ordered& body) {
    res.status = status;
    res.set_content(kit::json::dump(body), "application/json");
}

void refuse(httplib::Response& res, int status, std::string_view error) {
    kit::json::Ordered body = kit::json::Ordered::object();
    body["error"] = std::string(error);
    json_answer(res, status, body);
}

}  // namespace

// ---- EventLog ---------------------------------------------------------------

void EventLog::emit(std::string_view event, std::string payload_json) {
    {
        std::lock_guard lock(mutex_);
        // last_seq_ starts at 0 and is incremented before use, so the first event is 1. The
        // payload is copied here because the original moves on to next_. Once there are more than
        // kKept entries the oldest is dropped, and a poll asking after a dropped number never sees
        // it.
        entries_.push_back(Entry{++last_seq_, std::string(event), payload_json});
        if (entries_.size() > kKept) entries_.pop_front();
    }
    // The waiting polls are woken only after the lock is released, and next_ is called outside it,
    // so a slow next sink never holds up a poll.
    changed_.notify_all();
    next_.emit(event, std::move(payload_json));
}

kit::json::Ordered EventLog::since(std::uint64_t after, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // This returns early when closed or when something newer than `after` exists, and otherwise
    // returns after `wait` with an empty list. For example, with entries 1 to 7 kept and after=5,
    // the answer lists 6 and 7.
    changed_.wait_for(lock, wait, [&] { return closed_ || last_seq_ > after; });
    kit::json::Ordered list = kit::json::Ordered::array();
    for (const Entry& e : entries_) {
        if (e.seq <= after) continue;
        kit::json::Ordered item = kit::json::Ordered::object();
        item["seq"] = e.seq;
        item["event"] = e.event;
        // A payload that does not parse is kept as a JSON string instead of being dropped.
        item["payload"] = kit::json::parse_lenient(e.payload_json).value_or(kit::json::Ordered(e.payload_json));
        list.push_back(std::move(item));
    }
    kit::json::Ordered answer = kit::json::Ordered::object();
    answer["events"] = std::move(list);
    return answer;
}

// Once closed_ is set, every current and later wait in since() returns at once.
void EventLog::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

// ---- TestBridge -------------------------------------------------------------

TestBridge::TestBridge(EventLog& events, std::string token)
    : events_(events), token_(std::move(token)), server_(std::make_unique<httplib::Server>()) {}

// Stopping is needed here because the listener thread uses this object through `self`.
TestBridge::~TestBridge() { stop(); }

std::expected<std::unique_ptr<TestBridge>, std::string> TestBridge::start(std::uint16_t port,
                                                                          lib::Dispatcher& dispatcher,
                                                                          EventLog& events,
                                                                          const webassets::Table& page) {
    std::unique_ptr<TestBridge> bridge(new TestBridge(events, platform::random_hex(16)));
    httplib::Server& server = *bridge->server_;
    server.set_tcp_nodelay(true);
    server.set_payload_max_length(kMaxBody);
    server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    // One listener per port: no SO_REUSEPORT.
    server.set_socket_options([](socket_t fd) {
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });

    // The handlers hold a raw pointer. It stays valid because stop() joins the listener before the
    // bridge and its server are destroyed.
    TestBridge* self = bridge.get();
    auto authorised = [self](const httplib::Request& req, httplib::Response& res) {
        const std::string given = req.get_header_value("X-Bridge-Token");
        // The lengths are compared first, then the bytes are compared with CRYPTO_memcmp, so the
        // time taken does not depend on how many leading characters match.
        if (given.size() == self->token_.size() &&
            CRYPTO_memcmp(given.data(), self->token_.data(), given.size()) == 0) {
            return true;
        }
        refuse(res, 401, "unauthorized");
        return false;
    };
    // `dispatcher` is captured by reference, so it must outlive every request. main stops the
    // bridge before it resets the app.
    server.Post("/invoke", [authorised, &dispatcher](const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req, res)) return;
        auto call = lib::bridge::parse_message(req.body);
        // A body that does not parse becomes an error result and is answered in the same reply
        // shape as a failed command.
        lib::CommandResult result = call ? dispatcher.call(std::move(call->command), std::move(call->args),
                                                           std::move(call->repeated_keys))
                                         : lib::CommandResult(std::unexpected(call.error()));
        // The status stays at the default 200 even for a failed command; the failure is carried in
        // the body.
        res.set_content(lib::bridge::encode_reply(result), "application/json");
    });
    server.Get("/events", [authorised, self](const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req, res)) return;
        // When `after` is absent it stays 0, which asks for every kept event.
        std::uint64_t after = 0;
        if (req.has_param("after")) {
            auto n = kit::number::parse_plus_decimal_u64(req.get_param_value("after"));
            if (!n) return refuse(res, 400, "after must be a whole number");
            after = *n;
        }
        json_answer(res, 200, self->events_.since(after, kLongPoll));
    });
    // This GET pattern matches every path. Because it is registered after /events, that route is
    // matched first. Each page response gets a fresh style nonce.
    server.Get(".*", [&page](const httplib::Request& req, httplib::Response& res) {
        webassets::Response file = webassets::serve(page, req.path, webassets::new_style_nonce());
        res.status = file.status;
        if (!file.content_security_policy.empty()) {
            res.set_header("Content-Security-Policy", file.content_security_policy);
        }
        res.set_content(std::move(file.body), file.content_type);
    });

    // bind_to_any_port returns the chosen port or -1. For a fixed port, success maps to that port
    // and failure to -1, so bound <= 0 covers every failure.
    const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) return std::unexpected("The test bridge could not listen on 127.0.0.1:" + std::to_string(port) + ".");
    bridge->port_ = static_cast<std::uint16_t>(bound);
    // listen_after_bind blocks, accepting connections until server_->stop().
    bridge->listener_ = std::thread([self] { self->server_->listen_after_bind(); });
    return bridge;
}

std::string TestBridge::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

kit::json::Ordered TestBridge::description() const {
    kit::json::Ordered d = kit::json::Ordered::object();
    d["url"] = url();
    d["token"] = token_;
    return d;
}

// Closing the log first wakes the handlers blocked in since(), so the server's stop and the join
// do not wait out a 25 s poll. A second call, from the destructor, finds the listener already
// joined.
void TestBridge::stop() {
    events_.close();
    if (server_) server_->stop();
    if (listener_.joinable()) listener_.join();
}

}  // namespace harness
