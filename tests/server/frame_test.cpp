// The frame's helpers on their own: query values, limited bodies, JSON answers.
#include <gtest/gtest.h>

#include "server/http.hpp"

namespace {

using server::query_value;

// query_value matches the key by exact, case-sensitive bytes, and never decodes the key, so "%74"
// is not "t". In the value only %40 and %23 are decoded; every other escape and "+" stays raw. The
// first occurrence of a key wins. A key without "=" yields "", and a value may itself contain "=".
// Empty pieces between "&" are skipped, and a target with no "?" yields nothing.
TEST(QueryValue, DecodesOnlyHashAndAtAndTakesTheFirstPiece) {
    struct Case {
        std::string target, key;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"/local/v1/commands?instanceId=a%40b%23c", "instanceId", "a@b#c"},
        {"/local/v1/commands?waitMs=5", "waitms", std::nullopt},
        {"/local/v1/commands?waitMs", "waitMs", ""},
        {"/local/v1/commands?a=1&waitMs=&a=2", "waitMs", ""},
        {"/local/v1/commands?a=1&a=2", "a", "1"},
        {"/x?t=%20%2F+x", "t", "%20%2F+x"},
        {"/x?t=a=b", "t", "a=b"},
        {"/x?&&t=1&", "t", "1"},
        {"/x", "t", std::nullopt},
        {"/x?", "", ""},
        {"/x?%74=1", "t", std::nullopt},
        {"/x?t=%2340", "t", "#40"},
    };
    for (const auto& c : cases) EXPECT_EQ(query_value(c.target, c.key), c.want) << c.target << " / " << c.key;
}

// Appends at most max_bytes of its bytes and reports success only when it is not set to fail and
// the whole body was shorter than max_bytes. A 65536-byte body is accepted, so read_limited_body
// must ask for more than 65536 bytes; that is how it can tell an over-long body from one that fits
// exactly.
class FixedBody final : public server::BodyReader {
public:
    FixedBody(std::string bytes, bool fails = false) : bytes_(std::move(bytes)), fails_(fails) {}
    bool read(std::size_t max_bytes, std::string& out) override {
        out += bytes_.substr(0, max_bytes);
        return !fails_ && bytes_.size() < max_bytes;
    }

private:
    std::string bytes_;
    bool fails_;
};

// Refusals come from three causes: a body over 65536 bytes, invalid UTF-8 (a stray 0xff, or a
// two-byte sequence cut off after 0xc3), and a failing reader, even when its bytes are fine.
TEST(ReadLimitedBody, AcceptsUpTo65536BytesOfValidUtf8) {
    struct Case {
        std::string body;
        bool fails;
        bool accepted;
    };
    const Case cases[] = {
        {std::string(65'536, 'a'), false, true},
        {std::string(65'537, 'a'), false, false},
        {std::string(1'000'000, 'a'), false, false},
        {"{\"a\":\"\xff\"}", false, false},
        {"caf\xc3", false, false},
        {"{\"name\":\"caf\xc3\xa9\"}", false, true},
        {"{}", true, false},
        {"", false, true},
    };
    for (const auto& c : cases) {
        FixedBody body(c.body, c.fails);
        server::Request request;
        request.body = &body;
        auto text = server::read_limited_body(request);
        EXPECT_EQ(text.has_value(), c.accepted) << c.body.size() << " bytes";
        // On refusal, value_or returns the input itself, so this compares bytes only for accepted
        // bodies, which must come back unchanged.
        EXPECT_EQ(text.value_or(c.body), c.body);
    }
}

// The body's keys come out sorted, whatever their insertion order. The origin header is added only
// when an origin is passed, so the 404 answer has just Content-Type.
TEST(JsonResponse, SortedCompactBodyOneContentTypeAndTheOriginEcho) {
    auto r = server::json_response(200, kit::json::Value{{"status", "pending"}, {"pairingId", "pr_1"}, {"ok", true}},
                                   std::string("chrome-extension://abc"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true,"pairingId":"pr_1","status":"pending"})");
    ASSERT_EQ(r.headers.size(), 2u);
    EXPECT_EQ(r.headers[0].name, "Content-Type");
    EXPECT_EQ(r.headers[0].value, "application/json");
    EXPECT_EQ(r.headers[1].name, "Access-Control-Allow-Origin");
    EXPECT_EQ(r.headers[1].value, "chrome-extension://abc");
    EXPECT_EQ(server::json_response(404, kit::json::Value{{"error", "not found"}}, std::nullopt).headers.size(), 1u);
}

// The two schemes must start the text exactly, in lower case; no trimming and no host-name
// matching are done.
TEST(ExtensionOrigin, OnlyTheTwoLowerCaseSchemes) {
    EXPECT_TRUE(server::is_extension_origin("chrome-extension://abc"));
    EXPECT_TRUE(server::is_extension_origin("moz-extension://abc"));
    EXPECT_FALSE(server::is_extension_origin("Chrome-Extension://abc"));
    EXPECT_FALSE(server::is_extension_origin(" chrome-extension://abc"));
    EXPECT_FALSE(server::is_extension_origin("https://chrome-extension.example"));
    EXPECT_FALSE(server::is_extension_origin("null"));
}

}  // namespace
