/*
 * Builds a memory breakdown in one of three ways: from meminfo counters with an optional pressure
 * level, from vm_stat page counts times the page size, or from the plain totals as a fallback.
 * Every addition and multiplication saturates at the uint64 maximum, so oversized counters cap
 * instead of wrapping. The meminfo path falls back to the totals when any of its five required
 * lines is missing. The vm_stat path answers nothing when its page size or any of its three
 * required counts is missing. Optional lines count as zero.
 */
#include "commands/memory_breakdown.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>

#include "kit/number.hpp"
#include "kit/text.hpp"

namespace commands::platform_system_load {
namespace {

using kit::number::saturating_add;
using kit::number::saturating_mul;
using kit::number::saturating_sub;

// Share of the last 10 seconds, in percent, from which a stall counts.
constexpr double kStallPercent = 10.0;

// Saturating: the maximum plus 1 stays at the maximum.
std::uint64_t sum(std::initializer_list<std::uint64_t> values) {
    std::uint64_t total = 0;
    for (std::uint64_t v : values) total = saturating_add(total, v);
    return total;
}

// Calls `fn` with each line (split at line feeds, a carriage return before the
// line feed dropped) until it answers a value.
template <typename Fn>
auto first_line(std::string_view text, Fn fn) -> decltype(fn(text)) {
    // A final line without a line feed is still tried, and it keeps any trailing carriage return;
    // nothing is answered when no line gives a value.
    while (true) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (auto found = fn(line)) return found;
        if (nl == std::string_view::npos) return std::nullopt;
        text.remove_prefix(nl + 1);
    }
}

}  // namespace

// Full stall is checked first: full 12.0 gives 4 whatever the "some" figure is, and some 10.0 with
// full 3.0 gives 2.
std::uint8_t pressure_level(const platform::proc::PressureStall& pressure) {
    if (pressure.full_avg10 >= kStallPercent) return 4;
    if (pressure.some_avg10 >= kStallPercent) return 2;
    return 1;
}

// With total 16 and used 20, used is capped at 16 and all of it counts as app. With available 6
// and free 2, free is 6 and reclaimable is 4. Wired, compressed and level keep their defaults.
MemoryBreakdown fallback_breakdown(const MemoryTotals& totals) {
    MemoryBreakdown b;
    b.used = std::min(totals.used, totals.total);
    b.app = b.used;
    b.free = std::max(totals.available, totals.free);
    b.reclaimable = saturating_sub(b.free, totals.free);
    return b;
}

MemoryBreakdown memory_breakdown(const MemoryTotals& totals, const platform::proc::Meminfo& meminfo,
                                 const std::optional<platform::proc::PressureStall>& pressure) {
    const auto anon = meminfo.get("AnonPages");
    const auto shmem = meminfo.get("Shmem");
    const auto kernel_stack = meminfo.get("KernelStack");
    const auto page_tables = meminfo.get("PageTables");
    const auto slab_unreclaimable = meminfo.get("SUnreclaim");
    // Any one of the five required lines missing sends the whole breakdown to the fallback.
    if (!anon || !shmem || !kernel_stack || !page_tables || !slab_unreclaimable) return fallback_breakdown(totals);
    // Optional lines count as 0 when absent.
    auto optional = [&](std::string_view name) { return meminfo.get(name).value_or(0); };

    MemoryBreakdown b;
    // Applications: their anonymous pages and shared memory (tmpfs included),
    // none of which the kernel can drop without swapping it out.
    b.app = sum({*anon, *shmem});
    // Wired: kernel memory that is never paged out (stacks, page tables and
    // the slab caches it cannot reclaim).
    b.wired = sum({*kernel_stack, *page_tables, *slab_unreclaimable});
    // Compressed: the zswap pool (no "Zswap" line: no zswap).
    b.compressed = optional("Zswap");
    // Reclaimable: file-backed page cache and the slab caches the kernel can free.
    b.reclaimable = sum({optional("Active(file)"), optional("Inactive(file)"), optional("SReclaimable")});
    // Free is MemFree alone, not the available figure the fallback uses.
    b.free = optional("MemFree");
    // Used covers app, wired and compressed only, not reclaimable; with app 6, wired 2, compressed
    // 1 and total 8, used is capped at 8.
    b.used = std::min(totals.total, sum({b.app, b.wired, b.compressed}));
    // Without pressure figures, the level keeps the MemoryBreakdown default.
    if (pressure) b.level = pressure_level(*pressure);
    return b;
}

// The label is matched after trimming the text before the first colon. The value is trimmed, loses
// its trailing dots and its spaces, so "Pages free:   12 345." gives 12345. A label line whose
// number fails to parse is skipped and the search goes on.
std::optional<std::uint64_t> parse_vm_stat_pages(std::string_view text, std::string_view label) {
    if (!kit::text::is_valid_utf8(text)) return std::nullopt;
    return first_line(text, [&](std::string_view line) -> std::optional<std::uint64_t> {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || kit::text::trim_view(line.substr(0, colon)) != label)
            return std::nullopt;
        std::string_view value = kit::text::trim_view(line.substr(colon + 1));
        while (value.ends_with('.')) value.remove_suffix(1);
        std::string digits(value);
        std::erase(digits, ' ');
        return kit::number::parse_plus_decimal_u64(digits);
    });
}

std::optional<std::uint64_t> parse_vm_stat_page_size(std::string_view text) {
    if (!kit::text::is_valid_utf8(text)) return std::nullopt;
    constexpr std::string_view kMarker = "page size of ";
    return first_line(text, [&](std::string_view line) -> std::optional<std::uint64_t> {
        const std::size_t at = line.find(kMarker);
        if (at == std::string_view::npos) return std::nullopt;
        std::string_view after = line.substr(at + kMarker.size());
        // The word is read only up to any second occurrence of the marker on the line.
        after = after.substr(0, after.find(kMarker));
        // The first word between white space.
        const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
        const auto start = std::find_if_not(after.begin(), after.end(), is_space);
        const auto end = std::find_if(start, after.end(), is_space);
        // "(page size of 16384 bytes)" gives 16384; a line whose word fails to parse is skipped
        // and the next line is tried.
        return kit::number::parse_plus_decimal_u64(std::string_view(start, end));
    });
}

// With page 16384 and anonymous 1000, wired 500 and compressor 100 pages, used is 1600 × 16384 =
// 26214400 bytes, capped at total. No level is set on this path.
std::optional<MemoryBreakdown> vm_stat_breakdown(std::string_view text, std::uint64_t total) {
    const auto page = parse_vm_stat_page_size(text);
    const auto anonymous = parse_vm_stat_pages(text, "Anonymous pages");
    const auto wired = parse_vm_stat_pages(text, "Pages wired down");
    const auto compressor = parse_vm_stat_pages(text, "Pages occupied by compressor");
    if (!page || !anonymous || !wired || !compressor) return std::nullopt;
    auto optional = [&](std::string_view label) { return parse_vm_stat_pages(text, label).value_or(0); };

    MemoryBreakdown b;
    b.used = std::min(total, saturating_mul(sum({*anonymous, *wired, *compressor}), *page));
    b.app = saturating_mul(*anonymous, *page);
    b.wired = saturating_mul(*wired, *page);
    b.compressed = saturating_mul(*compressor, *page);
    // Reclaimable is file-backed plus purgeable pages, and free is free plus speculative pages;
    // any missing line counts as 0.
    b.reclaimable = saturating_mul(sum({optional("File-backed pages"), optional("Pages purgeable")}), *page);
    b.free = saturating_mul(sum({optional("Pages free"), optional("Pages speculative")}), *page);
    return b;
}

}  // namespace commands::platform_system_load
