#pragma once
// The provider call: a provider record, a system prompt, a user prompt and a
// token limit in; the model's answer text or one user-facing sentence out. With
// `extract_json_object` it is the only road from an AI job to a provider.
//
// Every call reads the provider's key from the credential store, builds the
// request of its kind (OpenAI-style chat completions for openAi, openRouter and
// openAiCompatible; the messages interface for anthropic) and sends it through
// the transport. Calls block for up to the transport's timeout (twice for the
// one structured-output retry): run them on the command pool or a worker of
// their own, never under the AppState lock. They share nothing and may run at
// the same time.
//
//     ai::ProviderAccess access = services.ai_access();
//     auto answer = ai::call_provider_with_system_prompt_and_max_tokens(
//         access, provider_copy, system_prompt, user_prompt, ai::kJobMaxTokens);
//     if (!answer) return std::unexpected(answer.error());
//     auto object = ai::extract_json_object(*answer);  // then parse and validate
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ai/providers.hpp"
#include "ai/transport.hpp"
#include "config/config.hpp"
#include "kit/json.hpp"
#include "platform/secret_store.hpp"

namespace ai {

// The base addresses of the three kinds that have a fixed public one. The
// harness replaces them to reach test servers (--ai-endpoint KIND=URL); the
// request paths, headers and bodies stay as for the real addresses.
struct Endpoints {
    std::string open_ai = "https://api.openai.com/v1";
    std::string anthropic = "https://api.anthropic.com/v1";
    std::string open_router = std::string(config::kOpenRouterApiBaseUrl);
};

// Everything a provider call needs besides the provider record.
struct ProviderAccess {
    platform::SecretStore& secrets;  // keys, read afresh at every call
    Transport& transport;
    Endpoints endpoints;
};

inline constexpr std::uint32_t kJobMaxTokens = 1200;  // the three AI jobs
inline constexpr std::uint32_t kTestMaxTokens = 64;   // the provider test
inline constexpr std::size_t kMaxAnswerBytes = 10 * 1024 * 1024;
// Each provider-supplied part of an error (its message, a quoted header, a
// reader's quote of the answer) is shown cut to this many characters.
inline constexpr std::size_t kMaxErrorDetailChars = 500;
// What the provider's key becomes in any text the provider supplied.
inline constexpr std::string_view kKeyHidden = "[key hidden]";
// Sent to OpenRouter as HTTP-Referer and X-OpenRouter-Title.
inline constexpr std::string_view kAppAddress = "https://tallowby.com";
inline constexpr std::string_view kAppTitle = "tallowby Deskwright";
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
inline constexpr std::string_view kNeedsKeyMessage = "This provider needs an API key saved in secure storage.";
inline constexpr std::string_view kPlainHttpMessage =
    "Plain http is only allowed for a provider on this computer. Use https.";

// The base address of the provider's kind; an openAiCompatible record without
// one: "Custom provider base URL is missing.".
std::expected<std::string, std::string> provider_base_url(const Endpoints& endpoints, const AiProviderConfig& provider);

// Request bodies, compact JSON with the keys of every object in byte order.
// Chat completions: max_tokens, messages (system, then user), model,
// response_format {"type":"json_object"} only in JSON mode, temperature 0.1.
kit::json::Value chat_completions_body(const std::string& model, std::string_view system_prompt,
                                       std::string_view user_prompt, std::uint32_t max_tokens, bool json_mode);
// Messages (anthropic): max_tokens, messages (user only), model, system, temperature 0.1.
kit::json::Value messages_body(const std::string& model, std::string_view system_prompt, std::string_view user_prompt,
                               std::uint32_t max_tokens);
// The kind's headers in order (after Content-Type, which post_json puts first).
// A header with an empty value is not sent: a blank key sends no Authorization.
HeaderList provider_headers(AiProviderKind kind, std::string_view api_key);

// `text` with every occurrence of the key (trimmed; a blank key hides
// nothing) replaced by kKeyHidden, left to right.
std::string hide_key(std::string_view text, std::string_view api_key);

// True when a key may travel to `url`: https, or plain http to this computer
// (localhost, 127.0.0.0/8, ::1).
bool key_may_travel_to(std::string_view url);

// One POST of `body` (compact) with Content-Type application/json first, then
// each header of the list whose value is not empty. Answers the parsed JSON, or:
// the transport's connection sentence; "Provider returned HTTP 429: {}" (the
// provider's message or "rate limited", the OpenRouter free-model note, the
// Retry-After note); "Provider returned HTTP {}: {}" / "Provider returned HTTP {}"
// for other statuses of 400 or more; the transport's body sentences; "Provider
// returned invalid JSON: {}". Bodies are read as UTF-8 with invalid bytes
// replaced, at most kMaxAnswerBytes. Never repeats a request. `api_key`, the
// key the headers carry, is hidden in every error text; each provider-supplied
// part of one is then cut to kMaxErrorDetailChars.
std::expected<kit::json::Ordered, std::string> post_json(const ProviderAccess& access, const std::string& url,
                                                         const HeaderList& headers, const kit::json::Value& body,
                                                         std::string_view api_key);

// The chat-completions call: the string at /choices/0/message/content, else the
// top-level output_text, else "Provider response did not include message content.".
// The answer and the errors come with the key hidden (post_json).
std::expected<std::string, std::string> call_openai_compatible(const ProviderAccess& access,
                                                               const AiProviderConfig& provider,
                                                               const std::string& api_key,
                                                               std::string_view system_prompt,
                                                               std::string_view user_prompt, bool json_mode,
                                                               std::uint32_t max_tokens);

// The provider call. A kind other than openAiCompatible without a key fails
// with kNeedsKeyMessage before any request; a key never travels over plain http
// to another computer (kPlainHttpMessage). openRouter and openAiCompatible ask
// for JSON mode and, when that fails with "HTTP 400" or "HTTP 422" in its text,
// ask once more without it and answer that second result. Whatever comes
// back, answer or error, holds the key only as kKeyHidden: a provider that
// echoes it cannot bring it to the screen, a stored review or a log.
std::expected<std::string, std::string> call_provider_with_system_prompt_and_max_tokens(
    const ProviderAccess& access, const AiProviderConfig& provider, std::string_view system_prompt,
    std::string_view user_prompt, std::uint32_t max_tokens);

// The JSON object in an answer: the trimmed text when it starts with "{" and
// ends with "}", else the text from its first "{" to its last "}". A cut of
// text only (braces in strings are not considered); the jobs parse it.
// "Provider did not return a JSON object." / "Provider did not return a
// complete JSON object.".
std::expected<std::string_view, std::string> extract_json_object(std::string_view answer);

// The result of a provider test.
struct AiProviderHealth {
    std::string provider_id;
    bool ok = false;
    std::uint64_t latency_ms = 0;
    std::string selected_model;
    bool structured_output = false;  // the kind is asked for JSON mode (all but anthropic)
    std::optional<std::string> error;

    // {"providerId", "ok", "latencyMs", "selectedModel", "structuredOutput", "error"}, every key always.
    kit::json::Ordered to_json() const;
};

// Asks the provider for a tiny JSON object; any answer counts as ok. Never fails.
AiProviderHealth test_provider(const ProviderAccess& access, const AiProviderConfig& provider);

}  // namespace ai
