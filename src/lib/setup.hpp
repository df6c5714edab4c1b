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
#include "platform/folder_lock.hpp"
#include "platform/secret_store.hpp"
#include "server/server.hpp"
#include "state/app_state.hpp"

namespace lib {

// How long quitting lets the history store write the batches already queued.
inline constexpr std::chrono::milliseconds kQuitHistoryLimit{2000};

// How long a start waits for the settings folder while another copy holds it:
// a copy that is still quitting lets go within its history drain and the
// abandoning of provider calls, well inside this.
inline constexpr std::chrono::milliseconds kFolderLockWait{5000};

// Owns the services for the whole run. Dropping it stops the dispatcher, the
// review worker, the system-load sampler and then the API server, and finishes
// the history store's queue (finish_history).
class App {
public:
    App(platform::FolderLock lock, platform::EventSink& events, platform::SecretStore& secrets)
        : folder_lock(std::move(lock)), app{events, secrets} {}
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The quit path of the desktop app and the headless harness: the history
    // store writes the batches already queued (also those waiting for its
    // open or for a lock on its file), for at most `limit`; what is left then
    // is dropped with one standard-error line.
    void finish_history(std::chrono::milliseconds limit = kQuitHistoryLimit) const;

    // Declared first, so that it is let go of last.
    platform::FolderLock folder_lock;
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

// Each form takes the settings folder's lock before it reads anything (waiting
// up to kFolderLockWait for a copy that is quitting) and holds it in the App;
// a folder another copy keeps answers platform::folder_in_use_message. The
// last form starts with a lock taken beforehand (the desktop app takes it
// before it shows its window).
std::expected<std::unique_ptr<App>, std::string> app_setup(const std::filesystem::path& config_dir,
                                                           platform::EventSink& events,
                                                           platform::SecretStore& secrets);
std::expected<std::unique_ptr<App>, std::string> app_setup(const std::filesystem::path& config_dir,
                                                           platform::EventSink& events,
                                                           platform::SecretStore& secrets,
                                                           const SetupOptions& options);
std::expected<std::unique_ptr<App>, std::string> app_setup(platform::FolderLock lock, platform::EventSink& events,
                                                           platform::SecretStore& secrets,
                                                           const SetupOptions& options = {});

}  // namespace lib
