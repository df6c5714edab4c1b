// The report road under load: 18 windows each posting a source-status report
// with 50 recent matches of about 500 bytes, every report rebuilding and sending
// the whole runtime picture. Starts the real API server on loopback and
// measures, in one run, (a) status reports and (b) the health route (the raw
// baseline of the same frame, token check and lock) from the same 18 clients,
// then the time to build and serialise one snapshot of 18 slots x 50 matches.
//
//   report_road: reports_per_s=... p99_ms=... health_per_s=... ratio=...
//   report_road_snapshot: build_ms=... serialize_ms=... bytes=...
//   report_road_parse: parse_us=... surrogate_scan_us=... ratio=...
//
// The last line is the reading of one report body: the whole strict read, and
// within it the pass that turns unpaired surrogate escapes into U+FFFD, as a
// share of the read (ratio); once for a body of plain texts and once for one
// whose every post carries an escaped emoji and a cut one.
//
// --smoke runs each phase for a fraction of a second.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "config/config.hpp"
#include "kit/json.hpp"
#include "platform/event_sink.hpp"
#include "platform/secret_store.hpp"
#include "server/server.hpp"
#include "source_history/manager.hpp"
#include "state/app_state.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kit::json::Ordered;

constexpr int kClients = 18;
constexpr int kMatches = 50;
constexpr const char* kToken = "bench-token-0123456789abcdef";

// Counts events and keeps nothing, like a page that takes every picture.
class CountingSink final : public platform::EventSink {
public:
    void emit(std::string_view, std::string payload) override {
        count.fetch_add(1, std::memory_order_relaxed);
        bytes.fetch_add(payload.size(), std::memory_order_relaxed);
    }
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::uint64_t> bytes{0};
};

std::string group_url(int i) { return "https://web.telegram.org/k/#@bench_group_" + std::to_string(i); }

// One report of client `c`; `round` shifts the window of recent matches by one
// post, as a live window does when a new post arrives.
std::string report_body(int c, int round) {
    Ordered matches = Ordered::array();
    for (int k = 0; k < kMatches; ++k) {
        const int post = round + k;
        Ordered m = Ordered::object();
        m["id"] = "post-" + std::to_string(c) + "-" + std::to_string(post);
        m["text"] = "Selling a road bike, aluminium frame, 54 cm, Shimano groupset, lightly used, new tyres and "
                    "chain, pick-up in the city centre or delivery by arrangement. Price negotiable for a quick sale, "
                    "photos on request. Post number " +
                    std::to_string(post) + " of the window of client " + std::to_string(c) +
                    ". Extra words to bring the match to about five hundred bytes of text in all, as real posts do.";
        m["keyword"] = "bike";
        m["link"] = "https://t.me/bench_group_" + std::to_string(c) + "/" + std::to_string(post);
        m["at"] = 1'700'000'000'000LL + post;
        matches.push_back(std::move(m));
    }
    Ordered body = Ordered::object();
    body["slot"] = c + 1;
    body["groupUrl"] = group_url(c + 1);
    body["groupName"] = "Bench group " + std::to_string(c + 1);
    body["source"] = "telegram";
    body["status"] = "active";
    body["browser"] = "chrome";
    body["extensionInstanceId"] = "bench-instance-" + std::to_string(c);
    body["keywords"] = Ordered::array({"bike", "frame"});
    body["matchMode"] = "any";
    body["metrics"] = Ordered{{"matchCount", kMatches}, {"lastMatchAt", 1'700'000'000'000LL}};
    body["readerHealth"] = Ordered{{"readerState", "reading"}, {"messagesSeenCount", 120}};
    body["recentMatches"] = std::move(matches);
    return kit::json::dump(body);
}

struct PhaseResult {
    double per_second = 0;
    double p99_ms = 0;
    std::uint64_t failures = 0;
};

template <typename Send>
PhaseResult run_phase(std::uint16_t port, double seconds, Send send) {
    std::atomic<bool> stop{false};
    std::vector<std::vector<double>> latencies(kClients);
    std::vector<std::uint64_t> failures(kClients, 0);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            client.set_tcp_nodelay(true);
            client.set_read_timeout(30, 0);
            httplib::Headers headers{{"X-Tallowby-Token", kToken}};
            int round = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                const auto t0 = Clock::now();
                bool ok = send(client, headers, c, round++);
                const auto t1 = Clock::now();
                if (ok) latencies[c].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
                else ++failures[c];
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    PhaseResult r;
    for (int c = 0; c < kClients; ++c) {
        all.insert(all.end(), latencies[c].begin(), latencies[c].end());
        r.failures += failures[c];
    }
    std::sort(all.begin(), all.end());
    r.per_second = static_cast<double>(all.size()) / elapsed;
    if (!all.empty()) r.p99_ms = all[std::min(all.size() - 1, static_cast<std::size_t>(all.size() * 0.99))];
    return r;
}

config::Config bench_config() {
    config::Config c;
    c.pairing_token = kToken;
    for (int i = 1; i <= kClients; ++i) {
        config::Group g;
        g.id = "g_bench" + std::to_string(i);
        g.name = "Bench group " + std::to_string(i);
        g.url = group_url(i);
        g.source = config::GroupSource::telegram();
        g.browser = config::Browser::Chrome;
        c.groups.push_back(g);
        c.slots.push_back(config::SlotAssign{static_cast<std::uint8_t>(i), g.id, false});
    }
    return c;
}

// Microseconds per call of `f`, the best of five rounds of `runs` calls.
template <typename F>
double per_call_us(int runs, F&& f) {
    double best = 0;
    for (int round = 0; round < 5; ++round) {
        const auto t0 = Clock::now();
        for (int i = 0; i < runs; ++i) f();
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / runs;
        if (round == 0 || us < best) best = us;
    }
    return best;
}

// Keeps the measured work from being optimised away.
volatile std::size_t kept = 0;

void measure_parse(bool smoke) {
    const int runs = smoke ? 20 : 500;
    const std::string plain = report_body(0, 0);
    std::string escaped = plain;
    for (std::size_t at = 0; (at = escaped.find("Selling", at)) != std::string::npos; at += 24)
        escaped.replace(at, 7, "\\ud83d\\ude00 \\ud83d ");
    const std::pair<const char*, const std::string*> bodies[] = {{"plain", &plain}, {"escaped", &escaped}};
    for (const auto& [name, body] : bodies) {
        std::size_t sink = 0;
        const double parse_us = per_call_us(runs, [&] {
            auto doc = kit::json::parse(*body);
            sink += doc ? doc->value.size() : 0;
        });
        const double scan_us = per_call_us(runs, [&] {
            auto fixed = kit::json::replace_unpaired_surrogates(*body);
            sink += fixed ? fixed->size() : 0;
        });
        kept = sink;
        std::printf("report_road_parse: body=%s bytes=%zu parse_us=%.1f surrogate_scan_us=%.2f ratio=%.4f\n", name,
                    body->size(), parse_us, scan_us, parse_us > 0 ? scan_us / parse_us : 0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    const double seconds = smoke ? 0.5 : 5.0;

    const auto dir = std::filesystem::temp_directory_path() /
                     ("deskwright-bench-report-road-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    int rc = 0;
    {
        CountingSink sink;
        platform::MemorySecretStore secrets;
        auto shared = state::make_shared_state(dir / "config.json", dir / "ai-learning.json", bench_config());
        auto history = std::make_shared<source_history::SourceHistoryManager>(
            source_history::SourceHistoryManager::start(dir / "source-history.sqlite"));
        server::Context ctx{platform::AppHandle{sink, secrets}, shared, history, server::kDefaultMaxConnections, {}};
        auto started = server::start(ctx, 0);
        if (!started) {
            std::fprintf(stderr, "report_road: server did not start: %s\n", started.error().c_str());
            return 1;
        }
        const std::uint16_t port = started->port;

        std::vector<std::string> bodies;  // a few rounds per client, prepared up front
        constexpr int kRounds = 8;
        for (int c = 0; c < kClients; ++c)
            for (int r = 0; r < kRounds; ++r) bodies.push_back(report_body(c, r));

        auto reports = run_phase(port, seconds, [&](httplib::Client& cl, const httplib::Headers& h, int c, int round) {
            const std::string& body = bodies[static_cast<std::size_t>(c * kRounds + round % kRounds)];
            auto res = cl.Post("/local/v1/source-status", h, body, "application/json");
            return res && res->status == 200;
        });
        auto health = run_phase(port, seconds, [&](httplib::Client& cl, const httplib::Headers& h, int, int) {
            auto res = cl.Get("/local/v1/health", h);
            return res && res->status == 200;
        });
        const double ratio = health.per_second > 0 ? reports.per_second / health.per_second : 0;
        std::printf("report_road: reports_per_s=%.0f p99_ms=%.2f health_per_s=%.0f ratio=%.3f failures=%llu events=%llu\n",
                    reports.per_second, reports.p99_ms, health.per_second, ratio,
                    static_cast<unsigned long long>(reports.failures + health.failures),
                    static_cast<unsigned long long>(sink.count.load()));

        // One snapshot of 18 slots x 50 matches, built under the lock and written.
        const int runs = smoke ? 5 : 50;
        double build_ms = 0, write_ms = 0;
        std::size_t bytes = 0;
        for (int i = 0; i < runs; ++i) {
            auto guard = shared->lock();
            if (!guard) {
                rc = 1;
                break;
            }
            const auto t0 = Clock::now();
            auto snap = (*guard)->snapshot();
            const auto t1 = Clock::now();
            std::string text = snap.serialize();
            const auto t2 = Clock::now();
            build_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
            write_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
            bytes = text.size();
        }
        std::printf("report_road_snapshot: build_ms=%.3f serialize_ms=%.3f bytes=%zu\n", build_ms / runs,
                    write_ms / runs, bytes);
        started->handle.shutdown();
    }
    measure_parse(smoke);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}
