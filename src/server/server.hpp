#pragma once
// Starting and stopping the extension API on 127.0.0.1: the first free port of
// the candidate list, one accept-loop thread, one thread per connection (capped).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/poison_mutex.hpp"
#include "server/http.hpp"

namespace server {

namespace detail {
class HttpServer;
}

// A running server. Shutting it down (or dropping it) ends the accept loop and
// releases the port; connections still being served finish on their own.
class ServerHandle {
public:
    ServerHandle(std::shared_ptr<detail::HttpServer> server, std::thread accept_loop, std::uint16_t port);
    ServerHandle(ServerHandle&&) noexcept;
    ServerHandle& operator=(ServerHandle&&) noexcept;
    ServerHandle(const ServerHandle&) = delete;
    ServerHandle& operator=(const ServerHandle&) = delete;
    ~ServerHandle();

    // Unblocks the server, waits for the accept loop to end and lets go of the
    // handle's share of the server. Idempotent.
    void shutdown();
    std::uint16_t port() const { return port_; }

private:
    std::shared_ptr<detail::HttpServer> server_;
    std::optional<std::thread> accept_loop_;
    std::uint16_t port_ = 0;
};

struct ServerStart {
    ServerHandle handle;
    std::uint16_t port;  // the port actually bound
};

// The application's slot for the running server, under a lock of its own
// (taken alone or inside the AppState lock, never the other way round).
struct ServerSlot {
    kit::PoisonMutex<std::optional<ServerHandle>> handle;
};

// Binds 127.0.0.1 on one port (0: any free port) and starts its accept loop.
std::expected<ServerStart, std::string> start(const Context& ctx, std::uint16_t port);

// Tries each port in order and starts on the first that binds; otherwise
// "Could not start the local Helper API on ports {ports}. {failures}".
std::expected<ServerStart, std::string> start_on_ports(const Context& ctx, const std::vector<std::uint16_t>& ports);

// start_on_ports over the candidates of the configured port (ctx.port_candidates,
// else config::api_port_candidates).
std::expected<ServerStart, std::string> start_with_fallback(const Context& ctx, std::uint16_t configured_port);

}  // namespace server
