/*
 * Tests kit::json's reader, writers and helpers. parse returns the value together with the JSON
 * pointers of any repeated keys, parse_strict refuses any repeat, and parse_lenient yields a value
 * for the number and member helpers to read. The writer tests pin exact compact, sorted and pretty
 * output, and Frozen pairs a value with its dumped text. Invalid UTF-8 and lone surrogate escapes
 * become the replacement character on read and on write, while structurally malformed input is
 * refused without throwing.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/json.hpp"

using kit::json::Ordered;

// 128 nested arrays parse and 129 do not, so each opening bracket counts as one level and the cap
// sits exactly at 128.
TEST(KitJson, DepthCapAt128Levels) {
    std::string ok(128, '['), deep(129, '[');
    ok += std::string(128, ']');
    deep += std::string(129, ']');
    EXPECT_TRUE(kit::json::parse(ok).has_value());
    auto r = kit::json::parse(deep);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("invalid JSON"));
    // Far deeper input must be refused without exhausting the stack.
    std::string huge(100'000, '[');
    EXPECT_FALSE(kit::json::parse(huge).has_value());
    std::string objs;
    for (int i = 0; i < 50'000; ++i) objs += "{\"a\":";
    EXPECT_FALSE(kit::json::parse(objs).has_value());
}

TEST(KitJson, DuplicateKeysAreReportedByObjectAndLaterEntryWins) {
    // Repeats are recorded as pointers to the repeated key, in document order, while the value
    // keeps the later entry of each pair.
    auto doc = kit::json::parse(R"({"a":1,"m":{"x":1,"x":2},"list":[{"k":1},{"k":1,"k":3}]})");
    ASSERT_TRUE(doc.has_value());
    EXPECT_TRUE(doc->duplicate_in("/m"));
    EXPECT_TRUE(doc->duplicate_in("/list/1"));
    // duplicate_in("") asks about the root object itself, not its descendants: the root has no
    // repeat even though objects inside it do.
    EXPECT_FALSE(doc->duplicate_in(""));
    EXPECT_FALSE(doc->duplicate_in("/list/0"));
    EXPECT_EQ(doc->value["m"]["x"], 2);
    EXPECT_EQ(doc->value["list"][1]["k"], 3);
    EXPECT_EQ(doc->duplicate_keys, (std::vector<std::string>{"/m/x", "/list/1/k"}));
    // duplicate_keys_under gives paths relative to the prefix, so "/list/1/k" under "/list"
    // becomes "/1/k"; a prefix that names a key rather than an object ("/m/x") yields nothing.
    EXPECT_EQ(doc->duplicate_keys_under("/list"), (std::vector<std::string>{"/1/k"}));
    EXPECT_EQ(doc->duplicate_keys_under(""), doc->duplicate_keys);
    EXPECT_TRUE(doc->duplicate_keys_under("/m/x").empty());
    // Only whole tokens match, and keys are escaped as pointer tokens.
    auto args = kit::json::parse(R"({"args":{"a/b":1,"a/b":2},"argsx":{"c":1,"c":2}})");
    ASSERT_TRUE(args.has_value());
    EXPECT_EQ(args->duplicate_keys_under("/args"), (std::vector<std::string>{"/a~1b"}));
    EXPECT_FALSE(kit::json::parse_strict(R"({"a":1,"a":2})").has_value());
    // parse_strict refuses only a repeat within one object; the same key in two different objects
    // is allowed.
    EXPECT_TRUE(kit::json::parse_strict(R"({"a":1,"b":{"a":2}})").has_value());
}

TEST(KitJson, MalformedAndInvalidUtf8NeverThrow) {
    // This loop checks only that nothing throws; some of these inputs may still parse, and refusal
    // is checked separately below.
    for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "nul", "{\"a\":1}x", "\"\\ud800\""}) {
        EXPECT_NO_THROW({ auto r = kit::json::parse(bad); (void)r; }) << bad;
    }
    // Non-white-space text after a complete value makes the whole input invalid.
    EXPECT_FALSE(kit::json::parse("{\"a\":1} x").has_value());
    // Nothing may hide behind a NUL byte.
    EXPECT_FALSE(kit::json::parse(std::string("{\"a\":1}\0{\"b\"", 12)).has_value());
    EXPECT_FALSE(kit::json::parse(std::string("\"a\0b\"", 5)).has_value());
    // Invalid bytes inside a string are kept as replacement characters instead of refusing the
    // document, one per bad byte here.
    auto r = kit::json::parse(std::string("{\"t\":\"a\xff\xfe") + "b\"}");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->value["t"].get<std::string>(), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
}

// Half of a surrogate pair as an escape (a text cut inside an emoji) reads as
// U+FFFD, in values and keys alike; a whole pair stays its one character, and
// malformed escapes are refused as before.
TEST(KitJson, UnpairedSurrogateEscapesReadAsReplacementCharacter) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::string grin = "\xF0\x9F\x98\x80";  // U+1F600, "\ud83d\ude00"
    struct Case {
        const char* json;
        std::string text;
    };
    const Case cases[] = {
        {R"(["cut emoji \ud83d"])", "cut emoji " + fffd},
        {R"(["\ude00 low alone"])", fffd + " low alone"},
        {R"(["\ude00\ud83d"])", fffd + fffd},                    // reversed pair
        {R"(["\ud83d\ud83d\ude00"])", fffd + grin},              // high, then a whole pair
        {R"(["\uD83D\uDE00 upper case"])", grin + " upper case"},  // a whole pair
        {R"(["\ud83d\u00e9"])", fffd + "\xC3\xA9"},              // high, then another escape
        {R"(["a\ud83dz"])", "a" + fffd + "z"},
        {R"(["\\ud83d"])", "\\ud83d"},                           // escaped backslash: text
        {R"(["\\\ud83d"])", "\\" + fffd},
        {R"(["\ud83d", "next"])", fffd},
    };
    for (const Case& c : cases) {
        auto doc = kit::json::parse(c.json);
        ASSERT_TRUE(doc.has_value()) << c.json << ": " << doc.error();
        EXPECT_EQ(doc->value[0].get<std::string>(), c.text) << c.json;
    }

    // In a key, and in two keys that become the same: a repeat like any other.
    auto keyed = kit::json::parse(R"({"k\udc00":1,"k\ud800":2})");
    ASSERT_TRUE(keyed.has_value());
    EXPECT_EQ(keyed->value["k" + fffd], 2);
    EXPECT_TRUE(keyed->duplicate_in(""));
    EXPECT_FALSE(kit::json::parse_strict(R"({"k\udc00":1,"k\ud800":2})").has_value());

    // The repair never makes malformed text acceptable.
    for (const char* bad : {R"(["\u12"])", R"(["\uZZZZ"])", R"(["\ud83d\u12"])", R"(["\ud83d)", R"(\ud83d)",
                            R"(["\ud83d\"])", R"(["\x"])"}) {
        EXPECT_FALSE(kit::json::parse(bad).has_value()) << bad;
    }
    // Ten bytes keep the NUL that follows the lone surrogate, and it still refuses the whole
    // input.
    EXPECT_FALSE(kit::json::parse(std::string("[\"\\ud83d\0\"]", 10)).has_value());
}

// as_u64 accepts only non-negative integer tokens up to the u64 maximum; "1.0" and "1e2" are
// refused although their values are whole, as are strings, booleans and null.
TEST(KitJson, IntegerKinds) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> u64;
    };
    const Case cases[] = {
        {"0", 0}, {"255", 255}, {"18446744073709551615", UINT64_MAX}, {"1.0", std::nullopt},
        {"1e2", std::nullopt}, {"-1", std::nullopt}, {"\"3\"", std::nullopt}, {"true", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        auto v = kit::json::parse_lenient(c.text);
        ASSERT_TRUE(v.has_value()) << c.text;
        EXPECT_EQ(kit::json::as_u64(*v), c.u64) << c.text;
    }
    // as_uint<T> narrows with a range check: 255 fits std::uint8_t, while 256 and 65536 overflow
    // their types and give nullopt.
    EXPECT_EQ(kit::json::as_uint<std::uint8_t>(Ordered(255)), 255);
    EXPECT_EQ(kit::json::as_uint<std::uint8_t>(Ordered(256)), std::nullopt);
    EXPECT_EQ(kit::json::as_uint<std::uint16_t>(Ordered(65536)), std::nullopt);
}

TEST(KitJson, WritersKeepOrderOrSortAndEscapeOnlyWhatJsonNeeds) {
    Ordered o;
    o["zeta"] = 1;
    o["alpha"] = "é\"\\\n\x01";
    EXPECT_EQ(kit::json::dump(o), "{\"zeta\":1,\"alpha\":\"é\\\"\\\\\\n\\u0001\"}");
    EXPECT_EQ(kit::json::dump_sorted(o), "{\"alpha\":\"é\\\"\\\\\\n\\u0001\",\"zeta\":1}");
    EXPECT_EQ(kit::json::dump_pretty(o), "{\n  \"zeta\": 1,\n  \"alpha\": \"é\\\"\\\\\\n\\u0001\"\n}");
    // An invalid byte in a string value is written as the replacement character rather than
    // throwing.
    Ordered bad = std::string("x\xff");
    EXPECT_NO_THROW({ auto s = kit::json::dump(bad); EXPECT_EQ(s, "\"x\xEF\xBF\xBD\""); });
}

// When both spellings are present the first name passed wins (3 over 2), and the second is only a
// fallback; member gives nullptr both for an absent key and for a value that is not an object.
TEST(KitJson, MemberReadsCamelCaseBeforeSnakeCase) {
    auto v = kit::json::parse_lenient(R"({"slot_number":2,"slotNumber":3,"only_snake":"s"})").value();
    EXPECT_EQ(kit::json::u64_member(v, "slotNumber", "slot_number"), 3u);
    EXPECT_EQ(kit::json::string_member(v, "onlySnake", "only_snake"), "s");
    EXPECT_EQ(kit::json::member(v, "missing"), nullptr);
    EXPECT_EQ(kit::json::member(Ordered::array(), "x"), nullptr);
}

// to_sorted orders keys at every depth, including objects inside arrays, but leaves array element
// order alone; to_ordered converts back and must equal a fresh parse of the sorted text.
TEST(KitJson, LayoutConversionKeepsValues) {
    auto v = kit::json::parse_lenient(R"({"z":[1,{"b":2,"a":[true,null,"x",-3,1.5]}],"a":{"k1":1,"k2":2,"k3":3,"k4":4,"k5":5}})").value();
    auto sorted = kit::json::to_sorted(v);
    EXPECT_EQ(kit::json::dump(sorted), R"({"a":{"k1":1,"k2":2,"k3":3,"k4":4,"k5":5},"z":[1,{"a":[true,null,"x",-3,1.5],"b":2}]})");
    EXPECT_EQ(kit::json::to_ordered(sorted), kit::json::parse_lenient(kit::json::dump(sorted)).value());
}

// Each Frozen's text must equal dump of its value, including -0.0 and the u64 maximum, and a copy
// of it is same_as the original.
TEST(KitJson, FrozenValueCarriesItsWrittenTextAndIsSharedByCopies) {
    using kit::json::Frozen;
    using kit::json::Value;
    const Value cases[] = {
        Value(nullptr),
        Value::array(),
        Value{{"z", 1}, {"a", Value::array({true, nullptr, 2.5, -0.0, "é\"\n"})}},
        Value(std::string("x\xff")),  // written with the replacement character, never thrown
        Value(18446744073709551615ULL),
    };
    for (const Value& v : cases) {
        const Frozen f(v);
        EXPECT_EQ(f.text(), kit::json::dump(v)) << kit::json::dump(v);
        EXPECT_EQ(f.value(), v);
        EXPECT_EQ(f.is_null(), v.is_null());
        const Frozen copy = f;
        EXPECT_TRUE(copy.same_as(f));
    }
    // Equal values made apart are equal but not the same value.
    const Frozen a(Value{{"k", 1}}), b(Value{{"k", 1}});
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a.same_as(b));
    EXPECT_EQ(Frozen().text(), "null");
}
