/*
 * Selects the process clock through an atomic pointer: a clock a test installed, else one shared
 * system clock. now_ms reads whichever clock is in use.
 */
#include "platform/clock.hpp"

#include <chrono>

namespace platform {
namespace {
const SystemClock kSystemClock;
std::atomic<const Clock*> g_clock{nullptr};
}  // namespace

std::uint64_t SystemClock::now_ms() const {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // A reading from before the epoch is clamped to 0.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

const Clock& clock() {
    const Clock* c = g_clock.load();
    return c ? *c : kSystemClock;
}

std::uint64_t now_ms() { return clock().now_ms(); }

void set_clock(const Clock* c) { g_clock.store(c); }

}  // namespace platform
