/*
 * Keeps text that goes to or comes from a model bounded and free of source details.
 * contains_forbidden_prompt_metadata is the shared test; safe_prompt_label applies it to group
 * names on the way into a prompt, and sanitize_ai_text adds a placeholder test for reasons and
 * warnings on the way out. Both replace control characters, cut to a character cap and fall back
 * to a fixed text when nothing usable remains. push_sanitized_warning uses sanitize_ai_text to
 * keep warning lists capped and free of repeats; normalize_terms and parse_price_bound read user
 * filter input.
 */
#include "ai/prompt_text.hpp"

#include <algorithm>
#include <set>

#include "kit/number.hpp"
#include "kit/text.hpp"

namespace ai {
namespace {

// Matched as substrings of the ASCII lower-cased text.
constexpr std::string_view kForbiddenMarkers[] = {
    "http://",   "https://", "www.",   "t.me",         "telegram.me",     "web.telegram.org", "tg://",
    "joinchat",  "invite/",  "/groups/", "groupid",    "group_id",        "fbid",             "access_token",
    "activationtoken", "license", "supabase", "service_role", "anonkey", "sk-",
};

// Compared whole, after the trim characters below are stripped and the text lower-cased, so a text
// made only of quotes and brackets also matches.
constexpr std::string_view kPlaceholderWords[] = {
    "",     "tbd",    "n/a",     "note",    "todo",        "none",         "null",
    "reason", "warning", "short note", "placeholder", "short reason", "short warning",
};

constexpr std::string_view kPlaceholderTrim = "\t\n\f\r \"'()<>[]`{}";

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// True when some `lead` is followed at once by `min_run` or more characters
// that `in_run` accepts.
template <typename Accept>
bool run_after(std::string_view text, char lead, std::size_t min_run, Accept in_run) {
    // Every occurrence of lead is tried, so in "@a @user" the short first run does not hide the
    // second.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != lead) continue;
        std::size_t n = 0;
        while (i + 1 + n < text.size() && in_run(text[i + 1 + n])) ++n;
        if (n >= min_run) return true;
    }
    return false;
}

// Seven or more consecutive ASCII digits anywhere count, e.g. 1234567; six digits followed by a
// space and more digits do not.
bool has_long_digit_run(std::string_view text) {
    std::size_t run = 0;
    for (char c : text) {
        run = (c >= '0' && c <= '9') ? run + 1 : 0;
        if (run >= 7) return true;
    }
    return false;
}

std::string workspace_source(std::uint64_t n) { return "Workspace source " + std::to_string(n); }

}  // namespace

bool contains_forbidden_prompt_metadata(std::string_view text) {
    const std::string lower = kit::text::ascii_lower(text);
    for (std::string_view marker : kForbiddenMarkers)
        if (lower.find(marker) != std::string::npos) return true;
    // An @ followed by three or more letters, digits or underscores, such as @abc, is refused.
    if (run_after(text, '@', 3, [](char c) { return is_ascii_alnum(c) || c == '_'; })) return true;
    // A + followed by four or more letters or digits, such as +1234, is refused too.
    if (run_after(text, '+', 4, is_ascii_alnum)) return true;
    return has_long_digit_run(text);
}

std::string compact_control_whitespace(std::string_view text) {
    std::string spaced;
    spaced.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        const char32_t cp = kit::text::decode_at(text, i);
        // C0 controls, DEL and C1 controls become spaces before collapsing, so a newline inside a
        // name ends up as ordinary white space between its words.
        if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) spaced += ' ';
        else spaced.append(text.substr(start, i - start));
    }
    return kit::text::collapse_whitespace(spaced);
}

bool placeholder_like_ai_text(std::string_view text) {
    const std::string compact = compact_control_whitespace(text);
    std::string_view core = compact;
    while (!core.empty() && kPlaceholderTrim.find(core.front()) != std::string_view::npos) core.remove_prefix(1);
    while (!core.empty() && kPlaceholderTrim.find(core.back()) != std::string_view::npos) core.remove_suffix(1);
    const std::string lower = kit::text::ascii_lower(core);
    return std::find(std::begin(kPlaceholderWords), std::end(kPlaceholderWords), lower) != std::end(kPlaceholderWords);
}

std::string safe_prompt_label(std::string_view label, std::uint64_t n) {
    const std::string_view trimmed = kit::text::trim_view(label);
    // Forbidden content replaces the whole label, not just the offending part, with Workspace
    // source n.
    if (trimmed.empty() || contains_forbidden_prompt_metadata(trimmed)) return workspace_source(n);
    std::string cut = kit::text::cut_chars(compact_control_whitespace(trimmed), kMaxPromptLabelChars);
    // Compaction and cutting can leave nothing, which also falls back.
    if (cut.empty()) return workspace_source(n);
    return cut;
}

std::string sanitize_ai_text(std::string_view text, std::size_t cap, std::string_view fallback) {
    const std::string_view trimmed = kit::text::trim_view(text);
    if (trimmed.empty() || placeholder_like_ai_text(trimmed) || contains_forbidden_prompt_metadata(trimmed))
        return std::string(fallback);
    std::string cut = kit::text::cut_chars(compact_control_whitespace(trimmed), cap);
    if (cut.empty()) return std::string(fallback);
    return cut;
}

void push_sanitized_warning(std::vector<std::string>& warnings, std::string_view text) {
    // Placeholders are dropped outright rather than replaced by kHiddenWarning; a full list
    // ignores any new warning.
    if (warnings.size() >= kMaxWarnings || placeholder_like_ai_text(text)) return;
    std::string warning = sanitize_ai_text(text, kMaxWarningChars, kHiddenWarning);
    // Duplicates are judged after sanitizing, so two different warnings that both carry forbidden
    // markers collapse into one kHiddenWarning.
    if (std::find(warnings.begin(), warnings.end(), warning) != warnings.end()) return;
    warnings.push_back(std::move(warning));
}

std::expected<std::vector<std::string>, std::string> normalize_terms(const std::vector<std::string>& terms,
                                                                     std::string_view label) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const std::string& text : terms) {
        std::size_t start = 0;
        // Splits on newline, comma and semicolon; the <= keeps the last piece, and empty pieces
        // such as those from ",," are skipped.
        while (start <= text.size()) {
            const std::size_t end = std::min(text.find_first_of("\n,;", start), text.size());
            const std::string piece = kit::text::trim(std::string_view(text).substr(start, end - start));
            start = end + 1;
            if (piece.empty()) continue;
            if (kit::text::char_count(piece) > kMaxTermChars)
                return std::unexpected(std::string(label) + " term is too long.");
            // Repeats are judged by the Unicode lower-cased form, but the first spelling is kept:
            // "Bike, bike" yields only "Bike".
            if (!seen.insert(kit::text::unicode_lower(piece)).second) continue;
            out.push_back(piece);
            // The check runs after the push, so kMaxTerms distinct terms pass and one more fails.
            if (out.size() > kMaxTerms)
                return std::unexpected("Use " + std::to_string(kMaxTerms) + " " + std::string(label) + " terms or fewer.");
        }
    }
    return out;
}

std::expected<std::optional<std::uint64_t>, std::string> parse_price_bound(std::string_view text) {
    const std::string_view trimmed = kit::text::trim_view(text);
    // A blank bound means no bound rather than an error; anything else must parse as a whole
    // number.
    if (trimmed.empty()) return std::optional<std::uint64_t>{};
    auto value = kit::number::parse_plus_decimal_u64(trimmed);
    if (!value) return std::unexpected(std::string("Price filters must be whole numbers."));
    return std::optional<std::uint64_t>{*value};
}

std::string default_match_mode() { return "any"; }

}  // namespace ai
