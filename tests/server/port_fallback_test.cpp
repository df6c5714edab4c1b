// Starting on the first free candidate, with ports occupied by other sockets.
// Only ports chosen by the system are used here; the fixed candidates are
// exercised by the RealPorts suites.
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "server/server.hpp"
#include "support/loopback.hpp"

namespace {

// Each test shares one context whose last member, port_candidates, starts empty, so the configured
// candidate list applies unless a test sets it.
class PortFallbackTest : public ::testing::Test {
protected:
    platform::RecordingEventSink events;
    platform::MemorySecretStore secrets;
    state::SharedState shared = state::make_shared_state("/nonexistent/c.json", "/nonexistent/l.json", config::Config{});
    server::Context ctx{{events, secrets}, shared, nullptr, server::kDefaultMaxConnections, {}};
};

TEST_F(PortFallbackTest, SkipsAPortInUseAndBindsTheNextCandidate) {
    loopback::PortHolder taken;
    ASSERT_TRUE(taken.held());
    // The spare holder only learns a port the system chose. Releasing it leaves that port free for
    // the server to bind as the second candidate.
    loopback::PortHolder spare;
    const std::uint16_t free_port = spare.port();
    spare.release();

    // Candidates are tried in order: the first is held by another socket, so the server must end
    // up on free_port.
    auto started = server::start_on_ports(ctx, {taken.port(), free_port});
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_EQ(started->port, free_port);
    // The pairing route needs no token, and an unknown pairing id answers "gone", which shows the
    // server on free_port is the one answering.
    auto reply = loopback::exchange(free_port, loopback::request("GET", "/local/v1/pair/x"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, R"({"status":"gone"})");
}

TEST_F(PortFallbackTest, EveryCandidateBusyGivesTheCombinedMessage) {
    loopback::PortHolder a, b, c;
    ASSERT_TRUE(a.held() && b.held() && c.held());
    auto started = server::start_on_ports(ctx, {a.port(), b.port(), c.port()});
    ASSERT_FALSE(started.has_value());
    auto in_use = [](std::uint16_t p) {
        return std::to_string(p) + ": Port " + std::to_string(p) + " is already in use by another local process.";
    };
    // The error names every port tried, separated by ", ", then each port's own reason as "port:
    // message", separated by " | ".
    EXPECT_EQ(started.error(), "Could not start the local Helper API on ports " + std::to_string(a.port()) + ", " +
                                   std::to_string(b.port()) + ", " + std::to_string(c.port()) + ". " + in_use(a.port()) +
                                   " | " + in_use(b.port()) + " | " + in_use(c.port()));
}

TEST_F(PortFallbackTest, InjectedCandidatesReplaceTheConfiguredList) {
    loopback::PortHolder taken;
    std::vector<std::uint16_t> asked;
    // The injected function is called once with the configured port and its list is used as given.
    // Port 0 lets the system choose, so after the taken port fails the bound port is nonzero.
    ctx.port_candidates = [&](std::uint16_t configured) {
        asked.push_back(configured);
        return std::vector<std::uint16_t>{taken.port(), 0};
    };
    auto started = server::start_with_fallback(ctx, 18000);
    ASSERT_TRUE(started.has_value());
    EXPECT_NE(started->port, taken.port());
    EXPECT_NE(started->port, 0);
    EXPECT_EQ(asked, std::vector<std::uint16_t>{18000});
}

TEST(PortCandidates, FixedFirstThenConfiguredThenFallbacks) {
    // 17872 comes first and 18000 follows it, then 17873 to 17876. For 80 no configured entry
    // appears, only the fixed and fallback ports.
    EXPECT_EQ(config::api_port_candidates(18000), (std::vector<std::uint16_t>{17872, 18000, 17873, 17874, 17875, 17876}));
    EXPECT_EQ(config::api_port_candidates(80), (std::vector<std::uint16_t>{17872, 17873, 17874, 17875, 17876}));
}

}  // namespace
