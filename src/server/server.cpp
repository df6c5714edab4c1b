// The extension API on top of the HTTP library.
//
// The library parses requests and writes answers; everything else is ours:
//  - the listening socket (SO_REUSEADDR only, so a port in use is detected),
//  - one thread per connection with a cap; past the cap a connection is closed
//    unanswered instead of queued,
//  - the connection loop itself (keep-alive, idle wake-ups on stop, closing a
//    connection whose body was left unread so its bytes never parse as a request),
//  - every request goes through one handler; only the POST routes that read a
//    body reach the library's body reader, and they read it with our limits.
#include "server/server.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "config/config.hpp"
#include "kit/text.hpp"

namespace server {
namespace detail {
namespace {

constexpr int kIoTimeoutMs = 5'000;
constexpr int kKeepAliveIdleMs = 5'000;
constexpr int kStopCheckMs = 100;
constexpr std::size_t kKeepAliveMaxRequests = 100;

// Set on the accept thread while a connection past the cap is being refused.
thread_local bool t_refuse_connection = false;
// Set by a request whose body was not read to its end: the connection closes after the answer.
thread_local bool t_close_after_answer = false;

// The longest request head kept as received; a longer one is read from the library's headers.
constexpr std::size_t kMaxHeadBytes = 1 << 20;

std::string os_error_text(int err) {
    return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

void close_connection(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

bool wait_for(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    int r;
    do {
        r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0 || addr.ss_family != AF_INET) return;
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text))) ip = text;
    port = ntohs(in->sin_port);
}

// One accepted connection, buffered, with poll-based time-outs. It lives as
// long as the connection, so bytes read ahead belong to the next request.
class ConnectionStream final : public httplib::Stream {
public:
    explicit ConnectionStream(int fd) : fd_(fd) {}

    bool has_buffered() const { return pos_ < buffer_.size(); }

    // Waits for the next request while the connection is idle.
    template <typename StopFn>
    bool wait_for_request(StopFn stopping) const {
        if (has_buffered()) return true;
        for (int waited = 0; waited < kKeepAliveIdleMs; waited += kStopCheckMs) {
            if (stopping()) return false;
            if (wait_for(fd_, POLLIN, kStopCheckMs)) return true;
        }
        return false;
    }

    // Keeps the bytes of the next request head (request line and header fields)
    // as they arrive: the library hands header values over percent-decoded and
    // drops empty ones, while a token or an origin must be taken as sent.
    void record_head() {
        head_.clear();
        head_state_ = HeadState::Recording;
    }
    // The whole head as received; null while incomplete or too long.
    const std::string* head() const { return head_state_ == HeadState::Complete ? &head_ : nullptr; }

    bool is_readable() const override { return has_buffered() || wait_for(fd_, POLLIN, kIoTimeoutMs); }
    bool is_writable() const override { return wait_for(fd_, POLLOUT, kIoTimeoutMs); }

    ssize_t read(char* ptr, size_t size) override {
        if (!has_buffered()) {
            if (!wait_for(fd_, POLLIN, kIoTimeoutMs)) return -1;
            buffer_.resize(kChunk);
            ssize_t n;
            do {
                n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) {
                buffer_.clear();
                pos_ = 0;
                return n;
            }
            buffer_.resize(static_cast<std::size_t>(n));
            pos_ = 0;
        }
        const std::size_t take = std::min(size, buffer_.size() - pos_);
        std::memcpy(ptr, buffer_.data() + pos_, take);
        pos_ += take;
        if (head_state_ == HeadState::Recording) keep_head(ptr, take);
        return static_cast<ssize_t>(take);
    }

    ssize_t write(const char* ptr, size_t size) override {
        std::size_t sent = 0;
        while (sent < size) {
            if (!wait_for(fd_, POLLOUT, kIoTimeoutMs)) return -1;
            const ssize_t n = ::send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                return -1;
            }
            sent += static_cast<std::size_t>(n);
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(fd_, false, ip, port); }
    socket_t socket() const override { return fd_; }

private:
    enum class HeadState : std::uint8_t { Off, Recording, Complete };

    // The head ends at its first empty line.
    void keep_head(const char* data, std::size_t n) {
        const std::size_t before = head_.size();
        head_.append(data, n);
        for (std::size_t i = std::max<std::size_t>(before, 1); i < head_.size(); ++i) {
            if (head_[i] != '\n') continue;
            const bool blank = head_[i - 1] == '\n' || (head_[i - 1] == '\r' && i >= 2 && head_[i - 2] == '\n');
            if (blank) {
                head_.resize(i + 1);
                head_state_ = HeadState::Complete;
                return;
            }
        }
        if (head_.size() > kMaxHeadBytes) {
            head_.clear();
            head_state_ = HeadState::Off;
        }
    }

    static constexpr std::size_t kChunk = 16 * 1024;
    int fd_;
    std::string buffer_;
    std::size_t pos_ = 0;
    std::string head_;
    HeadState head_state_ = HeadState::Off;
};

// The stream of the request being served on this thread.
thread_local const ConnectionStream* t_stream = nullptr;

// The header fields of a request head as received: names as sent, values not
// decoded in any way, empty ones kept.
std::vector<Header> headers_as_sent(std::string_view head) {
    std::vector<Header> out;
    bool request_line = true;
    while (!head.empty()) {
        const auto nl = head.find('\n');
        std::string_view line = head.substr(0, nl);
        head = nl == std::string_view::npos ? std::string_view{} : head.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (request_line) {
            request_line = false;
            continue;
        }
        if (line.empty()) break;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        out.push_back({std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))});
    }
    return out;
}

// The library's body reader behind our BodyReader; a body is read at most once.
class LibraryBodyReader final : public BodyReader {
public:
    explicit LibraryBodyReader(const httplib::ContentReader& reader) : reader_(reader) {}

    bool read(std::size_t max_bytes, std::string& out) override {
        if (used_) return finished_;
        used_ = true;
        std::size_t appended = 0;
        finished_ = max_bytes > 0 && reader_([&](const char* data, std::size_t n) {
            const std::size_t take = std::min(n, max_bytes - appended);
            out.append(data, take);
            appended += take;
            return appended < max_bytes;
        });
        return finished_;
    }
    bool finished() const { return finished_; }

private:
    const httplib::ContentReader& reader_;
    bool used_ = false;
    bool finished_ = false;
};

bool declares_body(const httplib::Request& r) {
    if (r.has_header("Transfer-Encoding")) return true;
    return r.has_header("Content-Length") && r.get_header_value("Content-Length") != "0";
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// The POST routes that read a body (the pairing start and the three reports).
bool is_body_route(std::string_view path) {
    return path == "/local/v1/pair" || path == "/local/v1/source-status" || path == "/local/v1/window-heartbeat" ||
           path == "/local/v1/command-results";
}
constexpr const char* kBodyRoutePattern = "/local/v1/(pair|source-status|window-heartbeat|command-results)";

std::string trim_blanks(std::string_view v) {
    const auto first = v.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = v.find_last_not_of(" \t");
    return std::string(v.substr(first, last - first + 1));
}

}  // namespace

class HttpServer final : public httplib::Server {
public:
    explicit HttpServer(Context ctx) : ctx_(std::move(ctx)) {
        set_tcp_nodelay(true);
        set_keep_alive_max_count(kKeepAliveMaxRequests);
        set_keep_alive_timeout(kKeepAliveIdleMs / 1000);
        set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            const bool declared = declares_body(req);
            if (declared && req.method == "POST" && is_body_route(path_of(req.target)))
                return HandlerResponse::Unhandled;  // to the body reader below
            serve(req, res, nullptr, declared);
            return HandlerResponse::Handled;
        });
        Post(kBodyRoutePattern,
             [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                 LibraryBodyReader body(reader);
                 serve(req, res, &body, true);
             });
        // Answers the library makes itself (an unreadable request line or header) carry a JSON body too.
        set_error_handler([](const httplib::Request&, httplib::Response& res) {
            if (res.body.empty()) res.set_content(R"({"error":"bad request"})", "application/json");
        });
        set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            res.status = 500;
            res.set_content(R"({"error":"internal error"})", "application/json");
        });
    }

    std::expected<std::uint16_t, std::string> bind_loopback(std::uint16_t port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::unexpected(os_error_text(errno));
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, SOMAXCONN) != 0) {
            const int err = errno;
            ::close(fd);
            return std::unexpected(os_error_text(err));
        }
        std::string ip;
        int bound = port;
        address_of(fd, false, ip, bound);
        svr_sock_ = fd;
        return static_cast<std::uint16_t>(bound);
    }

    // Ends the accept loop (repeatable: the library only acts once its loop runs).
    void request_stop() {
        stopping_.store(true);
        stop();
    }
    bool loop_done() const { return loop_done_.load(); }
    void run_accept_loop() {
        listen_after_bind();
        loop_done_.store(true);
    }

    bool try_reserve() {
        std::size_t now = active_.load();
        do {
            if (now >= ctx_.max_connections) return false;
        } while (!active_.compare_exchange_weak(now, now + 1));
        return true;
    }
    void release() { active_.fetch_sub(1); }

private:
    bool stopping() const { return stopping_.load() || svr_sock_ == INVALID_SOCKET; }

    void serve(const httplib::Request& hreq, httplib::Response& hres, LibraryBodyReader* body, bool body_declared) {
        Request req;
        req.method = hreq.method;
        req.target = kit::text::to_valid_utf8(hreq.target);
        if (const std::string* head = t_stream ? t_stream->head() : nullptr) {
            req.headers = headers_as_sent(*head);
        } else {
            req.headers.reserve(hreq.headers.size());
            for (const auto& [name, value] : hreq.headers) req.headers.push_back({name, value});
        }
        for (auto& h : req.headers) h.value = kit::text::to_valid_utf8(trim_blanks(h.value));
        req.body = body;

        Response r = handle_request(ctx_, req);

        hres.status = r.status;
        std::string content_type = "application/json";
        for (auto& h : r.headers) {
            if (kit::text::iequals_ascii(h.name, "Content-Type")) content_type = h.value;
            else hres.set_header(h.name, h.value);
        }
        if (!r.body.empty()) hres.set_content(r.body, content_type.c_str());
        if (body_declared && !(body && body->finished())) {
            t_close_after_answer = true;
            hres.set_header("Connection", "close");
        }
    }

    bool process_and_close_socket(socket_t sock) override {
        if (t_refuse_connection) {
            close_connection(sock);
            return false;
        }
        const int yes = 1;
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
        ConnectionStream stream(sock);
        t_stream = &stream;
        const auto setup = [](httplib::Request& r) {
            // Answers are whole JSON objects: never cut to a requested range.
            r.ranges.clear();
            // A body is read as the bytes that were sent, whatever it claims to be.
            if (r.is_multipart_form_data()) r.headers.erase("Content-Type");
        };
        for (std::size_t served = 0; served < kKeepAliveMaxRequests; ++served) {
            if (!stream.wait_for_request([this] { return stopping(); })) break;
            const bool last = served + 1 == kKeepAliveMaxRequests || stopping();
            bool closed_by_client = false;
            t_close_after_answer = false;
            stream.record_head();
            const bool ok = process_request(stream, last, closed_by_client, setup);
            if (!ok || closed_by_client || last || t_close_after_answer) break;
        }
        t_stream = nullptr;
        close_connection(sock);
        return true;
    }

    Context ctx_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> loop_done_{false};
    std::atomic<std::size_t> active_{0};
};

namespace {

// Runs each connection on its own thread while fewer than the cap are served;
// past the cap the connection is closed at once on the accept thread.
class ConnectionQueue final : public httplib::TaskQueue {
public:
    explicit ConnectionQueue(std::weak_ptr<HttpServer> server) : server_(std::move(server)) {}

    void enqueue(std::function<void()> fn) override {
        if (auto srv = server_.lock(); srv && srv->try_reserve()) {
            try {
                std::thread([srv, fn]() {
                    fn();
                    srv->release();
                }).detach();
                return;
            } catch (const std::system_error&) {
                srv->release();
            }
        }
        t_refuse_connection = true;
        fn();
        t_refuse_connection = false;
    }
    void shutdown() override {}

private:
    std::weak_ptr<HttpServer> server_;
};

}  // namespace
}  // namespace detail

ServerHandle::ServerHandle(std::shared_ptr<detail::HttpServer> server, std::thread accept_loop, std::uint16_t port)
    : server_(std::move(server)), accept_loop_(std::move(accept_loop)), port_(port) {}

ServerHandle::ServerHandle(ServerHandle&& other) noexcept
    : server_(std::move(other.server_)), accept_loop_(std::move(other.accept_loop_)), port_(other.port_) {
    other.accept_loop_.reset();
}

ServerHandle& ServerHandle::operator=(ServerHandle&& other) noexcept {
    if (this != &other) {
        shutdown();
        server_ = std::move(other.server_);
        accept_loop_ = std::move(other.accept_loop_);
        other.accept_loop_.reset();
        port_ = other.port_;
    }
    return *this;
}

ServerHandle::~ServerHandle() { shutdown(); }

void ServerHandle::shutdown() {
    if (!server_) return;
    if (accept_loop_ && accept_loop_->joinable()) {
        while (!server_->loop_done()) {
            server_->request_stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        accept_loop_->join();
    }
    accept_loop_.reset();
    server_->request_stop();
    server_.reset();
}

std::expected<ServerStart, std::string> start(const Context& ctx, std::uint16_t port) {
    auto server = std::make_shared<detail::HttpServer>(ctx);
    server->new_task_queue = [weak = std::weak_ptr<detail::HttpServer>(server)] {
        return new detail::ConnectionQueue(weak);
    };
    auto bound = server->bind_loopback(port);
    if (!bound) return std::unexpected(bound.error());
    std::thread loop;
    try {
        loop = std::thread([server] { server->run_accept_loop(); });
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
        std::exit(101);
    }
    return ServerStart{ServerHandle(std::move(server), std::move(loop), *bound), *bound};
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
