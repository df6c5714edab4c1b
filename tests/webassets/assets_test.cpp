/*
 * Tests the web asset layer: how a content type is picked from bytes and key, how the
 * Content-Security-Policy string is built, style nonces, strict Brotli decoding, and serve() over
 * a small fixture table. The fixture table is built from hand-made Brotli streams (brotli_of,
 * declared here and defined at the end), so no encoder is needed. When the build embeds the real
 * assets, two more tests serve every embedded file. They recompute each script's SHA-256 CSP hash
 * with OpenSSL and check that the page links only to files in the table.
 */
#include "webassets/assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#if DESKWRIGHT_HAS_WEBASSETS
#include "webassets/embedded.hpp"
#endif

namespace {

using webassets::content_security_policy;
using webassets::content_type;

// "<html><style nonce=\"__DESKWRIGHT_STYLE_NONCE__\"></style></html>" and
// "body{}" compressed with Brotli, so the fixture table needs no encoder.
std::vector<unsigned char> brotli_of(std::string_view text);

// Each case gives a key and its bytes; a known signature in the bytes decides first, then the
// extension, and anything else falls back to application/octet-stream.
TEST(WebAssetsContentType, ByContentThenByExtension) {
    struct Case {
        std::string_view key;
        std::string_view bytes;
        std::string_view expected;
    };
    // The empty .woff2 has no signature, so its extension alone gives font/woff2, while font.bin
    // with a woff2 signature is typed by content.
    const std::array<Case, 9> cases{{
        {"/index.html", "<!doctype html>", "text/html"},
        {"/assets/index-AbC.js", "export{}", "text/javascript"},
        {"/assets/index-AbC.css", "body{}", "text/css"},
        {"/assets/hanken-variable-X.woff2", std::string_view("wOF2\0\1\0\0", 8), "application/font-woff"},
        {"/assets/old.woff", std::string_view("wOFF\0\1\0\0", 8), "application/font-woff"},
        // Content wins over a misleading name; a name alone still gives a type.
        {"/assets/font.bin", std::string_view("wOF2\0\1\0\0", 8), "application/font-woff"},
        {"/assets/empty.woff2", "", "font/woff2"},
        {"/icon.svg", "<svg/>", "image/svg+xml"},
        {"/README", "text", "application/octet-stream"},
    }};
    for (const auto& c : cases) EXPECT_EQ(content_type(c.key, c.bytes), c.expected) << c.key;
}

TEST(WebAssetsCsp, CompletesStyleSrcWithNonceAndScriptSrcWithHashes) {
    const std::array<std::string_view, 2> hashes{"'sha256-AAA='", "'sha256-BBB='"};
    // The nonce is added to style-src and the hashes follow 'self' in script-src in their given
    // order.
    EXPECT_EQ(content_security_policy("0123abcd", hashes),
              "default-src 'self'; connect-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-0123abcd'; "
              "font-src 'self' data:; img-src 'self' data:; script-src 'self' 'sha256-AAA=' 'sha256-BBB='");
    // With an empty nonce and no hashes, no empty 'nonce-' token appears and both directives stop
    // at their fixed sources.
    EXPECT_EQ(content_security_policy("", {}),
              "default-src 'self'; connect-src 'self'; style-src 'self' 'unsafe-inline'; "
              "font-src 'self' data:; img-src 'self' data:; script-src 'self'");
}

// Each nonce is 32 lowercase hex characters; 50 distinct values out of 50 calls shows that none
// repeats.
TEST(WebAssetsNonce, FreshHexOnEveryCall) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string n = webassets::new_style_nonce();
        ASSERT_EQ(n.size(), 32u);
        EXPECT_EQ(n.find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(n);
    }
    EXPECT_EQ(seen.size(), 50u);
}

// The good stream round-trips; cutting 2 bytes loses the closing empty block, and a trailing zero
// byte after the end is refused too.
TEST(WebAssetsBrotli, RejectsCorruptAndTruncatedStreams) {
    const auto good = brotli_of("body{}");
    ASSERT_EQ(webassets::brotli_decompress(good).value(), "body{}");
    std::vector<unsigned char> truncated(good.begin(), good.end() - 2);
    EXPECT_FALSE(webassets::brotli_decompress(truncated).has_value());
    std::vector<unsigned char> trailing = good;
    trailing.push_back(0x00);
    EXPECT_FALSE(webassets::brotli_decompress(trailing).has_value());
    const std::array<unsigned char, 4> garbage{0xff, 0xff, 0xff, 0xff};
    EXPECT_FALSE(webassets::brotli_decompress(garbage).has_value());
}

// The buffers are static because each Asset keeps only a pointer and size into them, so they must
// outlive the table.
TEST(WebAssetsServe, FixtureTablePageRootAndUnknownPaths) {
    static const auto page = brotli_of("<html><style nonce=\"__DESKWRIGHT_STYLE_NONCE__\"></style>"
                                       "<style nonce=\"__DESKWRIGHT_STYLE_NONCE__\"></style></html>");
    static const auto css = brotli_of("body{}");
    static const std::array<webassets::Asset, 2> assets{{
        {"/index.html", page.data(), page.size()},
        {"/assets/a.css", css.data(), css.size()},
    }};
    static const std::array<std::string_view, 1> hashes{"'sha256-X='"};
    const webassets::Table table{assets, hashes};

    // "/", "" and "/index.html" all give the page, and both placeholders are replaced, so every
    // occurrence is substituted.
    for (std::string_view root : {"/", "", "/index.html"}) {
        auto r = webassets::serve(table, root, "n1");
        EXPECT_EQ(r.status, 200) << root;
        EXPECT_EQ(r.content_type, "text/html");
        EXPECT_EQ(r.body, "<html><style nonce=\"n1\"></style><style nonce=\"n1\"></style></html>");
        EXPECT_EQ(r.content_security_policy, content_security_policy("n1", hashes));
    }
    auto r = webassets::serve(table, "/assets/a.css", "n1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "text/css");
    EXPECT_EQ(r.body, "body{}");
    // Only the page carries a policy; other files get an empty one.
    EXPECT_TRUE(r.content_security_policy.empty());

    // Lookup is an exact, case-sensitive key match: a trailing slash, a missing leading slash, a
    // dot segment or a doubled slash all miss.
    for (std::string_view unknown :
         {"/nope", "/assets/", "/assets", "/index.html/", "index.html", "/../index.html", "/INDEX.HTML", "//"}) {
        auto miss = webassets::serve(table, unknown, "n1");
        EXPECT_EQ(miss.status, 404) << unknown;
        EXPECT_EQ(miss.content_type, "text/plain");
        EXPECT_TRUE(miss.content_security_policy.empty());
    }
}

#if DESKWRIGHT_HAS_WEBASSETS

// Gives the CSP form of a SHA-256 digest: 32 bytes need 4*((32+2)/3)+1 = 45 chars of room, and
// EVP_EncodeBlock returns 44, so the resize drops the NUL.
std::string csp_hash(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    std::string b64(4 * ((len + 2) / 3) + 1, '\0');
    b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest,
                                                        static_cast<int>(len))));
    return "'sha256-" + b64 + "'";
}

TEST(EmbeddedAssets, EveryFileDecompressesWithItsTypeAndScriptsCarryTheirHashes) {
    const auto& table = webassets::embedded_table();
    // 8 = 1 page + 3 scripts + 1 stylesheet + 3 fonts, as the counts below check.
    ASSERT_EQ(table.assets.size(), 8u);
    std::vector<std::string> expected_hashes;
    std::map<std::string, int> kinds;
    for (const auto& a : table.assets) {
        auto r = webassets::serve(table, a.key, "n");
        ASSERT_EQ(r.status, 200) << a.key;
        EXPECT_FALSE(r.body.empty()) << a.key;
        ++kinds[r.content_type];
        // Hashes are taken over the decompressed body in table order and compared position by
        // position with script_hashes.
        if (a.key.ends_with(".js")) expected_hashes.push_back(csp_hash(r.body));
        if (a.key.ends_with(".woff2")) {
            EXPECT_EQ(r.content_type, "application/font-woff") << a.key;
        }
    }
    EXPECT_EQ(kinds["text/html"], 1);
    EXPECT_EQ(kinds["text/javascript"], 3);
    EXPECT_EQ(kinds["text/css"], 1);
    EXPECT_EQ(kinds["application/font-woff"], 3);
    ASSERT_EQ(table.script_hashes.size(), expected_hashes.size());
    for (std::size_t i = 0; i < expected_hashes.size(); ++i) EXPECT_EQ(table.script_hashes[i], expected_hashes[i]);
    // Only stems are checked because the rest of each file name varies.
    for (std::string_view stem : {"/assets/hanken-variable-", "/assets/fraunces-500-", "/assets/jetbrains-400-",
                                  "/assets/core-", "/assets/event-"}) {
        bool found = false;
        for (const auto& a : table.assets) found = found || a.key.starts_with(stem);
        EXPECT_TRUE(found) << stem;
    }
}

// Two serves with two nonces show that each page and policy take only their own nonce.
TEST(EmbeddedAssets, PageCarriesFreshNonceAndReferencesOnlyEmbeddedFiles) {
    const auto& table = webassets::embedded_table();
    const std::string n1 = webassets::new_style_nonce();
    const std::string n2 = webassets::new_style_nonce();
    auto first = webassets::serve(table, "/", n1);
    auto second = webassets::serve(table, "/", n2);
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.content_type, "text/html");
    EXPECT_EQ(first.body.find(webassets::kStyleNoncePlaceholder), std::string::npos);
    EXPECT_NE(first.body.find("<style nonce=\"" + n1 + "\">"), std::string::npos);
    EXPECT_NE(first.content_security_policy.find("'nonce-" + n1 + "'"), std::string::npos);
    EXPECT_NE(second.body.find("<style nonce=\"" + n2 + "\">"), std::string::npos);
    EXPECT_EQ(second.content_security_policy.find(n1), std::string::npos);
    for (auto h : table.script_hashes) EXPECT_NE(first.content_security_policy.find(h), std::string::npos);

    // Every src/href of the page names a file of the table.
    int refs = 0;
    // Each match's key runs up to the next quote; searching again from at+1 finds later
    // attributes.
    for (std::string_view attr : {"src=\"", "href=\""}) {
        for (auto at = first.body.find(attr); at != std::string::npos; at = first.body.find(attr, at + 1)) {
            auto start = at + attr.size();
            auto key = first.body.substr(start, first.body.find('"', start) - start);
            EXPECT_NE(webassets::find(table, key), nullptr) << key;
            ++refs;
        }
    }
    // The page must hold exactly two references.
    EXPECT_EQ(refs, 2);
}

#endif

std::vector<unsigned char> brotli_of(std::string_view text) {
    // A Brotli stream of one uncompressed meta-block: WBITS 16, ISLAST 0,
    // MNIBBLES 4, MLEN-1, ISUNCOMPRESSED 1, byte-aligned data, then an empty last block.
    std::vector<unsigned char> out;
    std::uint64_t bits = 0;
    int nbits = 0;
    // Bits go in least-significant first: v is placed above the pending bits, and each full byte
    // is emitted. MLEN-1 takes 16 bits, so text must be 1 to 65536 bytes; "body{}" gives 5.
    auto put = [&](std::uint64_t v, int n) {
        bits |= v << nbits;
        nbits += n;
        while (nbits >= 8) {
            out.push_back(static_cast<unsigned char>(bits & 0xff));
            bits >>= 8;
            nbits -= 8;
        }
    };
    // Pads the pending bits with zeros up to a byte boundary.
    auto flush = [&] {
        if (nbits > 0) put(0, 8 - nbits);
    };
    put(0, 1);                    // WBITS = 16
    put(0, 1);                    // ISLAST = 0
    put(0, 2);                    // MNIBBLES = 4
    put(text.size() - 1, 16);     // MLEN - 1
    put(1, 1);                    // ISUNCOMPRESSED
    // The header's 21 bits pad to 3 bytes so the raw data starts byte-aligned; "body{}" then
    // yields 3 + 6 + 1 = 10 bytes.
    flush();
    out.insert(out.end(), text.begin(), text.end());
    put(1, 1);                    // ISLAST = 1
    put(1, 1);                    // ISLASTEMPTY = 1
    flush();
    return out;
}

}  // namespace
