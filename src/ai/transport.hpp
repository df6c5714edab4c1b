#pragma once
// The one road to an AI provider's server: a POST goes in; the final answer's
// status, headers and body, or one user-facing sentence, come out.
//
// The libcurl transport (make_curl_transport) is the real one: one easy handle
// per call, TLS verification on, redirects never followed, proxies from the
// environment honoured. Unit tests hand the provider call a scripted fake
// instead (tests/support/fake_transport.hpp). Every call blocks its thread for
// up to the transport's timeout: run it on the command pool or a worker of its
// own, never under the AppState lock.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ai {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string url;
    HeaderList headers;  // sent in this order
    std::string body;
    // A longer answer body is a read failure.
    std::size_t max_body_bytes = 10 * 1024 * 1024;
    // When given: the exchange is given up within about a second of the flag
    // turning true (a worker that is stopping), answering a failure.
    const std::atomic<bool>* abandon = nullptr;
};

struct HttpResponse {
    int status = 0;
    // The final answer's headers in the order received (names as sent).
    HeaderList headers;
    // The raw body bytes that arrived (not yet made valid UTF-8).
    std::string body;
    // Set when the status and headers arrived but the body did not come whole:
    // "Provider response timed out before completing." or "Provider response
    // could not be read: {reason}" (a body over max_body_bytes included).
    std::optional<std::string> body_error;

    // The first header of that name (ASCII case-insensitive), as received.
    std::optional<std::string> header(std::string_view name) const;
};

// Failure before a status arrived: "Provider connection failed: {reason}"
// (an address or header the client refuses, name resolution, connection, TLS,
// sending, or the timeout).
using HttpOutcome = std::expected<HttpResponse, std::string>;

class Transport {
public:
    virtual ~Transport() = default;
    // Safe to call from several threads at once.
    virtual HttpOutcome post(const HttpRequest& request) = 0;
};

struct CurlOptions {
    // Certificates trusted in addition to the system's (PEM); empty: none.
    std::filesystem::path extra_ca_file;
    // The whole exchange: connecting, sending and reading the answer.
    std::chrono::milliseconds timeout{120'000};
    // Connecting alone, within the whole.
    std::chrono::milliseconds connect_timeout{30'000};
};

std::shared_ptr<Transport> make_curl_transport(CurlOptions options = {});

// `inner` with every exchange made abandonable by `abandon` (see
// HttpRequest::abandon): what a stopping owner of provider calls hands them, so
// that its quit is not held up by a provider that keeps silent. The flag must
// outlive the returned transport.
std::shared_ptr<Transport> make_abandonable(std::shared_ptr<Transport> inner, const std::atomic<bool>* abandon);

}  // namespace ai
