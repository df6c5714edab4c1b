#pragma once
// The setup step: settings, shared state, source history, the extension API,
// the system-load sampler, the candidate review worker and the dispatcher,
// wired once at start-up. The desktop app and the headless harness both call
// app_setup.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "candidate_review_worker/worker.hpp"
#include "lib/dispatcher.hpp"
#include "platform/event_sink.hpp"
#include "platform/secret_store.hpp"
#include "server/server.hpp"
#include "state/app_state.hpp"

namespace lib {

// How long quitting lets the history store write the batches already queued.
inline constexpr std::chrono::milliseconds kQuitHistoryLimit{2000};

// Owns the services for the whole run. Dropping it stops the dispatcher, the
// review worker, the system-load sampler and then the API server, and finishes
// the history store's queue (finish_history).
class App {
public:
    App(platform::EventSink& events, platform::SecretStore& secrets) : app{events, secrets} {}
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The quit path of the desktop app and the headless harness: the history
    // store writes the batches already queued (also those waiting for its
    // open or for a lock on its file), for at most `limit`; what is left then
    // is dropped with one standard-error line.
    void finish_history(std::chrono::milliseconds limit = kQuitHistoryLimit) const;

    platform::AppHandle app;
    state::SharedState shared;
    server::HistoryHandle source_history;
    std::shared_ptr<server::ServerSlot> server_slot = std::make_shared<server::ServerSlot>();
    std::unique_ptr<commands::SystemLoadSampler> system_load_sampler;
    std::unique_ptr<candidate_review_worker::Worker> review_worker;
    std::unique_ptr<Dispatcher> dispatcher;
};

struct SetupOptions {
    // Empty: config::api_port_candidates. Tests pass their own ports.
    server::PortCandidates port_candidates;
    std::size_t max_connections = server::kDefaultMaxConnections;
    commands::SystemLoadTiming system_load_timing;
    // AI providers: base addresses (the harness points them at test servers)
    // and certificates trusted beside the system's. The desktop app keeps both
    // as they are.
    ai::Endpoints ai_endpoints;
    std::filesystem::path ai_ca_file;
};

std::expected<std::unique_ptr<App>, std::string> app_setup(const std::filesystem::path& config_dir,
                                                           platform::EventSink& events,
                                                           platform::SecretStore& secrets);
std::expected<std::unique_ptr<App>, std::string> app_setup(const std::filesystem::path& config_dir,
                                                           platform::EventSink& events,
                                                           platform::SecretStore& secrets,
                                                           const SetupOptions& options);

}  // namespace lib
