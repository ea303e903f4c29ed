// Limits of the settings decoder: a body beyond 1 MiB is refused before it is parsed, and
// nesting is bounded while parsing, so a hostile body costs little memory whatever its
// shape. This binary counts the bytes allocated through operator new to show it; under a
// sanitizer (which brings its own allocator) the counting tests are skipped.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "config/user_conf.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PELLUX_COUNT_ALLOCATIONS 0
#else
#define PELLUX_COUNT_ALLOCATIONS 1
#endif

namespace {

std::atomic<bool> counting{false};
std::atomic<int64_t> liveBytes{0};
std::atomic<int64_t> peakBytes{0};

[[maybe_unused]] void noteAlloc(void* p) {
    if (!counting.load(std::memory_order_relaxed) || p == nullptr) return;
    int64_t now = liveBytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                  static_cast<int64_t>(malloc_usable_size(p));
    int64_t seen = peakBytes.load();
    while (now > seen && !peakBytes.compare_exchange_weak(seen, now)) {
    }
}

[[maybe_unused]] void noteFree(void* p) {
    if (!counting.load(std::memory_order_relaxed) || p == nullptr) return;
    liveBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
}

// The most bytes held at once by what f allocated (frees of older blocks count against it,
// so this is a bound from above).
template <class F>
int64_t peakOf(F&& f) {
    liveBytes = 0;
    peakBytes = 0;
    counting = true;
    f();
    counting = false;
    return peakBytes.load();
}

}  // namespace

#if PELLUX_COUNT_ALLOCATIONS
void* operator new(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) throw std::bad_alloc();
    noteAlloc(p);
    return p;
}
void* operator new[](std::size_t n) {
    return operator new(n);
}
void operator delete(void* p) noexcept {
    noteFree(p);
    std::free(p);
}
void operator delete[](void* p) noexcept {
    operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    operator delete(p);
}
#endif

using namespace pellux::config;

namespace {

constexpr size_t kMiB = size_t{1} << 20;

// A record whose member "d" holds `levels` openings, then inner, then as many closings.
std::string nested(const std::string& open, const std::string& close, size_t levels,
                   const std::string& inner = "") {
    std::string s = R"({"mongoAddr":"h:1","reqLimit":1,"d":)";
    s.reserve(s.size() + levels * (open.size() + close.size()) + inner.size() + 1);
    for (size_t i = 0; i < levels; ++i) s += open;
    s += inner;
    for (size_t i = 0; i < levels; ++i) s += close;
    s += "}";
    return s;
}

void skipWithoutCounting() {
    if (!PELLUX_COUNT_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted in this build";
}

TEST(SettingsLimits, HostileBodiesCostLittleMemory) {
    skipWithoutCounting();
    struct Case {
        const char* name;
        std::string body;
        std::string wantErr;
    };
    const Case cases[] = {
        // Just under the size limit: refused by depth as the parser goes down.
        {"arrays under 1 MiB", nested("[", "]", kMiB / 2 - 64), "json: nesting deeper than 100"},
        {"objects under 1 MiB", nested(R"({"a":)", "}", kMiB / 6 - 64, "{}"),
         "json: nesting deeper than 100"},
        {"mixed under 1 MiB", nested(R"([{"a":)", "}]", kMiB / 8 - 64, "[]"),
         "json: nesting deeper than 100"},
        // Beyond it: refused before parsing, whatever is inside.
        {"arrays of 8 MiB", nested("[", "]", 4 * kMiB),
         "json: settings body larger than 1048576 bytes"},
        {"a valid record of 8 MiB",
         R"({"mongoAddr":"h:1","reqLimit":1,"pad":")" + std::string(8 * kMiB, 'x') + "\"}",
         "json: settings body larger than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pellux::Result<std::shared_ptr<const DynMap>> got = DecodeSettings("{}");
        int64_t peak = peakOf([&] { got = DecodeSettings(c.body); });
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text, c.wantErr);
        // Far below the body's own size: nothing proportional to the body was built.
        EXPECT_LT(peak, 64 * 1024) << "peak " << peak << " bytes for a body of " << c.body.size();
    }
}

TEST(SettingsLimits, AValidRecordCostsASmallMultipleOfItsSize) {
    skipWithoutCounting();
    std::string body =
        R"({"mongoAddr":"h:1","reqLimit":1,"pad":")" + std::string(kMiB - 64, 'x') + "\"}";
    ASSERT_LE(body.size(), kMiB);
    pellux::Result<std::shared_ptr<const DynMap>> got = DecodeSettings("{}");
    int64_t peak = peakOf([&] { got = DecodeSettings(body); });
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(std::get<std::string>((*got)->at("pad").v).size(), kMiB - 64);
    EXPECT_LT(peak, static_cast<int64_t>(4 * kMiB)) << "peak " << peak;
}

TEST(SettingsLimits, SizeAndDepthBoundaries) {
    struct Case {
        std::string body;
        std::string wantErr;  // empty: decodes
    };
    std::string exact = R"({"pad":")";
    exact += std::string(kMiB - exact.size() - 2, 'x') + "\"}";
    const Case cases[] = {
        {exact, ""},
        {exact + " ", "json: settings body larger than 1048576 bytes"},
        {exact + std::string(kMiB, ' '), "json: settings body larger than 1048576 bytes"},
        // 100 levels below the record are allowed, 101 are not.
        {nested("[", "]", 100), ""},
        {nested("[", "]", 101), "json: nesting deeper than 100"},
        {nested(R"({"a":)", "}", 99, "{}"), ""},
        {nested(R"({"a":)", "}", 100, "{}"), "json: nesting deeper than 100"},
        {nested("[", "]", 98, R"([1,"s",{},true,null])"), ""},
        // Refused as soon as the limit is crossed: the rest need not even be JSON.
        {R"({"d":)" + std::string(101, '[') + "this is never read",
         "json: nesting deeper than 100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 60) + "... (" + std::to_string(c.body.size()) + " bytes)");
        auto got = DecodeSettings(c.body);
        if (c.wantErr.empty()) {
            EXPECT_TRUE(got) << got.error().text;
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text, c.wantErr);
        }
    }
}

// The decoder's answer for records of every shape it accepts, and its refusals of bodies
// that are no JSON object.
TEST(SettingsLimits, TopLevelShapes) {
    struct Case {
        const char* body;
        const char* wantErr;  // empty: decodes
    };
    const Case cases[] = {
        {"{}", ""},
        {R"( {"a":1} )", ""},
        {"null", "json: cannot decode null into a map of settings"},
        {"[1,2]", "json: cannot decode array into a map of settings"},
        {"[{}", "json: cannot decode array into a map of settings"},
        {R"("s3cr3tpw")", "json: cannot decode string into a map of settings"},
        {"12", "json: cannot decode number into a map of settings"},
        {"-1.5", "json: cannot decode number into a map of settings"},
        {"true", "json: cannot decode boolean into a map of settings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto got = DecodeSettings(c.body);
        if (*c.wantErr) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text, c.wantErr);
        } else {
            EXPECT_TRUE(got) << got.error().text;
        }
    }
    // A syntax error is the parser's message without a quote of the record.
    for (const char* body : {R"({"pwd":s3cr3tpw})", R"({"pwd":"s3cr3tpw)", "", "{} x", "{"}) {
        SCOPED_TRACE(body);
        auto got = DecodeSettings(body);
        ASSERT_FALSE(got);
        EXPECT_NE(got.error().text.find("parse error"), std::string::npos) << got.error().text;
        EXPECT_EQ(got.error().text.find("s3cr3tpw"), std::string::npos);
        EXPECT_EQ(got.error().text.find("last read"), std::string::npos);
    }
}

}  // namespace
