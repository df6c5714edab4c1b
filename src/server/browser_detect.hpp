#pragma once
// Which browser an extension request comes from: its configuration name, a free
// text (user agent, brand list) or a whole report payload. Pure functions.
#include <optional>
#include <string_view>

#include "config/config.hpp"
#include "kit/json.hpp"

namespace server {

// Trimmed, ASCII lower-cased, equal to one of the five browser names; else none.
std::optional<config::Browser> parse_browser_name(std::string_view text);

// First match in the ASCII lower-cased text: "microsoft edge" or "edg/" -> edge,
// "firefox" -> firefox, "chrome" or "chromium" -> chrome; else none.
std::optional<config::Browser> browser_from_text(std::string_view text);

// From a report: `browser` when it names one of the five, else the joined
// `browserBrands` (texts, or objects' `brand` texts), else `browserUserAgent`.
std::optional<config::Browser> browser_from_payload(const kit::json::Ordered& payload);

}  // namespace server
