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
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "kit/poison_mutex.hpp"
#include "state/commands_queue.hpp"
#include "state/heartbeats.hpp"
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
    CandidateReviewRecords candidate_reviews;
    bool workspace_restore_running = false;
    // The review-marked recent matches of the last runtime picture, by slot;
    // only the picture reads and replaces them (under the lock, like every use).
    mutable std::map<std::uint8_t, MarkedMatches> marked_matches;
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

    // ---- slots, window heartbeats and extension instances (heartbeats.cpp) ----
    // The first slot whose group's address has the monitor target of `target`
    // (a target or an address); none when it normalises to no target.
    std::optional<std::uint8_t> slot_for_target(std::string_view target) const;
    // The first slot whose group has the address's monitor target, or else
    // exactly the address.
    std::optional<std::uint8_t> match_slot_by_url(std::string_view url) const;
    // Standby, then a heartbeat of at most 90,000 ms, then a launch record.
    std::optional<SlotStatus> current_slot_status(std::uint8_t slot) const;
    bool slot_has_fresh_heartbeat(std::uint8_t slot) const;
    bool slot_has_recent_launch(std::uint8_t slot) const;
    // The browser of the extension instance that last reported for the slot.
    std::optional<config::Browser> live_slot_browser(std::uint8_t slot) const;
    // Fills in the slot's group's browser (chrome, firefox or edge) when it has
    // none; true when it did.
    bool remember_slot_browser(std::uint8_t slot, std::optional<config::Browser> browser);
    void remember_slot_instance(std::uint8_t slot, const std::optional<std::string>& instance_id);
    void record_extension_instance(std::string_view source, const std::optional<std::string>& instance_id,
                                   std::optional<config::Browser> browser,
                                   const std::optional<std::string>& browser_label,
                                   const std::optional<std::string>& browser_user_agent, kit::json::Frozen kestrill_bot,
                                   kit::json::Frozen delivery_settings, kit::json::Frozen relay,
                                   kit::json::Frozen telegram_connection);
    // Resolves the slot (the given number when that slot exists, else the
    // group address) and records the report there or as an untracked window.
    HeartbeatMatch record_heartbeat_with_scope(std::optional<std::uint8_t> slot, WindowReport report);
    HeartbeatMatch record_resolved_heartbeat(bool matched, std::uint8_t slot, WindowReport report);
    // The terms of the newest "set_keywords"/"set_negative_keywords" command
    // still on its way to the slot (or acknowledged within 60,000 ms).
    std::optional<std::vector<std::string>> latest_term_override_for_slot(std::uint8_t slot, std::string_view kind,
                                                                          std::uint64_t now) const;

    // ---- helper commands for the extension (commands_queue.cpp) ----
    // Each returns the command id, or the refusal sentence with nothing changed.
    // Routed by target: the target's slot, its group's browser, the slot's
    // instance and, for window kinds, the slot's last tab and window.
    std::expected<std::string, std::string> queue_command(std::string_view kind, std::string_view value,
                                                          const std::optional<std::string>& target);
    // Routed to one known extension instance alone.
    std::expected<std::string, std::string> queue_instance_command(std::string_view instance_id,
                                                                   std::string_view kind, std::string_view value);
    // A checked and routed "set_filter_profile" for the group; nothing when the
    // group has no confirmed live window.
    std::expected<std::optional<PreparedHelperCommand>, std::string> prepare_group_filter_profile_command(
        std::string_view group_id, std::string_view profile);
    // Prunes, then room for `count` more pending commands, or the full-queue sentence.
    std::expected<void, std::string> ensure_command_capacity_for(std::size_t count);
    std::expected<std::string, std::string> queue_prepared_command(const PreparedHelperCommand& prepared);
    // The common core: validation, pruning, the pending cap, de-duplication,
    // supersession, the new command and its effect on the slot's reported filter.
    std::expected<std::string, std::string> queue_command_for_route(std::string_view kind, std::string_view value,
                                                                    CommandRoute route);
    // Leases up to `limit` commands that fit the poller; copies after the claim.
    std::vector<HelperCommand> claim_commands_for_route(std::string_view source,
                                                        const std::optional<std::string>& instance_id,
                                                        std::optional<config::Browser> browser, std::size_t limit);
    // Records the extension's result word; true when a command was matched.
    bool record_command_result_for_source(std::string_view source, std::string_view command_id,
                                          const std::optional<std::string>& target, std::string_view result,
                                          const std::optional<std::string>& message,
                                          const std::optional<std::string>& instance_id,
                                          std::optional<config::Browser> browser);
    // Expires overdue commands, removes finished ones after 60,000 ms and ended ignore entries.
    void prune_commands(std::uint64_t now);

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
    // A copy of `recent_matches` whose objects carry their review records
    // (`review_enabled` adds "unscored" to unknown ones); nothing when that
    // would change no element.
    std::optional<kit::json::Value> marked_recent_matches(std::string_view group_id, bool review_enabled,
                                                          const kit::json::Value& recent_matches) const;

    // ---- source-status reports, adoption, reorder, removal (source_status.cpp) ----
    // Records a status report for its slot (adopting an unknown Telegram group
    // into the lowest free slot when the window confirms, or when forced) or as
    // an untracked window; collects the report's review jobs.
    SourceStatusOutcome record_source_status_with_scope(std::optional<std::uint8_t> slot, WindowReport report,
                                                        std::optional<config::Browser> browser, bool force);
    // Makes the newest untracked heartbeat of the slot's group the slot's heartbeat.
    void adopt_untracked_for_slot(std::uint8_t slot);
    // Installs reordered settings; slot-keyed records follow their groups.
    void apply_reordered_config(config::Config reordered);
    // Queues "stop_monitoring", ignores the target for 300,000 ms and removes
    // the group with its slot and records; the queue's sentence on a full queue.
    std::expected<void, std::string> remove_group_and_queue_disconnect(std::string_view group_id);

    // ---- settings changes (all or nothing) ----
    // Runs `change` on this state, then saves the settings it leaves. When the
    // change answers an error, or the save fails, the settings and the runtime
    // records are put back exactly as they were and that error is answered, so
    // a retried command starts from the same state and never applies twice.
    // `change` returns std::expected<T, std::string>; the answer carries its T.
    template <typename Change>
    auto change_settings(Change&& change) -> std::invoke_result_t<Change&, AppState&>;

    // ---- runtime picture (snapshot.cpp) ----
    // Reads the clock once; changes nothing.
    RuntimeSnapshot snapshot() const;
};

template <typename Change>
auto AppState::change_settings(Change&& change) -> std::invoke_result_t<Change&, AppState&> {
    using Answer = std::invoke_result_t<Change&, AppState&>;
    config::Config settings_before = config;
    RuntimeState runtime_before = runtime;
    auto restore = [&] {
        config = std::move(settings_before);
        runtime = std::move(runtime_before);
    };
    Answer answer = change(*this);
    if (!answer) {
        restore();
        return answer;
    }
    if (auto saved = config::save(config_path, config); !saved) {
        restore();
        return Answer(std::unexpect, saved.error());
    }
    return answer;
}

using SharedState = std::shared_ptr<kit::PoisonMutex<state::AppState>>;

// Takes the lock for one AppState::change_settings and releases it before
// answering; a poisoned lock answers its sentence and runs nothing.
template <typename Change>
auto change_settings(const SharedState& shared, Change&& change) -> std::invoke_result_t<Change&, AppState&> {
    using Answer = std::invoke_result_t<Change&, AppState&>;
    auto guard = shared->lock();
    if (!guard) return Answer(std::unexpect, guard.error());
    return (*guard)->change_settings(change);
}

// The one shared handle around a new AppState with an empty runtime part.
SharedState make_shared_state(std::filesystem::path config_path, std::filesystem::path ai_learning_path,
                              config::Config config);

}  // namespace state
