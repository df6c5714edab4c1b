/*
 * Unit tests for small shared helpers: UTF-8 repair and Unicode-aware trimming, cutting and
 * lower-casing in kit::text, SHA-256 and the v1 digest in kit::hash, prefixed random ids, an
 * injectable clock, and a mutex that stays poisoned after a failure inside its lock. Each test
 * stands alone; the clock test installs its ManualClock only for its own scope.
 */
#include <gtest/gtest.h>

#include <thread>

#include "kit/hash.hpp"
#include "kit/poison_mutex.hpp"
#include "kit/text.hpp"
#include "platform/clock.hpp"
#include "platform/ids.hpp"

namespace text = kit::text;

TEST(KitText, Utf8Replacement) {
    struct Case {
        std::string in, out;
    };
    // A truncated sequence becomes a single replacement character, while each of the other
    // malformed inputs becomes one replacement per byte, as the expected strings show.
    const Case cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"a\x80z", "a\xEF\xBF\xBDz"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                  // truncated sequence: one replacement
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::to_valid_utf8(c.in), c.out);
        // Whatever the input, the repaired output must pass is_valid_utf8.
        EXPECT_TRUE(text::is_valid_utf8(text::to_valid_utf8(c.in)));
    }
}

TEST(KitText, TrimCutCollapseLower) {
    // trim strips non-ASCII white space at both ends as well as ASCII, but keeps the inner space.
    EXPECT_EQ(text::trim("\xC2\xA0\t hi there \xE3\x80\x80\n"), "hi there");
    EXPECT_EQ(text::trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not White_Space
    EXPECT_TRUE(text::is_blank(" \xE2\x80\xA8 "));
    // cut_chars counts code points, not bytes: a limit of 2 keeps "h" plus the two-byte é, and a
    // limit past the end returns the whole text.
    EXPECT_EQ(text::cut_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
    EXPECT_EQ(text::cut_chars("ab", 5), "ab");
    EXPECT_EQ(text::char_count("h\xC3\xA9\xF0\x9F\x98\x80"), 3u);
    // cut_bytes never splits a sequence: a limit of 2 falls inside é, so only "a" is kept.
    EXPECT_EQ(text::cut_bytes("a\xC3\xA9", 2), "a");
    EXPECT_EQ(text::collapse_whitespace("  a \n\t b  c "), "a b c");
    EXPECT_EQ(text::unicode_lower("\xC3\x89T\xC3\x89 ÄÖ"), "\xC3\xA9t\xC3\xA9 äö");
    // ascii_lower leaves non-ASCII bytes as they are, unlike unicode_lower above.
    EXPECT_EQ(text::ascii_lower("ABC\xC3\x89"), "abc\xC3\x89");
    EXPECT_TRUE(text::iequals_ascii("OK", "ok"));
}

TEST(KitHash, Sha256AndV1Digest) {
    EXPECT_EQ(kit::hash::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // digest_v1 hashes "v1" followed by each part with a NUL byte before it; the separators make
    // {"ab",""} and {"a","b"} give different digests.
    EXPECT_EQ(kit::hash::digest_v1({"a", "b"}), kit::hash::sha256_hex(std::string("v1\0a\0b", 6)));
    EXPECT_NE(kit::hash::digest_v1({"ab", ""}), kit::hash::digest_v1({"a", "b"}));
}

TEST(KitIds, PrefixedUuidsAndGroupIds) {
    std::string id = platform::new_id("cmd_");
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id.substr(0, 4), "cmd_");
    // After the 4-character prefix come 32 lowercase hex digits without dashes; offset 12 within
    // them holds the version digit 4, and offset 16 one of 8, 9, a or b.
    EXPECT_EQ(id[4 + 12], '4');  // version nibble
    EXPECT_NE(std::string("89ab").find(id[4 + 16]), std::string::npos);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos);
    EXPECT_NE(platform::new_id("x"), platform::new_id("x"));
    std::string g = platform::new_group_id();
    // A group id is "g_" followed by eight more characters.
    EXPECT_EQ(g.size(), 10u);
    EXPECT_EQ(g.substr(0, 2), "g_");
}

TEST(KitClock, InjectedClockIsExact) {
    platform::ManualClock c(120'000);
    // ScopedClock sends now_ms to the manual clock for this scope only, and advance(1) moves it by
    // exactly one millisecond.
    platform::ScopedClock scope(c);
    EXPECT_EQ(platform::now_ms(), 120'000u);
    c.advance(1);
    EXPECT_EQ(platform::now_ms(), 120'001u);
}

TEST(KitPoisonMutex, FailureInsideMarksPoisoned) {
    kit::PoisonMutex<int> m(5);
    {
        auto g = m.lock();
        ASSERT_TRUE(g.has_value());
        **g = 6;
    }
    // The guard is destroyed while the exception unwinds, and that marks the mutex poisoned; every
    // later lock() then returns an error instead of a guard.
    try {
        auto g = m.lock();
        **g = 7;
        throw std::runtime_error("boom");
    } catch (const std::exception&) {
    }
    EXPECT_TRUE(m.is_poisoned());
    auto again = m.lock();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
}
