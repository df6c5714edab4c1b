/*
 * Turns the runtime records into ordered JSON objects, maps the status enums to their words, and
 * keeps the change counters of the candidate review records. The to_json methods write absent
 * optionals as null instead of leaving the key out. Every change made through the review record
 * calls stamps the key's group part with a new number from one shared counter. clear() stamps
 * cleared_at_ instead, and version() returns the larger of the two, so a clear raises the version
 * of every prefix at once.
 */
#include "state/records.hpp"

#include <algorithm>

namespace state {
namespace {

using kit::json::Ordered;

// These helpers write null for an absent value, so each object carries the same keys whether or
// not a value was set.
Ordered optional_text(const std::optional<std::string>& v) { return v ? Ordered(*v) : Ordered(nullptr); }
Ordered optional_number(const std::optional<std::uint64_t>& v) { return v ? Ordered(*v) : Ordered(nullptr); }
Ordered text_list(const std::vector<std::string>& items) {
    Ordered out = Ordered::array();
    for (const auto& s : items) out.push_back(s);
    return out;
}

}  // namespace

Ordered ApiServerStatus::to_json() const {
    Ordered out = Ordered::object();
    out["running"] = running;
    out["port"] = port;
    out["error"] = optional_text(error);
    return out;
}

Ordered PendingPairing::to_json() const {
    Ordered out = Ordered::object();
    out["id"] = id;
    out["name"] = name;
    out["origin"] = origin;
    out["createdAtMs"] = created_at_ms;
    out["approved"] = approved;
    return out;
}

Ordered UntrackedHeartbeat::to_json() const {
    Ordered out = Ordered::object();
    out["atMs"] = at_ms;
    out["groupUrl"] = group_url;
    out["groupName"] = optional_text(group_name);
    out["source"] = source;
    out["status"] = status;
    out["message"] = optional_text(message);
    return out;
}

Ordered ExtensionInstance::to_json() const {
    Ordered out = Ordered::object();
    out["instanceId"] = instance_id;
    out["source"] = source;
    out["browser"] = browser ? Ordered(std::string(config::browser_name(*browser))) : Ordered(nullptr);
    out["browserLabel"] = optional_text(browser_label);
    out["browserUserAgent"] = optional_text(browser_user_agent);
    out["lastSeenAtMs"] = last_seen_at_ms;
    out["kestrillBot"] = kit::json::to_ordered(kestrill_bot.value());
    out["deliverySettings"] = kit::json::to_ordered(delivery_settings.value());
    out["relay"] = kit::json::to_ordered(relay.value());
    out["telegramConnection"] = kit::json::to_ordered(telegram_connection.value());
    return out;
}

Ordered SourceDetail::to_json() const {
    Ordered out = Ordered::object();
    out["keywords"] = text_list(keywords);
    out["negativeKeywords"] = text_list(negative_keywords);
    out["matchMode"] = match_mode;
    out["priceMin"] = price_min;
    out["priceMax"] = price_max;
    out["lookbackMs"] = optional_number(lookback_ms);
    out["kestrillBot"] = kit::json::to_ordered(kestrill_bot.value());
    out["metrics"] = kit::json::to_ordered(metrics.value());
    out["diagnostics"] = kit::json::to_ordered(diagnostics.value());
    out["recentMatches"] = kit::json::to_ordered(recent_matches.value());
    return out;
}

// The change is counted before the lookup, so a plain read through operator[], or the default
// record it inserts, still raises the group's version; use find() for reads.
CandidateReviewRuntimeEntry& CandidateReviewRecords::operator[](const std::string& key) {
    changed(key);
    return records_[key];
}

// Only an existing key counts as a change; a missing key leaves the counters as they were.
CandidateReviewRuntimeEntry* CandidateReviewRecords::find_for_change(const std::string& key) {
    auto it = records_.find(key);
    if (it == records_.end()) return nullptr;
    changed(key);
    return &it->second;
}

// When nothing was removed it returns false and counts no change.
bool CandidateReviewRecords::erase(const std::string& key) {
    if (records_.erase(key) == 0) return false;
    changed(key);
    return true;
}

// Dropping the per-group stamps is correct only because cleared_at_ takes a number above all of
// them, so version() of any prefix after this is greater than anything it returned before.
void CandidateReviewRecords::clear() {
    records_.clear();
    changed_at_.clear();
    cleared_at_ = ++changes_;
}

// Example: key "tg:g1:id:42" has its first ':' at 2 and its second at 5, so the group part is
// "tg:g1:" (6 bytes). A key with fewer than two ':' is stamped as a whole.
void CandidateReviewRecords::changed(std::string_view key) {
    // "source:group:rest": a group's lookups all share "source:group:".
    std::size_t end = key.find(':');
    if (end != std::string_view::npos) end = key.find(':', end + 1);
    const std::string_view group_part = end == std::string_view::npos ? key : key.substr(0, end + 1);
    // Because the counter only grows, each group's stamp is always the newest number given to it.
    changed_at_.insert_or_assign(std::string(group_part), ++changes_);
}

// The prefix must equal a group part exactly, including the trailing ':'. A group never stamped
// reads cleared_at_, which is 0 before any clear.
std::uint64_t CandidateReviewRecords::version(const std::string& prefix) const {
    auto it = changed_at_.find(prefix);
    return it == changed_at_.end() ? cleared_at_ : std::max(it->second, cleared_at_);
}

std::string_view helper_command_status_name(HelperCommandStatus s) {
    switch (s) {
        case HelperCommandStatus::Queued: return "queued";
        case HelperCommandStatus::Sent: return "sent";
        case HelperCommandStatus::Accepted: return "accepted";
        case HelperCommandStatus::Acked: return "acked";
        case HelperCommandStatus::Failed: return "failed";
        case HelperCommandStatus::Expired: return "expired";
    }
    // Reached only for a value outside the listed enumerators.
    return "queued";
}

std::string_view candidate_review_status_name(CandidateReviewStatus s) {
    switch (s) {
        case CandidateReviewStatus::Unscored: return "unscored";
        case CandidateReviewStatus::Queued: return "queued";
        case CandidateReviewStatus::Reviewing: return "reviewing";
        case CandidateReviewStatus::Reviewed: return "reviewed";
        case CandidateReviewStatus::Failed: return "failed";
    }
    return "unscored";
}

}  // namespace state
