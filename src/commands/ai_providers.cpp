/*
 * Runs the AI provider commands. Reads copy the provider list while the lock is held. Changes go
 * through change_providers, which runs the edit, reapplies the default rule and clears candidate
 * reviews inside one change_settings. Keys in app.secrets are kept in step with the saved list.
 * Saving writes a new key before the settings save and restores it when that save fails, and it
 * deletes a stale key only after the save succeeds. Deleting a provider removes keys only after
 * the settings no longer list it. Testing copies the provider out and makes the call through
 * run_ai_blocking with no lock held.
 */
#include "commands/ai_providers.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "ai/secrets.hpp"
#include "commands/run_ai_blocking.hpp"
#include "events/events.hpp"
#include "kit/text.hpp"

namespace commands {
namespace {

using config::AiProviderConfig;

// The settings' provider list, copied under the lock.
std::expected<std::vector<AiProviderConfig>, std::string> copy_providers(const state::SharedState& shared) {
    auto guard = shared->lock();
    if (!guard) return std::unexpected(guard.error());
    return (*guard)->config.ai_providers;
}

// Runs a change of the provider list as one all-or-nothing settings change;
// the saved list, or the change's or the save's error.
template <typename Change>
std::expected<std::vector<AiProviderConfig>, std::string> change_providers(const state::SharedState& shared,
                                                                           Change&& change) {
    auto guard = shared->lock();
    if (!guard) return std::unexpected(guard.error());
    auto changed = (*guard)->change_settings([&](state::AppState& s) -> std::expected<void, std::string> {
        // A refused change returns before the default rule runs, so nothing is saved.
        if (auto done = change(s.config.ai_providers); !done) return done;
        ai::apply_provider_default_rule(s.config.ai_providers);
        // Reviews made or queued with the old providers no longer apply.
        s.clear_all_candidate_reviews();
        return {};
    });
    if (!changed) return std::unexpected(changed.error());
    // Read back while the lock is still held, so it is the list just saved.
    return (*guard)->config.ai_providers;
}

}  // namespace

Result list_ai_providers(const platform::AppHandle& app, const state::SharedState& shared) {
    auto providers = copy_providers(shared);
    if (!providers) return std::unexpected(providers.error());
    // has_secret is refreshed on the copy from the secret store, and the settings are not changed.
    ai::refresh_has_secret(app.secrets, *providers);
    return ai::providers_to_json(*providers);
}

Result save_ai_provider(const platform::AppHandle& app, const state::SharedState& shared,
                        ai::SaveAiProviderInput input) {
    // A key of only whitespace counts as not given: "  " trims to "" and key_given is false.
    const std::string api_key = input.api_key ? kit::text::trim(*input.api_key) : std::string();
    const bool key_given = !api_key.empty();

    std::optional<AiProviderConfig> existing;
    {
        auto providers = copy_providers(shared);
        if (!providers) return std::unexpected(providers.error());
        // When the input names no id, or names one the copy does not hold, existing stays empty
        // and the record is handled as a new provider.
        if (const auto id = ai::lookup_id(input)) {
            auto it = std::find_if(providers->begin(), providers->end(),
                                   [&](const AiProviderConfig& p) { return p.id == *id; });
            if (it != providers->end()) existing = *it;
        }
    }
    const bool stored_key = existing && ai::load_provider_secret(app.secrets, existing->id).has_value();

    // The last argument says whether a key will be available to the record, either given now or
    // already stored.
    auto record = ai::build_provider_config(existing ? &*existing : nullptr, std::move(input), key_given || stored_key);
    if (!record) return std::unexpected(record.error());
    const bool endpoint_changed = existing && ai::endpoint_changed(*existing, *record);
    // Only OpenAiCompatible providers may go without a key. For example, another kind with no key
    // given and a stored key, but with a changed endpoint, fails here.
    if (record->kind != config::AiProviderKind::OpenAiCompatible && !key_given && (!stored_key || endpoint_changed))
        return std::unexpected(std::string(ai::kNeedsKeyMessage));
    // A key stored for another endpoint, or left under the account of a new
    // provider, must not reach this one.
    const bool drop_stored_key = !key_given && (endpoint_changed || !existing);

    // All or nothing: a new key is written before the save and taken back when
    // the save fails; a key that must go goes only once the save succeeded.
    std::optional<ai::WrittenProviderSecret> written;
    if (key_given) {
        auto w = ai::write_provider_secret(app.secrets, record->id, api_key);
        if (!w) return std::unexpected(w.error());
        written = std::move(*w);
    }
    record->has_secret = key_given || (stored_key && !drop_stored_key);

    auto saved = change_providers(shared, [&](std::vector<AiProviderConfig>& list) -> std::expected<void, std::string> {
        AiProviderConfig next = *record;
        // The first provider becomes the default, and a record marked default clears the flag on
        // every other provider.
        if (list.empty()) next.is_default = true;
        else if (next.is_default)
            for (auto& p : list) p.is_default = false;
        // The copy was taken under an earlier lock. If the existing record is no longer in the
        // live list, the record is appended instead of replacing it.
        auto slot = existing ? std::find_if(list.begin(), list.end(),
                                            [&](const AiProviderConfig& p) { return p.id == existing->id; })
                             : list.end();
        if (slot != list.end()) *slot = std::move(next);
        else list.push_back(std::move(next));
        return {};
    });
    if (!saved) {
        // Puts back whatever write_provider_secret replaced, so a failed save leaves the keys as
        // they were.
        if (written) ai::restore_provider_secret(app.secrets, *written);
        return std::unexpected(saved.error());
    }
    // This runs only after the save, so a failed save never loses a stored key.
    if (drop_stored_key) ai::delete_provider_secret(app.secrets, record->id);
    events::emit_config_changed(app, shared);
    return ai::providers_to_json(*saved);
}

Result delete_ai_provider(const platform::AppHandle& app, const state::SharedState& shared, std::string_view id) {
    // Trimmed ids are compared on both sides, so a stored " p1" matches "p1". removed keeps the
    // exact stored ids, because the keys are kept under those.
    const std::string wanted = kit::text::trim(id);
    if (!ai::is_valid_provider_id(wanted)) return std::unexpected(std::string("Unknown AI provider."));

    std::vector<std::string> removed;
    auto saved = change_providers(shared, [&](std::vector<AiProviderConfig>& list) -> std::expected<void, std::string> {
        // Cleared so that it holds only the ids erased by this run of the change.
        removed.clear();
        std::erase_if(list, [&](const AiProviderConfig& p) {
            if (kit::text::trim(p.id) != wanted) return false;
            removed.push_back(p.id);
            return true;
        });
        // When no id matches, the change fails and nothing is saved or deleted.
        if (removed.empty()) return std::unexpected(std::string("AI provider not found."));
        return {};
    });
    if (!saved) return std::unexpected(saved.error());
    // Only once the settings no longer name it: the key of each removed record,
    // under its exact id.
    for (const std::string& account : removed) ai::delete_provider_secret(app.secrets, account);
    events::emit_config_changed(app, shared);
    return ai::providers_to_json(*saved);
}

Result set_ai_assistant_job_modes(const platform::AppHandle& app, const state::SharedState& shared,
                                  const config::AiAssistantJobModes& modes) {
    {
        auto guard = shared->lock();
        if (!guard) return std::unexpected(guard.error());
        auto changed = (*guard)->change_settings([&](state::AppState& s) -> std::expected<void, std::string> {
            // The modes replace the stored ones as a whole, and the answer echoes the input.
            s.config.ai_assistant_job_modes = modes;
            return {};
        });
        if (!changed) return std::unexpected(changed.error());
    }
    events::emit_config_changed(app, shared);
    return config::to_json(modes);
}

Result test_ai_provider(const state::SharedState& shared, const ai::ProviderAccess& access,
                        const std::string& provider_id) {
    std::optional<AiProviderConfig> provider;
    {
        auto providers = copy_providers(shared);
        if (!providers) return std::unexpected(providers.error());
        // Matched on the exact id, with no trimming, unlike delete_ai_provider.
        auto it = std::find_if(providers->begin(), providers->end(),
                               [&](const AiProviderConfig& p) { return p.id == provider_id; });
        if (it != providers->end()) provider = *it;
    }
    if (!provider) return std::unexpected(std::string("AI provider not found."));
    // Whatever the test outcome, it is answered through its own JSON, not as an error of the
    // command.
    return run_ai_blocking("AI provider test", [&]() -> Result { return ai::test_provider(access, *provider).to_json(); });
}

}  // namespace commands
