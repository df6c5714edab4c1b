// The helper-command queue: what the application asks the browser extension to
// do, from queueing (checks, the pending cap, de-duplication, supersession) over
// leased deliveries to the extension's results and pruning. Every method runs
// with the AppState lock held by its caller; nothing here blocks or emits.
#include "state/commands_queue.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "kit/text.hpp"
#include "platform/ids.hpp"
#include "state/app_state.hpp"
#include "state/filter_rules.hpp"
#include "state/heartbeat_words.hpp"
#include "state/queue_detail.hpp"

namespace state {
namespace {

using kit::json::Ordered;

// Byte limit for the whole trimmed value of a "set_keywords" or "set_negative_keywords" command. A
// 501-byte list is refused with "Terms list is too long.", while an empty list passes.
constexpr std::size_t kMaxTermsListBytes = 500;
// Byte limit for one trimmed "add_keyword" or "add_negative" term. Sizes count UTF-8 bytes, not
// characters, so 40 two-byte characters already reach the limit.
constexpr std::size_t kMaxTermBytes = 80;
// Byte limit for a "set_owner_token" value. Every other extension kind takes either an exact
// boolean word or no value at all.
constexpr std::size_t kMaxOwnerTokenBytes = 200;

// Kinds aimed at one monitored window. queue_command copies the slot's last heartbeat tab and
// window ids into the route of these kinds only.
constexpr std::array<std::string_view, 5> kWindowKinds = {"clear_feed", "focus_window", "stop_monitoring",
                                                          "start_monitoring", "set_filter_profile"};
// Kinds addressed to a whole extension instance rather than a window. kind_refusal refuses each of
// them when no instance id is given, and queue_instance_command accepts only these kinds.
constexpr std::array<std::string_view, 7> kExtensionKinds = {
    "set_relay_enabled",     "set_browser_notifications", "kestrill_bot_connect",   "kestrill_bot_refresh",
    "retry_failed_delivery", "clear_extension_dashboard", "set_owner_token"};
// Result words that finish a command as Acked. "accepted" is handled separately, and any word that
// is neither in this list nor "accepted" marks the command Failed.
constexpr std::array<std::string_view, 11> kAckedWords = {"saved",   "opened",    "started",   "stopped",
                                                          "cleared", "focused",   "updated",   "retried",
                                                          "connected", "refreshed", "already_stopped"};

// Exact, case-sensitive linear search through one of the short kind or word lists above.
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// Milliseconds from `at` to `now`, floored at zero. A stamp later than now reads as age 0 instead
// of wrapping to a huge age: at 1,000 and now 900 gives 0, so nothing expires early when the clock
// steps back.
std::uint64_t age(std::uint64_t at, std::uint64_t now) { return now > at ? now - at : 0; }

// Adds without wrapping: a sum past the uint64 maximum yields that maximum, so a lease end
// computed near the top of the range never lands before now.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Makes the text valid UTF-8 before trimming, so the later byte-size checks and comparisons see
// well-formed text.
std::string trimmed(std::string_view text) { return kit::text::trim(kit::text::to_valid_utf8(text)); }

bool is_finished(HelperCommandStatus s) { return !is_pending(s); }

// Reduces a poller's or reporter's source text to its kind; nullopt when the text names no known
// source.
std::optional<config::GroupSource::Kind> source_kind_of_text(std::string_view source) {
    auto kind = config::GroupSource::from_source_text(source);
    if (!kind) return std::nullopt;
    return kind->kind;
}

// The source kind that a monitor target belongs to; nullopt when the target maps to no source.
std::optional<config::GroupSource::Kind> source_kind_of_target(std::string_view target) {
    auto kind = config::source_for_monitor_target(target);
    if (!kind) return std::nullopt;
    return kind->kind;
}

// The first slot assignment showing the group, or nullptr when the group is not in the workspace.
// Callers use it both as a membership test and to find the group's slot number.
const config::SlotAssign* slot_showing(const config::Config& cfg, std::string_view group_id) {
    for (const auto& s : cfg.slots)
        if (s.group_id == group_id) return &s;
    return nullptr;
}

// The kind's routing and value rules; the sentence of the first one broken.
std::optional<std::string> kind_refusal(std::string_view kind, const std::string& value, const CommandRoute& route) {
    // Window kinds only need a target; their value is not checked here, so any text passes.
    if (kind == "start_monitoring" || kind == "stop_monitoring" || kind == "focus_window" || kind == "clear_feed") {
        if (!route.target) return "Target group is required.";
        return std::nullopt;
    }
    // validate_filter_profile_value checks the profile text, and its error sentence is answered
    // unchanged.
    if (kind == "set_filter_profile") {
        if (!route.target) return "Target group is required.";
        if (auto valid = validate_filter_profile_value(value); !valid) return valid.error();
        return std::nullopt;
    }
    // Whole term lists need no target here. An empty list passes and still replaces the slot's
    // list in queue_command_for_route.
    if (kind == "set_keywords" || kind == "set_negative_keywords") {
        if (value.size() > kMaxTermsListBytes) return "Terms list is too long.";
        return std::nullopt;
    }
    if (kind == "add_keyword" || kind == "add_negative") {
        if (value.empty()) return "Term is required.";
        if (value.size() > kMaxTermBytes) return "Term is too long.";
        return std::nullopt;
    }
    // The instance is checked before the value, so an extension command without an instance is
    // refused whatever its value.
    if (one_of(kExtensionKinds, kind)) {
        if (!route.instance_id) return "Extension instance is required.";
        if (kind == "set_relay_enabled" || kind == "set_browser_notifications") {
            // The test is exact on the already trimmed value, so "True" or "1" is refused.
            if (value != "true" && value != "false") return "Value must be true or false.";
        } else if (kind == "set_owner_token") {
            if (value.size() > kMaxOwnerTokenBytes) return "Legacy owner-code command is too long.";
        } else if (!value.empty()) {
            return "This command does not take a value.";
        }
        return std::nullopt;
    }
    // Any kind not named above, including an empty one, ends here.
    return "Unknown command.";
}

// Counts only pending commands; finished ones still kept in the list do not use up the pending
// cap.
std::size_t pending_count(const std::vector<HelperCommand>& commands) {
    return static_cast<std::size_t>(
        std::count_if(commands.begin(), commands.end(), [](const HelperCommand& c) { return is_pending(c.status); }));
}

// Whether a poller or reporter with this instance and browser may take the command.
bool route_fits(const HelperCommand& c, const std::optional<std::string>& instance_id,
                std::optional<config::Browser> browser) {
    // An instance pin takes priority over a browser pin. A command pinned to instance A fits only
    // a poller or reporter that gives A; one with no usable instance id never fits, whatever its
    // browser.
    if (c.instance_id) return instance_id == c.instance_id;
    // An unpinned poller (nullopt browser) does not fit a browser-pinned command.
    if (c.target_browser) return browser == c.target_browser;
    // Unpinned commands fit anyone here; each caller checks the source kind separately.
    return true;
}

}  // namespace

// Rebuilds a command's route in CommandRoute field order, so the route can be compared with a new
// route for de-duplication and supersession.
CommandRoute route_of(const HelperCommand& c) {
    return CommandRoute{c.group_id, c.target, c.instance_id, c.target_browser, c.tab_id, c.window_id};
}

// The JSON text carried as a "set_filter_profile" value. An absent lookback is written as null, so
// the "lookbackMs" key is always present.
std::string filter_profile_command_value(const config::AiFilterProfile& p) {
    kit::json::Value v = kit::json::Value::object();
    v["keywords"] = p.keywords;
    v["negativeKeywords"] = p.negative_keywords;
    v["matchMode"] = p.match_mode;
    v["priceMin"] = p.price_min;
    v["priceMax"] = p.price_max;
    v["lookbackMs"] = p.lookback_ms ? kit::json::Value(*p.lookback_ms) : kit::json::Value(nullptr);
    return kit::json::dump(v);
}

bool is_window_command_kind(std::string_view kind) { return one_of(kWindowKinds, kind); }
bool is_extension_command_kind(std::string_view kind) { return one_of(kExtensionKinds, kind); }

// Absent optional fields are left out rather than written as null; the browser and the status are
// written as their names.
Ordered to_json(const HelperCommand& c) {
    Ordered out = Ordered::object();
    out["id"] = c.id;
    out["type"] = c.type;
    out["value"] = c.value;
    if (c.group_id) out["groupId"] = *c.group_id;
    if (c.target) out["target"] = *c.target;
    if (c.instance_id) out["instanceId"] = *c.instance_id;
    if (c.target_browser) out["targetBrowser"] = std::string(config::browser_name(*c.target_browser));
    if (c.tab_id) out["tabId"] = *c.tab_id;
    if (c.window_id) out["windowId"] = *c.window_id;
    out["status"] = std::string(helper_command_status_name(c.status));
    out["createdAtMs"] = c.created_at_ms;
    out["updatedAtMs"] = c.updated_at_ms;
    out["attempts"] = c.attempts;
    if (c.lease_until_ms) out["leaseUntilMs"] = *c.lease_until_ms;
    if (c.result) out["result"] = *c.result;
    if (c.message) out["message"] = *c.message;
    return out;
}

// Keeps the queue's order (oldest first) and passes each command's object through
// kit::json::to_sorted.
kit::json::Value commands_to_api_json(const std::vector<HelperCommand>& commands) {
    kit::json::Value list = kit::json::Value::array();
    for (const auto& c : commands) list.push_back(kit::json::to_sorted(to_json(c)));
    return list;
}

// ---- queueing ---------------------------------------------------------------------------

std::expected<std::string, std::string> AppState::queue_command(std::string_view kind, std::string_view value,
                                                                const std::optional<std::string>& target) {
    CommandRoute route;
    // An absent or blank target leaves the route without one; window kinds are then refused inside
    // queue_command_for_route.
    const std::string given = target ? trimmed(*target) : std::string();
    if (!given.empty()) {
        std::optional<std::string> normalized = config::normalize_monitor_target(given);
        if (!normalized) return std::unexpected(std::string("Target group is invalid."));
        // When a slot shows the target, the command is pinned to the group's configured browser
        // and to the instance that last reported for the slot.
        if (std::optional<std::uint8_t> slot = slot_for_target(*normalized)) {
            const config::SlotAssign* assign = config.find_slot(*slot);
            // When find_slot returns no assignment, the browser is asked for an empty group id.
            route.target_browser = config.browser_for_group(assign ? assign->group_id : std::string());
            if (auto bound = runtime.slot_instances.find(*slot); bound != runtime.slot_instances.end())
                route.instance_id = bound->second;
            // Without a heartbeat for the slot, the tab and window ids stay empty.
            if (is_window_command_kind(kind)) {
                if (auto h = runtime.heartbeats.find(*slot); h != runtime.heartbeats.end()) {
                    route.tab_id = h->second.tab_id;
                    route.window_id = h->second.window_id;
                }
            }
        }
        // The normalised target is kept even when no slot shows it; such a command is then routed
        // only by the source kind of its target.
        route.target = std::move(normalized);
    }
    return queue_command_for_route(kind, value, std::move(route));
}

std::expected<std::string, std::string> AppState::queue_instance_command(std::string_view instance_id,
                                                                         std::string_view kind,
                                                                         std::string_view value) {
    // The id must be usable and must belong to an instance that has already reported.
    std::optional<std::string> id = usable_instance_id(instance_id);
    if (!id) return std::unexpected(std::string("Extension instance is invalid."));
    auto instance = runtime.extension_instances.find(*id);
    if (instance == runtime.extension_instances.end())
        return std::unexpected(std::string("Extension instance is unknown."));
    if (!is_extension_command_kind(kind)) return std::unexpected(std::string("Unknown extension command."));
    CommandRoute route;
    route.instance_id = *id;
    // Pinned to both the instance and its recorded browser; route_fits checks the instance first.
    route.target_browser = instance->second.browser;
    // The kind's rules are checked here on the trimmed value, and again in
    // queue_command_for_route.
    if (auto refusal = kind_refusal(kind, trimmed(value), route)) return std::unexpected(std::move(*refusal));
    return queue_command_for_route(kind, value, std::move(route));
}

std::expected<std::optional<PreparedHelperCommand>, std::string> AppState::prepare_group_filter_profile_command(
    std::string_view group_id, std::string_view profile) {
    // Checks run in this order: the profile, group membership in the workspace, the group's
    // existence, then its monitor target. The first failure answers its sentence.
    if (auto valid = validate_filter_profile_value(profile); !valid) return std::unexpected(valid.error());
    const std::string id = trimmed(group_id);
    const config::SlotAssign* assign = slot_showing(config, id);
    if (!assign) return std::unexpected(std::string("Selected group is not in the workspace."));
    const config::Group* group = config.find_group(id);
    if (!group) return std::unexpected(std::string("Selected group was not found."));
    std::optional<std::string> target = config::monitor_target_for_url(group->url);
    if (!target) return std::unexpected(std::string("Selected group has no valid monitor target."));

    // Only a window that confirms it is being read right now receives the profile.
    if (assign->standby) return std::optional<PreparedHelperCommand>();
    auto h = runtime.heartbeats.find(assign->slot);
    if (h == runtime.heartbeats.end()) return std::optional<PreparedHelperCommand>();
    const HeartbeatRecord& heartbeat = h->second;
    // A heartbeat older than kFreshHeartbeatMs, one that reports the window closed, or one that
    // does not confirm it means no live window.
    if (age(heartbeat.at_ms, config::now_ms()) > kFreshHeartbeatMs || heartbeat_reports_closed(heartbeat.status) ||
        !heartbeat_confirms(heartbeat.status))
        return std::optional<PreparedHelperCommand>();

    PreparedHelperCommand prepared;
    prepared.value = trimmed(profile);
    prepared.group_id = id;
    prepared.target = std::move(*target);
    if (auto bound = runtime.slot_instances.find(assign->slot); bound != runtime.slot_instances.end())
        prepared.instance_id = bound->second;
    // The browser of the live extension instance is preferred; the group's configured browser is
    // the fallback.
    prepared.target_browser = live_slot_browser(assign->slot);
    if (!prepared.target_browser) prepared.target_browser = config.browser_for_group(id);
    prepared.tab_id = heartbeat.tab_id;
    prepared.window_id = heartbeat.window_id;
    return std::optional<PreparedHelperCommand>(std::move(prepared));
}

std::expected<void, std::string> AppState::ensure_command_capacity_for(std::size_t count) {
    // Pruning first means expired and long-finished commands do not count against the cap.
    prune_commands(config::now_ms());
    // The cap counts the commands about to be added: with one place left, a count of 1 passes and
    // a count of 2 is refused.
    if (pending_count(runtime.commands) + count > kMaxPendingCommands)
        return std::unexpected(std::string(kQueueFullMessage));
    return {};
}

std::expected<std::string, std::string> AppState::queue_prepared_command(const PreparedHelperCommand& p) {
    return queue_command_for_route(p.type, p.value,
                                   CommandRoute{p.group_id, p.target, p.instance_id, p.target_browser, p.tab_id,
                                                p.window_id});
}

std::expected<std::string, std::string> AppState::queue_command_for_route(std::string_view kind_in,
                                                                          std::string_view value_in,
                                                                          CommandRoute route) {
    const std::string kind(kind_in);
    // The value is trimmed and made valid before any check, so stored and compared values never
    // carry edge whitespace.
    std::string value = trimmed(value_in);

    // A blank target is dropped; any other target is normalised again, and a target that fails to
    // normalise is refused.
    if (route.target) {
        const std::string given = trimmed(*route.target);
        if (given.empty()) {
            route.target.reset();
        } else {
            route.target = config::normalize_monitor_target(given);
            if (!route.target) return std::unexpected(std::string("Target group is invalid."));
        }
    }
    // A named group must be shown by some slot; a blank group id is simply dropped.
    if (route.group_id) {
        const std::string given = trimmed(*route.group_id);
        if (given.empty()) {
            route.group_id.reset();
        } else {
            if (!slot_showing(config, given)) return std::unexpected(std::string("Selected group is not in the workspace."));
            route.group_id = given;
        }
    }
    // An unusable instance id becomes no instance, so an extension kind is then refused with
    // "Extension instance is required."
    if (route.instance_id) route.instance_id = usable_instance_id(*route.instance_id);

    // Every check runs before pruning or any change to the queue, so a refused command leaves the
    // queue untouched.
    if (auto refusal = kind_refusal(kind, value, route)) return std::unexpected(std::move(*refusal));

    const std::uint64_t now = config::now_ms();
    prune_commands(now);
    // The test uses >= because one command is about to be added.
    if (pending_count(runtime.commands) >= kMaxPendingCommands) return std::unexpected(std::string(kQueueFullMessage));

    // The same change on its way already: keep that one.
    const std::string folded = kit::text::unicode_lower(value);
    for (const auto& c : runtime.commands) {
        if (is_pending(c.status) && c.type == kind && route_of(c) == route && kit::text::unicode_lower(c.value) == folded)
            return c.id;
    }
    // A newer whole list or profile replaces the ones not yet carried out.
    if (kind == "set_keywords" || kind == "set_negative_keywords" || kind == "set_filter_profile") {
        std::erase_if(runtime.commands, [&](const HelperCommand& c) {
            return is_pending(c.status) && c.type == kind && route_of(c) == route;
        });
    }

    HelperCommand command;
    // Every new command starts Queued with its created and updated times both set to now, until a
    // poller claims it.
    command.id = platform::new_id("cmd_");
    command.type = kind;
    command.value = std::move(value);
    command.group_id = std::move(route.group_id);
    command.target = std::move(route.target);
    command.instance_id = std::move(route.instance_id);
    command.target_browser = route.target_browser;
    command.tab_id = route.tab_id;
    command.window_id = route.window_id;
    command.status = HelperCommandStatus::Queued;
    command.created_at_ms = now;
    command.updated_at_ms = now;
    runtime.commands.push_back(std::move(command));
    // `queued` refers to the last element; nothing below adds commands, so it stays valid. The id
    // is copied so it can be answered after the slot changes.
    const HelperCommand& queued = runtime.commands.back();
    std::string id = queued.id;

    // The slot shows at once what the command is about to change.
    std::optional<std::uint8_t> slot;
    if (queued.group_id)
        if (const config::SlotAssign* assign = slot_showing(config, *queued.group_id)) slot = assign->slot;
    if (!slot && queued.target) slot = slot_for_target(*queued.target);

    // "clear_feed" clears the group's review records and queued jobs, empties the slot's recent
    // matches and resets its match counters. Metrics that are not an object are left untouched.
    if (kind == "clear_feed" && slot) {
        if (const config::SlotAssign* assign = config.find_slot(*slot)) {
            const std::string group_id = assign->group_id;
            clear_candidate_reviews_for_group(group_id);
        }
        if (auto d = runtime.source_details.find(*slot); d != runtime.source_details.end()) {
            d->second.recent_matches = kit::json::Value::array();
            if (d->second.metrics.value().is_object()) {
                kit::json::Value metrics = d->second.metrics.value();
                metrics["matchCount"] = 0;
                metrics["lastMatchAt"] = nullptr;
                d->second.metrics = std::move(metrics);
            }
        }
    } else if (kind == "set_keywords" || kind == "set_negative_keywords") {
        // Term lists follow only the target's slot, not the group id. operator[] creates a detail
        // entry for a slot that had none.
        const HelperCommand& c = runtime.commands.back();
        if (c.target) {
            if (std::optional<std::uint8_t> target_slot = slot_for_target(*c.target)) {
                SourceDetail& d = runtime.source_details[*target_slot];
                std::vector<std::string> terms = term_list_from_text(c.value);
                if (kind == "set_keywords") d.keywords = std::move(terms);
                else d.negative_keywords = std::move(terms);
            }
        }
    } else if (kind == "set_filter_profile" && slot) {
        // A value that does not parse leaves the slot's detail unchanged, but the command stays
        // queued.
        if (auto profile = kit::json::parse_lenient(runtime.commands.back().value))
            detail::apply_profile(runtime.source_details[*slot], *profile);
    }
    return id;
}

// ---- delivery ------------------------------------------------------------------------

std::vector<HelperCommand> AppState::claim_commands_for_route(std::string_view source,
                                                              const std::optional<std::string>& instance_id,
                                                              std::optional<config::Browser> browser,
                                                              std::size_t limit) {
    std::vector<HelperCommand> claimed;
    // An unknown source or "Other" gets nothing, and nothing is pruned for it.
    const std::optional<config::GroupSource::Kind> poller_kind = source_kind_of_text(source);
    if (!poller_kind || *poller_kind == config::GroupSource::Kind::Other) return claimed;
    // An unusable poller instance id counts as no instance, so instance-pinned commands do not
    // fit.
    const std::optional<std::string> poller_instance = instance_id ? usable_instance_id(*instance_id) : std::nullopt;

    const std::uint64_t now = config::now_ms();
    prune_commands(now);
    // Every command claimed in this call shares the same lease end.
    const std::uint64_t lease_end = saturating_add(now, kCommandLeaseMs);

    for (auto& c : runtime.commands) {
        // Commands are scanned oldest first; a limit of 0 returns an empty list.
        if (claimed.size() >= limit) break;
        if (!route_fits(c, poller_instance, browser)) continue;
        // A targeted command goes only to a poller of the same source kind as its target;
        // untargeted commands fit any kind.
        if (c.target && source_kind_of_target(*c.target) != poller_kind) continue;
        // A Sent command is taken again only after its lease has ended and while its attempts are
        // below kMaxCommandDeliveries. At the maximum it waits for prune_commands to expire it.
        if (c.status == HelperCommandStatus::Sent) {
            const bool leased = c.lease_until_ms && now < *c.lease_until_ms;
            if (leased || c.attempts >= kMaxCommandDeliveries) continue;
        } else if (c.status != HelperCommandStatus::Queued) {
            continue;
        }
        c.status = HelperCommandStatus::Sent;
        c.updated_at_ms = now;
        // The attempt count stops at the uint8_t maximum instead of wrapping to 0.
        if (c.attempts < std::numeric_limits<std::uint8_t>::max()) ++c.attempts;
        c.lease_until_ms = lease_end;
        // A redelivered command drops the result of any earlier delivery.
        c.result.reset();
        c.message.reset();
        // The copy is taken after the claim, so the poller sees the Sent status and the new lease.
        claimed.push_back(c);
    }
    return claimed;
}

bool AppState::record_command_result_for_source(std::string_view source, std::string_view command_id,
                                                const std::optional<std::string>& target, std::string_view result,
                                                const std::optional<std::string>& message,
                                                const std::optional<std::string>& instance_id,
                                                std::optional<config::Browser> browser) {
    // Reports from an unknown source or from "Other" change nothing.
    const std::optional<config::GroupSource::Kind> reporter_kind = source_kind_of_text(source);
    if (!reporter_kind || *reporter_kind == config::GroupSource::Kind::Other) return false;

    // A named target must be a target of the reporter's own source kind.
    std::optional<std::string> reported_target;
    // A blank reported target is ignored; a non-blank one is lowercased in ASCII and later
    // compared with the stored target exactly.
    if (target) {
        const std::string given = trimmed(*target);
        if (!given.empty()) {
            if (source_kind_of_target(given) != reporter_kind) return false;
            reported_target = kit::text::ascii_lower(given);
        }
    }

    const std::string id = trimmed(command_id);
    // The first command with this id decides the source-kind check; a target whose kind is unknown
    // does not cause a refusal.
    auto first = std::find_if(runtime.commands.begin(), runtime.commands.end(),
                              [&](const HelperCommand& c) { return c.id == id; });
    if (first == runtime.commands.end()) return false;
    if (first->target) {
        const auto kind = source_kind_of_target(*first->target);
        if (kind && kind != reporter_kind) return false;
    }

    const std::optional<std::string> reporter_instance = instance_id ? usable_instance_id(*instance_id) : std::nullopt;
    // The chosen command must also fit the reporter's route, so a reporter without an instance
    // cannot answer for an instance-pinned command.
    auto chosen = std::find_if(runtime.commands.begin(), runtime.commands.end(), [&](const HelperCommand& c) {
        if (c.id != id) return false;
        if (reported_target && c.target && *c.target != *reported_target) return false;
        return route_fits(c, reporter_instance, browser);
    });
    if (chosen == runtime.commands.end()) return false;

    // The result is recorded whatever the command's current status, including Expired or already
    // finished; the lease is cleared in every case.
    HelperCommand& c = *chosen;
    c.updated_at_ms = config::now_ms();
    c.lease_until_ms.reset();
    // The stored result is made valid UTF-8, but the status mapping below compares the raw result
    // word.
    c.result = kit::text::to_valid_utf8(result);
    c.message = message;
    if (one_of(kAckedWords, result)) c.status = HelperCommandStatus::Acked;
    else if (result == "accepted")
        c.status = c.type == "start_monitoring" || c.type == "stop_monitoring" ? HelperCommandStatus::Accepted
                                                                                : HelperCommandStatus::Acked;
    else c.status = HelperCommandStatus::Failed;
    return true;
}

void AppState::prune_commands(std::uint64_t now) {
    // An ignore entry ends once now reaches its end time, exactly at that time included.
    std::erase_if(runtime.ignored_targets, [&](const auto& entry) { return now >= entry.second; });
    for (auto& c : runtime.commands) {
        // A command still inside its last lease is left alone, so its extension can still report.
        if (c.status == HelperCommandStatus::Sent && c.attempts >= kMaxCommandDeliveries &&
            (!c.lease_until_ms || now >= *c.lease_until_ms)) {
            c.status = HelperCommandStatus::Expired;
            c.updated_at_ms = now;
            c.lease_until_ms.reset();
            c.result = "expired";
            c.message = std::string(kLeaseExpiredMessage);
        } else if (c.status == HelperCommandStatus::Accepted && age(c.updated_at_ms, now) > kAcceptedExpiryMs) {
            c.status = HelperCommandStatus::Expired;
            c.updated_at_ms = now;
            c.result = "expired";
            c.message = std::string(kAcceptedExpiredMessage);
        }
    }
    // Expiry stamps updated_at with now, so an expired command stays visible for kFinishedKeptMs
    // before this step removes it.
    std::erase_if(runtime.commands, [&](const HelperCommand& c) {
        return is_finished(c.status) && age(c.updated_at_ms, now) > kFinishedKeptMs;
    });
}

}  // namespace state
