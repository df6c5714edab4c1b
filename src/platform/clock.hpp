#pragma once
// The process clock. Every runtime time reads it, so tests can pin it exactly.
#include <atomic>
#include <cstdint>

namespace platform {

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since the Unix epoch; 0 when the system clock reads before it.
    virtual std::uint64_t now_ms() const = 0;
};

class SystemClock final : public Clock {
public:
    std::uint64_t now_ms() const override;
};

class ManualClock final : public Clock {
public:
    explicit ManualClock(std::uint64_t start = 1'700'000'000'000ULL) : now_(start) {}
    std::uint64_t now_ms() const override { return now_.load(); }
    void set(std::uint64_t ms) { now_.store(ms); }
    void advance(std::uint64_t ms) { now_.fetch_add(ms); }

private:
    std::atomic<std::uint64_t> now_;
};

// The clock in use (the system clock unless a test installed another).
const Clock& clock();
std::uint64_t now_ms();
// Installs `c` (nullptr restores the system clock). The caller keeps `c` alive.
void set_clock(const Clock* c);

// Installs a clock for one scope.
class ScopedClock {
public:
    explicit ScopedClock(const Clock& c) { set_clock(&c); }
    ~ScopedClock() { set_clock(nullptr); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace platform
