// A periodic tick source that keeps at most one pending tick: a task busy longer than its
// period runs again at once, but only once, and never catches up on missed ticks.
#pragma once

#include <chrono>
#include <cstdint>

namespace pellux::connection {

class Ticker {
public:
    using Clock = std::chrono::steady_clock;
    // Ticks fall at start + k * period, k = 1, 2, ...
    Ticker(std::chrono::milliseconds period, Clock::time_point start);
    // Returns at the next tick, or at once when a tick fell due while the caller was busy.
    void Wait();

private:
    std::chrono::milliseconds period_;
    Clock::time_point start_;
    int64_t taken_ = 0;
};

// The normal period, or the test override PELLUX_TEST_TICK_MS.
std::chrono::milliseconds TickPeriod(std::chrono::milliseconds normal);

}  // namespace pellux::connection
