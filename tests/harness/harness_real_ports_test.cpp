// The headless harness driven as the extension and the page would drive the app:
// JSON lines on its stdin/stdout and real HTTP on the API port it bound.
// These bind the fixed candidate ports, so CTest runs the RealPorts suites one
// at a time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/loopback.hpp"

namespace {

using kit::json::Ordered;

// Sent as the Origin header of pairing requests; the pending pairing reports it back unchanged.
constexpr const char* kExt = "chrome-extension://abcdefghijklmnop";

// Matches only object lines with an "event" field equal to name; answers and the ready line have
// no such field.
bool is_event(const Ordered& line, std::string_view name) {
    return line.is_object() && line.contains("event") && line["event"] == name;
}

TEST(HarnessRealPorts, PairsThroughHttpAndTheDispatcher) {
    loopback::TempDir dir;
    loopback::Harness harness(dir.path());
    ASSERT_TRUE(harness.running());
    auto ready = harness.next();
    ASSERT_TRUE(ready.has_value());
    // The ready line carries exactly the folder the harness was given, and nothing more.
    EXPECT_EQ(kit::json::dump(*ready), R"({"ready":true,"configDir":")" + dir.path().string() + "\"}");

    auto status = harness.command("get_runtime_status");
    ASSERT_TRUE(status && (*status)["ok"] == true);
    const Ordered api = (*status)["value"]["apiServer"];
    ASSERT_EQ(api["running"], true) << kit::json::dump(api);
    const auto port = api["port"].get<std::uint16_t>();
    // The bound port must lie in the fixed candidate range 17872 to 17876.
    EXPECT_GE(port, 17872);
    EXPECT_LE(port, 17876);
    auto settings = harness.command("get_config");
    ASSERT_TRUE(settings && (*settings)["ok"] == true);
    const std::string token = (*settings)["value"]["pairingToken"];
    ASSERT_EQ(token.size(), 32u);

    // The extension asks to pair; the page hears of it through "runtime-status".
    auto pair = loopback::exchange(port, loopback::request("POST", "/local/v1/pair", {std::string("Origin: ") + kExt},
                                                           std::string(R"({"name":"Chrome helper"})")));
    // The pair request carries only an Origin header and no token, since the extension has none
    // yet.
    ASSERT_TRUE(pair.has_value());
    ASSERT_EQ(pair->status, 200);
    const std::string id = pair->json()["pairingId"];
    auto shown = harness.next_matching([](const Ordered& l) { return is_event(l, "runtime-status"); });
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ((*shown)["payload"]["pendingPairing"]["id"], id);
    EXPECT_EQ((*shown)["payload"]["pendingPairing"]["name"], "Chrome helper");
    EXPECT_EQ((*shown)["payload"]["pendingPairing"]["origin"], kExt);

    // The status poll sends no headers at all; the request id in the path is all it needs.
    auto poll = [&] { return loopback::exchange(port, loopback::request("GET", "/local/v1/pair/" + id)); };
    auto pending = poll();
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->body, R"({"status":"pending"})");

    // The user approves in the page.
    auto approved = harness.command("approve_pairing", {{"id", id}});
    ASSERT_TRUE(approved.has_value());
    ASSERT_EQ((*approved)["ok"], true) << kit::json::dump(*approved);
    EXPECT_TRUE((*approved)["value"]["pendingPairing"].is_null());
    // The approval's runtime-status event comes out before the answer, so it is found among the
    // lines skipped while waiting for that answer.
    EXPECT_TRUE(std::any_of(harness.skipped.begin(), harness.skipped.end(),
                            [](const Ordered& l) { return is_event(l, "runtime-status"); }));

    // The next poll hands the token out once; after that the request is gone.
    auto handed = poll();
    ASSERT_TRUE(handed.has_value());
    EXPECT_EQ(handed->status, 200);
    // The approved poll returns the same token that get_config reported, and the reply carries no
    // Access-Control-Allow-Origin header.
    EXPECT_EQ(handed->body, R"({"status":"approved","token":")" + token + "\"}");
    EXPECT_EQ(handed->header("Access-Control-Allow-Origin"), std::nullopt);
    auto after = harness.next_matching([](const Ordered& l) { return is_event(l, "runtime-status"); });
    ASSERT_TRUE(after.has_value()) << "handing the token over is announced";
    auto gone = poll();
    ASSERT_TRUE(gone.has_value());
    // After the one handover the id is unknown: 404 with status "gone".
    EXPECT_EQ(gone->status, 404);
    EXPECT_EQ(gone->body, R"({"status":"gone"})");

    // The handed-out token now authenticates requests; the health body includes the bound port.
    auto health = loopback::exchange(port, loopback::request("GET", "/local/v1/health", {"X-Tallowby-Token: " + token}));
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->body, R"({"app":"deskwright","ok":true,"port":)" + std::to_string(port) + R"(,"version":"0.1.0"})");

    auto late = harness.command("approve_pairing", {{"id", id}});
    ASSERT_TRUE(late.has_value());
    // Approving the same id again is refused with the expired sentence, because the request was
    // removed once its token was handed out.
    EXPECT_EQ((*late)["error"], "This connection request has expired \u2014 click Connect in the extension again.");
    EXPECT_EQ(harness.wait_exit(), 0);
}

TEST(HarnessRealPorts, AnswersEveryLineAndExitsAtEndOfInput) {
    loopback::TempDir dir;
    loopback::Harness harness(dir.path());
    ASSERT_TRUE(harness.next().has_value());
    // A line that is not JSON still gets an answer with ok false, so every input line produces
    // exactly one answer.
    ASSERT_TRUE(harness.send_line("not json"));
    auto bad = harness.next();
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ((*bad)["ok"], false);
    auto unknown = harness.command("Get_Config");
    ASSERT_TRUE(unknown.has_value());
    // Command names are matched by exact case, so "Get_Config" is not found.
    EXPECT_EQ(kit::json::dump(*unknown), R"({"ok":false,"error":"Command Get_Config not found"})");
    auto arg = harness.command("deny_pairing");
    ASSERT_TRUE(arg.has_value());
    EXPECT_EQ((*arg)["error"],
              "invalid args `id` for command `deny_pairing`: command deny_pairing missing required key id");
    // A record argument that repeats a key is refused; without the repeat the call goes through.
    ASSERT_TRUE(harness.send_line(R"({"cmd":"query_report_matches","args":{"input":{"limit":1,"limit":2}}})"));
    auto repeated = harness.next_matching([](const Ordered& l) { return l.is_object() && l.contains("ok"); });
    ASSERT_TRUE(repeated.has_value());
    // The repeated key is nested inside "input", and the error gives its JSON pointer "/input".
    EXPECT_EQ((*repeated)["error"], "invalid args `input` for command `query_report_matches`: duplicate field in "
                                    "object at \"/input\"");
    Ordered once = Ordered::object();
    once["input"] = {{"limit", 1}};
    // Retried until it succeeds, because the history store may not answer yet this soon after the
    // ready line.
    EXPECT_TRUE(loopback::eventually([&] {
        auto answer = harness.command("query_report_matches", once);
        return answer && (*answer)["ok"] == true && (*answer)["value"]["rows"].is_array();
    }));
    ASSERT_TRUE(harness.send_line(R"({"cmd":"get_config","cmd":"regenerate_token"})"));
    auto line = harness.next_matching([](const Ordered& l) { return l.is_object() && l.contains("ok"); });
    ASSERT_TRUE(line.has_value());
    // A repeated top-level key is refused as invalid JSON before any command is picked, so neither
    // get_config nor regenerate_token runs.
    EXPECT_EQ(kit::json::dump(*line), R"({"ok":false,"error":"invalid JSON: duplicate key"})");
    auto restart = harness.command("restart_api_server");
    ASSERT_TRUE(restart.has_value());
    // Restarting the server answers with a null value and emits an "api-server-status" event
    // before that answer.
    EXPECT_EQ(kit::json::dump(*restart), R"({"ok":true,"value":null})");
    EXPECT_TRUE(std::any_of(harness.skipped.begin(), harness.skipped.end(),
                            [](const Ordered& l) { return is_event(l, "api-server-status"); }));
    EXPECT_EQ(harness.wait_exit(), 0);
}

TEST(HarnessRealPorts, OutputOfLaunchedProgramsStaysOffTheProtocolStream) {
    loopback::TempDir dir;
    const auto bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    {
        std::ofstream script(bin / "xdg-open");
        // The launcher writes one line to stdout and one to stderr, then leaves a .done file so
        // the test can tell it has finished writing.
        script << "#!/bin/sh\necho 'launcher noise on stdout'\necho 'and on stderr' >&2\ntouch \"$0.done\"\n";
    }
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
    // PATH is changed only while the harness is constructed, so the copy started there finds the
    // fake launcher first; the settings folder is a subfolder, apart from bin.
    loopback::Harness harness(dir.path() / "config");
    ::setenv("PATH", saved_path.c_str(), 1);
    ASSERT_TRUE(harness.next().has_value());

    Ordered args = Ordered::object();
    args["url"] = "https://example.org/";
    auto opened = harness.command("open_external", args);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ((*opened)["ok"], true) << kit::json::dump(*opened);
    // Once the launcher has printed, the next answer comes after anything it wrote.
    ASSERT_TRUE(loopback::eventually([&] { return std::filesystem::exists(bin / "xdg-open.done"); }));
    // This command is sent only after the launcher has finished, so its answer can only arrive
    // after anything the launcher wrote.
    auto status = harness.command("get_runtime_status");
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ((*status)["ok"], true);
    harness.close_input();
    EXPECT_EQ(harness.wait_exit(), 0);
    // Every line the harness read past must be a JSON object, so neither launcher line appeared
    // among them.
    for (const auto& line : harness.skipped) EXPECT_TRUE(line.is_object()) << kit::json::dump(line);
}

TEST(HarnessRealPorts, ApiRequestsThatEmitEventsAreAnsweredWhileNobodyReadsTheOutput) {
    loopback::TempDir dir;
    loopback::Harness harness(dir.path());
    ASSERT_TRUE(harness.next().has_value());
    auto status = harness.command("get_runtime_status");
    ASSERT_TRUE(status && (*status)["ok"] == true);
    const auto port = (*status)["value"]["apiServer"]["port"].get<std::uint16_t>();

    // Every pairing request emits "runtime-status"; together they are far more
    // than a pipe holds, and nobody reads the harness's output meanwhile.
    constexpr int kRequests = 300;
    const std::string pair = loopback::request("POST", "/local/v1/pair", {std::string("Origin: ") + kExt},
                                               std::string(R"({"name":"Chrome helper"})"));
    std::vector<std::string> ids;
    for (int i = 0; i < kRequests; ++i) {
        auto reply = loopback::exchange(port, pair);
        // Each request must get its answer even though the events it caused have not been read
        // yet.
        ASSERT_TRUE(reply.has_value()) << "request " << i << " was not answered";
        ASSERT_EQ(reply->status, 200);
        ids.push_back(reply->json()["pairingId"]);
    }
    // Nothing was lost: every event follows, in order, once the output is read.
    for (const std::string& id : ids) {
        auto event = harness.next_matching([](const Ordered& l) { return is_event(l, "runtime-status"); });
        ASSERT_TRUE(event.has_value()) << "no event for " << id;
        EXPECT_EQ((*event)["payload"]["pendingPairing"]["id"], id);
    }
    auto answer = harness.command("get_config");
    ASSERT_TRUE(answer && (*answer)["ok"] == true);
    EXPECT_EQ(harness.wait_exit(), 0);
}

}  // namespace
