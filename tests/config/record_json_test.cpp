// The strict settings reader and the two written forms.
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "platform/clock.hpp"

using config::Config;
using kit::json::Ordered;

namespace {

// Fixed clock reading in milliseconds. The default local profile takes its createdAt and updatedAt
// from the current clock, so the expected text in the first test shows 1700000000000 for both.
constexpr std::uint64_t kNow = 1'700'000'000'000ULL;

// The smallest group object the reader accepts: id, name, url and createdAt. Dropping createdAt
// makes the whole read fail, as one of the refusal cases shows.
const char* kGroup = R"({"id": "g_1", "name": "n", "url": "u", "createdAt": 1})";

// Wraps group object text in a settings object holding only a groups array. The caller supplies
// the array's inner text, so several comma-separated objects also work.
std::string with_group(const std::string& group_json) { return R"({"groups": [)" + group_json + "]}"; }

}  // namespace

// The manual clock is made current before parsing, because the default local profile is stamped
// with the clock's time while the record is built.
TEST(ConfigRead, EmptyObjectIsTheDefaultRecord) {
    platform::ManualClock clock(kNow);
    platform::ScopedClock use(clock);
    auto c = Config::parse("{}");
    ASSERT_TRUE(c.has_value()) << c.error();
    EXPECT_EQ(*c, Config{});
    // The compact form uses a fixed key order and no whitespace. An unset activeLimitOverride is
    // written as null, and the map-valued fields are written as empty objects rather than omitted.
    EXPECT_EQ(c->serialize(),
              R"({"version":1,"theme":"night","browser":"chrome","activeLimitOverride":null,"apiPort":17872,)"
              R"("pairingToken":"","tokenCreatedAt":0,"groups":[],"slots":[],"aiProviders":[],"aiDesiredProfiles":{},)"
              R"("aiApplyHistory":[],"aiAssistantJobModes":{"groupSelection":"manual","filterDrafting":"manual",)"
              R"("candidateReview":"manual"},"aiLearning":{"enabled":false},"aiLocalProfiles":[{"id":"profile_default",)"
              R"("name":"Default","kind":"default","createdAt":1700000000000,"updatedAt":1700000000000}],)"
              R"("activeAiProfileId":"profile_default","aiCandidateReviewProfiles":{"profile_default":{"intentText":"",)"
              R"("updatedAtMs":null,"providerId":null,"strictness":null,"reviewPresetId":null}},"aiCandidateReviewSlots":{}})");
}

// Every case is a whole settings text that must be refused.
TEST(ConfigRead, FaultsFailTheWholeRead) {
    // Refused for shape: empty or blank text, a non-object top level, trailing text, and embedded
    // NULs (the explicit lengths 3 and 26 keep the NUL and the bytes after it). Refused for
    // values: integers past their field width (256, 65536, 2^32, 2^64), integral values written as
    // 1.0 or 1e2, wrong-case or padded enum names, nulls where a value is required, and repeated
    // keys inside one object. Refused for records: missing required fields such as createdAt,
    // standby, label, enabled or the third job mode, and positional arrays with an extra element.
    const std::string cases[] = {
        "",
        "   ",
        "[]",
        "\"text\"",
        "{} {}",
        "{}x",
        std::string("{}\0", 3),
        std::string("{\"theme\": \"day\"}\0 trailing", 26),
        R"({"theme": 5})",
        R"({"theme": null})",
        R"({"browser": "Chrome"})",
        R"({"browser": " chrome"})",
        R"({"browser": null})",
        R"({"version": -1})",
        R"({"version": 4294967296})",
        R"({"version": 1.0})",
        R"({"apiPort": 65536})",
        R"({"apiPort": 1e2})",
        R"({"apiPort": "17872"})",
        R"({"activeLimitOverride": 256})",
        R"({"activeLimitOverride": -1})",
        R"({"tokenCreatedAt": 18446744073709551616})",
        R"({"groups": null})",
        R"({"groups": {}})",
        R"({"pairingToken": 1})",
        R"({"theme": "day", "theme": "night"})",
        with_group(R"({"id": "g_1", "name": "n", "url": "u"})"),
        with_group(R"({"id": "g_1", "name": "n", "url": "u", "createdAt": 1, "id": "g_2"})"),
        with_group(R"({"id": "g_1", "name": "n", "url": "u", "createdAt": 1, "source": "  "})"),
        with_group(R"({"id": "g_1", "name": "n", "url": "u", "createdAt": 1, "source": 3})"),
        with_group(R"({"id": "g_1", "name": "n", "url": "u", "createdAt": 1, "browser": "Firefox"})"),
        with_group(R"({"id": null, "name": "n", "url": "u", "createdAt": 1})"),
        R"({"slots": [{"slot": 1, "groupId": null, "standby": false}]})",
        R"({"slots": [{"slot": 256, "groupId": "g", "standby": false}]})",
        R"({"slots": [{"slot": 1, "groupId": "g"}]})",
        R"({"aiLocalProfiles": [{"id": "p", "kind": 5}]})",
        R"({"aiLocalProfiles": [{"id": "p", "kind": null}]})",
        R"({"aiLocalProfiles": [{"id": "p", "name": "a", "name": "b"}]})",
        R"({"aiAssistantJobModes": {"groupSelection": "manual", "filterDrafting": "auto"}})",
        R"({"aiAssistantJobModes": {"groupSelection": "Manual", "filterDrafting": "auto", "candidateReview": "auto"}})",
        R"({"aiAssistantJobModes": null})",
        R"({"aiLearning": {}})",
        R"({"aiLearning": {"enabled": "true"}})",
        R"({"aiProviders": [{"id": "a", "kind": "openAi", "model": "m", "createdAt": 1, "updatedAt": 1}]})",
        R"({"aiProviders": [{"id": "a", "kind": "openai", "label": "l", "model": "m", "createdAt": 1, "updatedAt": 1}]})",
        R"({"aiProviders": [{"id": "a", "kind": "openAi", "label": "l", "model": "m", "enabled": null, "createdAt": 1, "updatedAt": 1}]})",
        R"({"aiDesiredProfiles": {"g_1": {"priceMin": 5000}}})",
        R"({"aiDesiredProfiles": {"g_1": {"lookbackMs": -5}}})",
        R"({"aiDesiredProfiles": {"g_1": {"keywords": ["a", 1]}}})",
        R"({"aiDesiredProfiles": {"g_1": {"keywords": [], "keywords": []}}})",
        R"({"aiDesiredProfiles": {"g_1": [[], [], "any", "", "", null, "extra"]}})",
        R"({"aiCandidateReviewSlots": {"g_1": {"enabled": true, "enabled": false}}})",
        R"({"aiCandidateReviewProfiles": {"p": {"intentText": null}}})",
        R"({"aiApplyHistory": [{"schemaVersion": 1, "id": "x", "timestamp": "1", "mode": "manual", "providerId": "p",
            "selectedGroupIds": [], "previousProfileKnown": true, "queuedCommandIds": [],
            "pendingDeliveryGroupIds": [], "result": {"success": true}}]})",
        R"({"aiApplyHistory": [[1, null, null, "x"]]})",
    };
    // Each text is parsed on its own. Streaming the text names the failing case, though the
    // NUL-bearing ones print their raw bytes.
    for (const auto& text : cases) {
        EXPECT_FALSE(Config::parse(text).has_value()) << text;
    }
}

// Shows what leniency the reader allows. It ignores unknown keys, accepts any theme string and
// version 7, and takes apiPort 0. Unknown source names become lower-case Other sources. Profile
// kinds it does not recognise read as Unknown rather than failing, and filter profiles and apply
// records may also be given as positional arrays.
TEST(ConfigRead, AcceptedFormsAndTheirValues) {
    auto c = Config::parse(R"({
        "version": 7, "theme": "dusk", "activeLimitOverride": 255, "apiPort": 0, "unknown": {"a": [1, {"b": null}]},
        "groups": [
          {"id": "g_1", "name": "n", "url": "u", "createdAt": 1, "source": "  TELEGRAM ", "extra": 1},
          {"id": "g_2", "name": "n", "url": "u", "createdAt": 2, "source": "MySpace", "browser": "brave"},
          {"id": "g_3", "name": "n", "url": "u", "createdAt": 3, "source": null, "browser": null}
        ],
        "aiLocalProfiles": [{"id": "p1", "kind": "Custom"}, {"id": "p2"}, {"id": "p3", "kind": "custom", "archivedAt": null}],
        "aiAssistantJobModes": {"groupSelection": {"auto": null}, "filterDrafting": "auto", "candidateReview": "manual"},
        "aiDesiredProfiles": {"g_1": {"keywords": ["a"]}, "g_2": [["x"], ["y"]], "g_1": {"keywords": ["later"]}},
        "aiCandidateReviewSlots": {"g_1": {"enabled": true}, "g_1": {"sortMode": "time"}},
        "aiApplyHistory": [[1, null, "p", "id", "5", "manual", "prov", null, null, null, ["g_1"], false, null,
                            {"z": 1, "a": {"k": 1, "k": 2}}, [], [], {"success": true}]]
    })");
    // The streamed error shows the reader's message if the accepted text is ever refused.
    ASSERT_TRUE(c.has_value()) << c.error();
    EXPECT_EQ(c->version, 7u);
    EXPECT_EQ(c->theme, "dusk");
    EXPECT_EQ(c->active_limit_override, 255);
    EXPECT_EQ(c->api_port, 0);
    ASSERT_EQ(c->groups.size(), 3u);
    // The source "  TELEGRAM " is trimmed and matched without regard to case, giving the built-in
    // telegram source.
    EXPECT_EQ(c->groups[0].source, config::GroupSource::telegram());
    // "MySpace" is not a built-in name, so it is kept as an Other source with its text
    // lower-cased.
    EXPECT_EQ(c->groups[1].source, (config::GroupSource{config::GroupSource::Kind::Other, "myspace"}));
    EXPECT_EQ(c->groups[1].browser, config::Browser::Brave);
    // A null source or browser reads as absent rather than being refused.
    EXPECT_FALSE(c->groups[2].source.has_value());
    EXPECT_FALSE(c->groups[2].browser.has_value());
    // Kind matching is case-sensitive: "Custom" falls to Unknown, as does a missing kind. Only the
    // exact "custom" gives Custom.
    EXPECT_EQ(c->ai_local_profiles[0].kind, config::AiLocalProfileKind::Unknown);
    EXPECT_EQ(c->ai_local_profiles[1].kind, config::AiLocalProfileKind::Unknown);
    EXPECT_EQ(c->ai_local_profiles[1].name, "");
    EXPECT_EQ(c->ai_local_profiles[2].kind, config::AiLocalProfileKind::Custom);
    // groupSelection was written as the object {"auto": null}, which reads as Auto, alongside the
    // plain string form.
    EXPECT_EQ(c->ai_assistant_job_modes.group_selection, config::AiJobMode::Auto);
    // Repeated map keys keep the later entry.
    EXPECT_EQ(c->ai_desired_profiles.at("g_1").keywords, std::vector<std::string>{"later"});
    // The positional form [["x"], ["y"]] fills keywords and then negative keywords. The missing
    // trailing elements take defaults, so matchMode is "any".
    EXPECT_EQ(c->ai_desired_profiles.at("g_2").negative_keywords, std::vector<std::string>{"y"});
    EXPECT_EQ(c->ai_desired_profiles.at("g_2").match_mode, "any");
    // The later g_1 entry replaces the earlier one whole: enabled from the first entry is lost and
    // falls back to false, while sortMode comes from the second.
    EXPECT_EQ(c->ai_candidate_review_slots.at("g_1"), (config::CandidateReviewSlotSettings{false, {}, "time"}));
    // The apply record came positionally; its free-form nextProfile keeps its own order.
    ASSERT_EQ(c->ai_apply_history.size(), 1u);
    // In the positional apply record, the third element is the profile id.
    EXPECT_EQ(c->ai_apply_history[0].profile_id, "p");
    // The free-form value keeps its insertion order (z before a). Its repeated key k keeps the
    // later value, 2.
    EXPECT_EQ(kit::json::dump(c->ai_apply_history[0].next_profile), R"({"z":1,"a":{"k":2}})");

    // Written back: unknown keys gone, other-kind source in lower case, unknown kind as "unknown".
    const std::string out = c->serialize();
    // Searching for unknown followed by a quote and colon matches only a key named unknown. The
    // value "unknown" written for p1's kind is followed by a quote and comma, so it does not
    // match.
    EXPECT_EQ(out.find("unknown\":"), std::string::npos);
    EXPECT_EQ(out.find("extra"), std::string::npos);
    EXPECT_NE(out.find(R"("source":"myspace","browser":"brave")"), std::string::npos);
    // Absent optional source and browser are left out of the written group instead of being
    // written as null.
    EXPECT_NE(out.find(R"({"id":"g_3","name":"n","url":"u","createdAt":3})"), std::string::npos);
    // No clock is installed here, and p1 gave no timestamps, so both are written as 0 and the
    // missing name as an empty string.
    EXPECT_NE(out.find(R"({"id":"p1","name":"","kind":"unknown","createdAt":0,"updatedAt":0})"), std::string::npos);
    EXPECT_NE(out.find(R"("activeLimitOverride":255)"), std::string::npos);
    // Reading the written form back yields an equal record, so nothing the reader kept is lost on
    // write.
    auto again = Config::parse(out);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *c);
}

// The source is trimmed before the emptiness check, so spaces and a tab give the non-empty-string
// message. The kGroup control confirms the failure comes from the source alone.
TEST(ConfigRead, SourceOfSpacesNamesItsFault) {
    auto c = Config::parse(with_group(R"({"id": "g", "name": "n", "url": "u", "createdAt": 1, "source": " \t "})"));
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error(), "source kind must be a non-empty string");
    EXPECT_TRUE(Config::parse(with_group(kGroup)).has_value());
}

// The file form indents by two spaces and writes ": " between key and value. It has no newline
// after the closing brace.
TEST(ConfigWrite, FileFormLayoutAndEscaping) {
    platform::ManualClock clock(kNow);
    platform::ScopedClock use(clock);
    Config c;
    c.active_limit_override = 3;
    // The name mixes a quote, a backslash, control byte 0x01, a tab and multi-byte UTF-8, to
    // exercise each escape path.
    c.groups.push_back({"g_1", "Quote \" back\\slash \x01 tab\t ünï 🏠", "u", config::GroupSource::facebook(),
                        config::Browser::System, 9});
    const std::string pretty = c.serialize_pretty();
    EXPECT_TRUE(pretty.starts_with("{\n  \"version\": 1,\n  \"theme\": \"night\",\n"));
    EXPECT_NE(pretty.find("  \"groups\": [\n    {\n      \"id\": \"g_1\",\n"), std::string::npos);
    EXPECT_NE(pretty.find(R"("name": "Quote \" back\\slash \u0001 tab\t ünï 🏠")"), std::string::npos);
    EXPECT_NE(pretty.find("  \"slots\": [],\n"), std::string::npos);
    // aiCandidateReviewSlots is the last key in both forms, so its line carries no trailing comma.
    EXPECT_NE(pretty.find("  \"aiCandidateReviewSlots\": {}\n}"), std::string::npos);
    EXPECT_EQ(pretty.back(), '}');

    const std::string compact = c.serialize();
    EXPECT_EQ(compact.find('\n'), std::string::npos);
    EXPECT_EQ(compact.find("\": "), std::string::npos);
    // A group's keys are written in the order id, name, url, source, browser, createdAt.
    EXPECT_NE(compact.find(R"("source":"facebook","browser":"system","createdAt":9)"), std::string::npos);
    // Both forms parse to the same value, so they differ only in layout.
    EXPECT_EQ(kit::json::parse_lenient(compact), kit::json::parse_lenient(pretty));
    // value() would throw if the compact form were refused, failing the test.
    EXPECT_EQ(Config::parse(compact).value(), c);
}

// The lone 0xFF byte is not valid UTF-8. The writer replaces it with U+FFFD (EF BF BD) instead of
// throwing.
TEST(ConfigWrite, InvalidUtf8InMemoryNeverThrows) {
    Config c;
    c.theme = "bad \xff byte";
    std::string out;
    EXPECT_NO_THROW(out = c.serialize());
    EXPECT_NE(out.find("bad \xEF\xBF\xBD byte"), std::string::npos);
}

TEST(ConfigRecords, FilterProfileReaderAndWriter) {
    // minPrice is not a known key (the field is priceMin), so it is ignored. Unset fields are
    // written with defaults: empty lists, "any", and empty price strings.
    auto p = config::ai_filter_profile_from_json(*kit::json::parse_lenient(R"({"keywords": ["a"], "minPrice": 1})"));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(kit::json::dump(config::to_json(*p)),
              R"({"keywords":["a"],"negativeKeywords":[],"matchMode":"any","priceMin":"","priceMax":""})");
    // In the positional form the sixth element is lookbackMs. Because it is present, even 0 is
    // written, while prices stay verbatim strings such as "abc".
    p = config::ai_filter_profile_from_json(*kit::json::parse_lenient(R"([["a"], ["b"], "some", "5000", "abc", 0])"));
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(kit::json::dump(config::to_json(*p)),
              R"({"keywords":["a"],"negativeKeywords":["b"],"matchMode":"some","priceMin":"5000","priceMax":"abc","lookbackMs":0})");
    // Refused: a numeric price, a fractional lookback, a seventh positional element, a bare
    // string, and null.
    for (const char* bad : {R"({"priceMin": 5000})", R"({"lookbackMs": 1.5})", R"([[], [], "any", "", "", null, 1])",
                            "\"any\"", "null"}) {
        EXPECT_FALSE(config::ai_filter_profile_from_json(*kit::json::parse_lenient(bad)).has_value()) << bad;
    }
    // With groupSelection present, the error names filterDrafting, the next missing field, in
    // backticks.
    auto m = config::ai_job_modes_from_json(*kit::json::parse_lenient(R"({"groupSelection": "auto"})"));
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), "missing field `filterDrafting`");
}

// The audit record keeps each previous filter as the value writer makes it
// (keys in byte order, lookbackMs only when present), as it keeps nextProfile;
// read back from the settings, it is written the same way again.
TEST(ConfigRecords, AuditRecordWritesPreviousFiltersWithSortedKeys) {
    // Sets lookbackMs, so this profile shows where that key lands in byte order.
    config::AiFilterProfile with_lookback;
    with_lookback.keywords = {"bike"};
    with_lookback.match_mode = "all";
    with_lookback.price_max = "500";
    with_lookback.lookback_ms = 60000;
    // Leaves lookbackMs unset, so no lookbackMs key appears for it.
    config::AiFilterProfile without_lookback;
    without_lookback.negative_keywords = {"broken"};
    without_lookback.match_mode = "any";

    config::AiApplyHistoryRecord r;
    r.id = "ai_apply_1";
    r.timestamp = "1";
    r.mode = "manual";
    r.provider_id = "p";
    // std::map iterates in key order, so g_a is written before g_b.
    r.previous_profiles = std::map<std::string, config::AiFilterProfile>{{"g_a", with_lookback}, {"g_b", without_lookback}};
    // Building nextProfile from the value writer gives it the same sorted layout as a previous
    // profile, which the second check compares.
    r.next_profile = kit::json::to_ordered(config::ai_filter_profile_value(with_lookback));
    const std::string want =
        R"({"g_a":{"keywords":["bike"],"lookbackMs":60000,"matchMode":"all","negativeKeywords":[],"priceMax":"500","priceMin":""},)"
        R"("g_b":{"keywords":[],"matchMode":"any","negativeKeywords":["broken"],"priceMax":"","priceMin":""}})";
    EXPECT_EQ(kit::json::dump(config::to_json(r)["previousProfiles"]), want);
    EXPECT_EQ(kit::json::dump(config::to_json(r)["nextProfile"]), kit::json::dump(config::to_json(r)["previousProfiles"]["g_a"]));

    Config c;
    c.ai_apply_history.push_back(r);
    // Round trips through the file form. The re-read record must compare equal and write the same
    // sorted text.
    auto reread = Config::parse(c.serialize_pretty());
    ASSERT_TRUE(reread.has_value()) << reread.error();
    EXPECT_EQ(reread->ai_apply_history, c.ai_apply_history);
    EXPECT_EQ(kit::json::dump(config::to_json(reread->ai_apply_history[0])["previousProfiles"]), want);
}

TEST(ConfigRecords, EnumerationNames) {
    // Each browser name maps back to its enumerator.
    for (auto b : {config::Browser::System, config::Browser::Chrome, config::Browser::Firefox, config::Browser::Edge,
                   config::Browser::Brave})
        EXPECT_EQ(config::browser_from_name(config::browser_name(b)), b);
    // Name lookup is exact: "Chrome" and unknown names such as "safari" give nothing.
    EXPECT_FALSE(config::browser_from_name("Chrome").has_value());
    // Labels are display text and can differ from the stored name, as "System default" shows.
    EXPECT_EQ(config::browser_label(config::Browser::System), "System default");
    EXPECT_EQ(config::browser_label(config::Browser::Edge), "Edge");
    EXPECT_FALSE(config::browser_from_name("safari").has_value());
    EXPECT_EQ(config::profile_kind_from_name("custom"), config::AiLocalProfileKind::Custom);
    EXPECT_EQ(config::profile_kind_from_name("unknown"), config::AiLocalProfileKind::Unknown);
    EXPECT_EQ(config::provider_kind_from_name("openAiCompatible"), config::AiProviderKind::OpenAiCompatible);
    EXPECT_FALSE(config::provider_kind_from_name("openrouter").has_value());
    // from_source_text trims and ignores case but knows only the built-in names. Abbreviations,
    // empty text and other names give nothing.
    EXPECT_EQ(config::GroupSource::from_source_text(" TeleGram "), config::GroupSource::telegram());
    EXPECT_EQ(config::GroupSource::from_source_text("FACEBOOK"), config::GroupSource::facebook());
    EXPECT_FALSE(config::GroupSource::from_source_text("tg").has_value());
    EXPECT_FALSE(config::GroupSource::from_source_text("").has_value());
    EXPECT_FALSE(config::GroupSource::from_source_text("myspace").has_value());
    // from_storage_text accepts any non-blank text, trims it and stores it lower-cased as an Other
    // source.
    EXPECT_EQ(config::GroupSource::from_storage_text(" MySpace ")->storage_text(), "myspace");
    EXPECT_FALSE(config::GroupSource::from_storage_text("   ").has_value());
}
