// CRC-32C: published check values, agreement with a bit-by-bit computation at every length
// and alignment around the eight-byte steps, and continuation across split points.
#include "utils/crc32c.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string_view>
#include <vector>

namespace pellux::utils {
namespace {

// Compares Crc32c with fixed results and with a slow one-bit loop that serves as the reference. A
// repeatable pseudo-random buffer supplies slices at different offsets and lengths for that
// comparison. The last test computes a text in two parts, passing the first part's result as the
// second argument, and expects the value of the whole.
std::span<const uint8_t> BytesOf(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One bit at a time, straight from the definition: reflected polynomial, inverted in and out.
uint32_t BitwiseCrc32c(std::span<const uint8_t> data) {
    uint32_t c = 0xffffffffu;
    for (uint8_t b : data) {
        c ^= b;
        // A set low bit is shifted out and the polynomial mixed in; a clear one is only shifted
        // out.
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    }
    return ~c;
}

TEST(Crc32c, CheckValues) {
    std::vector<uint8_t> zeros(32, 0), ones(32, 0xff), up(32), down(32);
    std::iota(up.begin(), up.end(), uint8_t{0});
    for (size_t i = 0; i < 32; ++i) down[i] = static_cast<uint8_t>(31 - i);
    const struct {
        const char* name;
        std::span<const uint8_t> data;
        uint32_t want;
    } cases[] = {
        {"123456789", BytesOf("123456789"), 0xE3069283u},
        {"empty", {}, 0u},
        {"32 zero bytes", zeros, 0x8A9136AAu},
        {"32 bytes 0xff", ones, 0x62A8AB43u},
        {"0x00 to 0x1f", up, 0x46DD794Eu},
        {"0x1f down to 0x00", down, 0x113FDB5Cu},
    };
    for (const auto& c : cases) EXPECT_EQ(Crc32c(c.data), c.want) << c.name;
}

TEST(Crc32c, AgreesWithTheBitwiseDefinitionAtEveryLengthAndOffset) {
    std::vector<uint8_t> buf(96);
    uint32_t x = 0x12345678u;
    for (auto& b : buf) {
        // The fixed seed makes a failure repeatable. The top byte is used because the low bits of
        // such a generator repeat after short periods.
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 24);
    }
    for (size_t off = 0; off < 8; ++off)
        for (size_t len = 0; off + len <= 80; ++len) {
            auto s = std::span<const uint8_t>(buf).subspan(off, len);
            ASSERT_EQ(Crc32c(s), BitwiseCrc32c(s)) << "offset " << off << " length " << len;
        }
}

TEST(Crc32c, ContinuesAcrossEverySplit) {
    std::string_view text = "The quick brown fox jumps over the lazy dog, twice over.";
    auto all = BytesOf(text);
    uint32_t whole = Crc32c(all);
    EXPECT_EQ(whole, BitwiseCrc32c(all));
    // Cut 0 makes the first part empty, so its result 0 must act as a fresh start; the last cut
    // leaves nothing to add.
    for (size_t cut = 0; cut <= all.size(); ++cut)
        EXPECT_EQ(Crc32c(all.subspan(cut), Crc32c(all.first(cut))), whole) << cut;
}

}  // namespace
}  // namespace pellux::utils
