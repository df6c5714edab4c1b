/*
 * Serves the interface files compiled into the executable. serve looks a path up with find,
 * inflates the asset's Brotli bytes with brotli_decompress on every request, and picks the
 * Content-Type with content_type. For an HTML page only, it also puts the per-load style nonce in
 * place of each placeholder and builds the matching policy with content_security_policy. A path
 * with no asset gives 404, and bytes that fail to inflate give 500. Nothing is cached between
 * calls.
 */
#include "webassets/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <memory>

#include "platform/ids.hpp"

namespace webassets {
namespace {

// Deleter for the unique_ptr below, so the decoder instance is destroyed on every return path of
// brotli_decompress, including the error returns.
struct DecoderFree {
    void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// An empty `what` returns at once, because find("") matches at every position and the loop would
// never end.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    // The next search starts after the inserted text, so a replacement that itself contains `what`
    // is not replaced again.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
}

}  // namespace

const Asset* find(const Table& table, std::string_view path) {
    // Only "" and "/" are rewritten. Every other path must equal a key exactly, including its
    // leading "/", and the first matching entry of the linear scan wins.
    if (path.empty() || path == "/") path = "/index.html";
    for (const Asset& a : table.assets) {
        if (a.key == path) return &a;
    }
    return nullptr;
}

// Feeds the whole input in one go and drains the output through a 64 KiB buffer. Each round
// appends what was produced before the result is examined, so the bytes from the final call are
// kept.
std::expected<std::string, std::string> brotli_decompress(std::span<const unsigned char> compressed) {
    std::unique_ptr<BrotliDecoderState, DecoderFree> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state) return std::unexpected(std::string("brotli: out of memory"));
    std::string out;
    std::array<std::uint8_t, 64 * 1024> chunk{};
    std::size_t avail_in = compressed.size();
    const std::uint8_t* next_in = compressed.data();
    for (;;) {
        std::size_t avail_out = chunk.size();
        std::uint8_t* next_out = chunk.data();
        BrotliDecoderResult r =
            BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
        if (r == BROTLI_DECODER_RESULT_SUCCESS) {
            // A complete stream followed by leftover input is refused rather than silently
            // ignoring the extra bytes.
            if (avail_in != 0) return std::unexpected(std::string("brotli: trailing bytes after the stream"));
            return out;
        }
        // The buffer filled up, so the loop runs again with the buffer empty and the same decoder
        // state.
        if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        // All input was supplied on the first call, so a request for more input can only mean the
        // stream ends early.
        if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
            return std::unexpected(std::string("brotli: truncated stream"));
        }
        return std::unexpected(std::string("brotli: ") +
                               BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
}

std::string content_type(std::string_view key, std::string_view bytes) {
    // The font signature decides before the extension does. Both WOFF and WOFF2 bytes get this one
    // type, so the ".woff2" and ".woff" rows below only apply to files that lack the signature.
    if (bytes.starts_with("wOF2") || bytes.starts_with("wOFF")) return "application/font-woff";
    struct Ext {
        std::string_view ext;
        std::string_view type;
    };
    static constexpr std::array<Ext, 10> kTypes{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
    }};
    for (const Ext& e : kTypes) {
        if (ends_with(key, e.ext)) return std::string(e.type);
    }
    return "application/octet-stream";
}

std::string content_security_policy(std::string_view style_nonce, std::span<const std::string_view> script_hashes) {
    std::string csp =
        "default-src 'self'; "
        "connect-src 'self'; "
        "style-src 'self' 'unsafe-inline'";
    // With an empty nonce, style-src keeps only 'self' and 'unsafe-inline'.
    if (!style_nonce.empty()) {
        csp += " 'nonce-";
        csp += style_nonce;
        csp += "'";
    }
    csp += "; font-src 'self' data:; img-src 'self' data:; script-src 'self'";
    // Each hash is appended verbatim after a space, so it must already carry its quotes and
    // "sha256-" prefix.
    for (std::string_view h : script_hashes) {
        csp += ' ';
        csp += h;
    }
    return csp;
}

std::string new_style_nonce() { return platform::random_hex(16); }

Response serve(const Table& table, std::string_view path, std::string_view style_nonce) {
    const Asset* asset = find(table, path);
    if (!asset) return Response{404, "text/plain", "not found", {}};
    auto bytes = brotli_decompress({asset->brotli, asset->brotli_size});
    if (!bytes) return Response{500, "text/plain", "asset unreadable", {}};
    Response r;
    r.content_type = content_type(asset->key, *bytes);
    // Only HTML gets the nonce substitution and a policy. Other types leave
    // content_security_policy empty, which the Response documents as none sent.
    if (r.content_type == "text/html") {
        replace_all(*bytes, kStyleNoncePlaceholder, style_nonce);
        r.content_security_policy = content_security_policy(style_nonce, table.script_hashes);
    }
    r.body = std::move(*bytes);
    return r;
}

}  // namespace webassets
