// Settings store: the getters' conversion table, whole-map publication, Set/Delete and the
// version banner.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <regex>
#include <thread>

#include "config/configer.hpp"

using namespace pellux;
using namespace pellux::config;

namespace {

// Checks the settings store from three sides: how each getter converts a stored value, how a newly
// published map leaves readers with the one they hold, and how a per-thread value is made again
// after a change. The conversion cases sit in one table and go into a single map, which is
// published once and then asked for each key through each getter. The threaded tests store the
// same number under two keys, so a reader that finds two different numbers has seen a mix of two
// maps.
std::shared_ptr<const DynList> list(std::initializer_list<Dyn> items) {
    // The items arrive as a named initializer_list because make_shared cannot forward a braced
    // list.
    return std::make_shared<const DynList>(items);
}

// One stored value with the answer expected from each of the six getters. None of them reports an
// error: a value that does not convert gives false, empty text, zero or an empty list, apart from
// the int32 rule below.
struct ConvCase {
    // Also the key in the map, so names must differ: emplace keeps the first of two equal keys.
    const char* name;
    std::optional<Dyn> value;  // nullopt: the key is missing
    // True only for a stored boolean true; the text "1000" and the integer 42 both read as false.
    bool b;
    // Numbers become plain decimal text without an exponent (1e-7 gives "0.0000001"), while
    // booleans, lists, maps and null give empty text.
    std::string s;
    // Fractions are cut toward zero, so -2.7 gives -2; a double outside the int64 range, such as
    // 1e21, and NaN give 0.
    int64_t i64;
    // A double that does not fit gives INT32_MIN, not 0: 3000000000.0, 1e21 and NaN do so. Text
    // that is no number still gives 0.
    int32_t i32;
    // Negative values wrap modulo 2^32: "-2.9" is cut to -2 and reads as 4294967296 - 2 =
    // 4294967294.
    uint32_t u32;
    // A mixed list is read up to its first element that is not a string: "a", "b", 3.0, "c" gives
    // only "a" and "b".
    StrList arr;
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Text counts as a number only when all of it parses, so "12abc", " 12" and "0x10" read as 0 while
// GetString still returns them unchanged.
std::vector<ConvCase> convCases() {
    return {
        {"missing", std::nullopt, false, "", 0, 0, 0, {}},
        {"bool_true", Dyn{true}, true, "", 0, 0, 0, {}},
        {"bool_false", Dyn{false}, false, "", 0, 0, 0, {}},
        {"string_number", Dyn{std::string("1000")}, false, "1000", 1000, 1000, 1000, {}},
        {"string_fraction", Dyn{std::string("-2.9")}, false, "-2.9", -2, -2, 4294967294u, {}},
        {"string_exponent", Dyn{std::string("1e3")}, false, "1e3", 1000, 1000, 1000, {}},
        {"string_plus", Dyn{std::string("+5")}, false, "+5", 5, 5, 5, {}},
        {"string_point_only_fraction", Dyn{std::string(".5e1")}, false, ".5e1", 5, 5, 5, {}},
        {"string_trailing_garbage", Dyn{std::string("12abc")}, false, "12abc", 0, 0, 0, {}},
        {"string_leading_blank", Dyn{std::string(" 12")}, false, " 12", 0, 0, 0, {}},
        {"string_empty", Dyn{std::string("")}, false, "", 0, 0, 0, {}},
        {"string_hex", Dyn{std::string("0x10")}, false, "0x10", 0, 0, 0, {}},
        {"string_inf", Dyn{std::string("inf")}, false, "inf", 0, 0, 0, {}},
        {"string_out_of_double_range", Dyn{std::string("1e400")}, false, "1e400", 0, 0, 0, {}},
        {"string_underflow_reads_zero", Dyn{std::string("1e-400")}, false, "1e-400", 0, 0, 0, {}},
        {"integer", Dyn{int64_t{42}}, false, "42", 42, 42, 42, {}},
        {"integer_negative", Dyn{int64_t{-7}}, false, "-7", -7, -7, 4294967289u, {}},
        {"double_fraction", Dyn{1000.9}, false, "1000.9", 1000, 1000, 1000, {}},
        {"double_whole", Dyn{30.0}, false, "30", 30, 30, 30, {}},
        {"double_half", Dyn{0.5}, false, "0.5", 0, 0, 0, {}},
        {"double_tenth", Dyn{0.1}, false, "0.1", 0, 0, 0, {}},
        {"double_small", Dyn{1e-7}, false, "0.0000001", 0, 0, 0, {}},
        {"double_negative_fraction", Dyn{-2.7}, false, "-2.7", -2, -2, 4294967294u, {}},
        {"double_minus_one", Dyn{-1.0}, false, "-1", -1, -1, 4294967295u, {}},
        {"double_beyond_int32",
         Dyn{3000000000.0},
         false,
         "3000000000",
         3000000000,
         INT32_MIN,
         3000000000u,
         {}},
        {"double_two_pow_32", Dyn{4294967296.0}, false, "4294967296", 4294967296, INT32_MIN, 0, {}},
        {"double_int32_max",
         Dyn{2147483647.0},
         false,
         "2147483647",
         2147483647,
         INT32_MAX,
         2147483647u,
         {}},
        {"double_int32_min",
         Dyn{-2147483648.0},
         false,
         "-2147483648",
         -2147483648LL,
         INT32_MIN,
         2147483648u,
         {}},
        {"double_1e21", Dyn{1e21}, false, "1000000000000000000000", 0, INT32_MIN, 0, {}},
        {"double_nan", Dyn{kNaN}, false, "nan", 0, INT32_MIN, 0, {}},
        {"str_list", Dyn{StrList{"x", "y"}}, false, "", 0, 0, 0, {"x", "y"}},
        {"dyn_list_mixed",
         Dyn{list({Dyn{std::string("a")}, Dyn{std::string("b")}, Dyn{3.0}, Dyn{std::string("c")}})},
         false,
         "",
         0,
         0,
         0,
         {"a", "b"}},
        {"dyn_list_empty", Dyn{list({})}, false, "", 0, 0, 0, {}},
        {"dyn_list_number_first",
         Dyn{list({Dyn{1.0}, Dyn{std::string("a")}})},
         false,
         "",
         0,
         0,
         0,
         {}},
        {"null", Dyn{std::monostate{}}, false, "", 0, 0, 0, {}},
        {"nested_map", Dyn{std::make_shared<const DynMap>()}, false, "", 0, 0, 0, {}},
        {"bson_int64_is_other", Dyn{Other{}}, false, "", 0, 0, 0, {}},
    };
}

TEST(ConfigGetters, ConversionTable) {
    auto m = std::make_shared<DynMap>();
    auto cases = convCases();
    for (const auto& c : cases) {
        // The missing case stays out of the map, which keeps it apart from the "null" case, where
        // the key exists and holds an empty value.
        if (c.value) m->emplace(c.name, *c.value);
    }
    Config cfg;
    cfg.Publish(m);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cfg.GetBool(c.name), c.b);
        EXPECT_EQ(cfg.GetString(c.name), c.s);
        EXPECT_EQ(cfg.GetInt(c.name), c.i64);
        EXPECT_EQ(cfg.GetInt32(c.name), c.i32);
        EXPECT_EQ(cfg.GetUint32(c.name), c.u32);
        EXPECT_EQ(cfg.GetStrArr(c.name), c.arr);
    }
}

TEST(ConfigGetters, ShortestRoundTripDecimal) {
    // The extremes matter here: without an exponent the largest double needs 309 digits and 5e-324
    // needs more than 300 zeros after the point.
    for (double v : {1000.9, 0.1 + 0.2, 123456789.125, 5e-324, 1.7976931348623157e308, -0.001}) {
        std::string s = FormatDouble(v);
        SCOPED_TRACE(s);
        EXPECT_EQ(s.find_first_of("eE"), std::string::npos);
        // Exact comparison is intended, since the text must read back as the very same double.
        EXPECT_EQ(std::strtod(s.c_str(), nullptr), v);
    }
    // The sum is not the double nearest to 0.3, so the shorter text "0.3" would read back as
    // another value.
    EXPECT_EQ(FormatDouble(0.1 + 0.2), "0.30000000000000004");
}

// Unlike the getters, convNumber reports a failure, so a caller can tell a bad value from a real
// 0.
TEST(ConvNumber, KindsAndErrors) {
    EXPECT_EQ(convNumber(Dyn{2.5}).value(), 2.5);
    EXPECT_EQ(convNumber(Dyn{int64_t{-3}}).value(), -3.0);
    EXPECT_EQ(convNumber(Dyn{std::string("-1.5e2")}).value(), -150.0);
    // These kinds are refused whatever they hold, even a list whose one string would parse as a
    // number.
    for (const Dyn& d : {Dyn{true}, Dyn{std::monostate{}}, Dyn{Other{}}, Dyn{StrList{"1"}}}) {
        auto r = convNumber(d);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "convNumber failed");
    }
    EXPECT_FALSE(convNumber(Dyn{std::string("12abc")}));
    EXPECT_FALSE(convNumber(Dyn{std::string("1e999")}));
}

TEST(ConfigStore, PublishReplacesTheWholeMap) {
    Config cfg;
    auto first = std::make_shared<DynMap>();
    first->emplace("a", Dyn{1.0});
    first->emplace("b", Dyn{std::string("x")});
    cfg.Publish(first);
    auto second = std::make_shared<DynMap>();
    second->emplace("a", Dyn{2.0});
    cfg.Publish(second);
    EXPECT_EQ(cfg.GetInt("a"), 2);
    // Only the first map had "b"; merging the two maps would still return "x" here.
    EXPECT_EQ(cfg.GetString("b"), "");
    EXPECT_EQ(cfg.Snapshot()->count("b"), 0u);
    // Publishing null leaves an empty map in place, so the result of Snapshot can be dereferenced
    // without a null check.
    cfg.Publish(nullptr);
    ASSERT_NE(cfg.Snapshot(), nullptr);
    EXPECT_TRUE(cfg.Snapshot()->empty());
}

TEST(ConfigStore, SetAndDeleteCopyThenPublish) {
    Config cfg;
    EXPECT_TRUE(cfg.Snapshot()->empty());
    cfg.Set("k", Dyn{std::string("v1")});
    auto before = cfg.Snapshot();
    cfg.Set("k", Dyn{std::string("v2")});
    cfg.Set("n", Dyn{int64_t{5}});
    // A reader holding the earlier map still sees it unchanged.
    EXPECT_EQ(std::get<std::string>(before->at("k").v), "v1");
    EXPECT_EQ(before->count("n"), 0u);
    EXPECT_EQ(cfg.GetString("k"), "v2");
    EXPECT_EQ(cfg.GetInt("n"), 5);

    // Holds the map from before the deletion, which must still contain "k" afterwards.
    auto beforeDelete = cfg.Snapshot();
    cfg.Delete("k");
    cfg.Delete("absent");
    EXPECT_EQ(cfg.GetString("k"), "");
    EXPECT_EQ(beforeDelete->count("k"), 1u);
    EXPECT_EQ(cfg.GetInt("n"), 5);
}

TEST(ConfigStore, ReadersSeeWholeMaps) {
    Config cfg;
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread writer([&] {
        for (int64_t n = 0; n < 20000; ++n) {
            auto m = std::make_shared<DynMap>();
            m->emplace("a", Dyn{n});
            m->emplace("b", Dyn{n});
            cfg.Publish(m);
        }
        stop = true;
    });
    while (!stop) {
        // Both lookups use one snapshot. Two separate getter calls could fall on either side of a
        // Publish and differ without any map being mixed.
        auto m = cfg.Snapshot();
        auto a = m->find("a"), b = m->find("b");
        // Before the first publish both keys are missing, which is no tear; only one missing key
        // counts.
        if ((a == m->end()) != (b == m->end())) ++torn;
        if (a != m->end() && b != m->end() &&
            std::get<int64_t>(a->second.v) != std::get<int64_t>(b->second.v)) {
            ++torn;
        }
    }
    writer.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(cfg.GetInt("a"), 19999);
}

TEST(PerThread, MadeAgainOnlyAfterAChange) {
    Config cfg;
    // Counts how often the value is computed, which tells a remembered answer from a fresh one
    // with the same result.
    int made = 0;
    PerThread<int64_t> v(cfg, [&] {
        ++made;
        return cfg.GetInt("n");
    });
    EXPECT_EQ(v.Get(), 0);
    EXPECT_EQ(v.Get(), 0);
    EXPECT_EQ(made, 1);
    cfg.Set("n", Dyn{int64_t{7}});
    EXPECT_EQ(v.Get(), 7);
    EXPECT_EQ(v.Get(), 7);
    EXPECT_EQ(made, 2);
    // Touch counts as a change although the map stays the same: the value is still 7, but it is
    // computed a third time.
    cfg.Touch();
    EXPECT_EQ(v.Get(), 7);
    EXPECT_EQ(made, 3);
    cfg.Delete("n");
    EXPECT_EQ(v.Get(), 0);
    cfg.Publish(nullptr);
    EXPECT_EQ(v.Get(), 0);
    // The first read, Set, Touch, Delete and Publish each cost one computation, and the repeated
    // reads cost none.
    EXPECT_EQ(made, 5);

    // Two values of one type on one thread never answer for each other.
    Config other;
    other.Set("n", Dyn{int64_t{99}});
    PerThread<int64_t> w(other, [&] { return other.GetInt("n"); });
    cfg.Set("n", Dyn{int64_t{1}});
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(v.Get(), 1);
        EXPECT_EQ(w.Get(), 99);
    }
}

TEST(PerThread, ReadersOnOtherThreadsSeeWholeValuesAndTheLastOne) {
    Config cfg;
    using Pair = std::pair<int64_t, int64_t>;
    PerThread<Pair> v(cfg, [&] {
        // Taking one snapshot for both halves keeps the pair consistent even if the writer
        // publishes in between.
        auto m = cfg.Snapshot();
        return Pair{Config::ToInt(Config::Lookup(*m, "a")), Config::ToInt(Config::Lookup(*m, "b"))};
    });
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop) {
            const Pair& p = v.Get();
            if (p.first != p.second) ++torn;
        }
        // After the last publish, the reader's next read sees it.
        if (v.Get() != Pair{4999, 4999}) ++torn;
    });
    for (int64_t n = 0; n < 5000; ++n) {
        auto m = std::make_shared<DynMap>();
        m->emplace("a", Dyn{n});
        m->emplace("b", Dyn{n});
        cfg.Publish(m);
    }
    // Set only after the last Publish, so a reader that leaves its loop must find 4999 in both
    // halves.
    stop = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

TEST(Version, BannerAndNumber) {
    EXPECT_EQ(VersionNumber(), "2.1.1");
    std::string v = GetVer();
    // The platform part is matched loosely because it differs between builds; the exact text is
    // checked for one platform below.
    EXPECT_TRUE(std::regex_match(v, std::regex(R"(Pellux 2\.1\.1 \([a-z0-9_]+-[a-z0-9_]+\))")))
        << v;
#if defined(__x86_64__) && defined(__linux__)
    EXPECT_EQ(v, "Pellux 2.1.1 (amd64-linux)");
#endif
}

}  // namespace
