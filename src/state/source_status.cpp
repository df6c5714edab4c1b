// Source-status reports, group adoption, reorder and group removal.
#include "state/source_status.hpp"

#include <algorithm>

#include "kit/text.hpp"
#include "platform/ids.hpp"
#include "state/app_state.hpp"
#include "state/heartbeat_words.hpp"

namespace state {
namespace {

bool same_target(std::string_view url, std::string_view target) {
    auto t = config::monitor_target_for_url(url);
    return t && *t == target;
}

}  // namespace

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

void AppState::apply_reordered_config(config::Config reordered) {
    std::map<std::uint8_t, std::string> old_groups;
    for (const auto& s : config.slots) old_groups.try_emplace(s.slot, s.group_id);
    std::map<std::string, std::uint8_t> new_slots;
    for (const auto& s : reordered.slots) new_slots[s.group_id] = s.slot;
    std::map<std::uint8_t, std::uint8_t> moves;
    for (const auto& [old_slot, group_id] : old_groups) {
        if (auto it = new_slots.find(group_id); it != new_slots.end()) moves[old_slot] = it->second;
    }

    config = std::move(reordered);

    auto rekey = [&](auto& table) {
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

}  // namespace state
