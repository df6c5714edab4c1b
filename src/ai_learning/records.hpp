#pragma once
// The events kept in ai-learning.json and their JSON forms.
//
// A stored event is either a general event (what happened to one output of an
// AI job; only ever read and written back) or an applied event (how the user
// edited an AI filter draft before applying it). The file names no kind: the
// reader tries the applied form first, then the general one.
//
// Readers work on a value parsed once; a member key given twice (reported by
// the parse as a repeat in that object) fails the read, as every record reader
// of this project does. Writers keep the declaration order of the members.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai/recipe.hpp"
#include "kit/json.hpp"

namespace ai_learning {

// ---- enumerations ----------------------------------------------------------------

enum class Job : std::uint8_t { GroupSelection, FilterDrafting, CandidateReview };
enum class Action : std::uint8_t {
    Accepted, Rejected, Edited, Saved, Dismissed, ManuallyEnabled, ManuallyDisabled, MarkedGood, MarkedBad
};
enum class EventOrigin : std::uint8_t { UserAction, ProviderOutput, AiSuggestion };
// "telegram"; every other text reads as Unknown.
enum class SourceKind : std::uint8_t { Telegram, Unknown };
enum class Tier : std::uint8_t { Strong, Good, Weak, Reject };
enum class Relevance : std::uint8_t { High, Medium, Low, Irrelevant };
enum class JobModeAtAction : std::uint8_t { Manual, Auto };
enum class SignalStrength : std::uint8_t { Medium, Strong };

std::string_view name_of(SourceKind k);
std::string_view name_of(SignalStrength s);
std::string_view name_of(EventOrigin o);

// ---- the general event -------------------------------------------------------------

struct AiLearningExtractedFacts {
    std::optional<std::uint64_t> price;
    std::optional<std::string> currency;
    std::optional<std::string> location;
    std::optional<std::string> category;
    std::optional<std::int32_t> source_trust_delta;
    bool operator==(const AiLearningExtractedFacts&) const = default;
};

struct AiLearningEvent {
    std::string id;
    std::uint32_t schema_version = 1;
    Job job = Job::GroupSelection;
    Action action = Action::Accepted;
    EventOrigin event_origin = EventOrigin::UserAction;
    std::string created_at;
    std::optional<std::string> intent_hash;
    std::optional<std::string> search_profile_id;
    std::optional<std::string> group_id;
    std::optional<SourceKind> source_kind;
    std::optional<std::uint8_t> ai_score;
    std::optional<Relevance> ai_relevance;
    std::optional<Tier> ai_tier;
    std::optional<std::string> ai_reason_hash;
    std::optional<ai::AiRecipeRef> recipe_ref;
    std::optional<ai::AiRunModelMetadata> model_metadata;
    std::vector<std::string> reason_tags;
    std::optional<JobModeAtAction> job_mode_at_action;
    std::optional<AiLearningExtractedFacts> extracted;
    bool operator==(const AiLearningEvent&) const = default;
};

// ---- the applied event ---------------------------------------------------------------

struct AiLearningFilterSnapshot {
    std::vector<std::string> keywords;
    std::vector<std::string> negative_keywords;
    std::string match_mode;
    std::optional<std::uint64_t> price_min;
    std::optional<std::uint64_t> price_max;
    std::optional<std::uint64_t> lookback_ms;
    std::optional<std::string> confidence;
    bool operator==(const AiLearningFilterSnapshot&) const = default;
};

struct AiLearningFilterEditDelta {
    std::vector<std::string> added_keywords;
    std::vector<std::string> removed_keywords;
    std::vector<std::string> added_negative_keywords;
    std::vector<std::string> removed_negative_keywords;
    bool match_mode_changed = false;
    bool price_min_changed = false;
    bool price_max_changed = false;
    bool lookback_changed = false;
    bool operator==(const AiLearningFilterEditDelta&) const = default;
};

struct AiLearningSelectedSource {
    std::string group_id;
    SourceKind source_kind = SourceKind::Unknown;
    bool operator==(const AiLearningSelectedSource&) const = default;
};

inline constexpr std::string_view kFilterDraftAppliedType = "filterDraftApplied";

struct AiFilterDraftAppliedEvent {
    std::string id;
    std::uint32_t schema_version = 1;
    // eventType is always "filterDraftApplied".
    EventOrigin origin = EventOrigin::UserAction;
    std::string profile_id;
    std::string created_at;
    std::string source;
    std::string intent_text;
    std::vector<std::string> selected_group_ids;
    std::vector<AiLearningSelectedSource> selected_sources;
    AiLearningFilterSnapshot ai_draft;
    AiLearningFilterSnapshot applied_filter;
    AiLearningFilterEditDelta edit_delta;
    SignalStrength signal_strength = SignalStrength::Medium;
    bool operator==(const AiFilterDraftAppliedEvent&) const = default;
};

using AiLearningStoredEvent = std::variant<AiFilterDraftAppliedEvent, AiLearningEvent>;

// ---- reading -------------------------------------------------------------------------

// Where a value stands in its parsed document, so that readers can see the
// repeats the parse recorded. A default one (no document) sees none.
class Location {
public:
    Location() = default;
    Location(const kit::json::Document* doc, std::string pointer);
    Location key(std::string_view k) const;
    Location index(std::size_t i) const;
    // The object here repeated a key.
    bool repeated() const;
    // A key was repeated here or in any value inside.
    bool repeated_within() const;

private:
    const kit::json::Document* doc_ = nullptr;
    std::string pointer_;
};

std::optional<AiFilterDraftAppliedEvent> read_applied_event(const kit::json::Ordered& v, const Location& at = {});
std::optional<AiLearningEvent> read_general_event(const kit::json::Ordered& v, const Location& at = {});
// The applied form first, then the general one; none when neither fits.
std::optional<AiLearningStoredEvent> read_stored_event(const kit::json::Ordered& v, const Location& at = {});

// ---- writing ---------------------------------------------------------------------------

kit::json::Ordered to_json(const AiLearningEvent& e);
kit::json::Ordered to_json(const AiFilterDraftAppliedEvent& e);
kit::json::Ordered to_json(const AiLearningFilterSnapshot& s);
kit::json::Ordered to_json(const AiLearningFilterEditDelta& d);
kit::json::Ordered to_json(const std::vector<AiLearningSelectedSource>& sources);
kit::json::Ordered to_json(const AiLearningStoredEvent& e);

// ---- what the store operations ask of any stored event -------------------------------------

const std::string& created_at_of(const AiLearningStoredEvent& e);
// The applied event's profileId, or the general event's searchProfileId (maybe none).
std::optional<std::string_view> profile_of(const AiLearningStoredEvent& e);

}  // namespace ai_learning
