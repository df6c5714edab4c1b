// The API under hostile local traffic, measured on loopback with the default
// connection cap:
//  - 250 silent and 220 trickling connections (one header line a second) are
//    held open, each reopened as soon as the server closes it, while 18 windows
//    report and ask for health: every one of their requests is answered;
//  - heads flooded with megabytes of header bytes leave the process's peak
//    memory where it was, give way to 431, and the server answers afterwards.
// Bounded in time; CTest labels it "soak".
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "platform/event_sink.hpp"
#include "platform/secret_store.hpp"
#include "server/server.hpp"
#include "state/app_state.hpp"
#include "support/loopback.hpp"

namespace {

using kit::json::Ordered;
using Clock = std::chrono::steady_clock;

// 18 clients, one slot and one group each; their reports and health requests must all be answered
// while the siege connections are held.
constexpr int kClients = 18;
constexpr int kSilent = 250;
constexpr int kTrickling = 220;
// Each client therefore expects 2 * 10 = 20 answers.
constexpr int kCycles = 10;  // a report and a health request each
constexpr const char* kToken = "siege-token-0123456789abcdef0123";

// Counts emits atomically, since server threads may emit at the same time.
class CountingSink final : public platform::EventSink {
public:
    void emit(std::string_view, std::string) override { count.fetch_add(1); }
    std::atomic<std::uint64_t> count{0};
};

// Client c reports this URL for slot c + 1, which siege_settings binds to the same group.
std::string group_url(int c) { return "https://web.telegram.org/k/#@siege_group_" + std::to_string(c); }

// Builds one group per client and assigns slots 1 to 18 to them in order.
config::Config siege_settings() {
    config::Config settings;
    settings.pairing_token = kToken;
    for (int c = 0; c < kClients; ++c) {
        config::Group g;
        g.id = "g_siege" + std::to_string(c);
        g.name = "Siege " + std::to_string(c);
        g.url = group_url(c);
        g.source = config::GroupSource::telegram();
        settings.groups.push_back(g);
        settings.slots.push_back(config::SlotAssign{static_cast<std::uint8_t>(c + 1), g.id, false});
    }
    return settings;
}

// Builds the status report client c sends on cycle n, with n as its match count.
std::string report(int c, int n) {
    Ordered body = {{"slot", c + 1},
                    {"groupUrl", group_url(c)},
                    {"status", "active"},
                    {"extensionInstanceId", "siege-instance-" + std::to_string(c)},
                    {"metrics", {{"matchCount", n}}}};
    return kit::json::dump(body);
}

// Peak resident memory of this process, in KiB (VmHWM).
long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

// Holds `silent` connections that never send a byte and `trickling` ones that
// send one header line a second and never end their head; whatever the server
// closes is opened again at once.
class Siege {
public:
    // The first `silent` entries stay silent and the rest trickle. An fd of -1 means the
    // connection is opened on the loop's next turn. The thread starts last, after conns_ is
    // filled, because run reads it.
    Siege(std::uint16_t port, int silent, int trickling) : port_(port) {
        for (int i = 0; i < silent + trickling; ++i) conns_.push_back({-1, i >= silent, {}, 0});
        thread_ = std::thread([this] { run(); });
    }
    // The thread is stopped and joined before the descriptors are closed, since run still uses
    // them until it returns.
    ~Siege() {
        stop_.store(true);
        thread_.join();
        for (auto& c : conns_)
            if (c.fd >= 0) ::close(c.fd);
    }
    std::uint64_t opened() const { return opened_.load(); }
    std::uint64_t closed_by_server() const { return closed_.load(); }

private:
    struct Conn {
        int fd;
        bool trickles;
        Clock::time_point next_line;
        int lines;
    };

    // A failed connect leaves fd at -1 and is tried again on the next turn. A reopened trickler
    // starts over with the request line.
    void open(Conn& c) {
        c.fd = loopback::connect_to(port_);
        c.lines = 0;
        c.next_line = Clock::now();
        if (c.fd >= 0) opened_.fetch_add(1);
    }

    // Each turn reopens whatever was closed, and sends each trickler's next line once its second
    // is up. The first line is a request line; then one new header line follows each second, and
    // the blank line that would end the head never comes.
    void run() {
        std::vector<pollfd> fds;
        while (!stop_.load()) {
            const auto now = Clock::now();
            for (auto& c : conns_) {
                if (c.fd < 0) open(c);
                if (c.fd < 0 || !c.trickles || now < c.next_line) continue;
                const std::string line = c.lines == 0 ? std::string("GET /local/v1/health HTTP/1.1\r\n")
                                                      : "X-Trickle-" + std::to_string(c.lines) + ": a\r\n";
                ::send(c.fd, line.data(), line.size(), MSG_NOSIGNAL);
                ++c.lines;
                c.next_line = now + std::chrono::seconds(1);
            }
            fds.clear();
            // The indices here line up with conns_. poll ignores entries whose fd is negative, so
            // connections not yet reopened are simply skipped.
            for (const auto& c : conns_) fds.push_back({c.fd, POLLIN, 0});  // -1: skipped by poll
            // The 20 ms timeout keeps the loop checking stop_ and the trickle times even when no
            // connection stirs.
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                char buf[4096];
                // Any data read counts as an answer and the connection stays open. End of stream
                // or an error counts as a close by the server.
                if (::recv(conns_[i].fd, buf, sizeof(buf), MSG_DONTWAIT) > 0) continue;  // an answer: wait for the close
                ::close(conns_[i].fd);
                conns_[i].fd = -1;
                closed_.fetch_add(1);
            }
        }
    }

    std::uint16_t port_;
    std::vector<Conn> conns_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> opened_{0};
    std::atomic<std::uint64_t> closed_{0};
    std::thread thread_;
};

class HostileConnectionsSoak : public ::testing::Test {
protected:
    CountingSink sink;
    platform::MemorySecretStore secrets;
    state::SharedState shared =
        state::make_shared_state("/nonexistent/config.json", "/nonexistent/ai-learning.json", siege_settings());
    std::optional<server::ServerStart> started;
    std::uint16_t port = 0;

    void SetUp() override {
        auto s = server::start(
            server::Context{platform::AppHandle{sink, secrets}, shared, nullptr, server::kDefaultMaxConnections, {}}, 0);
        ASSERT_TRUE(s.has_value()) << s.error();
        port = s->port;
        started.emplace(std::move(*s));
    }

    // Returns -1 when no reply arrives, so a failed exchange never passes for a status.
    int health_status() {
        auto reply = loopback::exchange(port, loopback::request("GET", "/local/v1/health",
                                                                 {std::string("X-Tallowby-Token: ") + kToken}));
        return reply ? reply->status : -1;
    }
};

TEST_F(HostileConnectionsSoak, ReportsAndHealthAreAnsweredWhileSilentAndTricklingConnectionsHold) {
    Siege siege(port, kSilent, kTrickling);
    // Waits until every siege connection has opened at least once. The extra second lets tricklers
    // send lines before the clients begin.
    ASSERT_TRUE(loopback::eventually([&] { return siege.opened() >= kSilent + kTrickling; }));
    std::this_thread::sleep_for(std::chrono::seconds(1));

    std::vector<int> answered(kClients, 0);
    std::vector<int> failed(kClients, 0);
    std::vector<double> slowest_ms(kClients, 0);
    std::vector<std::string> first_failure(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            // A connection per request: an idle kept-alive connection may be
            // closed to make room, and a request that crosses that close is
            // the client's to send again (as browsers do); a request on a new
            // connection must always be answered.
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(false);
            client.set_tcp_nodelay(true);
            client.set_connection_timeout(10, 0);
            client.set_read_timeout(10, 0);
            const httplib::Headers headers{{"X-Tallowby-Token", kToken}};
            // Tracks each client's slowest request and counts every non-200 answer or transport
            // error. Only the first failure's reason is kept, for the message.
            const auto check = [&](Clock::time_point sent, const httplib::Result& res, const char* what) {
                slowest_ms[c] = std::max(slowest_ms[c],
                                         std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                if (res && res->status == 200) {
                    ++answered[c];
                    return;
                }
                if (failed[c]++ == 0)
                    first_failure[c] = std::string(what) + ": " +
                                       (res ? std::to_string(res->status) : httplib::to_string(res.error()));
            };
            for (int n = 0; n < kCycles; ++n) {
                auto sent = Clock::now();
                check(sent, client.Post("/local/v1/source-status", headers, report(c, n), "application/json"), "report");
                sent = Clock::now();
                check(sent, client.Get("/local/v1/health", headers), "health");
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    for (auto& t : clients) t.join();

    int total = 0;
    double slowest = 0;
    for (int c = 0; c < kClients; ++c) {
        slowest = std::max(slowest, slowest_ms[c]);
        EXPECT_EQ(failed[c], 0) << "client " << c << ", first: " << first_failure[c];
        EXPECT_EQ(answered[c], 2 * kCycles) << "client " << c;
        total += answered[c];
    }
    std::printf("hostile_connections: answered=%d slowest_ms=%.0f siege_opened=%llu closed_by_server=%llu\n", total,
                slowest, static_cast<unsigned long long>(siege.opened()),
                static_cast<unsigned long long>(siege.closed_by_server()));
    // The siege holds 470 connections. Closes beyond 470 minus the connection cap show the server
    // closed connections to make room for the clients.
    EXPECT_GT(siege.closed_by_server(), static_cast<std::uint64_t>(kSilent + kTrickling - server::kDefaultMaxConnections))
        << "the server made room";
    EXPECT_EQ(health_status(), 200);
    EXPECT_FALSE(shared->is_poisoned());
    auto guard = shared->lock();
    ASSERT_TRUE(guard.has_value());
    // One heartbeat per client shows that every client's reports reached the shared state.
    EXPECT_EQ((*guard)->runtime.heartbeats.size(), static_cast<std::size_t>(kClients));
}

TEST_F(HostileConnectionsSoak, HeaderFloodsLeavePeakMemoryBounded) {
    // Each flood sends up to 24 MiB (24 << 20 bytes) after its start.
    constexpr std::size_t kFloodBytes = 24u << 20;
    const std::string token = std::string("X-Tallowby-Token: ") + kToken;
    const std::string long_line(64 * 1024, 'a');
    std::string short_lines;
    // Builds at least 64 KiB of distinct short header lines, for heads made of many small headers
    // rather than one long one.
    while (short_lines.size() < long_line.size())
        short_lines += "X-Flood-" + std::to_string(short_lines.size()) + ": aaaaaaaaaaaaaaaa\r\n";
    // How each flood starts, what it then sends without end, and the answer it gets.
    struct Flood {
        std::string start;
        // A reference, so the 64 KiB strings are shared by the threads and not copied; they
        // outlive every thread, which is joined before the test returns.
        const std::string& endless;
        int status;
    };
    const std::string head = "GET /local/v1/health HTTP/1.1\r\nHost: x\r\nX-Flood: ";
    const std::string trailer = "POST /local/v1/source-status HTTP/1.1\r\nHost: x\r\n" + token +
                                "\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n";
    // Eight heads flooded through a header, one long line or many short ones, must get 431. Two
    // chunked POSTs flooded in their trailer section must get 400.
    const std::vector<Flood> floods = {
        {head, long_line, 431},    {head, long_line, 431},    {head, long_line, 431},   {head, long_line, 431},
        {head, short_lines, 431},  {head, short_lines, 431},  {head, short_lines, 431}, {head, short_lines, 431},
        {trailer, short_lines, 400}, {trailer, short_lines, 400},
    };

    // VmHWM only ever rises, so after minus before is the peak growth caused by the floods.
    const long before = peak_rss_kib();
    ASSERT_GT(before, 0);
    std::atomic<int> refused{0};
    std::atomic<std::size_t> sent_total{0};
    std::vector<std::thread> threads;
    for (const Flood& flood : floods) {
        threads.emplace_back([&] {
            const int fd = loopback::connect_to(port);
            if (fd < 0) return;
            std::size_t sent = 0;
            if (loopback::send_all(fd, flood.start))
                while (sent < kFloodBytes && loopback::send_all(fd, flood.endless)) sent += flood.endless.size();
            sent_total.fetch_add(sent);
            std::string leftover;
            // The reply is read only after sending has stopped, and counts only when its status is
            // the one this flood expects.
            if (auto reply = loopback::read_reply(fd, leftover); reply && reply->status == flood.status)
                refused.fetch_add(1);
            ::close(fd);
        });
    }
    for (auto& t : threads) t.join();
    const long after = peak_rss_kib();

    std::printf("header_flood: sent_mib=%zu peak_growth_kib=%ld\n", sent_total.load() >> 20, after - before);
    // Peak memory may grow by less than 32 MiB in all, although the ten floods send far more than
    // that between them.
    EXPECT_LT(after - before, 32 * 1024) << "peak memory grew by " << (after - before) << " KiB";
    EXPECT_EQ(refused.load(), static_cast<int>(floods.size())) << "each flood gets its refusal";
    EXPECT_EQ(health_status(), 200);
}

}  // namespace
