// The /proc readers: the text of each file, and the system-information source
// over two fixture trees taken 5 seconds apart (tests/fixtures/system_load/proc_t0, proc_t1).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/proc_text.hpp"
#include "platform/system_info.hpp"
#include "support/loopback.hpp"

namespace {

namespace fs = std::filesystem;
using namespace platform;

// DESKWRIGHT_FIXTURES_DIR is supplied at build time; the two fixture trees are below system_load.
const fs::path kFixtures = fs::path(DESKWRIGHT_FIXTURES_DIR) / "system_load";

TEST(ProcText, CoreUsageComparesEachCoreWithItsOwnEarlierLine) {
    // Only per-core lines that are complete are kept: the cpu sum line, the short cpu4 line and
    // the intr line are dropped, which leaves cpu0, cpu1 and cpu3.
    const auto before = proc::parse_stat_cores(
        "cpu  30 0 10 60 0 0 0 0 0 0\n"
        "cpu0 10 0 0 30 0 0 0 0 0 0\n"
        "cpu1 10 0 0 20 10 0 0 0 0 0\n"
        "cpu3 10 0 10 10 0 0 0 0 0 0\n"
        "cpu4 short\n"
        "intr 1 2 3 4 5 6 7 8 9 10\n");
    ASSERT_EQ(before.size(), 3u) << "the sum line and malformed lines are left out";
    EXPECT_EQ(before[1].id, 1u);
    EXPECT_EQ(before[1].busy, 10u);
    // For cpu1, busy is user 10, and total is 10 + 20 idle + 10 iowait = 40; iowait counts toward
    // total but not toward busy.
    EXPECT_EQ(before[1].total, 40u) << "iowait is idle time";

    // cpu2 came online; cpu3's counters went back (it was off meanwhile).
    const auto after = proc::parse_stat_cores(
        "cpu0 20 0 0 40 0 0 0 0 0 0\n"
        "cpu1 10 0 0 20 10 2 3 5 7 7\n"  // irq, softirq and steal are busy; guest is inside user
        "cpu2 50 0 0 50 0 0 0 0 0 0\n"
        "cpu3 1 0 1 1 0 0 0 0 0 0\n");
    // Each result belongs to a core in after and is compared with the same core id in before.
    // cpu0: busy 10 to 20 over total 40 to 60 gives 10/20 = 50. cpu1: busy gains irq, softirq and
    // steal (2+3+5) and total gains the same 10, giving 100; guest 7 adds nothing. cpu2 has no
    // earlier line and cpu3's counters went down, so both give 0.
    EXPECT_EQ(proc::core_usage(before, after), (std::vector<double>{50.0, 100.0, 0.0, 0.0}));
    // With no earlier reading, every core reads 0.
    EXPECT_EQ(proc::core_usage({}, after), (std::vector<double>{0.0, 0.0, 0.0, 0.0}));
}

TEST(ProcText, MeminfoTurnsKilobytesIntoBytes) {
    // Values in kB are multiplied by 1024 and values with no unit are kept as they are; a product
    // too large for 64 bits stops at UINT64_MAX; any other unit or a missing value gives nothing;
    // keys are case-sensitive.
    const auto info = proc::parse_meminfo(
        "MemTotal:       16777216 kB\n"
        "HugePages_Total:      12\n"
        "Huge:   18446744073709551615 kB\n"
        "Broken:  12 MB\n"
        "NoValue:\n");
    EXPECT_EQ(info.get("MemTotal"), 16777216ULL * 1024);
    EXPECT_EQ(info.get("HugePages_Total"), 12u) << "counts keep their value";
    EXPECT_EQ(info.get("Huge"), UINT64_MAX) << "saturates";
    EXPECT_EQ(info.get("Broken"), std::nullopt);
    EXPECT_EQ(info.get("NoValue"), std::nullopt);
    EXPECT_EQ(info.get("memtotal"), std::nullopt);
}

TEST(ProcText, PressureReadsTheTenSecondAverages) {
    struct Case {
        std::string_view text;
        std::optional<std::pair<double, double>> want;
    };
    // The some line is required, and a missing full line reads as 0; a value that does not parse,
    // or empty text, gives nothing.
    const Case cases[] = {
        {"some avg10=12.50 avg60=3.00 avg300=1.00 total=1\nfull avg10=0.40 avg60=0.10 avg300=0.00 total=2\n",
         std::pair{12.5, 0.4}},
        {"some avg10=3.25 avg60=0.00 avg300=0.00 total=0\n", std::pair{3.25, 0.0}},
        {"full avg10=3.25 avg60=0.00 avg300=0.00 total=0\n", std::nullopt},
        {"some avg10=x avg60=0.00\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = proc::parse_pressure(c.text);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(got->some_avg10, c.want->first) << c.text;
            EXPECT_EQ(got->full_avg10, c.want->second) << c.text;
        }
    }
}

TEST(ProcText, PidStatTakesTheNameUpToTheLastParenthesis) {
    // The name runs from the first '(' to the last ')', so parentheses inside it survive.
    // cpu_ticks is utime 12 + stime 3, leaving out the children's 7 and 3; starttime is 95000 and
    // rss is 2 pages.
    const auto odd = proc::parse_pid_stat(
        "700 (my (odd) name) S 1 700 700 0 -1 4194560 100 0 0 0 12 3 7 3 20 0 1 0 95000 1 2 3\n");
    ASSERT_TRUE(odd.has_value());
    EXPECT_EQ(odd->name, "my (odd) name");
    EXPECT_EQ(odd->cpu_ticks, 15u) << "user plus system time; the children's times are not the process's";
    EXPECT_EQ(odd->start_ticks, 95000u);
    EXPECT_EQ(odd->resident_pages, 2u);
    // A byte that is not valid UTF-8 in the name is replaced with U+FFFD.
    const auto bytes = proc::parse_pid_stat("9 (a\xff) R 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 5 6 7\n");
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->name, "a\xEF\xBF\xBD") << "made valid UTF-8";
    // Refused: empty text, an unclosed name, too few fields, a non-numeric time, and a negative
    // page count.
    for (std::string_view bad : {"", "12 (x S 1", "12 (x) S 1 2 3", "12 (x) S 1 1 1 0 -1 0 0 0 0 0 u 1 0 0 20 0 1 0 5 6 7",
                                 "12 (x) S 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 5 6 -7"})
        EXPECT_FALSE(proc::parse_pid_stat(bad).has_value()) << bad;
}

TEST(ProcText, CommandLinesSplitAtNulBytes) {
    using V = std::vector<std::string>;
    // A trailing NUL adds no empty argument, but two NULs in a row enclose an empty one; text with
    // no NUL is a single argument, and empty text has none.
    EXPECT_EQ(proc::split_cmdline(std::string_view("node\0/srv/vite\0", 15)), (V{"node", "/srv/vite"}));
    EXPECT_EQ(proc::split_cmdline(std::string_view("a\0\0b", 4)), (V{"a", "", "b"}));
    EXPECT_EQ(proc::split_cmdline("chrome --type=renderer"), (V{"chrome --type=renderer"}));
    EXPECT_EQ(proc::split_cmdline(""), V{});
    // Uptime is the first number on the line, in seconds.
    EXPECT_EQ(proc::parse_uptime("1005.25 7010.00\n"), 1005.25);
}

// A copy of a fixture tree the test can change; the source reads it as /proc.
class ProcTree {
public:
    // Every tree starts as a copy of the first snapshot.
    ProcTree() { show("proc_t0"); }
    // The whole copy is replaced, so anything missing from the new snapshot is gone, like an
    // exited process; symlinks are copied as links.
    void show(const std::string& fixture) {
        fs::remove_all(root());
        fs::copy(kFixtures / fixture, root(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    fs::path root() const { return dir_.path() / "proc"; }

private:
    loopback::TempDir dir_;
};

// When the pid is missing, a failure is recorded and a static empty ProcessInfo is returned, so
// the field checks that follow fail instead of dereferencing null.
const ProcessInfo& process(const SystemInfo& source, std::uint32_t pid) {
    const ProcessInfo* p = source.find(pid);
    EXPECT_NE(p, nullptr) << pid;
    static const ProcessInfo none;
    return p ? *p : none;
}

TEST(SystemInfo, MeasuresCpuBetweenReadingsFiveSecondsApart) {
    ProcTree tree;
    // The second argument becomes own_pid.
    SystemInfo source(tree.root(), 400);
    source.refresh_cpu();  // takes the processes' times too
    // After the first reading there is nothing earlier to compare with, so each core reads 0.
    EXPECT_EQ(source.core_usage(), (std::vector<double>{0.0, 0.0}));
    ASSERT_NE(source.find(800), nullptr);

    tree.show("proc_t1");
    source.refresh_cpu();
    source.refresh_processes(false);
    EXPECT_EQ(source.core_usage(), (std::vector<double>{50.0, 0.0}));

    // One tick's share of one core over the 5-second gap; for example, at 100 ticks per second a
    // tick is 0.2 percent, so pid 100's 200 ticks give 40 percent.
    const double tick_percent = 100.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)) / 5.0;
    struct Want {
        std::uint32_t pid;
        double ticks;
    };
    const Want wants[] = {
        {1, 0},      // idle
        {100, 200},  // seen at both readings
        {101, 100},
        {300, 1},
        {500, 150},  // started after the first reading: all its time counts
        {600, 60},   // the id of an exited process, reused after the first reading
        {900, 0},    // started before the first reading but not seen then: nothing to measure from
    };
    for (const auto& w : wants) EXPECT_DOUBLE_EQ(process(source, w.pid).cpu_percent, w.ticks * tick_percent) << w.pid;
    EXPECT_EQ(source.find(800), nullptr) << "exited";
    EXPECT_EQ(process(source, 700).name, "my (odd) name");
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // Memory is the resident page count multiplied by the page size.
    EXPECT_EQ(process(source, 100).memory_bytes, 51200 * page);
    // The kernel thread pid 2 shows no resident memory.
    EXPECT_EQ(process(source, 2).memory_bytes, 0u);
    EXPECT_EQ(source.own_pid(), 400u);
}

TEST(SystemInfo, ReadsCommandLinesOnlyWhenAskedAndOnlyOnce) {
    ProcTree tree;
    tree.show("proc_t1");
    // No own pid is passed here, since this test does not use it.
    SystemInfo source(tree.root());
    source.refresh_processes(false);
    // Without a request for command lines, args stay empty and exe stays unset.
    EXPECT_TRUE(process(source, 100).args.empty());
    EXPECT_FALSE(process(source, 100).exe.has_value());

    source.refresh_processes(true);
    EXPECT_EQ(process(source, 100).args, std::vector<std::string>{"/opt/google/chrome/chrome"});
    EXPECT_EQ(process(source, 100).exe, "/opt/google/chrome/chrome");
    EXPECT_EQ(process(source, 200).args,
              (std::vector<std::string>{"/usr/lib/firefox-esr/firefox-esr", "-contentproc", "-childID", "1", "tab"}));
    EXPECT_TRUE(process(source, 2).args.empty()) << "a kernel thread has no command line";
    EXPECT_FALSE(process(source, 2).exe.has_value());

    // Already read: a later reading keeps what it has.
    std::ofstream(tree.root() / "100" / "cmdline", std::ios::binary) << "changed";
    source.refresh_processes(true);
    EXPECT_EQ(process(source, 100).args, std::vector<std::string>{"/opt/google/chrome/chrome"});

    // The id now belongs to another process: its command line is read afresh.
    tree.show("proc_t0");
    // Going back to the first snapshot puts a different process at pid 600, so its command line is
    // read again.
    source.refresh_processes(true);
    EXPECT_EQ(process(source, 600).args, (std::vector<std::string>{"sleep", "600"}));
}

}  // namespace
