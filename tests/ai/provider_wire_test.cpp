// The provider call over the libcurl transport against fake providers on
// 127.0.0.1: what reaches the server, and how real network outcomes (retries,
// rate limits, stalls, TLS refusals, oversized and malformed answers) read.
#include <gtest/gtest.h>

#include "ai/provider_call.hpp"
#include "ai/secrets.hpp"
#include "support/fake_provider.hpp"
#include "support/loopback.hpp"

namespace {

using config::AiProviderConfig;
using config::AiProviderKind;
using fake_provider::Answer;

// Builds an enabled provider with the id "ai_wire", the same id that store_key files the secret
// under, so every call here finds the key set for it; base_url stays empty unless a test passes
// one.
AiProviderConfig provider(AiProviderKind kind, std::optional<std::string> base_url = std::nullopt) {
    AiProviderConfig p;
    p.id = "ai_wire";
    p.kind = kind;
    p.label = "Wire";
    p.model = "model-1";
    p.base_url = std::move(base_url);
    p.enabled = true;
    return p;
}

// Each test gets a fresh fake server, an in-memory secret store and a libcurl transport with the
// default options; SetUp stops the test early if the fake server failed to start listening.
class ProviderWire : public ::testing::Test {
protected:
    fake_provider::FakeProvider fake;
    platform::MemorySecretStore secrets;
    std::shared_ptr<ai::Transport> curl = ai::make_curl_transport();

    void SetUp() override { ASSERT_TRUE(fake.running()); }
    void store_key(const std::string& key) { ASSERT_TRUE(secrets.set(ai::kProviderSecretService, "ai_wire", key)); }
    ai::Endpoints endpoints_at_fake() const {
        ai::Endpoints e;
        e.open_ai = fake.url("/v1");
        e.anthropic = fake.url("/v1");
        e.open_router = fake.url("/api/v1");
        return e;
    }
    // Every fixture call sends the same system prompt, user prompt and token limit, so the
    // expected request bodies below can be written out in full; the overload without a transport
    // uses the default libcurl one.
    std::expected<std::string, std::string> call(const AiProviderConfig& p, ai::Transport& transport) {
        ai::ProviderAccess access{secrets, transport, endpoints_at_fake()};
        return ai::call_provider_with_system_prompt_and_max_tokens(access, p, "System", "User", 1200);
    }
    std::expected<std::string, std::string> call(const AiProviderConfig& p) { return call(p, *curl); }
};

// The expected bodies are byte-exact, so key order, number formatting and omitted fields in the
// request body all count.
TEST_F(ProviderWire, EachKindSendsItsPathHeadersAndBodyUnchangedThroughAReplacedAddress) {
    const std::string chat =
        R"({"max_tokens":1200,"messages":[{"content":"System","role":"system"},{"content":"User","role":"user"}],)"
        R"("model":"model-1","response_format":{"type":"json_object"},"temperature":0.1})";
    struct Case {
        AiProviderKind kind;
        std::string key;
        std::string path;
        // Expected headers as lower-case name and value pairs, compared through the fake's lookup.
        std::vector<std::pair<std::string, std::string>> headers;  // besides the transport's own
        std::string body;
        Answer answer;
    };
    const std::vector<Case> cases = {
        {AiProviderKind::OpenAi, "sk-o", "/v1/chat/completions", {{"authorization", "Bearer sk-o"}}, chat,
         Answer::chat("fine")},
        {AiProviderKind::OpenRouter, "sk-r", "/api/v1/chat/completions",
         {{"authorization", "Bearer sk-r"},
          {"http-referer", "https://tallowby.com"},
          {"x-openrouter-title", "tallowby Deskwright"}},
         chat, Answer::chat("fine")},
        {AiProviderKind::Anthropic, "sk-a", "/v1/messages",
         {{"anthropic-version", "2023-06-01"}, {"x-api-key", "sk-a"}},
         R"({"max_tokens":1200,"messages":[{"content":"User","role":"user"}],"model":"model-1","system":"System","temperature":0.1})",
         Answer::messages("fine")},
        {AiProviderKind::OpenAiCompatible, "", "/v1/chat/completions", {}, chat, Answer::chat("fine")},
    };
    for (const auto& c : cases) {
        (void)secrets.remove(ai::kProviderSecretService, "ai_wire");
        if (!c.key.empty()) store_key(c.key);
        fake.play({c.answer});
        // The request count is taken before the call, so each case checks that exactly one request
        // was added rather than relying on the total.
        const std::size_t seen_before = fake.requests().size();
        // Only the custom kind needs an explicit address; the other kinds get theirs from
        // endpoints_at_fake.
        auto p = provider(c.kind, c.kind == AiProviderKind::OpenAiCompatible ? std::optional(fake.url("/v1"))
                                                                             : std::nullopt);
        auto answer = call(p);
        ASSERT_TRUE(answer.has_value()) << c.path << ": " << answer.error();
        EXPECT_EQ(*answer, "fine");
        const auto seen = fake.requests();
        ASSERT_EQ(seen.size(), seen_before + 1);
        const auto& r = seen.back();
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.body, c.body);
        // Exactly these headers: the kind's, Content-Type, and what HTTP itself needs.
        std::vector<std::string> names = {"accept", "content-length", "content-type", "host"};
        for (const auto& [name, value] : c.headers) {
            names.push_back(name);
            EXPECT_EQ(r.header(name), value) << c.path << " " << name;
        }
        std::sort(names.begin(), names.end());
        // Comparing the sorted full list of names rejects any extra header the transport might
        // add, not only wrong values.
        EXPECT_EQ(r.header_names(), names) << c.path;
        EXPECT_EQ(r.header("content-type"), "application/json");
        // For example, the OpenAi body above must arrive with a content-length equal to its own
        // byte count.
        EXPECT_EQ(r.header("content-length"), std::to_string(c.body.size()));
    }
}

// A 400 whose message names response_format makes the call retry once without that field; the
// second body is the first one with only response_format removed.
TEST_F(ProviderWire, StructuredOutputRefusedThenAnsweredMakesExactlyTwoRequests) {
    store_key("sk-r");
    // Two answers are queued in order: the refusal answers the first request and the plain chat
    // answers the retry.
    fake.play({Answer::json(R"({"error":{"message":"response_format is not supported"}})", 400), Answer::chat("plain")});
    EXPECT_EQ(call(provider(AiProviderKind::OpenRouter)).value(), "plain");
    const auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].body.find(R"("response_format":{"type":"json_object"})"), std::string::npos);
    EXPECT_EQ(seen[1].body,
              R"({"max_tokens":1200,"messages":[{"content":"System","role":"system"},{"content":"User","role":"user"}],)"
              R"("model":"model-1","temperature":0.1})");
}

// A Retry-After header on a 429 is appended to the provider's own error message as a whole number
// of seconds, and a rate limit is not retried, so only one request reaches the server.
TEST_F(ProviderWire, RateLimitCarriesRetryAfter) {
    store_key("sk-o");
    Answer limited = Answer::json(R"({"error":{"message":"Too many requests"}})", 429);
    limited.headers = {{"Retry-After", "30"}};
    fake.play({limited});
    EXPECT_EQ(call(provider(AiProviderKind::OpenAi)).error(), "Provider returned HTTP 429: Too many requests Retry after 30s.");
    EXPECT_EQ(fake.requests().size(), 1u);
}

// Two kinds of stall are tested against a 400 ms transport timeout: a server that sends nothing
// before its response head, and one that stops partway through the body.
TEST_F(ProviderWire, StalledServersHitTheTimeout) {
    store_key("sk-o");
    ai::CurlOptions short_timeout;
    short_timeout.timeout = std::chrono::milliseconds(400);
    auto quick = ai::make_curl_transport(short_timeout);

    Answer silent = Answer::chat("late");
    silent.stall = Answer::Stall::BeforeHead;
    silent.stall_for = std::chrono::seconds(5);
    fake.play({silent});
    const auto started = std::chrono::steady_clock::now();
    auto answer = call(provider(AiProviderKind::OpenAi), *quick);
    // The stall lasts 5 s, so finishing in under 4 s shows that the 400 ms timeout cut the wait
    // short rather than the server finishing.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().starts_with("Provider connection failed: ")) << answer.error();
    // Matching "imed out" accepts both "Timed out" and "timed out" from the transport's message.
    EXPECT_NE(answer.error().find("imed out"), std::string::npos) << answer.error();

    // A stall after the head has been sent gives a different, fixed message instead of the
    // connection-failure prefix.
    Answer trickle = Answer::chat("late");
    trickle.stall = Answer::Stall::MidBody;
    trickle.stall_for = std::chrono::seconds(5);
    fake.play({trickle});
    EXPECT_EQ(call(provider(AiProviderKind::OpenAi), *quick).error(), "Provider response timed out before completing.");
}

// The 10 MiB content plus the JSON around it is just over the limit of 10 * 1024 * 1024 = 10485760
// bytes named in the error, so the reader refuses the body instead of cutting it short.
TEST_F(ProviderWire, OversizedAndInvalidUtf8Answers) {
    store_key("sk-o");
    std::string huge = R"({"choices":[{"message":{"content":")" + std::string(10 * 1024 * 1024, 'a') + R"("}}]})";
    fake.play({Answer::json(huge)});
    auto answer = call(provider(AiProviderKind::OpenAi));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Provider response could not be read: the answer is larger than 10485760 bytes");

    // An error answer too large to read has no detail.
    fake.play({Answer::json(huge, 502)});
    EXPECT_EQ(call(provider(AiProviderKind::OpenAi)).error(), "Provider returned HTTP 502");

    // The bytes \xff\xfe cannot appear in UTF-8, so each one is read as a U+FFFD replacement
    // character rather than making the answer fail.
    fake.play({Answer::json("{\"choices\":[{\"message\":{\"content\":\"Zimmer \xff\xfe frei\"}}]}")});
    EXPECT_EQ(call(provider(AiProviderKind::OpenAi)).value(), "Zimmer \uFFFD\uFFFD frei");

    // A 200 answer whose body is not JSON is reported with the parser's message after a fixed
    // prefix.
    fake.play({Answer::json("<html>gateway</html>")});
    EXPECT_TRUE(call(provider(AiProviderKind::OpenAi)).error().starts_with("Provider returned invalid JSON: "));
}

// Taking a free port and then letting it go leaves an address where nothing listens, so the
// connect attempt is refused at once instead of waiting for a timeout.
TEST_F(ProviderWire, NothingListeningIsAConnectionFailure) {
    loopback::PortHolder port;
    port.release();
    auto p = provider(AiProviderKind::OpenAiCompatible, "http://127.0.0.1:" + std::to_string(port.port()) + "/v1");
    auto answer = call(p);
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().starts_with("Provider connection failed: ")) << answer.error();
}

// http_proxy is set and both no-proxy variables are cleared, so only the transport itself can keep
// loopback requests off the proxy; the variable is unset again before any assertion can end the
// test early.
TEST(ProviderWireProxy, EnvironmentProxiesCarryRemoteRequestsButNeverLoopbackOnes) {
    fake_provider::FakeProvider proxy;
    fake_provider::FakeProvider local;
    proxy.play({Answer::chat("via proxy")});
    local.play({Answer::chat("direct")});
    ::setenv("http_proxy", proxy.url().c_str(), 1);
    ::unsetenv("NO_PROXY");
    ::unsetenv("no_proxy");
    platform::MemorySecretStore secrets;
    auto curl = ai::make_curl_transport();
    // No endpoints are given because both calls use the custom kind with an explicit base URL.
    ai::ProviderAccess access{secrets, *curl, {}};
    // A .invalid host name cannot be resolved, so this call can only succeed by going through the
    // proxy.
    auto remote = ai::call_provider_with_system_prompt_and_max_tokens(
        access, provider(AiProviderKind::OpenAiCompatible, "http://llm.invalid/v1"), "s", "u", 5);
    auto direct = ai::call_provider_with_system_prompt_and_max_tokens(
        access, provider(AiProviderKind::OpenAiCompatible, local.url("/v1")), "s", "u", 5);
    ::unsetenv("http_proxy");
    // value_or(error) puts the error text into the comparison, so a failed call shows its message
    // in the mismatch report.
    EXPECT_EQ(remote.value_or(remote.error()), "via proxy");
    ASSERT_EQ(proxy.requests().size(), 1u);
    // The proxy sees the remote host in the host header, which shows the request was addressed to
    // the remote host and only carried by the proxy.
    EXPECT_EQ(proxy.requests()[0].header("host"), "llm.invalid");
    EXPECT_EQ(direct.value_or(direct.error()), "direct");
    EXPECT_EQ(local.requests().size(), 1u);
}

// The certificate is made in a temporary directory; the first transport trusts only the system
// authorities and must fail during the handshake, while the second also trusts the generated
// certificate.
TEST(ProviderWireTls, SelfSignedServerIsRefusedUnlessItsCertificateIsAdded) {
    loopback::TempDir dir;
    const auto tls = fake_provider::make_self_signed(dir.path());
    fake_provider::FakeProvider https(tls);
    ASSERT_TRUE(https.running());
    platform::MemorySecretStore secrets;
    ASSERT_TRUE(secrets.set(ai::kProviderSecretService, "ai_wire", "sk-tls"));
    const auto p = provider(AiProviderKind::OpenAiCompatible, https.url("/v1"));

    https.play({Answer::chat("should not arrive")});
    auto system_only = ai::make_curl_transport();
    auto refused = ai::call_provider_with_system_prompt_and_max_tokens({secrets, *system_only, {}}, p, "s", "u", 5);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("Provider connection failed: ")) << refused.error();
    EXPECT_NE(refused.error().find("certificate"), std::string::npos) << refused.error();
    // The secret must not appear in the error text, and no request may reach the server, since the
    // connection ended before any headers were sent.
    EXPECT_EQ(refused.error().find("sk-tls"), std::string::npos);
    EXPECT_TRUE(https.requests().empty());

    // extra_ca_file adds the self-signed certificate as an accepted authority for this transport
    // only.
    auto trusting = ai::make_curl_transport({.extra_ca_file = tls.cert});
    auto answer = ai::call_provider_with_system_prompt_and_max_tokens({secrets, *trusting, {}}, p, "s", "u", 5);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // The answer queued before the refused attempt was never used, so it answers this first
    // request that actually arrives.
    EXPECT_EQ(*answer, "should not arrive");
    ASSERT_EQ(https.requests().size(), 1u);
    EXPECT_EQ(https.requests()[0].header("authorization"), "Bearer sk-tls");
}

// These tests use the transport directly, without the provider layer, so the status and headers
// are exactly as posted.
TEST(ProviderWireTransport, RedirectsAreNotFollowedAndBadHeadersNotSent) {
    fake_provider::FakeProvider fake;
    Answer moved = Answer::json("{}", 307);
    moved.headers = {{"Location", fake.url("/elsewhere")}};
    fake.play({moved, Answer::chat("followed")});
    auto curl = ai::make_curl_transport();
    // A 307 is returned to the caller as an ordinary outcome; the queued "followed" answer stays
    // unused and only one request is recorded.
    auto outcome = curl->post({fake.url("/v1/chat/completions"), {{"Content-Type", "application/json"}}, "{}"});
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(outcome->status, 307);
    EXPECT_EQ(fake.requests().size(), 1u);

    // A header value holding CR LF is refused before anything is sent: the server count stays at
    // one, and the error leaves out the value, so the key inside it is not echoed.
    auto refused = curl->post({fake.url("/v1"), {{"Authorization", "Bearer sk-a\r\nX-Injected: 1"}}, "{}"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("Provider connection failed: ")) << refused.error();
    EXPECT_EQ(refused.error().find("sk-a"), std::string::npos);
    EXPECT_EQ(fake.requests().size(), 1u);
}

}  // namespace
