#include "events/events.hpp"

#include "kit/json.hpp"
#include "kit/text.hpp"

namespace events {
namespace {

// The shell's delivery may fail; the event is then dropped and the state is
// not affected either way.
void deliver(platform::EventSink& sink, const char* name, std::string payload) {
    try {
        sink.emit(name, std::move(payload));
    } catch (...) {
    }
}

}  // namespace

std::optional<std::string> load_provider_secret(platform::SecretStore& secrets, const std::string& provider_id) {
    auto stored = secrets.get(kProviderSecretService, provider_id);
    if (!stored || !stored->has_value()) return std::nullopt;
    const std::string& key = **stored;
    if (!kit::text::is_valid_utf8(key) || kit::text::is_blank(key)) return std::nullopt;
    return key;
}

void emit_config_changed(const platform::AppHandle& app, const state::SharedState& shared) {
    auto guard = shared->lock();
    if (!guard) return;
    config::Config copy = (*guard)->config;
    for (auto& provider : copy.ai_providers)
        provider.has_secret = load_provider_secret(app.secrets, provider.id).has_value();
    deliver(app.events, kConfigChanged, copy.serialize());
}

void emit_runtime_status(const platform::AppHandle& app, const state::SharedState& shared) {
    auto guard = shared->lock();
    if (!guard) return;
    deliver(app.events, kRuntimeStatus, (*guard)->snapshot().serialize());
}

void emit_api_server_status(const platform::AppHandle& app, const state::SharedState& shared) {
    auto guard = shared->lock();
    if (!guard) return;
    deliver(app.events, kApiServerStatus, kit::json::dump((*guard)->runtime.api_server.to_json()));
}

}  // namespace events
