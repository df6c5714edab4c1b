// JSON forms of the settings record: the strict reader (all or nothing) and the
// writers of the file form and the compact form, which share one value tree.
#include <algorithm>
#include <initializer_list>
#include <utility>

#include "config/config.hpp"
#include "kit/text.hpp"

namespace config {
namespace {

using kit::json::Ordered;

// Internal to this file: unwinds a read to its entry point, which turns it into
// an error value. Nothing of a failed read is kept.
struct ReadError {
    // The whole error text that Config::parse or run_reader returns unchanged; callers of fail
    // build the full message, because no position is added to it later.
    std::string message;
};

// Readers report failure only by throwing this, so a record that is half read is dropped as the
// stack unwinds. The catch blocks in Config::parse and run_reader turn it into std::unexpected.
[[noreturn]] void fail(std::string message) { throw ReadError{std::move(message)}; }

// Names the offending value for error messages. Strings go through dump, so they appear quoted and
// escaped. Sequences and maps are named only by their kind, which keeps messages short for large
// values.
std::string kind_of(const Ordered& v) {
    switch (v.type()) {
        case Ordered::value_t::null: return "null";
        case Ordered::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Ordered::value_t::string: return "string " + kit::json::dump(v);
        case Ordered::value_t::number_integer:
        case Ordered::value_t::number_unsigned: return "integer `" + kit::json::dump(v) + "`";
        case Ordered::value_t::number_float: return "floating point `" + kit::json::dump(v) + "`";
        case Ordered::value_t::array: return "sequence";
        case Ordered::value_t::object: return "map";
        default: return "value";
    }
}

// For example, the number 5 where a string is expected gives "invalid type: integer `5`, expected
// a string".
[[noreturn]] void wrong_type(const Ordered& v, std::string_view expected) {
    fail("invalid type: " + kind_of(v) + ", expected " + std::string(expected));
}


// Where the reader stands in the document, as a JSON Pointer, so that objects
// read as records can be checked for repeated keys. Pointers are only built
// when the document has a repeated key somewhere.
class Path {
public:
    // Tracking is on only when a document is given and it reported at least one repeated key.
    // run_reader passes nullptr, so it never tracks. Without tracking, pointer_ stays empty and
    // doc_ is never dereferenced.
    explicit Path(const kit::json::Document* doc) : doc_(doc), track_(doc && doc->has_duplicate_keys()) {}

    // The mark is the length before the push and is recorded even when not tracking, so every pop
    // stays matched to a push. Example: "/groups" plus push_index(2) gives "/groups/2" with mark
    // 7, and pop cuts it back to 7.
    void push_key(std::string_view key) {
        marks_.push_back(pointer_.size());
        if (track_) pointer_ += "/" + kit::json::pointer_token(key);
    }
    void push_index(std::size_t i) {
        marks_.push_back(pointer_.size());
        if (track_) pointer_ += "/" + std::to_string(i);
    }
    // Requires a matching earlier push; Scope pairs the two through its constructor and
    // destructor, so this holds even while an exception unwinds.
    void pop() {
        pointer_.resize(marks_.back());
        marks_.pop_back();
    }
    // The object here is read as a record: a repeated key fails the read.
    void check_record_object() const {
        // Asks the parsed document whether the object at the current pointer had a repeated key.
        // Only objects read through Record are checked; maps read by map_of never call this, so a
        // repeat there passes.
        if (track_ && doc_->duplicate_in(pointer_)) fail("duplicate field in object at \"" + pointer_ + "\"");
    }

private:
    const kit::json::Document* doc_;
    bool track_;
    std::string pointer_;
    std::vector<std::size_t> marks_;
};

// Keeps the Path in step with the reader's position for one member or element, popping on scope
// exit. Copying is deleted so that no second pop can happen for a single push.
class Scope {
public:
    Scope(Path& p, std::string_view key) : p_(p) { p_.push_key(key); }
    Scope(Path& p, std::size_t index) : p_(p) { p_.push_index(index); }
    ~Scope() { p_.pop(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    Path& p_;
};

// One record, given as an object (keys matched exactly, unknown ones skipped)
// or, where the record allows it, as an array of its members in key order.
class Record {
public:
    // Checks the shape before any member is read. In array form the length must lie between
    // min_array_len and the number of fields. Example: AiAssistantJobModes, with 3 fields and a
    // minimum of 3, accepts exactly 3 elements, while AiFilterProfile, with 6 fields and a minimum
    // of 0, accepts 0 to 6.
    Record(const Ordered& v, Path& path, std::string_view name, std::initializer_list<std::string_view> fields,
           bool array_form = false, std::size_t min_array_len = 0)
        : v_(v), path_(path), fields_(fields) {
        // Repeated keys fail here, before the record reads any member.
        if (v.is_object()) {
            path.check_record_object();
        } else if (array_form && v.is_array()) {
            if (v.size() > fields_.size() || v.size() < min_array_len)
                fail("invalid length " + std::to_string(v.size()) + ", expected struct " + std::string(name) + " with " +
                     std::to_string(fields_.size()) + " elements");
        } else {
            // Covers an array when array form is off, as well as every scalar and null.
            wrong_type(v, "struct " + std::string(name));
        }
    }

    // The member, or nullptr when it is absent.
    const Ordered* get(std::string_view key) const {
        // Only the keys asked for are ever looked up, which is how unknown keys get skipped.
        if (v_.is_object()) {
            auto it = v_.find(std::string(key));
            return it == v_.end() ? nullptr : &*it;
        }
        // In array form a key's index is its place in fields_. An array shorter than fields_
        // leaves the trailing members absent. A key not in fields_ gets idx equal to
        // fields_.size(), which the constructor ensures is at least v.size(), so it also reads as
        // absent.
        auto pos = std::find(fields_.begin(), fields_.end(), key);
        auto idx = static_cast<std::size_t>(pos - fields_.begin());
        return idx < v_.size() ? &v_[idx] : nullptr;
    }
    // A present null counts as present here; only a missing key or short array fails.
    const Ordered& require(std::string_view key) const {
        const Ordered* m = get(key);
        if (!m) fail("missing field `" + std::string(key) + "`");
        return *m;
    }

    // Reads member `key` with `read(value, path)` when present.
    template <typename T, typename F>
    void opt(std::string_view key, T& out, F read) const {
        // An absent member leaves out untouched, so the default of the freshly built record
        // remains. A present null goes to read, which fails unless it was wrapped in optional_of.
        if (const Ordered* m = get(key)) {
            // The scope is entered before reading, so a nested Record's duplicate check sees the
            // member's own pointer.
            Scope s(path_, child(key));
            out = read(*m, path_);
        }
    }
    template <typename T, typename F>
    void req(std::string_view key, T& out, F read) const {
        // The member is looked up before the scope is pushed, so a missing field is reported while
        // the path still points at the parent.
        const Ordered& m = require(key);
        Scope s(path_, child(key));
        out = read(m, path_);
    }

private:
    // Pointer token of a member: its key, or its index in the array form.
    std::string child(std::string_view key) const {
        if (v_.is_object()) return std::string(key);
        auto pos = std::find(fields_.begin(), fields_.end(), key);
        return std::to_string(pos - fields_.begin());
    }

    // Held by reference: a Record must not outlive the value or Path it was built on. Each one
    // lives only inside a single read_* call.
    const Ordered& v_;
    Path& path_;
    // The string_views refer to the string literals passed by each reader, which live for the
    // whole program.
    std::vector<std::string_view> fields_;
};

// ---- primitive readers ----------------------------------------------------------

std::string read_string(const Ordered& v, Path&) {
    // No coercion: a number or null where a string is expected fails.
    if (!v.is_string()) wrong_type(v, "a string");
    return v.get<std::string>();
}

bool read_bool(const Ordered& v, Path&) {
    if (!v.is_boolean()) wrong_type(v, "a boolean");
    return v.get<bool>();
}

// Only JSON integers pass the first check, so 1.0 fails as a floating point value. If as_uint
// yields nothing, the message states the target width; for std::uint16_t it ends "of 16 bits".
template <typename T>
T read_uint(const Ordered& v, Path&) {
    if (!v.is_number_integer()) wrong_type(v, "an unsigned integer");
    auto u = kit::json::as_uint<T>(v);
    if (!u) fail("invalid value: " + kind_of(v) + ", expected an unsigned integer of " + std::to_string(sizeof(T) * 8) + " bits");
    return *u;
}

// Optional members: null reads as none.
template <typename F>
auto optional_of(F read) {
    // The result type is std::optional of whatever read returns. Null gives nullopt, and any other
    // value goes to read, which still enforces its own type. Wrapping at the outer level lets
    // optional_of(map_of(...)) map a null map to none.
    return [read](const Ordered& v, Path& p) -> std::optional<decltype(read(v, p))> {
        if (v.is_null()) return std::nullopt;
        return read(v, p);
    };
}

// Order is kept and an empty array gives an empty vector. The index scope only keeps the path in
// step, since strings trigger no duplicate check.
std::vector<std::string> read_string_list(const Ordered& v, Path& p) {
    if (!v.is_array()) wrong_type(v, "a sequence");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        Scope s(p, i);
        out.push_back(read_string(v[i], p));
    }
    return out;
}

template <typename F>
auto list_of(F read) {
    // Reads the elements in order, scoping each by index so that records nested inside elements
    // check duplicates at the right pointer. The first bad element fails the whole list.
    return [read](const Ordered& v, Path& p) {
        if (!v.is_array()) wrong_type(v, "a sequence");
        std::vector<decltype(read(v, p))> out;
        out.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            Scope s(p, i);
            out.push_back(read(v[i], p));
        }
        return out;
    };
}

// Maps keyed by group or profile id: a repeated key is no fault, the later value
// won when the text was parsed.
template <typename F>
auto map_of(F read) {
    // The result is a std::map, so its order is by key rather than document order. The map object
    // itself is never passed to check_record_object.
    return [read](const Ordered& v, Path& p) {
        if (!v.is_object()) wrong_type(v, "a map");
        std::map<std::string, decltype(read(v, p))> out;
        for (auto it = v.begin(); it != v.end(); ++it) {
            Scope s(p, it.key());
            out.insert_or_assign(it.key(), read(it.value(), p));
        }
        return out;
    };
}

// ---- enumerations -----------------------------------------------------------------

Browser read_browser(const Ordered& v, Path&) {
    // The name must match exactly, case included, through browser_from_name.
    if (!v.is_string()) wrong_type(v, "a browser name");
    auto b = browser_from_name(v.get_ref<const std::string&>());
    if (!b) fail("unknown variant " + kind_of(v) + ", expected one of `system`, `chrome`, `firefox`, `edge`, `brave`");
    return *b;
}

AiProviderKind read_provider_kind(const Ordered& v, Path&) {
    if (!v.is_string()) wrong_type(v, "a provider kind");
    auto k = provider_kind_from_name(v.get_ref<const std::string&>());
    if (!k) fail("unknown variant " + kind_of(v) + ", expected one of `openAi`, `anthropic`, `openRouter`, `openAiCompatible`");
    return *k;
}

// "manual" or "auto"; also the one-member object {"manual": null} form.
AiJobMode read_job_mode(const Ordered& v, Path&) {
    // This points into v, which outlives this function's use of it.
    const std::string* name = nullptr;
    if (v.is_string()) {
        name = &v.get_ref<const std::string&>();
    } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
        name = &v.begin().key();
    } else {
        // wrong_type does not return, so name is never null when dereferenced below.
        wrong_type(v, "a job mode");
    }
    auto m = job_mode_from_name(*name);
    if (!m) fail("unknown variant `" + *name + "`, expected `manual` or `auto`");
    return *m;
}

AiLocalProfileKind read_profile_kind(const Ordered& v, Path&) {
    // Never fails on an unrecognised name: profile_kind_from_name maps it to Unknown.
    if (!v.is_string()) wrong_type(v, "a profile kind");
    return profile_kind_from_name(v.get_ref<const std::string&>());
}

GroupSource read_group_source(const Ordered& v, Path&) {
    if (!v.is_string()) wrong_type(v, "a source kind");
    // from_storage_text trims and lowercases, so only text that is empty after trimming fails. "
    // Telegram " reads as telegram, and "reddit" becomes an Other source.
    auto s = GroupSource::from_storage_text(v.get_ref<const std::string&>());
    if (!s) fail("source kind must be a non-empty string");
    return *s;
}

// ---- records ------------------------------------------------------------------------

Group read_group(const Ordered& v, Path& p) {
    // Object form only. source and browser accept null as none, and absence leaves the Group
    // default; createdAt is required.
    Record r(v, p, "Group", {"id", "name", "url", "source", "browser", "createdAt"});
    Group g;
    r.req("id", g.id, read_string);
    r.req("name", g.name, read_string);
    r.req("url", g.url, read_string);
    r.opt("source", g.source, optional_of(read_group_source));
    r.opt("browser", g.browser, optional_of(read_browser));
    r.req("createdAt", g.created_at, read_uint<std::uint64_t>);
    return g;
}

SlotAssign read_slot(const Ordered& v, Path& p) {
    Record r(v, p, "SlotAssign", {"slot", "groupId", "standby"});
    SlotAssign s;
    r.req("slot", s.slot, read_uint<std::uint8_t>);
    r.req("groupId", s.group_id, read_string);
    r.req("standby", s.standby, read_bool);
    return s;
}

// The three flags are optional, so an absent flag keeps AiProviderConfig's default value.
AiProviderConfig read_provider(const Ordered& v, Path& p) {
    Record r(v, p, "AiProviderConfig",
             {"id", "kind", "label", "model", "baseUrl", "enabled", "isDefault", "hasSecret", "createdAt", "updatedAt"});
    AiProviderConfig c;
    r.req("id", c.id, read_string);
    r.req("kind", c.kind, read_provider_kind);
    r.req("label", c.label, read_string);
    r.req("model", c.model, read_string);
    r.opt("baseUrl", c.base_url, optional_of(read_string));
    r.opt("enabled", c.enabled, read_bool);
    r.opt("isDefault", c.is_default, read_bool);
    r.opt("hasSecret", c.has_secret, read_bool);
    r.req("createdAt", c.created_at, read_uint<std::uint64_t>);
    r.req("updatedAt", c.updated_at, read_uint<std::uint64_t>);
    return c;
}

AiFilterProfile read_filter_profile(const Ordered& v, Path& p) {
    // Every member is optional and the minimum length is 0, so both {} and [] give a default
    // profile.
    Record r(v, p, "AiFilterProfile", {"keywords", "negativeKeywords", "matchMode", "priceMin", "priceMax", "lookbackMs"},
             /*array_form=*/true);
    AiFilterProfile f;
    r.opt("keywords", f.keywords, read_string_list);
    r.opt("negativeKeywords", f.negative_keywords, read_string_list);
    r.opt("matchMode", f.match_mode, read_string);
    r.opt("priceMin", f.price_min, read_string);
    r.opt("priceMax", f.price_max, read_string);
    // Null clears the look-back window, and absence keeps the default.
    r.opt("lookbackMs", f.lookback_ms, optional_of(read_uint<std::uint64_t>));
    return f;
}

AiApplyAuditResult read_audit_result(const Ordered& v, Path& p) {
    Record r(v, p, "AiApplyAuditResult", {"success", "rejectedReason"});
    AiApplyAuditResult a;
    r.req("success", a.success, read_bool);
    r.opt("rejectedReason", a.rejected_reason, optional_of(read_string));
    return a;
}

// Takes nextProfile as raw JSON with no checks, returning a copy of the value.
Ordered read_any(const Ordered& v, Path&) { return v; }

AiApplyHistoryRecord read_apply_record(const Ordered& v, Path& p) {
    // The minimum of 17 equals the number of fields, so the array form must list every member in
    // order, with null in the optional positions.
    Record r(v, p, "AiApplyHistoryRecord",
             {"schemaVersion", "policyVersion", "profileId", "id", "timestamp", "mode", "providerId", "draftId",
              "draftTitle", "draftGoal", "selectedGroupIds", "previousProfileKnown", "previousProfiles", "nextProfile",
              "queuedCommandIds", "pendingDeliveryGroupIds", "result"},
             /*array_form=*/true, /*min_array_len=*/17);
    AiApplyHistoryRecord a;
    r.req("schemaVersion", a.schema_version, read_uint<std::uint8_t>);
    r.opt("policyVersion", a.policy_version, optional_of(read_string));
    r.opt("profileId", a.profile_id, optional_of(read_string));
    r.req("id", a.id, read_string);
    r.req("timestamp", a.timestamp, read_string);
    r.req("mode", a.mode, read_string);
    r.req("providerId", a.provider_id, read_string);
    r.opt("draftId", a.draft_id, optional_of(read_string));
    r.opt("draftTitle", a.draft_title, optional_of(read_string));
    r.opt("draftGoal", a.draft_goal, optional_of(read_string));
    r.req("selectedGroupIds", a.selected_group_ids, read_string_list);
    r.req("previousProfileKnown", a.previous_profile_known, read_bool);
    // Each entry is read by read_filter_profile, so it may itself be an object or an array.
    r.opt("previousProfiles", a.previous_profiles, optional_of(map_of(read_filter_profile)));
    r.req("nextProfile", a.next_profile, read_any);
    r.req("queuedCommandIds", a.queued_command_ids, read_string_list);
    r.req("pendingDeliveryGroupIds", a.pending_delivery_group_ids, read_string_list);
    r.req("result", a.result, read_audit_result);
    return a;
}

AiAssistantJobModes read_job_modes(const Ordered& v, Path& p) {
    // The array form must list all three modes in field order.
    Record r(v, p, "AiAssistantJobModes", {"groupSelection", "filterDrafting", "candidateReview"},
             /*array_form=*/true, /*min_array_len=*/3);
    AiAssistantJobModes m;
    r.req("groupSelection", m.group_selection, read_job_mode);
    r.req("filterDrafting", m.filter_drafting, read_job_mode);
    r.req("candidateReview", m.candidate_review, read_job_mode);
    return m;
}

AiLearningSettings read_learning(const Ordered& v, Path& p) {
    Record r(v, p, "AiLearningSettings", {"enabled"});
    AiLearningSettings l;
    r.req("enabled", l.enabled, read_bool);
    return l;
}

AiLocalProfile read_local_profile(const Ordered& v, Path& p) {
    // Every member is optional, and an unrecognised kind reads as Unknown instead of failing.
    Record r(v, p, "AiLocalProfile", {"id", "name", "kind", "createdAt", "updatedAt", "archivedAt"});
    AiLocalProfile a;
    r.opt("id", a.id, read_string);
    r.opt("name", a.name, read_string);
    r.opt("kind", a.kind, read_profile_kind);
    r.opt("createdAt", a.created_at, read_uint<std::uint64_t>);
    r.opt("updatedAt", a.updated_at, read_uint<std::uint64_t>);
    r.opt("archivedAt", a.archived_at, optional_of(read_uint<std::uint64_t>));
    return a;
}

CandidateReviewSlotSettings read_review_slot(const Ordered& v, Path& p) {
    Record r(v, p, "CandidateReviewSlotSettings", {"enabled", "profileId", "sortMode"});
    CandidateReviewSlotSettings s;
    r.opt("enabled", s.enabled, read_bool);
    r.opt("profileId", s.profile_id, optional_of(read_string));
    r.opt("sortMode", s.sort_mode, optional_of(read_string));
    return s;
}

CandidateReviewProfileSettings read_review_profile(const Ordered& v, Path& p) {
    Record r(v, p, "CandidateReviewProfileSettings",
             {"intentText", "updatedAtMs", "providerId", "strictness", "reviewPresetId"});
    CandidateReviewProfileSettings s;
    r.opt("intentText", s.intent_text, read_string);
    r.opt("updatedAtMs", s.updated_at_ms, optional_of(read_uint<std::uint64_t>));
    r.opt("providerId", s.provider_id, optional_of(read_string));
    r.opt("strictness", s.strictness, optional_of(read_string));
    r.opt("reviewPresetId", s.review_preset_id, optional_of(read_string));
    return s;
}

Config read_config(const Ordered& v, Path& p) {
    // The top level must be an object. The empty field list means only object lookups are used.
    // The root pointer is empty, so check_record_object also catches repeated top-level keys.
    if (!v.is_object()) wrong_type(v, "struct Config");
    Record r(v, p, "Config", {});
    Config c;  // every missing key keeps the default record's value
    // Members are read in this order and the first failure aborts the whole parse, so no partial
    // Config escapes.
    r.opt("version", c.version, read_uint<std::uint32_t>);
    r.opt("theme", c.theme, read_string);
    r.opt("browser", c.browser, read_browser);
    // Null means no override, matching the null that Config::to_json writes when none is set.
    r.opt("activeLimitOverride", c.active_limit_override, optional_of(read_uint<std::uint8_t>));
    r.opt("apiPort", c.api_port, read_uint<std::uint16_t>);
    r.opt("pairingToken", c.pairing_token, read_string);
    r.opt("tokenCreatedAt", c.token_created_at, read_uint<std::uint64_t>);
    r.opt("groups", c.groups, list_of(read_group));
    r.opt("slots", c.slots, list_of(read_slot));
    r.opt("aiProviders", c.ai_providers, list_of(read_provider));
    r.opt("aiDesiredProfiles", c.ai_desired_profiles, map_of(read_filter_profile));
    r.opt("aiApplyHistory", c.ai_apply_history, list_of(read_apply_record));
    r.opt("aiAssistantJobModes", c.ai_assistant_job_modes, read_job_modes);
    r.opt("aiLearning", c.ai_learning, read_learning);
    r.opt("aiLocalProfiles", c.ai_local_profiles, list_of(read_local_profile));
    r.opt("activeAiProfileId", c.active_ai_profile_id, read_string);
    r.opt("aiCandidateReviewProfiles", c.ai_candidate_review_profiles, map_of(read_review_profile));
    r.opt("aiCandidateReviewSlots", c.ai_candidate_review_slots, map_of(read_review_slot));
    return c;
}

// ---- writers ------------------------------------------------------------------------

Ordered opt_or_null(const std::optional<std::string>& s) { return s ? Ordered(*s) : Ordered(nullptr); }
// These write null for an absent value instead of omitting the key; the review-settings writers
// use them, and optional_of reads the null back.
Ordered opt_or_null(const std::optional<std::uint64_t>& u) { return u ? Ordered(*u) : Ordered(nullptr); }

// An empty list is written as [] and never as null.
Ordered string_array(const std::vector<std::string>& list) {
    Ordered a = Ordered::array();
    for (const auto& s : list) a.push_back(s);
    return a;
}

// Calls the to_json overload for T on each element, keeping their order.
template <typename T>
Ordered array_of(const std::vector<T>& list) {
    Ordered a = Ordered::array();
    for (const auto& item : list) a.push_back(to_json(item));
    return a;
}

// std::map iterates in key order, so the object's keys are written in ascending order.
template <typename T>
Ordered object_of(const std::map<std::string, T>& map) {
    Ordered o = Ordered::object();
    for (const auto& [key, value] : map) o[key] = to_json(value);
    return o;
}

// Given a null document, so no duplicate-key checks run. Only ReadError is caught here, while
// Config::parse also catches std::exception.
template <typename F>
std::expected<std::invoke_result_t<F, const Ordered&, Path&>, std::string> run_reader(const Ordered& v, F read) {
    try {
        Path path(nullptr);
        return read(v, path);
    } catch (const ReadError& e) {
        return std::unexpected(e.message);
    }
}

}  // namespace

// ---- enumeration names ------------------------------------------------------------------

std::string_view browser_name(Browser b) {
    // The return after the switch covers a value outside the listed enumerators.
    switch (b) {
        case Browser::System: return "system";
        case Browser::Chrome: return "chrome";
        case Browser::Firefox: return "firefox";
        case Browser::Edge: return "edge";
        case Browser::Brave: return "brave";
    }
    return "chrome";
}

// Tries each enumerator's name in turn, so it is the exact inverse of browser_name; "Chrome" finds
// nothing.
std::optional<Browser> browser_from_name(std::string_view name) {
    for (Browser b : {Browser::System, Browser::Chrome, Browser::Firefox, Browser::Edge, Browser::Brave})
        if (browser_name(b) == name) return b;
    return std::nullopt;
}

// Display labels for people, never read back.
std::string_view browser_label(Browser b) {
    switch (b) {
        case Browser::System: return "System default";
        case Browser::Chrome: return "Chrome";
        case Browser::Firefox: return "Firefox";
        case Browser::Edge: return "Edge";
        case Browser::Brave: return "Brave";
    }
    return "Chrome";
}

std::string_view profile_kind_name(AiLocalProfileKind k) {
    switch (k) {
        case AiLocalProfileKind::Default: return "default";
        case AiLocalProfileKind::Custom: return "custom";
        case AiLocalProfileKind::Unknown: return "unknown";
    }
    return "unknown";
}

// Anything unmatched, including "unknown" and the empty string, gives Unknown; it never fails.
AiLocalProfileKind profile_kind_from_name(std::string_view name) {
    if (name == "default") return AiLocalProfileKind::Default;
    if (name == "custom") return AiLocalProfileKind::Custom;
    return AiLocalProfileKind::Unknown;
}

std::string_view provider_kind_name(AiProviderKind k) {
    switch (k) {
        case AiProviderKind::OpenAi: return "openAi";
        case AiProviderKind::Anthropic: return "anthropic";
        case AiProviderKind::OpenRouter: return "openRouter";
        case AiProviderKind::OpenAiCompatible: return "openAiCompatible";
    }
    return "openAi";
}

std::optional<AiProviderKind> provider_kind_from_name(std::string_view name) {
    for (AiProviderKind k : {AiProviderKind::OpenAi, AiProviderKind::Anthropic, AiProviderKind::OpenRouter,
                             AiProviderKind::OpenAiCompatible})
        if (provider_kind_name(k) == name) return k;
    return std::nullopt;
}

// Any mode other than Auto is written as "manual".
std::string_view job_mode_name(AiJobMode m) { return m == AiJobMode::Auto ? "auto" : "manual"; }

std::optional<AiJobMode> job_mode_from_name(std::string_view name) {
    if (name == "manual") return AiJobMode::Manual;
    if (name == "auto") return AiJobMode::Auto;
    return std::nullopt;
}

std::optional<GroupSource> GroupSource::from_storage_text(std::string_view text) {
    // An Other source stores the trimmed, lowercased text, so "  Reddit " is kept as "reddit".
    std::string s = kit::text::ascii_lower(kit::text::trim_view(text));
    if (s.empty()) return std::nullopt;
    if (s == "telegram") return telegram();
    if (s == "facebook") return facebook();
    return GroupSource{Kind::Other, std::move(s)};
}

// Unlike from_storage_text, only the two named sources are accepted; any other text, including
// empty, gives nullopt.
std::optional<GroupSource> GroupSource::from_source_text(std::string_view text) {
    std::string s = kit::text::ascii_lower(kit::text::trim_view(text));
    if (s == "telegram") return telegram();
    if (s == "facebook") return facebook();
    return std::nullopt;
}

// For Other the view points at the member other, so it is valid only while this GroupSource lives.
std::string_view GroupSource::storage_text() const {
    switch (kind) {
        case Kind::Telegram: return "telegram";
        case Kind::Facebook: return "facebook";
        case Kind::Other: return other;
    }
    return other;
}

// ---- writers ------------------------------------------------------------------------------

Ordered to_json(const Group& g) {
    // Absent optionals are omitted; read_group treats an omitted key as absent, so the value
    // round-trips.
    Ordered o = Ordered::object();
    o["id"] = g.id;
    o["name"] = g.name;
    o["url"] = g.url;
    if (g.source) o["source"] = std::string(g.source->storage_text());
    if (g.browser) o["browser"] = std::string(browser_name(*g.browser));
    o["createdAt"] = g.created_at;
    return o;
}

Ordered to_json(const SlotAssign& s) {
    Ordered o = Ordered::object();
    o["slot"] = s.slot;
    o["groupId"] = s.group_id;
    o["standby"] = s.standby;
    return o;
}

// The three flags are always written, although the reader allows them to be missing.
Ordered to_json(const AiProviderConfig& p) {
    Ordered o = Ordered::object();
    o["id"] = p.id;
    o["kind"] = std::string(provider_kind_name(p.kind));
    o["label"] = p.label;
    o["model"] = p.model;
    if (p.base_url) o["baseUrl"] = *p.base_url;
    o["enabled"] = p.enabled;
    o["isDefault"] = p.is_default;
    o["hasSecret"] = p.has_secret;
    o["createdAt"] = p.created_at;
    o["updatedAt"] = p.updated_at;
    return o;
}

// The four main members are always written, and lookbackMs only when set.
Ordered to_json(const AiFilterProfile& p) {
    Ordered o = Ordered::object();
    o["keywords"] = string_array(p.keywords);
    o["negativeKeywords"] = string_array(p.negative_keywords);
    o["matchMode"] = p.match_mode;
    o["priceMin"] = p.price_min;
    o["priceMax"] = p.price_max;
    if (p.lookback_ms) o["lookbackMs"] = *p.lookback_ms;
    return o;
}

// Builds the filter-profile tree with to_json and passes it through kit::json::to_sorted.
kit::json::Value ai_filter_profile_value(const AiFilterProfile& p) { return kit::json::to_sorted(to_json(p)); }

Ordered to_json(const AiApplyHistoryRecord& r) {
    Ordered o = Ordered::object();
    o["schemaVersion"] = r.schema_version;
    if (r.policy_version) o["policyVersion"] = *r.policy_version;
    if (r.profile_id) o["profileId"] = *r.profile_id;
    o["id"] = r.id;
    o["timestamp"] = r.timestamp;
    o["mode"] = r.mode;
    o["providerId"] = r.provider_id;
    if (r.draft_id) o["draftId"] = *r.draft_id;
    if (r.draft_title) o["draftTitle"] = *r.draft_title;
    if (r.draft_goal) o["draftGoal"] = *r.draft_goal;
    o["selectedGroupIds"] = string_array(r.selected_group_ids);
    o["previousProfileKnown"] = r.previous_profile_known;
    // Each previous profile goes through ai_filter_profile_value and back with to_ordered, unlike
    // aiDesiredProfiles, which object_of writes with plain to_json.
    if (r.previous_profiles) {
        Ordered previous = Ordered::object();
        for (const auto& [group_id, profile] : *r.previous_profiles)
            previous[group_id] = kit::json::to_ordered(ai_filter_profile_value(profile));
        o["previousProfiles"] = std::move(previous);
    }
    // Written as stored, the counterpart of read_any.
    o["nextProfile"] = r.next_profile;
    o["queuedCommandIds"] = string_array(r.queued_command_ids);
    o["pendingDeliveryGroupIds"] = string_array(r.pending_delivery_group_ids);
    // result is always written; rejectedReason appears only when set.
    Ordered result = Ordered::object();
    result["success"] = r.result.success;
    if (r.result.rejected_reason) result["rejectedReason"] = *r.result.rejected_reason;
    o["result"] = std::move(result);
    return o;
}

Ordered to_json(const AiAssistantJobModes& m) {
    Ordered o = Ordered::object();
    o["groupSelection"] = std::string(job_mode_name(m.group_selection));
    o["filterDrafting"] = std::string(job_mode_name(m.filter_drafting));
    o["candidateReview"] = std::string(job_mode_name(m.candidate_review));
    return o;
}

Ordered to_json(const AiLearningSettings& l) {
    Ordered o = Ordered::object();
    o["enabled"] = l.enabled;
    return o;
}

Ordered to_json(const AiLocalProfile& p) {
    Ordered o = Ordered::object();
    o["id"] = p.id;
    o["name"] = p.name;
    o["kind"] = std::string(profile_kind_name(p.kind));
    o["createdAt"] = p.created_at;
    o["updatedAt"] = p.updated_at;
    if (p.archived_at) o["archivedAt"] = *p.archived_at;
    return o;
}

// Absent optionals are written as null, not omitted; read_review_slot reads null back as none.
Ordered to_json(const CandidateReviewSlotSettings& s) {
    Ordered o = Ordered::object();
    o["enabled"] = s.enabled;
    o["profileId"] = opt_or_null(s.profile_id);
    o["sortMode"] = opt_or_null(s.sort_mode);
    return o;
}

Ordered to_json(const CandidateReviewProfileSettings& s) {
    Ordered o = Ordered::object();
    o["intentText"] = s.intent_text;
    o["updatedAtMs"] = opt_or_null(s.updated_at_ms);
    o["providerId"] = opt_or_null(s.provider_id);
    o["strictness"] = opt_or_null(s.strictness);
    o["reviewPresetId"] = opt_or_null(s.review_preset_id);
    return o;
}

// Writes the active and archived profile lists in stored order, plus the active id.
Ordered AiProfileState::to_json() const {
    Ordered o = Ordered::object();
    o["profiles"] = array_of(profiles);
    o["archivedProfiles"] = array_of(archived_profiles);
    o["activeProfileId"] = active_profile_id;
    return o;
}

// Every key is written, with null for an absent activeLimitOverride, so reading the output back
// sets every member that read_config reads.
Ordered Config::to_json() const {
    Ordered o = Ordered::object();
    o["version"] = version;
    o["theme"] = theme;
    o["browser"] = std::string(browser_name(browser));
    o["activeLimitOverride"] = active_limit_override ? Ordered(*active_limit_override) : Ordered(nullptr);
    o["apiPort"] = api_port;
    o["pairingToken"] = pairing_token;
    o["tokenCreatedAt"] = token_created_at;
    o["groups"] = array_of(groups);
    o["slots"] = array_of(slots);
    o["aiProviders"] = array_of(ai_providers);
    o["aiDesiredProfiles"] = object_of(ai_desired_profiles);
    o["aiApplyHistory"] = array_of(ai_apply_history);
    o["aiAssistantJobModes"] = config::to_json(ai_assistant_job_modes);
    o["aiLearning"] = config::to_json(ai_learning);
    o["aiLocalProfiles"] = array_of(ai_local_profiles);
    o["activeAiProfileId"] = active_ai_profile_id;
    o["aiCandidateReviewProfiles"] = object_of(ai_candidate_review_profiles);
    o["aiCandidateReviewSlots"] = object_of(ai_candidate_review_slots);
    return o;
}

// The compact and pretty forms dump the same tree and differ only in layout.
std::string Config::serialize() const { return kit::json::dump(to_json()); }
std::string Config::serialize_pretty() const { return kit::json::dump_pretty(to_json()); }

// ---- readers ----------------------------------------------------------------------------------

std::expected<Config, std::string> Config::parse(std::string_view text) {
    // A raw NUL byte is never valid JSON, but the parser takes it for the end of
    // the text and would silently ignore whatever follows it.
    if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string("invalid JSON: NUL byte"));
    // A syntax error message from the parser is returned unchanged.
    auto doc = kit::json::parse(text);
    if (!doc) return std::unexpected(doc.error());
    try {
        // Passing the document enables the duplicate-key checks whenever it reported a repeated
        // key.
        Path path(&*doc);
        return read_config(doc->value, path);
    } catch (const ReadError& e) {
        return std::unexpected(e.message);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// The value is already parsed, so no duplicate-key check applies; only ReadError is turned into an
// error.
std::expected<AiFilterProfile, std::string> ai_filter_profile_from_json(const Ordered& v) {
    return run_reader(v, read_filter_profile);
}

// Accepts the object form or the three-element array form, as read_job_modes does.
std::expected<AiAssistantJobModes, std::string> ai_job_modes_from_json(const Ordered& v) {
    return run_reader(v, read_job_modes);
}

}  // namespace config
