// The system-load monitor through the headless harness: the sampler that the
// setup step starts, asked as the page asks. The harness binds the API's fixed
// ports, hence RealPorts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/clock.hpp"
#include "platform/ids.hpp"
#include "support/loopback.hpp"

namespace {

using kit::json::Ordered;
using namespace std::chrono_literals;

// The snapshot's generatedAt; nothing while the command answers an error.
std::optional<std::uint64_t> generated_at(loopback::Harness& harness) {
    // Returns nothing both when no answer arrives and when the answer is an error, such as the
    // warming-up one.
    auto answer = harness.command("get_system_load");
    if (!answer || (*answer)["ok"] != true) return std::nullopt;
    return (*answer)["value"]["generatedAt"].get<std::uint64_t>();
}

// A copy of the system's Perl named `name`, holding `mebibytes` of memory
// until its input ends. It lies in a folder of its own: a test folder's name
// would match a row of the label table ("deskwright").
class MemoryHolder {
public:
    // If the folder cannot be created or Perl cannot be copied, the constructor returns with pid_
    // and both descriptors still at -1. filled then reports false, and the destructor only removes
    // the folder.
    MemoryHolder(const std::string& name, unsigned mebibytes)
        : folder_(std::filesystem::temp_directory_path() / ("memory-holder-" + platform::random_hex(8))) {
        std::error_code ec;
        std::filesystem::create_directories(folder_, ec);
        const std::filesystem::path program = folder_ / name;
        if (ec || !std::filesystem::copy_file("/usr/bin/perl", program, ec)) return;
        // "x=" grows the string in place: the resident size is the string's.
        const std::string script =
            "$| = 1; my $x = 'a'; $x x= " + std::to_string(mebibytes) + " << 20; print qq(filled\\n); <STDIN>;";
        // The script repeats one byte mebibytes << 20 times, e.g. 400 << 20 = 419,430,400 bytes.
        // It prints "filled" unbuffered ($| = 1) and then blocks on standard input. Running the
        // copy means the process's executable carries the chosen name.
        const loopback::PipedChild child = loopback::spawn_piped({program.string(), "-e", script});
        pid_ = child.pid;
        input_ = child.input;
        output_ = child.output;
    }
    // The child is killed and reaped, not just left to see its input close, so it never outlives
    // the test. Its folder goes last.
    ~MemoryHolder() {
        if (input_ >= 0) ::close(input_);
        if (output_ >= 0) ::close(output_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    MemoryHolder(const MemoryHolder&) = delete;
    MemoryHolder& operator=(const MemoryHolder&) = delete;

    // True once it says its memory is filled.
    bool filled(int timeout_ms) {
        std::string said;
        char buf[64];
        // Reads until a newline arrives. Each wait gets the full timeout, so the total time spent
        // can exceed it.
        while (said.find('\n') == std::string::npos) {
            if (output_ < 0 || !loopback::wait_fd(output_, POLLIN, timeout_ms)) return false;
            const ssize_t n = ::read(output_, buf, sizeof buf);
            // End of file or a read error means the child ended before reporting.
            if (n <= 0) return false;
            said.append(buf, static_cast<std::size_t>(n));
        }
        // Only the exact text "filled\n" counts; any other output, or extra bytes read with it,
        // means not filled.
        return said == "filled\n";
    }

private:
    std::filesystem::path folder_;
    // -1 in pid_ and the descriptors means nothing was started.
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

TEST(SystemLoadRealPorts, WarmsUpThenAnswersASnapshotWithinSixSeconds) {
    loopback::TempDir dir;
    loopback::Harness harness(dir.path());
    ASSERT_TRUE(harness.next().has_value());
    // Timing starts at the ready line, not at the harness launch.
    const auto ready = std::chrono::steady_clock::now();

    auto first = harness.command("get_system_load");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(kit::json::dump(*first), R"({"ok":false,"error":"System load is warming up."})");

    std::optional<Ordered> snapshot;
    // Polls every 200 ms until 6.5 s after ready: the title's six seconds plus half a second of
    // slack.
    while (!snapshot && std::chrono::steady_clock::now() < ready + 6500ms) {
        auto answer = harness.command("get_system_load");
        ASSERT_TRUE(answer.has_value());
        if ((*answer)["ok"] == true) snapshot = (*answer)["value"];
        else std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(snapshot.has_value()) << "no sample within 6.5 s of start";
    std::vector<std::string> keys;
    for (const auto& [key, value] : snapshot->items()) keys.push_back(key);
    // The keys are compared as a vector, so both the set of fields and their order in the snapshot
    // are fixed.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "cpuPercent", "loadPercent", "memoryUsedBytes", "memoryTotalBytes", "memoryAppBytes",
                        "memoryWiredBytes", "memoryCompressedBytes", "memoryReclaimableBytes", "memoryFreeBytes",
                        "memoryStatusLevel", "swapUsedBytes", "swapTotalBytes", "helperMemoryBytes",
                        "topCpuConsumers", "topMemoryConsumers", "pressure", "generatedAt"}));
    const Ordered& s = *snapshot;
    EXPECT_GT(s["memoryTotalBytes"].get<std::uint64_t>(), 0u);
    EXPECT_LE(s["memoryUsedBytes"].get<std::uint64_t>(), s["memoryTotalBytes"].get<std::uint64_t>());
    EXPECT_GT(s["helperMemoryBytes"].get<std::uint64_t>(), 0u) << "the harness's own resident memory";
    EXPECT_GE(s["cpuPercent"].get<double>(), 0.0);
    EXPECT_LE(s["cpuPercent"].get<double>(), 100.0);
    EXPECT_TRUE(s["pressure"] == "low" || s["pressure"] == "moderate" || s["pressure"] == "high");
    EXPECT_TRUE(s["topCpuConsumers"].is_array() && s["topMemoryConsumers"].is_array());
    EXPECT_EQ(harness.wait_exit(), 0) << "the sampler stops with the application";
}

TEST(SystemLoadRealPorts, PausesWhenNobodyAsksAndResumesOnTheNextRequest) {
    loopback::TempDir dir;
    // A sample every 200 ms, paused after 1 s without a request.
    loopback::Harness harness(dir.path(), {"--system-load-intervals", "200,1000"});
    ASSERT_TRUE(harness.next().has_value());

    std::optional<std::uint64_t> seen;
    // The first wait is for any snapshot, the second for a newer generatedAt. Together they show
    // samples advance while requests keep coming.
    ASSERT_TRUE(loopback::eventually([&] { return (seen = generated_at(harness)).has_value(); }, 3000));
    ASSERT_TRUE(loopback::eventually(
        [&] {
            auto now = generated_at(harness);
            return now && *now > *seen;
        },
        3000))
        << "samples follow one another while someone asks";

    // Three quiet seconds exceed the 1 s idle limit. A running 200 ms sampler would leave a
    // snapshot at most about 200 ms old, so one older than 1.5 s shows the pause.
    std::this_thread::sleep_for(3000ms);
    const std::uint64_t asked = platform::now_ms();
    const auto paused = generated_at(harness);
    ASSERT_TRUE(paused.has_value()) << "a paused sampler keeps serving its snapshot";
    EXPECT_LT(*paused + 1500, asked) << "no sample in the last 1.5 s although one is due every 200 ms";

    // Both generatedAt and asked are platform::now_ms milliseconds, so a sample at or after asked
    // was taken after the request.
    EXPECT_TRUE(loopback::eventually(
        [&] {
            auto now = generated_at(harness);
            return now && *now >= asked;
        },
        2000))
        << "a request wakes it at its next interval";
    EXPECT_EQ(harness.wait_exit(), 0);
}

// The kernel cuts a process's name to 15 bytes; the lists show the whole name
// of its executable.
TEST(SystemLoadRealPorts, AProcessWithALongNameIsListedUnderItsWholeName) {
    loopback::TempDir dir;
    const std::string name = "longnamedmemoryholder1";  // 22 bytes; the kernel keeps "longnamedmemory"
    MemoryHolder holder(name, 400);
    ASSERT_TRUE(holder.filled(30'000)) << "the copy of Perl did not fill its memory";

    // Pausing only after 10 s keeps the sampler running through the whole 15 s poll below.
    loopback::Harness harness(dir.path() / "config", {"--system-load-intervals", "200,10000"});
    ASSERT_TRUE(harness.next().has_value());
    std::vector<std::string> labels;
    const bool listed = loopback::eventually(
        [&] {
            auto answer = harness.command("get_system_load");
            if (!answer || (*answer)["ok"] != true) return false;
            labels.clear();
            // The labels are gathered anew on each poll, so the failure message shows the last
            // list seen.
            for (const auto& m : (*answer)["value"]["topMemoryConsumers"]) labels.push_back(m["label"]);
            return std::find(labels.begin(), labels.end(), name) != labels.end();
        },
        15'000);
    std::string seen;
    for (const auto& l : labels) seen += "\"" + l + "\" ";
    EXPECT_TRUE(listed) << "topMemoryConsumers: " << seen;
    // The kernel's truncated name must not show up as a label of its own.
    EXPECT_EQ(std::find(labels.begin(), labels.end(), "longnamedmemory"), labels.end()) << seen;
    EXPECT_EQ(harness.wait_exit(), 0);
}

}  // namespace
