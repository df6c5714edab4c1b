/*
 * Builds the user prompt for one candidate review and reads the model's reply into a checked,
 * capped verdict. candidate_review_user_prompt compacts and cuts the alias, intent and post text,
 * adds the optional fields, and places the candidate beside the fixed frame from prompt_frame
 * before dumping it. parse_candidate_review_response takes the JSON object from the reply and
 * passes it to read_payload. That refuses repeated keys, then reads every member through
 * StrictObject, which keeps only the first problem. The payload is then checked against allowed
 * values and ranges, and the free texts and lists are cut by the constants below.
 */
#include "ai/candidate_review.hpp"

#include <algorithm>
#include <initializer_list>

#include "ai/job_answer.hpp"
#include "ai/prompt_text.hpp"
#include "ai/provider_call.hpp"
#include "kit/text.hpp"
#include "state/review_keys.hpp"

namespace ai {
namespace {

using kit::json::Ordered;
using kit::json::Value;

// Applies to matchedFacts, missingInfo and riskFlags alike: entries past the twelfth are dropped
// silently, never reported as an error.
constexpr std::size_t kMaxListEntries = 12;
// Each cap counts characters after control whitespace has been compacted, and is applied with
// kit::text::cut_chars.
constexpr std::size_t kReasonChars = 500;
constexpr std::size_t kFactFieldChars = 80;
constexpr std::size_t kFactValueChars = 160;
constexpr std::size_t kFactEvidenceChars = 240;
constexpr std::size_t kListEntryChars = 180;
constexpr std::size_t kRentalTextChars = 120;
constexpr std::size_t kKeywordChars = 80;
constexpr std::size_t kSourceKindChars = 40;

// Checked after trimming and ASCII lower-casing; a value outside the set drops the field rather
// than failing the answer. These must match the choices listed in prompt_frame's
// optionalRentalFields.
constexpr std::string_view kHousingArrangements[] = {"entire_apartment", "room",           "roommate_share",
                                                     "sublet",           "lease_takeover", "unclear"};
constexpr std::string_view kUtilities[] = {"included", "excluded", "partial", "unknown"};
constexpr std::string_view kCostRisks[] = {"low", "medium", "high", "unknown"};

// The answer's keys in the order the prompt lists them.
constexpr std::string_view kTopLevelFields[] = {"id",          "decision",           "score",       "confidence",
                                                "reason",      "matchedFacts",       "missingInfo", "riskFlags",
                                                "housingArrangement", "rentOrPrice", "deposit",     "agencyFee",
                                                "utilities",   "costRisk"};
// Keys allowed in each matchedFacts object; any other key refuses the whole answer, as at the top
// level.
constexpr std::string_view kFactFields[] = {"field", "value", "evidence"};

Value strings(std::initializer_list<std::string_view> texts) {
    Value a = Value::array();
    for (std::string_view t : texts) a.push_back(std::string(t));
    return a;
}

// The part of the user prompt that is the same for every candidate; the caller adds candidate and
// reviewIntent afterwards. The field lists here describe what read_payload enforces, so a key
// added to one must be added to the other.
Value prompt_frame() {
    Value frame = Value::object();
    Value fields = Value::array();
    for (std::string_view f : kTopLevelFields) fields.push_back(std::string(f));
    frame["allowedTopLevelFields"] = std::move(fields);
    // These are the required members; read_payload reads each with text, integer or array, so a
    // missing one refuses the answer.
    frame["baseSchema"] = {{"confidence", "high | medium | low"},
                           {"decision", "strong | maybe | weak | reject"},
                           {"id", "must equal candidate.id exactly"},
                           {"matchedFacts", "array of objects { field, value, evidence }"},
                           {"missingInfo", "array of short strings"},
                           {"reason", "brief explanation"},
                           {"riskFlags", "array of short strings"},
                           {"score", "integer 0..100"}};
    // Read with optional_text, so leaving a key out or giving null are both accepted.
    frame["optionalRentalFields"] = {
        {"agencyFee", "string or unknown"},
        {"costRisk", "low | medium | high | unknown"},
        {"deposit", "string or unknown"},
        {"housingArrangement", "entire_apartment | room | roommate_share | sublet | lease_takeover | unclear"},
        {"rentOrPrice", "string or unknown"},
        {"utilities", "included | excluded | partial | unknown"}};
    frame["promptPayloadPolicy"] = strings(
        {"use bounded current-candidate data that helps review",
         "do not use unrelated feed rows, history, profile memory, diagnostics, payment/license data, secrets, or raw "
         "JSON dumps",
         "do not invent facts not present in the candidate text or intent"});
    frame["promptVersion"] = std::string(state::kCandidateReviewPromptVersion);
    frame["rules"] = strings({"review exactly one candidate",
                              "return exactly one JSON object with only allowedTopLevelFields",
                              "id must equal candidate.id exactly",
                              "base fields are generic and required",
                              "rental fields are optional vertical fields and may be omitted or unknown",
                              "apply the realEstate verticalRubric when the candidate is rental or housing related",
                              "keep matchedFacts structured as objects with field, value, and evidence",
                              "do not include markdown, explanations outside JSON, or extra fields"});
    frame["scoreGuidance"] = {{"maybe", "usually 50-74"},
                              {"reject", "usually 0-24"},
                              {"strong", "usually 75-100"},
                              {"weak", "usually 25-49"}};
    frame["verticalRubrics"] = {
        {"realEstate",
         strings({"If reviewIntent asks for an apartment, flat, unit, or place, assume the user wants an entire "
                  "apartment/unit unless the intent explicitly allows a room, bedroom, roommate, roommate share, or "
                  "shared apartment.",
                  "If the candidate is a room, bedroom, roommate share, shared apartment, or per-room rental, never "
                  "mark decision strong unless reviewIntent explicitly allows rooms or roommates; usually mark maybe "
                  "or weak.",
                  "If the candidate is not a full apartment/unit, say that clearly in reason and use "
                  "housingArrangement room or roommate_share when appropriate.",
                  "If the candidate is a person looking for housing rather than offering housing, mark weak or "
                  "reject.",
                  "If price is per-room, do not treat it as whole-apartment rent."})}};
    return frame;
}

// ---- the strict reading of the answer ---------------------------------------------

// The answer as the model gave it, every member type-checked.
struct AssistantCandidateReviewFactPayload {
    std::string field;
    std::string value;
    std::string evidence;
};

// Holds the types the JSON gave, before any range or allowed-value check; those come later in
// parse_candidate_review_response.
struct AssistantCandidateReviewPayload {
    std::string id;
    std::string decision;
    // Kept as a 64-bit integer so that a value such as 150 passes the type check and later gets
    // its own "must be 0..100" message.
    std::int64_t score = 0;
    std::string confidence;
    std::string reason;
    std::vector<AssistantCandidateReviewFactPayload> matched_facts;
    std::vector<std::string> missing_info;
    std::vector<std::string> risk_flags;
    // nullopt both when the key is missing and when it is null.
    std::optional<std::string> housing_arrangement;
    std::optional<std::string> rent_or_price;
    std::optional<std::string> deposit;
    std::optional<std::string> agency_fee;
    std::optional<std::string> utilities;
    std::optional<std::string> cost_risk;
};

// Reads one object of a fixed set of keys. The first problem is kept, worded
// with the place it was found ("`matchedFacts[2]`").
class StrictObject {
public:
    StrictObject(const Ordered& value, std::string place, std::span<const std::string_view> keys,
                 std::string_view record)
        : value_(value), place_(std::move(place)) {
        // A non-object records its problem and skips the unknown-key check; every later read then
        // returns a default because present gives nullptr once an error is held.
        if (!value.is_object()) {
            fail("invalid type: " + kit::json::describe(value) + ", expected struct " + std::string(record));
            return;
        }
        // An unknown key is recorded before any member is read, so it outranks a missing or
        // mistyped member in the same object.
        if (auto unknown = unknown_field(value, keys)) fail(std::move(*unknown));
    }

    const std::optional<std::string>& error() const { return error_; }
    void fail(std::string problem) {
        // Only the first problem survives. With place "matchedFacts[2]", "missing field `value`"
        // becomes "missing field `value` at `matchedFacts[2]`".
        if (!error_) error_ = place_.empty() ? std::move(problem) : std::move(problem) + " at `" + place_ + "`";
    }

    // Returns an empty string both when the key is missing and when it has the wrong type, so
    // callers must consult error() before trusting the result.
    std::string text(std::string_view key) {
        const Ordered* v = required(key);
        if (!v) return {};
        if (v->is_string()) return v->get<std::string>();
        wrong_type(key, *v, "a string");
        return {};
    }
    std::optional<std::string> optional_text(std::string_view key) {
        const Ordered* v = present(key);
        // A missing key and an explicit null both give nullopt with no problem recorded.
        if (!v || v->is_null()) return std::nullopt;
        if (v->is_string()) return v->get<std::string>();
        wrong_type(key, *v, "a string or null");
        return std::nullopt;
    }
    std::int64_t integer(std::string_view key) {
        const Ordered* v = required(key);
        if (!v) return 0;
        // Only an integer JSON number that fits in signed 64 bits is accepted; a quoted "80" is
        // refused as the wrong type.
        const auto n = v->is_number_integer() ? kit::json::as_i64(*v) : std::nullopt;
        if (n) return *n;
        wrong_type(key, *v, "an integer within the signed 64-bit range");
        return 0;
    }
    std::vector<std::string> text_list(std::string_view key) {
        std::vector<std::string> out;
        const Ordered* v = array(key);
        if (!v) return out;
        for (std::size_t i = 0; i < v->size(); ++i) {
            const Ordered& item = (*v)[i];
            // The first non-string stops the scan and discards the whole list; the problem names
            // the index, e.g. "`riskFlags[3]`".
            if (!item.is_string()) {
                wrong_type(std::string(key) + "[" + std::to_string(i) + "]", item, "a string");
                return {};
            }
            out.push_back(item.get<std::string>());
        }
        return out;
    }
    // The array under `key`, or nullptr with the problem recorded.
    const Ordered* array(std::string_view key) {
        const Ordered* v = required(key);
        // Passes through both the array and the nullptr left by required, which has already
        // recorded the missing key.
        if (!v || v->is_array()) return v;
        wrong_type(key, *v, "a sequence");
        return nullptr;
    }
    // Where the member `key` sits, for problems found inside it.
    std::string place_of(std::string_view key) const {
        // At the top level the place is empty, so "score" stays "score"; inside "matchedFacts[1]"
        // the key "field" becomes "matchedFacts[1].field".
        return place_.empty() ? std::string(key) : place_ + "." + std::string(key);
    }

private:
    const Ordered* present(std::string_view key) const {
        // Once a problem is held, every reader short-circuits here, so later reads cannot
        // overwrite or add to it.
        if (error_) return nullptr;
        auto it = value_.find(std::string(key));
        return it == value_.end() ? nullptr : &*it;
    }
    const Ordered* required(std::string_view key) {
        const Ordered* v = present(key);
        if (!v && !error_) fail("missing field `" + std::string(key) + "`");
        return v;
    }
    void wrong_type(std::string_view key, const Ordered& v, std::string_view expected) {
        // Writes error_ directly rather than through fail, because place_of already folds this
        // object's place into the key; fail would append it a second time.
        if (error_) return;
        const std::string where = place_of(key);
        error_ = "invalid type: " + kit::json::describe(v) + ", expected " + std::string(expected) + " at `" + where + "`";
    }

    // A reference into the parsed document: a StrictObject must not outlive the value it reads, as
    // read_payload keeps both local.
    const Ordered& value_;
    std::string place_;
    std::optional<std::string> error_;
};

// "/matchedFacts/0" as the problems name places: "matchedFacts[0]".
std::string place_of_pointer(std::string_view pointer) {
    std::string place;
    // "/matchedFacts/0": the leading slash is dropped and "matchedFacts" appended as a name; the
    // next token "0" is all digits, so it becomes "[0]", giving "matchedFacts[0]".
    while (!pointer.empty()) {
        pointer.remove_prefix(1);
        const std::string_view token = pointer.substr(0, pointer.find('/'));
        pointer.remove_prefix(token.size());
        // An empty token is not treated as an index and is appended as a name.
        const bool index = !token.empty() && token.find_first_not_of("0123456789") == std::string_view::npos;
        if (index) place += "[" + std::string(token) + "]";
        else place += (place.empty() ? "" : ".") + std::string(token);
    }
    return place;
}

std::expected<AssistantCandidateReviewPayload, std::string> read_payload(std::string_view object_text) {
    auto doc = kit::json::parse(object_text);
    if (!doc) return std::unexpected(doc.error());
    // Repeated keys are checked before the shape, so they are reported even when other problems
    // exist; only the first one listed is named.
    if (!doc->duplicate_keys.empty()) {
        // A pointer such as "/matchedFacts/0/field" names the repeated member.
        const std::string& member = doc->duplicate_keys.front();
        // For "/matchedFacts/0/field" the last slash splits off "field" and the rest becomes
        // "matchedFacts[0]"; for "/score" the slash sits at 0, so no place is added.
        const std::size_t slash = member.rfind('/');
        std::string problem = "duplicate field `" + member.substr(slash + 1) + "`";
        if (slash > 0) problem += " at `" + place_of_pointer(member.substr(0, slash)) + "`";
        return std::unexpected(std::move(problem));
    }

    // The record name appears in a type problem, e.g. "expected struct
    // AssistantCandidateReviewPayload" when the reply is an array.
    StrictObject r(doc->value, "", kTopLevelFields, "AssistantCandidateReviewPayload");
    AssistantCandidateReviewPayload p;
    p.id = r.text("id");
    p.decision = r.text("decision");
    p.score = r.integer("score");
    p.confidence = r.text("confidence");
    p.reason = r.text("reason");
    // Each fact gets its own StrictObject, so its problems carry "matchedFacts[i]". The loop stops
    // at the first bad fact, and because r has an empty place, fail copies the message unchanged.
    if (const Ordered* facts = r.array("matchedFacts")) {
        for (std::size_t i = 0; i < facts->size() && !r.error(); ++i) {
            StrictObject f((*facts)[i], "matchedFacts[" + std::to_string(i) + "]", kFactFields,
                           "AssistantCandidateReviewFactPayload");
            // All three reads run even after one fails; the later ones return empty strings and
            // leave the first problem in place.
            AssistantCandidateReviewFactPayload fact{f.text("field"), f.text("value"), f.text("evidence")};
            if (f.error()) r.fail(*f.error());
            else p.matched_facts.push_back(std::move(fact));
        }
    }
    // Reads after an earlier problem return defaults, so only the first problem in key order
    // reaches the caller.
    p.missing_info = r.text_list("missingInfo");
    p.risk_flags = r.text_list("riskFlags");
    p.housing_arrangement = r.optional_text("housingArrangement");
    p.rent_or_price = r.optional_text("rentOrPrice");
    p.deposit = r.optional_text("deposit");
    p.agency_fee = r.optional_text("agencyFee");
    p.utilities = r.optional_text("utilities");
    p.cost_risk = r.optional_text("costRisk");
    if (r.error()) return std::unexpected(*r.error());
    return p;
}

// The first 12 entries, each normalised; blank ones dropped after the cut.
std::vector<std::string> capped_list(const std::vector<std::string>& entries) {
    std::vector<std::string> out;
    // The cut to twelve comes before blanks are dropped, so twelve entries of which three are
    // blank yield nine, not twelve.
    for (std::size_t i = 0; i < entries.size() && i < kMaxListEntries; ++i) {
        std::string entry = normalize_review_string(entries[i], kListEntryChars);
        if (!entry.empty()) out.push_back(std::move(entry));
    }
    return out;
}

std::optional<std::string> rental_text(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    // A present but blank text becomes "unknown"; an absent one stays absent.
    return normalize_review_string(*value, kRentalTextChars, "unknown");
}

}  // namespace

Ordered AiCandidateReviewFact::to_json() const {
    Ordered o = Ordered::object();
    o["field"] = field;
    o["value"] = value;
    o["evidence"] = evidence;
    return o;
}

std::string normalize_review_string(std::string_view text, std::size_t cap, std::optional<std::string_view> fallback) {
    // Control whitespace is compacted before the cut, and the blank test runs on the cut text, so
    // whitespace-only input falls back to `fallback` or the empty string.
    std::string cut = kit::text::cut_chars(compact_control_whitespace(text), cap);
    if (!kit::text::is_blank(cut)) return cut;
    return fallback ? std::string(*fallback) : std::string();
}

// Works like normalize_review_string, except that blank input yields absent rather than a
// fallback.
std::optional<std::string> candidate_review_optional_text(const std::optional<std::string>& text, std::size_t cap) {
    if (!text) return std::nullopt;
    std::string cut = kit::text::cut_chars(compact_control_whitespace(*text), cap);
    if (kit::text::is_blank(cut)) return std::nullopt;
    return cut;
}

std::optional<std::string> normalize_candidate_review_allowed(const std::optional<std::string>& text,
                                                              std::span<const std::string_view> allowed) {
    if (!text) return std::nullopt;
    // " Room " becomes "room" and is kept; "rooms" matches nothing and yields nullopt.
    std::string lower = kit::text::ascii_lower(kit::text::trim_view(*text));
    if (std::find(allowed.begin(), allowed.end(), lower) == allowed.end()) return std::nullopt;
    return lower;
}

std::optional<std::string> normalize_candidate_review_confidence(std::string_view text) {
    static constexpr std::string_view kConfidences[] = {"high", "medium", "low"};
    const std::string_view trimmed = kit::text::trim_view(text);
    // Whitespace-only input stops here as absent before the allowed-value check.
    if (trimmed.empty()) return std::nullopt;
    return normalize_candidate_review_allowed(std::string(trimmed), kConfidences);
}

std::expected<std::string, std::string> candidate_review_user_prompt(const CandidateReviewPromptInput& input) {
    // The alias is trimmed here and again in parse_candidate_review_response, so both sides
    // compare the same text.
    const std::string alias = kit::text::trim(input.alias);
    if (alias.empty()) return std::unexpected(std::string("Candidate alias is required."));
    // Emptiness is tested after compaction, so an intent of only whitespace or control characters
    // is refused.
    std::string intent = kit::text::cut_chars(compact_control_whitespace(input.review_intent), kReviewIntentPromptChars);
    if (intent.empty()) return std::unexpected(std::string("Candidate Review intent is required."));
    std::string text = kit::text::cut_chars(compact_control_whitespace(input.text), kCandidateTextPromptChars);
    if (text.empty()) return std::unexpected(std::string("Candidate text is required."));

    Value candidate = Value::object();
    candidate["id"] = alias;
    candidate["text"] = std::move(text);
    if (auto keyword = candidate_review_optional_text(input.matched_keyword, kKeywordChars))
        candidate["matchedKeyword"] = std::move(*keyword);
    if (auto kind = candidate_review_optional_text(input.source_kind, kSourceKindChars))
        candidate["sourceKind"] = std::move(*kind);
    // The label goes through safe_prompt_label and is left out when the result is blank.
    if (input.card_label) {
        std::string label = safe_prompt_label(*input.card_label, 1);
        if (!kit::text::is_blank(label)) candidate["cardLabel"] = std::move(label);
    }

    Value prompt = prompt_frame();
    prompt["candidate"] = std::move(candidate);
    prompt["reviewIntent"] = std::move(intent);
    return kit::json::dump(prompt);
}

// Checks run in the order the header lists them, and each returns on its first failure.
std::expected<AiCandidateReviewResult, std::string> parse_candidate_review_response(std::string_view reply,
                                                                                   std::string_view alias) {
    const std::string wanted = kit::text::trim(alias);
    if (wanted.empty()) return std::unexpected(std::string("Candidate alias is required."));
    auto object = extract_json_object(reply);
    if (!object) return std::unexpected(object.error());
    auto payload = read_payload(*object);
    if (!payload) return std::unexpected(answer_failure("Candidate review shape is invalid: ", payload.error()));
    AssistantCandidateReviewPayload& p = *payload;

    // The comparison is exact and case-sensitive after trimming the model's id.
    if (kit::text::trim_view(p.id) != wanted)
        return std::unexpected(std::string("Candidate review id did not match the requested candidate."));
    auto decision = state::normalize_candidate_review_decision(p.decision);
    if (!decision) return std::unexpected(std::string("Candidate review decision is invalid."));
    auto confidence = normalize_candidate_review_confidence(p.confidence);
    if (!confidence) return std::unexpected(std::string("Candidate review confidence is invalid."));
    // After this check the score lies in 0..100, so the narrowing to uint8_t below cannot wrap.
    if (p.score < 0 || p.score > 100) return std::unexpected(std::string("Candidate review score must be 0..100."));

    AiCandidateReviewResult result;
    result.id = wanted;
    result.decision = std::move(*decision);
    result.confidence = std::move(*confidence);
    result.score = static_cast<std::uint8_t>(p.score);
    result.reason = normalize_review_string(p.reason, kReasonChars);
    // Facts are cut to twelve before all-blank facts are dropped; a fact with any non-empty text
    // is kept.
    for (std::size_t i = 0; i < p.matched_facts.size() && i < kMaxListEntries; ++i) {
        const auto& f = p.matched_facts[i];
        AiCandidateReviewFact fact{normalize_review_string(f.field, kFactFieldChars),
                                   normalize_review_string(f.value, kFactValueChars),
                                   normalize_review_string(f.evidence, kFactEvidenceChars)};
        if (!fact.field.empty() || !fact.value.empty() || !fact.evidence.empty())
            result.matched_facts.push_back(std::move(fact));
    }
    result.missing_info = capped_list(p.missing_info);
    result.risk_flags = capped_list(p.risk_flags);
    // An unusable rental value drops just that field, never the answer.
    result.housing_arrangement = normalize_candidate_review_allowed(p.housing_arrangement, kHousingArrangements);
    result.rent_or_price = rental_text(p.rent_or_price);
    result.deposit = rental_text(p.deposit);
    result.agency_fee = rental_text(p.agency_fee);
    result.utilities = normalize_candidate_review_allowed(p.utilities, kUtilities);
    result.cost_risk = normalize_candidate_review_allowed(p.cost_risk, kCostRisks);
    return result;
}

}  // namespace ai
