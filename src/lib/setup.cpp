/*
 * Builds the running App from a settings folder. The three app_setup forms all end in the one that
 * already holds the folder lock. That form loads and repairs the settings, then makes the shared
 * state and the history store, starts the API server, the system-load sampler and the review
 * worker, and creates the dispatcher last, handing it the Services bundle. The server's port and
 * status go into the shared state, and its handle is parked in the App's server slot for the
 * destructor.
 */
#include "lib/setup.hpp"

#include <optional>
#include <utility>

#include "config/config.hpp"
#include "source_history/manager.hpp"

namespace lib {

// The history drain runs after every service above has been reset. After the body, the members are
// destroyed in reverse declaration order, so the folder lock is released last.
App::~App() {
    // Commands may still be using the server slot: answer them first.
    dispatcher.reset();
    review_worker.reset();
    system_load_sampler.reset();
    // Only the handle inside the slot is cleared, under the slot's own lock, because other owners
    // of the shared slot may still hold the slot itself.
    if (server_slot)
        if (auto guard = server_slot->handle.lock()) (**guard).reset();
    finish_history();
}

void App::finish_history(std::chrono::milliseconds limit) const {
    // Does nothing when the history store was never created, and the drain's result is discarded.
    if (source_history) (void)source_history->finish_queued(limit);
}

std::expected<std::unique_ptr<App>, std::string> app_setup(const std::filesystem::path& config_dir,
                                                           platform::EventSink& events,
                                                           platform::SecretStore& secrets) {
    return app_setup(config_dir, events, secrets, SetupOptions{});
}

std::expected<std::unique_ptr<App>, std::string> app_setup(const std::filesystem::path& config_dir,
                                                           platform::EventSink& events,
                                                           platform::SecretStore& secrets,
                                                           const SetupOptions& options) {
    // A lock failure is returned unchanged before anything is read. It is either the in-use
    // message after the wait or a system error.
    auto lock = platform::lock_folder(config_dir, kFolderLockWait);
    if (!lock) return std::unexpected(std::move(lock.error()));
    return app_setup(std::move(*lock), events, secrets, options);
}

std::expected<std::unique_ptr<App>, std::string> app_setup(platform::FolderLock lock, platform::EventSink& events,
                                                           platform::SecretStore& secrets,
                                                           const SetupOptions& options) {
    // The path is copied before the lock is moved into the App, because folder() returns a
    // reference into the lock object.
    const std::filesystem::path config_dir = lock.folder();
    auto app = std::make_unique<App>(std::move(lock), events, secrets);
    const auto config_path = config_dir / "config.json";
    const auto learning_path = config_dir / "ai-learning.json";
    const auto history_path = config_dir / "source-history.sqlite";

    // Settings: loaded with repairs and written back at once. A file that could
    // not be read is kept beside it first; if it cannot be moved, it is not
    // overwritten either.
    config::Loaded loaded = config::load(config_path);
    bool write_back = true;
    // write_back stays true unless the file was unreadable and keeping a copy of it failed. In
    // that case the repaired settings live only in memory and the original file stays as it was.
    if (loaded.unreadable_file) write_back = config::preserve_unreadable(config_path, config::now_ms()).has_value();
    if (write_back) (void)config::save(config_path, loaded.config);
    // Read here because loaded.config is moved into the shared state below.
    const std::uint16_t configured_port = loaded.config.api_port;

    app->shared = state::make_shared_state(config_path, learning_path, std::move(loaded.config));

    // The source history store's worker opens the database on its own thread;
    // the server and the commands take their handles from here without waiting.
    app->source_history = std::make_shared<source_history::SourceHistoryManager>(
        source_history::SourceHistoryManager::start(history_path));

    Services services{app->app, app->shared, app->source_history, app->server_slot, options.max_connections,
                      options.port_candidates, ai::make_curl_transport({.extra_ca_file = options.ai_ca_file}),
                      options.ai_endpoints};
    auto started = server::start_with_fallback(services.server_context(), configured_port);
    std::optional<server::ServerHandle> handle;
    if (auto guard = app->shared->lock()) {
        state::AppState& s = **guard;
        if (started) {
            // If the server bound a fallback port, say 4001 when 4000 was configured, the settings
            // take 4001 and are saved.
            if (started->port != s.config.api_port) {
                s.config.api_port = started->port;
                (void)config::save(s.config_path, s.config);
            }
            s.runtime.api_server = state::ApiServerStatus{true, started->port, std::nullopt};
        } else {
            // A failed start is recorded with the configured port and the error text, and setup
            // continues without a server.
            s.runtime.api_server = state::ApiServerStatus{false, configured_port, started.error()};
        }
    }
    if (started)
        if (auto guard = app->server_slot->handle.lock()) **guard = std::move(started->handle);

    // The same slot goes to the sampler and, through services, to the dispatcher.
    auto system_load = std::make_shared<commands::SystemLoadSlot>();
    app->system_load_sampler = std::make_unique<commands::SystemLoadSampler>(system_load, options.system_load_timing);
    services.system_load = std::move(system_load);

    auto review_worker = candidate_review_worker::Worker::start(candidate_review_worker::Context{
        app->app, app->shared, *app->source_history, services.ai_transport, services.ai_endpoints});
    // Returning here destroys the App, and its destructor stops the server already started and
    // drains the history queue.
    if (!review_worker) return std::unexpected(std::move(review_worker.error()));
    app->review_worker = std::move(*review_worker);

    // Created last, so every service it is handed already exists. services is not used after this
    // move.
    app->dispatcher = std::make_unique<Dispatcher>(std::move(services));
    return app;
}

}  // namespace lib
