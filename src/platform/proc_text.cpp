/*
 * Parses kernel text into plain values: per-core CPU counters, memory fields, pressure-stall
 * averages, a process's stat line and command line, and uptime. Lines are split at line feeds and
 * words at ASCII white space. A line with a missing or malformed field is skipped, or the parser
 * returns nothing, rather than failing. Core usage is derived by comparing two counter readings
 * core by core.
 */
#include "platform/proc_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "kit/number.hpp"
#include "kit/text.hpp"

namespace platform::proc {
namespace {

using kit::number::saturating_add;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The words of `text` between runs of ASCII white space.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_space(text[i])) ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

// Calls `fn` with each line of `text` (split at line feeds).
template <typename Fn>
void for_each_line(std::string_view text, Fn fn) {
    // A final line feed adds no empty line, while "a\n\nb" gives a, an empty line and b.
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        fn(text.substr(0, nl));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

std::optional<std::uint64_t> to_u64(std::string_view word) {
    std::uint64_t v = 0;
    // The whole word must be digits. Signs, trailing text and values beyond 64 bits give nullopt.
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    if (ec != std::errc{} || end != word.data() + word.size()) return std::nullopt;
    return v;
}

std::optional<double> to_double(std::string_view word) {
    double v = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    // Infinity, NaN and partial matches are all rejected.
    if (ec != std::errc{} || end != word.data() + word.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// "avg10=1.25" among the words of a pressure line.
std::optional<double> avg10_of(const std::vector<std::string_view>& line) {
    for (std::string_view w : line)
        if (w.starts_with("avg10=")) return to_double(w.substr(6));
    return std::nullopt;
}

}  // namespace

std::vector<CoreTimes> parse_stat_cores(std::string_view text) {
    std::vector<CoreTimes> cores;
    for_each_line(text, [&](std::string_view line) {
        const auto w = words(line);
        // cpuN user nice system idle iowait irq softirq steal [guest guest_nice]
        if (w.size() < 9 || !w[0].starts_with("cpu") || w[0].size() == 3) return;
        const auto id = to_u64(w[0].substr(3));
        // Ids that do not fit the 32-bit id field are dropped.
        if (!id || *id > std::numeric_limits<std::uint32_t>::max()) return;
        std::uint64_t v[8];
        for (int i = 0; i < 8; ++i) {
            const auto n = to_u64(w[static_cast<std::size_t>(i) + 1]);
            if (!n) return;
            v[i] = *n;
        }
        CoreTimes core;
        core.id = static_cast<std::uint32_t>(*id);
        // Busy is user, nice, system, irq, softirq and steal, summed with saturation. Idle and
        // iowait only add to the total, and guest fields are not read. For "cpu0 10 0 5 80 5 0 0
        // 0", busy is 15 and total is 100.
        for (int i : {0, 1, 2, 5, 6, 7}) core.busy = saturating_add(core.busy, v[i]);
        core.total = saturating_add(core.busy, saturating_add(v[3], v[4]));
        cores.push_back(core);
    });
    return cores;
}

// Each core of after is paired with the core of the same id in before, and the output follows the
// order of after. Going from busy 15 / total 100 to busy 45 / total 200 gives 30 * 100 / 100 = 30
// percent.
std::vector<double> core_usage(const std::vector<CoreTimes>& before, const std::vector<CoreTimes>& after) {
    std::vector<double> usage;
    usage.reserve(after.size());
    for (const CoreTimes& now : after) {
        double percent = 0;
        for (const CoreTimes& then : before) {
            if (then.id != now.id) continue;
            // The core reports 0 when it has no match, when its total did not grow or when its
            // busy counter went backwards. The result is capped at 100.
            if (now.total > then.total && now.busy >= then.busy) {
                const double busy = static_cast<double>(now.busy - then.busy);
                percent = std::min(100.0, busy * 100.0 / static_cast<double>(now.total - then.total));
            }
            break;
        }
        usage.push_back(percent);
    }
    return usage;
}

std::optional<std::uint64_t> Meminfo::get(std::string_view name) const {
    const auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return it->second;
}

Meminfo parse_meminfo(std::string_view text) {
    Meminfo info;
    for_each_line(text, [&](std::string_view line) {
        const std::size_t colon = line.find(':');
        // A line with no colon or with an empty name is skipped.
        if (colon == std::string_view::npos || colon == 0) return;
        const auto w = words(line.substr(colon + 1));
        // A bare number is taken as is, and a number followed by kB is scaled to bytes: "MemTotal:
        // 16 kB" stores 16384. Any other unit drops the line.
        if (w.empty() || w.size() > 2) return;
        auto value = to_u64(w[0]);
        if (!value) return;
        if (w.size() == 2) {
            if (w[1] != "kB") return;
            value = kit::number::saturating_mul(*value, 1024);
        }
        // When a name repeats, emplace keeps the first value.
        info.fields.emplace(std::string(line.substr(0, colon)), *value);
    });
    return info;
}

std::optional<PressureStall> parse_pressure(std::string_view text) {
    std::optional<double> some, full;
    for_each_line(text, [&](std::string_view line) {
        const auto w = words(line);
        if (w.empty()) return;
        // Only the first some line and the first full line count.
        if (w[0] == "some" && !some) some = avg10_of(w);
        else if (w[0] == "full" && !full) full = avg10_of(w);
    });
    // Without a some line there is no reading, and a missing full line reads as 0.
    if (!some) return std::nullopt;
    return PressureStall{*some, full.value_or(0)};
}

std::optional<PidStat> parse_pid_stat(std::string_view text) {
    const std::size_t open = text.find('(');
    // The name may itself contain spaces and parentheses, so it ends at the last ')'.
    const std::size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    // Field 3 (the state) is the first word after the name.
    const auto rest = words(text.substr(close + 1));
    // rest[0] is field 3, so field n is rest[n - 3], and 22 words reach field 24, the last one
    // read.
    if (rest.size() < 22) return std::nullopt;
    const auto field = [&](std::size_t n) { return to_u64(rest[n - 3]); };
    const auto utime = field(14), stime = field(15), start = field(22), rss = field(24);
    if (!utime || !stime || !start || !rss) return std::nullopt;
    // The name is made valid UTF-8, and the CPU time is utime plus stime, summed with saturation.
    return PidStat{kit::text::to_valid_utf8(text.substr(open + 1, close - open - 1)), saturating_add(*utime, *stime),
                   *start, *rss};
}

std::vector<std::string> split_cmdline(std::string_view raw) {
    std::vector<std::string> args;
    // One trailing NUL only ends the last argument, so "a\0b\0" gives a and b, while "a\0\0b"
    // keeps the empty argument in the middle.
    if (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
    if (raw.empty()) return args;
    while (true) {
        const std::size_t nul = raw.find('\0');
        args.push_back(kit::text::to_valid_utf8(raw.substr(0, nul)));
        if (nul == std::string_view::npos) break;
        raw.remove_prefix(nul + 1);
    }
    return args;
}

std::optional<double> parse_uptime(std::string_view text) {
    const auto w = words(text);
    // Only the first number is used, and empty text gives nullopt.
    if (w.empty()) return std::nullopt;
    return to_double(w[0]);
}

}  // namespace platform::proc
