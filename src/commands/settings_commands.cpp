#include "commands/settings_commands.hpp"

#include "events/events.hpp"

namespace commands {

Result get_config(const platform::AppHandle& app, const state::SharedState& shared) {
    config::Config copy;
    {
        auto guard = shared->lock();
        if (!guard) return std::unexpected(guard.error());
        copy = (*guard)->config;
    }
    for (auto& provider : copy.ai_providers)
        provider.has_secret = events::load_provider_secret(app.secrets, provider.id).has_value();
    return copy.to_json();
}

Result get_runtime_status(const state::SharedState& shared) {
    auto guard = shared->lock();
    if (!guard) return std::unexpected(guard.error());
    return (*guard)->snapshot().to_json();
}

}  // namespace commands
