// UTF-8 sequence checking and decoding, shared by every reader and writer of text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace pellux::utils {

// The length (2 to 4) of the well-formed multi-byte UTF-8 sequence starting at s[i], or 0
// when none starts there (ASCII bytes included). The second byte's range rules out
// overlong forms, surrogates and code points above U+10FFFF.
inline size_t Utf8SeqLen(std::string_view s, size_t i) {
    auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t b0 = at(i);
    size_t n;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + n > s.size() || at(i + 1) < lo || at(i + 1) > hi) return 0;
    for (size_t k = 2; k < n; ++k)
        if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
    return n;
}

// The code point at s[i] and the length of its sequence: an ASCII byte is itself (length
// 1), a well-formed multi-byte sequence its code point; {0, 0} when no character starts
// there.
inline std::pair<char32_t, size_t> Utf8Decode(std::string_view s, size_t i) {
    auto b0 = static_cast<uint8_t>(s[i]);
    if (b0 < 0x80) return {b0, 1};
    size_t n = Utf8SeqLen(s, i);
    if (n == 0) return {0, 0};
    char32_t c = b0 & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
    return {c, n};
}

}  // namespace pellux::utils
