// The learning and local-profile commands answered by the headless harness,
// as the page sends them.
#include <gtest/gtest.h>

#include "support/loopback.hpp"

namespace {

using kit::json::Ordered;

TEST(LearningHarnessRealPorts, TheEightCommandsAnswer) {
    loopback::TempDir dir;
    loopback::Harness harness(dir.path());
    ASSERT_TRUE(harness.running());
    ASSERT_TRUE(harness.next().has_value());  // ready

    auto ok = [&](std::string_view name, const char* args) -> Ordered {
        auto answer = harness.command(name, Ordered::parse(args));
        EXPECT_TRUE(answer && (*answer)["ok"] == true) << name << ": " << (answer ? kit::json::dump(*answer) : "none");
        return answer ? (*answer)["value"] : Ordered();
    };

    EXPECT_EQ(ok("list_ai_local_profiles", "{}")["activeProfileId"], "profile_default");
    const Ordered created = ok("create_ai_local_profile", R"({"input":{"name":"Bikes"}})");
    ASSERT_EQ(created["profiles"].size(), 2u);
    const std::string id = created["profiles"][1]["id"];
    ok("rename_ai_local_profile", (R"({"input":{"profileId":")" + id + R"(","name":"Cycles"}})").c_str());
    EXPECT_EQ(ok("select_ai_local_profile", (R"({"input":[")" + id + R"("]})").c_str())["activeProfileId"], id);
    EXPECT_EQ(kit::json::dump(ok("set_ai_learning_enabled", R"({"enabled":true})")),
              R"({"settings":{"enabled":true},"summary":{"enabled":true,"eventCount":0,"status":"new"}})");
    EXPECT_EQ(kit::json::dump(ok("get_ai_learning_summary", "{}")), R"({"enabled":true,"eventCount":0,"status":"new"})");
    EXPECT_EQ(kit::json::dump(ok("clear_ai_learning", "{}")), R"({"existed":false,"removed":false})");
    EXPECT_EQ(ok("delete_ai_local_profile", (R"({"input":{"profileId":")" + id + R"("}})").c_str())["activeProfileId"],
              "profile_default");

    auto refused = harness.command("rename_ai_local_profile", Ordered::parse(R"({"input":{}})"));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(kit::json::dump(*refused),
              R"({"ok":false,"error":"invalid args `input` for command `rename_ai_local_profile`: missing field `profileId`"})");
    EXPECT_EQ(harness.wait_exit(), 0);
}

}  // namespace
