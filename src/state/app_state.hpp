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
#include "state/review_queue.hpp"
#include "state/snapshot.hpp"
#include "state/source_status.hpp"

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

    // ---- candidate review (review_queue.cpp) ----
    // The group's current review setup; none when its review is off or the
    // setup is incomplete (intent under 3 characters, no usable provider).
    std::optional<CandidateReviewGeneration> candidate_review_generation_for_group(std::string_view group_id) const;
    // A record for the key exists with this generation, whatever its status.
    bool candidate_review_has_generation(std::string_view candidate_key, std::string_view generation_key) const;
    // At most 3 new jobs from the slot's recent matches; changes nothing.
    std::vector<CandidateReviewQueueItem> collect_candidate_review_candidates_for_slot(std::uint8_t slot,
                                                                                      const SourceDetail& detail,
                                                                                      std::uint64_t now_ms) const;
    // Queues the items not yet known for their generation, then keeps at most 3
    // jobs per group and 12 in all; the number accepted (set-aside ones included).
    std::size_t submit_candidate_review_queue_items(std::vector<CandidateReviewQueueItem> items);
    // The first current job, marked reviewing; stale jobs are discarded.
    std::optional<CandidateReviewQueueItem> claim_next_candidate_review_job();
    // Records the outcome when the job still belongs to the group's current
    // generation; false (nothing changed) otherwise.
    bool complete_candidate_review_job(const CandidateReviewQueueItem& job, const CandidateReviewOutcome& outcome);
    std::size_t enqueue_candidate_reviews_for_group_from_runtime(std::string_view group_id);
    std::size_t enqueue_candidate_reviews_for_enabled_runtime_feeds();
    // Drops the group's queued jobs and its unfinished records.
    void drop_pending_candidate_reviews_for_group(std::string_view group_id);
    // Drops the group's queued review items and its review records.
    void clear_candidate_reviews_for_group(std::string_view group_id);
    // Keeps the group's 200 most recently updated records.
    void prune_candidate_reviews_for_group(std::string_view group_id);
    // Every record and every queued job, for all groups.
    void clear_all_candidate_reviews();
    // Marks the objects of `recent_matches` with their review records (the
    // snapshot's copy; `review_enabled` adds "unscored" to unknown ones).
    void annotate_recent_matches(std::string_view group_id, bool review_enabled,
                                 kit::json::Value& recent_matches) const;

    // ---- source-status reports, adoption, reorder, removal (source_status.cpp) ----
    // Makes the newest untracked heartbeat of the slot's group the slot's heartbeat.
    void adopt_untracked_for_slot(std::uint8_t slot);
    // Installs reordered settings; slot-keyed records follow their groups.
    void apply_reordered_config(config::Config reordered);
    // Queues "stop_monitoring", ignores the target for 300,000 ms and removes
    // the group with its slot and records; the queue's sentence on a full queue.
    std::expected<void, std::string> remove_group_and_queue_disconnect(std::string_view group_id);

    // ---- runtime picture (snapshot.cpp) ----
    // Reads the clock once; changes nothing.
    RuntimeSnapshot snapshot() const;
};

using SharedState = std::shared_ptr<kit::PoisonMutex<state::AppState>>;

// The one shared handle around a new AppState with an empty runtime part.
SharedState make_shared_state(std::filesystem::path config_path, std::filesystem::path ai_learning_path,
                              config::Config config);

}  // namespace state
