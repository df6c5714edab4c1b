// The runtime picture: one view per Telegram slot, the windows outside the
// workspace, the extension instances, the server status and the pending pairing.
// Everything is derived from one reading of the clock; nothing is stored.
#include "state/snapshot.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "kit/text.hpp"
#include "state/app_state.hpp"
#include "state/heartbeat_words.hpp"
#include "state/review_keys.hpp"

namespace state {
namespace {

using kit::json::Ordered;
using kit::json::Value;

// A finished window command stays shown for 60 seconds after its last update. A pending one is
// shown for as long as it is pending.
constexpr std::uint64_t kRecentCommandMs = 60'000;

// Gives 0 when the timestamp is later than now, instead of letting the unsigned subtraction wrap
// to a huge age.
std::uint64_t age(std::uint64_t at, std::uint64_t now) { return now > at ? now - at : 0; }

// Returns a pointer into the map, or null when the key is absent. The pointer is valid only while
// the map is not changed.
template <typename Map>
const typename Map::mapped_type* find_in(const Map& map, const typename Map::key_type& key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

// An explicit source kind decides. Without one, a URL that gives no monitor target counts as
// Telegram, and so does a target that maps to no source. Only groups that pass get a slot view.
bool is_telegram_group(const config::Group& g) {
    if (g.source) return g.source->kind == config::GroupSource::Kind::Telegram;
    auto target = config::monitor_target_for_url(g.url);
    if (!target) return true;
    auto kind = config::source_for_monitor_target(*target);
    return !kind || kind->kind == config::GroupSource::Kind::Telegram;
}

// The browser of the extension instance that last reported for the slot.
std::optional<config::Browser> live_browser(const RuntimeState& rt, std::uint8_t slot) {
    // Follows the slot to its instance id and then to the instance record. A missing link at
    // either step gives no browser.
    const std::string* instance = find_in(rt.slot_instances, slot);
    if (!instance) return std::nullopt;
    const ExtensionInstance* record = find_in(rt.extension_instances, *instance);
    return record ? record->browser : std::nullopt;
}

// Turns reason codes into words. For example, a broken reader with reason
// "dom_mutating_but_no_text" reads "Reader broken: dom mutating but no text."
std::string underscores_to_spaces(std::string text) {
    std::replace(text.begin(), text.end(), '_', ' ');
    return text;
}

// The one-line reading of the reader health that the extension reported.
std::optional<std::string> reader_message(const SourceDetail* detail) {
    // Gives nothing when the detail, the diagnostics object, readerHealth or a string readerState
    // is missing, or when the state is not one of the five handled here. A missing reason reads as
    // "unknown", so a broken reader then shows "Reader broken: unknown."
    if (!detail || !detail->diagnostics.value().is_object()) return std::nullopt;
    const Value& diagnostics = detail->diagnostics.value();
    auto health = diagnostics.find("readerHealth");
    if (health == diagnostics.end() || !health->is_object()) return std::nullopt;
    auto state_it = health->find("readerState");
    if (state_it == health->end() || !state_it->is_string()) return std::nullopt;
    const std::string& reader_state = state_it->get_ref<const std::string&>();
    auto reason_it = health->find("extractorFailureReason");
    const std::string reason =
        reason_it != health->end() && reason_it->is_string() ? reason_it->get<std::string>() : std::string("unknown");

    if (reader_state == "stale") return "Stale: no readable messages recently.";
    if (reader_state == "broken") {
        if (reason == "no_telegram_web") return "Reader broken: Telegram Web is not detected.";
        if (reason == "no_message_containers")
            return "Reader broken: Telegram DOM changed or no message containers found.";
        return "Reader broken: " + underscores_to_spaces(reason) + ".";
    }
    if (reader_state == "reading") return "Reading Telegram messages.";
    if (reader_state == "waiting") return "Telegram Web connected, waiting for messages.";
    if (reader_state == "degraded") {
        if (reason == "dom_mutating_but_no_text")
            return "Reader degraded: Telegram DOM is changing but no readable text is extracted.";
        if (reason == "containers_without_readable_text")
            return "Reader degraded: message containers found but no readable text.";
        return "Reader degraded: " + underscores_to_spaces(reason) + ".";
    }
    return std::nullopt;
}

// Pending commands show a progress text chosen by type, and any unlisted type counts as a filter
// save. Failed and expired commands show their own text. Any other status gets the success word
// only when the result is one the type expects. For example, stop_monitoring with
// "already_stopped" gives "Stopped", while an unexpected result gives "Command updated".
std::string control_label(const HelperCommand& c) {
    const std::string result = c.result.value_or("");
    const auto failed = [&] { return result == "window_not_found" ? "Window not found" : "Command failed"; };
    if (is_pending(c.status)) {
        if (c.type == "clear_feed") return "Clearing feed...";
        if (c.type == "focus_window") return "Focusing...";
        if (c.type == "stop_monitoring") return "Stopping...";
        if (c.type == "start_monitoring") return "Starting...";
        return "Saving filters...";
    }
    if (c.status == HelperCommandStatus::Failed) return failed();
    if (c.status == HelperCommandStatus::Expired) return "Command timed out";
    // acked
    bool done = false;
    std::string word;
    // The comma operator sets both the success flag and the word in one branch.
    if (c.type == "clear_feed") done = result == "cleared", word = "Feed cleared";
    else if (c.type == "focus_window") done = result == "focused", word = "Focused";
    else if (c.type == "stop_monitoring") done = result == "stopped" || result == "already_stopped", word = "Stopped";
    else if (c.type == "start_monitoring") done = result == "started", word = "Started";
    else done = result == "updated" || result == "saved", word = "Filters saved";
    return done ? word : "Command updated";
}

// These five command types are the only ones shown as a slot's window control.
bool is_window_control_kind(std::string_view type) {
    static constexpr std::array<std::string_view, 5> kKinds = {"start_monitoring", "stop_monitoring", "clear_feed",
                                                               "focus_window", "set_filter_profile"};
    return std::find(kKinds.begin(), kKinds.end(), type) != kKinds.end();
}

// The latest window-control command routed to slot `n`.
std::optional<SlotControl> slot_control(const AppState& s, std::uint8_t n,
                                        const std::optional<std::string>& monitor_target, std::uint64_t now) {
    std::optional<std::string> view_target;
    if (monitor_target) view_target = config::normalize_monitor_target(*monitor_target);
    const HelperCommand* shown = nullptr;
    // A command with a group id is routed to the first slot assigned to that group, and it counts
    // only if that slot is n. A command without one is matched on its normalized target. Among the
    // commands routed here, the one updated last is shown. Because of the >=, a tie goes to the
    // one later in the list.
    for (const auto& c : s.runtime.commands) {
        if (!is_window_control_kind(c.type)) continue;
        bool routed = false;
        if (c.group_id) {
            for (const auto& assign : s.config.slots) {
                if (assign.group_id == *c.group_id) {
                    routed = assign.slot == n;
                    break;
                }
            }
        } else {
            // Both targets must be present, so a group whose URL gives no target never matches a
            // command that has no group id.
            routed = c.target && view_target && *view_target == *c.target;
        }
        if (!routed) continue;
        if (!is_pending(c.status) && age(c.updated_at_ms, now) > kRecentCommandMs) continue;
        if (!shown || c.updated_at_ms >= shown->updated_at_ms) shown = &c;
    }
    if (!shown) return std::nullopt;
    SlotControl control;
    control.state = shown->status;
    control.command_id = shown->id;
    control.kind = shown->type;
    control.label = control_label(*shown);
    control.message = shown->message;
    control.updated_at_ms = shown->updated_at_ms;
    return control;
}

// Copies only the filter fields. The reported JSON parts are left at their defaults.
SourceDetail detail_from_profile(const config::AiFilterProfile& p) {
    SourceDetail d;
    d.keywords = p.keywords;
    d.negative_keywords = p.negative_keywords;
    d.match_mode = p.match_mode;
    d.price_min = p.price_min;
    d.price_max = p.price_max;
    d.lookback_ms = p.lookback_ms;
    return d;
}

// The filter shown for the slot: what the extension applies while the window
// reports, otherwise what the user asked for.
std::optional<SourceDetail> slot_source(const SourceDetail* reported, const config::AiFilterProfile* desired,
                                        bool fresh) {
    // There are four cases. With a report that is fresh, or no desired profile, the report is
    // returned unchanged. A stale report with a desired profile gives the desired filter carrying
    // the reported JSON parts. A desired profile alone gives its filter, and neither gives
    // nothing.
    if (reported && (fresh || !desired)) return *reported;
    if (reported && desired) {
        SourceDetail d = detail_from_profile(*desired);
        d.kestrill_bot = reported->kestrill_bot;
        d.metrics = reported->metrics;
        d.diagnostics = reported->diagnostics;
        d.recent_matches = reported->recent_matches;
        return d;
    }
    if (desired) return detail_from_profile(*desired);
    return std::nullopt;
}

// The slot's recent matches with their review marks: the reported value itself
// when nothing is marked, else the marked copy of the last picture while it is
// current (MarkedMatches), else a new one. `next` collects what this picture used.
kit::json::Frozen shown_matches(const AppState& s, std::uint8_t slot, const std::string& group_id,
                                bool review_enabled, const kit::json::Frozen& reported,
                                std::map<std::uint8_t, MarkedMatches>& next) {
    // Values that are not arrays are returned unchanged, as they hold no matches to mark.
    if (!reported.value().is_array()) return reported;
    // Nothing to mark: review off and no record of any group.
    if (!review_enabled && s.runtime.candidate_reviews.empty()) return reported;
    // The cached marks are reused only when four things are unchanged: the reported value is the
    // same frozen object, the group is the same, the review switch is the same, and the version of
    // this group's review records is the same.
    const std::uint64_t version = s.runtime.candidate_reviews.version(
        candidate_review_key_prefix(config::GroupSource::telegram(), group_id));
    if (auto last = s.runtime.marked_matches.find(slot); last != s.runtime.marked_matches.end()) {
        const MarkedMatches& m = last->second;
        if (m.reported.same_as(reported) && m.group_id == group_id && m.review_enabled == review_enabled &&
            m.review_version == version) {
            // Reused entries are copied into the next map, because only what lands there survives
            // the swap in snapshot().
            next.insert_or_assign(slot, m);
            return m.shown;
        }
    }
    // Shown starts as the reported value. It is replaced only when marking produced a changed
    // copy.
    MarkedMatches m{reported, group_id, review_enabled, version, reported};
    if (auto marked = s.marked_recent_matches(group_id, review_enabled, reported.value()))
        m.shown = kit::json::Frozen(std::move(*marked));
    kit::json::Frozen shown = m.shown;
    next.insert_or_assign(slot, std::move(m));
    return shown;
}

// Gives nothing for an unknown group or one that is not Telegram. A heartbeat counts as fresh
// within kFreshHeartbeatMs of now.
std::optional<SlotView> slot_view(const AppState& s, const config::SlotAssign& assign, std::uint64_t now,
                                  std::map<std::uint8_t, MarkedMatches>& marked) {
    const config::Group* group = s.config.find_group(assign.group_id);
    if (!group || !is_telegram_group(*group)) return std::nullopt;
    const RuntimeState& rt = s.runtime;
    const HeartbeatRecord* heartbeat = find_in(rt.heartbeats, assign.slot);
    const SlotLaunch* launch = find_in(rt.slot_launches, assign.slot);
    const SourceDetail* reported = find_in(rt.source_details, assign.slot);
    const bool fresh = heartbeat && age(heartbeat->at_ms, now) <= kFreshHeartbeatMs;

    SlotView v;
    v.slot = assign.slot;
    v.group_id = group->id;
    v.name = group->name;
    v.url = group->url;
    v.monitor_target = config::monitor_target_for_url(group->url);
    v.standby = assign.standby;

    // The order of these checks matters. Standby wins. A fresh report of a closed window gives
    // never_opened even after a launch. A fresh confirming heartbeat gives active. Any other fresh
    // heartbeat, or any launch, gives opened. For example, a launched window that has not reported
    // yet is opened.
    if (assign.standby) v.status = "standby";
    else if (fresh && heartbeat_reports_closed(heartbeat->status)) v.status = "never_opened";
    else if (fresh && heartbeat_confirms(heartbeat->status)) v.status = "active";
    else if (fresh || launch) v.status = "opened";
    else v.status = "never_opened";

    const std::optional<std::string> reader = reader_message(reported);
    if (v.status == "standby") {
        v.detail = "On standby \u2014 not counted against the window limit.";
    } else if (v.status == "never_opened") {
        v.detail = "Not opened yet. Use Open to launch its window.";
    } else if (v.status == "opened") {
        // When a fresh heartbeat does not confirm, the heartbeat's own message is shown, or else
        // its status. Otherwise the reader message is used, with a fixed text as the fallback.
        if (fresh && !heartbeat_confirms(heartbeat->status))
            v.detail = heartbeat->message ? *heartbeat->message : "Extension reports: " + heartbeat->status + ".";
        else
            v.detail = reader.value_or("Window opened \u2014 monitoring not confirmed until the extension reports in.");
    } else {
        // An active slot prefers the reader message, then the heartbeat message, then a fixed
        // text.
        v.detail = reader ? *reader : heartbeat && heartbeat->message ? *heartbeat->message : "Monitoring active.";
    }

    v.control = slot_control(s, assign.slot, v.monitor_target, now);

    std::optional<config::Browser> browser;
    // The live browser is asked for only while the window is opened or active. Otherwise the
    // group's configured browser is used, and Chrome when it has none.
    if (v.status == "opened" || v.status == "active") browser = live_browser(rt, assign.slot);
    v.browser = browser ? *browser : group->browser.value_or(config::Browser::Chrome);

    const config::AiFilterProfile* desired = find_in(s.config.ai_desired_profiles, group->id);
    v.source = slot_source(reported, desired, fresh);
    if (v.source) {
        auto review = s.config.ai_candidate_review_slots.find(group->id);
        const bool enabled = review != s.config.ai_candidate_review_slots.end() && review->second.enabled;
        // The shown matches carry review marks, based on whether the group's review switch is on.
        v.source->recent_matches = shown_matches(s, assign.slot, group->id, enabled, v.source->recent_matches, marked);
    }

    if (launch) v.last_opened_at = launch->launched_at_ms;
    if (heartbeat) v.last_heartbeat_at = heartbeat->at_ms;
    return v;
}

// Instances without a browser sort before every label.
std::string_view browser_display_label(const std::optional<config::Browser>& b) {
    return b ? config::browser_label(*b) : std::string_view{};
}

}  // namespace

// Builds every view from one clock reading. It then replaces the marks cache with only the entries
// this picture used, so entries for slots that are no longer shown are dropped.
RuntimeSnapshot AppState::snapshot() const {
    const std::uint64_t now = config::now_ms();
    RuntimeSnapshot snap;

    std::map<std::uint8_t, MarkedMatches> marked;
    for (const auto& assign : config.slots)
        if (auto view = slot_view(*this, assign, now, marked)) snap.slots.push_back(std::move(*view));
    runtime.marked_matches.swap(marked);
    // The views are sorted by slot number. The stable sort keeps the config order when two
    // assignments share a number.
    std::stable_sort(snap.slots.begin(), snap.slots.end(),
                     [](const SlotView& a, const SlotView& b) { return a.slot < b.slot; });

    snap.untracked.assign(runtime.untracked.begin(), runtime.untracked.end());

    for (const auto& [id, instance] : runtime.extension_instances) snap.extension_instances.push_back(instance);
    // Instances are ordered by source, then browser label, then instance id, so the list keeps the
    // same order between pictures.
    std::stable_sort(snap.extension_instances.begin(), snap.extension_instances.end(),
                     [](const ExtensionInstance& a, const ExtensionInstance& b) {
                         if (a.source != b.source) return a.source < b.source;
                         auto la = browser_display_label(a.browser), lb = browser_display_label(b.browser);
                         if (la != lb) return la < lb;
                         return a.instance_id < b.instance_id;
                     });

    snap.api_server = runtime.api_server;
    // A pairing is shown only while it is unapproved and younger than kPairingExpiryMs.
    if (const auto& p = runtime.pending_pairing; p && !p->approved && age(p->created_at_ms, now) <= kPairingExpiryMs)
        snap.pending_pairing = *p;

    // The limit is clamped into the one-byte field, so a configured limit of 300 shows as 255.
    snap.effective_limit = static_cast<std::uint8_t>(std::min<std::uint32_t>(config.active_limit(), 255));
    // This counts every assignment that is not on standby, including groups that get no view.
    snap.active_count = static_cast<std::uint64_t>(
        std::count_if(config.slots.begin(), config.slots.end(), [](const auto& s) { return !s.standby; }));
    snap.generated_at = now;
    return snap;
}

Ordered SlotControl::to_json() const {
    Ordered out = Ordered::object();
    out["state"] = std::string(helper_command_status_name(state));
    out["commandId"] = command_id;
    out["kind"] = kind;
    out["label"] = label;
    out["message"] = message ? Ordered(*message) : Ordered(nullptr);
    out["updatedAtMs"] = updated_at_ms;
    return out;
}

Ordered SlotView::to_json() const {
    Ordered out = Ordered::object();
    out["slot"] = slot;
    out["groupId"] = group_id;
    out["name"] = name;
    out["url"] = url;
    out["sourceKind"] = source_kind;
    out["monitorTarget"] = monitor_target ? Ordered(*monitor_target) : Ordered(nullptr);
    out["browser"] = std::string(config::browser_name(browser));
    out["status"] = status;
    out["detail"] = detail;
    out["standby"] = standby;
    out["lastOpenedAt"] = last_opened_at ? Ordered(*last_opened_at) : Ordered(nullptr);
    out["lastHeartbeatAt"] = last_heartbeat_at ? Ordered(*last_heartbeat_at) : Ordered(nullptr);
    out["source"] = source ? source->to_json() : Ordered(nullptr);
    out["control"] = control ? control->to_json() : Ordered(nullptr);
    return out;
}

Ordered RuntimeSnapshot::to_json() const {
    Ordered out = Ordered::object();
    Ordered slot_list = Ordered::array();
    for (const auto& v : slots) slot_list.push_back(v.to_json());
    Ordered untracked_list = Ordered::array();
    for (const auto& u : untracked) untracked_list.push_back(u.to_json());
    Ordered instance_list = Ordered::array();
    for (const auto& e : extension_instances) instance_list.push_back(e.to_json());
    out["slots"] = std::move(slot_list);
    out["untracked"] = std::move(untracked_list);
    out["extensionInstances"] = std::move(instance_list);
    out["apiServer"] = api_server.to_json();
    out["pendingPairing"] = pending_pairing ? pending_pairing->to_json() : Ordered(nullptr);
    out["effectiveLimit"] = effective_limit;
    out["activeCount"] = active_count;
    out["generatedAt"] = generated_at;
    return out;
}

namespace {

// Writes the snapshot text directly: the same text as dumping to_json(), but the
// reported JSON values (kept with sorted keys) are appended as the text they were
// frozen with instead of being converted and written again. A snapshot of 18
// busy slots is about half a megabyte and every report sends one, so this matters.
class SnapshotWriter {
public:
    // Callers append raw text here directly, such as brackets and null.
    std::string out;

    // Resets first_ so that the first key inside the object gets no comma.
    void open() { out += '{'; first_ = true; }
    // Sets first_ to false so that the key after a nested object gets its comma. For example,
    // "control" follows the "source" object.
    void close() { out += '}'; first_ = false; }
    void key(std::string_view name) {
        if (!first_) out += ',';
        first_ = false;
        out += '"';
        out += name;  // keys are plain ASCII names
        out += "\":";
    }
    // Any character outside that range, such as a non-ASCII letter or a control character, sends
    // the whole string through the JSON writer.
    void text(std::string_view v) {
        // Printable ASCII without quote or backslash is written as it is, as the
        // JSON writer would; anything else goes through the writer.
        const bool plain =
            std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
        if (!plain) {
            out += kit::json::dump(Value(std::string(v)));
            return;
        }
        out += '"';
        out += v;
        out += '"';
    }
    void optional_text(const std::optional<std::string>& v) {
        if (v) text(*v);
        else out += "null";
    }
    void number(std::uint64_t v) { out += std::to_string(v); }
    void optional_number(const std::optional<std::uint64_t>& v) {
        if (v) number(*v);
        else out += "null";
    }
    void boolean(bool v) { out += v ? "true" : "false"; }
    void json(const Ordered& v) { out += kit::json::dump(v); }
    // Frozen values are written as their stored text, without being parsed or dumped again.
    void json(const kit::json::Frozen& v) { out += v.text(); }
    void text_list(const std::vector<std::string>& items) {
        out += '[';
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) out += ',';
            text(items[i]);
        }
        out += ']';
    }
    // Starts the next element of an array.
    void element(bool first_in_array) {
        if (!first_in_array) out += ',';
    }

private:
    bool first_ = true;
};

// Writes the source detail in the key order of its JSON form.
void write_detail(SnapshotWriter& w, const SourceDetail& d) {
    w.open();
    w.key("keywords");
    w.text_list(d.keywords);
    w.key("negativeKeywords");
    w.text_list(d.negative_keywords);
    w.key("matchMode");
    w.text(d.match_mode);
    w.key("priceMin");
    w.text(d.price_min);
    w.key("priceMax");
    w.text(d.price_max);
    w.key("lookbackMs");
    w.optional_number(d.lookback_ms);
    w.key("kestrillBot");
    w.json(d.kestrill_bot);
    w.key("metrics");
    w.json(d.metrics);
    w.key("diagnostics");
    w.json(d.diagnostics);
    w.key("recentMatches");
    w.json(d.recent_matches);
    w.close();
}

// The keys follow the order of SlotView::to_json. The control is small and is dumped through its
// to_json.
void write_view(SnapshotWriter& w, const SlotView& v) {
    w.open();
    w.key("slot");
    w.number(v.slot);
    w.key("groupId");
    w.text(v.group_id);
    w.key("name");
    w.text(v.name);
    w.key("url");
    w.text(v.url);
    w.key("sourceKind");
    w.text(v.source_kind);
    w.key("monitorTarget");
    w.optional_text(v.monitor_target);
    w.key("browser");
    w.text(config::browser_name(v.browser));
    w.key("status");
    w.text(v.status);
    w.key("detail");
    w.text(v.detail);
    w.key("standby");
    w.boolean(v.standby);
    w.key("lastOpenedAt");
    w.optional_number(v.last_opened_at);
    w.key("lastHeartbeatAt");
    w.optional_number(v.last_heartbeat_at);
    w.key("source");
    if (v.source) write_detail(w, *v.source);
    else w.out += "null";
    w.key("control");
    if (v.control) w.json(v.control->to_json());
    else w.out += "null";
    w.close();
}

// Writes one extension instance. Its four reported JSON parts are appended as their frozen text.
void write_instance(SnapshotWriter& w, const ExtensionInstance& e) {
    w.open();
    w.key("instanceId");
    w.text(e.instance_id);
    w.key("source");
    w.text(e.source);
    w.key("browser");
    if (e.browser) w.text(config::browser_name(*e.browser));
    else w.out += "null";
    w.key("browserLabel");
    w.optional_text(e.browser_label);
    w.key("browserUserAgent");
    w.optional_text(e.browser_user_agent);
    w.key("lastSeenAtMs");
    w.number(e.last_seen_at_ms);
    w.key("kestrillBot");
    w.json(e.kestrill_bot);
    w.key("deliverySettings");
    w.json(e.delivery_settings);
    w.key("relay");
    w.json(e.relay);
    w.key("telegramConnection");
    w.json(e.telegram_connection);
    w.close();
}

}  // namespace

// The buffer is sized as 4096 bytes, plus 1024 per slot, plus each slot's frozen text lengths.
// This avoids repeated regrowth while appending. The top-level keys follow
// RuntimeSnapshot::to_json.
std::string RuntimeSnapshot::serialize() const {
    // Room for the frozen texts, which make up nearly all of a busy picture.
    std::size_t size = 4096;
    for (const auto& v : slots) {
        size += 1024;
        if (v.source)
            size += v.source->kestrill_bot.text().size() + v.source->metrics.text().size() +
                    v.source->diagnostics.text().size() + v.source->recent_matches.text().size();
    }
    SnapshotWriter w;
    w.out.reserve(size);
    w.open();
    w.key("slots");
    // The array brackets are written raw. After an empty array, first_ is still false from the key
    // before it, so the next key still gets its comma.
    w.out += '[';
    for (std::size_t i = 0; i < slots.size(); ++i) {
        w.element(i == 0);
        write_view(w, slots[i]);
    }
    w.out += ']';
    w.key("untracked");
    w.out += '[';
    for (std::size_t i = 0; i < untracked.size(); ++i) {
        w.element(i == 0);
        w.json(untracked[i].to_json());
    }
    w.out += ']';
    w.key("extensionInstances");
    w.out += '[';
    for (std::size_t i = 0; i < extension_instances.size(); ++i) {
        w.element(i == 0);
        write_instance(w, extension_instances[i]);
    }
    w.out += ']';
    w.key("apiServer");
    w.json(api_server.to_json());
    w.key("pendingPairing");
    if (pending_pairing) w.json(pending_pairing->to_json());
    else w.out += "null";
    w.key("effectiveLimit");
    w.number(effective_limit);
    w.key("activeCount");
    w.number(active_count);
    w.key("generatedAt");
    w.number(generated_at);
    w.close();
    return std::move(w.out);
}

}  // namespace state
