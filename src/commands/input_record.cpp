/*
 * Checks a JSON value against a list of typed fields once, then answers the field values from it.
 * InputRecord::read refuses through misfit, which tests one value against its Kind, and through
 * invalid_type and describe_json, which build the texts. A record that passes keeps a reference to
 * the value, so the value must outlive the record. It also keeps a copy of the field list, which
 * lets the getters find an array element by its position in that list.
 */
#include "commands/input_record.hpp"

#include <algorithm>

namespace commands {
namespace {

using kit::json::Ordered;

// Answers the refusal text, or nothing when the value fits; OptionalText lets null through and
// then falls into the string check.
std::optional<std::string> misfit(const Ordered& v, InputRecord::Kind kind) {
    switch (kind) {
        case InputRecord::Kind::OptionalText:
            if (v.is_null()) return std::nullopt;
            [[fallthrough]];
        case InputRecord::Kind::Text:
            if (!v.is_string()) return invalid_type(v, "a string");
            return std::nullopt;
        case InputRecord::Kind::Boolean:
            if (!v.is_boolean()) return invalid_type(v, "a boolean");
            return std::nullopt;
    }
    // Reached only for a Kind value outside the three the enum names.
    return std::nullopt;
}

// The singular for one, so 1 gives "1 element" and 0 gives "0 elements".
std::string length_text(std::size_t n) { return n == 1 ? "1 element" : std::to_string(n) + " elements"; }

}  // namespace

std::string describe_json(const Ordered& v) {
    switch (v.type()) {
        case Ordered::value_t::null: return "null";
        case Ordered::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Ordered::value_t::number_integer:
        case Ordered::value_t::number_unsigned: return "integer `" + kit::json::dump(v) + "`";
        case Ordered::value_t::number_float: return "floating point `" + kit::json::dump(v) + "`";
        case Ordered::value_t::string: return "string " + kit::json::dump(v);
        case Ordered::value_t::array: return "sequence";
        case Ordered::value_t::object: return "map";
        // Any type not named above is described as "value".
        default: return "value";
    }
}

std::string invalid_type(const Ordered& v, std::string_view expected) {
    return "invalid type: " + describe_json(v) + ", expected " + std::string(expected);
}

std::expected<InputRecord, std::string> InputRecord::read(const Ordered& value, std::string_view record,
                                                          std::initializer_list<Field> fields) {
    // The array form needs every field, optional ones included (null allowed). For a one-field
    // record, [] fails at index 0 with "invalid length 0, expected struct X with 1 element".
    if (value.is_array()) {
        std::size_t i = 0;
        for (const Field& f : fields) {
            if (i >= value.size())
                return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected " +
                                       std::string(record) + " with " + length_text(fields.size()));
            if (auto why = misfit(value[i], f.kind)) return std::unexpected(*why);
            ++i;
        }
        // Extra elements are reported only after every expected element has passed its type check.
        if (value.size() > fields.size())
            return std::unexpected("invalid length " + std::to_string(value.size()) +
                                   ", expected fewer elements in array");
    } else if (value.is_object()) {
        // Keys are checked in the object's own order, so the first ill-typed key in that order is
        // the one reported; unknown keys are skipped.
        for (auto it = value.begin(); it != value.end(); ++it) {
            auto f = std::find_if(fields.begin(), fields.end(), [&](const Field& x) { return x.key == it.key(); });
            if (f == fields.end()) continue;
            if (auto why = misfit(it.value(), f->kind)) return std::unexpected(*why);
        }
        // Only OptionalText fields may be missing; a Text field that is present but null has
        // already failed above as an invalid type.
        for (const Field& f : fields)
            if (f.kind != Kind::OptionalText && !value.contains(f.key))
                return std::unexpected("missing field `" + std::string(f.key) + "`");
    } else {
        // Neither an array nor an object: 5 gives "invalid type: integer `5`, expected struct X".
        return std::unexpected(invalid_type(value, record));
    }
    // The fields are copied into a vector because the initializer list does not outlive the call.
    return InputRecord(value, std::vector<Field>(fields));
}

// Finds a value for an array by the field's position in the declaration list and for an object by
// its key; answers null when the field is absent.
const Ordered* InputRecord::find(std::string_view key) const {
    if (value_.is_array()) {
        auto f = std::find_if(fields_.begin(), fields_.end(), [&](const Field& x) { return x.key == key; });
        if (f == fields_.end()) return nullptr;
        return &value_[static_cast<std::size_t>(f - fields_.begin())];
    }
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
}

std::string InputRecord::text(std::string_view key) const {
    const Ordered* v = find(key);
    // Answers an empty string when the field is absent or not a string.
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::optional<std::string> InputRecord::optional_text(std::string_view key) const {
    const Ordered* v = find(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

bool InputRecord::boolean(std::string_view key) const {
    const Ordered* v = find(key);
    // Answers false when the field is absent or not a boolean.
    return v && v->is_boolean() && v->get<bool>();
}

}  // namespace commands
