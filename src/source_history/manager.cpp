#include "source_history/manager.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

#include "config/config.hpp"
#include "kit/text.hpp"
#include "platform/clock.hpp"
#include "source_history/ingest_store.hpp"

namespace source_history {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;

template <typename T>
using Reply = std::promise<std::expected<T, std::string>>;

struct IngestMsg {
    SourceHistoryIngestBatch batch;
};
struct AiReviewMsg {
    SourceHistoryAiReviewUpsert review;
};
// A request carries the moment its caller stops waiting for the reply (an
// intent is saved all the same).
struct SaveIntentMsg {
    SourceHistoryCandidateReviewIntentUpsert intent;
    Reply<SourceHistoryCandidateReviewIntentRecord> reply;
    Clock::time_point deadline{};
};
struct ListIntentsMsg {
    std::optional<std::string> profile_id;
    std::uint64_t limit = 0;
    Reply<std::vector<SourceHistoryCandidateReviewIntentRecord>> reply;
    Clock::time_point deadline{};
};
struct QueryReportMsg {
    SourceHistoryReportFilter filter;
    Reply<SourceHistoryReportResult> reply;
    Clock::time_point deadline{};
};
struct DeleteReportMsg {
    std::vector<std::string> ids;
    Reply<SourceHistoryDeleteResult> reply;
    Clock::time_point deadline{};
};

using WorkerMessage =
    std::variant<IngestMsg, AiReviewMsg, SaveIntentMsg, ListIntentsMsg, QueryReportMsg, DeleteReportMsg>;

enum class SendResult { Queued, Full, Disconnected };

// What the quit left behind.
struct Finished {
    bool served = false;       // every message queued before it was served
    std::uint64_t dropped = 0;  // messages it dropped unwritten
};

// A bounded multi-producer queue with one consumer. It is closed for the
// consumer when every handle is gone (and drained) or the quit cut it short,
// and for producers when the worker has ended or the quit has begun.
class Channel {
public:
    explicit Channel(std::size_t capacity) : capacity_(capacity) {}

    SendResult try_send(WorkerMessage&& msg) {
        std::lock_guard lock(mutex_);
        if (receiver_gone_ || quitting_) return SendResult::Disconnected;
        if (queue_.size() >= capacity_) return SendResult::Full;
        queue_.push_back(std::move(msg));
        ++sent_;
        cv_.notify_one();
        return SendResult::Queued;
    }

    // The consumer has finished with the message it took last.
    void mark_served() {
        std::lock_guard lock(mutex_);
        ++served_;
        drained_.notify_all();
    }

    // The quit: waits until every message queued before the call has been
    // served, the consumer has gone or `deadline` has passed. Work still left
    // then is dropped (the message in the worker's hands counts with it: the
    // process ends next), no more is taken, and the worker stops waiting out a lock.
    Finished finish(Clock::time_point deadline) {
        std::deque<WorkerMessage> dropped;  // released after the lock: callers then see their reply channel closed
        std::unique_lock lock(mutex_);
        const std::uint64_t target = sent_;
        drained_.wait_until(lock, deadline, [&] { return served_ >= target || receiver_gone_ || quitting_; });
        Finished out{served_ >= target, 0};
        if (out.served || receiver_gone_ || quitting_) return out;
        quitting_ = true;
        out.dropped = sent_ - served_;
        dropped.swap(queue_);
        cv_.notify_all();
        return out;
    }

    // The back-off between two tries: waits until `until`, and ends early only
    // when the quit begins (or, with `end_when_idle`, when every handle is gone
    // and nothing is queued). False when the worker should stop trying.
    bool pause(Clock::time_point until, bool end_when_idle) {
        std::unique_lock lock(mutex_);
        auto stop = [&] { return quitting_ || (end_when_idle && senders_gone_ && queue_.empty()); };
        cv_.wait_until(lock, until, stop);
        return !stop();
    }

    // The next message; nothing once the senders are gone and the queue is
    // empty, or once the quit cut the queue short.
    std::optional<WorkerMessage> recv() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return quitting_ || senders_gone_ || (!held_ && !queue_.empty()); });
        if (quitting_ || queue_.empty()) return std::nullopt;
        WorkerMessage msg = std::move(queue_.front());
        queue_.pop_front();
        return msg;
    }

    void close_senders() {
        std::lock_guard lock(mutex_);
        senders_gone_ = true;
        cv_.notify_all();
    }

    // Drops whatever is still queued: waiting callers then see their reply channel closed.
    void close_receiver() {
        std::deque<WorkerMessage> dropped;
        {
            std::lock_guard lock(mutex_);
            receiver_gone_ = true;
            dropped.swap(queue_);
            drained_.notify_all();
        }
    }

    void set_held(bool held) {
        std::lock_guard lock(mutex_);
        held_ = held;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable drained_;
    std::deque<WorkerMessage> queue_;
    std::size_t capacity_;
    std::uint64_t sent_ = 0;
    std::uint64_t served_ = 0;
    bool senders_gone_ = false;
    bool receiver_gone_ = false;
    bool quitting_ = false;
    bool held_ = false;
};

void write_failure_line(std::string_view operation, std::string_view code) {
    std::string line = "Source History " + std::string(operation) + " failed: " + std::string(code) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

constexpr std::string_view kIngestOp = "ingest";
constexpr std::string_view kReviewOp = "AI review persistence";

template <typename T>
void answer(Reply<T>& reply, std::expected<T, std::string> result) {
    try {
        reply.set_value(std::move(result));
    } catch (const std::exception&) {
        // Nobody can be told; the work done stays done.
    }
}

void report_failure(std::string_view operation, const std::expected<void, std::string>& r) {
    if (!r) write_failure_line(operation, sanitized_source_history_error_message(r.error()));
}

struct WorkerConfig {
    std::filesystem::path path;
    std::shared_ptr<Channel> channel;
    std::shared_ptr<std::atomic<std::uint8_t>> ready;
    std::shared_ptr<std::atomic<std::uint64_t>> lock_pauses;
    SourceHistoryManager::Options options;

    // The pause after the `failures`-th failure in a row on a lock held elsewhere.
    std::chrono::milliseconds retry_delay(std::size_t failures) const {
        const auto& d = options.retry_delays;
        return d[std::min(failures, d.size()) - 1];
    }

    // Pauses before the next try; false when the worker should stop trying.
    bool pause_after(std::size_t failures, bool end_when_idle) const {
        lock_pauses->fetch_add(1);
        return channel->pause(Clock::now() + retry_delay(failures), end_when_idle);
    }
};

// Runs `attempt` (which returns a std::expected; an exception becomes its
// failure) and tries it again, with the back-off, as long as it fails on a lock
// that another connection holds. Each try is whole: a failed one has rolled
// back what it wrote. With `give_up_at`, no try starts after it and the last
// failure is the outcome. Nothing when the quit stopped the tries.
template <typename Attempt>
auto retrying(const WorkerConfig& cfg, db::Connection& conn, Attempt&& attempt,
              std::optional<Clock::time_point> give_up_at = std::nullopt) -> std::optional<decltype(attempt())> {
    using Result = decltype(attempt());
    for (std::size_t failures = 1;; ++failures) {
        conn.clear_failure();
        Result r = [&]() -> Result {
            try {
                return attempt();
            } catch (const std::exception& ex) {
                return std::unexpected(std::string(ex.what()));
            }
        }();
        if (r || !conn.failed_on_lock()) return r;
        if (give_up_at && Clock::now() + cfg.retry_delay(failures) >= *give_up_at) return r;
        if (!cfg.pause_after(failures, false)) return std::nullopt;
    }
}

std::chrono::steady_clock::time_point monotonic(const SourceHistoryManager::Options& o) {
    return o.monotonic_now ? o.monotonic_now() : std::chrono::steady_clock::now();
}

std::expected<db::Connection, OpenError> try_open(const WorkerConfig& cfg) {
    try {
        return open_database(cfg.path, platform::now_ms(), cfg.options.max_items);
    } catch (const std::exception& ex) {
        return std::unexpected(OpenError{ex.what(), false});
    }
}

// A file that holds no database would keep the store closed for the whole run:
// it is kept under a new name beside it, said once on standard error, and a
// fresh store takes its place. Any other failure leaves the file alone.
std::expected<db::Connection, OpenError> open_store(const WorkerConfig& cfg) {
    auto opened = try_open(cfg);
    if (opened || !opened.error().unusable_file) return opened;
    auto kept = config::preserve_unreadable(cfg.path, platform::now_ms());
    if (!kept) return opened;
    const std::string line = "Source history: " + cfg.path.filename().string() +
                             " could not be opened as a database (" + opened.error().message + "); kept it as " +
                             kept->filename().string() + " and started a new one.\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return try_open(cfg);
}

void worker_loop(WorkerConfig cfg) {
    // A file that another program holds locked is waited out: the open is tried
    // again with the back-off while reports wait in the queue. Any other failed
    // open is silent and final until the next start.
    std::optional<db::Connection> conn;
    for (std::size_t failures = 1; !conn; ++failures) {
        auto opened = open_store(cfg);
        if (opened) {
            conn.emplace(std::move(*opened));
        } else if (!opened.error().locked) {
            cfg.ready->store(static_cast<std::uint8_t>(Readiness::Failed));
            cfg.channel->close_receiver();
            return;
        } else if (!cfg.pause_after(failures, true)) {
            cfg.channel->close_receiver();
            return;
        }
    }
    cfg.ready->store(static_cast<std::uint8_t>(Readiness::Ready));
    auto cleanup_timer = monotonic(cfg.options);

    // Writes wait out a lock until they are done, and the messages behind them
    // wait in turn, so the order holds. A request is tried again only while its
    // caller still waits for the reply, so a read never holds up the reports for long.
    while (auto msg = cfg.channel->recv()) {
        bool ingest = false;
        std::visit(
            [&](auto& m) {
                using M = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<M, IngestMsg>) {
                    ingest = true;
                    if (auto r = retrying(cfg, *conn, [&] { return write_ingest_batch(*conn, m.batch); }))
                        report_failure(kIngestOp, *r);
                } else if constexpr (std::is_same_v<M, AiReviewMsg>) {
                    if (auto r = retrying(cfg, *conn, [&] { return store_ai_review(*conn, m.review); }))
                        report_failure(kReviewOp, *r);
                } else if constexpr (std::is_same_v<M, SaveIntentMsg>) {
                    if (auto r = retrying(cfg, *conn, [&] { return store_candidate_review_intent(*conn, m.intent); }))
                        answer(m.reply, std::move(*r));
                } else if constexpr (std::is_same_v<M, ListIntentsMsg>) {
                    auto list = [&] { return load_candidate_review_intents(*conn, m.profile_id, m.limit); };
                    if (auto r = retrying(cfg, *conn, list, m.deadline)) answer(m.reply, std::move(*r));
                } else if constexpr (std::is_same_v<M, QueryReportMsg>) {
                    auto query = [&] { return query_source_history_report(*conn, m.filter); };
                    if (auto r = retrying(cfg, *conn, query, m.deadline)) answer(m.reply, std::move(*r));
                } else {
                    auto del = [&] { return delete_source_history_items(*conn, m.ids, platform::now_ms()); };
                    if (auto r = retrying(cfg, *conn, del, m.deadline)) answer(m.reply, std::move(*r));
                }
            },
            *msg);
        cfg.channel->mark_served();
        // Retention runs only after ingests, at most once per interval; its outcome is ignored.
        if (ingest && monotonic(cfg.options) - cleanup_timer >= cfg.options.cleanup_interval) {
            try {
                (void)cleanup(*conn, platform::now_ms(), cfg.options.max_items);
            } catch (const std::exception&) {
            }
            cleanup_timer = monotonic(cfg.options);
        }
    }
    cfg.channel->close_receiver();
}

}  // namespace

struct ManagerCore {
    std::shared_ptr<Channel> channel;
    std::shared_ptr<std::atomic<std::uint8_t>> ready;
    std::shared_ptr<std::atomic<std::uint64_t>> lock_pauses;
    std::chrono::milliseconds reply_timeout{5000};
    std::thread worker;

    ManagerCore() = default;
    ManagerCore(const ManagerCore&) = delete;
    ManagerCore& operator=(const ManagerCore&) = delete;
    // The last handle is gone: the worker serves what is queued, closes the file and ends.
    ~ManagerCore() {
        channel->close_senders();
        if (worker.joinable()) worker.join();
    }

    Readiness readiness() const { return static_cast<Readiness>(ready->load()); }

    template <typename T, typename Msg>
    std::expected<T, std::string> request(Msg msg) {
        if (readiness() != Readiness::Ready) return std::unexpected(std::string(kNotReadyMessage));
        auto future = msg.reply.get_future();
        msg.deadline = Clock::now() + reply_timeout;
        switch (channel->try_send(std::move(msg))) {
            case SendResult::Full: return std::unexpected(std::string(kBusyMessage));
            case SendResult::Disconnected: return std::unexpected(std::string(kUnavailableMessage));
            case SendResult::Queued: break;
        }
        if (future.wait_for(reply_timeout) != std::future_status::ready) {
            return std::unexpected(std::string(kTimedOutMessage));
        }
        try {
            return future.get();
        } catch (const std::future_error&) {
            // The worker dropped the request without answering.
            return std::unexpected(std::string(kTimedOutMessage));
        }
    }
};

}  // namespace detail

std::string sanitized_source_history_error_message(std::string_view failure) {
    const std::string t = kit::text::ascii_lower(failure);
    auto has = [&](std::string_view s) { return t.find(s) != std::string::npos; };
    if (has("on conflict") || has("constraint") || has("unique")) return "sqlite_constraint";
    if (has("no such column") || has("no such table") || has("invalid column") || has("schema")) {
        return "sqlite_schema";
    }
    if (has("locked") || has("busy")) return "sqlite_busy";
    if (has("ai review") && (has("invalid") || has("required") || has("require"))) return "invalid_ai_review";
    return "unknown";
}

SourceHistoryManager SourceHistoryManager::start(const std::filesystem::path& path) { return start(path, Options{}); }

SourceHistoryManager SourceHistoryManager::start(const std::filesystem::path& path, Options options) {
    auto core = std::make_shared<detail::ManagerCore>();
    core->channel = std::make_shared<detail::Channel>(kQueueCapacity);
    core->ready = std::make_shared<std::atomic<std::uint8_t>>(static_cast<std::uint8_t>(Readiness::Opening));
    core->lock_pauses = std::make_shared<std::atomic<std::uint64_t>>(0);
    core->reply_timeout = options.reply_timeout;
    if (options.retry_delays.empty()) options.retry_delays = Options{}.retry_delays;
    detail::WorkerConfig cfg{path, core->channel, core->ready, core->lock_pauses, std::move(options)};
    try {
        core->worker = std::thread(detail::worker_loop, std::move(cfg));
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
        std::_Exit(101);
    }
    return SourceHistoryManager(std::move(core));
}

Readiness SourceHistoryManager::readiness() const { return core_->readiness(); }

bool SourceHistoryManager::finish_queued(std::chrono::milliseconds limit) const {
    const detail::Finished finished = core_->channel->finish(detail::Clock::now() + limit);
    if (finished.dropped > 0) {
        const std::string line = "Source History quit: dropped " + std::to_string(finished.dropped) +
                                 (finished.dropped == 1 ? " batch" : " batches") + " not yet written\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    return finished.served;
}

std::uint64_t SourceHistoryManager::lock_pauses() const { return core_->lock_pauses->load(); }

void SourceHistoryManager::hold_worker_for_test(bool held) const { core_->channel->set_held(held); }

bool SourceHistoryManager::submit_ingest(SourceHistoryIngestBatch batch) const {
    // While the file is still opening the batch waits in the queue for the open.
    if (batch.items.empty() || readiness() == Readiness::Failed) return false;
    return core_->channel->try_send(detail::IngestMsg{std::move(batch)}) == detail::SendResult::Queued;
}

bool SourceHistoryManager::submit_ai_review_result(SourceHistoryAiReviewUpsert review) const {
    // As for reports, a review made while the file is still opening waits for the open.
    if (readiness() == Readiness::Failed) {
        detail::write_failure_line(detail::kReviewOp, "not_ready");
        return false;
    }
    switch (core_->channel->try_send(detail::AiReviewMsg{std::move(review)})) {
        case detail::SendResult::Queued: return true;
        case detail::SendResult::Full: detail::write_failure_line(detail::kReviewOp, "queue_full"); return false;
        case detail::SendResult::Disconnected:
            detail::write_failure_line(detail::kReviewOp, "disconnected");
            return false;
    }
    return false;
}

std::expected<SourceHistoryCandidateReviewIntentRecord, std::string>
SourceHistoryManager::save_candidate_review_intent(SourceHistoryCandidateReviewIntentUpsert intent) const {
    return core_->request<SourceHistoryCandidateReviewIntentRecord>(detail::SaveIntentMsg{std::move(intent), {}});
}

std::expected<std::vector<SourceHistoryCandidateReviewIntentRecord>, std::string>
SourceHistoryManager::list_candidate_review_intents(std::optional<std::string> profile_id, std::uint64_t limit) const {
    return core_->request<std::vector<SourceHistoryCandidateReviewIntentRecord>>(
        detail::ListIntentsMsg{std::move(profile_id), limit, {}});
}

std::expected<SourceHistoryReportResult, std::string> SourceHistoryManager::query_report_matches(
    SourceHistoryReportFilter filter) const {
    return core_->request<SourceHistoryReportResult>(detail::QueryReportMsg{std::move(filter), {}});
}

std::expected<SourceHistoryDeleteResult, std::string> SourceHistoryManager::delete_report_matches(
    std::vector<std::string> ids) const {
    return core_->request<SourceHistoryDeleteResult>(detail::DeleteReportMsg{std::move(ids), {}});
}

}  // namespace source_history
