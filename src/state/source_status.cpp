// Source-status reports, group adoption, reorder and group removal.
#include "state/source_status.hpp"

#include <algorithm>
#include <limits>

#include "kit/text.hpp"
#include "platform/ids.hpp"
#include "state/app_state.hpp"
#include "state/heartbeat_words.hpp"

namespace state {
namespace {

// True only when the URL yields a monitor target equal to `target`. A URL with no target never
// matches anything.
bool same_target(std::string_view url, std::string_view target) {
    auto t = config::monitor_target_for_url(url);
    return t && *t == target;
}


// Clamps at the largest value instead of wrapping. For example, with a = max - 10 and b = 300000
// the result is max, so an ignore deadline can never wrap into the past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// A report either resolves to a slot or becomes an untracked window. An unknown Telegram group can
// be adopted into the lowest free slot on the way. A contradicted report, or the unforced report
// of an ignored target, returns the default outcome before any heartbeat is recorded.
SourceStatusOutcome AppState::record_source_status_with_scope(std::optional<std::uint8_t> slot, WindowReport report,
                                                                std::optional<config::Browser> browser, bool force) {
    SourceStatusOutcome out;
    const std::string& url = report.group_url;

    // 1. A source word that contradicts the address drops the report whole.
    const auto named_kind = config::GroupSource::from_source_text(report.source);
    const auto url_kind = config::source_for_url(url);
    // The report is dropped only when both kinds are known and differ. If either is unknown,
    // processing goes on.
    if (named_kind && url_kind && *named_kind != *url_kind) return out;

    // 2-3. The named slot when it exists, else the slot of the address.
    std::optional<std::uint8_t> resolved;
    // A named slot that is not configured falls back to matching by URL; it does not fail.
    if (slot && config.find_slot(*slot)) resolved = slot;
    else resolved = match_slot_by_url(url);
    if (resolved) out.config_changed = remember_slot_browser(*resolved, browser);

    if (!resolved) {
        // 4. A removed group's window stays silent for the ignore window.
        const auto target = config::monitor_target_for_url(url);
        if (target) {
            prune_commands(config::now_ms());
            if (runtime.ignored_targets.contains(*target) && !force) return out;
        }

        // 5. Adoption test: a confirming window (or a forced "opened" one) of a
        // Telegram group named by the source word "telegram" exactly.
        const bool confirms =
            heartbeat_confirms(report.status) || (force && kit::text::iequals_ascii(report.status, "opened"));
        const bool telegram_word = kit::text::iequals_ascii(report.source, "telegram");
        // Requires a monitor target as well, so the *target dereferences below are valid.
        const bool telegram_url = target && url_kind && url_kind->kind == config::GroupSource::Kind::Telegram;
        if (confirms && telegram_word && telegram_url) {
            prune_commands(config::now_ms());
            // Ignored is tested again here because a forced report gets past the earlier check.
            const bool ignored = runtime.ignored_targets.contains(*target);
            const auto accepted_url = config::validate_group_url(url);
            const auto free_slot = config.lowest_free_slot();
            // If any condition fails (ignored and not forced, URL rejected, no free slot), nothing
            // is adopted and the report is recorded as untracked in step 7.
            if ((!ignored || force) && accepted_url && free_slot) {
                // A forced adoption clears the ignore entry so later reports for this target are
                // not dropped.
                if (ignored) runtime.ignored_targets.erase(*target);

                // 6. The new group takes the lowest free slot, active whatever
                // the active-window limit says.
                std::string name = report.group_name
                                       ? kit::text::cut_chars(kit::text::trim(*report.group_name), kAdoptedGroupNameChars)
                                       : std::string{};
                // Falls back to the monitor target when the report gives no name or the name is
                // blank after trimming.
                if (name.empty()) name = *target;
                config::Group group;
                group.id = platform::new_group_id();
                group.name = std::move(name);
                group.url = *accepted_url;
                group.source = config::GroupSource::telegram();
                // Only these three browsers are taken from the report; any other, or none, stores
                // Chrome.
                const bool learnable = browser && (*browser == config::Browser::Chrome ||
                                                   *browser == config::Browser::Firefox ||
                                                   *browser == config::Browser::Edge);
                group.browser = learnable ? *browser : config::Browser::Chrome;
                group.created_at = config::now_ms();
                config.slots.push_back(config::SlotAssign{*free_slot, group.id, false});
                config.groups.push_back(std::move(group));
                // Untracked windows of the newly adopted target are dropped, since this report is
                // now recorded against the slot.
                std::erase_if(runtime.untracked,
                              [&](const UntrackedHeartbeat& u) { return same_target(u.group_url, *target); });
                resolved = free_slot;
                // The return value is ignored here because config_changed is set to true just
                // below anyway.
                remember_slot_browser(*resolved, browser);
                out.config_changed = true;
            }
        }
    }

    // 7. The heartbeat part; an unresolved report becomes an untracked window.
    const bool had_detail = report.detail.has_value();
    // When unresolved, the slot argument is 0 and only the flag tells the two cases apart.
    record_resolved_heartbeat(resolved.has_value(), resolved.value_or(0), std::move(report));
    if (!resolved) return out;

    // 8. Review jobs from the stored (override-adjusted) detail.
    out.matched = true;
    out.slot = *resolved;
    // Review items are collected only when the report carried a detail. They come from the stored
    // detail, not from the report's own.
    if (had_detail) {
        if (auto stored = runtime.source_details.find(*resolved); stored != runtime.source_details.end())
            out.review_items = collect_candidate_review_candidates_for_slot(*resolved, stored->second, config::now_ms());
    }
    return out;
}

// Moves the untracked windows of the slot's target onto the slot: every matching entry is erased
// and the newest by at_ms replaces heartbeats[slot]. Because of the strict comparison, the first
// of equal timestamps wins. It does nothing if the slot, its group or a target is missing.
void AppState::adopt_untracked_for_slot(std::uint8_t slot) {
    const config::SlotAssign* assign = nullptr;
    for (const auto& s : config.slots) {
        if (s.slot == slot) {
            assign = &s;
            break;
        }
    }
    if (!assign) return;
    const config::Group* group = nullptr;
    for (const auto& g : config.groups) {
        if (g.id == assign->group_id) {
            group = &g;
            break;
        }
    }
    if (!group) return;
    auto target = config::monitor_target_for_url(group->url);
    if (!target) return;

    std::optional<UntrackedHeartbeat> newest;
    std::erase_if(runtime.untracked, [&](const UntrackedHeartbeat& u) {
        if (!same_target(u.group_url, *target)) return false;
        if (!newest || u.at_ms > newest->at_ms) newest = u;
        return true;
    });
    if (!newest) return;
    HeartbeatRecord record;
    record.status = std::move(newest->status);
    record.source = std::move(newest->source);
    record.message = std::move(newest->message);
    record.at_ms = newest->at_ms;
    runtime.heartbeats[slot] = std::move(record);
}

// The old slot to new slot map must be built before `config` is replaced. A group keeps its
// runtime records under its new slot, and records of slots whose group is absent from the
// reordered config are dropped. For example, if group A moves from slot 2 to slot 5, heartbeats[2]
// becomes heartbeats[5].
void AppState::apply_reordered_config(config::Config reordered) {
    std::map<std::uint8_t, std::string> old_groups;
    // try_emplace keeps the first assignment if a slot appears twice; in new_slots below, the last
    // assignment of a group wins.
    for (const auto& s : config.slots) old_groups.try_emplace(s.slot, s.group_id);
    std::map<std::string, std::uint8_t> new_slots;
    for (const auto& s : reordered.slots) new_slots[s.group_id] = s.slot;
    std::map<std::uint8_t, std::uint8_t> moves;
    for (const auto& [old_slot, group_id] : old_groups) {
        if (auto it = new_slots.find(group_id); it != new_slots.end()) moves[old_slot] = it->second;
    }

    config = std::move(reordered);

    auto rekey = [&](auto& table) {
        // A fresh table is filled so that swapped slots (1 to 2 and 2 to 1) never overwrite each
        // other mid-pass.
        std::remove_reference_t<decltype(table)> moved;
        for (auto& [old_slot, value] : table) {
            if (auto it = moves.find(old_slot); it != moves.end()) moved.insert_or_assign(it->second, std::move(value));
        }
        table = std::move(moved);
    };
    rekey(runtime.slot_launches);
    rekey(runtime.heartbeats);
    rekey(runtime.source_details);
    rekey(runtime.slot_instances);
}

// A failed queue returns before anything is removed. The ignore window starts only after the stop
// command is queued. An unknown group id still runs the removal steps and succeeds.
std::expected<void, std::string> AppState::remove_group_and_queue_disconnect(std::string_view group_id) {
    const config::Group* group = nullptr;
    for (const auto& g : config.groups) {
        if (g.id == group_id) {
            group = &g;
            break;
        }
    }
    if (group) {
        if (auto target = config::monitor_target_for_url(group->url)) {
            auto queued = queue_command("stop_monitoring", "", *target);
            if (!queued) return std::unexpected(queued.error());
            runtime.ignored_targets[*target] = saturating_add(config::now_ms(), kRemovedGroupIgnoreMs);
            std::erase_if(runtime.untracked,
                          [&](const UntrackedHeartbeat& u) { return same_target(u.group_url, *target); });
        }
    }

    // Looked up before config.slots is erased below, since afterwards the assignment is gone.
    std::optional<std::uint8_t> slot;
    for (const auto& s : config.slots) {
        if (s.group_id == group_id) {
            slot = s.slot;
            break;
        }
    }

    clear_candidate_reviews_for_group(group_id);

    std::erase_if(config.groups, [&](const config::Group& g) { return g.id == group_id; });
    std::erase_if(config.slots, [&](const config::SlotAssign& s) { return s.group_id == group_id; });
    const std::string key(group_id);
    config.ai_desired_profiles.erase(key);
    config.ai_candidate_review_slots.erase(key);

    if (slot) {
        runtime.slot_launches.erase(*slot);
        runtime.heartbeats.erase(*slot);
        runtime.source_details.erase(*slot);
        runtime.slot_instances.erase(*slot);
    }
    return {};
}

}  // namespace state
