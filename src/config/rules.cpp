// Shared rules on the settings: group addresses and monitor targets, source
// kinds, API port candidates, the active-window limit, a group's browser, the
// reordering of the workspace slots and which AI provider a job uses. All pure;
// callers hold the AppState lock.
#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "config/config.hpp"
#include "kit/text.hpp"

namespace config {
namespace {

// Digit test shared by the name-character check and the "#-" target rule.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Letters, digits and '_' are the only characters accepted after "#@" in a named target.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_';
}

// Strips every trailing slash, not only one, so "#@abc//" becomes "#@abc". Input made only of
// slashes becomes empty.
std::string_view strip_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

// Lower-cased target when `text` (already free of trailing slashes) is one.
std::optional<std::string> lowered_target(std::string_view text) {
    // Lowers before trimming and validating, so "#@MyChat " yields "#@mychat". Case never decides
    // whether a target is accepted.
    std::string lowered = kit::text::trim(kit::text::ascii_lower(text));
    if (is_valid_monitor_target(lowered)) return lowered;
    return std::nullopt;
}

}  // namespace

// After trimming, a target is "#@" plus name characters (at most 66 characters in total) or "#-"
// plus digits (at most 34 in total). Both shapes need at least 5 characters, so "#@abc" passes and
// "#@ab" fails.
bool is_valid_monitor_target(std::string_view target) {
    std::string_view t = kit::text::trim_view(target);
    if (t.size() < 5) return false;
    // The length check above leaves at least three characters after the two-character prefix.
    std::string_view rest = t.substr(2);
    if (t.starts_with("#@")) return t.size() <= 66 && std::all_of(rest.begin(), rest.end(), is_name_char);
    if (t.starts_with("#-")) return t.size() <= 34 && std::all_of(rest.begin(), rest.end(), is_digit);
    return false;
}

// Only URLs on kTelegramWebOrigin followed directly by '/' qualify. The target is the fragment
// from '#' on, with trailing slashes stripped and the text lowered. For example,
// kTelegramWebOrigin + "/#@Chat/" yields "#@chat".
std::optional<std::string> monitor_target_for_url(std::string_view url) {
    std::string_view u = kit::text::trim_view(url);
    // substr(0, 1) is empty when nothing follows the origin. So a bare origin is refused, and so
    // is an origin followed by any character other than '/'.
    if (!u.starts_with(kTelegramWebOrigin) || u.substr(kTelegramWebOrigin.size()).substr(0, 1) != "/")
        return std::nullopt;
    // The first '#' starts the target. A later '#' stays in the text and then fails validation.
    auto hash = u.find('#');
    if (hash == std::string_view::npos) return std::nullopt;
    return lowered_target(strip_trailing_slashes(u.substr(hash)));
}

std::optional<std::string> normalize_monitor_target(std::string_view value) {
    std::string_view v = strip_trailing_slashes(kit::text::trim_view(value));
    if (v.starts_with("https://")) return monitor_target_for_url(v);
    return lowered_target(v);
}

// Every valid target maps to the Telegram source.
std::optional<GroupSource> source_for_monitor_target(std::string_view target) {
    if (lowered_target(kit::text::trim_view(target))) return GroupSource::telegram();
    return std::nullopt;
}

std::optional<GroupSource> source_for_url(std::string_view url) {
    auto target = monitor_target_for_url(url);
    if (!target) return std::nullopt;
    return source_for_monitor_target(*target);
}

// On success, returns the trimmed URL the user gave, not the extracted target.
std::expected<std::string, std::string> validate_group_url(std::string_view url) {
    std::string trimmed = kit::text::trim(url);
    if (trimmed.empty()) return std::unexpected(std::string("Group URL is required."));
    if (!monitor_target_for_url(trimmed))
        return std::unexpected("Paste a Telegram Web group URL (" + std::string(kTelegramWebOrigin) + "/\u2026).");
    return trimmed;
}

// The default port always comes first. Next comes the configured port, if it is at least 1024,
// then the four fixed fallbacks, each skipped if already listed. For example, a configured 17874
// gives the default, 17874, 17873, 17875, 17876, when the default is none of these.
std::vector<std::uint16_t> api_port_candidates(std::uint16_t configured_port) {
    std::vector<std::uint16_t> out{kDefaultApiPort};
    auto add = [&](std::uint16_t p) {
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    };
    if (configured_port >= 1024) add(configured_port);
    for (std::uint16_t p : {17873, 17874, 17875, 17876}) add(p);
    return out;
}

// ---- slots ---------------------------------------------------------------------------

std::uint32_t Config::active_limit() const {
    // An override of 0 counts as 1, so the limit is never below one.
    if (!active_limit_override) return kDefaultActiveLimit;
    return std::max<std::uint32_t>(*active_limit_override, 1);
}

// Parks active slots as standby, highest slot number first, until no more than the limit stay
// active. Returns the names of the parked slots' groups in parking order. A slot whose group is
// missing is still parked but adds no name.
std::vector<std::string> Config::enforce_limit() {
    const std::uint32_t limit = active_limit();
    std::vector<std::string> moved;
    std::size_t active = static_cast<std::size_t>(
        std::count_if(slots.begin(), slots.end(), [](const SlotAssign& s) { return !s.standby; }));
    while (active > limit) {
        std::size_t highest = slots.size();
        for (std::size_t i = 0; i < slots.size(); ++i)
            if (!slots[i].standby && (highest == slots.size() || slots[i].slot >= slots[highest].slot)) highest = i;
        SlotAssign& parked = slots[highest];
        parked.standby = true;
        --active;
        auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.id == parked.group_id; });
        if (g != groups.end()) moved.push_back(g->name);
    }
    return moved;
}

const SlotAssign* Config::find_slot(std::uint8_t number) const {
    for (const auto& s : slots)
        if (s.slot == number) return &s;
    return nullptr;
}

const Group* Config::find_group(std::string_view group_id) const {
    for (const auto& g : groups)
        if (g.id == group_id) return &g;
    return nullptr;
}

const Group* Config::group_in_slot(std::uint8_t number) const {
    const SlotAssign* assign = find_slot(number);
    return assign ? find_group(assign->group_id) : nullptr;
}

// Slot numbers run 1 to 255, and 0 is never returned. The 256-entry table covers every uint8_t.
// For example, slots 1, 2 and 4 give 3.
std::optional<std::uint8_t> Config::lowest_free_slot() const {
    std::array<bool, 256> used{};
    for (const auto& s : slots) used[s.slot] = true;
    for (unsigned n = 1; n <= 255; ++n)
        if (!used[n]) return static_cast<std::uint8_t>(n);
    return std::nullopt;
}

// Unknown group ids, and groups without a browser set, get Chrome.
Browser Config::browser_for_group(std::string_view group_id) const {
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.id == group_id; });
    if (g != groups.end() && g->browser) return *g->browser;
    return Browser::Chrome;
}

// Renumbers slots so the listed groups take slots 1, 2, 3… in list order, each keeping its standby
// flag. The list must be as long as slots and name known groups without repeats.
std::expected<void, std::string> Config::reorder_slots_by_group_ids(const std::vector<std::string>& group_ids) {
    if (group_ids.size() != slots.size())
        return std::unexpected(std::string("Workspace order changed \u2014 refresh and try again."));
    // Slot numbers are uint8_t and start at 1, so at most 255 entries can be numbered.
    if (group_ids.size() >= 256) return std::unexpected(std::string("Too many workspace groups to reorder."));

    std::unordered_map<std::string, bool> standby_of;  // the last slot of a group decides
    for (const auto& s : slots) standby_of[s.group_id] = s.standby;

    std::vector<SlotAssign> reordered;
    reordered.reserve(group_ids.size());
    std::unordered_set<std::string> seen;
    for (const auto& raw : group_ids) {
        // Ids are matched after trimming, so " g1 " matches group g1.
        std::string id = kit::text::trim(raw);
        if (id.empty()) return std::unexpected(std::string("Group id is required."));
        auto it = standby_of.find(id);
        if (it == standby_of.end()) return std::unexpected(std::string("Workspace order contains an unknown group."));
        // Together with the size check, a list that passes names each distinct group in slots
        // exactly once.
        if (!seen.insert(id).second) return std::unexpected(std::string("Workspace order contains a duplicate group."));
        reordered.push_back(SlotAssign{static_cast<std::uint8_t>(reordered.size() + 1), std::move(id), it->second});
    }
    // Assigned only after every id passed, so any error leaves slots unchanged.
    slots = std::move(reordered);
    return {};
}

// A requested id that names a provider wins, but an error is returned if that provider is
// disabled. An id naming no provider falls back to the first enabled default provider, then the
// first enabled one. The pointer refers into providers and lasts while that vector is unchanged.
std::expected<const AiProviderConfig*, std::string> select_provider(const std::vector<AiProviderConfig>& providers,
                                                                    const std::optional<std::string>& requested_id) {
    if (requested_id) {
        auto it = std::find_if(providers.begin(), providers.end(),
                               [&](const AiProviderConfig& p) { return p.id == *requested_id; });
        if (it != providers.end()) {
            if (!it->enabled) return std::unexpected(std::string("Selected AI provider is disabled."));
            return &*it;
        }
    }
    for (const auto& p : providers)
        if (p.enabled && p.is_default) return &p;
    for (const auto& p : providers)
        if (p.enabled) return &p;
    return std::unexpected(std::string("Set up an AI provider first."));
}

// Unlike select_provider, an unknown requested id gives nullptr instead of a fallback, and a blank
// id counts as no request. Every error from select_provider also becomes nullptr.
const AiProviderConfig* select_review_provider(const std::vector<AiProviderConfig>& providers,
                                               const std::optional<std::string>& requested_id) {
    std::optional<std::string> wanted;
    if (requested_id)
        if (std::string trimmed = kit::text::trim(*requested_id); !trimmed.empty()) wanted = std::move(trimmed);
    if (wanted && std::none_of(providers.begin(), providers.end(),
                               [&](const AiProviderConfig& p) { return p.id == *wanted; }))
        return nullptr;
    auto chosen = select_provider(providers, wanted);
    return chosen ? *chosen : nullptr;
}

}  // namespace config
