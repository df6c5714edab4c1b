/*
 * Turns a user's applied AI filter draft into a privacy-checked learning event and appends it to
 * the learning store. Input passes through sanitisers that drop refused or empty items instead of
 * failing. Validators then re-check the built event strictly and fail with a sentence.
 * build_filter_draft_applied_event sanitises, derives the edit delta and a content-based id, then
 * validates. record_filter_draft_applied_event builds before taking the store lock, and
 * store_filter_draft_applied_event_unlocked reads, deduplicates by id, trims and writes while that
 * lock is held.
 */
#include "ai_learning/recording.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "ai_learning/privacy.hpp"
#include "kit/hash.hpp"
#include "kit/text.hpp"
#include "platform/clock.hpp"

namespace ai_learning {
namespace {

using kit::json::Ordered;

constexpr std::size_t kMaxIdentifierBytes = 128;
constexpr std::size_t kMaxPriceBytes = 24;
constexpr std::size_t kMaxConfidenceChars = 24;
constexpr std::string_view kIdPrefix = "ai_learn_";
constexpr std::string_view kEventSource = "ai_assistance";

// ASCII letters, digits, ".", "-" and "_"; unlike check_profile_id, ":" is not allowed.
bool is_identifier_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_confidence(std::string_view c) { return c == "high" || c == "medium" || c == "low"; }

// A snapshot counts as useful only with a term, a price bound or a lookback; match mode and
// confidence alone are not enough.
bool has_signal(const AiLearningFilterSnapshot& s) {
    return !s.keywords.empty() || !s.negative_keywords.empty() || s.price_min || s.price_max || s.lookback_ms;
}

// Always 16 zero-padded lowercase hex digits, so two of them make the 32 characters the event id
// check expects after the prefix.
std::string hex16(std::uint64_t v) {
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(v));
    return out;
}

// The term count is checked before any single term; each term then gets the strict check, naming
// the noun ("search" or "excluded") in its sentence.
std::expected<void, std::string> validate_terms(const std::vector<std::string>& terms, std::string_view noun) {
    if (terms.size() > kMaxTerms) return std::unexpected("AI learning " + std::string(noun) + " terms are limited.");
    for (const auto& t : terms)
        if (auto ok = validate_short_safe_string(t, kMaxTermChars, noun); !ok) return ok;
    return {};
}

// The sanitised texts in order, less the refused ones and repeats of a key; at most `cap`.
template <typename Sanitize, typename Key>
std::vector<std::string> keep_distinct(const std::vector<std::string>& texts, std::size_t cap, Sanitize sanitize,
                                       Key key) {
    std::vector<std::string> kept;
    std::unordered_set<std::string> seen;
    for (const auto& raw : texts) {
        // The cap counts kept items, not inputs, so refused or repeated texts use up no room and
        // later ones can still fill it.
        if (kept.size() >= cap) break;
        std::optional<std::string> text = sanitize(raw);
        // A repeat is decided by the key of the sanitised text, so of two spellings with the same
        // key only the first is kept.
        if (!text || !seen.insert(key(*text)).second) continue;
        kept.push_back(std::move(*text));
    }
    return kept;
}

// The kept group ids: the first of each ASCII-case-insensitive spelling.
std::vector<std::string> kept_group_ids(const std::vector<std::string>& ids) {
    return keep_distinct(ids, kMaxSelectedGroups, sanitize_learning_identifier,
                         [](const std::string& id) { return kit::text::ascii_lower(id); });
}

std::vector<AiLearningSelectedSource> kept_sources(const std::vector<NewAiLearningSelectedSource>& sources,
                                                   const std::vector<std::string>& group_ids) {
    std::vector<AiLearningSelectedSource> kept;
    // A source is kept only for a group that survived kept_group_ids, matched by exact sanitised
    // spelling, and only the first source for each group is kept.
    const std::unordered_set<std::string> selected(group_ids.begin(), group_ids.end());
    std::unordered_set<std::string> taken;
    for (const auto& source : sources) {
        auto id = sanitize_learning_identifier(source.group_id);
        if (!id || !selected.contains(*id) || !taken.insert(*id).second) continue;
        kept.push_back(AiLearningSelectedSource{std::move(*id), source.source_kind});
    }
    return kept;
}

AiLearningFilterEditDelta edit_delta(const AiLearningFilterSnapshot& draft, const AiLearningFilterSnapshot& applied) {
    AiLearningFilterEditDelta d;
    // Added and removed use the same helper with the arguments swapped: added are applied terms
    // whose key the draft lacks, and removed are draft terms whose key the applied filter lacks.
    d.added_keywords = term_delta_added(draft.keywords, applied.keywords);
    d.removed_keywords = term_delta_added(applied.keywords, draft.keywords);
    d.added_negative_keywords = term_delta_added(draft.negative_keywords, applied.negative_keywords);
    d.removed_negative_keywords = term_delta_added(applied.negative_keywords, draft.negative_keywords);
    d.match_mode_changed = draft.match_mode != applied.match_mode;
    d.price_min_changed = draft.price_min != applied.price_min;
    d.price_max_changed = draft.price_max != applied.price_max;
    d.lookback_changed = draft.lookback_ms != applied.lookback_ms;
    return d;
}

bool anything_changed(const AiLearningFilterEditDelta& d) {
    return !d.added_keywords.empty() || !d.removed_keywords.empty() || !d.added_negative_keywords.empty() ||
           !d.removed_negative_keywords.empty() || d.match_mode_changed || d.price_min_changed ||
           d.price_max_changed || d.lookback_changed;
}

}  // namespace

// ---- text rules ----------------------------------------------------------------------------

std::string compact_whitespace(std::string_view text) { return kit::text::collapse_whitespace(text); }

// Terms compare after white-space collapse and ASCII lower-casing, so "Red  Bike" and "red bike"
// are the same term.
std::string term_key(std::string_view text) { return kit::text::ascii_lower(compact_whitespace(text)); }

std::optional<std::string> sanitize_learning_text(std::string_view raw, std::size_t max_chars) {
    const std::string text = kit::text::to_valid_utf8(raw);
    // The privacy and control checks see the full text before collapsing or cutting, so a refused
    // string is dropped whole rather than trimmed.
    if (contains_forbidden_string(text) || contains_control_char(text)) return std::nullopt;
    std::string compact = compact_whitespace(text);
    if (compact.empty()) return std::nullopt;
    return kit::text::cut_chars(compact, max_chars);
}

std::optional<std::string> sanitize_learning_identifier(std::string_view raw) {
    // Identifiers are collapsed rather than trimmed, and any space that remains inside then fails
    // the byte test.
    std::string id = compact_whitespace(kit::text::to_valid_utf8(raw));
    if (id.empty() || id.size() > kMaxIdentifierBytes || contains_forbidden_marker(id) || contains_control_char(id) ||
        !std::all_of(id.begin(), id.end(), is_identifier_byte))
        return std::nullopt;
    return id;
}

std::optional<std::uint64_t> meaningful_price_bound(std::string_view raw) {
    const std::string text = kit::text::trim(kit::text::to_valid_utf8(raw));
    // Only plain decimal digits after trimming are accepted. Signs, separators and decimal points
    // are refused, and more than 24 bytes is refused before parsing.
    if (text.empty() || text.size() > kMaxPriceBytes || contains_forbidden_marker(text) ||
        contains_control_char(text) || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Refuses before value * 10 + digit would pass UINT64_MAX. E.g. with value
        // 1844674407370955161, digit 6 gives (18446744073709551615 - 6) / 10 =
        // 1844674407370955160, which is below value, so it is refused. Digit 5 gives
        // 1844674407370955161, which passes and lands exactly on the maximum.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    // A zero bound is treated like a missing one.
    if (value == 0) return std::nullopt;
    return value;
}

std::expected<void, std::string> validate_short_safe_string(std::string_view raw, std::size_t max_chars,
                                                            std::string_view noun) {
    const std::string text = kit::text::trim(kit::text::to_valid_utf8(raw));
    // Counts characters, not bytes, against max_chars; unlike the sanitiser, this refuses
    // over-long text instead of cutting it.
    if (text.empty() || kit::text::char_count(text) > max_chars || contains_forbidden_string(text) ||
        contains_control_char(text))
        return std::unexpected(invalid_text(noun));
    return {};
}

std::expected<void, std::string> validate_learning_safe_group_id(std::string_view text) {
    auto id = check_profile_id(text, "group id");
    if (!id) return std::unexpected(id.error());
    // Group ids must pass the profile id check and also hold no ":".
    if (id->find(':') != std::string::npos) return std::unexpected(invalid_text("group id"));
    return {};
}

std::vector<std::string> sanitize_terms(const std::vector<std::string>& terms) {
    return keep_distinct(
        terms, kMaxTerms, [](const std::string& t) { return sanitize_learning_text(t, kMaxTermChars); }, term_key);
}

std::vector<std::string> term_delta_added(const std::vector<std::string>& base, const std::vector<std::string>& other) {
    std::unordered_set<std::string> keys;
    for (const auto& t : base) keys.insert(term_key(t));
    std::vector<std::string> out;
    for (const auto& t : other)
        if (!keys.contains(term_key(t))) out.push_back(t);
    return out;
}

AiLearningFilterSnapshot sanitize_filter_snapshot(const NewAiLearningFilterSnapshot& in) {
    AiLearningFilterSnapshot s;
    s.keywords = sanitize_terms(in.keywords);
    s.negative_keywords = sanitize_terms(in.negative_keywords);
    // Anything other than a trimmed, case-insensitive "all" becomes "any", empty and unknown
    // values included.
    s.match_mode = kit::text::iequals_ascii(kit::text::trim(kit::text::to_valid_utf8(in.match_mode)), "all") ? "all" : "any";
    s.price_min = meaningful_price_bound(in.price_min);
    s.price_max = meaningful_price_bound(in.price_max);
    // A zero lookback is treated as none.
    if (in.lookback_ms && *in.lookback_ms != 0) s.lookback_ms = in.lookback_ms;
    // Confidence goes through the text sanitiser and must then be exactly "high", "medium" or
    // "low"; the comparison is case-sensitive, so "High" is dropped.
    auto confidence = sanitize_learning_text(in.confidence.value_or(""), kMaxConfidenceChars);
    if (confidence && is_confidence(*confidence)) s.confidence = std::move(confidence);
    return s;
}

std::uint64_t stable_learning_context_hash(std::uint64_t seed, const std::vector<std::string_view>& parts) {
    std::uint64_t h = seed ^ 0xcbf29ce484222325ULL;
    // Each part is hashed onto the running value, followed by a separator byte, so where one part
    // ends feeds the hash. The two seeds give the two halves of the event id.
    for (std::string_view part : parts) h = kit::hash::fnv1a64("\xff", kit::hash::fnv1a64(part, h));
    return h;
}

// ---- validation ---------------------------------------------------------------------------------

std::expected<void, std::string> validate_filter_snapshot(const AiLearningFilterSnapshot& s) {
    if (auto ok = validate_terms(s.keywords, "search"); !ok) return ok;
    if (auto ok = validate_terms(s.negative_keywords, "excluded"); !ok) return ok;
    if (s.match_mode != "any" && s.match_mode != "all")
        return std::unexpected(std::string("AI learning filter match mode is invalid."));
    // Equal bounds are allowed; only a maximum below the minimum is refused.
    if (s.price_min && s.price_max && *s.price_max < *s.price_min)
        return std::unexpected(std::string("AI learning filter price bounds are invalid."));
    if (s.lookback_ms && *s.lookback_ms > kMaxLookbackMs)
        return std::unexpected(std::string("AI learning filter lookback is out of range."));
    if (s.confidence && !is_confidence(*s.confidence))
        return std::unexpected(std::string("AI learning confidence is invalid."));
    return {};
}

std::expected<void, std::string> validate_filter_draft_applied_event(const AiFilterDraftAppliedEvent& e) {
    // The id must be the prefix plus exactly 32 hex digits, the shape that
    // build_filter_draft_applied_event makes from two hex16 halves.
    if (e.id.size() != kIdPrefix.size() + 32 || !e.id.starts_with(kIdPrefix) ||
        !std::all_of(e.id.begin() + static_cast<std::ptrdiff_t>(kIdPrefix.size()), e.id.end(), is_hex))
        return std::unexpected(std::string("Invalid AI learning event id."));
    if (auto ok = check_profile_id(e.profile_id, "AI profile id"); !ok) return std::unexpected(ok.error());
    // The stamp must parse and also end in "Z", so one with an offset such as "+02:00" is refused.
    if (!parse_rfc3339(e.created_at) || !e.created_at.ends_with('Z'))
        return std::unexpected(std::string("AI learning event timestamp must be UTC ISO."));
    if (e.source != kEventSource) return std::unexpected(std::string("Invalid AI learning event source."));
    if (auto ok = validate_filter_snapshot(e.ai_draft); !ok) return ok;
    if (auto ok = validate_filter_snapshot(e.applied_filter); !ok) return ok;
    // Only the applied filter must carry a signal; the AI draft may be empty.
    if (!has_signal(e.applied_filter))
        return std::unexpected(std::string("AI learning filter event has no useful filter signal."));
    for (const auto& id : e.selected_group_ids)
        if (auto ok = validate_learning_safe_group_id(id); !ok) return ok;
    // Each source must name one of the listed group ids by exact spelling.
    for (const auto& source : e.selected_sources) {
        if (auto ok = validate_learning_safe_group_id(source.group_id); !ok) return ok;
        if (std::find(e.selected_group_ids.begin(), e.selected_group_ids.end(), source.group_id) ==
            e.selected_group_ids.end())
            return std::unexpected(std::string("AI learning source group id is not selected."));
    }
    std::string compact;
    // Serialising may throw; its message becomes the failure sentence. The size limit applies to
    // this compact dump.
    try {
        compact = kit::json::dump(to_json(e));
    } catch (const std::exception& ex) {
        return std::unexpected(std::string(ex.what()));
    }
    if (compact.size() > kMaxEventBytes) return std::unexpected(std::string("AI learning event is too large."));
    return {};
}

// ---- recording ------------------------------------------------------------------------------------

std::expected<std::optional<AiFilterDraftAppliedEvent>, std::string> build_filter_draft_applied_event(
    const NewAiFilterDraftAppliedEvent& input, std::string created_at) {
    using Built = std::optional<AiFilterDraftAppliedEvent>;
    auto profile_id = check_profile_id(input.profile_id, "AI profile id");
    if (!profile_id) return std::unexpected(profile_id.error());
    auto draft_id = sanitize_learning_identifier(input.draft_id);
    // An unusable draft id drops the event with an empty result, while a bad profile id is an
    // error.
    if (!draft_id) return Built{};

    AiFilterDraftAppliedEvent e;
    e.ai_draft = sanitize_filter_snapshot(input.ai_draft);
    e.applied_filter = sanitize_filter_snapshot(input.applied_filter);
    // An applied filter with no useful signal also drops the event, before the delta or id is
    // made.
    if (!has_signal(e.applied_filter)) return Built{};
    e.edit_delta = edit_delta(e.ai_draft, e.applied_filter);
    // Strong when the user changed anything from the draft, Medium when it was applied as drafted.
    e.signal_strength = anything_changed(e.edit_delta) ? SignalStrength::Strong : SignalStrength::Medium;
    e.selected_group_ids = kept_group_ids(input.selected_group_ids);
    e.selected_sources = kept_sources(input.selected_sources, e.selected_group_ids);

    // The content, never the time, names the event.
    const std::string group_ids = kit::json::dump(Ordered(e.selected_group_ids));
    // The id hashes the event type, profile, draft id, groups, sources and both snapshots, but not
    // created_at, so building the same application twice gives the same id and the store skips the
    // second.
    const std::string sources = kit::json::dump(to_json(e.selected_sources));
    const std::string draft = kit::json::dump(to_json(e.ai_draft));
    const std::string applied = kit::json::dump(to_json(e.applied_filter));
    const std::vector<std::string_view> parts = {kFilterDraftAppliedType, *profile_id, *draft_id, group_ids,
                                                 sources, draft, applied};
    e.id = std::string(kIdPrefix) + hex16(stable_learning_context_hash(kIdSeedFirst, parts)) +
           hex16(stable_learning_context_hash(kIdSeedSecond, parts));
    e.schema_version = 1;
    e.origin = EventOrigin::UserAction;
    e.profile_id = std::move(*profile_id);
    e.created_at = std::move(created_at);
    e.source = std::string(kEventSource);

    // The finished event is validated as a whole, and a failure here is returned as an error
    // rather than an empty result.
    if (auto ok = validate_filter_draft_applied_event(e); !ok) return std::unexpected(ok.error());
    return Built(std::move(e));
}

std::expected<bool, std::string> store_filter_draft_applied_event_unlocked(const std::filesystem::path& path,
                                                                           AiFilterDraftAppliedEvent event) {
    auto store = read_store_for_update_unlocked(path);
    if (!store) return std::unexpected(store.error());
    // A stored event with this id already holds the same content, so the answer is false and
    // nothing is written.
    const bool known = std::any_of(store->events.begin(), store->events.end(), [&](const AiLearningStoredEvent& e) {
        const auto* applied = std::get_if<AiFilterDraftAppliedEvent>(&e);
        return applied && applied->id == event.id;
    });
    if (known) return false;
    store->events.emplace_back(std::move(event));
    // The store is trimmed after the append, then written back whole.
    trim_store(*store);
    if (auto written = write_store_unlocked(path, *store); !written) return std::unexpected(written.error());
    return true;
}

std::expected<bool, std::string> record_filter_draft_applied_event(bool enabled, const std::filesystem::path& path,
                                                                   StoreLock& lock, NewAiFilterDraftAppliedEvent input) {
    // Disabled learning answers false before any building, clock reading or locking.
    if (!enabled) return false;
    // Building and validation run before the lock is taken, so failed and dropped events never
    // touch the store.
    auto built = build_filter_draft_applied_event(input, rfc3339_utc_ms(platform::now_ms()));
    if (!built) return std::unexpected(built.error());
    if (!*built) return false;
    // The guard is held through the whole read, duplicate check and write; a failure to lock is
    // returned as the error sentence.
    auto guard = lock.lock();
    if (!guard) return std::unexpected(guard.error());
    return store_filter_draft_applied_event_unlocked(path, std::move(**built));
}

}  // namespace ai_learning
