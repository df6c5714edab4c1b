#pragma once
// The system-information source of the load sampler: CPU, memory and the
// process table, read from /proc. An instance belongs to one thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/proc_text.hpp"

namespace platform {

// Physical memory and swap in bytes, from /proc/meminfo.
struct MemoryFigures {
    std::uint64_t total = 0;      // MemTotal
    std::uint64_t used = 0;       // total minus available
    std::uint64_t free = 0;       // MemFree
    std::uint64_t available = 0;  // MemAvailable (MemFree where the kernel has no such line)
    std::uint64_t swap_total = 0;
    std::uint64_t swap_free = 0;
};

struct ProcessInfo {
    std::uint32_t pid = 0;
    std::string name;                // the kernel's name of the process (at most 15 bytes), valid UTF-8
    std::vector<std::string> args;   // the command line, valid UTF-8; empty until read
    std::optional<std::string> exe;  // the executable's path as the system gives it; none until read or when hidden
    double cpu_percent = 0;          // since the previous reading; 100 is one fully busy core
    std::uint64_t memory_bytes = 0;  // resident set

    // The reader's own bookkeeping.
    std::uint64_t start_ticks = 0;
    std::uint64_t cpu_ticks = 0;
    bool commands_read = false;
};

class SystemInfo {
public:
    // Reads the files below `root`. `own_pid` is the process counted as the
    // application's own (this process when absent).
    explicit SystemInfo(std::filesystem::path root = "/proc", std::optional<std::uint32_t> own_pid = std::nullopt);

    // Each core's usage since the previous call (0 on the first). The first
    // call also takes every process's CPU time, so that the first process
    // refresh measures from there.
    void refresh_cpu();
    const std::vector<double>& core_usage() const { return core_usage_; }

    // Memory figures, the meminfo lines they came from, and the memory
    // pressure (none where the kernel does not report it).
    void refresh_memory();
    const MemoryFigures& memory() const { return memory_; }
    const proc::Meminfo& meminfo() const { return meminfo_; }
    const std::optional<proc::PressureStall>& memory_pressure() const { return pressure_; }

    // Every process's CPU usage and resident memory; with `read_commands` also
    // the command line and executable of the processes that lack them.
    void refresh_processes(bool read_commands);
    const std::vector<ProcessInfo>& processes() const { return processes_; }  // ascending pid
    std::uint32_t own_pid() const { return own_pid_; }
    const ProcessInfo* find(std::uint32_t pid) const;

private:
    std::filesystem::path root_;
    std::uint32_t own_pid_;
    double ticks_per_second_;
    std::uint64_t page_size_;

    std::optional<std::vector<proc::CoreTimes>> cores_;
    std::vector<double> core_usage_;
    MemoryFigures memory_;
    proc::Meminfo meminfo_;
    std::optional<proc::PressureStall> pressure_;
    std::vector<ProcessInfo> processes_;
    bool processes_read_ = false;
    std::optional<double> processes_uptime_;  // seconds since boot at the last process reading
};

}  // namespace platform
