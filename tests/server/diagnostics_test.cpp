#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kit/json.hpp"
#include "server/diagnostics.hpp"

using kit::json::Ordered;

namespace {

Ordered J(const char* text) { return Ordered::parse(text); }

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

TEST(DiagnosticsString, TrimsCutsAndRedacts) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"  abc  ", "abc"},
        {"\u00a0\u2003abc\u3000", "abc"},  // Unicode white space trimmed
        {"   ", ""},                      // blank stays a (empty) text
        {"", ""},
        {"token is Bearer abc", "redacted"},
        {"BEARER x", "redacted"},
        {"bearer", "bearer"},  // the marker needs its trailing space
        {"see HTTPS://example.org", "redacted"},
        {"http://x", "redacted"},
        {"www.FaceBook.com/groups/1", "redacted"},
        {"FBID=1", "redacted"},
        {"Reader OK", "Reader OK"},  // letter case kept
        {repeat("a", 200), repeat("a", 180)},
        {repeat("\u00e9", 200), repeat("\u00e9", 180)},  // characters, not bytes
    };
    for (const auto& c : cases) {
        Ordered got = server::sanitize_diagnostics_string(c.in);
        ASSERT_TRUE(got.is_string()) << c.in;
        EXPECT_EQ(got.get<std::string>(), c.want) << c.in;
    }
}

TEST(DiagnosticsString, InvalidUtf8NeverThrows) {
    Ordered got;
    EXPECT_NO_THROW(got = server::sanitize_diagnostics_string(std::string(" a\xff\xfe b ")));
    EXPECT_EQ(got.get<std::string>(), "a\ufffd\ufffd b");
}

TEST(DiagnosticsNumber, KeepsNonNegativeNumbersAndDigitTexts) {
    struct Case {
        const char* json;
        const char* want;  // compact JSON, or nullptr for nothing
    };
    const Case cases[] = {
        {"12", "12"},
        {"12.5", "12.5"},
        {"0", "0"},
        {"-0.0", "-0.0"},
        {"18446744073709551615", "18446744073709551615"},
        {"-3", nullptr},
        {"-0.5", nullptr},
        {"\" 42 \"", "42"},
        {"\"+42\"", "42"},
        {"\"\\u00a042\\t\"", "42"},
        {"\"4.2\"", nullptr},
        {"\"-4\"", nullptr},
        {"\"+\"", nullptr},
        {"\"-\"", nullptr},
        {"\"\"", nullptr},
        {"\"   \"", nullptr},
        {"\"99999999999999999999\"", nullptr},  // twenty nines: beyond 64 bits
        {"\"18446744073709551615\"", "18446744073709551615"},
        {"null", nullptr},
        {"true", nullptr},
        {"[1]", nullptr},
        {"{\"a\":1}", nullptr},
    };
    for (const auto& c : cases) {
        auto got = server::sanitize_reader_health_number(J(c.json));
        if (c.want == nullptr) {
            EXPECT_FALSE(got.has_value()) << c.json;
        } else {
            ASSERT_TRUE(got.has_value()) << c.json;
            EXPECT_EQ(kit::json::dump(*got), c.want) << c.json;
            EXPECT_TRUE(got->is_number()) << c.json;
        }
    }
}

TEST(DiagnosticsValue, ScalarsAndStrings) {
    EXPECT_TRUE(server::sanitize_diagnostics_value(nullptr, 0).is_null());
    EXPECT_EQ(server::sanitize_diagnostics_value(J("true"), 0), J("true"));
    EXPECT_EQ(kit::json::dump(server::sanitize_diagnostics_value(J("-1.5"), 0)), "-1.5");
    EXPECT_EQ(server::sanitize_diagnostics_value(J("\" x \""), 0), J("\"x\""));
    EXPECT_EQ(server::sanitize_diagnostics_value(J("\"https://t.me\""), 0), J("\"redacted\""));
    // At the depth limit every value, even a plain number, is gone.
    EXPECT_TRUE(server::sanitize_diagnostics_value(J("1"), 6).is_null());
    EXPECT_TRUE(server::sanitize_diagnostics_value(J("{}"), 7).is_null());
}

TEST(DiagnosticsValue, ObjectKeysAreTrimmedFilteredAndVisitedInOrder) {
    Ordered in = J(R"({"token":"abc","textLength":5,"ok":true," note ":"hi"})");
    Ordered got = server::sanitize_diagnostics_value(in, 0);
    EXPECT_EQ(kit::json::dump(got), R"({"note":"hi","ok":true})");

    // Every forbidden fragment, in any letter case, anywhere in the key.
    Ordered forbidden = J(R"({"pageURL":1,"HREFs":1,"rawHtml":1,"myApiKey":1,"api_key_x":1,"clientSecret":1,
        "payloadSize":1,"screenshotAt":1,"GroupName":1,"group_name":1,"groupUrl":1,"group_url":1,
        "providerId":1,"sessionToken":1,"innerText":1,"kept":1})");
    EXPECT_EQ(kit::json::dump(server::sanitize_diagnostics_value(forbidden, 0)), R"({"kept":1})");

    // Keys that are blank or longer than 80 bytes after trimming are skipped.
    Ordered sizes = Ordered::object();
    sizes["   "] = 1;
    sizes[std::string(80, 'k')] = 2;
    sizes[std::string(81, 'm')] = 3;
    sizes[" " + std::string(80, 'n') + " "] = 4;
    // " nnn… " sorts before "kkk…" (a space is below every letter), and the
    // output follows the visit order.
    Ordered want = Ordered::object();
    want[std::string(80, 'n')] = 4;
    want[std::string(80, 'k')] = 2;
    EXPECT_EQ(server::sanitize_diagnostics_value(sizes, 0), want);

    // Entries whose value sanitises to null are left out; an object stays an object.
    EXPECT_EQ(kit::json::dump(server::sanitize_diagnostics_value(J(R"({"a":null,"b":{}})"), 0)), R"({"b":{}})");
    EXPECT_EQ(kit::json::dump(server::sanitize_diagnostics_value(J(R"({"url":1})"), 0)), "{}");
}

TEST(DiagnosticsValue, OnlyTheFirstEightyKeysInAscendingOrderAreLookedAt) {
    // Inserted in descending order: the visit order must not follow the sender's.
    Ordered in = Ordered::object();
    for (int i = 99; i >= 0; --i) {
        char key[8];
        std::snprintf(key, sizeof key, "k%03d", i);
        in[key] = i;
    }
    in["k000"] = nullptr;   // skipped entries still count towards the 80
    in["k001url"] = 1;      // sorts after k001, forbidden: counted but dropped
    Ordered got = server::sanitize_diagnostics_value(in, 0);
    ASSERT_TRUE(got.is_object());
    // Visited: k000..k078 (79 keys) plus k001url = 80; k000 and k001url dropped.
    EXPECT_EQ(got.size(), 78u);
    EXPECT_EQ(got.begin().key(), "k001");
    EXPECT_FALSE(got.contains("k079"));
    EXPECT_TRUE(got.contains("k078"));
    // Output keeps ascending order.
    std::string prev;
    for (auto it = got.begin(); it != got.end(); ++it) {
        EXPECT_LT(prev, it.key());
        prev = it.key();
    }
}

TEST(DiagnosticsValue, ArraysAreCappedAndNullsDropped) {
    Ordered thirty = Ordered::array();
    for (int i = 0; i < 30; ++i) thirty.push_back(" s" + std::to_string(i) + " ");
    Ordered got = server::sanitize_diagnostics_value(thirty, 0);
    ASSERT_EQ(got.size(), 20u);
    EXPECT_EQ(got[0], "s0");
    EXPECT_EQ(got[19], "s19");

    EXPECT_EQ(server::sanitize_diagnostics_value(J("[null,null]"), 0), Ordered::array());
    // Items of an array at depth 5 would be at depth 6: the array comes out empty.
    EXPECT_EQ(server::sanitize_diagnostics_value(J("[1,\"a\",true]"), 5), Ordered::array());
    // Items dropped inside the first 20 are not replaced by later ones.
    Ordered mixed = Ordered::array();
    for (int i = 0; i < 20; ++i) mixed.push_back(nullptr);
    mixed.push_back(1);
    EXPECT_EQ(server::sanitize_diagnostics_value(mixed, 0), Ordered::array());
}

TEST(DiagnosticsValue, NestingKeepsFiveLevels) {
    Ordered got = server::sanitize_diagnostics_value(J(R"({"a":{"b":{"c":{"d":{"e":{"f":1}}}}}})"), 0);
    EXPECT_EQ(kit::json::dump(got), R"({"a":{"b":{"c":{"d":{"e":{}}}}}})");
    // A deep hostile value is cut off without deep recursion.
    Ordered deep = 1;
    for (int i = 0; i < 100; ++i) deep = Ordered::array({deep});
    EXPECT_EQ(kit::json::dump(server::sanitize_diagnostics_value(deep, 0)), "[[[[[[]]]]]]");
}

TEST(ReaderHealth, WhitelistKindsAndOrder) {
    EXPECT_EQ(kit::json::dump(server::filter_reader_health(
                  J(R"({"connected":"yes","matchesSeenCount":"7","readerState":"ok","foo":1})"))),
              R"({"matchesSeenCount":7,"readerState":"ok"})");

    Ordered all = J(R"({
        "readerState":" live ","readerStrategy":"dom","sourceKind":"telegram","observedAt":"2024",
        "extensionVersion":"1.2","lastDomMutationAt":"t","telegramWebVariant":"k",
        "lastReadableMessageAt":"x","extractorFailureReason":"see https://x",
        "matchesSeenCount":1,"matchesSentCount":"+2","messagesSeenCount":3.5,"readableMessageCount":4,
        "zeroReadableStreak":0,"messageContainerCount":6,"lastReadableTextLength":7,
        "extractionFailureCount":8,"connected":true,"sameAsLive":false,"readerHealthy":true,
        "selectorSummary":[{"selector":".m","count":2}],"domFingerprint":[{"tag":"div"}]})");
    Ordered got = server::filter_reader_health(all);
    EXPECT_EQ(got.size(), 22u);
    EXPECT_EQ(got["readerState"], "live");
    EXPECT_EQ(got["extractorFailureReason"], "redacted");
    EXPECT_EQ(got["matchesSentCount"], 2);
    EXPECT_EQ(got["messagesSeenCount"], 3.5);
    EXPECT_EQ(got["sameAsLive"], false);

    // Wrong forms, case variants and unknown keys are dropped.
    Ordered wrong = J(R"({"ReaderState":"ok","readerState":5,"matchesSeenCount":-1,"connected":1,
        "readerHealthy":"true","selectorSummary":{"selector":"a"},"domFingerprint":[],
        "observedAt":"   ","zeroReadableStreak":"1.5"})");
    EXPECT_EQ(kit::json::dump(server::filter_reader_health(wrong)), R"({"observedAt":""})");

    EXPECT_EQ(server::filter_reader_health(J(R"({"foo":1})")), Ordered::object());
    EXPECT_EQ(server::filter_reader_health(J("[1]")), Ordered::object());
}

TEST(ReaderHealth, SelectorSamples) {
    Ordered twelve = Ordered::array();
    for (int i = 0; i < 12; ++i) twelve.push_back({{"selector", "s" + std::to_string(i)}, {"count", i}});
    Ordered got = server::filter_selector_samples(twelve);
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(got[9]["selector"], "s9");

    EXPECT_EQ(kit::json::dump(server::filter_selector_samples(
                  J(R"([{"selector":5},{"count":"3"},"x",{"selector":" https://a ","count":-1,"other":1}])"))),
              R"([{"count":3},{"selector":"redacted"}])");
    // Non-objects still use up the limit.
    Ordered padded = J(R"([1,2,3,4,5,6,7,8,9,10,{"count":1}])");
    EXPECT_EQ(server::filter_selector_samples(padded), Ordered::array());
    // Reader health drops a list in which no sample survives.
    EXPECT_FALSE(server::filter_reader_health(Ordered{{"selectorSummary", padded}}).contains("selectorSummary"));
}

TEST(ReaderHealth, DomFingerprintSamples) {
    Ordered got = server::filter_dom_fingerprint_samples(J(R"([
        {"tag":"div","classHash":"c1","midHash":"m1","childCount":"4","textLength":12,
         "hasCleanTextNode":true,"hasMedia":"true","extra":1},
        {"hasMedia":false},{},{},{},{"tag":"sixth"}])"));
    EXPECT_EQ(kit::json::dump(got),
              R"([{"tag":"div","classHash":"c1","midHash":"m1","childCount":4,"textLength":12,"hasCleanTextNode":true},)"
              R"({"hasMedia":false}])");
    Ordered rh = server::filter_reader_health(Ordered{{"domFingerprint", J(R"([{"tag":"p"}])")}});
    EXPECT_EQ(kit::json::dump(rh), R"({"domFingerprint":[{"tag":"p"}]})");
}
