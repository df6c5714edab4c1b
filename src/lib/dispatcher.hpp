#pragma once
// The desktop command dispatcher: 46 named commands, their page arguments read
// by kind from one JSON object, the services injected, the body run and its
// result or sentence answered.
//
// Synchronous commands run one at a time, in arrival order, on the
// dispatcher's own thread. The three AI provider commands each run on a pool
// thread of their own, so a provider that keeps silent holds up no other
// command; beyond kMaxProviderCommands at once a call is refused at once.
// `done` is called on the thread that ran the command (for a refused call, the
// caller's).
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ai/provider_call.hpp"
#include "ai/transport.hpp"
#include "commands/system_load.hpp"
#include "config/config.hpp"
#include "kit/json.hpp"
#include "platform/app_handle.hpp"
#include "server/server.hpp"
#include "state/app_state.hpp"

namespace lib {

using CommandResult = std::expected<kit::json::Ordered, std::string>;

// The managed states and the application handle that commands receive.
struct Services {
    platform::AppHandle app;
    state::SharedState shared;
    server::HistoryHandle source_history;  // "sourceHistory"
    std::shared_ptr<server::ServerSlot> server_slot;  // "serverSlot"
    // How the commands that restart the API start it.
    std::size_t max_connections = server::kDefaultMaxConnections;
    server::PortCandidates port_candidates;
    // How AI provider requests travel, and the base addresses they go to.
    std::shared_ptr<ai::Transport> ai_transport;
    ai::Endpoints ai_endpoints;
    // "systemLoad": the latest system-load sample, shared with its sampler.
    std::shared_ptr<commands::SystemLoadSlot> system_load = std::make_shared<commands::SystemLoadSlot>();

    server::Context server_context() const {
        return server::Context{app, shared, source_history, max_connections, port_candidates};
    }
    ai::ProviderAccess ai_access() const { return ai::ProviderAccess{app.secrets, *ai_transport, ai_endpoints}; }
};

// How a page argument is read from the call's JSON object.
enum class ArgKind : std::uint8_t {
    Text,            // a string
    OptionalText,    // a string; missing or null: absent
    Browser,         // "system", "chrome", "firefox", "edge" or "brave", exactly
    OptionalBrowser, // one of those; missing or null: absent
    Boolean,         // true or false
    Slot,            // an integer from 0 to 255
    OptionalLimit,   // an integer from 0 to 255; missing or null: absent
    Port,            // an integer from 0 to 65535
    TextList,        // an array of strings
    Record,          // an input record; its body's reader reads the fields
    OptionalRecord,  // an input record; missing or null: absent
    RecordOrArray,   // an input record that may also come as the array of its members;
                     // every value but a missing key goes to the body's reader
    OptionalRecordOrArray,  // as RecordOrArray; missing or null: absent
    // As RecordOrArray, for the AI records whose readers work on the parsed
    // value: a key given twice anywhere inside keeps its last value.
    RecordOrArrayRepeatsKeepLast,
};

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
};

// The page arguments of one call, already checked against their kinds.
class Args {
public:
    explicit Args(const kit::json::Ordered& object) : object_(object) {}

    std::string text(std::string_view key) const;
    std::optional<std::string> optional_text(std::string_view key) const;
    config::Browser browser(std::string_view key) const;
    std::optional<config::Browser> optional_browser(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::uint8_t slot(std::string_view key) const;
    std::optional<std::uint8_t> optional_limit(std::string_view key) const;
    std::uint16_t port(std::string_view key) const;
    std::vector<std::string> text_list(std::string_view key) const;
    // The record's JSON value; null when absent.
    const kit::json::Ordered* record(std::string_view key) const;

private:
    const kit::json::Ordered* find(std::string_view key) const;
    const kit::json::Ordered& object_;
};

// "invalid args `{key}` for command `{command}`: {reason}" (record readers use it too).
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);

using Body = std::function<CommandResult(Services&, const Args&)>;

enum class Runs : std::uint8_t { Serial, Pool };

struct CommandSpec {
    std::string_view name;
    Runs runs;
    std::vector<ArgSpec> args;
    Body body;  // empty until the command's body is bound: it then answers "Command {} not found"
};

// JSON Pointers, relative to the args object, of the keys that occurred twice in
// the text the args were parsed from (`kit::json::Document::duplicate_keys_under`).
// The parsed value kept only the later entry of each.
using RepeatedKeys = std::vector<std::string>;

// The 46 commands.
const std::vector<CommandSpec>& command_table();

// Checks the page arguments of `spec` in order; the first failure's text. The
// args object and every record argument but RecordOrArrayRepeatsKeepLast are
// records: a key repeated in them (or anywhere inside such a record argument)
// fails the call.
std::expected<void, std::string> check_args(const CommandSpec& spec, const kit::json::Ordered& args,
                                            const RepeatedKeys& repeated = {});

// How many AI provider commands may run at once, and the answer beyond that.
inline constexpr std::size_t kMaxProviderCommands = 16;
inline constexpr std::string_view kTooManyProviderCommands =
    "Too many AI requests are running. Try again when one has finished.";

class Dispatcher {
public:
    using Done = std::function<void(CommandResult)>;

    // `provider_commands`: how many AI provider commands may run at once.
    explicit Dispatcher(Services services, std::size_t provider_commands = kMaxProviderCommands);
    // Quits (below), then waits for the commands already taken to answer.
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // `repeated`: the keys the caller's parse found twice in the args (none when
    // the args were not parsed from text).
    void dispatch(std::string name, kit::json::Ordered args, Done done, RepeatedKeys repeated = {});
    // Dispatches and waits for the answer (never from inside a command body:
    // the serial thread would wait for itself).
    CommandResult call(std::string name, kit::json::Ordered args, RepeatedKeys repeated = {});

    // The application is quitting: every provider exchange of the commands,
    // in flight or later, is given up within about a second and its command
    // answers its failure. Call it before waiting for anything that waits for
    // a command's answer.
    void quit() { quitting_.store(true); }

    const Services& services() const { return services_; }

private:
    struct Lane {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> jobs;
        bool stopping = false;
        std::vector<std::thread> threads;
        std::size_t max_threads = 1;  // started as jobs come, never more
        std::size_t idle = 0;         // threads waiting for a job
    };
    void post(Lane& lane, std::function<void()> job);
    CommandResult run(const CommandSpec* spec, const std::string& name, const kit::json::Ordered& args,
                      const RepeatedKeys& repeated);
    static void answer(const Done& done, CommandResult result);
    static void work(Lane& lane);
    static void stop(Lane& lane);

    // Declared before services_: the provider transport in services_ watches it.
    std::atomic<bool> quitting_{false};
    Services services_;
    Lane serial_;
    Lane pool_;
    // Provider commands taken and not yet answered; at most pool_.max_threads.
    std::mutex provider_mutex_;
    std::size_t provider_commands_ = 0;
};

}  // namespace lib
