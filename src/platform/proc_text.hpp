#pragma once
// Readers of the text of Linux /proc files. Pure functions: the system
// readings hand them the files' bytes, tests hand them fixtures.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::proc {

// One core's line of /proc/stat, in clock ticks since boot.
struct CoreTimes {
    std::uint32_t id = 0;      // N of "cpuN"
    std::uint64_t busy = 0;    // user, nice, system, irq, softirq and steal (guest time is inside user)
    std::uint64_t total = 0;   // busy plus idle and iowait
};

// The per-core lines of /proc/stat in file order; the "cpu" line (the sum of
// all cores) and malformed lines are left out.
std::vector<CoreTimes> parse_stat_cores(std::string_view text);

// Each core of `after` with its usage in percent since `before`: busy ticks
// over all ticks of that core between the readings. A core missing from
// `before`, or whose counters did not move forward, reads 0.
std::vector<double> core_usage(const std::vector<CoreTimes>& before, const std::vector<CoreTimes>& after);

// /proc/meminfo: every "Name: value" line, "kB" values turned into bytes
// (saturating), values without a unit (page counts) kept as they are.
struct Meminfo {
    std::map<std::string, std::uint64_t, std::less<>> fields;
    std::optional<std::uint64_t> get(std::string_view name) const;
};
Meminfo parse_meminfo(std::string_view text);

// /proc/pressure/memory: the share of the last 10 seconds, in percent, in which
// at least one task ("some") or every non-idle task ("full") waited for memory.
struct PressureStall {
    double some_avg10 = 0;
    double full_avg10 = 0;
};
// Nothing when the "some" line has no readable avg10; a missing "full" line reads 0.
std::optional<PressureStall> parse_pressure(std::string_view text);

// /proc/[pid]/stat: the name between the first "(" and the last ")" (a name may
// hold both), user plus system time (fields 14 and 15) and the start time after
// boot (field 22) in clock ticks, and the resident set in pages (field 24, the
// figure /proc/[pid]/statm gives too).
struct PidStat {
    std::string name;  // made valid UTF-8
    std::uint64_t cpu_ticks = 0;
    std::uint64_t start_ticks = 0;
    std::uint64_t resident_pages = 0;
};
std::optional<PidStat> parse_pid_stat(std::string_view text);

// /proc/[pid]/cmdline: the arguments, separated by NUL bytes (a trailing NUL
// ends the last one), each made valid UTF-8.
std::vector<std::string> split_cmdline(std::string_view raw);

// /proc/uptime: seconds since boot (the first field).
std::optional<double> parse_uptime(std::string_view text);

}  // namespace platform::proc
