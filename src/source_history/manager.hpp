#pragma once
// The source history store: one worker thread owns the only SQLite connection
// and serves a bounded queue of 64 messages. `SourceHistoryManager` is a cheap
// copyable handle to it; every copy shares the queue and the readiness flag,
// and when the last copy goes away the worker serves what is queued and ends.
//
// Two hand-overs never wait (ingest batches, AI review results); four requests
// wait at most 5 seconds for their reply (intent save and list, report query
// and delete). Any thread may call any of them, also concurrently.
//
// Another program holding the file (a database browser, say) delays the store
// but makes it lose nothing: an open or a write that meets its lock is tried
// again with a back-off while later work waits in the queue, in order.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "source_history/ingest.hpp"
#include "source_history/report.hpp"
#include "source_history/reviews.hpp"
#include "source_history/schema.hpp"

namespace source_history {

inline constexpr std::size_t kQueueCapacity = 64;

inline constexpr const char* kNotReadyMessage = "Source history is not ready.";
inline constexpr const char* kBusyMessage = "Source history is busy.";
inline constexpr const char* kUnavailableMessage = "Source history is unavailable.";
inline constexpr const char* kTimedOutMessage = "Source history query timed out.";

// Values of the readiness flag. Opening lasts as long as another program holds
// the file locked; Failed follows any other failed open and lasts for the run.
enum class Readiness : std::uint8_t { Opening = 0, Ready = 1, Failed = 2 };

// Maps a failure text to the code written on standard error: "sqlite_constraint",
// "sqlite_schema", "sqlite_busy", "invalid_ai_review" or "unknown". No code
// carries any stored data.
std::string sanitized_source_history_error_message(std::string_view failure);

namespace detail {
struct ManagerCore;
}

class SourceHistoryManager {
public:
    // Seams for tests and benchmarks; the defaults are the product's values.
    struct Options {
        std::uint64_t max_items = kMaxStoredItems;
        std::chrono::milliseconds reply_timeout{5000};
        std::chrono::seconds cleanup_interval{600};
        // The monotonic clock of the cleanup timer (steady_clock when empty).
        std::function<std::chrono::steady_clock::time_point()> monotonic_now;
        // The pauses before trying an open or a write again after it met a lock
        // held elsewhere: the first after one failure, the next after two in a
        // row, and so on; the last one repeats. Empty means these defaults.
        std::vector<std::chrono::milliseconds> retry_delays{std::chrono::milliseconds(250),
                                                            std::chrono::milliseconds(500),
                                                            std::chrono::milliseconds(1000),
                                                            std::chrono::milliseconds(2000),
                                                            std::chrono::milliseconds(5000)};
    };

    // Starts the worker, which opens (or creates) the file at `path`, and returns
    // at once. A worker thread that cannot be created ends the process.
    static SourceHistoryManager start(const std::filesystem::path& path);
    static SourceHistoryManager start(const std::filesystem::path& path, Options options);

    // False (and the batch dropped) when it has no items, the open failed, the
    // queue is full or the worker has ended. While the file is still opening
    // (also while it is locked), batches wait in the queue and are written once
    // it is open. Never waits.
    bool submit_ingest(SourceHistoryIngestBatch batch) const;
    // As above; refusals are written to standard error. Never waits.
    bool submit_ai_review_result(SourceHistoryAiReviewUpsert review) const;

    std::expected<SourceHistoryCandidateReviewIntentRecord, std::string> save_candidate_review_intent(
        SourceHistoryCandidateReviewIntentUpsert intent) const;
    std::expected<std::vector<SourceHistoryCandidateReviewIntentRecord>, std::string> list_candidate_review_intents(
        std::optional<std::string> profile_id, std::uint64_t limit) const;
    std::expected<SourceHistoryReportResult, std::string> query_report_matches(
        SourceHistoryReportFilter filter) const;
    std::expected<SourceHistoryDeleteResult, std::string> delete_report_matches(std::vector<std::string> ids) const;

    Readiness readiness() const;

    // The quit: waits until the worker has served every message queued before
    // the call (those waiting for the open too), for at most `limit`. Whatever
    // is still unwritten then is dropped, said in one standard-error line with
    // its count, and the store takes no more work; a wait for a lock ends at
    // once. False when some were left (or were dropped because the open failed).
    bool finish_queued(std::chrono::milliseconds limit) const;

    // How many back-off pauses the worker has begun after meeting a lock held
    // elsewhere; tests read it to see that a held lock never makes it spin.
    std::uint64_t lock_pauses() const;

    // Test hook: while held, the worker takes no message off the queue, so the
    // queue fills up. Releasing lets it continue in order.
    void hold_worker_for_test(bool held) const;

private:
    explicit SourceHistoryManager(std::shared_ptr<detail::ManagerCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::ManagerCore> core_;
};

}  // namespace source_history
