/*
 * Builds candidate review keys for captured match objects and normalises the review text and the
 * provider's answers. A key is the source-and-group prefix followed by either "id:" and the
 * sanitised first usable id value, or "text:" and the SHA-256 hex of the normalised text. The id
 * wins when both are present. The template helpers serve both JSON types with one body, and the
 * public overloads only forward to them.
 */
#include "state/review_keys.hpp"

#include "kit/hash.hpp"
#include "kit/text.hpp"

namespace state {

std::string stable_hash(std::string_view bytes) { return kit::hash::sha256_hex(bytes); }

std::string normalized_ai_review_text(std::string_view text) {
    // Valid input skips the conversion. Invalid input is repaired first, so the whitespace
    // collapse and the character cut work on valid UTF-8.
    std::string valid = kit::text::is_valid_utf8(text) ? std::string(text) : kit::text::to_valid_utf8(text);
    return kit::text::cut_chars(kit::text::collapse_whitespace(valid), kReviewTextMaxChars);
}

namespace {

// Keys are tried in the span's order, and the first one that yields text wins. A null, array,
// object or blank string is passed over. Example: {"id":" ","itemId":7} gives "7".
template <typename Json>
std::optional<std::string> item_string(const Json& match, std::span<const std::string_view> keys) {
    if (!match.is_object()) return std::nullopt;
    for (std::string_view key : keys) {
        auto it = match.find(key);
        if (it == match.end()) continue;
        const auto& v = *it;
        if (v.is_boolean()) return std::string(v.template get<bool>() ? "true" : "false");
        if (v.is_number()) return kit::json::dump(v);
        if (v.is_string()) {
            const auto& s = v.template get_ref<const std::string&>();
            std::string trimmed = kit::text::trim(s);
            if (!trimmed.empty()) return trimmed;
        }
    }
    return std::nullopt;
}

template <typename Json>
std::optional<std::string> key_for_match(std::string_view group_id, const config::GroupSource& source,
                                         const Json& match) {
    // Because of sanitising, different ids can share a key: "a/b" and "a b" both become "a_b".
    if (auto id = item_string(match, kMatchIdKeys)) {
        return candidate_review_key_prefix(source, group_id) + "id:" + sanitize_candidate_key_part(*id);
    }
    if (auto text = item_string(match, kMatchTextKeys)) {
        std::string normalized = normalized_ai_review_text(*text);
        // If the chosen text normalises to nothing, no key is made; later text keys are not tried.
        if (!normalized.empty()) {
            return candidate_review_key_prefix(source, group_id) + "text:" + stable_hash(normalized);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> match_item_string(const kit::json::Ordered& match,
                                             std::span<const std::string_view> keys) {
    return item_string(match, keys);
}
std::optional<std::string> match_item_string(const kit::json::Value& match, std::span<const std::string_view> keys) {
    return item_string(match, keys);
}

std::string cap_ai_review_reason(std::string_view reason) {
    return kit::text::cut_chars(kit::text::trim(reason), kReviewReasonMaxChars);
}

std::optional<std::string> normalize_candidate_review_decision(std::string_view decision) {
    // Example: " Maybe " becomes "maybe", while "MAYBE!" matches no known word and gives nothing.
    std::string word = kit::text::ascii_lower(kit::text::trim(decision));
    for (std::string_view known : {"strong", "maybe", "weak", "reject"}) {
        if (word == known) return std::string(known);
    }
    return std::nullopt;
}

std::string sanitize_candidate_key_part(std::string_view text) {
    // The cut counts characters and happens before replacing. Each replaced character, even a
    // multi-byte one, becomes a single "_", so "é1" gives "_1".
    std::string cut = kit::text::cut_chars(kit::text::trim(text), kReviewKeyPartMaxChars);
    std::string out;
    out.reserve(cut.size());
    std::size_t i = 0;
    while (i < cut.size()) {
        std::size_t start = i;
        // decode_at moves i past one character, so the bytes from start to i are that character.
        char32_t cp = kit::text::decode_at(cut, i);
        bool keep = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '-' ||
                    cp == '.' || cp == '_';
        if (keep) out.append(cut, start, i - start);
        else out += '_';
    }
    return out;
}

// Example: group id "my group" gives "<source word>:my_group:". The sanitised group part holds no
// ':', which CandidateReviewRecords::changed counts on to find the end of the group part.
std::string candidate_review_key_prefix(const config::GroupSource& source, std::string_view group_id) {
    std::string prefix(source.storage_text());
    prefix += ':';
    prefix += sanitize_candidate_key_part(group_id);
    prefix += ':';
    return prefix;
}

std::optional<std::string> candidate_review_key_for_match(std::string_view group_id,
                                                          const config::GroupSource& source,
                                                          const kit::json::Ordered& match) {
    return key_for_match(group_id, source, match);
}
std::optional<std::string> candidate_review_key_for_match(std::string_view group_id,
                                                          const config::GroupSource& source,
                                                          const kit::json::Value& match) {
    return key_for_match(group_id, source, match);
}

}  // namespace state
