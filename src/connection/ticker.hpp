// A periodic tick source that keeps at most one pending tick: a task busy longer than its
// period runs again at once, but only once, and never catches up on missed ticks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace pellux::connection {

class Ticker {
  public:
    using Clock = std::chrono::steady_clock;
    // Where the ticker reads the time and how it waits; the defaults are the steady clock
    // and std::this_thread::sleep_for. Tests substitute a manual clock.
    struct Hooks {
        std::function<Clock::time_point()> now;
        std::function<void(Clock::duration)> sleep;
    };

    // Ticks fall at start + k * period, k = 1, 2, ... A period below 1 ms counts as 1 ms.
    Ticker(std::chrono::milliseconds period, Clock::time_point start, Hooks hooks = {});

    // Returns at the next tick that has not been consumed yet. When one or more ticks fell
    // due while the caller was busy, returns at once and counts all of them as consumed,
    // so the following call waits for the first tick after now.
    void Wait();

    // How many ticks have fallen due and been consumed (dropped ones included).
    int64_t Consumed() const { return taken_; }

  private:
    std::chrono::milliseconds period_;
    Clock::time_point start_;
    Hooks hooks_;
    int64_t taken_ = 0;
};

// The normal period, or, for tests only, the value of PELLUX_TEST_TICK_MS (a positive
// number of milliseconds) which then replaces every period of the process.
std::chrono::milliseconds TickPeriod(std::chrono::milliseconds normal);

}  // namespace pellux::connection
