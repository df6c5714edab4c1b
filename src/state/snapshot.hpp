#pragma once
// The runtime picture handed to the interface: built afresh under the AppState
// lock by AppState::snapshot, written with every key present (absent as null).
// The reported JSON values are shared with the state (frozen with their text),
// so building it copies little and writing it, after the lock, mostly appends.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "kit/json.hpp"
#include "state/records.hpp"

namespace state {

// The latest window-control command of a slot.
struct SlotControl {
    HelperCommandStatus state = HelperCommandStatus::Queued;
    std::string command_id;
    std::string kind;
    std::string label;
    std::optional<std::string> message;
    std::uint64_t updated_at_ms = 0;

    // {"state", "commandId", "kind", "label", "message", "updatedAtMs"}.
    kit::json::Ordered to_json() const;
};

struct SlotView {
    std::uint8_t slot = 0;
    std::string group_id;
    std::string name;
    std::string url;
    std::string source_kind = "telegram";
    std::optional<std::string> monitor_target;
    config::Browser browser = config::Browser::Chrome;
    std::string status;  // "standby", "never_opened", "opened" or "active"
    std::string detail;
    bool standby = false;
    std::optional<std::uint64_t> last_opened_at;
    std::optional<std::uint64_t> last_heartbeat_at;
    std::optional<SourceDetail> source;
    std::optional<SlotControl> control;

    // {"slot", "groupId", "name", "url", "sourceKind", "monitorTarget", "browser",
    //  "status", "detail", "standby", "lastOpenedAt", "lastHeartbeatAt", "source", "control"}.
    kit::json::Ordered to_json() const;
};

// A slot's recent matches as the picture shows them, marked with their review
// records, and what they were made from: still current while the reported
// matches are the same value, for the same group, review switch and version of
// the group's review records.
struct MarkedMatches {
    kit::json::Frozen reported;
    std::string group_id;
    bool review_enabled = false;
    std::uint64_t review_version = 0;
    kit::json::Frozen shown;
};

struct RuntimeSnapshot {
    std::vector<SlotView> slots;
    std::vector<UntrackedHeartbeat> untracked;
    std::vector<ExtensionInstance> extension_instances;
    ApiServerStatus api_server;
    std::optional<PendingPairing> pending_pairing;
    std::uint8_t effective_limit = 18;
    std::uint64_t active_count = 0;
    std::uint64_t generated_at = 0;

    // {"slots", "untracked", "extensionInstances", "apiServer", "pendingPairing",
    //  "effectiveLimit", "activeCount", "generatedAt"}.
    kit::json::Ordered to_json() const;
    // The compact text of to_json().
    std::string serialize() const;
};

}  // namespace state
