/*
 * Applies a filter draft to the locked AppState in checked stages. The draft and its command value
 * are validated first. Then, for each selected group, its previous filter is noted and a helper
 * command is prepared, or the group is marked pending when none is prepared. Room for all commands
 * is checked, and only then are desired profiles written and commands queued. audit_record turns
 * the outcome into a history entry, and rejected_apply_result builds every refusal.
 */
#include "ai_control/draft_apply.hpp"

#include <map>
#include <utility>

#include "ai/filter_profile.hpp"
#include "platform/ids.hpp"
#include "state/filter_rules.hpp"

namespace ai_control {
namespace {

using kit::json::Ordered;

// The filter the group had before: its desired filter, else the one the
// extension last reported for the first slot that shows the group.
std::optional<config::AiFilterProfile> previous_filter(const state::AppState& s, const std::string& group_id) {
    // A stored desired filter wins over whatever the extension last reported.
    if (auto desired = s.config.ai_desired_profiles.find(group_id); desired != s.config.ai_desired_profiles.end())
        return desired->second;
    for (const config::SlotAssign& slot : s.config.slots) {
        if (slot.group_id != group_id) continue;
        auto detail = s.runtime.source_details.find(slot.slot);
        // Only the first slot showing the group is consulted. If that slot has no reported
        // details, the group has no known previous filter, even when a later slot has some.
        if (detail == s.runtime.source_details.end()) return std::nullopt;
        const state::SourceDetail& d = detail->second;
        config::AiFilterProfile p;
        p.keywords = d.keywords;
        p.negative_keywords = d.negative_keywords;
        // Any reported mode other than "all" is recorded as "any".
        p.match_mode = d.match_mode == "all" ? "all" : "any";
        p.price_min = d.price_min;
        p.price_max = d.price_max;
        p.lookback_ms = d.lookback_ms;
        return p;
    }
    return std::nullopt;
}

config::AiApplyHistoryRecord audit_record(const state::AppState& s, const ai::AiSearchDraft& draft,
                                          std::map<std::string, config::AiFilterProfile> previous,
                                          std::vector<std::string> queued, std::vector<std::string> pending) {
    config::AiApplyHistoryRecord r;
    r.schema_version = 1;
    r.policy_version = std::string(kApplyPolicyVersion);
    r.profile_id = s.config.active_ai_profile_id;
    r.id = platform::new_id("ai_apply_");
    r.timestamp = std::to_string(config::now_ms());
    r.mode = "manual";
    r.provider_id = draft.provider_id;
    r.draft_id = draft.id;
    r.draft_title = draft.title;
    r.draft_goal = draft.goal;
    r.selected_group_ids = draft.group_ids;
    // True only when every selected group had a previous filter; e.g. 3 groups with 2 found gives
    // false, and the 2 found are still recorded.
    r.previous_profile_known = previous.size() == draft.group_ids.size();
    // Assigned only when at least one previous filter was found.
    if (!previous.empty()) r.previous_profiles = std::move(previous);
    r.next_profile = kit::json::to_ordered(ai::filter_profile_value(draft.filter_profile));
    r.queued_command_ids = std::move(queued);
    r.pending_delivery_group_ids = std::move(pending);
    r.result.success = true;
    return r;
}

}  // namespace

Ordered AiApplyResult::to_json() const {
    Ordered o = Ordered::object();
    o["success"] = success;
    o["mode"] = "manual";
    o["validatedGroups"] = validated_groups;
    o["savedGroups"] = saved_groups;
    o["queuedCommands"] = queued_commands;
    o["pendingDeliveryGroups"] = pending_delivery_groups;
    if (rejected_reason) o["rejectedReason"] = *rejected_reason;
    if (audit_record_id) o["auditRecordId"] = *audit_record_id;
    return o;
}

AiApplyResult rejected_apply_result(std::string reason, std::size_t validated_groups) {
    AiApplyResult r;
    r.rejected_reason = std::move(reason);
    r.validated_groups = validated_groups;
    return r;
}

AiApplyResult apply_search_draft(state::AppState& s, ai::AiSearchDraft draft) {
    // A failed draft check reports 0 validated groups; every later refusal reports all selected
    // groups as validated.
    if (auto valid = ai::validate_ai_draft(s.config.groups, draft); !valid) return rejected_apply_result(valid.error(), 0);
    const std::size_t selected = draft.group_ids.size();
    const std::string value = state::filter_profile_command_value(draft.filter_profile);
    if (auto valid = state::validate_filter_profile_value(value); !valid)
        return rejected_apply_result(valid.error(), selected);

    std::map<std::string, config::AiFilterProfile> previous;
    std::vector<state::PreparedHelperCommand> prepared;
    std::vector<std::string> pending;
    for (const std::string& group_id : draft.group_ids) {
        if (auto before = previous_filter(s, group_id)) previous[group_id] = std::move(*before);
        // An error refuses the whole apply. A held command means the group can take it now; an
        // empty result means the group only waits for delivery.
        auto command = s.prepare_group_filter_profile_command(group_id, value);
        if (!command) return rejected_apply_result(command.error(), selected);
        if (*command) prepared.push_back(std::move(**command));
        else pending.push_back(group_id);
    }
    // Room for every prepared command is checked before anything is changed, so a full queue
    // refuses without partial writes.
    if (auto room = s.ensure_command_capacity_for(prepared.size()); !room)
        return rejected_apply_result(room.error(), selected);

    // Queuing changes the command list and the slots' reported filters; a
    // refusal midway puts back all three.
    config::Config settings_before = s.config;
    std::vector<state::HelperCommand> commands_before = s.runtime.commands;
    std::map<std::uint8_t, state::SourceDetail> details_before = s.runtime.source_details;
    // Desired profiles are written for every selected group, pending ones included, so that a
    // window that reports later can be given its filter.
    for (const std::string& group_id : draft.group_ids) s.config.ai_desired_profiles[group_id] = draft.filter_profile;
    std::vector<std::string> queued;
    for (const state::PreparedHelperCommand& command : prepared) {
        auto id = s.queue_prepared_command(command);
        // A refused queue restores all three snapshots, which also removes any commands this loop
        // already queued.
        if (!id) {
            s.config = std::move(settings_before);
            s.runtime.commands = std::move(commands_before);
            s.runtime.source_details = std::move(details_before);
            return rejected_apply_result(id.error(), selected);
        }
        queued.push_back(std::move(*id));
    }

    AiApplyResult result;
    result.success = true;
    result.validated_groups = selected;
    result.saved_groups = selected;
    result.queued_commands = queued.size();
    result.pending_delivery_groups = pending.size();
    config::AiApplyHistoryRecord record = audit_record(s, draft, std::move(previous), std::move(queued), std::move(pending));
    result.audit_record_id = record.id;
    auto& history = s.config.ai_apply_history;
    history.push_back(std::move(record));
    // Keeps only the newest kApplyHistoryCap records by erasing from the front; e.g. with a cap of
    // 50 and 51 entries, only the oldest goes.
    if (history.size() > config::kApplyHistoryCap)
        history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(config::kApplyHistoryCap));
    // The draft is moved from only after audit_record has copied what it needs.
    result.applied_profile = std::move(draft.filter_profile);
    result.applied_group_ids = std::move(draft.group_ids);
    return result;
}

}  // namespace ai_control
