/*
 * Reads and writes stored learning events as ordered JSON. Each reader answers none when a value
 * does not fit. Members applies readers to one object's keys as required, optional or defaulted,
 * so one failing member refuses the whole record. Location follows the JSON pointer of each value
 * so that repeated keys refuse it. read_stored_event tries the filter-draft applied shape before
 * the general one. The writers omit empty lists and absent values, which the readers give back as
 * empty or absent, and write enumerations as the name at the value's position in a table.
 */
#include "ai_learning/records.hpp"

#include <array>
#include <limits>

namespace ai_learning {
namespace {

using kit::json::Ordered;

// Each table is indexed by its enumeration's value: the name at position i stands for value i,
// both in name_in when writing and in enum_reader when reading, so reordering a table changes
// which value a stored name means.
constexpr std::array<std::string_view, 3> kJobNames = {"groupSelection", "filterDrafting", "candidateReview"};
constexpr std::array<std::string_view, 9> kActionNames = {
    "accepted", "rejected", "edited", "saved", "dismissed", "manually_enabled", "manually_disabled", "marked_good",
    "marked_bad"};
// Shared by the applied event's origin and the general event's eventOrigin, and by
// name_of(EventOrigin).
constexpr std::array<std::string_view, 3> kOriginNames = {"user_action", "provider_output", "ai_suggestion"};
constexpr std::array<std::string_view, 4> kTierNames = {"strong", "good", "weak", "reject"};
constexpr std::array<std::string_view, 4> kRelevanceNames = {"high", "medium", "low", "irrelevant"};
constexpr std::array<std::string_view, 2> kJobModeNames = {"manual", "auto"};
constexpr std::array<std::string_view, 2> kSignalNames = {"medium", "strong"};

template <typename E, std::size_t N>
std::string_view name_in(const std::array<std::string_view, N>& names, E value) {
    // The enum value is the index itself, so it must be below N: an EventOrigin value must be 0, 1
    // or 2 for the three origin names.
    return names[static_cast<std::size_t>(value)];
}

// ---- value readers: each answers none when the value does not fit ----------------------

std::optional<std::string> read_text(const Ordered& v, const Location&) {
    // Only a JSON string is accepted; a number such as 5 is refused rather than turned into text.
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

template <typename T>
std::optional<T> read_unsigned(const Ordered& v, const Location&) {
    return kit::json::as_uint<T>(v);
}

std::optional<std::int32_t> read_i32(const Ordered& v, const Location&) {
    // Read as a 64-bit integer first, then refused outside int32's range: 3000000000 gives an i64
    // but is above 2147483647, so it answers none.
    auto i = kit::json::as_i64(v);
    if (!i || *i < std::numeric_limits<std::int32_t>::min() || *i > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*i);
}

std::optional<bool> read_bool(const Ordered& v, const Location&) {
    if (!v.is_boolean()) return std::nullopt;
    return v.get<bool>();
}

// An enumeration name: the string itself, or an object whose one key is the
// name and whose value is null. The name as given; the caller maps it.
std::optional<std::string> enum_word(const Ordered& v, const Location& at) {
    // A bare string is answered as is; whether it is a known name is left to the caller.
    if (v.is_string()) return v.get<std::string>();
    // The object form needs exactly one key, a null value and no repeated key at this location:
    // {"strong": null} gives "strong", while {"strong": 1} or a two-key object gives none.
    if (v.is_object() && v.size() == 1 && !at.repeated() && v.begin().value().is_null()) return v.begin().key();
    return std::nullopt;
}

template <typename E, std::size_t N>
auto enum_reader(const std::array<std::string_view, N>& names) {
    // The table is captured by reference, so the reader depends on the table outliving it; each
    // table here is a namespace-scope constant.
    return [&names](const Ordered& v, const Location& at) -> std::optional<E> {
        auto word = enum_word(v, at);
        if (!word) return std::nullopt;
        for (std::size_t i = 0; i < N; ++i)
            if (names[i] == *word) return static_cast<E>(i);
        return std::nullopt;
    };
}

// The one value of an applied event's eventType.
std::optional<bool> read_event_type(const Ordered& v, const Location& at) {
    auto word = enum_word(v, at);
    // eventType acts as a gate: a missing key or any other word refuses the applied reading, and
    // the true carries nothing beyond success.
    if (!word || *word != kFilterDraftAppliedType) return std::nullopt;
    return true;
}

std::optional<SourceKind> read_source_kind(const Ordered& v, const Location& at) {
    auto word = enum_word(v, at);
    if (!word) return std::nullopt;
    // Never refuses a name: any word but "telegram" becomes Unknown, and name_of writes that as
    // "unknown", so a stored "foo" reads back as "unknown" after a rewrite.
    return *word == "telegram" ? SourceKind::Telegram : SourceKind::Unknown;
}

template <typename Read>
auto list_reader(Read read) {
    // The element type is whatever the item reader wraps in optional; anything but an array is
    // refused.
    return [read](const Ordered& v, const Location& at) -> std::optional<std::vector<std::decay_t<decltype(*read(v, at))>>> {
        using T = std::decay_t<decltype(*read(v, at))>;
        if (!v.is_array()) return std::nullopt;
        std::vector<T> out;
        out.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            // Each item gets its own index location so repeated keys inside items are found, and
            // one failing item refuses the whole list.
            auto item = read(v[i], at.index(i));
            if (!item) return std::nullopt;
            out.push_back(std::move(*item));
        }
        return out;
    };
}

// The members of one record object. Each call reads one member into `out`
// and answers false when the record must be refused.
class Members {
public:
    // Refuses non-objects, and objects with a repeated key at this location, before any member is
    // read.
    static std::optional<Members> of(const Ordered& v, const Location& at) {
        if (!v.is_object() || at.repeated()) return std::nullopt;
        return Members(v, at);
    }

    // Missing or wrong: refused.
    template <typename T, typename Read>
    bool required(std::string_view key, T& out, Read read) const {
        const Ordered* v = find(key);
        if (!v) return false;
        // The member's location is derived from this one, so nested readers check their own
        // duplicates.
        auto r = read(*v, at_.key(key));
        if (!r) return false;
        out = std::move(*r);
        return true;
    }
    // Missing or null: absent.
    template <typename T, typename Read>
    bool optional(std::string_view key, std::optional<T>& out, Read read) const {
        const Ordered* v = find(key);
        // Null counts as absent, so a stored null and a missing key read the same and `out` is
        // left untouched.
        if (!v || v->is_null()) return true;
        auto r = read(*v, at_.key(key));
        if (!r) return false;
        out = std::move(*r);
        return true;
    }
    // Missing: the member keeps its default; null or wrong: refused.
    template <typename T, typename Read>
    bool defaulted(std::string_view key, T& out, Read read) const {
        // A present null goes on to required and its reader; the text and list readers used with
        // defaulted here refuse it.
        if (!find(key)) return true;
        return required(key, out, read);
    }

private:
    Members(const Ordered& v, const Location& at) : v_(v), at_(at) {}
    const Ordered* find(std::string_view key) const {
        auto it = v_.find(key);
        return it == v_.end() ? nullptr : &*it;
    }
    // Held by reference: a Members must not outlive the value or the Location it was made from.
    const Ordered& v_;
    const Location& at_;
};

// The prompt recipe and model metadata of the run, read as the AI modules read
// them; an object only, with no key repeated anywhere inside.
template <typename Record, auto from_json>
std::optional<Record> read_run_record(const Ordered& v, const Location& at) {
    // Refused when any key repeats anywhere beneath this object, not only at its top, because
    // from_json is given no Location to check with.
    if (!v.is_object() || at.repeated_within()) return std::nullopt;
    auto record = from_json(v);
    if (!record) return std::nullopt;
    return *record;
}

std::optional<AiLearningExtractedFacts> read_facts(const Ordered& v, const Location& at) {
    auto m = Members::of(v, at);
    if (!m) return std::nullopt;
    AiLearningExtractedFacts f;
    // The && chain stops at the first member that fails, so f is returned only when every present
    // member fits.
    const bool ok = m->optional("price", f.price, read_unsigned<std::uint64_t>) &&
                    m->optional("currency", f.currency, read_text) && m->optional("location", f.location, read_text) &&
                    m->optional("category", f.category, read_text) &&
                    m->optional("sourceTrustDelta", f.source_trust_delta, read_i32);
    if (!ok) return std::nullopt;
    return f;
}

std::optional<AiLearningFilterSnapshot> read_snapshot(const Ordered& v, const Location& at) {
    auto m = Members::of(v, at);
    if (!m) return std::nullopt;
    AiLearningFilterSnapshot s;
    // The lists default to empty when missing, matching put_list, which writes nothing for an
    // empty list. matchMode must be present. Prices and lookback are stored as unsigned numbers,
    // not texts.
    const auto texts = list_reader(read_text);
    const bool ok = m->defaulted("keywords", s.keywords, texts) &&
                    m->defaulted("negativeKeywords", s.negative_keywords, texts) &&
                    m->required("matchMode", s.match_mode, read_text) &&
                    m->optional("priceMin", s.price_min, read_unsigned<std::uint64_t>) &&
                    m->optional("priceMax", s.price_max, read_unsigned<std::uint64_t>) &&
                    m->optional("lookbackMs", s.lookback_ms, read_unsigned<std::uint64_t>) &&
                    m->optional("confidence", s.confidence, read_text);
    if (!ok) return std::nullopt;
    return s;
}

std::optional<AiLearningFilterEditDelta> read_delta(const Ordered& v, const Location& at) {
    auto m = Members::of(v, at);
    if (!m) return std::nullopt;
    AiLearningFilterEditDelta d;
    const auto texts = list_reader(read_text);
    // The four term lists may be missing, but all four change flags are required; a delta lacking
    // any flag is refused.
    const bool ok = m->defaulted("addedKeywords", d.added_keywords, texts) &&
                    m->defaulted("removedKeywords", d.removed_keywords, texts) &&
                    m->defaulted("addedNegativeKeywords", d.added_negative_keywords, texts) &&
                    m->defaulted("removedNegativeKeywords", d.removed_negative_keywords, texts) &&
                    m->required("matchModeChanged", d.match_mode_changed, read_bool) &&
                    m->required("priceMinChanged", d.price_min_changed, read_bool) &&
                    m->required("priceMaxChanged", d.price_max_changed, read_bool) &&
                    m->required("lookbackChanged", d.lookback_changed, read_bool);
    if (!ok) return std::nullopt;
    return d;
}

std::optional<AiLearningSelectedSource> read_selected_source(const Ordered& v, const Location& at) {
    auto m = Members::of(v, at);
    if (!m) return std::nullopt;
    AiLearningSelectedSource s;
    // Both members are required, though an unknown sourceKind name still passes as Unknown.
    if (!m->required("groupId", s.group_id, read_text) || !m->required("sourceKind", s.source_kind, read_source_kind))
        return std::nullopt;
    return s;
}

// ---- writers ------------------------------------------------------------------------------

void put_list(Ordered& out, std::string_view key, const std::vector<std::string>& list) {
    // An empty list writes no key at all; defaulted on reading gives it back as empty.
    if (!list.empty()) out[std::string(key)] = list;
}

template <typename T>
void put_optional(Ordered& out, std::string_view key, const std::optional<T>& v) {
    // An absent value writes no key; optional on reading gives it back as absent.
    if (v) out[std::string(key)] = *v;
}

template <typename E, std::size_t N>
void put_optional_enum(Ordered& out, std::string_view key, const std::optional<E>& v,
                       const std::array<std::string_view, N>& names) {
    // The name comes from the table position, the same mapping enum_reader reverses.
    if (v) out[std::string(key)] = std::string(name_in(names, *v));
}

}  // namespace

// Only Telegram has its own name; every other kind is written as "unknown".
std::string_view name_of(SourceKind k) { return k == SourceKind::Telegram ? "telegram" : "unknown"; }
std::string_view name_of(SignalStrength s) { return name_in(kSignalNames, s); }
std::string_view name_of(EventOrigin o) { return name_in(kOriginNames, o); }

// ---- Location ---------------------------------------------------------------------------------

Location::Location(const kit::json::Document* doc, std::string pointer)
    : doc_(doc && doc->has_duplicate_keys() ? doc : nullptr), pointer_(doc_ ? std::move(pointer) : std::string()) {}

// The constructor keeps the document only when it has duplicate keys. Otherwise key() and index()
// return an empty Location without building pointers, and both checks answer false. With
// duplicates the key is appended after a slash through kit::json::pointer_token.
Location Location::key(std::string_view k) const {
    if (!doc_) return {};
    return Location(doc_, pointer_ + "/" + kit::json::pointer_token(k));
}

Location Location::index(std::size_t i) const {
    if (!doc_) return {};
    // Array positions are appended as decimal numbers: index 2 under "/aiDraft/keywords" gives
    // "/aiDraft/keywords/2".
    return Location(doc_, pointer_ + "/" + std::to_string(i));
}

// Asks the document about duplicates at pointer_ itself; repeated_within asks whether any
// duplicate keys lie under it.
bool Location::repeated() const { return doc_ && doc_->duplicate_in(pointer_); }

bool Location::repeated_within() const { return doc_ && !doc_->duplicate_keys_under(pointer_).empty(); }

// ---- event readers -------------------------------------------------------------------------------

std::optional<AiFilterDraftAppliedEvent> read_applied_event(const Ordered& v, const Location& at) {
    auto m = Members::of(v, at);
    if (!m) return std::nullopt;
    AiFilterDraftAppliedEvent e;
    // Receives only the gate result of read_event_type and is not used afterwards.
    bool event_type = false;
    // intentText and both selection lists are defaulted because the writer omits them when empty.
    // The two snapshots and the delta are required objects, and eventType must be the applied
    // type.
    const bool ok =
        m->required("id", e.id, read_text) &&
        m->required("schemaVersion", e.schema_version, read_unsigned<std::uint32_t>) &&
        m->required("eventType", event_type, read_event_type) &&
        m->required("origin", e.origin, enum_reader<EventOrigin>(kOriginNames)) &&
        m->required("profileId", e.profile_id, read_text) && m->required("createdAt", e.created_at, read_text) &&
        m->required("source", e.source, read_text) && m->defaulted("intentText", e.intent_text, read_text) &&
        m->defaulted("selectedGroupIds", e.selected_group_ids, list_reader(read_text)) &&
        m->defaulted("selectedSources", e.selected_sources, list_reader(read_selected_source)) &&
        m->required("aiDraft", e.ai_draft, read_snapshot) &&
        m->required("appliedFilter", e.applied_filter, read_snapshot) &&
        m->required("editDelta", e.edit_delta, read_delta) &&
        m->required("signalStrength", e.signal_strength, enum_reader<SignalStrength>(kSignalNames));
    if (!ok) return std::nullopt;
    return e;
}

std::optional<AiLearningEvent> read_general_event(const Ordered& v, const Location& at) {
    auto m = Members::of(v, at);
    if (!m) return std::nullopt;
    AiLearningEvent e;
    // Only the header members are required. The rest are optional because to_json writes each one
    // only when present, and reasonTags is defaulted because an empty list is not written.
    const bool ok =
        m->required("id", e.id, read_text) &&
        m->required("schemaVersion", e.schema_version, read_unsigned<std::uint32_t>) &&
        m->required("job", e.job, enum_reader<Job>(kJobNames)) &&
        m->required("action", e.action, enum_reader<Action>(kActionNames)) &&
        m->required("eventOrigin", e.event_origin, enum_reader<EventOrigin>(kOriginNames)) &&
        m->required("createdAt", e.created_at, read_text) && m->optional("intentHash", e.intent_hash, read_text) &&
        m->optional("searchProfileId", e.search_profile_id, read_text) &&
        m->optional("groupId", e.group_id, read_text) && m->optional("sourceKind", e.source_kind, read_source_kind) &&
        m->optional("aiScore", e.ai_score, read_unsigned<std::uint8_t>) &&
        m->optional("aiRelevance", e.ai_relevance, enum_reader<Relevance>(kRelevanceNames)) &&
        m->optional("aiTier", e.ai_tier, enum_reader<Tier>(kTierNames)) &&
        m->optional("aiReasonHash", e.ai_reason_hash, read_text) &&
        m->optional("recipeRef", e.recipe_ref, read_run_record<ai::AiRecipeRef, ai::recipe_ref_from_json>) &&
        m->optional("modelMetadata", e.model_metadata,
                    read_run_record<ai::AiRunModelMetadata, ai::model_metadata_from_json>) &&
        m->defaulted("reasonTags", e.reason_tags, list_reader(read_text)) &&
        m->optional("jobModeAtAction", e.job_mode_at_action, enum_reader<JobModeAtAction>(kJobModeNames)) &&
        m->optional("extracted", e.extracted, read_facts);
    if (!ok) return std::nullopt;
    return e;
}

std::optional<AiLearningStoredEvent> read_stored_event(const Ordered& v, const Location& at) {
    // The applied shape is tried first. Members ignores keys it does not ask for, so an object
    // carrying both shapes' required members is read as an applied event. A record that fits
    // neither is refused.
    if (auto applied = read_applied_event(v, at)) return AiLearningStoredEvent(std::move(*applied));
    if (auto general = read_general_event(v, at)) return AiLearningStoredEvent(std::move(*general));
    return std::nullopt;
}

// ---- event writers -------------------------------------------------------------------------------

Ordered to_json(const AiLearningFilterSnapshot& s) {
    Ordered out = Ordered::object();
    put_list(out, "keywords", s.keywords);
    put_list(out, "negativeKeywords", s.negative_keywords);
    // matchMode is always written, even when empty, because read_snapshot requires it.
    out["matchMode"] = s.match_mode;
    put_optional(out, "priceMin", s.price_min);
    put_optional(out, "priceMax", s.price_max);
    put_optional(out, "lookbackMs", s.lookback_ms);
    put_optional(out, "confidence", s.confidence);
    return out;
}

Ordered to_json(const AiLearningFilterEditDelta& d) {
    Ordered out = Ordered::object();
    put_list(out, "addedKeywords", d.added_keywords);
    put_list(out, "removedKeywords", d.removed_keywords);
    put_list(out, "addedNegativeKeywords", d.added_negative_keywords);
    put_list(out, "removedNegativeKeywords", d.removed_negative_keywords);
    // All four flags are always written because read_delta requires each of them.
    out["matchModeChanged"] = d.match_mode_changed;
    out["priceMinChanged"] = d.price_min_changed;
    out["priceMaxChanged"] = d.price_max_changed;
    out["lookbackChanged"] = d.lookback_changed;
    return out;
}

Ordered to_json(const std::vector<AiLearningSelectedSource>& sources) {
    Ordered out = Ordered::array();
    for (const auto& s : sources) {
        Ordered item = Ordered::object();
        item["groupId"] = s.group_id;
        item["sourceKind"] = std::string(name_of(s.source_kind));
        out.push_back(std::move(item));
    }
    return out;
}

Ordered to_json(const AiFilterDraftAppliedEvent& e) {
    Ordered out = Ordered::object();
    out["id"] = e.id;
    out["schemaVersion"] = e.schema_version;
    // Written from the same constant read_event_type checks, so a written applied event reads back
    // as applied.
    out["eventType"] = std::string(kFilterDraftAppliedType);
    out["origin"] = std::string(name_of(e.origin));
    out["profileId"] = e.profile_id;
    out["createdAt"] = e.created_at;
    out["source"] = e.source;
    // Empty intent text writes no key; the reader's defaulted gives it back as empty.
    if (!e.intent_text.empty()) out["intentText"] = e.intent_text;
    put_list(out, "selectedGroupIds", e.selected_group_ids);
    // An empty source list writes no key, like the group ids above.
    if (!e.selected_sources.empty()) out["selectedSources"] = to_json(e.selected_sources);
    out["aiDraft"] = to_json(e.ai_draft);
    out["appliedFilter"] = to_json(e.applied_filter);
    out["editDelta"] = to_json(e.edit_delta);
    out["signalStrength"] = std::string(name_of(e.signal_strength));
    return out;
}

Ordered to_json(const AiLearningEvent& e) {
    Ordered out = Ordered::object();
    out["id"] = e.id;
    out["schemaVersion"] = e.schema_version;
    out["job"] = std::string(name_in(kJobNames, e.job));
    out["action"] = std::string(name_in(kActionNames, e.action));
    out["eventOrigin"] = std::string(name_of(e.event_origin));
    out["createdAt"] = e.created_at;
    put_optional(out, "intentHash", e.intent_hash);
    put_optional(out, "searchProfileId", e.search_profile_id);
    put_optional(out, "groupId", e.group_id);
    // Written through name_of, so any kind other than Telegram is stored as "unknown".
    if (e.source_kind) out["sourceKind"] = std::string(name_of(*e.source_kind));
    put_optional(out, "aiScore", e.ai_score);
    put_optional_enum(out, "aiRelevance", e.ai_relevance, kRelevanceNames);
    put_optional_enum(out, "aiTier", e.ai_tier, kTierNames);
    put_optional(out, "aiReasonHash", e.ai_reason_hash);
    if (e.recipe_ref) out["recipeRef"] = ai::to_json(*e.recipe_ref);
    if (e.model_metadata) out["modelMetadata"] = ai::to_json(*e.model_metadata);
    put_list(out, "reasonTags", e.reason_tags);
    put_optional_enum(out, "jobModeAtAction", e.job_mode_at_action, kJobModeNames);
    // Present facts are written as an object even when every fact is absent, giving {}, which
    // read_facts reads back as facts with no members.
    if (e.extracted) {
        Ordered facts = Ordered::object();
        put_optional(facts, "price", e.extracted->price);
        put_optional(facts, "currency", e.extracted->currency);
        put_optional(facts, "location", e.extracted->location);
        put_optional(facts, "category", e.extracted->category);
        put_optional(facts, "sourceTrustDelta", e.extracted->source_trust_delta);
        out["extracted"] = std::move(facts);
    }
    return out;
}

Ordered to_json(const AiLearningStoredEvent& e) {
    // std::visit picks the to_json overload for whichever event the variant holds.
    return std::visit([](const auto& event) { return to_json(event); }, e);
}

const std::string& created_at_of(const AiLearningStoredEvent& e) {
    // The reference points into `e` and is valid only while `e` lives and holds the same event.
    return std::visit([](const auto& event) -> const std::string& { return event.created_at; }, e);
}

std::optional<std::string_view> profile_of(const AiLearningStoredEvent& e) {
    // An applied event always answers its profile id; a general event answers one only when
    // searchProfileId was present. The view refers into `e`.
    if (const auto* applied = std::get_if<AiFilterDraftAppliedEvent>(&e)) return applied->profile_id;
    const auto& general = std::get<AiLearningEvent>(e);
    if (!general.search_profile_id) return std::nullopt;
    return *general.search_profile_id;
}

}  // namespace ai_learning
