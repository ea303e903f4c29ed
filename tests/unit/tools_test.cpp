// Shared helpers: addresses with and without a default port, integer environment variables.
#include "utils/tools.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "utils/hostport.hpp"

namespace pellux::utils {
namespace {

TEST(HostPort, APortIsRequiredWhenThereIsNoDefault) {
    struct Case {
        std::string in;
        std::optional<HostPort> want;  // nullopt: refused
    };
    // Ports 0 and 65536 lie just outside 1 to 65535, and a port that is present but empty or not a
    // number is refused like a missing one. Without brackets, ::1:8125 could be an address alone
    // or ::1 with port 8125, so it is refused too.
    const std::vector<Case> cases = {
        {"statsd:8125", HostPort{"statsd", 8125}},
        {"[::1]:8125", HostPort{"::1", 8125}},
        {"statsd", std::nullopt},
        {"[::1]", std::nullopt},
        {"statsd:", std::nullopt},
        {":8125", std::nullopt},
        {"statsd:0", std::nullopt},
        {"statsd:65536", std::nullopt},
        {"statsd:domain", std::nullopt},
        {"::1:8125", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = ParseHostPort(c.in, std::nullopt);
        // Comparing presence first, and stopping on a mismatch, makes it certain that got holds a
        // value when c.want does, so the dereference below is defined.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in;
        if (c.want) {
            EXPECT_EQ(*got, *c.want) << c.in;
        }
    }
    // The same address without a port takes the default when there is one.
    auto withDefault = ParseHostPort("statsd", 27017);
    ASSERT_TRUE(withDefault);
    EXPECT_EQ(withDefault->port, 27017);
}

TEST(Env, IntegersAreWholeDecimalNumbers) {
    struct Case {
        const char* value;  // nullptr: unset
        std::optional<long> want;
    };
    // The long run of nines does not fit a 64-bit long and must give no value, not a clamped one.
    const std::vector<Case> cases = {
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {"12", 12},
        {"-3", -3},
        {"12ms", std::nullopt},
        {"abc", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        // The variable outlives an iteration, so the null row has to unset it explicitly or it
        // would still see an earlier row's value.
        if (c.value)
            ::setenv("PELLUX_TOOLS_TEST_INT", c.value, 1);
        else
            ::unsetenv("PELLUX_TOOLS_TEST_INT");
        EXPECT_EQ(EnvInt("PELLUX_TOOLS_TEST_INT"), c.want) << (c.value ? c.value : "unset");
    }
    ::setenv("PELLUX_TOOLS_TEST_TEXT", "", 1);
    // A variable set to empty counts as absent here, so the fallback is returned.
    EXPECT_EQ(EnvOr("PELLUX_TOOLS_TEST_TEXT", "fallback"), "fallback");
    ::setenv("PELLUX_TOOLS_TEST_TEXT", "set", 1);
    EXPECT_EQ(EnvOr("PELLUX_TOOLS_TEST_TEXT", "fallback"), "set");
    ::unsetenv("PELLUX_TOOLS_TEST_INT");
    ::unsetenv("PELLUX_TOOLS_TEST_TEXT");
}

}  // namespace
}  // namespace pellux::utils
