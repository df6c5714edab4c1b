#pragma once
// Everything the application knows while it runs: the live settings and the
// volatile runtime records, behind one poisonable lock (SharedState).
//
// Methods never take the lock and never emit events: the caller locks through
// SharedState, calls them, releases the guard and only then calls an emitter
// (the emitters lock by themselves; the lock is not re-entrant).
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "kit/poison_mutex.hpp"
#include "state/records.hpp"
#include "state/snapshot.hpp"

namespace state {

inline constexpr std::uint64_t kPairingExpiryMs = 120'000;
inline constexpr std::string_view kPairingExpiredMessage =
    "This connection request has expired \u2014 click Connect in the extension again.";

// Guards no data: serialises whole AI-learning file operations. Always taken
// after the AppState lock when both are held.
using AiLearningLock = kit::PoisonMutex<std::monostate>;

struct RuntimeState {
    // Helper commands for the extension, oldest first: pending and recently finished.
    std::vector<HelperCommand> commands;
    // Heartbeats of windows outside the workspace, oldest first, at most 20.
    std::deque<UntrackedHeartbeat> untracked;
    // Captured posts waiting for AI review, served front first.
    std::deque<CandidateReviewQueueItem> candidate_review_queue;
    std::optional<PendingPairing> pending_pairing;
    ApiServerStatus api_server;
    std::map<std::uint8_t, SlotLaunch> slot_launches;
    std::map<std::uint8_t, HeartbeatRecord> heartbeats;
    std::map<std::uint8_t, SourceDetail> source_details;
    // Which extension instance last reported for the slot.
    std::map<std::uint8_t, std::string> slot_instances;
    std::map<std::string, ExtensionInstance> extension_instances;
    // Monitor target -> time until which its unresolved reports are ignored.
    std::map<std::string, std::uint64_t> ignored_targets;
    // Candidate key -> review record.
    std::unordered_map<std::string, CandidateReviewRuntimeEntry> candidate_reviews;
    bool workspace_restore_running = false;
};

class AppState {
public:
    AppState(std::filesystem::path config_path, std::filesystem::path ai_learning_path, config::Config config);

    std::filesystem::path config_path;
    std::filesystem::path ai_learning_path;
    config::Config config;
    RuntimeState runtime;
    std::shared_ptr<AiLearningLock> ai_learning_lock;

    // ---- pairing (pairing.cpp) ----
    // Replaces any pending request; returns the new request's id.
    std::string start_pairing(std::string_view name, std::string_view origin);
    // Pending, approved with the current pairing token (the request then ends), or gone.
    PairingPoll poll_pairing(std::string_view id);
    // Marks the request approved, or kPairingExpiredMessage.
    std::expected<void, std::string> approve_pairing(std::string_view id);

    // ---- runtime picture (snapshot.cpp) ----
    // Reads the clock once; changes nothing.
    RuntimeSnapshot snapshot() const;
};

using SharedState = std::shared_ptr<kit::PoisonMutex<state::AppState>>;

// The one shared handle around a new AppState with an empty runtime part.
SharedState make_shared_state(std::filesystem::path config_path, std::filesystem::path ai_learning_path,
                              config::Config config);

}  // namespace state
