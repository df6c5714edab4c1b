// Compaction of matched posts: bounds, keys, raw JSON whitelist, time reading.
#include <gtest/gtest.h>

#include "kit/text.hpp"
#include "platform/clock.hpp"
#include "source_history/ingest.hpp"
#include "source_history/ingest_detail.hpp"
#include "support.hpp"

namespace sh = source_history;
using kit::json::Ordered;
using sh_test::json;

namespace {

// Compacts one match, with 777 ms as the fallback time. When nothing comes back, the test fails
// but still gets an empty item, so later checks run.
sh::SourceHistoryIngestItem compact(const char* match, std::string_view kind = "telegram",
                                    std::uint64_t default_ms = 777) {
    auto item = sh::compact_ingest_item(json(match), kind, default_ms);
    EXPECT_TRUE(item.has_value()) << match;
    return item.value_or(sh::SourceHistoryIngestItem{});
}

}  // namespace

// The expected digests are fixed strings, so any change in how parts are joined or hashed fails
// here.
TEST(SourceHistoryCompact, DigestsAreTheVersionedSha256OfTheParts) {
    EXPECT_EQ(sh::hash_parts({"123"}), "d58513f27e76cfff9c2b9e8c78e37091a13b8dc07b7ed143165558dcb18a9258");
    EXPECT_EQ(sh::hash_parts({"telegram", "g_1", "hello world", ""}),
              "9ffd4033f47572d495cb231ed3bdb0d778fa4d16700cbe6418a84dd062eb3784");
    EXPECT_EQ(sh::local_source_item_id("telegram", "g_1", "source_item_id", sh::hash_parts({"123"})),
              "local_source_item_9016f214909b2f1b1dec47258fb7cd2443c07551806b23875cf6e3b5c8510413");
}

// Source kinds are trimmed and lowercased, then cut to 32 characters before checking. Blank input,
// punctuation other than "_" and "-", or non-ASCII gives "unknown". After the cut, a 33rd "!" is
// no longer checked.
TEST(SourceHistoryCompact, SourceKindAndGroupPartition) {
    const std::pair<std::string, std::string> kinds[] = {
        {" Telegram ", "telegram"},
        {"", "unknown"},
        {"   ", "unknown"},
        {"tele!gram", "unknown"},
        {"t\xC3\xA9legram", "unknown"},
        {"my_kind-2", "my_kind-2"},
        {std::string(40, 'a'), std::string(32, 'a')},
        {std::string(32, 'a') + "!", std::string(32, 'a')},  // only the kept characters are checked
    };
    for (const auto& [in, want] : kinds) EXPECT_EQ(sh::normalize_source_kind(in), want) << in;

    // token64 is 64 characters long, the longest id kept unchanged. Adding one character makes it
    // 65, and it is then hashed.
    const std::string token64 = std::string(60, 'a') + "_-Z9";
    EXPECT_EQ(sh::partition_group_id(token64), token64);
    EXPECT_EQ(sh::partition_group_id("  g_1a2b  "), "g_1a2b");
    // Ids with a slash, colon, inner space or non-ASCII letter, or over 64 characters, are
    // replaced by "group_" plus the hash of the trimmed text.
    for (const std::string& bad : {std::string("https://t.me/x"), token64 + "x", std::string("g 1"),
                                  std::string("gr\xC3\xBCppe")}) {
        std::string p = sh::partition_group_id(bad);
        EXPECT_EQ(p, "group_" + sh::hash_parts({kit::text::trim(bad)})) << bad;
    }
    // An empty id maps to a pinned digest, while a whitespace-only id hashes the word "unknown".
    // The two cases differ.
    EXPECT_EQ(sh::partition_group_id(""), "group_32dd29e83647eb3bccfde68fa5a03c49977fa9c0fd6ab3b32ba8e19b8afdc418");
    EXPECT_EQ(sh::partition_group_id("   "), "group_" + sh::hash_parts({"unknown"}));
}

TEST(SourceHistoryCompact, IdIsTextTextKeepsInnerWhiteSpaceAndKeysUseTheId) {
    // The numeric id 123 becomes the text "123". Text is trimmed only at its ends, and the keyword
    // is trimmed too.
    auto item = compact(R"({"id": 123, "text": "  hello   world\nagain  ", "keyword": " rent "})");
    EXPECT_EQ(item.source_item_id, "123");
    EXPECT_EQ(item.text, "hello   world\nagain");
    EXPECT_EQ(item.matched_keyword, "rent");
    EXPECT_FALSE(item.text_truncated);
    // With an item id, the key is the hash of the id alone. Kind and group are not part of it.
    auto key = sh::dedupe_for_item("telegram", "g_1", item);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->method, "source_item_id");
    EXPECT_EQ(key->key, sh::hash_parts({"123"}));

    // Without id or link the fingerprint uses the normalised text and a fourth, empty part.
    auto text_only = compact(R"({"text": "  hello   world  "})");
    auto fp = sh::dedupe_for_item("telegram", "g_1", text_only);
    ASSERT_TRUE(fp.has_value());
    EXPECT_EQ(fp->method, "text_fingerprint");
    // This equals the digest pinned for ("telegram", "g_1", "hello world", ""). The fingerprint
    // uses the collapsed text, while the stored text keeps its inner spaces.
    EXPECT_EQ(fp->key, "9ffd4033f47572d495cb231ed3bdb0d778fa4d16700cbe6418a84dd062eb3784");
}

TEST(SourceHistoryCompact, IdAndLinkChainsAndStoredLink) {
    // A "url" serves only for deduplication. It fills dedupe_link, trimmed, but is not stored as
    // the link.
    auto url_only = compact(R"({"url": " https://t.me/c/1/2 ", "text": "x"})");
    EXPECT_EQ(url_only.dedupe_link, "https://t.me/c/1/2");
    EXPECT_FALSE(url_only.link.has_value());
    auto k = sh::dedupe_for_item("telegram", "g", url_only);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->method, "link");
    EXPECT_EQ(k->key, sh::hash_parts({"https://t.me/c/1/2"}));

    // An empty or null earlier key falls through to the next one; booleans are text.
    auto chain = compact(R"({"id": "  ", "postId": null, "messageId": true, "link": "L", "href": "H"})");
    // The blank id and the null postId are skipped, and messageId true becomes "true". "link"
    // comes before "href" for both fields.
    EXPECT_EQ(chain.source_item_id, "true");
    EXPECT_EQ(chain.dedupe_link, "L");
    EXPECT_EQ(chain.link, "L");

    // Objects and arrays are never ids; an item with nothing usable yields nothing.
    EXPECT_FALSE(sh::compact_ingest_item(json(R"({"id": {"a": 1}, "link": [1], "keyword": "k"})"), "telegram", 1));
    EXPECT_FALSE(sh::compact_ingest_item(json(R"("text")"), "telegram", 1));
}

TEST(SourceHistoryCompact, BoundsAndTruncationFlags) {
    Ordered m = Ordered::object();
    // 11,999 'a' and two two-byte characters make 12,001 characters. Cutting to 12,000 keeps one
    // whole é.
    m["text"] = std::string(11999, 'a') + "\xC3\xA9\xC3\xA9";  // 12,001 characters
    m["link"] = std::string(2049, 'l');
    // After trimming, the keyword is 239 'k' plus one three-byte character: exactly 240. It is not
    // cut, so it is not flagged.
    m["keyword"] = std::string(239, 'k') + "\xE2\x82\xAC ";  // 240 characters after trimming
    m["id"] = "  " + std::string(2047, 'i') + " x";  // cut leaves trailing space, trimmed again
    auto item = sh::compact_ingest_item(m, "telegram", 1);
    ASSERT_TRUE(item);
    EXPECT_EQ(kit::text::char_count(*item->text), 12000u);
    EXPECT_TRUE(item->text_truncated);
    EXPECT_EQ(item->link->size(), 2048u);
    EXPECT_TRUE(item->link_truncated);
    EXPECT_EQ(kit::text::char_count(*item->matched_keyword), 240u);
    EXPECT_FALSE(item->matched_keyword_truncated);
    // The id trimmed once is 2,049 characters. The 2,048 cut ends on the space, and the second
    // trim removes it, leaving 2,047.
    EXPECT_EQ(*item->source_item_id, std::string(2047, 'i'));
}

TEST(SourceHistoryCompact, ReportedTextCut) {
    struct Case {
        const char* match;
        bool truncated;
    };
    // A true flag marks the text as cut, but false does not override a longer original. In the
    // first case, 50 > 40 gives true. A non-boolean "yes" is ignored, so "3" gives 3 > 3, false,
    // while "+4" gives 4 > 3, true. Values like 3.5 or "x" are not read, and the snake_case key is
    // not consulted.
    const Case cases[] = {
        {R"({"id": "1", "text": "0123456789012345678901234567890123456789", "textTruncated": false,
            "textOriginalLength": 50})", true},
        {R"({"id": "1", "text": "abc", "textTruncated": "yes", "textOriginalLength": 3})", false},
        {R"({"id": "1", "text": "abc", "textTruncated": "yes", "textOriginalLength": "+4"})", true},
        {R"({"id": "1", "textTruncated": true})", true},
        {R"({"id": "1", "text_truncated": true})", true},
        // A present camelCase key of another kind does not fall back to the snake_case one.
        {R"({"id": "1", "text": "abc", "textOriginalLength": "x", "text_original_length": 10})", false},
        {R"({"id": "1", "text": "abc", "text_original_length": 10})", true},
        {R"({"id": "1", "text": "abc", "textOriginalLength": 3.5})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(compact(c.match).text_truncated, c.truncated) << c.match;
}

TEST(SourceHistoryCompact, ObservedTimeReading) {
    struct Case {
        const char* match;
        std::uint64_t ms;
    };
    // An unusable observed_at_ms falls back to "at", unlike the length keys. Offsets are turned
    // into UTC, so 02:00+02:00 is midnight. Digits past milliseconds are dropped, and lowercase t
    // and z are accepted. Fractions, dates before 1970, impossible dates, a missing offset and
    // values above 2^64-1 use the default 777.
    const Case cases[] = {
        {R"({"id": "1", "observed_at_ms": "2024-01-01T02:00:00+02:00"})", 1704067200000ULL},
        {R"({"id": "1", "observed_at_ms": "2024-01-01T00:00:00.123456Z"})", 1704067200123ULL},
        {R"({"id": "1", "observed_at_ms": "2024-01-01t00:00:00.5z"})", 1704067200500ULL},
        {R"({"id": "1", "at": " +1700000000000 "})", 1700000000000ULL},
        {R"({"id": "1", "observed_at_ms": -5, "at": 42})", 42},
        {R"({"id": "1", "observed_at_ms": 1.5})", 777},
        {R"({"id": "1", "observed_at_ms": "1969-12-31T23:59:59Z"})", 777},
        {R"({"id": "1", "observed_at_ms": "2024-02-30T00:00:00Z"})", 777},
        {R"({"id": "1", "observed_at_ms": "2024-01-01T00:00:00"})", 777},
        {R"({"id": "1", "observed_at_ms": "18446744073709551616"})", 777},
        {R"({"id": "1", "observed_at_ms": 18446744073709551615})", 18446744073709551615ULL},
    };
    for (const auto& c : cases) EXPECT_EQ(compact(c.match).observed_at_ms, c.ms) << c.match;
}

TEST(SourceHistoryCompact, RawJsonWhitelistSanitisingAndSortedKeys) {
    // For Telegram, text, sender, mode and media are kept and "secret" is dropped. postIntent and
    // post_intent keys are removed at every depth. Strings are trimmed inside, nulls stay, and
    // keys come out sorted.
    auto item = compact(R"({"text": " t ", "sender": " Ann ", "secret": "no", "mode": 1,
        "media": {"postIntent": {"x": 1}, "post_intent": 2, "b": [" s ", {"post_intent": 3, "k": "v"}], "a": null}})");
    EXPECT_EQ(*item.raw_item_json,
              R"({"media":{"a":null,"b":["s",{"k":"v"}]},"mode":1,"sender":"Ann","text":"t"})");
    EXPECT_FALSE(item.raw_item_json_truncated);

    // Other sources keep a shorter list; "sender" is not on it.
    auto other = compact(R"({"id": "x", "sender": "Ann", "at": 5})", "facebook");
    EXPECT_EQ(*other.raw_item_json, R"({"at":5,"id":"x"})");
    // "url" is not on the list, so this match keeps an empty object even though it compacts.
    auto none = compact(R"({"url": "u"})");
    EXPECT_EQ(*none.raw_item_json, "{}");

    // Arrays keep 100 elements at every level; nested strings 2,048 characters; "keyword" 240.
    Ordered m = Ordered::object();
    m["id"] = "1";
    m["keyword"] = std::string(300, 'k');
    Ordered media = Ordered::array();
    for (int i = 0; i < 150; ++i) media.push_back(i);
    Ordered nested = Ordered::object();
    nested["deep"] = std::string(3000, 'd');
    // Putting an object inside the array checks that the string limit also holds one level down.
    media[0] = nested;
    m["media"] = media;
    auto bounded = sh::compact_ingest_item(m, "telegram", 1);
    ASSERT_TRUE(bounded);
    Ordered raw = Ordered::parse(*bounded->raw_item_json);
    EXPECT_EQ(raw["media"].size(), 100u);
    EXPECT_EQ(raw["media"][0]["deep"].get<std::string>().size(), 2048u);
    EXPECT_EQ(raw["keyword"].get<std::string>().size(), 240u);
}

TEST(SourceHistoryCompact, RawJsonIsCutAtACharacterBoundary) {
    Ordered m = Ordered::object();
    m["id"] = "1";
    Ordered media = Ordered::array();
    std::string euros;
    // Twelve strings of 1,800 bytes are far over 16,384 bytes. Cutting only between whole
    // three-byte characters loses at most 2 bytes, hence the 16,382 lower bound.
    for (int i = 0; i < 600; ++i) euros += "\xE2\x82\xAC";  // 600 characters, 1,800 bytes
    for (int i = 0; i < 12; ++i) media.push_back(euros);
    m["media"] = media;
    auto item = sh::compact_ingest_item(m, "telegram", 1);
    ASSERT_TRUE(item);
    ASSERT_TRUE(item->raw_item_json_truncated);
    const std::string& raw = *item->raw_item_json;
    EXPECT_LE(raw.size(), 16384u);
    EXPECT_GE(raw.size(), 16382u);
    EXPECT_TRUE(kit::text::is_valid_utf8(raw));
}

TEST(SourceHistoryCompact, BatchesFromRecentMatches) {
    platform::ManualClock clock(1'700'000'123'000ULL);
    platform::ScopedClock scoped(clock);

    // A non-array, or an array whose elements give no usable item, produces no batch.
    for (const char* bad : {R"({"id": 1})", R"("x")", "null", "[1, \"a\", null]", R"([{"keyword": "k"}])"}) {
        EXPECT_FALSE(sh::SourceHistoryIngestBatch::from_recent_matches("telegram", "g", 1, json(bad))) << bad;
    }

    // Only the first 1,000 elements are looked at.
    Ordered many = Ordered::array();
    for (int i = 0; i < 1000; ++i) many.push_back(Ordered::object());
    for (int i = 0; i < 500; ++i) many.push_back(json(R"({"id": "late"})"));
    EXPECT_FALSE(sh::SourceHistoryIngestBatch::from_recent_matches("telegram", "g", 1, many));
    many[999] = json(R"({"id": "last"})");
    // The kind is normalised, but the group id is kept raw. The batch time comes from the clock
    // and is given to the item that has no time of its own.
    auto batch = sh::SourceHistoryIngestBatch::from_recent_matches(" TeleGram ", " raw group ", 3, many);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->source_kind, "telegram");
    EXPECT_EQ(batch->group_id, " raw group ");
    EXPECT_EQ(batch->slot, 3);
    EXPECT_EQ(batch->observed_at_ms, 1'700'000'123'000ULL);
    ASSERT_EQ(batch->items.size(), 1u);
    EXPECT_EQ(batch->items[0].source_item_id, "last");
    EXPECT_EQ(batch->items[0].observed_at_ms, 1'700'000'123'000ULL);
}

TEST(SourceHistoryCompact, SmallHelpers) {
    namespace d = sh::detail;
    // Each run of white space becomes one space, and the ends are trimmed. The three-byte
    // character between b and c also counts as white space.
    EXPECT_EQ(d::normalize_text(" a \t\n b\xE2\x80\x83" "c  "), "a b c");
    auto n = json("12.0");
    EXPECT_FALSE(d::capped_field(nullptr, 5));
    // A number is kept as written, so 12.0 stays "12.0".
    EXPECT_EQ(d::capped_field(&n, 10)->text, "12.0");
    // The cut counts characters: three two-byte characters cut to 2 leave 4 bytes. An exact fit is
    // not flagged.
    auto t = d::truncate_chars("\xC3\xA9\xC3\xA9\xC3\xA9", 2);
    EXPECT_EQ(t.text, "\xC3\xA9\xC3\xA9");
    EXPECT_TRUE(t.truncated);
    EXPECT_FALSE(d::truncate_chars("ab", 2).truncated);
    // Spaces around the digits and leading zeros are allowed. An inner space, a lone "+" or
    // exponent notation is refused.
    EXPECT_EQ(d::value_to_u64(json(R"(" 00042 ")")), 42u);
    EXPECT_FALSE(d::value_to_u64(json(R"("4 2")")));
    EXPECT_FALSE(d::value_to_u64(json(R"("+")")));
    EXPECT_FALSE(d::value_to_u64(json("1e3")));
    EXPECT_EQ(d::parse_rfc3339_ms("1970-01-01T00:00:00Z"), 0u);
    // A leap second at 23:59:60 reads as the next midnight. A -00:30 offset moves 12:00 to 12:30
    // UTC on a leap-year 29 February.
    EXPECT_EQ(d::parse_rfc3339_ms("2016-12-31T23:59:60Z"), 1483228800000ULL);
    EXPECT_EQ(d::parse_rfc3339_ms("2000-02-29T12:00:00-00:30"), 951827400000ULL);
    // 2001 has no 29 February. Hour 24, a dot with no digits, and an offset without a colon are
    // all refused.
    EXPECT_FALSE(d::parse_rfc3339_ms("2001-02-29T00:00:00Z"));
    EXPECT_FALSE(d::parse_rfc3339_ms("2024-01-01T24:00:00Z"));
    EXPECT_FALSE(d::parse_rfc3339_ms("2024-01-01T00:00:00.Z"));
    EXPECT_FALSE(d::parse_rfc3339_ms("2024-01-01T00:00:00+0200"));
}
