/*
 * Runs the learning-store commands and prepares the learning event of an applied draft. The
 * commands copy the store's path, its shared lock and the enabled flag out of AppState into a
 * StoreHandle while holding the AppState lock. They then call the store holding only the store's
 * own lock. prepare_applied_draft_learning checks its preconditions, builds the event and takes
 * the store lock while AppState is still locked. The returned PendingLearningEvent carries that
 * guard until its write() stores the event after AppState has been released, so the required order
 * is prepare, release AppState, then write.
 */
#include "commands/ai_learning.hpp"

#include <algorithm>
#include <memory>

#include "ai_learning/store.hpp"
#include "events/events.hpp"
#include "platform/clock.hpp"

namespace commands {
namespace {

using kit::json::Ordered;

// What the store operations need, copied under the AppState lock.
struct StoreHandle {
    std::filesystem::path path;
    // Shared ownership keeps the lock alive after the AppState lock that it was copied under is
    // released.
    std::shared_ptr<state::AiLearningLock> lock;
    bool enabled = false;
};

StoreHandle handle_of(const state::AppState& s) {
    return StoreHandle{s.ai_learning_path, s.ai_learning_lock, s.config.ai_learning.enabled};
}

std::expected<StoreHandle, std::string> copy_handle(const state::SharedState& shared) {
    auto guard = shared->lock();
    if (!guard) return std::unexpected(guard.error());
    return handle_of(**guard);
}

ai_learning::SourceKind learning_source_kind(const config::Group& g) {
    // A group without a source falls back to the one derived from its URL. Only a Telegram source
    // maps to Telegram; anything else, or no source at all, is Unknown.
    const auto source = g.source ? g.source : config::source_for_url(g.url);
    return source && source->kind == config::GroupSource::Kind::Telegram ? ai_learning::SourceKind::Telegram
                                                                         : ai_learning::SourceKind::Unknown;
}

}  // namespace

Result set_ai_learning_enabled(const platform::AppHandle& app, const state::SharedState& shared, bool enabled) {
    StoreHandle store;
    {
        auto guard = shared->lock();
        if (!guard) return std::unexpected(guard.error());
        auto saved = (*guard)->change_settings([enabled](state::AppState& s) -> std::expected<void, std::string> {
            s.config.ai_learning.enabled = enabled;
            return {};
        });
        if (!saved) return std::unexpected(saved.error());
        // The handle is copied after the save, so store.enabled is the saved value that the
        // answer's settings then report.
        store = handle_of(**guard);
    }
    // The summary is read with AppState released, under the store lock alone.
    auto summary = ai_learning::learning_summary(store.enabled, store.path, *store.lock);
    if (!summary) return std::unexpected(summary.error());
    events::emit_config_changed(app, shared);
    Ordered out = Ordered::object();
    out["settings"] = config::to_json(config::AiLearningSettings{store.enabled});
    out["summary"] = summary->to_json();
    return out;
}

Result get_ai_learning_summary(const state::SharedState& shared) {
    auto store = copy_handle(shared);
    if (!store) return std::unexpected(store.error());
    auto summary = ai_learning::learning_summary(store->enabled, store->path, *store->lock);
    if (!summary) return std::unexpected(summary.error());
    return summary->to_json();
}

Result clear_ai_learning(const state::SharedState& shared) {
    auto store = copy_handle(shared);
    if (!store) return std::unexpected(store.error());
    // No config-changed event follows, since the settings are not touched.
    auto cleared = ai_learning::clear_learning(store->path, *store->lock);
    if (!cleared) return std::unexpected(cleared.error());
    return cleared->to_json();
}

ai_learning::NewAiLearningFilterSnapshot filter_profile_learning_snapshot(const config::AiFilterProfile& profile,
                                                                         std::optional<std::string> confidence) {
    // Aggregate initialization, so these values must follow the member order of
    // NewAiLearningFilterSnapshot.
    return ai_learning::NewAiLearningFilterSnapshot{profile.keywords,  profile.negative_keywords, profile.match_mode,
                                                    profile.price_min, profile.price_max,         profile.lookback_ms,
                                                    std::move(confidence)};
}

PendingLearningEvent::PendingLearningEvent(std::filesystem::path path, std::shared_ptr<state::AiLearningLock> lock,
                                           state::AiLearningLock::Guard guard,
                                           ai_learning::AiFilterDraftAppliedEvent event)
    : path_(std::move(path)), lock_(std::move(lock)), guard_(std::move(guard)), event_(std::move(event)) {}

// Rvalue-qualified: it is called on a moved PendingLearningEvent and moves the event out, so it is
// meant to run once.
std::expected<bool, std::string> PendingLearningEvent::write() && {
    auto stored = ai_learning::store_filter_draft_applied_event_unlocked(path_, std::move(event_));
    // The store lock is released whatever the store call returned.
    guard_.release();
    return stored;
}

std::expected<std::optional<PendingLearningEvent>, std::string> prepare_applied_draft_learning(
    state::AppState& s, const AppliedDraftLearning& applied) {
    using Pending = std::optional<PendingLearningEvent>;
    const config::Config& c = s.config;
    // Nothing is recorded when learning is off, or when the page sent no instance id or no
    // context.
    if (!c.ai_learning.enabled || !applied.draft_instance_id || !applied.context) return Pending{};
    const AppliedDraftLearning::Context& context = *applied.context;
    // For example, a page showing draft "d2" with a context of draft "d1" records nothing, and
    // neither does a context made under a profile other than the active one.
    if (context.draft_id != *applied.draft_instance_id || context.draft_profile_id != c.active_ai_profile_id)
        return Pending{};
    const bool live_profile = std::any_of(c.ai_local_profiles.begin(), c.ai_local_profiles.end(),
                                          [&](const config::AiLocalProfile& p) {
                                              // A set archived_at marks the profile archived, so
                                              // an archived active profile records nothing.
                                              return p.id == c.active_ai_profile_id && !p.archived_at;
                                          });
    if (!live_profile) return Pending{};

    ai_learning::NewAiFilterDraftAppliedEvent input;
    input.profile_id = c.active_ai_profile_id;
    input.draft_id = *applied.draft_instance_id;
    input.intent_text = context.draft_intent_text;
    input.selected_group_ids = applied.applied_group_ids;
    // Ids with no group in the config stay in selected_group_ids but get no selected_sources
    // entry.
    for (const auto& id : applied.applied_group_ids)
        if (const config::Group* g = c.find_group(id)) input.selected_sources.push_back({id, learning_source_kind(*g)});
    input.ai_draft = filter_profile_learning_snapshot(context.original_filter_profile, applied.draft_confidence);
    // The AI draft snapshot takes the page's original profile with the draft's confidence; the
    // applied filter takes none.
    input.applied_filter = filter_profile_learning_snapshot(applied.applied_profile, std::nullopt);
    auto built = ai_learning::build_filter_draft_applied_event(input, ai_learning::rfc3339_utc_ms(platform::now_ms()));
    if (!built) return std::unexpected(built.error());
    // A built result with no event means the builder found nothing to record, which is not an
    // error.
    if (!*built) return Pending{};

    // Taken before AppState is released (the lock order), so that a later
    // apply's event cannot overtake this one.
    auto guard = s.ai_learning_lock->lock();
    if (!guard) return std::unexpected(guard.error());
    // in_place constructs the PendingLearningEvent inside the optional, moving the guard and the
    // event into it.
    return Pending(std::in_place, s.ai_learning_path, s.ai_learning_lock, std::move(*guard), std::move(**built));
}

}  // namespace commands
