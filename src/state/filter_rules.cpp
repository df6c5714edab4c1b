/*
 * Reads the filter profile JSON that a "set_filter_profile" command carries, turning loosely typed
 * members into term lists, price texts and a lookback, and validates a whole profile text.
 * Anonymous helpers find members, split texts into terms and read lookback numbers. The public
 * readers build on them, and validate_filter_profile_value chains them in a fixed order, returning
 * the first failing sentence. The readers pass over a wrongly typed member and try the next key,
 * while validation uses first_present, so only the first key present is checked, whatever its
 * type.
 */
#include "state/filter_rules.hpp"

#include "kit/number.hpp"
#include "kit/text.hpp"

namespace state {
namespace {

using kit::json::Ordered;

// Returned by parse_price_bound for any non-empty text that is not an optional "+" and digits
// fitting 64 bits.
constexpr std::string_view kPriceError = "Price filter must be a whole number.";

// Gives null both for a non-object and for an absent key, so callers can try alternative keys
// without checking types first.
const Ordered* find_member(const Ordered& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

// The member of the first key that is present at all (whatever its type).
const Ordered* first_present(const Ordered& object, std::span<const std::string_view> keys) {
    for (std::string_view key : keys) {
        if (const Ordered* m = find_member(object, key)) return m;
    }
    return nullptr;
}

// Appends the terms of `text` to `out` until `out` holds `max_terms`.
void append_terms(std::string_view text, std::vector<std::string>& out, std::size_t max_terms) {
    // The repaired copy must outlive the loop because `text` is re-pointed into it, so it is
    // declared outside the if.
    std::string valid;
    if (!kit::text::is_valid_utf8(text)) {
        valid = kit::text::to_valid_utf8(text);
        text = valid;
    }
    std::size_t start = 0;
    // The `<=` lets a trailing separator yield a last empty piece, which is then dropped: "a,b,"
    // gives pieces "a", "b" and "" and so ["a","b"]. Scanning stops as soon as `out` is full, and
    // start = end + 1 passes the end after the last piece, ending the loop.
    while (start <= text.size() && out.size() < max_terms) {
        std::size_t end = text.find_first_of(",\n;", start);
        if (end == std::string_view::npos) end = text.size();
        // Example: " Red ;null; blue " gives "Red" and "blue"; "null" is dropped only when it is
        // the whole trimmed piece.
        const std::string_view piece = kit::text::trim_view(text.substr(start, end - start));
        if (!piece.empty() && !kit::text::iequals_ascii(piece, "null") &&
            !kit::text::iequals_ascii(piece, "undefined")) {
            out.push_back(kit::text::cut_chars(piece, kMaxFilterTermChars));
        }
        start = end + 1;
    }
}

// A number is read by kit::json::as_u64, a text by parse_plus_decimal_u64; null, booleans, arrays
// and objects give nothing, so source_detail_lookback_ms then tries the other key.
std::optional<std::uint64_t> lookback_member(const Ordered* member) {
    if (member == nullptr) return std::nullopt;
    if (member->is_number()) return kit::json::as_u64(*member);
    if (member->is_string()) return kit::number::parse_plus_decimal_u64(member->get_ref<const std::string&>());
    return std::nullopt;
}

// Counts the array terms of a member for validation (up to one past the cap).
bool too_many_array_terms(const Ordered* member) {
    // Collecting at most 201 terms is enough to tell whether there are more than 200: with 250
    // one-term strings the reading stops at 201 and reports too many.
    return member != nullptr && member->is_array() &&
           term_list_from_array(*member, kMaxFilterTerms + 1).size() > kMaxFilterTerms;
}

}  // namespace

std::vector<std::string> term_list_from_text(std::string_view text) {
    std::vector<std::string> out;
    append_terms(text, out, kMaxFilterTerms);
    return out;
}

std::vector<std::string> term_list_from_array(const Ordered& array, std::size_t max_terms) {
    std::vector<std::string> out;
    if (!array.is_array()) return out;
    for (const Ordered& element : array) {
        // Checked before each element as well, so once `max_terms` is reached no further element
        // text is split.
        if (out.size() >= max_terms) break;
        // Numbers, nulls and nested arrays are skipped and add no terms.
        if (!element.is_string()) continue;
        // Each element on its own keeps at most 200 terms before the join.
        std::vector<std::string> terms = term_list_from_text(element.get_ref<const std::string&>());
        for (auto& term : terms) {
            if (out.size() >= max_terms) break;
            out.push_back(std::move(term));
        }
    }
    return out;
}

std::optional<std::vector<std::string>> source_detail_terms(const Ordered& profile,
                                                            std::span<const std::string_view> keys) {
    // Unlike first_present, a member of the wrong type does not stop the search; the next key is
    // tried.
    for (std::string_view key : keys) {
        const Ordered* m = find_member(profile, key);
        if (m == nullptr) continue;
        // An empty array gives an empty list rather than nothing, so apply_profile still replaces
        // the earlier terms with it.
        if (m->is_array()) return term_list_from_array(*m, kMaxFilterTerms);
        if (m->is_string()) return term_list_from_text(m->get_ref<const std::string&>());
    }
    return std::nullopt;
}

std::string source_detail_price(const Ordered& profile, std::string_view key, std::string_view alternative_key) {
    const Ordered* m = find_member(profile, key);
    // The alternative key is read only when the first is absent altogether; a present "priceMin"
    // of type bool gives empty text even if "price_min" holds a number.
    if (m == nullptr) m = find_member(profile, alternative_key);
    if (m == nullptr) return {};
    std::string text;
    if (m->is_number()) {
        // A number keeps its JSON form, so 12.5 becomes "12.5" and -3 becomes "-3", both of which
        // parse_price_bound later rejects.
        text = kit::json::dump(*m);
    } else if (m->is_string()) {
        text = kit::text::trim(kit::text::to_valid_utf8(m->get_ref<const std::string&>()));
    }
    return kit::text::cut_chars(text, kMaxPriceTextChars);
}

std::expected<std::optional<std::uint64_t>, std::string> parse_price_bound(std::string_view text) {
    const std::string valid = kit::text::to_valid_utf8(text);
    const std::string_view trimmed = kit::text::trim_view(valid);
    // The outer value is success; the empty inner optional means no bound, which is distinct from
    // the error case.
    if (trimmed.empty()) return std::optional<std::uint64_t>{};
    if (auto bound = kit::number::parse_plus_decimal_u64(trimmed)) return std::optional<std::uint64_t>{*bound};
    return std::unexpected(std::string(kPriceError));
}

std::optional<std::uint64_t> source_detail_lookback_ms(const Ordered& profile) {
    // The fallback is also taken when "lookbackMs" is present but unreadable, for instance "-5" or
    // true.
    if (auto v = lookback_member(find_member(profile, "lookbackMs"))) return v;
    return lookback_member(find_member(profile, "lookback_ms"));
}

std::expected<void, std::string> validate_filter_profile_value(std::string_view profile_text) {
    // Checked on the raw bytes before parsing, so an oversized text is refused without being
    // parsed.
    if (profile_text.size() > kMaxFilterProfileBytes) return std::unexpected(std::string("Filter profile is too large."));
    auto parsed = kit::json::parse(profile_text);
    if (!parsed) return std::unexpected(std::string("Filter profile must be valid JSON."));
    const Ordered& profile = parsed->value;
    if (!profile.is_object()) return std::unexpected(std::string("Filter profile must be an object."));

    // Here a present key is used whatever its type; only an absent one falls through.
    if (too_many_array_terms(first_present(profile, kKeywordKeys)))
        return std::unexpected(std::string("Use 200 search terms or fewer."));
    if (too_many_array_terms(first_present(profile, kNegativeKeywordKeys)))
        return std::unexpected(std::string("Use 200 excluded words or fewer."));

    static constexpr std::string_view kMatchModeKeys[] = {"matchMode", "match_mode"};
    // A non-text mode passes, and the comparison is exact and untrimmed: " any" or "ANY" fails
    // here.
    if (const Ordered* mode = first_present(profile, kMatchModeKeys); mode != nullptr && mode->is_string()) {
        const std::string& m = mode->get_ref<const std::string&>();
        if (m != "any" && m != "all") return std::unexpected(std::string("Match mode must be any or all."));
    }

    // A minimum error is reported before a maximum error. The bounds are compared only when both
    // are present: "50" and "20" fail, while "50" with an empty maximum passes.
    auto min = parse_price_bound(source_detail_price(profile, "priceMin", "price_min"));
    if (!min) return std::unexpected(min.error());
    auto max = parse_price_bound(source_detail_price(profile, "priceMax", "price_max"));
    if (!max) return std::unexpected(max.error());
    if (*min && *max && **min > **max) return std::unexpected(std::string("Min price cannot be greater than max price."));

    // Exactly 86,400,000 ms is allowed; an unreadable lookback is not an error here.
    if (auto lookback = source_detail_lookback_ms(profile); lookback && *lookback > kMaxLookbackMs)
        return std::unexpected(std::string("History lookback must be 24 hours or less."));
    return {};
}

}  // namespace state
