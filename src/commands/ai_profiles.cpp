/*
 * Reads the inputs of the local AI profile commands and runs those commands against the shared
 * settings. Each command takes the AppState lock and runs repair_and_save first. Create, rename
 * and select then make their change through change_profiles as a second change_settings. Each
 * answers the profile state read while still locked, and emits config-changed only after the lock
 * is released. Deletion does its own sequence: it validates the id, keeps a copy of the repaired
 * settings and purges the learning store after the save, restoring that copy when the purge fails.
 */
#include "commands/ai_profiles.hpp"

#include <optional>

#include "ai_learning/store.hpp"
#include "commands/input_record.hpp"
#include "events/events.hpp"
#include "kit/text.hpp"

namespace commands {
namespace {

using kit::json::Ordered;
using K = InputRecord::Kind;
using Change = std::expected<void, std::string>;

// Repairs the profile list and saves the repair on its own (all or nothing);
// whether anything changed, or the save's error.
std::expected<bool, std::string> repair_and_save(state::AppState& s) {
    // The repair runs on a copy, so when it changes nothing the function answers false without
    // saving anything.
    config::Config repaired = s.config;
    if (!repaired.ensure_ai_local_profiles()) return false;
    auto saved = s.change_settings([&](state::AppState& st) -> Change {
        st.config = std::move(repaired);
        return {};
    });
    if (!saved) return std::unexpected(saved.error());
    return true;
}

// Repair (saved at once), then `operation` on the settings, repair again and
// save; a refused operation leaves the settings as the repair left them.
template <typename Operation>
Result change_profiles(const platform::AppHandle& app, const state::SharedState& shared, Operation operation) {
    Ordered answer;
    {
        auto guard = shared->lock();
        if (!guard) return std::unexpected(guard.error());
        state::AppState& s = **guard;
        // A failed repair save aborts the command before the operation runs.
        if (auto repaired = repair_and_save(s); !repaired) return std::unexpected(repaired.error());
        auto changed = s.change_settings([&](state::AppState& st) -> Change {
            // An operation error becomes the callback's error, so the operation's change is not
            // saved.
            if (auto done = operation(st); !done) return std::unexpected(done.error());
            // Its result is ignored: the list is repaired again after whatever the operation did,
            // and saved with it.
            st.config.ensure_ai_local_profiles();
            return {};
        });
        if (!changed) return std::unexpected(changed.error());
        // Read under the lock, so the answer matches the settings just saved.
        answer = s.config.ai_profile_state().to_json();
    }
    events::emit_config_changed(app, shared);
    return answer;
}

}  // namespace

std::expected<AiLocalProfileNameInput, std::string> read_ai_local_profile_name_input(const Ordered& v) {
    // The quoted type name is given to the reader, presumably for its error text.
    auto r = InputRecord::read(v, "struct AiLocalProfileNameInput", {{"name", K::Text}});
    if (!r) return std::unexpected(r.error());
    return AiLocalProfileNameInput{r->text("name")};
}

std::expected<AiLocalProfileRenameInput, std::string> read_ai_local_profile_rename_input(const Ordered& v) {
    auto r = InputRecord::read(v, "struct AiLocalProfileRenameInput", {{"profileId", K::Text}, {"name", K::Text}});
    if (!r) return std::unexpected(r.error());
    return AiLocalProfileRenameInput{r->text("profileId"), r->text("name")};
}

std::expected<AiLocalProfileIdInput, std::string> read_ai_local_profile_id_input(const Ordered& v) {
    auto r = InputRecord::read(v, "struct AiLocalProfileIdInput", {{"profileId", K::Text}});
    if (!r) return std::unexpected(r.error());
    return AiLocalProfileIdInput{r->text("profileId")};
}

Result list_ai_local_profiles(const platform::AppHandle& app, const state::SharedState& shared) {
    Ordered answer;
    bool repaired = false;
    {
        auto guard = shared->lock();
        if (!guard) return std::unexpected(guard.error());
        auto r = repair_and_save(**guard);
        if (!r) return std::unexpected(r.error());
        repaired = *r;
        answer = (*guard)->config.ai_profile_state().to_json();
    }
    // Listing emits config-changed only when the repair actually changed and saved the settings.
    if (repaired) events::emit_config_changed(app, shared);
    return answer;
}

Result create_ai_local_profile(const platform::AppHandle& app, const state::SharedState& shared,
                               const AiLocalProfileNameInput& input) {
    return change_profiles(app, shared, [&](state::AppState& s) -> Change {
        auto created = s.config.create_ai_local_profile(input.name);
        // The created value is dropped; only the error is kept.
        if (!created) return std::unexpected(created.error());
        return {};
    });
}

Result rename_ai_local_profile(const platform::AppHandle& app, const state::SharedState& shared,
                               const AiLocalProfileRenameInput& input) {
    return change_profiles(app, shared, [&](state::AppState& s) {
        return s.config.rename_ai_local_profile(input.profile_id, input.name);
    });
}

Result select_ai_local_profile(const platform::AppHandle& app, const state::SharedState& shared,
                               const AiLocalProfileIdInput& input) {
    return change_profiles(app, shared,
                           [&](state::AppState& s) { return s.config.select_ai_local_profile(input.profile_id); });
}

Result delete_ai_local_profile(const platform::AppHandle& app, const state::SharedState& shared,
                               const AiLocalProfileIdInput& input) {
    // The id is made valid UTF-8 and trimmed, so " p1 " becomes "p1", and that one id is used for
    // the validation, the deletion and the purge.
    const std::string id = kit::text::trim(kit::text::to_valid_utf8(input.profile_id));
    Ordered answer;
    std::optional<std::string> failure;
    {
        auto guard = shared->lock();
        if (!guard) return std::unexpected(guard.error());
        state::AppState& s = **guard;
        if (auto repaired = repair_and_save(s); !repaired) return std::unexpected(repaired.error());
        // Checked before any deletion, so a refused id leaves both the settings and the learning
        // store untouched.
        if (auto ok = s.config.validate_delete_ai_local_profile(id); !ok) return std::unexpected(ok.error());
        // Taken after the repair, so a restore returns to the repaired settings rather than to
        // those before the command.
        const config::Config before = s.config;
        auto deleted = s.change_settings([&](state::AppState& st) -> Change {
            if (auto ok = st.config.delete_ai_local_profile(id); !ok) return ok;
            // Review settings are repaired against the remaining groups before the list is
            // repaired once more.
            st.config.repair_candidate_review_settings_for_current_groups();
            st.config.ensure_ai_local_profiles();
            return {};
        });
        if (!deleted) return std::unexpected(deleted.error());
        // The events go once the deletion is saved, so a failed save keeps
        // both. A failed purge puts the profile back: a profile never leaves
        // the settings while the store still holds events of it.
        auto purged = ai_learning::purge_profile_learning_events(id, s.ai_learning_path, *s.ai_learning_lock);
        // There are three outcomes: a purge that succeeds keeps the deletion. A failed purge whose
        // restore saves returns the purge error early, with no config-changed event. A failed
        // purge whose restore fails keeps the deletion and records the error.
        if (!purged) {
            auto restored = s.change_settings([&](state::AppState& st) -> Change {
                st.config = before;
                return {};
            });
            if (restored) return std::unexpected(purged.error());
            // The profile stays deleted after all: answer the purge's error,
            // and let the page see the settings as they are.
            failure = purged.error();
        }
        // This runs when the deletion is kept, whether or not the purge succeeded, and reflects
        // the settings as they now are.
        answer = s.config.ai_profile_state().to_json();
    }
    // It is emitted even when failure is set, since the saved deletion did change the settings.
    events::emit_config_changed(app, shared);
    if (failure) return std::unexpected(std::move(*failure));
    return answer;
}

}  // namespace commands
