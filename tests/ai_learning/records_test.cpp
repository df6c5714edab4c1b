// Reading stored events and writing them back: what survives, what is
// normalised, and what makes an element (and so the file) unreadable.
#include "ai_learning/records.hpp"

#include <gtest/gtest.h>

#include "ai_learning/store.hpp"

namespace {

using kit::json::Ordered;

// The element read through the store reader (so repeated keys count), then
// written back compactly; none when the file would be unreadable.
std::optional<std::string> rewrite(const std::string& element) {
    // Wraps the one element in a minimal valid store, so any element rule shows up as the whole
    // parse failing.
    auto store = ai_learning::parse_store(R"({"schemaVersion":1,"events":[)" + element + "]}");
    if (!store) return std::nullopt;
    // A readable element must yield exactly one event, which front() relies on.
    EXPECT_EQ(store->events.size(), 1u);
    return kit::json::dump(ai_learning::to_json(store->events.front()));
}

struct Case {
    std::string element;
    std::optional<std::string> rewritten;  // none: unreadable
};

// The six keys a general event needs, in the order the writer emits them; cases append optional
// keys after them.
const std::string kGeneral = R"("id":"e1","schemaVersion":1,"job":"groupSelection","action":"accepted","eventOrigin":"user_action","createdAt":"t")";

// Also pinned: job and providerKind are case-sensitive; an action or recipe source written as a
// one-key object with a null value reads as that name; duplicate keys, a missing id, an array
// recipeRef, a null source, a negative recipe version or a non-object element make it unreadable;
// unknown keys are dropped.
TEST(LearningRecords, GeneralEventsReadAndRewrite) {
    const std::string base = "{" + kGeneral;
    // sourceKind becomes unknown unless it is exactly the lowercase kind shown and vanishes when
    // null; aiScore must be an integer from 0 to 255; schemaVersion must be a number, 0 included;
    // an empty reasonTags or null extracted is left out but a null reasonTags is unreadable;
    // extracted keeps only its known keys, reordered, and its price must be a whole number from
    // zero up to the 64-bit maximum.
    const std::vector<Case> cases = {
        // Keys come back in declaration order, whatever the file's order.
        {R"({"createdAt":"t","eventOrigin":"user_action","action":"accepted","job":"groupSelection","schemaVersion":1,"id":"e1"})",
         "{" + kGeneral + "}"},
        {base + R"(,"sourceKind":"Telegram"})", "{" + kGeneral + R"(,"sourceKind":"unknown"})"},
        {base + R"(,"sourceKind":"whatsapp"})", "{" + kGeneral + R"(,"sourceKind":"unknown"})"},
        {base + R"(,"sourceKind":""})", "{" + kGeneral + R"(,"sourceKind":"unknown"})"},
        {base + R"(,"sourceKind":"telegram"})", "{" + kGeneral + R"(,"sourceKind":"telegram"})"},
        {base + R"(,"sourceKind":null})", "{" + kGeneral + "}"},
        {base + R"(,"aiScore":255})", "{" + kGeneral + R"(,"aiScore":255})"},
        {base + R"(,"aiScore":256})", std::nullopt},
        {base + R"(,"aiScore":-1})", std::nullopt},
        {base + R"(,"aiScore":50.0})", std::nullopt},
        {R"({"id":"e1","schemaVersion":"1","job":"groupSelection","action":"accepted","eventOrigin":"user_action","createdAt":"t"})",
         std::nullopt},
        {R"({"id":"e1","schemaVersion":0,"job":"groupSelection","action":"accepted","eventOrigin":"user_action","createdAt":"t"})",
         R"({"id":"e1","schemaVersion":0,"job":"groupSelection","action":"accepted","eventOrigin":"user_action","createdAt":"t"})"},
        {base + R"(,"reasonTags":[]})", "{" + kGeneral + "}"},
        {base + R"(,"reasonTags":["a","b"]})", "{" + kGeneral + R"(,"reasonTags":["a","b"]})"},
        {base + R"(,"reasonTags":null})", std::nullopt},
        {base + R"(,"extracted":{}})", "{" + kGeneral + R"(,"extracted":{}})"},
        {base + R"(,"extracted":null})", "{" + kGeneral + "}"},
        {base + R"(,"extracted":{"sourceTrustDelta":-5,"category":"flat","price":18446744073709551615,"x":1}})",
         "{" + kGeneral + R"(,"extracted":{"price":18446744073709551615,"category":"flat","sourceTrustDelta":-5}})"},
        {base + R"(,"extracted":{"price":12.5}})", std::nullopt},
        {base + R"(,"extracted":{"price":-1}})", std::nullopt},
        {base + R"(,"note":"x"})", "{" + kGeneral + "}"},
        {R"({"id":"e1","schemaVersion":1,"job":"GroupSelection","action":"accepted","eventOrigin":"user_action","createdAt":"t"})",
         std::nullopt},
        {R"({"id":"e1","schemaVersion":1,"job":"groupSelection","action":{"saved":null},"eventOrigin":"user_action","createdAt":"t"})",
         R"({"id":"e1","schemaVersion":1,"job":"groupSelection","action":"saved","eventOrigin":"user_action","createdAt":"t"})"},
        {R"({"id":"e1","schemaVersion":1,"job":"groupSelection","action":{"saved":1},"eventOrigin":"user_action","createdAt":"t"})",
         std::nullopt},
        {R"({"id":"e1","id":"e2","schemaVersion":1,"job":"groupSelection","action":"accepted","eventOrigin":"user_action","createdAt":"t"})",
         std::nullopt},
        {R"({"schemaVersion":1,"job":"groupSelection","action":"accepted","eventOrigin":"user_action","createdAt":"t"})",
         std::nullopt},
        {base + R"(,"recipeRef":{"recipeId":"filterDrafting.base","recipeVersion":1,"schemaVersion":1,"validationVersion":1,"source":{"builtin":null},"x":2},"modelMetadata":{"modelFamily":"claude","providerKind":"anthropic"}})",
         "{" + kGeneral +
             R"(,"recipeRef":{"recipeId":"filterDrafting.base","recipeVersion":1,"schemaVersion":1,"validationVersion":1,"source":"builtin"},"modelMetadata":{"providerKind":"anthropic","modelFamily":"claude"}})"},
        {base + R"(,"recipeRef":{"recipeId":"r","recipeVersion":-1,"schemaVersion":1,"validationVersion":1,"source":"builtin"}})",
         std::nullopt},
        {base + R"(,"modelMetadata":{"providerKind":"openAi","modelFamily":"gpt"}})", std::nullopt},
        {base + R"(,"modelMetadata":{"providerKind":"openai","modelFamily":{"gpt":null,"gpt":null}}})", std::nullopt},
        {base + R"(,"recipeRef":["r",1,1,1,"builtin"]})", std::nullopt},
        {base + R"(,"recipeRef":{"recipeId":"r","recipeVersion":1,"schemaVersion":1,"validationVersion":1,"source":null}})",
         std::nullopt},
        {base + R"(,"jobModeAtAction":"auto","aiTier":"good","aiRelevance":"low"})",
         "{" + kGeneral + R"(,"aiRelevance":"low","aiTier":"good","jobModeAtAction":"auto"})"},
        {"{}", std::nullopt},
        {R"("text")", std::nullopt},
        {"7", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& c : cases) {
        auto out = rewrite(c.element);
        EXPECT_EQ(out, c.rewritten) << c.element;
        // What the writer produced reads back to the same text.
        if (out) {
            // The writer's output must be a fixed point: reading it again gives the same text, so
            // the reader never rejects or alters what the writer produced.
            EXPECT_EQ(rewrite(*out), out);
        }
    }
}

// Required head of an applied event, with an id shaped like the ai_learn_ ids that recording
// builds.
const std::string kApplied =
    R"("id":"ai_learn_0123456789abcdef0123456789abcdef","schemaVersion":1,"eventType":"filterDraftApplied","origin":"user_action","profileId":"p1","createdAt":"2026-03-01T09:15:02.123Z","source":"ai_assistance")";
// Required tail: a draft with only a match mode, a one-keyword applied filter, all four change
// flags and the signal.
const std::string kTail =
    R"("aiDraft":{"matchMode":"any"},"appliedFilter":{"keywords":["bike"],"matchMode":"any"},"editDelta":{"matchModeChanged":false,"priceMinChanged":false,"priceMaxChanged":false,"lookbackChanged":false},"signalStrength":"medium")";

TEST(LearningRecords, AppliedEventsReadAndRewrite) {
    const std::string minimal = "{" + kApplied + "," + kTail + "}";
    // with puts extra keys between head and tail, the position the writer also gives them when
    // kept.
    auto with = [&](const std::string& extra) { return "{" + kApplied + "," + extra + "," + kTail + "}"; };
    // tail_with replaces the first occurrence of one fragment of the tail.
    auto tail_with = [&](const std::string& from, const std::string& to) {
        std::string t = kTail;
        t.replace(t.find(from), from.size(), to);
        return "{" + kApplied + "," + t + "}";
    };
    // Unknown keys are dropped; a snapshot needs matchMode; priceMin must be a non-negative
    // integer and a null one is dropped; all four change flags are required; signalStrength is
    // case-sensitive but its one-key object form reads; duplicate keys, a source without groupId,
    // or a null intentText, selectedGroupIds or selectedSources are unreadable while empty ones
    // are left out; any schemaVersion number is kept; eventType must match exactly.
    const std::vector<Case> cases = {
        {minimal, minimal},
        {with(R"("schemaVersion2":7)"), minimal},
        {tail_with(R"("aiDraft":{"matchMode":"any"})", R"("aiDraft":{"note":1})"), std::nullopt},
        {tail_with(R"("aiDraft":{"matchMode":"any"})", R"("aiDraft":{"matchMode":"any","priceMin":0})"),
         tail_with(R"("aiDraft":{"matchMode":"any"})", R"("aiDraft":{"matchMode":"any","priceMin":0})")},
        {tail_with(R"("aiDraft":{"matchMode":"any"})", R"("aiDraft":{"matchMode":"any","priceMin":-5})"), std::nullopt},
        {tail_with(R"("aiDraft":{"matchMode":"any"})", R"("aiDraft":{"matchMode":"any","priceMin":12.5})"), std::nullopt},
        {tail_with(R"("aiDraft":{"matchMode":"any"})", R"("aiDraft":{"matchMode":"any","priceMin":"200"})"), std::nullopt},
        {tail_with(R"("aiDraft":{"matchMode":"any"})", R"("aiDraft":{"matchMode":"any","priceMin":null,"note":1})"), minimal},
        {tail_with(R"("matchModeChanged":false,)", ""), std::nullopt},
        {tail_with(R"("signalStrength":"medium")", R"("signalStrength":"Strong")"), std::nullopt},
        {tail_with(R"("signalStrength":"medium")", R"("signalStrength":{"medium":null})"), minimal},
        {tail_with(R"("appliedFilter":{"keywords":["bike"],)", R"("appliedFilter":{"keywords":["bike"],"keywords":["x"],)"),
         std::nullopt},
        {with(R"("selectedSources":[{"groupId":"g1","sourceKind":"facebook"}])"),
         with(R"("selectedSources":[{"groupId":"g1","sourceKind":"unknown"}])")},
        {with(R"("selectedSources":[{"sourceKind":"telegram"}])"), std::nullopt},
        {with(R"("intentText":null)"), std::nullopt},
        {with(R"("selectedGroupIds":null)"), std::nullopt},
        {with(R"("selectedSources":null)"), std::nullopt},
        {with(R"("intentText":"","selectedGroupIds":[],"selectedSources":[])"), minimal},
        {with(R"("intentText":"bikes")"), with(R"("intentText":"bikes")")},
        {R"({"id":"a","id":"b",)" + kApplied.substr(kApplied.find("\"schemaVersion")) + "," + kTail + "}", std::nullopt},
        {R"({"id":"ai_learn_0123456789abcdef0123456789abcdef","schemaVersion":7,"eventType":"filterDraftApplied","origin":"user_action","profileId":"p1","createdAt":"2026-03-01T09:15:02.123Z","source":"ai_assistance",)" + kTail + "}",
         R"({"id":"ai_learn_0123456789abcdef0123456789abcdef","schemaVersion":7,"eventType":"filterDraftApplied","origin":"user_action","profileId":"p1","createdAt":"2026-03-01T09:15:02.123Z","source":"ai_assistance",)" + kTail + "}"},
        {tail_with(R"("signalStrength":"medium")", R"("signalStrength":"medium","eventType2":1)"), minimal},
        {"{" + std::string(kApplied).replace(kApplied.find("filterDraftApplied"), 18, "filterdraftapplied") + "," +
             kTail + "}",
         std::nullopt},
    };
    for (const auto& c : cases) {
        auto out = rewrite(c.element);
        EXPECT_EQ(out, c.rewritten) << c.element;
        if (out) {
            EXPECT_EQ(rewrite(*out), out);
        }
    }
}

TEST(LearningRecords, AnElementOfBothKindsIsAnAppliedEvent) {
    // One element carrying both the applied keys and the keys of a general event.
    const std::string both = "{" + kApplied + "," + kTail +
                             R"(,"job":"groupSelection","action":"accepted","eventOrigin":"user_action","searchProfileId":"p9"})";
    auto store = ai_learning::parse_store(R"({"schemaVersion":1,"events":[)" + both + "]}");
    ASSERT_TRUE(store.has_value());
    // The applied reading wins: profile_of takes profileId rather than searchProfileId, and the
    // written form drops every general-only key.
    ASSERT_TRUE(std::holds_alternative<ai_learning::AiFilterDraftAppliedEvent>(store->events[0]));
    EXPECT_EQ(ai_learning::profile_of(store->events[0]), "p1");
    EXPECT_EQ(kit::json::dump(ai_learning::to_json(store->events[0])), "{" + kApplied + "," + kTail + "}");
}

TEST(LearningRecords, StoreObjectRules) {
    // The store needs exactly one schemaVersion that fits in 32 unsigned bits, 4294967296 being
    // one past, plus an events array and nothing after the closing brace; the values of other keys
    // are not checked, not even for repeated keys.
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"schemaVersion":1,"events":[]})", true},
        {R"({"events":[],"schemaVersion":3,"other":{"a":1,"a":2}})", true},  // other keys are skipped
        {R"({"schemaVersion":1})", false},
        {R"({"events":[]})", false},
        {R"({"schemaVersion":1,"schemaVersion":1,"events":[]})", false},
        {R"({"schemaVersion":-1,"events":[]})", false},
        {R"({"schemaVersion":4294967296,"events":[]})", false},
        {R"({"schemaVersion":1,"events":{}})", false},
        {R"({"schemaVersion":1,"events":[]} x)", false},
        {R"([1])", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(ai_learning::parse_store(text).has_value(), ok) << text;
}

}  // namespace
