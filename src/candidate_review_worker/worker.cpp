/*
 * Runs candidate reviews on a background thread. Each pass claims a queued job under the shared
 * state's lock, asks the provider for a review with the lock released, records the outcome under
 * the lock again, and then passes a record to the source history. Worker owns the thread that
 * repeats these passes. Its stop flag ends the loop and, through the wrapped transport, also
 * abandons a provider call that is still waiting.
 */
#include "candidate_review_worker/worker.hpp"

#include <sys/prctl.h>

#include <system_error>
#include <utility>

#include "ai_control/candidate_review.hpp"
#include "events/events.hpp"
#include "platform/clock.hpp"

namespace candidate_review_worker {
namespace {

using kit::json::Ordered;

// The parts of the outcome that the runtime state keeps.
state::CandidateReviewOutcome state_outcome(const ReviewOutcome& outcome) {
    // A failure keeps only its error sentence. A verdict keeps decision, score and reason, and
    // drops confidence and the lists, which only the history record carries.
    if (!outcome) return outcome.error();
    return state::CandidateReviewVerdict{outcome->decision, outcome->score, outcome->reason};
}

Ordered text_array(const std::vector<std::string>& texts) {
    Ordered a = Ordered::array();
    for (const auto& t : texts) a.push_back(t);
    return a;
}

// The rental fields the result has, each under its own name.
Ordered vertical_fields(const ai::AiCandidateReviewResult& r) {
    Ordered o = Ordered::object();
    // Each pair points at an optional field of the result. Empty fields are left out, so a result
    // with none of them gives an empty object.
    for (const auto& [name, value] : {std::pair{"housingArrangement", &r.housing_arrangement},
                                      std::pair{"rentOrPrice", &r.rent_or_price}, std::pair{"deposit", &r.deposit},
                                      std::pair{"agencyFee", &r.agency_fee}, std::pair{"utilities", &r.utilities},
                                      std::pair{"costRisk", &r.cost_risk}})
        if (*value) o[name] = **value;
    return o;
}

}  // namespace

ai::CandidateReviewPromptInput review_input(const state::CandidateReviewQueueItem& job) {
    ai::CandidateReviewPromptInput input;
    input.alias = job.candidate_alias;
    input.review_intent = job.intent_text;
    input.text = job.text;
    input.matched_keyword = job.matched_keyword;
    input.source_kind = std::string(job.source.storage_text());
    input.card_label = job.card_label;
    return input;
}

source_history::SourceHistoryAiReviewUpsert history_record(const state::CandidateReviewQueueItem& job,
                                                           const ReviewOutcome& outcome, std::uint64_t now_ms) {
    source_history::SourceHistoryAiReviewUpsert r;
    r.candidate_key = job.candidate_key;
    r.local_source_item_id = job.local_source_item_id;
    r.source_kind = std::string(job.source.storage_text());
    r.group_id = job.group_id;
    r.profile_id = job.profile_id;
    r.intent_hash = job.intent_hash;
    r.provider_id = job.provider_id;
    r.model_id = job.model_id;
    r.prompt_version = job.prompt_version;
    r.generation_key = job.generation_key;
    r.strictness = job.strictness;
    r.review_preset_id = job.review_preset_id;
    r.recorded_at_ms = now_ms;
    // A failure returns here, so decision, score, confidence, the lists and reviewed_at_ms keep
    // their defaults.
    if (!outcome) {
        r.status = "failed";
        r.reason = outcome.error();
        return r;
    }
    const ai::AiCandidateReviewResult& result = *outcome;
    r.status = "reviewed";
    r.decision = result.decision;
    r.score = result.score;
    r.confidence = result.confidence;
    r.reason = result.reason;
    for (const auto& fact : result.matched_facts) r.matched_facts.push_back(fact.to_json());
    r.missing_info = text_array(result.missing_info);
    r.risk_flags = text_array(result.risk_flags);
    r.vertical_fields = vertical_fields(result);
    r.reviewed_at_ms = now_ms;
    return r;
}

bool run_once(const Context& context, const std::atomic<bool>* stopping) {
    std::optional<state::CandidateReviewQueueItem> job;
    {
        auto guard = context.shared->lock();
        // A lock that cannot be taken counts as an idle pass, so the loop pauses and then tries
        // again.
        if (!guard) return false;
        job = (*guard)->claim_next_candidate_review_job();
    }
    if (!job) return false;
    events::emit_runtime_status(context.app, context.shared);

    // The provider works with no lock held; the runtime state may change meanwhile.
    const ai::ProviderAccess access{context.app.secrets, *context.transport, context.endpoints};
    const ReviewOutcome outcome = ai_control::review_candidate(access, job->provider, review_input(*job));
    // The flag is checked before relocking, so an outcome that arrives, or is abandoned, during
    // shutdown is never recorded.
    if (stopping && stopping->load()) return false;

    bool recorded = false;
    {
        auto guard = context.shared->lock();
        if (!guard) return false;
        recorded = (*guard)->complete_candidate_review_job(*job, state_outcome(outcome));
    }
    // Stale: the group's review setup changed, or the candidate was dropped or re-queued.
    if (!recorded) return false;

    (void)context.history.submit_ai_review_result(history_record(*job, outcome, platform::now_ms()));
    events::emit_runtime_status(context.app, context.shared);
    return true;
}

Worker::Worker(Context context) : context_(std::move(context)) {
    // A stopping worker gives up the provider exchange it is waiting for.
    context_.transport = ai::make_abandonable(std::move(context_.transport), &stopping_);
}

std::expected<std::unique_ptr<Worker>, std::string> Worker::start(Context context) {
    std::unique_ptr<Worker> worker(new Worker(std::move(context)));
    try {
        // The thread gets a raw pointer. This holds because the Worker stays at a fixed heap
        // address and its destructor joins the thread before the object goes away.
        worker->thread_ = std::thread(&Worker::loop, worker.get());
    } catch (const std::system_error& e) {
        // On failure the unique_ptr destroys the Worker. Its thread_ is not joinable then, so the
        // destructor only sets the flag.
        return std::unexpected(std::string("failed to spawn thread: ") + e.what());
    }
    return worker;
}

Worker::~Worker() {
    {
        std::lock_guard lock(mutex_);
        // Setting the flag under the mutex prevents a lost wakeup. The wait predicate is checked
        // with this mutex held, so the loop either sees true or is already waiting when notify_all
        // runs.
        stopping_.store(true);
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Worker::loop() {
    // The kernel keeps the first 15 bytes of a thread's name.
    ::prctl(PR_SET_NAME, "tallowby-review", 0, 0, 0);
    while (!stopping_.load()) {
        // A pass that did work loops straight on, which drains the queue without pausing. Only an
        // idle pass waits.
        if (run_once(context_, &stopping_)) continue;
        std::unique_lock lock(mutex_);
        // The wait ends after kIdlePause, or as soon as the destructor notifies with the flag set.
        wake_.wait_for(lock, kIdlePause, [this] { return stopping_.load(); });
    }
}

}  // namespace candidate_review_worker
