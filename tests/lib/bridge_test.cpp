/*
 * Tests the bridge between page scripts and the command dispatcher: which command names it admits,
 * how it parses one JSON message into a command and an args object, how it wraps a result or an
 * error sentence in a reply envelope, how it builds scripts that deliver events, which page
 * origins it accepts, and what the injected user script exposes. Each test drives one free bridge
 * function with literal input and checks the exact string or value it returns. The set of command
 * names is checked against the dispatcher's own table, so the two cannot drift apart.
 */
#include "lib/bridge.hpp"

#include "lib/dispatcher.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using kit::json::Ordered;
namespace bridge = lib::bridge;

// The dispatcher table must hold 46 distinct names, and each must pass is_command; a plugin-style
// name outside the table must not.
TEST(BridgeCommands, PassesExactlyTheFortySixCommands) {
    std::set<std::string_view> names;
    for (const auto& c : lib::command_table()) names.insert(c.name);
    EXPECT_EQ(names.size(), 46u);
    for (auto n : names) EXPECT_TRUE(bridge::is_command(n)) << n;
    EXPECT_TRUE(bridge::is_command("suggest_ai_groups"));
    EXPECT_FALSE(bridge::is_command("plugin:window|set_position"));
}

TEST(BridgeParse, ReadsCommandAndArguments) {
    // A message without an args member still yields an empty object, so a command body never sees
    // args missing.
    auto a = bridge::parse_message(R"({"cmd":"get_config"})");
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_EQ(a->command, "get_config");
    EXPECT_EQ(a->args, Ordered::object());

    auto b = bridge::parse_message(R"({"cmd":"save_group","args":{"name":"Studio","url":"https://t.me/x","id":null}})");
    ASSERT_TRUE(b.has_value()) << b.error();
    EXPECT_EQ(b->command, "save_group");
    // Dumping the args gives back the input text, with keys in their given order and the null
    // kept.
    EXPECT_EQ(kit::json::dump(b->args), R"({"name":"Studio","url":"https://t.me/x","id":null})");

    // Keys repeated inside the args travel with them, relative to the args object.
    auto d = bridge::parse_message(R"({"cmd":"query_report_matches","args":{"input":{"limit":1,"limit":2}}})");
    ASSERT_TRUE(d.has_value()) << d.error();
    // The repeated limit inside input is reported by its path from the args object; a message
    // without repeats reports none.
    EXPECT_EQ(d->repeated_keys, (std::vector<std::string>{"/input/limit"}));
    EXPECT_TRUE(b->repeated_keys.empty());

    // Member order is free, args null counts as an empty object, and an unknown top-level member
    // is ignored.
    auto c = bridge::parse_message(R"({"args":null,"cmd":"get_runtime_status","extra":1})");
    ASSERT_TRUE(c.has_value()) << c.error();
    EXPECT_EQ(c->args, Ordered::object());
}

TEST(BridgeParse, UnknownCommandIsNotFound) {
    // Names must match exactly: a suffix, another case, an empty name or a trailing space all
    // fail, and the sentence quotes the name verbatim.
    for (std::string_view name : {"get_configx", "Get_Config", "", "plugin:window|set_size", "get_config "}) {
        Ordered msg = {{"cmd", std::string(name)}, {"args", Ordered::object()}};
        auto r = bridge::parse_message(kit::json::dump(msg));
        ASSERT_FALSE(r.has_value()) << name;
        EXPECT_EQ(r.error(), "Command " + std::string(name) + " not found");
    }
}

TEST(BridgeParse, MalformedMessagesAreRefused) {
    // Two hundred nested brackets inside args must be refused like the other malformed input, so
    // nesting depth is bounded.
    std::string deep = R"({"cmd":"get_config","args":{"a":)" + std::string(200, '[') + std::string(200, ']') + "}}";
    // Empty or non-JSON text, a truncated object, a top level that is not an object, a missing or
    // non-string cmd, args that is neither object nor null, and a repeated cmd all fail with the
    // invalid-message prefix, unlike an unknown name.
    for (std::string_view text : {
             std::string_view(""),
             std::string_view("not json"),
             std::string_view(R"({"cmd":"get_config")"),
             std::string_view(R"(["get_config"])"),
             std::string_view(R"("get_config")"),
             std::string_view(R"({"args":{}})"),
             std::string_view(R"({"cmd":5})"),
             std::string_view(R"({"cmd":null})"),
             std::string_view(R"({"cmd":"get_config","args":[1]})"),
             std::string_view(R"({"cmd":"get_config","args":"x"})"),
             std::string_view(R"({"cmd":"get_config","args":true})"),
             std::string_view(R"({"cmd":"get_config","cmd":"open_external"})"),
             std::string_view(deep),
         }) {
        auto r = bridge::parse_message(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_TRUE(r.error().starts_with("invalid bridge message: ")) << text << " -> " << r.error();
    }
}

TEST(BridgeReply, EnvelopesResultOrErrorSentence) {
    // A success puts the value under ok true and value, even when the value is null.
    EXPECT_EQ(bridge::encode_reply(Ordered(nullptr)), R"({"ok":true,"value":null})");
    Ordered v = Ordered::object();
    v["zeta"] = 1;
    v["alpha"] = "two";
    // The value keeps insertion order, zeta before alpha, rather than being sorted.
    EXPECT_EQ(bridge::encode_reply(v), R"({"ok":true,"value":{"zeta":1,"alpha":"two"}})");
    EXPECT_EQ(bridge::encode_reply(std::unexpected(std::string("Command nope not found"))),
              R"({"ok":false,"error":"Command nope not found"})");
    // Invalid UTF-8 in a sentence is replaced, never thrown.
    auto bad = bridge::encode_reply(std::unexpected(std::string("bad \xff byte")));
    // The byte 0xFF becomes the three-byte UTF-8 replacement character.
    EXPECT_EQ(bad, "{\"ok\":false,\"error\":\"bad \xEF\xBF\xBD byte\"}");
}

// Pulls the two string literals back out of an event script and decodes them.
std::pair<std::string, std::string> literals_of(const std::string& script) {
    const std::string head = "window.__DESKWRIGHT_DELIVER__&&window.__DESKWRIGHT_DELIVER__(";
    EXPECT_TRUE(script.starts_with(head));
    EXPECT_TRUE(script.ends_with(");"));
    // Wrapping the call's argument text in brackets lets the strict parser read both string
    // literals as one two-element array.
    auto inner = "[" + script.substr(head.size(), script.size() - head.size() - 2) + "]";
    auto arr = kit::json::parse_strict(inner);
    EXPECT_TRUE(arr.has_value()) << inner;
    // On a malformed script it returns empty strings, so the caller's equality checks fail instead
    // of the helper indexing past the array.
    if (!arr || arr->size() != 2) return {};
    return {(*arr)[0].get<std::string>(), (*arr)[1].get<std::string>()};
}

TEST(BridgeEvents, ScriptCarriesNameAndPayloadAsInertAsciiLiterals) {
    // The payload mixes quote breakers, closing script tags, the line and paragraph separators and
    // non-ASCII letters; each must survive the round trip.
    const std::string payload =
        R"({"name":"a\"b');alert(1);//","text":"</script><script>x</script>","sep":")" "\u2028\u2029" R"(","é":"ü"})";
    const std::string script = bridge::event_script("runtime-status", payload);
    // With every byte below 0x80, any non-ASCII character can only appear in the script as an
    // escape.
    for (unsigned char c : script) EXPECT_LT(c, 0x80) << "non-ASCII byte in script";
    auto [event, carried] = literals_of(script);
    EXPECT_EQ(event, "runtime-status");
    EXPECT_EQ(carried, payload);

    // An event name built to close its string and call a function still decodes back to itself, so
    // it never leaves its literal.
    auto [odd_event, odd_payload] = literals_of(bridge::event_script("x\");evil(\"", "{}"));
    EXPECT_EQ(odd_event, "x\");evil(\"");
    EXPECT_EQ(odd_payload, "{}");
}

TEST(BridgeOrigin, OnlyTheAppOriginPasses) {
    struct Case {
        std::string_view uri;
        bool ok;
    };
    for (const Case& c : {
             // Only the app scheme with host exactly localhost, no port and no user part passes;
             // any path, query or fragment is allowed.
             Case{"deskwright://localhost/index.html", true},
             Case{"deskwright://localhost/", true},
             Case{"deskwright://localhost", true},
             Case{"deskwright://localhost/?x=1#y", true},
             Case{"deskwright://localhost.evil.example/", false},
             Case{"deskwright://localhost:8080/", false},
             Case{"deskwright://localhost@evil.example/", false},
             Case{"deskwright://other/", false},
             Case{"https://localhost/", false},
             Case{"http://127.0.0.1:1420/", false},
             Case{"about:blank", false},
             Case{"", false},
         }) {
        EXPECT_EQ(bridge::is_app_uri(c.uri), c.ok) << c.uri;
    }
}

TEST(BridgeScript, ExposesOnlyInvokeListenUnlisten) {
    // Checked by substring: the script freezes an object of only invoke, listen and unlisten, and
    // posts through the app's message handler.
    const std::string_view s = bridge::user_script();
    EXPECT_NE(s.find("Object.freeze({ invoke, listen, unlisten })"), std::string_view::npos);
    EXPECT_NE(s.find("messageHandlers.deskwright"), std::string_view::npos);
}

}  // namespace
