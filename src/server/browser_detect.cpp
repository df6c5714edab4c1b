/*
 * Maps text to a config::Browser in three ways: an exact configured name, a substring search in
 * free text, and a report payload whose fields are tried in a fixed order. Only the first way can
 * yield System or Brave.
 */
#include "server/browser_detect.hpp"

#include <array>
#include <string>

#include "kit/text.hpp"

namespace server {
namespace {

using config::Browser;
using kit::json::Ordered;

// The names parse_browser_name accepts are those config::browser_name gives for these five.
constexpr std::array<Browser, 5> kBrowsers = {Browser::System, Browser::Chrome, Browser::Firefox, Browser::Edge,
                                              Browser::Brave};

const std::string* string_member(const Ordered& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    // Points into `object`, so it is valid only as long as `object` is.
    return &it->get_ref<const std::string&>();
}

}  // namespace

std::optional<Browser> parse_browser_name(std::string_view text) {
    // Invalid bytes are replaced before trimming and lower-casing so that the comparison works on
    // valid text.
    const std::string valid = kit::text::to_valid_utf8(text);
    const std::string name = kit::text::ascii_lower(kit::text::trim_view(valid));
    for (Browser b : kBrowsers) {
        if (config::browser_name(b) == name) return b;
    }
    return std::nullopt;
}

std::optional<Browser> browser_from_text(std::string_view text) {
    const std::string lower = kit::text::ascii_lower(text);
    const auto has = [&](std::string_view needle) { return lower.find(needle) != std::string::npos; };
    // Edge user agents also say "Chrome", so Edge is tested first.
    if (has("microsoft edge") || has("edg/")) return Browser::Edge;
    if (has("firefox")) return Browser::Firefox;
    if (has("chrome") || has("chromium")) return Browser::Chrome;
    return std::nullopt;
}

std::optional<Browser> browser_from_payload(const Ordered& payload) {
    if (!payload.is_object()) return std::nullopt;
    if (const std::string* name = string_member(payload, "browser")) {
        // A `browser` value naming none of the five falls through to the brand list.
        if (auto b = parse_browser_name(*name)) return b;
    }
    if (auto brands = payload.find("browserBrands"); brands != payload.end() && brands->is_array()) {
        std::string joined;
        bool first = true;
        for (const Ordered& item : *brands) {
            const std::string* brand = nullptr;
            if (item.is_string()) brand = &item.get_ref<const std::string&>();
            else if (item.is_object()) brand = string_member(item, "brand");
            if (brand == nullptr) continue;
            // Brands are joined with spaces, e.g. ["Chromium", {"brand": "Microsoft Edge"}]
            // becomes "Chromium Microsoft Edge", which reads as Edge because Edge is tested first.
            if (!first) joined += ' ';
            joined += *brand;
            first = false;
        }
        // Brands that match nothing fall through to the user agent.
        if (auto b = browser_from_text(joined)) return b;
    }
    if (const std::string* agent = string_member(payload, "browserUserAgent")) return browser_from_text(*agent);
    return std::nullopt;
}

}  // namespace server
