// The provider call against a scripted in-process transport: the requests it
// builds, how it reads answers, and every failure sentence.
#include "ai/provider_call.hpp"

#include <gtest/gtest.h>

#include "ai/secrets.hpp"
#include "support/fake_transport.hpp"

namespace {

using config::AiProviderConfig;
using config::AiProviderKind;

// The id "ai_test" is also the account name store_key() writes under, which is how each call finds
// its key.
AiProviderConfig provider(AiProviderKind kind, std::string model = "gpt-4o-mini",
                          std::optional<std::string> base_url = std::nullopt) {
    AiProviderConfig p;
    p.id = "ai_test";
    p.kind = kind;
    p.label = "Test";
    p.model = std::move(model);
    p.base_url = std::move(base_url);
    p.enabled = true;
    return p;
}

class ProviderCall : public ::testing::Test {
protected:
    platform::MemorySecretStore secrets;
    fake_transport::ScriptedTransport transport;
    // Declared after secrets and transport, so both members are already constructed when access is
    // built from them.
    ai::ProviderAccess access{secrets, transport, ai::Endpoints{}};

    void store_key(const std::string& key) { ASSERT_TRUE(secrets.set(ai::kProviderSecretService, "ai_test", key)); }
    // The prompts hold a quote, a newline and Cyrillic text, so the request bodies show how each
    // is escaped.
    std::expected<std::string, std::string> call(const AiProviderConfig& p) {
        return ai::call_provider_with_system_prompt_and_max_tokens(access, p, "Say \"hi\"\n", "Привет", 1200);
    }
};

// Pins the exact URL, headers and body per kind. Chat-style bodies list keys alphabetically, put
// the system prompt as the first message, ask for a json_object response and use temperature 0.1,
// keeping Cyrillic unescaped; Anthropic moves the system prompt into its own field and has no
// response_format; OpenRouter adds two identifying headers; an OpenAi-compatible provider without
// a key sends no Authorization header.
TEST_F(ProviderCall, RequestsOfEachKindByteForByte) {
    const std::string chat_json_mode =
        R"({"max_tokens":1200,"messages":[{"content":"Say \"hi\"\n","role":"system"},{"content":"Привет","role":"user"}],)"
        R"("model":"M","response_format":{"type":"json_object"},"temperature":0.1})";
    struct Case {
        const char* name;
        AiProviderConfig provider;
        std::string key;
        std::string url;
        ai::HeaderList headers;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"openAi", provider(AiProviderKind::OpenAi, "M"), "sk-o", "https://api.openai.com/v1/chat/completions",
         {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-o"}}, chat_json_mode},
        {"openRouter", provider(AiProviderKind::OpenRouter, "M"), "sk-r", "https://openrouter.ai/api/v1/chat/completions",
         {{"Content-Type", "application/json"},
          {"Authorization", "Bearer sk-r"},
          {"HTTP-Referer", "https://tallowby.com"},
          {"X-OpenRouter-Title", "tallowby Deskwright"}},
         chat_json_mode},
        {"anthropic", provider(AiProviderKind::Anthropic, "M"), "sk-a", "https://api.anthropic.com/v1/messages",
         {{"Content-Type", "application/json"}, {"x-api-key", "sk-a"}, {"anthropic-version", "2023-06-01"}},
         R"({"max_tokens":1200,"messages":[{"content":"Привет","role":"user"}],"model":"M","system":"Say \"hi\"\n","temperature":0.1})"},
        {"compatible with a key", provider(AiProviderKind::OpenAiCompatible, "M", "http://localhost:8080/v1"), "sk-c",
         "http://localhost:8080/v1/chat/completions",
         {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-c"}}, chat_json_mode},
        {"compatible without a key", provider(AiProviderKind::OpenAiCompatible, "M", "https://llm.example/v1"), "",
         "https://llm.example/v1/chat/completions", {{"Content-Type", "application/json"}}, chat_json_mode},
    };
    for (const auto& c : cases) {
        // A fresh key store and transport per case, so each case sees only its own key and exactly
        // one request.
        platform::MemorySecretStore keys;
        if (!c.key.empty()) {
            ASSERT_TRUE(keys.set(ai::kProviderSecretService, "ai_test", c.key));
        }
        fake_transport::ScriptedTransport wire;
        // The answer carries both a choices array and a content array, so one canned body
        // satisfies the chat and the Anthropic reader alike.
        wire.answer(200, R"({"choices":[{"message":{"content":"ok"}}],"content":[{"type":"text","text":"ok"}]})");
        ai::ProviderAccess a{keys, wire, ai::Endpoints{}};
        auto answer = ai::call_provider_with_system_prompt_and_max_tokens(a, c.provider, "Say \"hi\"\n", "Привет", 1200);
        ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error();
        EXPECT_EQ(*answer, "ok") << c.name;
        const auto sent = wire.requests();
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0].url, c.url) << c.name;
        EXPECT_EQ(sent[0].headers, c.headers) << c.name;
        EXPECT_EQ(sent[0].body, c.body) << c.name;
        // 10 * 1024 * 1024 = 10,485,760 bytes is the body cap every request carries.
        EXPECT_EQ(sent[0].max_body_bytes, 10u * 1024 * 1024) << c.name;
    }
}

// A structured-output request is retried once without response_format when OpenRouter answers a
// bare 400, a compatible server answers 422 mentioning response_format, or OpenRouter's 500 quotes
// an upstream HTTP 400. A plain 500, and any 400 from OpenAi or Anthropic, is reported at once.
TEST_F(ProviderCall, StructuredOutputRetryRules) {
    struct Case {
        AiProviderKind kind;
        int first_status;
        std::string first_body;
        std::size_t requests;
        std::string result;  // answer text or error
    };
    const std::vector<Case> cases = {
        {AiProviderKind::OpenRouter, 400, "", 2, "second"},
        {AiProviderKind::OpenAiCompatible, 422, R"({"message":"unknown field response_format"})", 2, "second"},
        {AiProviderKind::OpenRouter, 500, R"({"error":{"message":"upstream said HTTP 400"}})", 2, "second"},
        {AiProviderKind::OpenRouter, 500, R"({"error":{"message":"busy"}})", 1, "Provider returned HTTP 500: busy"},
        {AiProviderKind::OpenAi, 400, R"({"error":{"message":"bad"}})", 1, "Provider returned HTTP 400: bad"},
        {AiProviderKind::Anthropic, 400, "", 1, "Provider returned HTTP 400"},
    };
    store_key("sk-k");
    for (const auto& c : cases) {
        fake_transport::ScriptedTransport wire;
        wire.answer(c.first_status, c.first_body);
        // The second answer is queued in every case; where no retry happens it stays unused, which
        // the request count confirms.
        wire.answer(200, R"({"choices":[{"message":{"content":"second"}}]})");
        ai::ProviderAccess a{secrets, wire, ai::Endpoints{}};
        auto answer = ai::call_provider_with_system_prompt_and_max_tokens(
            a, provider(c.kind, "M", "https://llm.example/v1"), "s", "u", 1200);
        EXPECT_EQ(answer ? *answer : answer.error(), c.result) << c.first_body;
        const auto sent = wire.requests();
        ASSERT_EQ(sent.size(), c.requests) << c.first_body;
        if (c.requests == 2) {
            EXPECT_NE(sent[0].body.find("response_format"), std::string::npos);
            EXPECT_EQ(sent[1].body.find("response_format"), std::string::npos);
            // The retry changes only the body: the headers, including the key, are sent again
            // unchanged.
            EXPECT_EQ(sent[1].headers, sent[0].headers);
        }
    }
    // The second answer is the answer, whatever it is.
    fake_transport::ScriptedTransport wire;
    wire.answer(400, "");
    wire.answer(503, R"({"error":{"message":"Overloaded"}})");
    ai::ProviderAccess a{secrets, wire, ai::Endpoints{}};
    EXPECT_EQ(ai::call_provider_with_system_prompt_and_max_tokens(a, provider(AiProviderKind::OpenRouter), "s", "u", 9)
                  .error(),
              "Provider returned HTTP 503: Overloaded");
}

// Each case gets one scripted response and checks the sentence built from it. A non-JSON 429 reads
// "rate limited"; Retry-After is matched in any case and appended as "Retry after Ns.", a blank
// one skipped; the free-model note is added only for OpenRouter models with the ":free" suffix,
// even at a replaced endpoint; a non-string error.message falls back to error.metadata.raw, while
// a blank one gives no detail, the top-level message being ignored; details are cut to 500
// characters.
TEST_F(ProviderCall, StatusFailureSentences) {
    const std::string free_note =
        ". OpenRouter free models have low request limits and provider-side throttling; wait before retrying or use "
        "the non-free model slug.";
    struct Case {
        AiProviderKind kind;
        std::string model;
        std::string base;  // openAiCompatible address, or an openRouter endpoint replacement
        int status;
        std::string body;
        ai::HeaderList headers;
        std::string error;
    };
    const std::vector<Case> cases = {
        {AiProviderKind::OpenAi, "m", "", 429, "<html>slow</html>", {}, "Provider returned HTTP 429: rate limited"},
        {AiProviderKind::OpenAi, "m", "", 429, R"({"error":{"message":"Slow down"}})", {{"retry-after", "30"}},
         "Provider returned HTTP 429: Slow down Retry after 30s."},
        {AiProviderKind::OpenAi, "m", "", 429, "", {{"Retry-After", "  "}}, "Provider returned HTTP 429: rate limited"},
        {AiProviderKind::OpenRouter, "meta/llama:free", "", 429, "", {{"Retry-After", "7"}},
         "Provider returned HTTP 429: rate limited" + free_note + " Retry after 7s."},
        {AiProviderKind::OpenRouter, "meta/llama:free", "http://127.0.0.1:9/api/v1", 429, "", {},
         "Provider returned HTTP 429: rate limited" + free_note},
        {AiProviderKind::OpenAiCompatible, "llama:free", "http://127.0.0.1:9/v1", 429, "", {},
         "Provider returned HTTP 429: rate limited"},
        {AiProviderKind::OpenAi, "m", "", 503, R"({"error":{"message":"Overloaded"}})", {},
         "Provider returned HTTP 503: Overloaded"},
        {AiProviderKind::OpenAi, "m", "", 404, "<html>Not found</html>", {}, "Provider returned HTTP 404"},
        {AiProviderKind::OpenAi, "m", "", 401, R"({"message":"top level"})", {}, "Provider returned HTTP 401: top level"},
        {AiProviderKind::OpenAi, "m", "", 402, R"({"error":{"message":7,"metadata":{"raw":"raw detail"}}})", {},
         "Provider returned HTTP 402: raw detail"},
        {AiProviderKind::OpenAi, "m", "", 403, R"({"error":{"message":"  "},"message":"later"})", {},
         "Provider returned HTTP 403"},
        {AiProviderKind::OpenAi, "m", "", 500, R"({"error":{"message":")" + std::string(600, 'x') + R"("}})", {},
         "Provider returned HTTP 500: " + std::string(500, 'x')},
    };
    store_key("sk-k");
    for (const auto& c : cases) {
        fake_transport::ScriptedTransport wire;
        wire.answer(c.status, c.body, c.headers);
        ai::Endpoints endpoints;
        std::optional<std::string> base;
        if (c.kind == AiProviderKind::OpenRouter && !c.base.empty()) endpoints.open_router = c.base;
        if (c.kind == AiProviderKind::OpenAiCompatible) base = c.base;
        ai::ProviderAccess a{secrets, wire, endpoints};
        auto answer = ai::call_openai_compatible(a, provider(c.kind, c.model, base), "sk-k", "s", "u", false, 10);
        ASSERT_FALSE(answer.has_value()) << c.error;
        EXPECT_EQ(answer.error(), c.error);
    }
}

// A provider that echoes the key it was sent: wherever its text reaches the
// user, the key is hidden, before the text is cut, so a cut never leaves the
// start of a key behind.
TEST_F(ProviderCall, EchoedKeysAreHiddenBeforeProviderTextIsCut) {
    const std::string key = "sk-echo-0123456789";
    const std::string hidden(ai::kKeyHidden);
    const std::string long_retry(20'000, '9');
    struct Case {
        std::string name;
        ai::HttpOutcome outcome;
        std::string result;  // the answer or the error
    };
    // Wraps a status, body and headers as a successful transport outcome; the transport case below
    // uses the error side instead.
    auto status = [](int code, std::string body, ai::HeaderList headers = {}) {
        ai::HttpResponse r;
        r.status = code;
        r.body = std::move(body);
        r.headers = std::move(headers);
        return ai::HttpOutcome(std::move(r));
    };
    const std::vector<Case> cases = {
        {"message", status(401, R"({"error":{"message":"Incorrect API key provided: )" + key + ". Was " + key + R"("}})"),
         "Provider returned HTTP 401: Incorrect API key provided: " + hidden + ". Was " + hidden},
        {"escaped in the body", status(401, R"({"message":"key sk-echo-\u0030123456789"})"),
         "Provider returned HTTP 401: key " + hidden},
        {"Retry-After", status(429, R"({"error":{"message":"slow"}})", {{"Retry-After", key + " 5"}}),
         "Provider returned HTTP 429: slow Retry after " + hidden + " 5s."},
        {"20,000-character Retry-After", status(429, "", {{"Retry-After", long_retry}}),
         "Provider returned HTTP 429: rate limited Retry after " + std::string(500, '9') + "s."},
        {"key across the cut", status(500, R"({"error":{"message":")" + std::string(495, 'x') + key + R"("}})"),
         "Provider returned HTTP 500: " + std::string(495, 'x') + hidden.substr(0, 5)},
        {"transport", ai::HttpOutcome(std::unexpected("Provider connection failed: bad " + key)),
         "Provider connection failed: bad " + hidden},
        {"answer", status(200, R"({"choices":[{"message":{"content":"use )" + key + R"("}}]})"), "use " + hidden},
    };
    store_key("  " + key + "\n");  // sent as stored; hidden as the server reads it
    for (const auto& c : cases) {
        // Each case pushes one outcome onto the fixture's transport, and the next call consumes
        // it.
        transport.push(c.outcome);
        auto answer = call(provider(AiProviderKind::OpenAi));
        EXPECT_EQ(answer ? *answer : answer.error(), c.result) << c.name;
    }

    // The JSON reader's description quotes the answer where it stopped
    // (here, a whole string up to a raw control character): hidden, then cut.
    transport.answer(200, "{\"a\":\"" + key + std::string(2'000, 'y') + "\x01\"}");
    const std::string invalid = call(provider(AiProviderKind::OpenAi)).error();
    const std::string_view prefix = "Provider returned invalid JSON: ";
    EXPECT_TRUE(invalid.starts_with(prefix)) << invalid;
    EXPECT_EQ(invalid.find("sk-echo"), std::string::npos) << invalid;
    EXPECT_NE(invalid.find(hidden + "yyy"), std::string::npos) << invalid;
    EXPECT_EQ(invalid.size(), prefix.size() + 500) << invalid;
}

// Replacement runs left to right without overlap, so "aa" in "aaa" is hidden once and one "a"
// remains; the key is trimmed first, a blank key hides nothing, and matching is case-sensitive.
TEST(HideKey, ReplacesEveryOccurrenceOfTheTrimmedKey) {
    struct Case {
        std::string text;
        std::string key;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"a sk-1 b sk-1sk-1", "sk-1", "a [key hidden] b [key hidden][key hidden]"},
        {"aaa", "aa", "[key hidden]a"},
        {"said sk-2", " sk-2\t", "said [key hidden]"},
        {"nothing to hide", "   ", "nothing to hide"},
        {"", "sk-3", ""},
        {"SK-4 differs in case", "sk-4", "SK-4 differs in case"},
    };
    for (const auto& c : cases) EXPECT_EQ(ai::hide_key(c.text, c.key), c.result) << c.text;
}

// Only the start of each result is compared, since the invalid-JSON sentence continues with the
// reader's own description. Anthropic answers take the first block of type text; when that block's
// text is not a string the call fails rather than moving on to a later block, and a content value
// that is not an array fails the same way. A null chat content falls back to output_text.
TEST_F(ProviderCall, AnswerTextIsFoundOrItsAbsenceNamed) {
    struct Case {
        AiProviderKind kind;
        std::string body;
        std::string result;
    };
    const std::vector<Case> cases = {
        {AiProviderKind::OpenAi, R"({"choices":[{"message":{"content":null}}],"output_text":"fallback text"})",
         "fallback text"},
        {AiProviderKind::OpenAi, R"({"choices":[]})", "Provider response did not include message content."},
        {AiProviderKind::Anthropic,
         R"({"content":[{"type":"tool_use","text":"no"},{"type":"text","text":"the text"},{"type":"text","text":"later"}]})",
         "the text"},
        {AiProviderKind::Anthropic, R"({"content":[{"type":"text","text":5},{"type":"text","text":"later"}]})",
         "Provider response did not include text content."},
        {AiProviderKind::Anthropic, R"({"content":"text"})", "Provider response did not include text content."},
        {AiProviderKind::OpenAi, "not json", "Provider returned invalid JSON: "},
    };
    store_key("sk-k");
    for (const auto& c : cases) {
        fake_transport::ScriptedTransport wire;
        wire.answer(200, c.body);
        ai::ProviderAccess a{secrets, wire, ai::Endpoints{}};
        auto answer = ai::call_provider_with_system_prompt_and_max_tokens(a, provider(c.kind), "s", "u", 10);
        const std::string got = answer ? *answer : answer.error();
        EXPECT_TRUE(got.starts_with(c.result)) << got;
    }
    // A body that did not arrive whole is reported as the transport worded it.
    ai::HttpResponse cut;
    cut.status = 200;
    cut.body = R"({"choices":)";
    cut.body_error = "Provider response timed out before completing.";
    transport.push(cut);
    EXPECT_EQ(call(provider(AiProviderKind::OpenAi)).error(), "Provider response timed out before completing.");
    // Invalid UTF-8 in an answer becomes U+FFFD instead of a failure.
    transport.answer(200, "{\"choices\":[{\"message\":{\"content\":\"caf\xe9!\"}}]}");
    EXPECT_EQ(call(provider(AiProviderKind::OpenAi)).value(), "caf\uFFFD!");
}

// Three parts: a whitespace-only key counts as no key, so the hosted kinds stop before sending; a
// compatible provider without a base URL is refused for that; and once a key is stored, plain http
// is refused for any host outside this computer, before any request is made, and the refusal never
// quotes the key.
TEST_F(ProviderCall, KeysAreRequiredAndNeverSentInTheClearToAnotherComputer) {
    // A blank key: the three public kinds fail before any request.
    store_key("   ");
    for (auto kind : {AiProviderKind::OpenAi, AiProviderKind::OpenRouter, AiProviderKind::Anthropic})
        EXPECT_EQ(call(provider(kind)).error(), "This provider needs an API key saved in secure storage.");
    EXPECT_TRUE(transport.requests().empty());
    // The compatible kind reports the missing base URL instead of the blank key.
    EXPECT_EQ(call(provider(AiProviderKind::OpenAiCompatible)).error(), "Custom provider base URL is missing.");

    // Without a key, plain http to another computer is allowed (nothing secret travels).
    transport.answer(200, R"({"choices":[{"message":{"content":"ok"}}]})");
    EXPECT_EQ(call(provider(AiProviderKind::OpenAiCompatible, "m", "http://192.168.1.20:11434/v1")).value(), "ok");

    store_key("sk-secret");
    const std::size_t before = transport.requests().size();
    for (const char* base : {"http://192.168.1.20:11434/v1", "http://127.0.0.1.evil.example/v1",
                             "http://127.0.0.1@evil.example/v1", "http://[::2]/v1"}) {
        auto refused = call(provider(AiProviderKind::OpenAiCompatible, "m", base));
        ASSERT_FALSE(refused.has_value()) << base;
        EXPECT_EQ(refused.error(), "Plain http is only allowed for a provider on this computer. Use https.");
        EXPECT_EQ(refused.error().find("sk-secret"), std::string::npos);
    }
    // The refusal also covers a hosted kind whose endpoint has been replaced by a plain http
    // address.
    ai::Endpoints plain;
    plain.open_ai = "http://10.0.0.5/v1";
    ai::ProviderAccess a{secrets, transport, plain};
    EXPECT_EQ(ai::call_provider_with_system_prompt_and_max_tokens(a, provider(AiProviderKind::OpenAi), "s", "u", 5)
                  .error(),
              "Plain http is only allowed for a provider on this computer. Use https.");
    EXPECT_EQ(transport.requests().size(), before);

    struct Route {
        const char* url;
        bool allowed;
    };
    for (const auto& r : std::vector<Route>{{"https://api.example/v1", true},
                                            {"HTTPS://api.example/v1", true},
                                            {"http://localhost:11434/v1", true},
                                            {"http://LOCALHOST/v1", true},
                                            {"http://127.0.0.1/v1", true},
                                            {"http://127.255.0.9:80", true},
                                            {"http://[::1]:8080/v1", true},
                                            {"http://user:pw@127.0.0.1/v1", true},
                                            {"http://localhost.example/v1", false},
                                            {"http://128.0.0.1/v1", false},
                                            {"http://127.1/v1", false},
                                            {"http://[::1/v1", false},
                                            {"ftp://127.0.0.1/v1", false}})
        EXPECT_EQ(ai::key_may_travel_to(r.url), r.allowed) << r.url;
}

// The object runs from the first "{" to its matching "}", with braces inside strings ignored, as
// the fenced {"a":"}"} shows; with no "{" the answer has no object, and with a "{" never closed it
// is incomplete.
TEST(ExtractJsonObject, CutsTheObjectOutOfProse) {
    struct Case {
        std::string answer;
        std::string result;
    };
    const std::vector<Case> cases = {
        {R"(  {"a":1}  )", R"({"a":1})"},
        {"   {}", "{}"},
        {R"(Sure! {"a":{"b":2}} Hope this helps.)", R"({"a":{"b":2}})"},
        {R"(```json
{"a":"}"}
```)", R"({"a":"}"})"},
        {"no object here", "Provider did not return a JSON object."},
        {"} before { only", "Provider did not return a complete JSON object."},
        {"{ never closed", "Provider did not return a complete JSON object."},
    };
    for (const auto& c : cases) {
        auto cut = ai::extract_json_object(c.answer);
        EXPECT_EQ(cut ? std::string(*cut) : cut.error(), c.result) << c.answer;
    }
}

// Any answer at all counts as healthy, even one that is not the requested JSON. Anthropic's probe
// carries no response_format, so structured_output is false; the OpenAi probe reports true even
// when it fails. latencyMs varies from run to run, so only the start and end of the JSON are
// compared.
TEST_F(ProviderCall, ProviderTestReportsAnyAnswerAsHealthy) {
    store_key("sk-k");
    transport.answer(200, R"({"content":[{"type":"text","text":"not the requested json"}]})");
    auto health = ai::test_provider(access, provider(AiProviderKind::Anthropic, "claude-3-5-haiku"));
    EXPECT_TRUE(health.ok);
    EXPECT_FALSE(health.structured_output);
    EXPECT_FALSE(health.error);
    const auto sent = transport.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body,
              R"({"max_tokens":64,"messages":[{"content":"Return exactly this JSON object: {\"ok\":true}","role":"user"}],)"
              R"("model":"claude-3-5-haiku","system":"Return only the requested JSON. No markdown. No explanation.",)"
              R"("temperature":0.1})");

    transport.answer(500, "");
    health = ai::test_provider(access, provider(AiProviderKind::OpenAi, "gpt-4o"));
    EXPECT_FALSE(health.ok);
    EXPECT_TRUE(health.structured_output);
    const std::string json = kit::json::dump(health.to_json());
    EXPECT_TRUE(json.starts_with(R"({"providerId":"ai_test","ok":false,"latencyMs":)")) << json;
    EXPECT_TRUE(json.ends_with(R"(,"selectedModel":"gpt-4o","structuredOutput":true,"error":"Provider returned HTTP 500"})"))
        << json;
}

}  // namespace
