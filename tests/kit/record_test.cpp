// Input records read from an object by key or from their array form by position.
#include "kit/record.hpp"

#include <gtest/gtest.h>

namespace {

using kit::json::ArrayForm;
using kit::json::Ordered;
using kit::json::RecordFields;

// The record's `name` and `count` fields as read, or the refusal.
std::string read(const char* json, ArrayForm form) {
    const Ordered value = Ordered::parse(json);
    // The field list fixes the array positions, name first and count second, so ["a",2] reads the
    // same as {"name":"a","count":2}.
    auto r = RecordFields::read(value, "Pair", {"name", "count"}, form);
    // Each step returns the first refusal it meets, so a case's expected text is always the
    // earliest error on the path: shape, then name, then count.
    if (!r) return r.error();
    auto name = r->text("name");
    if (!name) return name.error();
    // optional_u64 holds an optional inside its result: the outer part fails on a wrong type, and
    // the inner one is empty when count is null or absent, printed as "none".
    auto count = r->optional_u64("count");
    if (!count) return count.error();
    return *name + "/" + (*count ? std::to_string(**count) : "none");
}

// ArrayForm decides how arrays are read: None refuses any array, Exact needs as many elements as
// there are fields, and UpTo allows fewer (the missing ones read as absent) but not more. Objects
// read the same under every form, and unknown keys such as "other" are ignored.
TEST(RecordFields, ShapesAndFields) {
    struct Case {
        const char* json;
        ArrayForm form;
        std::string want;
    };
    const Case cases[] = {
        {R"({"name":"a","count":2,"other":true})", ArrayForm::None, "a/2"},
        {R"({"name":"a","count":null})", ArrayForm::Exact, "a/none"},
        {R"({"count":1})", ArrayForm::UpTo, "missing field `name`"},
        {R"({"name":null})", ArrayForm::UpTo, "invalid type: null, expected a string"},
        {R"({"name":"a","count":-1})", ArrayForm::UpTo, "invalid type: integer `-1`, expected u64"},
        // Records without an array form refuse arrays like any other value.
        {R"(["a",2])", ArrayForm::None, "invalid type: sequence, expected struct Pair"},
        {R"("a")", ArrayForm::UpTo, "invalid type: string \"a\", expected struct Pair"},
        {"null", ArrayForm::Exact, "invalid type: null, expected struct Pair"},
        {R"(["a",2])", ArrayForm::Exact, "a/2"},
        {R"(["a",null])", ArrayForm::Exact, "a/none"},
        {R"(["a"])", ArrayForm::Exact, "invalid length 1, expected struct Pair with 2 elements"},
        {R"(["a"])", ArrayForm::UpTo, "a/none"},
        {R"([])", ArrayForm::UpTo, "missing field `name`"},
        {R"(["a",2,3])", ArrayForm::UpTo, "invalid length 3, expected struct Pair with 2 elements"},
        {R"([2.5,2])", ArrayForm::Exact, "invalid type: floating point `2.5`, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.json, c.form), c.want) << c.json;
}

}  // namespace
