/*
 * Turns the recentMatches array of one report into a SourceHistoryIngestBatch. Each match object
 * becomes an item of trimmed, length-bounded fields, an observation time and a size-limited raw
 * JSON copy; items with no id, link or text are dropped. Loosely typed JSON values (integers,
 * decimal strings, RFC 3339 timestamps) are read here into unsigned numbers and milliseconds.
 * Dedupe keys and local item ids are hash_parts digests over trimmed or normalized fields. The
 * batch keeps the group id and slot it is given, so a caller may pass an empty id and fill it in
 * later.
 */
#include "source_history/ingest.hpp"

#include <array>
#include <limits>

#include "kit/hash.hpp"
#include "kit/text.hpp"
#include "platform/clock.hpp"
#include "source_history/ingest_detail.hpp"

namespace source_history {
namespace detail {
namespace {

using kit::json::Ordered;
using kit::json::Value;

// Bounds are in characters, applied through cut_chars, except kRawArrayBound, which caps how many
// array entries a raw copy keeps.
constexpr std::size_t kIdBound = 2048;
constexpr std::size_t kLinkBound = 2048;
constexpr std::size_t kTextBound = 12000;
constexpr std::size_t kKeywordBound = 240;
constexpr std::size_t kRawStringBound = 2048;
constexpr std::size_t kRawArrayBound = 100;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Only ASCII digits are accepted, so empty input, a sign or a space gives nullopt; the check
// before each v*10+d rejects overflow, so "18446744073709551615" is accepted and
// "18446744073709551616" is not.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
        if (!is_ascii_digit(c)) return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

bool is_post_intent_key(std::string_view key) { return key == "postIntent" || key == "post_intent"; }

// The same rules at every level; only the string bound of the top level depends on its key.
Value sanitize_raw(const Ordered& v, std::size_t string_bound) {
    // Strings are trimmed and cut, arrays keep their first 100 entries, and objects drop
    // postIntent and post_intent at every depth; nested values always use kRawStringBound, and
    // other values go through copy_scalar.
    if (v.is_string()) return trimmed_cut(v.get_ref<const std::string&>(), string_bound);
    if (v.is_array()) {
        Value out = Value::array();
        std::size_t n = std::min(v.size(), kRawArrayBound);
        for (std::size_t i = 0; i < n; ++i) out.push_back(sanitize_nested_raw_value(v[i]));
        return out;
    }
    if (v.is_object()) {
        Value out = Value::object();
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (is_post_intent_key(it.key())) continue;
            out[it.key()] = sanitize_nested_raw_value(it.value());
        }
        return out;
    }
    return copy_scalar(v);
}

// Only these keys of a match reach its raw copy; telegram matches keep more fields than other
// kinds.
constexpr std::array<std::string_view, 13> kTelegramRawKeys = {
    "at", "keyword", "text", "textTruncated", "textOriginalLength", "textLimit", "link",
    "ownerLink", "id", "sender", "time", "media", "mode"};
constexpr std::array<std::string_view, 7> kOtherRawKeys = {"id", "at", "keyword", "text", "link", "mode", "media"};

struct RawJson {
    std::optional<std::string> text;
    bool truncated = false;
};

RawJson raw_item_json(const Ordered& match, std::string_view kind) {
    Value out = Value::object();
    auto take = [&](std::string_view key) {
        auto it = match.find(std::string(key));
        if (it == match.end()) return;
        // Keys the match lacks are skipped; text and keyword get their own bounds at the top
        // level, and every other key gets kRawStringBound.
        std::size_t bound = key == "text" ? kTextBound : key == "keyword" ? kKeywordBound : kRawStringBound;
        out[std::string(key)] = sanitize_raw(*it, bound);
    };
    if (kind == "telegram") {
        for (auto k : kTelegramRawKeys) take(k);
    } else {
        for (auto k : kOtherRawKeys) take(k);
    }
    RawJson r;
    try {
        std::string text = kit::json::dump(out);
        // The byte cut can end partway through a JSON value, which raw_item_json_truncated marks;
        // if dump throws, the item is kept without a raw copy.
        if (text.size() > kRawJsonMaxBytes) {
            text = kit::text::cut_bytes(text, kRawJsonMaxBytes);
            r.truncated = true;
        }
        r.text = std::move(text);
    } catch (const std::exception&) {
        r.text.reset();
    }
    return r;
}

const Ordered* find_key(const Ordered& obj, std::string_view key) {
    auto it = obj.find(std::string(key));
    return it == obj.end() ? nullptr : &*it;
}

// The first key of the chain whose value yields a capped text; trimmed again after the cut.
std::optional<std::string> first_capped(const Ordered& obj, std::initializer_list<std::string_view> keys,
                                        std::size_t bound) {
    for (auto k : keys) {
        // capped_field gives nothing for null, arrays, objects and blank text, so those fall
        // through to the next key: {"id":"  ","postId":"p1"} yields "p1". The first key that does
        // give a value ends the search.
        if (auto c = capped_field(find_key(obj, k), bound)) {
            std::string t = kit::text::trim(c->text);
            if (t.empty()) return std::nullopt;
            return t;
        }
    }
    return std::nullopt;
}

// A key present with any value wins over its alternative spelling.
const Ordered* find_either(const Ordered& obj, std::string_view camel, std::string_view snake) {
    // A present camelCase key is returned whatever its value, null included, and the snake_case
    // key is then not looked at.
    if (const Ordered* v = find_key(obj, camel)) return v;
    return find_key(obj, snake);
}

}  // namespace

std::string trimmed_cut(std::string_view text, std::size_t bound) {
    // Trimming comes before the cut, so leading spaces do not use up the bound.
    return kit::text::cut_chars(kit::text::trim_view(text), bound);
}

Value copy_scalar(const Ordered& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) return v.get<double>();
    // Anything that is neither a boolean nor a number becomes null.
    return nullptr;
}

std::optional<Capped> capped_field(const Ordered* value, std::size_t bound) {
    // Scalars turn into text: booleans as "true" or "false", numbers as their JSON dump (42 gives
    // "42"); text that is blank after trimming counts as absent.
    if (!value || value->is_null() || value->is_array() || value->is_object()) return std::nullopt;
    std::string text;
    if (value->is_string()) text = value->get_ref<const std::string&>();
    else if (value->is_boolean()) text = value->get<bool>() ? "true" : "false";
    else text = kit::json::dump(*value);
    std::string_view trimmed = kit::text::trim_view(text);
    if (trimmed.empty()) return std::nullopt;
    return truncate_chars(trimmed, bound);
}

Capped truncate_chars(std::string_view text, std::size_t bound) {
    Capped c;
    c.text = kit::text::cut_chars(text, bound);
    // The cut is detected by comparing byte sizes of the input and the result.
    c.truncated = c.text.size() < text.size();
    return c;
}

std::string normalize_text(std::string_view text) { return kit::text::collapse_whitespace(text); }

std::optional<std::uint64_t> value_to_u64(const Ordered& value) {
    if (value.is_number_unsigned() || value.is_number_integer()) return kit::json::as_u64(value);
    if (!value.is_string()) return std::nullopt;
    // Strings are trimmed and may start with one '+': "+17" gives 17, while "-3", "1.5" and ""
    // give nullopt; floating-point numbers give nullopt.
    std::string_view s = kit::text::trim_view(value.get_ref<const std::string&>());
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    return parse_decimal_u64(s);
}

std::optional<std::uint64_t> value_to_ms(const Ordered& value) {
    // A numeric reading comes first; only a string that is not a plain decimal is tried as an RFC
    // 3339 timestamp.
    if (auto n = value_to_u64(value)) return n;
    if (!value.is_string()) return std::nullopt;
    return parse_rfc3339_ms(kit::text::trim_view(value.get_ref<const std::string&>()));
}

// The format is strict: a four-digit year, two-digit fields, 'T', 't' or a space before the time,
// an optional fraction with at least one digit, and a required Z, z or ±hh:mm offset, with nothing
// after it.
std::optional<std::uint64_t> parse_rfc3339_ms(std::string_view s) {
    std::size_t pos = 0;
    auto digits = [&](std::size_t n) -> std::optional<int> {
        if (pos + n > s.size()) return std::nullopt;
        int v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            char c = s[pos + i];
            if (!is_ascii_digit(c)) return std::nullopt;
            v = v * 10 + (c - '0');
        }
        pos += n;
        return v;
    };
    auto expect = [&](auto pred) {
        if (pos >= s.size() || !pred(s[pos])) return false;
        ++pos;
        return true;
    };
    auto is = [](char want) { return [want](char c) { return c == want; }; };

    auto year = digits(4);
    if (!year || !expect(is('-'))) return std::nullopt;
    auto month = digits(2);
    if (!month || !expect(is('-'))) return std::nullopt;
    auto day = digits(2);
    if (!day || !expect([](char c) { return c == 'T' || c == 't' || c == ' '; })) return std::nullopt;
    auto hour = digits(2);
    if (!hour || !expect(is(':'))) return std::nullopt;
    auto minute = digits(2);
    if (!minute || !expect(is(':'))) return std::nullopt;
    auto second = digits(2);
    if (!second) return std::nullopt;
    std::int64_t millis = 0;
    // Only the first three fraction digits count and fewer are scaled up: ".5" gives 500 and
    // ".123456" gives 123.
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        int kept = 0;
        while (pos < s.size() && is_ascii_digit(s[pos])) {
            if (kept < 3) {
                millis = millis * 10 + (s[pos] - '0');
                ++kept;
            }
            ++pos;
        }
        if (pos == start) return std::nullopt;
        while (kept < 3) {
            millis *= 10;
            ++kept;
        }
    }
    std::int64_t offset_seconds = 0;
    if (pos >= s.size()) return std::nullopt;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        auto oh = digits(2);
        if (!oh || !expect(is(':'))) return std::nullopt;
        auto om = digits(2);
        // Offsets are limited to 23 hours and 59 minutes, but no range check is made on the date
        // fields until the whole string has been read.
        if (!om || *oh > 23 || *om > 59) return std::nullopt;
        offset_seconds = sign * (*oh * 3600 + *om * 60);
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;

    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    if (*month < 1 || *month > 12) return std::nullopt;
    int dim = kDays[*month - 1] + (*month == 2 && leap ? 1 : 0);
    // A second of 60 is accepted and counted as 60 seconds, which lands on the same instant as
    // second 0 of the next minute.
    if (*day < 1 || *day > dim || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

    // Days from the civil date (proleptic Gregorian), 1970-01-01 being day 0.
    std::int64_t y = *year - (*month <= 2 ? 1 : 0);
    // January and February count as the end of the year before, so the leap day always comes last
    // and needs no special case in doy.
    std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    std::int64_t yoe = y - era * 400;
    std::int64_t m = *month;
    std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + *day - 1;
    std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    std::int64_t days = era * 146097 + doe - 719468;

    // The offset is subtracted: 10:00:00+02:00 gives the same result as 08:00:00Z.
    std::int64_t secs = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_seconds;
    std::int64_t ms = secs * 1000 + millis;
    // Times before the epoch give nullopt, because the result is unsigned.
    if (ms < 0) return std::nullopt;
    return static_cast<std::uint64_t>(ms);
}

// Deeper levels always use kRawStringBound; only the top-level text and keyword values get the
// larger bounds.
Value sanitize_nested_raw_value(const Ordered& value) { return sanitize_raw(value, kRawStringBound); }

}  // namespace detail

using kit::json::Ordered;

// The order and number of the parts are part of each digest, so callers must keep them stable.
std::string hash_parts(std::initializer_list<std::string_view> parts) { return kit::hash::digest_v1(parts); }

// The kind is trimmed, lowercased and cut to 32 characters; a blank kind, or any character outside
// a-z, 0-9, '_' and '-', gives "unknown": "Telegram " becomes "telegram", while "web app" becomes
// "unknown".
std::string normalize_source_kind(std::string_view kind) {
    std::string_view t = kit::text::trim_view(kind);
    if (t.empty()) return "unknown";
    std::string kept = kit::text::cut_chars(kit::text::ascii_lower(t), 32);
    for (char c : kept) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return "unknown";
    }
    return kept;
}

// Ids of up to 64 ASCII letters, digits, '_' or '-' are kept as they are; anything else, such as a
// URL, a longer id or a blank one, becomes "group_" plus a hash of the trimmed id, or of "unknown"
// when it is blank.
std::string partition_group_id(std::string_view group_id) {
    std::string_view t = kit::text::trim_view(group_id);
    bool safe = !t.empty() && t.size() <= 64 && t.find("://") == std::string_view::npos;
    for (char c : t) {
        if (!safe) break;
        safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    }
    if (safe) return std::string(t);
    return "group_" + hash_parts({t.empty() ? std::string_view("unknown") : t});
}

std::optional<SourceHistoryIngestItem> compact_ingest_item(const Ordered& match, std::string_view kind,
                                                           std::uint64_t default_observed_at_ms) {
    using namespace detail;
    if (!match.is_object()) return std::nullopt;

    SourceHistoryIngestItem item;
    // dedupe_link tries four keys in order, while item.link below reads only "link".
    item.source_item_id = first_capped(match, {"id", "postId", "messageId", "sourceItemId", "itemId"}, kIdBound);
    item.dedupe_link = first_capped(match, {"link", "url", "href", "permalink"}, kLinkBound);

    if (auto t = capped_field(find_key(match, "text"), kTextBound)) {
        item.text = std::move(t->text);
        item.text_truncated = t->truncated;
    }
    // The text counts as cut when the cut happened here, when the flag is boolean true, or
    // otherwise when the reported original length exceeds the kept characters: 500 reported
    // against 300 kept gives true.
    bool reported_cut = false;
    const Ordered* flag = find_either(match, "textTruncated", "text_truncated");
    if (flag && flag->is_boolean() && flag->get<bool>()) {
        reported_cut = true;
    } else if (const Ordered* len = find_either(match, "textOriginalLength", "text_original_length")) {
        if (auto n = value_to_u64(*len)) {
            std::size_t kept = item.text ? kit::text::char_count(*item.text) : 0;
            reported_cut = *n > kept;
        }
    }
    item.text_truncated = item.text_truncated || reported_cut;

    // An item needs an id, a dedupe link or text; anything else is dropped and skipped by
    // from_recent_matches.
    if (!item.source_item_id && !item.dedupe_link && !item.text) return std::nullopt;

    if (auto l = capped_field(find_key(match, "link"), kLinkBound)) {
        item.link = std::move(l->text);
        item.link_truncated = l->truncated;
    }
    if (auto k = capped_field(find_key(match, "keyword"), kKeywordBound)) {
        item.matched_keyword = std::move(k->text);
        item.matched_keyword_truncated = k->truncated;
    }

    std::optional<std::uint64_t> observed;
    // observed_at_ms is tried before at; a missing or unreadable value falls through to the next
    // key, and in the end to the batch's time.
    if (const Ordered* v = find_key(match, "observed_at_ms")) observed = value_to_ms(*v);
    if (!observed) {
        if (const Ordered* v = find_key(match, "at")) observed = value_to_ms(*v);
    }
    item.observed_at_ms = observed.value_or(default_observed_at_ms);

    RawJson raw = raw_item_json(match, kind);
    item.raw_item_json = std::move(raw.text);
    item.raw_item_json_truncated = raw.truncated;
    return item;
}

std::optional<DedupeKey> dedupe_for_item(std::string_view source_kind, std::string_view group_id,
                                         const SourceHistoryIngestItem& item) {
    // Priority is id, then link, then text. The id and link hashes leave out kind and group, so
    // the same id from another group gets the same key; text that is empty after whitespace
    // collapse gives no key.
    if (item.source_item_id) {
        return DedupeKey{"source_item_id", hash_parts({kit::text::trim_view(*item.source_item_id)})};
    }
    if (item.dedupe_link) return DedupeKey{"link", hash_parts({kit::text::trim_view(*item.dedupe_link)})};
    if (item.text) {
        std::string normalized = detail::normalize_text(*item.text);
        if (!normalized.empty()) {
            // The empty fourth part is part of every stored fingerprint.
            return DedupeKey{"text_fingerprint", hash_parts({source_kind, group_id, normalized, ""})};
        }
    }
    return std::nullopt;
}

std::string local_source_item_id(std::string_view source_kind, std::string_view group_id,
                                 std::string_view dedupe_method, std::string_view dedupe_key) {
    // The same four inputs always give the same id, so the same item seen again gets the same
    // local id.
    return "local_source_item_" + hash_parts({source_kind, group_id, dedupe_method, dedupe_key});
}

std::optional<SourceHistoryIngestBatch> SourceHistoryIngestBatch::from_recent_matches(
    std::string_view source_kind, std::string_view group_id, std::optional<std::uint8_t> slot,
    const Ordered& recent_matches) {
    // Anything other than an array gives no batch.
    if (!recent_matches.is_array()) return std::nullopt;
    SourceHistoryIngestBatch batch;
    batch.source_kind = normalize_source_kind(source_kind);
    batch.observed_at_ms = platform::now_ms();
    // The cap counts entries before any are dropped, so a batch can end up with fewer than
    // kMaxBatchItems items even when more entries exist.
    std::size_t n = std::min(recent_matches.size(), kMaxBatchItems);
    for (std::size_t i = 0; i < n; ++i) {
        if (auto item = compact_ingest_item(recent_matches[i], batch.source_kind, batch.observed_at_ms)) {
            batch.items.push_back(std::move(*item));
        }
    }
    // A batch whose items were all dropped is not returned, so callers never see an empty one.
    if (batch.items.empty()) return std::nullopt;
    batch.group_id = std::string(group_id);
    batch.slot = slot;
    return batch;
}

}  // namespace source_history
