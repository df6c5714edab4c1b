#pragma once
// A real setup in a temporary folder (API on a free port), its dispatcher and
// the events it sent, for command tests that go the page's way.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/config.hpp"
#include "lib/setup.hpp"
#include "support/loopback.hpp"

namespace command_test {

// Two custom local profile ids, for settings that hold a live and an archived one.
inline const std::string kCustom = "profile_0123456789abcdef0123456789abcdef";
inline const std::string kArchived = "profile_fedcba9876543210fedcba9876543210";

class AppFixture : public ::testing::Test {
protected:
    // Starts the app on `settings` (written to config.json first, when given).
    void start(const std::optional<config::Config>& settings = std::nullopt) {
        if (settings) {
            ASSERT_TRUE(config::save(tmp.path() / "config.json", *settings).has_value());
        }
        lib::SetupOptions options;
        options.port_candidates = [](std::uint16_t) { return std::vector<std::uint16_t>{0}; };
        options.ai_endpoints = ai_endpoints;
        auto made = lib::app_setup(tmp.path(), events, secrets, options);
        ASSERT_TRUE(made.has_value()) << made.error();
        app = std::move(*made);
        events.clear();
    }
    lib::CommandResult call(const std::string& name, kit::json::Ordered args = kit::json::Ordered::object()) {
        return app->dispatcher->call(name, std::move(args));
    }
    // The call's error text; "" when it succeeded.
    std::string error_of(const std::string& name, const std::string& args_json) {
        auto r = call(name, kit::json::Ordered::parse(args_json));
        return r ? std::string() : r.error();
    }
    config::Config live() { return (**app->shared->lock()).config; }
    config::Config on_disk() { return config::load(tmp.path() / "config.json").config; }
    std::filesystem::path learning_path() const { return tmp.path() / "ai-learning.json"; }

    loopback::TempDir tmp;
    ai::Endpoints ai_endpoints;  // where the provider kinds send their requests
    platform::RecordingEventSink events;
    platform::MemorySecretStore secrets;
    std::unique_ptr<lib::App> app;
};

}  // namespace command_test
