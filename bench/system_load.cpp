// The cost of one system-load sample on this machine, as the sampler takes it
// every 5 seconds: CPU, memory and every process's CPU time and resident
// memory, with the command lines and executables that every third sample
// reads (a fresh source, so all of them). Compared with only reading the same
// /proc files, without parsing or grouping, in the same run.
//
//   system_load: sample_ms=... processes=... raw_read_ms=... ratio=...
//   system_load_steady: sample_ms=...   (the two samples in three without command lines)
//
// The aim is under 20 ms with a few hundred processes. --smoke takes fewer
// samples; timings are printed, never judged.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands/system_load.hpp"
#include "platform/system_info.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Reads the files a full sample reads, and nothing else; returns the processes seen.
std::size_t raw_read() {
    char buf[1 << 16];
    struct Fd {
        int fd;
        ~Fd() {
            if (fd >= 0) ::close(fd);
        }
    };
    auto slurp = [&](const std::string& path) {
        const Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
        while (file.fd >= 0 && ::read(file.fd, buf, sizeof(buf)) > 0) {
        }
    };
    for (const char* f : {"/proc/stat", "/proc/meminfo", "/proc/pressure/memory", "/proc/uptime"}) slurp(f);
    std::size_t count = 0;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
    if (!dir) return 0;
    while (const dirent* e = ::readdir(dir.get())) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string base = std::string("/proc/") + e->d_name + "/";
        slurp(base + "stat");
        slurp(base + "cmdline");
        (void)::readlink((base + "exe").c_str(), buf, sizeof(buf));
        ++count;
    }
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    const int runs = smoke ? 3 : 21;

    std::vector<double> sample_ms, steady_ms, raw_ms;
    std::size_t processes = 0;
    for (int i = 0; i < runs; ++i) {
        platform::SystemInfo source;
        source.refresh_cpu();  // the sampler's start-up reading, not timed
        std::this_thread::sleep_for(std::chrono::milliseconds(smoke ? 20 : 100));
        auto start = Clock::now();
        const auto snapshot = commands::refresh_system_load(source, 0);
        sample_ms.push_back(ms_since(start));
        processes = source.processes().size();
        if (snapshot.memory_total_bytes == 0) std::fprintf(stderr, "system_load: no memory figures read\n");

        std::this_thread::sleep_for(std::chrono::milliseconds(smoke ? 20 : 100));
        start = Clock::now();
        (void)commands::refresh_system_load(source, 1);
        steady_ms.push_back(ms_since(start));

        start = Clock::now();
        (void)raw_read();
        raw_ms.push_back(ms_since(start));
    }
    const double sample = median(sample_ms);
    const double raw = median(raw_ms);
    std::printf("system_load: sample_ms=%.2f processes=%zu raw_read_ms=%.2f ratio=%.2f\n", sample, processes, raw,
                raw > 0 ? sample / raw : 0.0);
    std::printf("system_load_steady: sample_ms=%.2f\n", median(steady_ms));
    return 0;
}
