// Saturating arithmetic for durations taken from settings.
#include "utils/saturate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

namespace pellux::utils {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct BinCase {
    int64_t a, b, want;
};

TEST(Saturate, MulClampsToTheSideOfTheTrueProduct) {
    // With a factor of 1'000'000, 9'223'372'036'854 is the last value that fits: its product is
    // 775'807 below kMax, so one more step overflows. kMin * -1 is 2^63, one past kMax, and two
    // large negatives clamp upward.
    const std::vector<BinCase> cases = {
        {0, 1'000'000, 0},
        {1500, 1'000'000, 1'500'000'000},
        {-3, 1'000'000, -3'000'000},
        {9'223'372'036'854, 1'000'000, 9'223'372'036'854'000'000},  // the largest that fits
        {9'223'372'036'855, 1'000'000, kMax},
        {-9'223'372'036'855, 1'000'000, kMin},
        {kMax, 1'000'000'000, kMax},
        {kMin, 1'000'000'000, kMin},
        {kMin, -1, kMax},
        {-4'000'000'000, -4'000'000'000, kMax},
        {4'000'000'000, -4'000'000'000, kMin},
    };
    for (const auto& c : cases) EXPECT_EQ(SatMul(c.a, c.b), c.want) << c.a << " * " << c.b;
}

TEST(Saturate, AddClampsToTheSideOfTheTrueSum) {
    // kMax + kMin is exactly -1 and must not be clamped; (kMin + 1) + -1 reaches the limit without
    // passing it.
    const std::vector<BinCase> cases = {
        {1, 2, 3},          {kMax - 1, 1, kMax},  {kMax, 1, kMax},
        {kMax, kMax, kMax}, {kMin + 1, -1, kMin}, {kMin, -1, kMin},
        {kMax, kMin, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(SatAdd(c.a, c.b), c.want) << c.a << " + " << c.b;
}

TEST(Saturate, SettingsToNanoseconds) {
    struct Case {
        int64_t setting;
        int64_t fromMs, fromS;
    };
    // The same setting can fit in one unit and saturate in the other: 9'300'000'000 is 9.3e15 ns
    // as milliseconds but 9.3e18 ns as seconds, above the limit of about 9.22e18.
    const std::vector<Case> cases = {
        {0, 0, 0},
        {30, 30'000'000, 30'000'000'000},
        {-5, -5'000'000, -5'000'000'000},
        {9'300'000'000, 9'300'000'000'000'000, kMax},  // about 295 years in seconds
        {1'000'000'000'000'000, kMax, kMax},
        {-1'000'000'000'000'000, kMin, kMin},
        {kMax, kMax, kMax},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MillisToNanos(c.setting).count(), c.fromMs) << c.setting << " ms";
        EXPECT_EQ(SecondsToNanos(c.setting).count(), c.fromS) << c.setting << " s";
    }
}

TEST(Saturate, ADeadlineFromAHugeTimeOutLiesInTheFuture) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    // All three come to kMax nanoseconds, since 10'000'000'000 s would be 1e19 ns and is clamped
    // first. A plain addition to now could overflow and leave the deadline in the past.
    const std::vector<std::chrono::nanoseconds> timeouts = {
        SecondsToNanos(kMax), SecondsToNanos(10'000'000'000), std::chrono::nanoseconds(kMax)};
    for (auto d : timeouts) {
        EXPECT_EQ(SatAddTime(now, d), Clock::time_point::max()) << d.count();
        EXPECT_GT(SatAddTime(now, d), now);
    }
    // An ordinary timeout has to come through exactly, and the lower end has to clamp as well.
    EXPECT_EQ(SatAddTime(now, std::chrono::seconds(30)), now + std::chrono::seconds(30));
    EXPECT_EQ(SatAddTime(Clock::time_point::min(), std::chrono::nanoseconds(kMin)),
              Clock::time_point::min());
}

}  // namespace
}  // namespace pellux::utils
