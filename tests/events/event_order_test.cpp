// Events leave in the order in which their emitters took the AppState lock,
// although their payloads are written after the lock is released.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "events/events.hpp"
#include "platform/event_sink.hpp"
#include "platform/secret_store.hpp"

namespace {

TEST(EventOrder, PayloadsFollowTheLockOrderAcrossThreads) {
    auto shared = state::make_shared_state("/nonexistent/config.json", "/nonexistent/ai-learning.json", config::Config{});
    platform::RecordingEventSink sink;
    platform::MemorySecretStore secrets;
    const platform::AppHandle app{sink, secrets};

    constexpr int kThreads = 8;
    constexpr int kRounds = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                {
                    auto guard = shared->lock();
                    ASSERT_TRUE(guard);
                    ++(*guard)->config.version;                          // seen by config-changed
                    (*guard)->runtime.api_server.port = static_cast<std::uint16_t>((*guard)->config.version);
                }
                if ((t + i) % 3 == 0) events::emit_runtime_status(app, shared);
                else if ((t + i) % 3 == 1) events::emit_config_changed(app, shared);
                else events::emit_api_server_status(app, shared);
            }
        });
    }
    for (auto& th : threads) th.join();

    const auto events = sink.events();
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads * kRounds));
    std::uint64_t last = 0;
    for (const auto& [name, payload] : events) {
        const auto v = kit::json::Value::parse(payload);
        std::uint64_t seen = 0;
        if (name == "config-changed") seen = v["version"].get<std::uint64_t>();
        else if (name == "runtime-status") seen = v["apiServer"]["port"].get<std::uint64_t>();
        else seen = v["port"].get<std::uint64_t>();
        EXPECT_GE(seen, last) << name;
        last = seen;
    }
}

}  // namespace
