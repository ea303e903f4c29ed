// Building blocks of the JSON texts the proxy writes by hand: strings escaped so that the
// text is safe to embed anywhere, doubles in their shortest %g-like form, and the text
// forms of BSON values that have no JSON counterpart (dates, binaries, decimals).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace pellux::internal::json {

// Appends s as a double-quoted JSON string. Escapes: " and \ with a backslash; \n, \r and
// \t by name; every other byte below 0x20 as \u00xx; <, > and & as \u003c, \u003e and
// \u0026; U+2028 and U+2029 as \u2028 and \u2029; each byte that is not part of a
// well-formed UTF-8 sequence (stray continuation bytes, overlong forms, surrogates,
// code points above U+10FFFF, cut-off sequences) as \ufffd. Everything else is copied.
void AppendString(std::string& out, std::string_view s);
// The same as a new string.
std::string Quote(std::string_view s);

// The beginning of what AppendString(out, s) appends, as far as out stays within maxOut
// bytes in all, cut only between characters: the opening quote, the escaped form of the
// longest prefix of s that fits, and the closing quote when all of s fit with it (then
// *complete is true). Appends nothing when out already holds maxOut bytes. Returns the
// number of bytes of s whose escaped form was appended.
size_t AppendStringPrefix(std::string& out, std::string_view s, size_t maxOut, bool* complete);

// The length of the longest prefix of the UTF-8 text s that is at most max bytes long and
// does not end inside a character (s itself when it is not longer than max). Where s is
// not well-formed UTF-8 the cut falls at max.
size_t PrefixAtCharBoundary(std::string_view s, size_t max);

// Appends a finite double as the shortest decimal that reads back to the same value.
// Decimal exponents below -4 or of 6 and more use exponent notation with a sign and at
// least two digits (1e+06, 1.5e-05); others are plain (0.0001, 100000, 3, -0).
// NaN and infinities fail with "json: unsupported value: NaN" (or "+Inf", "-Inf") and
// append nothing.
[[nodiscard]] Status AppendDouble(std::string& out, double v);

// Appends bytes in standard Base64 with padding.
void AppendBase64(std::string& out, std::string_view bytes);

// Appends bytes as lower-case hexadecimal, two digits per byte.
void AppendHex(std::string& out, std::span<const uint8_t> bytes);

// A point in time given in milliseconds since the Unix epoch, in UTC:
// "2017-06-01T08:30:05.25Z". The fraction appears only when the milliseconds are not zero
// and loses its trailing zeros. Years below 0 carry a minus sign and years above 9999 all
// their digits, so every int64 value has a text.
std::string FormatDate(int64_t ms);

// The text of an IEEE 754-2008 decimal128 (binary integer decimal encoding, the 16 bytes
// little-endian as BSON stores them) by the standard to-string rules: "1.5", "-0",
// "1.23E+5", "1E-7", "0E-6176", "Infinity", "-Infinity", "NaN". Non-canonical
// coefficients read as zero.
std::string FormatDecimal128(const std::array<uint8_t, 16>& le);

}  // namespace pellux::internal::json
