/*
 * Turns a parsed report body into a StatusReport, one field at a time, looking each key up through
 * kit::json::member (camelCase key, then an optional snake_case alias) and falling back to a
 * default when the value has the wrong form. The diagnostics object is assembled from separately
 * sanitised pieces, while the other mirrored values are copied with sorted keys. Once every field
 * is set, has_source_detail is derived from the filter and mirror fields. No state is shared, so
 * read_source_text can run alone before the full read.
 */
#include "server/status_payload.hpp"

#include "kit/number.hpp"
#include "kit/text.hpp"
#include "server/browser_detect.hpp"
#include "server/diagnostics.hpp"

namespace server {
namespace {

using kit::json::Ordered;

// Only a JSON string yields a value; a number, null or missing member gives nullopt, so each
// caller's value_or default applies.
std::optional<std::string> text_of(const Ordered* v) {
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

// Items that are not strings are skipped, so ["a", 3, "b"] yields {"a", "b"}; a missing key or a
// non-array value gives an empty list.
std::vector<std::string> text_items(const Ordered& body, std::string_view key) {
    std::vector<std::string> out;
    const Ordered* v = kit::json::member(body, key);
    if (!v || !v->is_array()) return out;
    out.reserve(v->size());
    for (const Ordered& item : *v) {
        if (item.is_string()) out.push_back(item.get<std::string>());
    }
    return out;
}

// A text as sent, or a non-negative integer as its decimal text; else empty.
std::string price_text(const Ordered& body, std::string_view camel, std::string_view snake) {
    const Ordered* v = kit::json::member(body, camel, snake);
    if (!v) return {};
    if (v->is_string()) return v->get<std::string>();
    if (auto n = kit::json::as_u64(*v)) return std::to_string(*n);
    return {};
}

// A JSON unsigned number is used directly, and a string goes through parse_plus_decimal_u64; any
// other form counts as absent.
std::optional<std::uint64_t> lookback(const Ordered& body) {
    const Ordered* v = kit::json::member(body, "lookbackMs", "lookback_ms");
    if (!v) return std::nullopt;
    if (auto n = kit::json::as_u64(*v)) return n;
    if (v->is_string()) return kit::number::parse_plus_decimal_u64(v->get_ref<const std::string&>());
    return std::nullopt;
}

// A mirrored value, copied with object keys in ascending byte order (the order
// in which the interface receives them).
kit::json::Value mirror(const Ordered& body, std::string_view camel, std::string_view snake = {}) {
    // An absent key becomes JSON null, which the "nothing" check in read_status_report counts as
    // not mirrored.
    const Ordered* v = kit::json::member(body, camel, snake);
    if (!v) return nullptr;
    return kit::json::to_sorted(*v);
}

}  // namespace

std::string read_source_text(const Ordered& body) {
    return text_of(kit::json::member(body, "source")).value_or("telegram");
}

kit::json::Value read_report_diagnostics(const Ordered& body) {
    Ordered diagnostics = Ordered::object();
    // The id is trimmed before it is stored, so a blank or whitespace-only id is left out instead
    // of being stored as an empty string.
    if (auto session = text_of(kit::json::member(body, "diagnosticsSessionId", "diagnostics_session_id"))) {
        std::string trimmed = kit::text::trim(*session);
        if (!trimmed.empty()) diagnostics["diagnosticsSessionId"] = sanitize_diagnostics_string(trimmed);
    }
    if (const Ordered* summary = kit::json::member(body, "diagnosticsSummary", "diagnostics_summary")) {
        // A summary that sanitises to null is left out rather than stored as null.
        Ordered clean = sanitize_diagnostics_value(*summary, 0);
        if (!clean.is_null()) diagnostics["diagnosticsSummary"] = std::move(clean);
    }
    // A top-level readerHealth wins, and the nested "diagnostics" object is searched only when it
    // is absent; a health value that is not an object, or that filters down to an empty object, is
    // dropped.
    const Ordered* health = kit::json::member(body, "readerHealth", "reader_health");
    if (!health) {
        if (const Ordered* nested = kit::json::member(body, "diagnostics")) {
            health = kit::json::member(*nested, "readerHealth", "reader_health");
        }
    }
    if (health && health->is_object()) {
        Ordered kept = filter_reader_health(*health);
        if (kept.is_object() && !kept.empty()) {
            diagnostics["readerHealth"] = std::move(kept);
        }
    }
    if (const Ordered* events = kit::json::member(body, "recentEvents", "recent_events")) {
        Ordered clean = sanitize_diagnostics_value(*events, 0);
        if (!clean.is_null()) diagnostics["recentEvents"] = std::move(clean);
    }
    // An empty object becomes null so that has_source_detail sees no diagnostics.
    if (diagnostics.empty()) return nullptr;
    return kit::json::to_sorted(diagnostics);
}

StatusReport read_status_report(const Ordered& body) {
    StatusReport r;
    if (const Ordered* slot = kit::json::member(body, "slot")) {
        // The slot must be an unsigned integer no greater than 255, so 300 leaves slot empty
        // instead of wrapping to 44.
        if (auto n = kit::json::as_u64(*slot); n && *n <= 255) r.slot = static_cast<std::uint8_t>(*n);
    }
    r.group_url = text_of(kit::json::member(body, "groupUrl")).value_or(std::string{});
    r.group_name = text_of(kit::json::member(body, "groupName"));
    r.source_text = read_source_text(body);

    r.browser = browser_from_payload(body);
    r.instance_id = text_of(kit::json::member(body, "extensionInstanceId", "extension_instance_id"));
    r.browser_label = text_of(kit::json::member(body, "browserLabel", "browser_label"));
    r.browser_user_agent = text_of(kit::json::member(body, "browserUserAgent"));
    r.tab_id = kit::json::u64_member(body, "tabId", "tab_id");
    r.window_id = kit::json::u64_member(body, "windowId", "window_id");
    const bool force = kit::json::bool_member(body, "forceAdd").value_or(false);
    const bool reconnect = kit::json::bool_member(body, "helperReconnect").value_or(false);
    // A reconnect suppresses the forced add: forceAdd true together with helperReconnect true
    // gives false.
    r.force_add = force && !reconnect;
    r.status = text_of(kit::json::member(body, "status")).value_or("active");
    r.message = text_of(kit::json::member(body, "message"));

    r.keywords = text_items(body, "keywords");
    r.negative_keywords = text_items(body, "negativeKeywords");
    r.match_mode = text_of(kit::json::member(body, "matchMode", "match_mode")).value_or("any");
    r.lookback_ms = lookback(body);
    r.kestrill_bot = mirror(body, "kestrillBot");
    r.metrics = mirror(body, "metrics");
    r.diagnostics = read_report_diagnostics(body);
    r.recent_matches = mirror(body, "recentMatches");
    r.price_min = price_text(body, "priceMin", "price_min");
    r.price_max = price_text(body, "priceMax", "price_max");

    r.delivery_settings = mirror(body, "deliverySettings", "delivery_settings");
    r.relay = mirror(body, "relay");
    r.telegram_connection = mirror(body, "telegramConnection", "telegram_connection");

    // The delivery settings, relay, telegramConnection, group and status fields are not checked
    // here. A report carrying only deliverySettings therefore has no source detail, while
    // matchMode "all" alone counts as detail.
    const bool nothing = r.keywords.empty() && r.negative_keywords.empty() && r.match_mode == "any" &&
                         r.price_min.empty() && r.price_max.empty() && !r.lookback_ms && r.kestrill_bot.is_null() &&
                         r.metrics.is_null() && r.recent_matches.is_null() && r.diagnostics.is_null();
    r.has_source_detail = !nothing;
    return r;
}

}  // namespace server
