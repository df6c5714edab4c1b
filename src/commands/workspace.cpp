/*
 * The desktop commands that edit the workspace settings: group add and edit, removal, standby
 * flags, the active-window limit, the default browser, the theme and slot order. Each one first
 * checks the arguments it can check without the lock, then hands a lambda to change_and_notify.
 * That lambda edits state.config, and through AppState helpers the runtime records, and returns
 * the command's JSON answer. The answer is either the settings alone or save_result's pair of
 * settings and the names parked by enforce_limit. Events go out only when the lambda and the save
 * succeeded.
 */
#include "commands/workspace.hpp"

#include <algorithm>

#include "events/events.hpp"
#include "kit/text.hpp"
#include "launcher/launcher.hpp"
#include "platform/ids.hpp"

namespace commands {
namespace {

using kit::json::Ordered;

// User-facing sentences returned as the error of a refused command.
constexpr const char* kTelegramOnly = "Public v1 supports Telegram Web groups only.";
constexpr const char* kPickGroupBrowser = "Pick Chrome, Edge, or Firefox for this group.";
constexpr const char* kGroupNotFound = "Group not found.";
constexpr const char* kNoFreeSlot = "Every workspace slot is in use.";

// Gives one label per enumerator; the trailing return of "Chrome" is reached only by a value
// outside the listed enumerators.
std::string browser_display_name(config::Browser b) {
    switch (b) {
        case config::Browser::System: return "System default";
        case config::Browser::Chrome: return "Chrome";
        case config::Browser::Firefox: return "Firefox";
        case config::Browser::Edge: return "Edge";
        case config::Browser::Brave: return "Brave";
    }
    return "Chrome";
}

// The system default browser always counts as installed.
std::expected<void, std::string> require_installed(config::Browser b) {
    if (b == config::Browser::System) return {};
    // A browser counts as installed only when detect_browsers lists it with installed set; a
    // browser absent from the list gives, for example, "Edge is not installed."
    for (const auto& info : launcher::detect_browsers()) {
        if (info.browser == b && info.installed) return {};
    }
    return std::unexpected(browser_display_name(b) + " is not installed.");
}

// Pairs the settings with the names parked by enforce_limit, copied in the order given; an empty
// list still appears as an empty array.
Ordered save_result(const config::Config& c, const std::vector<std::string>& moved) {
    Ordered names = Ordered::array();
    for (const auto& n : moved) names.push_back(n);
    Ordered out = Ordered::object();
    out["config"] = c.to_json();
    out["movedToStandby"] = std::move(names);
    return out;
}

// Chooses which events follow a successful change; set_theme is the only command here using
// Settings alone.
enum class Notify { Settings, SettingsAndRuntime };

// Runs `change` under the lock, all or nothing: a refused change or a failed
// save leaves the settings and the runtime records as they were and sends
// nothing. After the lock is released, "config-changed" and, when asked,
// "runtime-status" follow. `change` answers the command's result.
template <typename Change>
Result change_and_notify(const platform::AppHandle& app, const state::SharedState& shared, Notify notify,
                         Change&& change) {
    // The result is passed back unchanged: the lambda's JSON on success, its sentence or the save
    // failure otherwise.
    Result result = state::change_settings(shared, change);
    // A refusal returns before any event is emitted.
    if (!result) return result;
    events::emit_config_changed(app, shared);
    if (notify == Notify::SettingsAndRuntime) events::emit_runtime_status(app, shared);
    return result;
}

}  // namespace

// Checks the address outside the lock: it must validate and resolve to a Telegram monitor target.
// A blank or all-space name falls back to that lower-case target.
Result save_group(const platform::AppHandle& app, const state::SharedState& shared,
                         const std::optional<std::string>& id, const std::string& name, const std::string& url,
                         std::optional<config::Browser> browser) {
    auto address = config::validate_group_url(url);
    if (!address) return std::unexpected(address.error());
    auto target = config::monitor_target_for_url(*address);
    auto kind = target ? config::source_for_monitor_target(*target) : std::nullopt;
    // The source kind is looked up only when a target exists; a missing target, an unknown kind or
    // a non-Telegram kind all answer kTelegramOnly.
    if (!target || !kind || kind->kind != config::GroupSource::Kind::Telegram) return std::unexpected(kTelegramOnly);
    std::string group_name = kit::text::trim(name);
    if (group_name.empty()) group_name = *target;

    return change_and_notify(app, shared, Notify::SettingsAndRuntime, [&](state::AppState& state) -> Result {
        // An explicit browser must be Chrome, Firefox or Edge and installed. Without one, an edit
        // keeps the group's stored browser (Chrome when it has none) and a new group gets Chrome.
        // An unknown id also leaves Chrome here and is refused further down.
        config::Browser chosen = config::Browser::Chrome;
        if (browser) {
            if (*browser != config::Browser::Chrome && *browser != config::Browser::Firefox &&
                *browser != config::Browser::Edge)
                return std::unexpected(kPickGroupBrowser);
            // The install check runs inside the lambda, so it happens while the lock is held.
            if (auto installed = require_installed(*browser); !installed) return std::unexpected(installed.error());
            chosen = *browser;
        } else if (id) {
            for (const auto& g : state.config.groups) {
                if (g.id == *id) {
                    chosen = g.browser.value_or(config::Browser::Chrome);
                    break;
                }
            }
        }

        std::vector<std::string> moved;
        if (!id) {
            // Fails only when all 255 slot numbers are taken.
            auto slot = state.config.lowest_free_slot();
            if (!slot) return std::unexpected(kNoFreeSlot);
            config::Group group;
            group.id = platform::new_group_id();
            group.name = group_name;
            group.url = *address;
            group.source = config::GroupSource::telegram();
            group.browser = chosen;
            group.created_at = config::now_ms();
            // The new slot starts active, so enforce_limit may park the highest-numbered active
            // slots, possibly the new one itself; their group names become movedToStandby.
            state.config.slots.push_back(config::SlotAssign{*slot, group.id, false});
            state.config.groups.push_back(std::move(group));
            moved = state.config.enforce_limit();
            state.adopt_untracked_for_slot(*slot);
        } else {
            auto it = std::find_if(state.config.groups.begin(), state.config.groups.end(),
                                   [&](const config::Group& g) { return g.id == *id; });
            if (it == state.config.groups.end()) return std::unexpected(kGroupNotFound);
            // Only an address change, or a missing or non-Telegram source, counts as a new
            // identity and clears the group's candidate reviews; a rename or a browser change
            // keeps them.
            const bool identity_changed =
                it->url != *address || !it->source || it->source->kind != config::GroupSource::Kind::Telegram;
            it->name = group_name;
            it->url = *address;
            it->source = config::GroupSource::telegram();
            it->browser = chosen;
            if (identity_changed) state.clear_candidate_reviews_for_group(*id);
        }
        // For an edit `moved` stays empty, so movedToStandby is an empty array.
        return save_result(state.config, moved);
    });
}

// The removal helper's error sentence is returned as is; the answer is the settings alone, not the
// save_result pair.
Result remove_group(const platform::AppHandle& app, const state::SharedState& shared, const std::string& id) {
    return change_and_notify(app, shared, Notify::SettingsAndRuntime, [&](state::AppState& state) -> Result {
        if (auto removed = state.remove_group_and_queue_disconnect(id); !removed)
            return std::unexpected(removed.error());
        return state.config.to_json();
    });
}

// The install check is done before the lock is taken, so a missing browser refuses without
// touching the settings or sending events.
Result set_browser(const platform::AppHandle& app, const state::SharedState& shared, config::Browser browser) {
    if (auto installed = require_installed(browser); !installed) return std::unexpected(installed.error());
    return change_and_notify(app, shared, Notify::SettingsAndRuntime, [&](state::AppState& state) -> Result {
        state.config.browser = browser;
        auto moved = state.config.enforce_limit();
        return save_result(state.config, moved);
    });
}

// Only the exact texts "day" and "night" pass; anything else is refused before the lock.
Result set_theme(const platform::AppHandle& app, const state::SharedState& shared, const std::string& theme) {
    if (theme != "day" && theme != "night") return std::unexpected("Unknown theme.");
    return change_and_notify(app, shared, Notify::Settings, [&](state::AppState& state) -> Result {
        state.config.theme = theme;
        return state.config.to_json();
    });
}

Result set_standby(const platform::AppHandle& app, const state::SharedState& shared,
                          const std::string& group_id, bool standby) {
    // Parking is always allowed for a group that has a slot. Activating checks the count of active
    // slots against active_limit. An already-active group is left as is but is still saved and
    // answered.
    return change_and_notify(app, shared, Notify::SettingsAndRuntime, [&](state::AppState& state) -> Result {
        auto& slots = state.config.slots;
        auto slot_of_group = [&] {
            return std::find_if(slots.begin(), slots.end(),
                                [&](const config::SlotAssign& s) { return s.group_id == group_id; });
        };
        if (standby) {
            auto it = slot_of_group();
            if (it == slots.end()) return std::unexpected(kGroupNotFound);
            it->standby = true;
        } else {
            const bool already_active = std::any_of(slots.begin(), slots.end(), [&](const config::SlotAssign& s) {
                return s.group_id == group_id && !s.standby;
            });
            if (!already_active) {
                // The count is cast to an unsigned 64-bit value so it compares with the 32-bit
                // limit without mixing signed and unsigned. With a limit of 3 and 3 active slots,
                // the answer is "Active window limit reached (3). Move another group to standby
                // first."
                const auto active = static_cast<std::uint64_t>(
                    std::count_if(slots.begin(), slots.end(), [](const config::SlotAssign& s) { return !s.standby; }));
                const std::uint32_t limit = state.config.active_limit();
                if (active >= limit) {
                    return std::unexpected("Active window limit reached (" + std::to_string(limit) +
                                           "). Move another group to standby first.");
                }
                // The lookup comes after the limit check, so an unknown id at the limit answers
                // the limit sentence rather than kGroupNotFound.
                auto it = slot_of_group();
                if (it == slots.end()) return std::unexpected(kGroupNotFound);
                it->standby = false;
            }
        }
        // Standby changes never park other groups, so movedToStandby is always empty here.
        return save_result(state.config, {});
    });
}

Result set_active_limit_override(const platform::AppHandle& app, const state::SharedState& shared,
                                        std::optional<std::uint8_t> limit) {
    // The range is checked before the lock; none clears the override, and active_limit then falls
    // back to 18.
    if (limit && (*limit < 1 || *limit > 18)) return std::unexpected("Limit must be between 1 and 18.");
    return change_and_notify(app, shared, Notify::SettingsAndRuntime, [&](state::AppState& state) -> Result {
        state.config.active_limit_override = limit;
        // Lowering the limit parks the surplus; from 6 active slots to a limit of 4, the two
        // highest-numbered slots are parked.
        auto moved = state.config.enforce_limit();
        return save_result(state.config, moved);
    });
}

Result reorder_workspace_slots(const platform::AppHandle& app, const state::SharedState& shared,
                                      const std::vector<std::string>& group_ids) {
    return change_and_notify(app, shared, Notify::SettingsAndRuntime, [&](state::AppState& state) -> Result {
        // The reorder runs on a copy, so a refused order leaves state.config as it was; only a
        // successful result is handed to apply_reordered_config.
        config::Config reordered = state.config;
        if (auto done = reordered.reorder_slots_by_group_ids(group_ids); !done) return std::unexpected(done.error());
        state.apply_reordered_config(std::move(reordered));
        return state.config.to_json();
    });
}

}  // namespace commands
