#pragma once
// Applying a reviewed filter draft to the live workspace: the draft is checked
// again against the groups, stored as the desired filter of every selected
// group, sent as a "set_filter_profile" helper command to each selected group
// whose window is live right now (the others get it when their window next
// reports), and recorded in the settings' apply history (newest 50 kept).
//
// Pure in-memory work on the locked AppState: no file, no network, no event.
// The caller holds the lock, saves the settings and sends the events.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ai/search_draft.hpp"
#include "config/config.hpp"
#include "kit/json.hpp"
#include "state/app_state.hpp"

namespace ai_control {

inline constexpr std::string_view kApplyPolicyVersion = "ai-filter-profile-v1";

struct AiApplyResult {
    bool success = false;
    std::size_t validated_groups = 0;  // 0 when the draft check failed, else the number of selected groups
    std::size_t saved_groups = 0;
    std::size_t queued_commands = 0;
    std::size_t pending_delivery_groups = 0;
    std::optional<std::string> rejected_reason;
    std::optional<std::string> audit_record_id;
    // For the caller only, never written: what was applied, on success.
    std::optional<config::AiFilterProfile> applied_profile;
    std::vector<std::string> applied_group_ids;

    // {"success", "mode": "manual", "validatedGroups", "savedGroups",
    // "queuedCommands", "pendingDeliveryGroups", "rejectedReason"?, "auditRecordId"?}
    kit::json::Ordered to_json() const;
};

// A refusal: nothing applied, every count but `validated_groups` 0.
AiApplyResult rejected_apply_result(std::string reason, std::size_t validated_groups);

// Applies the draft (normalised by its check first) or answers why not. A
// rejected apply leaves settings and runtime records as they were, apart from
// the pruning of finished and overdue helper commands that the room check does.
AiApplyResult apply_search_draft(state::AppState& locked, ai::AiSearchDraft draft);

}  // namespace ai_control
