/*
 * Sends one AI request to a provider and turns the reply into answer text or a single user-facing
 * sentence. call_provider_with_system_prompt_and_max_tokens loads the key and then picks
 * call_openai_compatible or call_messages. Each of those derives the URL from provider_base_url,
 * refuses a plain-http route with check_key_route, builds headers and a body, and hands them to
 * post_json. post_json posts through the transport and either parses the JSON or builds an error
 * with status_failure. Provider-supplied text passes through hide_key before it is returned, and
 * test_provider times one such call and records the outcome in AiProviderHealth.
 */
#include "ai/provider_call.hpp"

#include <arpa/inet.h>

#include <chrono>
#include <initializer_list>
#include <limits>

#include "ai/secrets.hpp"
#include "kit/text.hpp"

namespace ai {
namespace {

using kit::json::Ordered;
using kit::json::Value;

// Matched anywhere in the URL by addresses_openrouter, so an endpoint replaced with a test address
// still gets the note when it starts with the configured OpenRouter base.
constexpr std::string_view kOpenRouterHost = "openrouter.ai";
// Appended straight after the 429 detail or "rate limited", which is why it begins with a period.
constexpr std::string_view kFreeModelNote =
    ". OpenRouter free models have low request limits and provider-side throttling; wait before retrying or use "
    "the non-free model slug.";
// Fixed prompts of test_provider; the answer's content is never checked, only that the call
// returned text.
constexpr std::string_view kTestSystemPrompt = "Return only the requested JSON. No markdown. No explanation.";
constexpr std::string_view kTestUserPrompt = R"(Return exactly this JSON object: {"ok":true})";

// The value at a path of member names and array indices; nullptr when absent.
const Ordered* at_path(const Ordered& root, std::initializer_list<std::string_view> path) {
    // Walks one step per path element: an object step looks up a member by name, and an array step
    // reads the element as an index. A missing member, an index past the end or a step into a
    // scalar gives nullptr. For example, {"choices","0","message","content"} reaches the first
    // choice's content.
    const Ordered* v = &root;
    for (std::string_view step : path) {
        if (v->is_object()) {
            auto it = v->find(std::string(step));
            if (it == v->end()) return nullptr;
            v = &*it;
        } else if (v->is_array()) {
            std::size_t index = 0;
            // The step's characters are read as decimal digits, so "12" gives 1*10+2 = 12.
            for (char c : step) index = index * 10 + static_cast<std::size_t>(c - '0');
            if (index >= v->size()) return nullptr;
            v = &(*v)[index];
        } else {
            return nullptr;
        }
    }
    return v;
}

// The pointer refers into root and is nullptr unless the value found is a JSON string.
const std::string* string_at(const Ordered& root, std::initializer_list<std::string_view> path) {
    const Ordered* v = at_path(root, path);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// A provider-supplied part of an error as shown: the key hidden first, so
// that the cut cannot leave the start of one behind, then cut.
std::string shown(std::string_view provider_text, std::string_view api_key) {
    return kit::text::cut_chars(hide_key(provider_text, api_key), kMaxErrorDetailChars);
}

// The provider's own explanation in an error answer, as received.
std::optional<std::string> error_detail(const HttpResponse& response) {
    // A body the transport could not read fully gives no detail, so status_failure falls back to
    // the status line alone.
    if (response.body_error) return std::nullopt;
    // Invalid UTF-8 is replaced first, so a body with stray bytes can still give its message.
    auto doc = kit::json::parse(kit::text::to_valid_utf8(response.body));
    if (!doc) return std::nullopt;
    // Paths are tried in order (error.message, a top-level message, then error.metadata.raw), and
    // the first string found wins.
    for (auto path : {std::initializer_list<std::string_view>{"error", "message"},
                      std::initializer_list<std::string_view>{"message"},
                      std::initializer_list<std::string_view>{"error", "metadata", "raw"}})
        if (const std::string* s = string_at(doc->value, path)) return *s;
    return std::nullopt;
}

bool addresses_openrouter(const ProviderAccess& access, std::string_view url) {
    // The emptiness check matters because an empty prefix would match every URL.
    return url.find(kOpenRouterHost) != std::string_view::npos ||
           (!access.endpoints.open_router.empty() && url.starts_with(access.endpoints.open_router));
}

// Builds the sentence for a status of 400 or more, using the key-hidden and cut detail, with a
// blank detail counting as none. Example: a 429 with no readable message, model "m:free" on
// OpenRouter and Retry-After "30" gives "Provider returned HTTP 429: rate limited. OpenRouter free
// models … Retry after 30s."
std::string status_failure(const ProviderAccess& access, const std::string& url, const std::string& model,
                           const HttpResponse& response, std::string_view api_key) {
    std::optional<std::string> detail = error_detail(response);
    if (detail) detail = shown(*detail, api_key);
    const bool has_detail = detail && !kit::text::is_blank(*detail);
    if (response.status == 429) {
        std::string text = has_detail ? *detail : "rate limited";
        if (model.ends_with(":free") && addresses_openrouter(access, url)) text += kFreeModelNote;
        // The header is provider-supplied too, so it is key-hidden and cut like the message.
        if (auto retry = response.header("Retry-After"); retry && !kit::text::is_blank(*retry))
            text += " Retry after " + shown(*retry, api_key) + "s.";
        return "Provider returned HTTP 429: " + text;
    }
    if (has_detail) return "Provider returned HTTP " + std::to_string(response.status) + ": " + *detail;
    return "Provider returned HTTP " + std::to_string(response.status);
}

// The key and the address a request would carry it to; the refusal when the
// key would cross the network in the clear.
std::expected<void, std::string> check_key_route(std::string_view url, std::string_view api_key) {
    // A blank key is never sent, because its header value is empty and post_json drops it. Any
    // address is then allowed; otherwise the URL must pass key_may_travel_to.
    if (kit::text::is_blank(api_key) || key_may_travel_to(url)) return {};
    return std::unexpected(std::string(kPlainHttpMessage));
}

Value message(std::string_view role, std::string_view content) {
    Value m = Value::object();
    m["content"] = std::string(content);
    m["role"] = std::string(role);
    return m;
}

// The messages-interface call: base + "/messages" with messages_body, answering the text of the
// first content block whose type is "text".
std::expected<std::string, std::string> call_messages(const ProviderAccess& access, const AiProviderConfig& provider,
                                                      const std::string& api_key, std::string_view system_prompt,
                                                      std::string_view user_prompt, std::uint32_t max_tokens) {
    auto base = provider_base_url(access.endpoints, provider);
    if (!base) return std::unexpected(base.error());
    const std::string url = *base + "/messages";
    if (auto route = check_key_route(url, api_key); !route) return std::unexpected(route.error());
    auto answer = post_json(access, url, provider_headers(provider.kind, api_key),
                            messages_body(provider.model, system_prompt, user_prompt, max_tokens), api_key);
    if (!answer) return std::unexpected(answer.error());
    const Ordered* content = at_path(*answer, {"content"});
    if (content && content->is_array()) {
        for (const auto& block : *content) {
            const std::string* type = string_at(block, {"type"});
            // Blocks of other types are skipped. The first text block ends the search, and if its
            // text is not a string the call fails rather than looking further.
            if (!type || *type != "text") continue;
            if (const std::string* text = string_at(block, {"text"})) return hide_key(*text, api_key);
            break;
        }
    }
    return std::unexpected(std::string("Provider response did not include text content."));
}

}  // namespace

// The fixed kinds answer their endpoint even when the record carries a base_url; only
// openAiCompatible reads the record's own.
std::expected<std::string, std::string> provider_base_url(const Endpoints& endpoints, const AiProviderConfig& provider) {
    switch (provider.kind) {
        case AiProviderKind::OpenAi: return endpoints.open_ai;
        case AiProviderKind::Anthropic: return endpoints.anthropic;
        case AiProviderKind::OpenRouter: return endpoints.open_router;
        case AiProviderKind::OpenAiCompatible: break;
    }
    if (!provider.base_url) return std::unexpected(std::string("Custom provider base URL is missing."));
    return *provider.base_url;
}

Value chat_completions_body(const std::string& model, std::string_view system_prompt, std::string_view user_prompt,
                            std::uint32_t max_tokens, bool json_mode) {
    Value body = Value::object();
    body["max_tokens"] = max_tokens;
    body["messages"] = Value::array({message("system", system_prompt), message("user", user_prompt)});
    body["model"] = model;
    // The fallback request in call_provider_with_system_prompt_and_max_tokens sends this body
    // without response_format.
    if (json_mode) body["response_format"] = Value{{"type", "json_object"}};
    body["temperature"] = 0.1;
    return body;
}

Value messages_body(const std::string& model, std::string_view system_prompt, std::string_view user_prompt,
                    std::uint32_t max_tokens) {
    Value body = Value::object();
    body["max_tokens"] = max_tokens;
    // The system prompt travels in the top-level "system" field here, not as a message.
    body["messages"] = Value::array({message("user", user_prompt)});
    body["model"] = model;
    body["system"] = std::string(system_prompt);
    body["temperature"] = 0.1;
    return body;
}

HeaderList provider_headers(AiProviderKind kind, std::string_view api_key) {
    // Empty for a blank key, so post_json sends no Authorization header rather than a bare "Bearer
    // ".
    const std::string bearer = kit::text::is_blank(api_key) ? std::string() : "Bearer " + std::string(api_key);
    switch (kind) {
        case AiProviderKind::OpenAi:
        case AiProviderKind::OpenAiCompatible: return {{"Authorization", bearer}};
        case AiProviderKind::OpenRouter:
            return {{"Authorization", bearer},
                    {"HTTP-Referer", std::string(kAppAddress)},
                    {"X-OpenRouter-Title", std::string(kAppTitle)}};
        case AiProviderKind::Anthropic:
            // This kind takes the raw key in x-api-key, not a bearer token, together with a fixed
            // version header.
            return {{"x-api-key", std::string(api_key)}, {"anthropic-version", std::string(kAnthropicVersion)}};
    }
    // Reached only for a kind value outside the four listed, which then gets no headers.
    return {};
}

bool key_may_travel_to(std::string_view url) {
    // The scheme is compared case-insensitively. Anything that is neither https nor http is
    // refused.
    if (kit::text::starts_with_ascii_ci(url, "https://")) return true;
    if (!kit::text::starts_with_ascii_ci(url, "http://")) return false;
    // The host: the authority up to the path, query or fragment, less any
    // user information and port.
    std::string_view authority = url.substr(7);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string host;
    // For a bracketed IPv6 literal, only the loopback address passes, and a bracket that is never
    // closed is refused.
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = std::string(authority.substr(1, close - 1));
        in6_addr v6{};
        return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
    }
    // The port is cut at the first ':' and the host lower-cased, so "LocalHost:11434" matches
    // "localhost".
    host = kit::text::ascii_lower(authority.substr(0, authority.find(':')));
    if (host == "localhost") return true;
    in_addr v4{};
    // inet_pton accepts only dotted IPv4 here, so other host names fail. The top byte of the
    // host-order address must be 127.
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::string hide_key(std::string_view text, std::string_view api_key) {
    // The key is trimmed before matching. Occurrences are replaced left to right without overlap,
    // and the search resumes just past each replaced occurrence.
    const std::string_view key = kit::text::trim_view(api_key);
    if (key.empty()) return std::string(text);
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(key, from)) != std::string_view::npos; from = at + key.size()) {
        out.append(text.substr(from, at - from));
        out.append(kKeyHidden);
    }
    out.append(text.substr(from));
    return out;
}

std::expected<Ordered, std::string> post_json(const ProviderAccess& access, const std::string& url,
                                              const HeaderList& headers, const Value& body, std::string_view api_key) {
    const auto model_it = body.find("model");
    // The model is read back from the body only for the free-model note of a 429 sentence; a body
    // without a string model gives "".
    const std::string model = model_it != body.end() && model_it->is_string() ? model_it->get<std::string>() : "";

    HttpRequest request;
    request.url = url;
    request.headers.emplace_back("Content-Type", "application/json");
    for (const auto& header : headers)
        if (!header.second.empty()) request.headers.push_back(header);
    request.body = kit::json::dump(body);
    request.max_body_bytes = kMaxAnswerBytes;

    auto outcome = access.transport.post(request);
    // The transport's own sentence has the key hidden but is not cut.
    if (!outcome) return std::unexpected(hide_key(outcome.error(), api_key));
    const HttpResponse& response = *outcome;
    // The status is checked before body_error, so an error status always yields its status
    // sentence; error_detail then ignores the unreadable body.
    if (response.status >= 400) return std::unexpected(status_failure(access, url, model, response, api_key));
    if (response.body_error) return std::unexpected(hide_key(*response.body_error, api_key));
    auto doc = kit::json::parse(kit::text::to_valid_utf8(response.body));
    if (!doc) {
        // The reader's description quotes the answer where it stopped.
        std::string_view reason = doc.error();
        // 14 is the length of "invalid JSON: ", removed so the new sentence does not repeat it.
        if (reason.starts_with("invalid JSON: ")) reason.remove_prefix(14);
        return std::unexpected("Provider returned invalid JSON: " + shown(reason, api_key));
    }
    return std::move(doc->value);
}

std::expected<std::string, std::string> call_openai_compatible(const ProviderAccess& access,
                                                               const AiProviderConfig& provider,
                                                               const std::string& api_key,
                                                               std::string_view system_prompt,
                                                               std::string_view user_prompt, bool json_mode,
                                                               std::uint32_t max_tokens) {
    auto base = provider_base_url(access.endpoints, provider);
    if (!base) return std::unexpected(base.error());
    const std::string url = *base + "/chat/completions";
    if (auto route = check_key_route(url, api_key); !route) return std::unexpected(route.error());
    auto answer = post_json(access, url, provider_headers(provider.kind, api_key),
                            chat_completions_body(provider.model, system_prompt, user_prompt, max_tokens, json_mode),
                            api_key);
    if (!answer) return std::unexpected(answer.error());
    // Chat-completions content first, then a top-level output_text; both come back key-hidden.
    if (const std::string* content = string_at(*answer, {"choices", "0", "message", "content"}))
        return hide_key(*content, api_key);
    if (const std::string* text = string_at(*answer, {"output_text"})) return hide_key(*text, api_key);
    return std::unexpected(std::string("Provider response did not include message content."));
}

std::expected<std::string, std::string> call_provider_with_system_prompt_and_max_tokens(
    const ProviderAccess& access, const AiProviderConfig& provider, std::string_view system_prompt,
    std::string_view user_prompt, std::uint32_t max_tokens) {
    // A missing key reads as "". Only openAiCompatible may go on without one; every other kind
    // stops here before any request.
    const std::string api_key = load_provider_secret(access.secrets, provider.id).value_or("");
    if (provider.kind != AiProviderKind::OpenAiCompatible && kit::text::is_blank(api_key))
        return std::unexpected(std::string(kNeedsKeyMessage));
    // openAi always asks for JSON mode with no fallback, and anthropic uses the messages
    // interface, which has no JSON mode.
    switch (provider.kind) {
        case AiProviderKind::OpenAi:
            return call_openai_compatible(access, provider, api_key, system_prompt, user_prompt, true, max_tokens);
        case AiProviderKind::Anthropic:
            return call_messages(access, provider, api_key, system_prompt, user_prompt, max_tokens);
        case AiProviderKind::OpenRouter:
        case AiProviderKind::OpenAiCompatible: break;
    }
    // openRouter and openAiCompatible try JSON mode first.
    auto first = call_openai_compatible(access, provider, api_key, system_prompt, user_prompt, true, max_tokens);
    if (first) return first;
    // Servers that do not know structured output refuse the request itself.
    const std::string& error = first.error();
    // Any other failure is answered as is, and so is the second attempt's result, whatever it is.
    if (error.find("HTTP 400") == std::string::npos && error.find("HTTP 422") == std::string::npos) return first;
    return call_openai_compatible(access, provider, api_key, system_prompt, user_prompt, false, max_tokens);
}

std::expected<std::string_view, std::string> extract_json_object(std::string_view answer) {
    // Example: "Sure: {\"a\":1} done" gives "{\"a\":1}". The result is a view into `answer` and
    // lives only as long as it does.
    const std::string_view trimmed = kit::text::trim_view(answer);
    if (!trimmed.empty() && trimmed.front() == '{' && trimmed.back() == '}') return trimmed;
    const auto first = trimmed.find('{');
    if (first == std::string_view::npos) return std::unexpected(std::string("Provider did not return a JSON object."));
    const auto last = trimmed.rfind('}');
    // "} {" fails here: its last '}' comes before its first '{'.
    if (last == std::string_view::npos || last < first)
        return std::unexpected(std::string("Provider did not return a complete JSON object."));
    return trimmed.substr(first, last - first + 1);
}

Ordered AiProviderHealth::to_json() const {
    Ordered o = Ordered::object();
    o["providerId"] = provider_id;
    o["ok"] = ok;
    o["latencyMs"] = latency_ms;
    o["selectedModel"] = selected_model;
    o["structuredOutput"] = structured_output;
    // Written as null when absent, so the key is always present.
    o["error"] = error ? Ordered(*error) : Ordered(nullptr);
    return o;
}

AiProviderHealth test_provider(const ProviderAccess& access, const AiProviderConfig& provider) {
    // steady_clock is used so that a wall-clock change during the call cannot distort the latency.
    const auto started = std::chrono::steady_clock::now();
    auto answer = call_provider_with_system_prompt_and_max_tokens(access, provider, kTestSystemPrompt, kTestUserPrompt,
                                                                  kTestMaxTokens);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    AiProviderHealth health;
    health.provider_id = provider.id;
    health.ok = answer.has_value();
    health.latency_ms = elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;
    health.selected_model = provider.model;
    // Set from the kind alone, whether or not the JSON-mode request was the one that succeeded.
    health.structured_output = provider.kind != AiProviderKind::Anthropic;
    if (!answer) health.error = answer.error();
    return health;
}

}  // namespace ai
