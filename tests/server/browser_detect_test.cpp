/*
 * Checks how a browser is identified from three kinds of input: a configured name, free text such
 * as a user agent or brand list, and a JSON payload that can hold all of these. Each test is a
 * table of input and expected result, run through one function, with the input printed on failure.
 * The payload cases show which field is used first when fields disagree, and which malformed
 * fields are skipped.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kit/json.hpp"
#include "server/browser_detect.hpp"

using config::Browser;
using kit::json::Ordered;
using MaybeBrowser = std::optional<Browser>;

TEST(BrowserDetect, ParseBrowserName) {
    const std::pair<std::string, MaybeBrowser> cases[] = {
        {"chrome", Browser::Chrome},    {"  CHROME \n", Browser::Chrome}, {"System", Browser::System},
        {"firefox", Browser::Firefox},  {"Edge", Browser::Edge},          {"\u00a0brave\u2003", Browser::Brave},
        {"", std::nullopt},             {"safari", std::nullopt},         {"google chrome", std::nullopt},
        {"chrome1", std::nullopt},      {"CHROM\u0130", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(server::parse_browser_name(text), want) << text;
}

// Edge markers are checked before Chrome, so a user agent that has both is Edge. Brave alone is
// not recognized, and only "edg" followed at once by a slash counts.
TEST(BrowserDetect, FromText) {
    const std::pair<std::string, MaybeBrowser> cases[] = {
        {"Mozilla/5.0 (Windows NT 10.0) AppleWebKit/537.36 Chrome/120.0 Safari/537.36 Edg/120.0", Browser::Edge},
        {"Microsoft Edge Chromium", Browser::Edge},
        {"Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", Browser::Firefox},
        {"Mozilla/5.0 AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36", Browser::Chrome},
        {"Chromium Not-A.Brand", Browser::Chrome},
        {"Google Chrome", Browser::Chrome},
        {"Brave", std::nullopt},  // a brand list names Brave together with Chromium
        {"Safari/605", std::nullopt},
        {"", std::nullopt},
        {"Edge/18", std::nullopt},  // "edg/" needs the slash right after "edg"
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(server::browser_from_text(text), want) << text;
}

// A recognized browser field wins over brands and user agent. An unrecognized or non-string one
// falls back to the brands, read from strings or from objects with a brand field, and then to the
// user agent. A brands field that is not an array, a user agent that is not a string, and a
// payload that is not an object give no browser.
TEST(BrowserDetect, FromPayload) {
    const std::pair<const char*, MaybeBrowser> cases[] = {
        {R"({"browser":" Chrome ","browserBrands":["Microsoft Edge"],"browserUserAgent":"Firefox/1"})",
         Browser::Chrome},
        {R"({"browser":"brave","browserUserAgent":"Chrome/1"})", Browser::Brave},
        {R"({"browser":"opera","browserBrands":["Chromium","Not-A.Brand"]})", Browser::Chrome},
        {R"({"browser":5,"browserBrands":[{"brand":"Microsoft"},{"brand":"Edge"}]})", Browser::Edge},
        {R"({"browserBrands":[{"brand":"Not-A.Brand"},7,null,"Firefox"]})", Browser::Firefox},
        {R"({"browserBrands":[{"name":"Chromium"}],"browserUserAgent":"Firefox/121"})", Browser::Firefox},
        {R"({"browserBrands":"Chromium","browserUserAgent":"Safari"})", std::nullopt},
        {R"({"browserUserAgent":"Mozilla Chrome/120 Edg/120"})", Browser::Edge},
        {R"({"browserUserAgent":["Chrome"]})", std::nullopt},
        {R"({})", std::nullopt},
        {R"(["chrome"])", std::nullopt},
    };
    for (const auto& [json, want] : cases) EXPECT_EQ(server::browser_from_payload(Ordered::parse(json)), want) << json;
}
