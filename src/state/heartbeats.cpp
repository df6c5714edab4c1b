// What the extension's window reports leave behind: the last heartbeat per
// slot, the windows outside the workspace, the extension instances and which
// instance reported for which slot, and the status of each slot derived from
// them. Every method runs with the AppState lock held by its caller.
#include "state/heartbeats.hpp"

#include <algorithm>
#include <utility>

#include "config/config.hpp"
#include "kit/text.hpp"
#include "state/app_state.hpp"
#include "state/filter_rules.hpp"
#include "state/heartbeat_words.hpp"
#include "state/queue_detail.hpp"

namespace state {
namespace {

// Clamps to zero when `at` is later than `now`, so a timestamp from the future counts as fresh
// instead of wrapping to a huge age.
std::uint64_t age(std::uint64_t at, std::uint64_t now) { return now > at ? now - at : 0; }

// The number of the first slot that shows this group, if any.
std::optional<std::uint8_t> slot_of_group(const config::Config& cfg, std::string_view group_id) {
    // If a group appears in several slots, the first one in config order is used.
    for (const auto& s : cfg.slots)
        if (s.group_id == group_id) return s.slot;
    return std::nullopt;
}

// ASCII only, so any multibyte UTF-8 character makes an id unusable.
bool is_instance_id_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '@' || c == '_';
}

// Absent when blank after trimming.
std::optional<std::string> non_empty(std::string text) {
    if (text.empty()) return std::nullopt;
    return text;
}

// Any difference, including term order or duplicated terms, counts as out of sync and leads to the
// filter being sent again.
bool same_terms_and_filter(const SourceDetail& d, const config::AiFilterProfile& p) {
    return d.keywords == p.keywords && d.negative_keywords == p.negative_keywords && d.match_mode == p.match_mode &&
           d.price_min == p.price_min && d.price_max == p.price_max && d.lookback_ms == p.lookback_ms;
}

}  // namespace

std::string_view slot_status_name(SlotStatus s) {
    switch (s) {
        case SlotStatus::Standby: return "standby";
        case SlotStatus::NeverOpened: return "never_opened";
        case SlotStatus::Opened: return "opened";
        case SlotStatus::Active: return "active";
    }
    // Reached only for a value outside the four enumerators.
    return "never_opened";
}

std::optional<std::string> usable_instance_id(std::string_view id) {
    const std::string trimmed = kit::text::trim(kit::text::to_valid_utf8(id));
    // Length is counted in bytes after trimming: " abc-123:x " becomes the 9-byte "abc-123:x" and
    // is accepted, while "short" is refused.
    if (trimmed.size() < 8 || trimmed.size() > 128) return std::nullopt;
    if (!std::all_of(trimmed.begin(), trimmed.end(), is_instance_id_byte)) return std::nullopt;
    return trimmed;
}

std::optional<std::uint8_t> AppState::slot_for_target(std::string_view target) const {
    // A target that does not normalize matches nothing. Otherwise the first slot whose group URL
    // maps to the same target wins, and slots whose group is missing are skipped.
    const std::optional<std::string> wanted = config::normalize_monitor_target(target);
    if (!wanted) return std::nullopt;
    for (const auto& s : config.slots) {
        const config::Group* group = config.find_group(s.group_id);
        if (!group) continue;
        if (config::monitor_target_for_url(group->url) == wanted) return s.slot;
    }
    return std::nullopt;
}

std::optional<std::uint8_t> AppState::match_slot_by_url(std::string_view url) const {
    const std::optional<std::string> target = config::monitor_target_for_url(url);
    for (const auto& s : config.slots) {
        const config::Group* group = config.find_group(s.group_id);
        if (!group) continue;
        // Each slot is checked by target first and then by exact URL before moving on, so an
        // earlier slot matching only by exact URL wins over a later one matching by target. When
        // the URL yields no target, only exact equality can match.
        if (target && config::monitor_target_for_url(group->url) == target) return s.slot;
        if (group->url == url) return s.slot;
    }
    return std::nullopt;
}

// The order of precedence is: unknown slot, standby, fresh heartbeat, launch record, never opened.
// Example: with a 100 s old "ok" heartbeat and a launch record, the heartbeat is stale, so the
// result is Opened.
std::optional<SlotStatus> AppState::current_slot_status(std::uint8_t slot) const {
    const config::SlotAssign* assign = config.find_slot(slot);
    if (!assign) return std::nullopt;
    if (assign->standby) return SlotStatus::Standby;
    if (auto h = runtime.heartbeats.find(slot);
        h != runtime.heartbeats.end() && age(h->second.at_ms, config::now_ms()) <= kFreshHeartbeatMs) {
        if (heartbeat_reports_closed(h->second.status)) return SlotStatus::NeverOpened;
        return heartbeat_confirms(h->second.status) ? SlotStatus::Active : SlotStatus::Opened;
    }
    if (runtime.slot_launches.contains(slot)) return SlotStatus::Opened;
    return SlotStatus::NeverOpened;
}

bool AppState::slot_has_fresh_heartbeat(std::uint8_t slot) const {
    auto h = runtime.heartbeats.find(slot);
    return h != runtime.heartbeats.end() && age(h->second.at_ms, config::now_ms()) <= kFreshHeartbeatMs;
}

bool AppState::slot_has_recent_launch(std::uint8_t slot) const {
    auto l = runtime.slot_launches.find(slot);
    return l != runtime.slot_launches.end() && age(l->second.launched_at_ms, config::now_ms()) <= kRecentLaunchMs;
}

std::optional<config::Browser> AppState::live_slot_browser(std::uint8_t slot) const {
    // Goes from slot to instance id, then to the instance record. A missing link gives nothing,
    // and a found record may itself hold no browser.
    auto bound = runtime.slot_instances.find(slot);
    if (bound == runtime.slot_instances.end()) return std::nullopt;
    auto instance = runtime.extension_instances.find(bound->second);
    if (instance == runtime.extension_instances.end()) return std::nullopt;
    return instance->second.browser;
}

bool AppState::remember_slot_browser(std::uint8_t slot, std::optional<config::Browser> browser) {
    // Only the three named browsers are stored; nothing, or any other browser value, is refused.
    if (browser != config::Browser::Chrome && browser != config::Browser::Firefox && browser != config::Browser::Edge)
        return false;
    const config::SlotAssign* assign = config.find_slot(slot);
    if (!assign) return false;
    // The group in the config is changed in place; true only when this call wrote the browser.
    for (auto& g : config.groups) {
        if (g.id != assign->group_id) continue;
        // A group's browser, once known, is never overwritten by a report.
        if (g.browser) return false;
        g.browser = browser;
        return true;
    }
    return false;
}

void AppState::remember_slot_instance(std::uint8_t slot, const std::optional<std::string>& instance_id) {
    if (!instance_id) return;
    // An unusable id leaves any earlier binding in place; a usable one replaces it.
    if (auto id = usable_instance_id(*instance_id)) runtime.slot_instances[slot] = std::move(*id);
}

void AppState::record_extension_instance(std::string_view source, const std::optional<std::string>& instance_id,
                                         std::optional<config::Browser> browser,
                                         const std::optional<std::string>& browser_label,
                                         const std::optional<std::string>& browser_user_agent,
                                         kit::json::Frozen kestrill_bot, kit::json::Frozen delivery_settings,
                                         kit::json::Frozen relay, kit::json::Frozen telegram_connection) {
    // The whole record is replaced through insert_or_assign, so anything this report omits is
    // cleared rather than kept from the previous record.
    if (!instance_id) return;
    std::optional<std::string> id = usable_instance_id(*instance_id);
    if (!id) return;
    ExtensionInstance record;
    record.instance_id = *id;
    record.source = kit::text::ascii_lower(kit::text::to_valid_utf8(source));
    record.browser = browser;
    // The label is trimmed and then cut; a result that is empty becomes absent. The user agent is
    // cut but not trimmed.
    if (browser_label)
        record.browser_label = non_empty(
            kit::text::cut_chars(kit::text::trim(kit::text::to_valid_utf8(*browser_label)), kBrowserLabelChars));
    if (browser_user_agent)
        record.browser_user_agent =
            non_empty(kit::text::cut_chars(kit::text::to_valid_utf8(*browser_user_agent), kUserAgentChars));
    record.last_seen_at_ms = config::now_ms();
    record.kestrill_bot = std::move(kestrill_bot);
    record.delivery_settings = std::move(delivery_settings);
    record.relay = std::move(relay);
    record.telegram_connection = std::move(telegram_connection);
    runtime.extension_instances.insert_or_assign(std::move(*id), std::move(record));
}

HeartbeatMatch AppState::record_heartbeat_with_scope(std::optional<std::uint8_t> slot, WindowReport report) {
    // A given slot is used only when configured; otherwise the URL decides, and failing both the
    // report goes to the untracked list with slot 0 carried back.
    if (slot && config.find_slot(*slot)) return record_resolved_heartbeat(true, *slot, std::move(report));
    if (auto matched = match_slot_by_url(report.group_url))
        return record_resolved_heartbeat(true, *matched, std::move(report));
    return record_resolved_heartbeat(false, 0, std::move(report));
}

HeartbeatMatch AppState::record_resolved_heartbeat(bool matched, std::uint8_t slot, WindowReport report) {
    const std::uint64_t now = config::now_ms();

    // Untracked reports form a bounded queue: the oldest are dropped once there are more than
    // kUntrackedKept.
    if (!matched) {
        // A window outside the workspace: kept for adoption and for the interface.
        runtime.untracked.push_back(UntrackedHeartbeat{now, std::move(report.group_url), std::move(report.group_name),
                                                       std::move(report.source), std::move(report.status),
                                                       std::move(report.message)});
        while (runtime.untracked.size() > kUntrackedKept) runtime.untracked.pop_front();
        return HeartbeatMatch{false, slot};
    }

    const bool confirms = heartbeat_confirms(report.status);
    // Dropping the launch makes current_slot_status answer NeverOpened even after this heartbeat
    // goes stale.
    if (heartbeat_reports_closed(report.status)) runtime.slot_launches.erase(slot);

    const config::SlotAssign* assign = config.find_slot(slot);
    const config::Group* group = assign ? config.find_group(assign->group_id) : nullptr;

    // The window confirms it is being read: its start commands have done their job.
    if (confirms && group) {
        if (auto target = config::monitor_target_for_url(group->url)) {
            // Removes every "start_monitoring" command for the group's target, whatever its
            // status, including ones not yet delivered; the command's target must equal the
            // computed target exactly.
            std::erase_if(runtime.commands, [&](const HelperCommand& c) {
                return c.type == "start_monitoring" && c.target == target;
            });
        }
    }

    // Replaces the slot's last heartbeat with the time of arrival; window commands take this tab
    // and window.
    runtime.heartbeats.insert_or_assign(
        slot, HeartbeatRecord{report.tab_id, report.window_id, report.status, std::move(report.source),
                              std::move(report.message), now});

    // Without a detail in the report, the slot keeps its earlier detail.
    if (report.detail) {
        SourceDetail detail = std::move(*report.detail);
        // Show the filter that commands still on their way will set, not the one
        // the extension reports until it has applied them.
        if (auto terms = latest_term_override_for_slot(slot, "set_keywords", now)) detail.keywords = std::move(*terms);
        if (auto terms = latest_term_override_for_slot(slot, "set_negative_keywords", now))
            detail.negative_keywords = std::move(*terms);
        // Applied after the term overrides, so a pending profile that names keywords wins over a
        // pending "set_keywords". A value that does not parse is ignored.
        if (const HelperCommand* profile = detail::latest_command_for_slot(*this, slot, "set_filter_profile", now)) {
            if (auto value = kit::json::parse_lenient(profile->value)) detail::apply_profile(detail, *value);
        }
        runtime.source_details.insert_or_assign(slot, std::move(detail));
    }

    // Re-send the filter the user asked for when the window applies another one.
    if (confirms && assign) {
        // The stored detail already includes pending overrides, so a queued profile equal to the
        // desired one counts as in sync and no duplicate is queued.
        auto desired = config.ai_desired_profiles.find(assign->group_id);
        if (desired != config.ai_desired_profiles.end()) {
            auto stored = runtime.source_details.find(slot);
            const bool in_sync =
                stored != runtime.source_details.end() && same_terms_and_filter(stored->second, desired->second);
            if (!in_sync) {
                const std::string group_id = assign->group_id;
                auto prepared = prepare_group_filter_profile_command(group_id, filter_profile_command_value(desired->second));
                // A refusal (a full queue, say) is retried by the next confirming heartbeat.
                if (prepared && *prepared) (void)queue_prepared_command(**prepared);
            }
        }
    }
    return HeartbeatMatch{true, slot};
}

std::optional<std::vector<std::string>> AppState::latest_term_override_for_slot(std::uint8_t slot,
                                                                                std::string_view kind,
                                                                                std::uint64_t now) const {
    const HelperCommand* latest = detail::latest_command_for_slot(*this, slot, kind, now);
    if (!latest) return std::nullopt;
    // The command value is split like a keyword text: "a, b;c" gives ["a","b","c"].
    return term_list_from_text(latest->value);
}

namespace detail {

const HelperCommand* latest_command_for_slot(const AppState& s, std::uint8_t slot, std::string_view kind,
                                             std::uint64_t now) {
    const HelperCommand* latest = nullptr;
    for (const auto& c : s.runtime.commands) {
        if (c.type != kind) continue;
        bool belongs = true;
        // A group id takes precedence over a target; a command with neither belongs to every slot.
        if (c.group_id) belongs = slot_of_group(s.config, *c.group_id) == slot;
        else if (c.target) belongs = s.slot_for_target(*c.target) == slot;
        if (!belongs) continue;
        if (c.status == HelperCommandStatus::Failed || c.status == HelperCommandStatus::Expired) continue;
        // Failed and expired commands never count; acknowledged ones count only within
        // kRecentAckMs of their last update; all other statuses always count.
        if (c.status == HelperCommandStatus::Acked && age(c.updated_at_ms, now) > kRecentAckMs) continue;
        // Using `>=` means that among equal timestamps the later one in queue order wins.
        if (!latest || c.updated_at_ms >= latest->updated_at_ms) latest = &c;
    }
    return latest;
}

void apply_profile(SourceDetail& detail, const kit::json::Ordered& profile) {
    // Absent or wrongly typed term keys keep the earlier terms. Prices and lookback, by contrast,
    // are always overwritten, so a profile without them clears the shown values.
    if (auto terms = source_detail_terms(profile, kKeywordKeys)) detail.keywords = std::move(*terms);
    if (auto terms = source_detail_terms(profile, kNegativeKeywordKeys)) detail.negative_keywords = std::move(*terms);
    std::string mode;
    if (const auto* m = profile.is_object() ? kit::json::member(profile, "matchMode") : nullptr; m && m->is_string())
        mode = m->get<std::string>();
    else if (const auto* alt = profile.is_object() ? kit::json::member(profile, "match_mode") : nullptr;
             alt && alt->is_string())
        mode = alt->get<std::string>();
    // A text "matchMode" wins over "match_mode". The mode is trimmed before the check, and
    // anything other than "any" or "all" keeps the earlier mode.
    mode = kit::text::cut_chars(kit::text::trim(mode), kMatchModeChars);
    if (mode == "any" || mode == "all") detail.match_mode = std::move(mode);
    detail.price_min = source_detail_price(profile, "priceMin", "price_min");
    detail.price_max = source_detail_price(profile, "priceMax", "price_max");
    detail.lookback_ms = source_detail_lookback_ms(profile);
}

}  // namespace detail

}  // namespace state
