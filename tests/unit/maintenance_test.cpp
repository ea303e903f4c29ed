// Tick sources of the background tasks (on a manual clock), the test override of their
// periods, and the list helpers the refresh tasks and pools rely on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "connection/ticker.hpp"
#include "utils/tools.hpp"

namespace {

using pellux::connection::Ticker;
using pellux::connection::TickPeriod;
using std::chrono::milliseconds;

// A clock that moves only when the ticker sleeps or the test says so, and that records
// every sleep the ticker asked for.
struct ManualClock {
    Ticker::Clock::time_point now{};
    std::vector<Ticker::Clock::duration> sleeps;

    Ticker::Hooks hooks() {
        return {[this] { return now; },
                [this](Ticker::Clock::duration d) {
                    sleeps.push_back(d);
                    now += d;
                }};
    }
};

TEST(Ticker, FirstTickComesOnePeriodAfterStartAndThenEveryPeriod) {
    ManualClock c;
    Ticker t(milliseconds(100), c.now, c.hooks());
    for (int k = 1; k <= 3; ++k) {
        t.Wait();
        EXPECT_EQ(c.now, Ticker::Clock::time_point{} + milliseconds(100 * k));
        EXPECT_EQ(t.Consumed(), k);
    }
    EXPECT_EQ(c.sleeps.size(), 3u);
}

TEST(Ticker, BusyTaskMissingThreeTicksRunsOnceAtOnceThenWaits) {
    ManualClock c;
    Ticker t(milliseconds(100), c.now, c.hooks());
    t.Wait();  // tick 1 at 100 ms
    ASSERT_EQ(c.sleeps.size(), 1u);
    // The task is busy until 450 ms: ticks at 200, 300 and 400 ms fall due meanwhile.
    c.now += milliseconds(350);
    t.Wait();
    EXPECT_EQ(c.sleeps.size(), 1u) << "a pending tick is delivered without waiting";
    EXPECT_EQ(c.now, Ticker::Clock::time_point{} + milliseconds(450));
    EXPECT_EQ(t.Consumed(), 4) << "the missed ticks are dropped, not queued";
    // Only one pending tick was kept: the next call waits for the tick at 500 ms.
    t.Wait();
    ASSERT_EQ(c.sleeps.size(), 2u);
    EXPECT_EQ(c.now, Ticker::Clock::time_point{} + milliseconds(500));
    t.Wait();
    EXPECT_EQ(c.now, Ticker::Clock::time_point{} + milliseconds(600));
}

TEST(Ticker, TaskStartedLateStillTicksOnTheProcessGrid) {
    ManualClock c;
    const auto start = c.now;
    c.now += milliseconds(250);  // the task starts 250 ms after the tick source was made
    Ticker t(milliseconds(100), start, c.hooks());
    t.Wait();  // ticks at 100 and 200 ms are due: one delivery at once
    EXPECT_TRUE(c.sleeps.empty());
    t.Wait();
    EXPECT_EQ(c.now, start + milliseconds(300));
}

TEST(Ticker, TaskBusyForExactlyOnePeriodRunsAtOnce) {
    ManualClock c;
    Ticker t(milliseconds(100), c.now, c.hooks());
    t.Wait();
    c.now += milliseconds(100);  // the tick at 200 ms falls due exactly now
    t.Wait();
    EXPECT_EQ(c.sleeps.size(), 1u);
    t.Wait();
    EXPECT_EQ(c.now, Ticker::Clock::time_point{} + milliseconds(300));
}

TEST(Ticker, RealClockWaitNeverReturnsBeforeItsTick) {
    const auto start = Ticker::Clock::now();
    Ticker t(milliseconds(5), start);
    for (int k = 1; k <= 4; ++k) {
        t.Wait();
        EXPECT_GE(Ticker::Clock::now(), start + milliseconds(5 * k));
    }
    EXPECT_GE(t.Consumed(), 4);
}

TEST(TickPeriod, OverrideFromEnvironment) {
    struct Case {
        const char* value;  // nullptr: unset
        long expectMs;
    };
    const Case cases[] = {
        {nullptr, 10000}, {"300", 300},   {"1", 1},       {"0", 10000},
        {"-5", 10000},    {"abc", 10000}, {"30x", 10000}, {"", 10000},
    };
    for (const auto& c : cases) {
        if (c.value) {
            ::setenv("PELLUX_TEST_TICK_MS", c.value, 1);
        } else {
            ::unsetenv("PELLUX_TEST_TICK_MS");
        }
        EXPECT_EQ(TickPeriod(milliseconds(10000)).count(), c.expectMs)
            << (c.value ? c.value : "(unset)");
    }
    ::unsetenv("PELLUX_TEST_TICK_MS");
}

TEST(SecondaryChanged, Table) {
    using L = std::vector<std::string>;
    struct Case {
        L oldList, newList;
        bool changed;
    };
    const Case cases[] = {
        {{}, {}, false},
        {{"a:1"}, {"a:1"}, false},
        {{"a:1", "b:2"}, {"b:2", "a:1"}, false},
        {{"a:1", "b:2", "c:3"}, {"c:3", "a:1", "b:2"}, false},
        {{"a:1", "b:2"}, {"a:1", "c:3"}, true},
        {{"b:2", "c:3"}, {"a:1", "c:3"}, true},  // an election: B became primary, A secondary
        {{"b:2", "c:3"}, {"c:3"}, true},         // the old primary is unreachable
        {{"a:1"}, {"a:1", "a:1"}, true},         // lengths differ
        {{}, {"a:1"}, true},
        {{"a:1"}, {}, true},
        // With repeats the pair count can match the length although the sets differ.
        {{"a:1", "a:1"}, {"a:1", "b:2"}, false},
        {{"a:1", "b:2"}, {"a:1", "a:1"}, false},
        {{"a:1", "a:1"}, {"a:1", "a:1"}, true},  // 4 equal pairs, length 2
        {{"a:1"}, {"A:1"}, true},                // exact text
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pellux::utils::SecondaryChanged(c.oldList, c.newList), c.changed)
            << ::testing::PrintToString(c.oldList) << " -> " << ::testing::PrintToString(c.newList);
    }
}

TEST(IncludeItem, Table) {
    const std::vector<std::string> list = {"127.0.0.1:27017", "127.0.0.1:27018", ""};
    struct Case {
        const char* text;
        bool found;
    };
    const Case cases[] = {
        {"127.0.0.1:27017", true},   {"127.0.0.1:27018", true},   {"", true},
        {"127.0.0.1:2701", false},   {"127.0.0.1:270170", false}, {"localhost:27017", false},
        {" 127.0.0.1:27017", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pellux::utils::IncludeItem(list, c.text), c.found) << '"' << c.text << '"';
    EXPECT_FALSE(pellux::utils::IncludeItem({}, ""));
}

TEST(RandInt, StaysInHalfOpenRangeAndReachesBothEnds) {
    struct Case {
        int64_t a, b;
    };
    const Case cases[] = {{0, 1}, {0, 2}, {5, 8}, {-3, 3}, {100, 101}};
    for (const auto& c : cases) {
        std::set<int64_t> seen;
        for (int i = 0; i < 2000; ++i) {
            int64_t v = pellux::utils::RandInt(c.a, c.b);
            ASSERT_GE(v, c.a) << c.a << "," << c.b;
            ASSERT_LT(v, c.b) << c.a << "," << c.b;
            seen.insert(v);
        }
        // Small ranges: every value is drawn (2000 draws make a miss vanishingly rare
        // unless the draw is not uniform or the seeding collapses it).
        EXPECT_EQ(seen.size(), static_cast<size_t>(c.b - c.a)) << c.a << "," << c.b;
    }
    // The handshake split is a fair coin, also when drawn many times in a row.
    int ones = 0;
    for (int i = 0; i < 20000; ++i) ones += pellux::utils::RandInt(0, 2) == 1;
    EXPECT_GT(ones, 9000);
    EXPECT_LT(ones, 11000);
}

}  // namespace
