#pragma once
// The physical-memory breakdown of a system-load sample: what applications,
// the kernel and the compressor hold, what could be reclaimed and what is
// free, and the kernel's memory-pressure level.
//
// Here it is built from /proc/meminfo and /proc/pressure/memory. The same
// breakdown from page statistics in the `vm_stat` form ("Pages wired down: 123.")
// is kept beside it, with the fallback both use when their figures are missing.
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/proc_text.hpp"

namespace commands::platform_system_load {

struct MemoryBreakdown {
    std::uint64_t used = 0;
    std::uint64_t app = 0;
    std::uint64_t wired = 0;
    std::uint64_t compressed = 0;
    std::uint64_t reclaimable = 0;
    std::uint64_t free = 0;
    // 1 normal, 2 warning, 4 critical; none when it cannot be read.
    std::optional<std::uint8_t> level;
};

// The figures a breakdown starts from, in bytes; used, free and available
// never above the total.
struct MemoryTotals {
    std::uint64_t total = 0;
    std::uint64_t used = 0;
    std::uint64_t free = 0;
    std::uint64_t available = 0;
};

// The breakdown from the meminfo lines, the level from the memory pressure;
// the fallback when a line it needs is missing.
MemoryBreakdown memory_breakdown(const MemoryTotals& totals, const platform::proc::Meminfo& meminfo,
                                 const std::optional<platform::proc::PressureStall>& pressure);

// Level 4 when every task waited for memory at least 10 % of the last 10
// seconds, 2 when some task did, else 1.
std::uint8_t pressure_level(const platform::proc::PressureStall& pressure);

// Without usable figures: used and app are the used memory, wired and
// compressed 0, free the larger of available and free, reclaimable what that
// adds to free; no level.
MemoryBreakdown fallback_breakdown(const MemoryTotals& totals);

// Page statistics: the count on the line "label: count." (the label exactly,
// case and all), or nothing.
std::optional<std::uint64_t> parse_vm_stat_pages(std::string_view text, std::string_view label);
// The page size from the line that holds "page size of N bytes".
std::optional<std::uint64_t> parse_vm_stat_page_size(std::string_view text);
// The breakdown from page statistics (no level); nothing when the page size or
// one of the anonymous, wired and compressor counts is missing.
std::optional<MemoryBreakdown> vm_stat_breakdown(std::string_view text, std::uint64_t total);

}  // namespace commands::platform_system_load
