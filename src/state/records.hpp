#pragma once
// The records kept in the runtime state. They are plain values; the operations
// that fill them are methods of AppState (one .cpp per concern) and run with
// the AppState lock held by their caller.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"
#include "kit/json.hpp"

namespace state {

// ---- local API server ---------------------------------------------------------

struct ApiServerStatus {
    bool running = false;
    std::uint16_t port = 0;
    std::optional<std::string> error;  // the last start failure

    bool operator==(const ApiServerStatus&) const = default;
    // {"running", "port", "error"}; error null when absent.
    kit::json::Ordered to_json() const;
};

// ---- pairing ------------------------------------------------------------------

struct PendingPairing {
    std::string id;      // "pr_" + 32 hex digits
    std::string name;    // trimmed, at most 60 characters, "Browser extension" when empty
    std::string origin;  // the extension origin, at most 120 characters
    std::uint64_t created_at_ms = 0;
    bool approved = false;

    // {"id", "name", "origin", "createdAtMs", "approved"}.
    kit::json::Ordered to_json() const;
};

struct PairingPoll {
    enum class Kind : std::uint8_t { Pending, Approved, Gone };
    Kind kind = Kind::Gone;
    std::string token;  // only for Approved

    static PairingPoll pending() { return {Kind::Pending, {}}; }
    static PairingPoll approved(std::string token) { return {Kind::Approved, std::move(token)}; }
    static PairingPoll gone() { return {Kind::Gone, {}}; }
};

// ---- slots, windows and extension instances --------------------------------------

// When and in which browser the application last opened or focused a slot's window.
struct SlotLaunch {
    std::uint64_t launched_at_ms = 0;
    config::Browser browser = config::Browser::Chrome;
};

// The last window heartbeat of a slot.
struct HeartbeatRecord {
    std::optional<std::uint64_t> tab_id;
    std::optional<std::uint64_t> window_id;
    std::string status;  // as received
    std::string source;  // as received
    std::optional<std::string> message;
    std::uint64_t at_ms = 0;  // when it was received
};

// A heartbeat of a window that belongs to no slot.
struct UntrackedHeartbeat {
    std::uint64_t at_ms = 0;
    std::string group_url;
    std::optional<std::string> group_name;
    std::string source;
    std::string status;
    std::optional<std::string> message;

    // {"atMs", "groupUrl", "groupName", "source", "status", "message"}; absent as null.
    kit::json::Ordered to_json() const;
};

// One browser-extension instance that has reported. The four JSON values are
// mirrors for the interface, stored as received (null when never reported);
// they are frozen with their text, so the runtime picture shares them.
struct ExtensionInstance {
    std::string instance_id;
    std::string source;
    std::optional<config::Browser> browser;
    std::optional<std::string> browser_label;
    std::optional<std::string> browser_user_agent;
    std::uint64_t last_seen_at_ms = 0;
    kit::json::Frozen kestrill_bot;
    kit::json::Frozen delivery_settings;
    kit::json::Frozen relay;
    kit::json::Frozen telegram_connection;

    // {"instanceId", "source", "browser", "browserLabel", "browserUserAgent",
    //  "lastSeenAtMs", "kestrillBot", "deliverySettings", "relay", "telegramConnection"}.
    kit::json::Ordered to_json() const;
};

// The filter and mirror part of a slot's last source-status report. The JSON
// values are kept with sorted object keys and are null when never reported.
// They are frozen with their text when the report is read, before the lock:
// copying a detail into the runtime picture shares them, and writing the
// picture appends their text. A change replaces a value with a new one.
struct SourceDetail {
    std::vector<std::string> keywords;
    std::vector<std::string> negative_keywords;
    std::string match_mode;
    std::string price_min;
    std::string price_max;
    std::optional<std::uint64_t> lookback_ms;
    kit::json::Frozen kestrill_bot;
    kit::json::Frozen metrics;
    kit::json::Frozen diagnostics;
    kit::json::Frozen recent_matches;

    // {"keywords", "negativeKeywords", "matchMode", "priceMin", "priceMax",
    //  "lookbackMs", "kestrillBot", "metrics", "diagnostics", "recentMatches"}.
    kit::json::Ordered to_json() const;
};

// ---- helper commands for the extension ---------------------------------------------

enum class HelperCommandStatus : std::uint8_t { Queued, Sent, Accepted, Acked, Failed, Expired };
// "queued", "sent", "accepted", "acked", "failed", "expired".
std::string_view helper_command_status_name(HelperCommandStatus s);
// Queued, sent and accepted commands are still on their way.
inline bool is_pending(HelperCommandStatus s) {
    return s == HelperCommandStatus::Queued || s == HelperCommandStatus::Sent || s == HelperCommandStatus::Accepted;
}

struct HelperCommand {
    std::string id;  // "cmd_" + 32 hex digits
    std::string type;
    std::string value;
    std::optional<std::string> group_id;
    std::optional<std::string> target;
    std::optional<std::string> instance_id;
    std::optional<config::Browser> target_browser;
    std::optional<std::uint64_t> tab_id;
    std::optional<std::uint64_t> window_id;
    HelperCommandStatus status = HelperCommandStatus::Queued;
    std::uint64_t created_at_ms = 0;
    std::uint64_t updated_at_ms = 0;
    std::uint8_t attempts = 0;
    std::optional<std::uint64_t> lease_until_ms;
    std::optional<std::string> result;
    std::optional<std::string> message;
};

// A filter-profile command checked and routed but not yet queued.
struct PreparedHelperCommand {
    std::string type = "set_filter_profile";
    std::string value;
    std::string group_id;
    std::string target;
    std::optional<std::string> instance_id;
    std::optional<config::Browser> target_browser;
    std::optional<std::uint64_t> tab_id;
    std::optional<std::uint64_t> window_id;
};

// ---- candidate review -----------------------------------------------------------------

enum class CandidateReviewStatus : std::uint8_t { Unscored, Queued, Reviewing, Reviewed, Failed };
// "unscored", "queued", "reviewing", "reviewed", "failed".
std::string_view candidate_review_status_name(CandidateReviewStatus s);

// One review job.
struct CandidateReviewQueueItem {
    std::string candidate_key;
    std::string group_id;
    config::GroupSource source;
    std::optional<std::string> local_source_item_id;
    std::string candidate_alias = "candidate_1";
    std::string intent_text;
    std::string text;
    std::optional<std::string> matched_keyword;
    std::optional<std::string> card_label;
    std::optional<std::string> link;
    config::AiProviderConfig provider;
    std::string provider_id;
    std::string model_id;
    std::string profile_id;
    std::string intent_hash;
    std::string prompt_version = "candidateReview.v1.1";
    std::string generation_key;
    std::optional<std::string> strictness;
    std::optional<std::string> review_preset_id;
    std::uint64_t queued_at_ms = 0;
};

// The review record of one candidate.
struct CandidateReviewRuntimeEntry {
    std::optional<std::uint64_t> reviewed_at_ms;
    std::optional<std::string> decision;
    std::optional<std::string> reason;
    std::optional<std::string> generation_key;
    std::uint64_t updated_at_ms = 0;
    std::optional<std::uint8_t> score;
    CandidateReviewStatus status = CandidateReviewStatus::Unscored;
};

// The review records by candidate key. Every change counts as a change of the
// key's group part (the key up to its second ":"), and version() tells, for a
// group's key prefix, the last change that can have touched its records; the
// runtime picture keeps its review-marked matches while that stays the same.
// Change records only through the calls below, and at once.
class CandidateReviewRecords {
public:
    using Map = std::unordered_map<std::string, CandidateReviewRuntimeEntry>;

    Map::const_iterator begin() const { return records_.begin(); }
    Map::const_iterator end() const { return records_.end(); }
    Map::const_iterator find(const std::string& key) const { return records_.find(key); }
    bool contains(const std::string& key) const { return records_.contains(key); }
    bool empty() const { return records_.empty(); }
    std::size_t size() const { return records_.size(); }

    CandidateReviewRuntimeEntry& operator[](const std::string& key);
    // The record to change, or nullptr.
    CandidateReviewRuntimeEntry* find_for_change(const std::string& key);
    bool erase(const std::string& key);
    template <typename Pred>
    std::size_t erase_if(Pred pred) {
        std::size_t erased = 0;
        for (auto it = records_.begin(); it != records_.end();) {
            if (pred(*it)) {
                changed(it->first);
                it = records_.erase(it);
                ++erased;
            } else {
                ++it;
            }
        }
        return erased;
    }
    void clear();

    // Grows with every change of a record under `prefix` (a key prefix made by
    // candidate_review_key_prefix); equal numbers mean no such change.
    std::uint64_t version(const std::string& prefix) const;

private:
    void changed(std::string_view key);

    Map records_;
    std::uint64_t changes_ = 0;
    std::uint64_t cleared_at_ = 0;
    std::unordered_map<std::string, std::uint64_t> changed_at_;  // by group part of the key
};

// The current review setup of one group.
struct CandidateReviewGeneration {
    std::string generation_key;
    std::string intent_hash;
    config::AiProviderConfig provider;
    std::string intent_text;
    std::string profile_id;
    std::optional<std::string> strictness;
    std::optional<std::string> review_preset_id;
};

}  // namespace state
