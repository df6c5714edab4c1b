// Source history speed, compared in the same run on temp files.
//
//   ingest: posts per second through SourceHistoryManager (submit to stored,
//           batches of 500) vs one plain prepared INSERT per row, one
//           transaction per batch, on a fresh file with the same schema.
//   ingest_new_posts, ingest_report_batches, review_upsert: the extra cost of
//           the report's verdict table and its triggers. Each writes the same
//           batches (new posts on fresh files; report-shaped batches of 50
//           matches, 45 seen before, on the 50,000-match file) or reviews (each
//           its own transaction, as the store writes them) through the store's
//           own statements to a file with the table and to one without it,
//           alternating; ratio = with / without.
//   upgrade: adding the verdict table and triggers to a 50,000-match file that
//           lacks them, vs opening the upgraded file again.
//   report_*: summary and page of the saved-matches report over 50,000 matches
//           and 50,000 reviews, vs the statements used before the verdict table
//           (which work out every match's latest review per query); ratio =
//           ours / before.
//
// --smoke runs tiny sizes (CI); timings are printed, never judged.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../tests/source_history/report_reference.hpp"
#include "source_history/ingest_store.hpp"
#include "source_history/manager.hpp"
#include "source_history/report.hpp"
#include "source_history/report_verdicts.hpp"
#include "source_history/reviews.hpp"
#include "source_history/schema.hpp"

namespace sh = source_history;
using Clock = std::chrono::steady_clock;
using kit::json::Ordered;

namespace {

constexpr std::uint64_t kNow = 1'800'000'000'000ULL;

struct Sizes {
    std::size_t posts;
    std::size_t batch;
    std::size_t report_items;
    std::size_t report_reviews;
    int report_runs;
    int ingest_rounds;
    std::size_t report_batches;  // report-shaped batches of 50 matches
};

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_source_history: %s\n", what.c_str());
    std::exit(1);
}

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "deskwright-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A post shaped like the extension's: id, link, keyword, time and a few hundred characters of text.
Ordered post(std::size_t i) {
    Ordered m = Ordered::object();
    m["id"] = "msg-" + std::to_string(i);
    m["link"] = "https://t.me/c/1234567890/" + std::to_string(100000 + i);
    m["keyword"] = i % 3 == 0 ? "rent" : "flat";
    m["at"] = kNow - 1000 * static_cast<std::uint64_t>(i);
    m["sender"] = "Member " + std::to_string(i % 97);
    std::string text = "Two-room flat near the park, " + std::to_string(40 + i % 60) +
                       " m2, available from next month. Rent " + std::to_string(500 + i % 700) +
                       " EUR plus utilities. Quiet street, third floor, balcony, close to the tram. "
                       "Write a private message for viewing times; no agencies please. #" +
                       std::to_string(i);
    m["text"] = text;
    return m;
}

std::vector<sh::SourceHistoryIngestBatch> make_batches(std::size_t posts, std::size_t per_batch,
                                                       std::size_t first = 0) {
    std::vector<sh::SourceHistoryIngestBatch> out;
    for (std::size_t start = 0; start < posts; start += per_batch) {
        Ordered matches = Ordered::array();
        for (std::size_t i = start; i < std::min(posts, start + per_batch); ++i) matches.push_back(post(first + i));
        auto b = sh::SourceHistoryIngestBatch::from_recent_matches("telegram", "g_bench01", 1, matches);
        if (!b) die("batch building failed");
        out.push_back(std::move(*b));
    }
    return out;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double ingest_ours(const std::filesystem::path& path, const std::vector<sh::SourceHistoryIngestBatch>& batches,
                   std::size_t posts) {
    sh::SourceHistoryManager::Options options;
    options.reply_timeout = std::chrono::minutes(10);
    auto m = sh::SourceHistoryManager::start(path, options);
    while (m.readiness() == sh::Readiness::Opening) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (m.readiness() != sh::Readiness::Ready) die("store did not open");

    auto t0 = Clock::now();
    for (const auto& b : batches) {
        // The queue holds 64 batches; wait for room instead of dropping (never needed below 64 batches).
        while (!m.submit_ingest(b)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!m.list_candidate_review_intents(std::nullopt, 1)) die("drain failed");  // served after every batch
    double ms = ms_since(t0);

    auto check = m.query_report_matches({});
    if (!check || check->summary.all != posts) die("ours stored a different number of posts");
    return static_cast<double>(posts) / (ms / 1000.0);
}

double ingest_raw(const std::filesystem::path& path, const std::vector<sh::SourceHistoryIngestBatch>& batches,
                  std::size_t posts) {
    auto conn = sh::open_database(path, kNow);
    if (!conn) die(conn.error().message);
    // The same rows, keyed beforehand: the baseline only inserts.
    struct Row {
        const sh::SourceHistoryIngestItem* item;
        std::string id, key, method;
        std::uint64_t last_seen;
    };
    std::vector<std::vector<Row>> rows;
    const std::string group = sh::partition_group_id("g_bench01");
    for (const auto& b : batches) {
        auto& out = rows.emplace_back();
        for (const auto& item : b.items) {
            auto k = sh::dedupe_for_item("telegram", group, item);
            out.push_back({&item, sh::local_source_item_id("telegram", group, k->method, k->key), k->key, k->method,
                           std::max(item.observed_at_ms, b.observed_at_ms)});
        }
    }
    auto t0 = Clock::now();
    for (const auto& batch : rows) {
        if (!conn->exec("BEGIN")) die("begin");
        auto st = conn->prepare(
            "INSERT INTO source_history_items (id, source_kind, group_id, slot, dedupe_key, dedupe_method,"
            " first_seen_ms, last_seen_ms, seen_count, text, text_truncated, link, link_truncated,"
            " matched_keyword, matched_keyword_truncated, raw_item_json, raw_item_json_truncated)"
            " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)");
        if (!st) die(st.error());
        for (const Row& r : batch) {
            st->reset();
            st->bind_text(1, r.id);
            st->bind_text(2, "telegram");
            st->bind_text(3, group);
            st->bind_int(4, 1);
            st->bind_text(5, r.key);
            st->bind_text(6, r.method);
            st->bind_time(7, r.item->observed_at_ms);
            st->bind_time(8, r.last_seen);
            st->bind_optional_text(9, r.item->text);
            st->bind_bool(10, r.item->text_truncated);
            st->bind_optional_text(11, r.item->link);
            st->bind_bool(12, r.item->link_truncated);
            st->bind_optional_text(13, r.item->matched_keyword);
            st->bind_bool(14, r.item->matched_keyword_truncated);
            st->bind_optional_text(15, r.item->raw_item_json);
            st->bind_bool(16, r.item->raw_item_json_truncated);
            if (auto ok = st->run(); !ok) die(ok.error());
        }
        if (!conn->exec("COMMIT")) die("commit");
    }
    double ms = ms_since(t0);
    return static_cast<double>(posts) / (ms / 1000.0);
}

// Items through the ingest path, then reviews for most of them: some items twice
// (another profile or a later run), some never, a spread of verdicts and scores.
void fill_report_file(const std::filesystem::path& path, const Sizes& s) {
    auto conn = sh::open_database(path, kNow);
    if (!conn) die(conn.error().message);
    for (const auto& b : make_batches(s.report_items, 1000)) {
        if (auto r = sh::write_ingest_batch(*conn, b); !r) die(r.error());
    }
    std::vector<std::string> ids;
    {
        // Reviews follow the posts in the order they arrived, as the review worker does.
        auto st = conn->prepare("SELECT id FROM source_history_items ORDER BY rowid");
        while (st && st->step().value_or(false)) ids.push_back(st->column_text(0));
    }
    if (ids.size() != s.report_items) die("report fill stored " + std::to_string(ids.size()) + " items");
    static const char* kDecisions[] = {"strong", "maybe", "weak", "reject"};
    if (!conn->exec("BEGIN")) die("begin");
    for (std::size_t n = 0; n < s.report_reviews; ++n) {
        // 80% of the items get a review; the rest of the rows go to a second profile.
        std::size_t item = n % (s.report_items * 4 / 5);
        bool second = n >= s.report_items * 4 / 5;
        sh::SourceHistoryAiReviewUpsert r;
        r.candidate_key = "telegram:g_bench01:id:" + ids[item];
        r.local_source_item_id = ids[item];
        r.source_kind = "telegram";
        r.group_id = "g_bench01";
        r.profile_id = second ? "profile-b" : "profile-a";
        r.intent_hash = "intent";
        r.provider_id = "provider";
        r.model_id = "model";
        r.prompt_version = "candidateReview.v1.1";
        r.generation_key = "gen";
        r.recorded_at_ms = kNow - n;
        if (n % 17 == 0) {
            r.status = "failed";
            r.reason = "The provider did not answer in time.";
        } else {
            r.status = "reviewed";
            r.decision = kDecisions[(n * 7) % 4];
            r.score = static_cast<std::uint8_t>((n * 37) % 101);
            r.confidence = "medium";
            r.reason = "Matches the rooms and the price range; the deposit is not mentioned.";
            r.reviewed_at_ms = kNow - n;
            r.matched_facts = Ordered::parse(R"([{"field":"rent","value":"650","evidence":"Rent 650 EUR"}])");
        }
        if (auto ok = sh::store_ai_review(*conn, r); !ok) die(ok.error());
    }
    if (!conn->exec("COMMIT")) die("commit");
}


// The file as it was before the report's verdict table: the table, its
// triggers and the indexes added with it removed.
void drop_report_verdicts(sh::db::Connection& conn) {
    std::vector<std::pair<std::string, std::string>> objects;
    {
        auto st = conn.prepare(
            "SELECT type, name FROM sqlite_master WHERE name LIKE 'source_history_report%'"
            " OR name = 'source_history_items_report_idx' ORDER BY type = 'table'");
        if (!st) die(st.error());
        while (st->step().value_or(false)) objects.emplace_back(st->column_text(0), st->column_text(1));
    }
    for (const auto& [type, name] : objects) {
        std::string sql = "DROP " + type + " IF EXISTS " + name;
        if (auto r = conn.exec(sql.c_str()); !r) die(r.error());
    }
}

sh::db::Connection open_as(const std::filesystem::path& path, bool with_verdicts) {
    auto conn = sh::open_database(path, kNow);
    if (!conn) die(conn.error().message);
    if (!with_verdicts) drop_report_verdicts(*conn);
    return std::move(*conn);
}

// Runs `write(with_table, k)` for k = 0..n-1 on both files, alternating which
// goes first (from `round` on), and returns the total milliseconds of each.
template <typename Write>
std::pair<double, double> alternate(std::size_t n, Write write, std::size_t round = 0) {
    double with_ms = 0, without_ms = 0;
    for (std::size_t k = 0; k < n; ++k) {
        for (int turn = 0; turn < 2; ++turn) {
            bool with = (turn == 0) == ((round + k) % 2 == 0);
            auto t0 = Clock::now();
            write(with, k);
            (with ? with_ms : without_ms) += ms_since(t0);
        }
    }
    return {with_ms, without_ms};
}

void print_extra(const char* name, std::pair<double, double> ms, std::size_t n, const std::string& unit) {
    std::printf("%s: with_ms=%.3f without_ms=%.3f per=%s ratio=%.3f\n", name, ms.first / static_cast<double>(n),
                ms.second / static_cast<double>(n), unit.c_str(), ms.first / ms.second);
    std::fflush(stdout);
}

void new_posts_extra(const TempDir& dir, const Sizes& s) {
    auto with = open_as(dir / "new_with.sqlite", true);
    auto without = open_as(dir / "new_without.sqlite", false);
    auto batches = make_batches(s.posts, s.batch, 1'000'000);
    auto ms = alternate(batches.size(), [&](bool w, std::size_t k) {
        if (auto r = sh::write_ingest_batch(w ? with : without, batches[k]); !r) die(r.error());
    });
    print_extra("ingest_new_posts", ms, batches.size(), "batch_of_" + std::to_string(s.batch));
}

sh::SourceHistoryAiReviewUpsert bench_review(const std::string& item, std::uint64_t at, std::size_t n) {
    static const char* kDecisions[] = {"strong", "maybe", "weak", "reject"};
    sh::SourceHistoryAiReviewUpsert r;
    r.candidate_key = "telegram:g_bench01:id:" + item;
    r.local_source_item_id = item;
    r.source_kind = "telegram";
    r.group_id = "g_bench01";
    r.profile_id = "profile-a";
    r.intent_hash = "intent";
    r.provider_id = "provider";
    r.model_id = "model";
    r.prompt_version = "candidateReview.v1.1";
    r.generation_key = "gen";
    r.status = "reviewed";
    r.decision = kDecisions[n % 4];
    r.score = static_cast<std::uint8_t>((n * 37) % 101);
    r.confidence = "medium";
    r.reason = "Matches the rooms and the price range; the deposit is not mentioned.";
    r.reviewed_at_ms = at;
    r.recorded_at_ms = at;
    return r;
}

// What the extension sends while a group is watched: every report carries its
// latest 50 matches, 45 of them seen before; the review worker reviews each new
// match and, now and then, one again. The reports run every 10 s and cross an
// hour boundary halfway.
void report_batches_extra(const std::filesystem::path& with_path, const std::filesystem::path& without_path,
                          const TempDir& dir, const Sizes& s) {
    std::filesystem::copy_file(with_path, dir / "batches_with.sqlite");
    std::filesystem::copy_file(without_path, dir / "batches_without.sqlite");
    auto with = open_as(dir / "batches_with.sqlite", true);
    auto without = open_as(dir / "batches_without.sqlite", false);
    const std::string group = sh::partition_group_id("g_bench01");
    const std::uint64_t start = kNow + 3'600'000 - 10'000 * (s.report_batches / 2);
    constexpr std::size_t kPerReport = 50, kNewPerReport = 5;

    std::vector<sh::SourceHistoryIngestBatch> batches;
    for (std::size_t k = 0; k < s.report_batches; ++k) {
        std::uint64_t at = start + 10'000 * k;
        Ordered matches = Ordered::array();
        for (std::size_t j = 0; j < kPerReport; ++j) {
            Ordered m = post(10'000'000 + k * kNewPerReport + kPerReport - j);
            m["at"] = at;
            matches.push_back(std::move(m));
        }
        auto b = sh::SourceHistoryIngestBatch::from_recent_matches("telegram", "g_bench01", 1, matches);
        if (!b) die("batch building failed");
        b->observed_at_ms = at;
        batches.push_back(std::move(*b));
    }
    std::vector<sh::SourceHistoryAiReviewUpsert> reviews;
    for (std::size_t k = 0; k < s.report_batches; ++k) {
        const auto& b = batches[k];
        for (std::size_t j = 0; j < kNewPerReport; ++j) {
            const auto& item = b.items[j];
            auto key = sh::dedupe_for_item("telegram", group, item);
            std::string id = sh::local_source_item_id("telegram", group, key->method, key->key);
            reviews.push_back(bench_review(id, b.observed_at_ms + 1000, reviews.size()));
        }
        // A repeated review of an earlier match under the same setup: an update.
        if (k > 0) {
            auto again = reviews[reviews.size() - kNewPerReport - 1];
            again.recorded_at_ms = again.reviewed_at_ms.value() + 5000;
            again.reviewed_at_ms = again.recorded_at_ms;
            again.decision = "maybe";
            reviews.push_back(std::move(again));
        }
    }

    double ingest_with = 0, ingest_without = 0, review_with = 0, review_without = 0;
    std::size_t next_review = 0;
    for (std::size_t k = 0; k < s.report_batches; ++k) {
        auto ms = alternate(
            1,
            [&](bool w, std::size_t) {
                if (auto r = sh::write_ingest_batch(w ? with : without, batches[k]); !r) die(r.error());
            },
            k);
        ingest_with += ms.first;
        ingest_without += ms.second;
        std::size_t until = std::min(reviews.size(), next_review + kNewPerReport + (k > 0 ? 1 : 0));
        auto rms = alternate(
            until - next_review,
            [&](bool w, std::size_t j) {
                if (auto r = sh::store_ai_review(w ? with : without, reviews[next_review + j]); !r) die(r.error());
            },
            k);
        review_with += rms.first;
        review_without += rms.second;
        next_review = until;
    }
    print_extra("ingest_report_batches", {ingest_with, ingest_without}, batches.size(), "batch_of_50");
    print_extra("review_upsert", {review_with, review_without}, reviews.size(), "review");
}

void upgrade_time(const std::filesystem::path& without_path, const TempDir& dir, const Sizes& s) {
    auto path = dir / "upgrade.sqlite";
    std::filesystem::copy_file(without_path, path);
    auto t0 = Clock::now();
    { auto conn = open_as(path, true); }
    double upgrade_ms = ms_since(t0);
    t0 = Clock::now();
    { auto conn = open_as(path, true); }
    double reopen_ms = ms_since(t0);
    std::printf("upgrade: items=%zu reviews=%zu ms=%.0f reopen_ms=%.1f ratio=%.1f\n", s.report_items, s.report_reviews,
                upgrade_ms, reopen_ms, upgrade_ms / reopen_ms);
    std::fflush(stdout);
}

struct ReportCase {
    const char* name;
    sh::SourceHistoryReportFilter filter;
};

std::vector<ReportCase> report_cases(const Sizes& s) {
    // The Reports screen asks for Telegram matches of a date range up to now.
    sh::SourceHistoryReportFilter screen;
    screen.source_kind = "telegram";
    screen.since_ms = kNow - 30ULL * 86'400'000;
    screen.until_ms = kNow;
    auto with = [&](auto change) {
        sh::SourceHistoryReportFilter f = screen;
        change(f);
        return f;
    };
    return {
        {"report_default", {}},
        {"report_overview", with([](auto& f) { f.limit = 500; })},
        {"report_strong", with([](auto& f) {
             f.ai_filter = sh::ReportAiFilter::Strong;
             f.limit = 100;
         })},
        {"report_profile", with([](auto& f) {
             f.profile_id = "profile-a";
             f.limit = 100;
         })},
        // The reviewed matches are the newest: the walk by recency passes over 40,000 of them.
        {"report_unreviewed", with([](auto& f) {
             f.ai_filter = sh::ReportAiFilter::Unreviewed;
             f.limit = 100;
         })},
        {"report_profile_unreviewed", with([](auto& f) {
             f.profile_id = "profile-b";
             f.ai_filter = sh::ReportAiFilter::Unreviewed;
             f.limit = 100;
         })},
        {"report_group_keyword", with([](auto& f) {
             f.group_id = "g_bench01";
             f.matched_keyword = "rent";
             f.limit = 100;
         })},
        {"report_deep_page", with([&](auto& f) {
             f.limit = 100;
             f.offset = s.report_items / 10;
         })},
    };
}

// Ours on the file with the verdict table, the earlier statements on the same
// matches and reviews in a file without it (as the earlier build kept it).
void report_times(const std::filesystem::path& with_path, const std::filesystem::path& without_path,
                  const Sizes& s) {
    auto ours_conn = sh::db::Connection::open(with_path);
    auto before_conn = sh::db::Connection::open(without_path);
    if (!ours_conn || !before_conn) die("report files do not open");
    sh::map_file_for_reads(*ours_conn);  // as the store opens it; the earlier build read without a map
    for (const ReportCase& c : report_cases(s)) {
        std::vector<double> ours, before;
        double before_total = 0;
        for (int i = 0; i < s.report_runs; ++i) {
            auto t0 = Clock::now();
            auto a = sh::query_source_history_report(*ours_conn, c.filter);
            ours.push_back(ms_since(t0));
            if (!a) die(a.error());
            // The earlier statements take minutes on some filters: repeat them only while that stays short.
            if (before_total > 5000) continue;
            t0 = Clock::now();
            auto b = report_reference::query(*before_conn, c.filter);
            before.push_back(ms_since(t0));
            before_total += before.back();
            if (!b) die(b.error());
            if (a->rows.size() != b->rows.size() || a->summary.all != b->summary.all ||
                a->summary.unreviewed != b->summary.unreviewed || a->rows.empty() ||
                a->rows.front().id != b->rows.front().id || a->rows.back().id != b->rows.back().id) {
                die(std::string("the report answers differ or are empty for ") + c.name);
            }
        }
        double o = median(ours), b = median(before);
        std::printf("%s: ours_ms=%.2f before_ms=%.2f before_runs=%zu ratio=%.4f\n", c.name, o, b, before.size(), o / b);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = argc > 1 && std::string(argv[1]) == "--smoke";
    const Sizes s = smoke ? Sizes{200, 50, 600, 600, 3, 1, 6} : Sizes{20000, 500, 50000, 50000, 15, 3, 200};
    TempDir dir;

    // Disk flushes make single runs noisy: alternate the two on fresh files and take the medians.
    auto batches = make_batches(s.posts, s.batch);
    std::vector<double> ours_rates, raw_rates;
    for (int round = 0; round < s.ingest_rounds; ++round) {
        std::string n = std::to_string(round);
        raw_rates.push_back(ingest_raw(dir / ("raw" + n + ".sqlite"), batches, s.posts));
        ours_rates.push_back(ingest_ours(dir / ("ours" + n + ".sqlite"), batches, s.posts));
    }
    double ours = median(ours_rates), raw = median(raw_rates);
    std::printf("ingest: ours=%.0f/s raw=%.0f/s ratio=%.2f\n", ours, raw, ours / raw);
    std::fflush(stdout);
    new_posts_extra(dir, s);

    auto report_path = dir / "report.sqlite";
    auto before_path = dir / "report_before.sqlite";
    fill_report_file(report_path, s);
    std::filesystem::copy_file(report_path, before_path);
    { auto conn = open_as(before_path, false); }
    report_times(report_path, before_path, s);
    upgrade_time(before_path, dir, s);
    report_batches_extra(report_path, before_path, dir, s);
    return 0;
}
