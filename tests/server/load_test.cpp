// Many connections at once on loopback: the server keeps answering while slow
// connections stay open, makes room at its cap by closing the connection that
// has waited longest instead of queueing or refusing newcomers, and leaves no
// thread behind once stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "server/server.hpp"
#include "support/loopback.hpp"

namespace {

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

class ApiServerLoad : public ::testing::Test {
protected:
    platform::RecordingEventSink events;
    platform::MemorySecretStore secrets;
    state::SharedState shared = state::make_shared_state("/nonexistent/c.json", "/nonexistent/l.json", [] {
        config::Config c;
        c.pairing_token = kToken;
        return c;
    }());

    // Threads of this process before the server starts (a first thread is made
    // beforehand, so helper threads of the runtime are counted too).
    static std::size_t baseline_threads() {
        std::thread([] {}).join();
        return loopback::thread_count();
    }

    server::ServerStart start(std::size_t cap) {
        auto s = server::start(server::Context{{events, secrets}, shared, nullptr, cap, {}}, 0);
        EXPECT_TRUE(s.has_value());
        return std::move(*s);
    }
};

// A client that sends its request one byte at a time (within the head's
// deadline) and only then reads the answer.
class SlowClient {
public:
    explicit SlowClient(std::uint16_t port)
        : thread_([this, port] {
              const std::string raw = loopback::request("GET", "/local/v1/health",
                                                        {std::string("X-Tallowby-Token: ") + kToken, "X-Pad: " + std::string(400, 'p')});
              const int fd = loopback::connect_to(port);
              if (fd < 0) return;
              for (std::size_t i = 0; i + 1 < raw.size() && !finish_.load(); ++i) {
                  if (!loopback::send_all(fd, raw.substr(i, 1))) break;
                  sent_.store(i + 1);
                  std::this_thread::sleep_for(std::chrono::milliseconds(4));
              }
              if (loopback::send_all(fd, raw.substr(sent_.load()))) {
                  std::string leftover;
                  auto reply = loopback::read_reply(fd, leftover);
                  status_.store(reply ? reply->status : -1);
              }
              ::close(fd);
          }) {}
    ~SlowClient() {
        finish();
        if (thread_.joinable()) thread_.join();
    }
    void finish() { finish_.store(true); }
    int status() {
        finish();
        if (thread_.joinable()) thread_.join();
        return status_.load();
    }
    std::size_t sent() const { return sent_.load(); }

private:
    std::atomic<bool> finish_{false};
    std::atomic<std::size_t> sent_{0};
    std::atomic<int> status_{0};
    std::thread thread_;
};

TEST_F(ApiServerLoad, KeepsAnsweringManyConnectionsWhileSlowOnesStayOpenAndLeavesNoThreads) {
    const std::size_t baseline = baseline_threads();
    {
        // Room for connections of the last wave whose threads are still ending.
        auto server = start(512);
        const std::uint16_t port = server.port;
        SlowClient slow_a(port), slow_b(port);
        ASSERT_TRUE(loopback::eventually([&] { return slow_a.sent() > 10 && slow_b.sent() > 10; }));

        // Waves of 120 connections open at once, half without the token.
        std::atomic<int> wrong{0}, answered{0};
        std::vector<std::thread> clients;
        for (int t = 0; t < 8; ++t) {
            clients.emplace_back([&, t] {
                for (int wave = 0; wave < 6; ++wave) {
                    std::vector<int> fds;
                    for (int i = 0; i < 15; ++i) fds.push_back(loopback::connect_to(port));
                    for (std::size_t i = 0; i < fds.size(); ++i) {
                        const bool with_token = (i + static_cast<std::size_t>(t)) % 2 == 0;
                        std::vector<std::string> headers;
                        if (with_token) headers.push_back(std::string("X-Tallowby-Token: ") + kToken);
                        if (fds[i] < 0 || !loopback::send_all(fds[i], loopback::request("GET", "/local/v1/health", headers))) {
                            ++wrong;
                            continue;
                        }
                        std::string leftover;
                        auto reply = loopback::read_reply(fds[i], leftover);
                        if (!reply || reply->status != (with_token ? 200 : 401)) ++wrong;
                        else ++answered;
                    }
                    for (int fd : fds)
                        if (fd >= 0) ::close(fd);
                }
            });
        }
        for (auto& c : clients) c.join();
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(answered.load(), 8 * 6 * 15);

        EXPECT_GT(slow_a.sent(), 10u) << "the slow connections were still being read";
        EXPECT_EQ(slow_a.status(), 200);
        EXPECT_EQ(slow_b.status(), 200);
        EXPECT_FALSE(shared->is_poisoned());
        server.handle.shutdown();
    }
    EXPECT_TRUE(loopback::eventually([&] { return loopback::thread_count() <= baseline; }))
        << loopback::thread_count() << " threads, " << baseline << " before";
}

TEST_F(ApiServerLoad, AtTheCapTheLongestWaitingConnectionMakesRoom) {
    const std::size_t baseline = baseline_threads();
    {
        auto server = start(4);
        const std::uint16_t port = server.port;
        const std::string token = std::string("X-Tallowby-Token: ") + kToken;
        const std::string health = loopback::request("GET", "/local/v1/health", {token});

        // A long poll waiting for commands: busy, so never closed to make room.
        const int poll = loopback::connect_to(port);
        ASSERT_TRUE(loopback::send_all(poll, loopback::request("GET", "/local/v1/commands?waitMs=3000", {token})));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Then, in this order: a keep-alive connection idle after its answer, a
        // silent one and one whose head is still arriving. The cap is reached.
        const int idle = loopback::connect_to(port);
        std::string leftover;
        ASSERT_TRUE(loopback::send_all(idle, health));
        auto first = loopback::read_reply(idle, leftover);
        ASSERT_TRUE(first && first->status == 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int silent = loopback::connect_to(port);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int trickling = loopback::connect_to(port);
        ASSERT_TRUE(loopback::send_all(trickling, "GET /local/v1/health HTTP/1.1\r\n"));
        // Long enough for each of them to be closed to make room.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));

        // Each newcomer is served (and stays open, idle); the one that has waited
        // longest is closed for it, and only that one.
        std::vector<int> newcomers;
        const std::vector<int> waiting_order = {idle, silent, trickling};
        for (std::size_t i = 0; i < waiting_order.size(); ++i) {
            newcomers.push_back(loopback::connect_to(port));
            ASSERT_TRUE(loopback::send_all(newcomers.back(), health));
            std::string rest;
            auto reply = loopback::read_reply(newcomers.back(), rest);
            ASSERT_TRUE(reply.has_value()) << "newcomer " << i;
            EXPECT_EQ(reply->status, 200);
            EXPECT_TRUE(loopback::peer_closes(waiting_order[i], 2'000)) << "waiting connection " << i;
            for (std::size_t later = i + 1; later < waiting_order.size(); ++later)
                EXPECT_FALSE(loopback::peer_closes(waiting_order[later], 50)) << "waiting connection " << later;
        }
        // The newcomers have not been idle long: the next one waits until the
        // first of them has, and takes its place.
        const int last = loopback::connect_to(port);
        ASSERT_TRUE(loopback::send_all(last, health));
        auto last_reply = loopback::read_reply(last, leftover);
        ASSERT_TRUE(last_reply && last_reply->status == 200);
        EXPECT_TRUE(loopback::peer_closes(newcomers.front(), 2'000));

        // The long poll stayed and ends with its own answer.
        std::string poll_rest;
        auto polled = loopback::read_reply(poll, poll_rest);
        ASSERT_TRUE(polled.has_value());
        EXPECT_EQ(polled->body, R"({"commands":[],"ok":true})");

        for (int fd : {poll, idle, silent, trickling, last}) ::close(fd);
        for (int fd : newcomers) ::close(fd);
        server.handle.shutdown();
    }
    EXPECT_TRUE(loopback::eventually([&] { return loopback::thread_count() <= baseline; }));
}

// The pairing route needs no token and reads a body: connections that send its
// head and then hold their body back are closed to make room like silent ones,
// not kept until their body's deadline.
TEST_F(ApiServerLoad, ABodyHeldBackOnThePairingRouteMakesRoomAtTheCap) {
    const std::size_t baseline = baseline_threads();
    {
        auto server = start(4);
        const std::uint16_t port = server.port;
        const std::string held_back = "POST /local/v1/pair HTTP/1.1\r\nHost: x\r\nOrigin: chrome-extension://abc\r\n"
                                      "Content-Length: 100\r\n\r\n{\"name\":";
        std::vector<int> holders;
        for (int i = 0; i < 4; ++i) {
            holders.push_back(loopback::connect_to(port));
            ASSERT_TRUE(loopback::send_all(holders.back(), held_back));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(400));

        const int newcomer = loopback::connect_to(port);
        ASSERT_TRUE(loopback::send_all(newcomer, loopback::request("GET", "/local/v1/health",
                                                                   {std::string("X-Tallowby-Token: ") + kToken})));
        EXPECT_TRUE(loopback::peer_closes(holders.front(), 2'000)) << "the longest waiting body made room";
        std::string leftover;
        auto reply = loopback::read_reply(newcomer, leftover);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, 200);
        for (std::size_t i = 1; i < holders.size(); ++i)
            EXPECT_FALSE(loopback::peer_closes(holders[i], 50)) << "holder " << i;

        for (int fd : holders) ::close(fd);
        ::close(newcomer);
        server.handle.shutdown();
    }
    EXPECT_TRUE(loopback::eventually([&] { return loopback::thread_count() <= baseline; }));
}

}  // namespace
