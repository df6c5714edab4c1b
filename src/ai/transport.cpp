// The libcurl transport: one easy handle per call, nothing shared between calls.
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "ai/transport.hpp"
#include "kit/text.hpp"

namespace ai {
namespace {

// Prefixes of every error sentence post returns. A connection failure means no answer head
// arrived; the other two go into body_error of an answer whose head did arrive.
constexpr std::string_view kConnectionFailed = "Provider connection failed: ";
constexpr std::string_view kTimedOut = "Provider response timed out before completing.";
constexpr std::string_view kUnreadable = "Provider response could not be read: ";

// Runs curl_global_init once per process, however many transports are built and from however many
// threads; libcurl needs it before easy handles are made.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyCleanup {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the callbacks collect while one exchange runs.
struct Exchange {
    std::size_t max_body = 0;
    HttpResponse response;
    int reading_status = 0;  // status line of the answer whose headers are arriving
    HeaderList reading_headers;
    // Set only by the blank line ending a head whose status is 200 or more. Later header lines
    // (trailers) are then ignored, and post treats a false value as no answer at all.
    bool head_complete = false;  // a final answer's status and headers arrived
    bool too_large = false;
};

std::string_view strip_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// libcurl calls this once per head line, status line and empty closing line included. Example:
// "HTTP/1.1 100 Continue" and its empty line publish nothing because 100 < 200. The following
// "HTTP/1.1 200 OK" line clears reading_headers, and its empty line publishes 200 with its
// headers. Returning anything but length would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    const std::string_view line = strip_line_end(std::string_view(data, length));
    if (x.head_complete) return length;  // trailers of a finished head
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 200 OK": the status follows the first space.
        const auto space = line.find(' ');
        int status = 0;
        // Reads the digits right after the first space; a status line with no space or no digits
        // there gives 0, which never completes a head.
        for (std::size_t i = space == std::string_view::npos ? line.size() : space + 1;
             i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
            status = status * 10 + (line[i] - '0');
        x.reading_status = status;
        x.reading_headers.clear();
    } else if (line.empty()) {
        // The end of a head; 1xx answers are followed by the real one.
        if (x.reading_status >= 200) {
            x.response.status = x.reading_status;
            x.response.headers = std::move(x.reading_headers);
            x.head_complete = true;
        }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        // Lines without a colon are dropped; names and values lose surrounding spaces and tabs and
        // are made valid UTF-8.
        x.reading_headers.emplace_back(kit::text::to_valid_utf8(trim_blanks(line.substr(0, colon))),
                                       kit::text::to_valid_utf8(trim_blanks(line.substr(colon + 1))));
    }
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& x = *static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    // Example: limit 1000, 900 bytes held, a 200-byte chunk: 1100 > 1000, so the chunk is dropped
    // whole rather than cut. libcurl then stops with a write error that post reports as too large.
    if (x.response.body.size() + length > x.max_body) {
        x.too_large = true;
        return 0;  // ends the transfer with a write error
    }
    x.response.body.append(data, length);
    return length;
}

// Called about once a second and whenever data moves; non-zero gives up.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A non-zero return makes libcurl abort the transfer; post then reports it like any other
    // failed transfer.
    return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// Adds the extra certificates to the connection's trust store.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
    const auto& path = *static_cast<const std::string*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    const bool loaded = store && X509_STORE_load_file(store, path.c_str()) == 1;
    // Clears OpenSSL's per-thread error queue so a failed load leaves nothing behind for later
    // OpenSSL calls on this thread; the failure code makes the TLS handshake fail.
    ERR_clear_error();
    return loaded ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// The proxy exceptions of the environment, plus this computer: a proxy cannot
// reach a server on this computer, and a key bound for one in plain http must
// not cross the network to a proxy.
std::string no_proxy_hosts() {
    const char* env = std::getenv("NO_PROXY");
    if (!env || !*env) env = std::getenv("no_proxy");
    std::string hosts = env ? env : "";
    if (!hosts.empty()) hosts += ",";
    return hosts + "localhost,127.0.0.0/8,::1";
}

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A header the client must refuse: a malformed name, or a value with a line
// break or another control character that would end or split the header line.
bool sendable(const std::pair<std::string, std::string>& header) {
    if (header.first.empty()) return false;
    for (char c : header.first)
        if (!is_token_char(c)) return false;
    for (unsigned char c : header.second)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

class CurlTransport final : public Transport {
public:
    // options_ is declared before ca_file_, so it is filled first and ca_file_ can read it.
    // ca_file_ is a member so the pointer handed to libcurl in post stays valid through the
    // transfer.
    explicit CurlTransport(CurlOptions options) : options_(std::move(options)), ca_file_(options_.extra_ca_file.string()) {
        global_init();
    }

    HttpOutcome post(const HttpRequest& request) override {
        std::unique_ptr<curl_slist, ListFree> headers;
        for (const auto& header : request.headers) {
            if (!sendable(header))
                return std::unexpected(std::string(kConnectionFailed) + "the request header " +
                                       kit::text::to_valid_utf8(header.first) + " holds a character that cannot be sent");
            headers.reset(curl_slist_append(headers.release(), (header.first + ": " + header.second).c_str()));
        }
        // Never wait for "100 Continue" before sending a larger body.
        headers.reset(curl_slist_append(headers.release(), "Expect:"));
        if (!headers) return std::unexpected(std::string(kConnectionFailed) + "out of memory");

        std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
        if (!easy) return std::unexpected(std::string(kConnectionFailed) + "the HTTP client could not start");
        CURL* c = easy.get();

        Exchange x;
        x.max_body = request.max_body_bytes;
        char error_text[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
        curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects are not followed: a 3xx answer is returned to the caller as it is.
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        const std::string no_proxy = no_proxy_hosts();
        curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // libcurl reads the body from the request's own buffer, so the request must stay alive
        // until perform returns, as it does here.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        // A proxy's CONNECT answer is not the provider's answer.
        curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
        if (request.abandon) {
            // Progress callbacks only run with NOPROGRESS off. on_progress only reads the flag;
            // the cast only suits libcurl's untyped data pointer.
            curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
            curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.abandon));
        }
        if (!ca_file_.empty()) {
            // A cache time of 0 stops libcurl from reusing a cached CA store, so each handshake
            // builds a fresh store for add_extra_ca to extend.
            curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
            curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
            curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &ca_file_);
        }

        const CURLcode rc = curl_easy_perform(c);
        // The error buffer's detailed message when libcurl wrote one, else the generic text for
        // the code.
        const std::string reason = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(rc));
        // Without a complete final head there is no response, whether the transfer failed or the
        // server closed without answering.
        if (!x.head_complete) {
            if (rc == CURLE_OK) return std::unexpected(std::string(kConnectionFailed) + "the server sent no answer");
            return std::unexpected(std::string(kConnectionFailed) + kit::text::to_valid_utf8(reason));
        }
        // too_large is checked first because it also ends in a non-OK code, the write error, whose
        // text would hide the reason. The status and headers are still returned, with body_error
        // set.
        if (x.too_large) {
            x.response.body_error = std::string(kUnreadable) + "the answer is larger than " +
                                    std::to_string(request.max_body_bytes) + " bytes";
        } else if (rc == CURLE_OPERATION_TIMEDOUT) {
            x.response.body_error = std::string(kTimedOut);
        } else if (rc != CURLE_OK) {
            x.response.body_error = std::string(kUnreadable) + kit::text::to_valid_utf8(reason);
        }
        return std::move(x.response);
    }

private:
    CurlOptions options_;
    std::string ca_file_;
};

class AbandonableTransport final : public Transport {
public:
    AbandonableTransport(std::shared_ptr<Transport> inner, const std::atomic<bool>* abandon)
        : inner_(std::move(inner)), abandon_(abandon) {}
    HttpOutcome post(const HttpRequest& request) override {
        // The caller's request is copied, so its own abandon pointer is left untouched. The flag
        // is not owned and must outlive every call.
        HttpRequest abandonable = request;
        abandonable.abandon = abandon_;
        return inner_->post(abandonable);
    }

private:
    std::shared_ptr<Transport> inner_;
    const std::atomic<bool>* abandon_;
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (kit::text::iequals_ascii(key, name)) return value;
    return std::nullopt;
}

std::shared_ptr<Transport> make_curl_transport(CurlOptions options) {
    return std::make_shared<CurlTransport>(std::move(options));
}

std::shared_ptr<Transport> make_abandonable(std::shared_ptr<Transport> inner, const std::atomic<bool>* abandon) {
    return std::make_shared<AbandonableTransport>(std::move(inner), abandon);
}

}  // namespace ai
