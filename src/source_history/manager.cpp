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

template <typename T>
using Reply = std::promise<std::expected<T, std::string>>;

struct IngestMsg {
    SourceHistoryIngestBatch batch;
};
struct AiReviewMsg {
    SourceHistoryAiReviewUpsert review;
};
struct SaveIntentMsg {
    SourceHistoryCandidateReviewIntentUpsert intent;
    Reply<SourceHistoryCandidateReviewIntentRecord> reply;
};
struct ListIntentsMsg {
    std::optional<std::string> profile_id;
    std::uint64_t limit = 0;
    Reply<std::vector<SourceHistoryCandidateReviewIntentRecord>> reply;
};
struct QueryReportMsg {
    SourceHistoryReportFilter filter;
    Reply<SourceHistoryReportResult> reply;
};
struct DeleteReportMsg {
    std::vector<std::string> ids;
    Reply<SourceHistoryDeleteResult> reply;
};

using WorkerMessage =
    std::variant<IngestMsg, AiReviewMsg, SaveIntentMsg, ListIntentsMsg, QueryReportMsg, DeleteReportMsg>;

enum class SendResult { Queued, Full, Disconnected };

// A bounded multi-producer queue with one consumer. It is closed for the
// consumer when every handle is gone (and drained), and for producers when the
// worker has ended.
class Channel {
public:
    explicit Channel(std::size_t capacity) : capacity_(capacity) {}

    SendResult try_send(WorkerMessage&& msg) {
        std::lock_guard lock(mutex_);
        if (receiver_gone_) return SendResult::Disconnected;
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

    // Waits until every message queued before the call has been served, the
    // consumer has gone or `deadline` has passed; true when all were served.
    bool wait_served(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        const std::uint64_t target = sent_;
        drained_.wait_until(lock, deadline, [&] { return served_ >= target || receiver_gone_; });
        return served_ >= target;
    }

    // The next message; nothing once the senders are gone and the queue is empty.
    std::optional<WorkerMessage> recv() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return senders_gone_ || (!held_ && !queue_.empty()); });
        if (queue_.empty()) return std::nullopt;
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
    bool held_ = false;
};

void write_failure_line(std::string_view operation, std::string_view code) {
    std::string line = "Source History " + std::string(operation) + " failed: " + std::string(code) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

constexpr std::string_view kIngestOp = "ingest";
constexpr std::string_view kReviewOp = "AI review persistence";

template <typename T, typename Fn>
void answer(Reply<T>& reply, Fn&& fn) {
    std::expected<T, std::string> result = [&]() -> std::expected<T, std::string> {
        try {
            return fn();
        } catch (const std::exception& ex) {
            return std::unexpected(std::string(ex.what()));
        }
    }();
    try {
        reply.set_value(std::move(result));
    } catch (const std::exception&) {
        // Nobody can be told; the work done stays done.
    }
}

template <typename Fn>
void persist(std::string_view operation, Fn&& fn) {
    std::expected<void, std::string> r = [&]() -> std::expected<void, std::string> {
        try {
            return fn();
        } catch (const std::exception& ex) {
            return std::unexpected(std::string(ex.what()));
        }
    }();
    if (!r) write_failure_line(operation, sanitized_source_history_error_message(r.error()));
}

struct WorkerConfig {
    std::filesystem::path path;
    std::shared_ptr<Channel> channel;
    std::shared_ptr<std::atomic<std::uint8_t>> ready;
    SourceHistoryManager::Options options;
};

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
    auto opened = open_store(cfg);
    if (!opened) {
        // Any other failed open is silent and final until the next start.
        cfg.ready->store(static_cast<std::uint8_t>(Readiness::Failed));
        cfg.channel->close_receiver();
        return;
    }
    db::Connection conn = std::move(*opened);
    cfg.ready->store(static_cast<std::uint8_t>(Readiness::Ready));
    auto cleanup_timer = monotonic(cfg.options);

    while (auto msg = cfg.channel->recv()) {
        bool ingest = false;
        std::visit(
            [&](auto& m) {
                using M = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<M, IngestMsg>) {
                    ingest = true;
                    persist(kIngestOp, [&] { return write_ingest_batch(conn, m.batch); });
                } else if constexpr (std::is_same_v<M, AiReviewMsg>) {
                    persist(kReviewOp, [&] { return store_ai_review(conn, m.review); });
                } else if constexpr (std::is_same_v<M, SaveIntentMsg>) {
                    answer(m.reply, [&] { return store_candidate_review_intent(conn, m.intent); });
                } else if constexpr (std::is_same_v<M, ListIntentsMsg>) {
                    answer(m.reply, [&] { return load_candidate_review_intents(conn, m.profile_id, m.limit); });
                } else if constexpr (std::is_same_v<M, QueryReportMsg>) {
                    answer(m.reply, [&] { return query_source_history_report(conn, m.filter); });
                } else {
                    answer(m.reply, [&] { return delete_source_history_items(conn, m.ids, platform::now_ms()); });
                }
            },
            *msg);
        cfg.channel->mark_served();
        // Retention runs only after ingests, at most once per interval; its outcome is ignored.
        if (ingest && monotonic(cfg.options) - cleanup_timer >= cfg.options.cleanup_interval) {
            try {
                (void)cleanup(conn, platform::now_ms(), cfg.options.max_items);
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
    core->reply_timeout = options.reply_timeout;
    detail::WorkerConfig cfg{path, core->channel, core->ready, std::move(options)};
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
    return core_->channel->wait_served(std::chrono::steady_clock::now() + limit);
}

void SourceHistoryManager::hold_worker_for_test(bool held) const { core_->channel->set_held(held); }

bool SourceHistoryManager::submit_ingest(SourceHistoryIngestBatch batch) const {
    // While the file is still opening the batch waits in the queue for the open.
    if (batch.items.empty() || readiness() == Readiness::Failed) return false;
    return core_->channel->try_send(detail::IngestMsg{std::move(batch)}) == detail::SendResult::Queued;
}

bool SourceHistoryManager::submit_ai_review_result(SourceHistoryAiReviewUpsert review) const {
    if (readiness() != Readiness::Ready) {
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
