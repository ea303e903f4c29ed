// The well-formedness rules of a BSON document as one tight loop over its bytes: lengths,
// terminators, element types and nesting depth, with the same verdict as Doc::Check. No
// allocation and no recursion: the ends of the enclosing documents wait on a small stack.
// Also the walk over the top level of a document already found well formed.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "internal/bson.hpp"

namespace pellux::internal::bsonscan {

inline int32_t LoadI32(const uint8_t* p) {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 |
                                static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t LoadU64(const uint8_t* p) {
    return static_cast<uint64_t>(static_cast<uint32_t>(LoadI32(p))) |
           static_cast<uint64_t>(static_cast<uint32_t>(LoadI32(p + 4))) << 32;
}

// The offset of the first zero byte at or after k. A zero byte lies at or before the end of
// the document being read; eight bytes are looked at together while k <= wideEnd (the last
// offset from which eight bytes may be read).
inline uint32_t KeyEnd(const uint8_t* b, uint32_t k, size_t wideEnd) {
    if constexpr (std::endian::native == std::endian::little) {
        while (k <= wideEnd) {
            uint64_t w;
            std::memcpy(&w, b + k, 8);
            // Bit 7 of each byte that is zero, and possibly of bytes above a zero one (a
            // borrow runs upwards only), so the lowest set bit marks the first zero.
            uint64_t z = (w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull;
            if (z != 0) return k + static_cast<uint32_t>(std::countr_zero(z) >> 3);
            k += 8;
        }
    }
    while (b[k] != 0) ++k;
    return k;
}

// For each type byte: 1 + the size of a value of that type when it is fixed (number,
// ObjectId, and the types without bytes), 0 otherwise.
inline constexpr auto kFixedSize = [] {
    std::array<uint8_t, 256> t{};
    for (uint8_t type : {0x01, 0x09, 0x11, 0x12}) t[type] = 1 + 8;
    t[0x10] = 1 + 4;
    t[0x07] = 1 + 12;
    t[0x13] = 1 + 16;
    for (uint8_t type : {0x06, 0x0A, 0x7F, 0xFF}) t[type] = 1;
    return t;
}();

// A visitor that looks at nothing.
struct NoVisit {
    void operator()(const uint8_t*, size_t, uint8_t, size_t) const {}
};

// Whether b[off, off + len) is a well-formed document. The caller has checked that len >= 5,
// that the four bytes at off say len, that off + len <= readable (the bytes from b on that
// may be read) and that off + len fits in 32 bits (a decoded document's offset does).
// visit(key, keyLen, type, valueOffset) is called for each top-level element before its
// value is checked, so what it records counts only when the document is accepted.
template <class Visit = NoVisit>
bool WellFormed(const uint8_t* b, size_t off, size_t len, size_t readable, Visit&& visit = {}) {
    // The terminating zero of each enclosing document, innermost last.
    uint32_t ends[kMaxDepth];
    int depth = 0;
    uint32_t end = static_cast<uint32_t>(off + len - 1);
    if (b[end] != 0) return false;
    // Keys start at offset 5 at the earliest, so 0 turns the wide reads off.
    const size_t wideEnd = readable >= 8 ? readable - 8 : 0;
    uint32_t pos = static_cast<uint32_t>(off) + 4;
    for (;;) {
        if (pos == end) {
            if (depth == 0) return true;
            pos = end + 1;
            end = ends[--depth];
            continue;
        }
        const uint8_t t = b[pos];
        // The key ends at a zero byte; b[end] is one, so the scan needs no bound. A key that
        // reaches its document's terminator is unterminated.
        const uint32_t k = KeyEnd(b, pos + 1, wideEnd);
        if (k == end) return false;
        const uint32_t v = k + 1;
        const uint32_t avail = end - v;  // value bytes before the terminator
        if constexpr (!std::is_same_v<std::decay_t<Visit>, NoVisit>) {
            if (depth == 0) visit(b + pos + 1, static_cast<size_t>(k - pos - 1), t, size_t{v});
        }
        if (const uint32_t fixed = kFixedSize[t]; fixed != 0) {
            if (avail < fixed - 1) return false;
            pos = v + fixed - 1;
            continue;
        }
        switch (t) {
            case 0x08:  // boolean
                if (avail < 1 || b[v] > 1) return false;
                pos = v + 1;
                continue;
            case 0x02:    // string
            case 0x0D:    // code
            case 0x0E: {  // symbol
                if (avail < 4) return false;
                const int32_t n = LoadI32(b + v);
                if (n < 1 || static_cast<uint32_t>(n) > avail - 4 || b[v + 3 + n] != 0)
                    return false;
                pos = v + 4 + static_cast<uint32_t>(n);
                continue;
            }
            case 0x03:    // document
            case 0x04: {  // array
                if (avail < 4) return false;
                const int32_t n = LoadI32(b + v);
                if (n < 5 || static_cast<uint32_t>(n) > avail) return false;
                if (depth == kMaxDepth) return false;
                if (b[v + static_cast<uint32_t>(n) - 1] != 0) return false;
                ends[depth++] = end;
                end = v + static_cast<uint32_t>(n) - 1;
                pos = v + 4;
                continue;
            }
            case 0x05: {  // binary: int32 length, subtype, bytes
                if (avail < 5) return false;
                const int32_t n = LoadI32(b + v);
                if (n < 0 || static_cast<uint32_t>(n) > avail - 5) return false;
                // The old binary subtype repeats the length inside its bytes.
                if (b[v + 4] == 0x02 && (n < 4 || LoadI32(b + v + 5) != n - 4)) return false;
                pos = v + 5 + static_cast<uint32_t>(n);
                continue;
            }
            case 0x0B: {  // regular expression: two C strings, both ending before end
                uint32_t z = v;
                while (b[z] != 0) ++z;
                if (z == end) return false;
                ++z;
                while (b[z] != 0) ++z;
                if (z == end) return false;
                pos = z + 1;
                continue;
            }
            case 0x0C: {  // DBPointer: string, then a 12-byte id
                if (avail < 4) return false;
                const int32_t n = LoadI32(b + v);
                if (n < 1 || static_cast<uint32_t>(n) > avail - 4 || b[v + 3 + n] != 0)
                    return false;
                const uint32_t s = 4 + static_cast<uint32_t>(n);
                if (avail - s < 12) return false;
                pos = v + s + 12;
                continue;
            }
            case 0x0F: {  // code with scope: int32 total, string, document filling the rest
                if (avail < 4) return false;
                const int32_t total = LoadI32(b + v);
                if (total < 14 || static_cast<uint32_t>(total) > avail) return false;
                const uint32_t inner = static_cast<uint32_t>(total) - 4;
                const int32_t n = LoadI32(b + v + 4);
                if (n < 1 || static_cast<uint32_t>(n) > inner - 4 || b[v + 7 + n] != 0)
                    return false;
                const uint32_t s = 4 + static_cast<uint32_t>(n);
                const uint32_t scope = v + 4 + s;
                const uint32_t rest = inner - s;
                if (rest < 4) return false;
                const int32_t d = LoadI32(b + scope);
                // The scope must end exactly where the total says.
                if (d < 5 || static_cast<uint32_t>(d) != rest) return false;
                if (depth == kMaxDepth) return false;
                if (b[scope + rest - 1] != 0) return false;
                ends[depth++] = end;
                end = scope + rest - 1;
                pos = scope + 4;
                continue;
            }
            default:  // a zero byte before the end, or an unknown type
                return false;
        }
    }
}

// The size of a value in a document already found well formed.
inline size_t TrustedValueSize(uint8_t t, const uint8_t* p) {
    switch (t) {
        case 0x01:
        case 0x09:
        case 0x11:
        case 0x12:
            return 8;
        case 0x02:
        case 0x0D:
        case 0x0E:
            return 4 + static_cast<uint32_t>(LoadI32(p));
        case 0x03:
        case 0x04:
        case 0x0F:
            return static_cast<uint32_t>(LoadI32(p));
        case 0x05:
            return 5 + static_cast<uint32_t>(LoadI32(p));
        case 0x07:
            return 12;
        case 0x08:
            return 1;
        case 0x0B: {
            size_t a = 0;
            while (p[a] != 0) ++a;
            size_t c = a + 1;
            while (p[c] != 0) ++c;
            return c + 1;
        }
        case 0x0C:
            return 4 + static_cast<uint32_t>(LoadI32(p)) + 12;
        case 0x10:
            return 4;
        case 0x13:
            return 16;
        default:  // undefined, null, min key, max key
            return 0;
    }
}

// Calls fn(key, keyLen, type, valueOffset) for the top-level elements of the well-formed
// document b[off, off + len) until fn returns false; readable as for WellFormed.
template <class F>
void EachTrusted(const uint8_t* b, size_t off, size_t len, size_t readable, F&& fn) {
    size_t pos = off + 4;
    const size_t end = off + len - 1;
    const size_t wideEnd = readable >= 8 ? readable - 8 : 0;
    while (pos < end) {
        const uint8_t t = b[pos];
        const size_t k = KeyEnd(b, static_cast<uint32_t>(pos + 1), wideEnd);
        const size_t v = k + 1;
        if (!fn(b + pos + 1, k - pos - 1, t, v)) return;
        pos = v + TrustedValueSize(t, b + v);
    }
}

}  // namespace pellux::internal::bsonscan
