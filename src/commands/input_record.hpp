#pragma once
// The reader of a command's input record: an object (keys matched exactly,
// unknown ones ignored) or an array of the members in declaration order. Its
// refusals use the texts of the page's JSON reader ("missing field `name`",
// "invalid type: integer `5`, expected a string", "invalid length 0, expected
// struct X with 1 element", "invalid length 3, expected fewer elements in array").
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/json.hpp"

namespace commands {

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json(const kit::json::Ordered& v);
// "invalid type: <describe_json>, expected <expected>"
std::string invalid_type(const kit::json::Ordered& v, std::string_view expected);

class InputRecord {
public:
    enum class Kind : unsigned char { Text, OptionalText, Boolean };  // optional: missing or null is absent
    struct Field {
        std::string_view key;
        Kind kind;
    };

    // Checks every field: in an object, the types in the object's key order,
    // then the missing required fields in declaration order; in an array, the
    // elements in order, then its length. `record` names the record in texts
    // ("struct AiLocalProfileNameInput").
    static std::expected<InputRecord, std::string> read(const kit::json::Ordered& value, std::string_view record,
                                                        std::initializer_list<Field> fields);

    // Values of fields that passed the check.
    std::string text(std::string_view key) const;
    std::optional<std::string> optional_text(std::string_view key) const;
    bool boolean(std::string_view key) const;

private:
    InputRecord(const kit::json::Ordered& value, std::vector<Field> fields) : value_(value), fields_(std::move(fields)) {}
    const kit::json::Ordered* find(std::string_view key) const;
    const kit::json::Ordered& value_;
    std::vector<Field> fields_;
};

}  // namespace commands
