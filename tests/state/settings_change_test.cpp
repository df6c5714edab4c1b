// Settings changes are all or nothing: a failed change or save leaves the
// settings and the runtime records exactly as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/config.hpp"
#include "state/app_state.hpp"

namespace {

namespace fs = std::filesystem;

class SettingsChange : public ::testing::Test {
protected:
    void SetUp() override {
        // The random seed and the test name make the folder unique per run and per test, so tests
        // cannot share leftovers.
        dir_ = fs::temp_directory_path() / ("dw-settings-change-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Anything left over from an earlier run is removed before the folder is created.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A settings path whose folder is a regular file: every save fails.
    fs::path unwritable() {
        // A regular file named blocker means that creating the folder config.json needs is bound
        // to fail.
        std::ofstream(dir_ / "blocker") << "x";
        return dir_ / "blocker" / "config.json";
    }

    fs::path dir_;
};

TEST_F(SettingsChange, FailedSaveRestoresSettingsAndRuntime) {
    state::AppState s(unwritable(), dir_ / "ai-learning.json", config::Config{});
    s.config.theme = "day";
    s.runtime.ignored_targets["#@before"] = 1;
    // Settings are captured as dumped JSON so that any field change shows up in the comparison.
    const auto settings_before = s.config.to_json().dump();

    // The change itself succeeds with 7, but the save fails. The error is returned, and both the
    // theme and the ignored target are rolled back.
    auto answer = s.change_settings([](state::AppState& st) -> std::expected<int, std::string> {
        st.config.theme = "night";
        st.runtime.ignored_targets["#@during"] = 2;
        return 7;
    });

    ASSERT_FALSE(answer.has_value());
    EXPECT_FALSE(answer.error().empty());
    EXPECT_EQ(s.config.to_json().dump(), settings_before);
    EXPECT_EQ(s.runtime.ignored_targets.size(), 1u);
    EXPECT_TRUE(s.runtime.ignored_targets.contains("#@before"));
}

TEST_F(SettingsChange, RefusedChangeIsUndoneAndNotSaved) {
    const fs::path path = dir_ / "config.json";
    state::AppState s(path, dir_ / "ai-learning.json", config::Config{});
    s.config.theme = "day";
    auto answer = s.change_settings([](state::AppState& st) -> std::expected<void, std::string> {
        st.config.theme = "night";
        // The change is refused before any save, so no settings file may appear on disk.
        return std::unexpected(std::string("Unknown theme."));
    });
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "Unknown theme.");
    EXPECT_EQ(s.config.theme, "day");
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(SettingsChange, SuccessfulChangeIsSavedAndKept) {
    const fs::path path = dir_ / "config.json";
    state::AppState s(path, dir_ / "ai-learning.json", config::Config{});
    auto answer = s.change_settings([](state::AppState& st) -> std::expected<std::string, std::string> {
        st.config.theme = "day";
        return std::string("done");
    });
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, "done");
    EXPECT_EQ(s.config.theme, "day");
    // The settings are reloaded from disk to prove they were written, not just kept in memory.
    EXPECT_EQ(config::load(path).config.theme, "day");
}

}  // namespace
