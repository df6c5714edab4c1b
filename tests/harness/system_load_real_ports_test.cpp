// The system-load monitor through the headless harness: the sampler that the
// setup step starts, asked as the page asks. The harness binds the API's fixed
// ports, hence RealPorts.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/clock.hpp"
#include "support/loopback.hpp"

namespace {

using kit::json::Ordered;
using namespace std::chrono_literals;

// The snapshot's generatedAt; nothing while the command answers an error.
std::optional<std::uint64_t> generated_at(loopback::Harness& harness) {
    auto answer = harness.command("get_system_load");
    if (!answer || (*answer)["ok"] != true) return std::nullopt;
    return (*answer)["value"]["generatedAt"].get<std::uint64_t>();
}

TEST(SystemLoadRealPorts, WarmsUpThenAnswersASnapshotWithinSixSeconds) {
    loopback::TempDir dir;
    loopback::Harness harness(dir.path());
    ASSERT_TRUE(harness.next().has_value());
    const auto ready = std::chrono::steady_clock::now();

    auto first = harness.command("get_system_load");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(kit::json::dump(*first), R"({"ok":false,"error":"System load is warming up."})");

    std::optional<Ordered> snapshot;
    while (!snapshot && std::chrono::steady_clock::now() < ready + 6500ms) {
        auto answer = harness.command("get_system_load");
        ASSERT_TRUE(answer.has_value());
        if ((*answer)["ok"] == true) snapshot = (*answer)["value"];
        else std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(snapshot.has_value()) << "no sample within 6.5 s of start";
    std::vector<std::string> keys;
    for (const auto& [key, value] : snapshot->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "cpuPercent", "loadPercent", "memoryUsedBytes", "memoryTotalBytes", "memoryAppBytes",
                        "memoryWiredBytes", "memoryCompressedBytes", "memoryReclaimableBytes", "memoryFreeBytes",
                        "memoryStatusLevel", "swapUsedBytes", "swapTotalBytes", "helperMemoryBytes",
                        "topCpuConsumers", "topMemoryConsumers", "pressure", "generatedAt"}));
    const Ordered& s = *snapshot;
    EXPECT_GT(s["memoryTotalBytes"].get<std::uint64_t>(), 0u);
    EXPECT_LE(s["memoryUsedBytes"].get<std::uint64_t>(), s["memoryTotalBytes"].get<std::uint64_t>());
    EXPECT_GT(s["helperMemoryBytes"].get<std::uint64_t>(), 0u) << "the harness's own resident memory";
    EXPECT_GE(s["cpuPercent"].get<double>(), 0.0);
    EXPECT_LE(s["cpuPercent"].get<double>(), 100.0);
    EXPECT_TRUE(s["pressure"] == "low" || s["pressure"] == "moderate" || s["pressure"] == "high");
    EXPECT_TRUE(s["topCpuConsumers"].is_array() && s["topMemoryConsumers"].is_array());
    EXPECT_EQ(harness.wait_exit(), 0) << "the sampler stops with the application";
}

TEST(SystemLoadRealPorts, PausesWhenNobodyAsksAndResumesOnTheNextRequest) {
    loopback::TempDir dir;
    // A sample every 200 ms, paused after 1 s without a request.
    loopback::Harness harness(dir.path(), {"--system-load-intervals", "200,1000"});
    ASSERT_TRUE(harness.next().has_value());

    std::optional<std::uint64_t> seen;
    ASSERT_TRUE(loopback::eventually([&] { return (seen = generated_at(harness)).has_value(); }, 3000));
    ASSERT_TRUE(loopback::eventually(
        [&] {
            auto now = generated_at(harness);
            return now && *now > *seen;
        },
        3000))
        << "samples follow one another while someone asks";

    std::this_thread::sleep_for(3000ms);
    const std::uint64_t asked = platform::now_ms();
    const auto paused = generated_at(harness);
    ASSERT_TRUE(paused.has_value()) << "a paused sampler keeps serving its snapshot";
    EXPECT_LT(*paused + 1500, asked) << "no sample in the last 1.5 s although one is due every 200 ms";

    EXPECT_TRUE(loopback::eventually(
        [&] {
            auto now = generated_at(harness);
            return now && *now >= asked;
        },
        2000))
        << "a request wakes it at its next interval";
    EXPECT_EQ(harness.wait_exit(), 0);
}

}  // namespace
