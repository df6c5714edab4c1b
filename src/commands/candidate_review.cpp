/*
 * Carries out the two candidate-review commands and reads their arguments through InputRecord.
 * Each command does its checks and edits inside state::change_settings, which answers a copy of
 * the saved settings. Only after that succeeds does the rest run: the source-history record, made
 * from the copy without the lock; then a fresh lock to queue reviews; then the two events, sent
 * once every lock is released. Both commands resolve a profile with the same live-profile test, so
 * they agree on which profiles can be used.
 */
#include "commands/candidate_review.hpp"

#include <algorithm>

#include "ai/providers.hpp"
#include "commands/input_record.hpp"
#include "events/events.hpp"
#include "kit/text.hpp"
#include "source_history/manager.hpp"
#include "state/review_keys.hpp"

namespace commands {
namespace {

using kit::json::Ordered;

// The one refusal text shared by the profile resolver and the slot command.
constexpr const char* kProfileUnavailable = "AI profile is not available.";

// A match needs the id, no archive time and kind Default or Custom; a profile of any other kind is
// refused even when its id matches.
bool live_profile(const config::AiLocalProfile& p, std::string_view id) {
    return p.id == id && !p.archived_at &&
           (p.kind == config::AiLocalProfileKind::Default || p.kind == config::AiLocalProfileKind::Custom);
}

// Between 1 and 80 ASCII letters, digits, underscores or hyphens: "my_provider-2" passes, "my
// provider" fails on the space, and an 81-character id fails on its length.
bool valid_provider_id(std::string_view id) {
    if (id.empty() || id.size() > 80) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// Missing and all-blank values both become absent, so "  " counts as not given and " x " becomes
// "x".
std::optional<std::string> trimmed_nonblank(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    std::string t = kit::text::trim(*v);
    if (t.empty()) return std::nullopt;
    return t;
}

// What the two commands keep of a successful change: the saved settings.
using SettingsCopy = std::expected<config::Config, std::string>;

// Config-changed goes out first, then runtime-status; callers send them only after they have
// released the lock.
void emit_both(const platform::AppHandle& app, const state::SharedState& shared) {
    events::emit_config_changed(app, shared);
    events::emit_runtime_status(app, shared);
}

}  // namespace

// In the array form the members must come in this order; in the object form only intentText is
// required.
std::expected<SaveCandidateReviewProfileInput, std::string> read_save_candidate_review_profile_input(
    const Ordered& value) {
    using K = InputRecord::Kind;
    auto r = InputRecord::read(value, "struct SaveCandidateReviewProfileInput",
                               {{"profileId", K::OptionalText},
                                {"intentText", K::Text},
                                {"providerId", K::OptionalText},
                                {"strictness", K::OptionalText},
                                {"reviewPresetId", K::OptionalText}});
    if (!r) return std::unexpected(r.error());
    return SaveCandidateReviewProfileInput{r->optional_text("profileId"), r->text("intentText"),
                                           r->optional_text("providerId"), r->optional_text("strictness"),
                                           r->optional_text("reviewPresetId")};
}

// In the object form groupId and enabled are required; the array form takes them in this order.
std::expected<SetCandidateReviewSlotInput, std::string> read_set_candidate_review_slot_input(const Ordered& value) {
    using K = InputRecord::Kind;
    auto r = InputRecord::read(
        value, "struct SetCandidateReviewSlotInput",
        {{"groupId", K::Text}, {"enabled", K::Boolean}, {"profileId", K::OptionalText}, {"sortMode", K::OptionalText}});
    if (!r) return std::unexpected(r.error());
    return SetCandidateReviewSlotInput{r->text("groupId"), r->boolean("enabled"), r->optional_text("profileId"),
                                       r->optional_text("sortMode")};
}

std::expected<std::string, std::string> candidate_review_profile_id(const std::vector<config::AiLocalProfile>& profiles,
                                                                    const std::optional<std::string>& requested) {
    std::string id = trimmed_nonblank(requested).value_or(std::string(config::kDefaultProfileId));
    // A linear scan: the first live profile with the id accepts it, so a duplicate id does no
    // harm.
    for (const auto& p : profiles)
        if (live_profile(p, id)) return id;
    return std::unexpected(kProfileUnavailable);
}

std::expected<Ordered, std::string> save_candidate_review_profile(const platform::AppHandle& app,
                                                                  const state::SharedState& shared,
                                                                  const source_history::SourceHistoryManager* history,
                                                                  const SaveCandidateReviewProfileInput& input) {
    std::string profile_id;
    // All or nothing: a refusal or a failed save leaves settings and reviews as
    // they were, and nothing below (the store, the queue, the events) happens.
    auto saved = state::change_settings(shared, [&](state::AppState& state) -> SettingsCopy {
        // Runs before the lookup, so the lookup sees the profile list as ensure_ai_local_profiles
        // leaves it.
        state.config.ensure_ai_local_profiles();
        auto resolved = candidate_review_profile_id(state.config.ai_local_profiles, input.profile_id);
        if (!resolved) return std::unexpected(resolved.error());
        // Copied out of the lambda because the source-history record below looks the entry up
        // again by this id.
        profile_id = *resolved;

        std::optional<std::string> provider = trimmed_nonblank(input.provider_id);
        if (provider) {
            // The format is checked before the id is looked up, so a malformed id gets its own
            // message even when no provider exists.
            if (!valid_provider_id(*provider)) return std::unexpected("AI provider id is invalid.");
            const auto& providers = state.config.ai_providers;
            if (std::none_of(providers.begin(), providers.end(),
                             [&](const config::AiProviderConfig& p) { return p.id == *provider; }))
                return std::unexpected("AI provider not found.");
        }

        // A fresh entry replaces the old one whole: a strictness or preset left out now is
        // cleared, not kept from before.
        config::CandidateReviewProfileSettings entry;
        entry.intent_text = input.intent_text;
        entry.updated_at_ms = config::now_ms();
        entry.provider_id = std::move(provider);
        // Strictness, preset and intent are stored exactly as given; only the history record trims
        // the intent.
        entry.strictness = input.strictness;
        entry.review_preset_id = input.review_preset_id;
        state.config.ai_candidate_review_profiles[profile_id] = std::move(entry);
        // Runs after the write, so the repair sees the new entry.
        state.config.repair_candidate_review_settings_for_current_groups();
        // A new intent makes every earlier review and queued job stale.
        state.clear_all_candidate_reviews();
        // The config is copied out as the SettingsCopy, and everything after the save reads only
        // this copy.
        return state.config;
    });
    if (!saved) return std::unexpected(saved.error());
    const config::Config& copy = *saved;

    // The store call may wait, so it runs without the lock; its answer is ignored.
    auto entry = copy.ai_candidate_review_profiles.find(profile_id);
    // Without a history manager, or when the saved copy holds no entry under this id, nothing is
    // recorded.
    if (history && entry != copy.ai_candidate_review_profiles.end()) {
        const std::string intent = kit::text::trim(entry->second.intent_text);
        // A blank intent is still kept in the settings but is not recorded in the history.
        if (!intent.empty()) {
            source_history::SourceHistoryCandidateReviewIntentUpsert upsert;
            upsert.profile_id = profile_id;
            upsert.intent_text = intent;
            // The provider the reviews of this profile use.
            if (const auto* provider = ai::select_review_provider(copy.ai_providers, entry->second.provider_id)) {
                upsert.provider_id = provider->id;
                upsert.model_id = provider->model;
            }
            upsert.prompt_version = std::string(state::kCandidateReviewPromptVersion);
            upsert.strictness = entry->second.strictness;
            upsert.review_preset_id = entry->second.review_preset_id;
            upsert.saved_at_ms = config::now_ms();
            (void)history->save_candidate_review_intent(std::move(upsert));
        }
    }

    // The lock is taken again only to queue the reviews; if it cannot be had, the queueing is
    // skipped, while the events and the saved settings are still answered.
    if (auto guard = shared->lock()) (*guard)->enqueue_candidate_reviews_for_enabled_runtime_feeds();
    emit_both(app, shared);
    return copy.to_json();
}

std::expected<Ordered, std::string> set_candidate_review_slot(const platform::AppHandle& app,
                                                              const state::SharedState& shared,
                                                              const SetCandidateReviewSlotInput& input) {
    // Trimmed once, and this trimmed id is used for the lookup, the slot key, the drop and the
    // queueing.
    const std::string group_id = kit::text::trim(input.group_id);
    // All or nothing, as for the profile: nothing is queued or sent after a refusal or a failed save.
    auto saved = state::change_settings(shared, [&](state::AppState& state) -> SettingsCopy {
        auto& cfg = state.config;
        // A group id that is empty after trimming is refused as not found.
        if (group_id.empty() || std::none_of(cfg.groups.begin(), cfg.groups.end(),
                                             [&](const config::Group& g) { return g.id == group_id; }))
            return std::unexpected("Group not found.");
        cfg.ensure_ai_local_profiles();

        std::optional<std::string> profile = trimmed_nonblank(input.profile_id);
        // A profile is checked only when one is given; unlike candidate_review_profile_id, nothing
        // is put in its place when it is absent.
        if (profile && std::none_of(cfg.ai_local_profiles.begin(), cfg.ai_local_profiles.end(),
                                    [&](const config::AiLocalProfile& p) { return live_profile(p, *profile); }))
            return std::unexpected(kProfileUnavailable);

        // When no sort is given, the slot keeps its stored sort; a given sort must be exactly "ai"
        // or "time" after trimming, so " ai " passes and "AI" is refused.
        std::optional<std::string> sort = trimmed_nonblank(input.sort_mode);
        if (!sort) {
            if (auto it = cfg.ai_candidate_review_slots.find(group_id); it != cfg.ai_candidate_review_slots.end())
                sort = it->second.sort_mode;
        } else if (*sort != "ai" && *sort != "time") {
            return std::unexpected("Candidate Review sort mode is invalid.");
        }

        // The slot is erased when it is disabled, names no profile and has no sort, given or
        // stored; a stored "time" keeps the entry with enabled false.
        if (!profile && !input.enabled && !sort) {
            cfg.ai_candidate_review_slots.erase(group_id);
        } else {
            cfg.ai_candidate_review_slots[group_id] =
                config::CandidateReviewSlotSettings{input.enabled, std::move(profile), std::move(sort)};
        }
        cfg.repair_candidate_review_settings_for_current_groups();
        // Disabling drops the group's pending reviews inside the same change.
        if (!input.enabled) state.drop_pending_candidate_reviews_for_group(group_id);
        return cfg;
    });
    if (!saved) return std::unexpected(saved.error());
    const config::Config& copy = *saved;
    // Enabling queues the group's reviews after the save; if the lock fails, the queueing is
    // skipped.
    if (input.enabled) {
        if (auto guard = shared->lock()) (*guard)->enqueue_candidate_reviews_for_group_from_runtime(group_id);
    }
    emit_both(app, shared);
    return copy.to_json();
}

}  // namespace commands
