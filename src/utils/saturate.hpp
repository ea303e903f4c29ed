// Integer and time arithmetic that clamps to the range of its type instead of overflowing,
// for durations taken from settings: a huge "slowMs" or "connTimeout" means "practically
// never", not a negative or wrapped-around duration.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace pellux::utils {

// a * b, or the int64 bound on the side of the true result when that does not fit.
constexpr int64_t SatMul(int64_t a, int64_t b) {
    int64_t r = 0;
    if (!__builtin_mul_overflow(a, b, &r)) return r;
    return ((a < 0) != (b < 0)) ? std::numeric_limits<int64_t>::min()
                                : std::numeric_limits<int64_t>::max();
}

// a + b, or the int64 bound on the side of the true result when that does not fit.
constexpr int64_t SatAdd(int64_t a, int64_t b) {
    int64_t r = 0;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    return b < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// A number of milliseconds as nanoseconds, clamped to the range of std::chrono::nanoseconds.
constexpr std::chrono::nanoseconds MillisToNanos(int64_t ms) {
    return std::chrono::nanoseconds(SatMul(ms, 1'000'000));
}

// A number of seconds as nanoseconds, clamped to the range of std::chrono::nanoseconds.
constexpr std::chrono::nanoseconds SecondsToNanos(int64_t s) {
    return std::chrono::nanoseconds(SatMul(s, 1'000'000'000));
}

// t + d on t's clock, clamped to the clock's earliest and latest time point, so a deadline
// computed from a huge time-out lies in the far future rather than in the past.
template <class Clock, class Duration>
constexpr std::chrono::time_point<Clock, Duration> SatAddTime(
    std::chrono::time_point<Clock, Duration> t, std::type_identity_t<Duration> d) {
    static_assert(std::is_same_v<typename Duration::rep, int64_t>);
    return std::chrono::time_point<Clock, Duration>(
        Duration(SatAdd(t.time_since_epoch().count(), d.count())));
}

}  // namespace pellux::utils
