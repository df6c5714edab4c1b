// The extension's command channel: the long poll through which it collects
// queued helper commands, and the route on which it reports their outcome.
#include <algorithm>
#include <chrono>
#include <thread>

#include "events/events.hpp"
#include "kit/number.hpp"
#include "kit/text.hpp"
#include "server/browser_detect.hpp"
#include "server/command_channel.hpp"
#include "server/routes.hpp"
#include "state/commands_queue.hpp"

namespace server {
namespace {

using kit::json::Value;
using Clock = std::chrono::steady_clock;

// Both the cap and the default for a poll's wait.
constexpr std::uint64_t kMaxWaitMs = 25'000;
// Pause between claim attempts, so a waiting poll checks the queue about four times a second.
constexpr auto kAttemptPause = std::chrono::milliseconds(250);
constexpr std::size_t kResultMessageChars = 240;

Value error_body(std::string_view message) { return Value{{"error", std::string(message)}}; }

// Answers {"commands": [...], "ok": true} with status 200.
Response command_list(const std::vector<state::HelperCommand>& commands, const std::optional<std::string>& origin) {
    return json_response(200, Value{{"commands", state::commands_to_api_json(commands)}, {"ok", true}}, origin);
}

// Query values come from the raw request target: made valid text first.
std::optional<std::string> query_text(std::string_view target, std::string_view key) {
    auto value = query_value(target, key);
    if (!value) return std::nullopt;
    return kit::text::to_valid_utf8(*value);
}

// The text of member `key` when present and a string.
std::optional<std::string> text_member(const kit::json::Ordered& body, std::string_view key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::uint64_t poll_wait_ms(const std::optional<std::string>& value) {
    if (!value) return kMaxWaitMs;
    const std::optional<std::uint64_t> wait = kit::number::parse_plus_decimal_u64(*value);
    if (!wait) return kMaxWaitMs;
    // Example: "60000" gives 25,000 and "+3000" gives 3,000.
    return std::min(*wait, kMaxWaitMs);
}

Response handle_command_poll(const Context& ctx, std::string_view target, const std::optional<std::string>& origin) {
    // A poll without `source` counts as telegram.
    const std::string source = query_text(target, "source").value_or("telegram");
    const auto kind = config::GroupSource::from_source_text(source);
    if (!kind) return json_response(400, error_body("unknown source"), origin);
    // Facebook sources get an empty list at once, without waiting.
    if (kind->kind == config::GroupSource::Kind::Facebook) return command_list({}, origin);

    std::optional<std::string> instance_id = query_text(target, "instanceId");
    // `extensionInstanceId` is read only when `instanceId` is absent.
    if (!instance_id) instance_id = query_text(target, "extensionInstanceId");
    std::optional<config::Browser> browser;
    // A browser name that is not one of the five leaves `browser` empty instead of failing the
    // request.
    if (auto name = query_text(target, "browser")) browser = parse_browser_name(*name);
    const auto wait = std::chrono::milliseconds(poll_wait_ms(query_text(target, "waitMs")));

    const auto start = Clock::now();
    // Claim, answer with whatever was claimed, else sleep and retry until the wait has passed;
    // with waitMs=0 there is exactly one attempt.
    while (true) {
        std::vector<state::HelperCommand> claimed;
        {
            // One short hold per attempt; never while sleeping.
            auto guard = ctx.shared->lock();
            // When the shared state cannot be locked, the attempt counts as finding nothing and
            // the poll keeps waiting.
            if (guard)
                claimed = (*guard)->claim_commands_for_route(source, instance_id, browser, state::kCommandClaimLimit);
        }
        if (!claimed.empty()) {
            // A status event goes out only when commands actually changed hands.
            events::emit_runtime_status(ctx.app, ctx.shared);
            return command_list(claimed, origin);
        }
        // Checked after each attempt and before sleeping, so an empty answer can come up to one
        // pause plus one attempt after the wait ends.
        if (Clock::now() - start >= wait) return command_list({}, origin);
        std::this_thread::sleep_for(kAttemptPause);
    }
}

Response handle_command_result(const Context& ctx, std::string_view body_text,
                               const std::optional<std::string>& origin) {
    auto parsed = kit::json::parse(body_text);
    if (!parsed) return json_response(400, error_body("invalid json"), origin);
    const kit::json::Ordered& body = parsed->value;
    const kit::json::Ordered empty = kit::json::Ordered::object();
    // A body that is not an object is read as an empty one: it defaults to telegram and then fails
    // with 400 for lacking id and status.
    const kit::json::Ordered& object = body.is_object() ? body : empty;

    const std::string source = text_member(object, "source").value_or("telegram");
    const auto kind = config::GroupSource::from_source_text(source);
    if (!kind) return json_response(400, error_body("unknown source"), origin);
    if (kind->kind == config::GroupSource::Kind::Facebook)
        return json_response(200, Value{{"ok", true}, {"unsupportedSource", true}}, origin);

    // A present `id` of another type counts as missing; `commandId` only without an `id` key.
    const std::optional<std::string> id =
        object.contains("id") ? text_member(object, "id") : text_member(object, "commandId");
    const std::optional<std::string> status = text_member(object, "status");
    if (!id || id->empty() || !status || status->empty())
        return json_response(400, error_body("id and status are required"), origin);

    const std::optional<std::string> target = text_member(object, "target");
    std::optional<std::string> instance_id;
    // The same rule as for `id`: a present camel-case key wins even when its value is not a
    // string.
    if (object.contains("extensionInstanceId")) instance_id = text_member(object, "extensionInstanceId");
    else instance_id = text_member(object, "extension_instance_id");
    // Tries `browser`, then `browserBrands`, then `browserUserAgent`.
    const std::optional<config::Browser> browser = browser_from_payload(object);
    std::optional<std::string> message = text_member(object, "message");
    // Cut to 240 before it is recorded.
    if (message) message = kit::text::cut_chars(*message, kResultMessageChars);

    bool matched = false;
    // A failed lock records nothing and still answers 200 with matched false.
    if (auto guard = ctx.shared->lock())
        matched = (*guard)->record_command_result_for_source(source, *id, target, *status, message, instance_id, browser);
    // An unmatched result changes nothing, so no status event goes out.
    if (matched) events::emit_runtime_status(ctx.app, ctx.shared);
    return json_response(200, Value{{"matched", matched}, {"ok", true}}, origin);
}

}  // namespace server
