/*
 * Screens text for the learning store in two tiers. contains_forbidden_marker looks for fixed
 * marker strings in the lower-cased text, and in a squeezed copy without separators.
 * contains_forbidden_string adds shape checks for handles, plus-prefixed codes, long digit runs
 * and three-part tokens. check_profile_id and contains_control_char reuse the same helpers for ids
 * and control characters. The shape checks work on ASCII bytes; has_token alone decodes code
 * points, so that it can split on Unicode white space.
 */
#include "ai_learning/privacy.hpp"

#include <algorithm>
#include <array>

#include "config/config.hpp"
#include "kit/text.hpp"

namespace ai_learning {
namespace {

// Tested as substrings of the ASCII-lower-cased text.
constexpr std::array<std::string_view, 35> kMarkers = {
    "http://",       "https://",       "www.",          "t.me",          "telegram.me",
    "web.telegram.org", "tg://",       "#@",            "#-",            "joinchat",
    "invite/",       "/+",             "+/",            "api_key",       "api key",
    "apikey",        "access_token",   "refresh_token", "id_token",      "authorization:",
    "authorization=", "bearer ",       "bearer:",       "sk-",           "service_role",
    "anon_key",      "anon key",       "license_key",   "activation_token", "payment_token",
    "stripe_",       "supabase",       "telemetry",     "base_url",      "base url",
};
// Tested on the lower-cased text without white space, "-" and "_".
constexpr std::array<std::string_view, 12> kSqueezedMarkers = {
    "apikey",       "accesstoken", "refreshtoken", "idtoken",         "authorization", "bearer",
    "servicerole",  "anonkey",     "licensekey",   "activationtoken", "paymenttoken",  "baseurl",
};

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Counts the ASCII letters, digits and underscores right after each "@"; "@abc" matches, while
// "@ab" and "@ a" do not.
bool looks_like_handle(std::string_view t) {
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] != '@') continue;
        std::size_t n = 0;
        while (i + 1 + n < t.size() && (is_ascii_alnum(t[i + 1 + n]) || t[i + 1 + n] == '_')) ++n;
        if (n >= 3) return true;
    }
    return false;
}

// The same scan after each "+", counting only letters and digits; "+1234" and "+AbCd" match, while
// "+12-34" does not.
bool looks_like_invite_or_phone(std::string_view t) {
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] != '+') continue;
        std::size_t n = 0;
        while (i + 1 + n < t.size() && is_ascii_alnum(t[i + 1 + n])) ++n;
        if (n >= 4) return true;
    }
    return false;
}

// The run restarts at every non-digit, so "123-4567" never reaches 7, while "1234567" does.
bool has_digit_run(std::string_view t) {
    std::size_t run = 0;
    for (char c : t) {
        run = is_digit(c) ? run + 1 : 0;
        if (run >= 7) return true;
    }
    return false;
}

bool token_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; }
bool piece_edge_char(char c) { return is_ascii_alnum(c) || c == '.' || c == '-' || c == '_'; }

// Edge characters other than letters, digits, ".", "-" and "_" are trimmed first, so a token in
// quotes or brackets still counts. The trimmed piece must be at least 32 bytes, and splitting on
// "." must give exactly three parts of 8 or more token characters. An empty part, as from "..",
// fails the 8-byte test.
bool is_token(std::string_view piece) {
    while (!piece.empty() && !piece_edge_char(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && !piece_edge_char(piece.back())) piece.remove_suffix(1);
    if (piece.size() < 32) return false;
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = piece.find('.', start);
        const std::string_view part = piece.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.size() < 8 || !std::all_of(part.begin(), part.end(), token_char)) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 3;
}

// Splits the text into pieces at Unicode white space and tests each piece. decode_at moves pos
// past one code point, while at keeps where it started. A last piece with no white space after it
// is tested after the loop.
bool has_token(std::string_view text) {
    std::size_t pos = 0;
    std::size_t piece_start = 0;
    bool in_piece = false;
    while (pos < text.size()) {
        const std::size_t at = pos;
        const char32_t cp = kit::text::decode_at(text, pos);
        const bool space = kit::text::is_unicode_whitespace(cp);
        if (space && in_piece) {
            if (is_token(text.substr(piece_start, at - piece_start))) return true;
            in_piece = false;
        } else if (!space && !in_piece) {
            piece_start = at;
            in_piece = true;
        }
    }
    return in_piece && is_token(text.substr(piece_start));
}

}  // namespace

bool contains_forbidden_marker(std::string_view text) {
    const std::string lowered = kit::text::ascii_lower(text);
    for (auto m : kMarkers)
        if (lowered.find(m) != std::string::npos) return true;
    // The squeezed pass catches split spellings such as "Access-Token" or "api _ key".
    const std::string squeezed = config::strip_separator_chars(lowered);
    for (auto m : kSqueezedMarkers)
        if (squeezed.find(m) != std::string::npos) return true;
    return false;
}

bool contains_forbidden_string(std::string_view text) {
    return contains_forbidden_marker(text) || looks_like_handle(text) || looks_like_invite_or_phone(text) ||
           has_digit_run(text) || has_token(text);
}

std::string invalid_text(std::string_view noun) { return "Invalid AI learning " + std::string(noun) + "."; }

std::expected<std::string, std::string> check_profile_id(std::string_view text, std::string_view noun) {
    // Trimming comes before the checks, so white space around the id is dropped, while white space
    // inside it is refused.
    const std::string id = kit::text::trim(kit::text::to_valid_utf8(text));
    const bool ok = !id.empty() && id.size() <= 128 && !contains_forbidden_marker(id) &&
                    std::none_of(id.begin(), id.end(), is_ascii_space) &&
                    std::all_of(id.begin(), id.end(), [](char c) {
                        return is_ascii_alnum(c) || c == '.' || c == '-' || c == ':' || c == '_';
                    });
    if (!ok) return std::unexpected(invalid_text(noun));
    return id;
}

bool contains_control_char(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t cp = kit::text::decode_at(text, pos);
        // Tab, line feed and carriage return are skipped before the range test, since they lie
        // inside 0..0x1F.
        if (cp == U'\t' || cp == U'\n' || cp == U'\r') continue;
        if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
    }
    return false;
}

}  // namespace ai_learning
