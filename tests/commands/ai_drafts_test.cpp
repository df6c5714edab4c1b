// Group suggestion, filter drafting and applying a draft through the dispatcher
// of a real setup, with the provider kinds pointed at a scripted fake provider
// on 127.0.0.1: what the requests carry (and never carry), the one repair
// round, and what an apply stores, queues, records and sends.
#include "commands/ai_drafts.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "commands/app_fixture.hpp"
#include "support/fake_provider.hpp"

namespace {

using fake_provider::Answer;
using kit::json::Ordered;

// Builds a group for the workspace. A browser left unset is reported as "Chrome" in the prompts,
// as slot 3 shows, while g_bikes is given Firefox explicitly.
config::Group group(std::string id, std::string name, std::string url, std::optional<config::GroupSource> source = {},
                    std::optional<config::Browser> browser = {}) {
    config::Group g;
    g.id = std::move(id);
    g.name = std::move(name);
    g.url = std::move(url);
    g.source = std::move(source);
    g.browser = browser;
    return g;
}

// Slot 1: a Telegram group (its name holds an address), slot 2: a group stored
// as a Facebook source, slot 3: a Telegram group on standby. "g_loose" has no slot.
config::Config workspace() {
    config::Config c;
    c.groups = {group("g_bikes", "Bikes https://t.me/bikes_market", "https://web.telegram.org/k/#@bikes_market",
                      std::nullopt, config::Browser::Firefox),
                group("g_fb", "Marketplace finds", "https://web.telegram.org/k/#@fb_market_place",
                      config::GroupSource::facebook()),
                group("g_flats", "Flat hunting Riga", "https://web.telegram.org/a/#-1009876543210"),
                group("g_loose", "Loose ends", "https://web.telegram.org/k/#@loose_group")};
    // Each slot entry is slot number, group id and standby flag, in that order. Standby on slot 3
    // is what makes it appear as "standby" in both the drafting and the suggestion prompts.
    c.slots = {{1, "g_bikes", false}, {2, "g_fb", false}, {3, "g_flats", true}};
    return c;
}

// What must never reach a provider: group ids and addresses (and, for
// drafting, names).
const std::vector<std::string> kIdsAndAddresses = {"g_bikes", "g_fb",          "g_flats",        "g_loose",
                                                   "web.telegram.org", "bikes_market", "fb_market_place",
                                                   "1009876543210"};
// Names are checked only for drafting: the suggestion prompt does carry a source name ("Flat
// hunting Riga"), so the suggestion tests check ids and addresses alone.
const std::vector<std::string> kNames = {"Bikes https", "Marketplace finds", "Flat hunting Riga", "Loose ends"};

// One provider kind per test instance: the kind string saved as the provider's "kind", the path
// every request of that kind must hit, and the fake's builder that wraps answer text in that
// kind's response body.
struct Kind {
    std::string name;
    std::string path;
    Answer (*answer)(std::string_view);
};

// The (system, user) prompts of a recorded request of either kind.
std::pair<std::string, std::string> prompts_of(const fake_provider::Request& r) {
    const Ordered body = Ordered::parse(r.body);
    // Bodies with a top-level "system" field keep the user text in the first message. The others
    // put the system prompt first and the user text second.
    if (body.contains("system")) return {body["system"], body["messages"][0]["content"]};
    return {body["messages"][0]["content"], body["messages"][1]["content"]};
}

// Runs commands through the dispatcher of a started app whose provider endpoints lead to the
// scripted fake. The fake answers in the order the answers were given to play.
class AiDraftCommands : public command_test::AppFixture {
protected:
    fake_provider::FakeProvider fake;
    std::string provider_id;

    // Points both endpoint overrides at the fake before start, then saves one provider through the
    // dispatcher. Its id is kept because drafts echo it back as providerId.
    void start_with(const std::string& kind, const config::Config& settings = workspace()) {
        ai_endpoints.open_ai = fake.url("/v1");
        ai_endpoints.anthropic = fake.url("/v1");
        start(settings);
        Ordered in = {{"kind", kind}, {"label", "Fake"}, {"model", "gpt-4o-mini"}, {"apiKey", "sk-fake-1"}};
        auto saved = call("save_ai_provider", Ordered{{"input", in}});
        ASSERT_TRUE(saved.has_value()) << saved.error();
        provider_id = (*saved)[0]["id"];
        // Cleared so that later event checks see only what the tested commands emitted, not what
        // the provider save did.
        events.clear();
    }
    lib::CommandResult with_input(const std::string& command, Ordered input) {
        return call(command, Ordered{{"input", std::move(input)}});
    }
    // Scans every body the fake has recorded so far, so a leak in any earlier request of the same
    // test also fails here. Each hit reports the forbidden text it found.
    void expect_private_details_kept(const std::vector<std::string>& forbidden) {
        for (const auto& request : fake.requests())
            for (const auto& text : forbidden) EXPECT_EQ(request.body.find(text), std::string::npos) << text;
    }
    // Reads the helper command queue under the shared state lock and returns a copy, so the lock
    // is not held while the test inspects it.
    std::vector<state::HelperCommand> queued_commands() { return (**app->shared->lock()).runtime.commands; }
};

class AiDraftsByKind : public AiDraftCommands, public ::testing::WithParamInterface<Kind> {};

// The name lambda makes each instance's suffix the kind name, for example .../openAi.
INSTANTIATE_TEST_SUITE_P(Kinds, AiDraftsByKind,
                         ::testing::Values(Kind{"openAi", "/v1/chat/completions", &Answer::chat},
                                           Kind{"anthropic", "/v1/messages", &Answer::messages}),
                         [](const auto& info) { return info.param.name; });

TEST_P(AiDraftsByKind, DraftingRepairsOnceWithTheValidationErrorAndSendsNoGroupDetails) {
    const Kind& kind = GetParam();
    start_with(kind.name);
    // The first answer has prose before the object and a fractional minPrice, which fails
    // validation and forces the single repair. The second answer is the one kept, and it shows the
    // cleanup: title and notes are trimmed, "road bike, Road Bike" is split on commas and folded
    // to one keyword, and " ALL " is read as "all". Whole prices become the strings "100" and
    // "500", and the null lookbackMs and the empty note are dropped.
    fake.play({kind.answer(R"(Here it is: {"title":"Road bikes","keywords":["road bike"],"excludedWords":[],)"
                           R"("matchMode":"any","minPrice":99.5})"),
               kind.answer(R"({"title":"  Road bikes ","keywords":["road bike, Road Bike","gravel"],)"
                           R"("excludedWords":["broken"],"matchMode":" ALL ","minPrice":100,"maxPrice":500,)"
                           R"("lookbackMs":null,"notes":["  Check frame sizes. ",""," Prices in EUR."]})")});

    // An id sent with blanks around it is carried trimmed.
    auto draft = with_input("draft_ai_search_profile",
                            {{"groupIds", Ordered::array({" g_bikes ", "g_flats"})}, {"goal", "  road bikes under 500 euro  "}});
    ASSERT_TRUE(draft.has_value()) << draft.error();
    const std::string id = (*draft)["id"];
    // 38 characters are the 6 of "draft_" plus a 32-character suffix that differs per run, which
    // is why the id is removed before the exact comparison.
    EXPECT_TRUE(id.starts_with("draft_") && id.size() == 38) << id;
    draft->erase("id");
    // modelFamily is "gpt" for both kinds, matching the saved model gpt-4o-mini rather than the
    // kind. providerKind is the lowercased kind.
    const std::string metadata = kind.name == "openAi" ? R"({"providerKind":"openai","modelFamily":"gpt"})"
                                                       : R"({"providerKind":"anthropic","modelFamily":"gpt"})";
    // The result carries the trimmed goal and confidence "medium" although the answer gave none.
    // Its explanation is the notes joined by a space, it has no warnings despite the repair, and
    // it carries the built-in recipe reference.
    EXPECT_EQ(kit::json::dump(*draft),
              R"({"providerId":")" + provider_id +
                  R"(","goal":"road bikes under 500 euro","title":"Road bikes","groupIds":["g_bikes","g_flats"],)"
                  R"("filterProfile":{"keywords":["road bike","gravel"],"negativeKeywords":["broken"],)"
                  R"("matchMode":"all","priceMin":"100","priceMax":"500"},"confidence":"medium",)"
                  R"("explanation":"Check frame sizes. Prices in EUR.","warnings":[],)"
                  R"("recipeRef":{"recipeId":"filterDrafting.base","recipeVersion":1,"schemaVersion":1,)"
                  R"("validationVersion":1,"source":"builtin"},"modelMetadata":)" +
                  metadata + "}");

    const auto seen = fake.requests();
    // Exactly two requests: the first call and one repair, even though the first answer was
    // invalid.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, kind.path);
    const auto [system, user] = prompts_of(seen[0]);
    EXPECT_TRUE(system.starts_with("You convert a user's marketplace monitoring goal")) << system;
    // The user prompt holds the trimmed goal and a sourceContext with only alias, browser, slot,
    // source and standby. Aliases count positions in the selection, so g_flats on slot 3 is
    // source_2, and its unset browser shows as "Chrome".
    EXPECT_EQ(user,
              R"({"allowedOutputFields":["title","keywords","excludedWords","matchMode","minPrice","maxPrice",)"
              R"("lookbackMs","notes"],"fieldRules":{"excludedWords":"required array of short strings",)"
              R"("keywords":"required array of short strings","lookbackMs":"optional whole number or null",)"
              R"("matchMode":"required string: any or all","maxPrice":"optional whole number or null",)"
              R"("minPrice":"optional whole number or null","notes":"required array of concise strings",)"
              R"("title":"required string"},"forbiddenOutputFields":["selectedGroups","groupIds","filters","profile"],)"
              R"("goal":"road bikes under 500 euro","rules":["draft filters only for the approved Workspace source )"
              R"(context supplied by the user","return exactly one JSON object with only the allowedOutputFields",)"
              R"("do not include selectedGroups, groupIds, filters, profile, markdown, or extra fields",)"
              R"("omit minPrice or maxPrice when the user did not ask for a price",)"
              R"("use notes only for concise setup explanations"],"sourceContext":[)"
              R"({"alias":"source_1","browser":"Firefox","slot":1,"source":"telegram","standby":false},)"
              R"({"alias":"source_2","browser":"Chrome","slot":3,"source":"telegram","standby":true}]})");

    // The repair request has its own system prompt. Its user JSON carries the first answer's
    // validation error and the same sourceContext as the first request.
    const auto [repair_system, repair_user] = prompts_of(seen[1]);
    EXPECT_TRUE(repair_system.starts_with("You repair one malformed tallowby filter-draft JSON object.")) << repair_system;
    const Ordered repair = Ordered::parse(repair_user);
    const std::string error = repair["validationError"];
    // The error names minPrice because the first answer's 99.5 is not a whole number, which the
    // fieldRules above require.
    EXPECT_TRUE(error.starts_with("Provider draft shape is invalid: ")) << error;
    EXPECT_NE(error.find("minPrice"), std::string::npos) << error;
    EXPECT_EQ(repair["rules"][0], "repair the malformed draft by returning exactly one JSON object");
    EXPECT_EQ(repair["sourceContext"], Ordered::parse(user)["sourceContext"]);
    expect_private_details_kept(kIdsAndAddresses);
    expect_private_details_kept(kNames);
    // Drafting only returns the draft; no event is emitted for it.
    EXPECT_TRUE(events.names().empty());
}

TEST_P(AiDraftsByKind, SuggestionUsesSlotAliasesAndWarnsAboutWhatItIgnored) {
    const Kind& kind = GetParam();
    start_with(kind.name);
    // The heartbeat makes slot 1 report status "active". Slot 3 is on standby and reports
    // "standby", and slot 2, stored as a Facebook source, is left out of the sources sent.
    ASSERT_TRUE(call("simulate_heartbeat", Ordered{{"slot", 1}}).has_value());
    // The second "warnings" counts; aliases in other capitals, of a skipped
    // slot or given twice are ignored.
    fake.play({kind.answer(R"({"suggestions":[)"
                           R"({"groupId":" source_3 ","score":140,"relevance":" HIGH ","reason":"Flats near the centre"},)"
                           R"({"groupId":"Source_1","score":50,"relevance":"high","reason":"Bikes"},)"
                           R"({"groupId":"source_2","score":50,"relevance":"high","reason":"Market"},)"
                           R"(["source_1",-5,"low","see https://t.me/bikes_market"],)"
                           R"({"groupId":"source_3","score":10,"relevance":"low","reason":"again"}],)"
                           R"("warnings":["first list"],"warnings":["todo","Listings move fast"]})")});

    // maxSuggestions 0 is not passed on as 0: the prompt asks for 8, as checked below.
    auto draft = with_input("suggest_ai_groups", {{"goal", " flats to rent "}, {"maxSuggestions", 0}});
    ASSERT_TRUE(draft.has_value()) << draft.error();
    const std::string id = (*draft)["id"];
    // 48 characters are the 16 of "group_selection_" plus a 32-character suffix, the same suffix
    // length as draft ids.
    EXPECT_TRUE(id.starts_with("group_selection_") && id.size() == 48) << id;
    draft->erase("id");
    EXPECT_EQ(kit::json::dump(*draft),
              R"({"providerId":")" + provider_id +
                  R"(","goal":"flats to rent","suggestions":[)"
                  R"({"groupId":"g_flats","score":100,"relevance":"high","reason":"Flats near the centre"},)"
                  R"({"groupId":"g_bikes","score":0,"relevance":"low","reason":"AI suggested this source for the intent."}],)"
                  R"("warnings":["Listings move fast","Some AI suggestions were ignored because they did not match )"
                  R"(existing Workspace sources."],"recipeRef":{"recipeId":"groupSelection.base","recipeVersion":1,)"
                  R"("schemaVersion":1,"validationVersion":1,"source":"builtin"},"modelMetadata":{"providerKind":")" +
                  (kind.name == "openAi" ? "openai" : "anthropic") + R"(","modelFamily":"gpt"}})");

    const auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, kind.path);
    const auto [system, user] = prompts_of(seen[0]);
    EXPECT_TRUE(system.starts_with("You rank existing local Workspace sources for tallowby.")) << system;
    const Ordered prompt = Ordered::parse(user);
    // Slot 1's name, which holds an address, is sent as "Workspace source 1", while slot 3's name
    // is sent as stored. That is why only ids and addresses are checked for leaks here.
    EXPECT_EQ(kit::json::dump(prompt["workspaceSources"]),
              R"([{"browser":"Firefox","groupId":"source_1","name":"Workspace source 1","slot":1,"source":"telegram",)"
              R"("standby":false,"status":"active"},{"browser":"Chrome","groupId":"source_3","name":"Flat hunting Riga",)"
              R"("slot":3,"source":"telegram","standby":true,"status":"standby"}])");
    EXPECT_EQ(prompt["maxSuggestions"], 8);
    EXPECT_EQ(prompt["goal"], "flats to rent");
    expect_private_details_kept(kIdsAndAddresses);
}

// Each case scripts the answers for one call. The number of requests it adds shows whether a
// repair was tried.
TEST_F(AiDraftCommands, SuggestionRepairsAnUnreadableAnswerOnce) {
    start_with("openAi");
    struct Case {
        const char* what;
        std::vector<Answer> answers;
        std::string expected;  // the error, or "" for a draft
    };
    const std::string valid = R"({"suggestions":[{"groupId":"source_1","score":72,"relevance":"medium","reason":"ok"}]})";
    // A fractional score fails the first answer, and the valid second one is kept. An HTTP error
    // on the first call is returned as is, with no repair. An error on the repair call, or a
    // second invalid answer, is wrapped with its own prefix.
    const std::vector<Case> cases = {
        {"fractional score, then valid", {Answer::chat(R"({"suggestions":[["source_1",72.5,"high","r"]]})"), Answer::chat(valid)}, ""},
        {"first call fails", {Answer::json(R"({"error":{"message":"boom"}})", 500)}, "Provider returned HTTP 500: boom"},
        {"repair call fails",
         {Answer::chat(R"({"groups":[]})"), Answer::json(R"({"error":{"message":"boom"}})", 500)},
         "AI group suggestion repair failed: Provider returned HTTP 500: boom"},
        {"still invalid",
         {Answer::chat("no object"), Answer::chat(R"({"suggestions":null})")},
         "AI group suggestions were invalid after one repair attempt: Provider group suggestion shape is invalid: "
         "`suggestions`: invalid type: null, expected a sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The fake keeps requests across cases, so each case counts only those added since it
        // began.
        const std::size_t before = fake.requests().size();
        fake.play(c.answers);
        auto draft = with_input("suggest_ai_groups", {{"goal", "bikes"}});
        // Every scripted answer is used: one request when the first call fails outright, two when
        // a repair is attempted.
        EXPECT_EQ(fake.requests().size() - before, c.answers.size());
        if (c.expected.empty()) {
            ASSERT_TRUE(draft.has_value()) << draft.error();
            // The answer's alias source_1 is mapped back to g_bikes.
            EXPECT_EQ((*draft)["suggestions"][0]["groupId"], "g_bikes");
            const auto [system, user] = prompts_of(fake.requests().back());
            EXPECT_TRUE(system.starts_with("You repair one malformed tallowby group-selection JSON object.")) << system;
            const Ordered repair = Ordered::parse(user);
            // Unlike the drafting repair, the group-selection repair prompt carries no
            // allowedOutputFields.
            EXPECT_FALSE(repair.contains("allowedOutputFields"));
            const std::string error = repair["validationError"];
            EXPECT_NE(error.find("score"), std::string::npos) << error;
        } else {
            EXPECT_EQ(draft.error(), c.expected);
        }
    }
    expect_private_details_kept(kIdsAndAddresses);
}

TEST_F(AiDraftCommands, DraftingRefusalsAndRepairFailures) {
    start_with("openAi");
    // The unreadable answer carries selectedGroups, a field the drafting prompt forbids, so it
    // needs a repair. failing stands for a provider answering HTTP 500.
    const Answer unreadable = Answer::chat(R"({"title":"t","keywords":["a"],"excludedWords":[],"matchMode":"any","selectedGroups":[]})");
    const Answer failing = Answer::json(R"({"error":{"message":"boom"}})", 500);
    struct Case {
        const char* what;
        Ordered input;
        std::vector<Answer> answers;
        std::string error;
    };
    // The first seven cases are refused without any request, as their empty answer lists and the
    // zero request count show. The goal is checked trimmed, so " abc " is too short and 1001
    // characters are too long. Ids are refused when missing, blank, repeated after trimming,
    // unknown, or without a slot.
    const std::vector<Case> cases = {
        {"short goal", {{"groupIds", Ordered::array({"g_bikes"})}, {"goal", " abc "}}, {}, "Describe what you want to find."},
        {"long goal", {{"groupIds", Ordered::array({"g_bikes"})}, {"goal", std::string(1001, 'x')}}, {}, "Search request is too long."},
        {"no group", {{"goal", "road bikes"}}, {}, "Select at least one group before drafting."},
        {"blank id", {{"groupIds", Ordered::array({" "})}, {"goal", "road bikes"}}, {}, "Selected group is invalid."},
        {"twice", {{"groupIds", Ordered::array({"g_bikes", " g_bikes"})}, {"goal", "road bikes"}}, {}, "Selected group appears twice."},
        {"unknown", {{"groupIds", Ordered::array({"g_gone"})}, {"goal", "road bikes"}}, {}, "Selected group was not found."},
        {"no slot", {{"groupIds", Ordered::array({"g_loose"})}, {"goal", "road bikes"}}, {}, "Selected group is not in the workspace."},
        {"first call fails", {{"groupIds", Ordered::array({"g_bikes"})}, {"goal", "road bikes"}}, {failing}, "Provider returned HTTP 500: boom"},
        {"repair call fails",
         {{"groupIds", Ordered::array({"g_bikes"})}, {"goal", "road bikes"}},
         {unreadable, failing},
         "AI draft repair failed: Provider returned HTTP 500: boom"},
        {"still invalid",
         {{"groupIds", Ordered::array({"g_bikes"})}, {"goal", "road bikes"}},
         {unreadable, Answer::chat(R"({"title":"t","keywords":["a"],"excludedWords":[],"matchMode":"some"})")},
         "AI draft was invalid after one repair attempt: Match mode must be any or all."},
    };
    // Each case asserts the exact error and that only its scripted answers were requested. In the
    // last case the repair answer still fails, on matchMode "some", and that error is wrapped.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = fake.requests().size();
        fake.play(c.answers);
        auto draft = with_input("draft_ai_search_profile", c.input);
        ASSERT_FALSE(draft.has_value());
        EXPECT_EQ(draft.error(), c.error);
        EXPECT_EQ(fake.requests().size() - before, c.answers.size());
    }
    // The input may come as the array [providerId, groupIds, goal].
    fake.play({Answer::chat(R"({"title":"t","keywords":["a"],"excludedWords":[],"matchMode":"any"})")});
    // The array form gives providerId, groupIds and goal by position, and null is accepted for the
    // provider id.
    auto draft = call("draft_ai_search_profile",
                      Ordered{{"input", Ordered::array({nullptr, Ordered::array({"g_flats"}), "road bikes"})}});
    ASSERT_TRUE(draft.has_value()) << draft.error();
    // An answer without notes gets this stock explanation.
    EXPECT_EQ((*draft)["explanation"], "Review selected groups and filters before applying.");
    // An object input without goal fails while the arguments are decoded, with the field named in
    // the error.
    EXPECT_EQ(call("draft_ai_search_profile", Ordered{{"input", {{"groupIds", Ordered::array({"g_bikes"})}}}}).error(),
              "invalid args `input` for command `draft_ai_search_profile`: missing field `goal`");
}

// A draft as the page sends it back for two groups.
Ordered page_draft(std::vector<std::string> group_ids) {
    // The draft is written the way a page might send it back: padding, a keyword that differs only
    // in case, " ALL ", " 100 " and "HIGH". This lets the apply tests see it normalised. No
    // recipeRef is given, and that is accepted.
    return {{"id", "draft_0123"},
            {"providerId", "ai_provider"},
            {"goal", "road bikes"},
            {"title", "  Road bikes  "},
            {"groupIds", group_ids},
            {"filterProfile",
             {{"keywords", Ordered::array({"bike", "Bike", "gravel"})}, {"negativeKeywords", Ordered::array()}, {"matchMode", " ALL "},
              {"priceMin", " 100 "}, {"priceMax", "500"}}},
            {"confidence", "HIGH"},
            {"explanation", "From the draft."},
            {"warnings", Ordered::array()}};
}

// After the heartbeat only slot 1 is live. g_bikes therefore gets a queued set_filter_profile
// command, and g_flats, taken off standby but silent, is recorded as pending delivery.
TEST_F(AiDraftCommands, ApplyQueuesForTheLiveSlotAndRecordsTheRest) {
    config::Config settings = workspace();
    settings.slots[1].standby = false;
    settings.slots[2].standby = false;  // silent: no window reported
    start_with("openAi", settings);
    // Learning is switched on so that the apply's learning step can record an event.
    ASSERT_TRUE(call("set_ai_learning_enabled", Ordered{{"enabled", true}}).has_value());
    ASSERT_TRUE(call("simulate_heartbeat", Ordered{{"slot", 1}}).has_value());
    events.clear();

    // The learning context's draftId matches draftInstanceId, which the learning step requires
    // before it records anything.
    Ordered input = {{"draft", page_draft({"g_bikes", "g_flats"})},
                     {"draftInstanceId", "shown-1"},
                     {"learningContext",
                      {{"draftId", "shown-1"},
                       {"draftProfileId", "profile_default"},
                       {"draftIntentText", "road bikes"},
                       {"originalFilterProfile", {{"keywords", Ordered::array({"bike"})}}}}}};
    auto applied = with_input("apply_ai_search_draft", input);
    ASSERT_TRUE(applied.has_value()) << applied.error();
    const std::string audit_id = (*applied)["auditRecordId"];
    // 41 characters are the 9 of "ai_apply_" plus a 32-character suffix.
    EXPECT_TRUE(audit_id.starts_with("ai_apply_") && audit_id.size() == 41) << audit_id;
    EXPECT_EQ(kit::json::dump(*applied), R"({"success":true,"mode":"manual","validatedGroups":2,"savedGroups":2,)"
                                         R"("queuedCommands":1,"pendingDeliveryGroups":1,"auditRecordId":")" +
                                             audit_id + R"("})");
    // A successful apply emits config-changed and then runtime-status.
    EXPECT_EQ(events.names(), (std::vector<std::string>{"config-changed", "runtime-status"}));

    const auto commands = queued_commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].type, "set_filter_profile");
    // The queued value is the cleaned profile with keys in byte order and lookbackMs written as
    // null. "Bike" is gone as a case-only duplicate of "bike".
    EXPECT_EQ(commands[0].value, R"({"keywords":["bike","gravel"],"lookbackMs":null,"matchMode":"all",)"
                                 R"("negativeKeywords":[],"priceMax":"500","priceMin":"100"})");
    EXPECT_EQ(commands[0].group_id, "g_bikes");

    // The same result is checked in the live settings and in the settings read back from disk.
    for (const config::Config& c : {live(), on_disk()}) {
        ASSERT_EQ(c.ai_desired_profiles.size(), 2u);
        const config::AiFilterProfile& desired = c.ai_desired_profiles.at("g_flats");
        EXPECT_EQ(desired.keywords, (std::vector<std::string>{"bike", "gravel"}));
        EXPECT_EQ(desired.match_mode, "all");
        EXPECT_EQ(desired.price_min, "100");
        EXPECT_EQ(c.ai_desired_profiles.at("g_bikes"), desired);
        // The one history record links the audit id, the context's profile id, the trimmed title,
        // the queued command and the group still waiting for delivery.
        ASSERT_EQ(c.ai_apply_history.size(), 1u);
        const config::AiApplyHistoryRecord& record = c.ai_apply_history[0];
        EXPECT_EQ(record.id, audit_id);
        EXPECT_EQ(record.profile_id, "profile_default");
        EXPECT_EQ(record.draft_title, "Road bikes");
        EXPECT_EQ(record.queued_command_ids, std::vector<std::string>{commands[0].id});
        EXPECT_EQ(record.pending_delivery_group_ids, std::vector<std::string>{"g_flats"});
        // Neither group had a desired profile before this apply, so no previous profile is known.
        EXPECT_FALSE(record.previous_profile_known);
        EXPECT_FALSE(record.previous_profiles.has_value());
        // Unlike the queued command value, nextProfile has no lookbackMs key.
        EXPECT_EQ(kit::json::dump(record.next_profile),
                  R"({"keywords":["bike","gravel"],"matchMode":"all","negativeKeywords":[],"priceMax":"500","priceMin":"100"})");
    }
    // The learning step ran: the draft is the one the context names.
    EXPECT_EQ((*call("get_ai_learning_summary"))["eventCount"], 1);

    // Applied again: both groups now have a previous filter, their desired one.
    applied = with_input("apply_ai_search_draft", Ordered{{"draft", page_draft({"g_flats", "g_bikes"})}});
    ASSERT_TRUE(applied.has_value()) << applied.error();
    const config::AiApplyHistoryRecord second = live().ai_apply_history.back();
    EXPECT_TRUE(second.previous_profile_known);
    ASSERT_TRUE(second.previous_profiles.has_value());
    // The previous profiles are the desired ones the first apply stored, one per group.
    EXPECT_EQ(second.previous_profiles->size(), 2u);
    // Written as nextProfile is: keys in byte order, no lookbackMs when absent.
    EXPECT_EQ(kit::json::dump(config::to_json(second)["previousProfiles"]["g_flats"]),
              R"({"keywords":["bike","gravel"],"matchMode":"all","negativeKeywords":[],"priceMax":"500","priceMin":"100"})");
    // Each successful apply adds one history record.
    EXPECT_EQ(live().ai_apply_history.size(), 2u);
    // No learning context this time: nothing more is recorded.
    EXPECT_EQ((*call("get_ai_learning_summary"))["eventCount"], 1);
}

// Every refusal is an answer with success false and a rejectedReason, not a command error, yet
// each one still emits config-changed and runtime-status.
TEST_F(AiDraftCommands, RefusedDraftsChangeNothingButStillNotify) {
    config::Config settings = workspace();
    // g_web, with an example.org address, has a slot but is refused as having no valid monitor
    // target.
    settings.groups.push_back(group("g_web", "Web", "https://example.org/group"));
    settings.slots.push_back({4, "g_web", false});
    start_with("openAi", settings);
    // Snapshots taken before the refusals, to show they changed neither the live settings nor the
    // file.
    const config::Config before = live();
    const config::Config stored = on_disk();

    // A recipeRef with source "server" is refused, while page_draft's missing recipeRef is
    // accepted.
    Ordered server_recipe = page_draft({"g_bikes"});
    server_recipe["recipeRef"] = {{"recipeId", "filterDrafting.base"}, {"recipeVersion", 1}, {"schemaVersion", 1},
                                  {"validationVersion", 1}, {"source", "server"}};
    Ordered no_keywords = page_draft({"g_bikes"});
    // Keywords that are blank or only ";" leave none after cleaning.
    no_keywords["filterProfile"]["keywords"] = Ordered::array({" ", ";"});
    Ordered inverted = page_draft({"g_bikes"});
    inverted["filterProfile"]["priceMin"] = "900";
    struct Case {
        const char* what;
        Ordered draft;
        std::string reason;
        int validated;
    };
    // validatedGroups is 0 for refusals of the draft's own content. It is 2 for the slot case,
    // where both ids passed the group checks before g_loose was refused as outside the workspace.
    const std::vector<Case> cases = {
        {"group removed since drafting", page_draft({"g_bikes", "g_gone"}), "AI draft selected an unknown group.", 0},
        {"no monitor target", page_draft({"g_web"}), "AI draft selected a group without a valid monitor target.", 0},
        {"same group twice", page_draft({"g_bikes", "g_bikes"}), "AI draft selected the same group twice.", 0},
        {"altered recipe", server_recipe, "Server AI recipe refs are disabled in this build.", 0},
        {"no keywords left", no_keywords, "AI draft must include at least one search keyword.", 0},
        {"inverted prices", inverted, "Min price cannot be greater than max price.", 0},
        {"group without a slot", page_draft({"g_bikes", "g_loose"}), "Selected group is not in the workspace.", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        events.clear();
        auto answer = with_input("apply_ai_search_draft", Ordered{{"draft", c.draft}});
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(kit::json::dump(*answer),
                  R"({"success":false,"mode":"manual","validatedGroups":)" + std::to_string(c.validated) +
                      R"(,"savedGroups":0,"queuedCommands":0,"pendingDeliveryGroups":0,"rejectedReason":")" + c.reason +
                      R"("})");
        EXPECT_EQ(events.names(), (std::vector<std::string>{"config-changed", "runtime-status"}));
    }
    // After all the refusals, the live and stored settings are unchanged and nothing was queued.
    EXPECT_EQ(live(), before);
    EXPECT_EQ(on_disk(), stored);
    EXPECT_TRUE(queued_commands().empty());

    // Decoding errors in the arguments, unlike refusals, come back as command errors.
    EXPECT_EQ(call("apply_ai_search_draft", Ordered{{"input", Ordered::object()}}).error(),
              "invalid args `input` for command `apply_ai_search_draft`: missing field `draft`");
    // The array form of a draft must have all 11 fields, and only seven are given here.
    Ordered short_draft = Ordered::array({"draft_1", "p", "goal", "title", Ordered::array({"g_bikes"}), Ordered::object(), "high"});
    EXPECT_EQ(call("apply_ai_search_draft", Ordered{{"input", Ordered::array({short_draft})}}).error(),
              "invalid args `input` for command `apply_ai_search_draft`: invalid length 7, expected struct AiSearchDraft "
              "with 11 elements");
}

// A failed save returns an error and leaves the live settings, the queue and the events as they
// were. Restoring the path makes the same apply succeed, with one record and one queued command.
TEST_F(AiDraftCommands, AFailedSaveKeepsNothingOfTheApplyAndARetryAppliesOnce) {
    start_with("openAi");
    ASSERT_TRUE(call("simulate_heartbeat", Ordered{{"slot", 1}}).has_value());
    events.clear();
    const config::Config before = live();
    const std::size_t commands_before = queued_commands().size();
    std::filesystem::path saved_path;
    {
        // The settings path is pointed inside a plain file so that every write fails. The old path
        // is kept so it can be restored later.
        auto guard = app->shared->lock();
        // Every save fails: the settings folder is a file.
        std::ofstream(tmp.path() / "blocker") << "x";
        saved_path = (*guard)->config_path;
        (*guard)->config_path = tmp.path() / "blocker" / "config.json";
    }
    auto refused = with_input("apply_ai_search_draft", Ordered{{"draft", page_draft({"g_bikes", "g_flats"})}});
    ASSERT_FALSE(refused.has_value());
    // The error carries the operating system's message for the failed write.
    EXPECT_NE(refused.error().find("os error"), std::string::npos) << refused.error();
    EXPECT_EQ(live(), before);
    EXPECT_EQ(queued_commands().size(), commands_before);
    EXPECT_TRUE(events.names().empty());

    (**app->shared->lock()).config_path = saved_path;
    auto applied = with_input("apply_ai_search_draft", Ordered{{"draft", page_draft({"g_bikes", "g_flats"})}});
    ASSERT_TRUE(applied.has_value()) << applied.error();
    EXPECT_EQ((*applied)["queuedCommands"], 1);
    // Only the retry's record is on disk, so the failed attempt left no history behind.
    EXPECT_EQ(on_disk().ai_apply_history.size(), 1u);
    EXPECT_EQ(queued_commands().size(), commands_before + 1);
}

}  // namespace
