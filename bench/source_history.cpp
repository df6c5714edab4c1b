// Source history speed, compared with plain SQLite in the same run on temp files.
//
//   ingest: posts per second through SourceHistoryManager (submit to stored,
//           batches of 500) vs one plain prepared INSERT per row, one
//           transaction per batch, on a fresh file with the same schema.
//   report: the first page of the saved-matches report (no filter, and the
//           "strong" filter) over 50,000 items and 50,000 reviews, through the
//           desktop command, vs a plain "ORDER BY last_seen_ms DESC LIMIT 201".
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

#include "commands/reports.hpp"
#include "source_history/ingest_store.hpp"
#include "source_history/manager.hpp"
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


double time_command(const sh::SourceHistoryManager& m, const char* input, int runs, std::size_t max_rows) {
    Ordered in = Ordered::parse(input);
    commands::GroupNamesFn names = [] {
        return std::expected<commands::GroupNameMap, std::string>(commands::GroupNameMap{{"g_bench01", "Bench"}});
    };
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        auto r = commands::query_report_matches(m, in, names);
        t.push_back(ms_since(t0));
        if (!r) die(r.error());
        std::size_t got = (*r)["rows"].size();
        if (got == 0 || got > max_rows) die("unexpected page size for " + std::string(input));
    }
    return median(t);
}

double time_raw_page(const std::filesystem::path& path, int runs) {
    auto conn = sh::db::Connection::open(path);
    if (!conn) die(conn.error());
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        auto st = conn->prepare(
            "SELECT id, source_kind, group_id, slot, text, link, matched_keyword, first_seen_ms, last_seen_ms,"
            " seen_count FROM source_history_items ORDER BY last_seen_ms DESC LIMIT 201");
        if (!st) die(st.error());
        std::size_t n = 0;
        while (st->step().value_or(false)) {
            (void)st->column_text(0);
            (void)st->column_text(4);
            ++n;
        }
        t.push_back(ms_since(t0));
        if (n == 0) die("raw page empty");
    }
    return median(t);
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = argc > 1 && std::string(argv[1]) == "--smoke";
    const Sizes s = smoke ? Sizes{200, 50, 600, 600, 3, 1} : Sizes{20000, 500, 50000, 50000, 15, 3};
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

    auto report_path = dir / "report.sqlite";
    fill_report_file(report_path, s);
    sh::SourceHistoryManager::Options options;
    options.reply_timeout = std::chrono::minutes(1);
    auto m = sh::SourceHistoryManager::start(report_path, options);
    while (m.readiness() == sh::Readiness::Opening) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (m.readiness() != sh::Readiness::Ready) die("report store did not open");

    std::size_t page = std::min<std::size_t>(200, s.report_items);
    double raw_ms = time_raw_page(report_path, s.report_runs);
    double all_ms = time_command(m, "{}", s.report_runs, page);
    double strong_ms = time_command(m, R"({"aiFilter": "strong"})", s.report_runs, page);
    std::printf("report: ours_ms=%.2f raw_ms=%.2f ratio=%.1f\n", all_ms, raw_ms, all_ms / raw_ms);
    std::printf("report_strong: ours_ms=%.2f raw_ms=%.2f ratio=%.1f\n", strong_ms, raw_ms, strong_ms / raw_ms);
    return 0;
}
