#pragma once
// Reading AI records from a JSON value parsed beforehand: desktop command
// arguments and parsed model answers.
//
// A record is either an object, whose members are found by key (keys that are
// no member are skipped, whatever their value), or an array of its members in
// declaration order, where trailing members that have a default may be left
// off. Anything else is refused. A repeated key cannot be seen in a parsed
// value; a caller that reads from text and must refuse repeats checks
// `kit::json::Document::duplicate_keys_under` first.
//
// The reader keeps the first failure; reads after it answer defaults and record
// nothing. Read the members in declaration order, then look at `error()`:
//
//     ai::RecordReader r(value, "SaveAiProviderInput", {"id", "kind", ...}, 4);
//     in.id = r.optional_text("id");
//     in.label = r.text("label");
//     if (r.error()) return std::unexpected(*r.error());
//
// Failures are worded as the settings reader words them: "missing field `kind`",
// "invalid type: integer `3`, expected a string", "unknown variant `x`, expected
// one of `a`, `b`", "invalid length 9, expected struct X with 8 elements".
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "kit/json.hpp"

namespace ai {

class RecordReader {
public:
    // `members`: every member in declaration order. `min_members`: how many
    // leading members an array form must hold (those without a default).
    RecordReader(const kit::json::Ordered& value, std::string_view record, std::vector<std::string_view> members,
                 std::size_t min_members);

    const std::optional<std::string>& error() const { return error_; }
    bool ok() const { return !error_; }
    // Records a failure of the caller's own (kept only when none came before).
    void fail(std::string message);

    // The member's value; nullptr when absent (a missing key, or beyond the end
    // of the array form) or when the record itself was refused.
    const kit::json::Ordered* find(std::string_view member) const;

    // A string; required.
    std::string text(std::string_view member);
    // A string; a missing member and null both read as none.
    std::optional<std::string> optional_text(std::string_view member);
    // As optional_text, for members that may hold a secret: a refusal never
    // repeats the value.
    std::optional<std::string> optional_secret_text(std::string_view member);
    // true or false; required.
    bool boolean(std::string_view member);
    // true or false; a missing member reads as `fallback` (null is refused).
    bool boolean_or(std::string_view member, bool fallback);
    // A JSON integer from 0 to the largest value of UInt; required.
    template <typename UInt>
    UInt unsigned_int(std::string_view member);
    // An array of strings; a missing member reads as empty.
    std::vector<std::string> text_list_or_empty(std::string_view member);

    // A member that is a record of its own, read by `read` (a parsed value in,
    // std::expected<T, std::string> out, whose sentence becomes the failure).
    // Required: a missing member fails.
    template <typename Read>
    auto record(std::string_view member, Read&& read);
    // As record, but a missing member and null read as none.
    template <typename Read>
    auto optional_record(std::string_view member, Read&& read);

    // One of `names`, exactly and in the same case; with `one_key_form` also an
    // object with exactly one key that is one of `names` and whose value is null.
    // Required.
    template <typename E>
    E enumeration(std::string_view member, std::initializer_list<std::pair<std::string_view, E>> names,
                  bool one_key_form = false);

private:
    // The member, or a recorded "missing field" failure.
    const kit::json::Ordered* require(std::string_view member);
    void wrong_type(const kit::json::Ordered& v, std::string_view expected);
    std::optional<std::uint64_t> integer(std::string_view member, std::uint64_t max, std::string_view expected);
    std::optional<std::string> enumeration_name(std::string_view member, const std::vector<std::string_view>& names,
                                                bool one_key_form);

    const kit::json::Ordered& value_;
    std::vector<std::string_view> members_;
    bool refused_ = false;
    std::optional<std::string> error_;
};

template <typename UInt>
UInt RecordReader::unsigned_int(std::string_view member) {
    constexpr std::uint64_t max = std::numeric_limits<UInt>::max();
    const std::string expected = "an unsigned integer of " + std::to_string(sizeof(UInt) * 8) + " bits";
    return static_cast<UInt>(integer(member, max, expected).value_or(0));
}

template <typename Read>
auto RecordReader::record(std::string_view member, Read&& read) {
    using T = typename std::invoke_result_t<Read&, const kit::json::Ordered&>::value_type;
    const kit::json::Ordered* v = require(member);
    if (!v) return T{};
    auto value = read(*v);
    if (!value) {
        fail(std::move(value.error()));
        return T{};
    }
    return T(std::move(*value));
}

template <typename Read>
auto RecordReader::optional_record(std::string_view member, Read&& read) {
    using T = typename std::invoke_result_t<Read&, const kit::json::Ordered&>::value_type;
    const kit::json::Ordered* v = error_ ? nullptr : find(member);
    if (!v || v->is_null()) return std::optional<T>();
    auto value = read(*v);
    if (!value) {
        fail(std::move(value.error()));
        return std::optional<T>();
    }
    return std::optional<T>(std::move(*value));
}

template <typename E>
E RecordReader::enumeration(std::string_view member, std::initializer_list<std::pair<std::string_view, E>> names,
                            bool one_key_form) {
    std::vector<std::string_view> spelt;
    for (const auto& [name, value] : names) spelt.push_back(name);
    const std::optional<std::string> found = enumeration_name(member, spelt, one_key_form);
    if (found)
        for (const auto& [name, value] : names)
            if (name == *found) return value;
    return names.begin()->second;
}

}  // namespace ai
