/*
 * Tests the command dispatcher: its fixed command table, the argument checker that judges each
 * command's args against a kind per key, and the Dispatcher that runs command bodies either in
 * order on one worker thread or on a bounded pool. Helpers look a spec up by name and fold a
 * check_args result into either ok or its error sentence, so every expected outcome is one string.
 * Dispatcher tests build Services from a recording event sink, an in-memory secret store, shared
 * state over paths under /nonexistent and a curl transport, then call commands synchronously
 * through call or asynchronously through dispatch with a callback. The last test runs provider
 * commands against a port that never answers, to fill the pool and show that quit releases it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "lib/dispatcher.hpp"
#include "support/loopback.hpp"

namespace {

using kit::json::Ordered;

// Searches the table linearly and throws for an unknown name, so a mistyped case fails the test
// instead of checking some other spec.
const lib::CommandSpec& spec(std::string_view name) {
    for (const auto& s : lib::command_table())
        if (s.name == name) return s;
    throw std::runtime_error("no such command");
}

// Success becomes the string ok, so each case states its whole expected outcome as one string.
std::string check(std::string_view name, const Ordered& args) {
    auto r = lib::check_args(spec(name), args);
    return r ? "ok" : r.error();
}

TEST(CommandTable, HoldsTheFortySixCommandsOnce) {
    const auto& table = lib::command_table();
    ASSERT_EQ(table.size(), 46u);
    std::set<std::string_view> names;
    for (const auto& s : table) {
        names.insert(s.name);
        EXPECT_GE(s.name.size(), 9u);
        EXPECT_LE(s.name.size(), 29u);
    }
    // A set as large as the table means no name appears twice.
    EXPECT_EQ(names.size(), 46u);
    // Exactly three commands run on the pool, in this table order; every other entry is expected
    // not to be Pool.
    std::vector<std::string_view> pool;
    for (const auto& s : table)
        if (s.runs == lib::Runs::Pool) pool.push_back(s.name);
    EXPECT_EQ(pool, (std::vector<std::string_view>{"test_ai_provider", "draft_ai_search_profile", "suggest_ai_groups"}));
}

TEST(CheckArgs, ArgumentKinds) {
    struct Case {
        std::string_view command;
        Ordered args;
        std::string want;
    };
    // launch_slot and set_active_limit_override share this range, so the tail of the sentence is
    // built once.
    const std::string slot_range = "expected an integer from 0 to 255";
    // Every sentence names the key and the command, then either the type or value found with what
    // was expected, or a missing-key sentence. The float 2.0 is refused as a type although it is
    // whole; 256 or -1 is refused as a value; Chrome, differing from chrome only in case, is an
    // unknown variant; optional keys take a missing key or null; an extra key such as unexpected
    // is ignored; a list names the first wrong element, here the integer 2.
    const Case cases[] = {
        {"launch_slot", {{"slot", 0}}, "ok"},
        {"launch_slot", {{"slot", 255}}, "ok"},
        {"launch_slot", {{"slot", 256}},
         "invalid args `slot` for command `launch_slot`: invalid value: integer `256`, " + slot_range},
        {"launch_slot", {{"slot", -1}},
         "invalid args `slot` for command `launch_slot`: invalid value: integer `-1`, " + slot_range},
        {"launch_slot", {{"slot", 2.0}},
         "invalid args `slot` for command `launch_slot`: invalid type: floating point `2.0`, " + slot_range},
        {"launch_slot", {{"slot", 2.5}},
         "invalid args `slot` for command `launch_slot`: invalid type: floating point `2.5`, " + slot_range},
        {"launch_slot", {{"slot", "3"}},
         "invalid args `slot` for command `launch_slot`: invalid type: string \"3\", " + slot_range},
        {"launch_slot", {{"slot", nullptr}},
         "invalid args `slot` for command `launch_slot`: invalid type: null, " + slot_range},
        {"launch_slot", Ordered::object(),
         "invalid args `slot` for command `launch_slot`: command launch_slot missing required key slot"},
        {"remove_group", Ordered::object(),
         "invalid args `id` for command `remove_group`: command remove_group missing required key id"},
        {"set_standby", Ordered::object(),
         "invalid args `groupId` for command `set_standby`: command set_standby missing required key groupId"},
        {"set_standby", {{"groupId", "g_1"}, {"standby", "true"}},
         "invalid args `standby` for command `set_standby`: invalid type: string \"true\", expected a boolean"},
        {"set_api_port", {{"port", 70000}},
         "invalid args `port` for command `set_api_port`: invalid value: integer `70000`, expected an integer from 0 to 65535"},
        {"set_api_port", {{"port", 80}}, "ok"},
        {"set_active_limit_override", Ordered::object(), "ok"},
        {"set_active_limit_override", {{"limit", nullptr}}, "ok"},
        {"set_active_limit_override", {{"limit", 300}},
         "invalid args `limit` for command `set_active_limit_override`: invalid value: integer `300`, " + slot_range},
        {"save_group", {{"name", "Flats"}, {"url", "u"}}, "ok"},
        {"save_group", {{"name", nullptr}, {"url", "u"}},
         "invalid args `name` for command `save_group`: invalid type: null, expected a string"},
        {"save_group", {{"id", 5}, {"name", "n"}, {"url", "u"}},
         "invalid args `id` for command `save_group`: invalid type: integer `5`, expected a string"},
        {"save_group", {{"name", "n"}, {"url", "u"}, {"browser", "Chrome"}},
         "invalid args `browser` for command `save_group`: unknown variant \"Chrome\", expected one of `system`, "
         "`chrome`, `firefox`, `edge`, `brave`"},
        {"save_group", {{"name", "n"}, {"url", "u"}, {"browser", "brave"}}, "ok"},
        {"set_browser", {{"browser", true}},
         "invalid args `browser` for command `set_browser`: invalid type: boolean `true`, expected one of `system`, "
         "`chrome`, `firefox`, `edge`, `brave`"},
        {"reorder_workspace_slots", {{"groupIds", Ordered::array()}}, "ok"},
        {"reorder_workspace_slots", {{"groupIds", Ordered::array({"g_1", 2})}},
         "invalid args `groupIds` for command `reorder_workspace_slots`: invalid type: integer `2`, expected a string"},
        {"reorder_workspace_slots", {{"groupIds", "g_1"}},
         "invalid args `groupIds` for command `reorder_workspace_slots`: invalid type: string \"g_1\", expected a list of strings"},
        {"queue_term_command", {{"kind", "set_keywords"}, {"value", ""}}, "ok"},
        {"list_candidate_review_intents", Ordered::object(), "ok"},
        {"query_report_matches", Ordered::object(),
         "invalid args `input` for command `query_report_matches`: command query_report_matches missing required key input"},
        {"query_report_matches", {{"input", Ordered::object()}}, "ok"},
        {"list_candidate_review_intents", {{"input", nullptr}}, "ok"},
        // Records with an array form hand every value to their reader, which judges it.
        {"list_candidate_review_intents", {{"input", Ordered::array()}}, "ok"},
        {"save_candidate_review_profile", {{"input", Ordered::array({nullptr, "x", nullptr, nullptr, nullptr})}}, "ok"},
        // A profile input may come as an array too; its reader judges every value.
        {"create_ai_local_profile", {{"input", Ordered::array({"Bikes"})}}, "ok"},
        {"create_ai_local_profile", {{"input", nullptr}}, "ok"},
        {"create_ai_local_profile", Ordered::object(),
         "invalid args `input` for command `create_ai_local_profile`: command create_ai_local_profile missing required key input"},
        {"get_config", {{"unexpected", 1}}, "ok"},
        {"test_ai_provider", Ordered::object(),
         "invalid args `providerId` for command `test_ai_provider`: command test_ai_provider missing required key providerId"},
    };
    // A failure prints the command and the dumped args, so the failing row can be found.
    for (const auto& c : cases) EXPECT_EQ(check(c.command, c.args), c.want) << c.command << " " << kit::json::dump(c.args);
}

// A record without an array form takes only an object; the others hand every
// given value to their reader, and the optional ones take a missing key or null
// as absent.
TEST(CheckArgs, RecordKinds) {
    using K = lib::ArgKind;
    // Builds a one-key spec on the fly, so each ArgKind can be tried alone under a fixed command
    // name and the key input.
    auto check_kind = [](K kind, const Ordered& args) {
        const lib::CommandSpec spec{"some_command", lib::Runs::Serial, {{"input", kind}}, {}};
        auto r = lib::check_args(spec, args);
        return r ? "ok" : r.error();
    };
    const std::string refused = "invalid args `input` for command `some_command`: ";
    const std::string missing = refused + "command some_command missing required key input";
    struct Case {
        K kind;
        Ordered args;
        std::string want;
    };
    // An array is reported as a sequence. Record refuses null while OptionalRecord takes it; both
    // refuse an array. The array-form kinds take an array, a string or null alike. A missing key
    // fails Record, RecordOrArray and RecordOrArrayRepeatsKeepLast but passes
    // OptionalRecordOrArray.
    const Case cases[] = {
        {K::Record, {{"input", Ordered::object()}}, "ok"},
        {K::Record, {{"input", Ordered::array()}}, refused + "invalid type: sequence, expected an object"},
        {K::Record, {{"input", nullptr}}, refused + "invalid type: null, expected an object"},
        {K::Record, {{"input", "a.csv"}}, refused + "invalid type: string \"a.csv\", expected an object"},
        {K::Record, Ordered::object(), missing},
        {K::OptionalRecord, {{"input", nullptr}}, "ok"},
        {K::OptionalRecord, {{"input", Ordered::array()}}, refused + "invalid type: sequence, expected an object"},
        {K::RecordOrArray, {{"input", Ordered::array({1})}}, "ok"},
        {K::RecordOrArray, {{"input", "a.csv"}}, "ok"},
        {K::RecordOrArray, {{"input", nullptr}}, "ok"},
        {K::RecordOrArray, Ordered::object(), missing},
        {K::OptionalRecordOrArray, {{"input", Ordered::array()}}, "ok"},
        {K::OptionalRecordOrArray, {{"input", nullptr}}, "ok"},
        {K::OptionalRecordOrArray, Ordered::object(), "ok"},
        {K::RecordOrArrayRepeatsKeepLast, {{"input", Ordered::array({1})}}, "ok"},
        {K::RecordOrArrayRepeatsKeepLast, {{"input", nullptr}}, "ok"},
        {K::RecordOrArrayRepeatsKeepLast, Ordered::object(), missing},
    };
    for (const auto& c : cases) EXPECT_EQ(check_kind(c.kind, c.args), c.want) << kit::json::dump(c.args);
}

// Args parsed from text as the bridge and the harness parse them: a key repeated
// in the args object or inside a record argument fails the call; the later entry
// is what the parsed value holds, so it must never be read silently. The AI
// records are read from the parsed value and keep the later entry.
TEST(CheckArgs, RepeatedKeysFailRecordsAndTheArgsObject) {
    struct Case {
        std::string_view command;
        std::string_view args_text;
        std::string want;
    };
    const std::string query = "invalid args `input` for command `query_report_matches`: ";
    // The error names the path of the object holding the repeat: /input for the record,
    // /input/sourceItemIds/0 for an object inside an array in it, or the empty path for the args
    // object itself.
    const Case cases[] = {
        {"query_report_matches", R"({"input":{"limit":1}})", "ok"},
        {"query_report_matches", R"({"input":{"limit":1,"limit":2}})", query + "duplicate field in object at \"/input\""},
        {"query_report_matches", R"({"input":{"limit":1,"fromMs":5,"limit":1}})",
         query + "duplicate field in object at \"/input\""},
        // Inside the record, wherever it sits.
        {"delete_report_matches", R"({"input":{"sourceItemIds":[{"a":1,"a":2}]}})",
         "invalid args `input` for command `delete_report_matches`: duplicate field in object at "
         "\"/input/sourceItemIds/0\""},
        {"list_candidate_review_intents", R"({"input":{"profileId":"p","profileId":"q"}})",
         "invalid args `input` for command `list_candidate_review_intents`: duplicate field in object at \"/input\""},
        {"list_candidate_review_intents", R"({"input":null})", "ok"},
        // The AI records keep the later entry, at any depth inside.
        {"rename_ai_local_profile", R"({"input":{"profileId":"p","name":"a","name":"b"}})", "ok"},
        {"apply_ai_search_draft", R"({"input":{"draft":{"title":"a","title":"b","filterProfile":{"keywords":[],"keywords":["x"]}}}})",
         "ok"},
        {"set_ai_assistant_job_modes", R"({"modes":{"groupSelection":"auto","groupSelection":"manual"}})", "ok"},
        {"save_ai_provider", R"({"input":{"kind":"openAi","kind":"anthropic"}})", "ok"},
        {"suggest_ai_groups", R"({"input":{"goal":"a","goal":"b"}})", "ok"},
        // The args object stays the dispatcher's record, for these commands too.
        {"create_ai_local_profile", R"({"input":{"name":"a"},"input":{"name":"b"}})",
         "invalid args `input` for command `create_ai_local_profile`: duplicate field in object at \"\""},
        // The args object itself: named by the repeated key, taken or not.
        {"query_report_matches", R"({"input":{},"input":{"limit":1}})",
         query + "duplicate field in object at \"\""},
        {"launch_slot", R"({"slot":1,"slot":2})",
         "invalid args `slot` for command `launch_slot`: duplicate field in object at \"\""},
        {"get_config", R"({"a/b~":1,"a/b~":2})",
         "invalid args `a/b~` for command `get_config`: duplicate field in object at \"\""},
        {"get_config", R"({"a":{"x":1},"b":{"x":2}})", "ok"},
    };
    for (const auto& c : cases) {
        // Every case text repeats keys, yet parse must still succeed; duplicate_keys_under with
        // the empty path hands check_args every repeat found from the args root down.
        auto doc = kit::json::parse(c.args_text);
        ASSERT_TRUE(doc.has_value()) << c.args_text;
        auto r = lib::check_args(spec(c.command), doc->value, doc->duplicate_keys_under(""));
        EXPECT_EQ(r ? "ok" : r.error(), c.want) << c.command << " " << c.args_text;
    }
}

// Each test gets a fresh dispatcher over default config, with its state paths under /nonexistent.
class DispatcherTest : public ::testing::Test {
protected:
    // Declared before dispatcher, so these are built before it and destroyed after it.
    platform::RecordingEventSink events;
    platform::MemorySecretStore secrets;
    lib::Dispatcher dispatcher{lib::Services{
        {events, secrets},
        state::make_shared_state("/nonexistent/c.json", "/nonexistent/l.json", config::Config{}),
        nullptr,
        std::make_shared<server::ServerSlot>(),
        server::kDefaultMaxConnections,
        {},
        ai::make_curl_transport(),
        {}}};
};

TEST_F(DispatcherTest, UnknownAndUnboundNamesAreNotFound) {
    std::vector<std::string> names = {"get_configx", "Get_Config", ""};
    // Commands whose body is not bound yet answer like unknown ones.
    for (const auto& spec : lib::command_table())
        if (!spec.body) names.emplace_back(spec.name);
    for (const std::string& name : names) {
        auto r = dispatcher.call(name, Ordered::object());
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "Command " + name + " not found");
    }
    // get_config ignores the extra key and returns a config that includes pairingToken.
    auto r = dispatcher.call("get_config", {{"extra", true}});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->contains("pairingToken"));
    // Port 80 lies inside the checker's 0 to 65535 range, so this refusal comes from the command
    // body.
    auto port = dispatcher.call("set_api_port", {{"port", 80}});
    ASSERT_FALSE(port.has_value());
    EXPECT_EQ(port.error(), "Pick a port of 1024 or higher.") << "an argument in range reaches the body";
}

TEST_F(DispatcherTest, SynchronousCommandsRunInArrivalOrderOnOneThread) {
    std::mutex m;
    std::vector<int> order;
    std::set<std::thread::id> threads;
    std::atomic<int> answered{0};
    // Alternates 20 approve_pairing calls, each expected to fail, with 20 get_runtime_status
    // calls, each expected to succeed, so failing commands are shown not to disturb the order.
    for (int i = 0; i < 40; ++i) {
        const std::string name = i % 2 ? "get_runtime_status" : "approve_pairing";
        // The callback records the index, its thread and whether the result matches the expected
        // success.
        dispatcher.dispatch(name, i % 2 ? Ordered::object() : Ordered{{"id", "pr_x"}}, [&, i](lib::CommandResult r) {
            std::lock_guard lock(m);
            order.push_back(i);
            threads.insert(std::this_thread::get_id());
            EXPECT_EQ(r.has_value(), i % 2 == 1);
            ++answered;
        });
    }
    // Polls every 10 ms for up to 10,000 ms, so a lost answer ends the wait instead of hanging the
    // test.
    for (int waited = 0; answered.load() < 40 && waited < 10'000; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(m);
    ASSERT_EQ(order.size(), 40u);
    // Sorted indices show arrival order; one thread id that is not the test's shows all serial
    // work ran on a single separate thread.
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST_F(DispatcherTest, ProviderCommandsAnswerFromThePool) {
    std::promise<std::thread::id> serial, pool;
    dispatcher.dispatch("get_runtime_status", Ordered::object(),
                        [&](lib::CommandResult) { serial.set_value(std::this_thread::get_id()); });
    dispatcher.dispatch("suggest_ai_groups", Ordered::object(),
                        [&](lib::CommandResult) { pool.set_value(std::this_thread::get_id()); });
    // Each get blocks until its callback has run, then the two thread ids are compared.
    EXPECT_NE(serial.get_future().get(), pool.get_future().get());
}

// Provider commands to a provider that keeps silent (a port that never
// answers) each hold a thread of their own, up to the bound; one more is
// refused before dispatch returns. Quitting makes them all answer long before
// the transfer limit, frees their places, and gives up later calls too.
TEST(DispatcherProviderCommands, OverlapUpToTheBoundAndAnswerAtQuit) {
    loopback::PortHolder silent;
    ASSERT_TRUE(silent.held());
    config::Config settings;
    config::AiProviderConfig p;
    p.id = "ai_silent";
    p.kind = config::AiProviderKind::OpenAiCompatible;
    p.label = "Silent";
    p.model = "m";
    // The provider's base URL points at the held port, so each request waits without an answer.
    p.base_url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/v1";
    settings.ai_providers.push_back(p);
    platform::RecordingEventSink events;
    platform::MemorySecretStore secrets;
    constexpr std::size_t kBound = 3;
    // The second argument sets the bound on provider commands running at once, here three.
    lib::Dispatcher dispatcher(
        lib::Services{{events, secrets},
                      state::make_shared_state("/nonexistent/c.json", "/nonexistent/l.json", std::move(settings)),
                      nullptr,
                      std::make_shared<server::ServerSlot>(),
                      server::kDefaultMaxConnections,
                      {},
                      ai::make_curl_transport(),
                      {}},
        kBound);

    std::mutex m;
    std::vector<lib::CommandResult> answers;
    auto keep = [&](lib::CommandResult r) {
        std::lock_guard lock(m);
        answers.push_back(std::move(r));
    };
    auto answered = [&] {
        std::lock_guard lock(m);
        return answers.size();
    };
    const Ordered silent_test = {{"providerId", "ai_silent"}};
    // Takes all three places; each call waits on the silent port, so none answers yet.
    for (std::size_t i = 0; i < kBound; ++i) dispatcher.dispatch("test_ai_provider", silent_test, keep);
    // The fourth provider call, of either pool command, must be answered inside dispatch with
    // kTooManyProviderCommands; the callback writes a local optional, which the next line can read
    // only because the answer comes before dispatch returns.
    for (const char* name : {"test_ai_provider", "suggest_ai_groups"}) {
        std::optional<lib::CommandResult> refused;
        dispatcher.dispatch(name, silent_test, [&](lib::CommandResult r) { refused = std::move(r); });
        ASSERT_TRUE(refused.has_value()) << name << " was not answered at once";
        ASSERT_FALSE(refused->has_value());
        EXPECT_EQ(refused->error(), lib::kTooManyProviderCommands);
    }
    // Serial commands still run while every pool place is taken, and none of the three waiting
    // calls has answered.
    EXPECT_TRUE(dispatcher.call("get_config", Ordered::object()).has_value()) << "other commands go on";
    EXPECT_EQ(answered(), 0u);

    // After quit, all three waiting calls must answer within 10,000 ms.
    dispatcher.quit();
    ASSERT_TRUE(loopback::eventually([&] { return answered() == kBound; }, 10'000));
    {
        std::lock_guard lock(m);
        // Each answer is a successful result whose value holds ok false and a connection-failure
        // sentence, so a failed provider is reported in the value, not as a command error.
        for (const auto& r : answers) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ((*r)["ok"], false);
            EXPECT_TRUE((*r)["error"].get<std::string>().starts_with("Provider connection failed: ")) << (*r)["error"];
        }
    }
    // The places are free again, and a later call gives up as well.
    auto later = dispatcher.call("test_ai_provider", silent_test);
    ASSERT_TRUE(later.has_value()) << later.error();
    EXPECT_EQ((*later)["ok"], false);
}

}  // namespace
