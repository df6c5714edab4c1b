/*
 * UTF-8 helpers: checking and repairing byte strings, decoding and encoding code points, trimming
 * and collapsing Unicode whitespace, counting and cutting by characters or bytes without splitting
 * a sequence, ASCII case work, and full lowercasing through ICU. Checking and repair share
 * `valid_sequence_length`, which also reports how many bytes formed a valid prefix. That lets
 * repair replace each ill-formed stretch with a single U+FFFD. `decode_at` trusts the lead byte
 * for the length, so the trimming and collapsing helpers expect text that is already valid.
 */
#include "kit/text.hpp"

#include <cstdint>
#include <cstring>

#include <unicode/unistr.h>
#include <unicode/locid.h>

namespace kit::text {
namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 when the bytes there are not one.
// Follows the well-formed table of the Unicode standard (no overlongs, no surrogates).
std::size_t valid_sequence_length(std::string_view s, std::size_t i, std::size_t* maximal_subpart) {
    // The cast to unsigned keeps bytes of 0x80 and above from comparing as negative chars.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const std::size_t n = s.size();
    unsigned char c = b(i);
    *maximal_subpart = 1;
    if (c < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    // `lo` and `hi` narrow only the second byte: E0 needs A0..BF (no overlongs), ED needs 80..9F
    // (no surrogates), F0 needs 90..BF, and F4 needs 80..8F (nothing past U+10FFFF). C0, C1,
    // F5..FF and stray continuation bytes fall to `return 0`.
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) { len = 3; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) { len = 3; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) { len = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) { len = 4; hi = 0x8F; }
    else return 0;
    // Each accepted continuation byte extends the maximal subpart. For E2 82 41, the third byte
    // fails with subpart 2, so repair writes one U+FFFD for E2 82 and resumes at 'A'.
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= n) return 0;
        unsigned char d = b(i + k);
        unsigned char l = (k == 1) ? lo : 0x80;
        unsigned char h = (k == 1) ? hi : 0xBF;
        if (d < l || d > h) return 0;
        *maximal_subpart = k + 1;
    }
    return len;
}

// The end of the run of ASCII bytes from `i`, read eight bytes at a time.
std::size_t skip_ascii(std::string_view s, std::size_t i) {
    // Any byte of 0x80 or more sets one of these bits. `memcpy` avoids an unaligned load, and byte
    // order does not matter because only "any bit set" is tested. The byte loop below then finds
    // the exact stop.
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    while (i + 8 <= s.size()) {
        std::uint64_t word;
        std::memcpy(&word, s.data() + i, 8);
        if (word & kHighBits) break;
        i += 8;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0, sub = 0;
    while ((i = skip_ascii(s, i)) < s.size()) {
        std::size_t len = valid_sequence_length(s, i, &sub);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string to_valid_utf8(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    // The extra room covers some replacements, since U+FFFD takes three bytes where a bad byte
    // took one.
    out.reserve(s.size() + 8);
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t sub = 1;
        std::size_t len = valid_sequence_length(s, i, &sub);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            i += sub;  // skip the maximal invalid subpart (at least one byte)
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

// The length comes from the lead byte alone; continuation bytes are masked, not checked. Worked
// case: C3 A9 gives (0x03 << 6) | 0x29 = U+00E9.
char32_t decode_at(std::string_view s, std::size_t& pos) {
    const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
    char32_t c = b(pos);
    if (c < 0x80) { pos += 1; return c; }
    if (c < 0xE0 && pos + 1 < s.size()) { char32_t r = ((c & 0x1F) << 6) | (b(pos + 1) & 0x3F); pos += 2; return r; }
    if (c < 0xF0 && pos + 2 < s.size()) {
        char32_t r = ((c & 0x0F) << 12) | ((b(pos + 1) & 0x3F) << 6) | (b(pos + 2) & 0x3F);
        pos += 3;
        return r;
    }
    if (pos + 3 < s.size()) {
        char32_t r = ((c & 0x07) << 18) | ((b(pos + 1) & 0x3F) << 12) | ((b(pos + 2) & 0x3F) << 6) | (b(pos + 3) & 0x3F);
        pos += 4;
        return r;
    }
    // A sequence cut off by the end of the text yields U+FFFD and moves `pos` to the end, so the
    // callers' loops stop.
    pos = s.size();
    return 0xFFFD;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) out += static_cast<char>(cp);
    else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The set matches the code points with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// The front is skipped by decoding forward; the back steps to each last lead byte. Worked case: C2
// A0 'x' ' ' trims to "x".
std::string_view trim_view(std::string_view s) {
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t p = start;
        if (!is_unicode_whitespace(decode_at(s, p))) break;
        start = p;
    }
    std::size_t end = s.size();
    while (end > start) {
        // step back to the start of the last character
        std::size_t b = end - 1;
        while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
        std::size_t p = b;
        if (!is_unicode_whitespace(decode_at(s, p))) break;
        end = b;
    }
    return s.substr(start, end - start);
}

std::string trim(std::string_view s) { return std::string(trim_view(s)); }
bool is_blank(std::string_view s) { return trim_view(s).empty(); }

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Returns at the lead byte of character n+1: n = 0 gives empty text, and text with n or fewer
// characters comes back whole.
std::string cut_chars(std::string_view s, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (count == n) return std::string(s.substr(0, i));
            ++count;
        }
    }
    return std::string(s);
}

std::string cut_bytes(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return std::string(s);
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return std::string(s.substr(0, end));
}

std::string collapse_whitespace(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool pending_space = false;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t start = i;
        char32_t cp = decode_at(s, i);
        if (is_unicode_whitespace(cp)) {
            // Whitespace before any output is dropped. A trailing run only sets the flag and is
            // never written, and every inner run becomes one ASCII space.
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) {
            out += ' ';
            pending_space = false;
        }
        // The original bytes are copied rather than re-encoded from `cp`.
        out.append(s.substr(start, i - start));
    }
    return out;
}

// Only A..Z change; bytes of UTF-8 sequences are all 0x80 or above, so they pass through.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Bytes outside A..Z and a..z must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

std::string unicode_lower(std::string_view s) {
    bool ascii = true;
    for (unsigned char c : s)
        if (c >= 0x80) { ascii = false; break; }
    // Pure ASCII text skips the round trip through ICU.
    if (ascii) return ascii_lower(s);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // The root locale makes the mapping independent of the process's default locale.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace kit::text
