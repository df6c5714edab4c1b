// The extension API's transport: HTTP/1.1 on 127.0.0.1 over Boost.Beast.
//
// One I/O thread per server owns the listening socket and every connection's
// reads, writes and deadlines; each complete request is handed to a request
// thread (an idle one, else a new one) that runs the request handler, so a long
// poll or a wait for the state lock never holds up another request. While it is
// served, the request's thread alone touches the connection: it takes a body
// that came with the head and sends the answer as far as the socket takes it
// at once, and hands the rest back to the I/O thread. Local
// programs cannot lock the extension out:
//  - a request head must end within a deadline from its first byte, each of its
//    lines and the whole head are capped (431 past them);
//  - framing that two readers could read differently (two lengths, a transfer
//    coding with a length, a coding that does not end in chunked) is refused
//    with 400 and the connection closed;
//  - at the connection cap, the connection that has waited longest without a
//    complete request (its head, or the body its route is reading) or idle
//    between requests is closed to make room; requests being served, long
//    polls included, are never closed for it;
//  - a body is read only when its route asks for it, capped and within a deadline.
// The listening socket binds with SO_REUSEADDR only, so a port in use is detected.
#include "server/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

// Asio's scheduler trips GCC's null-dereference analysis once inlined here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

#include "config/config.hpp"
#include "kit/text.hpp"

namespace server {
namespace detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kIdleTimeout = 5s;    // for the first byte of a request, on a new or a kept-alive connection
constexpr auto kHeadDeadline = 5s;   // from a head's first byte to its end, however it trickles in
constexpr auto kBodyDeadline = 10s;  // for the body a route reads
constexpr auto kWriteDeadline = 5s;
constexpr auto kLingerTime = 1s;  // unread input drained after the last answer, so the answer is not lost to a reset
constexpr auto kAcceptRetry = 50ms;
constexpr auto kIdleWorkerLife = 10s;  // a request thread waits this long for another request before ending
// At the cap, a connection is closed to make room only once it has waited this
// long: however fast newcomers arrive, a client has this long to send its
// request after connecting or between two requests. Newcomers wait in the
// listening socket's queue meanwhile.
constexpr auto kMinWait = 250ms;
constexpr std::size_t kMaxLineBytes = 8 * 1024;
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// Large enough that a report usually arrives with its head in one read.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kKeepAliveMaxRequests = 100;
// The most a route reads of a body: one byte past the largest body accepted.
constexpr std::size_t kBodyCap = kMaxBodyBytes + 1;

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

std::string os_error_text(int err) {
    return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// A request body kept up to kBodyCap bytes; a longer one stops the read there.
struct CappedBody {
    struct value_type {
        std::string bytes;
    };

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
            ec = {};
            std::size_t taken = 0;
            for (const auto piece : beast::buffers_range_ref(buffers)) {
                const std::size_t n = std::min(piece.size(), kBodyCap - body_.bytes.size());
                body_.bytes.append(static_cast<const char*>(piece.data()), n);
                taken += n;
                if (n < piece.size()) {
                    ec = http::error::body_limit;
                    break;
                }
            }
            return taken;
        }

        void finish(beast::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

using Parser = http::request_parser<CappedBody>;
using Answer = http::response<http::string_body>;

bool is_parse_error(const beast::error_code& ec) {
    if (ec.category() != beast::error_code(http::error::bad_method).category()) return false;
    return ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::short_read;
}

bool is_served_method(std::string_view method) {
    static constexpr std::array<std::string_view, 9> kMethods = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                                  "CONNECT", "OPTIONS", "TRACE", "PATCH"};
    return std::find(kMethods.begin(), kMethods.end(), method) != kMethods.end();
}

// A request line or header field longer than a line may be.
bool has_overlong_line(const http::request_header<>& head) {
    if (head.method_string().size() + head.target().size() + sizeof(" HTTP/1.1") > kMaxLineBytes) return true;
    return std::any_of(head.begin(), head.end(), [](const auto& field) {
        return field.name_string().size() + field.value().size() + 2 > kMaxLineBytes;
    });
}

// Framing that another reader of the same bytes could take differently. (Two
// different lengths and a length after chunked are refused by the parser.)
bool has_ambiguous_framing(const http::request_header<>& head, bool chunked) {
    if (head.count(http::field::transfer_encoding) == 0) return false;
    return head.count(http::field::content_length) > 0 || !chunked;
}

std::string trim_blanks(std::string_view v) {
    const auto first = v.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = v.find_last_not_of(" \t");
    return std::string(v.substr(first, last - first + 1));
}

// The threads that handle requests. A request goes to an idle thread, or to a
// new one when none is idle, so it never waits for another request (a long
// poll holds its thread for as long as it waits); a thread that stays idle for
// a while ends.
class Workers final : public std::enable_shared_from_this<Workers> {
public:
    // False when no thread could be started for the task.
    bool run(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            if (idle_ > tasks_.size()) {
                tasks_.push_back(std::move(task));
                wake_.notify_one();
                return true;
            }
        }
        try {
            std::thread([self = shared_from_this(), first = std::move(task)]() mutable {
                first();
                first = nullptr;  // lets go of what the task held before idling
                self->work();
            }).detach();
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }

    // Idle threads end now, busy ones once their request is done.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        while (true) {
            ++idle_;
            wake_.wait_for(lock, kIdleWorkerLife, [this] { return !tasks_.empty() || stopping_; });
            --idle_;
            if (tasks_.empty()) return;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace

class Connection;

class HttpServer final : public std::enable_shared_from_this<HttpServer> {
public:
    explicit HttpServer(Context ctx) : ctx_(std::move(ctx)) {}

    std::expected<std::uint16_t, std::string> bind_loopback(std::uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return std::unexpected(os_error_text(errno));
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            const int err = errno;
            ::close(fd);
            return std::unexpected(os_error_text(err));
        }
        beast::error_code ec;
        acceptor_.assign(tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            return std::unexpected(os_error_text(ec.value()));
        }
        return ntohs(addr.sin_port);
    }

    // The I/O thread: serves until the server is stopped and its last connection has ended.
    void run() {
        wait_for_connection();
        while (true) {
            try {
                io_.run();
                return;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "local API: %s\n", e.what());
            }
        }
    }

    // Stops accepting and ends every connection that is not being served; the
    // port is free when this returns. Requests being served finish on their own.
    void stop() {
        if (stop_requested_.exchange(true)) return;
        auto done = std::make_shared<std::promise<void>>();
        auto stopped = done->get_future();
        asio::post(io_, [this, done] {
            stopping_ = true;
            beast::error_code ec;
            acceptor_.close(ec);
            paused_ = false;
            retry_.cancel();
            close_waiting();
            workers_->stop();
            done->set_value();
        });
        stopped.wait();
    }

    const Context& context() const { return ctx_; }
    asio::io_context& io() { return io_; }
    Workers& workers() { return *workers_; }
    bool stopping() const { return stopping_; }
    bool stop_requested() const { return stop_requested_.load(); }

    // Bookkeeping of the I/O thread: a connection joins the waiting list when it
    // starts waiting for a request head (or for the body its route reads) and
    // leaves it once that is complete.
    struct Waiting {
        Connection* connection;
        std::chrono::steady_clock::time_point since;
    };
    using WaitingList = std::list<Waiting>;
    WaitingList::iterator join_waiting(Connection* c) {
        return waiting_.insert(waiting_.end(), Waiting{c, std::chrono::steady_clock::now()});
    }
    void leave_waiting(WaitingList::iterator at) { waiting_.erase(at); }
    void connection_closed() {
        --open_;
        if (paused_) resume_accepting();
    }

private:
    void wait_for_connection() {
        acceptor_.async_wait(tcp::acceptor::wait_read, [self = shared_from_this()](const beast::error_code& ec) {
            if (self->stopping_) return;
            if (ec) return self->pause_accepting(kAcceptRetry);
            self->accept_one();
        });
    }

    // Accepting resumes after `delay`, or as soon as a connection ends.
    void pause_accepting(std::chrono::steady_clock::duration delay) {
        paused_ = true;
        retry_.expires_after(std::max<std::chrono::steady_clock::duration>(delay, 1ms));
        retry_.async_wait([self = shared_from_this()](const beast::error_code&) {
            if (self->paused_) self->resume_accepting();
        });
    }
    void resume_accepting() {
        paused_ = false;
        retry_.cancel();
        asio::post(io_, [self = shared_from_this()] { self->accept_one(); });
    }

    // One connection per wake-up, so the reads of those just accepted run in between.
    void accept_one();

    // Closes the connection that has waited longest for a request, if it
    // has waited kMinWait, passing over one whose request has just arrived.
    // False when none can go.
    bool make_room();
    void close_waiting();

    Context ctx_;
    asio::io_context io_{1};
    tcp::acceptor acceptor_{io_};
    asio::steady_timer retry_{io_};
    std::shared_ptr<Workers> workers_ = std::make_shared<Workers>();
    WaitingList waiting_;  // oldest first
    std::size_t open_ = 0;
    bool paused_ = false;  // not accepting for now: at the cap, or out of descriptors
    bool stopping_ = false;
    std::atomic<bool> stop_requested_{false};
};

namespace {

// What a route got of its body: the bytes (at most kBodyCap) and whether the body ended there.
struct BodyRead {
    std::string bytes;
    bool complete = false;
};

}  // namespace

// One accepted connection. Everything but fetch_body, serve and answer runs on the I/O thread.
class Connection final : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<HttpServer> server, tcp::socket socket)
        : server_(std::move(server)),
          socket_(std::move(socket)),
          deadline_(server_->io()),
          buffer_(kMaxHeadBytes + kReadChunk) {}

    void start() { wait_for_request(); }

    void close() {
        if (closed_) return;
        closed_ = true;
        stop_waiting();
        server_->connection_closed();
        deadline_.cancel();
        beast::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }

    // No byte of a request taken yet, while bytes have in fact arrived. (The
    // first byte is waited for, not read, so they stay countable until then.)
    bool request_just_arrived() {
        beast::error_code ec;
        return awaiting_first_byte_ && socket_.available(ec) > 0;
    }

    // On the request's own thread: takes the body from the bytes that came with
    // the head when they hold all of it, else waits for the I/O thread to read
    // the rest. (While a request is served, the I/O thread leaves the buffer and
    // the parser alone.)
    BodyRead fetch_body() {
        if (!expects_continue_) {
            const beast::error_code ec = feed(Stage::Body);
            if (ec || parser_->is_done()) {
                body_complete_ = !ec;
                return BodyRead{std::move(parser_->get().body().bytes), !ec};
            }
        }
        auto done = std::make_shared<std::promise<BodyRead>>();
        auto read = done->get_future();
        asio::post(server_->io(), [self = shared_from_this(), done] {
            self->read_body([done](BodyRead body) { done->set_value(std::move(body)); });
        });
        return read.get();
    }

private:
    // The connection is closed when the time is up, whatever it is doing then.
    void expire_after(std::chrono::steady_clock::duration d) {
        deadline_.expires_after(d);
        deadline_.async_wait([self = shared_from_this()](const beast::error_code& ec) {
            // An expiry already on its way when the deadline moved is not this deadline's.
            if (!ec && self->deadline_.expiry() <= std::chrono::steady_clock::now()) self->close();
        });
    }

    // No deadline until the next is set; an expiry already on its way finds a
    // deadline it has not reached, so nothing closes a request being served.
    void clear_deadline() { deadline_.expires_at(std::chrono::steady_clock::time_point::max()); }

    void start_waiting() {
        if (!waiting_at_ && !closed_) waiting_at_ = server_->join_waiting(this);
    }
    void stop_waiting() {
        if (waiting_at_) server_->leave_waiting(*waiting_at_);
        waiting_at_.reset();
    }

    void wait_for_request() {
        if (server_->stopping()) return close();
        start_waiting();
        if (buffer_.size() > 0) return read_head();
        awaiting_first_byte_ = true;
        expire_after(kIdleTimeout);
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const beast::error_code& ec) {
            self->awaiting_first_byte_ = false;
            if (self->closed_) return;
            if (ec) return self->close();
            // The wait for this head starts with its first byte.
            self->stop_waiting();
            self->start_waiting();
            self->read_head();
        });
    }

    void read_head() {
        parser_.emplace();
        parser_->header_limit(kMaxHeadBytes);
        // The body caps itself, after the bytes a route may take. (Not boost::none:
        // this Beast compares a length with an empty optional as larger.)
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        parsed_ = 0;
        expire_after(kHeadDeadline);
        parse(Stage::Head, [self = shared_from_this()](const beast::error_code& ec) { self->on_head(ec); });
    }

    // Feeds the parser what is buffered, reading more while it needs more, until
    // the stage is complete; `then` is called once, also when the connection
    // was closed meanwhile. The parser's own header limit only bounds what it
    // holds at once, so the bytes it takes for a head are counted here: a head
    // that arrives in many short lines is capped as a whole.
    enum class Stage : std::uint8_t { Head, Body };
    template <typename Then>
    void parse(Stage stage, Then then) {
        if (closed_) return then(asio::error::operation_aborted);
        if (const beast::error_code ec = feed(stage)) return then(ec);
        if (stage == Stage::Head && parsed_ > kMaxHeadBytes) return then(http::error::header_limit);
        if (complete(stage)) return then(beast::error_code{});
        if (buffer_.size() >= buffer_.max_size()) return then(http::error::buffer_overflow);
        socket_.async_read_some(
            buffer_.prepare(std::min(kReadChunk, buffer_.max_size() - buffer_.size())),
            [self = shared_from_this(), stage, then = std::move(then)](const beast::error_code& ec,
                                                                      std::size_t n) mutable {
                self->buffer_.commit(n);
                if (ec == asio::error::eof) return then(http::error::partial_message);
                if (ec) return then(ec);
                self->parse(stage, std::move(then));
            });
    }

    bool complete(Stage stage) const { return stage == Stage::Head ? parser_->is_header_done() : parser_->is_done(); }

    // Feeds the parser the buffered bytes until the stage is complete or it needs more.
    beast::error_code feed(Stage stage) {
        beast::error_code put_ec;
        while (!complete(stage) && buffer_.size() > 0) {
            const std::size_t used = parser_->put(buffer_.data(), put_ec);
            buffer_.consume(used);
            parsed_ += used;
            if (put_ec == http::error::need_more || (!put_ec && used == 0)) break;
            if (put_ec) return put_ec;
        }
        return {};
    }

    void on_head(const beast::error_code& ec) {
        if (closed_) return;
        stop_waiting();
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
            return refuse(http::status::request_header_fields_too_large, "request header fields too large");
        if (is_parse_error(ec)) return refuse(http::status::bad_request, "bad request");
        if (ec) return close();
        const auto& head = parser_->get();
        if (has_overlong_line(head))
            return refuse(http::status::request_header_fields_too_large, "request header fields too large");
        if (!is_served_method(sv(head.method_string())) || has_ambiguous_framing(head, parser_->chunked()))
            return refuse(http::status::bad_request, "bad request");
        clear_deadline();  // a request being served has no deadline of its own
        dispatch();
    }

    void dispatch() {
        const auto& head = parser_->get();
        Request req;
        req.method = std::string(head.method_string());
        req.target = kit::text::to_valid_utf8(std::string(head.target()));
        for (const auto& field : head)
            req.headers.push_back({std::string(field.name_string()),
                                   kit::text::to_valid_utf8(trim_blanks(sv(field.value())))});
        head_only_ = req.method == "HEAD";
        body_declared_ = parser_->chunked() || parser_->content_length().value_or(0) > 0;
        body_complete_ = false;
        expects_continue_ = kit::text::iequals_ascii(sv(head[http::field::expect]), "100-continue");

        // The work guard keeps the I/O thread running until the answer is posted.
        auto task = [work = asio::make_work_guard(server_->io()), self = shared_from_this(),
                     req = std::move(req)]() mutable { self->serve(std::move(req)); };
        if (!server_->workers().run(std::move(task))) close();  // no thread for it: it cannot be answered
    }

    // On the request's own thread.
    void serve(Request req) {
        class Body final : public BodyReader {
        public:
            explicit Body(Connection& c) : conn_(c) {}
            bool read(std::size_t max_bytes, std::string& out) override {
                if (used_) return finished_;
                used_ = true;
                BodyRead body = conn_.fetch_body();
                out.append(body.bytes, 0, std::min(max_bytes, body.bytes.size()));
                finished_ = body.complete && body.bytes.size() < max_bytes;
                return finished_;
            }

        private:
            Connection& conn_;
            bool used_ = false;
            bool finished_ = false;
        } body(*this);
        if (body_declared_) req.body = &body;

        Response r;
        try {
            r = handle_request(server_->context(), req);
        } catch (const std::exception&) {
            r = json_response(500, kit::json::Value{{"error", "internal error"}}, std::nullopt);
        }
        answer(std::move(r));
    }

    template <typename Done>
    void read_body(Done done) {
        if (closed_) return done(BodyRead{});
        auto read = [self = shared_from_this(), done = std::move(done)]() mutable {
            // A request is not complete until its body is: a body that trickles
            // (on the pairing route, which needs no token) may be closed to make
            // room like a head that trickles.
            self->start_waiting();
            self->expire_after(kBodyDeadline);
            self->parse(Stage::Body, [self, done = std::move(done)](const beast::error_code& ec) mutable {
                self->stop_waiting();
                if (!self->closed_) self->clear_deadline();
                self->body_complete_ = !ec;
                done(BodyRead{std::move(self->parser_->get().body().bytes), !ec});
            });
        };
        if (!expects_continue_) return read();
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        expire_after(kWriteDeadline);
        asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                          [read = std::move(read)](const beast::error_code&, std::size_t) mutable { read(); });
    }

    // On the request's own thread: the answer goes out at once as far as the
    // socket takes it without waiting; the I/O thread writes the rest, if any,
    // and goes on with the connection.
    void answer(Response r) {
        if (closed_) return;
        const bool keep_alive = parser_->keep_alive() && (!body_declared_ || body_complete_) &&
                                ++served_ < kKeepAliveMaxRequests && !server_->stop_requested();
        Answer res;
        res.version(11);
        res.result(static_cast<unsigned>(r.status));
        std::string content_type = "application/json";
        for (auto& h : r.headers) {
            if (kit::text::iequals_ascii(h.name, "Content-Type")) content_type = h.value;
            else res.insert(h.name, h.value);
        }
        if (!r.body.empty()) res.set(http::field::content_type, content_type);
        if (r.status >= 200 && r.status != 204 && r.status != 304) res.content_length(r.body.size());
        if (!head_only_) res.body() = std::move(r.body);
        res.keep_alive(keep_alive);
        std::ostringstream text;
        text << res;
        std::string rest = std::move(text).str();
        const ssize_t sent = ::send(socket_.native_handle(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        rest.erase(0, sent > 0 ? static_cast<std::size_t>(sent) : 0);
        asio::post(server_->io(), [self = shared_from_this(), rest = std::move(rest), keep_alive]() mutable {
            self->finish_answer(std::move(rest), keep_alive);
        });
    }

    void finish_answer(std::string rest, bool keep_alive) {
        if (closed_) return;
        if (rest.empty()) return after_answer(keep_alive);
        auto text = std::make_shared<std::string>(std::move(rest));
        expire_after(kWriteDeadline);
        asio::async_write(socket_, asio::buffer(*text),
                          [self = shared_from_this(), text, keep_alive](const beast::error_code& ec, std::size_t) {
                              if (ec || self->closed_) return self->close();
                              self->after_answer(keep_alive);
                          });
    }

    void after_answer(bool keep_alive) {
        if (!keep_alive) return linger();
        parser_.reset();
        wait_for_request();
    }

    // An answer of our own to a request that is not served; the connection ends after it.
    void refuse(http::status status, std::string_view error) {
        auto res = std::make_shared<Answer>(status, 11);
        res->set(http::field::content_type, "application/json");
        res->body() = kit::json::dump(kit::json::Value{{"error", std::string(error)}});
        res->prepare_payload();
        res->keep_alive(false);
        write(std::move(res), false);
    }

    void write(std::shared_ptr<Answer> res, bool keep_alive) {
        expire_after(kWriteDeadline);
        http::async_write(socket_, *res,
                          [self = shared_from_this(), res, keep_alive](const beast::error_code& ec, std::size_t) {
                              if (ec || self->closed_) return self->close();
                              self->after_answer(keep_alive);
                          });
    }

    // Ends the connection after its last answer: stops sending, then reads and
    // drops whatever the client still sends, for a short while, before closing.
    // Closing at once with unread input would reset the connection and could
    // take the answer with it.
    void linger() {
        beast::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        start_waiting();  // may be closed to make room
        expire_after(kLingerTime);
        drain();
    }
    void drain() {
        buffer_.clear();
        socket_.async_read_some(buffer_.prepare(kReadChunk),
                                [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                                    if (ec || self->closed_) return self->close();
                                    self->drain();
                                });
    }

    std::shared_ptr<HttpServer> server_;
    tcp::socket socket_;
    asio::steady_timer deadline_;
    beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    std::optional<HttpServer::WaitingList::iterator> waiting_at_;
    std::size_t parsed_ = 0;  // bytes the parser took for the current head
    std::size_t served_ = 0;
    bool closed_ = false;
    bool awaiting_first_byte_ = false;
    // Of the request being served (set before its thread starts, read after it posts the answer).
    bool head_only_ = false;
    bool body_declared_ = false;
    bool body_complete_ = false;
    bool expects_continue_ = false;
};

void HttpServer::accept_one() {
    if (stopping_ || paused_) return;
    if (open_ >= ctx_.max_connections && !make_room()) {
        // Room comes when the longest waiting connection has waited long enough,
        // or when any connection ends; newcomers stay queued until then.
        const auto now = std::chrono::steady_clock::now();
        return pause_accepting(waiting_.empty() ? kMinWait : waiting_.front().since + kMinWait - now);
    }
    const int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
            return wait_for_connection();
        return pause_accepting(kAcceptRetry);  // out of descriptors or memory: try again shortly
    }
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    tcp::socket socket(io_);
    beast::error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
    } else {
        ++open_;
        std::make_shared<Connection>(shared_from_this(), std::move(socket))->start();
    }
    wait_for_connection();
}

bool HttpServer::make_room() {
    const auto now = std::chrono::steady_clock::now();
    for (const Waiting& w : waiting_) {
        if (now - w.since < kMinWait) return false;  // and every later one is younger
        if (w.connection->request_just_arrived()) continue;
        w.connection->close();
        return true;
    }
    return false;
}

void HttpServer::close_waiting() {
    while (!waiting_.empty()) waiting_.front().connection->close();
}

}  // namespace detail

ServerHandle::ServerHandle(std::shared_ptr<detail::HttpServer> server, std::uint16_t port)
    : server_(std::move(server)), port_(port) {}

ServerHandle::ServerHandle(ServerHandle&& other) noexcept : server_(std::move(other.server_)), port_(other.port_) {}

ServerHandle& ServerHandle::operator=(ServerHandle&& other) noexcept {
    if (this != &other) {
        shutdown();
        server_ = std::move(other.server_);
        port_ = other.port_;
    }
    return *this;
}

ServerHandle::~ServerHandle() { shutdown(); }

void ServerHandle::shutdown() {
    if (!server_) return;
    server_->stop();
    server_.reset();
}

std::expected<ServerStart, std::string> start(const Context& ctx, std::uint16_t port) {
    auto server = std::make_shared<detail::HttpServer>(ctx);
    auto bound = server->bind_loopback(port);
    if (!bound) return std::unexpected(bound.error());
    try {
        // The I/O thread holds its own share of the server and ends once the
        // server is stopped and its last connection is gone.
        std::thread([server] { server->run(); }).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
        std::exit(101);
    }
    return ServerStart{ServerHandle(std::move(server), *bound), *bound};
}

std::expected<ServerStart, std::string> start_on_ports(const Context& ctx, const std::vector<std::uint16_t>& ports) {
    std::string tried;
    std::string failures;
    for (const std::uint16_t port : ports) {
        auto started = start(ctx, port);
        if (started) return started;
        const std::string lower = kit::text::ascii_lower(started.error());
        const std::string message = lower.find("address already in use") != std::string::npos ||
                                            lower.find("os error 48") != std::string::npos
                                        ? "Port " + std::to_string(port) + " is already in use by another local process."
                                        : "Could not bind 127.0.0.1:" + std::to_string(port) + ": " + started.error();
        if (!tried.empty()) tried += ", ";
        tried += std::to_string(port);
        if (!failures.empty()) failures += " | ";
        failures += std::to_string(port) + ": " + message;
    }
    return std::unexpected("Could not start the local Helper API on ports " + tried + ". " + failures);
}

std::expected<ServerStart, std::string> start_with_fallback(const Context& ctx, std::uint16_t configured_port) {
    const auto ports =
        ctx.port_candidates ? ctx.port_candidates(configured_port) : config::api_port_candidates(configured_port);
    return start_on_ports(ctx, ports);
}

}  // namespace server
