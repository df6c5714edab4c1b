#pragma once
// The one strict JSON kit for outside input, and the writers every module uses.
//
// Reading: nesting deeper than kMaxDepth is malformed; invalid UTF-8 is replaced
// (U+FFFD) before parsing, so no byte sequence can make the parser throw, and so
// is an escaped half of a surrogate pair ("\ud83d" alone reads as U+FFFD); objects
// that repeat a key keep the later entry and are listed in `duplicate_key_objects`
// so that readers of records can refuse them while maps simply keep the later value.
//
// Writing: `Value` keeps keys sorted (HTTP answers), `Ordered` keeps insertion
// (declaration) order (settings, snapshots, events, command results).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kit::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

inline constexpr std::size_t kMaxDepth = 128;

struct Document {
    Ordered value;
    // JSON Pointers ("" is the root) of every object in which some key occurred twice.
    std::vector<std::string> duplicate_key_objects;
    // For each of those objects, in the same order, the pointer of its first repeated member.
    std::vector<std::string> duplicate_keys;

    bool has_duplicate_keys() const { return !duplicate_key_objects.empty(); }
    // True when the object at `pointer` (exactly) repeated a key.
    bool duplicate_in(std::string_view pointer) const;
    // The repeated members at or below the value at `pointer`, as pointers relative to it
    // (so a caller that hands on a sub-value can hand on its repeats too).
    std::vector<std::string> duplicate_keys_under(std::string_view pointer) const;
};

// Parses outside text. Errors are the sentence "invalid JSON: <reason>".
std::expected<Document, std::string> parse(std::string_view text);

// The text with every unpaired surrogate escape ("\ud83d" without its low
// half, a low half alone) rewritten to "\ufffd", or nothing when it has none.
// `parse` applies it; it is public for the benchmarks.
std::optional<std::string> replace_unpaired_surrogates(std::string_view text);

// Convenience: parse and refuse any duplicated key anywhere ("invalid JSON: duplicate key").
std::expected<Ordered, std::string> parse_strict(std::string_view text);

// Lenient: the value, or nothing when the text is not acceptable JSON.
std::optional<Ordered> parse_lenient(std::string_view text);

// Compact text, no white space; invalid UTF-8 in strings is replaced, never thrown.
std::string dump(const Ordered& value);
std::string dump(const Value& value);
// Two-space indented text without a trailing newline.
std::string dump_pretty(const Ordered& value);
std::string dump_pretty(const Value& value);
// Compact text with object keys in ascending byte order at every level.
std::string dump_sorted(const Ordered& value);

// Converts between the two layouts (Ordered -> Value sorts keys).
Value to_sorted(const Ordered& value);
Ordered to_ordered(const Value& value);

// A JSON value that no longer changes, shared by all its copies, with its
// compact text written once, when it is made. Copying one costs a reference
// count, so a record holding large reported values can be copied under a lock
// and written after it by appending the text. Default: null, without allocation.
class Frozen {
public:
    Frozen() = default;
    Frozen(std::nullptr_t) {}
    Frozen(Value value);  // writes the text now

    const Value& value() const;
    // dump(value()).
    const std::string& text() const;
    bool is_null() const { return !data_; }
    // The same made value (not merely an equal one).
    bool same_as(const Frozen& other) const { return data_ == other.data_; }
    bool operator==(const Frozen& other) const { return same_as(other) || value() == other.value(); }

private:
    struct Data {
        Value value;
        std::string text;
    };
    std::shared_ptr<const Data> data_;
};

// ---- integer kinds -------------------------------------------------------
// Only JSON integers in range count: 1.0, 1e2, -1 and "3" are not integers.
std::optional<std::uint64_t> as_u64(const Ordered& v);
std::optional<std::int64_t> as_i64(const Ordered& v);

template <typename T>
std::optional<T> as_uint(const Ordered& v) {
    auto u = as_u64(v);
    if (!u || *u > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(*u);
}

// What a value is, as reader errors word it: "null", "boolean `true`",
// "integer `3`", "floating point `2.5`", "string \"x\"", "sequence", "map".
std::string describe(const Ordered& v);

// One reference token of a JSON Pointer ("~" -> "~0", "/" -> "~1").
std::string pointer_token(std::string_view key);

// ---- key lookup for readers ----------------------------------------------
// The member `camel` of an object, else (when given) its snake_case alias;
// nullptr when `obj` is not an object or neither key is present.
const Ordered* member(const Ordered& obj, std::string_view camel, std::string_view snake = {});

// Typed lenient reads: the value when present and of the right kind.
std::optional<std::string> string_member(const Ordered& obj, std::string_view camel, std::string_view snake = {});
std::optional<bool> bool_member(const Ordered& obj, std::string_view camel, std::string_view snake = {});
std::optional<std::uint64_t> u64_member(const Ordered& obj, std::string_view camel, std::string_view snake = {});

}  // namespace kit::json
