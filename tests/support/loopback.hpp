#pragma once
// Helpers for black-box tests on 127.0.0.1: a temporary folder, a raw HTTP/1.1
// exchange over one socket, a listener that occupies a port, and the headless
// harness as a child process speaking JSON lines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/json.hpp"
#include "kit/text.hpp"
#include "platform/ids.hpp"

extern char** environ;

namespace loopback {

class TempDir {
public:
    TempDir() {
        path_ = std::filesystem::temp_directory_path() / ("deskwright-runtime-" + platform::random_hex(8));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline bool wait_fd(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    int r;
    do {
        r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

// A connected socket to 127.0.0.1:port (-1 on failure).
inline int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

struct Reply {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (kit::text::iequals_ascii(k, name)) return v;
        return std::nullopt;
    }
    std::size_t header_count(std::string_view name) const {
        std::size_t n = 0;
        for (const auto& [k, v] : headers) n += kit::text::iequals_ascii(k, name) ? 1 : 0;
        return n;
    }
    kit::json::Ordered json() const { return kit::json::parse_lenient(body).value_or(kit::json::Ordered()); }
};

// Reads one answer from a connection (10 s per read); nothing when the
// connection ends or stalls first. `leftover` keeps bytes read past it.
inline std::optional<Reply> read_reply(int fd, std::string& leftover, bool head_request = false) {
    std::string data = std::move(leftover);
    leftover.clear();
    char buf[16384];
    auto fill = [&]() {
        if (!wait_fd(fd, POLLIN, 10'000)) return false;
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) return false;
        data.append(buf, static_cast<std::size_t>(n));
        return true;
    };
    std::size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return std::nullopt;
    Reply reply;
    std::string_view head(data.data(), end);
    const auto first_line_end = head.find("\r\n");
    const std::string_view status_line = head.substr(0, first_line_end);
    if (status_line.size() < 12) return std::nullopt;
    reply.status = std::stoi(std::string(status_line.substr(9, 3)));
    std::size_t pos = first_line_end == std::string_view::npos ? head.size() : first_line_end + 2;
    while (pos < head.size()) {
        auto line_end = head.find("\r\n", pos);
        if (line_end == std::string_view::npos) line_end = head.size();
        const std::string_view line = head.substr(pos, line_end - pos);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string value(line.substr(colon + 1));
            while (!value.empty() && value.front() == ' ') value.erase(value.begin());
            reply.headers.emplace_back(std::string(line.substr(0, colon)), value);
        }
        pos = line_end + 2;
    }
    std::size_t length = 0;
    if (auto cl = reply.header("Content-Length"); cl && !head_request && reply.status != 204 && reply.status != 304)
        length = std::stoul(*cl);
    const std::size_t body_start = end + 4;
    while (data.size() < body_start + length)
        if (!fill()) return std::nullopt;
    reply.body = data.substr(body_start, length);
    leftover = data.substr(body_start + length);
    return reply;
}

// One request on a fresh connection; the answer.
inline std::optional<Reply> exchange(std::uint16_t port, std::string_view raw, bool head_request = false) {
    const int fd = connect_to(port);
    if (fd < 0) return std::nullopt;
    std::optional<Reply> reply;
    std::string leftover;
    if (send_all(fd, raw)) reply = read_reply(fd, leftover, head_request);
    ::close(fd);
    return reply;
}

// True when the peer closes the connection within `timeout_ms` (after draining what it sent).
inline bool peer_closes(int fd, int timeout_ms) {
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!wait_fd(fd, POLLIN, 100)) continue;
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) return true;
    }
    return false;
}

// Builds a request: the given header lines, Host, and Content-Length when a body is given.
inline std::string request(std::string_view method, std::string_view target,
                           const std::vector<std::string>& header_lines = {},
                           std::optional<std::string_view> body = std::nullopt) {
    std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& h : header_lines) out += h + "\r\n";
    if (body) out += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    out += "\r\n";
    if (body) out += *body;
    return out;
}

// Occupies a port on 127.0.0.1 (0: any free one) with a listening socket.
class PortHolder {
public:
    explicit PortHolder(std::uint16_t port = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Like the server: connections in TIME_WAIT do not stop the bind, a listener does.
        const int yes = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 16) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        socklen_t len = sizeof(addr);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~PortHolder() {
        if (fd_ >= 0) ::close(fd_);
    }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool held() const { return fd_ >= 0; }
    // Frees the port (it stays known through port()).
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Number of threads of this process.
inline std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Polls `done` every 20 ms for up to `timeout_ms`.
inline bool eventually(const std::function<bool()>& done, int timeout_ms = 10'000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        ::usleep(20'000);
    }
    return done();
}

// A child process whose standard input and output are pipes held by the test.
struct PipedChild {
    pid_t pid = -1;   // -1 when it could not be started
    int input = -1;   // written to reach its standard input
    int output = -1;  // read for its standard output
};

// Starts `args` (the program's path first) with the test's environment;
// standard error goes to `stderr_file` when one is given, else to the test's.
inline PipedChild spawn_piped(const std::vector<std::string>& args, const std::filesystem::path& stderr_file = {}) {
    PipedChild child;
    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return child;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    if (!stderr_file.empty())
        posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&child.pid, args.front().c_str(), &actions, nullptr, argv.data(), environ) != 0) child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    child.input = in_pipe[1];
    child.output = out_pipe[0];
    return child;
}

// The headless harness as a child process: JSON lines in and out.
class Harness {
public:
    // Standard error goes to `stderr_file` when one is given, else to the test's.
    explicit Harness(const std::filesystem::path& config_dir, const std::vector<std::string>& extra_args = {},
                     const std::filesystem::path& stderr_file = {}) {
        ::signal(SIGPIPE, SIG_IGN);  // a harness that died must fail the test, not end it
        std::vector<std::string> args = {std::string(DESKWRIGHT_BINARY_DIR) + "/deskwright-harness", "--config-dir",
                                         config_dir.string()};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        const PipedChild child = spawn_piped(args, stderr_file);
        pid_ = child.pid;
        stdin_ = child.input;
        stdout_ = child.output;
    }
    ~Harness() {
        close_input();
        if (stdout_ >= 0) ::close(stdout_);
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Ended by now (without waiting), or ended at once by SIGKILL.
    bool has_exited() { return reap(WNOHANG); }
    void kill_now() {
        if (pid_ <= 0 || exited_) return;
        ::kill(pid_, SIGKILL);
        reap(0);
    }

    bool send(const kit::json::Ordered& line) {
        return stdin_ >= 0 && send_line(kit::json::dump(line));
    }
    bool send_line(const std::string& text) {
        const std::string line = text + "\n";
        return ::write(stdin_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }

    // The next line of output, parsed; nothing after `timeout_ms` or at its end.
    std::optional<kit::json::Ordered> next(int timeout_ms = 15'000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (true) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                lines_.push_back(line);
                return kit::json::parse_lenient(line).value_or(kit::json::Ordered(line));
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !wait_fd(stdout_, POLLIN, static_cast<int>(left.count()))) return std::nullopt;
            char buf[65536];
            const ssize_t n = ::read(stdout_, buf, sizeof(buf));
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Reads lines until one satisfies `match` (others are kept in `skipped`).
    std::optional<kit::json::Ordered> next_matching(const std::function<bool(const kit::json::Ordered&)>& match,
                                                   int timeout_ms = 15'000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto line = next(static_cast<int>(left.count()));
            if (!line) return std::nullopt;
            if (match(*line)) return line;
            skipped.push_back(*line);
        }
    }

    // Sends a command and returns its answer line ({"ok":...}), keeping events in `skipped`.
    std::optional<kit::json::Ordered> command(std::string_view name, kit::json::Ordered args = kit::json::Ordered::object()) {
        kit::json::Ordered line = kit::json::Ordered::object();
        line["cmd"] = std::string(name);
        line["args"] = std::move(args);
        if (!send(line)) return std::nullopt;
        return next_matching([](const kit::json::Ordered& l) { return l.is_object() && l.contains("ok"); });
    }

    void close_input() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }

    // Exit status after the end of input; -1 when it did not end within the time.
    int wait_exit(int timeout_ms = 15'000) {
        close_input();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (reap(WNOHANG)) return exit_code_;
            ::usleep(20'000);
        }
        return -1;
    }

    std::vector<kit::json::Ordered> skipped;
    std::vector<std::string> lines_;

private:
    // True once the process has ended; its exit code (128 + signal when killed) is kept.
    bool reap(int options) {
        if (exited_ || pid_ <= 0) return exited_;
        int status = 0;
        if (::waitpid(pid_, &status, options) != pid_) return false;
        exited_ = true;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    bool exited_ = false;
    int exit_code_ = -1;
    std::string buffer_;
};

}  // namespace loopback
