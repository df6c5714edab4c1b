/*
 * Reads the input records of commands. `read` checks that the value is an object, or an array of
 * fitting length when the `ArrayForm` allows one, and keeps only the value's address together with
 * the field names. The getters then find a field by key in an object, or by its place in `fields_`
 * in an array. Required getters tell a missing field from a wrong kind. Optional getters go
 * through `given`, so null counts as absent. Wrong kinds become "invalid type" refusals worded by
 * `describe`.
 */
#include "kit/record.hpp"

#include <algorithm>

namespace kit::json {
namespace {

std::string missing_field(std::string_view field) { return "missing field `" + std::string(field) + "`"; }

}  // namespace

std::string describe(const Ordered& v) {
    switch (v.type()) {
        case Ordered::value_t::null: return "null";
        // Numbers and strings are shown through `dump`, so they read as JSON text: a string keeps
        // its quotes and escapes, and 2.5 gives "floating point `2.5`".
        case Ordered::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Ordered::value_t::number_integer:
        case Ordered::value_t::number_unsigned: return "integer `" + dump(v) + "`";
        case Ordered::value_t::number_float: return "floating point `" + dump(v) + "`";
        case Ordered::value_t::string: return "string " + dump(v);
        case Ordered::value_t::array: return "sequence";
        case Ordered::value_t::object: return "map";
        default: return "value";
    }
}

std::string invalid_type(const Ordered& v, std::string_view expected) {
    return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

std::expected<RecordFields, std::string> RecordFields::read(const Ordered& value, std::string_view record,
                                                            std::vector<std::string_view> fields, ArrayForm form) {
    const std::string name = "struct " + std::string(record);
    // With `ArrayForm::None` an array drops to the `else if` and is refused as "invalid type:
    // sequence, expected struct X".
    if (value.is_array() && form != ArrayForm::None) {
        // Worked case: with fields {a, b, c}, the array [1, 2] fits UpTo and its `c` later reads
        // as missing. Exact refuses it as "invalid length 2, expected struct X with 3 elements".
        const bool fits = form == ArrayForm::Exact ? value.size() == fields.size() : value.size() <= fields.size();
        if (!fits) {
            return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected " + name + " with " +
                                   std::to_string(fields.size()) + " elements");
        }
    } else if (!value.is_object()) {
        return std::unexpected(invalid_type(value, name));
    }
    return RecordFields(value, std::move(fields));
}

const Ordered* RecordFields::get(std::string_view field) const {
    if (value_->is_object()) {
        auto it = value_->find(field);
        return it == value_->end() ? nullptr : &*it;
    }
    // A name missing from `fields_` gives index `fields_.size()`. Since `read` ensured the array
    // has no more elements than fields, that index is out of range and the field reads as missing.
    const auto index = static_cast<std::size_t>(std::find(fields_.begin(), fields_.end(), field) - fields_.begin());
    return index < value_->size() ? &(*value_)[index] : nullptr;
}

const Ordered* RecordFields::given(std::string_view field) const {
    const Ordered* v = get(field);
    // Null is treated exactly like a missing field here; the required getters use `get` instead so
    // that null becomes a type refusal.
    return v && !v->is_null() ? v : nullptr;
}

std::expected<std::string, std::string> RecordFields::text(std::string_view field) const {
    const Ordered* v = get(field);
    if (!v) return std::unexpected(missing_field(field));
    if (!v->is_string()) return std::unexpected(invalid_type(*v, "a string"));
    return v->get<std::string>();
}

std::expected<bool, std::string> RecordFields::boolean(std::string_view field) const {
    const Ordered* v = get(field);
    if (!v) return std::unexpected(missing_field(field));
    if (!v->is_boolean()) return std::unexpected(invalid_type(*v, "a boolean"));
    return v->get<bool>();
}

std::expected<std::optional<std::string>, std::string> RecordFields::optional_text(std::string_view field) const {
    const Ordered* v = given(field);
    if (!v) return std::optional<std::string>{};
    if (!v->is_string()) return std::unexpected(invalid_type(*v, "a string"));
    return std::optional<std::string>(v->get<std::string>());
}

std::expected<std::optional<std::uint64_t>, std::string> RecordFields::optional_u64(std::string_view field) const {
    const Ordered* v = given(field);
    if (!v) return std::optional<std::uint64_t>{};
    // `as_u64` takes only in-range JSON integers, so -1 is refused as "invalid type: integer `-1`,
    // expected u64" and 3.0 as a floating point.
    auto n = as_u64(*v);
    if (!n) return std::unexpected(invalid_type(*v, "u64"));
    return std::optional<std::uint64_t>(*n);
}

std::expected<std::optional<std::vector<std::string>>, std::string> RecordFields::optional_texts(
    std::string_view field) const {
    const Ordered* v = given(field);
    if (!v) return std::optional<std::vector<std::string>>{};
    if (!v->is_array()) return std::unexpected(invalid_type(*v, "a sequence"));
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const Ordered& e : *v) {
        // One element of the wrong kind refuses the whole field; no partial list is returned.
        if (!e.is_string()) return std::unexpected(invalid_type(e, "a string"));
        out.push_back(e.get<std::string>());
    }
    return out;
}

}  // namespace kit::json
