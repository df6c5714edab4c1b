// deskwright-harness --config-dir DIR
//
// Runs the application's setup step without a window, with the same dispatcher
// as the desktop app. Reads one JSON object per line on stdin,
// {"cmd": NAME, "args": {...}}, and writes one line per answer,
// {"ok": true, "value": V} or {"ok": false, "error": E}. Every interface event is
// written as {"event": NAME, "payload": P} when it is emitted.
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "kit/json.hpp"
#include "lib/setup.hpp"
#include "platform/secret_store.hpp"

namespace {

using kit::json::Ordered;

// One line at a time on the protocol stream, in the order given, written by a
// thread of its own: a reader that is slow to take the lines never holds up the
// command or the API request that emitted an event.
//
// The protocol gets a private copy of standard output and descriptor 1 is
// pointed at standard error: browsers and URI launchers started by commands
// inherit descriptor 1, and whatever they print must not land between our lines.
class LineWriter {
public:
    LineWriter() {
        std::fflush(stdout);
        int fd = ::dup(STDOUT_FILENO);
        if (fd >= 0) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            out_ = ::fdopen(fd, "w");
        }
        if (out_) ::dup2(STDERR_FILENO, STDOUT_FILENO);
        else out_ = stdout;
        writer_ = std::thread([this] { run(); });
    }
    ~LineWriter() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        queued_.notify_one();
        writer_.join();
    }
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    void write(std::string line) {
        {
            std::lock_guard lock(mutex_);
            pending_.push_back(std::move(line));
        }
        queued_.notify_one();
    }
    // Returns once every line given so far is written.
    void flush() {
        std::unique_lock lock(mutex_);
        written_.wait(lock, [this] { return pending_.empty() && !writing_; });
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            queued_.wait(lock, [this] { return !pending_.empty() || ending_; });
            if (pending_.empty()) return;
            std::deque<std::string> lines;
            lines.swap(pending_);
            writing_ = true;
            lock.unlock();
            for (const auto& line : lines) {
                std::fwrite(line.data(), 1, line.size(), out_);
                std::fputc('\n', out_);
            }
            std::fflush(out_);
            lock.lock();
            writing_ = false;
            written_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable written_;
    std::deque<std::string> pending_;
    bool writing_ = false;
    bool ending_ = false;
    std::FILE* out_ = nullptr;
    std::thread writer_;
};

class StdoutEventSink final : public platform::EventSink {
public:
    explicit StdoutEventSink(LineWriter& out) : out_(out) {}
    void emit(std::string_view event, std::string payload_json) override {
        Ordered line = Ordered::object();
        line["event"] = std::string(event);
        line["payload"] = kit::json::parse_lenient(payload_json).value_or(Ordered(payload_json));
        out_.write(kit::json::dump(line));
    }

private:
    LineWriter& out_;
};

std::string answer_line(const lib::CommandResult& result) {
    Ordered line = Ordered::object();
    line["ok"] = result.has_value();
    if (result) line["value"] = *result;
    else line["error"] = result.error();
    return kit::json::dump(line);
}

int usage() {
    std::fputs("usage: deskwright-harness --config-dir DIR\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string_view(argv[1]) != "--config-dir") return usage();
    const std::string config_dir = argv[2];

    LineWriter out;
    StdoutEventSink events(out);
    platform::MemorySecretStore secrets;

    auto app = lib::app_setup(config_dir, events, secrets);
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return 101;
    }

    Ordered ready = Ordered::object();
    ready["ready"] = true;
    ready["configDir"] = config_dir;
    out.write(kit::json::dump(ready));

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto request = kit::json::parse(line);
        if (!request || !request->value.is_object() || !request->value.contains("cmd") ||
            !request->value["cmd"].is_string()) {
            out.write(answer_line(std::unexpected(std::string(
                request ? "each line must be an object with a string \"cmd\"" : request.error()))));
            continue;
        }
        // A line is a record: a repeated "cmd" or "args" must not pick one silently.
        if (request->duplicate_in("")) {
            out.write(answer_line(std::unexpected(std::string("invalid JSON: duplicate key"))));
            continue;
        }
        const Ordered& value = request->value;
        Ordered args = value.contains("args") ? value["args"] : Ordered::object();
        out.write(answer_line((*app)->dispatcher->call(value["cmd"].get<std::string>(), std::move(args),
                                                       request->duplicate_keys_under("/args"))));
    }
    // Stop taking commands and requests, then end without running destructors:
    // a request thread that is still finishing must not meet a destroyed sink.
    app->reset();
    out.flush();
    std::_Exit(0);
}
