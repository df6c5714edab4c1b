/*
 * These tests check how read_status_report turns a parsed status body into a StatusReport. It
 * fills defaults when the body is not an object, and a camelCase key wins over its snake_case twin
 * whatever its value. Numbers and texts are accepted only in strict forms, and slot and the force
 * flag are checked. The tests also cover when a body counts as carrying source detail, how
 * diagnostics are cleaned down to known fields, and that mirrored objects come back with their
 * keys sorted.
 */
#include "server/status_payload.hpp"

#include <gtest/gtest.h>

using kit::json::Ordered;
using server::read_status_report;

namespace {

// Parses the text first, so each case below reads as the exact JSON a client would send.
server::StatusReport R(const char* body) { return read_status_report(Ordered::parse(body)); }

// An array body gives every field its default: source "telegram", status "active", an empty group
// URL, all optionals unset and recentMatches left null.
TEST(StatusPayload, DefaultsForANonObjectBody) {
    auto r = R("[]");
    EXPECT_EQ(r.source_text, "telegram");
    EXPECT_EQ(r.status, "active");
    EXPECT_TRUE(r.group_url.empty());
    EXPECT_FALSE(r.slot);
    EXPECT_FALSE(r.instance_id);
    EXPECT_FALSE(r.browser);
    EXPECT_FALSE(r.has_source_detail);
    EXPECT_TRUE(r.recent_matches.is_null());
}

// A present camelCase key decides the field even when its value is null or of the wrong type:
// tabId null hides tab_id 5, and browserLabel 3 hides "Work". window_id has no camelCase twin
// here, so 9 is read.
TEST(StatusPayload, CamelCaseWinsEvenWithAWrongForm) {
    auto r = R(R"({"tabId":null,"tab_id":5,"window_id":9,"extension_instance_id":"inst-0001",
                  "browserLabel":3,"browser_label":"Work"})");
    EXPECT_FALSE(r.tab_id);
    EXPECT_EQ(r.window_id, 9u);
    EXPECT_EQ(r.instance_id, "inst-0001");
    EXPECT_FALSE(r.browser_label);
}

TEST(StatusPayload, NumbersAndTexts) {
    struct Case {
        const char* body;
        std::optional<std::uint64_t> lookback;
        std::string price_min;
        std::optional<std::uint64_t> tab;
    };
    // lookbackMs takes an integer or a plain digit string with an optional "+": "+1500" gives
    // 1500, while "1,500", " 1500", "-1500" and 1500.5 give nothing. priceMin keeps a non-negative
    // integer as text ("250") and a string as sent (" 12 "); -1 and 2.5 give "". tabId takes only
    // a number, so "7" is dropped.
    const Case cases[] = {
        {R"({"lookbackMs":"+1500","priceMin":250,"tabId":"7"})", 1500, "250", std::nullopt},
        {R"({"lookbackMs":"1,500","priceMin":-1,"tabId":7})", std::nullopt, "", 7},
        {R"({"lookbackMs":" 1500","priceMin":2.5})", std::nullopt, "", std::nullopt},
        {R"({"lookbackMs":"-1500","price_min":" 12 "})", std::nullopt, " 12 ", std::nullopt},
        {R"({"lookback_ms":1500.5})", std::nullopt, "", std::nullopt},
        {R"({"lookback_ms":1500})", 1500, "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = R(c.body);
        EXPECT_EQ(r.lookback_ms, c.lookback) << c.body;
        EXPECT_EQ(r.price_min, c.price_min) << c.body;
        EXPECT_EQ(r.tab_id, c.tab) << c.body;
    }
}

// forceAdd counts only as JSON true, and helperReconnect true cancels it. slot must be a number
// from 0 to 255; 256, -1 and "3" give none.
TEST(StatusPayload, ForceFlagAndSlot) {
    EXPECT_TRUE(R(R"({"forceAdd":true})").force_add);
    EXPECT_FALSE(R(R"({"forceAdd":true,"helperReconnect":true})").force_add);
    EXPECT_FALSE(R(R"({"forceAdd":"true"})").force_add);
    EXPECT_EQ(R(R"({"slot":3})").slot, 3);
    EXPECT_FALSE(R(R"({"slot":256})").slot);
    EXPECT_FALSE(R(R"({"slot":-1})").slot);
    EXPECT_FALSE(R(R"({"slot":"3"})").slot);
}

// "any" in matchMode alone adds no detail, and the comparison is case-sensitive, since "ANY" does.
// An empty recentMatches array counts; in keywords the non-string item 1 is dropped.
TEST(StatusPayload, SourceDetailPresence) {
    EXPECT_FALSE(R(R"({"matchMode":"any","groupUrl":"x"})").has_source_detail);
    EXPECT_TRUE(R(R"({"matchMode":"ANY"})").has_source_detail);
    EXPECT_TRUE(R(R"({"recentMatches":[]})").has_source_detail);
    EXPECT_TRUE(R(R"({"keywords":["a",1,"b"]})").has_source_detail);
    EXPECT_EQ(R(R"({"keywords":["a",1,"b"]})").keywords, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(R(R"({"keywords":"a,b","metrics":null})").has_source_detail);
    // Diagnostics that sanitise to nothing leave no detail behind.
    EXPECT_FALSE(R(R"({"readerHealth":{"foo":1},"diagnosticsSessionId":"   "})").has_source_detail);
    EXPECT_TRUE(R(R"({"readerHealth":{"readerState":"ok"}})").has_source_detail);
}

// The session id is trimmed, the string "7" becomes the number 7, and the unknown keys "connected"
// and "foo" are dropped. A null recentEvents leaves nothing behind. A nested
// diagnostics.readerHealth is used when no top-level one exists, and the snake_case reader_health
// is read too.
TEST(StatusPayload, DiagnosticsObject) {
    auto r = R(R"({"diagnosticsSessionId":"  abc  ","diagnostics":{"readerHealth":{"connected":"yes",
                  "matchesSeenCount":"7","readerState":"ok","foo":1}},"recentEvents":null})");
    EXPECT_EQ(kit::json::dump(r.diagnostics),
              R"({"diagnosticsSessionId":"abc","readerHealth":{"matchesSeenCount":7,"readerState":"ok"}})");
    // A top-level readerHealth that is not an object hides the nested one.
    auto s = R(R"({"readerHealth":5,"diagnostics":{"readerHealth":{"readerState":"ok"}}})");
    EXPECT_TRUE(s.diagnostics.is_null());
    auto t = R(R"({"reader_health":{"readerState":"stale"}})");
    EXPECT_EQ(kit::json::dump(t.diagnostics), R"({"readerHealth":{"readerState":"stale"}})");
}

// Keys are sorted at every depth, including inside objects held in arrays, as "a" with its "b" and
// "y" shows.
TEST(StatusPayload, MirroredObjectsAreKeptWithSortedKeys) {
    auto r = R(R"({"metrics":{"z":1,"a":{"y":2,"b":3}},"recentMatches":[{"text":"t","id":"1"}]})");
    EXPECT_EQ(kit::json::dump(r.metrics), R"({"a":{"b":3,"y":2},"z":1})");
    EXPECT_EQ(kit::json::dump(r.recent_matches), R"([{"id":"1","text":"t"}])");
}

}  // namespace
