// Local AI profiles: name rules, the rebuild that keeps the list valid, and the
// create / rename / select / delete operations on the settings record.
#include <algorithm>
#include <array>
#include <unordered_set>

#include "config/config.hpp"
#include "kit/text.hpp"
#include "platform/ids.hpp"

namespace config {
namespace {

// create_ai_local_profile draws at most this many fresh ids before it gives up.
constexpr std::size_t kMaxIdDraws = 8;
// Prefix of generated profile ids, and the form is_custom_profile_id expects.
constexpr std::string_view kProfileIdPrefix = "profile_";

// Markers of links, invite codes, tokens and keys, tested on the lower-cased name.
constexpr std::array<std::string_view, 23> kLoweredMarkers = {
    "http://",     "https://",     "www.",         "t.me/",          "telegram.me/",     "joinchat",
    "tg://",       "facebook.com/", "fb.com/",     "invite/",        "access_token",     "authtoken",
    "api_key",     "api key",      "apikey",       "secret=",        "bearer ",          "sk-",
    "service_role", "license_key", "activation_token", "payment_token", "stripe_",
};
// The same markers tested on the lower-cased name without separators.
constexpr std::array<std::string_view, 7> kSqueezedMarkers = {
    "accesstoken", "authtoken", "apikey", "servicerole", "licensekey", "activationtoken", "paymenttoken",
};

// Code points below 32, plus 127 through 159 (DEL and the C1 range), count as control characters.
bool is_control(char32_t cp) { return cp < 32 || (cp >= 127 && cp <= 159); }

// Accepts both letter cases.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A custom id is "profile_" followed by exactly 32 hex digits, 40 bytes in all. "profile_default"
// has 15 bytes and never passes, so the default id cannot pass as a custom one.
bool is_custom_profile_id(std::string_view id) {
    return id.size() == kProfileIdPrefix.size() + 32 && id.starts_with(kProfileIdPrefix) &&
           std::all_of(id.begin() + static_cast<std::ptrdiff_t>(kProfileIdPrefix.size()), id.end(), is_hex);
}

// Answers the first match, as a pointer into `list` that stays valid only while the vector is not
// changed.
const AiLocalProfile* find_profile(const std::vector<AiLocalProfile>& list, std::string_view id) {
    auto it = std::find_if(list.begin(), list.end(), [&](const AiLocalProfile& p) { return p.id == id; });
    return it == list.end() ? nullptr : &*it;
}

}  // namespace

// ---- names ------------------------------------------------------------------------------

std::string strip_separator_chars(std::string_view text) {
    // decode_at advances `pos` past one code point. Separators are skipped and every other code
    // point is copied as its original bytes, so "access-token" becomes "accesstoken".
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t start = pos;
        char32_t cp = kit::text::decode_at(text, pos);
        if (kit::text::is_unicode_whitespace(cp) || cp == U'-' || cp == U'_') continue;
        out.append(text.substr(start, pos - start));
    }
    return out;
}

// Both "  Sales " and "sales" give the key "sales".
std::string profile_name_key(std::string_view name) { return kit::text::ascii_lower(kit::text::trim_view(name)); }

std::expected<std::string, std::string> normalize_ai_profile_name(std::string_view raw) {
    // The text is made valid UTF-8 first so decode_at can walk it. The control check runs before
    // whitespace is collapsed, so a tab or newline refuses the name instead of becoming a space.
    const std::string text = kit::text::to_valid_utf8(raw);
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (is_control(kit::text::decode_at(text, pos)))
            return std::unexpected(std::string("Profile name cannot include control characters."));
    }
    std::string name = kit::text::collapse_whitespace(text);
    if (name.empty()) return std::unexpected(std::string("Profile name is required."));
    // The limit is measured with kit::text::char_count, not the byte size.
    if (kit::text::char_count(name) > kMaxProfileNameChars)
        return std::unexpected(std::string("Profile name must be 60 characters or fewer."));

    const std::string lowered = kit::text::ascii_lower(name);
    // The squeezed copy catches separated spellings, such as "License-Key" becoming "licensekey".
    const std::string squeezed = strip_separator_chars(lowered);
    bool marked = false;
    // Every marker is tested against the whole name, so a marker anywhere in it refuses the name.
    for (auto m : kLoweredMarkers) marked = marked || lowered.find(m) != std::string::npos;
    for (auto m : kSqueezedMarkers) marked = marked || squeezed.find(m) != std::string::npos;
    if (marked) return std::unexpected(std::string("Profile name cannot include links, invite codes, tokens, or secrets."));
    return name;
}

bool Config::non_archived_profile_name_exists(const std::vector<AiLocalProfile>& profiles, std::string_view name,
                                              std::optional<std::string_view> except_id) {
    // Archived profiles never block a name; except_id lets a rename ignore the profile being
    // renamed, so a change of case alone is accepted.
    const std::string key = profile_name_key(name);
    return std::any_of(profiles.begin(), profiles.end(), [&](const AiLocalProfile& p) {
        return !p.archived_at && (!except_id || p.id != *except_id) && profile_name_key(p.name) == key;
    });
}

// ---- rebuild -------------------------------------------------------------------------------

bool Config::ensure_ai_local_profiles() {
    // One clock read fills every missing timestamp in this rebuild.
    const std::uint64_t now = now_ms();

    // The first profile with the default id or the default kind supplies the rebuilt default's
    // name and times. Its id and kind are forced, and a name that fails normalization becomes
    // "Default".
    const AiLocalProfile* source = nullptr;
    for (const auto& p : ai_local_profiles) {
        if (p.id == kDefaultProfileId || p.kind == AiLocalProfileKind::Default) {
            source = &p;
            break;
        }
    }
    AiLocalProfile def;
    def.id = std::string(kDefaultProfileId);
    def.kind = AiLocalProfileKind::Default;
    def.name = std::string(kDefaultProfileName);
    if (source) {
        if (auto n = normalize_ai_profile_name(source->name)) def.name = std::move(*n);
    }
    // A zero time counts as missing: created falls back to now, and updated falls back to created.
    def.created_at = (source && source->created_at != 0) ? source->created_at : now;
    def.updated_at = (source && source->updated_at != 0) ? source->updated_at : def.created_at;

    std::vector<AiLocalProfile> rebuilt;
    rebuilt.reserve(std::min(ai_local_profiles.size() + 1, kMaxLocalProfiles));
    // Seeding the default's id and name key stops any custom entry from reusing them.
    std::unordered_set<std::string> used_ids{def.id};
    std::unordered_set<std::string> used_names{profile_name_key(def.name)};
    rebuilt.push_back(std::move(def));

    for (const auto& p : ai_local_profiles) {
        // The cap of 100 includes the default, so at most 99 custom profiles survive, taken in
        // list order.
        if (rebuilt.size() >= kMaxLocalProfiles) break;
        // Drops entries of default or unknown kind (a second default included) and ids not in
        // generated form.
        if (p.kind != AiLocalProfileKind::Custom || !is_custom_profile_id(p.id)) continue;
        // For a repeated id, the first occurrence wins and later ones are dropped.
        if (!used_ids.insert(p.id).second) continue;
        auto name = normalize_ai_profile_name(p.name);
        // A name that fails normalization drops the whole profile.
        if (!name) continue;
        // Name uniqueness holds only among live profiles. An archived profile's name is not
        // recorded, so a later live profile with the same name is still kept.
        if (!p.archived_at && !used_names.insert(profile_name_key(*name)).second) continue;
        AiLocalProfile kept;
        kept.id = p.id;
        kept.name = std::move(*name);
        kept.kind = AiLocalProfileKind::Custom;
        kept.archived_at = p.archived_at;
        kept.created_at = p.created_at != 0 ? p.created_at : now;
        kept.updated_at = p.updated_at != 0 ? p.updated_at : kept.created_at;
        rebuilt.push_back(std::move(kept));
    }

    const std::string active_before = active_ai_profile_id;
    const AiLocalProfile* active = find_profile(rebuilt, active_ai_profile_id);
    // The active id falls back to the default when it names a missing or archived profile.
    if (!active || active->archived_at) active_ai_profile_id = std::string(kDefaultProfileId);

    // The comparison runs before the move; filled-in timestamps or a normalized name alone also
    // count as a change.
    const bool changed = rebuilt != ai_local_profiles || active_ai_profile_id != active_before;
    ai_local_profiles = std::move(rebuilt);
    return changed;
}

// ---- operations ---------------------------------------------------------------------------------

std::expected<std::string, std::string> Config::create_ai_local_profile(std::string_view raw_name) {
    // The rebuild runs first, so the limit and the duplicate check see the cleaned list. The limit
    // counts archived profiles too.
    ensure_ai_local_profiles();
    if (ai_local_profiles.size() >= kMaxLocalProfiles)
        return std::unexpected(std::string("Local profile limit reached."));
    auto name = normalize_ai_profile_name(raw_name);
    if (!name) return std::unexpected(name.error());
    if (non_archived_profile_name_exists(ai_local_profiles, *name))
        return std::unexpected(std::string("A profile with this name already exists."));

    for (std::size_t draw = 0; draw < kMaxIdDraws; ++draw) {
        std::string id = platform::new_id(kProfileIdPrefix);
        // A drawn id that already exists is discarded and another is drawn.
        if (find_profile(ai_local_profiles, id)) continue;
        const std::uint64_t now = now_ms();
        ai_local_profiles.push_back(
            AiLocalProfile{id, std::move(*name), AiLocalProfileKind::Custom, now, now, std::nullopt});
        return id;
    }
    return std::unexpected(std::string("Could not create a unique AI profile id."));
}

std::expected<void, std::string> Config::rename_ai_local_profile(std::string_view raw_id, std::string_view raw_name) {
    ensure_ai_local_profiles();
    const std::string id = kit::text::trim(raw_id);
    // The name is checked before the lookup, so an invalid name reports its own sentence even for
    // an unknown id.
    auto name = normalize_ai_profile_name(raw_name);
    if (!name) return std::unexpected(name.error());
    auto it = std::find_if(ai_local_profiles.begin(), ai_local_profiles.end(),
                           [&](const AiLocalProfile& p) { return p.id == id; });
    if (it == ai_local_profiles.end()) return std::unexpected(std::string("AI profile not found."));
    // Renaming an archived profile skips the duplicate check, matching the rule that archived
    // names do not block.
    if (!it->archived_at && non_archived_profile_name_exists(ai_local_profiles, *name, id))
        return std::unexpected(std::string("A profile with this name already exists."));
    it->name = std::move(*name);
    it->updated_at = now_ms();
    return {};
}

std::expected<void, std::string> Config::select_ai_local_profile(std::string_view raw_id) {
    ensure_ai_local_profiles();
    const std::string id = kit::text::trim(raw_id);
    const bool available = std::any_of(ai_local_profiles.begin(), ai_local_profiles.end(),
                                       [&](const AiLocalProfile& p) { return p.id == id && !p.archived_at; });
    // Unknown and archived ids both give the same sentence.
    if (!available) return std::unexpected(std::string("AI profile is not available."));
    active_ai_profile_id = id;
    return {};
}

// The checks run in this order: default id, then existence, then custom kind. This function does
// not rebuild, so it judges the list as stored.
std::expected<void, std::string> Config::validate_delete_ai_local_profile(std::string_view raw_id) const {
    const std::string_view id = kit::text::trim_view(raw_id);
    if (id == kDefaultProfileId) return std::unexpected(std::string("Default profile cannot be deleted."));
    const AiLocalProfile* p = find_profile(ai_local_profiles, id);
    if (!p) return std::unexpected(std::string("AI profile not found."));
    if (p->kind != AiLocalProfileKind::Custom) return std::unexpected(std::string("Only custom profiles can be deleted."));
    return {};
}

std::expected<void, std::string> Config::delete_ai_local_profile(std::string_view raw_id) {
    // The rebuild comes first, so the id is checked against the cleaned list.
    ensure_ai_local_profiles();
    const std::string id = kit::text::trim(raw_id);
    if (auto ok = validate_delete_ai_local_profile(id); !ok) return ok;
    const auto removed = std::erase_if(ai_local_profiles, [&](const AiLocalProfile& p) {
        return p.kind == AiLocalProfileKind::Custom && p.id == id;
    });
    if (removed == 0) return std::unexpected(std::string("AI profile not found."));
    // Removes history records of this profile as well as records that carry no profile id.
    std::erase_if(ai_apply_history,
                  [&](const AiApplyHistoryRecord& r) { return !r.profile_id || *r.profile_id == id; });
    if (active_ai_profile_id == id) active_ai_profile_id = std::string(kDefaultProfileId);
    return {};
}

AiProfileState Config::ai_profile_state() const {
    AiProfileState state;
    for (const auto& p : ai_local_profiles) {
        // Live profiles of any kind are listed; archived ones are listed only when custom, so an
        // archived profile of another kind appears in neither list.
        if (!p.archived_at) state.profiles.push_back(p);
        else if (p.kind == AiLocalProfileKind::Custom) state.archived_profiles.push_back(p);
    }
    // Default-kind profiles come first, ordered by id, then the rest by newest updated_at, with
    // ties broken by id.
    std::stable_sort(state.profiles.begin(), state.profiles.end(), [](const AiLocalProfile& a, const AiLocalProfile& b) {
        const bool ad = a.kind == AiLocalProfileKind::Default, bd = b.kind == AiLocalProfileKind::Default;
        if (ad != bd) return ad;
        if (ad) return a.id < b.id;
        if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
        return a.id < b.id;
    });
    std::stable_sort(state.archived_profiles.begin(), state.archived_profiles.end(),
                     [](const AiLocalProfile& a, const AiLocalProfile& b) {
                         // Dereferencing archived_at is valid because only archived profiles were
                         // added to this list.
                         if (*a.archived_at != *b.archived_at) return *a.archived_at > *b.archived_at;
                         return a.id < b.id;
                     });
    state.active_profile_id = active_ai_profile_id;
    return state;
}

}  // namespace config
