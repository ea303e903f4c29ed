// JSON text helpers: string escaping, double formatting, Base64, dates and decimal128.
#include "internal/json_writer.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "utils/utf8.hpp"

namespace pellux::internal::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Appends the escaped form of s (without quotes) character by character while out stays
// within maxOut bytes; returns how many bytes of s were taken. Runs of bytes that need no
// escape are copied in one piece.
size_t appendEscaped(std::string& out, std::string_view s, size_t maxOut) {
    size_t i = 0;
    size_t plainFrom = 0;      // start of the bytes not yet copied
    size_t size = out.size();  // the size of out once they are
    auto flush = [&](size_t upto) { out.append(s.data() + plainFrom, upto - plainFrom); };
    char ctl[7] = {'\\', 'u', '0', '0', 0, 0, 0};
    while (i < s.size()) {
        uint8_t b = static_cast<uint8_t>(s[i]);
        const char* esc = nullptr;  // the escape to write, or null to copy n bytes
        size_t n = 1;
        if (b < 0x80) {
            switch (b) {
                case '"':
                    esc = "\\\"";
                    break;
                case '\\':
                    esc = "\\\\";
                    break;
                case '\n':
                    esc = "\\n";
                    break;
                case '\r':
                    esc = "\\r";
                    break;
                case '\t':
                    esc = "\\t";
                    break;
                case '<':
                    esc = "\\u003c";
                    break;
                case '>':
                    esc = "\\u003e";
                    break;
                case '&':
                    esc = "\\u0026";
                    break;
                default:
                    if (b < 0x20) {
                        ctl[4] = kHex[b >> 4];
                        ctl[5] = kHex[b & 0xF];
                        esc = ctl;
                    }
                    break;
            }
        } else {
            n = utils::Utf8SeqLen(s, i);
            if (n == 0) {
                esc = "\\ufffd";
                n = 1;
            } else if (n == 3 && b == 0xE2 && static_cast<uint8_t>(s[i + 1]) == 0x80 &&
                       (static_cast<uint8_t>(s[i + 2]) & 0xFE) == 0xA8) {
                // U+2028 and U+2029 (E2 80 A8/A9) end lines in JavaScript.
                esc = static_cast<uint8_t>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            }
        }
        size_t outLen = esc != nullptr ? std::strlen(esc) : n;
        if (outLen > maxOut - std::min(maxOut, size)) break;
        size += outLen;
        if (esc != nullptr) {
            flush(i);
            out.append(esc);
            plainFrom = i + n;
        }
        i += n;
    }
    flush(i);
    return i;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
    out.push_back('"');
    appendEscaped(out, s, std::string::npos);
    out.push_back('"');
}

size_t AppendStringPrefix(std::string& out, std::string_view s, size_t maxOut, bool* complete) {
    *complete = false;
    if (out.size() >= maxOut) return 0;
    out.push_back('"');
    size_t taken = appendEscaped(out, s, maxOut);
    if (taken == s.size() && out.size() < maxOut) {
        out.push_back('"');
        *complete = true;
    }
    return taken;
}

size_t PrefixAtCharBoundary(std::string_view s, size_t max) {
    if (max >= s.size()) return s.size();
    size_t n = max;
    // Step back over continuation bytes to the start of the character that would be cut,
    // but never further than one character can reach.
    while (n > 0 && max - n < 3 && (static_cast<uint8_t>(s[n]) & 0xC0) == 0x80) --n;
    if ((static_cast<uint8_t>(s[n]) & 0xC0) == 0x80) return max;  // not UTF-8 here anyway
    return n;
}

std::string Quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    AppendString(out, s);
    return out;
}

Status AppendDouble(std::string& out, double v) {
    if (std::isnan(v)) return Fail("json: unsupported value: NaN");
    if (std::isinf(v))
        return Fail(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
    // The shortest scientific form gives the significant digits and the decimal exponent;
    // its exponent part already has a sign and at least two digits.
    char sci[64];
    auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    std::string_view text(sci, static_cast<size_t>(res.ptr - sci));
    size_t ePos = text.find('e');
    int exp = 0;
    std::from_chars(text.data() + ePos + (text[ePos + 1] == '+' ? 2 : 1), text.data() + text.size(),
                    exp);
    if (exp < -4 || exp >= 6) {
        out.append(text);
        return {};
    }
    std::string_view mant = text.substr(0, ePos);
    if (!mant.empty() && mant[0] == '-') {
        out.push_back('-');
        mant.remove_prefix(1);
    }
    std::string digits;
    for (char c : mant)
        if (c != '.') digits.push_back(c);
    if (exp >= 0) {
        size_t intLen = static_cast<size_t>(exp) + 1;
        if (digits.size() <= intLen) {
            out.append(digits);
            out.append(intLen - digits.size(), '0');
        } else {
            out.append(digits, 0, intLen);
            out.push_back('.');
            out.append(digits, intLen, std::string::npos);
        }
    } else {
        out.append("0.");
        out.append(static_cast<size_t>(-exp - 1), '0');
        out.append(digits);
    }
    return {};
}

void AppendBase64(std::string& out, std::string_view bytes) {
    // EVP_EncodeBlock takes an int length: encode in chunks of whole 3-byte groups.
    constexpr size_t kChunk = 3 * 16384;
    unsigned char buf[kChunk / 3 * 4 + 1];
    for (size_t off = 0; off < bytes.size(); off += kChunk) {
        size_t n = std::min(kChunk, bytes.size() - off);
        int m = EVP_EncodeBlock(buf, reinterpret_cast<const unsigned char*>(bytes.data() + off),
                                static_cast<int>(n));
        out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    }
}

void AppendHex(std::string& out, std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
}

std::string FormatDate(int64_t ms) {
    // Floor division keeps times before 1970 on the right day and second.
    int64_t secs = ms / 1000;
    int64_t frac = ms % 1000;
    if (frac < 0) {
        frac += 1000;
        secs -= 1;
    }
    int64_t days = secs / 86400;
    int64_t sod = secs % 86400;
    if (sod < 0) {
        sod += 86400;
        days -= 1;
    }
    // Civil date from a day count (proleptic Gregorian calendar, 400-year eras).
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;

    char buf[64];
    int n;
    if (y < 0) {
        n = std::snprintf(buf, sizeof buf, "-%04lld", static_cast<long long>(-y));
    } else {
        n = std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(y));
    }
    std::string out(buf, static_cast<size_t>(n));
    n = std::snprintf(buf, sizeof buf, "-%02d-%02dT%02d:%02d:%02d", static_cast<int>(m),
                      static_cast<int>(d), static_cast<int>(sod / 3600),
                      static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
    out.append(buf, static_cast<size_t>(n));
    if (frac != 0) {
        char f[4] = {static_cast<char>('0' + frac / 100), static_cast<char>('0' + frac / 10 % 10),
                     static_cast<char>('0' + frac % 10), 0};
        size_t len = 3;
        while (f[len - 1] == '0') --len;
        out.push_back('.');
        out.append(f, len);
    }
    out.push_back('Z');
    return out;
}

std::string FormatDecimal128(const std::array<uint8_t, 16>& le) {
    uint64_t low = 0, high = 0;
    for (int k = 7; k >= 0; --k) {
        low = low << 8 | le[static_cast<size_t>(k)];
        high = high << 8 | le[static_cast<size_t>(k) + 8];
    }
    const bool negative = (high >> 63) != 0;
    const unsigned combination = static_cast<unsigned>(high >> 58) & 0x1F;
    std::string out;
    if (negative) out.push_back('-');

    int exponent;
    unsigned __int128 coeff;
    if ((combination >> 3) == 3) {
        if (combination == 0x1E) return out + "Infinity";
        if (combination == 0x1F) return "NaN";
        // The "11" form implies a coefficient of at least 2^113, beyond 10^34 - 1: not
        // canonical, so it reads as zero.
        exponent = static_cast<int>((high >> 47) & 0x3FFF) - 6176;
        coeff = 0;
    } else {
        exponent = static_cast<int>((high >> 49) & 0x3FFF) - 6176;
        unsigned __int128 hi = high & 0x1FFFFFFFFFFFFULL;  // 49 bits of coefficient
        coeff = hi << 64 | low;
        unsigned __int128 maxCoeff = 1;
        for (int k = 0; k < 34; ++k) maxCoeff *= 10;
        if (coeff >= maxCoeff) coeff = 0;
    }

    std::string digits;
    if (coeff == 0) {
        digits = "0";
    } else {
        while (coeff != 0) {
            digits.push_back(static_cast<char>('0' + static_cast<int>(coeff % 10)));
            coeff /= 10;
        }
        std::reverse(digits.begin(), digits.end());
    }
    const int nDigits = static_cast<int>(digits.size());
    const int sciExp = nDigits - 1 + exponent;

    if (exponent > 0 || sciExp < -6) {
        out.push_back(digits[0]);
        if (nDigits > 1) {
            out.push_back('.');
            out.append(digits, 1, std::string::npos);
        }
        out.push_back('E');
        if (sciExp >= 0) out.push_back('+');
        out.append(std::to_string(sciExp));
    } else if (exponent == 0) {
        out.append(digits);
    } else {
        int radix = nDigits + exponent;  // digits before the point
        if (radix > 0) {
            out.append(digits, 0, static_cast<size_t>(radix));
            out.push_back('.');
            out.append(digits, static_cast<size_t>(radix), std::string::npos);
        } else {
            out.append("0.");
            out.append(static_cast<size_t>(-radix), '0');
            out.append(digits);
        }
    }
    return out;
}

}  // namespace pellux::internal::json
