#pragma once
// Reading the input records of commands: a JSON object read by key, or, where
// the record has one, its array form read by position (one value per field, in
// field order). Each record's reader says which forms it takes; the refusals
// use the JSON reader's wording ("missing field `x`", "invalid type: ...",
// "invalid length ...").
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json.hpp"

namespace kit::json {

// What a value is, for refusals: null, boolean `true`, integer `5`,
// floating point `2.5`, string "x", sequence, map.
std::string describe(const Ordered& v);
// "invalid type: <what it is>, expected <expected>".
std::string invalid_type(const Ordered& v, std::string_view expected);

// The record's array form.
enum class ArrayForm : std::uint8_t {
    None,   // objects only: an array is refused like any other value
    UpTo,   // at most one value per field; the fields left off at the end are absent
    Exact,  // exactly one value per field
};

class RecordFields {
public:
    // Checks the shape of `value`: an object, or an array as `form` allows.
    // `record` names the record in refusals ("struct <record>").
    static std::expected<RecordFields, std::string> read(const Ordered& value, std::string_view record,
                                                         std::vector<std::string_view> fields, ArrayForm form);
    // The fields refer to `value`, which must outlive them.
    static std::expected<RecordFields, std::string> read(const Ordered&& value, std::string_view record,
                                                         std::vector<std::string_view> fields, ArrayForm form) = delete;

    // The field as given (null included); nullptr when it is missing.
    const Ordered* get(std::string_view field) const;

    // Required: missing is "missing field `<field>`", null is a wrong type.
    std::expected<std::string, std::string> text(std::string_view field) const;
    std::expected<bool, std::string> boolean(std::string_view field) const;
    // Optional: missing and null are both absent.
    std::expected<std::optional<std::string>, std::string> optional_text(std::string_view field) const;
    std::expected<std::optional<std::uint64_t>, std::string> optional_u64(std::string_view field) const;
    std::expected<std::optional<std::vector<std::string>>, std::string> optional_texts(std::string_view field) const;

private:
    RecordFields(const Ordered& value, std::vector<std::string_view> fields)
        : value_(&value), fields_(std::move(fields)) {}
    // Present and not null.
    const Ordered* given(std::string_view field) const;

    const Ordered* value_;
    std::vector<std::string_view> fields_;
};

}  // namespace kit::json
