#pragma once
// The candidate review worker: one background thread that works off the
// runtime state's candidate-review job queue, one job at a time. A pass claims
// the next live job under the state lock, tells the interface ("runtime-status"),
// has the provider review it with no lock held, records the outcome under the
// lock again, hands a review record to the source history without waiting and
// tells the interface again. A pass that did nothing (no live job, a poisoned
// state lock, an outcome refused as stale) is followed by a pause of a second.
//
// Which posts are reviewed, with which intent and provider, was decided when
// the jobs were queued; the worker reads no setting of its own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ai/candidate_review.hpp"
#include "ai/provider_call.hpp"
#include "ai/transport.hpp"
#include "platform/app_handle.hpp"
#include "source_history/manager.hpp"
#include "state/app_state.hpp"

namespace candidate_review_worker {

inline constexpr std::chrono::seconds kIdlePause{1};

// What the worker holds for its whole life.
struct Context {
    platform::AppHandle app;  // events, and the provider keys
    state::SharedState shared;
    source_history::SourceHistoryManager history;  // a handle of its own on the shared store
    std::shared_ptr<ai::Transport> transport;
    ai::Endpoints endpoints;
};

using ReviewOutcome = std::expected<ai::AiCandidateReviewResult, std::string>;

// What the review is told of a job: alias, intent, post text, keyword, source
// kind and card label. Never its link, keys or group id.
ai::CandidateReviewPromptInput review_input(const state::CandidateReviewQueueItem& job);

// The review record for the source history: the job's keys with the verdict
// ("reviewed") or the error sentence as reason ("failed", no decision, score or
// confidence, empty lists and an empty object). `now_ms` is both the review
// time of a verdict and the hand-over time.
source_history::SourceHistoryAiReviewUpsert history_record(const state::CandidateReviewQueueItem& job,
                                                           const ReviewOutcome& outcome, std::uint64_t now_ms);

// One pass; true when a job was reviewed, its outcome recorded and handed over.
// When `stopping` is given and turned true while the provider worked, the
// outcome is dropped: nothing recorded, handed over or emitted.
bool run_once(const Context& context, const std::atomic<bool>* stopping = nullptr);

// Owns the worker thread.
class Worker {
public:
    // Starts the thread; a thread the system will not create fails start-up with
    // "failed to spawn thread: {reason}", as the desktop shell words it.
    static std::expected<std::unique_ptr<Worker>, std::string> start(Context context);
    // Stops the thread and waits for it: a provider call in flight is given up
    // within about a second and its outcome dropped.
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

private:
    explicit Worker(Context context);
    void loop();

    Context context_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace candidate_review_worker
