// Group suggestion: the request prepared from the workspace (aliases, slot
// status, limits, refusals) and the reading of a model answer (aliases mapped
// back, scores, grades, warnings).
#include "ai/group_selection.hpp"

#include <gtest/gtest.h>

#include "kit/text.hpp"
#include "platform/clock.hpp"

namespace {

using kit::json::Ordered;

// The only provider in every state built below and the one read() passes to the answer parser; the
// disabled-provider refusal turns it off and names it by its id "prov".
config::AiProviderConfig provider() {
    config::AiProviderConfig p;
    p.id = "prov";
    p.kind = config::AiProviderKind::OpenAi;
    p.model = "gpt-4o-mini";
    p.enabled = true;
    p.is_default = true;
    return p;
}

// The url reads id before the next line moves it into g.id; with the two lines swapped the url
// would be built from a moved-from string.
config::Group telegram(std::string id, std::string name = "Group") {
    config::Group g;
    g.name = std::move(name);
    g.url = "https://web.telegram.org/k/#@chat_" + id;
    g.id = std::move(id);
    return g;
}

// Wraps the given groups and slot assignments in a Config that always carries the single provider
// above, with both file paths under /nonexistent.
state::AppState app_state(std::vector<config::Group> groups, std::vector<config::SlotAssign> slots) {
    config::Config c;
    c.groups = std::move(groups);
    c.slots = std::move(slots);
    c.ai_providers = {provider()};
    return state::AppState("/nonexistent/config.json", "/nonexistent/ai-learning.json", std::move(c));
}

// Eight slots, six listed: slot 2 holds a Facebook group and slot 3 names no group, so both drop
// out, yet the others keep their slot numbers as aliases. Statuses follow from the heartbeats:
// slot 1, OK 30 s ago, is active; slot 4 is standby by its flag; slot 5 reports Window_Closed and
// counts as never opened; slot 6 is loading, so opened; slots 7 and 8 both have a 91 s old OK, and
// only slot 7, which also has a launch record, reads opened.
TEST(PrepareGroupSelection, AliasesFollowSlotPositionsAndStatusesTheWindows) {
    // Starting at 10,000,000 keeps every now_ms() - age below positive in unsigned arithmetic; the
    // largest age used is 100,000.
    platform::ManualClock clock(10'000'000);
    platform::ScopedClock scoped(clock);
    config::Group facebook = telegram("fb_group");
    facebook.source = config::GroupSource::facebook();
    config::Group chosen_browser = telegram("sys_group", "Shop");
    chosen_browser.browser = config::Browser::System;
    state::AppState s = app_state(
        {telegram("g1"), facebook, chosen_browser, telegram("g4"), telegram("g5"), telegram("g6"), telegram("g7")},
        {{1, "g1", false},
         {2, "fb_group", false},
         {3, "missing", false},
         {4, "sys_group", true},
         {5, "g4", false},
         {6, "g5", false},
         {7, "g6", false},
         {8, "g7", false}});
    // Stores a heartbeat for a slot, stamped age milliseconds before the manual clock's current
    // time.
    const auto heartbeat = [&](std::uint8_t slot, std::string status, std::uint64_t age) {
        state::HeartbeatRecord h;
        h.status = std::move(status);
        h.at_ms = clock.now_ms() - age;
        s.runtime.heartbeats[slot] = h;
    };
    heartbeat(1, "OK", 30'000);
    heartbeat(4, "OK", 1'000);  // standby wins over a fresh heartbeat
    heartbeat(5, "Window_Closed", 30'000);
    heartbeat(6, "loading", 30'000);
    heartbeat(7, "OK", 91'000);
    // The launch record is the only difference between slots 7 and 8, and it is what separates
    // opened from never_opened below.
    s.runtime.slot_launches[7] = state::SlotLaunch{clock.now_ms() - 100'000};
    heartbeat(8, "OK", 91'000);

    // Asking for 50 suggestions is lowered to 20, and the spaces around the goal are trimmed.
    auto request = ai::prepare_group_selection_request(s, std::nullopt, " goal ", 50);
    ASSERT_TRUE(request.has_value()) << request.error();
    EXPECT_EQ(request->limit, 20u);
    EXPECT_EQ(request->goal, "goal");
    std::vector<std::string> aliases, statuses;
    for (const auto& source : request->workspace_sources) {
        aliases.push_back(source["groupId"]);
        statuses.push_back(source["status"]);
    }
    // Aliases carry the slot number, not the position in this list, so source_2 and source_3 are
    // simply absent.
    EXPECT_EQ(aliases, (std::vector<std::string>{"source_1", "source_4", "source_5", "source_6", "source_7", "source_8"}));
    EXPECT_EQ(statuses, (std::vector<std::string>{"active", "standby", "never_opened", "opened", "opened", "never_opened"}));
    EXPECT_EQ(request->aliases.at("source_4"), "sys_group");
    // Index 1 is slot 4: its System browser is shown as "System default" under the group's own
    // name, while a group built by telegram(), with no browser set, reads "Chrome".
    EXPECT_EQ(request->workspace_sources[1]["browser"], "System default");
    EXPECT_EQ(request->workspace_sources[1]["name"], "Shop");
    EXPECT_EQ(request->workspace_sources[0]["browser"], "Chrome");

    // No limit and a limit of 0 both give the default of 8, while 5 is kept; the chosen limit is
    // also written as maxSuggestions into the JSON user prompt.
    for (auto [given, used] : {std::pair<std::optional<std::uint64_t>, std::size_t>{std::nullopt, 8}, {0, 8}, {5, 5}}) {
        auto r = ai::prepare_group_selection_request(s, std::nullopt, "goal", given);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->limit, used);
        EXPECT_EQ(Ordered::parse(r->user_prompt)["maxSuggestions"], used);
    }
}

// Each case breaks exactly one precondition while the rest stay valid, so each message is tied to
// its own check.
TEST(PrepareGroupSelection, Refusals) {
    config::Group facebook = telegram("fb_group");
    facebook.source = config::GroupSource::facebook();
    const state::AppState workspace = app_state({telegram("g1")}, {{1, "g1", false}});
    state::AppState disabled = app_state({telegram("g1")}, {{1, "g1", false}});
    disabled.config.ai_providers[0].enabled = false;
    struct Case {
        const char* what;
        // A reference, so every state the cases name is declared before the case list and outlives
        // the loop.
        const state::AppState& state;
        std::optional<std::string> provider_id;
        std::string goal;
        std::string error;
    };
    // The group exists but no slot points at it, so groups alone do not satisfy the slot check.
    const state::AppState empty = app_state({telegram("g1")}, {});
    // One slot holds a Facebook group and the other names a missing id, so slots exist but none is
    // a valid Telegram group.
    const state::AppState no_telegram = app_state({facebook}, {{1, "fb_group", false}, {2, "gone", false}});
    const std::vector<Case> cases = {
        {"three letters", workspace, std::nullopt, "abc", "Describe what you want to find."},
        {"1001 bytes", workspace, std::nullopt, std::string(1001, 'x'), "Search request is too long."},
        {"no slot", empty, std::nullopt, "goal", "Add at least one Telegram group before asking AI to suggest groups."},
        {"no Telegram slot", no_telegram, std::nullopt, "goal",
         "Add at least one valid Telegram group before asking AI to suggest groups."},
        {"disabled provider", disabled, std::string("prov"), "goal", "Selected AI provider is disabled."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto request = ai::prepare_group_selection_request(c.state, c.provider_id, c.goal, std::nullopt);
        ASSERT_FALSE(request.has_value());
        EXPECT_EQ(request.error(), c.error);
    }
}

// source_3 points at g1 like source_1, which lets a case give one group under two aliases.
const std::map<std::string, std::string> kAliases = {{"source_1", "g1"}, {"source_2", "g2"}, {"source_3", "g1"}};

std::expected<ai::AiGroupSelectionDraft, std::string> read(std::string_view answer, std::size_t limit = 8) {
    return ai::provider_group_selection_from_text(provider(), "goal", limit, kAliases, answer);
}

Ordered suggestion(std::string alias, std::string relevance = "high", std::int64_t score = 50) {
    return {{"groupId", std::move(alias)}, {"score", score}, {"relevance", std::move(relevance)}, {"reason", "fits"}};
}

// Serialises the suggestions with a warnings array holding "model warning 1" up to "model warning
// N".
std::string answer(std::vector<Ordered> suggestions, std::size_t warnings) {
    Ordered a = {{"suggestions", suggestions}, {"warnings", Ordered::array()}};
    for (std::size_t i = 0; i < warnings; ++i) a["warnings"].push_back("model warning " + std::to_string(i + 1));
    return kit::json::dump(a);
}

constexpr std::string_view kIgnored =
    "Some AI suggestions were ignored because they did not match existing Workspace sources.";
constexpr std::string_view kNoneValid = "AI did not return any valid existing Workspace sources.";

// Traced: with limit 2 the reader stops after g1 and g2 and never reaches "bad", so nothing is
// reported ignored; source_3 repeats g1 and is dropped; relevance "urgent" is rejected while "
// Medium " passes after trimming. The list is kept at 10: ten model warnings lose the tenth to the
// ignored notice, eight leave room for both closing notices, and with nine the none-valid notice
// displaces the ignored one.
TEST(GroupSelectionFromText, SuggestionsAndWarnings) {
    struct Case {
        const char* what;
        std::string answer;
        std::size_t limit;
        std::vector<std::string> groups;
        std::vector<std::string> last_warnings;  // the end of the warning list
        std::size_t warning_count;
    };
    const std::vector<Case> cases = {
        {"limit stops before anything is counted", answer({suggestion("source_1"), suggestion("source_2"), suggestion("bad")}, 0),
         2, {"g1", "g2"}, {}, 0},
        {"one group under two aliases", answer({suggestion("source_1"), suggestion("source_3")}, 0), 8, {"g1"},
         {std::string(kIgnored)}, 1},
        {"grades", answer({suggestion("source_1", "urgent"), suggestion("source_2", " Medium ")}, 0), 8, {"g2"},
         {std::string(kIgnored)}, 1},
        {"ten model warnings and an ignored one", answer({suggestion("source_1"), suggestion("x")}, 10), 8, {"g1"},
         {"model warning 9", std::string(kIgnored)}, 10},
        {"nothing valid with eight warnings", answer({suggestion("x")}, 8), 8, {},
         {"model warning 8", std::string(kIgnored), std::string(kNoneValid)}, 10},
        {"nothing valid with nine warnings", answer({suggestion("x")}, 9), 8, {},
         {"model warning 9", std::string(kNoneValid)}, 10},
        {"neither key", "{}", 8, {}, {std::string(kNoneValid)}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto draft = read(c.answer, c.limit);
        ASSERT_TRUE(draft.has_value()) << draft.error();
        std::vector<std::string> groups;
        for (const auto& s : draft->suggestions) groups.push_back(s.group_id);
        EXPECT_EQ(groups, c.groups);
        // The count is asserted first so that end() minus the tail length below never steps before
        // begin(); only the tail of the list is compared.
        ASSERT_EQ(draft->warnings.size(), c.warning_count);
        ASSERT_GE(draft->warnings.size(), c.last_warnings.size());
        EXPECT_TRUE(std::equal(c.last_warnings.begin(), c.last_warnings.end(),
                               draft->warnings.end() - static_cast<std::ptrdiff_t>(c.last_warnings.size())));
    }
}

// Each malformed answer is refused with the fixed prefix and a description naming the offending
// field; suggestions are numbered from 1, and the short-array case shows the reader also takes a
// positional array but demands four elements.
TEST(GroupSelectionFromText, ShapeErrors) {
    struct Case {
        const char* what;
        std::string answer;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"fifth key", R"({"suggestions":[{"groupId":"source_1","score":1,"relevance":"high","reason":"r","warnings":[]}]})",
         "suggestion 1: unknown field `warnings`, expected one of `groupId`, `score`, `relevance`, `reason`"},
        {"top-level key", R"({"suggestions":[],"groups":[]})",
         "unknown field `groups`, expected one of `suggestions`, `warnings`"},
        {"fractional score", R"({"suggestions":[{"groupId":"source_1","score":72.5,"relevance":"high","reason":"r"}]})",
         "suggestion 1: `score`: invalid type: floating point `72.5`, expected a signed 64-bit integer"},
        {"missing reason", R"({"suggestions":[{"groupId":"source_1","score":1,"relevance":"high"}]})",
         "suggestion 1: missing field `reason`"},
        {"short array", R"({"suggestions":[["source_1",1,"high"]]})", "suggestion 1: invalid length 3, expected 4 elements"},
        {"null warnings", R"({"warnings":null})", "`warnings`: invalid type: null, expected a sequence of strings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto draft = read(c.answer);
        ASSERT_FALSE(draft.has_value());
        EXPECT_EQ(draft.error(), "Provider group suggestion shape is invalid: " + c.error);
    }
    // A key the model made up is quoted, cut like any provider-supplied error text.
    const std::string long_key(2'000, 'k');
    // A 2,000-character made-up key makes the description far longer than 500 characters; the
    // expected text is that description cut by cut_chars to 500.
    const std::string quoted = read(R"({"suggestions":[],")" + long_key + R"(":1})").error();
    EXPECT_EQ(quoted, "Provider group suggestion shape is invalid: " +
                          kit::text::cut_chars("unknown field `" + long_key + "`", 500));
    EXPECT_EQ(read(R"({"warnings":[)" + std::string(12'000, ' ') + R"("a"]})").value().warnings[0], "a")
        << "the size is measured on the compact form";
    // The same 12,000 characters inside a string survive compaction and push the answer over the
    // size limit.
    EXPECT_EQ(read(R"({"warnings":[")" + std::string(12'000, 'w') + R"("]})").error(), "AI group suggestions are too large.");
}

}  // namespace
