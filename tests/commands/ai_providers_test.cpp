// The AI provider commands through the dispatcher of a real setup: what they
// store, where the keys go, the default rule, the events, and that the
// credential store is never asked while the AppState lock is held.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "ai/secrets.hpp"
#include "config/config.hpp"
#include "lib/setup.hpp"
#include "support/fake_provider.hpp"
#include "support/loopback.hpp"

namespace {

using kit::json::Ordered;

// A memory store that notes any call made while someone holds the AppState lock
// (it tries to take the lock from another thread and gives up after a while).
class LockWatchingStore final : public platform::SecretStore {
public:
    state::SharedState shared;
    std::atomic<int> calls_under_lock{0};

    std::expected<std::optional<std::string>, std::string> get(const std::string& s, const std::string& a) override {
        watch();
        return inner.get(s, a);
    }
    std::expected<void, std::string> set(const std::string& s, const std::string& a, const std::string& v) override {
        watch();
        if (refuse_writes) return std::unexpected(std::string("collection is locked"));
        return inner.set(s, a, v);
    }
    std::expected<void, std::string> remove(const std::string& s, const std::string& a) override {
        watch();
        return inner.remove(s, a);
    }
    platform::MemorySecretStore inner;
    bool refuse_writes = false;

private:
    void watch() {
        if (!shared) return;
        auto taken = std::make_shared<std::promise<void>>();
        auto probe = taken->get_future();
        // Detached: when the caller does hold the lock, the probe gets it only
        // after this call has returned.
        std::thread([s = shared, taken] {
            (void)s->lock();
            taken->set_value();
        }).detach();
        if (probe.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready) ++calls_under_lock;
    }
};

class AiProviderCommands : public ::testing::Test {
protected:
    loopback::TempDir tmp;
    fake_provider::FakeProvider fake;
    platform::RecordingEventSink events;
    LockWatchingStore secrets;
    std::unique_ptr<lib::App> app;

    void SetUp() override {
        lib::SetupOptions options;
        options.port_candidates = [](std::uint16_t) { return std::vector<std::uint16_t>{0}; };
        options.ai_endpoints.open_ai = fake.url("/v1");
        options.ai_endpoints.anthropic = fake.url("/v1");
        options.ai_endpoints.open_router = fake.url("/api/v1");
        auto made = lib::app_setup(tmp.path(), events, secrets, options);
        ASSERT_TRUE(made.has_value()) << made.error();
        app = std::move(*made);
        secrets.shared = app->shared;
    }
    void TearDown() override { EXPECT_EQ(secrets.calls_under_lock.load(), 0); }

    lib::CommandResult call(const std::string& name, Ordered args = Ordered::object()) {
        return app->dispatcher->call(name, std::move(args));
    }
    lib::CommandResult save(Ordered input) {
        Ordered args = Ordered::object();
        args["input"] = std::move(input);
        return call("save_ai_provider", args);
    }
    static Ordered provider_input(std::string kind, std::string label, std::optional<std::string> key = std::nullopt) {
        Ordered in = Ordered::object();
        in["kind"] = std::move(kind);
        in["label"] = std::move(label);
        in["model"] = "gpt-4o-mini";
        if (key) in["apiKey"] = *key;
        return in;
    }
    std::optional<std::string> stored_key(const std::string& account) {
        return secrets.inner.get(ai::kProviderSecretService, account).value();
    }
    std::string settings_file() {
        std::ifstream in(tmp.path() / "config.json");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::size_t config_events() {
        std::size_t n = 0;
        for (const auto& name : events.names()) n += name == "config-changed";
        return n;
    }
};

TEST_F(AiProviderCommands, SaveListAndDeleteKeepTheKeyInTheStoreOnly) {
    auto saved = save(provider_input("openAi", "OpenAI", "  sk-live-123456  "));
    ASSERT_TRUE(saved.has_value()) << saved.error();
    ASSERT_EQ(saved->size(), 1u);
    const Ordered record = (*saved)[0];
    const std::string id = record["id"];
    EXPECT_TRUE(id.starts_with("ai_"));
    EXPECT_EQ(record["hasSecret"], true);
    EXPECT_EQ(record["isDefault"], true);
    EXPECT_EQ(record["enabled"], true);
    EXPECT_FALSE(record.contains("baseUrl"));
    EXPECT_FALSE(record.contains("apiKey"));
    EXPECT_EQ(stored_key(id), "sk-live-123456");
    EXPECT_EQ(settings_file().find("sk-live"), std::string::npos);
    EXPECT_NE(settings_file().find(id), std::string::npos);
    EXPECT_EQ(events.names(), std::vector<std::string>{"config-changed"});
    const Ordered payload = kit::json::parse_lenient(events.events().back().second).value();
    EXPECT_EQ(payload["aiProviders"][0]["hasSecret"], true);
    EXPECT_EQ(events.events().back().second.find("sk-live"), std::string::npos);

    // The list reads hasSecret afresh from the store.
    ASSERT_TRUE(secrets.inner.remove(ai::kProviderSecretService, id));
    auto listed = call("list_ai_providers");
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ((*listed)[0]["hasSecret"], false);
    ASSERT_TRUE(secrets.inner.set(ai::kProviderSecretService, id, "sk-again"));
    EXPECT_EQ((*call("list_ai_providers"))[0]["hasSecret"], true);

    Ordered del = Ordered::object();
    del["id"] = "  " + id + " ";
    auto deleted = call("delete_ai_provider", del);
    ASSERT_TRUE(deleted.has_value()) << deleted.error();
    EXPECT_TRUE(deleted->empty());
    EXPECT_FALSE(stored_key(id));
    EXPECT_EQ(config_events(), 2u);
    EXPECT_EQ(settings_file().find(id), std::string::npos);

    // Refusals change nothing and send nothing.
    del["id"] = "has.dot";
    EXPECT_EQ(call("delete_ai_provider", del).error(), "Unknown AI provider.");
    del["id"] = "   ";
    EXPECT_EQ(call("delete_ai_provider", del).error(), "Unknown AI provider.");
    del["id"] = id;
    EXPECT_EQ(call("delete_ai_provider", del).error(), "AI provider not found.");
    EXPECT_EQ(config_events(), 2u);
}

TEST_F(AiProviderCommands, DefaultRuleAcrossSavesAndDeletes) {
    struct Step {
        const char* label;
        bool enabled;
        bool is_default;
        std::vector<bool> defaults_after;  // in list order
    };
    // The first provider is the default even when it does not ask; a disabled
    // first provider leaves no default; an enabled one asking takes it over; a
    // disabled one asking gives it to the first enabled provider.
    const std::vector<Step> steps = {
        {"A (disabled)", false, false, {false}},
        {"B", true, false, {false, true}},
        {"C asks", true, true, {false, false, true}},
        {"D disabled asks", false, true, {false, true, false, false}},
    };
    for (const auto& s : steps) {
        Ordered in = provider_input("openAiCompatible", s.label);
        in["baseUrl"] = "http://127.0.0.1:11434/v1";
        in["enabled"] = s.enabled;
        in["isDefault"] = s.is_default;
        auto saved = save(in);
        ASSERT_TRUE(saved.has_value()) << saved.error();
        std::vector<bool> defaults;
        for (const auto& p : *saved) defaults.push_back(p["isDefault"]);
        EXPECT_EQ(defaults, s.defaults_after) << s.label;
    }
    // Deleting the default hands it to the first remaining enabled provider.
    auto listed = call("list_ai_providers").value();
    Ordered del = Ordered::object();
    del["id"] = listed[1]["id"];
    auto after = call("delete_ai_provider", del);
    ASSERT_TRUE(after.has_value());
    std::vector<bool> defaults;
    for (const auto& p : *after) defaults.push_back(p["isDefault"]);
    EXPECT_EQ(defaults, (std::vector<bool>{false, true, false}));
}

TEST_F(AiProviderCommands, KeyRulesOfSavingAndEditing) {
    // The public kinds need a key; a custom server does not.
    EXPECT_EQ(save(provider_input("openRouter", "R")).error(), "This provider needs an API key saved in secure storage.");
    EXPECT_EQ(save(provider_input("anthropic", "A", " \t")).error(),
              "This provider needs an API key saved in secure storage.");
    EXPECT_EQ(config_events(), 0u);

    // A new provider given a free id without a key drops a key left under that account.
    ASSERT_TRUE(secrets.inner.set(ai::kProviderSecretService, "local-llm", "sk-stale"));
    Ordered custom = provider_input("openAiCompatible", "Local");
    custom["id"] = "local-llm";
    custom["baseUrl"] = "http://127.0.0.1:11434/v1/";
    auto saved = save(custom);
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ((*saved)[0]["id"], "local-llm");
    EXPECT_EQ((*saved)[0]["hasSecret"], false);
    EXPECT_EQ((*saved)[0]["baseUrl"], "http://127.0.0.1:11434/v1");
    EXPECT_FALSE(stored_key("local-llm"));

    auto open_ai = save(provider_input("openAi", "O", "sk-open"));
    ASSERT_TRUE(open_ai.has_value());
    const std::string id = (*open_ai)[1]["id"];
    Ordered edit = provider_input("openAi", "O renamed");
    edit["id"] = id;
    // Same kind, no key: the stored key stays.
    auto kept = save(edit);
    ASSERT_TRUE(kept.has_value()) << kept.error();
    EXPECT_EQ((*kept)[1]["hasSecret"], true);
    EXPECT_EQ((*kept)[1]["label"], "O renamed");
    EXPECT_EQ(stored_key(id), "sk-open");
    // Another public kind without a key: refused, nothing changes.
    edit["kind"] = "anthropic";
    EXPECT_EQ(save(edit).error(), "This provider needs an API key saved in secure storage.");
    EXPECT_EQ(stored_key(id), "sk-open");
    // A custom server without a key: the old key must not follow it there.
    edit["kind"] = "openAiCompatible";
    edit["baseUrl"] = "https://llm.example/v1";
    auto moved = save(edit);
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_EQ((*moved)[1]["hasSecret"], false);
    EXPECT_FALSE(stored_key(id));

    // A custom server's address changes: its key goes too.
    ASSERT_TRUE(secrets.inner.set(ai::kProviderSecretService, id, "sk-custom"));
    edit["baseUrl"] = "https://other.example/v1";
    ASSERT_TRUE(save(edit).has_value());
    EXPECT_FALSE(stored_key(id));

    // An input id that names no provider appends a new one under that id.
    Ordered fresh = provider_input("anthropic", "Fresh", "sk-ant");
    fresh["id"] = "  brand-new  ";
    auto appended = save(fresh);
    ASSERT_TRUE(appended.has_value()) << appended.error();
    ASSERT_EQ(appended->size(), 3u);
    EXPECT_EQ((*appended)[2]["id"], "brand-new");
    EXPECT_EQ(stored_key("brand-new"), "sk-ant");

    // The input may come as the array of its members, trailing defaults left off.
    auto positional = save(Ordered::array({nullptr, "openAiCompatible", "By position", "m", "http://[::1]:8080/v1"}));
    ASSERT_TRUE(positional.has_value()) << positional.error();
    EXPECT_EQ((*positional)[3]["label"], "By position");
    EXPECT_EQ((*positional)[3]["enabled"], true);

    // Argument refusals come back as the dispatcher's texts.
    Ordered bad = provider_input("openAi", "X", "sk-x");
    bad.erase("model");
    EXPECT_EQ(save(bad).error(), "invalid args `input` for command `save_ai_provider`: missing field `model`");
    bad = provider_input("openAiCompatible", "X");
    bad["baseUrl"] = "HTTP://upper";
    EXPECT_EQ(save(bad).error(), "Base URL must start with http:// or https://.");
}

TEST_F(AiProviderCommands, ChangesResetReviewsAndAFailedSaveKeepsEverything) {
    auto saved = save(provider_input("openAi", "O", "sk-1"));
    ASSERT_TRUE(saved.has_value());
    {
        auto guard = app->shared->lock();
        ASSERT_TRUE(guard.has_value());
        (*guard)->runtime.candidate_review_queue.emplace_back();
        (*guard)->runtime.candidate_reviews["candidate"] = {};
    }
    ASSERT_TRUE(save(provider_input("anthropic", "A", "sk-2")).has_value());
    {
        auto guard = app->shared->lock();
        EXPECT_TRUE((*guard)->runtime.candidate_review_queue.empty());
        EXPECT_TRUE((*guard)->runtime.candidate_reviews.empty());
        (*guard)->runtime.candidate_reviews["candidate"] = {};
        // Every later save fails: the settings folder is a file.
        std::ofstream(tmp.path() / "blocker") << "x";
        (*guard)->config_path = tmp.path() / "blocker" / "config.json";
    }
    const std::size_t sent = events.names().size();
    auto refused = save(provider_input("openRouter", "R", "sk-3"));
    ASSERT_FALSE(refused.has_value());
    Ordered del = Ordered::object();
    del["id"] = (*saved)[0]["id"];
    ASSERT_FALSE(call("delete_ai_provider", del).has_value());
    Ordered modes = Ordered::object();
    modes["modes"] = Ordered::object({{"groupSelection", "auto"}, {"filterDrafting", "auto"}, {"candidateReview", "auto"}});
    ASSERT_FALSE(call("set_ai_assistant_job_modes", modes).has_value());

    EXPECT_EQ(events.names().size(), sent);
    auto guard = app->shared->lock();
    EXPECT_EQ((*guard)->config.ai_providers.size(), 2u);
    EXPECT_EQ((*guard)->runtime.candidate_reviews.size(), 1u);
    EXPECT_EQ((*guard)->config.ai_assistant_job_modes, config::AiAssistantJobModes{});
    // The key of a provider that is still listed is still there.
    EXPECT_EQ(stored_key((*saved)[0]["id"]), "sk-1");
}

// A save that fails leaves the credential store as it was: no moved provider
// loses its key, no new key reaches the old endpoint, a rotated key is not
// live. Keys leave the store only after a save that succeeded.
TEST_F(AiProviderCommands, AFailedSaveLeavesTheKeyAsItWas) {
    Ordered custom = provider_input("openAiCompatible", "Local", "sk-old");
    custom["id"] = "local";
    custom["baseUrl"] = "http://127.0.0.1:11434/v1";
    ASSERT_TRUE(save(custom).has_value());
    ASSERT_TRUE(secrets.inner.set(ai::kProviderSecretService, "fresh", "sk-stale"));
    std::filesystem::path config_path;
    auto block_saves = [&](bool blocked) {
        auto guard = app->shared->lock();
        if (blocked) {
            std::ofstream(tmp.path() / "blocker") << "x";
            config_path = (*guard)->config_path;
            (*guard)->config_path = tmp.path() / "blocker" / "config.json";
        } else {
            (*guard)->config_path = config_path;
        }
    };

    struct Case {
        const char* what;
        std::string id;
        std::optional<std::string> base_url;  // for "local"
        std::optional<std::string> key;
        std::optional<std::string> key_after_success;  // under `id`
    };
    const std::vector<Case> cases = {
        {"moved without a key", "local", "http://127.0.0.1:8080/v1", std::nullopt, std::nullopt},
        {"moved with a new key", "local", "http://127.0.0.1:8080/v1", "sk-new", "sk-new"},
        {"key rotated", "local", "http://127.0.0.1:11434/v1", "sk-new", "sk-new"},
        {"new provider without a key over a stale one", "fresh", "http://127.0.0.1:9000/v1", std::nullopt, std::nullopt},
        {"new provider with a key over a stale one", "fresh", "http://127.0.0.1:9000/v1", "sk-new", "sk-new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<std::string> key_before = stored_key(c.id);
        const std::string settings_before = settings_file();
        Ordered in = provider_input("openAiCompatible", "Local", c.key);
        in["id"] = c.id;
        in["baseUrl"] = *c.base_url;
        const std::size_t sent = events.names().size();
        block_saves(true);
        auto refused = save(in);
        block_saves(false);
        ASSERT_FALSE(refused.has_value());
        EXPECT_NE(refused.error().find("os error"), std::string::npos) << refused.error();
        EXPECT_EQ(stored_key(c.id), key_before);
        EXPECT_EQ(settings_file(), settings_before);
        EXPECT_EQ(events.names().size(), sent);

        // The same save, once the settings can be written, goes through in
        // full; then the next case starts again from the stored state.
        auto saved = save(in);
        ASSERT_TRUE(saved.has_value()) << saved.error();
        EXPECT_EQ(stored_key(c.id), c.key_after_success);
        if (c.id == "local") {
            Ordered back = provider_input("openAiCompatible", "Local");
            back["id"] = "local";
            back["baseUrl"] = "http://127.0.0.1:11434/v1";
            ASSERT_TRUE(save(back).has_value());
            ASSERT_TRUE(secrets.inner.set(ai::kProviderSecretService, "local", "sk-old"));
        } else {
            ASSERT_TRUE(call("delete_ai_provider", Ordered{{"id", "fresh"}}).has_value());
            ASSERT_TRUE(secrets.inner.set(ai::kProviderSecretService, "fresh", "sk-stale"));
        }
    }

    // A store that refuses the key: its error, and nothing changes.
    const std::string settings_before = settings_file();
    const std::size_t sent = events.names().size();
    secrets.refuse_writes = true;
    Ordered rotated = provider_input("openAiCompatible", "Local", "sk-refused");
    rotated["id"] = "local";
    rotated["baseUrl"] = "http://127.0.0.1:8080/v1";
    EXPECT_EQ(save(rotated).error(), "Could not save API key securely: collection is locked");
    secrets.refuse_writes = false;
    EXPECT_EQ(stored_key("local"), "sk-old");
    EXPECT_EQ(settings_file(), settings_before);
    EXPECT_EQ(events.names().size(), sent);
}

TEST_F(AiProviderCommands, JobModesAreStoredAndAnswered) {
    Ordered args = Ordered::object();
    args["modes"] = Ordered::object({{"groupSelection", "auto"}, {"filterDrafting", "manual"}, {"candidateReview", "auto"}});
    auto answer = call("set_ai_assistant_job_modes", args);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(kit::json::dump(*answer), R"({"groupSelection":"auto","filterDrafting":"manual","candidateReview":"auto"})");
    EXPECT_EQ(events.names(), std::vector<std::string>{"config-changed"});
    auto stored = config::Config::parse(settings_file());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->ai_assistant_job_modes.group_selection, config::AiJobMode::Auto);

    // The record may also come as the array of its members.
    args["modes"] = Ordered::array({"manual", "auto", "manual"});
    answer = call("set_ai_assistant_job_modes", args);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(kit::json::dump(*answer), R"({"groupSelection":"manual","filterDrafting":"auto","candidateReview":"manual"})");

    args["modes"] = Ordered::object({{"groupSelection", "auto"}, {"filterDrafting", "manual"}, {"candidateReview", "auto"}});
    args["modes"]["filterDrafting"] = "Auto";
    EXPECT_EQ(call("set_ai_assistant_job_modes", args).error(),
              "invalid args `modes` for command `set_ai_assistant_job_modes`: unknown variant `Auto`, expected `manual` "
              "or `auto`");
    args.erase("modes");
    EXPECT_EQ(call("set_ai_assistant_job_modes", args).error(),
              "invalid args `modes` for command `set_ai_assistant_job_modes`: command set_ai_assistant_job_modes "
              "missing required key modes");
}

TEST_F(AiProviderCommands, ProviderTestRunsOnThePoolAgainstTheProvider) {
    Ordered disabled = provider_input("openAi", "Off", "sk-test");
    disabled["enabled"] = false;
    auto saved = save(disabled);
    ASSERT_TRUE(saved.has_value());
    const std::string id = (*saved)[0]["id"];

    fake.play({fake_provider::Answer::chat("anything at all")});
    Ordered args = Ordered::object();
    args["providerId"] = id;
    auto health = call("test_ai_provider", args);
    ASSERT_TRUE(health.has_value()) << health.error();
    EXPECT_EQ((*health)["providerId"], id);
    EXPECT_EQ((*health)["ok"], true);
    EXPECT_EQ((*health)["selectedModel"], "gpt-4o-mini");
    EXPECT_EQ((*health)["structuredOutput"], true);
    EXPECT_TRUE((*health)["error"].is_null());
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].path, "/v1/chat/completions");
    EXPECT_EQ(fake.requests()[0].header("authorization"), "Bearer sk-test");

    fake.play({fake_provider::Answer::json(R"({"error":{"message":"Invalid model"}})", 404)});
    health = call("test_ai_provider", args);
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ((*health)["ok"], false);
    EXPECT_EQ((*health)["error"], "Provider returned HTTP 404: Invalid model");

    args["providerId"] = " " + id;
    EXPECT_EQ(call("test_ai_provider", args).error(), "AI provider not found.");
    EXPECT_EQ(call("test_ai_provider").error(),
              "invalid args `providerId` for command `test_ai_provider`: command test_ai_provider missing required key "
              "providerId");
}

}  // namespace
