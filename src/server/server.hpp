#pragma once
// Starting and stopping the extension API on 127.0.0.1: the first free port of
// the candidate list, one I/O thread that accepts and reads and writes every
// connection (capped), and one thread per request being handled.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/poison_mutex.hpp"
#include "server/http.hpp"

namespace server {

namespace detail {
class HttpServer;
}

// A running server. Shutting it down (or dropping it) stops accepting, releases
// the port and ends every idle connection; requests still being served finish
// on their own, and the I/O thread ends after the last of them.
class ServerHandle {
public:
    ServerHandle(std::shared_ptr<detail::HttpServer> server, std::uint16_t port);
    ServerHandle(ServerHandle&&) noexcept;
    ServerHandle& operator=(ServerHandle&&) noexcept;
    ServerHandle(const ServerHandle&) = delete;
    ServerHandle& operator=(const ServerHandle&) = delete;
    ~ServerHandle();

    // Stops the server, waits until the port is released and lets go of the
    // handle's share of the server. Idempotent.
    void shutdown();
    std::uint16_t port() const { return port_; }

private:
    std::shared_ptr<detail::HttpServer> server_;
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

// Binds 127.0.0.1 on one port (0: any free port) and starts its I/O thread.
std::expected<ServerStart, std::string> start(const Context& ctx, std::uint16_t port);

// Tries each port in order and starts on the first that binds; otherwise
// "Could not start the local Helper API on ports {ports}. {failures}".
std::expected<ServerStart, std::string> start_on_ports(const Context& ctx, const std::vector<std::uint16_t>& ports);

// start_on_ports over the candidates of the configured port (ctx.port_candidates,
// else config::api_port_candidates).
std::expected<ServerStart, std::string> start_with_fallback(const Context& ctx, std::uint16_t configured_port);

}  // namespace server
