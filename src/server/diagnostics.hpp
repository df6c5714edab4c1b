#pragma once
// Sanitising of the diagnostics an extension attaches to its status reports.
//
// Diagnostics are free-form, so they are bounded in size and nesting and stripped
// of anything that could carry a link, an identifier, a bearer string, a key or
// secret, raw page content, a screenshot or a group's identity before they are
// kept. Reader health is reduced to a fixed whitelist of keys and forms.
// All functions are pure and take no lock.
#include <cstddef>
#include <optional>
#include <string_view>

#include "kit/json.hpp"

namespace server {

// Values nested this deep (the report's own value is depth 0) are dropped.
inline constexpr std::size_t kDiagnosticsMaxDepth = 6;
inline constexpr std::size_t kDiagnosticsMaxArrayItems = 20;
inline constexpr std::size_t kDiagnosticsMaxObjectEntries = 80;
inline constexpr std::size_t kDiagnosticsMaxKeyBytes = 80;
inline constexpr std::size_t kDiagnosticsMaxTextChars = 180;
inline constexpr std::size_t kSelectorSampleLimit = 10;
inline constexpr std::size_t kDomFingerprintSampleLimit = 5;

// The trimmed text cut to 180 characters, or "redacted" when it holds a link
// scheme, the Facebook domain, "fbid" or "bearer ". Always a JSON string.
kit::json::Ordered sanitize_diagnostics_string(std::string_view text);

// A non-negative JSON number as it is, or a text of an optional "+" and digits
// (trimmed, fitting 64 unsigned bits) as an integer; nothing otherwise.
std::optional<kit::json::Ordered> sanitize_reader_health_number(const kit::json::Ordered& value);

// Any JSON value bounded and stripped (depth, item and entry caps, forbidden
// key fragments, sanitised texts); null when nothing is left.
kit::json::Ordered sanitize_diagnostics_value(const kit::json::Ordered& value, std::size_t depth);

// The whitelisted reader-health keys that survive, in input order; an empty
// object when none does (callers then leave reader health out). A value that is
// not an object gives an empty object.
kit::json::Ordered filter_reader_health(const kit::json::Ordered& reader_health);

// Sample lists of reader health: the kept sample objects among the first 10
// (selectorSummary) or 5 (domFingerprint) items; not an array gives an empty list.
kit::json::Ordered filter_selector_samples(const kit::json::Ordered& samples);
kit::json::Ordered filter_dom_fingerprint_samples(const kit::json::Ordered& samples);

}  // namespace server
