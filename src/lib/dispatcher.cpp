/*
 * Checks a command's JSON arguments against their declared kinds and runs its body on one of two
 * worker lanes. dispatch looks the name up in command_table. Unknown names and Serial commands go
 * to the serial lane, whose single thread runs jobs in posting order. Pool commands first take a
 * place counted in provider_commands_, capped at pool_.max_threads, and then go to the pool lane,
 * which starts threads as jobs arrive. Each job calls run, which validates with check_args, wraps
 * the args in Args and turns exceptions into error text; answer then hands the result to done, and
 * call blocks on a promise until that happens.
 */
#include "lib/dispatcher.hpp"

#include <future>
#include <system_error>

#include "commands/input_record.hpp"

namespace lib {
namespace {

using kit::json::Ordered;

// Used both as the expected-type wording for a non-string and as the tail of the unknown-name
// message.
constexpr std::string_view kBrowserNames = "one of `system`, `chrome`, `firefox`, `edge`, `brave`";

using commands::invalid_type;

// An integer of at most `max`; the reason otherwise.
std::expected<std::uint64_t, std::string> read_uint(const Ordered& v, std::uint64_t max, std::string_view expected) {
    // A float or a string fails here with the type wording rather than the range wording.
    if (!v.is_number_integer()) return std::unexpected(invalid_type(v, expected));
    auto value = kit::json::as_u64(v);
    // With max 255, a value of 255 passes and 256 fails with the range wording; an integer that
    // as_u64 yields nothing for fails the same way.
    if (!value || *value > max) return std::unexpected("invalid value: " + commands::describe_json(v) + ", expected " + std::string(expected));
    return *value;
}

// The reason a present, non-null value does not fit its kind; nothing when it fits.
std::optional<std::string> misfit(ArgKind kind, const Ordered& v) {
    // Callers pass only present values, and null only for required kinds, so a null Text or Port
    // fails here with its type wording.
    switch (kind) {
        case ArgKind::Text:
        case ArgKind::OptionalText:
            if (!v.is_string()) return invalid_type(v, "a string");
            return std::nullopt;
        case ArgKind::Browser:
        case ArgKind::OptionalBrowser:
            if (!v.is_string()) return invalid_type(v, kBrowserNames);
            if (!config::browser_from_name(v.get_ref<const std::string&>()))
                return "unknown variant " + commands::describe_json(v).substr(7) + ", expected " + std::string(kBrowserNames);
            return std::nullopt;
        case ArgKind::Boolean:
            if (!v.is_boolean()) return invalid_type(v, "a boolean");
            return std::nullopt;
        case ArgKind::Slot:
        case ArgKind::OptionalLimit:
            if (auto r = read_uint(v, 255, "an integer from 0 to 255"); !r) return r.error();
            return std::nullopt;
        case ArgKind::Port:
            if (auto r = read_uint(v, 65535, "an integer from 0 to 65535"); !r) return r.error();
            return std::nullopt;
        case ArgKind::TextList:
            if (!v.is_array()) return invalid_type(v, "a list of strings");
            for (const auto& item : v)
                if (!item.is_string()) return invalid_type(item, "a string");
            return std::nullopt;
        case ArgKind::Record:
        case ArgKind::OptionalRecord:
            // Only an object; its fields are the body's record reader's to judge.
            if (!v.is_object()) return invalid_type(v, "an object");
            return std::nullopt;
        case ArgKind::RecordOrArray:
        case ArgKind::OptionalRecordOrArray:
        // These kinds accept any value here, null included; the body's reader does all the
        // judging.
        case ArgKind::RecordOrArrayRepeatsKeepLast: return std::nullopt;
    }
    // Reached only for a value outside the enumerators.
    return std::nullopt;
}

// RecordOrArrayRepeatsKeepLast is not listed, so a missing key of that kind fails as required.
bool is_optional(ArgKind kind) {
    return kind == ArgKind::OptionalText || kind == ArgKind::OptionalBrowser || kind == ArgKind::OptionalLimit ||
           kind == ArgKind::OptionalRecord || kind == ArgKind::OptionalRecordOrArray;
}

// A record argument whose reader refuses a key given twice.
bool refuses_repeats(ArgKind kind) {
    // RecordOrArrayRepeatsKeepLast is left out, so repeats inside it never fail the check.
    return kind == ArgKind::Record || kind == ArgKind::OptionalRecord || kind == ArgKind::RecordOrArray ||
           kind == ArgKind::OptionalRecordOrArray;
}

// The key of a JSON Pointer reference token ("~1" -> "/", "~0" -> "~").
std::string token_key(std::string_view token) {
    // "a~1b" becomes "a/b" and "~0x" becomes "~x"; any other tilde, including a trailing one, is
    // copied as is.
    std::string out;
    for (std::size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
            out += token[i + 1] == '0' ? '~' : '/';
            ++i;
        } else {
            out += token[i];
        }
    }
    return out;
}

// Worded as the settings reader words a repeated key; `member` is the pointer of
// the repeated member, so its object is everything before the last token.
std::string duplicate_field(std::string_view member) {
    // "/opts/x" names the object "/opts"; a top-level member such as "/x" gives an empty object
    // pointer.
    return "duplicate field in object at \"" + std::string(member.substr(0, member.rfind('/'))) + "\"";
}

// Linear scan; if two specs shared a name, the first would win.
const CommandSpec* find_command(std::string_view name) {
    for (const auto& spec : command_table())
        if (spec.name == name) return &spec;
    return nullptr;
}

}  // namespace

std::string argument_error(std::string_view command, std::string_view key, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::expected<void, std::string> check_args(const CommandSpec& spec, const Ordered& args,
                                            const RepeatedKeys& repeated) {
    // A key repeated in the args object itself, whether the command takes it or not.
    for (const std::string& member : repeated)
        if (member.find('/', 1) == std::string::npos)
            return std::unexpected(argument_error(spec.name, token_key(member.substr(1)), duplicate_field(member)));
    // Arguments are checked in spec order and the first failure is returned; keys the spec does
    // not list are never examined, except for the repeat check above, where a pointer with no
    // second slash names a member of the args object itself.
    for (const ArgSpec& arg : spec.args) {
        const Ordered* value = nullptr;
        // When args is not an object, every argument counts as missing: required ones fail,
        // optional ones pass.
        if (args.is_object()) {
            auto it = args.find(std::string(arg.key));
            if (it != args.end()) value = &*it;
        }
        // A missing key, or a null for an optional kind, is absent; a null for a required kind
        // falls through to misfit.
        if (!value || (value->is_null() && is_optional(arg.kind))) {
            if (is_optional(arg.kind)) continue;
            return std::unexpected(argument_error(
                spec.name, arg.key,
                "command " + std::string(spec.name) + " missing required key " + std::string(arg.key)));
        }
        if (auto reason = misfit(arg.kind, *value)) return std::unexpected(argument_error(spec.name, arg.key, *reason));
        // No record argument holds a map keyed by ids, so any repeat inside one
        // belongs to a record (or a nested one) and fails the read.
        if (refuses_repeats(arg.kind)) {
            // The trailing slash keeps key "a" from matching repeats under "/ab/"; pointer_token
            // escapes the key the same way the repeat pointers are written.
            const std::string prefix = "/" + kit::json::pointer_token(arg.key) + "/";
            for (const std::string& member : repeated)
                if (member.starts_with(prefix))
                    return std::unexpected(argument_error(spec.name, arg.key, duplicate_field(member)));
        }
    }
    return {};
}

// ---- Args ------------------------------------------------------------------------

const Ordered* Args::find(std::string_view key) const {
    // A null value is treated as missing, so every accessor below falls back to its default.
    if (!object_.is_object()) return nullptr;
    auto it = object_.find(std::string(key));
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string Args::text(std::string_view key) const {
    const Ordered* v = find(key);
    // Empty when absent or not a string.
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<std::string> Args::optional_text(std::string_view key) const {
    const Ordered* v = find(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

config::Browser Args::browser(std::string_view key) const {
    // Chrome when the key is absent, not a string, or names no browser.
    return optional_browser(key).value_or(config::Browser::Chrome);
}

std::optional<config::Browser> Args::optional_browser(std::string_view key) const {
    const Ordered* v = find(key);
    if (!v || !v->is_string()) return std::nullopt;
    return config::browser_from_name(v->get_ref<const std::string&>());
}

bool Args::boolean(std::string_view key) const {
    const Ordered* v = find(key);
    return v && v->is_boolean() && v->get<bool>();
}

// 0 when absent or when as_uint yields nothing for the value.
std::uint8_t Args::slot(std::string_view key) const { return optional_limit(key).value_or(0); }

std::optional<std::uint8_t> Args::optional_limit(std::string_view key) const {
    const Ordered* v = find(key);
    return v ? kit::json::as_uint<std::uint8_t>(*v) : std::nullopt;
}

std::uint16_t Args::port(std::string_view key) const {
    const Ordered* v = find(key);
    // 0 when absent or when as_uint yields nothing for the value.
    return v ? kit::json::as_uint<std::uint16_t>(*v).value_or(0) : 0;
}

std::vector<std::string> Args::text_list(std::string_view key) const {
    std::vector<std::string> out;
    if (const Ordered* v = find(key); v && v->is_array())
        for (const auto& item : *v)
            if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

// Points into the object this Args refers to, so it stays valid only while that args object lives.
const Ordered* Args::record(std::string_view key) const { return find(key); }

// ---- Dispatcher ---------------------------------------------------------------------

Dispatcher::Dispatcher(Services services, std::size_t provider_commands) : services_(std::move(services)) {
    // The wrapper watches quitting_, which is declared before services_ and so already constructed
    // here.
    if (services_.ai_transport) services_.ai_transport = ai::make_abandonable(std::move(services_.ai_transport), &quitting_);
    // The serial thread starts at once; with max_threads at its default of 1, post never adds
    // another.
    serial_.threads.emplace_back([this] { work(serial_); });
    // At least one pool thread, even when 0 is asked for.
    pool_.max_threads = std::max<std::size_t>(provider_commands, 1);
}

Dispatcher::~Dispatcher() {
    // Quitting first makes provider exchanges give up, so the joins below do not wait on silent
    // providers; queued jobs still run before the threads exit.
    quit();
    stop(serial_);
    stop(pool_);
}

void Dispatcher::stop(Lane& lane) {
    {
        std::lock_guard lock(lane.mutex);
        // Set under the lock so a worker between its predicate check and its wait cannot miss the
        // wake.
        lane.stopping = true;
    }
    lane.wake.notify_all();
    for (auto& t : lane.threads)
        if (t.joinable()) t.join();
}

void Dispatcher::work(Lane& lane) {
    while (true) {
        std::function<void()> job;
        {
            std::unique_lock lock(lane.mutex);
            // idle counts threads waiting here; post reads it to decide whether a new thread is
            // needed.
            ++lane.idle;
            lane.wake.wait(lock, [&] { return lane.stopping || !lane.jobs.empty(); });
            --lane.idle;
            // Only reached with an empty queue once stopping is set, so queued jobs are drained
            // before the thread exits.
            if (lane.jobs.empty()) return;  // stopping, and every queued call answered
            job = std::move(lane.jobs.front());
            lane.jobs.pop_front();
        }
        // Run outside the lock so posting and other workers carry on meanwhile.
        job();
    }
}

// Throws std::system_error when the lane has no thread and the system will not
// create one.
void Dispatcher::post(Lane& lane, std::function<void()> job) {
    {
        std::lock_guard lock(lane.mutex);
        lane.jobs.push_back(std::move(job));
        // With 2 busy threads (idle 0) and max 16, one queued job gives 1 > 0, so a third thread
        // starts; with one idle thread, 1 > 1 is false and notify_one wakes it instead.
        if (lane.jobs.size() > lane.idle && lane.threads.size() < lane.max_threads) {
            try {
                lane.threads.emplace_back([&lane] { work(lane); });
            } catch (const std::system_error&) {
                // A busy thread takes the job when it is done; without one it would wait for ever.
                if (lane.threads.empty()) {
                    // The job is taken back before rethrowing, so the caller can answer it without
                    // it also staying queued.
                    lane.jobs.pop_back();
                    throw;
                }
            }
        }
    }
    // Notified after the lock is released, so the woken worker can take the mutex at once.
    lane.wake.notify_one();
}

CommandResult Dispatcher::run(const CommandSpec* spec, const std::string& name, const Ordered& args,
                              const RepeatedKeys& repeated) {
    // A spec with no bound body answers the same as an unknown name.
    if (!spec || !spec->body) return std::unexpected("Command " + name + " not found");
    if (auto checked = check_args(*spec, args, repeated); !checked) return std::unexpected(checked.error());
    try {
        // Args refers to args, which the job's lambda owns for the whole call.
        return spec->body(services_, Args(args));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    } catch (...) {
        // Non-standard exceptions carry no text, so a generic failure is answered.
        return std::unexpected(std::string("Command " + name + " failed"));
    }
}

void Dispatcher::answer(const Done& done, CommandResult result) {
    try {
        // An empty done is skipped, and anything done throws is swallowed so the worker thread
        // keeps running.
        if (done) done(std::move(result));
    } catch (...) {
    }
}

void Dispatcher::dispatch(std::string name, Ordered args, Done done, RepeatedKeys repeated) {
    const CommandSpec* spec = find_command(name);
    // Unknown names also go to the serial lane, so their "not found" answer keeps arrival order
    // with other serial commands.
    if (!spec || spec->runs != Runs::Pool) {
        post(serial_, [this, spec, name = std::move(name), args = std::move(args), done = std::move(done),
                       repeated = std::move(repeated)] { answer(done, run(spec, name, args, repeated)); });
        return;
    }
    bool refused = false;
    {
        std::lock_guard lock(provider_mutex_);
        // Counting and checking under one lock lets no two callers take the last place together.
        if (provider_commands_ < pool_.max_threads) ++provider_commands_;
        else refused = true;
    }
    if (refused) {
        // A refused call is answered on the caller's thread.
        answer(done, std::unexpected(std::string(kTooManyProviderCommands)));
        return;
    }
    auto finish = [this, done](CommandResult result) {
        {
            // Counted out before answering: a caller that goes on at once finds the place free.
            std::lock_guard lock(provider_mutex_);
            --provider_commands_;
        }
        answer(done, std::move(result));
    };
    try {
        post(pool_, [this, spec, name = std::move(name), args = std::move(args), finish,
                     repeated = std::move(repeated)] { finish(run(spec, name, args, repeated)); });
    } catch (const std::system_error& e) {
        // post throws only when the pool has no thread at all; finish still releases the place
        // taken above.
        finish(std::unexpected(std::string("failed to spawn thread: ") + e.what()));
    }
}

CommandResult Dispatcher::call(std::string name, Ordered args, RepeatedKeys repeated) {
    // Shared because the Done function, and with it the lambda, may be copied; every copy must
    // reach the same promise.
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto answer = promise->get_future();
    dispatch(
        std::move(name), std::move(args), [promise](CommandResult r) { promise->set_value(std::move(r)); },
        std::move(repeated));
    // Every path through dispatch reaches answer, so the future is always set, unless done runs on
    // the serial thread that this call is blocking.
    return answer.get();
}

}  // namespace lib
