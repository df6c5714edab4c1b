// The settings folder's lock: one holder at a time, a waiter that gets it as
// soon as the holder lets go, and nothing a started program could keep.
#include <gtest/gtest.h>
#include <gio/gio.h>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "platform/folder_lock.hpp"
#include "support/loopback.hpp"

namespace {

using namespace std::chrono_literals;

TEST(FolderLock, OneHolderAtATimeAndAWaiterTakesItWhenLetGo) {
    loopback::TempDir tmp;
    const auto dir = tmp.path() / "not" / "there" / "yet";
    auto first = platform::lock_folder(dir, 0ms);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_TRUE(std::filesystem::exists(dir / "deskwright.lock"));
    EXPECT_EQ(first->folder(), dir);

    auto refused = platform::lock_folder(dir, 200ms);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Another copy of Deskwright is running on " + dir.string() + ".");

    // A copy that is still quitting: the waiter starts once it has gone.
    std::thread quitting([held = std::move(*first)]() mutable {
        std::this_thread::sleep_for(300ms);
        platform::FolderLock gone = std::move(held);
    });
    auto waited = platform::lock_folder(dir, 10s);
    quitting.join();
    ASSERT_TRUE(waited.has_value()) << waited.error();

    // Another folder is another lock.
    EXPECT_TRUE(platform::lock_folder(tmp.path() / "other", 0ms).has_value());
}

TEST(FolderLock, AProgramStartedWhileHoldingItDoesNotKeepIt) {
    loopback::TempDir tmp;
    pid_t child = -1;
    {
        auto held = platform::lock_folder(tmp.path(), 0ms);
        ASSERT_TRUE(held.has_value()) << held.error();
        char sleep_path[] = "/bin/sleep";
        char seconds[] = "30";
        char* argv[] = {sleep_path, seconds, nullptr};
        ASSERT_EQ(posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
    }
    auto next = platform::lock_folder(tmp.path(), 0ms);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(next.has_value()) << next.error();
}

TEST(FolderLock, FailuresOtherThanAHolderSayWhy) {
    loopback::TempDir tmp;
    // A file where the folder should be.
    std::ofstream(tmp.path() / "file") << "x";
    auto r = platform::lock_folder(tmp.path() / "file", 0ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("Could not lock the settings folder " + (tmp.path() / "file").string() + ": "))
        << r.error();
}

TEST(FolderLock, ApplicationIdIsOnePerFolder) {
    loopback::TempDir tmp;
    std::filesystem::create_directories(tmp.path() / "a");
    std::filesystem::create_symlink(tmp.path() / "a", tmp.path() / "link");
    const std::string a = platform::application_id_for(tmp.path() / "a");
    EXPECT_TRUE(g_application_id_is_valid(a.c_str())) << a;
    EXPECT_TRUE(a.starts_with("com.tallowby.deskwright.folder_")) << a;
    // The same folder however it is named, whether it exists yet or not.
    EXPECT_EQ(platform::application_id_for(tmp.path() / "a" / ""), a);
    EXPECT_EQ(platform::application_id_for(tmp.path() / "link"), a);
    EXPECT_EQ(platform::application_id_for(tmp.path() / "b" / ".." / "a"), a);
    EXPECT_EQ(platform::application_id_for(tmp.path() / "new"), platform::application_id_for(tmp.path() / "new" / ""));
    EXPECT_NE(platform::application_id_for(tmp.path() / "new"), a);
}

}  // namespace
