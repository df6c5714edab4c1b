/*
 * Answers the settings and the runtime picture from AppState under its lock; get_config copies the
 * settings first, so the credential-store reads for hasSecret run with the lock already released.
 */
#include "commands/settings_commands.hpp"

#include "ai/secrets.hpp"

namespace commands {

Result get_config(const platform::AppHandle& app, const state::SharedState& shared) {
    config::Config copy;
    {
        auto guard = shared->lock();
        if (!guard) return std::unexpected(guard.error());
        copy = (*guard)->config;
    }
    ai::refresh_has_secret(app.secrets, copy.ai_providers);
    return copy.to_json();
}

Result get_runtime_status(const state::SharedState& shared) {
    auto guard = shared->lock();
    if (!guard) return std::unexpected(guard.error());
    return (*guard)->snapshot().to_json();
}

}  // namespace commands
