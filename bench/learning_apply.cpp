// The extension API while AI filter drafts are applied against a full learning
// store (5,000 events, about 19 MB): every apply with learning on rewrites the
// whole file. Starts the real API server on loopback; a few clients ask the
// health route (which takes the AppState lock) without pause, first with
// nothing else going on, then while one thread applies drafts one after the
// other, each recording a new learning event.
//
//   learning_apply: idle_p99_ms=... applying_p99_ms=... applies=... apply_ms=... ratio=...
//
// ratio = health p99 during applies / idle health p99. --smoke uses a store of
// 200 events and runs each phase for a fraction of a second.
#include <unistd.h>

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

#include "ai_learning/recording.hpp"
#include "ai_learning/store.hpp"
#include "commands/ai_drafts.hpp"
#include "config/config.hpp"
#include "platform/event_sink.hpp"
#include "platform/secret_store.hpp"
#include "server/server.hpp"
#include "state/app_state.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClients = 4;
constexpr const char* kToken = "bench-token-0123456789abcdef";
constexpr const char* kProfile = "profile_0123456789abcdef0123456789abcdef";

class NullSink final : public platform::EventSink {
public:
    void emit(std::string_view, std::string) override {}
};

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Keywords long enough that an event is about as large as the store allows.
std::vector<std::string> keywords(int seed, int count) {
    std::vector<std::string> out;
    for (int k = 0; k < count; ++k)
        out.push_back("road bike frame size fifty four shimano groupset term " + std::to_string(seed) + "x" +
                      std::to_string(k));
    return out;
}

// A store of `count` applied events of this profile, as a long use leaves it.
ai_learning::AiLearningStore full_store(int count) {
    ai_learning::AiLearningStore store;
    for (int i = 0; i < count; ++i) {
        ai_learning::NewAiFilterDraftAppliedEvent in;
        in.profile_id = kProfile;
        in.draft_id = "draft_" + std::to_string(i);
        in.selected_group_ids = {"g_bench"};
        in.selected_sources = {{"g_bench", ai_learning::SourceKind::Telegram}};
        in.ai_draft.keywords = keywords(i, 10);
        in.ai_draft.match_mode = "any";
        in.applied_filter.keywords = keywords(i + 1, 10);
        in.applied_filter.match_mode = "all";
        in.applied_filter.price_max = "500";
        auto built = ai_learning::build_filter_draft_applied_event(in, "2026-03-01T09:15:02.123Z");
        if (built && *built) store.events.emplace_back(std::move(**built));
    }
    return store;
}

config::Config bench_config() {
    config::Config c;
    c.pairing_token = kToken;
    config::Group g;
    g.id = "g_bench";
    g.name = "Bench group";
    g.url = "https://web.telegram.org/k/#@bench_group";
    g.source = config::GroupSource::telegram();
    c.groups.push_back(g);
    c.slots.push_back(config::SlotAssign{1, g.id, false});
    c.ai_learning.enabled = true;
    c.ai_local_profiles.push_back({kProfile, "Bench", config::AiLocalProfileKind::Custom, 1, 1, std::nullopt});
    c.active_ai_profile_id = kProfile;
    return c;
}

// The page's apply of draft number `n`: each one a new edit, so each records an event.
commands::ApplyAiSearchDraftInput apply_input(int n) {
    commands::ApplyAiSearchDraftInput in;
    in.draft.id = "draft_bench_" + std::to_string(n);
    in.draft.provider_id = "p";
    in.draft.goal = "road bikes";
    in.draft.title = "Road bikes";
    in.draft.group_ids = {"g_bench"};
    in.draft.filter_profile.keywords = {"road bike", "frame " + std::to_string(n)};
    in.draft.filter_profile.match_mode = "any";
    in.draft.confidence = "high";
    in.draft.explanation = "bench";
    in.draft_instance_id = "shown_" + std::to_string(n);
    config::AiFilterProfile drafted;
    drafted.keywords = {"road bike"};
    in.learning_context = commands::AppliedDraftLearning::Context{*in.draft_instance_id, kProfile, "road bikes", drafted};
    return in;
}

// Health p99 (ms) from kClients clients asking without pause for `seconds`.
double health_p99(std::uint16_t port, double seconds) {
    std::atomic<bool> stop{false};
    std::vector<std::vector<double>> latencies(kClients);
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            client.set_tcp_nodelay(true);
            client.set_read_timeout(30, 0);
            const httplib::Headers headers{{"X-Tallowby-Token", kToken}};
            while (!stop.load(std::memory_order_relaxed)) {
                const auto t0 = Clock::now();
                auto res = client.Get("/local/v1/health", headers);
                if (res && res->status == 200) latencies[c].push_back(ms_between(t0, Clock::now()));
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    if (all.empty()) return 0;
    std::sort(all.begin(), all.end());
    return all[std::min(all.size() - 1, static_cast<std::size_t>(static_cast<double>(all.size()) * 0.99))];
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    const double seconds = smoke ? 0.5 : 8.0;
    const int stored_events = smoke ? 200 : static_cast<int>(ai_learning::kMaxStoredEvents);

    const auto dir = std::filesystem::temp_directory_path() /
                     ("deskwright-bench-learning-apply-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    int rc = 0;
    {
        const auto store_path = dir / "ai-learning.json";
        if (auto written = ai_learning::write_store_unlocked(store_path, full_store(stored_events)); !written) {
            std::fprintf(stderr, "learning_apply: store not written: %s\n", written.error().c_str());
            return 1;
        }
        NullSink sink;
        platform::MemorySecretStore secrets;
        const platform::AppHandle app{sink, secrets};
        auto shared = state::make_shared_state(dir / "config.json", store_path, bench_config());
        server::Context ctx{app, shared, nullptr, server::kDefaultMaxConnections, {}};
        auto started = server::start(ctx, 0);
        if (!started) {
            std::fprintf(stderr, "learning_apply: server did not start: %s\n", started.error().c_str());
            return 1;
        }
        const std::uint16_t port = started->port;

        const double idle = health_p99(port, seconds);

        std::atomic<bool> stop{false};
        int applies = 0;
        double apply_ms = 0;
        std::thread applier([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                const auto t0 = Clock::now();
                auto answer = commands::apply_ai_search_draft(app, shared, apply_input(applies));
                if (!answer || (*answer)["success"] != true) {
                    std::fprintf(stderr, "learning_apply: apply failed\n");
                    rc = 1;
                    return;
                }
                apply_ms += ms_between(t0, Clock::now());
                ++applies;
            }
        });
        const double applying = health_p99(port, seconds);
        stop = true;
        applier.join();

        const std::size_t events = ai_learning::read_store_unlocked(store_path).events.size();
        const auto bytes = std::filesystem::file_size(store_path);
        std::printf("learning_apply: idle_p99_ms=%.2f applying_p99_ms=%.2f applies=%d apply_ms=%.0f events=%zu "
                    "store_mb=%.1f ratio=%.2f\n",
                    idle, applying, applies, applies > 0 ? apply_ms / applies : 0.0, events,
                    static_cast<double>(bytes) / 1e6, idle > 0 ? applying / idle : 0.0);
        started->handle.shutdown();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
}
