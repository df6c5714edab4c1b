// The rules of a system-load sample (labels, consumer groups, pressure and
// load, the memory breakdown), one whole sample over a fixture /proc tree, and
// the command.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "commands/memory_breakdown.hpp"
#include "commands/system_load.hpp"
#include "platform/clock.hpp"
#include "support/loopback.hpp"

namespace {

namespace fs = std::filesystem;
namespace msl = commands::platform_system_load;
using commands::LoadPressure;
using kit::json::Ordered;

// Every fixture file and every copied /proc tree in this file is read from under this folder,
// which is named by a macro defined outside this file.
const fs::path kFixtures = fs::path(DESKWRIGHT_FIXTURES_DIR) / "system_load";
// Binary units, so 50 * kMiB is 52428800 bytes and 3 * kGiB is 3221225472, the exact numbers the
// expected strings below spell out.
constexpr std::uint64_t kGiB = 1ULL << 30;
constexpr std::uint64_t kMiB = 1ULL << 20;

// Reads one fixture whole; binary mode keeps bytes such as a \r exactly as stored, so the parsers
// see the file unchanged.
std::string fixture(const std::string& name) {
    std::ifstream in(kFixtures / name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Builds a process with only the fields the rules read; exe keeps its default, and the tests that
// need it set it afterwards.
platform::ProcessInfo proc(std::string name, double cpu, std::uint64_t memory, std::vector<std::string> args = {}) {
    platform::ProcessInfo p;
    p.name = std::move(name);
    p.cpu_percent = cpu;
    p.memory_bytes = memory;
    p.args = std::move(args);
    return p;
}

TEST(SystemLoadRules, LabelTable) {
    struct Case {
        std::string_view name, command, label;
    };
    // Rows run from browser rules through developer tools to the plain-name fallback; the streamed
    // name and command below say which row failed.
    const Case cases[] = {
        // The browsers as other systems name them; the first matching row wins.
        {"Google Chrome Helper (Renderer)", "/Applications/Google Chrome.app/Contents/Frameworks/x --type=renderer", "Chrome"},
        {"Google Chrome Helper", "--profile-directory=firefox-import", "Firefox"},
        {"Microsoft Edge Helper", "", "Edge"},
        {"plugin-container", "", "Firefox"},
        // Linux: Chrome, Chromium, Edge and Firefox by their folders, launchers and process names.
        {"chrome", "/opt/google/chrome/chrome --type=renderer /opt/google/chrome/chrome", "Chrome"},
        {"chrome", "", "Chrome"},
        {"CHROME", "", "Chrome"},
        {"chrome_crashpad", "/opt/google/chrome/chrome_crashpad_handler --monitor-self", "Chrome"},
        {"google-chrome", "/bin/bash /usr/bin/google-chrome", "Chrome"},
        {"chromium", "/usr/lib/chromium/chromium --type=gpu-process /usr/lib/chromium/chromium", "Chromium"},
        {"chromium-browse", "", "Chromium"},
        {"chrome_crashpad", "/usr/lib/chromium/chrome_crashpad_handler --monitor-self", "Chromium"},
        {"chrome", "/snap/chromium/2768/usr/lib/chromium-browser/chrome --type=utility", "Chromium"},
        {"msedge", "/opt/microsoft/msedge/msedge --type=renderer /opt/microsoft/msedge/msedge", "Edge"},
        {"msedge", "", "Edge"},
        {"microsoft-edge", "", "Edge"},
        {"firefox-esr", "/usr/lib/firefox-esr/firefox-esr /usr/lib/firefox-esr/firefox-esr", "Firefox"},
        {"Web Content", "", "Firefox"},
        {"Isolated Web Co", "", "Firefox"},
        {"chrome", "/usr/lib/firefox/firefox -contentproc", "Firefox"},
        // Names only count whole; words inside a command line do not.
        {"vim", "vim chrome-notes.txt /usr/bin/vim", "vim"},
        {"xchrome", "", "xchrome"},
        {"Web Contents", "", "Web Contents"},
        // Pieces count anywhere, also inside longer words.
        {"anode-sync", "", "Node/dev servers"},
        {"python3", "python3 -m nodeenv /usr/bin/python3", "Node/dev servers"},
        {"node", "node /srv/app/node_modules/.bin/vite /usr/bin/node", "Node/dev servers"},
        {"codex", "", "Codex"},
        {"codexd", "", "codexd"},
        {"claude", "/home/u/.local/bin/claude", "Claude"},
        {"deskwright-harn", "/work/build/deskwright-harness --config-dir /tmp/x", "Deskwright"},
        {"Telegram", "/Applications/Telegram.app/Contents/MacOS/Telegram", "Telegram"},
        {"Notion Helper", "/Applications/Notion.app/x", "Notion"},
        {"Spotify", "/Applications/Spotify.app/Contents/MacOS/Spotify", "Spotify"},
        // Otherwise the name itself, trimmed.
        {"  Xorg  ", "/usr/lib/xorg/Xorg :0", "Xorg"},
        {"telegram-desktop", "/usr/bin/telegram-desktop", "telegram-desktop"},
        {" \t", "", "Other apps/system"},
        {"", "", "Other apps/system"},
    };
    // This overload takes the name and command text directly; the ProcessInfo overload is checked
    // in the next test.
    for (const auto& c : cases)
        EXPECT_EQ(commands::memory_consumer_label(c.name, c.command), c.label) << c.name << " | " << c.command;
}

// The kernel keeps 15 bytes of a name; such a name gives way to the whole
// name of the executable where the command line shows it.
TEST(SystemLoadRules, ACutNameReadsAsTheExecutablesWholeName) {
    // exe is optional so that rows can cover a process whose executable path is not known as well
    // as one whose path is known.
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::optional<std::string> exe;
        std::string_view want;
    };
    // The last part of this path, WebKitWebProcess, is 16 bytes; the kernel keeps its first 15,
    // WebKitWebProces, which is the cut name the first rows start from.
    const std::string webkit = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitWebProcess";
    // Worked boundary: python3.11-conf is 15 bytes and gives way to python3.11-config, while
    // python3.11-con is 14 bytes and stays even though the exe shows a longer name.
    const Case cases[] = {
        // The first argument's last path part, else the executable's.
        {"WebKitWebProces", {webkit, "7", "44"}, webkit, "WebKitWebProcess"},
        {"WebKitWebProces", {"WebKitWebProcess"}, std::nullopt, "WebKitWebProcess"},
        {"at-spi-bus-laun", {"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, std::nullopt,
         "at-spi-bus-launcher"},
        {"exactly15bytes!", {"/opt/x/exactly15bytes!"}, std::nullopt, "exactly15bytes!"},
        {"longnamedmemory", {"perl", "-e", "1"}, std::string("/tmp/d/longnamedmemoryholder1"), "longnamedmemoryholder1"},
        {"longnamedmemory", {"x"}, std::string("/tmp/d/longnamedmemoryholder1 (deleted)"), "longnamedmemoryholder1"},
        // Neither starts with the cut name: the kernel name stays.
        {"longnamedmemory", {"/usr/bin/perl", "-e", "1"}, std::string("/usr/bin/perl"), "longnamedmemory"},
        {"longnamedmemory", {"/usr/bin/longnamed"}, std::nullopt, "longnamedmemory"},
        {"longnamedmemory", {"/tmp/" + std::string(300, 'l')}, std::nullopt, "longnamedmemory"},
        // Command line not read yet, or empty (a kernel thread): nothing to go by.
        {"kworker/u4:2-ev", {}, std::nullopt, "kworker/u4:2-ev"},
        {"longnamedmemory", {}, std::string("/tmp/d/longnamedmemoryholder1"), "longnamedmemory"},
        // 14 bytes or fewer is the whole name already.
        {"python3.11-conf", {"/usr/bin/python3.11-config"}, std::nullopt, "python3.11-config"},
        {"python3.11-con", {"/usr/bin/python3.11-config"}, std::string("/usr/bin/python3.11-config"),
         "python3.11-con"},
        // Cut inside a character, whose lone first byte the kernel name reads as U+FFFD.
        {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xBB\xD0\xBE\xD0\xB6\xD0\xB5\xEF\xBF\xBD",
         {"/opt/\xD0\x9F\xD1\x80\xD0\xB8\xD0\xBB\xD0\xBE\xD0\xB6\xD0\xB5\xD0\xBD\xD0\xB8\xD0\xB5"}, std::nullopt,
         "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xBB\xD0\xBE\xD0\xB6\xD0\xB5\xD0\xBD\xD0\xB8\xD0\xB5"},
    };
    // exe is set after proc() because the helper does not take it.
    for (const auto& c : cases) {
        auto p = proc(c.name, 0, 0, c.args);
        p.exe = c.exe;
        EXPECT_EQ(commands::process_whole_name(p), c.want) << c.name;
    }

    // Only the last row of the label table takes the whole name; a cut name
    // that another row names keeps its label.
    struct LabelCase {
        // Same idea as above, but checked through the label function, to show which rows the whole
        // name reaches.
        std::string name;
        std::vector<std::string> args;
        std::string_view label;
    };
    const LabelCase labels[] = {
        {"WebKitWebProces", {webkit, "7"}, "WebKitWebProcess"},
        {"chromium-browse", {}, "Chromium"},
        {"chromium-browse", {"/usr/lib/chromium-browser/chromium-browser"}, "Chromium"},
        {"deskwright-harn", {"/work/build/deskwright-harness"}, "Deskwright"},
        {"Isolated Web Co", {"Isolated Web Content"}, "Firefox"},
    };
    // The ProcessInfo overload: the whole name is used only when no other table row matches the
    // process, as the chromium-browse and deskwright-harn rows show.
    for (const auto& c : labels)
        EXPECT_EQ(commands::memory_consumer_label(proc(c.name, 0, 0, c.args)), c.label) << c.name;
}

// The rows show the arguments joined by spaces with the executable path after them;
// whitespace-only arguments with an exe leave just the path, and no arguments and no exe give an
// empty string.
TEST(SystemLoadRules, CommandTextJoinsArgumentsAndExecutable) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> exe;
        std::string_view want;
    };
    // The last row's lone 0xFF byte is not valid UTF-8 and comes back as the replacement character
    // U+FFFD, encoded EF BF BD.
    const Case cases[] = {
        {{"node", "server.js"}, "/usr/bin/node", "node server.js /usr/bin/node"},
        {{"node"}, std::nullopt, "node "},
        {{" ", ""}, "/usr/bin/node", "/usr/bin/node"},
        {{}, std::nullopt, ""},
        {{}, std::string("/opt/a\xff"), "/opt/a\xEF\xBF\xBD"},
    };
    // Each row gets a fresh process whose name is irrelevant here; only args and exe feed the
    // command text.
    for (const auto& c : cases) {
        auto p = proc("x", 0, 0, c.args);
        p.exe = c.exe;
        EXPECT_EQ(commands::process_command_or_exe(p), c.want);
    }
}

// Worked grouping: msedge labels as Edge, so Chrome is 2.5 + 2.5 = 5.0 from two processes, and its
// 0.1 process is left out. Edge's 4.9 stays under 5. Seven groups reach 5: gcc, python3 (60.2),
// ld, Alpha, Chrome, beta and zeta. Only six are returned, the largest first. Ties at 5.0 go by
// byte order, where uppercase sorts before lowercase: Alpha, Chrome, beta, zeta.
TEST(SystemLoadRules, CpuGroupsSumPerLabelFromFivePercent) {
    const std::vector<platform::ProcessInfo> processes = {
        proc("chrome", 2.5, 0), proc("msedge", 4.9, 0), proc("chrome", 2.5, 0),  // Chrome: exactly 5.0
        proc("chrome", 0.1, 0),                                                  // not above 0.1: not counted
        proc("zeta", 5.0, 0), proc("Alpha", 5.0, 0), proc("beta", 5.0, 0),      // equal sums: byte order
        proc("gcc", 180.0, 0),                                                   // one process may exceed 100
        proc("ld", 7.0, 0), proc("make", 0.11, 0),                               // 0.11 is counted, alone too small
        proc("python3", 60.0, 0), proc("python3", 0.2, 0),
    };
    // The result is flattened to strings so that order, label, sum and count are all compared in
    // one assertion.
    const auto top = commands::cpu_consumers(processes);
    std::vector<std::string> got;
    // std::to_string prints a double with six decimals, hence "180.000000".
    for (const auto& c : top) got.push_back(c.label + " " + std::to_string(c.cpu_percent) + " " + std::to_string(c.process_count));
    EXPECT_EQ(got, (std::vector<std::string>{"gcc 180.000000 1", "python3 60.200000 2", "ld 7.000000 1",
                                             "Alpha 5.000000 1", "Chrome 5.000000 2", "beta 5.000000 1"}))
        << "seven groups qualify; \"zeta\" is the seventh";
    // Neither process qualifies: 4.9 is below the group floor, 0.1 is not above the per-process
    // floor, and memory plays no part in the CPU ranking.
    EXPECT_TRUE(commands::cpu_consumers({proc("msedge", 4.9, 0), proc("tiny", 0.1, 9 * kGiB)}).empty());
}

// Worked grouping: 50 MiB is 52428800 bytes, and a group counts from exactly that. "short" at one
// byte less is dropped. "two" sums to exactly 50 MiB but ranks seventh behind "exact", so it is
// cut. "huge" sums UINT64_MAX - 1 + 5, which saturates at 18446744073709551615 instead of
// wrapping. a and b tie at 3 GiB and go in byte order.
TEST(SystemLoadRules, MemoryGroupsSumPerLabelFromFiftyMebibytes) {
    const std::uint64_t limit = 50 * kMiB;
    const std::vector<platform::ProcessInfo> processes = {
        proc("exact", 0, limit),
        proc("short", 0, limit - 1),
        proc("two", 0, limit / 2), proc("two", 0, limit / 2),
        proc("exact", 0, 0),  // no memory: not counted
        proc("huge", 0, UINT64_MAX - 1), proc("huge", 0, 5),
        proc("b", 0, 3 * kGiB), proc("a", 0, 3 * kGiB), proc("c", 0, kGiB), proc("d", 0, 2 * kGiB),
    };
    // Returns at most six groups, ordered by summed bytes with ties in label byte order.
    const auto top = commands::memory_consumers(processes);
    std::vector<std::string> got;
    for (const auto& m : top) got.push_back(m.label + " " + std::to_string(m.memory_bytes) + " " + std::to_string(m.process_count));
    EXPECT_EQ(got, (std::vector<std::string>{"huge 18446744073709551615 2", "a 3221225472 1", "b 3221225472 1",
                                             "d 2147483648 1", "c 1073741824 1", "exact 52428800 1"}))
        << "\"two\" (also exactly 50 MiB) is the seventh";
}

// The rows show the load as the largest of: the CPU percent; the memory ratio times 100, capped at
// 100; a floor of 60 from 1 GiB of swap or 85 from 4 GiB; and a floor of 75 from level 2 or 95
// from level 3 or 4. Pressure is low below 60, moderate below 85 and high from 85; for example 5
// percent CPU with level 2 gives 75 and moderate.
TEST(SystemLoadRules, PressureAndLoadThresholdsCountFromTheirValue) {
    struct Case {
        double cpu, ratio;
        std::uint64_t swap;
        std::optional<std::uint8_t> level;
        LoadPressure pressure;
        double load;
    };
    const Case cases[] = {
        {0, 0, 0, std::nullopt, LoadPressure::Low, 0},
        {59.9, 0.2, 0, std::nullopt, LoadPressure::Low, 59.9},
        {60, 0.2, 0, std::nullopt, LoadPressure::Moderate, 60},
        {84.9, 0, 0, std::nullopt, LoadPressure::Moderate, 84.9},
        {85, 0, 0, std::nullopt, LoadPressure::High, 85},
        {10, 0.59, 0, std::nullopt, LoadPressure::Low, 59},
        {10, 0.6, 0, std::nullopt, LoadPressure::Moderate, 60},
        {10, 0.85, 0, std::nullopt, LoadPressure::High, 85},
        {10, 1.5, 0, std::nullopt, LoadPressure::High, 100},
        {5, 0.1, kGiB - 1, std::nullopt, LoadPressure::Low, 10},
        {5, 0.1, kGiB, std::nullopt, LoadPressure::Moderate, 60},
        {5, 0.1, 4 * kGiB - 1, std::nullopt, LoadPressure::Moderate, 60},
        {5, 0.1, 4 * kGiB, std::nullopt, LoadPressure::High, 85},
        {90, 0.1, 4 * kGiB, std::nullopt, LoadPressure::High, 90},
        {5, 0.1, 0, 0, LoadPressure::Low, 10},
        {5, 0.1, 0, 1, LoadPressure::Low, 10},
        {5, 0.1, 0, 2, LoadPressure::Moderate, 75},
        {80, 0.1, 0, 2, LoadPressure::Moderate, 80},
        {5, 0.1, 0, 3, LoadPressure::High, 95},
        {5, 0.1, 0, 4, LoadPressure::High, 95},
        {5, 0.1, 4 * kGiB, 2, LoadPressure::High, 85},
        {99, 0.1, 0, 4, LoadPressure::High, 99},
        {100, 1.0, 8 * kGiB, 4, LoadPressure::High, 100},
    };
    for (const auto& c : cases) {
        // Prints the inputs of a failing row, with "none" when no level is given.
        const std::string where = std::to_string(c.cpu) + " " + std::to_string(c.ratio) + " " + std::to_string(c.swap) +
                                  " " + (c.level ? std::to_string(*c.level) : "none");
        EXPECT_EQ(commands::load_pressure(c.cpu, c.ratio, c.swap, c.level), c.pressure) << where;
        EXPECT_DOUBLE_EQ(commands::load_percent(c.cpu, c.ratio, c.swap, c.level), c.load) << where;
    }
}

TEST(MemoryBreakdown, FromMeminfoAndPressure) {
    // The same meminfo file as the proc_t1 tree used by the whole-sample test below, whose
    // expected memory numbers match these.
    const auto meminfo = platform::proc::parse_meminfo(fixture("proc_t1/meminfo"));
    // Only the first value (the total) and the third (which becomes free here) show in the results
    // below; the per-kind amounts come from meminfo.
    const msl::MemoryTotals totals{16 * kGiB, 8 * kGiB, 4 * kGiB, 8 * kGiB};
    // 12.5 is at least 10 in the first stall figure and 0.4 is below 10 in the second, which gives
    // level 2 by the boundaries tested in PressureLevelBoundaries.
    const auto b = msl::memory_breakdown(totals, meminfo, platform::proc::PressureStall{12.5, 0.4});
    EXPECT_EQ(b.app, 5 * kGiB + 256 * kMiB) << "anonymous pages and shared memory";
    EXPECT_EQ(b.wired, (16 + 64 + 176) * kMiB) << "kernel stacks, page tables, unreclaimable slab";
    EXPECT_EQ(b.compressed, 128 * kMiB) << "the zswap pool";
    EXPECT_EQ(b.reclaimable, (2048 + 1024 + 256) * kMiB) << "file pages and reclaimable slab";
    EXPECT_EQ(b.free, 4 * kGiB);
    // Worked sum: 5376 + 256 + 128 = 5760 MiB, the memoryUsedBytes of the whole sample below.
    EXPECT_EQ(b.used, b.app + b.wired + b.compressed);
    EXPECT_EQ(b.level, 2);

    // The same 5760 MiB of parts against a 1 GiB total, to show the cap on used.
    const auto capped = msl::memory_breakdown({kGiB, kGiB, 0, 0}, meminfo, std::nullopt);
    EXPECT_EQ(capped.used, kGiB) << "never more than the total";
    EXPECT_EQ(capped.level, std::nullopt) << "no pressure file: no level";
}

TEST(MemoryBreakdown, WithoutThePerKindLinesFallsBack) {
    // Without the per-kind lines the breakdown is built from the four totals alone, even though a
    // pressure stall is passed.
    const auto meminfo = platform::proc::parse_meminfo(fixture("meminfo_totals_only.txt"));
    const msl::MemoryTotals totals{8 * kGiB, 5 * kGiB, kGiB, 3 * kGiB};
    // Worked fallback with totals 8, 5, 1 and 3 GiB: used is the second value, 5; app takes all of
    // used; free is the larger of the third and fourth, 3; reclaimable is the fourth minus the
    // third, 3 - 1 = 2.
    const auto b = msl::memory_breakdown(totals, meminfo, platform::proc::PressureStall{50, 50});
    EXPECT_EQ(b.used, 5 * kGiB);
    EXPECT_EQ(b.app, 5 * kGiB);
    EXPECT_EQ(b.wired, 0u);
    EXPECT_EQ(b.compressed, 0u);
    EXPECT_EQ(b.free, 3 * kGiB) << "the larger of available and free";
    EXPECT_EQ(b.reclaimable, 2 * kGiB);
    EXPECT_EQ(b.level, std::nullopt) << "the fallback has no level";

    // Here the second value exceeds the total and the fourth is below the third: used caps at 8
    // GiB, and reclaimable floors at 0 instead of wrapping 1 - 2.
    const auto odd = msl::fallback_breakdown({8 * kGiB, 9 * kGiB, 2 * kGiB, kGiB});
    EXPECT_EQ(odd.used, 8 * kGiB) << "capped at the total";
    EXPECT_EQ(odd.free, 2 * kGiB);
    EXPECT_EQ(odd.reclaimable, 0u);
}

TEST(MemoryBreakdown, PressureLevelBoundaries) {
    struct Case {
        double some, full;
        std::uint8_t level;
    };
    // Both stall figures count from 10: a second figure of 10 or more gives 4 whatever the first,
    // otherwise a first of 10 or more gives 2, otherwise 1.
    for (const Case& c : {Case{0, 0, 1}, Case{9.99, 9.99, 1}, Case{10, 0, 2}, Case{60, 9.99, 2}, Case{10, 10, 4},
                          Case{0, 10, 4}})
        EXPECT_EQ(msl::pressure_level({c.some, c.full}), c.level) << c.some << " " << c.full;
}

// The rows show the matching rules. Labels are case-sensitive and whole, so "Pages" alone misses.
// A label may be quoted, and spaces around the colon and a trailing \r are allowed. Spaces inside
// the digits are dropped, so "1 234 567" reads 1234567. A leading + is taken. A negative line is
// skipped for a later one, and the first valid line wins. A fraction or a value past UINT64_MAX
// (2^64 here) gives no value.
TEST(MemoryBreakdown, PageStatisticsParser) {
    const std::string text = fixture("vm_stat.txt");
    struct Case {
        std::string_view text, label;
        std::optional<std::uint64_t> want;
    };
    const Case cases[] = {
        {text, "Anonymous pages", 312345},
        {text, "Pages occupied by compressor", 123457},
        {text, "\"Translation faults\"", 123456789},
        {text, "Pages free", 12345},
        {text, "pages free", std::nullopt},
        {text, "Pages", std::nullopt},
        {"  Pages free  :  1 234 567...\r\n", "Pages free", 1234567},
        {"Pages free: +42.", "Pages free", 42},
        {"Pages free: -3.\nPages free: 7.\n", "Pages free", 7},
        {"Pages free: 1.5.\n", "Pages free", std::nullopt},
        {"Pages free: 18446744073709551616.\n", "Pages free", std::nullopt},
        {"Pages free: 5.\nPages free: 6.\n", "Pages free", 5},
    };
    for (const auto& c : cases) EXPECT_EQ(msl::parse_vm_stat_pages(c.text, c.label), c.want) << c.text << c.label;

    // The page size is read from a "page size of N bytes" phrase; an empty number is skipped for a
    // later phrase, and text without the phrase gives none.
    EXPECT_EQ(msl::parse_vm_stat_page_size(text), 16384u);
    EXPECT_EQ(msl::parse_vm_stat_page_size("x (page size of +4096 bytes)"), 4096u);
    EXPECT_EQ(msl::parse_vm_stat_page_size("page size of  bytes\npage size of 8192 bytes"), 8192u);
    EXPECT_EQ(msl::parse_vm_stat_page_size("Mach Virtual Memory Statistics:"), std::nullopt);
}

// Counts are pages, and each field is count times the page size parsed from the same text, 16384
// here.
TEST(MemoryBreakdown, FromPageStatistics) {
    const std::uint64_t page = 16384;
    const auto b = msl::vm_stat_breakdown(fixture("vm_stat.txt"), 64 * kGiB);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->app, 312345 * page);
    EXPECT_EQ(b->wired, 123456 * page);
    EXPECT_EQ(b->compressed, 123457 * page);
    EXPECT_EQ(b->used, (312345 + 123456 + 123457) * page);
    // The reclaimable and free fields each add a second count from the fixture to the first.
    EXPECT_EQ(b->reclaimable, (145678 + 2345) * page);
    EXPECT_EQ(b->free, (12345 + 3456) * page);

    // The fixture's used pages far exceed 1 GiB, so used is capped at the total.
    EXPECT_EQ(msl::vm_stat_breakdown(fixture("vm_stat.txt"), kGiB)->used, kGiB) << "used is capped at the total";
    // A page size of UINT64_MAX times 2 anonymous pages overflows, so the product saturates.
    const auto huge = msl::vm_stat_breakdown(
        "page size of 18446744073709551615\nAnonymous pages: 2.\nPages wired down: 0.\nPages occupied by compressor: 0.\n",
        kGiB);
    ASSERT_TRUE(huge.has_value());
    EXPECT_EQ(huge->app, UINT64_MAX) << "saturates";
    EXPECT_EQ(huge->free, 0u) << "missing optional counts are 0";
    // The compressor count and the page size are required: either one missing gives no breakdown
    // at all, while missing free or reclaimable counts just read as 0.
    EXPECT_FALSE(msl::vm_stat_breakdown(fixture("vm_stat_no_compressor.txt"), kGiB).has_value());
    EXPECT_FALSE(msl::vm_stat_breakdown("Anonymous pages: 2.\nPages wired down: 0.\nPages occupied by compressor: 0.\n",
                                        kGiB)
                     .has_value())
        << "no page size";
}

// One whole sample over the fixture tree: /proc_t0 first, then /proc_t1 five seconds later.
TEST(SystemLoadSample, FromAFixtureTree) {
    // The fixture tree is copied into a temporary folder so that it can be swapped between the two
    // readings.
    loopback::TempDir dir;
    const fs::path root = dir.path() / "proc";
    // Replaces the whole tree; symlinks are copied as links so that entries pointing inside the
    // tree keep resolving there.
    const auto show = [&](const char* name) {
        fs::remove_all(root);
        fs::copy(kFixtures / name, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    };
    show("proc_t0");
    // The first CPU reading must come from proc_t0 before the tree is swapped, or the sample would
    // have no earlier reading to subtract from.
    platform::SystemInfo source(root, 400);
    source.refresh_cpu();
    show("proc_t1");
    // A fixed clock makes generatedAt predictable; the scoped clock applies it only for this test.
    const platform::ManualClock clock(1'700'000'123'456ULL);
    const platform::ScopedClock scoped(clock);
    // Tick 0 is a tick on which command lines are read, as the next test shows, so labels such as
    // Chrome can come from the command lines.
    const auto snapshot = commands::refresh_system_load(source, 0);

    // Process memory is read in pages, so the expected bytes scale with this machine's page size.
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // One clock tick as a percent of a 5-second interval: with 100 ticks a second that is 100 /
    // 100 / 5 = 0.2, so Chrome's 300 ticks read as 60 percent.
    const double tick_percent = 100.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)) / 5.0;
    Ordered want = Ordered::object();
    want["cpuPercent"] = 25.0;  // cpu0 half busy, cpu1 idle
    want["loadPercent"] = 60.0;  // raised by 1 GiB of swap
    want["memoryUsedBytes"] = 5760 * kMiB;
    want["memoryTotalBytes"] = 16 * kGiB;
    want["memoryAppBytes"] = 5376 * kMiB;
    want["memoryWiredBytes"] = 256 * kMiB;
    want["memoryCompressedBytes"] = 128 * kMiB;
    want["memoryReclaimableBytes"] = 3328 * kMiB;
    want["memoryFreeBytes"] = 4 * kGiB;
    want["memoryStatusLevel"] = 1;
    want["swapUsedBytes"] = kGiB;
    want["swapTotalBytes"] = 2 * kGiB;
    want["helperMemoryBytes"] = 7000 * page;
    want["topCpuConsumers"] = Ordered::array({
        Ordered{{"label", "Chrome"}, {"cpuPercent", 300 * tick_percent}, {"processCount", 2}},
        Ordered{{"label", "python3"}, {"cpuPercent", 150 * tick_percent}, {"processCount", 1}},
        Ordered{{"label", "gzip"}, {"cpuPercent", 60 * tick_percent}, {"processCount", 1}},
    });
    want["topMemoryConsumers"] = Ordered::array({
        Ordered{{"label", "Chrome"}, {"memoryBytes", 76800 * page}, {"processCount", 2}},
        Ordered{{"label", "Firefox"}, {"memoryBytes", 30000 * page}, {"processCount", 1}},
        Ordered{{"label", "python3"}, {"memoryBytes", 20000 * page}, {"processCount", 1}},
    });
    want["pressure"] = "moderate";
    want["generatedAt"] = 1'700'000'123'456ULL;
    // CPU sums are compared within a small tolerance and then overwritten with the wanted values,
    // so the dump comparison can still check every other value and the key order exactly.
    Ordered got = commands::to_json(snapshot);
    // CPU sums are sums of doubles: compared apart, the rest byte for byte.
    ASSERT_EQ(got["topCpuConsumers"].size(), want["topCpuConsumers"].size());
    for (std::size_t i = 0; i < got["topCpuConsumers"].size(); ++i) {
        Ordered& g = got["topCpuConsumers"][i];
        EXPECT_DOUBLE_EQ(g["cpuPercent"].get<double>(), want["topCpuConsumers"][i]["cpuPercent"].get<double>());
        g["cpuPercent"] = want["topCpuConsumers"][i]["cpuPercent"];
    }
    EXPECT_EQ(kit::json::dump(got), kit::json::dump(want));
}

// The rows show that command lines are read when the tick is a multiple of 3, so ticks 0, 3 and 6
// fill exe and args and the others leave them empty.
TEST(SystemLoadSample, CommandLinesAreReadOnTheFirstSampleAndEveryThirdAfter) {
    loopback::TempDir dir;
    const fs::path root = dir.path() / "proc";
    fs::copy(kFixtures / "proc_t1", root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (std::uint64_t tick = 0; tick < 7; ++tick) {
        // A fresh source each tick, so nothing read on an earlier tick can carry over; pid 100 is
        // a process in the proc_t1 fixture.
        platform::SystemInfo source(root, 400);  // lacks every command line
        (void)commands::refresh_system_load(source, tick);
        const platform::ProcessInfo* chrome = source.find(100);
        ASSERT_NE(chrome, nullptr);
        EXPECT_EQ(chrome->exe.has_value(), tick % 3 == 0) << "tick " << tick;
        EXPECT_EQ(chrome->args.empty(), tick % 3 != 0) << "tick " << tick;
    }
}

// A minimal tree holding only meminfo, with both the free memory and the free swap larger than
// their totals.
TEST(SystemLoadSample, SwapFreeAboveTotalReadsAsNoSwapUsed) {
    loopback::TempDir dir;
    const fs::path root = dir.path() / "proc";
    fs::create_directories(root);
    std::ofstream(root / "meminfo") << "MemTotal: 1024 kB\nMemFree: 2048 kB\nSwapTotal: 100 kB\nSwapFree: 200 kB\n";
    platform::SystemInfo source(root, 1);
    const auto s = commands::refresh_system_load(source, 0);
    // The swap used is floored at 0 instead of wrapping when SwapFree exceeds SwapTotal.
    EXPECT_EQ(s.swap_used_bytes, 0u);
    EXPECT_EQ(s.memory_used_bytes, 0u);
    EXPECT_EQ(s.memory_free_bytes, 1024u * 1024) << "the fallback's free is capped at the total";
    EXPECT_EQ(s.cpu_percent, 0.0) << "no cores read";
    EXPECT_EQ(s.helper_memory_bytes, 0u) << "own process not found";
    EXPECT_EQ(s.memory_status_level, std::nullopt);
}

// The sampler over this machine's /proc, with short intervals.
TEST(SystemLoadSampler, SamplesUntilItHasASnapshotThenPausesUntilAsked) {
    using namespace std::chrono_literals;
    // Shared because the sampler keeps its own reference while the test reads the same slot.
    auto slot = std::make_shared<commands::SystemLoadSlot>();
    slot->last_request_ms = 0;  // nobody has asked for a long time
    // Returns nothing while the lock yields nothing or no snapshot has been stored yet, otherwise
    // the stored snapshot's time.
    const auto generated_at = [&]() -> std::optional<std::uint64_t> {
        auto guard = slot->latest.lock();
        if (!guard || !**guard) return std::nullopt;
        return (**guard)->generated_at;
    };

    // One core kept busy, so that a sample measured from the reading taken at
    // start cannot find the machine idle.
    struct Spinner {
        // Declared before the thread so that the flag is set when the thread starts reading it.
        std::atomic<bool> on = true;
        std::thread thread{[this] {
            while (on.load(std::memory_order_relaxed)) {
            }
        }};
        // Joining in the destructor means a failed ASSERT, which returns early, still stops and
        // joins the thread; destroying a joinable std::thread would terminate the program.
        ~Spinner() { stop(); }
        void stop() {
            on = false;
            if (thread.joinable()) thread.join();
        }
    } busy;

    commands::SystemLoadSampler sampler(slot, {100ms, 1'000});
    // Polls for up to 5000 ms for the first snapshot.
    ASSERT_TRUE(loopback::eventually([&] { return generated_at().has_value(); }, 5'000))
        << "without a snapshot there is nothing to pause with";
    // The spinner is only needed until the first snapshot exists.
    busy.stop();
    // Copies the snapshot out through the lock guard and the stored optional so it can be compared
    // after the lock is released.
    const commands::SystemLoadSnapshot first = ***slot->latest.lock();
    EXPECT_GT(first.cpu_percent, 0.0) << "measured from the reading taken at start";

    // Enough time for the sampler to have produced more snapshots had it not paused.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(generated_at(), first.generated_at) << "paused: nobody asked";

    // A recent request time is what resumes sampling; a still-empty optional would compare as less
    // and keep the wait going.
    slot->last_request_ms = platform::now_ms();
    EXPECT_TRUE(loopback::eventually([&] { return generated_at() > first.generated_at; }, 5'000))
        << "a request resumes sampling";
}

TEST(SystemLoadCommand, RecordsTheRequestFirstAndAnswersACopy) {
    // The slot's constructor reads this clock, so the clock must be installed before the slot is
    // created.
    platform::ManualClock clock(1'000);
    const platform::ScopedClock scoped(clock);
    commands::SystemLoadSlot slot;
    EXPECT_EQ(slot.last_request_ms.load(), 1'000u);

    clock.set(5'000);
    // No snapshot yet gives an error, but the request time is still recorded, so the sampler can
    // start.
    auto warming = commands::get_system_load(slot);
    ASSERT_FALSE(warming.has_value());
    EXPECT_EQ(warming.error(), "System load is warming up.");
    EXPECT_EQ(slot.last_request_ms.load(), 5'000u);

    commands::SystemLoadSnapshot snapshot;
    snapshot.memory_status_level = 4;
    snapshot.generated_at = 4'000;
    // The lock guard is only used if the lock is not poisoned; the snapshot is then stored under
    // it.
    if (auto guard = slot.latest.lock()) **guard = snapshot;
    auto answer = commands::get_system_load(slot);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["memoryStatusLevel"], 4);
    // Pressure is taken from the snapshot's own field, which is still at its default here; level 4
    // does not change it.
    EXPECT_EQ((*answer)["pressure"], "low");
    EXPECT_EQ((*answer)["generatedAt"], 4'000);

    clock.set(9'000);
    // Poisoning makes every later lock fail; the request time must still advance, as the last
    // check shows.
    slot.latest.poison();
    auto poisoned = commands::get_system_load(slot);
    ASSERT_FALSE(poisoned.has_value());
    EXPECT_EQ(poisoned.error(), "poisoned lock: another task failed inside");
    EXPECT_EQ(slot.last_request_ms.load(), 9'000u) << "noted before the lock";
}

}  // namespace
