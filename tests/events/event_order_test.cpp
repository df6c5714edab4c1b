// Events leave in the order in which their emitters took the AppState lock,
// although their payloads are written after the lock is released.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "events/events.hpp"
#include "platform/event_sink.hpp"
#include "platform/secret_store.hpp"
#include "server/routes.hpp"

namespace {

// Each round bumps config.version and copies it into api_server.port while holding one lock, so
// both fields always carry the same counter. The emit happens after the guard is released, so
// another thread may bump the counter first. Because the counter only grows, payloads that leave
// in lock order must show a sequence that never decreases.
TEST(EventOrder, PayloadsFollowTheLockOrderAcrossThreads) {
    auto shared = state::make_shared_state("/nonexistent/config.json", "/nonexistent/ai-learning.json", config::Config{});
    platform::RecordingEventSink sink;
    platform::MemorySecretStore secrets;
    const platform::AppHandle app{sink, secrets};

    constexpr int kThreads = 8;
    constexpr int kRounds = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop variable changes while the threads run; shared,
        // app and the counts are shared by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                {
                    auto guard = shared->lock();
                    // A failed ASSERT inside the lambda returns only from the lambda, which ends
                    // that thread's rounds; the other threads keep going.
                    ASSERT_TRUE(guard);
                    // Both writes stay under this one guard so that no emitter can ever see a
                    // version and a port that differ.
                    ++(*guard)->config.version;                          // seen by config-changed
                    (*guard)->runtime.api_server.port = static_cast<std::uint16_t>((*guard)->config.version);
                }
                // (t + i) % 3 spreads the three event kinds over threads and rounds; for example,
                // t = 2 and i = 1 give 0, which is runtime-status.
                if ((t + i) % 3 == 0) events::emit_runtime_status(app, shared);
                else if ((t + i) % 3 == 1) events::emit_config_changed(app, shared);
                else events::emit_api_server_status(app, shared);
            }
        });
    }
    // All threads are joined before the sink is read, so every emitted event is already recorded.
    for (auto& th : threads) th.join();

    const auto events = sink.events();
    // Each round emits exactly one event: 8 threads × 50 rounds = 400. The highest counter is 400,
    // which still fits the uint16 port, so port and version stay equal.
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads * kRounds));
    std::uint64_t last = 0;
    for (const auto& [name, payload] : events) {
        const auto v = kit::json::Value::parse(payload);
        std::uint64_t seen = 0;
        // The counter sits in a different place for each event: version for config-changed,
        // apiServer.port for runtime-status, and a top-level port for api-server-status.
        if (name == "config-changed") seen = v["version"].get<std::uint64_t>();
        else if (name == "runtime-status") seen = v["apiServer"]["port"].get<std::uint64_t>();
        else seen = v["port"].get<std::uint64_t>();
        // GE rather than GT, because two emitters can read the same value when no bump falls
        // between their reads.
        EXPECT_GE(seen, last) << name;
        last = seen;
    }
}

// Every status report emits one picture, and the pictures leave in the order in
// which the reports' emitters took the lock: seen in the sequence of events, no
// slot's reported counter ever goes back.
TEST(EventOrder, ConcurrentStatusReportsEmitPicturesInLockOrder) {
    constexpr int kWindows = 6;
    constexpr int kReports = 40;
    config::Config c;
    // Window w takes slot w and group g_w<w>, so a slot number in a payload points straight back
    // to its reporting thread.
    for (int w = 1; w <= kWindows; ++w) {
        config::Group g;
        g.id = "g_w" + std::to_string(w);
        g.name = "Window " + std::to_string(w);
        g.url = "https://web.telegram.org/k/#@window_" + std::to_string(w);
        g.source = config::GroupSource::telegram();
        g.browser = config::Browser::Chrome;
        c.groups.push_back(g);
        c.slots.push_back(config::SlotAssign{static_cast<std::uint8_t>(w), g.id, false});
    }
    auto shared = state::make_shared_state("/nonexistent/config.json", "/nonexistent/ai-learning.json", c);
    platform::RecordingEventSink sink;
    platform::MemorySecretStore secrets;
    const server::Context ctx{platform::AppHandle{sink, secrets}, shared, nullptr, server::kDefaultMaxConnections, {}};

    std::vector<std::thread> threads;
    for (int w = 1; w <= kWindows; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 1; i <= kReports; ++i) {
                // metrics.seq carries the report's round number i, from 1 to 40; that is the
                // counter each slot's view must never show going back.
                kit::json::Value body{{"slot", w},
                                      {"groupUrl", "https://web.telegram.org/k/#@window_" + std::to_string(w)},
                                      {"status", "active"},
                                      {"metrics", {{"seq", i}}},
                                      {"recentMatches", {{{"id", std::to_string(i)}, {"text", "post"}}}}};
                auto r = server::handle_source_status(ctx, body.dump(), true, std::nullopt);
                EXPECT_EQ(r.status, 200) << r.body;
            }
        });
    }
    for (auto& t : threads) t.join();

    const auto events = sink.events();
    // One runtime-status per accepted report: 6 windows × 40 reports = 240 events.
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kWindows * kReports));
    // The vector has kWindows + 1 entries so that slot numbers 1..6 index it directly; entry 0 is
    // unused.
    std::vector<std::uint64_t> last(kWindows + 1, 0);
    for (const auto& [name, payload] : events) {
        ASSERT_EQ(name, "runtime-status");
        const auto v = kit::json::Value::parse(payload);
        for (const auto& view : v["slots"]) {
            const auto slot = view["slot"].get<std::size_t>();
            // A slot whose window has not reported yet has a null source, which counts as 0 and so
            // never breaks the order.
            const std::uint64_t seq = view["source"].is_null() ? 0 : view["source"]["metrics"]["seq"].get<std::uint64_t>();
            EXPECT_GE(seq, last[slot]) << "slot " << slot;
            last[slot] = seq;
        }
    }
    // The values left at the end come from the last event, so each slot must show its 40th report,
    // meaning the final picture includes every report.
    for (int w = 1; w <= kWindows; ++w) EXPECT_EQ(last[w], static_cast<std::uint64_t>(kReports));
}

}  // namespace
