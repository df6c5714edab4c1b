/*
 * Implements `RecordReader`'s non-template reads over an object or a positional array. The
 * constructor decides the form once and marks a refused record, after which `find` answers
 * nothing. Each read then goes through `find`, or through `require`, which adds a "missing field"
 * failure. Each failure passes through `fail`, which keeps only the first message. Required reads
 * stop at `require` once a failure is held, and optional reads check `error_` themselves before
 * looking, so after the first failure every read answers its default.
 */
#include "ai/record_reader.hpp"

#include <algorithm>

namespace ai {

using kit::json::Ordered;

// Objects are accepted whatever keys they hold. Array length is checked against both bounds.
// Example: with eight members and a minimum of 4, an array of 9 and an array of 3 both fail with
// "expected struct X with 8 elements".
RecordReader::RecordReader(const Ordered& value, std::string_view record, std::vector<std::string_view> members,
                           std::size_t min_members)
    : value_(value), members_(std::move(members)) {
    if (value.is_object()) return;
    if (value.is_array()) {
        if (value.size() < min_members || value.size() > members_.size()) {
            refused_ = true;
            fail("invalid length " + std::to_string(value.size()) + ", expected struct " + std::string(record) +
                 " with " + std::to_string(members_.size()) + " elements");
        }
        return;
    }
    // Anything that is neither an object nor an array is refused, null included.
    refused_ = true;
    fail("invalid type: " + kit::json::describe(value) + ", expected struct " + std::string(record));
}

void RecordReader::fail(std::string message) {
    if (!error_) error_ = std::move(message);
}

// In the array form a member's position in `members_` is its index. A name absent from `members_`
// gives an index equal to `members_.size()`, which is never below the array's size because longer
// arrays were refused, so such a name finds nothing.
const Ordered* RecordReader::find(std::string_view member) const {
    if (refused_) return nullptr;
    if (value_.is_object()) {
        auto it = value_.find(std::string(member));
        return it == value_.end() ? nullptr : &*it;
    }
    auto pos = std::find(members_.begin(), members_.end(), member);
    const auto index = static_cast<std::size_t>(pos - members_.begin());
    return index < value_.size() ? &value_[index] : nullptr;
}

const Ordered* RecordReader::require(std::string_view member) {
    if (error_) return nullptr;
    const Ordered* v = find(member);
    if (!v) fail("missing field `" + std::string(member) + "`");
    return v;
}

void RecordReader::wrong_type(const Ordered& v, std::string_view expected) {
    fail("invalid type: " + kit::json::describe(v) + ", expected " + std::string(expected));
}

// An empty string is returned on any failure, so callers must check `error()` instead of the
// value.
std::string RecordReader::text(std::string_view member) {
    const Ordered* v = require(member);
    if (!v) return {};
    if (!v->is_string()) {
        wrong_type(*v, "a string");
        return {};
    }
    return v->get<std::string>();
}

std::optional<std::string> RecordReader::optional_text(std::string_view member) {
    const Ordered* v = error_ ? nullptr : find(member);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) {
        wrong_type(*v, "a string");
        return std::nullopt;
    }
    return v->get<std::string>();
}

// Unlike `wrong_type`, this message names the member but does not describe the value, so a
// non-string secret is never echoed.
std::optional<std::string> RecordReader::optional_secret_text(std::string_view member) {
    const Ordered* v = error_ ? nullptr : find(member);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) {
        fail("invalid type for `" + std::string(member) + "`, expected a string");
        return std::nullopt;
    }
    return v->get<std::string>();
}

bool RecordReader::boolean(std::string_view member) {
    const Ordered* v = require(member);
    if (!v) return false;
    if (!v->is_boolean()) {
        wrong_type(*v, "a boolean");
        return false;
    }
    return v->get<bool>();
}

// Presence is checked first, so only a missing member takes the fallback. A present null goes on
// to `boolean` and fails as a wrong type.
bool RecordReader::boolean_or(std::string_view member, bool fallback) {
    if (error_) return fallback;
    if (!find(member)) return fallback;
    return boolean(member);
}

// The value must be a JSON integer before its size is looked at. When `as_u64` yields nothing or
// the value exceeds `max`, the failure is "invalid value". Example: `unsigned_int<std::uint32_t>`
// given 4294967296 fails with "expected an unsigned integer of 32 bits".
std::optional<std::uint64_t> RecordReader::integer(std::string_view member, std::uint64_t max,
                                                   std::string_view expected) {
    const Ordered* v = require(member);
    if (!v) return std::nullopt;
    if (!v->is_number_integer()) {
        wrong_type(*v, expected);
        return std::nullopt;
    }
    auto u = kit::json::as_u64(*v);
    if (!u || *u > max) {
        fail("invalid value: " + kit::json::describe(*v) + ", expected " + std::string(expected));
        return std::nullopt;
    }
    return u;
}

// One non-string item records a failure and makes the whole result empty, never a partial list.
std::vector<std::string> RecordReader::text_list_or_empty(std::string_view member) {
    const Ordered* v = error_ ? nullptr : find(member);
    std::vector<std::string> out;
    if (!v) return out;
    if (!v->is_array()) {
        wrong_type(*v, "a sequence");
        return out;
    }
    for (const auto& item : *v) {
        if (!item.is_string()) {
            wrong_type(item, "a string");
            return {};
        }
        out.push_back(item.get<std::string>());
    }
    return out;
}

// With names "builtin" and "server", `expected` reads "one of `builtin`, `server`". In the one-key
// form, {"server": null} gives "server", while a one-key object whose value is not null fails as a
// wrong type. The name comparison is exact and case-sensitive.
std::optional<std::string> RecordReader::enumeration_name(std::string_view member,
                                                          const std::vector<std::string_view>& names,
                                                          bool one_key_form) {
    const Ordered* v = require(member);
    if (!v) return std::nullopt;
    std::string expected = "one of";
    for (std::size_t i = 0; i < names.size(); ++i) expected += (i ? ", `" : " `") + std::string(names[i]) + "`";
    const std::string* name = nullptr;
    if (v->is_string()) {
        name = &v->get_ref<const std::string&>();
    } else if (one_key_form && v->is_object() && v->size() == 1 && v->begin().value().is_null()) {
        name = &v->begin().key();
    } else {
        wrong_type(*v, expected);
        return std::nullopt;
    }
    if (std::find(names.begin(), names.end(), *name) == names.end()) {
        fail("unknown variant `" + *name + "`, expected " + expected);
        return std::nullopt;
    }
    return *name;
}

}  // namespace ai
