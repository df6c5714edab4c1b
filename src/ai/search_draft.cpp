/*
 * Turns a goal and selected workspace groups into a provider request, reads the provider's answer
 * into a search draft, and validates drafts however they arrive. `prepare_draft_request` checks
 * the goal and groups, builds a source context describing each group by position, and picks the
 * provider. The two system prompts pair with the drafting and repair user prompts, which share
 * `prompt_base`. `provider_draft_from_text` parses the answer strictly into `AnswerPayload`, fills
 * an `AiSearchDraft`, and passes it through `validate_ai_draft`, which also normalises the draft
 * in place. `read_search_draft` and `to_json` move drafts to and from JSON.
 */
#include "ai/search_draft.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "ai/job_answer.hpp"
#include "ai/prompt_text.hpp"
#include "ai/record_reader.hpp"
#include "kit/text.hpp"
#include "platform/ids.hpp"
#include "state/filter_rules.hpp"

namespace ai {
namespace {

using kit::json::Ordered;
using kit::json::Value;

constexpr std::size_t kMaxTitleChars = 90;
constexpr std::size_t kMaxExplanationChars = 500;
constexpr std::size_t kMaxDraftWarningChars = 240;
constexpr std::size_t kMaxNoteChars = 240;
// At most this many notes are joined into a draft's explanation.
constexpr std::size_t kNotesInExplanation = 5;
// Used when no note survives trimming.
constexpr std::string_view kDefaultExplanation = "Review selected groups and filters before applying.";
constexpr std::string_view kDefaultTitle = "Search draft";

// Each text trimmed and cut to `cap` characters, blank results dropped, at most `keep` kept.
std::vector<std::string> trimmed_texts(const std::vector<std::string>& texts, std::size_t cap, std::size_t keep) {
    std::vector<std::string> out;
    for (const auto& t : texts) {
        // The count is checked before trimming, so blank entries never use up `keep`. Example:
        // with keep 2, [" a ", " ", "b", "c"] gives ["a", "b"].
        if (out.size() == keep) break;
        std::string s = kit::text::cut_chars(kit::text::trim(t), cap);
        if (!s.empty()) out.push_back(std::move(s));
    }
    return out;
}

// What the first and the repair request share: what the model may answer and
// how, the goal and the source context.
Value prompt_base(std::string_view goal, const Value& source_context) {
    // Shared by the first and the repair request. `allowedOutputFields` lists the same eight keys
    // that `read_answer_payload` accepts, so a model that follows it passes the unknown-field
    // check.
    Value v = Value::object();
    v["goal"] = std::string(goal);
    v["sourceContext"] = source_context;
    v["allowedOutputFields"] = Value::array(
        {"title", "keywords", "excludedWords", "matchMode", "minPrice", "maxPrice", "lookbackMs", "notes"});
    v["fieldRules"] = {
        {"excludedWords", "required array of short strings"},
        {"keywords", "required array of short strings"},
        {"lookbackMs", "optional whole number or null"},
        {"matchMode", "required string: any or all"},
        {"maxPrice", "optional whole number or null"},
        {"minPrice", "optional whole number or null"},
        {"notes", "required array of concise strings"},
        {"title", "required string"},
    };
    // Group choice and the stored profile come from the user's request, never from the model, so
    // these keys are named as forbidden.
    v["forbiddenOutputFields"] = Value::array({"selectedGroups", "groupIds", "filters", "profile"});
    return v;
}

// Goal, source context and drafting rules, dumped as one JSON text for the user message.
std::string drafting_user_prompt(std::string_view goal, const Value& source_context) {
    Value v = prompt_base(goal, source_context);
    v["rules"] = Value::array({"draft filters only for the approved Workspace source context supplied by the user",
                  "return exactly one JSON object with only the allowedOutputFields",
                  "do not include selectedGroups, groupIds, filters, profile, markdown, or extra fields",
                  "omit minPrice or maxPrice when the user did not ask for a price",
                  "use notes only for concise setup explanations"});
    return kit::json::dump(v);
}

// The source-context entry of one selected group (keys in byte order).
Value source_context_entry(const config::Config& settings, const config::Group& group, const config::SlotAssign& slot,
                           std::size_t position, std::string_view target) {
    // The entry carries only an alias, browser label, slot number, source kind and standby flag.
    // The group's id and url are not written into it.
    Value entry = Value::object();
    // The position is 1-based: the first selected group is "source_1".
    entry["alias"] = "source_" + std::to_string(position);
    entry["browser"] = std::string(config::browser_label(settings.browser_for_group(group.id)));
    entry["slot"] = slot.slot;
    // The group's own stored source is used first, then the one derived from its monitor target,
    // and "unknown" when neither is known.
    std::optional<config::GroupSource> source = group.source;
    if (!source) source = config::source_for_monitor_target(target);
    entry["source"] = source ? std::string(source->storage_text()) : std::string("unknown");
    entry["standby"] = slot.standby;
    return entry;
}

// The first slot in list order, so a group placed in several slots is described by its earliest
// one.
const config::SlotAssign* first_slot_of(const config::Config& settings, std::string_view group_id) {
    for (const auto& s : settings.slots)
        if (s.group_id == group_id) return &s;
    return nullptr;
}

// The model's answer, read strictly.
struct AnswerPayload {
    std::string title;
    std::vector<std::string> keywords;
    std::vector<std::string> excluded_words;
    std::string match_mode;
    std::optional<std::uint64_t> min_price;
    std::optional<std::uint64_t> max_price;
    std::optional<std::uint64_t> lookback_ms;
    std::vector<std::string> notes;
};

// Strict reading: only an object is accepted, any key outside the eight is refused before any
// field is read, and then the fields are read in a fixed order.
std::expected<AnswerPayload, std::string> read_answer_payload(const Ordered& v) {
    if (!v.is_object()) return std::unexpected("invalid type: " + kit::json::describe(v) + ", expected a map");
    if (auto unknown = unknown_field(v, {"title", "keywords", "excludedWords", "matchMode", "minPrice", "maxPrice",
                                         "lookbackMs", "notes"}))
        return std::unexpected(*unknown);
    auto required = [&](std::string_view key) -> std::expected<const Ordered*, std::string> {
        auto it = v.find(std::string(key));
        if (it == v.end()) return std::unexpected("missing field `" + std::string(key) + "`");
        return &*it;
    };
    auto text = [&](std::string_view key) -> std::expected<std::string, std::string> {
        auto member = required(key);
        if (!member) return std::unexpected(member.error());
        if (!(*member)->is_string()) return std::unexpected(invalid_field(key, **member, "a string"));
        return (*member)->get<std::string>();
    };
    auto list = [&](std::string_view key) -> std::expected<std::vector<std::string>, std::string> {
        auto member = required(key);
        if (!member) return std::unexpected(member.error());
        return string_list_field(**member, key);
    };
    // An absent key and null both read as none. A present value that `as_u64` refuses, such as a
    // string, fails with the field's name.
    auto whole_number = [&](std::string_view key) -> std::expected<std::optional<std::uint64_t>, std::string> {
        auto it = v.find(std::string(key));
        if (it == v.end() || it->is_null()) return std::nullopt;
        auto n = kit::json::as_u64(*it);
        if (!n) return std::unexpected(invalid_field(key, *it, "a whole number from 0 to 18446744073709551615"));
        return n;
    };

    AnswerPayload p;
    std::optional<std::string> error;
    // Keeps the first failure.
    auto take = [&](auto value, auto& into) {
        if (error) return;
        if (value) into = std::move(*value);
        else error = value.error();
    };
    // Because `take` ignores everything after the first failure, the field reported is the first
    // bad one in this order.
    take(text("title"), p.title);
    take(list("keywords"), p.keywords);
    take(list("excludedWords"), p.excluded_words);
    take(text("matchMode"), p.match_mode);
    take(whole_number("minPrice"), p.min_price);
    take(whole_number("maxPrice"), p.max_price);
    take(whole_number("lookbackMs"), p.lookback_ms);
    // A missing "notes" key leaves the list empty, which gives the default explanation.
    if (v.contains("notes")) take(list("notes"), p.notes);
    if (error) return std::unexpected(*error);
    return p;
}

// Example: notes ["  Track bikes ", "", "Cap price"] give "Track bikes Cap price". The join is cut
// to 500 characters after joining, and when it is empty the default sentence is used.
std::string explanation_from_notes(const std::vector<std::string>& notes) {
    std::string joined;
    for (const auto& note : trimmed_texts(notes, kMaxNoteChars, kNotesInExplanation))
        joined += (joined.empty() ? "" : " ") + note;
    joined = kit::text::cut_chars(joined, kMaxExplanationChars);
    return joined.empty() ? std::string(kDefaultExplanation) : joined;
}

}  // namespace

// Its field list matches the keys that `read_answer_payload` accepts.
const std::string_view kDraftingSystemPrompt =
    R"(You convert a user's marketplace monitoring goal into one strict JSON filter draft for tallowby. Use only the approved Workspace source context. Do not add groups, discover sources, or mention outside sources. Return JSON only. No markdown. No extra fields. Allowed top-level fields are exactly title, keywords, excludedWords, matchMode, minPrice, maxPrice, lookbackMs, and notes. Do not include selectedGroups, groupIds, filters, profile, explanations outside JSON, or extra fields. Use short reusable keyword terms. Put words that should suppress matches in excludedWords. matchMode must be "any" or "all". minPrice and maxPrice must be whole numbers when present.)";

const std::string_view kDraftRepairSystemPrompt =
    R"(You repair one malformed tallowby filter-draft JSON object. Return JSON only. No markdown. No extra fields. Allowed top-level fields are exactly title, keywords, excludedWords, matchMode, minPrice, maxPrice, lookbackMs, and notes. Do not include selectedGroups, groupIds, filters, profile, explanations outside JSON, or extra fields.)";

// `recipeRef` and `modelMetadata` are written only when present, so `read_search_draft` must
// accept them missing.
Ordered AiSearchDraft::to_json() const {
    Ordered o = Ordered::object();
    o["id"] = id;
    o["providerId"] = provider_id;
    o["goal"] = goal;
    o["title"] = title;
    o["groupIds"] = group_ids;
    o["filterProfile"] = config::to_json(filter_profile);
    o["confidence"] = confidence;
    o["explanation"] = explanation;
    o["warnings"] = warnings;
    if (recipe_ref) o["recipeRef"] = ai::to_json(*recipe_ref);
    if (model_metadata) o["modelMetadata"] = ai::to_json(*model_metadata);
    return o;
}

// With a minimum of 8, the array form may leave off `warnings`, `recipeRef` and `modelMetadata`. A
// missing `groupIds` reads as empty here and is then refused by `validate_ai_draft`.
std::expected<AiSearchDraft, std::string> read_search_draft(const Ordered& value) {
    RecordReader r(value, "AiSearchDraft",
                   {"id", "providerId", "goal", "title", "groupIds", "filterProfile", "confidence", "explanation",
                    "warnings", "recipeRef", "modelMetadata"},
                   8);
    AiSearchDraft d;
    d.id = r.text("id");
    d.provider_id = r.text("providerId");
    d.goal = r.text("goal");
    d.title = r.text("title");
    d.group_ids = r.text_list_or_empty("groupIds");
    d.filter_profile = r.record("filterProfile", read_filter_profile);
    d.confidence = r.text("confidence");
    d.explanation = r.text("explanation");
    d.warnings = r.text_list_or_empty("warnings");
    d.recipe_ref = r.optional_record("recipeRef", ai::recipe_ref_from_json);
    d.model_metadata = r.optional_record("modelMetadata", ai::model_metadata_from_json);
    if (r.error()) return std::unexpected(*r.error());
    return d;
}

// Checks run in order and stop at the first failure, normalising the draft in place as they pass.
// The size check measures the compact dump before any trimming. Group ids must each exist, have a
// monitor target and appear once, but they are not trimmed. A draft that fails may already be
// partly normalised.
std::expected<void, std::string> validate_ai_draft(const std::vector<config::Group>& groups, AiSearchDraft& draft) {
    if (kit::json::dump(draft.to_json()).size() > kMaxDraftJsonBytes)
        return std::unexpected(std::string("AI draft is too large."));
    if (draft.recipe_ref)
        if (auto valid = draft.recipe_ref->validate(); !valid) return valid;
    if (draft.group_ids.empty()) return std::unexpected(std::string("AI draft must select at least one group."));
    std::set<std::string_view> seen;
    for (const std::string& id : draft.group_ids) {
        auto group = std::find_if(groups.begin(), groups.end(), [&](const config::Group& g) { return g.id == id; });
        if (group == groups.end()) return std::unexpected(std::string("AI draft selected an unknown group."));
        if (!config::monitor_target_for_url(group->url))
            return std::unexpected(std::string("AI draft selected a group without a valid monitor target."));
        // `seen` holds views into `draft.group_ids`, whose strings are not changed while the loop
        // runs.
        if (!seen.insert(id).second) return std::unexpected(std::string("AI draft selected the same group twice."));
    }

    AiFilterProfile& profile = draft.filter_profile;
    auto keywords = normalize_terms(profile.keywords, "search");
    if (!keywords) return std::unexpected(keywords.error());
    profile.keywords = std::move(*keywords);
    auto excluded = normalize_terms(profile.negative_keywords, "excluded");
    if (!excluded) return std::unexpected(excluded.error());
    profile.negative_keywords = std::move(*excluded);
    // The emptiness check runs on the normalised keyword list, not on what was given.
    if (profile.keywords.empty())
        return std::unexpected(std::string("AI draft must include at least one search keyword."));
    // Example: " ALL " becomes "all" and passes, while "both" is refused.
    profile.match_mode = kit::text::ascii_lower(kit::text::trim(profile.match_mode));
    if (profile.match_mode != "any" && profile.match_mode != "all")
        return std::unexpected(std::string("Match mode must be any or all."));
    // Prices are stored trimmed before parsing, so the profile keeps the trimmed text. Example:
    // min "500" with max "100" is refused, while an empty or absent bound is not compared.
    profile.price_min = kit::text::trim(profile.price_min);
    profile.price_max = kit::text::trim(profile.price_max);
    auto min = parse_price_bound(profile.price_min);
    if (!min) return std::unexpected(min.error());
    auto max = parse_price_bound(profile.price_max);
    if (!max) return std::unexpected(max.error());
    if (*min && *max && **min > **max)
        return std::unexpected(std::string("Min price cannot be greater than max price."));
    if (profile.lookback_ms && *profile.lookback_ms > state::kMaxLookbackMs)
        return std::unexpected(std::string("History lookback must be 24 hours or less."));

    draft.title = kit::text::cut_chars(kit::text::trim(draft.title), kMaxTitleChars);
    if (draft.title.empty()) draft.title = kDefaultTitle;
    draft.explanation = kit::text::cut_chars(kit::text::trim(draft.explanation), kMaxExplanationChars);
    // Anything outside the three words becomes "medium". Example: " HIGH " becomes "high", and
    // "certain" becomes "medium".
    draft.confidence = kit::text::ascii_lower(kit::text::trim(draft.confidence));
    if (draft.confidence != "high" && draft.confidence != "medium" && draft.confidence != "low")
        draft.confidence = "medium";
    // Warnings are trimmed, blank ones are dropped, each is cut to 240 characters, and at most
    // `kMaxWarnings` are kept.
    draft.warnings = trimmed_texts(draft.warnings, kMaxDraftWarningChars, kMaxWarnings);
    return {};
}

// The minimum equals the member count, so the array form needs all three. `providerId` may be null
// or missing, and a missing `groupIds` reads as empty and is refused later.
std::expected<DraftAiSearchInput, std::string> read_draft_search_input(const Ordered& value) {
    RecordReader r(value, "DraftAiSearchInput", {"providerId", "groupIds", "goal"}, 3);
    DraftAiSearchInput in;
    in.provider_id = r.optional_text("providerId");
    in.group_ids = r.text_list_or_empty("groupIds");
    in.goal = r.text("goal");
    if (r.error()) return std::unexpected(*r.error());
    return in;
}

// The goal is checked first, then each group in the given order, then the provider, so the first
// failure in that order is reported. Group ids are stored trimmed.
std::expected<DraftRequest, std::string> prepare_draft_request(const config::Config& settings,
                                                               const DraftAiSearchInput& input) {
    DraftRequest request;
    auto goal = checked_goal(input.goal);
    if (!goal) return std::unexpected(goal.error());
    request.goal = std::move(*goal);
    if (input.group_ids.empty()) return std::unexpected(std::string("Select at least one group before drafting."));

    request.source_context = Value::array();
    for (const std::string& given : input.group_ids) {
        // Duplicates are compared after trimming, so " g1" and "g1" count as the same group.
        std::string id = kit::text::trim(given);
        if (id.empty()) return std::unexpected(std::string("Selected group is invalid."));
        if (std::find(request.group_ids.begin(), request.group_ids.end(), id) != request.group_ids.end())
            return std::unexpected(std::string("Selected group appears twice."));
        const config::Group* group = settings.find_group(id);
        if (!group) return std::unexpected(std::string("Selected group was not found."));
        const config::SlotAssign* slot = first_slot_of(settings, id);
        // A group that exists in the settings but sits in no slot is refused.
        if (!slot) return std::unexpected(std::string("Selected group is not in the workspace."));
        const std::optional<std::string> target = config::monitor_target_for_url(group->url);
        if (!target) return std::unexpected(std::string("Selected group has no valid monitor target."));
        request.source_context.push_back(
            source_context_entry(settings, *group, *slot, request.group_ids.size() + 1, *target));
        request.group_ids.push_back(std::move(id));
    }

    // `input.provider_id` may be absent, and the choice is then left to `select_provider`. The
    // chosen record is copied into the request.
    auto provider = select_provider(settings.ai_providers, input.provider_id);
    if (!provider) return std::unexpected(provider.error());
    request.provider = **provider;
    request.user_prompt = drafting_user_prompt(request.goal, request.source_context);
    return request;
}

// Same base as the first request, with repair rules and the previous failure, cut to
// `kMaxValidationErrorChars`.
std::string draft_repair_user_prompt(std::string_view goal, const Value& source_context, std::string_view failure) {
    Value v = prompt_base(goal, source_context);
    v["rules"] = Value::array({"repair the malformed draft by returning exactly one JSON object",
                  "include only the allowedOutputFields",
                  "do not include selectedGroups, groupIds, filters, profile, markdown, explanations outside JSON, or "
                  "extra fields",
                  "do not copy any invalid wrapper object from the previous response"});
    v["validationError"] = kit::text::cut_chars(failure, kMaxValidationErrorChars);
    return kit::json::dump(v);
}

// Group ids come from the request, never from the answer. Each call makes a new draft id, sets
// confidence to "medium", and writes prices as decimal strings, which `validate_ai_draft` parses
// back.
std::expected<AiSearchDraft, std::string> provider_draft_from_text(const std::vector<config::Group>& groups,
                                                                   const AiProviderConfig& provider,
                                                                   std::string_view goal,
                                                                   const std::vector<std::string>& group_ids,
                                                                   std::string_view answer) {
    auto value = parse_answer_object(answer, "Provider returned invalid draft JSON: ", "AI draft is too large.");
    if (!value) return std::unexpected(value.error());
    auto payload = read_answer_payload(*value);
    // The reader's sentence is passed to `answer_failure` together with its prefix.
    if (!payload) return std::unexpected(answer_failure("Provider draft shape is invalid: ", payload.error()));

    AiSearchDraft draft;
    draft.id = platform::new_id("draft_");
    draft.provider_id = provider.id;
    draft.goal = std::string(goal);
    draft.title = std::move(payload->title);
    draft.group_ids = group_ids;
    draft.filter_profile.keywords = std::move(payload->keywords);
    draft.filter_profile.negative_keywords = std::move(payload->excluded_words);
    draft.filter_profile.match_mode = std::move(payload->match_mode);
    if (payload->min_price) draft.filter_profile.price_min = std::to_string(*payload->min_price);
    if (payload->max_price) draft.filter_profile.price_max = std::to_string(*payload->max_price);
    draft.filter_profile.lookback_ms = payload->lookback_ms;
    draft.confidence = "medium";
    draft.explanation = explanation_from_notes(payload->notes);
    draft.recipe_ref = ai::filter_drafting_recipe_ref();
    // Labels the draft with the provider's kind and model family, which never fails.
    draft.model_metadata = ai::model_metadata_from_provider(provider);
    if (auto valid = validate_ai_draft(groups, draft); !valid) return std::unexpected(valid.error());
    return draft;
}

}  // namespace ai
