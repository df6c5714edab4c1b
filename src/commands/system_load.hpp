#pragma once
// The system-load monitor: a sampler thread takes a sample of CPU, memory,
// swap and the heaviest applications every 5 seconds and keeps only the
// latest in a shared slot; the desktop command "get_system_load" answers a
// copy of it. Sampling pauses while nobody asks.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/result.hpp"
#include "kit/poison_mutex.hpp"
#include "platform/system_info.hpp"

namespace commands {

inline constexpr const char* kSystemLoadWarmingUpMessage = "System load is warming up.";

struct CpuConsumer {
    std::string label;
    double cpu_percent = 0;  // summed over the processes; 100 is one busy core
    std::uint64_t process_count = 0;
};

struct MemoryConsumer {
    std::string label;
    std::uint64_t memory_bytes = 0;
    std::uint64_t process_count = 0;
};

enum class LoadPressure : std::uint8_t { Low, Moderate, High };

struct SystemLoadSnapshot {
    double cpu_percent = 0;
    double load_percent = 0;
    std::uint64_t memory_used_bytes = 0;
    std::uint64_t memory_total_bytes = 0;
    std::uint64_t memory_app_bytes = 0;
    std::uint64_t memory_wired_bytes = 0;
    std::uint64_t memory_compressed_bytes = 0;
    std::uint64_t memory_reclaimable_bytes = 0;
    std::uint64_t memory_free_bytes = 0;
    std::optional<std::uint8_t> memory_status_level;
    std::uint64_t swap_used_bytes = 0;
    std::uint64_t swap_total_bytes = 0;
    std::uint64_t helper_memory_bytes = 0;
    std::vector<CpuConsumer> top_cpu_consumers;
    std::vector<MemoryConsumer> top_memory_consumers;
    LoadPressure pressure = LoadPressure::Low;
    std::uint64_t generated_at = 0;
};

// The record the page reads: 17 keys in this order, cpuPercent first and generatedAt last.
kit::json::Ordered to_json(const SystemLoadSnapshot& snapshot);

// ---- the rules of one sample -------------------------------------------------

// The process's command line joined with spaces, then a space and its
// executable's path; the path alone when the command line is blank.
std::string process_command_or_exe(const platform::ProcessInfo& process);

// The label a process is counted under in both consumer lists, from its
// kernel name and its command text. Where no row of the label table applies,
// the label is the process's name: the kernel name as given here, its whole
// name for a process read from the system.
std::string memory_consumer_label(std::string_view process_name, std::string_view command_text);
std::string memory_consumer_label(const platform::ProcessInfo& process);

// The kernel keeps 15 bytes of a process's name ("WebKitWebProces"). For a
// name cut so, the whole name of its executable: the last path part of the
// first argument when that starts with the cut name, else that of the
// executable's path; otherwise, and before the command line is read, the
// kernel name.
std::string process_whole_name(const platform::ProcessInfo& process);

// Groups under a label: CPU from processes above 0.1 %, kept from 5.0 %;
// memory from processes above 0 bytes, kept from 50 MiB. Heaviest first, equal
// sums in ascending byte order of the label, at most 6.
std::vector<CpuConsumer> cpu_consumers(const std::vector<platform::ProcessInfo>& processes);
std::vector<MemoryConsumer> memory_consumers(const std::vector<platform::ProcessInfo>& processes);

// `cpu_percent` within 0..100, `memory_ratio` used over total, `level` the
// kernel's memory-pressure level. Every threshold counts from its value on.
LoadPressure load_pressure(double cpu_percent, double memory_ratio, std::uint64_t swap_used_bytes,
                           std::optional<std::uint8_t> level);
double load_percent(double cpu_percent, double memory_ratio, std::uint64_t swap_used_bytes,
                    std::optional<std::uint8_t> level);

// Takes one sample. On every third sample (tick 0, 3, 6, ...) the command lines
// of processes that lack them are read too.
SystemLoadSnapshot refresh_system_load(platform::SystemInfo& source, std::uint64_t tick);

// ---- the shared slot, its sampler and the command ------------------------------

struct SystemLoadSlot {
    SystemLoadSlot();  // no snapshot; the last request time is now

    kit::PoisonMutex<std::optional<SystemLoadSnapshot>> latest;
    // Milliseconds since the Unix epoch; read by the sampler without the lock.
    std::atomic<std::uint64_t> last_request_ms;
};

struct SystemLoadTiming {
    std::chrono::milliseconds sample_every{5000};
    // A snapshot exists and nobody asked for this long: no sample is taken.
    std::uint64_t idle_after_ms = 20'001;
};

// Owns the sampler thread; stops and joins it when destroyed.
class SystemLoadSampler {
public:
    // Starts the thread. When the system will not start one nothing is
    // reported: the slot stays empty and the command keeps warming up.
    explicit SystemLoadSampler(std::shared_ptr<SystemLoadSlot> slot, SystemLoadTiming timing = {});
    ~SystemLoadSampler();
    SystemLoadSampler(const SystemLoadSampler&) = delete;
    SystemLoadSampler& operator=(const SystemLoadSampler&) = delete;

    bool running() const { return thread_.joinable(); }

private:
    void run(std::shared_ptr<SystemLoadSlot> slot, SystemLoadTiming timing);

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

// Desktop command "get_system_load": notes the request, then answers a copy
// of the latest snapshot, or "System load is warming up." before the first.
Result get_system_load(SystemLoadSlot& slot);

}  // namespace commands
