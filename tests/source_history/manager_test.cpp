// The worker and its handle: readiness, the bounded queue, replies and time-outs,
// standard-error lines, shutdown and the cleanup timer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <thread>

#include "platform/clock.hpp"
#include "source_history/manager.hpp"
#include "support.hpp"

namespace sh = source_history;
using sh_test::json;
using sh_test::open_raw;
using sh_test::scalar_int;
using sh_test::TempDir;
using sh_test::wait_until;

namespace {

sh::SourceHistoryIngestBatch batch(const std::string& id, std::uint64_t at = 1'800'000'000'000ULL,
                                   std::optional<std::string> text = std::nullopt) {
    sh::SourceHistoryIngestBatch b;
    b.source_kind = "telegram";
    b.group_id = "g_1";
    b.observed_at_ms = at;
    sh::SourceHistoryIngestItem item;
    item.source_item_id = id;
    item.text = text ? *text : "post " + id;
    item.observed_at_ms = at;
    b.items.push_back(item);
    return b;
}

sh::SourceHistoryCandidateReviewIntentUpsert intent() {
    sh::SourceHistoryCandidateReviewIntentUpsert i;
    i.profile_id = "p";
    i.intent_text = "two rooms";
    i.prompt_version = "v1";
    i.saved_at_ms = 5;
    return i;
}

sh::SourceHistoryAiReviewUpsert review() {
    sh::SourceHistoryAiReviewUpsert r;
    r.candidate_key = "c";
    r.source_kind = "telegram";
    r.group_id = "g";
    r.profile_id = "p";
    r.intent_hash = "i";
    r.provider_id = "pr";
    r.model_id = "m";
    r.prompt_version = "v";
    r.generation_key = "gk";
    r.status = "failed";
    return r;
}

std::int64_t item_count(const std::filesystem::path& p) {
    auto c = open_raw(p);
    return scalar_int(c, "SELECT COUNT(*) FROM source_history_items");
}

// A connection holding the file's write lock: an open of the store waits for it
// (250 ms, then that try fails) until the lock is let go with "ROLLBACK".
sh::db::Connection holding_write_lock(const std::filesystem::path& p) {
    auto c = open_raw(p);
    EXPECT_TRUE(c.exec("PRAGMA journal_mode = DELETE; CREATE TABLE x (a); BEGIN EXCLUSIVE").has_value());
    return c;
}

// Short pauses, so that tests wait out a lock quickly.
sh::SourceHistoryManager::Options quick_retries() {
    sh::SourceHistoryManager::Options o;
    o.retry_delays = {std::chrono::milliseconds(5), std::chrono::milliseconds(10)};
    o.reply_timeout = std::chrono::seconds(60);
    return o;
}

// "text seen_count" of every saved match, in the order the rows were first written.
std::vector<std::string> rows_in_write_order(const std::filesystem::path& p) {
    auto c = open_raw(p);
    auto st = c.prepare("SELECT text || ' ' || seen_count FROM source_history_items ORDER BY rowid");
    std::vector<std::string> rows;
    while (st && st->step().value_or(false)) rows.push_back(st->column_text(0));
    return rows;
}

}  // namespace

// Another program holding the file across the start delays the store, and
// loses nothing: requests answer "not ready" meanwhile, reports and reviews
// wait in the queue, and once the lock is let go all of them are written, in order.
TEST(SourceHistoryManager, AFileLockedAtStartIsWaitedOutAndLosesNothing) {
    TempDir dir;
    auto path = dir / "h.sqlite";
    auto blocker = holding_write_lock(path);
    auto m = sh::SourceHistoryManager::start(path, quick_retries());
    testing::internal::CaptureStderr();
    // The same post twice, with a newer text the second time, between two others.
    ASSERT_TRUE(m.submit_ingest(batch("a")));
    ASSERT_TRUE(m.submit_ingest(batch("r", 1'800'000'000'000ULL, "first text")));
    ASSERT_TRUE(m.submit_ingest(batch("b")));
    ASSERT_TRUE(m.submit_ingest(batch("r", 1'800'000'000'001ULL, "second text")));
    ASSERT_TRUE(m.submit_ai_review_result(review()));
    ASSERT_TRUE(m.submit_ingest(batch("c")));

    // Far more than one try of the open has met the lock, and the store still waits.
    ASSERT_TRUE(wait_until([&] { return m.lock_pauses() >= 3; }));
    EXPECT_EQ(m.readiness(), sh::Readiness::Opening);
    EXPECT_EQ(m.list_candidate_review_intents(std::nullopt, 0).error(), "Source history is not ready.");
    EXPECT_EQ(m.query_report_matches({}).error(), "Source history is not ready.");
    EXPECT_EQ(m.delete_report_matches({"a"}).error(), "Source history is not ready.");

    ASSERT_TRUE(blocker.exec("ROLLBACK").has_value());
    ASSERT_TRUE(wait_until([&] { return m.readiness() == sh::Readiness::Ready; }));
    auto r = m.query_report_matches({});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->summary.all, 4u);
    EXPECT_EQ(rows_in_write_order(path),
              (std::vector<std::string>{"post a 1", "second text 2", "post b 1", "post c 1"}));
    auto c = open_raw(path);
    EXPECT_EQ(scalar_int(c, "SELECT COUNT(*) FROM ai_review_results"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "nothing failed, nothing was dropped";
    // A locked file is not one to set aside.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".unreadable-"), std::string::npos) << entry.path();
}

// Any other failed open (here the folder cannot be made: a file has its name)
// is final for the run, as before.
TEST(SourceHistoryManager, AnOpenThatFailsForAnotherReasonStaysFailed) {
    TempDir dir;
    std::ofstream(dir / "not-a-folder") << "x";
    auto m = sh::SourceHistoryManager::start(dir / "not-a-folder" / "h.sqlite", quick_retries());
    ASSERT_TRUE(wait_until([&] { return m.readiness() != sh::Readiness::Opening; }));
    EXPECT_EQ(m.readiness(), sh::Readiness::Failed);
    EXPECT_EQ(m.lock_pauses(), 0u);
    EXPECT_EQ(m.query_report_matches({}).error(), "Source history is not ready.");
    EXPECT_FALSE(m.submit_ingest(batch("a")));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m.submit_ai_review_result(review()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Source History AI review persistence failed: not_ready\n");
}

// While the store runs, a write that meets another program's lock is tried
// again, whole, until it is written: each lock the other side may hold stops
// a different step (every read, the first write, the commit). Nothing is
// dropped or counted twice, and later work keeps its place behind it. A report
// asked for while the file is locked answers once the lock is let go.
TEST(SourceHistoryManager, WritesThatMeetALockAreTriedAgainWholeAndInOrder) {
    const struct {
        const char* name;
        const char* lock;
    } cases[] = {
        {"every access locked", "BEGIN EXCLUSIVE"},
        {"writes locked", "BEGIN IMMEDIATE"},
        {"commit waits for a reader", "BEGIN; SELECT COUNT(*) FROM source_history_items"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto path = dir / "h.sqlite";
        auto m = sh_test::start_ready(path, quick_retries());
        ASSERT_TRUE(m.submit_ingest(batch("r", 1'800'000'000'000ULL, "first text")));
        ASSERT_TRUE(m.save_candidate_review_intent(intent()).has_value());
        auto blocker = open_raw(path);
        testing::internal::CaptureStderr();

        // Each kind of write in turn meets the lock, more than once, before it is let go.
        auto under_lock = [&](const std::function<void()>& write) {
            ASSERT_TRUE(blocker.exec(c.lock).has_value());
            const auto pauses = m.lock_pauses();
            write();
            ASSERT_TRUE(wait_until([&] { return m.lock_pauses() >= pauses + 2; }));
            ASSERT_TRUE(blocker.exec("ROLLBACK").has_value());
        };
        under_lock([&] {
            ASSERT_TRUE(m.submit_ingest(batch("r", 1'800'000'000'001ULL, "second text")));
            ASSERT_TRUE(m.submit_ingest(batch("r", 1'800'000'000'002ULL, "third text")));
        });
        sh_test::drain(m);
        under_lock([&] { ASSERT_TRUE(m.submit_ai_review_result(review())); });
        sh_test::drain(m);
        std::future<std::expected<sh::SourceHistoryCandidateReviewIntentRecord, std::string>> saved;
        under_lock([&] { saved = std::async(std::launch::async, [&] { return m.save_candidate_review_intent(intent()); }); });
        auto record = saved.get();
        ASSERT_TRUE(record.has_value()) << record.error();
        EXPECT_EQ(record->use_count, 2u);

        ASSERT_TRUE(blocker.exec(c.lock).has_value());
        const auto pauses = m.lock_pauses();
        auto query = std::async(std::launch::async, [&] { return m.query_report_matches({}); });
        ASSERT_TRUE(wait_until([&] {
            return query.wait_for(std::chrono::seconds(0)) == std::future_status::ready || m.lock_pauses() > pauses;
        }));
        ASSERT_TRUE(blocker.exec("ROLLBACK").has_value());
        auto seen = query.get();
        ASSERT_TRUE(seen.has_value()) << seen.error();
        ASSERT_EQ(seen->rows.size(), 1u);

        EXPECT_EQ(rows_in_write_order(path), (std::vector<std::string>{"third text 3"}));
        auto check = open_raw(path);
        EXPECT_EQ(scalar_int(check, "SELECT COUNT(*) FROM ai_review_results"), 1);
        EXPECT_EQ(scalar_int(check, "SELECT SUM(use_count) FROM candidate_review_intents"), 2);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

// While the lock is held, the worker tries again only when its pause is over:
// reports arriving meanwhile do not wake it into another try. At quit, the
// pause ends at once, and whatever is left is dropped with one line.
TEST(SourceHistoryManager, ALockNeverMakesTheWorkerSpinAndQuittingEndsTheWait) {
    for (const bool locked_at_start : {true, false}) {
        SCOPED_TRACE(locked_at_start ? "locked at start" : "locked while running");
        TempDir dir;
        auto path = dir / "h.sqlite";
        sh::SourceHistoryManager::Options options;
        // Two quick tries, then a pause far longer than the test.
        options.retry_delays = {std::chrono::milliseconds(1), std::chrono::milliseconds(1), std::chrono::hours(1)};
        std::optional<sh::db::Connection> blocker;
        std::optional<sh::SourceHistoryManager> m;
        if (locked_at_start) {
            blocker.emplace(holding_write_lock(path));
            m.emplace(sh::SourceHistoryManager::start(path, options));
        } else {
            m.emplace(sh_test::start_ready(path, options));
            blocker.emplace(open_raw(path));
            ASSERT_TRUE(blocker->exec("BEGIN EXCLUSIVE").has_value());
        }
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(m->submit_ingest(batch("early" + std::to_string(i))));
        ASSERT_TRUE(wait_until([&] { return m->lock_pauses() >= 3; }));
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(m->submit_ingest(batch("late" + std::to_string(i))));
        // Longer than one try (250 ms of busy wait), so a try they set off has ended and paused again.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_EQ(m->lock_pauses(), 3u) << "a try outside the back-off";

        const auto started = std::chrono::steady_clock::now();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(m->finish_queued(std::chrono::milliseconds(50)));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Source History quit: dropped 10 batches not yet written\n");
        EXPECT_FALSE(m->submit_ingest(batch("after"))) << "no work is taken after the quit";
        m.reset();  // the last handle: waits for the worker, which must not sit out its pause
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
        ASSERT_TRUE(blocker->exec("ROLLBACK").has_value());
        if (!locked_at_start) {
            EXPECT_EQ(item_count(path), 0) << "nothing half-written";
        }
    }
}

// Reports that arrive while the file is still opening wait in the queue and are
// written once it is open.
TEST(SourceHistoryManager, BatchesSubmittedWhileOpeningAreWrittenOnceOpen) {
    TempDir dir;
    auto path = dir / "h.sqlite";
    // The write lock held for less than the busy timeout keeps the open waiting, then lets it finish.
    auto blocker = holding_write_lock(path);
    auto m = sh::SourceHistoryManager::start(path);
    ASSERT_EQ(m.readiness(), sh::Readiness::Opening);
    for (const char* id : {"a", "b", "c"}) EXPECT_TRUE(m.submit_ingest(batch(id))) << id;
    ASSERT_TRUE(blocker.exec("ROLLBACK").has_value());
    ASSERT_TRUE(wait_until([&] { return m.readiness() != sh::Readiness::Opening; }));
    ASSERT_EQ(m.readiness(), sh::Readiness::Ready);
    sh_test::drain(m);
    EXPECT_EQ(item_count(path), 3);
}

// A file that holds no database is kept under a new name, said once on standard
// error, and a fresh store takes its place.
TEST(SourceHistoryManager, AFileThatIsNoDatabaseIsKeptAsideAndAFreshStoreStarts) {
    const std::uint64_t now = 1'800'000'000'123ULL;
    platform::ManualClock wall(now);
    platform::ScopedClock scoped(wall);
    std::string garbage(4096, '\0');
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 7919 + 13) % 251);
    struct Case {
        const char* name;
        std::string bytes;  // the file's bytes; none: a folder holding one file
        bool folder = false;
    };
    const Case cases[] = {
        {"garbage", garbage},
        {"header only", std::string("SQLite format 3\0", 16)},
        {"text", "not a database\n"},
        {"folder", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "source-history.sqlite";
        const auto kept = dir / "source-history.sqlite.unreadable-1800000000123";
        if (c.folder) {
            std::filesystem::create_directory(path);
            std::ofstream(path / "inside") << "kept";
        } else {
            std::ofstream(path, std::ios::binary) << c.bytes;
        }
        testing::internal::CaptureStderr();
        auto m = sh::SourceHistoryManager::start(path);
        ASSERT_TRUE(wait_until([&] { return m.readiness() != sh::Readiness::Opening; }));
        const std::string said = testing::internal::GetCapturedStderr();
        ASSERT_EQ(m.readiness(), sh::Readiness::Ready);
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_NE(said.find("source-history.sqlite.unreadable-1800000000123"), std::string::npos) << said;
        if (c.folder) {
            EXPECT_TRUE(std::filesystem::exists(kept / "inside"));
        } else {
            std::ifstream in(kept, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.bytes);
        }
        ASSERT_TRUE(m.submit_ingest(batch("a")));
        sh_test::drain(m);
        EXPECT_EQ(item_count(path), 1);
    }
}

// Quitting waits for the batches already queued, and no longer than it is
// given; what is left then is dropped and counted on standard error.
TEST(SourceHistoryManager, FinishQueuedWaitsForTheQueueWithinItsLimit) {
    TempDir dir;
    auto path = dir / "h.sqlite";
    {
        auto m = sh_test::start_ready(path);
        EXPECT_TRUE(m.finish_queued(std::chrono::milliseconds(0))) << "nothing queued";
        m.hold_worker_for_test(true);
        for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(m.submit_ingest(batch(id)));
        std::thread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            m.hold_worker_for_test(false);
        });
        testing::internal::CaptureStderr();
        EXPECT_TRUE(m.finish_queued(std::chrono::seconds(20)));
        release.join();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(item_count(path), 3);
    }
    auto m = sh_test::start_ready(path);
    m.hold_worker_for_test(true);
    ASSERT_TRUE(m.submit_ingest(batch("d")));
    const auto started = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m.finish_queued(std::chrono::milliseconds(100)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Source History quit: dropped 1 batch not yet written\n");
    m.hold_worker_for_test(false);
    EXPECT_EQ(item_count(path), 3);
}

TEST(SourceHistoryManager, EmptyBatchesAreDroppedAndRequestsAnswer) {
    TempDir dir;
    auto m = sh_test::start_ready(dir / "h.sqlite");
    sh::SourceHistoryIngestBatch empty;
    EXPECT_FALSE(m.submit_ingest(empty));
    EXPECT_TRUE(m.submit_ingest(batch("a")));
    EXPECT_TRUE(m.submit_ingest(batch("a")));
    auto r = m.query_report_matches({});
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->rows.size(), 1u);
    EXPECT_EQ(r->rows[0].seen_count, 2u);

    auto del = m.delete_report_matches({r->rows[0].id, "bad/id"});
    EXPECT_EQ(del.error(), "Saved match id is invalid.");
    auto saved = m.save_candidate_review_intent(intent());
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(saved->use_count, 1u);
}

TEST(SourceHistoryManager, TheSixtyFifthMessageIsRefusedWhileTheWorkerIsHeld) {
    TempDir dir;
    auto path = dir / "h.sqlite";
    auto m = sh_test::start_ready(path);
    m.hold_worker_for_test(true);
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(m.submit_ingest(batch("p" + std::to_string(i)))) << i;
    EXPECT_FALSE(m.submit_ingest(batch("p64")));
    EXPECT_EQ(m.query_report_matches({}).error(), "Source history is busy.");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m.submit_ai_review_result(review()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Source History AI review persistence failed: queue_full\n");

    // Released, the worker serves the queue in order; a request fits again once it has room.
    m.hold_worker_for_test(false);
    std::expected<sh::SourceHistoryReportResult, std::string> r = std::unexpected(std::string());
    ASSERT_TRUE(wait_until([&] {
        r = m.query_report_matches({});
        return r.has_value() || r.error() != "Source history is busy.";
    }));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->summary.all, 64u);
}

TEST(SourceHistoryManager, ALateReplyTimesOutButTheWorkIsDone) {
    TempDir dir;
    auto path = dir / "h.sqlite";
    sh::SourceHistoryManager::Options options;
    options.reply_timeout = std::chrono::milliseconds(100);
    auto m = sh_test::start_ready(path, options);
    ASSERT_TRUE(m.submit_ingest(batch("a")));
    // Asked again while a busy machine makes the first write outlast the short reply timeout.
    std::string id;
    ASSERT_TRUE(wait_until([&] {
        auto r = m.query_report_matches({});
        if (r && !r->rows.empty()) id = r->rows[0].id;
        return !id.empty();
    }));

    m.hold_worker_for_test(true);
    EXPECT_EQ(m.delete_report_matches({id}).error(), "Source history query timed out.");
    m.hold_worker_for_test(false);
    EXPECT_TRUE(wait_until([&] { return item_count(path) == 0; }));
}

TEST(SourceHistoryManager, DroppingTheLastHandleServesWhatIsQueued) {
    TempDir dir;
    auto path = dir / "h.sqlite";
    {
        auto m = sh_test::start_ready(path);
        auto copy = m;
        m.hold_worker_for_test(true);
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(copy.submit_ingest(batch("p" + std::to_string(i))));
        m.hold_worker_for_test(false);
    }  // both copies gone: the destructor waits for the worker
    EXPECT_EQ(item_count(path), 10);
}

TEST(SourceHistoryManager, WorkerFailuresAreOneCodedLine) {
    TempDir dir;
    auto path = dir / "h.sqlite";
    auto m = sh_test::start_ready(path);
    {
        auto c = open_raw(path);
        ASSERT_TRUE(c.exec("CREATE TRIGGER refuse BEFORE INSERT ON source_history_items"
                           " BEGIN SELECT RAISE(ABORT, 'refused with a secret post text'); END")
                        .has_value());
    }
    testing::internal::CaptureStderr();
    ASSERT_TRUE(m.submit_ingest(batch("a")));
    auto bad = review();
    bad.status = "done";
    ASSERT_TRUE(m.submit_ai_review_result(bad));
    sh_test::drain(m);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Source History ingest failed: unknown\n"
              "Source History AI review persistence failed: invalid_ai_review\n");
}

TEST(SourceHistoryManager, CleanupRunsOnlyAfterAnIngestOnceTheIntervalPassed) {
    TempDir dir;
    auto path = dir / "h.sqlite";
    const std::uint64_t now = 1'800'000'000'000ULL;
    platform::ManualClock wall(now);
    platform::ScopedClock scoped(wall);
    std::atomic<std::int64_t> mono_s{0};
    sh::SourceHistoryManager::Options options;
    options.monotonic_now = [&] { return std::chrono::steady_clock::time_point(std::chrono::seconds(mono_s.load())); };
    auto m = sh_test::start_ready(path, options);

    const std::uint64_t old = now - sh::kRetentionMs - 1;
    ASSERT_TRUE(m.submit_ingest(batch("old1", old)));
    ASSERT_TRUE(m.submit_ingest(batch("old2", old)));
    sh_test::drain(m);
    EXPECT_EQ(item_count(path), 2);

    // However long it has been, queries and reviews never clean up.
    mono_s = 10'000;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(m.query_report_matches({}).has_value());
        ASSERT_TRUE(m.submit_ai_review_result(review()));
    }
    sh_test::drain(m);
    EXPECT_EQ(item_count(path), 2);

    // The first ingest after the interval cleans up, even one that fails.
    testing::internal::CaptureStderr();
    {
        auto c = open_raw(path);
        ASSERT_TRUE(c.exec("CREATE TRIGGER refuse BEFORE INSERT ON source_history_items"
                           " BEGIN SELECT RAISE(ABORT, 'x'); END")
                        .has_value());
    }
    ASSERT_TRUE(m.submit_ingest(batch("new", now)));
    sh_test::drain(m);
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(item_count(path), 0);

    // The timer restarted: 599 s later an ingest does not clean up, 600 s later it does.
    {
        auto c = open_raw(path);
        ASSERT_TRUE(c.exec("DROP TRIGGER refuse").has_value());
    }
    ASSERT_TRUE(m.submit_ingest(batch("old3", old)));
    mono_s = 10'599;
    ASSERT_TRUE(m.submit_ingest(batch("old4", old)));
    sh_test::drain(m);
    EXPECT_EQ(item_count(path), 2);
    mono_s = 10'600;
    ASSERT_TRUE(m.submit_ingest(batch("fresh", now)));
    sh_test::drain(m);
    EXPECT_EQ(item_count(path), 1);
}
