/*
 * Builds the system-load snapshot and keeps it current. A SystemLoadSampler owns a thread that
 * wakes on a timer, reads CPU, memory, swap and processes through platform::SystemInfo, and writes
 * each finished SystemLoadSnapshot into the shared SystemLoadSlot under its lock, replacing the
 * previous one. get_system_load stamps the slot's request time and answers a copy, and the sampler
 * reads that stamp to skip samples while nobody asks. Processes are grouped under labels from an
 * ordered table, or under their untruncated executable name, and the heaviest groups by CPU and by
 * memory go into each snapshot.
 */
#include "commands/system_load.hpp"

#include <limits.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cmath>
#include <compare>
#include <map>
#include <numeric>
#include <system_error>

#include "commands/memory_breakdown.hpp"
#include "kit/number.hpp"
#include "kit/text.hpp"
#include "platform/clock.hpp"

namespace commands {
namespace {

using kit::json::Ordered;
using kit::number::saturating_add;

constexpr std::uint64_t kGiB = 1ULL << 30;
// A process counts toward CPU groups only when strictly above 0.1, so one at exactly 0.1 is left
// out; a CPU group is kept from 5.0 on, a memory group from 50 MiB.
constexpr double kCpuCountedAbove = 0.1;
constexpr double kCpuGroupFrom = 5.0;
constexpr std::uint64_t kMemoryGroupFrom = 50ULL << 20;
constexpr std::size_t kTopConsumers = 6;
// The kernel keeps this many bytes of a process's name.
constexpr std::size_t kKernelNameBytes = 15;

// A row of the label table: the label applies when the lower-cased text
// "name command" holds one of `pieces`, or the lower-cased, trimmed process
// name is one of `names`. Rows are tried in order.
struct LabelRow {
    std::string_view label;
    std::vector<std::string_view> pieces;
    std::vector<std::string_view> names = {};
};

// Built once, on the first call; static initialization makes that first call thread-safe. An
// earlier row wins, so a command text holding both "google chrome" and "node" is labelled Chrome,
// not Node/dev servers.
const std::vector<LabelRow>& label_rows() {
    static const std::vector<LabelRow> rows = {
        {"Firefox", {"firefox.app", "firefoxcp", "plugin-container", "firefox"}},
        {"Chrome", {"google chrome.app", "chrome helper", "chrome.exe", "google chrome"}},
        {"Edge", {"microsoft edge.app", "edge helper", "msedge.exe", "microsoft edge", "edgeupdater"}},
        // The same browsers as Linux runs them, after the rows above so that
        // their order keeps deciding: first by install folder or launcher,
        // then by process name alone (Chromium's snap names its processes
        // "chrome" too; a new process's command line is read a little later).
        {"Chrome", {"/opt/google/chrome/", "google-chrome"}},
        {"Edge", {"/opt/microsoft/msedge/", "microsoft-edge"}},
        {"Chromium", {"/chromium/", "/chromium-browser/"}},
        {"Firefox", {}, {"web content", "isolated web co", "webextensions", "privileged cont"}},
        {"Chrome", {}, {"chrome"}},
        {"Edge", {}, {"msedge"}},
        {"Chromium", {}, {"chromium", "chromium-browse"}},
        {"Codex", {"codex.app", "/codex", "codex "}},
        {"Claude", {"claude.app", "/claude", "claude "}},
        {"Deskwright", {"deskwright", "tallowby deskwright"}},
        {"Node/dev servers", {"node", "next-server", "vite"}},
        {"Telegram", {"telegram.app"}},
        {"Notion", {"notion.app"}},
        {"Spotify", {"spotify.app"}},
    };
    return rows;
}

// Sums `add` per label over the processes that `counts`, in ascending byte
// order of the label; keeps the groups from `from` on, heaviest first (equal
// sums keep label order), at most six.
template <typename Consumer, typename Sum, typename Counts, typename Add>
std::vector<Consumer> top_groups(const std::vector<platform::ProcessInfo>& processes, Sum Consumer::*sum, Sum from,
                                 Counts counts, Add add) {
    // Example with memory: three processes labelled Chrome at 20 MiB each make one group of 60 MiB
    // with a count of 3, which is kept, while a lone 40 MiB process under its own name falls below
    // 50 MiB and is dropped.
    std::map<std::string, Consumer> groups;
    for (const auto& p : processes) {
        if (!counts(p)) continue;
        auto [it, added] = groups.try_emplace(memory_consumer_label(p));
        Consumer& group = it->second;
        // The label is copied from the map key once, when the group is first inserted.
        if (added) group.label = it->first;
        group.*sum = add(group.*sum, p);
        ++group.process_count;
    }
    std::vector<Consumer> out;
    for (auto& [label, group] : groups)
        if (group.*sum >= from) out.push_back(std::move(group));
    // std::strong_order gives doubles a total order, NaN included, which stable_sort needs; "> 0"
    // puts the larger sum first.
    std::stable_sort(out.begin(), out.end(),
                     [&](const Consumer& a, const Consumer& b) { return std::strong_order(a.*sum, b.*sum) > 0; });
    // Cut only after sorting, so the six kept are the heaviest.
    if (out.size() > kTopConsumers) out.resize(kTopConsumers);
    return out;
}

const char* pressure_word(LoadPressure p) {
    switch (p) {
        case LoadPressure::Low: return "low";
        case LoadPressure::Moderate: return "moderate";
        case LoadPressure::High: return "high";
    }
    // Reached only for a value outside the three enumerators, such as one cast from a byte.
    return "low";
}

}  // namespace

// Consumer lists become arrays of objects in their sorted order; an absent memory_status_level
// becomes JSON null rather than a missing key, so the key count stays fixed.
Ordered to_json(const SystemLoadSnapshot& s) {
    Ordered cpu = Ordered::array();
    for (const auto& c : s.top_cpu_consumers)
        cpu.push_back(Ordered{{"label", c.label}, {"cpuPercent", c.cpu_percent}, {"processCount", c.process_count}});
    Ordered memory = Ordered::array();
    for (const auto& m : s.top_memory_consumers)
        memory.push_back(
            Ordered{{"label", m.label}, {"memoryBytes", m.memory_bytes}, {"processCount", m.process_count}});
    Ordered j = Ordered::object();
    j["cpuPercent"] = s.cpu_percent;
    j["loadPercent"] = s.load_percent;
    j["memoryUsedBytes"] = s.memory_used_bytes;
    j["memoryTotalBytes"] = s.memory_total_bytes;
    j["memoryAppBytes"] = s.memory_app_bytes;
    j["memoryWiredBytes"] = s.memory_wired_bytes;
    j["memoryCompressedBytes"] = s.memory_compressed_bytes;
    j["memoryReclaimableBytes"] = s.memory_reclaimable_bytes;
    j["memoryFreeBytes"] = s.memory_free_bytes;
    j["memoryStatusLevel"] = s.memory_status_level ? Ordered(*s.memory_status_level) : Ordered(nullptr);
    j["swapUsedBytes"] = s.swap_used_bytes;
    j["swapTotalBytes"] = s.swap_total_bytes;
    j["helperMemoryBytes"] = s.helper_memory_bytes;
    j["topCpuConsumers"] = std::move(cpu);
    j["topMemoryConsumers"] = std::move(memory);
    j["pressure"] = pressure_word(s.pressure);
    j["generatedAt"] = s.generated_at;
    return j;
}

std::string process_command_or_exe(const platform::ProcessInfo& process) {
    std::string joined;
    for (std::size_t i = 0; i < process.args.size(); ++i) {
        if (i) joined += ' ';
        joined += process.args[i];
    }
    // With arguments but no executable path the result ends in a space, which lets pieces that end
    // in a space, such as "codex ", match a last argument.
    std::string exe = process.exe ? kit::text::to_valid_utf8(*process.exe) : std::string();
    if (kit::text::is_blank(joined)) return exe;
    return joined + " " + exe;
}

namespace {

// The rows of the label table on the kernel's name and the command text; where
// none applies, `own_name` trimmed.
std::string label_for(std::string_view process_name, std::string_view command_text, std::string_view own_name) {
    // The searched text keeps the lower-cased kernel name untrimmed, then one space and the
    // lower-cased command. Example: name "chrome" with command "/opt/google/chrome/chrome
    // --type=renderer" misses the first three rows and hits the "/opt/google/chrome/" piece,
    // giving Chrome.
    std::string text = kit::text::ascii_lower(process_name);
    // Copied into its own string before text grows below, since the trimmed view points into text.
    const std::string name(kit::text::trim_view(text));
    text += ' ';
    text += kit::text::ascii_lower(command_text);
    for (const LabelRow& row : label_rows()) {
        const bool hit =
            std::any_of(row.pieces.begin(), row.pieces.end(),
                        [&](std::string_view piece) { return text.find(piece) != std::string::npos; }) ||
            std::find(row.names.begin(), row.names.end(), name) != row.names.end();
        if (hit) return std::string(row.label);
    }
    std::string own = kit::text::trim(own_name);
    // An own name that is blank after trimming falls back to one shared catch-all label.
    return own.empty() ? "Other apps/system" : own;
}

std::string_view last_path_part(std::string_view path) {
    // A path with no slash is its own last part; one ending in a slash gives an empty part.
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Whether `part` can be the file name that the kernel cut to `kernel_name`:
// its first 15 bytes read as that name. Both went through the same UTF-8
// repair, so a name cut inside a character (whose last bytes read as U+FFFD)
// is found too, and a name of 14 bytes or fewer never is.
bool whole_name_of(std::string_view part, std::string_view kernel_name) {
    // NAME_MAX bounds the part at the longest name a directory entry can hold. Example: kernel
    // name "WebKitWebProces" and part "WebKitWebProcess" (16 bytes) match on the first 15.
    return part.size() >= kKernelNameBytes && part.size() <= NAME_MAX &&
           kit::text::to_valid_utf8(part.substr(0, kKernelNameBytes)) == kernel_name;
}

}  // namespace

std::string process_whole_name(const platform::ProcessInfo& process) {
    // Nothing to go by before the command line is read, nor for a kernel thread.
    if (process.args.empty()) return process.name;
    // The first argument is tried before the executable path, and either must pass whole_name_of,
    // so a first argument naming some other program does not replace the kernel name.
    if (const std::string_view part = last_path_part(process.args.front()); whole_name_of(part, process.name))
        return std::string(part);
    if (process.exe) {
        // The system marks the path of an executable removed since it started.
        constexpr std::string_view kDeleted = " (deleted)";
        std::string_view exe = *process.exe;
        // Stripping the marker first lets a removed executable still give its file name.
        if (exe.ends_with(kDeleted)) exe.remove_suffix(kDeleted.size());
        const std::string part = kit::text::to_valid_utf8(last_path_part(exe));
        if (whole_name_of(part, process.name)) return part;
    }
    return process.name;
}

std::string memory_consumer_label(std::string_view process_name, std::string_view command_text) {
    return label_for(process_name, command_text, process_name);
}

std::string memory_consumer_label(const platform::ProcessInfo& process) {
    // Falling back to the untruncated name keeps two programs whose names share their first 15
    // bytes in separate groups.
    return label_for(process.name, process_command_or_exe(process), process_whole_name(process));
}

std::vector<CpuConsumer> cpu_consumers(const std::vector<platform::ProcessInfo>& processes) {
    return top_groups(
        processes, &CpuConsumer::cpu_percent, kCpuGroupFrom,
        [](const platform::ProcessInfo& p) { return p.cpu_percent > kCpuCountedAbove; },
        [](double sum, const platform::ProcessInfo& p) { return sum + p.cpu_percent; });
}

std::vector<MemoryConsumer> memory_consumers(const std::vector<platform::ProcessInfo>& processes) {
    return top_groups(
        processes, &MemoryConsumer::memory_bytes, kMemoryGroupFrom,
        [](const platform::ProcessInfo& p) { return p.memory_bytes != 0; },
        [](std::uint64_t sum, const platform::ProcessInfo& p) { return saturating_add(sum, p.memory_bytes); });
}

LoadPressure load_pressure(double cpu_percent, double memory_ratio, std::uint64_t swap_used_bytes,
                           std::optional<std::uint8_t> level) {
    // Any single signal is enough. Example: cpu 30, memory_ratio 0.7, swap 2 GiB and level 2 give
    // Moderate, since nothing reaches a High threshold and 0.7 passes 0.6.
    if (swap_used_bytes >= 4 * kGiB || memory_ratio >= 0.85 || cpu_percent >= 85 || (level && *level >= 3))
        return LoadPressure::High;
    if (memory_ratio >= 0.6 || cpu_percent >= 60 || swap_used_bytes >= kGiB || (level && *level >= 2))
        return LoadPressure::Moderate;
    return LoadPressure::Low;
}

double load_percent(double cpu_percent, double memory_ratio, std::uint64_t swap_used_bytes,
                    std::optional<std::uint8_t> level) {
    // Example with the same inputs: max(30, 70) = 70; 2 GiB of swap raises the floor to 60,
    // leaving 70; level 2 raises it to 75, the result. The memory share alone is capped at 100
    // before the max.
    double load = std::max(cpu_percent, std::min(memory_ratio * 100.0, 100.0));
    if (swap_used_bytes >= 4 * kGiB) load = std::max(load, 85.0);
    else if (swap_used_bytes >= kGiB) load = std::max(load, 60.0);
    if (level && *level >= 3) load = std::max(load, 95.0);
    else if (level && *level == 2) load = std::max(load, 75.0);
    // The final min keeps the result within 0..100 even for a cpu_percent above 100.
    return std::min(load, 100.0);
}

SystemLoadSnapshot refresh_system_load(platform::SystemInfo& source, std::uint64_t tick) {
    // Refreshed in this order on each sample; the process list, with command lines on every third
    // tick, comes last.
    source.refresh_cpu();
    source.refresh_memory();
    source.refresh_processes(tick % 3 == 0);

    SystemLoadSnapshot s;
    const auto& cores = source.core_usage();
    // With no cores reported the mean is 0 rather than a division by zero; a NaN or infinite mean
    // is also reported as 0.
    const double mean =
        cores.empty() ? 0.0 : std::accumulate(cores.begin(), cores.end(), 0.0) / static_cast<double>(cores.size());
    s.cpu_percent = std::isfinite(mean) ? std::clamp(mean, 0.0, 100.0) : 0.0;

    const platform::MemoryFigures& m = source.memory();
    // Each figure is capped at total before the breakdown, so figures that exceed the total cannot
    // give a used share above one.
    const platform_system_load::MemoryTotals totals{m.total, std::min(m.used, m.total), std::min(m.free, m.total),
                                                    std::min(m.available, m.total)};
    const auto breakdown = platform_system_load::memory_breakdown(totals, source.meminfo(), source.memory_pressure());
    s.memory_total_bytes = m.total;
    s.memory_used_bytes = std::min(breakdown.used, m.total);
    s.memory_app_bytes = breakdown.app;
    s.memory_wired_bytes = breakdown.wired;
    s.memory_compressed_bytes = breakdown.compressed;
    s.memory_reclaimable_bytes = breakdown.reclaimable;
    s.memory_free_bytes = breakdown.free;
    s.memory_status_level = breakdown.level;
    // A zero total gives ratio 0, so pressure and load then rest on CPU, swap and level alone.
    const double memory_ratio =
        m.total == 0 ? 0.0 : static_cast<double>(s.memory_used_bytes) / static_cast<double>(m.total);

    s.swap_total_bytes = m.swap_total;
    s.swap_used_bytes = kit::number::saturating_sub(m.swap_total, m.swap_free);

    // Stays 0 when the own pid is not in the process list.
    if (const platform::ProcessInfo* own = source.find(source.own_pid())) s.helper_memory_bytes = own->memory_bytes;

    s.pressure = load_pressure(s.cpu_percent, memory_ratio, s.swap_used_bytes, s.memory_status_level);
    s.load_percent = load_percent(s.cpu_percent, memory_ratio, s.swap_used_bytes, s.memory_status_level);
    // Both lists are built from the same process list of this sample.
    s.top_cpu_consumers = cpu_consumers(source.processes());
    s.top_memory_consumers = memory_consumers(source.processes());
    // Taken from platform::now_ms, the same clock get_system_load stamps requests with.
    s.generated_at = platform::now_ms();
    return s;
}

SystemLoadSlot::SystemLoadSlot() : last_request_ms(platform::now_ms()) {}

SystemLoadSampler::SystemLoadSampler(std::shared_ptr<SystemLoadSlot> slot, SystemLoadTiming timing) {
    try {
        // The thread receives this, and the destructor joins it before any member is destroyed. A
        // std::system_error from starting it is swallowed, which leaves thread_ unjoinable, so
        // running() reports false.
        thread_ = std::thread(&SystemLoadSampler::run, this, std::move(slot), timing);
    } catch (const std::system_error&) {
    }
}

SystemLoadSampler::~SystemLoadSampler() {
    {
        // stopping_ is set under the mutex so the waiting thread cannot check the predicate and
        // then miss the notify.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SystemLoadSampler::run(std::shared_ptr<SystemLoadSlot> slot, SystemLoadTiming timing) {
    // The kernel keeps the first 15 bytes of a thread's name.
    ::prctl(PR_SET_NAME, "tallowby-system-load", 0, 0, 0);
    platform::SystemInfo source;
    // A first CPU read before the loop; the first sample comes only after one full sample_every
    // wait.
    source.refresh_cpu();
    std::uint64_t tick = 0;  // counts samples, not wakes
    while (true) {
        {
            std::unique_lock lock(mutex_);
            // The predicate makes the wait return true only once stopping_ is set; spurious wakes
            // go back to waiting.
            if (wake_.wait_for(lock, timing.sample_every, [this] { return stopping_; })) return;
        }
        // Before the first snapshot the idle rule never applies, so sampling starts without any
        // request. With the defaults, a wake 20 000 ms after the last request still samples, and
        // one at 20 001 ms or later skips.
        bool has_snapshot = false;
        if (auto guard = slot->latest.lock()) has_snapshot = (*guard)->has_value();
        const std::uint64_t idle = kit::number::saturating_sub(platform::now_ms(), slot->last_request_ms.load());
        if (has_snapshot && idle >= timing.idle_after_ms) continue;

        SystemLoadSnapshot snapshot = refresh_system_load(source, tick);
        // Replaces the previous snapshot whole; when the lock fails, this sample is dropped.
        if (auto guard = slot->latest.lock()) **guard = std::move(snapshot);
        ++tick;
    }
}

Result get_system_load(SystemLoadSlot& slot) {
    // Stamped before the lock, and even while warming up, so a page that is waiting keeps the
    // sampler active.
    slot.last_request_ms.store(platform::now_ms());
    std::optional<SystemLoadSnapshot> copy;
    {
        auto guard = slot.latest.lock();
        if (!guard) return std::unexpected(guard.error());
        // Copied under the lock and serialized after it is released, so JSON building does not
        // hold up the sampler.
        copy = **guard;
    }
    if (!copy) return std::unexpected(std::string(kSystemLoadWarmingUpMessage));
    return to_json(*copy);
}

}  // namespace commands
