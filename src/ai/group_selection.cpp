/*
 * Turns a goal into a ranked choice among the workspace's Telegram groups, in two halves joined by
 * the request's alias table. prepare_group_selection_request checks the goal and limit, walks the
 * slot list to give each Telegram slot an alias and a prompt-safe description, picks the provider
 * and renders the user prompt; prompt_base keeps that prompt and the repair prompt on one
 * contract. provider_group_selection_from_text then reads the model's answer strictly, maps
 * aliases back to group ids, drops unusable suggestions and builds the draft with its warnings.
 * The request's aliases, limit and goal must be passed to that reading.
 */
#include "ai/group_selection.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "ai/job_answer.hpp"
#include "ai/prompt_text.hpp"
#include "ai/record_reader.hpp"
#include "kit/text.hpp"
#include "platform/ids.hpp"

namespace ai {
namespace {

using kit::json::Ordered;
using kit::json::Value;

// Stands in for a reason that sanitize_ai_text rejects because it is empty, placeholder-like or
// carries forbidden metadata.
constexpr std::string_view kReasonFallback = "AI suggested this source for the intent.";
// Added once per answer when at least one suggestion was skipped for an unknown alias, an ungraded
// relevance or a repeat, whatever the number skipped.
constexpr std::string_view kIgnoredWarning =
    "Some AI suggestions were ignored because they did not match existing Workspace sources.";
// Added when no suggestion survives, including an answer with no suggestions member at all.
constexpr std::string_view kNoneValidWarning = "AI did not return any valid existing Workspace sources.";

// What the first and the repair request share: the answer's contract, the
// goal, the limit and the workspace sources.
Value prompt_base(const GroupSelectionRequest& r) {
    Value v = Value::object();
    // These lists tell the model the exact keys that read_answer_payload and
    // read_answer_suggestion accept; keep them in step with those readers, since any other key
    // fails the whole reading.
    v["allowedSuggestionFields"] = Value::array({"groupId", "score", "relevance", "reason"});
    v["allowedTopLevelFields"] = Value::array({"suggestions", "warnings"});
    v["forbiddenOutputFields"] = Value::array(
        {"warnings inside suggestion objects", "selectedGroups", "groupIds", "sources", "groups", "filters"});
    v["goal"] = r.goal;
    v["maxSuggestions"] = r.limit;
    // The sources carry only aliases, safe labels, slot, browser and status, as built in
    // prepare_group_selection_request, so no group id or address enters the prompt through them.
    v["workspaceSources"] = r.workspace_sources;
    return v;
}

// Builds the first request's prompt: the shared base plus field descriptions and ranking rules,
// dumped as compact JSON.
std::string user_prompt(const GroupSelectionRequest& r) {
    Value v = prompt_base(r);
    v["allowedOutputFields"] = {
        {"suggestions", "array of objects with groupId alias, score number, relevance high/medium/low, and brief reason"},
        {"warnings", "top-level array of concise warning strings"},
    };
    v["rules"] = Value::array({
        "rank only workspaceSources supplied in this prompt",
        "use only the groupId aliases supplied in workspaceSources",
        "put warnings only in the top-level warnings array, never inside suggestion objects",
        "do not add, discover, open, close, or control sources",
        "do not mention URLs, invite links, platform identifiers, raw feed content, auth, payment, license, or secrets",
        "do not include selectedGroups, groupIds, sources, groups, filters, markdown, explanations outside JSON, or "
        "extra fields",
        "return at most maxSuggestions suggestions",
    });
    return kit::json::dump(v);
}

// The group's kind: its stored source, else the one its address gives.
bool is_telegram_group(const config::Group& group) {
    // Copied so the address-derived source can fill the gap without changing the group; a group
    // with neither a stored source nor one its address yields counts as not Telegram.
    std::optional<config::GroupSource> source = group.source;
    if (!source) source = config::source_for_url(group.url);
    return source && source->kind == config::GroupSource::Kind::Telegram;
}

// A suggestion exactly as the model wrote it, before trimming, grading, clamping or sanitizing;
// score may still lie outside 0 to 100 here.
struct AnswerSuggestion {
    std::string group_id;
    std::int64_t score = 0;
    std::string relevance;
    std::string reason;
};

struct AnswerPayload {
    std::vector<AnswerSuggestion> suggestions;
    std::vector<std::string> warnings;
};

// Accepts a suggestion written either as an object with exactly these four members or as a
// positional array of four values in kMembers order, for example ["source_1", 90, "high", "fits
// the goal"]. An object with an extra key fails on that key before any member is read; a missing
// member gives "missing field `reason`".
std::expected<AnswerSuggestion, std::string> read_answer_suggestion(const Ordered& v) {
    constexpr std::string_view kMembers[] = {"groupId", "score", "relevance", "reason"};
    if (v.is_object()) {
        if (auto unknown = unknown_field(v, {"groupId", "score", "relevance", "reason"})) return std::unexpected(*unknown);
    } else if (!v.is_array()) {
        return std::unexpected("invalid type: " + kit::json::describe(v) + ", expected a map");
    } else if (v.size() != std::size(kMembers)) {
        return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected 4 elements");
    }
    // Yields the i-th member by position for arrays and by name for objects, or null when an
    // object lacks it; the length check above keeps array indexing in range.
    auto member = [&](std::size_t i) -> const Ordered* {
        if (v.is_array()) return &v[i];
        auto it = v.find(std::string(kMembers[i]));
        return it == v.end() ? nullptr : &*it;
    };
    AnswerSuggestion s;
    for (std::size_t i = 0; i < std::size(kMembers); ++i) {
        const Ordered* m = member(i);
        if (!m) return std::unexpected("missing field `" + std::string(kMembers[i]) + "`");
        // Index 1 is score, the only non-string member; it must be what as_i64 accepts, so a
        // string such as "90" is refused rather than converted.
        if (i == 1) {
            auto score = kit::json::as_i64(*m);
            if (!score) return std::unexpected(invalid_field(kMembers[i], *m, "a signed 64-bit integer"));
            s.score = *score;
            continue;
        }
        // groupId, relevance and reason must be strings; null counts as a wrong type, not as a
        // missing member.
        if (!m->is_string()) return std::unexpected(invalid_field(kMembers[i], *m, "a string"));
        std::string text = m->get<std::string>();
        if (i == 0) s.group_id = std::move(text);
        else if (i == 2) s.relevance = std::move(text);
        else s.reason = std::move(text);
    }
    return s;
}

// Both top-level members are optional, so an empty object reads as no suggestions and no warnings.
// One bad suggestion aborts the whole reading, its error prefixed with its 1-based position, e.g.
// "suggestion 2: missing field `score`".
std::expected<AnswerPayload, std::string> read_answer_payload(const Ordered& v) {
    if (!v.is_object()) return std::unexpected("invalid type: " + kit::json::describe(v) + ", expected a map");
    if (auto unknown = unknown_field(v, {"suggestions", "warnings"})) return std::unexpected(*unknown);
    AnswerPayload p;
    if (auto it = v.find("suggestions"); it != v.end()) {
        if (!it->is_array()) return std::unexpected(invalid_field("suggestions", *it, "a sequence"));
        for (std::size_t i = 0; i < it->size(); ++i) {
            auto s = read_answer_suggestion((*it)[i]);
            if (!s) return std::unexpected("suggestion " + std::to_string(i + 1) + ": " + s.error());
            p.suggestions.push_back(std::move(*s));
        }
    }
    if (auto it = v.find("warnings"); it != v.end()) {
        auto warnings = string_list_field(*it, "warnings");
        if (!warnings) return std::unexpected(warnings.error());
        p.warnings = std::move(*warnings);
    }
    return p;
}

// Makes room for one job warning in a full list, then adds it.
void push_job_warning(std::vector<std::string>& warnings, std::string_view warning) {
    // Dropping the last entry means job warnings win over model warnings; a list below the cap
    // loses nothing.
    if (warnings.size() == kMaxWarnings) warnings.pop_back();
    push_sanitized_warning(warnings, warning);
}

}  // namespace

const std::string_view kGroupRankingSystemPrompt =
    R"(You rank existing local Workspace sources for tallowby. Use only source aliases from workspaceSources. Do not discover, add, open, close, or control sources. Return JSON only. No markdown. No extra fields. Allowed top-level fields are exactly suggestions and warnings. Each suggestion object may contain only groupId, score, relevance, and reason. Each suggestion groupId must be one of the supplied aliases. Warnings must appear only in the top-level warnings array, never inside suggestion objects. score must be 0 to 100. relevance must be "high", "medium", or "low". Do not include selectedGroups, groupIds, sources, groups, filters, explanations outside JSON, or extra fields. Reasons must be brief and must not include URLs, invite links, platform identifiers, or raw feed content.)";

const std::string_view kGroupSelectionRepairSystemPrompt =
    R"(You repair one malformed tallowby group-selection JSON object. Return JSON only. No markdown. No extra fields. Allowed top-level fields are exactly suggestions and warnings. Each suggestion object may contain only groupId, score, relevance, and reason. Warnings must appear only in the top-level warnings array, never inside suggestion objects. Each suggestion groupId must be one of the supplied aliases. score must be 0 to 100. relevance must be "high", "medium", or "low". Do not include selectedGroups, groupIds, sources, groups, filters, explanations outside JSON, or extra fields.)";

std::expected<SuggestAiGroupsInput, std::string> read_suggest_groups_input(const Ordered& value) {
    // Field names are given in the order the array form of the input uses.
    RecordReader r(value, "SuggestAiGroupsInput", {"providerId", "goal", "maxSuggestions"}, 2);
    SuggestAiGroupsInput in;
    in.provider_id = r.optional_text("providerId");
    in.goal = r.text("goal");
    // A null maxSuggestions is treated like an absent one, so the default limit applies.
    if (const Ordered* limit = r.find("maxSuggestions"); limit && !limit->is_null())
        in.max_suggestions = r.unsigned_int<std::uint64_t>("maxSuggestions");
    // The reader keeps going after a failed read; its stored error is checked once here, after
    // every field has been tried.
    if (r.error()) return std::unexpected(*r.error());
    return in;
}

// Suggestions keep their stored order, which is the answer's order; recipeRef and modelMetadata
// are left out entirely when unset rather than written as null.
Ordered AiGroupSelectionDraft::to_json() const {
    Ordered o = Ordered::object();
    o["id"] = id;
    o["providerId"] = provider_id;
    o["goal"] = goal;
    o["suggestions"] = Ordered::array();
    for (const auto& s : suggestions) {
        Ordered item = Ordered::object();
        item["groupId"] = s.group_id;
        item["score"] = s.score;
        item["relevance"] = s.relevance;
        item["reason"] = s.reason;
        o["suggestions"].push_back(std::move(item));
    }
    o["warnings"] = warnings;
    if (recipe_ref) o["recipeRef"] = ai::to_json(*recipe_ref);
    if (model_metadata) o["modelMetadata"] = ai::to_json(*model_metadata);
    return o;
}

std::expected<GroupSelectionRequest, std::string> prepare_group_selection_request(
    const state::AppState& state, const std::optional<std::string>& provider_id, std::string_view goal,
    std::optional<std::uint64_t> max_suggestions) {
    const config::Config& settings = state.config;
    GroupSelectionRequest request;
    // The goal is checked first, so a bad goal is reported even when the workspace has no slots.
    auto trimmed = checked_goal(goal);
    if (!trimmed) return std::unexpected(trimmed.error());
    request.goal = std::move(*trimmed);
    // Zero and absent keep kDefaultSuggestions; larger values are clamped in 64 bits before
    // narrowing, so 50 becomes 20 and 3 stays 3.
    if (max_suggestions && *max_suggestions > 0)
        request.limit = static_cast<std::size_t>(std::min<std::uint64_t>(*max_suggestions, kMaxSuggestions));
    // Checked before the loop so an empty slot list gets its own sentence, distinct from slots
    // that hold no usable group.
    if (settings.slots.empty())
        return std::unexpected(std::string("Add at least one Telegram group before asking AI to suggest groups."));

    request.workspace_sources = Value::array();
    // Counts every slot, usable or not, so aliases follow slot positions: slots holding a Telegram
    // group, a missing group and another Telegram group give source_1 and source_3.
    std::uint64_t position = 0;
    for (const config::SlotAssign& slot : settings.slots) {
        ++position;
        const config::Group* group = settings.find_group(slot.group_id);
        // Slots whose group is gone or is not Telegram stay out of the prompt and the alias map
        // but still use up their position.
        if (!group || !is_telegram_group(*group)) continue;
        const std::string alias = "source_" + std::to_string(position);
        // Two slots holding the same group give two aliases for one id; the answer reading accepts
        // that group only once.
        request.aliases[alias] = group->id;
        // A standby slot is reported as standby whatever its live state; other slots use their
        // current status, or never-opened when the state has none.
        const state::SlotStatus status =
            slot.standby ? state::SlotStatus::Standby
                         : state.current_slot_status(slot.slot).value_or(state::SlotStatus::NeverOpened);
        Value source = Value::object();
        // A group without a browser setting is described with the Chrome label.
        source["browser"] = std::string(config::browser_label(group->browser.value_or(config::Browser::Chrome)));
        source["groupId"] = alias;
        // The label fallback uses the same position as the alias, so source_3's unsafe name
        // appears as Workspace source 3.
        source["name"] = safe_prompt_label(group->name, position);
        source["slot"] = slot.slot;
        source["source"] = "telegram";
        source["standby"] = slot.standby;
        source["status"] = std::string(state::slot_status_name(status));
        request.workspace_sources.push_back(std::move(source));
    }
    // Reached when slots exist but every one was skipped above.
    if (request.aliases.empty())
        return std::unexpected(std::string("Add at least one valid Telegram group before asking AI to suggest groups."));

    // The provider is chosen only after the sources are built, so workspace errors are reported
    // before provider errors.
    auto provider = select_provider(settings.ai_providers, provider_id);
    if (!provider) return std::unexpected(provider.error());
    request.provider = **provider;
    // Rendered last because the prompt embeds the finished goal, limit and source list.
    request.user_prompt = user_prompt(request);
    return request;
}

// Shares prompt_base with user_prompt so the repair sees the same contract and sources, adding
// repair rules, per-field rules and the failed reading's error.
std::string group_selection_repair_user_prompt(const GroupSelectionRequest& r, std::string_view failure) {
    Value v = prompt_base(r);
    v["rules"] = Value::array({
        "repair the malformed group-selection response by returning exactly one JSON object",
        "include only the allowedTopLevelFields",
        "include only the allowedSuggestionFields inside each suggestion object",
        "put warnings only in the top-level warnings array, never inside suggestion objects",
        "do not include selectedGroups, groupIds, sources, groups, filters, markdown, explanations outside JSON, or "
        "extra fields",
        "do not copy any invalid wrapper object from the previous response",
    });
    v["suggestionFieldRules"] = {
        {"groupId", "required string: one supplied workspaceSources alias"},
        {"reason", "required brief string without private source details"},
        {"relevance", "required string: high, medium, or low"},
        {"score", "required number from 0 through 100"},
    };
    // Only the first kMaxValidationErrorChars characters of the failure are sent, which keeps the
    // repair prompt bounded whatever the parser reported.
    v["validationError"] = kit::text::cut_chars(failure, kMaxValidationErrorChars);
    v["warningFieldRules"] = {{"warnings", "optional top-level array of concise strings only"}};
    return kit::json::dump(v);
}

std::expected<AiGroupSelectionDraft, std::string> provider_group_selection_from_text(
    const AiProviderConfig& provider, std::string_view goal, std::size_t limit,
    const std::map<std::string, std::string>& aliases, std::string_view answer) {
    // Errors from cutting, parsing or the size limit are returned unchanged, before any shape
    // check runs.
    auto value =
        parse_answer_object(answer, "Provider returned invalid group suggestion JSON: ", "AI group suggestions are too large.");
    if (!value) return std::unexpected(value.error());
    auto payload = read_answer_payload(*value);
    // Shape errors may quote the model's text, so answer_failure bounds their length.
    if (!payload) return std::unexpected(answer_failure("Provider group suggestion shape is invalid: ", payload.error()));

    AiGroupSelectionDraft draft;
    std::size_t ignored = 0;
    // Two sets because two aliases can name one group: the first catches a repeated alias, the
    // second a different alias of an already accepted group.
    std::set<std::string> accepted_aliases;
    std::set<std::string> accepted_groups;
    for (const AnswerSuggestion& s : payload->suggestions) {
        // Suggestions after the limit is reached are neither read nor counted as ignored, so they
        // raise no warning.
        if (draft.suggestions.size() == limit) break;
        // Matching is exact after trimming: " source_2 " matches source_2, but "Source_2" is
        // unknown.
        const std::string alias = kit::text::trim(s.group_id);
        const auto found = aliases.find(alias);
        // Relevance is trimmed and lower-cased before grading, so " High " is accepted and stored
        // as "high".
        const std::string relevance = kit::text::ascii_lower(kit::text::trim(s.relevance));
        const bool graded = relevance == "high" || relevance == "medium" || relevance == "low";
        if (found == aliases.end() || !graded || accepted_aliases.contains(alias) ||
            accepted_groups.contains(found->second)) {
            ++ignored;
            continue;
        }
        // The score is clamped into 0 to 100 before narrowing to a byte: 140 becomes 100 and -5
        // becomes 0.
        draft.suggestions.push_back(AiGroupSuggestion{
            found->second, static_cast<std::uint8_t>(std::clamp<std::int64_t>(s.score, 0, 100)), relevance,
            sanitize_ai_text(s.reason, kMaxSuggestionReasonChars, kReasonFallback)});
        accepted_aliases.insert(alias);
        accepted_groups.insert(found->second);
    }
    // Only the first kMaxWarnings model warnings are tried; push_sanitized_warning drops
    // placeholders and duplicates among them.
    for (std::size_t i = 0; i < payload->warnings.size() && i < kMaxWarnings; ++i)
        push_sanitized_warning(draft.warnings, payload->warnings[i]);
    // Job warnings are added after the model's and make room in a full list, so the draft still
    // says that suggestions were dropped.
    if (ignored > 0) push_job_warning(draft.warnings, kIgnoredWarning);
    if (draft.suggestions.empty()) push_job_warning(draft.warnings, kNoneValidWarning);

    // The id, provider, goal and metadata are set only once the answer has been read successfully;
    // a failed reading returns before any id is made.
    draft.id = platform::new_id("group_selection_");
    draft.provider_id = provider.id;
    draft.goal = std::string(goal);
    draft.recipe_ref = ai::group_selection_recipe_ref();
    draft.model_metadata = ai::model_metadata_from_provider(provider);
    return draft;
}

}  // namespace ai
