#pragma once
// The interface files compiled into the executable, and how the app's own
// scheme serves them: Brotli-compressed bytes looked up by path, the page sent
// with its content security policy completed per load.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace webassets {

// The page is served from deskwright://localhost/; that is the app's one origin.
inline constexpr std::string_view kScheme = "deskwright";
inline constexpr std::string_view kHost = "localhost";
inline constexpr std::string_view kOrigin = "deskwright://localhost";
inline constexpr std::string_view kStartUrl = "deskwright://localhost/index.html";

// Written into the page's inline style element at build time; replaced by a
// fresh nonce on every load of the page.
inline constexpr std::string_view kStyleNoncePlaceholder = "__DESKWRIGHT_STYLE_NONCE__";

struct Asset {
    std::string_view key;               // path from the interface root, leading "/"
    const unsigned char* brotli;        // the file's bytes, Brotli-compressed
    std::size_t brotli_size;
};

struct Table {
    std::span<const Asset> assets;
    // "'sha256-<base64>'" of every script file of the table, uncompressed bytes.
    std::span<const std::string_view> script_hashes;
};

// The asset with exactly this key; "/" and "" name the page. nullptr when absent.
const Asset* find(const Table& table, std::string_view path);

std::expected<std::string, std::string> brotli_decompress(std::span<const unsigned char> compressed);

// By content where it is recognised (WOFF and WOFF2 fonts), else by the key's extension.
std::string content_type(std::string_view key, std::string_view bytes);

// The page's policy: the configured directives, style-src completed with the
// nonce and script-src made of 'self' and the script hashes.
std::string content_security_policy(std::string_view style_nonce, std::span<const std::string_view> script_hashes);

// A fresh nonce from the CSPRNG (32 hex digits).
std::string new_style_nonce();

struct Response {
    int status = 200;
    std::string content_type;
    std::string body;
    std::string content_security_policy;  // empty: none sent
};

// Answers one request path of the app's scheme. The page gets `style_nonce`
// in place of each placeholder and the policy that names it.
Response serve(const Table& table, std::string_view path, std::string_view style_nonce);

}  // namespace webassets
