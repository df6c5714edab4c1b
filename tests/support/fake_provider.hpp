#pragma once
// A fake AI provider for tests: a cpp-httplib server on 127.0.0.1 (any free
// port, plain http or https with a given certificate) that plays a script of
// answers, one per request in order, and records each request's method, path,
// headers and raw body. It serves any POST path, so it stands in for the
// OpenAI-style `/v1/chat/completions` and the Anthropic-style `/v1/messages`
// alike; point a provider at it with `url("/v1")` (an openAiCompatible base
// address, `ai::Endpoints`, or the harness's --ai-endpoint).
//
//     fake_provider::FakeProvider fake;
//     fake.play({fake_provider::Answer::chat(R"({"ok":true})")});
//     ... call the provider ...
//     auto seen = fake.requests();  // path "/v1/chat/completions", headers, body
//
// An answer may stall before its head or in the middle of its body, to reach a
// client's timeout; a stopping server lets every stall go at once. A request
// beyond the script is answered 500 {"error":{"message":"script exhausted"}}.
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "kit/json.hpp"
#include "kit/text.hpp"

namespace fake_provider {

struct Answer {
    enum class Stall : std::uint8_t { None, BeforeHead, MidBody };

    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    // BeforeHead: nothing is sent for `stall_for`. MidBody: the head and the
    // first half of the body are sent, then nothing for `stall_for`.
    Stall stall = Stall::None;
    std::chrono::milliseconds stall_for{0};

    static Answer json(std::string body, int status = 200) {
        Answer a;
        a.status = status;
        a.body = std::move(body);
        return a;
    }
    // An OpenAI-style chat-completions answer whose message content is `content`.
    static Answer chat(std::string_view content) {
        kit::json::Value v = {{"choices", kit::json::Value::array({{{"message", {{"content", std::string(content)}}}}})}};
        return json(kit::json::dump(v));
    }
    // An Anthropic-style messages answer with one text block.
    static Answer messages(std::string_view text) {
        kit::json::Value v = {{"content", kit::json::Value::array({{{"type", "text"}, {"text", std::string(text)}}})}};
        return json(kit::json::dump(v));
    }
};

struct Request {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // as the server read them
    std::string body;

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (kit::text::iequals_ascii(k, name)) return v;
        return std::nullopt;
    }
    // Every header name, lower-cased, in sorted order.
    std::vector<std::string> header_names() const {
        std::vector<std::string> names;
        for (const auto& [k, v] : headers) names.push_back(kit::text::ascii_lower(k));
        std::sort(names.begin(), names.end());
        return names;
    }
};

struct TlsFiles {
    std::filesystem::path cert;
    std::filesystem::path key;
};

// A self-signed certificate (its own CA) for 127.0.0.1 and localhost, with its
// key, written as PEM files into `dir`.
inline TlsFiles make_self_signed(const std::filesystem::path& dir) {
    TlsFiles files{dir / "fake-provider-cert.pem", dir / "fake-provider-key.pem"};
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Fake provider"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"},
                              std::pair{NID_subject_key_identifier, "hash"},
                              std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(cert.get(), key.get(), EVP_sha256());
    if (BIO* out = BIO_new_file(files.cert.c_str(), "w")) {
        PEM_write_bio_X509(out, cert.get());
        BIO_free(out);
    }
    if (BIO* out = BIO_new_file(files.key.c_str(), "w")) {
        PEM_write_bio_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        BIO_free(out);
    }
    return files;
}

class FakeProvider {
public:
    FakeProvider() : server_(std::make_unique<httplib::Server>()), scheme_("http") { start(); }
    explicit FakeProvider(const TlsFiles& tls)
        : server_(std::make_unique<httplib::SSLServer>(tls.cert.c_str(), tls.key.c_str())), scheme_("https") {
        start();
    }
    ~FakeProvider() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        released_.notify_all();
        server_->stop();
        if (thread_.joinable()) thread_.join();
    }
    FakeProvider(const FakeProvider&) = delete;
    FakeProvider& operator=(const FakeProvider&) = delete;

    // Replaces the script.
    void play(std::vector<Answer> answers) {
        std::lock_guard lock(mutex_);
        script_.assign(answers.begin(), answers.end());
    }
    void push(Answer answer) {
        std::lock_guard lock(mutex_);
        script_.push_back(std::move(answer));
    }

    bool running() const { return port_ > 0; }
    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT" followed by `path`.
    std::string url(std::string_view path = "") const {
        return scheme_ + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void start() {
        server_->set_keep_alive_max_count(1);
        server_->Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
        const int port = server_->bind_to_any_port("127.0.0.1");
        if (port <= 0) return;
        port_ = static_cast<std::uint16_t>(port);
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    // Waits `d` or until the server stops; false when it is stopping.
    bool wait(std::chrono::milliseconds d) {
        std::unique_lock lock(mutex_);
        return !released_.wait_for(lock, d, [this] { return stopping_; });
    }

    void serve(const httplib::Request& req, httplib::Response& res) {
        Answer answer;
        {
            std::lock_guard lock(mutex_);
            Request seen{req.method, req.path, {}, req.body};
            for (const auto& [k, v] : req.headers)
                if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT")
                    seen.headers.emplace_back(k, v);
            requests_.push_back(std::move(seen));
            if (script_.empty()) {
                answer = Answer::json(R"({"error":{"message":"script exhausted"}})", 500);
            } else {
                answer = std::move(script_.front());
                script_.pop_front();
            }
        }
        if (answer.stall == Answer::Stall::BeforeHead && !wait(answer.stall_for)) return;
        res.status = answer.status;
        for (const auto& [k, v] : answer.headers) res.set_header(k, v);
        if (answer.stall != Answer::Stall::MidBody) {
            res.set_content(answer.body, answer.content_type);
            return;
        }
        auto body = std::make_shared<std::string>(answer.body);
        const auto stall_for = answer.stall_for;
        res.set_content_provider(body->size(), answer.content_type,
                                 [this, body, stall_for](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset > 0) return true;
                                     const std::size_t half = body->size() / 2;
                                     sink.write(body->data(), half);
                                     if (!wait(stall_for)) return false;
                                     sink.write(body->data() + half, body->size() - half);
                                     return true;
                                 });
    }

    std::unique_ptr<httplib::Server> server_;
    std::string scheme_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool stopping_ = false;
    std::deque<Answer> script_;
    std::vector<Request> requests_;
};

}  // namespace fake_provider
