/*
 * Holds the checks the answer readers share: the goal length rule, error messages of bounded
 * length, parsing a model answer into a size-limited JSON object, and the wording of unknown-key
 * and wrong-type errors. parse_answer_object runs first; the field helpers then judge the parsed
 * object member by member.
 */
#include "ai/job_answer.hpp"

#include <algorithm>

#include "ai/provider_call.hpp"
#include "kit/text.hpp"

namespace ai {

using kit::json::Ordered;

std::expected<std::string, std::string> checked_goal(std::string_view goal) {
    std::string trimmed = kit::text::trim(goal);
    // Lengths are bytes of the trimmed text, so three ASCII letters fail while a single four-byte
    // character passes.
    if (trimmed.size() < kMinGoalBytes) return std::unexpected(std::string("Describe what you want to find."));
    if (trimmed.size() > kMaxGoalBytes) return std::unexpected(std::string("Search request is too long."));
    return trimmed;
}

std::string answer_failure(std::string_view prefix, std::string_view reason) {
    return std::string(prefix) + kit::text::cut_chars(reason, kMaxErrorDetailChars);
}

std::expected<Ordered, std::string> parse_answer_object(std::string_view answer, std::string_view invalid_json_prefix,
                                                        std::string_view too_large) {
    auto cut = extract_json_object(answer);
    if (!cut) return std::unexpected(cut.error());
    auto parsed = kit::json::parse(*cut);
    if (!parsed) {
        constexpr std::string_view kKitPrefix = "invalid JSON: ";
        std::string_view reason = parsed.error();
        // The parser's own prefix is dropped so the caller's prefix replaces it rather than
        // doubling up.
        if (reason.starts_with(kKitPrefix)) reason.remove_prefix(kKitPrefix.size());
        return std::unexpected(answer_failure(invalid_json_prefix, reason));
    }
    // The limit is measured on the compact re-dump, so white space in the model's text does not
    // count toward kMaxDraftJsonBytes.
    if (kit::json::dump(parsed->value).size() > kMaxDraftJsonBytes) return std::unexpected(std::string(too_large));
    return std::move(parsed->value);
}

std::optional<std::string> unknown_field(const Ordered& object, std::initializer_list<std::string_view> members) {
    return unknown_field(object, std::span<const std::string_view>(members.begin(), members.size()));
}

std::optional<std::string> unknown_field(const Ordered& object, std::span<const std::string_view> members) {
    // Only the first unknown key is reported, in the object's iteration order; the expected list
    // is built only once one is found.
    for (const auto& [key, value] : object.items()) {
        if (std::find(members.begin(), members.end(), key) != members.end()) continue;
        std::string expected;
        // Produces "`a`, `b`, `c`" in the order the members were given.
        for (std::string_view m : members) expected += (expected.empty() ? "`" : ", `") + std::string(m) + "`";
        return "unknown field `" + key + "`, expected one of " + expected;
    }
    return std::nullopt;
}

std::string invalid_field(std::string_view field, const Ordered& found, std::string_view expected) {
    return "`" + std::string(field) + "`: invalid type: " + kit::json::describe(found) + ", expected " +
           std::string(expected);
}

std::expected<std::vector<std::string>, std::string> string_list_field(const Ordered& list, std::string_view field) {
    if (!list.is_array()) return std::unexpected(invalid_field(field, list, "a sequence of strings"));
    std::vector<std::string> out;
    for (const Ordered& item : list) {
        // The first non-string element fails the whole list, and the error names the list's field
        // rather than the element's index.
        if (!item.is_string()) return std::unexpected(invalid_field(field, item, "a string"));
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace ai
