/*
 * Strips the extension's diagnostic reports down to what may be kept. sanitize_diagnostics_value
 * walks any JSON under caps on depth, array items and object entries, drops keys containing a
 * forbidden fragment and replaces strings that contain a link or token marker.
 * filter_reader_health keeps only whitelisted keys, each with an expected kind, and filters its
 * two sample arrays through filter_samples with their own whitelists. Strings on both paths go
 * through sanitize_diagnostics_string; whitelisted numbers go through
 * sanitize_reader_health_number, which also accepts decimal strings.
 */
#include "server/diagnostics.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "kit/number.hpp"
#include "kit/text.hpp"

namespace server {
namespace {

using kit::json::Ordered;

constexpr std::array<std::string_view, 5> kRedactionMarkers = {
    "http://", "https://", "facebook.com", "fbid", "bearer ",
};

// Matched as substrings of the lower-cased key, so a key like "lastReadableTextLength" is dropped
// from a generic object because it contains "text".
constexpr std::array<std::string_view, 15> kForbiddenKeyFragments = {
    "url",     "href", "text",       "token",     "apikey",     "api_key",  "secret",   "payload",
    "raw",     "screenshot", "groupname", "group_name", "groupurl", "group_url", "provider",
};

bool contains_any(std::string_view haystack, const auto& needles) {
    return std::any_of(needles.begin(), needles.end(),
                       [&](std::string_view n) { return haystack.find(n) != std::string_view::npos; });
}

// The two sample kinds are only for keys that hold arrays of samples; keep_scalar rejects them.
enum class Kind { Text, Number, Boolean, SelectorSamples, DomSamples };

struct WhitelistEntry {
    std::string_view key;
    Kind kind;
};

// Keys are compared exactly, case included, by linear search.
constexpr std::array<WhitelistEntry, 22> kReaderHealthKeys = {{
    {"readerState", Kind::Text},
    {"readerStrategy", Kind::Text},
    {"sourceKind", Kind::Text},
    {"observedAt", Kind::Text},
    {"extensionVersion", Kind::Text},
    {"lastDomMutationAt", Kind::Text},
    {"telegramWebVariant", Kind::Text},
    {"lastReadableMessageAt", Kind::Text},
    {"extractorFailureReason", Kind::Text},
    {"matchesSeenCount", Kind::Number},
    {"matchesSentCount", Kind::Number},
    {"messagesSeenCount", Kind::Number},
    {"readableMessageCount", Kind::Number},
    {"zeroReadableStreak", Kind::Number},
    {"messageContainerCount", Kind::Number},
    {"lastReadableTextLength", Kind::Number},
    {"extractionFailureCount", Kind::Number},
    {"connected", Kind::Boolean},
    {"sameAsLive", Kind::Boolean},
    {"readerHealthy", Kind::Boolean},
    {"selectorSummary", Kind::SelectorSamples},
    {"domFingerprint", Kind::DomSamples},
}};

constexpr std::array<WhitelistEntry, 2> kSelectorSampleKeys = {{
    {"selector", Kind::Text},
    {"count", Kind::Number},
}};

constexpr std::array<WhitelistEntry, 7> kDomSampleKeys = {{
    {"tag", Kind::Text},
    {"classHash", Kind::Text},
    {"midHash", Kind::Text},
    {"childCount", Kind::Number},
    {"textLength", Kind::Number},
    {"hasCleanTextNode", Kind::Boolean},
    {"hasMedia", Kind::Boolean},
}};

// The value a whitelisted key keeps, or nothing when its form is wrong.
std::optional<Ordered> keep_scalar(Kind kind, const Ordered& value) {
    switch (kind) {
        case Kind::Text:
            if (!value.is_string()) return std::nullopt;
            return sanitize_diagnostics_string(value.get_ref<const std::string&>());
        case Kind::Number:
            // Accepts non-negative numbers and decimal strings; see sanitize_reader_health_number.
            return sanitize_reader_health_number(value);
        case Kind::Boolean:
            if (!value.is_boolean()) return std::nullopt;
            // Only JSON booleans are kept; a string such as "true" is dropped.
            return value;
        case Kind::SelectorSamples:
        case Kind::DomSamples:
            // Sample arrays are handled by filter_reader_health before it calls here, so reaching
            // this means no value.
            break;
    }
    return std::nullopt;
}

template <std::size_t N>
Ordered filter_samples(const Ordered& samples, std::size_t limit, const std::array<WhitelistEntry, N>& keys) {
    Ordered out = Ordered::array();
    if (!samples.is_array()) return out;
    // Only the first `limit` items are looked at; non-objects among them still use up places, so
    // fewer than `limit` samples may come out.
    const std::size_t n = std::min(samples.size(), limit);
    for (std::size_t i = 0; i < n; ++i) {
        const Ordered& item = samples[i];
        if (!item.is_object()) continue;
        Ordered sample = Ordered::object();
        for (auto it = item.begin(); it != item.end(); ++it) {
            const auto entry = std::find_if(keys.begin(), keys.end(),
                                            [&](const WhitelistEntry& e) { return e.key == it.key(); });
            if (entry == keys.end()) continue;
            // Sample whitelists hold only scalar kinds, so samples never nest.
            if (auto kept = keep_scalar(entry->kind, it.value())) sample[it.key()] = std::move(*kept);
        }
        // A sample with no kept key is left out.
        if (!sample.empty()) out.push_back(std::move(sample));
    }
    return out;
}

}  // namespace

Ordered sanitize_diagnostics_string(std::string_view text) {
    std::string valid;
    // Validity is checked first so that valid text is not copied.
    if (!kit::text::is_valid_utf8(text)) {
        valid = kit::text::to_valid_utf8(text);
        text = valid;
    }
    const std::string_view trimmed = kit::text::trim_view(text);
    if (contains_any(kit::text::ascii_lower(trimmed), kRedactionMarkers)) return Ordered("redacted");
    return Ordered(kit::text::cut_chars(trimmed, kDiagnosticsMaxTextChars));
}

std::optional<Ordered> sanitize_reader_health_number(const Ordered& value) {
    // Non-negative integers are kept as they are: 5 stays, -1 is dropped.
    if (value.is_number_unsigned()) return value;
    if (value.is_number_integer()) {
        if (value.get<std::int64_t>() < 0) return std::nullopt;
        return value;
    }
    if (value.is_number_float()) {
        // -0.0 is not below zero, so it is kept as it is.
        if (value.get<double>() < 0.0) return std::nullopt;
        return value;
    }
    if (value.is_string()) {
        const std::string& raw = value.get_ref<const std::string&>();
        std::string valid = kit::text::to_valid_utf8(raw);
        const std::string_view trimmed = kit::text::trim_view(valid);
        // " +42 " trims to "+42" and becomes the unsigned number 42; "4.2" or "-1" gives nothing.
        if (auto n = kit::number::parse_plus_decimal_u64(trimmed)) return Ordered(*n);
        return std::nullopt;
    }
    return std::nullopt;
}

Ordered sanitize_diagnostics_value(const Ordered& value, std::size_t depth) {
    // Null means "drop" to the callers: arrays and objects skip null results, so values past the
    // depth cap and nulls inside containers both vanish.
    if (depth >= kDiagnosticsMaxDepth) return nullptr;
    switch (value.type()) {
        case Ordered::value_t::null:
        case Ordered::value_t::boolean:
        case Ordered::value_t::number_integer:
        case Ordered::value_t::number_unsigned:
        case Ordered::value_t::number_float:
            return value;
        case Ordered::value_t::string:
            return sanitize_diagnostics_string(value.get_ref<const std::string&>());
        case Ordered::value_t::array: {
            Ordered out = Ordered::array();
            // Arrays are cut before filtering, so dropped items are not replaced by later ones.
            const std::size_t n = std::min(value.size(), kDiagnosticsMaxArrayItems);
            for (std::size_t i = 0; i < n; ++i) {
                Ordered item = sanitize_diagnostics_value(value[i], depth + 1);
                if (!item.is_null()) out.push_back(std::move(item));
            }
            return out;
        }
        case Ordered::value_t::object: {
            // Entries are visited in ascending byte order of their keys, whatever
            // order the sender used; only the first 80 are looked at.
            using Entry = std::pair<const std::string*, const Ordered*>;
            std::vector<Entry> entries;
            entries.reserve(value.size());
            // Pointers into `value`, valid only while it is.
            for (auto it = value.begin(); it != value.end(); ++it) entries.emplace_back(&it.key(), &it.value());
            const std::size_t n = std::min(entries.size(), kDiagnosticsMaxObjectEntries);
            std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(n), entries.end(),
                              [](const Entry& a, const Entry& b) { return *a.first < *b.first; });
            Ordered out = Ordered::object();
            for (std::size_t i = 0; i < n; ++i) {
                const std::string key = kit::text::trim(kit::text::to_valid_utf8(*entries[i].first));
                // Keys that are empty after trimming or longer than kDiagnosticsMaxKeyBytes are
                // skipped.
                if (key.empty() || key.size() > kDiagnosticsMaxKeyBytes) continue;
                if (contains_any(kit::text::ascii_lower(key), kForbiddenKeyFragments)) continue;
                Ordered kept = sanitize_diagnostics_value(*entries[i].second, depth + 1);
                // Keys " a" and "a" both trim to "a"; " a" sorts first, so the value of "a"
                // overwrites it.
                if (!kept.is_null()) out[key] = std::move(kept);
            }
            return out;
        }
        case Ordered::value_t::binary:
        case Ordered::value_t::discarded:
            break;
    }
    return nullptr;
}

Ordered filter_reader_health(const Ordered& reader_health) {
    Ordered out = Ordered::object();
    // Anything but an object gives an empty object.
    if (!reader_health.is_object()) return out;
    for (auto it = reader_health.begin(); it != reader_health.end(); ++it) {
        const auto entry = std::find_if(kReaderHealthKeys.begin(), kReaderHealthKeys.end(),
                                        [&](const WhitelistEntry& e) { return e.key == it.key(); });
        if (entry == kReaderHealthKeys.end()) continue;
        switch (entry->kind) {
            case Kind::SelectorSamples:
            case Kind::DomSamples: {
                // A sample field that is not an array is dropped.
                if (!it.value().is_array()) break;
                Ordered list = entry->kind == Kind::SelectorSamples ? filter_selector_samples(it.value())
                                                                    : filter_dom_fingerprint_samples(it.value());
                // An empty filtered list is left out.
                if (!list.empty()) out[it.key()] = std::move(list);
                break;
            }
            default:
                if (auto kept = keep_scalar(entry->kind, it.value())) out[it.key()] = std::move(*kept);
                break;
        }
    }
    return out;
}

Ordered filter_selector_samples(const Ordered& samples) {
    // At most kSelectorSampleLimit samples, each with only `selector` and `count`.
    return filter_samples(samples, kSelectorSampleLimit, kSelectorSampleKeys);
}

Ordered filter_dom_fingerprint_samples(const Ordered& samples) {
    // At most kDomFingerprintSampleLimit samples, each with only the seven DOM keys.
    return filter_samples(samples, kDomFingerprintSampleLimit, kDomSampleKeys);
}

}  // namespace server
