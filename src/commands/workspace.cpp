#include "commands/workspace.hpp"

#include <algorithm>

#include "events/events.hpp"
#include "kit/text.hpp"
#include "launcher/launcher.hpp"
#include "platform/ids.hpp"

namespace commands {
namespace {

using kit::json::Ordered;

constexpr const char* kTelegramOnly = "Public v1 supports Telegram Web groups only.";
constexpr const char* kPickGroupBrowser = "Pick Chrome, Edge, or Firefox for this group.";
constexpr const char* kGroupNotFound = "Group not found.";
constexpr const char* kNoFreeSlot = "Every workspace slot is in use.";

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
    for (const auto& info : launcher::detect_browsers()) {
        if (info.browser == b && info.installed) return {};
    }
    return std::unexpected(browser_display_name(b) + " is not installed.");
}

Ordered save_result(const config::Config& c, const std::vector<std::string>& moved) {
    Ordered names = Ordered::array();
    for (const auto& n : moved) names.push_back(n);
    Ordered out = Ordered::object();
    out["config"] = c.to_json();
    out["movedToStandby"] = std::move(names);
    return out;
}

std::expected<void, std::string> save_live(const state::AppState& app) {
    return config::save(app.config_path, app.config);
}

void emit_both(const platform::AppHandle& app, const state::SharedState& shared) {
    events::emit_config_changed(app, shared);
    events::emit_runtime_status(app, shared);
}

}  // namespace

Result save_group(const platform::AppHandle& app, const state::SharedState& shared,
                         const std::optional<std::string>& id, const std::string& name, const std::string& url,
                         std::optional<config::Browser> browser) {
    auto address = config::validate_group_url(url);
    if (!address) return std::unexpected(address.error());
    auto target = config::monitor_target_for_url(*address);
    auto kind = target ? config::source_for_monitor_target(*target) : std::nullopt;
    if (!target || !kind || kind->kind != config::GroupSource::Kind::Telegram) return std::unexpected(kTelegramOnly);
    std::string group_name = kit::text::trim(name);
    if (group_name.empty()) group_name = *target;

    auto guard = shared->lock();
    if (!guard) return std::unexpected(guard.error());
    state::AppState& state = **guard;

    config::Browser chosen = config::Browser::Chrome;
    if (browser) {
        if (*browser != config::Browser::Chrome && *browser != config::Browser::Firefox &&
            *browser != config::Browser::Edge)
            return std::unexpected(kPickGroupBrowser);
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
        auto slot = state.config.lowest_free_slot();
        if (!slot) return std::unexpected(kNoFreeSlot);
        config::Group group;
        group.id = platform::new_group_id();
        group.name = std::move(group_name);
        group.url = *address;
        group.source = config::GroupSource::telegram();
        group.browser = chosen;
        group.created_at = config::now_ms();
        state.config.slots.push_back(config::SlotAssign{*slot, group.id, false});
        state.config.groups.push_back(std::move(group));
        moved = state.config.enforce_limit();
        state.adopt_untracked_for_slot(*slot);
    } else {
        auto it = std::find_if(state.config.groups.begin(), state.config.groups.end(),
                               [&](const config::Group& g) { return g.id == *id; });
        if (it == state.config.groups.end()) return std::unexpected(kGroupNotFound);
        const bool identity_changed =
            it->url != *address || !it->source || it->source->kind != config::GroupSource::Kind::Telegram;
        it->name = std::move(group_name);
        it->url = *address;
        it->source = config::GroupSource::telegram();
        it->browser = chosen;
        if (identity_changed) state.clear_candidate_reviews_for_group(*id);
    }

    if (auto saved = save_live(state); !saved) return std::unexpected(saved.error());
    Ordered result = save_result(state.config, moved);
    guard->release();
    emit_both(app, shared);
    return result;
}

Result remove_group(const platform::AppHandle& app, const state::SharedState& shared, const std::string& id) {
    auto guard = shared->lock();
    if (!guard) return std::unexpected(guard.error());
    state::AppState& state = **guard;
    if (auto removed = state.remove_group_and_queue_disconnect(id); !removed) return std::unexpected(removed.error());
    if (auto saved = save_live(state); !saved) return std::unexpected(saved.error());
    Ordered result = state.config.to_json();
    guard->release();
    emit_both(app, shared);
    return result;
}

Result set_browser(const platform::AppHandle& app, const state::SharedState& shared, config::Browser browser) {
    if (auto installed = require_installed(browser); !installed) return std::unexpected(installed.error());
    auto guard = shared->lock();
    if (!guard) return std::unexpected(guard.error());
    state::AppState& state = **guard;
    state.config.browser = browser;
    auto moved = state.config.enforce_limit();
    if (auto saved = save_live(state); !saved) return std::unexpected(saved.error());
    Ordered result = save_result(state.config, moved);
    guard->release();
    emit_both(app, shared);
    return result;
}

Result set_theme(const platform::AppHandle& app, const state::SharedState& shared, const std::string& theme) {
    if (theme != "day" && theme != "night") return std::unexpected("Unknown theme.");
    auto guard = shared->lock();
    if (!guard) return std::unexpected(guard.error());
    state::AppState& state = **guard;
    state.config.theme = theme;
    if (auto saved = save_live(state); !saved) return std::unexpected(saved.error());
    Ordered result = state.config.to_json();
    guard->release();
    events::emit_config_changed(app, shared);
    return result;
}

Result set_standby(const platform::AppHandle& app, const state::SharedState& shared,
                          const std::string& group_id, bool standby) {
    auto guard = shared->lock();
    if (!guard) return std::unexpected(guard.error());
    state::AppState& state = **guard;
    auto& slots = state.config.slots;
    auto slot_of_group = [&] {
        return std::find_if(slots.begin(), slots.end(), [&](const config::SlotAssign& s) { return s.group_id == group_id; });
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
            const auto active = static_cast<std::uint64_t>(
                std::count_if(slots.begin(), slots.end(), [](const config::SlotAssign& s) { return !s.standby; }));
            const std::uint32_t limit = state.config.active_limit();
            if (active >= limit) {
                return std::unexpected("Active window limit reached (" + std::to_string(limit) +
                                       "). Move another group to standby first.");
            }
            auto it = slot_of_group();
            if (it == slots.end()) return std::unexpected(kGroupNotFound);
            it->standby = false;
        }
    }
    if (auto saved = save_live(state); !saved) return std::unexpected(saved.error());
    Ordered result = save_result(state.config, {});
    guard->release();
    emit_both(app, shared);
    return result;
}

Result set_active_limit_override(const platform::AppHandle& app, const state::SharedState& shared,
                                        std::optional<std::uint8_t> limit) {
    if (limit && (*limit < 1 || *limit > 18)) return std::unexpected("Limit must be between 1 and 18.");
    auto guard = shared->lock();
    if (!guard) return std::unexpected(guard.error());
    state::AppState& state = **guard;
    state.config.active_limit_override = limit;
    auto moved = state.config.enforce_limit();
    if (auto saved = save_live(state); !saved) return std::unexpected(saved.error());
    Ordered result = save_result(state.config, moved);
    guard->release();
    emit_both(app, shared);
    return result;
}

Result reorder_workspace_slots(const platform::AppHandle& app, const state::SharedState& shared,
                                      const std::vector<std::string>& group_ids) {
    auto guard = shared->lock();
    if (!guard) return std::unexpected(guard.error());
    state::AppState& state = **guard;
    config::Config reordered = state.config;
    if (auto done = reordered.reorder_slots_by_group_ids(group_ids); !done) return std::unexpected(done.error());
    // The file is written before memory changes: a failed save leaves both as they were.
    if (auto saved = config::save(state.config_path, reordered); !saved) return std::unexpected(saved.error());
    state.apply_reordered_config(std::move(reordered));
    Ordered result = state.config.to_json();
    guard->release();
    emit_both(app, shared);
    return result;
}

}  // namespace commands
