// deskwright-harness --config-dir DIR [--system-load-intervals SAMPLE_MS,IDLE_MS] [--bridge-port PORT]
//                    [--ai-endpoint KIND=URL]... [--ai-ca-file PATH] [--secrets memory|system]
//
// Runs the application's setup step without a window, with the same dispatcher
// as the desktop app. Reads one JSON object per line on stdin,
// {"cmd": NAME, "args": {...}}, and writes one line per answer,
// {"ok": true, "value": V} or {"ok": false, "error": E}. Every interface event is
// written as {"event": NAME, "payload": P} when it is emitted.
//
// Like the desktop app it holds the settings folder for as long as it runs: on
// a folder another copy holds (after waiting a few seconds for one that is
// quitting) it writes one line on standard error, touches nothing and exits
// with status 101 before its ready line.
//
// --system-load-intervals shortens the system-load sampler's 5 s between
// samples and its 20,001 ms pause after the last request, for tests.
//
// --bridge-port also serves the test bridge (harness/test_bridge.hpp) on
// 127.0.0.1 (0: any free port), and the ready line names it.
//
// --ai-endpoint replaces the base address of one AI provider kind (openAi,
// openRouter or anthropic), and --ai-ca-file trusts the certificates of a PEM
// file beside the system's, so that provider calls can reach test servers; the
// request paths, headers and bodies stay as for the real addresses.
//
// --secrets system keeps AI provider keys in the user's Secret Service keyring,
// as the desktop app does, instead of in memory for the run (the default).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "harness/test_bridge.hpp"
#include "kit/json.hpp"
#include "kit/number.hpp"
#include "lib/setup.hpp"
#include "platform/libsecret_store.hpp"
#include "platform/secret_store.hpp"
#include "webassets/embedded.hpp"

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
    std::fputs(
        "usage: deskwright-harness --config-dir DIR [--system-load-intervals SAMPLE_MS,IDLE_MS] [--bridge-port PORT]\n"
        "                          [--ai-endpoint KIND=URL]... [--ai-ca-file PATH] [--secrets memory|system]\n"
        "  KIND is openAi, openRouter or anthropic\n",
        stderr);
    return 2;
}

// "KIND=URL": points that provider kind at the address.
bool set_ai_endpoint(ai::Endpoints& endpoints, std::string_view text) {
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos || eq + 1 == text.size()) return false;
    const std::string_view kind = text.substr(0, eq);
    std::string url(text.substr(eq + 1));
    while (url.size() > 1 && url.back() == '/') url.pop_back();
    if (kind == "openAi") endpoints.open_ai = std::move(url);
    else if (kind == "openRouter") endpoints.open_router = std::move(url);
    else if (kind == "anthropic") endpoints.anthropic = std::move(url);
    else return false;
    return true;
}

// "SAMPLE_MS,IDLE_MS": samples from 1 ms to an hour apart, any pause.
std::optional<commands::SystemLoadTiming> read_intervals(std::string_view text) {
    const std::size_t comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    const auto sample = kit::number::parse_plus_decimal_u64(text.substr(0, comma));
    const auto idle = kit::number::parse_plus_decimal_u64(text.substr(comma + 1));
    if (!sample || !idle || *sample == 0 || *sample > 3'600'000) return std::nullopt;
    commands::SystemLoadTiming timing;
    timing.sample_every = std::chrono::milliseconds(*sample);
    timing.idle_after_ms = *idle;
    return timing;
}

std::optional<std::uint16_t> port_number(std::string_view text) {
    auto n = kit::number::parse_plus_decimal_u64(text);
    if (!n || *n > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*n);
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> config_dir_arg;
    lib::SetupOptions options;
    std::optional<std::uint16_t> bridge_port;
    bool system_secrets = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--config-dir" && !config_dir_arg) {
            config_dir_arg = argv[i + 1];
        } else if (flag == "--system-load-intervals") {
            auto timing = read_intervals(argv[i + 1]);
            if (!timing) return usage();
            options.system_load_timing = *timing;
        } else if (flag == "--bridge-port" && !bridge_port) {
            bridge_port = port_number(argv[i + 1]);
            if (!bridge_port) return usage();
        } else if (flag == "--ai-endpoint") {
            if (!set_ai_endpoint(options.ai_endpoints, argv[i + 1])) return usage();
        } else if (flag == "--ai-ca-file") {
            options.ai_ca_file = argv[i + 1];
        } else if (flag == "--secrets") {
            const std::string_view kind = argv[i + 1];
            if (kind != "memory" && kind != "system") return usage();
            system_secrets = kind == "system";
        } else {
            return usage();
        }
    }
    if (argc % 2 == 0 || !config_dir_arg) return usage();
    const std::string config_dir = *config_dir_arg;

    LineWriter out;
    StdoutEventSink events(out);
    std::optional<harness::EventLog> bridge_events;
    if (bridge_port) bridge_events.emplace(events);
    std::unique_ptr<platform::SecretStore> secrets;
    if (system_secrets) secrets = std::make_unique<platform::LibsecretStore>();
    else secrets = std::make_unique<platform::MemorySecretStore>();

    auto app = lib::app_setup(config_dir, bridge_events ? static_cast<platform::EventSink&>(*bridge_events) : events,
                              *secrets, options);
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return 101;
    }
    std::unique_ptr<harness::TestBridge> bridge;
    if (bridge_port) {
        auto started = harness::TestBridge::start(*bridge_port, *(*app)->dispatcher, *bridge_events,
                                                  webassets::embedded_table());
        if (!started) {
            std::fprintf(stderr, "%s\n", started.error().c_str());
            app->reset();
            std::_Exit(101);
        }
        bridge = std::move(*started);
    }

    Ordered ready = Ordered::object();
    ready["ready"] = true;
    ready["configDir"] = config_dir;
    if (bridge) ready["bridge"] = bridge->description();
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
    // Provider calls in flight give up, so that the bridge's requests waiting
    // for them are answered; stop taking commands and requests, then end
    // without running destructors: a request thread that is still finishing
    // must not meet a destroyed sink.
    (*app)->dispatcher->quit();
    if (bridge) bridge->stop();
    // The settings folder stays held until the process ends, as the desktop
    // app's does: a copy waiting for it starts once this one is gone.
    const platform::FolderLock held = std::move((*app)->folder_lock);
    app->reset();
    out.flush();
    std::_Exit(0);
}
