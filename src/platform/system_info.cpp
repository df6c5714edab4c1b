/*
 * Reads CPU, memory and process figures from files under a root directory (by default /proc) and
 * keeps the previous readings so that each refresh can report usage as a difference. refresh_cpu
 * compares per-core tick counts with those of the last call. refresh_processes lists the numeric
 * directory entries, sorts their pids ascending and looks each one up by binary search in the
 * previous table, carrying CPU ticks, command line and executable forward when the pid, start time
 * and name still agree. The first refresh_cpu also runs a process refresh without commands, so
 * that later process refreshes have a baseline. find relies on the table's ascending pid order.
 */
#include "platform/system_info.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "kit/number.hpp"

namespace platform {
namespace {

// Owns a file descriptor.
struct ScopedFd {
    // Negative means there is nothing to close; a failed open's -1 is stored as it is.
    int fd;
    ~ScopedFd() {
        if (fd >= 0) ::close(fd);
    }
};

// Up to `limit` bytes of the file at `path` into `out`; false when it cannot be opened or read.
bool read_file(const std::string& path, std::string& out, std::size_t limit = 1 << 16) {
    // Cleared first because callers reuse one buffer for several files.
    out.clear();
    const ScopedFd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return false;
    char buf[8192];
    while (out.size() < limit) {
        // Each read asks for no more than what is left under `limit`, so `out` never grows past
        // it; with the default of 65536 bytes, a longer file comes back cut at 65536.
        const ssize_t n = ::read(file.fd, buf, std::min(sizeof(buf), limit - out.size()));
        if (n < 0) return false;
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<std::string> read_link(const std::string& path) {
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof(buf));
    // readlink adds no terminating NUL, so only the returned length is used; a target of 4096
    // bytes or more comes back cut to 4096.
    if (n <= 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

bool all_digits(const char* s) {
    // An empty name is no pid; ".", ".." and "self" fail the digit test below.
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

}  // namespace

SystemInfo::SystemInfo(std::filesystem::path root, std::optional<std::uint32_t> own_pid)
    : root_(std::move(root)),
      own_pid_(own_pid.value_or(static_cast<std::uint32_t>(::getpid()))),
      ticks_per_second_(static_cast<double>(std::max(1L, ::sysconf(_SC_CLK_TCK)))),
      page_size_(static_cast<std::uint64_t>(std::max(1L, ::sysconf(_SC_PAGESIZE)))) {}

void SystemInfo::refresh_cpu() {
    std::string text;
    std::vector<proc::CoreTimes> now;
    // An unreadable stat file leaves `now` empty, so the next call finds no earlier core and
    // reports 0 for each.
    if (read_file((root_ / "stat").string(), text)) now = proc::parse_stat_cores(text);
    // On the first call there is nothing to compare with, so every core reads 0.
    core_usage_ = proc::core_usage(cores_.value_or(std::vector<proc::CoreTimes>{}), now);
    cores_ = std::move(now);
    // Only on the first call, and without commands, to set the process baseline.
    if (!processes_read_) refresh_processes(false);
}

void SystemInfo::refresh_memory() {
    std::string text;
    // An unreadable meminfo resets the fields, so every figure below becomes 0.
    meminfo_ = read_file((root_ / "meminfo").string(), text) ? proc::parse_meminfo(text) : proc::Meminfo{};
    using kit::number::saturating_sub;
    memory_.total = meminfo_.get("MemTotal").value_or(0);
    memory_.free = meminfo_.get("MemFree").value_or(0);
    memory_.available = meminfo_.get("MemAvailable").value_or(memory_.free);
    // Saturating, so an available figure above total gives 0 instead of wrapping.
    memory_.used = saturating_sub(memory_.total, memory_.available);
    memory_.swap_total = meminfo_.get("SwapTotal").value_or(0);
    memory_.swap_free = meminfo_.get("SwapFree").value_or(0);
    pressure_ = read_file((root_ / "pressure" / "memory").string(), text) ? proc::parse_pressure(text) : std::nullopt;
}

void SystemInfo::refresh_processes(bool read_commands) {
    const std::string root = root_.string() + "/";
    std::string text;
    const std::optional<double> uptime =
        read_file(root + "uptime", text) ? proc::parse_uptime(text) : std::optional<double>{};
    // Seconds since the previous reading; CPU usage is measured over them.
    const double elapsed = uptime && processes_uptime_ ? *uptime - *processes_uptime_ : 0;

    std::vector<std::uint32_t> pids;
    {
        const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root_.c_str()), ::closedir);
        if (dir) {
            while (const dirent* entry = ::readdir(dir.get())) {
                if (!all_digits(entry->d_name)) continue;
                const auto pid = kit::number::parse_plus_decimal_u64(entry->d_name);
                // Pids that do not fit in 32 bits are skipped.
                if (pid && *pid <= std::numeric_limits<std::uint32_t>::max()) pids.push_back(static_cast<std::uint32_t>(*pid));
            }
        }
    }
    // The ascending order is what the lower_bound below and find depend on.
    std::sort(pids.begin(), pids.end());

    std::vector<ProcessInfo> next;
    next.reserve(pids.size());
    for (const std::uint32_t pid : pids) {
        const std::string dir = root + std::to_string(pid) + "/";
        if (!read_file(dir + "stat", text)) continue;  // gone meanwhile
        auto stat = proc::parse_pid_stat(text);
        if (!stat) continue;

        ProcessInfo p;
        p.pid = pid;
        p.start_ticks = stat->start_ticks;
        p.cpu_ticks = stat->cpu_ticks;
        std::uint64_t ticks_since = 0;
        const auto old = std::lower_bound(processes_.begin(), processes_.end(), pid,
                                          [](const ProcessInfo& a, std::uint32_t b) { return a.pid < b; });
        // Same pid and same start ticks means the same process; a reused pid has a different start
        // time.
        if (old != processes_.end() && old->pid == pid && old->start_ticks == stat->start_ticks) {
            ticks_since = kit::number::saturating_sub(stat->cpu_ticks, old->cpu_ticks);
            // A process that ran another program since keeps its id but not its command line.
            if (old->name == stat->name) {
                p.args = std::move(old->args);
                p.exe = std::move(old->exe);
                p.commands_read = old->commands_read;
            }
        } else if (processes_uptime_ &&
                   static_cast<double>(stat->start_ticks) / ticks_per_second_ >= *processes_uptime_) {
            // Started after the previous reading: all of its time falls in between.
            ticks_since = stat->cpu_ticks;
        }
        // Example: 50 ticks at 100 ticks per second over 2 seconds elapsed gives 0.5 / 2 * 100 =
        // 25 percent; with no elapsed time it stays 0.
        if (elapsed > 0)
            p.cpu_percent = static_cast<double>(ticks_since) / ticks_per_second_ / elapsed * 100.0;
        p.name = std::move(stat->name);

        // Pages times page size, saturating instead of wrapping.
        p.memory_bytes = kit::number::saturating_mul(stat->resident_pages, page_size_);

        if (read_commands && !p.commands_read) {
            if (read_file(dir + "cmdline", text, 1 << 18)) p.args = proc::split_cmdline(text);
            p.exe = read_link(dir + "exe");
            // Set even when both reads failed, so a process is never asked again.
            p.commands_read = true;
        }
        next.push_back(std::move(p));
    }
    processes_ = std::move(next);
    // Stored even when uptime was unreadable, so the next reading has no elapsed time and reports
    // 0 percent.
    processes_uptime_ = uptime;
    processes_read_ = true;
}

const ProcessInfo* SystemInfo::find(std::uint32_t pid) const {
    const auto it = std::lower_bound(processes_.begin(), processes_.end(), pid,
                                     [](const ProcessInfo& a, std::uint32_t b) { return a.pid < b; });
    // Null when the pid is not in the last reading.
    return it != processes_.end() && it->pid == pid ? &*it : nullptr;
}

}  // namespace platform
