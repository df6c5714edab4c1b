// The setup step on the fixed candidate ports (17872, the configured port,
// 17873 to 17876). CTest runs the RealPorts suites one at a time.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/config.hpp"
#include "lib/setup.hpp"
#include "support/loopback.hpp"

namespace {

using kit::json::Ordered;

// Reads config.json from the folder; a missing or unparsable file gives a default Config, so the
// port comparison fails instead of the test stopping.
config::Config saved_config(const std::filesystem::path& dir) {
    std::ifstream in(dir / "config.json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return config::Config::parse(ss.str()).value_or(config::Config{});
}

// Returns the apiServer part of the runtime status, or a null value if the command fails.
Ordered api_status(lib::App& app) {
    auto snapshot = app.dispatcher->call("get_runtime_status", Ordered::object());
    return snapshot ? (*snapshot)["apiServer"] : Ordered();
}

// No SetupOptions are passed, so setup tries the fixed candidate list; holding 17872 forces it
// onto one of the later ports.
TEST(SetupRealPorts, WithTheFirstCandidateTakenBindsTheNextAndSavesIt) {
    loopback::TempDir dir;
    loopback::PortHolder first(17872);  // if another program holds it already, it is taken all the same
    platform::RecordingEventSink events;
    platform::MemorySecretStore secrets;
    auto app = lib::app_setup(dir.path(), events, secrets);
    ASSERT_TRUE(app.has_value());
    const Ordered api = api_status(**app);
    ASSERT_EQ(api["running"], true) << kit::json::dump(api);
    // The bound port has to be one of 17873 to 17876, and that port is written back to
    // config.json.
    const auto bound = api["port"].get<std::uint16_t>();
    EXPECT_NE(bound, 17872);
    EXPECT_GE(bound, 17873);
    EXPECT_LE(bound, 17876);
    EXPECT_EQ(saved_config(dir.path()).api_port, bound);
    // The reply shows that the server on the saved port answers requests.
    auto reply = loopback::exchange(bound, loopback::request("GET", "/local/v1/pair/x"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, R"({"status":"gone"})");
}

TEST(SetupRealPorts, EveryCandidateTakenLeavesTheServerDownWithTheCombinedMessage) {
    loopback::TempDir dir;
    std::vector<std::unique_ptr<loopback::PortHolder>> held;
    // All five candidates are held, so every bind fails.
    for (std::uint16_t p = 17872; p <= 17876; ++p) held.push_back(std::make_unique<loopback::PortHolder>(p));
    platform::RecordingEventSink events;
    platform::MemorySecretStore secrets;
    auto app = lib::app_setup(dir.path(), events, secrets);
    ASSERT_TRUE(app.has_value());
    const Ordered api = api_status(**app);
    EXPECT_EQ(api["running"], false);
    // While the server is down, the status reports the first candidate port, not a port that was
    // bound.
    EXPECT_EQ(api["port"], 17872);
    // The expected text lists every port, then one reason per port, joined by " | ".
    std::string want = "Could not start the local Helper API on ports 17872, 17873, 17874, 17875, 17876. ";
    for (std::uint16_t p = 17872; p <= 17876; ++p) {
        if (p != 17872) want += " | ";
        want += std::to_string(p) + ": Port " + std::to_string(p) + " is already in use by another local process.";
    }
    EXPECT_EQ(api["error"], want);
    // A failed bind at start-up sends no event.
    EXPECT_TRUE(events.events().empty());
}

}  // namespace
